// Timer objects: a kernel timer whose callback runs at DISPATCH_LEVEL and may re-arm itself, and a
// work timer whose callback runs at PASSIVE_LEVEL from a delayed work item. The pending counts,
// changed only by interlocked operations, let the stop routines promise that no callback is left.
#include "usbframework/zolvusb.h"

VOID ZOLVUSB_InitTimer(PZOLVUSB_TIMER Timer, ZOLVUSB_TIMER_CALLBACK Callback, PVOID Argument, PVOID Context) {
  KeInitializeTimer(&Timer->Timer);
  KeInitializeDpc(&Timer->Dpc, ZOLVUSB_TimerDpc, Timer);
  Timer->Periodic = FALSE;
  Timer->PendingCount = 0;
  Timer->PeriodMs = 0;
  Timer->Callback = Callback;
  Timer->Argument = Argument;
  Timer->Context = Context;
  Timer->Disabled = FALSE;
}

// Arms the timer for PeriodMs unless its owner disabled it. At most DISPATCH_LEVEL.
VOID ZOLVUSB_StartTimer(PZOLVUSB_TIMER Timer, BOOLEAN Periodic, ULONG PeriodMs) {
  if (Timer->Disabled) return;
  Timer->Periodic = Periodic;
  Timer->PeriodMs = PeriodMs;
  InterlockedIncrement(&Timer->PendingCount);
  LARGE_INTEGER due;
  due.QuadPart = -(LONGLONG)PeriodMs * 10000;
  if (KeSetTimer(&Timer->Timer, due, &Timer->Dpc)) {
    // It was already queued: that expiration is counted already.
    InterlockedDecrement(&Timer->PendingCount);
  }
}

// DISPATCH_LEVEL.
VOID ZOLVUSB_TimerDpc(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2) {
  PZOLVUSB_TIMER timer = (PZOLVUSB_TIMER)Context;
  timer->Callback(timer, timer->Argument, SystemArgument1, SystemArgument2);
  if (timer->Periodic) ZOLVUSB_StartTimer(timer, TRUE, timer->PeriodMs);
  InterlockedDecrement(&timer->PendingCount);
}

// Stops the timer; afterwards no callback is pending. Waits for a running callback only below
// DISPATCH_LEVEL: at DISPATCH_LEVEL the expiration's DPC may be queued on this very processor and
// could never run while the caller spins. Never from the timer's own callback.
VOID ZOLVUSB_StopTimer(PZOLVUSB_TIMER Timer) {
  Timer->Periodic = FALSE;
  if (KeCancelTimer(&Timer->Timer)) {
    InterlockedDecrement(&Timer->PendingCount);
    return;
  }
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return;
  if (InterlockedCompareExchange(&Timer->PendingCount, 0, 0) == 0) return;
  while (InterlockedCompareExchange(&Timer->PendingCount, 0, 0) != 0) KeStallExecutionProcessor(10);
  KeStallExecutionProcessor(100);
}

NTSTATUS ZOLVUSB_InitWorkTimer(PZOLVUSB_WORK_TIMER WorkTimer, ZOLVUSB_WORK_TIMER_CALLBACK Callback, PVOID Context,
                               PVOID Context2) {
  ZOLVUSB_InitTimer(&WorkTimer->Inner, ZOLVUSB_WorkTimerDpcCallback, WorkTimer, Context2);
  WorkTimer->WorkPendingCount = 0;
  WorkTimer->Periodic = FALSE;
  WorkTimer->PeriodMs = 0;
  ExInitializeWorkItem(&WorkTimer->WorkItem, ZOLVUSB_WorkTimerWorkRoutine, WorkTimer);
  KeInitializeEvent(&WorkTimer->IdleEvent, NotificationEvent, TRUE);
  WorkTimer->Callback = Callback;
  WorkTimer->Context = Context;
  WorkTimer->Context2 = Context2;
  return STATUS_SUCCESS;
}

// Arms a work timer; its callback runs PeriodMs later at PASSIVE_LEVEL, and again every PeriodMs
// when periodic (re-armed after each callback). At most DISPATCH_LEVEL.
VOID ZOLVUSB_StartWorkTimer(PZOLVUSB_WORK_TIMER WorkTimer, BOOLEAN Periodic, ULONG PeriodMs) {
  WorkTimer->Periodic = Periodic;
  WorkTimer->PeriodMs = PeriodMs;
  ZOLVUSB_StartTimer(&WorkTimer->Inner, FALSE, PeriodMs);
}

// The inner timer's callback, DISPATCH_LEVEL: hand the work to a delayed work item.
VOID ZOLVUSB_WorkTimerDpcCallback(PZOLVUSB_TIMER Timer, PVOID Argument, PVOID SystemArgument1, PVOID SystemArgument2) {
  PZOLVUSB_WORK_TIMER workTimer = (PZOLVUSB_WORK_TIMER)Argument;
  InterlockedIncrement(&workTimer->WorkPendingCount);
  KeClearEvent(&workTimer->IdleEvent);
  ExQueueWorkItem(&workTimer->WorkItem, DelayedWorkQueue);
}

// PASSIVE_LEVEL, on a system worker thread.
VOID ZOLVUSB_WorkTimerWorkRoutine(PVOID Parameter) {
  PZOLVUSB_WORK_TIMER workTimer = (PZOLVUSB_WORK_TIMER)Parameter;
  workTimer->Callback(workTimer, workTimer->Context);
  if (workTimer->Periodic) ZOLVUSB_StartTimer(&workTimer->Inner, FALSE, workTimer->PeriodMs);
  if (InterlockedDecrement(&workTimer->WorkPendingCount) == 0) KeSetEvent(&workTimer->IdleEvent, IO_NO_INCREMENT, FALSE);
}

// PASSIVE_LEVEL: afterwards neither the timer nor its work item is pending.
VOID ZOLVUSB_StopWorkTimer(PZOLVUSB_WORK_TIMER WorkTimer) {
  WorkTimer->Periodic = FALSE;
  ZOLVUSB_StopTimer(&WorkTimer->Inner);
  if (InterlockedCompareExchange(&WorkTimer->WorkPendingCount, 0, 0) != 0) {
    KeWaitForSingleObject(&WorkTimer->IdleEvent, Executive, KernelMode, FALSE, NULL);
    LARGE_INTEGER pause;
    pause.QuadPart = -100LL * 10000;  // 100 ms: the work routine may still be returning
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
  }
}
