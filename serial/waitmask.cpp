// Purge and the wait mask. A purge, once current on the purge queue, kills the write or read
// queue or empties the ring. SET_WAIT_MASK and WAIT_ON_MASK pass the mask queue; one wait at a
// time is armed, events of the wait mask raised while none is armed are kept, and an armed wait
// is always completed through a DPC, never inside the raiser's locks.
#include "serial/zolvmodem.h"

// Carries out the requests that are current on the purge and mask queues. A purge sets the IRP's
// status but leaves completion to the caller, which gets the flags back. A wait passes from
// ZOLVMODEM_StartMaskRequest into CurrentWait, and ZOLVMODEM_ArmCurrentWait either gives it the
// kept events or stores its buffer in ArmedWaitOutput. Whoever sets that pointer back to NULL (an
// event, a new mask or a cancel) has filled the buffer. WaitRefs records the holders of the wait,
// one bit for the cancel routine and one for the completing side.
ULONG ZOLVMODEM_PerformPurge(PZOLVMODEM_SERIAL_STATE State) {
  PIRP irp = State->CurrentPurge;
  ULONG flags = *(PULONG)irp->AssociatedIrp.SystemBuffer;
  PDEVICE_OBJECT device = State->DeviceObject;
  if ((flags & SERIAL_PURGE_TXABORT) != 0) ZOLVMODEM_KillAllInQueue(device, &State->WriteQueue, &State->CurrentWrite);
  if ((flags & SERIAL_PURGE_RXABORT) != 0) ZOLVMODEM_KillAllInQueue(device, &State->ReadQueue, &State->CurrentRead);
  if ((flags & SERIAL_PURGE_RXCLEAR) != 0) {
    KIRQL cancelIrql, irql;
    IoAcquireCancelSpinLock(&cancelIrql);
    BOOLEAN started = State->ReceiveStarted;
    BOOLEAN inFlight = State->TransferInFlight;
    IoReleaseCancelSpinLock(cancelIrql);
    KeAcquireSpinLock(&State->ControlLock, &irql);
    // With heuristics at 0 the ring is always emptied; with bit 0 set, only if LastAmountInInQueue
    // is nonzero; with other bits alone, not at all.
    if (State->EnablePurgeHeuristics == 0 ||
        ((State->EnablePurgeHeuristics & 1) != 0 && State->LastAmountInInQueue != 0)) {
      State->Ring->Read = State->Ring->Write;
    }
    // The room check is told what the ring really holds (it may not have been emptied).
    ULONG used = ZOLVMODEM_RingUsed(State);
    KeReleaseSpinLock(&State->ControlLock, irql);
    PCZOLVMODEM_PERSONALITY p = State->Personality;
    // Reception is restarted only if it was started and has no transfer in flight. The callbacks
    // run after both locks are released.
    if (started && !inFlight && p != NULL && p->RoomCheck != NULL && p->RoomCheck(device, used) == STATUS_SUCCESS &&
        p->RestartReceive != NULL) {
      p->RestartReceive(device);
    }
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  return flags;
}

// The caller must have checked that a wait is armed. Clearing the pointer before queueing the DPC
// keeps a later event from writing into the same buffer.
static VOID QueueWaitCompletion(PZOLVMODEM_SERIAL_STATE State, ULONG Events) {
  *State->ArmedWaitOutput = Events;
  State->ArmedWaitOutput = NULL;
  State->CurrentWait->IoStatus.Information = sizeof(ULONG);
  KeInsertQueueDpc(&State->CompleteWaitDpc, NULL, NULL);
}

// Sync spin lock held.
BOOLEAN ZOLVMODEM_ApplyWaitMask(PVOID Context) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Context;
  ULONG mask = *(PULONG)state->CurrentMask->AssociatedIrp.SystemBuffer;
  // Any new mask, even an identical one, ends an armed wait with an event word of 0.
  if (state->ArmedWaitOutput != NULL) QueueWaitCompletion(state, 0);
  // Kept events outside the new mask are dropped: 0x05 under mask 0x04 leaves 0x04.
  state->PendingEvents &= mask;
  state->WaitMask = mask;
  return FALSE;
}

// Sync spin lock held.
BOOLEAN ZOLVMODEM_ArmCurrentWait(PVOID Context) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Context;
  KIRQL irql;
  KeAcquireSpinLock(&state->ControlLock, &irql);
  state->WaitRefs |= ZOLVMODEM_REF_FAR;
  KeReleaseSpinLock(&state->ControlLock, irql);
  PIRP wait = state->CurrentWait;
  // Kept events satisfy the wait at once, and ArmedWaitOutput stays NULL because the completion is
  // already queued.
  if (state->PendingEvents != 0) {
    *(PULONG)wait->AssociatedIrp.SystemBuffer = state->PendingEvents;
    state->PendingEvents = 0;
    wait->IoStatus.Information = sizeof(ULONG);
    wait->IoStatus.Status = STATUS_SUCCESS;
    KeInsertQueueDpc(&state->CompleteWaitDpc, NULL, NULL);
  } else {
    state->ArmedWaitOutput = (PULONG)wait->AssociatedIrp.SystemBuffer;
  }
  return FALSE;
}

// Sync spin lock held: the cancel routine takes an armed wait back.
BOOLEAN ZOLVMODEM_ClearCurrentWait(PVOID Context) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Context;
  // A null pointer means a completion is already queued; its reference must then stay. Otherwise
  // no DPC will come, and the reference is dropped here.
  if (state->ArmedWaitOutput != NULL) {
    *state->ArmedWaitOutput = 0;
    state->ArmedWaitOutput = NULL;
    state->CurrentWait->IoStatus.Information = sizeof(ULONG);
    KIRQL irql;
    KeAcquireSpinLock(&state->ControlLock, &irql);
    state->WaitRefs &= ~ZOLVMODEM_REF_FAR;
    KeReleaseSpinLock(&state->ControlLock, irql);
  }
  return FALSE;
}

NTSTATUS ZOLVMODEM_StartMaskRequest(PZOLVMODEM_SERIAL_STATE State) {
  NTSTATUS first = STATUS_SUCCESS;
  BOOLEAN firstDone = FALSE;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP irp = State->CurrentMask;
  while (irp != NULL) {
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    BOOLEAN armed = FALSE;
    if (code == IOCTL_SERIAL_SET_WAIT_MASK) {
      ZOLVUSB_CallUnderSpinLock(&State->SyncLock, ZOLVMODEM_ApplyWaitMask, State);
      irp->IoStatus.Status = STATUS_SUCCESS;
    } else if (State->WaitMask == 0 || State->CurrentWait != NULL) {
      irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    } else if (irp->Cancel) {
      irp->IoStatus.Status = STATUS_CANCELLED;
    } else {
      IoMarkIrpPending(irp);
      irp->IoStatus.Status = STATUS_PENDING;
      State->CurrentWait = irp;
      KIRQL c;
      KeAcquireSpinLock(&State->ControlLock, &c);
      // Set before arming, which adds the second reference; the reverse order would erase it.
      State->WaitRefs = ZOLVMODEM_REF_CANCEL;
      KeReleaseSpinLock(&State->ControlLock, c);
      (VOID)IoSetCancelRoutine(irp, ZOLVMODEM_CancelCurrentWait);
      ZOLVUSB_CallUnderSpinLock(&State->SyncLock, ZOLVMODEM_ArmCurrentWait, State);
      armed = TRUE;
    }
    // Saved before ZOLVMODEM_GetNextIrp, after which the IRP may be gone. The caller gets the
    // first request's status, not that of later ones from the queue.
    if (!firstDone) first = armed ? STATUS_PENDING : irp->IoStatus.Status;
    firstDone = TRUE;
    IoReleaseCancelSpinLock(irql);
    PIRP next = NULL;
    // The last argument is FALSE for an armed wait, which now belongs to CurrentWait and is
    // finished by its DPC or cancel routine.
    ZOLVMODEM_GetNextIrp(State, &State->CurrentMask, &State->MaskQueue, &next, armed ? FALSE : TRUE);
    IoAcquireCancelSpinLock(&irql);
    irp = next;
  }
  IoReleaseCancelSpinLock(irql);
  return first;
}

VOID ZOLVMODEM_CompleteWaitDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Context;
  KIRQL irql;
  // Not released here: the lock is passed on together with its IRQL.
  IoAcquireCancelSpinLock(&irql);
  ZOLVMODEM_TryToCompleteCurrent(state, NULL, irql, STATUS_SUCCESS, &state->CurrentWait, NULL, NULL, NULL, NULL,
                                 NULL, ZOLVMODEM_REF_FAR);
}

VOID ZOLVMODEM_CancelCurrentWait(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  ZOLVMODEM_TryToCompleteCurrent(state, ZOLVMODEM_ClearCurrentWait, Irp->CancelIrql, STATUS_CANCELLED,
                                 &state->CurrentWait, NULL, NULL, NULL, NULL, NULL, ZOLVMODEM_REF_CANCEL);
}

// The one entry for raising events; DISPATCH_LEVEL or below, with or without the cancel lock.
ULONG ZOLVMODEM_SignalEvents(PZOLVMODEM_SERIAL_STATE State, ULONG Events, BOOLEAN CancelLockHeld) {
  Events &= State->WaitMask;
  if (Events == 0) return 0;
  KIRQL irql = PASSIVE_LEVEL;
  if (!CancelLockHeld) IoAcquireCancelSpinLock(&irql);
  // Events are added to those kept, so an armed wait receives them all in one word; with none
  // armed they stay for the next wait.
  State->PendingEvents |= Events;
  if (State->ArmedWaitOutput != NULL) {
    ULONG all = State->PendingEvents;
    State->PendingEvents = 0;
    QueueWaitCompletion(State, all);
  }
  if (!CancelLockHeld) IoReleaseCancelSpinLock(irql);
  return Events;
}
