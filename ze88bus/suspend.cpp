// Composite selective suspend: the handset suspends only as a whole. Each function driver asks to
// idle as it would on a plain device, with an idle notification to its child; the bus parks these
// requests, and its own selective suspend submits the bus device's idle request only when every
// running child has parked one and no child still to start holds it through the idle back-off.
// When the hub calls back, the bus calls every child's idle callback, checks that each child went
// to its idle D-state, arms the bus device's wake for the children that wait for wake, and lets
// the framework power the bus device down. Any failure ends the cycle and completes the
// children's parked requests with a status that says why.
//
// Each function's idle lock guards its callback record and idle state; the parked IRP and the
// ownership flag change hands by interlocked exchange; the counters are read without a lock.
#include "ze88bus/ze88bus.h"

#define ZOLVCDCBUS_IDLE_INFO_SIZE 16

#define ZOLVCDCBUS_LOG_CHILD_IDLE 0x510
#define ZOLVCDCBUS_LOG_BUS_IDLE 0x511
#define ZOLVCDCBUS_LOG_NO_CALLBACK 0x512
#define ZOLVCDCBUS_LOG_IDLE_DONE 0x513
#define ZOLVCDCBUS_LOG_IDLE_D0 0x514
#define ZOLVCDCBUS_LOG_CHILD_IDLE_CANCELLED 0x515

static NTSTATUS ZOLVCDCBUS_OnBusIdleRequestComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
static VOID ZOLVCDCBUS_OnBusIdle(PVOID Context);

VOID ZOLVCDCBUS_SetIdleState(PZOLVCDCBUS_FUNCTION Function, ULONG State) {
  KIRQL irql;
  KeAcquireSpinLock(&Function->IdleLock, &irql);
  Function->IdleState = State;
  KeReleaseSpinLock(&Function->IdleLock, irql);
}

NTSTATUS ZOLVCDCBUS_SubmitIdleRequestEx(PZOLVUSB_DEVICE_EXTENSION Bus, PIO_COMPLETION_ROUTINE Completion,
                                        USB_IDLE_CALLBACK Callback) {
  return ZOLVUSB_SubmitIdleRequestEx(Bus, Completion, Callback);
}

// The bus device's idle request with the bus's own completion and callback. A handset that has
// gone ends composite suspend for good: every parked child request completes.
static VOID ZOLVCDCBUS_SubmitBusIdleRequest(PZOLVCDCBUS_BUS_CONTEXT Context) {
  NTSTATUS status =
      ZOLVCDCBUS_SubmitIdleRequestEx(Context->Extension, ZOLVCDCBUS_OnBusIdleRequestComplete, ZOLVCDCBUS_OnBusIdle);
  if (status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED) {
    InterlockedExchange((LONG volatile *)&Context->PowerPolicyState, ZOLVCDCBUS_POLICY_GONE);
    ZOLVCDCBUS_CompleteChildIdleRequests(Context);
  }
}

// While a child is still to start, the back-off is counted down only by the idle timer's tests.
static VOID ZOLVCDCBUS_HoldBackOff(PZOLVCDCBUS_BUS_CONTEXT Context) {
  if (Context->FirstStartCount != 0 && Context->IdleBackOff != 0) Context->IdleBackOff++;
}

// ---------------------------------------------------------------------------------------------
// The children's idle requests

// Under the system cancel spin lock, which it releases before taking the idle lock.
static VOID ZOLVCDCBUS_CancelChildIdleRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION child = ZOLVUSB_Extension(DeviceObject);
  PZOLVCDCBUS_FUNCTION function = (PZOLVCDCBUS_FUNCTION)child->ClientState;
  if (function == NULL || InterlockedCompareExchangePointer((PVOID volatile *)&function->IdleIrp, NULL, Irp) != Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    return;
  }
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_ChildBusContext(child);
  KIRQL irql;
  KeAcquireSpinLock(&function->IdleLock, &irql);
  function->IdleInfo = NULL;
  function->IdleState = ZOLVCDCBUS_IDLE_FINISHED;
  KeReleaseSpinLock(&function->IdleLock, irql);
  if (ctx != NULL) InterlockedDecrement(&ctx->IdleChildCount);
  InterlockedExchange(&function->IdleOwned, 0);
  ZOLVUSB_LogIrp(&child->History, Irp, 0, 0, ZOLVCDCBUS_LOG_CHILD_IDLE_CANCELLED);
  Irp->IoStatus.Information = 0;
  Irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  if (ctx != NULL) ZOLVUSB_CancelIdleAndPowerUp(ctx->Extension);
}

// The state's status: a child whose callback ran in a cycle that ended is told it was cancelled.
static NTSTATUS ZOLVCDCBUS_IdleStatus(PZOLVCDCBUS_BUS_CONTEXT Context, PZOLVUSB_DEVICE_EXTENSION Child, ULONG State) {
  switch (State) {
    case ZOLVCDCBUS_IDLE_CALLED:
    case ZOLVCDCBUS_IDLE_FAILED:
      return STATUS_CANCELLED;
    case ZOLVCDCBUS_IDLE_IN_D2:
      return Child->PnpState == ZOLVCDCBUS_CHILD_SURPRISE_REMOVED ||
                     Context->PowerPolicyState == ZOLVCDCBUS_POLICY_GONE
                 ? STATUS_DELETE_PENDING
                 : STATUS_SUCCESS;
    case ZOLVCDCBUS_IDLE_SAVED_STATUS:
      return Context->SavedIdleStatus;
    default:
      return STATUS_SUCCESS;
  }
}

// Completes one child's parked idle request, if it has one. The ownership flag is given back
// only with the IRP, so a request accepted but not yet parked keeps it.
static VOID ZOLVCDCBUS_CompleteChildIdleRequest(PZOLVCDCBUS_BUS_CONTEXT Context, PZOLVCDCBUS_FUNCTION Function) {
  PZOLVUSB_DEVICE_EXTENSION child = ZOLVUSB_Extension(Function->ChildDevice);
  KIRQL irql;
  if (Context->SavedIdleStatus < 0) ZOLVCDCBUS_SetIdleState(Function, ZOLVCDCBUS_IDLE_SAVED_STATUS);
  PIRP irp = (PIRP)InterlockedExchangePointer((PVOID volatile *)&Function->IdleIrp, NULL);
  if (irp == NULL) return;
  InterlockedDecrement(&Context->IdleChildCount);
  KeAcquireSpinLock(&Function->IdleLock, &irql);
  ULONG state = Function->IdleState;
  Function->IdleState = ZOLVCDCBUS_IDLE_FINISHED;
  Function->IdleInfo = NULL;
  KeReleaseSpinLock(&Function->IdleLock, irql);
  NTSTATUS status = ZOLVCDCBUS_IdleStatus(Context, child, state);
  IoAcquireCancelSpinLock(&irql);
  (void)IoSetCancelRoutine(irp, NULL);
  IoReleaseCancelSpinLock(irql);
  if (irp->Cancel) status = STATUS_CANCELLED;
  InterlockedExchange(&Function->IdleOwned, 0);
  ZOLVUSB_LogIrp(&child->History, irp, state, (ULONG64)(ULONG)status, ZOLVCDCBUS_LOG_IDLE_DONE);
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

VOID ZOLVCDCBUS_CompleteChildIdleRequests(PZOLVCDCBUS_BUS_CONTEXT Context) {
  ZOLVCDCBUS_FOR_EACH_FUNCTION(Context, f) {
    if (f->ChildDevice != NULL) ZOLVCDCBUS_CompleteChildIdleRequest(Context, f);
  }
}

// A cycle that ends before the bus device suspends: the children whose callbacks ran (also those
// that reached D2) are told it was cancelled, every parked request completes, and the bus
// device's idle request is cancelled.
static VOID ZOLVCDCBUS_AbandonCycle(PZOLVCDCBUS_BUS_CONTEXT Context) {
  ZOLVCDCBUS_FOR_EACH_FUNCTION(Context, f) {
    if (f->ChildDevice == NULL) continue;
    KIRQL irql;
    KeAcquireSpinLock(&f->IdleLock, &irql);
    if (f->IdleState == ZOLVCDCBUS_IDLE_IN_D2) f->IdleState = ZOLVCDCBUS_IDLE_CALLED;
    KeReleaseSpinLock(&f->IdleLock, irql);
  }
  ZOLVCDCBUS_CompleteChildIdleRequests(Context);
  Context->Extension->SsState = 0;
  // The hub keeps the bus device's idle request until it is cancelled; cancelled, its completion
  // restarts the idle timer, so a later cycle can begin.
  ZOLVUSB_CancelIdleAndPowerUp(Context->Extension);
}

// IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION of a child: parked until the bus device's cycle
// completes it. The IRP is marked pending, in its slot and made cancellable under the cancel spin
// lock before any other path can take it, so a cancel is never lost. PASSIVE_LEVEL.
NTSTATUS ZOLVCDCBUS_ChildSubmitIdleNotification(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PIO_STACK_LOCATION Stack,
                                                PBOOLEAN Complete) {
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_ChildBusContext(Child);
  PZOLVCDCBUS_FUNCTION function = (PZOLVCDCBUS_FUNCTION)Child->ClientState;
  if (ctx == NULL || function == NULL || Stack->Parameters.DeviceIoControl.InputBufferLength < ZOLVCDCBUS_IDLE_INFO_SIZE)
    return STATUS_INVALID_PARAMETER;
  PUSB_IDLE_CALLBACK_INFO info = (PUSB_IDLE_CALLBACK_INFO)Stack->Parameters.DeviceIoControl.Type3InputBuffer;
  KIRQL irql;
  KeAcquireSpinLock(&function->IdleLock, &irql);
  if (ctx->PowerPolicyState != ZOLVCDCBUS_POLICY_RUNNING || Child->PnpState != ZOLVCDCBUS_CHILD_STARTED) {
    KeReleaseSpinLock(&function->IdleLock, irql);
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (InterlockedExchange(&function->IdleOwned, 1) != 0) {
    KeReleaseSpinLock(&function->IdleLock, irql);
    return STATUS_DEVICE_BUSY;
  }
  if (info == NULL) {
    InterlockedExchange(&function->IdleOwned, 0);
    KeReleaseSpinLock(&function->IdleLock, irql);
    return STATUS_INVALID_PARAMETER;
  }
  function->IdleInfo = info;
  function->IdleState = ZOLVCDCBUS_IDLE_PARKED;
  KeReleaseSpinLock(&function->IdleLock, irql);
  ZOLVUSB_LogIrp(&Child->History, Irp, 0, 0, ZOLVCDCBUS_LOG_CHILD_IDLE);

  *Complete = FALSE;
  IoMarkIrpPending(Irp);
  InterlockedIncrement(&ctx->IdleChildCount);
  IoAcquireCancelSpinLock(&irql);
  InterlockedExchangePointer((PVOID volatile *)&function->IdleIrp, Irp);
  (void)IoSetCancelRoutine(Irp, ZOLVCDCBUS_CancelChildIdleRequest);
  if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
    BOOLEAN mine = InterlockedCompareExchangePointer((PVOID volatile *)&function->IdleIrp, NULL, Irp) == Irp;
    IoReleaseCancelSpinLock(irql);
    // A path that took it out of the slot meanwhile completes it (as cancelled).
    if (mine) {
      KeAcquireSpinLock(&function->IdleLock, &irql);
      function->IdleInfo = NULL;
      function->IdleState = ZOLVCDCBUS_IDLE_FINISHED;
      KeReleaseSpinLock(&function->IdleLock, irql);
      InterlockedDecrement(&ctx->IdleChildCount);
      InterlockedExchange(&function->IdleOwned, 0);
      Irp->IoStatus.Information = 0;
      Irp->IoStatus.Status = STATUS_CANCELLED;
      IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    return STATUS_PENDING;
  }
  IoReleaseCancelSpinLock(irql);
  ZOLVCDCBUS_HoldBackOff(ctx);
  if (ZOLVCDCBUS_CanBusIdle(ctx->Extension)) ZOLVCDCBUS_SubmitBusIdleRequest(ctx);
  return STATUS_PENDING;
}

// ---------------------------------------------------------------------------------------------
// The bus device's idle test and work

// Idle when selective suspend runs with none of its busy bits, no handle is open on the bus
// device, every running child has parked an idle request, no child still to start holds the
// back-off, and at most one activity happened. Every test counts the back-off down.
BOOLEAN ZOLVCDCBUS_CanBusIdle(PZOLVUSB_DEVICE_EXTENSION Extension) {
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(Extension->DeviceObject);
  if (ctx == NULL) return FALSE;
  ULONG flags = ZOLVUSB_SsFlags(Extension);
  LONG parked = ctx->IdleChildCount;
  BOOLEAN idle = flags != 0 && Extension->OpenHandleCount == 0 && parked != 0 &&
                         (ctx->FirstStartCount == 0 || ctx->IdleBackOff == 0) &&
                         parked == ctx->ChildCount - ctx->NotRunningCount && (flags & ZOLVUSB_SS_BUSY_FLAGS) == 0 &&
                         Extension->SsActivityCount <= 1
                     ? TRUE
                     : FALSE;
  if (ctx->IdleBackOff != 0) ctx->IdleBackOff--;
  ZOLVUSB_EndIdleTest(Extension, flags);
  return idle;
}

// The idle timer's work. PASSIVE_LEVEL.
VOID ZOLVCDCBUS_RunIdleWork(PVOID Record) {
  PZOLVUSB_SS_WORK_RECORD record = (PZOLVUSB_SS_WORK_RECORD)Record;
  PDEVICE_OBJECT device = record->DeviceObject;
  PZOLVUSB_DEVICE_EXTENSION bus = ZOLVUSB_Extension(device);
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(device);
  if (ctx != NULL) {
    ZOLVCDCBUS_HoldBackOff(ctx);
    if (bus->DevicePowerState == PowerDeviceD0 && bus->RequestedDevicePowerState == PowerDeviceD0 &&
        ctx->ParkedSetPowerCount == 0 && ZOLVCDCBUS_CanBusIdle(bus)) {
      ZOLVCDCBUS_SubmitBusIdleRequest(ctx);
    }
  }
  ExFreePoolWithTag(record, ZOLVUSB_POOL_TAG);
  KeSetEvent(&bus->SsIdleWorkDoneEvent, IO_NO_INCREMENT, FALSE);
  ObDereferenceObject(device);
}

// ---------------------------------------------------------------------------------------------
// The bus device's cycle

// Calls each child's idle callback while the cycle lasts; TRUE when at least one was called.
// A child that did not reach its idle D-state is counted as failed.
static BOOLEAN ZOLVCDCBUS_CallChildIdleCallbacks(PZOLVCDCBUS_BUS_CONTEXT Context) {
  PZOLVUSB_DEVICE_EXTENSION bus = Context->Extension;
  BOOLEAN called = FALSE;
  ZOLVCDCBUS_FOR_EACH_FUNCTION(Context, f) {
    if (bus->SsState != 2) break;
    if (f->ChildDevice == NULL) continue;
    KIRQL irql;
    KeAcquireSpinLock(&f->IdleLock, &irql);
    PUSB_IDLE_CALLBACK_INFO info = f->IdleInfo;
    if (info == NULL || info->IdleCallback == NULL || info->IdleContext == NULL) {
      KeReleaseSpinLock(&f->IdleLock, irql);
      continue;
    }
    USB_IDLE_CALLBACK callback = info->IdleCallback;
    PVOID context = info->IdleContext;
    f->IdleState = ZOLVCDCBUS_IDLE_CALLED;
    f->IdleInfo = NULL;
    KeReleaseSpinLock(&f->IdleLock, irql);
    callback(context);  // the function driver powers its child down
    called = TRUE;
    PZOLVUSB_DEVICE_EXTENSION child = ZOLVUSB_Extension(f->ChildDevice);
    if (child->DevicePowerState != child->SuspendDeviceState) {
      InterlockedIncrement(&Context->IdleFailedChildCount);
      ZOLVCDCBUS_SetIdleState(f, ZOLVCDCBUS_IDLE_FAILED);
    }
  }
  return called;
}

// The hub's idle callback of the bus device: the composite device may suspend. PASSIVE_LEVEL.
static VOID ZOLVCDCBUS_OnBusIdle(PVOID Context) {
  PZOLVUSB_DEVICE_EXTENSION bus = (PZOLVUSB_DEVICE_EXTENSION)Context;
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(bus->DeviceObject);
  if (ctx == NULL || bus->SsIdleIrp == NULL || bus->SsIdleInfo == NULL) return;
  bus->SsPendingDeviceRequest = (ULONG)bus->SuspendDeviceState;
  bus->SsState = 2;
  ZOLVUSB_LogEvent(&bus->History, ctx->IdleChildCount, NULL, 0, ZOLVCDCBUS_LOG_BUS_IDLE);
  InterlockedExchange(&ctx->IdleFailedChildCount, 0);
  BOOLEAN called = ZOLVCDCBUS_CallChildIdleCallbacks(ctx);
  // From here on no suspend request of the bus device is outstanding unless the framework makes one.
  if (bus->SsState != 2 || !called || ctx->IdleFailedChildCount != 0) {
    InterlockedCompareExchange((LONG volatile *)&bus->SsPendingDeviceRequest, 0, (LONG)bus->SuspendDeviceState);
    if (!called) ZOLVUSB_LogEvent(&bus->History, 0, NULL, 0, ZOLVCDCBUS_LOG_NO_CALLBACK);
    InterlockedExchange(&ctx->IdleFailedChildCount, 0);
    ZOLVCDCBUS_AbandonCycle(ctx);
    return;
  }
  if (bus->PnpState == ZOLVUSB_PNP_STARTED && bus->WakeEnabled != 0 && ctx->WaitWakeChildCount > 0)
    ZOLVCDCBUS_ArmBusWaitWake(bus);
  if (bus->SsState == 2) ZOLVUSB_IdleCallback(bus);
  // The suspend request failed, or the cycle ended meanwhile: the children come back.
  if (bus->SsState != 3) ZOLVCDCBUS_AbandonCycle(ctx);
}

// Completion of the bus device's idle request. <= DISPATCH_LEVEL.
static NTSTATUS ZOLVCDCBUS_OnBusIdleRequestComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVUSB_DEVICE_EXTENSION bus = (PZOLVUSB_DEVICE_EXTENSION)Context;
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(bus->DeviceObject);
  NTSTATUS status = Irp->IoStatus.Status;
  ZOLVUSB_LogEvent(&bus->History, bus->SsState, Irp, (ULONG64)(ULONG)status, ZOLVCDCBUS_LOG_IDLE_DONE);
  if (bus->SsState != 0) bus->SsState = 5;
  if (status == STATUS_DELETE_PENDING) ZOLVUSB_SsSetFlags(bus, ZOLVUSB_SS_STOP_GONE_FLAG);
  BOOLEAN fatal = status == STATUS_POWER_STATE_INVALID || status == STATUS_INVALID_DEVICE_STATE ? TRUE : FALSE;
  if (!fatal && bus->DevicePowerState != PowerDeviceD0 && bus->DevicePowerState <= bus->SuspendDeviceState &&
      bus->RequestedDevicePowerState <= bus->SuspendDeviceState && bus->SsPendingDeviceRequest != PowerDeviceD0) {
    ZOLVUSB_RequestPowerUp(bus, ZOLVCDCBUS_OnBusD0Complete, ZOLVCDCBUS_LOG_IDLE_D0);
  }
  // A remote wake completes the children's requests when the bus device is back in D0.
  if (ctx != NULL && !bus->WaitWakeWoke && status != STATUS_CANCELLED) {
    KIRQL irql;
    KeAcquireSpinLock(&bus->SsIdleLock, &irql);
    ctx->SavedIdleStatus = status;
    KeReleaseSpinLock(&bus->SsIdleLock, irql);
    ZOLVCDCBUS_CompleteChildIdleRequests(ctx);
    ctx->SavedIdleStatus = 0;
  }
  ZOLVUSB_EndIdleRequest(bus, Irp);
  if (ZOLVUSB_SsFlags(bus) != 0 && bus->PnpState == ZOLVUSB_PNP_STARTED && !fatal && status != STATUS_DELETE_PENDING) {
    ZOLVUSB_SsSetFlags(bus, ZOLVUSB_SS_ARMED_FLAG);
    ZOLVUSB_StartTimer(&bus->IdleTimer, TRUE, bus->SsIdleIntervalMs);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}
