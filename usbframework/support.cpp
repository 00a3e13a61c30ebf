// Small routines the framework offers its clients: passing a prepared request down from a work
// item, running a routine under a spin lock, waiting only where waiting is allowed, cancelling a
// request under the cancel spin lock, bounded copying, and the teardown of a bulk stream object.
#include "usbframework/zolvusb.h"

// Work routine of a ZOLVUSB_DEFERRED_SEND, PASSIVE_LEVEL. The record is released first: the IRP
// may complete, and its owner free everything, as soon as it is passed on.
VOID ZOLVUSB_SendDeferredIrp(PVOID Parameter) {
  PZOLVUSB_DEFERRED_SEND record = (PZOLVUSB_DEFERRED_SEND)Parameter;
  PDEVICE_OBJECT deviceObject = record->DeviceObject;
  PIRP irp = record->Irp;
  if (record->Release != NULL) {
    record->Release(record);
  } else {
    ExFreePool(record);
  }
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(deviceObject);
  if (ext == NULL) return;
  if (ext->NotStarted) {
    // Fail it as the lower device would have.
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_DEVICE_BUSY;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (next->CompletionRoutine != NULL && (next->Control & SL_INVOKE_ON_ERROR) != 0) {
      NTSTATUS r = next->CompletionRoutine(ext->LowerDeviceObject, irp, next->Context);
      if (r == STATUS_MORE_PROCESSING_REQUIRED) return;
    }
    // An IRP that came from above sits at a stack location of its own (an IRP the client built
    // itself and never set a location of stands one past the last).
    if (irp->CurrentLocation <= irp->StackCount) IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
    return;
  }
  IoCallDriver(ext->LowerDeviceObject, irp);
}

// Runs Routine(Argument) with SpinLock held at DISPATCH_LEVEL; returns its result.
BOOLEAN ZOLVUSB_CallUnderSpinLock(PKSPIN_LOCK SpinLock, ZOLVUSB_LOCKED_ROUTINE Routine, PVOID Argument) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(SpinLock);
  BOOLEAN result = Routine(Argument);
  KeReleaseSpinLock(SpinLock, irql);
  return result;
}

// Waits at PASSIVE_LEVEL; above it only a zero time-out (a poll) is made, up to DISPATCH_LEVEL.
NTSTATUS ZOLVUSB_WaitIfPassive(PVOID Object, PLARGE_INTEGER Timeout, ULONG TraceTag) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql > PASSIVE_LEVEL) {
    if (Timeout == NULL || Timeout->QuadPart != 0 || irql > DISPATCH_LEVEL) return STATUS_NONCONTINUABLE_EXCEPTION;
  }
  return KeWaitForSingleObject(Object, Executive, KernelMode, FALSE, Timeout);
}

// Entered with the system cancel spin lock held (SavedIrql from its acquisition). Without a cancel
// routine returns FALSE, the lock still held; otherwise the routine runs (and releases the lock),
// the lock is taken again into *SavedIrql and TRUE is returned.
BOOLEAN ZOLVUSB_CancelIrpLocked(PIRP Irp, PKIRQL SavedIrql) {
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, NULL);
  Irp->Cancel = TRUE;
  Irp->CancelIrql = *SavedIrql;
  if (routine == NULL) return FALSE;
  routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
  IoAcquireCancelSpinLock(SavedIrql);
  return TRUE;
}

// Copies min(DestinationLength - Offset, Count) bytes to Destination + Offset (zeros for a null
// Source) and returns that count; nothing at or beyond the end.
ULONG ZOLVUSB_CopyOut(PVOID Destination, ULONG DestinationLength, ULONG Offset, const VOID *Source, ULONG Count) {
  if (Offset >= DestinationLength) return 0;
  ULONG n = DestinationLength - Offset;
  if (Count < n) n = Count;
  if (Destination != NULL) {
    PUCHAR to = (PUCHAR)Destination + Offset;
    if (Source != NULL) {
      RtlCopyMemory(to, Source, n);
    } else {
      RtlZeroMemory(to, n);
    }
  }
  return n;
}

// DISPATCH_LEVEL or below.
NTSTATUS ZOLVUSB_StreamAbortCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVUSB_STREAM_OBJECT stream = (PZOLVUSB_STREAM_OBJECT)Context;
  KeSetEvent(&stream->Event, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Aborts the stream's pipe, waits for its transfers and frees it. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_DestroyStreamObject(PDEVICE_OBJECT DeviceObject, PZOLVUSB_STREAM_OBJECT StreamObject) {
  if (StreamObject == NULL || StreamObject->DeviceObject != DeviceObject) return STATUS_INVALID_PARAMETER;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext != NULL && ext->LowerDeviceObject != NULL && StreamObject->Irp != NULL) {
    struct _URB_PIPE_REQUEST urb;
    for (;;) {
      RtlZeroMemory(&urb, sizeof(urb));
      urb.Hdr.Length = sizeof(urb);
      urb.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
      urb.PipeHandle = StreamObject->PipeHandle;
      PIRP irp = StreamObject->Irp;
      IoReuseIrp(irp, STATUS_SUCCESS);
      PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
      next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
      next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
      next->Parameters.Others.Argument1 = &urb;
      KeInitializeEvent(&StreamObject->Event, NotificationEvent, FALSE);
      IoSetCompletionRoutine(irp, ZOLVUSB_StreamAbortCompletion, StreamObject, TRUE, TRUE, TRUE);
      IoCallDriver(ext->LowerDeviceObject, irp);
      KeWaitForSingleObject(&StreamObject->Event, Executive, KernelMode, FALSE, NULL);
      if (irp->IoStatus.Status != STATUS_DEVICE_BUSY) break;
      LARGE_INTEGER retry;
      retry.QuadPart = -200LL * 10000;
      KeDelayExecutionThread(KernelMode, FALSE, &retry);
    }
    if (InterlockedCompareExchange(&StreamObject->TransfersOutstanding, 0, 0) != 0) {
      KeWaitForSingleObject(&StreamObject->TransfersDoneEvent, Executive, KernelMode, FALSE, NULL);
    }
  }
  if (StreamObject->Irp != NULL) IoFreeIrp(StreamObject->Irp);
  ExFreePool(StreamObject);
  return STATUS_SUCCESS;
}
