// Control requests to a CDC function's communication interface: the class and vendor request
// builder, and the MCPC operational-mode requests, each a vendor request that the device answers
// with vendor notification 0x31. An MCPC request registers the answer's waiter before it is sent
// and finishes once both the USB request and the waiter are done.
#include "cdc/zolvcdc.h"

// Builds a URB for a class or vendor request to the function's communication interface, or returns
// NULL with the reason in Status. The caller owns the URB and frees it after completion.
PURB ZOLVCDC_BuildInterfaceRequestUrb(PZOLVCDC_FUNCTION Function, NTSTATUS *Status, UCHAR RequestType,
                                      UCHAR Request, USHORT Value, PVOID Buffer, ULONG Length) {
  PZOLVUSB_DEVICE_EXTENSION ext = Function != NULL ? ZOLVUSB_Extension(Function->DeviceObject) : NULL;
  if (ext == NULL || Function->CommunicationInterface == NULL) {
    *Status = STATUS_INVALID_PARAMETER;
    return NULL;
  }
  if (ext->Gone) {
    *Status = STATUS_CANCELLED;
    return NULL;
  }
  USHORT function;
  // Bits 5-6 of the request type select the URB function: 0x21 & 0x60 = 0x20 is a class request,
  // 0x40 a vendor request. Standard (0x00) and reserved (0x60) types are refused before anything
  // is allocated.
  switch (RequestType & 0x60) {
    case 0x20: function = URB_FUNCTION_CLASS_INTERFACE; break;
    case 0x40: function = URB_FUNCTION_VENDOR_INTERFACE; break;
    default: *Status = STATUS_INVALID_PARAMETER; return NULL;
  }
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), ZOLVUSB_POOL_TAG);
  if (urb == NULL) {
    *Status = STATUS_INSUFFICIENT_RESOURCES;
    return NULL;
  }
  RtlZeroMemory(urb, sizeof(URB));
  // A length without a buffer gets a zeroed non-paged one. It is reachable only through the URB's
  // TransferBuffer, and freeing the URB does not free it.
  if (Buffer == NULL && Length != 0) {
    Buffer = ExAllocatePoolWithTag(NonPagedPool, Length, ZOLVUSB_POOL_TAG);
    if (Buffer == NULL) {
      ExFreePool(urb);
      *Status = STATUS_INSUFFICIENT_RESOURCES;
      return NULL;
    }
    RtlZeroMemory(Buffer, Length);
  }
  struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *r = &urb->UrbControlVendorClassRequest;
  r->Hdr.Length = (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  r->Hdr.Function = function;
  r->TransferFlags = 0;  // host-to-device, whatever the direction bit of RequestType says
  r->TransferBufferLength = Length;
  r->TransferBuffer = Buffer;
  r->TransferBufferMDL = NULL;
  r->RequestTypeReservedBits = 0;
  r->Request = Request;
  r->Value = Value;
  r->Index = (USHORT)Function->CommunicationInterface->InterfaceNumber;
  *Status = STATUS_SUCCESS;
  return urb;
}

// ---------------------------------------------------------------------------------------------
// Waited requests

VOID ZOLVCDC_InitRequestEvent(PZOLVCDC_REQUEST_EVENT Event) {
  KeInitializeEvent(&Event->Event, NotificationEvent, FALSE);
  Event->Status = STATUS_PENDING;
}

// A null Event is allowed, for a sender that does not wait. Status is written before the event is
// set, and Event is not touched afterwards: the woken caller may return at once, and the record
// lies on its stack.
VOID ZOLVCDC_SignalRequestEvent(PZOLVCDC_FUNCTION Function, PZOLVCDC_REQUEST_EVENT Event, NTSTATUS Status) {
  if (Event == NULL) return;
  Event->Status = Status;
  KeSetEvent(&Event->Event, IO_NO_INCREMENT, FALSE);
}

// Drops one reference; whoever drops the last reports the result and frees the record, so a caller
// must not touch Request afterwards. A failed USB request outranks the waiter's result:
// RequestStatus STATUS_CANCELLED with a successful waiter reports STATUS_CANCELLED. RequestStatus
// starts as zero, which is STATUS_SUCCESS.
VOID ZOLVCDC_ReleaseWaitedRequest(PZOLVCDC_WAITED_REQUEST Request) {
  if (InterlockedDecrement(&Request->ReferenceCount) != 0) return;
  NTSTATUS status = !NT_SUCCESS(Request->RequestStatus)  ? Request->RequestStatus
                    : !NT_SUCCESS(Request->Waiter.Status) ? Request->Waiter.Status
                                                          : STATUS_SUCCESS;
  if (Request->Final != NULL) Request->Final(Request->Function, Request->CallerEvent, status);
  ExFreePool(Request);
}

// USB completion of an MCPC request: a failed request cancels the wait for its answer.
VOID ZOLVCDC_McpcRequestComplete(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus,
                                 BOOLEAN FromCompletion) {
  PZOLVCDC_WAITED_REQUEST request = (PZOLVCDC_WAITED_REQUEST)Context;
  // Success leaves a time-out already recorded in place.
  if (!NT_SUCCESS(IoStatus->Status)) {
    // Recorded before the waiter is completed, so that the failure is in place whichever side
    // drops the last reference. The USB request's own reference keeps the record valid through the
    // next call.
    request->RequestStatus = IoStatus->Status;
    ZOLVCDC_CompleteNotificationWaiter(&request->Waiter);
  }
  ZOLVCDC_ReleaseWaitedRequest(request);
  if (Urb != NULL) ExFreePool(Urb);
}

// Steps back from the embedded waiter to its record; valid only for a waiter that is the Waiter
// field of a waited request.
static PZOLVCDC_WAITED_REQUEST ZOLVCDC_RequestOf(PZOLVCDC_NOTIFICATION_WAITER Waiter) {
  return (PZOLVCDC_WAITED_REQUEST)((PUCHAR)Waiter - FIELD_OFFSET(ZOLVCDC_WAITED_REQUEST, Waiter));
}

VOID ZOLVCDC_McpcActivateDone(PZOLVCDC_FUNCTION Function, PZOLVCDC_NOTIFICATION_WAITER Waiter) {
  // Compared with STATUS_SUCCESS itself because NT_SUCCESS would also accept STATUS_PENDING.
  // LinkActive is what later makes ZOLVCDC_DeactivateMcpcMode send a release.
  if (Waiter->Status == STATUS_SUCCESS) Function->LinkActive = TRUE;
  ZOLVCDC_ReleaseWaitedRequest(ZOLVCDC_RequestOf(Waiter));
}

VOID ZOLVCDC_McpcModeSelectDone(PZOLVCDC_FUNCTION Function, PZOLVCDC_NOTIFICATION_WAITER Waiter) {
  PZOLVCDC_WAITED_REQUEST request = ZOLVCDC_RequestOf(Waiter);
  if (Waiter->Status == STATUS_SUCCESS) {
    // Value must be read before the release below, which may free the record.
    Function->SelectedMode = (UCHAR)request->Value;
    Function->ModeSelected = TRUE;
  }
  ZOLVCDC_ReleaseWaitedRequest(request);
}

// Clears the mode and link state whatever the waiter's status, so a release that got no answer
// also leaves the link inactive and is not sent again by ZOLVCDC_DeactivateMcpcMode.
VOID ZOLVCDC_McpcDeactivateDone(PZOLVCDC_FUNCTION Function, PZOLVCDC_NOTIFICATION_WAITER Waiter) {
  Function->ModeSelected = FALSE;
  Function->SelectedMode = 0;
  Function->LinkActive = FALSE;
  ZOLVCDC_ReleaseWaitedRequest(ZOLVCDC_RequestOf(Waiter));
}

// Failures before the waiter is registered also signal the event, so a caller may ignore the
// returned status and simply wait.
static NTSTATUS ZOLVCDC_FailRequest(PZOLVCDC_REQUEST_EVENT Event, NTSTATUS Status) {
  ZOLVCDC_SignalRequestEvent(NULL, Event, Status);
  return Status;
}

// The three senders: registers the waiter for the answer, then sends the request.
static NTSTATUS ZOLVCDC_SendMcpcRequest(PZOLVCDC_FUNCTION Function, UCHAR Request, USHORT Value, USHORT DataLength,
                                        const VOID *Data, ZOLVCDC_WAITER_ROUTINE Done,
                                        PZOLVCDC_REQUEST_EVENT Event) {
  // At most 16 data bytes fit in the record; a null Data is accepted only with a zero length.
  if (Function == NULL || DataLength > ZOLVCDC_REQUEST_DATA_INLINE || (DataLength != 0 && Data == NULL))
    return ZOLVCDC_FailRequest(Event, STATUS_INVALID_PARAMETER);
  PZOLVCDC_WAITED_REQUEST request =
      (PZOLVCDC_WAITED_REQUEST)ExAllocatePoolWithTag(NonPagedPool, sizeof(ZOLVCDC_WAITED_REQUEST), ZOLVUSB_POOL_TAG);
  if (request == NULL) return ZOLVCDC_FailRequest(Event, STATUS_INSUFFICIENT_RESOURCES);
  RtlZeroMemory(request, sizeof(*request));
  if (DataLength != 0) RtlCopyMemory(request->Data, Data, DataLength);
  NTSTATUS status;
  // With no data the buffer and length are both zero, so the builder allocates no buffer that
  // would have to be freed here.
  PURB urb = ZOLVCDC_BuildInterfaceRequestUrb(Function, &status, 0x40, Request, Value,
                                              DataLength != 0 ? request->Data : NULL, DataLength);
  if (urb == NULL) {
    ExFreePool(request);
    return ZOLVCDC_FailRequest(Event, status);
  }
  request->DeviceObject = Function->DeviceObject;
  request->Value = Value;
  request->Function = Function;
  request->Final = ZOLVCDC_SignalRequestEvent;
  request->CallerEvent = Event;
  request->Waiter.RequestType = ZOLVCDC_MCPC_ANSWER_TYPE;
  request->Waiter.Code = ZOLVCDC_MCPC_ANSWER;
  request->Waiter.Owner = request;
  request->Waiter.Completion = Done;
  // One reference is the sender's, dropped at the end of this routine; the other is dropped by the
  // Done routine. The record must be complete by now, since the waiter can finish as soon as it is
  // registered.
  request->ReferenceCount = 2;
  status = ZOLVCDC_RegisterNotificationWaiter(Function, &request->Waiter);
  if (!NT_SUCCESS(status)) {
    // The URB was not sent, so it is freed here; once sent, ZOLVCDC_McpcRequestComplete frees it.
    // The event then reports STATUS_UNSUCCESSFUL, while the caller gets the registration's own
    // status.
    ExFreePool(urb);
    request->RequestStatus = STATUS_UNSUCCESSFUL;
  } else {
    // Taken before the call because the completion routine may run, and drop this reference,
    // before the call returns.
    InterlockedIncrement(&request->ReferenceCount);
    status = ZOLVUSB_CallUSBD_UnStall_Async_Timed(Function->DeviceObject, urb, ZOLVCDC_McpcRequestComplete, request);
  }
  ZOLVCDC_ReleaseWaitedRequest(request);
  return status;
}

NTSTATUS ZOLVCDC_SendMcpcActivate(PZOLVCDC_FUNCTION Function, USHORT Link, USHORT DataLength, PVOID Data,
                                  PZOLVCDC_REQUEST_EVENT Event) {
  return ZOLVCDC_SendMcpcRequest(Function, ZOLVCDC_MCPC_LINK_ACTIVATE, Link, DataLength, Data,
                                 ZOLVCDC_McpcActivateDone, Event);
}

NTSTATUS ZOLVCDC_SendMcpcDeactivate(PZOLVCDC_FUNCTION Function, USHORT Link, PZOLVCDC_REQUEST_EVENT Event) {
  return ZOLVCDC_SendMcpcRequest(Function, ZOLVCDC_MCPC_LINK_RELEASE, Link, 0, NULL, ZOLVCDC_McpcDeactivateDone,
                                 Event);
}

NTSTATUS ZOLVCDC_SendMcpcModeSelect(PZOLVCDC_FUNCTION Function, USHORT Mode, PZOLVCDC_REQUEST_EVENT Event) {
  return ZOLVCDC_SendMcpcRequest(Function, ZOLVCDC_MCPC_MODE_SELECT, Mode, 0, NULL, ZOLVCDC_McpcModeSelectDone,
                                 Event);
}

// ---------------------------------------------------------------------------------------------
// Synchronous MCPC routines (PASSIVE_LEVEL)

static BOOLEAN ZOLVCDC_McpcUsable(PZOLVCDC_FUNCTION Function) {
  return Function != NULL && Function->DeviceObject != NULL && ZOLVUSB_Extension(Function->DeviceObject) != NULL &&
         Function->McpcEnabled;
}

// Waits without a time-out, so each path of a sender must end in a signal: ZOLVCDC_FailRequest
// early on, the last release of the record later.
static NTSTATUS ZOLVCDC_WaitRequest(PZOLVCDC_REQUEST_EVENT Event) {
  KeWaitForSingleObject(&Event->Event, Executive, KernelMode, FALSE, NULL);
  return Event->Status;
}

// The answer can only arrive while the notification read runs: when the client has not started
// it (it starts at open in the open-controlled mode), it runs for the duration of the request.
static BOOLEAN ZOLVCDC_HoldNotifications(PZOLVCDC_FUNCTION Function) {
  // TRUE only if this call started the read, in which case the caller must stop it again. A
  // client's running read or a failed start gives FALSE, so no stop is issued for a start that was
  // not made here.
  return Function->StartCount == 0 && NT_SUCCESS(ZOLVCDC_StartNotificationProcessing(Function));
}

VOID ZOLVCDC_ActivateMcpcMode(PZOLVCDC_FUNCTION Function) {
  if (!ZOLVCDC_McpcUsable(Function)) return;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(Function->DeviceObject);
  USHORT link = 0;
  UCHAR mode = 0;
  if (ext->Parameters != NULL) {
    link = (USHORT)ext->Parameters[ZOLVUSB_PARAM_MCPC_OPERATIONAL_LINK].Value;
    mode = (UCHAR)ext->Parameters[ZOLVUSB_PARAM_MCPC_OPERATIONAL_MODE].Value;
  }
  // Kept so that deactivation releases the same link that was activated here.
  Function->Link = link;
  Function->Mode = mode;
  // The first byte is the length of the block, itself included, and also serves as DataLength:
  // mode 1 sends the two bytes 02 01.
  UCHAR data[2] = {0x02, mode};
  BOOLEAN held = ZOLVCDC_HoldNotifications(Function);
  ZOLVCDC_REQUEST_EVENT event;
  ZOLVCDC_InitRequestEvent(&event);
  // The result is dropped, as failures also arrive through the event. Success shows afterwards
  // only in LinkActive.
  ZOLVCDC_SendMcpcActivate(Function, link, data[0], data, &event);
  ZOLVCDC_WaitRequest(&event);
  if (held) ZOLVCDC_StopNotificationProcessingExGen(Function);
}

NTSTATUS ZOLVCDC_DeactivateMcpcMode(PZOLVCDC_FUNCTION Function) {
  if (!ZOLVCDC_McpcUsable(Function)) return STATUS_SUCCESS;
  NTSTATUS status = STATUS_SUCCESS;
  if (Function->LinkActive) {
    ZOLVCDC_REQUEST_EVENT event;
    ZOLVCDC_InitRequestEvent(&event);
    ZOLVCDC_SendMcpcDeactivate(Function, Function->Link, &event);
    status = ZOLVCDC_WaitRequest(&event);
  }
  // Stopped only after the wait, because the answer to the release comes in through this read; it
  // is stopped even when no link was active or the release failed.
  ZOLVCDC_StopNotificationProcessingExGen(Function);
  return status;
}

// Reports success without sending anything when MCPC is not enabled. Unlike activation it does not
// start the notification read, so that must already be running for the answer to arrive.
NTSTATUS ZOLVCDC_SelectMcpcModeSync(PZOLVCDC_FUNCTION Function, UCHAR Mode) {
  if (!ZOLVCDC_McpcUsable(Function)) return STATUS_SUCCESS;
  ZOLVCDC_REQUEST_EVENT event;
  ZOLVCDC_InitRequestEvent(&event);
  ZOLVCDC_SendMcpcModeSelect(Function, Mode, &event);
  return ZOLVCDC_WaitRequest(&event);
}
