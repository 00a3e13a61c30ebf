// The receive engine: one IN transfer at a time at the lower device, placed straight at the
// ring's write position when a whole packet fits there (else into a one-packet side buffer);
// each completion runs the personality's parser, inserts the bytes by the line discipline's
// rules, raises the receive events, serves a waiting read and resubmits while more than two
// packets fit. A fuller ring pauses reception until a read or a purge restarts it; a stall or
// transaction error makes the next transfer begin with a pipe reset.
//
// The flags of the engine (IN IRP at the lower device, kill in progress, transfer in flight,
// resynchronise, receive started, stopping, reset busy) change under the cancel spin lock; the
// ring pointers under the port's control lock.
#include "serial/zolvmodem.h"

static VOID LockControl(PZOLVMODEM_SERIAL_STATE State, PKIRQL Irql) { KeAcquireSpinLock(&State->ControlLock, Irql); }
static VOID UnlockControl(PZOLVMODEM_SERIAL_STATE State, KIRQL Irql) { KeReleaseSpinLock(&State->ControlLock, Irql); }

static VOID SetInFlight(PZOLVMODEM_SERIAL_STATE State, BOOLEAN Value) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  State->TransferInFlight = Value;
  IoReleaseCancelSpinLock(irql);
}

static VOID SetResynchronise(PZOLVMODEM_SERIAL_STATE State) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  State->Resynchronise = TRUE;
  IoReleaseCancelSpinLock(irql);
}

static PZOLVMODEM_SERIAL_STATE StateOf(PZOLVUSB_DEVICE_EXTENSION Ext) {
  return Ext != NULL ? (PZOLVMODEM_SERIAL_STATE)Ext->ClientState : NULL;
}

NTSTATUS ZOLVMODEM_BindBulkPipes(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVMODEM_SERIAL_STATE state = StateOf(ext);
  if (state == NULL) return STATUS_INVALID_PARAMETER;
  PCZOLVUSB_INTERFACE_DRIVER driver = (PCZOLVUSB_INTERFACE_DRIVER)ext->InterfaceDriver;
  ZOLVUSB_INTERFACE_INFO info;
  RtlZeroMemory(&info, sizeof(info));
  if (driver == NULL || driver->Query == NULL || !NT_SUCCESS(driver->Query(DeviceObject, &info))) {
    return STATUS_NO_SUCH_DEVICE;
  }
  if (info.InterfaceInformation == NULL || info.InPipe == NULL || info.OutPipe == NULL) return STATUS_NO_SUCH_DEVICE;
  // Every packet computation divides by the packet sizes, which come from the device.
  if (info.InPipe->MaximumPacketSize == 0 || info.OutPipe->MaximumPacketSize == 0) return STATUS_INVALID_PARAMETER;
  state->DataInterfaceNumber = info.InterfaceInformation->InterfaceNumber;
  state->InPipe = info.InPipe;
  state->OutPipe = info.OutPipe;
  return STATUS_SUCCESS;
}

NTSTATUS ZOLVMODEM_AllocReceivePacket(PDEVICE_OBJECT DeviceObject) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (state == NULL) return STATUS_INVALID_PARAMETER;
  if (state->SideBuffer != NULL) {
    ExFreePool(state->SideBuffer);
    state->SideBuffer = NULL;
  }
  if (state->InPipe == NULL || state->OutPipe == NULL) {
    NTSTATUS status = ZOLVMODEM_BindBulkPipes(DeviceObject);
    if (!NT_SUCCESS(status)) return status;
  }
  if (state->InPipe == NULL) return STATUS_SUCCESS;
  return ZOLVMODEM_AllocSideBuffer(state);
}

NTSTATUS ZOLVMODEM_AllocSideBuffer(PZOLVMODEM_SERIAL_STATE State) {
  ULONG size = State->InPipe->MaximumPacketSize;
  if (size == 0) return STATUS_INVALID_PARAMETER;
  PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, ZOLVUSB_POOL_TAG);
  if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(buffer, size);
  State->SideBuffer = buffer;
  return STATUS_SUCCESS;
}

// Claims the engine (transfer in flight) and submits the first transfer of a chain; does
// nothing when a chain runs or is being stopped, so the read path, a purge and an open never
// submit the one IN IRP twice.
static NTSTATUS ClaimAndStart(PZOLVUSB_DEVICE_EXTENSION Ext, BOOLEAN EvenIfStarted) {
  PZOLVMODEM_SERIAL_STATE state = StateOf(Ext);
  if (state == NULL) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (state->TransferInFlight || state->Stopping || state->KillInProgress || state->InPipe == NULL ||
      (state->ReceiveStarted && !EvenIfStarted)) {
    IoReleaseCancelSpinLock(irql);
    return STATUS_SUCCESS;
  }
  state->TransferInFlight = TRUE;
  IoReleaseCancelSpinLock(irql);
  KeClearEvent(&state->ReceiveIdleEvent);
  NTSTATUS status = ZOLVMODEM_StartRxUrb(Ext);
  if (NT_SUCCESS(status)) {
    IoAcquireCancelSpinLock(&irql);
    state->ReceiveStarted = TRUE;
    IoReleaseCancelSpinLock(irql);
  } else {
    KeSetEvent(&state->ReceiveIdleEvent, IO_NO_INCREMENT, FALSE);
  }
  return status;
}

NTSTATUS ZOLVMODEM_StartReceive(PDEVICE_OBJECT DeviceObject) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (state == NULL) return STATUS_INVALID_PARAMETER;
  if (state->InPipe == NULL) return STATUS_NO_SUCH_DEVICE;
  return ClaimAndStart(ZOLVUSB_Extension(DeviceObject), FALSE);
}

NTSTATUS ZOLVMODEM_CheckReceiveRoom(PDEVICE_OBJECT DeviceObject, ULONG BytesInUse) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVMODEM_SERIAL_STATE state = StateOf(ext);
  if (state == NULL) return STATUS_INVALID_PARAMETER;
  if (ext->Gone || state->InPipe == NULL) return STATUS_UNSUCCESSFUL;
  ULONG reserve = 2 * (ULONG)state->InPipe->MaximumPacketSize;
  // A ring of two packets or less never has room (the subtraction would wrap).
  if (state->RingSize <= reserve) return STATUS_UNSUCCESSFUL;
  return BytesInUse < state->RingSize - reserve ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS ZOLVMODEM_RestartReceive(PDEVICE_OBJECT DeviceObject) {
  return ClaimAndStart(ZOLVUSB_Extension(DeviceObject), TRUE);
}

// Builds and submits the next IN transfer. Transfer in flight is set here; it is cleared again
// here only when nothing went down (the completion path clears it otherwise).
NTSTATUS ZOLVMODEM_StartRxUrb(PZOLVUSB_DEVICE_EXTENSION Extension) {
  PZOLVMODEM_SERIAL_STATE state = StateOf(Extension);
  if (state == NULL || state->InPipe == NULL) return STATUS_NO_SUCH_DEVICE;
  PUSBD_PIPE_INFORMATION pipe = state->InPipe;
  PURB urb = state->RxUrb;
  RtlZeroMemory(urb, 128);
  urb->UrbHeader.Length = 128;
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe->PipeHandle;
  urb->UrbBulkOrInterruptTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  urb->UrbBulkOrInterruptTransfer.UrbLink = NULL;
  PCZOLVMODEM_PERSONALITY p = state->Personality;
  ULONG mps = pipe->MaximumPacketSize;
  if (p != NULL && p->PrepareReceiveUrb != NULL && p->PrepareReceiveUrb(state, urb)) {
    // The personality set buffer, length and expected packets.
  } else if (pipe->PipeType == UsbdPipeTypeInterrupt) {
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = state->SideBuffer;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = mps;
  } else {
    KIRQL irql;
    LockControl(state, &irql);
    PUCHAR write = state->Ring->Write;
    PUCHAR read = state->Ring->Read;
    ULONG room = read > write ? (ULONG)(read - write - 1) : (ULONG)(state->Ring->End - write);
    UnlockControl(state, irql);
    ULONG d = room < ZOLVMODEM_TransferLimit(pipe) ? room : ZOLVMODEM_TransferLimit(pipe);
    d -= d % mps;
    // An escape character expands data while it is inserted: such data never lie in the ring
    // before insertion, or the expansion would overwrite bytes not yet consumed.
    if (state->EscapeChar != 0) d = 0;
    ULONG packets;
    if (d == 0) {
      urb->UrbBulkOrInterruptTransfer.TransferBuffer = state->SideBuffer;
      packets = 1;
    } else {
      urb->UrbBulkOrInterruptTransfer.TransferBuffer = write;
      packets = d / mps;
      if (ZOLVMODEM_IsLegacy(Extension) && packets > 1) packets = 1;
    }
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = packets * mps;
    state->ExpectedPackets = packets;
  }
  if (urb->UrbBulkOrInterruptTransfer.TransferBuffer == NULL) {
    SetInFlight(state, FALSE);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  state->RxAskedLength = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  state->TransferInFlight = TRUE;
  BOOLEAN reset = state->Resynchronise;
  state->Resynchronise = FALSE;
  IoReleaseCancelSpinLock(irql);
  if (reset) {
    NTSTATUS status = ZOLVMODEM_ResetBulkInPipe(Extension);
    if (status == STATUS_CANCELLED) SetInFlight(state, FALSE);  // a reset was busy: nothing went down
    return status;
  }
  return ZOLVMODEM_SubmitBulkIn(Extension, ZOLVMODEM_ProcessReceivedData);
}

NTSTATUS ZOLVMODEM_SubmitBulkIn(PZOLVUSB_DEVICE_EXTENSION Extension, PIO_COMPLETION_ROUTINE Routine) {
  PZOLVMODEM_SERIAL_STATE state = StateOf(Extension);
  if (state == NULL) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  BOOLEAN kill = state->KillInProgress;
  if (!kill) state->RxIrpAtLower = TRUE;
  IoReleaseCancelSpinLock(irql);
  state->RxRoutine = Routine;
  if (kill) {
    state->RxIrp->IoStatus.Status = STATUS_CANCELLED;
    state->RxIrp->IoStatus.Information = 0;
    ZOLVMODEM_BulkInComplete(state->DeviceObject, state->RxIrp, Extension);
    KeSetEvent(&state->ReceiveIdleEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_CANCELLED;
  }
  ZOLVMODEM_ReuseOwnIrp(state->RxIrp, Extension->LowerDeviceObject);
  ZOLVMODEM_SetUrbRequest(state->RxIrp, Extension->LowerDeviceObject, state->RxUrb, ZOLVMODEM_BulkInComplete, Extension);
  return IoCallDriver(Extension->LowerDeviceObject, state->RxIrp);
}

NTSTATUS ZOLVMODEM_BulkInComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVUSB_DEVICE_EXTENSION ext = (PZOLVUSB_DEVICE_EXTENSION)Context;
  PZOLVMODEM_SERIAL_STATE state = StateOf(ext);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  state->RxIrpAtLower = FALSE;
  IoReleaseCancelSpinLock(irql);
  NTSTATUS r = state->RxRoutine(state->DeviceObject, Irp, ext);
  if (r != STATUS_MORE_PROCESSING_REQUIRED) KeSetEvent(&state->ReceiveIdleEvent, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ZOLVMODEM_ResetBulkInPipe(PZOLVUSB_DEVICE_EXTENSION Extension) {
  PZOLVMODEM_SERIAL_STATE state = StateOf(Extension);
  if (state == NULL) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (state->RxResetBusy) {
    IoReleaseCancelSpinLock(irql);
    return STATUS_CANCELLED;
  }
  state->RxResetBusy = TRUE;
  IoReleaseCancelSpinLock(irql);
  PIRP irp = state->RxResetIrp;
  ZOLVMODEM_PreparePipeRequest(Extension, irp, state->RxResetUrb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                               state->InPipe->PipeHandle, ZOLVMODEM_ResetBulkInPipeDone, Extension);
  state->RxRoutine = ZOLVMODEM_ProcessReceivedData;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    if (ZOLVMODEM_SendDeferred(state->DeviceObject, irp)) return STATUS_PENDING;
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Information = 0;
    ZOLVMODEM_ResetBulkInPipeDone(state->DeviceObject, irp, Extension);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = IoCallDriver(Extension->LowerDeviceObject, irp);
  if (status == STATUS_CANCELLED && state->RxIrpAtLower) return STATUS_SUCCESS;
  return status;
}

NTSTATUS ZOLVMODEM_ResetBulkInPipeDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVUSB_DEVICE_EXTENSION ext = (PZOLVUSB_DEVICE_EXTENSION)Context;
  PZOLVMODEM_SERIAL_STATE state = StateOf(ext);
  if (state == NULL) return STATUS_MORE_PROCESSING_REQUIRED;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  state->RxResetBusy = FALSE;
  IoReleaseCancelSpinLock(irql);
  NTSTATUS status = Irp->IoStatus.Status;
  if (!NT_SUCCESS(status) && status != STATUS_CANCELLED) {
    ULONG usbd = (ULONG)state->RxResetUrb->UrbHeader.Status;
    IoAcquireCancelSpinLock(&irql);
    state->TransferInFlight = FALSE;
    if (!ZOLVMODEM_IsDeviceGoneStatus(usbd)) state->Resynchronise = TRUE;
    IoReleaseCancelSpinLock(irql);
    KeSetEvent(&state->ReceiveIdleEvent, IO_NO_INCREMENT, FALSE);
  } else {
    ZOLVMODEM_SubmitBulkIn(ext, state->RxRoutine);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ZOLVMODEM_ProcessReceivedData(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVUSB_DEVICE_EXTENSION ext = (PZOLVUSB_DEVICE_EXTENSION)Context;
  PZOLVMODEM_SERIAL_STATE state = StateOf(ext);
  PURB urb = state->RxUrb;
  state->DataArrived = TRUE;
  NTSTATUS status = Irp->IoStatus.Status;
  ULONG usbd = (ULONG)urb->UrbHeader.Status;
  if (!NT_SUCCESS(status) && status != STATUS_CANCELLED && ZOLVMODEM_LowBitsAre(usbd, 9)) status = STATUS_SUCCESS;
  PUSBD_PIPE_INFORMATION pipe = state->InPipe;
  if (pipe == NULL) {
    SetInFlight(state, FALSE);
    return STATUS_SUCCESS;
  }
  ULONG mps = pipe->MaximumPacketSize;
  ULONG free;
  if (NT_SUCCESS(status)) {
    PUCHAR data = (PUCHAR)urb->UrbBulkOrInterruptTransfer.TransferBuffer;
    ULONG length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    // A device never gets more into the ring than the transfer asked for.
    if (length > state->RxAskedLength) length = state->RxAskedLength;
    PCZOLVMODEM_PERSONALITY p = state->Personality;
    if (p != NULL && p->ReceiveParser != NULL) {
      status = p->ReceiveParser(state, data, length, &data, &length, 0);
    } else if (pipe->PipeType == UsbdPipeTypeInterrupt) {
      if (length > 0) {
        data++;
        length--;
      }
    } else {
      ULONG n = (length + mps - 1) / mps;
      if (n < state->ExpectedPackets && length % mps == 0) n++;
      if (n < state->ExpectedPackets && ((n ^ state->ExpectedPackets) & 1) != 0 && ZOLVMODEM_IsLegacy(ext)) {
        SetResynchronise(state);
      }
    }
    // While an AT command is in flight its answer goes to the channel, not to the ring.
    BOOLEAN taken = FALSE;
    if (NT_SUCCESS(status) && length != 0 && state->AtCommand.InFlight) {
      ZOLVMODEM_FilterAtResponse(state, data, length, &taken);
    }
    if (NT_SUCCESS(status) && !taken) {
      free = ZOLVMODEM_StoreReceivedChars(state, data, length);
    } else {
      KIRQL irql;
      LockControl(state, &irql);
      free = state->RingSize - ZOLVMODEM_RingUsed(state);
      UnlockControl(state, irql);
    }
  } else {
    KIRQL irql;
    LockControl(state, &irql);
    free = state->RingSize - ZOLVMODEM_RingUsed(state);
    UnlockControl(state, irql);
  }
  BOOLEAN stallOrXact = ZOLVMODEM_IsStall(usbd) || usbd == 0xC0000011u || ZOLVMODEM_LowBitsAre(usbd, 0x11);
  if (NT_SUCCESS(status) && usbd == 0) stallOrXact = FALSE;
  BOOLEAN room = (NT_SUCCESS(status) || stallOrXact) && free > 2 * mps;
  if (stallOrXact) SetResynchronise(state);
  if (status == STATUS_CANCELLED) {
    SetInFlight(state, FALSE);
    return STATUS_CANCELLED;
  }
  if ((NT_SUCCESS(status) || stallOrXact) && room && !ext->Gone) {
    if (NT_SUCCESS(ZOLVMODEM_StartRxUrb(ext))) return STATUS_MORE_PROCESSING_REQUIRED;
    return STATUS_SUCCESS;
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  state->TransferInFlight = FALSE;
  if (!ext->Gone) {
    BOOLEAN gone = ZOLVMODEM_IsDeviceGoneStatus(usbd);
    if (!gone && room) state->Resynchronise = TRUE;
    if (gone && state->EnableCR3027 != 0) InterlockedOr(&state->EnableSurpriseRemovalHeuristics, 8);
  }
  IoReleaseCancelSpinLock(irql);
  return STATUS_SUCCESS;
}

ULONG ZOLVMODEM_StoreReceivedChars(PZOLVMODEM_SERIAL_STATE State, PUCHAR Data, ULONG Length) {
  PZOLVMODEM_RING_BUFFER ring = State->Ring;
  InterlockedExchangeAdd((volatile LONG *)&State->Stats.ReceivedCount, (LONG)Length);
  ULONG events = 0;
  BOOLEAN overrun = FALSE;
  PUCHAR in = Data;
  ULONG remaining = Length;
  UCHAR mask = State->DataMask;
  UCHAR escape = State->EscapeChar;
  UCHAR eventChar = State->Chars.EventChar;
  BOOLEAN nullStrip = (State->Handflow.FlowReplace & SERIAL_NULL_STRIPPING) != 0;
  BOOLEAN wantFlag = (State->WaitMask & SERIAL_EV_RXFLAG) != 0;
  BOOLEAN fast = mask == 0xFF && !nullStrip && !wantFlag && escape == 0;
  // Escaping expands the data: data that lie in the ring already (a transfer placed there before
  // the escape character was set) are moved out first, or the expansion would overwrite bytes
  // not yet consumed. Without memory for that they are stored unexpanded.
  PUCHAR copy = NULL;
  if (escape != 0 && Length != 0 && Data >= ring->Base && Data < ring->End) {
    copy = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, Length, ZOLVUSB_POOL_TAG);
    if (copy != NULL) {
      RtlCopyMemory(copy, Data, Length);
      in = copy;
    } else {
      escape = 0;
    }
  }
  KIRQL irql;
  while (remaining > 0 && !overrun) {
    LockControl(State, &irql);
    PUCHAR write = ring->Write;
    PUCHAR read = ring->Read;
    ULONG run;
    if (read > write) {
      run = (ULONG)(read - write - 1);
    } else {
      run = (ULONG)(ring->End - write);
      if (read == ring->Base && run != 0) run--;
    }
    UnlockControl(State, irql);
    ULONG n = run < remaining ? run : remaining;
    if (n == 0) {
      overrun = TRUE;
      break;
    }
    ULONG stored, consumed;
    BOOLEAN escaped = FALSE;
    if (fast) {
      if (in != write) RtlMoveMemory(write, in, n);
      stored = consumed = n;
    } else {
      ULONG scanned = 0;
      BOOLEAN nul = FALSE;
      for (; scanned < n; scanned++) {
        UCHAR b = (UCHAR)(in[scanned] & mask);
        if (b == 0 && nullStrip) {
          nul = TRUE;
          break;
        }
        if (wantFlag && b == eventChar) {
          InterlockedIncrement(&State->EventCharCount);
          events |= SERIAL_EV_RXFLAG;
        }
        if (escape != 0 && b == escape) {
          scanned++;
          escaped = TRUE;
          break;
        }
      }
      // Forward, byte by byte: in place when the data lie at the write position already.
      for (ULONG i = 0; i < scanned; i++) write[i] = (UCHAR)(in[i] & mask);
      stored = scanned;
      consumed = scanned + (nul ? 1 : 0);
    }
    PUCHAR newWrite = write + stored;
    if (newWrite == ring->End) newWrite = ring->Base;
    LockControl(State, &irql);
    if (escaped) {
      PUCHAR after = newWrite + 1;
      if (after == ring->End) after = ring->Base;
      if (after == ring->Read) {
        // No room for the pair: the escape character is taken back out.
        newWrite = newWrite == ring->Base ? ring->End - 1 : newWrite - 1;
        overrun = TRUE;
      } else {
        *newWrite = SERIAL_LSRMST_ESCAPE;
        newWrite = after;
      }
    }
    ring->Write = newWrite;
    UnlockControl(State, irql);
    in += consumed;
    remaining -= consumed;
  }
  if (copy != NULL) ExFreePool(copy);
  if (Length > 0) events |= SERIAL_EV_RXCHAR;
  InterlockedExchangeAdd(&State->IntervalCharCount, (LONG)Length);

  LockControl(State, &irql);
  BOOLEAN waiting = State->ReadWaitingForData;
  State->ReadWaitingForData = FALSE;
  UnlockControl(State, irql);
  if (waiting) {
    ZOLVMODEM_CopyFromRing(State);
    ZOLVMODEM_ReturnReadToRx(State);
  }
  LockControl(State, &irql);
  ULONG used = ZOLVMODEM_RingUsed(State);
  if (overrun) {
    State->Stats.BufferOverrunErrorCount++;
    State->ErrorWord |= SERIAL_ERROR_QUEUEOVERRUN;
    if ((State->Handflow.FlowReplace & SERIAL_ERROR_CHAR) != 0 && used != 0) {
      PUCHAR last = ring->Write == ring->Base ? ring->End - 1 : ring->Write - 1;
      *last = State->Chars.ErrorChar;
    }
  }
  UnlockControl(State, irql);
  if (used >= State->Rx80FullMark) events |= SERIAL_EV_RX80FULL;
  if ((events & SERIAL_EV_RXFLAG) != 0) InterlockedDecrement(&State->EventCharCount);
  if (events != 0) ZOLVMODEM_SignalEvents(State, events, FALSE);
  if (overrun && (State->Handflow.ControlHandShake & SERIAL_ERROR_ABORT) != 0) {
    KeInsertQueueDpc(&State->ErrorAbortDpc, NULL, NULL);
  }
  return State->RingSize - used - 1;
}

// Stops reception and forgets the pipes. PASSIVE_LEVEL (it waits).
NTSTATUS ZOLVMODEM_KillRxIrp(PDEVICE_OBJECT DeviceObject) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (state == NULL) return STATUS_SUCCESS;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (!state->Stopping && state->ReceiveStarted) state->ReceiveStarted = state->TransferInFlight;
  BOOLEAN inFlight = state->TransferInFlight;
  if (inFlight) {
    state->Stopping = TRUE;
    state->KillInProgress = TRUE;
  }
  IoReleaseCancelSpinLock(irql);
  if (inFlight) {
    NTSTATUS wait;
    do {
      IoAcquireCancelSpinLock(&irql);
      BOOLEAN atLower = state->RxIrpAtLower;
      IoReleaseCancelSpinLock(irql);
      if (atLower) IoCancelIrp(state->RxIrp);
      LARGE_INTEGER timeout;
      timeout.QuadPart = -100000;
      wait = ZOLVUSB_WaitIfPassive(&state->ReceiveIdleEvent, &timeout, 0);
    } while (wait == STATUS_TIMEOUT);
    IoAcquireCancelSpinLock(&irql);
    state->KillInProgress = FALSE;
    state->ReceiveStarted = FALSE;
    state->Stopping = FALSE;
    IoReleaseCancelSpinLock(irql);
  }
  if (state->SideBuffer != NULL) ExFreePool(state->SideBuffer);
  state->SideBuffer = NULL;
  state->InPipe = NULL;
  state->OutPipe = NULL;
  return STATUS_SUCCESS;
}
