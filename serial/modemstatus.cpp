// Modem status: the one entry through which every source updates the port's modem-status image
// and raises the line events, and the poll the vendor personalities run on the NT family: the
// port's own IRP handed to the GET_MODEMSTATUS handler, again 50 ms after each good answer.
#include "serial/zolvmodem.h"

// Folds a status byte into an image with line states in the high nibble and change bits in the low
// one, then signals events, and keeps one preallocated IRP cycling as a status poll.
// StartStatusPoll marks the chain active and IssueStatusPoll calls the handler. CompleteStatusPoll
// passes the outcome to OnStatusPollDone, which arms the timer, whose DPC issues the next poll, or
// ends the chain. StopStatusPoll waits on Poll.Done, which is set when the chain ends.
// AllocStatusPollIrp must succeed before a start, and InFlight, Active and StopAsked change under
// the cancel spin lock.
UCHAR ZOLVMODEM_UpdateModemStatus(PDEVICE_OBJECT DeviceObject, UCHAR StatusByte) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  KIRQL irql;
  KeAcquireSpinLock(&state->ControlLock, &irql);
  UCHAR last = state->LastModemStatusByte;
  if (StatusByte == last) {
    KeReleaseSpinLock(&state->ControlLock, irql);
    return StatusByte;
  }
  // From an image of 0x10, input 0x30 gives changed 0x20 and image 0x32. A second 0x30 differs
  // from 0x32, finds changed 0 and stores 0x30, so the change bits clear without an event.
  UCHAR changed = (UCHAR)((StatusByte ^ last) & 0xF0);
  UCHAR image = (UCHAR)((StatusByte & 0xF0) | (changed >> 4));
  state->LastModemStatusByte = image;
  state->ModemStatus = image;
  KeReleaseSpinLock(&state->ControlLock, irql);
  // Signalling runs after ControlLock is released. A zero WaitMask, which ResetSoftwareState
  // leaves on open, raises nothing.
  if (changed != 0 && state->WaitMask != 0) {
    ULONG events = 0;
    if (changed & SERIAL_CTS_STATE) events |= SERIAL_EV_CTS;
    if (changed & SERIAL_DSR_STATE) events |= SERIAL_EV_DSR;
    if (changed & SERIAL_RI_STATE) events |= SERIAL_EV_RING;
    if (changed & SERIAL_DCD_STATE) events |= SERIAL_EV_RLSD;
    events &= state->WaitMask;
    if (events != 0) ZOLVMODEM_SignalEvents(state, events, FALSE);
  }
  return image;
}

// The flag word borrows a field of the IRP's own stack location, so it is valid only while that
// location is current.
static PULONG PollFlags(PIRP Irp) {
  return (PULONG)&IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.Type3InputBuffer;
}

NTSTATUS ZOLVMODEM_AllocStatusPollIrp(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  // One location beyond what the lower device needs gives the port its own, which holds the
  // request parameters and the poll flags.
  CCHAR stack = (CCHAR)(ext->LowerDeviceObject->StackSize + 1);
  PIRP irp = (PIRP)ExAllocatePoolWithTag(NonPagedPool, IoSizeOfIrp(stack), ZOLVUSB_MAKE_TAG('I', 'r', 'p', ' '));
  if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  IoInitializeIrp(irp, IoSizeOfIrp(stack), stack);
  state->Poll.Irp = irp;
  // Starts signalled, so a wait before the first poll returns at once.
  KeInitializeEvent(&state->Poll.Done, NotificationEvent, TRUE);
  KeInitializeTimer(&state->Poll.Timer);
  KeInitializeDpc(&state->Poll.Dpc, ZOLVMODEM_StatusPollDpc, state);
  state->Poll.CompletionHook = ZOLVMODEM_CompleteStatusPoll;
  return STATUS_SUCCESS;
}

VOID ZOLVMODEM_FreeStatusPoll(PZOLVMODEM_SERIAL_STATE State) {
  if (State->Poll.Irp == NULL) return;
  // The timer goes first: cancelled, it can queue no further DPC, and one it has already queued is
  // then removed before the IRP is freed.
  KeCancelTimer(&State->Poll.Timer);
  KeRemoveQueueDpc(&State->Poll.Dpc);
  ExFreePool(State->Poll.Irp);
  State->Poll.Irp = NULL;
}

// Runs at DISPATCH_LEVEL when the DPC calls it, so the handler it reaches must not block.
NTSTATUS ZOLVMODEM_IssueStatusPoll(PZOLVUSB_DEVICE_EXTENSION Extension) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Extension->ClientState;
  PIRP irp = state->Poll.Irp;
  KeClearEvent(&state->Poll.Done);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  state->Poll.PollRoutine = ZOLVMODEM_OnStatusPollDone;
  state->Poll.InFlight = TRUE;
  // Read in the same lock hold that sets InFlight, so a stop either is seen here or sees the poll
  // in flight and cancels it.
  BOOLEAN stop = state->Poll.StopAsked;
  IoReleaseCancelSpinLock(irql);
  KeAcquireSpinLock(&state->ControlLock, &irql);
  BOOLEAN removed = state->DeviceGone;
  KeReleaseSpinLock(&state->ControlLock, irql);
  // The flags are written after this call because they live in the stack location being prepared
  // for reuse.
  ZOLVMODEM_ReuseOwnIrp(irp, Extension->LowerDeviceObject);
  *PollFlags(irp) = ZOLVMODEM_POLL_IN_HANDLER;
  irp->AssociatedIrp.SystemBuffer = &state->Poll.StatusBuffer;
  // A stopped or removed port still goes through the completion path, which clears InFlight and
  // Active and sets Done, releasing a waiting StopStatusPoll.
  if (stop || removed) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    ZOLVMODEM_CompleteStatusPoll(Extension->DeviceObject, irp, Extension);
    KeSetEvent(&state->Poll.Done, IO_NO_INCREMENT, FALSE);
    return STATUS_CANCELLED;
  }
  PCZOLVMODEM_IOCTL_TABLE table = removed ? state->RemovedIoctlTable : state->Personality->IoctlTable;
  ULONG slots = removed ? state->RemovedIoctlCount : state->Personality->SlotCount;
  if (slots <= 25) return STATUS_UNSUCCESSFUL;
  PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
  own->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  own->Parameters.DeviceIoControl.IoControlCode = IOCTL_SERIAL_GET_MODEMSTATUS;
  own->Parameters.DeviceIoControl.OutputBufferLength = sizeof(ULONG);
  own->Parameters.DeviceIoControl.InputBufferLength = 0;
  irp->IoStatus.Information = 0;
  BOOLEAN complete = TRUE;
  // A personality that leaves slot 25 empty gets the default table's handler.
  ZOLVMODEM_IOCTL_HANDLER handler = table->Slot[25] != NULL ? table->Slot[25] : ZOLVMODEM_DefaultIoctlTable.Slot[25];
  NTSTATUS status = handler(Extension->DeviceObject, irp, &complete);
  // Only an answer given on the spot is finished here; a pending one must reach CompleteStatusPoll
  // later.
  if (complete && status != STATUS_PENDING) {
    irp->IoStatus.Status = status;
    ZOLVMODEM_CompleteStatusPoll(Extension->DeviceObject, irp, Extension);
  }
  return status;
}

NTSTATUS ZOLVMODEM_CompleteStatusPoll(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVUSB_DEVICE_EXTENSION ext = (PZOLVUSB_DEVICE_EXTENSION)Context;
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)ext->ClientState;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  state->Poll.InFlight = FALSE;
  IoReleaseCancelSpinLock(irql);
  *PollFlags(Irp) &= ~ZOLVMODEM_POLL_IN_HANDLER;
  // STATUS_MORE_PROCESSING_REQUIRED from the poll routine means the timer is armed and the chain
  // goes on, so Done stays clear. The same value returned below keeps the IRP with the port for
  // reuse.
  if (state->Poll.PollRoutine(DeviceObject, Irp, ext) != STATUS_MORE_PROCESSING_REQUIRED) {
    KeSetEvent(&state->Poll.Done, IO_NO_INCREMENT, FALSE);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ZOLVMODEM_OnStatusPollDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVUSB_DEVICE_EXTENSION ext = (PZOLVUSB_DEVICE_EXTENSION)Context;
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)ext->ClientState;
  NTSTATUS status = Irp->IoStatus.Status;
  if (NT_SUCCESS(status)) {
    LARGE_INTEGER due;
    // A negative due time is relative, in 100 ns units: 500000 units make 50 ms.
    due.QuadPart = -500000;
    *PollFlags(Irp) |= ZOLVMODEM_POLL_TIMER_ARMED;
    KeSetTimer(&state->Poll.Timer, due, &state->Poll.Dpc);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Any failure status ends the chain, after which StartStatusPoll can begin a new one.
  state->Poll.Active = FALSE;
  IoReleaseCancelSpinLock(irql);
  return status == STATUS_CANCELLED ? STATUS_CANCELLED : STATUS_SUCCESS;
}

NTSTATUS ZOLVMODEM_StartStatusPoll(PZOLVUSB_DEVICE_EXTENSION Extension) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Extension->ClientState;
  if (state->Poll.Irp == NULL) return STATUS_UNSUCCESSFUL;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // A chain still running keeps the IRP: a second start does nothing.
  if (state->Poll.Active) {
    IoReleaseCancelSpinLock(irql);
    return STATUS_SUCCESS;
  }
  state->Poll.Active = TRUE;
  IoReleaseCancelSpinLock(irql);
  NTSTATUS status = ZOLVMODEM_IssueStatusPoll(Extension);
  if (!NT_SUCCESS(status)) {
    IoAcquireCancelSpinLock(&irql);
    state->Poll.Active = FALSE;
    IoReleaseCancelSpinLock(irql);
  }
  return status;
}

VOID ZOLVMODEM_StatusPollDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Context;
  *PollFlags(state->Poll.Irp) &= ~ZOLVMODEM_POLL_TIMER_ARMED;
  ZOLVMODEM_IssueStatusPoll(state->Extension);
}

// PASSIVE_LEVEL.
NTSTATUS ZOLVMODEM_StopStatusPoll(PDEVICE_OBJECT DeviceObject) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (state == NULL || state->Poll.Irp == NULL) return STATUS_SUCCESS;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // A chain that has already ended by itself drops Started here, so the stop returns without
  // waiting.
  if (state->Poll.Started) state->Poll.Started = state->Poll.Active;
  BOOLEAN started = state->Poll.Started;
  IoReleaseCancelSpinLock(irql);
  if (!started) return STATUS_SUCCESS;
  IoAcquireCancelSpinLock(&irql);
  state->Poll.StopAsked = TRUE;
  BOOLEAN inFlight = state->Poll.InFlight;
  IoReleaseCancelSpinLock(irql);
  if (inFlight) IoCancelIrp(state->Poll.Irp);
  // If the timer was armed instead of a poll in flight, the wait lasts until the DPC issues again,
  // finds StopAsked and ends the chain.
  KeWaitForSingleObject(&state->Poll.Done, Executive, KernelMode, FALSE, NULL);
  IoAcquireCancelSpinLock(&irql);
  // Cleared only after the chain has ended; left set, it would cancel the first poll of the next
  // start.
  state->Poll.StopAsked = FALSE;
  state->Poll.Started = FALSE;
  IoReleaseCancelSpinLock(irql);
  return STATUS_SUCCESS;
}
