// The serial driver as the framework sees it: the start, stop, removal, surprise-removal and
// power hooks, and the dispatchers of device control (36 serial requests routed into the bound
// personality's table, and the private requests), internal device control (the telephony
// client), query and set information. Shared by every serial driver of the set.
#include "cdc/zolvcdc.h"
#include "serial/zolvmodem.h"

// Carries the port through its life and routes its control requests. Starting binds a personality,
// connects it, binds its pipes and registers the COM port; stopping undoes this, and surprise
// removal first marks the port gone and releases waiters. Power changes close and reopen the data
// path around a low-power state without touching the open handle count. The device-control
// dispatcher turns a serial code into a table index and completes the IRP unless the handler has
// taken it over. The DeviceGone flag, guarded by ControlLock, links removal to dispatch.
NTSTATUS ZOLVMODEM_NullHook(PDEVICE_OBJECT DeviceObject) { return STATUS_SUCCESS; }
VOID ZOLVMODEM_EmptyCallback(PDEVICE_OBJECT DeviceObject) {}
VOID ZOLVMODEM_PowerStateChosen(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State) {}
VOID ZOLVMODEM_NotifySystemPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {}

// Reads the personality from the driver row the device was matched with. Start and the return to
// D0 copy it into the state, which the dispatcher uses.
static PCZOLVMODEM_PERSONALITY BoundPersonality(PZOLVUSB_DEVICE_EXTENSION Ext) {
  const ZOLVUSB_INTERFACE_DRIVER_ENTRY *row = Ext->InterfaceDriverEntry;
  return row != NULL ? (PCZOLVMODEM_PERSONALITY)row->ClientRecord : NULL;
}

// The CDC function of a device bound through the CDC interface driver whose function takes MCPC
// link and mode requests, or null.
static PZOLVCDC_FUNCTION McpcFunction(PZOLVUSB_DEVICE_EXTENSION Ext) {
  const ZOLVUSB_INTERFACE_DRIVER_ENTRY *row = Ext->InterfaceDriverEntry;
  // The class test must come before the cast below: the context is treated as a CDC function just
  // for rows of the communications class.
  if (row == NULL || row->Driver == NULL || row->Driver->InterfaceClass != USB_DEVICE_CLASS_COMMUNICATIONS) return NULL;
  PZOLVCDC_FUNCTION f = (PZOLVCDC_FUNCTION)Ext->InterfaceDriverContext;
  return f != NULL && f->McpcEnabled ? f : NULL;
}

NTSTATUS ZOLVMODEM_StartDevice(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (ext == NULL || state == NULL) return STATUS_INVALID_PARAMETER;
  PCZOLVMODEM_PERSONALITY p = BoundPersonality(ext);
  if (p == NULL) return STATUS_NO_SUCH_DEVICE;
  state->Personality = p;
  // If Connect fails, the start ends without Disconnect. Later failures do call Disconnect,
  // because by then Connect has succeeded.
  NTSTATUS status = p->Connect != NULL ? p->Connect(DeviceObject) : STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return status;
  if (p->BindPipes != NULL) status = p->BindPipes(DeviceObject);
  if (NT_SUCCESS(status) && state->NeedInitialTxPipeReset != 0 && state->OutPipe != NULL) {
    status = ZOLVMODEM_ResetBulkOutPipe(ext);
    if (status == STATUS_PENDING) status = STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(status)) {
    if (p->Disconnect != NULL) p->Disconnect(DeviceObject);
    return status;
  }
  if (state->DisableCommPortRegistration == 0) {
    state->CmHandle = ZOLVCM_AddSerialDevice(DeviceObject, ext->PhysicalDeviceObject);
  }
  // With the link delayed, it is activated only at a return to D0.
  PZOLVCDC_FUNCTION mcpc = McpcFunction(ext);
  // The result is not checked, so a handset that refuses the mode does not fail the start.
  if (mcpc != NULL && state->DelaySetLinkUntilOpen == 0) ZOLVCDC_ActivateMcpcMode(mcpc);
  return STATUS_SUCCESS;
}

// Also called from ZOLVMODEM_OnSurpriseRemoval, so it has to cope with a second run. The remaining
// steps are carried out even if the poll does not stop cleanly; that status is what the caller
// gets.
NTSTATUS ZOLVMODEM_StopDevice(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (ext == NULL || state == NULL) return STATUS_INVALID_PARAMETER;
  PCZOLVMODEM_PERSONALITY p = state->Personality;
  if (p != NULL && p->StopReceive != NULL) p->StopReceive(DeviceObject);
  NTSTATUS status = STATUS_SUCCESS;
  if (ZOLVMODEM_IsNt(ext)) status = ZOLVMODEM_StopStatusPoll(DeviceObject);
  // The atomic swap gives the handle to one caller, so a stop that follows a surprise removal
  // finds null and does not remove the device twice.
  HANDLE handle = (HANDLE)InterlockedExchangePointer((PVOID volatile *)&state->CmHandle, NULL);
  if (handle != NULL) ZOLVCM_RemoveSerialDevice(handle);
  if (p != NULL && p->Disconnect != NULL) p->Disconnect(DeviceObject);
  return status;
}

// Order matters: the port is marked gone under the lock first, then waiters are released, names
// and interfaces are withdrawn, transfers are killed, and the normal stop comes last.
VOID ZOLVMODEM_OnSurpriseRemoval(PDEVICE_OBJECT DeviceObject) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (state == NULL) return;
  KIRQL irql;
  KeAcquireSpinLock(&state->ControlLock, &irql);
  state->LineWord &= ~3u;
  // From here on the dispatcher answers the serial table's requests with STATUS_DELETE_PENDING
  // instead of calling a handler.
  state->DeviceGone = TRUE;
  // Drops bits 0x10, 0x20 and 0x80 and keeps the rest, so 0xB3 becomes 0x03. The result is
  // published after the lock is released.
  UCHAR reduced = (UCHAR)(state->LastModemStatusByte & 0x4F);
  BOOLEAN at = state->AtCommand.InFlight;
  KeReleaseSpinLock(&state->ControlLock, irql);
  if (at) KeSetEvent(&state->AtCommand.ResponseEvent, IO_NO_INCREMENT, FALSE);
  if (state->EnableCR1146 != 0 && state->ChannelWaitPending) ZOLVMODEM_CompleteDataChannelWait(state, STATUS_SUCCESS);
  ZOLVMODEM_UpdateModemStatus(DeviceObject, reduced);
  ZOLVMODEM_DisableComPortInterface(state);
  ZOLVMODEM_DeleteSymbolicLinks(DeviceObject);
  ZOLVUSB_DisableDeviceInterfaces(DeviceObject);
  // Frees a worker that waits in ZOLVMODEM_CheckPortAfterError, so its request can finish.
  KeSetEvent(&state->SurpriseRemovalEvent, IO_NO_INCREMENT, FALSE);
  ZOLVMODEM_KillAllReadsOrWrites(state);
  ZOLVMODEM_StopDevice(DeviceObject);
}

// Completes a channel wait that is still pending, so that its IRP does not outlive the device, for
// example when no surprise removal came first.
VOID ZOLVMODEM_RemoveDeviceCleanup(PDEVICE_OBJECT DeviceObject) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (state != NULL && state->EnableCR1146 != 0 && state->ChannelWaitPending) {
    ZOLVMODEM_CompleteDataChannelWait(state, STATUS_SUCCESS);
  }
  ZOLVMODEM_DeleteSerialCommEntry(DeviceObject);
}

NTSTATUS ZOLVMODEM_QueryPowerVeto(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState,
                                  DEVICE_POWER_STATE DeviceState) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (DeviceState == PowerDeviceD0 || state == NULL) return STATUS_SUCCESS;
  // Bit 2 is tested before the handle count and bit 1, so it wins. With one open handle, value 0
  // gives busy, 1 gives success and 3 gives busy again.
  if ((state->EnableSuspendHibernateHeuristics & 2) != 0) return STATUS_DEVICE_BUSY;
  if (ext->OpenHandleCount == 0) return STATUS_SUCCESS;
  return (state->EnableSuspendHibernateHeuristics & 1) != 0 ? STATUS_SUCCESS : STATUS_DEVICE_BUSY;
}

VOID ZOLVMODEM_OnDevicePowerState(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE NewState) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (ext == NULL || state == NULL) return;
  if (NewState != PowerDeviceD0) {
    // Just the step out of D0 does the work. Going on from D2 to D3 returns here, as the path is
    // already closed.
    if (ext->DevicePowerState != PowerDeviceD0) return;
    if (NewState == ext->SuspendDeviceState) {
      InterlockedOr(&state->EnableSelectiveSuspendHeuristics, ZOLVMODEM_SS_POWERED_DOWN);
      ZOLVMODEM_KillAllReadsOrWrites(state);
    }
    if (ext->OpenHandleCount != 0) {
      if ((state->EnableCloseProcessingHeuristics & 2) != 0) {
        InterlockedOr(&state->EnableSelectiveSuspendHeuristics, ZOLVMODEM_SS_POWERED_DOWN);
      }
      PZOLVCDC_FUNCTION mcpc = McpcFunction(ext);
      // The mode goes back to 0 while the link and the data path are still up; after the two calls
      // below the request could no longer take its normal way.
      if (mcpc != NULL && mcpc->LinkActive && mcpc->ModeSelected && mcpc->SelectedMode != 0)
        ZOLVCDC_SelectMcpcModeSync(mcpc, 0);
      ZOLVMODEM_CloseDataPath(DeviceObject);
      if (mcpc != NULL) ZOLVCDC_DeactivateMcpcMode(mcpc);
    }
    // Disconnect comes after the data path is closed. The open handle count is left as it is,
    // which is how the way up knows to reopen the path.
    if (state->Personality != NULL && state->Personality->Disconnect != NULL) state->Personality->Disconnect(DeviceObject);
    return;
  }
  // A pending resume is worked through even if the recorded state already says D0.
  if (!ext->SsResumePending && ext->DevicePowerState == PowerDeviceD0) return;
  PCZOLVMODEM_PERSONALITY p = BoundPersonality(ext);
  // If no row is bound, the earlier personality stays in use.
  if (p != NULL) state->Personality = p;
  p = state->Personality;
  NTSTATUS status = (p != NULL && p->Connect != NULL) ? p->Connect(DeviceObject) : STATUS_SUCCESS;
  // Failures of the link and mode requests are not the power transition's.
  PZOLVCDC_FUNCTION mcpc = McpcFunction(ext);
  if (mcpc != NULL) ZOLVCDC_ActivateMcpcMode(mcpc);
  if (NT_SUCCESS(status) && p != NULL && p->BindPipes != NULL) status = p->BindPipes(DeviceObject);
  if (NT_SUCCESS(status) && ext->OpenHandleCount != 0 && NT_SUCCESS(ZOLVMODEM_OpenDataPath(DeviceObject)) &&
      mcpc != NULL && mcpc->LinkActive) {
    // Selects the stored Mode again after the way down chose 0. This needs an open handle, a
    // reopened data path and an active link.
    ZOLVCDC_SelectMcpcModeSync(mcpc, mcpc->Mode);
  }
  // Cleared after the path has been rebuilt, and also when a step above has failed.
  InterlockedAnd(&state->EnableSelectiveSuspendHeuristics, ~(LONG)ZOLVMODEM_SS_POWERED_DOWN);
  if (state->DisableCommPortRegistration == 0) {
    // A negative result means the connection was not re-established. Forgetting the handle keeps
    // ZOLVMODEM_StopDevice from removing it later.
    if (ZOLVCM_ReestablishSerialConnection(state->CmHandle) < 0) state->CmHandle = NULL;
  }
}

// Clears Complete because the IRP belongs to the lower driver after this call, so the dispatcher
// must not complete it. No completion routine is set, so this driver does not see the IRP again.
NTSTATUS ZOLVMODEM_PassIrpDown(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack,
                               PBOOLEAN Complete) {
  *Complete = FALSE;
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(Extension->LowerDeviceObject, Irp);
}

// Not a plain query: each call replaces the traffic snapshots and clears either the armed flag or
// the activity count, so an extra call changes the next answer. If 500 bytes were received at the
// last call and 501 now, the port is busy, and the next call compares with 501.
BOOLEAN ZOLVMODEM_IsPortIdle(PZOLVUSB_DEVICE_EXTENSION Extension) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Extension->ClientState;
  ULONG flags = ZOLVUSB_SsFlags(Extension);
  ULONG received = state->Stats.ReceivedCount, transmitted = state->Stats.TransmittedCount;
  BOOLEAN idle = flags != 0 && (flags & ZOLVUSB_SS_BUSY_FLAGS) == 0 &&
                 (Extension->OpenHandleCount == 0 ||
                  (Extension->SsActivityCount <= 1 && (state->EnableSelectiveSuspendHeuristics & ZOLVMODEM_SS_TSP_ACTIVE) == 0 &&
                   received == state->IdleReceivedSnapshot && transmitted == state->IdleTransmittedSnapshot));
  state->IdleReceivedSnapshot = received;
  state->IdleTransmittedSnapshot = transmitted;
  if ((flags & ZOLVUSB_SS_ARMED_FLAG) != 0) {
    ZOLVUSB_SsClearFlags(Extension, ZOLVUSB_SS_ARMED_FLAG);
  } else {
    InterlockedExchange(&Extension->SsActivityCount, 0);
  }
  return idle;
}

NTSTATUS ZOLVMODEM_DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  NTSTATUS status = ZOLVMODEM_CompleteIfError(NULL, DeviceObject, Irp);
  if (status == STATUS_CANCELLED) return status;
  Irp->IoStatus.Information = 0;
  BOOLEAN complete = TRUE;
  ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
  // The mask leaves just the function bits free, so device type 0x1B, buffered method and any
  // access must match exactly.
  BOOLEAN serial = (code & 0xFFFFC003u) == 0x001B0000u;
  // Function codes start at 1: 0x001B0004 is function 1 and gives index 0. Function 0 wraps to
  // 0xFFFFFFFF and fails the bounds checks below.
  ULONG index = ((code >> 2) & 0xFFF) - 1;
  BOOLEAN gone = FALSE;
  if (state != NULL) {
    KIRQL irql;
    KeAcquireSpinLock(&state->ControlLock, &irql);
    gone = state->DeviceGone;
    KeReleaseSpinLock(&state->ControlLock, irql);
  }
  PCZOLVMODEM_PERSONALITY p = state != NULL ? state->Personality : NULL;
  if (state == NULL) {
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else if (gone && serial && index < ZOLVMODEM_IOCTL_SLOTS) {
    status = STATUS_DELETE_PENDING;
  } else if (!gone && serial && p != NULL && index < p->SlotCount && index < ZOLVMODEM_IOCTL_SLOTS) {
    // A personality replaces only the rows it needs; an empty row is the default one.
    ZOLVMODEM_IOCTL_HANDLER handler = p->IoctlTable->Slot[index];
    if (handler == NULL) handler = ZOLVMODEM_DefaultIoctlTable.Slot[index];
    // A handler that queues the IRP or passes it down sets complete to FALSE, and the IRP must
    // then not be touched here.
    status = handler(DeviceObject, Irp, &complete);
  } else if (!gone && serial && p == NULL && index < ZOLVMODEM_IOCTL_SLOTS) {
    // Before the first start no personality is bound: the default rows answer.
    status = ZOLVMODEM_DefaultIoctlTable.Slot[index](DeviceObject, Irp, &complete);
  } else {
    status = ZOLVMODEM_DispatchPrivateIoctl(DeviceObject, Irp, &complete);
    if (status == STATUS_NOT_SUPPORTED) {
      status = STATUS_INVALID_DEVICE_REQUEST;
      // An unclaimed request must still be completed here, whatever the private dispatcher left in
      // complete.
      complete = TRUE;
    }
  }
  // The two NotSupported rows of the default table end up here.
  if (status == STATUS_NOT_SUPPORTED && complete) status = STATUS_INVALID_DEVICE_REQUEST;
  if (complete && status != STATUS_PENDING) {
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
  }
  return status;
}

NTSTATUS ZOLVMODEM_DispatchPrivateIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (state != NULL && state->EnableCR1146 != 0) return ZOLVMODEM_DataChannelIoctl(DeviceObject, Irp, Complete);
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS ZOLVMODEM_DispatchInternalIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  if (state != NULL && stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
      (code == IOCTL_ZOLVMODEM_SET_TSP_CLIENT || code == IOCTL_ZOLVMODEM_CLEAR_TSP_CLIENT)) {
    if (code == IOCTL_ZOLVMODEM_CLEAR_TSP_CLIENT) {
      InterlockedAnd(&state->EnableSelectiveSuspendHeuristics, ~(LONG)ZOLVMODEM_SS_TSP_ACTIVE);
    } else if ((state->EnableSelectiveSuspendHeuristics & ZOLVMODEM_SS_TSP_ALLOWED) != 0) {
      InterlockedOr(&state->EnableSelectiveSuspendHeuristics, ZOLVMODEM_SS_TSP_ACTIVE);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  if (ext != NULL) {
    Irp->IoStatus.Information = 0;
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return IoCallDriver(ext->LowerDeviceObject, Irp);
  }
  Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS ZOLVMODEM_DispatchQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVMODEM_CompleteIfError(ZOLVUSB_DefaultQueryInformationHandler, DeviceObject, Irp);
}

NTSTATUS ZOLVMODEM_DispatchSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVMODEM_CompleteIfError(ZOLVUSB_DefaultSetInformationHandler, DeviceObject, Irp);
}

NTSTATUS ZOLVMODEM_DispatchPnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVUSB_DefaultPnpHandlerLegacy(DeviceObject, Irp);
}

// Returns null when there is no personality, no extension or the extension is switched off, so
// callers must test the result.
PVOID *ZOLVMODEM_GetPersonalityExtension(PZOLVMODEM_SERIAL_STATE State) {
  const ZOLVMODEM_PERSONALITY_EXTENSION *x = State->Personality != NULL ? State->Personality->Extension : NULL;
  return x != NULL && x->Enable != 0 ? x->HookTable : NULL;
}
