// The AT-command channel: driver code sends one AT command on the port's own bulk-out pipe and
// waits for the modem's final result, while the receive engine hands the answer to the response
// filter here instead of the program's ring. One command at a time per port (the caller
// serialises); the sender runs at PASSIVE_LEVEL, the filter and the write completion at
// DISPATCH_LEVEL or below, and they meet through the two events and the result flags.
#include "serial/zolvmodem.h"

// Negative due times are relative to now and count 100 ns units.
#define AT_TRANSMIT_TIMEOUT (-5000000LL)  // 500 ms
#define AT_DEFAULT_TIMEOUT_MS 5000

// Neither array has a terminating NUL, so sizeof gives exactly the number of bytes to compare.
static const UCHAR kOk[4] = {'O', 'K', '\r', '\n'};
static const UCHAR kError[7] = {'E', 'R', 'R', 'O', 'R', '\r', '\n'};

static BOOLEAN StartsWith(const UCHAR *Data, ULONG Length, const UCHAR *Prefix, ULONG PrefixLength) {
  return Length >= PrefixLength && RtlCompareMemory(Data, Prefix, PrefixLength) == PrefixLength ? TRUE : FALSE;
}
static BOOLEAN EndsWith(const UCHAR *Data, ULONG Length, const UCHAR *Suffix, ULONG SuffixLength) {
  // The length test must come first: with less data than the suffix, the start address would fall
  // before the buffer.
  return Length >= SuffixLength && RtlCompareMemory(Data + Length - SuffixLength, Suffix, SuffixLength) == SuffixLength
             ? TRUE
             : FALSE;
}

// Copes with a half-allocated pair, and the NULLs make a repeated call harmless. The IRP goes back
// through ExFreePool because it was built in pool memory with IoInitializeIrp.
static VOID FreeCommandTransfer(PZOLVMODEM_AT_COMMAND_STATE At) {
  if (At->Urb != NULL) ExFreePool(At->Urb);
  At->Urb = NULL;
  if (At->Irp != NULL) ExFreePool(At->Irp);
  At->Irp = NULL;
}

// Success means only that the transfer was handed on; its outcome arrives through the completion
// routine, which frees the IRP and URB. Buffer stays the caller's and must remain valid until
// then. On failure nothing stays allocated and InFlight is not left set by this call.
NTSTATUS ZOLVMODEM_SubmitAtCmdWrite(PZOLVMODEM_SERIAL_STATE State, PUCHAR Buffer, ULONG Length) {
  PZOLVUSB_DEVICE_EXTENSION ext = State->Extension;
  PZOLVMODEM_AT_COMMAND_STATE at = &State->AtCommand;
  PDEVICE_OBJECT lower = ext->LowerDeviceObject;
  // One location more than the lower driver needs; IoSetNextIrpStackLocation below makes that
  // extra one current for this driver.
  CCHAR stack = (CCHAR)(lower->StackSize + 1);
  USHORT size = IoSizeOfIrp(stack);
  if (size == 0) return STATUS_INVALID_PARAMETER;
  at->Irp = (PIRP)ExAllocatePoolWithTag(NonPagedPool, size, ZOLVUSB_POOL_TAG);
  at->Urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, ZOLVMODEM_URB_BLOCK_SIZE, ZOLVUSB_POOL_TAG);
  if (at->Irp == NULL || at->Urb == NULL) {
    FreeCommandTransfer(at);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(at->Irp, size);
  RtlZeroMemory(at->Urb, ZOLVMODEM_URB_BLOCK_SIZE);
  PUSBD_PIPE_INFORMATION pipe = State->OutPipe;
  if (pipe == NULL) {
    FreeCommandTransfer(at);
    return STATUS_UNSUCCESSFUL;
  }
  PIRP irp = at->Irp;
  PURB urb = at->Urb;
  IoInitializeIrp(irp, size, stack);
  IoSetNextIrpStackLocation(irp);
  urb->UrbHeader.Length = 128;
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe->PipeHandle;
  urb->UrbBulkOrInterruptTransfer.TransferFlags = 0;
  urb->UrbBulkOrInterruptTransfer.TransferBuffer = Buffer;
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = Length;
  ZOLVMODEM_SetUrbRequest(irp, lower, urb, ZOLVMODEM_AtCmdWriteComplete, State);
  // In flight before the transfer can complete, so that a fast echo already meets the filter.
  at->InFlight = TRUE;
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
    IoCallDriver(lower, irp);
  } else if (!ZOLVMODEM_SendDeferred(State->DeviceObject, irp)) {
    // The IRP was never sent, so no completion will run and the flag and memory have to be undone
    // here.
    at->InFlight = FALSE;
    FreeCommandTransfer(at);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

// The IRP belongs to this driver and is freed here, so the I/O manager must stop processing it;
// hence STATUS_MORE_PROCESSING_REQUIRED.
NTSTATUS ZOLVMODEM_AtCmdWriteComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Context;
  PZOLVMODEM_AT_COMMAND_STATE at = &state->AtCommand;
  if (Irp != at->Irp) return STATUS_MORE_PROCESSING_REQUIRED;
  // Read the USB status now, as the URB is gone after FreeCommandTransfer.
  ULONG usbd = at->Urb != NULL ? (ULONG)at->Urb->UrbHeader.Status : 0;
  ZOLVMODEM_ResetOutPipeAfterOwnTransfer(state, Irp->IoStatus.Status, usbd);
  FreeCommandTransfer(at);
  // Signalled last: once awake, the sender may free the buffer and return, and the next command
  // reuses the same Irp and Urb fields.
  KeSetEvent(&at->TransmitEvent, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Length excludes the carriage return, which is added here. The call waits first for the write to
// finish, then for the filter to report a final result.
NTSTATUS ZOLVMODEM_SendAtCmd(PDEVICE_OBJECT DeviceObject, ULONG Length, PUCHAR Command, ULONG TimeoutMs) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (state == NULL || Command == NULL) return STATUS_INVALID_PARAMETER;
  PZOLVMODEM_AT_COMMAND_STATE at = &state->AtCommand;
  at->EndedWithOk = FALSE;
  // The caller's timeout wins, then the port's own, then the default: 0 and 0 give 5000 ms.
  ULONG responseMs = TimeoutMs != 0 ? TimeoutMs : at->TimeoutMs != 0 ? at->TimeoutMs : AT_DEFAULT_TIMEOUT_MS;
  KeInitializeEvent(&at->TransmitEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&at->ResponseEvent, NotificationEvent, FALSE);
  // The sent-command copy holds 1023 bytes and its NUL; a command that does not fit one transfer
  // would go out cut short. Both are refused.
  PUSBD_PIPE_INFORMATION pipe = state->OutPipe;
  // This also keeps Length + 1 below from wrapping to zero.
  if (Length >= ZOLVMODEM_AT_BUFFER_SIZE) return STATUS_INVALID_PARAMETER;
  if (pipe != NULL && Length + 1 > ZOLVMODEM_TransferLimit(pipe)) return STATUS_INVALID_PARAMETER;
  PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, Length + 1, ZOLVUSB_POOL_TAG);
  if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(buffer, Length + 1);
  RtlCopyMemory(buffer, Command, Length);
  buffer[Length] = '\r';
  KeClearEvent(&at->TransmitEvent);
  KeClearEvent(&at->ResponseEvent);
  // The copy omits the carriage return, so the filter can match the echo by its command text
  // alone.
  RtlCopyMemory(at->Sent, Command, Length);
  at->Sent[Length] = 0;
  at->SentLength = Length;
  // The filter's state must be fresh before the submit, because an answer can arrive at once. A
  // ResponseComplete left from the previous command would make the filter pass everything on.
  at->AccumulatedLength = 0;
  at->EchoSeen = FALSE;
  at->ResponseComplete = FALSE;
  NTSTATUS status = ZOLVMODEM_SubmitAtCmdWrite(state, buffer, Length + 1);
  if (NT_SUCCESS(status)) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = AT_TRANSMIT_TIMEOUT;
    if (ZOLVUSB_WaitIfPassive(&at->TransmitEvent, &timeout, 0) != STATUS_SUCCESS) {
      ZOLVMODEM_AbortBulkOutPipe(state->Extension);
      // Aborting only hurries the transfer to its end. The URB still points at buffer, which is
      // freed below, so completion is awaited here.
      if (KeGetCurrentIrql() == PASSIVE_LEVEL) ZOLVUSB_WaitIfPassive(&at->TransmitEvent, NULL, 0);
      KeClearEvent(&at->TransmitEvent);
      status = STATUS_IO_TIMEOUT;
    } else {
      KeClearEvent(&at->TransmitEvent);
      // Milliseconds become relative 100 ns units: 5000 gives -50,000,000. The cast widens before
      // multiplying, so large values don't overflow 32 bits.
      timeout.QuadPart = -(LONGLONG)responseMs * 10000;
      ZOLVUSB_WaitIfPassive(&at->ResponseEvent, &timeout, 0);
      // The wait result isn't needed: EndedWithOk was cleared at the start, so a timeout and an
      // ERROR answer both yield STATUS_UNSUCCESSFUL.
      status = at->EndedWithOk ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    at->InFlight = FALSE;
  }
  at->AccumulatedLength = 0;
  at->Sent[0] = 0;
  at->SentLength = 0;
  ExFreePool(buffer);
  return status;
}

// Taken tells the caller whether this transfer was consumed for the command; the status is success
// either way.
NTSTATUS ZOLVMODEM_FilterAtResponse(PZOLVMODEM_SERIAL_STATE State, PUCHAR Data, ULONG Length, PBOOLEAN Taken) {
  PZOLVMODEM_AT_COMMAND_STATE at = &State->AtCommand;
  *Taken = FALSE;
  // Once the final result is in, later transfers are the program's and the result stays.
  if (at->ResponseComplete) return STATUS_SUCCESS;
  // This screening applies only while nothing is accumulated. With EnableFilter at 0, every
  // transfer is taken until the final result.
  if (at->EnableFilter != 0 && at->AccumulatedLength == 0) {
    ULONG skip = 0;
    while (skip < Length && (Data[skip] == '\r' || Data[skip] == '\n')) skip++;
    const UCHAR *start = Data + skip;
    ULONG left = Length - skip;
    // For a sent "AT", the data "\r\nAT\r" matches after skipping two bytes. The echo is consumed
    // but not accumulated.
    if (at->SentLength != 0 && StartsWith(start, left, at->Sent, at->SentLength)) {
      *Taken = TRUE;
      at->EchoSeen = TRUE;
      return STATUS_SUCCESS;
    }
    // After an echo, only a transfer opening with a final result is taken. Other data passes
    // through and clears EchoSeen, so a new echo is needed first.
    if (!(at->EchoSeen && (StartsWith(start, left, kOk, sizeof(kOk)) || StartsWith(start, left, kError, sizeof(kError))))) {
      at->EchoSeen = FALSE;
      return STATUS_SUCCESS;
    }
  }
  *Taken = TRUE;
  // A piece that would overrun the accumulator is consumed without being stored.
  if (at->AccumulatedLength + Length <= ZOLVMODEM_AT_BUFFER_SIZE) {
    RtlCopyMemory(at->Accumulator + at->AccumulatedLength, Data, Length);
    at->AccumulatedLength += Length;
    // The accumulated text is tested, not just this transfer, since a result can be split: with
    // the filter off, "O" then "K\r\n" still ends in OK.
    BOOLEAN ok = EndsWith(at->Accumulator, at->AccumulatedLength, kOk, sizeof(kOk));
    if (ok || EndsWith(at->Accumulator, at->AccumulatedLength, kError, sizeof(kError))) {
      // The flags are written before the event is set, because the sender reads EndedWithOk as
      // soon as it wakes.
      at->EndedWithOk = ok;
      at->AccumulatedLength = 0;
      at->ResponseComplete = TRUE;
      KeSetEvent(&at->ResponseEvent, IO_NO_INCREMENT, FALSE);
    }
  }
  at->EchoSeen = FALSE;
  return STATUS_SUCCESS;
}
