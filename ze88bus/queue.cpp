// The bus device's control queue: the children's requests on the default control pipe reach the
// handset one at a time and in order. A request is pending (in the list, cancellable), current
// (started, in flight) or completed. Whoever clears a pending IRP's cancel routine owns it; the
// current IRP is finished by whoever drops its last reference, under the queue lock.
#include "ze88bus/ze88bus.h"

#define ZOLVCDCBUS_DEFERRED_SEND_TAG ZOLVUSB_MAKE_TAG('V', 'q', 'h', 'z')
#define ZOLVCDCBUS_DEFERRED_SEND_SIZE 64

VOID ZOLVCDCBUS_InitializeRequestQueue(PZOLVCDCBUS_REQUEST_QUEUE Queue, PDEVICE_OBJECT Owner,
                                       ZOLVCDCBUS_QUEUE_START Start, ZOLVCDCBUS_QUEUE_NOTIFY Notify) {
  Queue->Owner = Owner;
  KeInitializeSpinLock(&Queue->Lock);
  InitializeListHead(&Queue->Pending);
  Queue->Current = NULL;
  Queue->CurrentReferences = 0;
  Queue->HeldCount = 0;
  Queue->StartRoutine = Start;
  Queue->NotifyRoutine = Notify;
  Queue->Dispatching = FALSE;
}

// Completes an IRP the queue no longer holds; its status is set only over STATUS_PENDING.
static VOID ZOLVCDCBUS_QueueFinish(PZOLVCDCBUS_REQUEST_QUEUE Queue, PIRP Irp, NTSTATUS Status) {
  if (Irp->IoStatus.Status == STATUS_PENDING) Irp->IoStatus.Status = Status;
  InterlockedDecrement(&Queue->HeldCount);
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Under the lock: the first pending IRP whose cancel routine can still be cleared, unlinked. An
// IRP whose cancellation is under way is left to its cancel routine and passed over, so the
// requests behind it never wait for an unrelated later submission.
static PIRP ZOLVCDCBUS_TakeStartable(PZOLVCDCBUS_REQUEST_QUEUE Queue) {
  for (PLIST_ENTRY e = Queue->Pending.Flink; e != &Queue->Pending; e = e->Flink) {
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    if (IoSetCancelRoutine(irp, NULL) != NULL) {
      RemoveEntryList(e);
      InitializeListHead(e);
      return irp;
    }
  }
  return NULL;
}

// Under the lock: Irp becomes the one in flight.
static VOID ZOLVCDCBUS_MakeCurrent(PZOLVCDCBUS_REQUEST_QUEUE Queue, PIRP Irp) {
  Queue->Current = Irp;
  Queue->CurrentReferences = 1;
  if (Queue->NotifyRoutine != NULL) Queue->NotifyRoutine(Queue, Irp);
}

// Under the lock, with its last reference gone: the current IRP leaves. Returns whether a
// dispatch loop was already running (and goes on); the caller runs one otherwise.
static BOOLEAN ZOLVCDCBUS_LeaveCurrent(PZOLVCDCBUS_REQUEST_QUEUE Queue) {
  Queue->Current = NULL;
  if (Queue->NotifyRoutine != NULL) Queue->NotifyRoutine(Queue, NULL);
  BOOLEAN running = Queue->Dispatching;
  Queue->Dispatching = TRUE;
  return running;
}

// Starts pending IRPs while none is in flight; entered with dispatching set by the caller.
static VOID ZOLVCDCBUS_RunDispatchLoop(PZOLVCDCBUS_REQUEST_QUEUE Queue) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Queue->Lock);
  while (Queue->Current == NULL) {
    PIRP irp = ZOLVCDCBUS_TakeStartable(Queue);
    if (irp == NULL) break;
    ZOLVCDCBUS_MakeCurrent(Queue, irp);
    KeReleaseSpinLock(&Queue->Lock, irql);
    NTSTATUS status =
        Queue->StartRoutine(Queue, Queue->Owner, irp, IoGetCurrentIrpStackLocation(irp), TRUE);
    if (status == ZOLVCDCBUS_QUEUE_STOP_DISPATCHING) return;
    irql = KeAcquireSpinLockRaiseToDpc(&Queue->Lock);
  }
  Queue->Dispatching = FALSE;
  KeReleaseSpinLock(&Queue->Lock, irql);
}

NTSTATUS ZOLVCDCBUS_QueueStartOrPend(PZOLVCDCBUS_REQUEST_QUEUE Queue, PIRP Irp) {
  InterlockedIncrement(&Queue->HeldCount);
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Queue->Lock);
  if (Queue->Current != NULL || Queue->Dispatching) {
    IoMarkIrpPending(Irp);
    Irp->IoStatus.Status = STATUS_PENDING;
    // The queue is stored and the IRP linked before the cancel routine is armed: a cancel
    // routine that runs at once waits for the lock and then finds the IRP in the list.
    Irp->Tail.Overlay.DriverContext[0] = Queue;
    InsertTailList(&Queue->Pending, &Irp->Tail.Overlay.ListEntry);
    (VOID) IoSetCancelRoutine(Irp, ZOLVCDCBUS_CancelQueuedIrp);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
      RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
      KeReleaseSpinLock(&Queue->Lock, irql);
      ZOLVCDCBUS_QueueFinish(Queue, Irp, STATUS_CANCELLED);
      return STATUS_PENDING;
    }
    KeReleaseSpinLock(&Queue->Lock, irql);
    return STATUS_PENDING;
  }
  Queue->Dispatching = TRUE;
  ZOLVCDCBUS_MakeCurrent(Queue, Irp);
  KeReleaseSpinLock(&Queue->Lock, irql);
  NTSTATUS status = Queue->StartRoutine(Queue, Queue->Owner, Irp, IoGetCurrentIrpStackLocation(Irp), FALSE);
  if (status == ZOLVCDCBUS_QUEUE_STOP_DISPATCHING) return status;
  ZOLVCDCBUS_RunDispatchLoop(Queue);
  return status;
}

NTSTATUS ZOLVCDCBUS_QueueCompleteCurrent(PZOLVCDCBUS_REQUEST_QUEUE Queue, PIRP Irp, NTSTATUS Status) {
  NTSTATUS result = Status == STATUS_MORE_PROCESSING_REQUIRED ? Irp->IoStatus.Status : Status;
  // The reference is dropped and the slot cleared in one lock hold, so a cancel by owner never
  // finishes an IRP that is completing here.
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Queue->Lock);
  if (Queue->Current != Irp || Queue->CurrentReferences <= 0) {
    KeReleaseSpinLock(&Queue->Lock, irql);
    return STATUS_INVALID_PARAMETER;
  }
  if (--Queue->CurrentReferences > 0) {
    KeReleaseSpinLock(&Queue->Lock, irql);
    return result;
  }
  BOOLEAN running = ZOLVCDCBUS_LeaveCurrent(Queue);
  KeReleaseSpinLock(&Queue->Lock, irql);
  ZOLVCDCBUS_QueueFinish(Queue, Irp, Status == STATUS_MORE_PROCESSING_REQUIRED ? STATUS_PENDING : Status);
  if (!running) ZOLVCDCBUS_RunDispatchLoop(Queue);
  return result;
}

VOID ZOLVCDCBUS_CancelQueuedIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  PZOLVCDCBUS_REQUEST_QUEUE queue = (PZOLVCDCBUS_REQUEST_QUEUE)Irp->Tail.Overlay.DriverContext[0];
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&queue->Lock);
  RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&queue->Lock, irql);
  Irp->IoStatus.Information = 0;
  ZOLVCDCBUS_QueueFinish(queue, Irp, STATUS_CANCELLED);
}

VOID ZOLVCDCBUS_CancelQueuedIrpsOfOwner(PZOLVCDCBUS_REQUEST_QUEUE Queue, ZOLVCDCBUS_QUEUE_PREDICATE Predicate,
                                        PVOID OwnerTag) {
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Queue->Lock);
  for (PLIST_ENTRY e = Queue->Pending.Flink, next; e != &Queue->Pending; e = next) {
    next = e->Flink;
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    if (Predicate(Queue, irp, OwnerTag) && IoSetCancelRoutine(irp, NULL) != NULL) {
      RemoveEntryList(e);
      InsertTailList(&taken, e);
    }
  }
  PIRP current = Queue->Current;
  if (current != NULL && Queue->CurrentReferences > 0 && Predicate(Queue, current, OwnerTag)) {
    // The added reference keeps the IRP from completing while it is cancelled without the lock.
    Queue->CurrentReferences++;
    KeReleaseSpinLock(&Queue->Lock, irql);
    IoCancelIrp(current);
    irql = KeAcquireSpinLockRaiseToDpc(&Queue->Lock);
    if (--Queue->CurrentReferences == 0) {
      BOOLEAN running = ZOLVCDCBUS_LeaveCurrent(Queue);
      KeReleaseSpinLock(&Queue->Lock, irql);
      ZOLVCDCBUS_QueueFinish(Queue, current, STATUS_CANCELLED);
      if (!running) ZOLVCDCBUS_RunDispatchLoop(Queue);
    } else {
      KeReleaseSpinLock(&Queue->Lock, irql);
    }
  } else {
    KeReleaseSpinLock(&Queue->Lock, irql);
  }
  while (!IsListEmpty(&taken)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry);
    irp->IoStatus.Information = 0;
    ZOLVCDCBUS_QueueFinish(Queue, irp, STATUS_CANCELLED);
  }
}

// The current IRP's owner is the one the notify routine recorded (a driver below may use the
// IRP's driver context meanwhile); a pending IRP carries its own.
BOOLEAN ZOLVCDCBUS_IsIrpOfFunction(PZOLVCDCBUS_REQUEST_QUEUE Queue, PIRP Irp, PVOID OwnerTag) {
  if (Irp == Queue->Current) {
    PZOLVCDCBUS_BUS_CONTEXT ctx = CONTAINING_RECORD(Queue, ZOLVCDCBUS_BUS_CONTEXT, Queue);
    return ctx->QueueOwner == OwnerTag;
  }
  return Irp->Tail.Overlay.DriverContext[1] == OwnerTag;
}

VOID ZOLVCDCBUS_NoteQueueOwner(PZOLVCDCBUS_REQUEST_QUEUE Queue, PIRP Irp) {
  PZOLVCDCBUS_BUS_CONTEXT ctx = CONTAINING_RECORD(Queue, ZOLVCDCBUS_BUS_CONTEXT, Queue);
  ctx->QueueOwner = Irp != NULL ? (PZOLVCDCBUS_FUNCTION)Irp->Tail.Overlay.DriverContext[1] : NULL;
}

// The URB row of a queued request asks to be sent at PASSIVE_LEVEL.
static BOOLEAN ZOLVCDCBUS_WantsPassive(PIO_STACK_LOCATION Stack) {
  if (Stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
      Stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB)
    return FALSE;
  PURB urb = (PURB)Stack->Parameters.Others.Argument1;
  const ZOLVCDCBUS_URB_FILTER_ENTRY *row = urb != NULL ? ZOLVCDCBUS_UrbFilterRow(urb->UrbHeader.Function) : NULL;
  return row != NULL && (row->Flags & ZOLVCDCBUS_URB_PASSIVE) != 0;
}

// The bus's start routine. A request sent from DISPATCH_LEVEL that must run at PASSIVE_LEVEL goes
// through a deferred send of the child (Stack->DeviceObject), whose lower device is the top of
// the bus device's stack: the request reaches the bus device's wrapper as a direct send would.
NTSTATUS ZOLVCDCBUS_SendQueuedIrp(PZOLVCDCBUS_REQUEST_QUEUE Queue, PDEVICE_OBJECT Owner, PIRP Irp,
                                  PIO_STACK_LOCATION Stack, BOOLEAN FromDispatchLoop) {
  PZOLVCDCBUS_BUS_CONTEXT ctx = CONTAINING_RECORD(Queue, ZOLVCDCBUS_BUS_CONTEXT, Queue);
  IoSetCompletionRoutine(Irp, ZOLVCDCBUS_OnQueuedIrpComplete, ctx, TRUE, TRUE, TRUE);
  if (FromDispatchLoop) IoMarkIrpPending(Irp);
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL && ZOLVCDCBUS_WantsPassive(Stack)) {
    PZOLVUSB_DEFERRED_SEND record = (PZOLVUSB_DEFERRED_SEND)ExAllocatePoolWithTag(
        NonPagedPool, ZOLVCDCBUS_DEFERRED_SEND_SIZE, ZOLVCDCBUS_DEFERRED_SEND_TAG);
    if (record == NULL) {
      Irp->IoStatus.Information = 0;
      ((PURB)Stack->Parameters.Others.Argument1)->UrbHeader.Status = USBD_STATUS_NO_MEMORY;
      ZOLVCDCBUS_QueueCompleteCurrent(Queue, Irp, STATUS_INSUFFICIENT_RESOURCES);
      return FromDispatchLoop ? STATUS_PENDING : STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(record, ZOLVCDCBUS_DEFERRED_SEND_SIZE);
    ExInitializeWorkItem(&record->WorkItem, ZOLVUSB_SendDeferredIrp, record);
    record->DeviceObject = Stack->DeviceObject;
    record->Irp = Irp;
    // The submitter is told STATUS_PENDING, so the IRP is marked before it can complete.
    IoMarkIrpPending(Irp);
    ExQueueWorkItem(&record->WorkItem, CriticalWorkQueue);
    return STATUS_PENDING;
  }
  NTSTATUS status = IoCallDriver(Owner, Irp);
  return FromDispatchLoop ? STATUS_PENDING : status;
}

NTSTATUS ZOLVCDCBUS_OnQueuedIrpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVCDCBUS_BUS_CONTEXT ctx = (PZOLVCDCBUS_BUS_CONTEXT)Context;
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  ZOLVCDCBUS_QueueCompleteCurrent(&ctx->Queue, Irp, Irp->IoStatus.Status);
  return STATUS_MORE_PROCESSING_REQUIRED;
}
