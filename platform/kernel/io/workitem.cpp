// The I/O manager's work items: an executive work item that holds a reference on its device
// object (or driver object) from queuing until its routine has returned, so the driver cannot
// go away under a queued item.
#include "platform/kernel/io/io_manager.h"
#include "platform/kernel/sim/verifier.h"

struct _IO_WORKITEM {
  WORK_QUEUE_ITEM item;
  PVOID io_object;  // the device (or driver) object referenced while queued
  PIO_WORKITEM_ROUTINE routine;
  PIO_WORKITEM_ROUTINE_EX routine_ex;
  PVOID context;
  bool queued;
  bool allocated;  // from IoAllocateWorkItem (freed by IoFreeWorkItem)
};

namespace {

// Runs on a system worker thread at PASSIVE_LEVEL. The routine may free the work item, so
// nothing of it is read after the call.
VOID RunWorkItem(PVOID parameter) {
  auto* w = static_cast<PIO_WORKITEM>(parameter);
  PVOID object = w->io_object;
  PIO_WORKITEM_ROUTINE routine = w->routine;
  PIO_WORKITEM_ROUTINE_EX routine_ex = w->routine_ex;
  PVOID context = w->context;
  w->queued = false;
  if (routine_ex) {
    routine_ex(object, context, w);
  } else {
    routine(static_cast<PDEVICE_OBJECT>(object), context);
  }
  ObDereferenceObject(object);
}

void Queue(PIO_WORKITEM w, PIO_WORKITEM_ROUTINE routine, PIO_WORKITEM_ROUTINE_EX routine_ex,
           WORK_QUEUE_TYPE type, PVOID context) {
  if (w->queued) {
    sim::ReportViolation(sim::rule::kBadParameter, "IoQueueWorkItem on a work item already queued");
    return;
  }
  w->routine = routine;
  w->routine_ex = routine_ex;
  w->context = context;
  w->queued = true;
  ObReferenceObject(w->io_object);
  ExInitializeWorkItem(&w->item, RunWorkItem, w);
  ExQueueWorkItem(&w->item, type);
}

}  // namespace

extern "C" {

// <= DISPATCH_LEVEL. NULL when the pool has no memory.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  auto* w = static_cast<PIO_WORKITEM>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(_IO_WORKITEM), sim::io::Tag("IoWk")));
  if (!w) return nullptr;
  IoInitializeWorkItem(DeviceObject, w);
  w->allocated = true;
  return w;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  if (IoWorkItem->queued) {
    sim::ReportViolation(sim::rule::kBadParameter, "IoFreeWorkItem on a work item still queued");
    return;
  }
  ExFreePoolWithTag(IoWorkItem, sim::io::Tag("IoWk"));
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                     WORK_QUEUE_TYPE QueueType, PVOID Context) {
  Queue(IoWorkItem, WorkerRoutine, nullptr, QueueType, Context);
}

VOID IoQueueWorkItemEx(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE_EX WorkerRoutine,
                       WORK_QUEUE_TYPE QueueType, PVOID Context) {
  Queue(IoWorkItem, nullptr, WorkerRoutine, QueueType, Context);
}

ULONG IoSizeofWorkItem(void) { return sizeof(_IO_WORKITEM); }

VOID IoInitializeWorkItem(PVOID IoObject, PIO_WORKITEM IoWorkItem) {
  *IoWorkItem = _IO_WORKITEM{};
  IoWorkItem->io_object = IoObject;
}

VOID IoUninitializeWorkItem(PIO_WORKITEM IoWorkItem) {
  if (IoWorkItem->queued) {
    sim::ReportViolation(sim::rule::kBadParameter, "IoUninitializeWorkItem on a queued work item");
  }
}

}  // extern "C"
