// Requests to the bus FDO itself: device-control and internal device-control requests go to the
// device below.
#include "ze88bus/ze88bus.h"

static NTSTATUS ZOLVCDCBUS_PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(ext->LowerDeviceObject, Irp);
}

NTSTATUS ZOLVCDCBUS_FdoDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVCDCBUS_PassDown(DeviceObject, Irp);
}

NTSTATUS ZOLVCDCBUS_FdoPassInternalIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVCDCBUS_PassDown(DeviceObject, Irp);
}
