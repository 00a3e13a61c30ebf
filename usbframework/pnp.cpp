// Plug and Play handlers and the default query/set-information handlers, in the reduced form the
// request gate and device deletion need: start opens the gate, surprise removal and removal
// reject and release held requests, removal waits for outstanding requests and deletes the
// device. Query, cancel and stop requests go down with success.
#include "usbframework/zolvusb.h"

static NTSTATUS ZOLVUSB_PnpComplete(PIRP Irp, NTSTATUS Status) {
  Irp->IoStatus.Status = Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

static VOID ZOLVUSB_SetPnpState(PZOLVUSB_DEVICE_EXTENSION Extension, ZOLVUSB_PNP_STATE State) {
  Extension->PreviousPnpState = Extension->PnpState;
  Extension->PnpState = State;
}

static NTSTATUS ZOLVUSB_PnpPassDown(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp) {
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(Extension->LowerDeviceObject, Irp);
}

// PASSIVE_LEVEL; Plug and Play sends one request at a time.
NTSTATUS ZOLVUSB_DefaultPnpHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  ZOLVUSB_IoIncrement(ext);
  NTSTATUS status;
  if (stack->MajorFunction != IRP_MJ_PNP) {
    status = ZOLVUSB_PnpComplete(Irp, STATUS_INVALID_PARAMETER);
    ZOLVUSB_IoDecrement(ext);
    return status;
  }
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      status = ZOLVUSB_ForwardIrpSynchronously(ext->LowerDeviceObject, Irp);
      if (NT_SUCCESS(status)) {
        status = ZOLVUSB_StartDevice(DeviceObject);
        if (status == STATUS_PENDING) status = STATUS_UNSUCCESSFUL;
      }
      if (NT_SUCCESS(status)) {
        ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_STARTED);
        ext->RequestGate = ZOLVUSB_GATE_ACCEPT;
        ZOLVUSB_ReleaseHeldIrps(DeviceObject);
      }
      status = ZOLVUSB_PnpComplete(Irp, status);
      break;
    case IRP_MN_SURPRISE_REMOVAL:
      ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_SURPRISE_REMOVED);
      ext->RequestGate = ZOLVUSB_GATE_REJECT;
      ZOLVUSB_ReleaseHeldIrps(DeviceObject);
      KeSetEvent(&ext->SurpriseRemovedEvent, IO_NO_INCREMENT, FALSE);
      if (ext->PortCheckTimerReady) ZOLVUSB_StopWorkTimer(&ext->PortCheckTimer);
      ZOLVUSB_StopDeviceFinal(DeviceObject);
      Irp->IoStatus.Status = STATUS_SUCCESS;
      status = ZOLVUSB_PnpPassDown(ext, Irp);
      break;
    case IRP_MN_REMOVE_DEVICE:
      ext->RequestGate = ZOLVUSB_GATE_REJECT;
      ZOLVUSB_ReleaseHeldIrps(DeviceObject);
      ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_REMOVING);
      ZOLVUSB_IoDecrement(ext);  // this handler's own reference
      ZOLVUSB_WaitForRemove(ext);
      status = ZOLVUSB_FinishRemove(DeviceObject, Irp);
      ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_REMOVED);
      ZOLVUSB_DeleteDevice(DeviceObject);
      return status;  // the reference WaitForRemove took again is the wrapper's to release
    case IRP_MN_STOP_DEVICE:
      ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_STOPPED);
      ZOLVUSB_StopDevice(DeviceObject);
      Irp->IoStatus.Status = STATUS_SUCCESS;
      status = ZOLVUSB_PnpPassDown(ext, Irp);
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      Irp->IoStatus.Status = STATUS_SUCCESS;
      status = ZOLVUSB_PnpPassDown(ext, Irp);
      break;
    default:
      status = ZOLVUSB_PnpPassDown(ext, Irp);
      break;
  }
  ZOLVUSB_IoDecrement(ext);
  return status;
}

NTSTATUS ZOLVUSB_DefaultPnpHandlerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVUSB_DefaultPnpHandler(DeviceObject, Irp);
}

NTSTATUS ZOLVUSB_DefaultQueryInformationHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  Irp->IoStatus.Information = 0;
  return ZOLVUSB_PnpComplete(Irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS ZOLVUSB_DefaultSetInformationHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  Irp->IoStatus.Information = 0;
  return ZOLVUSB_PnpComplete(Irp, STATUS_INVALID_DEVICE_REQUEST);
}
