// Child power: a child takes the device power state it is given and answers every query with
// success; wait-wake of a child is not offered. On the bus device nothing waits on its power
// changes, and a D0 request the stack below failed keeps its failure.
#include "ze88bus/ze88bus.h"

NTSTATUS ZOLVCDCBUS_ChildDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION child = ZOLVUSB_DispatchExtension(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  NTSTATUS status = Irp->IoStatus.Status;
  if (child->PhysicalDeviceObject == NULL) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    switch (stack->MinorFunction) {
      case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState) {
          child->PreviousDevicePowerState = child->DevicePowerState;
          child->DevicePowerState = stack->Parameters.Power.State.DeviceState;
          PoSetPowerState(DeviceObject, DevicePowerState, stack->Parameters.Power.State);
        }
        status = STATUS_SUCCESS;
        break;
      case IRP_MN_QUERY_POWER:
        status = STATUS_SUCCESS;
        break;
      case IRP_MN_WAIT_WAKE:
        status = STATUS_NOT_SUPPORTED;
        break;
    }
  }
  PoStartNextPowerIrp(Irp);
  Irp->IoStatus.Status = status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}

VOID ZOLVCDCBUS_OnDevicePowerChanged(PDEVICE_OBJECT Fdo, DEVICE_POWER_STATE State) {}

NTSTATUS ZOLVCDCBUS_OnSetPowerComplete(PDEVICE_OBJECT Fdo, PIRP Irp, ULONG Argument1, ULONG Argument2) {
  return Irp->IoStatus.Status;
}
