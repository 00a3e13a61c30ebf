// The Plug and Play state machine of a framework device (start, the stop and removal queries
// with their cancels, stop, surprise removal, removal, capability and relation queries), its
// form for version code 1, and the default query/set-information handlers.
#include "usbframework/zolvusb.h"

// Runs a device's Plug and Play requests: each minor code is completed here, passed down, or sent
// down first and acted on when it returns. Start and the two cancels need the lower stack's
// success before they act, while stop, surprise removal and the granted stop and removal queries
// do their work here before the request goes down. The paths share the extension's state with its
// predecessor, the request gate, and a request count that drains and removal wait on. Each handler
// takes its own reference on entry and gives it back before it returns. A request that was
// completed or passed down belongs to others, so the handlers return a saved status and do not
// read it again.
static NTSTATUS ZOLVUSB_PnpComplete(PIRP Irp, NTSTATUS Status) {
  Irp->IoStatus.Status = Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

// Only one earlier state is kept. Started, then stop-pending, remembers started, which a cancel
// can bring back; going on to stopped overwrites that memory with stop-pending.
static VOID ZOLVUSB_SetPnpState(PZOLVUSB_DEVICE_EXTENSION Extension, ZOLVUSB_PNP_STATE State) {
  Extension->PreviousPnpState = Extension->PnpState;
  Extension->PnpState = State;
}

// Rolls back only while the state is still the pending one the caller names, so a cancel cannot
// undo a state that another request has set since. PreviousPnpState itself is left as it is.
static VOID ZOLVUSB_RestorePnpState(PZOLVUSB_DEVICE_EXTENSION Extension, ZOLVUSB_PNP_STATE Expected) {
  if (Extension->PnpState == Expected) Extension->PnpState = Extension->PreviousPnpState;
}

// Skipping the stack location hands the lower driver this driver's own one, so no completion
// routine may be set on this path. Whatever the lower drivers should find in IoStatus has to be
// written before the call.
static NTSTATUS ZOLVUSB_PnpPassDown(PDEVICE_OBJECT Lower, PIRP Irp) {
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(Lower, Irp);
}

// Any nonzero WakeEnabled cancels, though the start path arms only at exactly 1, so a value raised
// by a bus driver is covered too.
static VOID ZOLVUSB_CancelWakeIfEnabled(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION Extension) {
  if (Extension->WakeEnabled) ZOLVUSB_CancelWaitWake(Extension);
}

// Ends selective-suspend activity before a stop or removal. PASSIVE_LEVEL.
static VOID ZOLVUSB_Quiesce(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION Extension, ULONG Reason) {
  // Carries the outcome of the resume to the matching end of activity, so the two calls must stay
  // paired. Selective suspend is stopped last, after the device was resumed and a pending resume
  // completed.
  BOOLEAN woke = FALSE;
  ZOLVUSB_ResumeOnActivity(DeviceObject, Extension, Extension->DriverContext, &woke);
  ZOLVUSB_CompleteResumeIfPending(DeviceObject, Extension);
  ZOLVUSB_EndActivity(Extension, Extension->DriverContext, woke);
  ZOLVUSB_StopSelectiveSuspend(Extension, Extension->DriverContext, Reason);
}

// Waits until no request but the dispatching wrapper's is inside the device. PASSIVE_LEVEL.
static VOID ZOLVUSB_Drain(PZOLVUSB_DEVICE_EXTENSION Extension) {
  // The handler's own reference would keep the device from ever becoming idle, so it is given up
  // for the wait and taken again for the handler's final decrement. The wait has no timeout:
  // callers first set the gate to hold, or new requests could keep it from ending.
  ZOLVUSB_IoDecrement(Extension);
  KeWaitForSingleObject(&Extension->IdleEvent, Executive, KernelMode, FALSE, NULL);
  ZOLVUSB_IoIncrement(Extension);
}

// The veto of a stop or removal query: the hook, or busy while a handle is open.
static NTSTATUS ZOLVUSB_QueryVeto(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION Extension,
                                  ZOLVUSB_DEVICE_HOOK Hook, BOOLEAN StopWhenFree) {
  // A hook decides alone; neither the open handles nor StopWhenFree are looked at then. Without
  // one, a stop query on a device with no open handle already runs StopDevice here, and its
  // failure is the veto. That is why cancelling a stop calls StartDevice again.
  if (Hook != NULL) return Hook(DeviceObject);
  if (Extension->OpenHandleCount != 0) return STATUS_DEVICE_BUSY;
  return StopWhenFree ? Extension->Descriptor->StopDevice(DeviceObject) : STATUS_SUCCESS;
}

static NTSTATUS ZOLVUSB_QueryDeviceRelations(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack,
                                             BOOLEAN CheckPort) {
  // The port is checked only for a target-device relation, only when a disconnect hook exists, and
  // only for the newer handler, as the version 1 handler passes FALSE.
  if (CheckPort && Stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation &&
      Extension->DisconnectHook != NULL)
    ZOLVUSB_CheckPortConnected(Extension);
  if (Extension->Descriptor->QueryDeviceRelations == NULL) return ZOLVUSB_PnpPassDown(Extension->LowerDeviceObject, Irp);
  // Starts as TRUE, so a hook that completes or forwards the request itself must clear it;
  // otherwise the request would be completed a second time here.
  BOOLEAN complete = TRUE;
  NTSTATUS status = Extension->Descriptor->QueryDeviceRelations(Extension, Irp, Stack, &complete);
  if (complete) ZOLVUSB_PnpComplete(Irp, status);
  return status;
}

// Up to DISPATCH_LEVEL; on success, error and cancel.
NTSTATUS ZOLVUSB_QueryCapabilitiesCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PDEVICE_OBJECT device = (PDEVICE_OBJECT)Context;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(device);
  PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
  // The routine also runs for failed and cancelled queries, so these flags are adjusted whatever
  // the status. Removable is cleared when there is no driver context or its version code is below
  // 12; at 12 and above the bus driver's answer stands.
  if (caps != NULL) {
    if (ext->DriverContext == NULL || ext->DriverContext->VersionCode < 12) caps->Removable = FALSE;
    caps->SurpriseRemovalOK = TRUE;
  }
  // The dispatch path returned what IoCallDriver gave it, possibly STATUS_PENDING, so the pending
  // mark must be carried up to this stack location.
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  // A failed query leaves nothing to read the sleep states from: the device suspends to D2.
  if (!NT_SUCCESS(Irp->IoStatus.Status)) {
    ext->SuspendDeviceState = PowerDeviceD2;
  } else if (caps != NULL) {
    ext->SuspendDeviceState = ZOLVUSB_SuspendStateFromCapabilities(caps);
  }
  // Drops the reference taken when the query was sent down. It comes after the last use of the
  // extension, since a waiting removal may go on once the count falls.
  ZOLVUSB_IoDecrement(ext);
  return Irp->IoStatus.Status;
}

// The stack location is copied, not skipped, because a completion routine needs one of its own.
// The extra reference outlives the handler's, which is dropped as soon as IoCallDriver returns, so
// each routine passed in here must end with one ZOLVUSB_IoDecrement.
static NTSTATUS ZOLVUSB_QueryCapabilitiesDown(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp,
                                              PIO_COMPLETION_ROUTINE Completion) {
  IoCopyCurrentIrpStackLocationToNext(Irp);
  ZOLVUSB_IoIncrement(Extension);
  IoSetCompletionRoutine(Irp, Completion, DeviceObject, TRUE, TRUE, TRUE);
  return IoCallDriver(Extension->LowerDeviceObject, Irp);
}

// PASSIVE_LEVEL; Plug and Play sends one request at a time.
// PASSIVE_LEVEL. A cancelled query-remove: the lower stack first, then the gate reopens and the
// held requests run. Not pending a removal, it is only passed down. Shared by both PnP handlers.
static NTSTATUS ZOLVUSB_CancelRemove(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION ext,
                                     PCZOLVUSB_CLIENT_DESCRIPTOR desc, PDEVICE_OBJECT lower, PIRP Irp) {
  if (ext->PnpState != ZOLVUSB_PNP_REMOVE_PENDING) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return ZOLVUSB_PnpPassDown(lower, Irp);
  }
  NTSTATUS status = ZOLVUSB_ForwardIrpSynchronously(lower, Irp);
  if (NT_SUCCESS(status)) {
    // The gate opens and the former state returns before the held requests are released, so they
    // run against a device that accepts them.
    ZOLVUSB_SetRequestGate(ext, ZOLVUSB_GATE_ACCEPT);
    ZOLVUSB_RestorePnpState(ext, ZOLVUSB_PNP_REMOVE_PENDING);
    ZOLVUSB_ReleaseHeldIrps(DeviceObject);
    if (desc->RemovePending != NULL) desc->RemovePending(DeviceObject, FALSE);
    // The query stopped selective suspend; the device stays, so it idles again as after a start.
    ZOLVUSB_StartSelectiveSuspend(ext);
  }
  return ZOLVUSB_PnpComplete(Irp, status);
}

NTSTATUS ZOLVUSB_DefaultPnpHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PCZOLVUSB_CLIENT_DESCRIPTOR desc = ext->Descriptor;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  PDEVICE_OBJECT lower = ext->LowerDeviceObject;
  ZOLVUSB_SYSTEM_VERSION_CODE version = ext->DriverContext->VersionCode;
  // Keeps the device from being removed under this handler. Branches that end in a break share the
  // decrement at the bottom; the early exit for other major codes and the remove case balance it
  // themselves.
  ZOLVUSB_IoIncrement(ext);
  NTSTATUS status;
  if (stack->MajorFunction != IRP_MJ_PNP) {
    status = ZOLVUSB_PnpComplete(Irp, STATUS_INVALID_PARAMETER);
    ZOLVUSB_IoDecrement(ext);
    return status;
  }
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      // The bus must have started the device before it can be configured, so the lower stack runs
      // first and the request comes back here to be completed.
      status = ZOLVUSB_ForwardIrpSynchronously(lower, Irp);
      if (NT_SUCCESS(status)) {
        status = ZOLVUSB_StartDevice(DeviceObject);
        // The request is completed just below with this status, and a request must not be
        // completed as pending, so a pending result counts as a failed start.
        if (status == STATUS_PENDING) status = STATUS_UNSUCCESSFUL;
      }
      if (NT_SUCCESS(status)) {
        ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_STARTED);
        // The gate has to accept before the held requests are released further down.
        ZOLVUSB_SetRequestGate(ext, ZOLVUSB_GATE_ACCEPT);
        // The framework arms wait-wake itself only at exactly 1; a bus driver raises the value
        // to arm through its children instead, whose requests must find the bookkeeping reset.
        ZOLVUSB_ResetWaitWake(ext);
        if (ext->WakeEnabled == 1) ZOLVUSB_ArmWaitWake(ext);
        ZOLVUSB_ReleaseHeldIrps(DeviceObject);
        if (version >= 5) ZOLVUSB_StartSelectiveSuspend(ext);
      }
      status = ZOLVUSB_PnpComplete(Irp, status);
      break;

    case IRP_MN_QUERY_STOP_DEVICE: {
      // New requests are held before the veto is asked, so the hook or the handle check decides
      // while nothing new gets in.
      ZOLVUSB_SetRequestGate(ext, ZOLVUSB_GATE_HOLD);
      LARGE_INTEGER pause;
      // A negative value is relative, in units of 100 ns: -100 * 10000 is -1,000,000 units, a
      // pause of 100 ms.
      pause.QuadPart = -100 * 10000LL;
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
      status = ZOLVUSB_QueryVeto(DeviceObject, ext, desc->QueryStop, TRUE);
      if (NT_SUCCESS(status)) {
        ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_STOP_PENDING);
        ZOLVUSB_CancelWakeIfEnabled(DeviceObject, ext);
        ZOLVUSB_Quiesce(DeviceObject, ext, ZOLVUSB_SS_STOP_GONE_FLAG);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        // The StopPending hook is told only after the drain, so it runs with no other request
        // inside the device.
        ZOLVUSB_Drain(ext);
        if (desc->StopPending != NULL) desc->StopPending(DeviceObject, TRUE);
        status = ZOLVUSB_PnpPassDown(lower, Irp);
      } else {
        // A veto has to reopen the gate and let go what was held during the pause. The state was
        // not changed yet, so there is nothing to restore.
        ZOLVUSB_SetRequestGate(ext, ZOLVUSB_GATE_ACCEPT);
        ZOLVUSB_ReleaseHeldIrps(DeviceObject);
        status = ZOLVUSB_PnpComplete(Irp, status);
      }
      break;
    }

    case IRP_MN_CANCEL_STOP_DEVICE:
      // A cancel can arrive without a query that succeeded here, for instance after this driver's
      // own veto. Then there is nothing to undo.
      if (ext->PnpState != ZOLVUSB_PNP_STOP_PENDING) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        status = ZOLVUSB_PnpPassDown(lower, Irp);
        break;
      }
      status = ZOLVUSB_ForwardIrpSynchronously(lower, Irp);
      if (NT_SUCCESS(status)) {
        // State, hook and StartDevice come before the gate opens, so the held requests meet a
        // device that is running again.
        ZOLVUSB_RestorePnpState(ext, ZOLVUSB_PNP_STOP_PENDING);
        if (desc->StopPending != NULL) desc->StopPending(DeviceObject, FALSE);
        // A cancel-stop must not fail: the start hook's failure stays the driver's own matter.
        desc->StartDevice(DeviceObject);
        ZOLVUSB_SetRequestGate(ext, ZOLVUSB_GATE_ACCEPT);
        ZOLVUSB_ReleaseHeldIrps(DeviceObject);
        ZOLVUSB_StartSelectiveSuspend(ext);  // as after a cancelled query-remove
        status = STATUS_SUCCESS;
      }
      status = ZOLVUSB_PnpComplete(Irp, status);
      break;

    case IRP_MN_STOP_DEVICE:
      // The gate is not touched: a hold set by the stop query lasts until the next successful
      // start accepts requests again.
      ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_STOPPED);
      ZOLVUSB_Quiesce(DeviceObject, ext, ZOLVUSB_SS_STOP_PNP_FLAG);
      ZOLVUSB_CancelWakeIfEnabled(DeviceObject, ext);
      // A stop must not fail; a failed unconfigure leaves the device for the next start.
      ZOLVUSB_StopDevice(DeviceObject);
      Irp->IoStatus.Status = STATUS_SUCCESS;
      status = ZOLVUSB_PnpPassDown(lower, Irp);
      break;

    case IRP_MN_QUERY_REMOVE_DEVICE:
      // With FALSE, a missing hook leaves only the handle check, and the device is not stopped by
      // the query. The gate closes only after consent, so a veto has nothing to undo, unlike in
      // the stop query.
      status = ZOLVUSB_QueryVeto(DeviceObject, ext, desc->QueryRemove, FALSE);
      if (NT_SUCCESS(status)) {
        ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_REMOVE_PENDING);
        ZOLVUSB_CancelWakeIfEnabled(DeviceObject, ext);
        ZOLVUSB_Quiesce(DeviceObject, ext, ZOLVUSB_SS_STOP_GONE_FLAG);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        ZOLVUSB_SetRequestGate(ext, ZOLVUSB_GATE_HOLD);
        ZOLVUSB_Drain(ext);
        if (desc->RemovePending != NULL) desc->RemovePending(DeviceObject, TRUE);
        status = ZOLVUSB_PnpPassDown(lower, Irp);
      } else {
        status = ZOLVUSB_PnpComplete(Irp, status);
      }
      break;

    case IRP_MN_CANCEL_REMOVE_DEVICE:
      status = ZOLVUSB_CancelRemove(DeviceObject, ext, desc, lower, Irp);
      break;

    case IRP_MN_REMOVE_DEVICE:
      ZOLVUSB_SetRequestGate(ext, ZOLVUSB_GATE_REJECT);
      ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_REMOVING);
      ZOLVUSB_CancelWakeIfEnabled(DeviceObject, ext);
      ZOLVUSB_Quiesce(DeviceObject, ext, ZOLVUSB_SS_STOP_GONE_FLAG);
      if (version >= 5 && ext->SsConfiguredMode != 0) {
        // The timer lives in the extension, so it must be stopped before the device is deleted.
        ext->IdleTimer.Disabled = TRUE;
        ZOLVUSB_StopTimer(&ext->IdleTimer);
      }
      // Held requests are let go with the gate already rejecting, before the wait and the
      // deletion, as nothing later in this case would release them.
      ZOLVUSB_ReleaseHeldIrps(DeviceObject);
      // The wait below could not finish while this reference is counted.
      ZOLVUSB_IoDecrement(ext);  // this handler's own reference
      ZOLVUSB_WaitForRemove(ext);
      status = ZOLVUSB_FinishRemove(DeviceObject, Irp);
      ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_REMOVED);
      ZOLVUSB_DeleteDevice(DeviceObject);
      return status;  // the reference WaitForRemove took again is the wrapper's to release

    case IRP_MN_SURPRISE_REMOVAL:
      if (ext->PortCheckTimerReady) ZOLVUSB_StopWorkTimer(&ext->PortCheckTimer);
      ZOLVUSB_SetRequestGate(ext, ZOLVUSB_GATE_REJECT);
      ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_SURPRISE_REMOVED);
      ZOLVUSB_CancelWakeIfEnabled(DeviceObject, ext);
      // The full quiesce would try to resume a device that is no longer there, so only selective
      // suspend is stopped. Nothing is drained here either; the wait for outstanding requests
      // belongs to the remove request that follows.
      ZOLVUSB_StopSelectiveSuspend(ext, ext->DriverContext, ZOLVUSB_SS_STOP_GONE_FLAG);
      ext->Gone = 1;
      if (desc->SurpriseRemoval != NULL) {
        desc->SurpriseRemoval(DeviceObject);
      } else {
        // Without a hook the names go at once, so the vanished device cannot be opened through
        // them. A driver that supplies a hook takes over this step.
        ZOLVUSB_DeleteDeviceNames(ext);
      }
      ZOLVUSB_ReleaseHeldIrps(DeviceObject);
      KeSetEvent(&ext->SurpriseRemovedEvent, IO_NO_INCREMENT, FALSE);
      Irp->IoStatus.Status = STATUS_SUCCESS;
      status = ZOLVUSB_PnpPassDown(lower, Irp);
      break;

    case IRP_MN_QUERY_DEVICE_RELATIONS:
      status = ZOLVUSB_QueryDeviceRelations(ext, Irp, stack, TRUE);
      break;

    case IRP_MN_QUERY_INTERFACE:
      if (desc->QueryInterface != NULL) {
        NTSTATUS hook = desc->QueryInterface(ext, Irp, stack);
        // A failing hook leaves the status as it arrived. Either way the request goes down, so
        // lower drivers can still answer it.
        if (hook >= 0) Irp->IoStatus.Status = hook;
      }
      status = ZOLVUSB_PnpPassDown(lower, Irp);
      break;

    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      if (caps == NULL) {
        status = ZOLVUSB_PnpComplete(Irp, STATUS_INVALID_PARAMETER);
        break;
      }
      // A caller that left size and version at zero gets a prepared structure before the bus
      // driver sees it. All bits set in Address and UINumber mean unknown, so a bus driver that
      // leaves them alone reports no false value.
      if (caps->Size == 0 && caps->Version == 0) {
        RtlZeroMemory(caps, sizeof(*caps));
        caps->Size = sizeof(DEVICE_CAPABILITIES);
        caps->Version = 1;
        caps->Address = 0xFFFFFFFF;
        caps->UINumber = 0xFFFFFFFF;
      }
      status = ZOLVUSB_QueryCapabilitiesDown(DeviceObject, ext, Irp, ZOLVUSB_QueryCapabilitiesCompletion);
      break;
    }

    case IRP_MN_QUERY_ID:
      if (desc->QueryId != NULL) {
        // This hook owns the request and must complete it or pass it down itself, unlike the
        // device-state hook below, which only supplies a status.
        status = desc->QueryId(DeviceObject, Irp, stack);
      } else {
        status = ZOLVUSB_PnpPassDown(lower, Irp);
      }
      break;

    case IRP_MN_QUERY_PNP_DEVICE_STATE:
      if (desc->QueryPnpDeviceState != NULL) {
        NTSTATUS hook = desc->QueryPnpDeviceState(DeviceObject, Irp, stack);
        if (hook >= 0) Irp->IoStatus.Status = hook;
      }
      status = ZOLVUSB_PnpPassDown(lower, Irp);
      break;

    default:
      status = ZOLVUSB_PnpPassDown(lower, Irp);
      break;
  }
  ZOLVUSB_IoDecrement(ext);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Version code 1

// Up to DISPATCH_LEVEL.
NTSTATUS ZOLVUSB_LegacyPnpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  // Only balances the reference; the capabilities stay as the lower drivers reported them, and no
  // suspend state is derived.
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension((PDEVICE_OBJECT)Context);
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  ZOLVUSB_IoDecrement(ext);
  return Irp->IoStatus.Status;
}

// Up to DISPATCH_LEVEL.
NTSTATUS ZOLVUSB_LegacyPowerUpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PDEVICE_OBJECT device = (PDEVICE_OBJECT)Context;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(device);
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  // Full power is reported and recorded only once the lower drivers have succeeded. After a
  // failure the recorded states stay as they were.
  if (NT_SUCCESS(Irp->IoStatus.Status)) {
    if (ext->Descriptor->DevicePowerChanged != NULL) ext->Descriptor->DevicePowerChanged(device, PowerDeviceD0);
    ext->DevicePowerState = PowerDeviceD0;
    ext->RequestedDevicePowerState = PowerDeviceD0;
  }
  ZOLVUSB_IoDecrement(ext);
  return Irp->IoStatus.Status;
}

// PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_DefaultPnpHandlerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PCZOLVUSB_CLIENT_DESCRIPTOR desc = ext->Descriptor;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  PDEVICE_OBJECT lower = ext->LowerDeviceObject;
  // Same reference rule as the newer handler. This form neither arms nor cancels wait-wake itself,
  // does not quiesce before a stop or removal, and asks for the veto without a pause.
  ZOLVUSB_IoIncrement(ext);
  NTSTATUS status;
  if (stack->MajorFunction != IRP_MJ_PNP) {
    status = ZOLVUSB_PnpComplete(Irp, STATUS_INVALID_PARAMETER);
    ZOLVUSB_IoDecrement(ext);
    return status;
  }
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      status = ZOLVUSB_ForwardIrpSynchronously(lower, Irp);
      if (NT_SUCCESS(status)) {
        status = ZOLVUSB_StartDevice(DeviceObject);
        if (status == STATUS_PENDING) status = STATUS_UNSUCCESSFUL;
      }
      if (NT_SUCCESS(status)) {
        ZOLVUSB_SetRequestGate(ext, ZOLVUSB_GATE_ACCEPT);
        ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_STARTED);
        ZOLVUSB_ReleaseHeldIrps(DeviceObject);
      }
      status = ZOLVUSB_PnpComplete(Irp, status);
      break;

    case IRP_MN_QUERY_STOP_DEVICE:
      // The gate closes only after consent here, so a refusal is simply completed with the veto's
      // status.
      status = ZOLVUSB_QueryVeto(DeviceObject, ext, desc->QueryStop, TRUE);
      if (NT_SUCCESS(status)) {
        ZOLVUSB_SetRequestGate(ext, ZOLVUSB_GATE_HOLD);
        ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_STOP_PENDING);
        ZOLVUSB_Drain(ext);
        if (desc->StopPending != NULL) desc->StopPending(DeviceObject, TRUE);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        status = ZOLVUSB_PnpPassDown(lower, Irp);
      } else {
        status = ZOLVUSB_PnpComplete(Irp, status);
      }
      break;

    case IRP_MN_QUERY_REMOVE_DEVICE:
      status = ZOLVUSB_QueryVeto(DeviceObject, ext, desc->QueryRemove, FALSE);
      if (NT_SUCCESS(status)) {
        ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_REMOVE_PENDING);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        ZOLVUSB_SetRequestGate(ext, ZOLVUSB_GATE_HOLD);
        ZOLVUSB_Drain(ext);
        if (desc->RemovePending != NULL) desc->RemovePending(DeviceObject, TRUE);
        status = ZOLVUSB_PnpPassDown(lower, Irp);
      } else {
        status = ZOLVUSB_PnpComplete(Irp, status);
      }
      break;

    case IRP_MN_STOP_DEVICE:
      ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_STOPPED);
      ZOLVUSB_StopDevice(DeviceObject);
      Irp->IoStatus.Status = STATUS_SUCCESS;
      status = ZOLVUSB_PnpPassDown(lower, Irp);
      break;

    case IRP_MN_CANCEL_STOP_DEVICE:
      if (ext->PnpState != ZOLVUSB_PNP_STOP_PENDING) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        status = ZOLVUSB_PnpPassDown(lower, Irp);
        break;
      }
      status = ZOLVUSB_ForwardIrpSynchronously(lower, Irp);
      if (NT_SUCCESS(status)) {
        ZOLVUSB_RestorePnpState(ext, ZOLVUSB_PNP_STOP_PENDING);
        ZOLVUSB_SetRequestGate(ext, ZOLVUSB_GATE_ACCEPT);
        ZOLVUSB_ReleaseHeldIrps(DeviceObject);
        if (desc->StopPending != NULL) desc->StopPending(DeviceObject, FALSE);
        desc->StartDevice(DeviceObject);
        status = STATUS_SUCCESS;
      }
      status = ZOLVUSB_PnpComplete(Irp, status);
      break;

    case IRP_MN_CANCEL_REMOVE_DEVICE:
      status = ZOLVUSB_CancelRemove(DeviceObject, ext, desc, lower, Irp);
      break;

    case IRP_MN_REMOVE_DEVICE:
      // Rejecting comes before the release, so the held requests cannot be held once more, and
      // both come before the wait for the device to empty.
      ZOLVUSB_SetRequestGate(ext, ZOLVUSB_GATE_REJECT);
      ZOLVUSB_ReleaseHeldIrps(DeviceObject);
      ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_REMOVING);
      ext->Gone = 1;
      ZOLVUSB_IoDecrement(ext);
      ZOLVUSB_WaitForRemove(ext);
      // The final stop runs after the wait, when no other request uses the device, and before the
      // lower stack sees the removal.
      ZOLVUSB_StopDeviceFinal(DeviceObject);
      ZOLVUSB_SetPnpState(ext, ZOLVUSB_PNP_REMOVED);
      Irp->IoStatus.Status = STATUS_SUCCESS;
      // The pass-down that follows uses the lower device pointer read on entry, so it does not
      // need the extension after this call.
      ZOLVUSB_DeleteDevice(DeviceObject);
      // The wrapper's reference keeps the device object until it returns.
      return ZOLVUSB_PnpPassDown(lower, Irp);

    case IRP_MN_QUERY_DEVICE_RELATIONS:
      status = ZOLVUSB_QueryDeviceRelations(ext, Irp, stack, FALSE);
      break;

    case IRP_MN_QUERY_INTERFACE:
      if (desc->QueryInterface != NULL) {
        NTSTATUS hook = desc->QueryInterface(ext, Irp, stack);
        // Unlike in the newer handler, a successful hook ends the request here, and only a failure
        // or a missing hook sends it down.
        if (hook >= 0) {
          status = ZOLVUSB_PnpComplete(Irp, hook);
          break;
        }
      }
      status = ZOLVUSB_PnpPassDown(lower, Irp);
      break;

    case IRP_MN_QUERY_CAPABILITIES:
      status = ZOLVUSB_QueryCapabilitiesDown(DeviceObject, ext, Irp, ZOLVUSB_LegacyPnpCompletion);
      break;

    case 0x17: {  // the system's device power request
      ULONG type = (ULONG)(ULONG_PTR)stack->Parameters.Others.Argument1;
      ULONG state = (ULONG)(ULONG_PTR)stack->Parameters.Others.Argument2;
      // Power-up goes down first, and the completion routine reports D0, because the device is
      // usable only after the lower drivers have powered it. Power-down is the reverse: the driver
      // is told before the request goes down.
      if (type == 1 && state == PowerDeviceD0) {
        status = ZOLVUSB_QueryCapabilitiesDown(DeviceObject, ext, Irp, ZOLVUSB_LegacyPowerUpCompletion);
        break;
      }
      if (type == 1) {
        // Values outside 1 to 4 count as the deepest state: 3 stays PowerDeviceD2, while 0 or 7
        // becomes PowerDeviceD3. A 1 was already handled above as power-up.
        DEVICE_POWER_STATE d = (state < 1 || state > 4) ? PowerDeviceD3 : (DEVICE_POWER_STATE)state;
        if (desc->DevicePowerChanged != NULL) desc->DevicePowerChanged(DeviceObject, d);
        ext->DevicePowerState = d;
        ext->RequestedDevicePowerState = d;
      }
      status = ZOLVUSB_PnpPassDown(lower, Irp);
      break;
    }

    case 0x18: {  // the system's power query
      POWER_STATE queried;
      // POWER_STATE is a union, so the same number also serves as the device state when the type
      // asks for one.
      queried.SystemState = (SYSTEM_POWER_STATE)(ULONG)(ULONG_PTR)stack->Parameters.Others.Argument2;
      status = ZOLVUSB_DecidePowerState(DeviceObject, Irp,
                                        (POWER_STATE_TYPE)(ULONG)(ULONG_PTR)stack->Parameters.Others.Argument1,
                                        queried);
      // Refusal is completed here and consent passed down, so ZOLVUSB_DecidePowerState must leave
      // the request uncompleted.
      if (!NT_SUCCESS(status)) {
        ZOLVUSB_PnpComplete(Irp, status);
      } else {
        status = ZOLVUSB_PnpPassDown(lower, Irp);
      }
      break;
    }

    default:
      status = ZOLVUSB_PnpPassDown(lower, Irp);
      break;
  }
  ZOLVUSB_IoDecrement(ext);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Default information handlers

NTSTATUS ZOLVUSB_DefaultQueryInformationHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  Irp->IoStatus.Information = 0;
  ULONG size;
  switch (stack->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation:
      // The x64 size of FILE_STANDARD_INFORMATION: two 8-byte sizes, a 4-byte link count and two
      // flag bytes, padded from 22 to 24. The position below is one 8-byte integer.
      size = 24;
      break;
    case FilePositionInformation:
      size = 8;
      break;
    default:
      return ZOLVUSB_PnpComplete(Irp, STATUS_INVALID_PARAMETER);
  }
  ULONG length = stack->Parameters.QueryFile.Length;
  // A short buffer gets a truncated answer, not an error: with a length of 16, standard
  // information yields 16 zero bytes and Information 16. A length of 0 succeeds with nothing
  // written.
  ULONG copied = length < size ? length : size;
  if (copied != 0 && Irp->AssociatedIrp.SystemBuffer != NULL) RtlZeroMemory(Irp->AssociatedIrp.SystemBuffer, copied);
  Irp->IoStatus.Information = copied;
  return ZOLVUSB_PnpComplete(Irp, STATUS_SUCCESS);
}

NTSTATUS ZOLVUSB_DefaultSetInformationHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  Irp->IoStatus.Information = 0;
  // Setting the end of file is accepted without storing anything, since the device keeps no file
  // size; other classes are refused.
  return ZOLVUSB_PnpComplete(Irp, stack->Parameters.SetFile.FileInformationClass == FileEndOfFileInformation
                                      ? STATUS_SUCCESS
                                      : STATUS_INVALID_PARAMETER);
}
