// Selective suspend: a periodic idle timer and the driver's idle test notice an idle device; the
// framework then sends the USB stack an idle notification, and when the hub calls back it arms
// wait-wake and moves the device to its suspend D-state. The first request afterwards (or a
// system power request, Plug and Play, or the idle request ending) brings it back to D0, and the
// driver is told once the resume is complete.
//
// State (SsState): 0 none, 1 idle request submitted, 2 powering down, 3 suspended, 4 waking,
// 5 idle request completed. The runtime flags change only by interlocked operations.
#include "usbframework/zolvusb.h"

#define ZOLVUSB_SS_POWER_STATE_INVALID ((NTSTATUS)0xC00002D3L)

static BOOLEAN ZOLVUSB_SsActive(PZOLVUSB_DEVICE_EXTENSION Extension) {
  return (Extension->DriverContext->VersionCode >= 5 && ZOLVUSB_SsFlags(Extension) != 0) ? TRUE : FALSE;
}

// Arms the idle timer, unless it is armed already. <= DISPATCH_LEVEL.
VOID ZOLVUSB_StartIdleTimer(PZOLVUSB_DEVICE_EXTENSION Extension) {
  if (Extension->SsConfiguredMode == 0) return;  // no timer was made for this device
  if (ZOLVUSB_SsSetFlags(Extension, ZOLVUSB_SS_ARMED_FLAG) & ZOLVUSB_SS_ARMED_FLAG) return;
  ZOLVUSB_StartTimer(&Extension->IdleTimer, TRUE, Extension->SsIdleIntervalMs);
}

// Plug and Play start: selective suspend runs from the configured mode, from state 0.
// PASSIVE_LEVEL.
VOID ZOLVUSB_StartSelectiveSuspend(PZOLVUSB_DEVICE_EXTENSION Extension) {
  if (Extension->DriverContext->VersionCode < 5 || Extension->SsConfiguredMode == 0) return;
  InterlockedExchange((LONG volatile *)&Extension->SsRuntimeFlags,
                      (LONG)(Extension->SsConfiguredMode & ZOLVUSB_SS_MODE_MASK));
  if (Extension->SsIdlePending == 0) Extension->SsState = 0;
  if (Extension->SsConfiguredMode & 1) ZOLVUSB_StartIdleTimer(Extension);
}

// Idle timer tick. DISPATCH_LEVEL.
VOID ZOLVUSB_IdleTimerCallback(PZOLVUSB_TIMER Timer, PVOID Argument, PVOID SystemArgument1, PVOID SystemArgument2) {
  PDEVICE_OBJECT device = (PDEVICE_OBJECT)Argument;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(device);
  KeClearEvent(&ext->SsIdleWorkDoneEvent);
  if (ext->DevicePowerState == PowerDeviceD0 && ext->RequestedDevicePowerState == PowerDeviceD0 &&
      ext->SsIsIdle != NULL && ext->SsIdleWorkRoutine != NULL && ext->SsIsIdle(ext) && ext->SsState == 0) {
    PZOLVUSB_SS_WORK_RECORD record =
        (PZOLVUSB_SS_WORK_RECORD)ExAllocatePoolWithTag(NonPagedPool, sizeof(*record), ZOLVUSB_POOL_TAG);
    if (record != NULL) {
      record->DeviceObject = device;
      ObReferenceObject(device);
      ExInitializeWorkItem(&record->Item, ext->SsIdleWorkRoutine, record);
      ExQueueWorkItem(&record->Item, DelayedWorkQueue);
      return;
    }
  }
  KeSetEvent(&ext->SsIdleWorkDoneEvent, IO_NO_INCREMENT, FALSE);
}

// The default idle test: idle while selective suspend runs with none of its busy bits, no handle
// is open and at most one activity happened since the last test. The first test after the timer
// was armed never counts.
BOOLEAN ZOLVUSB_IsIdle(PZOLVUSB_DEVICE_EXTENSION Extension) {
  ULONG flags = ZOLVUSB_SsFlags(Extension);
  BOOLEAN idle = (flags != 0 && (flags & ZOLVUSB_SS_BUSY_FLAGS) == 0 && Extension->OpenHandleCount == 0 &&
                  Extension->SsActivityCount <= 1)
                     ? TRUE
                     : FALSE;
  ZOLVUSB_EndIdleTest(Extension, flags);
  return idle;
}

// What every idle test does last, with the runtime flags it read: the first test after arming
// clears the armed bit; any other starts the activity count over.
VOID ZOLVUSB_EndIdleTest(PZOLVUSB_DEVICE_EXTENSION Extension, ULONG Flags) {
  if (Flags & ZOLVUSB_SS_ARMED_FLAG) {
    ZOLVUSB_SsClearFlags(Extension, ZOLVUSB_SS_ARMED_FLAG);
  } else {
    InterlockedExchange(&Extension->SsActivityCount, 0);
  }
}

// The default idle work. PASSIVE_LEVEL.
VOID ZOLVUSB_IdleWorkItemRoutine(PVOID Record) {
  PZOLVUSB_SS_WORK_RECORD record = (PZOLVUSB_SS_WORK_RECORD)Record;
  PDEVICE_OBJECT device = record->DeviceObject;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(device);
  if (ext->DevicePowerState == PowerDeviceD0 && ext->RequestedDevicePowerState == PowerDeviceD0 &&
      ext->SsIsIdle(ext) && ext->SsState == 0) {
    ZOLVUSB_SubmitIdleRequest(ext);
  }
  ExFreePoolWithTag(record, ZOLVUSB_POOL_TAG);
  KeSetEvent(&ext->SsIdleWorkDoneEvent, IO_NO_INCREMENT, FALSE);
  ObDereferenceObject(device);
}

static NTSTATUS ZOLVUSB_IdleRequestCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

static VOID ZOLVUSB_IdleRequestDone(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp) {
  IoFreeIrp(Irp);
  KeSetEvent(&Extension->SsIdleRequestDoneEvent, IO_NO_INCREMENT, FALSE);
}

// Sends the idle notification to the USB stack. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_SubmitIdleRequest(PZOLVUSB_DEVICE_EXTENSION Extension) {
  return ZOLVUSB_SubmitIdleRequestEx(Extension, NULL, NULL);
}

// The same with the caller's completion routine (context the extension) and idle callback
// (context the extension); null takes the framework's own. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_SubmitIdleRequestEx(PZOLVUSB_DEVICE_EXTENSION Extension, PIO_COMPLETION_ROUTINE Completion,
                                     USB_IDLE_CALLBACK Callback) {
  if (Extension->DevicePowerState != PowerDeviceD0) return ZOLVUSB_SS_POWER_STATE_INVALID;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;
  KIRQL irql;
  KeAcquireSpinLock(&Extension->SsIdleLock, &irql);
  if (InterlockedExchange(&Extension->SsIdlePending, 1) != 0) {
    KeReleaseSpinLock(&Extension->SsIdleLock, irql);
    return STATUS_DEVICE_BUSY;
  }
  KeClearEvent(&Extension->SsIdleRequestDoneEvent);
  PUSB_IDLE_CALLBACK_INFO info =
      (PUSB_IDLE_CALLBACK_INFO)ExAllocatePoolWithTag(NonPagedPool, sizeof(*info), ZOLVUSB_POOL_TAG);
  PIRP irp = info != NULL ? IoAllocateIrp(Extension->LowerDeviceObject->StackSize, FALSE) : NULL;
  if (irp == NULL) {
    if (info != NULL) ExFreePoolWithTag(info, ZOLVUSB_POOL_TAG);
    KeSetEvent(&Extension->SsIdleRequestDoneEvent, IO_NO_INCREMENT, FALSE);
    InterlockedExchange(&Extension->SsIdlePending, 0);
    KeReleaseSpinLock(&Extension->SsIdleLock, irql);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  info->IdleCallback = Callback != NULL ? Callback : ZOLVUSB_IdleCallback;
  info->IdleContext = Extension;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
  next->Parameters.DeviceIoControl.Type3InputBuffer = info;
  next->Parameters.DeviceIoControl.InputBufferLength = sizeof(*info);
  IoSetCompletionRoutine(irp, Completion != NULL ? Completion : ZOLVUSB_IdleRequestCompletion, Extension, TRUE, TRUE,
                         TRUE);
  Extension->SsIdleInfo = info;
  InterlockedExchangePointer((PVOID volatile *)&Extension->SsIdleIrp, irp);
  InterlockedExchange(&Extension->SsIdleOwners, 2);
  KeReleaseSpinLock(&Extension->SsIdleLock, irql);

  if (!Extension->SsIsIdle(Extension) || Extension->DevicePowerState != PowerDeviceD0) {
    KeAcquireSpinLock(&Extension->SsIdleLock, &irql);
    PIRP taken = (PIRP)InterlockedExchangePointer((PVOID volatile *)&Extension->SsIdleIrp, NULL);
    PUSB_IDLE_CALLBACK_INFO takenInfo = Extension->SsIdleInfo;
    Extension->SsIdleInfo = NULL;
    KeReleaseSpinLock(&Extension->SsIdleLock, irql);
    if (taken == NULL) {
      // A cancel took the unsent IRP: it is the last owner once it drops its count.
      if (InterlockedDecrement(&Extension->SsIdleOwners) == 0) IoFreeIrp(irp);
    } else {
      IoFreeIrp(taken);
    }
    if (takenInfo != NULL) ExFreePoolWithTag(takenInfo, ZOLVUSB_POOL_TAG);
    KeSetEvent(&Extension->SsIdleRequestDoneEvent, IO_NO_INCREMENT, FALSE);
    InterlockedExchange(&Extension->SsIdlePending, 0);
    return STATUS_UNSUCCESSFUL;
  }
  ZOLVUSB_StopTimer(&Extension->IdleTimer);
  Extension->SsState = 1;
  ZOLVUSB_LogEvent(&Extension->History, 1, irp, 0, 0x400);
  NTSTATUS status = IoCallDriver(Extension->LowerDeviceObject, irp);
  if (!NT_SUCCESS(status)) {
    Extension->SsState = 0;
    ZOLVUSB_LogEvent(&Extension->History, (ULONG)status, NULL, 0, 0x401);
  }
  return status;
}

typedef struct _ZOLVUSB_POWER_DOWN_CONTEXT {
  PZOLVUSB_DEVICE_EXTENSION Extension;
  PKEVENT Event;
  NTSTATUS *Status;
} ZOLVUSB_POWER_DOWN_CONTEXT, *PZOLVUSB_POWER_DOWN_CONTEXT;

static BOOLEAN ZOLVUSB_PowerFailureReleasesStop(ULONG Flags) {
  return ((Flags & 0x2) && (Flags & 0x300)) ? TRUE : FALSE;
}

// The suspend D-state request of the idle callback is done. <= DISPATCH_LEVEL.
static VOID ZOLVUSB_IdlePowerDownDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                      PVOID Context, PIO_STATUS_BLOCK IoStatus) {
  PZOLVUSB_POWER_DOWN_CONTEXT context = (PZOLVUSB_POWER_DOWN_CONTEXT)Context;
  PZOLVUSB_DEVICE_EXTENSION ext = context->Extension;
  PKEVENT event = context->Event;
  *context->Status = IoStatus->Status;
  ExFreePoolWithTag(context, ZOLVUSB_POOL_TAG);
  if (!NT_SUCCESS(IoStatus->Status) && ZOLVUSB_PowerFailureReleasesStop(ZOLVUSB_SsFlags(ext))) {
    KeSetEvent(&ext->SsSuspendPowerEvent, IO_NO_INCREMENT, FALSE);
  }
  KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// The hub's idle callback: the device may suspend now. PASSIVE_LEVEL.
VOID ZOLVUSB_IdleCallback(PVOID Context) {
  PZOLVUSB_DEVICE_EXTENSION ext = (PZOLVUSB_DEVICE_EXTENSION)Context;
  if (ext->PnpState != ZOLVUSB_PNP_STARTED) return;
  if (ext->WakeEnabled == 1) ZOLVUSB_ArmWaitWake(ext);
  ext->SsState = 2;
  ext->SsPendingDeviceRequest = (ULONG)ext->SuspendDeviceState;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  NTSTATUS result = STATUS_INSUFFICIENT_RESOURCES;
  PZOLVUSB_POWER_DOWN_CONTEXT context =
      (PZOLVUSB_POWER_DOWN_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(*context), ZOLVUSB_POOL_TAG);
  if (context != NULL) {
    context->Extension = ext;
    context->Event = &event;
    context->Status = &result;
    POWER_STATE state;
    state.DeviceState = ext->SuspendDeviceState;
    NTSTATUS status = PoRequestPowerIrp(ext->PhysicalDeviceObject, IRP_MN_SET_POWER, state,
                                        ZOLVUSB_IdlePowerDownDone, context, NULL);
    ZOLVUSB_LogPowerRequest(&ext->History, ext->DeviceObject, ext->PhysicalDeviceObject, DevicePowerState,
                            IRP_MN_SET_POWER, state.DeviceState, (ULONG64)(ULONG)status, 0x402);
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    } else if (!NT_SUCCESS(status)) {
      ExFreePoolWithTag(context, ZOLVUSB_POOL_TAG);  // no callback runs to free it
      result = status;
    } else {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
  }
  if (NT_SUCCESS(result)) {
    InterlockedCompareExchange((LONG volatile *)&ext->SsState, 3, 2);
  } else {
    // No suspend request is outstanding any more.
    InterlockedCompareExchange((LONG volatile *)&ext->SsPendingDeviceRequest, 0, (LONG)ext->SuspendDeviceState);
    ext->SsState = 0;
  }
}

// Requests D0 for the device with a request reference held, the D0 request noted as pending and,
// while selective suspend runs, flag 0x400 set; Done (context the extension) undoes them. FALSE
// when the request could not be made (nothing is left set). <= DISPATCH_LEVEL.
BOOLEAN ZOLVUSB_RequestPowerUp(PZOLVUSB_DEVICE_EXTENSION Extension, PREQUEST_POWER_COMPLETE Done, ULONG LogCode) {
  ZOLVUSB_IoIncrement(Extension);
  if (ZOLVUSB_SsFlags(Extension) != 0) ZOLVUSB_SsSetFlags(Extension, ZOLVUSB_SS_POWER_UP_FLAG);
  Extension->SsPendingDeviceRequest = 1;
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  NTSTATUS status = PoRequestPowerIrp(Extension->PhysicalDeviceObject, IRP_MN_SET_POWER, d0, Done, Extension, NULL);
  ZOLVUSB_LogPowerRequest(&Extension->History, Extension->DeviceObject, Extension->PhysicalDeviceObject,
                          DevicePowerState, IRP_MN_SET_POWER, PowerDeviceD0, (ULONG64)(ULONG)status, LogCode);
  if (NT_SUCCESS(status)) return TRUE;
  // No callback runs: undo all it would have undone, or removal waits for ever and the device
  // never idles or powers up again.
  Extension->SsPendingDeviceRequest = 0;
  ZOLVUSB_SsClearFlags(Extension, ZOLVUSB_SS_POWER_UP_FLAG);
  ZOLVUSB_IoDecrement(Extension);
  return FALSE;
}

static BOOLEAN ZOLVUSB_RequestIdlePowerUp(PZOLVUSB_DEVICE_EXTENSION Extension) {
  return ZOLVUSB_RequestPowerUp(Extension, ZOLVUSB_IdlePowerUpDone, 0x403);
}

// The idle request's completion is done with it: its record and IRP leave the extension, the
// pending flag is cleared, and the IRP is freed unless a canceller still holds it.
// <= DISPATCH_LEVEL.
VOID ZOLVUSB_EndIdleRequest(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp) {
  KIRQL irql;
  KeAcquireSpinLock(&Extension->SsIdleLock, &irql);
  PUSB_IDLE_CALLBACK_INFO info = Extension->SsIdleInfo;
  Extension->SsIdleInfo = NULL;
  PIRP taken = (PIRP)InterlockedExchangePointer((PVOID volatile *)&Extension->SsIdleIrp, NULL);
  InterlockedExchange(&Extension->SsIdlePending, 0);
  KeReleaseSpinLock(&Extension->SsIdleLock, irql);
  if (info != NULL) ExFreePoolWithTag(info, ZOLVUSB_POOL_TAG);
  // Only a canceller that took the IRP shares it: the later of the two frees it.
  if (taken != NULL || InterlockedDecrement(&Extension->SsIdleOwners) == 0) ZOLVUSB_IdleRequestDone(Extension, Irp);
}

// Completion of the idle request. <= DISPATCH_LEVEL.
static NTSTATUS ZOLVUSB_IdleRequestCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVUSB_DEVICE_EXTENSION ext = (PZOLVUSB_DEVICE_EXTENSION)Context;
  NTSTATUS status = Irp->IoStatus.Status;
  LONG nesting = InterlockedIncrement(&ext->SsNestingCount) - 1;
  ZOLVUSB_LogEvent(&ext->History, ext->SsState, Irp, (ULONG64)(ULONG)status, 0x404);
  if (ext->SsState != 0) ext->SsState = 5;
  if (status == STATUS_DELETE_PENDING) ZOLVUSB_SsSetFlags(ext, ZOLVUSB_SS_STOP_GONE_FLAG);
  BOOLEAN fatal = (status == ZOLVUSB_SS_POWER_STATE_INVALID || status == STATUS_INVALID_DEVICE_STATE) ? TRUE : FALSE;
  if (fatal || ext->SuspendDeviceState < ext->RequestedDevicePowerState ||
      ext->SuspendDeviceState < ext->DevicePowerState || nesting != 0 || ext->DevicePowerState == PowerDeviceD0 ||
      ext->SsPendingDeviceRequest == 1) {
    ext->SsState = 0;
  } else if (!ZOLVUSB_RequestIdlePowerUp(ext)) {
    ext->SsState = 0;
  }

  ZOLVUSB_EndIdleRequest(ext, Irp);

  if (ext->SsResumePending) ZOLVUSB_QueueResumeWorkItem(ext);
  if (ZOLVUSB_SsFlags(ext) != 0 && ext->PnpState == ZOLVUSB_PNP_STARTED && !fatal && status != STATUS_DELETE_PENDING) {
    ZOLVUSB_SsSetFlags(ext, ZOLVUSB_SS_ARMED_FLAG);
    ZOLVUSB_StartTimer(&ext->IdleTimer, TRUE, ext->SsIdleIntervalMs);
  }
  InterlockedDecrement(&ext->SsNestingCount);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

static VOID ZOLVUSB_PowerUpDone(PZOLVUSB_DEVICE_EXTENSION Extension, NTSTATUS Status, BOOLEAN ResetState) {
  Extension->SsPendingDeviceRequest = 0;
  ZOLVUSB_SsClearFlags(Extension, ZOLVUSB_SS_POWER_UP_FLAG);
  if (ResetState) Extension->SsState = 0;
  if (!NT_SUCCESS(Status) && ZOLVUSB_PowerFailureReleasesStop(ZOLVUSB_SsFlags(Extension))) {
    KeSetEvent(&Extension->SsSuspendPowerEvent, IO_NO_INCREMENT, FALSE);
  }
  ZOLVUSB_IoDecrement(Extension);
}

// The D0 request of selective suspend is done. <= DISPATCH_LEVEL.
VOID ZOLVUSB_IdlePowerUpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                             PIO_STATUS_BLOCK IoStatus) {
  ZOLVUSB_PowerUpDone((PZOLVUSB_DEVICE_EXTENSION)Context, IoStatus->Status, TRUE);
}

// The D0 request of a wake is done; the suspend state is the idle request's to end.
VOID ZOLVUSB_WakePowerUpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                             PIO_STATUS_BLOCK IoStatus) {
  ZOLVUSB_PowerUpDone((PZOLVUSB_DEVICE_EXTENSION)Context, IoStatus->Status, FALSE);
}

// Ends a suspend cycle: the device is brought back to D0 when it sits in its suspend D-state, and
// the idle request is cancelled. Only the first of concurrent cancels requests D0.
// <= DISPATCH_LEVEL.
VOID ZOLVUSB_CancelIdleAndPowerUp(PZOLVUSB_DEVICE_EXTENSION Extension) {
  ULONG flags = ZOLVUSB_SsFlags(Extension);
  if (flags == 0) return;
  LONG nesting = InterlockedIncrement(&Extension->SsNestingCount) - 1;
  ULONG previous = Extension->SsState;
  DEVICE_POWER_STATE current = Extension->DevicePowerState;
  // Only a cycle under way moves to waking: state 4 with no idle request would never end, and
  // the idle timer runs only from state 0.
  if (previous >= 1 && previous <= 3) Extension->SsState = 4;
  BOOLEAN midCycle = (previous != 0 && previous != 1 &&
                      Extension->SsPendingDeviceRequest == (ULONG)Extension->SuspendDeviceState)
                         ? TRUE
                         : FALSE;
  if (current != PowerDeviceD0 && midCycle && nesting == 0) {
    if (flags & 1) KeClearEvent(&Extension->SsSuspendPowerEvent);
    if (!ZOLVUSB_RequestIdlePowerUp(Extension) && (flags & 1)) {
      KeSetEvent(&Extension->SsSuspendPowerEvent, IO_NO_INCREMENT, FALSE);
    }
  } else if (current == PowerDeviceD0 && !midCycle) {
    if (flags & 1) KeSetEvent(&Extension->SsSuspendPowerEvent, IO_NO_INCREMENT, FALSE);
  }
  if (!((flags & ZOLVUSB_SS_WOKE_FLAG) && !(flags & 0x8))) {
    PIRP irp = (PIRP)InterlockedExchangePointer((PVOID volatile *)&Extension->SsIdleIrp, NULL);
    if (irp != NULL) {
      IoCancelIrp(irp);
      if (InterlockedDecrement(&Extension->SsIdleOwners) == 0) ZOLVUSB_IdleRequestDone(Extension, irp);
    }
  }
  InterlockedDecrement(&Extension->SsNestingCount);
}

// Before a request: a request to a suspended device wakes it. PASSIVE_LEVEL or DISPATCH_LEVEL.
VOID ZOLVUSB_ResumeOnActivity(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION Extension,
                              PZOLVUSB_DRIVER_CONTEXT DriverContext, PBOOLEAN Woke) {
  *Woke = FALSE;
  if (!ZOLVUSB_SsActive(Extension) || Extension->SystemPowerState == PowerSystemShutdown) return;
  ULONG suspendState = (ULONG)Extension->SuspendDeviceState;
  if (Extension->DevicePowerState == Extension->SuspendDeviceState && Extension->SsState != 0 &&
      Extension->SsPendingDeviceRequest == suspendState) {
    *Woke = TRUE;
    ZOLVUSB_StopSelectiveSuspend(Extension, DriverContext, ZOLVUSB_SS_WOKE_FLAG);
  } else if (Extension->DevicePowerState == PowerDeviceD0 && Extension->SsResumePending &&
             InterlockedExchange(&Extension->SsResumeNeeded, 0) == 1) {
    ZOLVUSB_CompleteResume(DeviceObject, Extension, DriverContext);
  } else if (Extension->DevicePowerState == PowerDeviceD0 && Extension->SsPendingDeviceRequest != suspendState &&
             Extension->SsIdlePending && !(ZOLVUSB_SsFlags(Extension) & 0x8)) {
    ZOLVUSB_CancelIdleAndPowerUp(Extension);
  }
}

// After the handler of a request that woke the device.
VOID ZOLVUSB_EndActivity(PZOLVUSB_DEVICE_EXTENSION Extension, PZOLVUSB_DRIVER_CONTEXT DriverContext, BOOLEAN Woke) {
  if (Woke) ZOLVUSB_SsClearFlags(Extension, ZOLVUSB_SS_WOKE_FLAG);
}

// After a request that woke the device: selective suspend starts over from the configured mode.
// The Plug and Play stop reasons another path set meanwhile are kept.
VOID ZOLVUSB_RearmIdle(PZOLVUSB_DEVICE_EXTENSION Extension, PZOLVUSB_DRIVER_CONTEXT DriverContext, BOOLEAN Woke,
                       PIRP Irp) {
  if (!Woke) return;
  ULONG mode = Extension->SsConfiguredMode & ZOLVUSB_SS_MODE_MASK;
  LONG old, next;
  do {
    old = (LONG)ZOLVUSB_SsFlags(Extension);
    next = (LONG)(mode | ((ULONG)old & 0x300));
  } while (InterlockedCompareExchange((LONG volatile *)&Extension->SsRuntimeFlags, next, old) != old);
  if (mode & 1) ZOLVUSB_StartIdleTimer(Extension);
}

// Tells the driver the device is back in D0 and lets the held requests run. PASSIVE_LEVEL.
VOID ZOLVUSB_CompleteResume(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION Extension,
                            PZOLVUSB_DRIVER_CONTEXT DriverContext) {
  if (Extension->Descriptor->DevicePowerChanged != NULL) {
    Extension->PowerHookRanWithHandleOpen = TRUE;
    Extension->Descriptor->DevicePowerChanged(DeviceObject, PowerDeviceD0);
    Extension->PowerHookRanWithHandleOpen = FALSE;
  }
  Extension->SsResumePending = FALSE;
  ZOLVUSB_SetPowerUpGate(Extension);
  ZOLVUSB_ReleaseHeldIrps(DeviceObject);
}

VOID ZOLVUSB_CompleteResumeIfPending(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION Extension) {
  if (!ZOLVUSB_SsActive(Extension) || Extension->SystemPowerState == PowerSystemShutdown) return;
  if (Extension->DevicePowerState != PowerDeviceD0 || !Extension->SsResumePending) return;
  if (InterlockedExchange(&Extension->SsResumeNeeded, 0) != 1) return;
  ZOLVUSB_CompleteResume(DeviceObject, Extension, Extension->DriverContext);
}

VOID ZOLVUSB_QueueResumeWorkItem(PZOLVUSB_DEVICE_EXTENSION Extension) {
  KeClearEvent(&Extension->SsResumeDoneEvent);
  if (Extension->SsResumeWorkRoutine != NULL) {
    PZOLVUSB_SS_WORK_RECORD record =
        (PZOLVUSB_SS_WORK_RECORD)ExAllocatePoolWithTag(NonPagedPool, sizeof(*record), ZOLVUSB_POOL_TAG);
    if (record != NULL) {
      record->DeviceObject = Extension->DeviceObject;
      ObReferenceObject(record->DeviceObject);
      ExInitializeWorkItem(&record->Item, Extension->SsResumeWorkRoutine, record);
      ExQueueWorkItem(&record->Item, DelayedWorkQueue);
      return;
    }
  }
  KeSetEvent(&Extension->SsResumeDoneEvent, IO_NO_INCREMENT, FALSE);
}

// The default resume work. PASSIVE_LEVEL.
VOID ZOLVUSB_ResumeWorkItemRoutine(PVOID Record) {
  PZOLVUSB_SS_WORK_RECORD record = (PZOLVUSB_SS_WORK_RECORD)Record;
  PDEVICE_OBJECT device = record->DeviceObject;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(device);
  if (!(ZOLVUSB_SsFlags(ext) & ZOLVUSB_SS_ARMED_FLAG)) ZOLVUSB_CompleteResumeIfPending(device, ext);
  ExFreePoolWithTag(record, ZOLVUSB_POOL_TAG);
  KeSetEvent(&ext->SsResumeDoneEvent, IO_NO_INCREMENT, FALSE);
  ObDereferenceObject(device);
}

// Stops selective suspend for a Plug and Play reason (0x100, 0x200) or for the request that woke
// the device (0x10): the device comes back to D0 and every piece of idle work has ended before it
// returns. PASSIVE_LEVEL.
VOID ZOLVUSB_StopSelectiveSuspend(PZOLVUSB_DEVICE_EXTENSION Extension, PZOLVUSB_DRIVER_CONTEXT DriverContext,
                                  ULONG Reason) {
  if (!ZOLVUSB_SsActive(Extension)) return;
  ZOLVUSB_SsSetFlags(Extension, Reason);
  ZOLVUSB_CancelIdleAndPowerUp(Extension);
  if (ZOLVUSB_SsFlags(Extension) & ZOLVUSB_SS_STOP_FLAGS) {
    ZOLVUSB_StopTimer(&Extension->IdleTimer);
    KeWaitForSingleObject(&Extension->SsIdleWorkDoneEvent, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(&Extension->SsIdleRequestDoneEvent, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(&Extension->SsResumeDoneEvent, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(&Extension->SsSuspendPowerEvent, Executive, KernelMode, FALSE, NULL);
  }
  if (ZOLVUSB_SsFlags(Extension) & ZOLVUSB_SS_WOKE_FLAG) return;
  ZOLVUSB_SsClearFlags(Extension, Reason);
  LONG old = (LONG)ZOLVUSB_SsFlags(Extension);
  if (((ULONG)old & ZOLVUSB_SS_STOP_FLAGS) == 0) {
    InterlockedCompareExchange((LONG volatile *)&Extension->SsRuntimeFlags, 0, old);
  }
}
