// Device and system power: the framework is the power policy owner of its devices. A system
// request goes down first and, once the lower stack agrees, becomes a device request of the state
// the capabilities map it to; leaving D0 closes the request gate and drains the outstanding
// requests; returning to D0 reopens it and runs what was held.
//
// Accounting: the power wrapper took one request reference and one power-held count for the
// request under the power spin lock. Whichever path finishes with the request (completes it, or
// passes it down without a completion routine) releases both; a request passed down with a
// completion routine, or queued to a work item, keeps them until that routine releases.
#include "usbframework/zolvusb.h"

#define ZOLVUSB_STAGE_PASS_DOWN 1
#define ZOLVUSB_STAGE_COMPLETE 2

typedef struct _ZOLVUSB_POWER_WORK_ITEM {
  PDEVICE_OBJECT DeviceObject;  // referenced while queued
  PIRP Irp;
  ULONG Stage;
  ZOLVUSB_POWER_WORK_ROUTINE Routine;
  WORK_QUEUE_ITEM Item;
} ZOLVUSB_POWER_WORK_ITEM, *PZOLVUSB_POWER_WORK_ITEM;

static VOID ZOLVUSB_StartNext(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp) {
  if (Extension->DriverContext->PoStartNextPowerIrp != NULL) Extension->DriverContext->PoStartNextPowerIrp(Irp);
}

static VOID ZOLVUSB_AcquirePowerMutex(PZOLVUSB_DEVICE_EXTENSION Extension) {
  KeWaitForSingleObject(&Extension->PowerMutex, Executive, KernelMode, FALSE, NULL);
}

static VOID ZOLVUSB_ReleasePowerMutex(PZOLVUSB_DEVICE_EXTENSION Extension) {
  KeReleaseMutex(&Extension->PowerMutex, FALSE);
}

static BOOLEAN ZOLVUSB_ValidSystemState(SYSTEM_POWER_STATE State) {
  return (State > PowerSystemUnspecified && State < PowerSystemMaximum) ? TRUE : FALSE;
}

// DeviceState[S] of the capabilities; D3 for a state outside the table.
static DEVICE_POWER_STATE ZOLVUSB_MappedDeviceState(PZOLVUSB_DEVICE_EXTENSION Extension, SYSTEM_POWER_STATE State) {
  if (!ZOLVUSB_ValidSystemState(State)) return PowerDeviceD3;
  return Extension->Capabilities.DeviceState[State];
}

// Drops the request reference and power-held count the power wrapper took. <= DISPATCH_LEVEL.
VOID ZOLVUSB_ReleasePowerReferences(PZOLVUSB_DEVICE_EXTENSION Extension) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Extension->PowerLock);
  InterlockedDecrement(&Extension->PowerHeldCount);
  ZOLVUSB_IoDecrement(Extension);
  KeReleaseSpinLock(&Extension->PowerLock, irql);
}

// Completes a power request; the caller releases. <= DISPATCH_LEVEL.
VOID ZOLVUSB_CompletePowerIrp(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp, NTSTATUS Status) {
  ZOLVUSB_StartNext(Extension, Irp);
  Irp->IoStatus.Status = Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

static NTSTATUS ZOLVUSB_CompleteAndRelease(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp, NTSTATUS Status) {
  ZOLVUSB_CompletePowerIrp(Extension, Irp, Status);
  ZOLVUSB_ReleasePowerReferences(Extension);
  return Status;
}

// Passes a power request to the lower device. With a completion routine the request stays
// counted until the routine releases; without one the caller releases. <= DISPATCH_LEVEL.
static NTSTATUS ZOLVUSB_PowerPassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE Completion) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (Completion == NULL) ZOLVUSB_StartNext(ext, Irp);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  if (Completion == NULL) return ext->DriverContext->PoCallDriver(ext->LowerDeviceObject, Irp);
  IoMarkIrpPending(Irp);
  IoSetCompletionRoutine(Irp, Completion, DeviceObject, TRUE, TRUE, TRUE);
  ext->DriverContext->PoCallDriver(ext->LowerDeviceObject, Irp);
  return STATUS_PENDING;
}

static NTSTATUS ZOLVUSB_PassDownAndRelease(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  NTSTATUS status = ZOLVUSB_PowerPassDown(DeviceObject, Irp, NULL);
  ZOLVUSB_ReleasePowerReferences(ext);
  return status;
}

// The driver's decision on a state, or the default: no state but D0 while a handle is open.
// An accepted state that differs from the requested one becomes the requested state.
// PASSIVE_LEVEL, power mutex held.
static NTSTATUS ZOLVUSB_DecideState(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState,
                                    DEVICE_POWER_STATE DeviceState) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  NTSTATUS status;
  if (ext->Descriptor->DecidePowerState != NULL) {
    status = ext->Descriptor->DecidePowerState(DeviceObject, SystemState, DeviceState);
  } else {
    status = (DeviceState != PowerDeviceD0 && ext->OpenHandleCount > 0) ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
  }
  if (NT_SUCCESS(status) && DeviceState != ext->RequestedDevicePowerState) {
    ext->RequestedDevicePowerState = DeviceState;
    if (ext->Descriptor->PowerStateChosen != NULL) ext->Descriptor->PowerStateChosen(DeviceObject, DeviceState);
  }
  return status;
}

NTSTATUS ZOLVUSB_QueuePowerWorkItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Stage,
                                    ZOLVUSB_POWER_WORK_ROUTINE Routine);
static VOID ZOLVUSB_SystemPowerWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Stage);
static VOID ZOLVUSB_DevicePowerDownWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Stage);
static VOID ZOLVUSB_DeviceSetPowerWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Stage);
static VOID ZOLVUSB_DevicePowerUpFailedWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Stage);
static NTSTATUS ZOLVUSB_SystemPowerCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
static NTSTATUS ZOLVUSB_DevicePowerUpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
static NTSTATUS ZOLVUSB_PowerIrpStartNextCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// A request that could not be queued fails with the requested device state put back to
// `Requested`, so a state never reached does not keep the idle timer from suspending again.
static NTSTATUS ZOLVUSB_QueueOrFail(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Stage,
                                    ZOLVUSB_POWER_WORK_ROUTINE Routine, DEVICE_POWER_STATE Requested) {
  NTSTATUS status = ZOLVUSB_QueuePowerWorkItem(DeviceObject, Irp, Stage, Routine);
  if (status != STATUS_PENDING) {
    PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
    ext->RequestedDevicePowerState = Requested;
    return ZOLVUSB_CompleteAndRelease(ext, Irp, status);
  }
  return status;
}

// The suspended-device test of a system request: the device sits (or was about to sit) in its
// suspend D-state with a suspend cycle under way, and the new state is at least as deep as the
// one it can wake from; or the wrapper saw the request arrive while the device was suspended.
static BOOLEAN ZOLVUSB_SuspendedForSystemRequest(PZOLVUSB_DEVICE_EXTENSION Extension,
                                                 DEVICE_POWER_STATE PreviousRequested,
                                                 DEVICE_POWER_STATE NewState) {
  ULONG flags = ZOLVUSB_SsFlags(Extension);
  if (flags & ZOLVUSB_SS_SYSTEM_POWER_FLAG) return TRUE;
  return (flags != 0 &&
          (Extension->SuspendDeviceState == Extension->DevicePowerState ||
           Extension->SuspendDeviceState == PreviousRequested) &&
          Extension->SsState != 0 && Extension->Capabilities.DeviceWake <= NewState)
             ? TRUE
             : FALSE;
}

// Shutdown: no wake from S5, and the device is stopped and unconfigured before the request goes
// down. PASSIVE_LEVEL.
static VOID ZOLVUSB_ShutDownDevice(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  ZOLVUSB_CancelWaitWake(ext);
  ZOLVUSB_AcquirePowerMutex(ext);
  ZOLVUSB_StopDevice(DeviceObject);
  ZOLVUSB_ReleasePowerMutex(ext);
  ext->Gone = TRUE;
}

// IRP_MJ_POWER handler for every version code but 1. PASSIVE_LEVEL (the device is power-pageable)
// or DISPATCH_LEVEL for wait-wake; the request is counted by the power wrapper.
NTSTATUS ZOLVUSB_DefaultPowerHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) {
    Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_PARAMETER;
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->MajorFunction != IRP_MJ_POWER) return ZOLVUSB_CompleteAndRelease(ext, Irp, STATUS_INVALID_PARAMETER);
  UCHAR minor = stack->MinorFunction;
  ZOLVUSB_LogPowerRequest(&ext->History, DeviceObject, ext->PhysicalDeviceObject, stack->Parameters.Power.Type,
                          minor, stack->Parameters.Power.State.SystemState, 0, 0x200);
  if (minor == IRP_MN_WAIT_WAKE) return ZOLVUSB_WaitWakeArrived(DeviceObject, Irp);
  if (minor == IRP_MN_POWER_SEQUENCE) return ZOLVUSB_CompleteAndRelease(ext, Irp, STATUS_INVALID_PARAMETER);
  if (minor != IRP_MN_QUERY_POWER && minor != IRP_MN_SET_POWER) return ZOLVUSB_PassDownAndRelease(DeviceObject, Irp);

  POWER_STATE_TYPE type = stack->Parameters.Power.Type;
  if (type == DevicePowerState) {
    DEVICE_POWER_STATE d = stack->Parameters.Power.State.DeviceState;
    if (minor == IRP_MN_QUERY_POWER) {
      ZOLVUSB_AcquirePowerMutex(ext);
      NTSTATUS status = ZOLVUSB_DecideState(DeviceObject, ext->SystemPowerState, d);
      ZOLVUSB_ReleasePowerMutex(ext);
      if (!NT_SUCCESS(status)) return ZOLVUSB_CompleteAndRelease(ext, Irp, status);
      if (d == PowerDeviceD0) return ZOLVUSB_PowerPassDown(DeviceObject, Irp, ZOLVUSB_PowerIrpStartNextCompletion);
      if (d > ext->Capabilities.DeviceWake && ext->WakeEnabled != 0) ZOLVUSB_CancelWaitWake(ext);
      return ZOLVUSB_QueueOrFail(DeviceObject, Irp, ZOLVUSB_STAGE_PASS_DOWN, ZOLVUSB_DevicePowerDownWorker,
                                 ext->RequestedDevicePowerState);
    }
    DEVICE_POWER_STATE previous = ext->RequestedDevicePowerState;
    ext->RequestedDevicePowerState = d;
    if (d == PowerDeviceD0) return ZOLVUSB_PowerPassDown(DeviceObject, Irp, ZOLVUSB_DevicePowerUpCompletion);
    return ZOLVUSB_QueueOrFail(DeviceObject, Irp, ZOLVUSB_STAGE_PASS_DOWN, ZOLVUSB_DeviceSetPowerWorker, previous);
  }
  if (type != SystemPowerState) return ZOLVUSB_PassDownAndRelease(DeviceObject, Irp);

  SYSTEM_POWER_STATE s = stack->Parameters.Power.State.SystemState;
  DEVICE_POWER_STATE mapped = ZOLVUSB_MappedDeviceState(ext, s);
  DEVICE_POWER_STATE previousRequested = ext->RequestedDevicePowerState;
  if (minor == IRP_MN_QUERY_POWER) {
    ZOLVUSB_AcquirePowerMutex(ext);
    NTSTATUS status = ZOLVUSB_DecideState(DeviceObject, s, mapped);
    ZOLVUSB_ReleasePowerMutex(ext);
    if (!NT_SUCCESS(status)) return ZOLVUSB_CompleteAndRelease(ext, Irp, status);
    if (s > ext->SystemPowerState) {
      if (s <= ext->Capabilities.SystemWake) {
        if (ext->WakeEnabled == 1) ZOLVUSB_ArmWaitWake(ext);
      } else if (ext->WakeEnabled != 0) {
        ZOLVUSB_CancelWaitWake(ext);
      }
    }
    if (ZOLVUSB_SuspendedForSystemRequest(ext, previousRequested, mapped)) {
      NTSTATUS queued = ZOLVUSB_QueueOrFail(DeviceObject, Irp, ZOLVUSB_STAGE_PASS_DOWN, ZOLVUSB_SystemPowerWorker,
                                            previousRequested);
      if (queued == STATUS_PENDING) ZOLVUSB_CancelIdleAndPowerUp(ext);
      return queued;
    }
    return ZOLVUSB_PowerPassDown(DeviceObject, Irp, ZOLVUSB_SystemPowerCompletion);
  }

  ext->RequestedDevicePowerState = mapped;
  if (ZOLVUSB_SuspendedForSystemRequest(ext, previousRequested, mapped)) {
    NTSTATUS queued = ZOLVUSB_QueueOrFail(DeviceObject, Irp, ZOLVUSB_STAGE_PASS_DOWN, ZOLVUSB_SystemPowerWorker,
                                          previousRequested);
    if (queued == STATUS_PENDING) ZOLVUSB_CancelIdleAndPowerUp(ext);
    return queued;
  }
  if (ext->Descriptor->SystemPowerChanging != NULL) {
    return ZOLVUSB_QueueOrFail(DeviceObject, Irp, ZOLVUSB_STAGE_PASS_DOWN, ZOLVUSB_SystemPowerWorker,
                               previousRequested);
  }
  ext->PreviousSystemPowerState = ext->SystemPowerState;
  ext->SystemPowerState = s;
  if (s == PowerSystemShutdown) ZOLVUSB_ShutDownDevice(DeviceObject);
  return ZOLVUSB_PowerPassDown(DeviceObject, Irp, ZOLVUSB_SystemPowerCompletion);
}

// The lower stack finished a device query for D0. <= DISPATCH_LEVEL.
static NTSTATUS ZOLVUSB_PowerIrpStartNextCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension((PDEVICE_OBJECT)Context);
  ZOLVUSB_StartNext(ext, Irp);
  ZOLVUSB_ReleasePowerReferences(ext);
  return STATUS_SUCCESS;
}

// The lower stack finished a system request: on success the device request follows, and the
// system request completes when it is done. <= DISPATCH_LEVEL.
static NTSTATUS ZOLVUSB_SystemPowerCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PDEVICE_OBJECT fdo = (PDEVICE_OBJECT)Context;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(fdo);
  if (!NT_SUCCESS(Irp->IoStatus.Status)) {
    ZOLVUSB_StartNext(ext, Irp);
    ZOLVUSB_ReleasePowerReferences(ext);
    return STATUS_SUCCESS;
  }
  SYSTEM_POWER_STATE s = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.SystemState;
  NTSTATUS status = ZOLVUSB_RequestDevicePowerForSystemIrp(fdo, Irp, s);
  if (!NT_SUCCESS(status)) {
    ZOLVUSB_LogIrp(&ext->History, Irp, (ULONG)s, (ULONG64)(ULONG)status, 0x210);
    ZOLVUSB_CompletePowerIrp(ext, Irp, status);
    ZOLVUSB_ReleasePowerReferences(ext);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

static VOID ZOLVUSB_StartIdleTimerAfterD0(PZOLVUSB_DEVICE_EXTENSION Extension, DEVICE_POWER_STATE State) {
  ULONG flags = ZOLVUSB_SsFlags(Extension);
  if (State == PowerDeviceD0 && flags != 0 && (flags & 1) && Extension->DriverContext->VersionCode > 4) {
    ZOLVUSB_StartIdleTimer(Extension);
  }
}

// The device request made for a system request is done: the system request ends with its status.
// <= DISPATCH_LEVEL.
static VOID ZOLVUSB_DeviceIrpDoneCompleteSystemIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                                   POWER_STATE PowerState, PVOID Context, PIO_STATUS_BLOCK IoStatus) {
  PIRP systemIrp = (PIRP)Context;
  PDEVICE_OBJECT fdo = IoGetCurrentIrpStackLocation(systemIrp)->DeviceObject;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(fdo);
  ZOLVUSB_StartIdleTimerAfterD0(ext, PowerState.DeviceState);
  ZOLVUSB_CompletePowerIrp(ext, systemIrp, IoStatus->Status);
  ZOLVUSB_ReleasePowerReferences(ext);
}

// The D0 request of a fast resume is done; the system request completed before it was made.
static VOID ZOLVUSB_DeviceIrpDoneFastResume(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                            PVOID Context, PIO_STATUS_BLOCK IoStatus) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension((PDEVICE_OBJECT)Context);
  ZOLVUSB_StartIdleTimerAfterD0(ext, PowerState.DeviceState);
  ZOLVUSB_ReleasePowerReferences(ext);
}

// Makes the device request for a system request whose lower stack agreed. On success the request
// stays counted until the device request's callback; a failure is the caller's to finish.
// <= DISPATCH_LEVEL.
NTSTATUS ZOLVUSB_RequestDevicePowerForSystemIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, SYSTEM_POWER_STATE State) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVUSB_DRIVER_CONTEXT ctx = ext->DriverContext;
  UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
  POWER_STATE d;
  if (State == PowerSystemWorking) {
    d.DeviceState = PowerDeviceD0;
    if (ext->EnableCR6394 && ext->PreviousSystemPowerState == PowerSystemSleeping3) ext->Gone = TRUE;
  } else if (ext->KeepWakeDeviceState || ext->OpenHandleCount > 0) {
    d.DeviceState = ZOLVUSB_MappedDeviceState(ext, State);
  } else {
    d.DeviceState = PowerDeviceD3;
  }
  if (minor == IRP_MN_QUERY_POWER && NT_SUCCESS(ZOLVWH_QuerySystem98Gold())) {
    IO_STATUS_BLOCK own = Irp->IoStatus;
    ZOLVUSB_CompletePowerIrp(ext, Irp, own.Status);
    ZOLVUSB_ReleasePowerReferences(ext);
    return STATUS_SUCCESS;
  }
  if (ctx->PoRequestPowerIrp == NULL) return STATUS_NOT_IMPLEMENTED;
  if (ctx->VersionCode >= 7 && ext->Parameters[ZOLVUSB_PARAM_ENABLE_CR3840].Value != 0 &&
      State == PowerSystemWorking) {
    ZOLVUSB_CompletePowerIrp(ext, Irp, Irp->IoStatus.Status);
    NTSTATUS status = ctx->PoRequestPowerIrp(ext->PhysicalDeviceObject, minor, d, ZOLVUSB_DeviceIrpDoneFastResume,
                                             DeviceObject, NULL);
    if (!NT_SUCCESS(status)) {
      // No callback will release what the system request held; the device stays where it is
      // until the next request for D0.
      ZOLVUSB_LogEvent(&ext->History, (ULONG)status, NULL, 0, 0x211);
      ZOLVUSB_ReleasePowerReferences(ext);
    }
    return STATUS_SUCCESS;
  }
  NTSTATUS status = ctx->PoRequestPowerIrp(ext->PhysicalDeviceObject, minor, d,
                                           ZOLVUSB_DeviceIrpDoneCompleteSystemIrp, Irp, NULL);
  return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

static VOID ZOLVUSB_PowerUpReserveRoutine(PVOID Parameter) {
  PDEVICE_OBJECT device = (PDEVICE_OBJECT)Parameter;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(device);
  ext->PowerUpReserveRoutine(device, ext->PowerUpReserveIrp, ZOLVUSB_STAGE_COMPLETE);
  InterlockedExchange(&ext->PowerUpReserveBusy, 0);
  ObDereferenceObject(device);
}

// Queues the rest of a finished D0 request, from the pool or else from the device's reserve:
// STATUS_PENDING, or STATUS_INSUFFICIENT_RESOURCES with nothing done. <= DISPATCH_LEVEL.
static NTSTATUS ZOLVUSB_QueuePowerUpWork(PDEVICE_OBJECT DeviceObject, PIRP Irp, ZOLVUSB_POWER_WORK_ROUTINE Routine) {
  NTSTATUS status = ZOLVUSB_QueuePowerWorkItem(DeviceObject, Irp, ZOLVUSB_STAGE_COMPLETE, Routine);
  if (status == STATUS_PENDING) return status;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (InterlockedExchange(&ext->PowerUpReserveBusy, 1) != 0) return status;
  ext->PowerUpReserveIrp = Irp;
  ext->PowerUpReserveRoutine = Routine;
  IoMarkIrpPending(Irp);
  ObReferenceObject(DeviceObject);
  ExInitializeWorkItem(&ext->PowerUpReserveItem, ZOLVUSB_PowerUpReserveRoutine, DeviceObject);
  ExQueueWorkItem(&ext->PowerUpReserveItem, DelayedWorkQueue);
  return STATUS_PENDING;
}

// The lower stack finished a device D0 request; the rest runs at PASSIVE_LEVEL. <= DISPATCH_LEVEL.
static NTSTATUS ZOLVUSB_DevicePowerUpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PDEVICE_OBJECT fdo = (PDEVICE_OBJECT)Context;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(fdo);
  if (NT_SUCCESS(Irp->IoStatus.Status)) {
    NTSTATUS status = ZOLVUSB_QueuePowerUpWork(fdo, Irp, ZOLVUSB_DeviceSetPowerWorker);
    if (status != STATUS_PENDING) ZOLVUSB_FinishPowerIrp(fdo, Irp, ZOLVUSB_STAGE_COMPLETE, status);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  NTSTATUS status = ZOLVUSB_QueuePowerUpWork(fdo, Irp, ZOLVUSB_DevicePowerUpFailedWorker);
  if (status != STATUS_PENDING) {
    ZOLVUSB_StartNext(ext, Irp);
    ZOLVUSB_ReleasePowerReferences(ext);
    return STATUS_SUCCESS;
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

static VOID ZOLVUSB_PowerWorkItemRoutine(PVOID Parameter) {
  PZOLVUSB_POWER_WORK_ITEM item = (PZOLVUSB_POWER_WORK_ITEM)Parameter;
  PDEVICE_OBJECT device = item->DeviceObject;
  item->Routine(device, item->Irp, item->Stage);
  ObDereferenceObject(device);
  ExFreePoolWithTag(item, ZOLVUSB_POOL_TAG);
}

// Queues the rest of a power request on the delayed work queue: STATUS_PENDING, or
// STATUS_INSUFFICIENT_RESOURCES with nothing done. <= DISPATCH_LEVEL.
NTSTATUS ZOLVUSB_QueuePowerWorkItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Stage,
                                    ZOLVUSB_POWER_WORK_ROUTINE Routine) {
  PZOLVUSB_POWER_WORK_ITEM item =
      (PZOLVUSB_POWER_WORK_ITEM)ExAllocatePoolWithTag(NonPagedPool, sizeof(*item), ZOLVUSB_POOL_TAG);
  if (item == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  item->DeviceObject = DeviceObject;
  item->Irp = Irp;
  item->Stage = Stage;
  item->Routine = Routine;
  IoMarkIrpPending(Irp);
  ObReferenceObject(DeviceObject);
  ExInitializeWorkItem(&item->Item, ZOLVUSB_PowerWorkItemRoutine, item);
  ExQueueWorkItem(&item->Item, DelayedWorkQueue);
  return STATUS_PENDING;
}

// Ends a request a worker handled: completed at stage 2 or on failure, else passed down; then
// released. <= DISPATCH_LEVEL.
VOID ZOLVUSB_FinishPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Stage, NTSTATUS Status) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  ZOLVUSB_StartNext(ext, Irp);
  Irp->IoStatus.Status = Status;
  if (Stage == ZOLVUSB_STAGE_COMPLETE || !NT_SUCCESS(Status)) {
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
  } else {
    IoCopyCurrentIrpStackLocationToNext(Irp);
    ext->DriverContext->PoCallDriver(ext->LowerDeviceObject, Irp);
  }
  ZOLVUSB_ReleasePowerReferences(ext);
}

// Closes the gate and waits until at most one request is outstanding, with the caller's own
// references set aside meanwhile. Entered at DISPATCH_LEVEL holding the power spin lock (taken at
// PASSIVE_LEVEL, Irql); returns at Irql without it.
static VOID ZOLVUSB_DrainRequests(PDEVICE_OBJECT DeviceObject, LONG References, KIRQL Irql) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  ext->RequestGate = ZOLVUSB_GATE_HOLD;
  for (LONG i = 0; i < References; ++i) {
    InterlockedDecrement(&ext->PowerHeldCount);
    ZOLVUSB_IoDecrement(ext);
  }
  KeReleaseSpinLock(&ext->PowerLock, Irql);
  KeWaitForSingleObject(&ext->IdleEvent, Executive, KernelMode, FALSE, NULL);
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->PowerLock);
  for (LONG i = 0; i < References; ++i) {
    ZOLVUSB_IoIncrement(ext);
    InterlockedIncrement(&ext->PowerHeldCount);
  }
  if (ext->PowerHeldCount < 0) ext->PowerHeldCount = 0;
  KeReleaseSpinLock(&ext->PowerLock, irql);
}

static VOID ZOLVUSB_DrainAll(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->PowerLock);
  ZOLVUSB_DrainRequests(DeviceObject, ext->PowerHeldCount, irql);
}

// A device query for D1 to D3: the device drains before the query goes down. PASSIVE_LEVEL.
static VOID ZOLVUSB_DevicePowerDownWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Stage) {
  ZOLVUSB_DrainAll(DeviceObject);
  ZOLVUSB_FinishPowerIrp(DeviceObject, Irp, Stage, STATUS_SUCCESS);
}

static VOID ZOLVUSB_NotifyDevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext->Descriptor->DevicePowerChanged == NULL) return;
  BOOLEAN flag = (State == PowerDeviceD0 && ext->OpenHandleCount > 0) ? TRUE : FALSE;
  if (flag) ext->PowerHookRanWithHandleOpen = TRUE;
  ext->Descriptor->DevicePowerChanged(DeviceObject, State);
  if (flag) ext->PowerHookRanWithHandleOpen = FALSE;
}

// Reopens the gate after power-up (rejecting after S3 when the device is to be treated as gone)
// and takes the reference that covers the release of the held requests.
static VOID ZOLVUSB_ReopenGate(PZOLVUSB_DEVICE_EXTENSION Extension) {
  Extension->RequestGate = (Extension->EnableCR6394 && Extension->PreviousSystemPowerState == PowerSystemSleeping3 &&
                            Extension->SsState == 0)
                               ? ZOLVUSB_GATE_REJECT
                               : ZOLVUSB_GATE_ACCEPT;
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Extension->PowerLock);
  ZOLVUSB_IoIncrement(Extension);
  KeReleaseSpinLock(&Extension->PowerLock, irql);
}

// A device set-power: D1 to D3 before the request goes down (stage 1), D0 after the lower stack
// finished it (stage 2). PASSIVE_LEVEL.
static VOID ZOLVUSB_DeviceSetPowerWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Stage) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVUSB_DRIVER_CONTEXT ctx = ext->DriverContext;
  DEVICE_POWER_STATE d = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;
  BOOLEAN reopened = FALSE;
  // Leaving D0, the device drains before the power mutex is taken: a request inside its handler
  // may be waiting for that mutex (the serial open and close take it), and would never finish.
  if (d != ext->DevicePowerState && ext->DevicePowerState == PowerDeviceD0) ZOLVUSB_DrainAll(DeviceObject);
  ZOLVUSB_AcquirePowerMutex(ext);
  ext->PreviousDevicePowerState = ext->DevicePowerState;
  if (d == ext->DevicePowerState) {
    if (d != ext->RequestedDevicePowerState && !ext->SsResumePending && ext->SsResumeNeeded == 0) {
      ZOLVUSB_NotifyDevicePower(DeviceObject, d);
    }
    if (d == PowerDeviceD0 && !ext->SsResumePending) {
      ZOLVUSB_ReopenGate(ext);
      reopened = TRUE;
    }
    ext->RequestedDevicePowerState = d;
    ZOLVUSB_FinishPowerIrp(DeviceObject, Irp, Stage, STATUS_SUCCESS);
    if (d == PowerDeviceD0) {
      ULONG flags = ZOLVUSB_SsFlags(ext);
      if ((flags & 0x8) && !(flags & ZOLVUSB_SS_WOKE_FLAG)) ZOLVUSB_NotifyDevicePower(DeviceObject, PowerDeviceD0);
      if ((flags & 0x18) && (flags & 0x300)) {
        ZOLVUSB_CancelIdleAndPowerUp(ext);
        KeSetEvent(&ext->SsSuspendPowerEvent, IO_NO_INCREMENT, FALSE);
      }
    }
  } else {
    ULONG flags = ZOLVUSB_SsFlags(ext);
    if (d == PowerDeviceD0 && ext->DevicePowerState == ext->SuspendDeviceState && flags != 0 && !(flags & 0x8) &&
        (ext->SsState == 3 || ext->SsState == 4) && ext->SsIdlePending) {
      InterlockedExchange(&ext->SsResumeNeeded, 1);
      ext->SsResumePending = TRUE;
    } else {
      InterlockedExchange(&ext->SsResumeNeeded, 0);
      ext->SsResumePending = FALSE;
      ZOLVUSB_NotifyDevicePower(DeviceObject, d);
    }
    ext->RequestedDevicePowerState = d;
    ext->DevicePowerState = d;
    if (ctx->PoSetPowerState != NULL) {
      POWER_STATE state;
      state.DeviceState = d;
      ctx->PoSetPowerState(DeviceObject, DevicePowerState, state);
    }
    if (d == PowerDeviceD0 && !ext->SsResumePending) {
      ZOLVUSB_ReopenGate(ext);
      reopened = TRUE;
    }
    ZOLVUSB_FinishPowerIrp(DeviceObject, Irp, Stage, STATUS_SUCCESS);
    flags = ZOLVUSB_SsFlags(ext);
    if (d == PowerDeviceD0 && (flags & 0xE) && (flags & ZOLVUSB_SS_STOP_FLAGS)) {
      KeSetEvent(&ext->SsSuspendPowerEvent, IO_NO_INCREMENT, FALSE);
    }
  }
  ZOLVUSB_ReleasePowerMutex(ext);
  if (reopened) {
    ZOLVUSB_ReleaseHeldIrps(DeviceObject);
    ZOLVUSB_IoDecrement(ext);
  }
}

// The lower stack failed a D0 request: the driver's hook decides the result. Without a hook the
// lower stack's failure stands, so the power manager learns the device did not come back.
// PASSIVE_LEVEL.
static VOID ZOLVUSB_DevicePowerUpFailedWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Stage) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  DEVICE_POWER_STATE d = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;
  ZOLVUSB_AcquirePowerMutex(ext);
  NTSTATUS status = ext->Descriptor->PowerUpFailed != NULL ? ext->Descriptor->PowerUpFailed(DeviceObject, Irp, 1, 2)
                                                           : Irp->IoStatus.Status;
  ZOLVUSB_LogIrp(&ext->History, Irp, (ULONG)d, (ULONG64)(ULONG)status, 0x220);
  ZOLVUSB_FinishPowerIrp(DeviceObject, Irp, ZOLVUSB_STAGE_COMPLETE, status);
  ULONG flags = ZOLVUSB_SsFlags(ext);
  if (d == PowerDeviceD0 && (flags & 0xE) && (flags & ZOLVUSB_SS_STOP_FLAGS)) {
    KeSetEvent(&ext->SsSuspendPowerEvent, IO_NO_INCREMENT, FALSE);
  }
  ZOLVUSB_ReleasePowerMutex(ext);
}

// A system request that must wait for a suspended device to come back, or that the driver wants
// to see before it goes down. PASSIVE_LEVEL.
static VOID ZOLVUSB_SystemPowerWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Stage) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_DispatchExtension(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  ULONG flags = ZOLVUSB_SsFlags(ext);
  if (ext->SsState != 0 && ext->SsIdlePending &&
      ((flags & ZOLVUSB_SS_WOKE_FLAG) || ext->SuspendDeviceState == ext->RequestedDevicePowerState ||
       ext->SuspendDeviceState == ext->DevicePowerState)) {
    LARGE_INTEGER ms;
    ms.QuadPart = -10000;
    for (int i = 0; i < 1000 && ext->DevicePowerState != PowerDeviceD0 && ext->SsIdlePending; ++i) {
      KeDelayExecutionThread(KernelMode, FALSE, &ms);
    }
    if (ext->DevicePowerState == PowerDeviceD0) KeDelayExecutionThread(KernelMode, FALSE, &ms);
    BOOLEAN woke = FALSE;
    ZOLVUSB_ResumeOnActivity(DeviceObject, ext, ext->DriverContext, &woke);
    ZOLVUSB_CompleteResumeIfPending(DeviceObject, ext);
    ZOLVUSB_EndActivity(ext, ext->DriverContext, woke);
  }
  if (stack->MinorFunction == IRP_MN_SET_POWER) {
    ext->PreviousSystemPowerState = ext->SystemPowerState;
    ext->SystemPowerState = stack->Parameters.Power.State.SystemState;
    if (ext->Descriptor->SystemPowerChanging != NULL) ext->Descriptor->SystemPowerChanging(DeviceObject, Irp);
    if (ext->SystemPowerState == PowerSystemShutdown) ZOLVUSB_ShutDownDevice(DeviceObject);
  }
  // PoStartNextPowerIrp runs once, where the request ends (the device request's callback, or the
  // completion routine on a lower failure).
  // The wrapper set the activity stop together with 0x800 for this request: both end here, or the
  // device would never count as idle again.
  if (ZOLVUSB_SsFlags(ext) & ZOLVUSB_SS_SYSTEM_POWER_FLAG) {
    ZOLVUSB_SsClearFlags(ext, ZOLVUSB_SS_SYSTEM_POWER_FLAG | ZOLVUSB_SS_WOKE_FLAG);
  }
  ZOLVUSB_PowerPassDown(DeviceObject, Irp, ZOLVUSB_SystemPowerCompletion);
}

// The state decision of version code 1, also used by the legacy Plug and Play handler.
// PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_DecidePowerState(PDEVICE_OBJECT DeviceObject, PIRP Irp, POWER_STATE_TYPE Type, POWER_STATE State) {
  POWER_STATE_TYPE type = Type;
  SYSTEM_POWER_STATE s = PowerSystemUnspecified;
  DEVICE_POWER_STATE d;
  if (type == DevicePowerState) {
    d = State.DeviceState;
  } else if (type == SystemPowerState) {
    s = State.SystemState;
    switch (s) {
      case PowerSystemWorking: d = PowerDeviceD0; break;
      case PowerSystemSleeping1:
      case PowerSystemSleeping2: d = PowerDeviceD2; break;
      case PowerSystemSleeping3:
      case PowerSystemHibernate:
      case PowerSystemMaximum: d = PowerDeviceD3; break;
      default: return STATUS_INVALID_PARAMETER;
    }
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  return ZOLVUSB_DecideState(DeviceObject, s, d);
}

// IRP_MJ_POWER handler of version code 1: decisions only; accepted requests go down.
// PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_DefaultPowerHandlerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  ZOLVUSB_IoIncrement(ext);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  NTSTATUS status = ZOLVUSB_DecidePowerState(DeviceObject, Irp, stack->Parameters.Power.Type, stack->Parameters.Power.State);
  if (NT_SUCCESS(status)) {
    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(ext->LowerDeviceObject, Irp);
  } else {
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
  }
  ZOLVUSB_IoDecrement(ext);
  return status;
}

NTSTATUS ZOLVUSB_DefaultSystemControlHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(ext->LowerDeviceObject, Irp);
}
