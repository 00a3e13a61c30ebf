// The request queues every serial path stands on: reads, writes (with flushes), wait-mask
// requests and purges each pass one at a time through a queue with a current slot. Queue and
// slot changes happen under the system cancel spin lock. A current request is completed by
// whichever agent drops the last of its reference bits (far side, cancel routine, total timer,
// interval timer); the bits live in the port's record, one word per slot, because a current
// write's own stack location moves while it sits at the lower device.
#include "serial/zolvmodem.h"

PULONG ZOLVMODEM_RefsOf(PZOLVMODEM_SERIAL_STATE State, PIRP *Current) {
  if (Current == &State->CurrentRead) return &State->ReadRefs;
  if (Current == &State->CurrentWrite) return &State->WriteRefs;
  if (Current == &State->CurrentMask) return &State->MaskRefs;
  if (Current == &State->CurrentPurge) return &State->PurgeRefs;
  return &State->WaitRefs;
}

static VOID ClearRefs(PZOLVMODEM_SERIAL_STATE State, PULONG Refs, ULONG Bits) {
  KIRQL irql;
  KeAcquireSpinLock(&State->ControlLock, &irql);
  *Refs &= ~Bits;
  KeReleaseSpinLock(&State->ControlLock, irql);
}

static ULONG ReadRefs(PZOLVMODEM_SERIAL_STATE State, PULONG Refs) {
  KIRQL irql;
  KeAcquireSpinLock(&State->ControlLock, &irql);
  ULONG v = *Refs;
  KeReleaseSpinLock(&State->ControlLock, irql);
  return v;
}

static ULONG WriteLengthOf(PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  return stack->MajorFunction == IRP_MJ_WRITE ? stack->Parameters.Write.Length : 0;
}

// Any IRQL up to DISPATCH_LEVEL.
NTSTATUS ZOLVMODEM_StartOrQueue(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PLIST_ENTRY Queue, PIRP *Current,
                                ZOLVMODEM_START_ROUTINE Start) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  ULONG length = WriteLengthOf(Irp);
  State->TotalCharsQueued += length;
  if (IsListEmpty(Queue) && *Current == NULL) {
    *Current = Irp;
    IoReleaseCancelSpinLock(irql);
    return Start(State);
  }
  if (Irp->Cancel) {
    // Undone while the lock is still held, so no other update of the count is lost.
    State->TotalCharsQueued -= length;
    IoReleaseCancelSpinLock(irql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_CANCELLED;
  }
  Irp->IoStatus.Status = STATUS_PENDING;
  IoMarkIrpPending(Irp);
  InsertTailList(Queue, &Irp->Tail.Overlay.ListEntry);
  (VOID)IoSetCancelRoutine(Irp, ZOLVMODEM_CancelQueued);
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

// Cancel routine of a queued request; entered with the cancel spin lock held.
VOID ZOLVMODEM_CancelQueued(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  Irp->IoStatus.Status = STATUS_CANCELLED;
  Irp->IoStatus.Information = 0;
  // A queue kill may have unlinked it already; the entry then points at itself.
  RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
  InitializeListHead(&Irp->Tail.Overlay.ListEntry);
  if (state != NULL) state->TotalCharsQueued -= WriteLengthOf(Irp);
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  IoCompleteRequest(Irp, IO_SERIAL_INCREMENT);
}

// Makes the queue's head current and completes the old current request when asked (its status
// set by the caller). Cancel spin lock not held; any IRQL up to DISPATCH_LEVEL.
VOID ZOLVMODEM_GetNextIrp(PZOLVMODEM_SERIAL_STATE State, PIRP *Current, PLIST_ENTRY Queue, PIRP *Next,
                          BOOLEAN CompleteCurrent) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP old = *Current;
  PIRP next = NULL;
  if (!IsListEmpty(Queue)) {
    PLIST_ENTRY entry = RemoveHeadList(Queue);
    InitializeListHead(entry);
    next = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    (VOID)IoSetCancelRoutine(next, NULL);
  }
  *Current = next;
  *Next = next;
  IoReleaseCancelSpinLock(irql);
  if (CompleteCurrent && old != NULL) IoCompleteRequest(old, IO_SERIAL_INCREMENT);
}

// Entered with the cancel spin lock held (acquired at Irql); always releases it.
VOID ZOLVMODEM_TryToCompleteCurrent(PZOLVMODEM_SERIAL_STATE State, ZOLVMODEM_SYNC_ROUTINE Sync, KIRQL Irql,
                                    NTSTATUS Status, PIRP *Current, PLIST_ENTRY Queue, PKTIMER IntervalTimer,
                                    PKTIMER TotalTimer, ZOLVMODEM_START_ROUTINE Start,
                                    ZOLVMODEM_GET_NEXT_ROUTINE GetNext, ULONG RefsToDrop) {
  PIRP irp = *Current;
  PULONG refs = ZOLVMODEM_RefsOf(State, Current);
  if (irp == NULL) {
    IoReleaseCancelSpinLock(Irql);
    return;
  }
  ClearRefs(State, refs, RefsToDrop);
  if (Sync != NULL) ZOLVUSB_CallUnderSpinLock(&State->SyncLock, Sync, State);
  if (IoSetCancelRoutine(irp, NULL) != NULL) ClearRefs(State, refs, ZOLVMODEM_REF_CANCEL);
  if (IntervalTimer != NULL && KeCancelTimer(IntervalTimer)) ClearRefs(State, refs, ZOLVMODEM_REF_INTERVAL);
  if (TotalTimer != NULL && KeCancelTimer(TotalTimer)) ClearRefs(State, refs, ZOLVMODEM_REF_TOTAL);
  if (!ZOLVMODEM_IsNt(State->Extension)) {
    KIRQL c;
    KeAcquireSpinLock(&State->ControlLock, &c);
    if (*refs == ZOLVMODEM_REF_INTERVAL && State->Timeouts.ReadIntervalTimeout != 0 &&
        State->Timeouts.ReadIntervalTimeout != MAXULONG) {
      State->ReadState = ZOLVMODEM_READ_INTERVAL_ABANDONED;
      *refs = 0;
    }
    KeReleaseSpinLock(&State->ControlLock, c);
  }
  if (ReadRefs(State, refs) != 0) {
    IoReleaseCancelSpinLock(Irql);
    return;
  }
  irp->IoStatus.Status = Status;
  if (Status == STATUS_CANCELLED) irp->IoStatus.Information = 0;
  if (GetNext != NULL) {
    IoReleaseCancelSpinLock(Irql);
    PIRP next = NULL;
    GetNext(State, Current, Queue, &next, TRUE);
    if (next != NULL && Start != NULL) Start(State);
    return;
  }
  *Current = NULL;
  IoReleaseCancelSpinLock(Irql);
  IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
}

// Cancels every queued request (last first), then the current one. PASSIVE or DISPATCH_LEVEL.
VOID ZOLVMODEM_KillAllInQueue(PDEVICE_OBJECT DeviceObject, PLIST_ENTRY Queue, PIRP *Current) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  while (!IsListEmpty(Queue)) {
    PLIST_ENTRY entry = Queue->Blink;
    RemoveEntryList(entry);
    InitializeListHead(entry);
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    ZOLVUSB_CancelIrpLocked(irp, &irql);
  }
  if (*Current != NULL) {
    ZOLVUSB_CancelIrpLocked(*Current, &irql);
  } else if (state != NULL && Queue == &state->ReadQueue) {
    state->ReadState = ZOLVMODEM_READ_CANCELLED;
  }
  IoReleaseCancelSpinLock(irql);
}

// Close, cleanup, power-down and surprise removal: every request of the port ends.
VOID ZOLVMODEM_KillAllReadsOrWrites(PZOLVMODEM_SERIAL_STATE State) {
  PDEVICE_OBJECT device = State->DeviceObject;
  ZOLVMODEM_KillAllInQueue(device, &State->WriteQueue, &State->CurrentWrite);
  ZOLVMODEM_KillAllInQueue(device, &State->ReadQueue, &State->CurrentRead);
  ZOLVMODEM_KillAllInQueue(device, &State->PurgeQueue, &State->CurrentPurge);
  ZOLVMODEM_KillAllInQueue(device, &State->MaskQueue, &State->CurrentMask);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (State->CurrentWait != NULL) ZOLVUSB_CancelIrpLocked(State->CurrentWait, &irql);
  if (ZOLVMODEM_IsStall(State->LastBulkOutStatus) && State->OutResetInProgress != 0) {
    ZOLVUSB_CancelIrpLocked(State->OutResetIrp, &irql);
  }
  IoReleaseCancelSpinLock(irql);
}

// The head of the read and write dispatchers: the error-abort test, then a request of no length
// (or a port without state) completes at once. TRUE when the request was finished here.
BOOLEAN ZOLVMODEM_FinishAtDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Length, NTSTATUS *Status) {
  *Status = ZOLVMODEM_CompleteIfError(NULL, DeviceObject, Irp);
  if (*Status == STATUS_CANCELLED) return TRUE;
  Irp->IoStatus.Information = 0;
  if (ZOLVMODEM_State(DeviceObject) != NULL && Length != 0) return FALSE;
  Irp->IoStatus.Status = *Status = STATUS_SUCCESS;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return TRUE;
}

NTSTATUS ZOLVMODEM_CompleteIfError(PDRIVER_DISPATCH Routine, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (state != NULL && (state->Handflow.ControlHandShake & SERIAL_ERROR_ABORT) != 0 && state->ErrorWord != 0) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL ||
        stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_SERIAL_GET_COMMSTATUS) {
      Irp->IoStatus.Status = STATUS_CANCELLED;
      Irp->IoStatus.Information = 0;
      IoCompleteRequest(Irp, IO_NO_INCREMENT);
      return STATUS_CANCELLED;
    }
  }
  return Routine != NULL ? Routine(DeviceObject, Irp) : STATUS_SUCCESS;
}

VOID ZOLVMODEM_ErrorAbortDpc(PKDPC Dpc, PVOID State, PVOID Argument1, PVOID Argument2) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)State;
  ZOLVMODEM_KillAllInQueue(state->DeviceObject, &state->WriteQueue, &state->CurrentWrite);
  ZOLVMODEM_KillAllInQueue(state->DeviceObject, &state->ReadQueue, &state->CurrentRead);
}
