// Power handlers in the reduced form the request gate needs: every power request goes down as it
// came, the D-state of a device set-power request is recorded, and the counts the power wrapper
// took are released.
#include "usbframework/zolvusb.h"

// PASSIVE_LEVEL (the device is power-pageable) or DISPATCH_LEVEL.
NTSTATUS ZOLVUSB_DefaultPowerHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVUSB_DRIVER_CONTEXT ctx = ext->DriverContext;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
    ext->PreviousDevicePowerState = ext->DevicePowerState;
    ext->DevicePowerState = stack->Parameters.Power.State.DeviceState;
  }
  if (ctx->PoStartNextPowerIrp != NULL) ctx->PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  NTSTATUS status = ctx->PoCallDriver(ext->LowerDeviceObject, Irp);
  InterlockedDecrement(&ext->PowerHeldCount);
  ZOLVUSB_IoDecrement(ext);
  return status;
}

NTSTATUS ZOLVUSB_DefaultPowerHandlerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  ZOLVUSB_IoIncrement(ext);
  IoSkipCurrentIrpStackLocation(Irp);
  NTSTATUS status = IoCallDriver(ext->LowerDeviceObject, Irp);
  ZOLVUSB_IoDecrement(ext);
  return status;
}

NTSTATUS ZOLVUSB_DefaultSystemControlHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(ext->LowerDeviceObject, Irp);
}

// Wait-wake and the legacy power query in the least form Plug and Play needs: no wait-wake
// request is ever sent, so there is nothing to arm or cancel, and every power state is accepted.
VOID ZOLVUSB_ArmWaitWake(PDEVICE_OBJECT DeviceObject) {}

VOID ZOLVUSB_CancelWaitWake(PDEVICE_OBJECT DeviceObject) {}

NTSTATUS ZOLVUSB_DecidePowerState(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return STATUS_SUCCESS; }
