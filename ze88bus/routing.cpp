// Request routing: the child PDOs' dispatch table, and the bus FDO's device-control and internal
// device-control requests, which go to the device below. A child's requests that are not its
// own (PnP, power, CREATE) go to the top of the bus device's stack.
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

// An orphan (its bus device has gone) has nowhere to send a request.
NTSTATUS ZOLVCDCBUS_ChildPassToBus(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION child = ZOLVUSB_DispatchExtension(DeviceObject);
  if (child->LowerDeviceObject == NULL || child->PhysicalDeviceObject == NULL)
    return ZOLVCDCBUS_CompleteInvalidParameter(DeviceObject, Irp);
  return ZOLVCDCBUS_PassDown(DeviceObject, Irp);
}

VOID ZOLVCDCBUS_SetChildDispatchTable(PZOLVUSB_DEVICE_EXTENSION Child) {
  for (ULONG i = 0; i < ZOLVUSB_MAJOR_COUNT; i++) Child->DispatchTable[i] = ZOLVCDCBUS_ChildPassToBus;
  Child->DispatchTable[IRP_MJ_CREATE] = ZOLVCDCBUS_CompleteInvalidParameter;
  Child->DispatchTable[IRP_MJ_POWER] = ZOLVCDCBUS_ChildDispatchPower;
  Child->DispatchTable[IRP_MJ_PNP] = ZOLVCDCBUS_ChildDispatchPnp;
}
