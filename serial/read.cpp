// The read path: a read first takes what the receive ring holds; when that is not enough and its
// time-outs let it wait, it is handed to the receive side, which copies further data into it,
// while a total timer and an interval timer may end it early. The read state carries the reason
// a read ended between the racing agents; the reference bits decide who completes it.
#include "serial/zolvmodem.h"

static VOID LockControl(PZOLVMODEM_SERIAL_STATE State, PKIRQL Irql) { KeAcquireSpinLock(&State->ControlLock, Irql); }
static VOID UnlockControl(PZOLVMODEM_SERIAL_STATE State, KIRQL Irql) { KeReleaseSpinLock(&State->ControlLock, Irql); }

// Completes the current read from a timer, cancel or completion path. Cancel spin lock held.
static VOID FinishRead(PZOLVMODEM_SERIAL_STATE State, KIRQL Irql, NTSTATUS Status, ZOLVMODEM_SYNC_ROUTINE Sync,
                       ULONG Drop) {
  ZOLVMODEM_TryToCompleteCurrent(State, Sync, Irql, Status, &State->CurrentRead, &State->ReadQueue,
                                 &State->ReadIntervalTimer, &State->ReadTotalTimer, ZOLVMODEM_StartRead,
                                 ZOLVMODEM_GetNextIrp, Drop);
}

NTSTATUS ZOLVMODEM_DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  NTSTATUS status;
  if (ZOLVMODEM_FinishAtDispatch(DeviceObject, Irp, IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length,
                                 &status)) {
    return status;
  }
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  return ZOLVMODEM_StartOrQueue(state, Irp, &state->ReadQueue, &state->CurrentRead, ZOLVMODEM_StartRead);
}

// Copies what the ring holds into the current read, committing each piece only when no purge
// moved the read pointer meanwhile. Any IRQL up to DISPATCH_LEVEL; no lock held.
ULONG ZOLVMODEM_CopyFromRing(PZOLVMODEM_SERIAL_STATE State) {
  PIRP irp = State->CurrentRead;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PZOLVMODEM_RING_BUFFER ring = State->Ring;
  PUCHAR destination = (PUCHAR)irp->AssociatedIrp.SystemBuffer + (stack->Parameters.Read.Length - State->ReadRemaining);
  ULONG wanted = State->ReadRemaining;
  ULONG copied = 0;
  while (wanted > 0) {
    KIRQL irql;
    LockControl(State, &irql);
    PUCHAR read = ring->Read;
    PUCHAR write = ring->Write;
    UnlockControl(State, irql);
    if (read == write) break;
    ULONG n;
    PUCHAR newRead;
    if (write > read) {
      n = (ULONG)(write - read);
      if (n > wanted) n = wanted;
      newRead = read + n;
    } else {
      n = (ULONG)(ring->End - read);
      if (n <= wanted) {
        newRead = ring->Base;
      } else {
        n = wanted;
        newRead = read + n;
      }
    }
    RtlCopyMemory(destination, read, n);
    LockControl(State, &irql);
    if (ring->Read == read) {
      ring->Read = newRead;
      destination += n;
      wanted -= n;
      copied += n;
    }
    UnlockControl(State, irql);
  }
  State->ReadRemaining -= copied;
  irp->IoStatus.Information += copied;
  return copied;
}

// The time-out plan of one read.
typedef struct _READ_PLAN {
  BOOLEAN Interval;
  BOOLEAN Total;
  BOOLEAN AtOnce;
  BOOLEAN OnAnyByte;
  BOOLEAN OneByte;
  LARGE_INTEGER TotalTime;
} READ_PLAN;

static VOID PlanRead(PZOLVMODEM_SERIAL_STATE State, READ_PLAN *Plan) {
  KIRQL irql;
  LockControl(State, &irql);
  SERIAL_TIMEOUTS t = State->Timeouts;
  UnlockControl(State, irql);
  RtlZeroMemory(Plan, sizeof(*Plan));
  ULONG multiplier = t.ReadTotalTimeoutMultiplier;
  ULONG constant = t.ReadTotalTimeoutConstant;
  if (t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXULONG) {
    Plan->Interval = TRUE;
    State->IntervalTime = (LONGLONG)t.ReadIntervalTimeout * 10000;
    State->IntervalInUse = State->IntervalTime >= State->CutOverInterval ? &State->LongInterval : &State->ShortInterval;
  }
  if (t.ReadIntervalTimeout == MAXULONG) {
    if (constant == 0 && multiplier == 0) {
      Plan->AtOnce = TRUE;
    } else if (constant == MAXULONG) {
      // No timer and no early return: the read waits until it is full.
    } else if (multiplier != MAXULONG) {
      Plan->Total = TRUE;
      Plan->OnAnyByte = TRUE;
    } else {
      Plan->Total = TRUE;
      Plan->OnAnyByte = TRUE;
      Plan->OneByte = TRUE;
      multiplier = 0;
    }
  } else if (multiplier != 0 || constant != 0) {
    Plan->Total = TRUE;
  }
  if (Plan->Total) {
    LONGLONG ms = (LONGLONG)State->ReadRemaining * multiplier + constant;
    Plan->TotalTime.QuadPart = -ms * 10000;
  }
}

// Completes the current read at once with Status and makes the next one current.
static PIRP CompleteAndTakeNext(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, NTSTATUS Status, NTSTATUS *First,
                                BOOLEAN *FirstDone) {
  Irp->IoStatus.Status = Status;
  if (!*FirstDone) *First = Status;
  *FirstDone = TRUE;
  PIRP next = NULL;
  ZOLVMODEM_GetNextIrp(State, &State->CurrentRead, &State->ReadQueue, &next, TRUE);
  return next;
}

// Start routine of the read queue: serves the current read and each next one it completes at
// once. Caller's IRQL (PASSIVE or DISPATCH_LEVEL); no lock held.
NTSTATUS ZOLVMODEM_StartRead(PZOLVMODEM_SERIAL_STATE State) {
  PDEVICE_OBJECT device = State->DeviceObject;
  PCZOLVMODEM_PERSONALITY personality = State->Personality;
  NTSTATUS first = STATUS_PENDING;
  BOOLEAN firstDone = FALSE;
  PIRP irp = State->CurrentRead;
  while (irp != NULL) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    State->ReadRemaining = stack->Parameters.Read.Length;
    READ_PLAN plan;
    PlanRead(State, &plan);
    KIRQL irql, cancelIrql;
    LockControl(State, &irql);
    State->DataArrived = FALSE;
    UnlockControl(State, irql);
    ZOLVMODEM_CopyFromRing(State);

    if (plan.AtOnce || State->ReadRemaining == 0 || (plan.OnAnyByte && irp->IoStatus.Information != 0)) {
      IoAcquireCancelSpinLock(&cancelIrql);
      BOOLEAN inFlight = State->TransferInFlight;
      IoReleaseCancelSpinLock(cancelIrql);
      LockControl(State, &irql);
      ULONG used = ZOLVMODEM_RingUsed(State);
      UnlockControl(State, irql);
      BOOLEAN restart = FALSE;
      if (!inFlight && personality != NULL && personality->RoomCheck != NULL) {
        restart = personality->RoomCheck(device, used) == STATUS_SUCCESS;
      }
      ULONG events = 0;
      if (used >= State->Rx80FullMark) events |= SERIAL_EV_RX80FULL;
      if ((State->WaitMask & SERIAL_EV_RXFLAG) != 0 && State->EventCharCount != 0) {
        if (used != 0) {
          InterlockedDecrement(&State->EventCharCount);
          events |= SERIAL_EV_RXFLAG;
        } else {
          InterlockedExchange(&State->EventCharCount, 0);
        }
      }
      if (events != 0) ZOLVMODEM_SignalEvents(State, events, FALSE);
      if (restart && personality->RestartReceive != NULL) personality->RestartReceive(device);
      irp = CompleteAndTakeNext(State, irp, STATUS_SUCCESS, &first, &firstDone);
      continue;
    }

    // The read waits for data.
    LockControl(State, &irql);
    State->ReadRefs = 0;
    UnlockControl(State, irql);
    IoAcquireCancelSpinLock(&cancelIrql);
    if (irp->Cancel || State->Extension->Gone) {
      NTSTATUS status = irp->Cancel ? STATUS_CANCELLED : STATUS_DELETE_PENDING;
      IoReleaseCancelSpinLock(cancelIrql);
      irp->IoStatus.Information = 0;
      irp = CompleteAndTakeNext(State, irp, status, &first, &firstDone);
      continue;
    }
    LockControl(State, &irql);
    if (plan.OneByte) {
      State->ReadRemaining = 1;
      stack->Parameters.Read.Length = 1;
    }
    State->IntervalCharCount = 0;
    State->ReadWaitingForData = TRUE;
    State->ReadState = (LONG)irp->IoStatus.Information;
    State->ReadRefs = ZOLVMODEM_REF_FAR | ZOLVMODEM_REF_CANCEL;
    (VOID)IoSetCancelRoutine(irp, ZOLVMODEM_CancelCurrentRead);
    if (plan.Total) {
      State->ReadRefs |= ZOLVMODEM_REF_TOTAL;
      KeSetTimer(&State->ReadTotalTimer, plan.TotalTime, &State->ReadTotalDpc);
    }
    if (plan.Interval) {
      State->ReadRefs |= ZOLVMODEM_REF_INTERVAL;
      KeQuerySystemTime(&State->LastReadTime);
      KeSetTimer(&State->ReadIntervalTimer, *State->IntervalInUse, &State->ReadIntervalDpc);
    }
    IoMarkIrpPending(irp);
    BOOLEAN dataArrived = State->DataArrived;
    BOOLEAN inFlight = State->TransferInFlight;
    if (dataArrived) State->ReadWaitingForData = FALSE;
    UnlockControl(State, irql);
    IoReleaseCancelSpinLock(cancelIrql);

    if (!inFlight && personality != NULL && personality->RoomCheck != NULL &&
        personality->RoomCheck(device, 0) == STATUS_SUCCESS && personality->RestartReceive != NULL) {
      personality->RestartReceive(device);
    }
    if (dataArrived) {
      // Data came while the read was handed over: the read still holds its far-side bit.
      ZOLVMODEM_CopyFromRing(State);
      ZOLVMODEM_ReturnReadToRx(State);
    }
    if (!firstDone) first = STATUS_PENDING;
    break;
  }
  return first;
}

// After a copy into the current read by a path that held its far-side bit with "waiting for
// data" clear (the receive side, or the hand-over that found data already there): a full read
// is completed, one still wanting bytes is handed back, and one cancelled or timed out
// meanwhile (whose grab found it not waiting) is ended here. No lock held.
VOID ZOLVMODEM_ReturnReadToRx(PZOLVMODEM_SERIAL_STATE State) {
  KIRQL cancelIrql, irql;
  IoAcquireCancelSpinLock(&cancelIrql);
  PIRP irp = State->CurrentRead;
  if (irp != NULL && (irp->Cancel || State->ReadState < 0)) {
    NTSTATUS status = State->ReadState == ZOLVMODEM_READ_TOTAL_TIMEOUT ? STATUS_TIMEOUT : STATUS_CANCELLED;
    FinishRead(State, cancelIrql, status, NULL, ZOLVMODEM_REF_FAR);
    return;
  }
  LockControl(State, &irql);
  BOOLEAN full = State->ReadRemaining == 0;
  if (!full) State->ReadWaitingForData = TRUE;
  UnlockControl(State, irql);
  IoReleaseCancelSpinLock(cancelIrql);
  if (full) KeInsertQueueDpc(&State->CompleteReadDpc, NULL, NULL);
}

// Synchronisation routine: takes the read back from the receive side. Sync spin lock held.
BOOLEAN ZOLVMODEM_GrabReadFromRx(PVOID Context) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Context;
  KIRQL irql;
  LockControl(state, &irql);
  if (state->ReadWaitingForData) {
    state->ReadWaitingForData = FALSE;
    state->ReadRefs &= ~ZOLVMODEM_REF_FAR;
  }
  UnlockControl(state, irql);
  return FALSE;
}

VOID ZOLVMODEM_CompleteReadDpc(PKDPC Dpc, PVOID State, PVOID Argument1, PVOID Argument2) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)State;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  state->ReadState = ZOLVMODEM_READ_COMPLETED;
  FinishRead(state, irql, STATUS_SUCCESS, NULL, ZOLVMODEM_REF_FAR);
}

VOID ZOLVMODEM_CancelCurrentRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  state->ReadState = ZOLVMODEM_READ_CANCELLED;
  FinishRead(state, Irp->CancelIrql, STATUS_CANCELLED, ZOLVMODEM_GrabReadFromRx, ZOLVMODEM_REF_CANCEL);
}

VOID ZOLVMODEM_ReadTotalTimeoutDpc(PKDPC Dpc, PVOID State, PVOID Argument1, PVOID Argument2) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)State;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  state->ReadState = ZOLVMODEM_READ_TOTAL_TIMEOUT;
  FinishRead(state, irql, STATUS_TIMEOUT, ZOLVMODEM_GrabReadFromRx, ZOLVMODEM_REF_TOTAL);
}

VOID ZOLVMODEM_ReadIntervalTimeoutDpc(PKDPC Dpc, PVOID State, PVOID Argument1, PVOID Argument2) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)State;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  switch (state->ReadState) {
    case ZOLVMODEM_READ_TOTAL_TIMEOUT:
      FinishRead(state, irql, STATUS_TIMEOUT, ZOLVMODEM_GrabReadFromRx, ZOLVMODEM_REF_INTERVAL);
      return;
    case ZOLVMODEM_READ_COMPLETED:
      FinishRead(state, irql, STATUS_SUCCESS, ZOLVMODEM_GrabReadFromRx, ZOLVMODEM_REF_INTERVAL);
      return;
    case ZOLVMODEM_READ_CANCELLED:
      FinishRead(state, irql, STATUS_CANCELLED, ZOLVMODEM_GrabReadFromRx, ZOLVMODEM_REF_INTERVAL);
      return;
    default:
      break;
  }
  if (state->Extension->Gone) {
    state->ReadState = ZOLVMODEM_READ_CANCELLED;
    FinishRead(state, irql, STATUS_CANCELLED, ZOLVMODEM_GrabReadFromRx, ZOLVMODEM_REF_INTERVAL);
    return;
  }
  if (state->ReadState == ZOLVMODEM_READ_INTERVAL_ABANDONED) {
    IoReleaseCancelSpinLock(irql);
    return;
  }
  if ((state->EnableSurpriseRemovalHeuristics & 8) != 0) {
    state->ReadState = ZOLVMODEM_READ_CANCELLED;
    FinishRead(state, irql, STATUS_DELETE_PENDING, ZOLVMODEM_GrabReadFromRx, ZOLVMODEM_REF_INTERVAL);
    return;
  }
  LONG count = InterlockedExchange(&state->IntervalCharCount, 0);
  if (count != 0) {
    state->ReadState = count;
    KeQuerySystemTime(&state->LastReadTime);
  } else if (state->ReadState != 0) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    if (now.QuadPart - state->LastReadTime.QuadPart >= state->IntervalTime) {
      // Marked timed out, so a receive side that holds the read meanwhile ends it too.
      state->ReadState = ZOLVMODEM_READ_TOTAL_TIMEOUT;
      FinishRead(state, irql, STATUS_TIMEOUT, ZOLVMODEM_GrabReadFromRx, ZOLVMODEM_REF_INTERVAL);
      return;
    }
  }
  KeSetTimer(&state->ReadIntervalTimer, *state->IntervalInUse, &state->ReadIntervalDpc);
  IoReleaseCancelSpinLock(irql);
}
