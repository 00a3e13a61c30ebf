// USB calls: every URB the framework and its clients send goes down on an IRP of the
// framework's own making, guarded by a time-out timer, and is reported to a callback or to a
// waiting caller. The synchronous calls, the calls with stall recovery and the port status
// query stand on that one submission path.
#include "usbframework/zolvusb.h"

#define ZOLVUSB_IRP_TAG ZOLVUSB_MAKE_TAG('I', 'r', 'p', ' ')

static BOOLEAN ZOLVUSB_IsDeviceGoneStatus(USBD_STATUS Status) {
  return (Status == USBD_STATUS_DEVICE_GONE || ((ULONG)Status & 0x0FFFFFFF) == 0x7000) ? TRUE : FALSE;
}

static BOOLEAN ZOLVUSB_IsErrorStatus(LONG Status) { return (((ULONG)Status >> 30) == 3) ? TRUE : FALSE; }

VOID ZOLVUSB_InitializeWaitBlock(PZOLVUSB_WAIT_BLOCK WaitBlock, PDEVICE_OBJECT DeviceObject) {
  WaitBlock->Result.Status = STATUS_PENDING;
  WaitBlock->Result.Information = 0;
  KeInitializeEvent(&WaitBlock->Event, NotificationEvent, FALSE);
  WaitBlock->DeviceObject = DeviceObject;
}

// The request's last reference frees the IRP and the record, and, for a counted request, drops
// the device's request reference. Any IRQL up to DISPATCH_LEVEL.
static VOID ZOLVUSB_ReleaseUrbRequest(PZOLVUSB_URB_REQUEST Request) {
  if (InterlockedDecrement(&Request->ReferenceCount) != 0) return;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(Request->DeviceObject);
  BOOLEAN counted = Request->CountsRequest;
  ExFreePool(Request->Irp);
  ExFreePool(Request);
  if (counted) ZOLVUSB_IoDecrement(ext);
}

// Builds the framework's IRP for one internal request to the lower device: StackSize + 1
// locations, the first of them the framework's own. PASSIVE_LEVEL or DISPATCH_LEVEL.
static NTSTATUS ZOLVUSB_BuildInternalIrp(PZOLVUSB_DEVICE_EXTENSION Extension, ULONG IoControlCode, PVOID Argument1,
                                         PIO_COMPLETION_ROUTINE Completion, PZOLVUSB_URB_REQUEST Request) {
  PDEVICE_OBJECT lower = Extension->LowerDeviceObject;
  if (lower == NULL || lower->StackSize == 0) return STATUS_INVALID_PARAMETER;
  CCHAR stackSize = (CCHAR)(lower->StackSize + 1);
  USHORT size = IoSizeOfIrp(stackSize);
  PIRP irp = (PIRP)ExAllocatePoolWithTag(NonPagedPool, size, ZOLVUSB_IRP_TAG);
  if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  IoInitializeIrp(irp, size, stackSize);
  IoSetNextIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  next->Parameters.Others.Argument1 = Argument1;
  next->DeviceObject = lower;
  IoSetCompletionRoutine(irp, Completion, Request, TRUE, TRUE, TRUE);
  Request->Irp = irp;
  return STATUS_SUCCESS;
}

// Steps after any deferral: the gone rule, the IRP, the timer and the call down. PASSIVE_LEVEL
// (or DISPATCH_LEVEL from a caller that accepts it).
static NTSTATUS ZOLVUSB_SubmitNow(PDEVICE_OBJECT DeviceObject, PURB Urb, ZOLVUSB_URB_CALLBACK Callback, PVOID Context,
                                  LONGLONG Timeout) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  NTSTATUS status;
  PZOLVUSB_URB_REQUEST request = NULL;
  if (ext->Gone) {
    status = STATUS_DEVICE_BUSY;
  } else {
    request = (PZOLVUSB_URB_REQUEST)ExAllocatePoolWithTag(NonPagedPool, sizeof(*request), ZOLVUSB_POOL_TAG);
    if (request == NULL) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      RtlZeroMemory(request, sizeof(*request));
      request->ReferenceCount = 1;
      request->DeviceObject = DeviceObject;
      request->Urb = Urb;
      request->Callback = Callback;
      request->Context = Context;
      request->CountsRequest = TRUE;
      status = ZOLVUSB_BuildInternalIrp(ext, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb, ZOLVUSB_AsyncUrbCompletion, request);
    }
  }
  if (!NT_SUCCESS(status)) {
    if (request != NULL) ExFreePool(request);
    Urb->UrbHeader.Status = 0;
    IO_STATUS_BLOCK iosb;
    iosb.Status = status;
    iosb.Information = 0;
    Callback(DeviceObject, Urb, Context, &iosb, FALSE);
    return status;
  }
  KeInitializeTimer(&request->Timer);
  if (Timeout > 0) {
    KeInitializeDpc(&request->Dpc, ZOLVUSB_AsyncUrbTimeoutDpc, request->Irp);
    request->ReferenceCount = 2;
    LARGE_INTEGER due;
    due.QuadPart = -(Timeout > ZOLVUSB_MINIMUM_CALL_TIMEOUT ? Timeout : ZOLVUSB_MINIMUM_CALL_TIMEOUT);
    KeSetTimer(&request->Timer, due, &request->Dpc);
  }
  ZOLVUSB_IoIncrement(ext);
  return IoCallDriver(ext->LowerDeviceObject, request->Irp);
}

// Any IRQL up to DISPATCH_LEVEL; above PASSIVE_LEVEL the submission is deferred to a work item.
NTSTATUS ZOLVUSB_SubmitUrbAsyncTimed(PDEVICE_OBJECT DeviceObject, PURB Urb, ZOLVUSB_URB_CALLBACK Callback,
                                     PVOID Context, LONGLONG Timeout) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL || Callback == NULL || Urb == NULL) return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    PZOLVUSB_URB_WORK_ITEM item =
        (PZOLVUSB_URB_WORK_ITEM)ExAllocatePoolWithTag(NonPagedPool, sizeof(*item), ZOLVUSB_POOL_TAG);
    if (item == NULL) {
      Urb->UrbHeader.Status = 0;
      IO_STATUS_BLOCK iosb;
      iosb.Status = STATUS_INSUFFICIENT_RESOURCES;
      iosb.Information = 0;
      Callback(DeviceObject, Urb, Context, &iosb, FALSE);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    item->DeviceObject = DeviceObject;
    item->Urb = Urb;
    item->Callback = Callback;
    item->Context = Context;
    item->Timeout = Timeout;
    ObReferenceObject(DeviceObject);
    ZOLVUSB_IoIncrement(ext);
    ExInitializeWorkItem(&item->WorkItem, ZOLVUSB_SubmitUrbWorkItem, item);
    ExQueueWorkItem(&item->WorkItem, CriticalWorkQueue);
    return STATUS_PENDING;
  }
  return ZOLVUSB_SubmitNow(DeviceObject, Urb, Callback, Context, Timeout);
}

// Critical work queue, PASSIVE_LEVEL.
VOID ZOLVUSB_SubmitUrbWorkItem(PVOID Record) {
  PZOLVUSB_URB_WORK_ITEM item = (PZOLVUSB_URB_WORK_ITEM)Record;
  PDEVICE_OBJECT device = item->DeviceObject;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(device);
  ZOLVUSB_SubmitNow(device, item->Urb, item->Callback, item->Context, item->Timeout);
  // The IRP in flight holds a reference of its own; the deferral's reference ends here.
  ZOLVUSB_IoDecrement(ext);
  ExFreePool(item);
  ObDereferenceObject(device);
}

// Up to DISPATCH_LEVEL. The timer's reference is dropped by whichever of this routine and the
// DPC KeCancelTimer designates.
NTSTATUS ZOLVUSB_AsyncUrbCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVUSB_URB_REQUEST request = (PZOLVUSB_URB_REQUEST)Context;
  if (KeCancelTimer(&request->Timer)) InterlockedDecrement(&request->ReferenceCount);
  if (Irp->IoStatus.Status == STATUS_CANCELLED && KeReadStateTimer(&request->Timer))
    Irp->IoStatus.Status = STATUS_IO_TIMEOUT;
  IO_STATUS_BLOCK iosb = Irp->IoStatus;
  request->Callback(request->DeviceObject, request->Urb, request->Context, &iosb, TRUE);
  ZOLVUSB_ReleaseUrbRequest(request);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// DISPATCH_LEVEL. The IRP stays allocated while this DPC holds its reference.
VOID ZOLVUSB_AsyncUrbTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
  PIRP irp = (PIRP)DeferredContext;
  PZOLVUSB_URB_REQUEST request = CONTAINING_RECORD(Dpc, ZOLVUSB_URB_REQUEST, Dpc);
  IoCancelIrp(irp);
  ZOLVUSB_ReleaseUrbRequest(request);
}

// Up to DISPATCH_LEVEL.
VOID ZOLVUSB_SyncCallCompletion(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus,
                                BOOLEAN FromCompletion) {
  PZOLVUSB_WAIT_BLOCK wait = (PZOLVUSB_WAIT_BLOCK)Context;
  wait->Result = *IoStatus;
  KeSetEvent(&wait->Event, IO_NO_INCREMENT, FALSE);
}

// Waits at PASSIVE_LEVEL until the wait block holds a final status.
NTSTATUS ZOLVUSB_WaitForRequestCompletion(PZOLVUSB_WAIT_BLOCK WaitBlock, ULONG DebugArgument, PCSTR TraceTag) {
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_NONCONTINUABLE_EXCEPTION;
  for (;;) {
    NTSTATUS wait = KeWaitForSingleObject(&WaitBlock->Event, Executive, KernelMode, FALSE, NULL);
    if (!NT_SUCCESS(wait)) return wait;
    if (WaitBlock->Result.Status != STATUS_PENDING) return WaitBlock->Result.Status;
    KeClearEvent(&WaitBlock->Event);
  }
}

// PASSIVE_LEVEL only; above it nothing is sent.
NTSTATUS ZOLVUSB_CallUSBD(PDEVICE_OBJECT DeviceObject, PURB Urb) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL || Urb == NULL) return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_NONCONTINUABLE_EXCEPTION;
  PZOLVUSB_WAIT_BLOCK wait = (PZOLVUSB_WAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(*wait), ZOLVUSB_POOL_TAG);
  if (wait == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  ZOLVUSB_InitializeWaitBlock(wait, DeviceObject);
  ZOLVUSB_SubmitUrbAsyncTimed(DeviceObject, Urb, ZOLVUSB_SyncCallCompletion, wait, ext->UsbCallTimeout);
  NTSTATUS status = ZOLVUSB_WaitForRequestCompletion(wait, 0, "ZOLVUSB_CallUSBD");
  ExFreePool(wait);
  return status;
}

// Finishes a call of mode 1 or 2: the caller's wait block is signalled or its callback called,
// and the call context is freed. Up to DISPATCH_LEVEL.
static VOID ZOLVUSB_CompleteCall(PZOLVUSB_CALL_CONTEXT Call) {
  if (Call->Mode == ZOLVUSB_CALL_CALLER_WAIT) {
    PZOLVUSB_WAIT_BLOCK wait = (PZOLVUSB_WAIT_BLOCK)Call->WaitBlockOrContext;
    wait->Result = Call->Result;
    KeSetEvent(&wait->Event, IO_NO_INCREMENT, FALSE);
  } else if (Call->Mode == ZOLVUSB_CALL_CALLBACK) {
    Call->Callback(Call->DeviceObject, Call->Urb, Call->WaitBlockOrContext, &Call->Result, FALSE);
  }
  ExFreePool(Call);
}

// Decides on stall recovery. STATUS_PENDING: recovery was queued, and the call keeps its request
// reference until the work item has finished it. Up to DISPATCH_LEVEL.
NTSTATUS ZOLVUSB_FinishCall(PZOLVUSB_CALL_CONTEXT Call) {
  USBD_STATUS usbd = Call->Urb->UrbHeader.Status;
  if (ZOLVUSB_IsErrorStatus(Call->Result.Status) && !ZOLVUSB_IsDeviceGoneStatus(usbd) &&
      (ZOLVUSB_IsErrorStatus(usbd) || ((ULONG)usbd & 0x0FFFFFFF) == 4)) {
    PZOLVUSB_STALL_WORK_ITEM item =
        (PZOLVUSB_STALL_WORK_ITEM)ExAllocatePoolWithTag(NonPagedPool, sizeof(*item), ZOLVUSB_POOL_TAG);
    if (item != NULL) {
      item->DeviceObject = Call->DeviceObject;
      item->Pipe = NULL;
      item->Call = Call;
      // Removal must not delete the device while recovery is queued.
      ObReferenceObject(Call->DeviceObject);
      ExInitializeWorkItem(&item->WorkItem, ZOLVUSB_StallRecoveryWorkItem, item);
      ExQueueWorkItem(&item->WorkItem, CriticalWorkQueue);
      return STATUS_PENDING;
    }
  }
  ZOLVUSB_CompleteCall(Call);
  return STATUS_SUCCESS;
}

// Critical work queue, PASSIVE_LEVEL. Runs with the call's request reference and an object
// reference on the device, both dropped once the call is finished.
VOID ZOLVUSB_StallRecoveryWorkItem(PVOID Record) {
  PZOLVUSB_STALL_WORK_ITEM item = (PZOLVUSB_STALL_WORK_ITEM)Record;
  PDEVICE_OBJECT device = item->DeviceObject;
  PZOLVUSB_CALL_CONTEXT call = item->Call;
  ExFreePool(item);
  ZOLVUSB_UnstallPipe(device, NULL);
  ZOLVUSB_CompleteCall(call);
  ZOLVUSB_IoDecrement(ZOLVUSB_Extension(device));
  ObDereferenceObject(device);
}

// Up to DISPATCH_LEVEL.
VOID ZOLVUSB_AsyncCallCompletion(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus,
                                 BOOLEAN FromCompletion) {
  PZOLVUSB_CALL_CONTEXT call = (PZOLVUSB_CALL_CONTEXT)Context;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(call->DeviceObject);
  NTSTATUS finish = STATUS_SUCCESS;
  if (call->Mode == ZOLVUSB_CALL_OWN_WAIT) {
    PZOLVUSB_WAIT_BLOCK wait = (PZOLVUSB_WAIT_BLOCK)call->WaitBlockOrContext;
    wait->Result = *IoStatus;
    KeSetEvent(&wait->Event, IO_NO_INCREMENT, FALSE);
  } else {
    if (call->Mode == ZOLVUSB_CALL_CALLER_WAIT) {
      PZOLVUSB_WAIT_BLOCK wait = (PZOLVUSB_WAIT_BLOCK)call->WaitBlockOrContext;
      wait->Result = *IoStatus;
    }
    call->Result = *IoStatus;
    finish = ZOLVUSB_FinishCall(call);
  }
  if (finish != STATUS_PENDING) ZOLVUSB_IoDecrement(ext);
}

// The common body of the two calls with stall recovery. PASSIVE_LEVEL for mode 0; modes 1 and 2
// up to DISPATCH_LEVEL.
static NTSTATUS ZOLVUSB_CallWithRecovery(PDEVICE_OBJECT DeviceObject, PURB Urb, ZOLVUSB_URB_CALLBACK Callback,
                                         PVOID Context, PZOLVUSB_WAIT_BLOCK WaitBlock, LONGLONG Timeout,
                                         PCSTR TraceTag) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  LONG mode = Callback != NULL ? ZOLVUSB_CALL_CALLBACK
                               : (WaitBlock != NULL ? ZOLVUSB_CALL_CALLER_WAIT : ZOLVUSB_CALL_OWN_WAIT);
  if (mode == ZOLVUSB_CALL_OWN_WAIT && KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_NONCONTINUABLE_EXCEPTION;
  PZOLVUSB_CALL_CONTEXT call =
      (PZOLVUSB_CALL_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(*call), ZOLVUSB_POOL_TAG);
  PZOLVUSB_WAIT_BLOCK own = NULL;
  if (call != NULL && mode == ZOLVUSB_CALL_OWN_WAIT) {
    own = (PZOLVUSB_WAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(*own), ZOLVUSB_POOL_TAG);
    if (own == NULL) {
      ExFreePool(call);
      call = NULL;
    }
  }
  if (call == NULL) {
    IO_STATUS_BLOCK iosb;
    iosb.Status = STATUS_INSUFFICIENT_RESOURCES;
    iosb.Information = 0;
    if (mode == ZOLVUSB_CALL_CALLER_WAIT) {
      WaitBlock->Result = iosb;
      KeSetEvent(&WaitBlock->Event, IO_NO_INCREMENT, FALSE);
    } else if (mode == ZOLVUSB_CALL_CALLBACK) {
      Callback(DeviceObject, Urb, Context, &iosb, FALSE);
    }
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(call, sizeof(*call));
  call->Mode = mode;
  call->DeviceObject = DeviceObject;
  call->Urb = Urb;
  call->Callback = Callback;
  if (mode == ZOLVUSB_CALL_CALLBACK) {
    call->WaitBlockOrContext = Context;
  } else if (mode == ZOLVUSB_CALL_CALLER_WAIT) {
    call->WaitBlockOrContext = WaitBlock;
  } else {
    ZOLVUSB_InitializeWaitBlock(own, DeviceObject);
    call->WaitBlockOrContext = own;
  }
  ZOLVUSB_IoIncrement(ext);
  NTSTATUS status = ZOLVUSB_SubmitUrbAsyncTimed(DeviceObject, Urb, ZOLVUSB_AsyncCallCompletion, call, Timeout);
  if (status == STATUS_INVALID_PARAMETER && Urb == NULL) {
    // Nothing was reported: the call is finished here, so that its reference and context do not
    // outlive it and a waiter is released.
    IO_STATUS_BLOCK iosb;
    iosb.Status = status;
    iosb.Information = 0;
    if (mode == ZOLVUSB_CALL_OWN_WAIT) {
      ExFreePool(own);
      ExFreePool(call);
    } else {
      call->Result = iosb;
      if (mode == ZOLVUSB_CALL_CALLER_WAIT) WaitBlock->Result = iosb;
      ZOLVUSB_CompleteCall(call);
    }
    ZOLVUSB_IoDecrement(ext);
    return status;
  }
  if (mode != ZOLVUSB_CALL_OWN_WAIT) return status;
  status = ZOLVUSB_WaitForRequestCompletion(own, 0, TraceTag);
  ExFreePool(own);
  ExFreePool(call);
  return status;
}

NTSTATUS ZOLVUSB_CallUSBD_UnStall_Async(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Ignored,
                                        PZOLVUSB_WAIT_BLOCK WaitBlock) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) return STATUS_INVALID_PARAMETER;
  return ZOLVUSB_CallWithRecovery(DeviceObject, Urb, NULL, NULL, WaitBlock, ext->UsbCallTimeout,
                                  "ZOLVUSB_CallUSBD_UnStall_Async");
}

NTSTATUS ZOLVUSB_CallUSBD_UnStall_Async_Timed(PDEVICE_OBJECT DeviceObject, PURB Urb, ZOLVUSB_URB_CALLBACK Callback,
                                              PVOID ContextOrWaitBlock) {
  if (ZOLVUSB_Extension(DeviceObject) == NULL) return STATUS_INVALID_PARAMETER;
  return ZOLVUSB_CallWithRecovery(DeviceObject, Urb, Callback, Callback != NULL ? ContextOrWaitBlock : NULL,
                                  Callback != NULL ? NULL : (PZOLVUSB_WAIT_BLOCK)ContextOrWaitBlock,
                                  ZOLVUSB_TIMED_CALL_TIMEOUT, "ZOLVUSB_CallUSBD_UnStall_Async_Timed");
}

// PASSIVE_LEVEL. Returns once any stall recovery is over.
NTSTATUS ZOLVUSB_CallUSBD_UnStall(PDEVICE_OBJECT DeviceObject, PURB Urb) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL || Urb == NULL) return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_NONCONTINUABLE_EXCEPTION;
  ZOLVUSB_WAIT_BLOCK wait;
  ZOLVUSB_InitializeWaitBlock(&wait, DeviceObject);
  ZOLVUSB_CallUSBD_UnStall_Async(DeviceObject, Urb, NULL, &wait);
  return ZOLVUSB_WaitForRequestCompletion(&wait, 0, "ZOLVUSB_CallUSBD_UnStall");
}

// Clears ENDPOINT_HALT on the pipe's endpoint (0x80 without a pipe) and, with a pipe, resets it.
// PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_UnstallPipe(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) return STATUS_INVALID_PARAMETER;
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_CONTROL_FEATURE_REQUEST), ZOLVUSB_STRING_TAG);
  if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_FEATURE_REQUEST));
  urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
  urb->UrbHeader.Function = URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT;
  urb->UrbControlFeatureRequest.FeatureSelector = USB_FEATURE_ENDPOINT_STALL;
  urb->UrbControlFeatureRequest.Index = Pipe != NULL ? Pipe->EndpointAddress : 0x80;
  NTSTATUS status = ZOLVUSB_CallUSBD(DeviceObject, urb);
  ExFreePool(urb);
  if (status != STATUS_SUCCESS || Pipe == NULL) return status;
  urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_PIPE_REQUEST), ZOLVUSB_STRING_TAG);
  if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
  urb->UrbHeader.Length = (USHORT)(ext->DriverContext != NULL && ext->DriverContext->VersionCode == 1
                                       ? 32
                                       : sizeof(struct _URB_PIPE_REQUEST));
  urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  urb->UrbPipeRequest.PipeHandle = Pipe->PipeHandle;
  status = ZOLVUSB_CallUSBD(DeviceObject, urb);
  ExFreePool(urb);
  return status;
}

// Up to DISPATCH_LEVEL. Holds no request reference of the device.
NTSTATUS ZOLVUSB_GetPortStatusCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  return ZOLVUSB_AsyncUrbCompletion(DeviceObject, Irp, Context);
}

NTSTATUS ZOLVUSB_GetPortStatusAsync(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PULONG PortStatus,
                                    ZOLVUSB_URB_CALLBACK Callback, PZOLVUSB_WAIT_BLOCK WaitBlock) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  NTSTATUS status;
  PZOLVUSB_URB_REQUEST request = NULL;
  if (ext == NULL) {
    status = STATUS_INVALID_PARAMETER;
  } else if (ext->Gone) {
    status = STATUS_DEVICE_BUSY;
  } else {
    request = (PZOLVUSB_URB_REQUEST)ExAllocatePoolWithTag(NonPagedPool, sizeof(*request), ZOLVUSB_POOL_TAG);
    if (request == NULL) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      RtlZeroMemory(request, sizeof(*request));
      request->ReferenceCount = 1;
      request->DeviceObject = DeviceObject;
      request->Callback = Callback;
      request->Context = WaitBlock;
      KeInitializeTimer(&request->Timer);
      status = ZOLVUSB_BuildInternalIrp(ext, IOCTL_INTERNAL_USB_GET_PORT_STATUS, PortStatus,
                                        ZOLVUSB_GetPortStatusCompletion, request);
    }
  }
  if (!NT_SUCCESS(status)) {
    if (request != NULL) ExFreePool(request);
    WaitBlock->Result.Status = status;
    WaitBlock->Result.Information = 0;
    KeSetEvent(&WaitBlock->Event, IO_NO_INCREMENT, FALSE);
    return status;
  }
  return IoCallDriver(ext->LowerDeviceObject, request->Irp);
}

// PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_GetPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus) {
  *PortStatus = 0;
  if (ZOLVUSB_Extension(DeviceObject) == NULL) return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_NONCONTINUABLE_EXCEPTION;
  ZOLVUSB_WAIT_BLOCK wait;
  ZOLVUSB_InitializeWaitBlock(&wait, DeviceObject);
  ZOLVUSB_GetPortStatusAsync(DeviceObject, IOCTL_INTERNAL_USB_GET_PORT_STATUS, PortStatus, ZOLVUSB_SyncCallCompletion,
                             &wait);
  return ZOLVUSB_WaitForRequestCompletion(&wait, 0, "ZOLVUSB_GetPortStatus");
}

BOOLEAN ZOLVUSB_GetPortStatus(PZOLVUSB_DEVICE_EXTENSION Extension) {
  if (Extension == NULL) return FALSE;
  ULONG portStatus = 0;
  return NT_SUCCESS(ZOLVUSB_GetPortStatus(Extension->DeviceObject, &portStatus)) &&
         (portStatus & USBD_PORT_CONNECTED) != 0;
}
