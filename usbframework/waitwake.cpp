// Wait-wake: while the device sleeps, a wait-wake request of the framework's own stays pending in
// its stack so that the device can wake the system, or bring itself back from selective suspend.
// Arming, the request's arrival, its completion and its cancel may run at once on different
// processors; no lock is taken: every flag and the IRP pointer change by interlocked exchange, and
// each path decides from the value it exchanged, so the request completes exactly once.
#include "usbframework/zolvusb.h"

static LONG ZOLVUSB_Exchange(volatile LONG *Target, LONG Value) { return InterlockedExchange(Target, Value); }

// Forgets what the last request and its cancel left behind, so the next request that arrives is
// passed down. At arming and at every start, when no request of the device is in flight (the stop
// before a start cancelled it). <= DISPATCH_LEVEL.
VOID ZOLVUSB_ResetWaitWake(PZOLVUSB_DEVICE_EXTENSION Extension) {
  ZOLVUSB_Exchange(&Extension->WaitWakeCompletionDone, 0);
  ZOLVUSB_Exchange(&Extension->WaitWakeArrivedOrCancelled, 0);
  ZOLVUSB_Exchange(&Extension->WaitWakeWoke, 0);
}

// Requests the wait-wake IRP for the physical device object. STATUS_DEVICE_BUSY when one is
// armed already. <= DISPATCH_LEVEL.
NTSTATUS ZOLVUSB_ArmWaitWake(PZOLVUSB_DEVICE_EXTENSION Extension) {
  return ZOLVUSB_ArmWaitWakeWith(Extension, ZOLVUSB_WaitWakeDone);
}

// The same with the caller's own callback for the finished request (context the extension).
NTSTATUS ZOLVUSB_ArmWaitWakeWith(PZOLVUSB_DEVICE_EXTENSION Extension, PREQUEST_POWER_COMPLETE Done) {
  if (ZOLVUSB_Exchange(&Extension->WaitWakeArmed, 1) != 0) return STATUS_DEVICE_BUSY;
  ZOLVUSB_ResetWaitWake(Extension);
  POWER_STATE state;
  state.SystemState = Extension->Capabilities.SystemWake;
  NTSTATUS status = PoRequestPowerIrp(Extension->PhysicalDeviceObject, IRP_MN_WAIT_WAKE, state, Done, Extension,
                                      (PIRP *)&Extension->WaitWakeIrp);
  ZOLVUSB_LogPowerRequest(&Extension->History, Extension->DeviceObject, Extension->PhysicalDeviceObject,
                          SystemPowerState, IRP_MN_WAIT_WAKE, state.SystemState, (ULONG64)(ULONG)status, 0x300);
  if (!NT_SUCCESS(status)) ZOLVUSB_Exchange(&Extension->WaitWakeArmed, 0);
  return status;
}

// Cancels the armed wait-wake request, if any. <= DISPATCH_LEVEL.
VOID ZOLVUSB_CancelWaitWake(PZOLVUSB_DEVICE_EXTENSION Extension) {
  ZOLVUSB_Exchange(&Extension->WaitWakeArrivedOrCancelled, 1);
  PIRP irp = (PIRP)InterlockedExchangePointer((PVOID volatile *)&Extension->WaitWakeIrp, NULL);
  if (irp == NULL) return;
  ZOLVUSB_LogEvent(&Extension->History, 0, irp, 0, 0x301);
  IoCancelIrp(irp);
  if (ZOLVUSB_Exchange(&Extension->WaitWakeCompletionDone, 1) == 0) return;  // the completion finishes it
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The wait-wake request passed down has completed. <= DISPATCH_LEVEL.
static NTSTATUS ZOLVUSB_WaitWakeCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension((PDEVICE_OBJECT)Context);
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  ZOLVUSB_ReleasePowerReferences(ext);
  if (NT_SUCCESS(Irp->IoStatus.Status)) ZOLVUSB_Exchange(&ext->WaitWakeWoke, 1);
  PIRP taken = (PIRP)InterlockedExchangePointer((PVOID volatile *)&ext->WaitWakeIrp, NULL);
  if (taken != NULL) {
    PoStartNextPowerIrp(Irp);
    return STATUS_SUCCESS;
  }
  // The cancel took it: the second of the two to get here completes the request.
  if (ZOLVUSB_Exchange(&ext->WaitWakeCompletionDone, 1) == 0) return STATUS_MORE_PROCESSING_REQUIRED;
  PoStartNextPowerIrp(Irp);
  Irp->IoStatus.Status = STATUS_CANCELLED;
  return STATUS_SUCCESS;
}

// A refused request leaves the wait-wake field only if it is still this request, so a later cancel
// never reaches an IRP the power manager has freed.
static NTSTATUS ZOLVUSB_RefuseWaitWake(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp, NTSTATUS Status) {
  InterlockedCompareExchangePointer((PVOID volatile *)&Extension->WaitWakeIrp, NULL, Irp);
  PoStartNextPowerIrp(Irp);
  Irp->IoStatus.Status = Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  ZOLVUSB_ReleasePowerReferences(Extension);
  return Status;
}

static NTSTATUS ZOLVUSB_PassWaitWakeDown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, ZOLVUSB_WaitWakeCompletion, DeviceObject, TRUE, TRUE, TRUE);
  IoMarkIrpPending(Irp);
  ext->DriverContext->PoCallDriver(ext->LowerDeviceObject, Irp);
  return STATUS_PENDING;
}

// IRP_MN_WAIT_WAKE reaching the power handler (counted by the power wrapper). <= DISPATCH_LEVEL.
NTSTATUS ZOLVUSB_WaitWakeArrived(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (ext->WakeEnabled == 0) return ZOLVUSB_RefuseWaitWake(ext, Irp, STATUS_INVALID_PARAMETER);
  if (ext->DevicePowerState > ext->Capabilities.DeviceWake ||
      stack->Parameters.WaitWake.PowerState > ext->Capabilities.SystemWake) {
    return ZOLVUSB_RefuseWaitWake(ext, Irp, STATUS_INVALID_DEVICE_STATE);
  }
  InterlockedExchangePointer((PVOID volatile *)&ext->WaitWakeIrp, Irp);
  if (ZOLVUSB_Exchange(&ext->WaitWakeArrivedOrCancelled, 1) == 0) return ZOLVUSB_PassWaitWakeDown(DeviceObject, Irp);
  // A cancel came first.
  PIRP taken = (PIRP)InterlockedExchangePointer((PVOID volatile *)&ext->WaitWakeIrp, NULL);
  if (taken != NULL) return ZOLVUSB_RefuseWaitWake(ext, Irp, STATUS_CANCELLED);
  // The cancel holds the request and is cancelling it: it goes down with the completion routine,
  // so that whichever of the cancel and the completion comes second completes it, and the
  // request cannot be freed under the cancel's IoCancelIrp.
  return ZOLVUSB_PassWaitWakeDown(DeviceObject, Irp);
}

// The wait-wake request has completed: on a wake, bring the device back to D0 and arm again when
// the device still sleeps for another reason. <= DISPATCH_LEVEL.
VOID ZOLVUSB_WaitWakeDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                          PIO_STATUS_BLOCK IoStatus) {
  PZOLVUSB_DEVICE_EXTENSION ext = (PZOLVUSB_DEVICE_EXTENSION)Context;
  NTSTATUS result = IoStatus->Status;
  ZOLVUSB_LogPowerRequest(&ext->History, ext->DeviceObject, DeviceObject, SystemPowerState, IRP_MN_WAIT_WAKE,
                          PowerState.SystemState, (ULONG64)(ULONG)result, 0x302);
  // The field is cleared while this request is still the armed one, so a new arming's IRP is never
  // wiped.
  if (!NT_SUCCESS(result)) InterlockedExchangePointer((PVOID volatile *)&ext->WaitWakeIrp, NULL);
  ZOLVUSB_Exchange(&ext->WaitWakeArmed, 0);
  if (!NT_SUCCESS(result) || ext->DevicePowerState == PowerDeviceD0) return;

  ULONG flags = ZOLVUSB_SsFlags(ext);
  ULONG pending = ext->SsPendingDeviceRequest;
  if (pending != 1 && (flags == 0 || (ext->SsState == 0 && pending == (ULONG)ext->SuspendDeviceState))) {
    ZOLVUSB_RequestPowerUp(ext, ZOLVUSB_WakePowerUpDone, 0x303);
  }
  pending = ext->SsPendingDeviceRequest;
  if (ext->WakeEnabled == 1 && ext->DevicePowerState != PowerDeviceD0 && pending != 0 && pending != 1 &&
      (ZOLVUSB_SsFlags(ext) == 0 || ext->SsState == 0) && ext->PowerHeldCount <= 1) {
    ZOLVUSB_ArmWaitWake(ext);
  }
}
