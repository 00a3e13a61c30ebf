// The write path: the write request itself goes down to the OUT pipe, one transfer after
// another (each at most the pipe's largest transfer), then a zero-length packet when the last
// transfer filled whole packets and the port asks for one; its completion routine sends the
// next transfer or hands the request to a DPC that completes it. A write total timer cancels a
// slow write at the lower device; a stall resets the OUT pipe once and ends the write with its
// error. Flushes ride the same queue and complete when the writes before them have.
#include "serial/zolvmodem.h"

// In this code the control lock is taken inside the cancel spin lock, so code that holds it must
// not go on to take the cancel lock.
static VOID LockControl(PZOLVMODEM_SERIAL_STATE State, PKIRQL Irql) { KeAcquireSpinLock(&State->ControlLock, Irql); }
static VOID UnlockControl(PZOLVMODEM_SERIAL_STATE State, KIRQL Irql) { KeReleaseSpinLock(&State->ControlLock, Irql); }

// The write queue carries flushes too. Parameters.Write has a meaning for a write alone, so
// callers test this before they read a length.
static BOOLEAN IsWrite(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_WRITE; }

NTSTATUS ZOLVMODEM_DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  NTSTATUS status;
  // TRUE means the request needs no queueing: the status stored here is passed on and the IRP is
  // not touched again.
  if (ZOLVMODEM_FinishAtDispatch(DeviceObject, Irp, IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length,
                                 &status)) {
    return status;
  }
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  return ZOLVMODEM_StartOrQueue(state, Irp, &state->WriteQueue, &state->CurrentWrite, ZOLVMODEM_StartWrite);
}

NTSTATUS ZOLVMODEM_DispatchFlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  Irp->IoStatus.Information = 0;
  // Only STATUS_CANCELLED from the check ends the dispatch here, and the IRP must not be touched
  // after it. Other results go on to the queue.
  if (ZOLVMODEM_CompleteIfError(NULL, DeviceObject, Irp) == STATUS_CANCELLED) return STATUS_CANCELLED;
  // Without a serial state there is no write queue to wait for, so the flush succeeds at once.
  if (state == NULL) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  return ZOLVMODEM_StartOrQueue(state, Irp, &state->WriteQueue, &state->CurrentWrite, ZOLVMODEM_StartFlush);
}

// Runs when a flush finds the queue idle, so no write is ahead of it. GetNextWrite skips further
// flushes, so whatever it hands back is a write and StartWrite can take it.
NTSTATUS ZOLVMODEM_StartFlush(PZOLVMODEM_SERIAL_STATE State) {
  // The status has to be in place before GetNextWrite, which is told to complete the current
  // request with it.
  State->CurrentWrite->IoStatus.Status = STATUS_SUCCESS;
  PIRP next = NULL;
  ZOLVMODEM_GetNextWrite(State, &State->CurrentWrite, &State->WriteQueue, &next, TRUE);
  if (next != NULL) ZOLVMODEM_StartWrite(State);
  return STATUS_SUCCESS;
}

// Sends the current write; entered with the cancel spin lock held (at Irql), releases it.
static NTSTATUS SendCurrentWrite(PZOLVMODEM_SERIAL_STATE State, KIRQL Irql) {
  PIRP irp = State->CurrentWrite;
  // The remaining count falls with each transfer while CurrentWriteLength keeps the full length.
  // The start of the data stays in the IRP, so ContinueWrite can work out the total sent from
  // WritePointer.
  State->CurrentWriteLength = State->WriteRemaining = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  State->WritePointer = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
  KIRQL c;
  LockControl(State, &c);
  // The bit stands for the lower device's hold and must be set before the IRP goes down, because
  // CompleteWriteDpc drops it and may be queued before IoCallDriver returns.
  State->WriteRefs |= ZOLVMODEM_REF_FAR;
  UnlockControl(State, c);
  // Arms one transmit-empty event; CheckTxEmpty disarms it when the queue has drained.
  State->TxEmptyArmed = TRUE;
  // Released before the transfer is built and sent: the lower driver may need the cancel lock
  // itself, and it is not recursive.
  IoReleaseCancelSpinLock(Irql);
  NTSTATUS status =
      ZOLVMODEM_BuildBulkOutTransfer(State->DeviceObject, irp, State->TransmitUrb, State->WritePointer, State->WriteRemaining);
  if (!NT_SUCCESS(status)) {
    // The builder refused: nothing went down, and the DPC ends the write with that status.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    KeInsertQueueDpc(&State->CompleteWriteDpc, NULL, NULL);
    return STATUS_PENDING;
  }
  // The return value is not needed, as the outcome arrives in WriteTransferComplete. The IRP may
  // already be on its way to completion here, so it is not touched again.
  IoCallDriver(State->Extension->LowerDeviceObject, irp);
  return STATUS_PENDING;
}

// Start routine of the write queue. Caller's IRQL; no lock held.
NTSTATUS ZOLVMODEM_StartWrite(PZOLVMODEM_SERIAL_STATE State) {
  // The loop may reject several requests before one is sent. The caller wants the status of the
  // request it started with, so the first result is kept and later ones do not replace it.
  NTSTATUS first = STATUS_PENDING;
  BOOLEAN firstDone = FALSE;
  PIRP irp = State->CurrentWrite;
  while (irp != NULL) {
    KIRQL irql;
    LockControl(State, &irql);
    // Copied whole under the lock, so that multiplier and constant come from the same setting. A
    // later change takes effect with the next write.
    SERIAL_TIMEOUTS t = State->Timeouts;
    // Nobody holds the new request yet; the timer and the lower device add their bits below.
    State->WriteRefs = 0;
    UnlockControl(State, irql);
    LARGE_INTEGER total;
    total.QuadPart = 0;
    if (t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0) {
      ULONG length = IsWrite(irp) ? IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length : 1;
      // With 100 bytes, a multiplier of 2 and a constant of 50 this gives 250 ms, stored as
      // -2500000 units of 100 ns; a negative due time is relative. The cast keeps a long write
      // from overflowing 32 bits. A result of 0 sets no timer.
      LONGLONG ms = (LONGLONG)length * t.WriteTotalTimeoutMultiplier + t.WriteTotalTimeoutConstant;
      total.QuadPart = -ms * 10000;
    }
    KIRQL cancelIrql;
    // IoCancelIrp sets the Cancel flag under this lock, so the flag cannot change between the test
    // below and the release in SendCurrentWrite.
    IoAcquireCancelSpinLock(&cancelIrql);
    NTSTATUS status = STATUS_SUCCESS;
    PZOLVUSB_DEVICE_EXTENSION ext = State->Extension;
    PCZOLVMODEM_PERSONALITY p = State->Personality;
    // The order decides the status: a cancelled request reports that even when the device is gone.
    // A missing OUT pipe is accepted if the personality has its own transmit builder.
    if (irp->Cancel) {
      status = STATUS_CANCELLED;
    } else if (ext->Gone) {
      status = STATUS_DELETE_PENDING;
    } else if (ext->NotStarted || (State->OutPipe == NULL && (p == NULL || p->TransmitBuilder == NULL))) {
      status = STATUS_CANCELLED;
    }
    if (status != STATUS_SUCCESS) {
      // GetNextWrite takes the cancel lock itself, so it must be free before the rejected request
      // is completed.
      IoReleaseCancelSpinLock(cancelIrql);
      irp->IoStatus.Status = status;
      irp->IoStatus.Information = 0;
      if (!firstDone) first = status;
      firstDone = TRUE;
      PIRP next = NULL;
      ZOLVMODEM_GetNextWrite(State, &State->CurrentWrite, &State->WriteQueue, &next, TRUE);
      irp = next;
      continue;
    }
    // Marked before the IRP is sent, since SendCurrentWrite returns STATUS_PENDING on both of its
    // paths.
    IoMarkIrpPending(irp);
    if (total.QuadPart != 0) {
      LockControl(State, &irql);
      // Set before the timer starts, because WriteTimeoutDpc drops this bit.
      State->WriteRefs |= ZOLVMODEM_REF_TOTAL;
      UnlockControl(State, irql);
      KeSetTimer(&State->WriteTotalTimer, total, &State->WriteTimeoutDpc);
    }
    // The timer may already have expired, but its DPC waits for the cancel lock held here. The
    // reset therefore clears the mark of an earlier write and cannot wipe out one meant for this
    // write.
    State->WriteTimedOut = FALSE;
    State->ZeroLengthPending = FALSE;
    NTSTATUS sent = SendCurrentWrite(State, cancelIrql);
    if (!firstDone) first = sent;
    firstDone = TRUE;
    break;
  }
  return first;
}

// Get-next routine of the write queue: flushes that become current are completed at once.
VOID ZOLVMODEM_GetNextWrite(PZOLVMODEM_SERIAL_STATE State, PIRP *Current, PLIST_ENTRY Queue, PIRP *Next,
                            BOOLEAN CompleteCurrent) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // The whole length is taken off however many bytes went. It has to be read now, as the IRP may
  // be completed and gone after GetNextIrp.
  if (*Current != NULL && IsWrite(*Current)) {
    State->TotalCharsQueued -= IoGetCurrentIrpStackLocation(*Current)->Parameters.Write.Length;
  }
  IoReleaseCancelSpinLock(irql);
  ZOLVMODEM_GetNextIrp(State, Current, Queue, Next, CompleteCurrent);
  // Every write ahead of this flush has left the queue, so the flush is done. The loop handles
  // several flushes in a row and stops at a write or at the end of the queue.
  while (*Next != NULL && !IsWrite(*Next)) {
    (*Next)->IoStatus.Status = STATUS_SUCCESS;
    ZOLVMODEM_GetNextIrp(State, Current, Queue, Next, TRUE);
  }
  // Nothing is left to send, so this may be the moment for the transmit-empty event. The sync lock
  // is taken inside the cancel lock.
  if (*Next == NULL) {
    IoAcquireCancelSpinLock(&irql);
    ZOLVUSB_CallUnderSpinLock(&State->SyncLock, ZOLVMODEM_CheckTxEmpty, State);
    IoReleaseCancelSpinLock(irql);
  }
}

// Sync spin lock held (and the cancel spin lock).
BOOLEAN ZOLVMODEM_CheckTxEmpty(PVOID Context) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Context;
  // The event needs a mask that asks for it, something sent since the last check, no immediate
  // character outstanding, and neither a current nor a waiting request.
  if ((state->WaitMask & SERIAL_EV_TXEMPTY) != 0 && state->TxEmptyArmed && state->ImmediateCharCount == 0 &&
      state->CurrentWrite == NULL && IsListEmpty(&state->WriteQueue)) {
    ZOLVMODEM_SignalEvents(state, SERIAL_EV_TXEMPTY, TRUE);
  }
  // Disarmed even if no event was raised, so a mask set later does not report an emptying that is
  // already past.
  state->TxEmptyArmed = FALSE;
  return FALSE;
}

static VOID FillBulkOutHeader(PZOLVMODEM_SERIAL_STATE State, PURB Urb) {
  RtlZeroMemory(Urb, 128);
  // Without an OUT pipe the URB stays all zero, and a personality's builder has to fill in the
  // rest.
  if (State->OutPipe == NULL) return;
  Urb->UrbHeader.Length = 128;
  Urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  Urb->UrbBulkOrInterruptTransfer.PipeHandle = State->OutPipe->PipeHandle;
  Urb->UrbBulkOrInterruptTransfer.TransferFlags = 0;
}

// Prepares one transfer without sending it; the caller calls IoCallDriver. A personality's builder
// goes first, then padding, then the plain path. A plain write of 10000 bytes with a limit of 4096
// goes as 4096, 4096 and 1808, ContinueWrite calling here again for the second and third.
NTSTATUS ZOLVMODEM_BuildBulkOutTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, PURB Urb, PUCHAR Data, ULONG Length) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PCZOLVMODEM_PERSONALITY p = state->Personality;
  FillBulkOutHeader(state, Urb);
  if (state->OutPipe == NULL && (p == NULL || p->TransmitBuilder == NULL)) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = STATUS_SUCCESS;
  if (p != NULL && p->TransmitBuilder != NULL) {
    status = p->TransmitBuilder(state, Irp, Urb, Data, Length);
  } else if (state->PaddingOn != 0) {
    status = ZOLVMODEM_BuildPaddedTransmit(state, Irp, Urb, Data, Length);
  } else {
    PUSBD_PIPE_INFORMATION pipe = state->OutPipe;
    ULONG chunk = ZOLVMODEM_TransferLimit(pipe);
    if (chunk > Length) chunk = Length;
    Urb->UrbBulkOrInterruptTransfer.TransferBuffer = Data;
    Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = chunk;
    // Pipe binding refuses a packet size of 0.
    if (chunk == state->WriteRemaining && chunk % pipe->MaximumPacketSize == 0) {
      // With 64-byte packets, a last transfer of 128 bytes has no short packet to mark its end.
      // Bit 2 on NT asks for an empty packet afterwards. Otherwise bit 1 sends 127 bytes, and the
      // last byte follows as a short transfer. The test for more than 1 keeps the length from
      // wrapping at 0 or becoming 0 at 1.
      if ((state->EnableWriteHeuristics & 2) != 0 && ZOLVMODEM_IsNt(state->Extension)) {
        state->ZeroLengthPending = TRUE;
      } else if ((state->EnableWriteHeuristics & 1) != 0 && chunk > 1) {
        Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = chunk - 1;
      }
    }
  }
  if (NT_SUCCESS(status)) {
    // The next stack location is used up by each trip down, so it is filled again for every
    // transfer.
    ZOLVMODEM_SetUrbRequest(Irp, state->Extension->LowerDeviceObject, Urb, ZOLVMODEM_WriteTransferComplete, state);
  }
  return status;
}

// The plain path needs no further step, because the zeroed URB already has a null buffer and
// length 0. Builders are told of the empty packet by null data and length 0.
NTSTATUS ZOLVMODEM_BuildZeroLengthPacket(PDEVICE_OBJECT DeviceObject, PIRP Irp, PURB Urb) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PCZOLVMODEM_PERSONALITY p = state->Personality;
  FillBulkOutHeader(state, Urb);
  NTSTATUS status = STATUS_SUCCESS;
  if (p != NULL && p->TransmitBuilder != NULL) {
    status = p->TransmitBuilder(state, Irp, Urb, NULL, 0);
  } else if (state->PaddingOn != 0) {
    status = ZOLVMODEM_BuildPaddedTransmit(state, Irp, Urb, NULL, 0);
  }
  // Cleared whether or not the build succeeded, so that ContinueWrite does not ask for the same
  // empty packet again.
  state->ZeroLengthPending = FALSE;
  if (NT_SUCCESS(status)) {
    ZOLVMODEM_SetUrbRequest(Irp, state->Extension->LowerDeviceObject, Urb, ZOLVMODEM_WriteTransferComplete, state);
  }
  return status;
}

// Turns data into padded groups in the port's own buffer. Five bytes become two groups of four and
// one of three: 11 bytes produced, 5 consumed. With a limit of 8192 a transfer carries at most
// 2048 pairs, so of 4097 bytes the last one waits for the next transfer.
NTSTATUS ZOLVMODEM_BuildPaddedTransmit(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb, PUCHAR Data, ULONG Length) {
  ULONG limit = ZOLVMODEM_TransferLimit(State->OutPipe);
  if (limit > ZOLVMODEM_PADDING_BUFFER_SIZE) limit = ZOLVMODEM_PADDING_BUFFER_SIZE;
  PUCHAR out = State->PaddingBuffer;
  ULONG produced = 0, consumed = 0;
  if (out != NULL) {
    // Groups of pad, pad and two data bytes while whole groups fit, then a last odd byte as a
    // group of three. The pad byte is read once: stores into the buffer could alias the state.
    UCHAR pad = State->PadByte;
    ULONG pairs = Length / 2;
    if (pairs > limit / 4) pairs = limit / 4;
    for (ULONG i = 0; i < pairs; i++) {
      out[4 * i] = pad;
      out[4 * i + 1] = pad;
      out[4 * i + 2] = Data[2 * i];
      out[4 * i + 3] = Data[2 * i + 1];
    }
    produced = 4 * pairs;
    consumed = 2 * pairs;
    // An odd byte is added only when it is the last one of the write and its three bytes still
    // fit.
    if (Length - consumed == 1 && produced + 3 <= limit) {
      out[produced++] = pad;
      out[produced++] = pad;
      out[produced++] = Data[consumed++];
    }
  }
  // ContinueWrite needs both counts to turn the padded bytes that went back into data bytes.
  State->ConsumedLength = consumed;
  State->PaddedLength = produced;
  Urb->UrbBulkOrInterruptTransfer.TransferBuffer = out;
  Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = produced;
  // The test looks at the padded length of this transfer and not at what remains, so an empty
  // packet may also go between two transfers of one write.
  if (!State->ZeroLengthPending && (State->EnableWriteHeuristics & 2) != 0 && ZOLVMODEM_IsNt(State->Extension) &&
      produced != 0 && produced % State->OutPipe->MaximumPacketSize == 0) {
    State->ZeroLengthPending = TRUE;
  }
  return STATUS_SUCCESS;
}

// Resets the OUT pipe; *Started tells whether its completion routine will run (or ran). A reset
// for a transfer of the port's own (`Own`: the start, an AT command, an immediate character)
// does not continue a program's write when it ends; the mark is set only by the reset that runs.
static NTSTATUS ResetOutPipe(PZOLVUSB_DEVICE_EXTENSION Ext, BOOLEAN Own, PBOOLEAN Started) {
  *Started = FALSE;
  PZOLVMODEM_SERIAL_STATE state = Ext != NULL ? (PZOLVMODEM_SERIAL_STATE)Ext->ClientState : NULL;
  if (state == NULL || state->OutPipe == NULL) return STATUS_INVALID_PARAMETER;
  // The reset has one IRP and one URB. Only the caller that raises the count from 0 may use them;
  // others take their increment back and leave.
  if (InterlockedIncrement(&state->OutResetInProgress) > 1) {
    InterlockedDecrement(&state->OutResetInProgress);
    return STATUS_UNSUCCESSFUL;
  }
  *Started = TRUE;
  state->OutResetByStart = Own;
  PIRP irp = state->OutResetIrp;
  ZOLVMODEM_PreparePipeRequest(Ext, irp, state->OutResetUrb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                               state->OutPipe->PipeHandle, ZOLVMODEM_ResetBulkOutPipeDone, Ext);
  // Below DISPATCH_LEVEL the request goes down directly. At DISPATCH_LEVEL a work item sends it,
  // and the reference keeps the device object alive until ResetBulkOutPipeDone drops it.
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) return IoCallDriver(Ext->LowerDeviceObject, irp);
  NTSTATUS status = ObReferenceObjectByPointer(state->DeviceObject, 0, NULL, KernelMode);
  if (NT_SUCCESS(status)) {
    InterlockedIncrement(&state->OutResetObjectRefs);
    if (ZOLVMODEM_SendDeferred(state->DeviceObject, irp)) return STATUS_PENDING;
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  // The reset could not be sent, so its completion routine is called by hand. It frees the count,
  // drops a reference if one was taken and lets a waiting write end.
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  ZOLVMODEM_ResetBulkOutPipeDone(state->DeviceObject, irp, Ext);
  return STATUS_PENDING;
}

// Counts as the port's own reset, so its completion leaves the current write alone.
NTSTATUS ZOLVMODEM_ResetBulkOutPipe(PZOLVUSB_DEVICE_EXTENSION Extension) {
  BOOLEAN started;
  return ResetOutPipe(Extension, TRUE, &started);
}

VOID ZOLVMODEM_ResetOutPipeAfterOwnTransfer(PZOLVMODEM_SERIAL_STATE State, NTSTATUS Status, ULONG UsbdStatus) {
  // A running reset already does the work, so none is added.
  if (NT_SUCCESS(Status) || State->OutPipe == NULL || State->OutResetInProgress != 0) return;
  // Wider than ZOLVMODEM_IsStall: 0x80000004 passes by its low bits, and any status with both top
  // bits set passes too.
  if ((UsbdStatus & 0xC0000000u) == 0xC0000000u || ZOLVMODEM_LowBitsAre(UsbdStatus, 4)) {
    ZOLVMODEM_ResetBulkOutPipe(State->Extension);
  }
}

// A stalled immediate character would leave the pipe halted for every later write; one that
// was cancelled or met a gone device leaves nothing to reset.
VOID ZOLVMODEM_ResetOutPipeAfterImmediateChar(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb) {
  NTSTATUS status = Irp->IoStatus.Status;
  if (Urb == NULL || status == STATUS_CANCELLED || status == STATUS_DEVICE_NOT_CONNECTED) return;
  ZOLVMODEM_ResetOutPipeAfterOwnTransfer(State, status, (ULONG)Urb->UrbHeader.Status);
}

NTSTATUS ZOLVMODEM_ResetBulkOutPipeDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVUSB_DEVICE_EXTENSION ext = (PZOLVUSB_DEVICE_EXTENSION)Context;
  PZOLVMODEM_SERIAL_STATE state = ext != NULL ? (PZOLVMODEM_SERIAL_STATE)ext->ClientState : NULL;
  if (state == NULL) return STATUS_MORE_PROCESSING_REQUIRED;
  if (state->OutResetByStart) {
    state->OutResetByStart = FALSE;
  } else if (state->CurrentWrite != NULL) {
    // The write still carries the error of the stalled transfer, so ContinueWrite counts what went
    // and ends it without sending more.
    ZOLVMODEM_ContinueWrite(state->DeviceObject, state->CurrentWrite, state);
  }
  InterlockedDecrement(&state->OutResetInProgress);
  if (state->OutResetObjectRefs != 0) {
    InterlockedDecrement(&state->OutResetObjectRefs);
    ObDereferenceObject(state->DeviceObject);
  }
  // The IRP belongs to the port and is used again, so the I/O manager must not finish it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// I/O completion of every write transfer. DISPATCH_LEVEL or below.
NTSTATUS ZOLVMODEM_WriteTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Context;
  // A completion for an IRP that is no longer current must not change the progress of another
  // write.
  if (Irp != state->CurrentWrite) return STATUS_MORE_PROCESSING_REQUIRED;
  ULONG usbd = (ULONG)state->TransmitUrb->UrbHeader.Status;
  state->LastBulkOutStatus = usbd;
  NTSTATUS status = Irp->IoStatus.Status;
  if (!NT_SUCCESS(status) && status != STATUS_CANCELLED && status != STATUS_DEVICE_DATA_ERROR &&
      status != STATUS_DEVICE_NOT_CONNECTED && ZOLVMODEM_IsStall(usbd) && state->OutPipe != NULL) {
    BOOLEAN started;
    // Once the reset has started, its completion may already have ended the write, so the IRP is
    // off limits on that path.
    ResetOutPipe(state->Extension, FALSE, &started);
    // A reset that did not start (another one runs) would never continue the write.
    if (started) return STATUS_MORE_PROCESSING_REQUIRED;
  }
  return ZOLVMODEM_ContinueWrite(state->DeviceObject, Irp, state);
}

NTSTATUS ZOLVMODEM_ContinueWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp, PZOLVMODEM_SERIAL_STATE State) {
  if (State == NULL || State->Extension == NULL) return STATUS_INVALID_PARAMETER;
  if (Irp != State->CurrentWrite) return STATUS_MORE_PROCESSING_REQUIRED;
  PURB urb = State->TransmitUrb;
  PCZOLVMODEM_PERSONALITY p = State->Personality;
  // The USB stack writes the number of bytes actually moved back into this field.
  ULONG *length = &urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  // A cancel that came from the total timer is reported as a timeout, not as a cancellation. If
  // the URB still reads as pending (top bits 01), its length is what was asked for, not what was
  // sent, and is counted as 0.
  if ((Irp->Cancel || Irp->IoStatus.Status == STATUS_CANCELLED) && State->WriteTimedOut) {
    Irp->IoStatus.Status = STATUS_TIMEOUT;
    if (((ULONG)urb->UrbHeader.Status >> 30) == 1 && *length != 0) *length = 0;
  }
  ULONG bytes;
  if (p != NULL && p->TransmitCounter != NULL) {
    p->TransmitCounter(State, Irp, urb);
    bytes = (ULONG)Irp->IoStatus.Information;
  } else if (State->PaddingOn != 0) {
    if (*length >= State->PaddedLength) {
      bytes = State->ConsumedLength;
    } else {
      // Data bytes among the padded bytes that did not go, scanned from the last one back.
      ULONG lost = 0, run = 0;
      // Five data bytes padded to 11, of which 8 went: the scan meets the odd data byte and then
      // two pads, so 1 is lost and 4 count. After two pads in a row, a third byte of that value
      // counts as data.
      for (ULONG i = State->PaddedLength; i > *length; i--) {
        UCHAR b = State->PaddingBuffer[i - 1];
        if (b == State->PadByte && run < 2) {
          run++;
        } else {
          lost++;
          run = 0;
        }
      }
      bytes = lost < State->ConsumedLength ? State->ConsumedLength - lost : 0;
    }
  } else {
    bytes = *length;
  }
  Irp->IoStatus.Information = bytes;
  State->LastBulkOutStatus = 0;
  // Keeps the subtraction below from wrapping if more bytes are reported than were left.
  if (bytes > State->WriteRemaining) bytes = State->WriteRemaining;
  State->WritePointer += bytes;
  InterlockedExchangeAdd((volatile LONG *)&State->Stats.TransmittedCount, (LONG)bytes);
  State->WriteRemaining -= bytes;
  // STATUS_TIMEOUT is also a success code to NT_SUCCESS, so a write that timed out after its last
  // byte had gone ends as a success.
  if (NT_SUCCESS(Irp->IoStatus.Status) && State->WriteRemaining == 0) Irp->IoStatus.Status = STATUS_SUCCESS;
  // Cancelled with the transfer done: nothing more goes down.
  if (Irp->Cancel && NT_SUCCESS(Irp->IoStatus.Status) && (State->WriteRemaining != 0 || State->ZeroLengthPending)) {
    Irp->IoStatus.Status = State->WriteTimedOut ? STATUS_TIMEOUT : STATUS_CANCELLED;
  }
  NTSTATUS status = Irp->IoStatus.Status;
  // STATUS_TIMEOUT passes NT_SUCCESS and has to be excluded by name, or a timed-out write would go
  // on sending. A pending empty packet goes before any remaining data.
  if (NT_SUCCESS(status) && status != STATUS_TIMEOUT && (State->WriteRemaining > 0 || State->ZeroLengthPending)) {
    NTSTATUS built = State->ZeroLengthPending
                         ? ZOLVMODEM_BuildZeroLengthPacket(State->DeviceObject, Irp, urb)
                         : ZOLVMODEM_BuildBulkOutTransfer(State->DeviceObject, Irp, urb, State->WritePointer,
                                                          State->WriteRemaining);
    if (NT_SUCCESS(built)) {
      IoCallDriver(State->Extension->LowerDeviceObject, Irp);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    Irp->IoStatus.Status = built;
  }
  // Replaces the count of the last transfer with the total of the write: 8192 if a write of 10000
  // bytes fails after two transfers of 4096.
  Irp->IoStatus.Information = (ULONG_PTR)(State->WritePointer - (PUCHAR)Irp->AssociatedIrp.SystemBuffer);
  KeInsertQueueDpc(&State->CompleteWriteDpc, NULL, NULL);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID ZOLVMODEM_CompleteWriteDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Context;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (state->CurrentWrite == NULL) {
    IoReleaseCancelSpinLock(irql);
    return;
  }
  // The lock is handed over with its IRQL and released by the callee. The total timer goes along,
  // as it may still be running for this write.
  ZOLVMODEM_TryToCompleteCurrent(state, NULL, irql, state->CurrentWrite->IoStatus.Status, &state->CurrentWrite,
                                 &state->WriteQueue, NULL, &state->WriteTotalTimer, ZOLVMODEM_StartWrite,
                                 ZOLVMODEM_GetNextWrite, ZOLVMODEM_REF_FAR);
}

// The write total timer fired. It keeps its own reference bit until the transfer at the lower
// device has been told to end, so the write cannot complete (and a next write take its place)
// under the cancel call.
VOID ZOLVMODEM_WriteTimeoutDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Context;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP irp = state->CurrentWrite;
  if (irp == NULL) {
    IoReleaseCancelSpinLock(irql);
    return;
  }
  // With no data left there is nothing to cut short, and the DPC just gives up its bit.
  if (state->WriteRemaining != 0) {
    // Set before the cancel, because the transfer may complete inside IoCancelIrp and
    // ContinueWrite reads the mark. The lock is dropped because IoCancelIrp takes it itself.
    state->WriteTimedOut = TRUE;
    IoReleaseCancelSpinLock(irql);
    IoCancelIrp(irp);
    IoAcquireCancelSpinLock(&irql);
  }
  ZOLVMODEM_TryToCompleteCurrent(state, NULL, irql, irp->IoStatus.Status, &state->CurrentWrite, &state->WriteQueue,
                                 NULL, NULL, ZOLVMODEM_StartWrite, ZOLVMODEM_GetNextWrite, ZOLVMODEM_REF_TOTAL);
}

NTSTATUS ZOLVMODEM_AbortBulkOutPipeDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVUSB_DEVICE_EXTENSION ext = (PZOLVUSB_DEVICE_EXTENSION)Context;
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)ext->ClientState;
  ExFreePool(state->AbortUrb);
  ExFreePool(state->AbortIrp);
  state->AbortUrb = NULL;
  state->AbortIrp = NULL;
  // Signalled last, after the memory is freed and the pointers cleared, since the waiter continues
  // from here. The IRP no longer exists, so the I/O manager must be told to leave it alone.
  KeSetEvent(&state->AbortEvent, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// PASSIVE_LEVEL.
NTSTATUS ZOLVMODEM_AbortBulkOutPipe(PZOLVUSB_DEVICE_EXTENSION Extension) {
  PZOLVMODEM_SERIAL_STATE state = Extension != NULL ? (PZOLVMODEM_SERIAL_STATE)Extension->ClientState : NULL;
  if (state == NULL || state->OutPipe == NULL) return STATUS_INVALID_PARAMETER;
  CCHAR stack = (CCHAR)(Extension->LowerDeviceObject->StackSize + 1);
  PIRP irp = (PIRP)ExAllocatePoolWithTag(NonPagedPool, IoSizeOfIrp(stack), ZOLVUSB_MAKE_TAG('I', 'r', 'p', ' '));
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, ZOLVMODEM_URB_BLOCK_SIZE, ZOLVUSB_POOL_TAG);
  // Either allocation may have failed alone, so the other one is given back.
  if (irp == NULL || urb == NULL) {
    if (irp != NULL) ExFreePool(irp);
    if (urb != NULL) ExFreePool(urb);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  state->AbortIrp = irp;
  state->AbortUrb = urb;
  ZOLVMODEM_PreparePipeRequest(Extension, irp, urb, URB_FUNCTION_ABORT_PIPE, state->OutPipe->PipeHandle,
                               ZOLVMODEM_AbortBulkOutPipeDone, Extension);
  // Cleared before the send; an abort that completes at once would otherwise have its signal wiped
  // out and the wait would not end.
  KeClearEvent(&state->AbortEvent);
  NTSTATUS status = IoCallDriver(Extension->LowerDeviceObject, irp);
  // Waits whatever IoCallDriver returned, as the completion routine runs in each case and frees
  // the IRP. The value returned is that of the call, so it can be STATUS_PENDING although the
  // abort has ended.
  KeWaitForSingleObject(&state->AbortEvent, Executive, KernelMode, FALSE, NULL);
  return status;
}
