// DPCs and kernel timers.
#include "platform/kernel/ke/kernel.h"

using namespace ke;

namespace {
// Sets up DPC and timer structures and passes queuing, cancelling and flushing to the scheduler,
// which keeps its own record of what is queued. Because that record outlives a caller's changes to
// the structure, both initialisers first ask the scheduler and take out an entry that is still
// queued. A timer's expiry is visible to waits through SignalState in its header, as with other
// dispatcher objects.
constexpr UCHAR kDpcObject = 19;  // the kernel object type of a DPC
}  // namespace

extern "C" {

// ---- DPCs: insertion and removal at any IRQL ---------------------------------------------------

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  if (S().DpcQueued(Dpc)) {
    M().verifier().Report(sim::rule::kBadParameter,
                          "KeInitializeDpc of DPC " + Hex(Dpc) + ", which is queued");
    Dpc->DpcData = &Dpc->DpcData;  // let the removal below find it marked queued
    // The removal has to come before the fields below are overwritten, or the scheduler would keep
    // a queued entry for a DPC that now looks new.
    S().RemoveDpc(Dpc);
  }
  Dpc->Type = kDpcObject;
  Dpc->Importance = MediumImportance;
  Dpc->Number = 0;
  Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = NULL;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = Dpc->SystemArgument2 = NULL;
  // NULL marks the DPC as not queued.
  Dpc->DpcData = NULL;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  return S().InsertDpc(Dpc, SystemArgument1, SystemArgument2) ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) { return S().RemoveDpc(Dpc) ? TRUE : FALSE; }

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) {
  Dpc->Importance = static_cast<UCHAR>(Importance);
}

// PASSIVE_LEVEL.
VOID KeFlushQueuedDpcs(VOID) {
  // Flushing waits for other work, so it is refused at any raised IRQL, and the queued DPCs are
  // then left as they are.
  if (T().irql != PASSIVE_LEVEL) {
    M().verifier().Report(sim::rule::kWaitAtRaisedIrql,
                          "KeFlushQueuedDpcs at IRQL " + std::to_string(T().irql));
    return;
  }
  S().FlushDpcs();
}

// ---- Timers: IRQL <= DISPATCH_LEVEL ------------------------------------------------------------

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  if (S().TimerQueued(Timer)) {
    M().verifier().Report(sim::rule::kBadParameter,
                          "KeInitializeTimer of timer " + Hex(Timer) + ", which is queued");
    // The caller may have cleared the structure while the scheduler still lists the timer, so the
    // mark is restored before cancelling.
    Timer->Header.Inserted = TRUE;
    S().CancelTimer(Timer);
  }
  // The type decides what a satisfied wait does: a notification timer stays signalled, a
  // synchronization timer is reset by the waiter it releases.
  Timer->Header.Type =
      Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
  Timer->Header.Absolute = 0;
  Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
  Timer->Header.Inserted = 0;
  Timer->Header.SignalState = 0;
  InitializeListHead(&Timer->Header.WaitListHead);
  Timer->DueTime.QuadPart = 0;
  Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = NULL;
  Timer->Dpc = NULL;
  Timer->Processor = 0;
  Timer->Period = 0;
}

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  CheckIrqlAtMost("KeSetTimer", DISPATCH_LEVEL);
  if (Period < 0) {
    M().verifier().Report(sim::rule::kBadParameter,
                          "KeSetTimerEx with a negative period " + std::to_string(Period));
    // A negative period is reported and the timer is still set, as a one-shot: a period of -10
    // becomes 0.
    Period = 0;
  }
  sim::Time due = S().KernelDueTime(DueTime.QuadPart, false);
  return S().SetTimer(Timer, due, sim::Milliseconds(Period), Dpc) ? TRUE : FALSE;
}

// Period 0 means the timer expires once.
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
  return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeCancelTimer(PKTIMER Timer) { return S().CancelTimer(Timer) ? TRUE : FALSE; }

// Only looks at the state, so unlike a wait it does not reset a synchronization timer.
BOOLEAN KeReadStateTimer(PKTIMER Timer) { return Timer->Header.SignalState != 0 ? TRUE : FALSE; }

}  // extern "C"
