// USB control requests of the personalities: vendor and class requests sent on the caller's own
// serial device-control IRP (no second IRP), their completion and the three standard request
// callbacks, the port check that tells a vanished handset from a refusing one, and the
// synchronous requests of connect, open and close.
#include "serial/zolvmodem.h"

#include "cdc/zolvcdc.h"

namespace {

// Sends control requests to the handset on the IRP the caller already holds. An asynchronous
// sender builds a URB and passes it to Send, which wraps it in a request context and hands the IRP
// down. The completion either finishes the request at once in ZOLVMODEM_FinishRequest or queues a
// PortCheckRecord, so that a worker thread can ask the port first. Finishing runs the callback,
// then frees the buffer, the URB and the context. Status-poll IRPs, marked by a flag in their
// stack location, end in the poll's completion hook. The synchronous requests go through SendSync
// and need no context.
struct PortCheckRecord {
  PDEVICE_OBJECT DeviceObject;
  PZOLVMODEM_REQUEST_CONTEXT Context;
  PIRP Irp;
  WORK_QUEUE_ITEM WorkItem;
};

// Both top bits must be set: 0xC0000004 is an error state, while 0x80000004 has one of them and is
// not.
BOOLEAN IsErrorState(ULONG UsbdStatus) { return (UsbdStatus & 0xC0000000u) == 0xC0000000u ? TRUE : FALSE; }

// The Type3InputBuffer slot serves as a flag word here and is not followed as a pointer. The flag
// is read from the current stack location, so the test must run while that location is this
// driver's own.
BOOLEAN IsStatusPollIrp(PIRP Irp) {
  ULONG_PTR flags = (ULONG_PTR)IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.Type3InputBuffer;
  return (flags & ZOLVMODEM_POLL_IN_HANDLER) != 0 ? TRUE : FALSE;
}

// Without a URB the result is 0, which IsErrorState does not take for an error.
ULONG UrbStatus(PURB Urb) { return Urb != NULL ? (ULONG)Urb->UrbHeader.Status : 0; }

// A request to a handset that has vanished: the lower driver saw it disconnected or not
// answering. A stall is the device's answer, not its absence.
BOOLEAN IsVanished(PIRP Irp, PURB Urb) {
  ULONG usbd = UrbStatus(Urb);
  // This test has to stay ahead of the IRP status test below. A stalled request whose IRP carries
  // STATUS_DEVICE_DATA_ERROR would otherwise count as vanished and be turned into a success.
  if (Urb != NULL && ZOLVMODEM_IsStall(usbd)) return FALSE;
  if (Urb != NULL && ZOLVMODEM_IsDeviceGoneStatus(usbd)) return TRUE;
  NTSTATUS status = Irp->IoStatus.Status;
  return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_DEVICE_DATA_ERROR ? TRUE : FALSE;
}

// Hands a finished IRP on: the port's status-poll IRP to the poll's completion, any other IRP to
// its caller.
VOID CompleteFinished(PZOLVMODEM_SERIAL_STATE State, PIRP Irp) {
  if (IsStatusPollIrp(Irp)) {
    State->Poll.CompletionHook(State->DeviceObject, Irp, State->Extension);
  } else {
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
  }
}

// Returns a zeroed nonpaged URB that belongs to the caller, or null when memory runs out. The data
// buffer is merely pointed to, so it must outlive the request.
PURB AllocateControlUrb(USHORT Function, BOOLEAN In, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer,
                        ULONG Length) {
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), ZOLVUSB_POOL_TAG);
  if (urb == NULL) return NULL;
  RtlZeroMemory(urb, sizeof(URB));
  struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *r = &urb->UrbControlVendorClassRequest;
  r->Hdr.Length = (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  r->Hdr.Function = Function;
  r->TransferFlags = In ? USBD_TRANSFER_DIRECTION_IN : 0;
  // Length and pointer are checked against each other so that they agree: a null buffer with
  // length 8 gives length 0, and a buffer with length 0 gives a null pointer.
  r->TransferBufferLength = Buffer != NULL ? Length : 0;
  r->TransferBuffer = Length != 0 ? Buffer : NULL;
  r->Request = Request;
  r->Value = Value;
  r->Index = Index;
  return urb;
}

// A request that could not be sent: the callback still sees it (no URB), so that it can release
// the caller's buffer, and the IRP comes back exactly once with the failure status.
NTSTATUS FailBeforeSend(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, NTSTATUS Status, PVOID Data, ULONG Length,
                        PVOID CallerData, ZOLVMODEM_REQUEST_CALLBACK Callback) {
  // The failure is stored before the callback runs, because callbacks such as
  // ZOLVMODEM_MapRequestError judge the request by the IRP's status.
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = 0;
  NTSTATUS result = Status;
  if (Callback != NULL) {
    // This context lives on the stack, so a callback must neither keep nor free it. Zeroing leaves
    // Urb null and OwnsBuffer FALSE.
    ZOLVMODEM_REQUEST_CONTEXT local;
    RtlZeroMemory(&local, sizeof(local));
    local.Callback = Callback;
    local.Data = Data;
    local.Length = Length;
    local.CallerData = CallerData;
    local.State = State;
    result = Callback(State, Irp, NULL, &local, Data, 0);
  }
  // The callback may have chosen another status for the caller; the IRP carries the failure.
  Irp->IoStatus.Status = Status;
  // The IRP must be marked before it is completed, since it may be gone afterwards, and the mark
  // has to match the STATUS_PENDING returned below. A poll IRP goes to its hook instead of being
  // completed here.
  if (!IsStatusPollIrp(Irp)) IoMarkIrpPending(Irp);
  // STATUS_MORE_PROCESSING_REQUIRED means that the callback has kept the IRP and will finish it.
  if (result != STATUS_MORE_PROCESSING_REQUIRED) CompleteFinished(State, Irp);
  return STATUS_PENDING;
}

// Takes over the URB in any case, and Data too when Owns is set: they are freed here if no context
// can be allocated, otherwise by ZOLVMODEM_FinishRequest. A buffer that is not owned stays the
// callback's concern.
NTSTATUS Send(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb, PVOID Data, ULONG Length, BOOLEAN Owns,
              PVOID CallerData, ZOLVMODEM_REQUEST_CALLBACK Callback) {
  PZOLVMODEM_REQUEST_CONTEXT context = (PZOLVMODEM_REQUEST_CONTEXT)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(ZOLVMODEM_REQUEST_CONTEXT), ZOLVUSB_POOL_TAG);
  if (context == NULL) {
    ExFreePool(Urb);
    if (Owns && Data != NULL) ExFreePool(Data);
    // An owned buffer has just been freed, so the callback gets null and length 0 for it. The
    // caller's own buffer is still passed on for release.
    return FailBeforeSend(State, Irp, STATUS_INSUFFICIENT_RESOURCES, Owns ? NULL : Data, Owns ? 0 : Length,
                          CallerData, Callback);
  }
  RtlZeroMemory(context, sizeof(*context));
  context->Callback = Callback;
  context->Data = Data;
  context->Length = Length;
  context->OwnsBuffer = Owns;
  context->CallerData = CallerData;
  context->Urb = Urb;
  context->State = State;
  ZOLVMODEM_SetUrbRequest(Irp, State->Extension->LowerDeviceObject, Urb, ZOLVMODEM_RequestCompletion, context);
  // The mark comes before the call because the IRP may complete before IoCallDriver returns. The
  // lower driver's return value is dropped, as the outcome arrives through the completion routine.
  IoMarkIrpPending(Irp);
  IoCallDriver(State->Extension->LowerDeviceObject, Irp);
  return STATUS_PENDING;
}

BOOLEAN Gone(PZOLVMODEM_SERIAL_STATE State) {
  return State->Extension != NULL && State->Extension->Gone ? TRUE : FALSE;
}

// Clears the count first, so that a failed request reports 0 bytes. The URB is freed right after
// the call, so the call must be done with it when it returns.
NTSTATUS SendSync(PZOLVMODEM_SERIAL_STATE State, USHORT Function, BOOLEAN In, UCHAR Request, USHORT Value,
                  USHORT Index, PVOID Buffer, ULONG Length, PULONG Transferred) {
  if (Transferred != NULL) *Transferred = 0;
  if (State == NULL || State->Extension == NULL) return STATUS_INVALID_PARAMETER;
  if (State->Extension->Gone) return STATUS_CANCELLED;
  PURB urb = AllocateControlUrb(Function, In, Request, Value, Index, Buffer, Length);
  if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = ZOLVUSB_CallUSBD_UnStall(State->DeviceObject, urb);
  // The USB stack writes the real byte count back into the URB, so a request for 64 bytes answered
  // with 20 yields 20. It has to be read before the URB is freed.
  if (Transferred != NULL && NT_SUCCESS(status)) *Transferred = urb->UrbControlVendorClassRequest.TransferBufferLength;
  ExFreePool(urb);
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Asynchronous senders

NTSTATUS ZOLVMODEM_SendVendorInAsync(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, UCHAR Request, ULONG Length,
                                     ZOLVMODEM_REQUEST_CALLBACK Callback) {
  if (Gone(State)) return FailBeforeSend(State, Irp, STATUS_CANCELLED, NULL, 0, NULL, Callback);
  PVOID data = NULL;
  if (Length != 0) {
    data = ExAllocatePoolWithTag(NonPagedPool, Length, ZOLVUSB_POOL_TAG);
    if (data == NULL) return FailBeforeSend(State, Irp, STATUS_INSUFFICIENT_RESOURCES, NULL, 0, NULL, Callback);
    // After a short answer the rest of the buffer reads as zero rather than as old pool contents.
    RtlZeroMemory(data, Length);
  }
  PURB urb = AllocateControlUrb(URB_FUNCTION_VENDOR_INTERFACE, TRUE, Request, 0, State->DataInterfaceNumber, data,
                                Length);
  if (urb == NULL) {
    if (data != NULL) ExFreePool(data);
    return FailBeforeSend(State, Irp, STATUS_INSUFFICIENT_RESOURCES, NULL, 0, NULL, Callback);
  }
  // The buffer was allocated here, so the context owns it and finishing frees it, unless the
  // callback clears Context->Data. With length 0 there is nothing to own.
  return Send(State, Irp, urb, data, Length, data != NULL, NULL, Callback);
}

// Data stays the caller's: it must remain valid until the callback runs, and the callback has to
// release it if it needs releasing. ZOLVMODEM_FreeRequestBuffer does so for a pool buffer.
NTSTATUS ZOLVMODEM_SendVendorOutAsync(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, UCHAR Request, USHORT Value,
                                      PVOID Data, ULONG Length, PVOID CallerData,
                                      ZOLVMODEM_REQUEST_CALLBACK Callback) {
  if (Gone(State)) return FailBeforeSend(State, Irp, STATUS_CANCELLED, Data, Length, CallerData, Callback);
  PURB urb = AllocateControlUrb(URB_FUNCTION_VENDOR_INTERFACE, FALSE, Request, Value, State->DataInterfaceNumber,
                                Data, Length);
  if (urb == NULL) return FailBeforeSend(State, Irp, STATUS_INSUFFICIENT_RESOURCES, Data, Length, CallerData, Callback);
  return Send(State, Irp, urb, Data, Length, FALSE, CallerData, Callback);
}

NTSTATUS ZOLVMODEM_SendClassRequestAsync(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, UCHAR Request, USHORT Value,
                                         PVOID Data, ULONG Length, ZOLVMODEM_REQUEST_CALLBACK Callback) {
  if (Gone(State)) return FailBeforeSend(State, Irp, STATUS_CANCELLED, Data, Length, NULL, Callback);
  // Preset so that there is a failure to report if the builder returns null without setting a
  // status.
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  // Without a buffer the request carries no data: the builder would allocate one nobody frees.
  if (Data == NULL) Length = 0;
  PURB urb = ZOLVCDC_BuildInterfaceRequestUrb(ZOLVCDC_DeviceFunction(State->DeviceObject), &status, 0x20, Request,
                                              Value, Data, Length);
  if (urb == NULL) return FailBeforeSend(State, Irp, status, Data, Length, NULL, Callback);
  return Send(State, Irp, urb, Data, Length, FALSE, NULL, Callback);
}

// ---------------------------------------------------------------------------------------------
// Completion

NTSTATUS ZOLVMODEM_RequestCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVMODEM_REQUEST_CONTEXT context = (PZOLVMODEM_REQUEST_CONTEXT)Context;
  PZOLVMODEM_SERIAL_STATE state = context->State;
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  NTSTATUS status = Irp->IoStatus.Status;
  // A cancelled request says nothing about the handset, so it skips the port check. Status-poll
  // IRPs skip it too and finish directly.
  if (!NT_SUCCESS(status) && status != STATUS_CANCELLED &&
      (state->EnableSurpriseRemovalHeuristics & ZOLVMODEM_SR_CHECK_PORT) != 0 && !IsStatusPollIrp(Irp)) {
    PortCheckRecord *record =
        (PortCheckRecord *)ExAllocatePoolWithTag(NonPagedPool, sizeof(PortCheckRecord), ZOLVUSB_POOL_TAG);
    if (record != NULL) {
      RtlZeroMemory(record, sizeof(*record));
      record->DeviceObject = state->DeviceObject;
      record->Context = context;
      record->Irp = Irp;
      // The check may wait, which a completion routine must not do because it can run at
      // DISPATCH_LEVEL. Without memory for the record the request finishes below without asking
      // the port.
      ExInitializeWorkItem(&record->WorkItem, ZOLVMODEM_CheckPortAfterError, record);
      ExQueueWorkItem(&record->WorkItem, DelayedWorkQueue);
      // Stops the I/O manager from completing the IRP further; ZOLVMODEM_CheckPortAfterError
      // resumes that with its own IoCompleteRequest.
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
  }
  return ZOLVMODEM_FinishRequest(state->DeviceObject, Irp, context);
}

NTSTATUS ZOLVMODEM_FinishRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, PZOLVMODEM_REQUEST_CONTEXT Context) {
  PZOLVMODEM_SERIAL_STATE state = Context->State;
  if (state == NULL || state->Extension == NULL) return STATUS_INVALID_PARAMETER;
  PURB urb = Context->Urb;
  // A request to a vanished handset must not fail the application's call; this is decided on
  // what the lower driver reported, before the callback, so that a callback's own verdict on
  // the answer (a short or empty answer, say) stands.
  if (IsVanished(Irp, urb)) Irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = Irp->IoStatus.Status;
  if (Context->Callback != NULL) {
    ULONG transferred = urb != NULL ? urb->UrbControlVendorClassRequest.TransferBufferLength : 0;
    status = Context->Callback(state, Irp, urb, Context, Context->Data, transferred);
  }
  // Nothing is released in this case, so the context, the URB and the buffer stay valid for
  // whoever now holds the IRP.
  if (status == STATUS_MORE_PROCESSING_REQUIRED) return status;
  // Context->Data is read again after the callback on purpose: a callback that freed the buffer
  // sets it to null, which prevents a second free.
  if (Context->OwnsBuffer && Context->Data != NULL) ExFreePool(Context->Data);
  if (urb != NULL) ExFreePool(urb);
  ExFreePool(Context);
  Irp->IoStatus.Status = status;
  // The hook's return value goes back as the completion routine's own result, so the hook decides
  // whether the IRP travels on.
  if (IsStatusPollIrp(Irp)) return state->Poll.CompletionHook(state->DeviceObject, Irp, state->Extension);
  return status;
}

// Runs on a system worker thread, where waiting is allowed. If the port still shows a device, the
// failure stands and the callback judges it; if the port is empty or cannot be queried, the
// request is turned into a success.
VOID ZOLVMODEM_CheckPortAfterError(PVOID Record) {
  PortCheckRecord *record = (PortCheckRecord *)Record;
  PZOLVMODEM_REQUEST_CONTEXT context = record->Context;
  PZOLVMODEM_SERIAL_STATE state = context->State;
  PIRP irp = record->Irp;
  PURB urb = context->Urb;
  ULONG remembered = UrbStatus(urb);
  BOOLEAN restore = FALSE;
  ULONG port = 0;
  NTSTATUS query = ZOLVUSB_GetPortStatus(record->DeviceObject, &port);
  if (!NT_SUCCESS(query)) {
    restore = TRUE;
  } else if ((port & USBD_PORT_CONNECTED) == 0) {
    restore = !NT_SUCCESS(irp->IoStatus.Status);
    if (state->Extension->DriverContext->VersionCode >= 3 &&
        (state->EnableSurpriseRemovalHeuristics & ZOLVMODEM_SR_WAIT_REMOVAL) != 0) {
      // Holds the request until ZOLVMODEM_OnSurpriseRemoval sets this event. There is no timeout,
      // so that hook has to keep setting it.
      KeWaitForSingleObject(&state->SurpriseRemovalEvent, Executive, KernelMode, FALSE, NULL);
    }
  }
  if (restore) {
    // Done before finishing, so that the callback already sees a success:
    // ZOLVMODEM_MapRequestError, for one, then returns at once.
    irp->IoStatus.Status = STATUS_SUCCESS;
    if (urb != NULL && IsErrorState(remembered)) urb->UrbHeader.Status = (USBD_STATUS)0xC0000004u;
  }
  // Only callers' IRPs come here: the status poll's failures finish at once.
  NTSTATUS status = ZOLVMODEM_FinishRequest(record->DeviceObject, irp, context);
  // The context and the URB may be freed by now. From here on use just the locals and the record.
  if (status != STATUS_MORE_PROCESSING_REQUIRED) {
    // The handset is gone: whatever the callback made of the failure, the request succeeds.
    if (restore) irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  ExFreePool(record);
}

// ---------------------------------------------------------------------------------------------
// Request callbacks

NTSTATUS ZOLVMODEM_FreeRequestBuffer(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb,
                                     PZOLVMODEM_REQUEST_CONTEXT Context, PVOID Data, ULONG Transferred) {
  if (Data != NULL) ExFreePool(Data);
  // Keeps ZOLVMODEM_FinishRequest from freeing the same buffer again.
  if (Context != NULL) Context->Data = NULL;
  return STATUS_SUCCESS;
}

// Turns a failure into STATUS_SUCCESS and rewrites a URB error state to 0xC0000004. A successful
// status is handed back as it was.
NTSTATUS ZOLVMODEM_IgnoreRequestError(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb,
                                      PZOLVMODEM_REQUEST_CONTEXT Context, PVOID Data, ULONG Transferred) {
  if (NT_SUCCESS(Irp->IoStatus.Status)) return Irp->IoStatus.Status;
  if (Urb != NULL && IsErrorState(UrbStatus(Urb))) Urb->UrbHeader.Status = (USBD_STATUS)0xC0000004u;
  return STATUS_SUCCESS;
}

NTSTATUS ZOLVMODEM_MapRequestError(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb,
                                   PZOLVMODEM_REQUEST_CONTEXT Context, PVOID Data, ULONG Transferred) {
  if (NT_SUCCESS(Irp->IoStatus.Status)) return Irp->IoStatus.Status;
  if (Urb == NULL) return STATUS_DELETE_PENDING;
  ULONG usbd = UrbStatus(Urb);
  // Decided on the saved code before the next line overwrites the URB with 0xC0000004, a value
  // that would itself pass this test. Other failures, and requests without a URB, become
  // STATUS_DELETE_PENDING.
  if (usbd == 0xC0000004u || ZOLVMODEM_LowBitsAre(usbd, 4)) return STATUS_INVALID_PARAMETER;
  if (IsErrorState(usbd)) Urb->UrbHeader.Status = (USBD_STATUS)0xC0000004u;
  return STATUS_DELETE_PENDING;
}

// ---------------------------------------------------------------------------------------------
// Synchronous requests

NTSTATUS ZOLVMODEM_ControlInSync(PZOLVMODEM_SERIAL_STATE State, UCHAR Request, USHORT Value, USHORT Index,
                                 PVOID Buffer, ULONG Length, USHORT Function, PULONG Transferred) {
  return SendSync(State, Function, TRUE, Request, Value, Index, Buffer, Length, Transferred);
}

NTSTATUS ZOLVMODEM_ClassOutSync(PZOLVMODEM_SERIAL_STATE State, UCHAR Request, USHORT Index, PVOID Buffer,
                                ULONG Length) {
  return SendSync(State, URB_FUNCTION_CLASS_INTERFACE, FALSE, Request, ZOLVMODEM_ABSTRACT_STATE_SELECTOR, Index,
                  Buffer, Length, NULL);
}

NTSTATUS ZOLVMODEM_VendorOutSync(PZOLVMODEM_SERIAL_STATE State, UCHAR Request, USHORT Value, PVOID Buffer,
                                 ULONG Length) {
  // SendSync checks State as well, but DataInterfaceNumber is read from it before that call.
  if (State == NULL) return STATUS_INVALID_PARAMETER;
  return SendSync(State, URB_FUNCTION_VENDOR_INTERFACE, FALSE, Request, Value, State->DataInterfaceNumber, Buffer,
                  Length, NULL);
}

NTSTATUS ZOLVMODEM_VendorReadBlockSync(PZOLVMODEM_SERIAL_STATE State, PVOID Buffer, PULONG Transferred) {
  if (State == NULL) return STATUS_INVALID_PARAMETER;
  // The length is fixed, so Buffer must hold at least ZOLVMODEM_VENDOR_BLOCK_SIZE bytes.
  return SendSync(State, URB_FUNCTION_VENDOR_INTERFACE, TRUE, ZOLVMODEM_VENDOR_BLOCK_REQUEST, 0,
                  State->DataInterfaceNumber, Buffer, ZOLVMODEM_VENDOR_BLOCK_SIZE, Transferred);
}
