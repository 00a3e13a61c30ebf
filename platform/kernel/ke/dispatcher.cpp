// Dispatcher objects (events, mutexes, semaphores; timers are in timer.cpp) and the waits on
// them, KeDelayExecutionThread and the clock queries.
#include <vector>

#include "platform/kernel/ke/kernel.h"

namespace ke {

// Waits on kernel objects by wrapping each in a DispatcherObject and passing it to the scheduler's
// Wait. DeadlineOf turns the time-out into a deadline, CheckWait may cut it to now,
// CheckMutexOrder looks at lock order, and Wait works through Signalled and Acquire. On the other
// side, the set and release routines change SignalState first and then call Notify with the
// header's address, the key waiters are registered under. Mutex ownership is held both in
// OwnerThread and in the thread's held_mutexes, so the two must change together. The clock queries
// only read the scheduler's time.
std::optional<sim::Time> DeadlineOf(const LARGE_INTEGER* timeout) {
  if (timeout == NULL) return std::nullopt;
  if (timeout->QuadPart == 0) return S().Now();
  return S().KernelDueTime(timeout->QuadPart);
}

// Must run after DeadlineOf, because a refused wait overwrites the deadline that was computed
// there. The caller still goes on to Wait after a report.
void CheckWait(const char* what, const LARGE_INTEGER* timeout,
               std::optional<sim::Time>& deadline) {
  sim::Thread& self = T();
  // A NULL time-out waits without limit, so it counts as blocking; only an explicit zero is a
  // test.
  bool test_only = timeout != NULL && timeout->QuadPart == 0;
  bool refused = false;
  // A held spin lock is tested before the IRQL, so a thread that breaks both rules gets one
  // report, the one naming its most recently taken lock.
  if (!test_only && !self.held_spin_locks.empty()) {
    M().verifier().Report(sim::rule::kSpinLockHeldAcrossWait,
                          std::string(what) + " while holding spin lock " +
                              Hex(self.held_spin_locks.back()));
    // With DISPATCH_LEVEL at 2, a zero time-out passes at IRQL 2 and is refused at 3, while a NULL
    // or non-zero one is refused from 2 upwards.
    refused = true;
  } else if ((!test_only && self.irql > APC_LEVEL) || self.irql > DISPATCH_LEVEL) {
    M().verifier().Report(sim::rule::kWaitAtRaisedIrql,
                          std::string(what) + " at IRQL " + std::to_string(self.irql) +
                              (test_only ? "" : " with a non-zero time-out"));
    refused = true;
  }
  if (refused) deadline = S().Now();
}

namespace {

const char* KindName(UCHAR type) {
  switch (type) {
    case EventNotificationObject: return "notification event";
    case EventSynchronizationObject: return "synchronization event";
    case MutantObject: return "mutex";
    case SemaphoreObject: return "semaphore";
    case TimerNotificationObject: return "notification timer";
    case TimerSynchronizationObject: return "synchronization timer";
    default: return "dispatcher object";
  }
}

// A kernel dispatcher object seen by the wait engine. Its state lives in the object's header;
// waiters are registered under the header's address.
class DispatcherObject final : public sim::Waitable {
 public:
  explicit DispatcherObject(PVOID object) : h_(static_cast<PDISPATCHER_HEADER>(object)) {}
  // A mutex is also available to the thread that already owns it, which is what makes it
  // recursive: its SignalState is then 0 or below, so the count alone would block the owner on
  // itself.
  bool Signalled(const sim::Thread& waiter) const override {
    if (h_->Type == MutantObject) {
      return h_->SignalState > 0 ||
             reinterpret_cast<PKMUTANT>(h_)->OwnerThread ==
                 reinterpret_cast<PKTHREAD>(const_cast<sim::Thread*>(&waiter));
    }
    return h_->SignalState > 0;
  }
  // Applies what a satisfied wait does to the object. Notification events and timers fall to the
  // default and stay signalled for further waiters, synchronization ones are reset so that one
  // waiter consumes the signal, and a semaphore gives up one unit.
  void Acquire(sim::Thread& waiter) override {
    switch (h_->Type) {
      case EventSynchronizationObject:
      case TimerSynchronizationObject:
        h_->SignalState = 0;
        break;
      case SemaphoreObject:
        --h_->SignalState;
        break;
      case MutantObject:
        // A free mutex stands at 1. Three acquisitions by one thread take it to 0, -1 and -2, and
        // each adds its own entry to held_mutexes, so the same number of releases is needed to
        // free it.
        --h_->SignalState;
        reinterpret_cast<PKMUTANT>(h_)->OwnerThread = reinterpret_cast<PKTHREAD>(&waiter);
        waiter.held_mutexes.push_back(h_);
        break;
      default:
        break;
    }
  }
  // Must be the same address the set and release routines give to Notify, or a waiter would not be
  // matched with its object.
  const void* Key() const override { return h_; }
  std::string Describe() const override {
    std::string text = std::string(KindName(h_->Type)) + " " + Hex(h_) +
                       " (state " + std::to_string(h_->SignalState);
    if (h_->Type == MutantObject) {
      PKTHREAD owner = reinterpret_cast<PKMUTANT>(h_)->OwnerThread;
      // The owner is looked up among the scheduler's threads by address, not dereferenced, so a
      // free mutex (owner NULL) or a stale pointer just adds no name.
      for (const auto& t : S().threads()) {
        if (reinterpret_cast<PKTHREAD>(t.get()) == owner) text += ", owned by '" + t->name() + "'";
      }
    }
    return text + ")";
  }

 private:
  PDISPATCHER_HEADER h_;
};

// Called before the wait, so that a bad lock order is reported even if the wait then never ends.
// Objects other than mutexes have no owner and are skipped.
void CheckMutexOrder(PVOID object) {
  auto* h = static_cast<PDISPATCHER_HEADER>(object);
  if (h->Type != MutantObject) return;
  sim::Thread& self = T();
  M().verifier().CheckLockOrder(object, self.held_spin_locks, self.held_mutexes);
}

// Size is counted in LONGs, not bytes. Initialising overwrites SignalState without a Notify, so it
// must not be done to an object that threads are waiting on.
void InitHeader(PDISPATCHER_HEADER h, UCHAR type, UCHAR size, LONG state) {
  h->Type = type;
  h->Absolute = 0;
  h->Size = size;
  h->Inserted = 0;
  h->SignalState = state;
  InitializeListHead(&h->WaitListHead);
}

}  // namespace
}  // namespace ke

using namespace ke;

extern "C" {

// ---- Events: IRQL <= DISPATCH_LEVEL ----------------------------------------------------------

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  // Any non-zero State is stored as 1, so an event's state stays 0 or 1.
  InitHeader(&Event->Header,
             Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
             sizeof(KEVENT) / sizeof(LONG), State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  CheckIrqlAtMost("KeSetEvent", DISPATCH_LEVEL);
  LONG previous = Event->Header.SignalState;
  // The state has to be raised before Notify, since waiters judge the event by SignalState.
  // Setting an event that is already set leaves it at 1, so signals are not counted.
  Event->Header.SignalState = 1;
  S().Notify(&Event->Header);
  return previous;
}

VOID KeClearEvent(PRKEVENT Event) { Event->Header.SignalState = 0; }

// Differs from KeClearEvent in checking the IRQL and returning the earlier state. Neither calls
// Notify, because clearing an event cannot satisfy a wait.
LONG KeResetEvent(PRKEVENT Event) {
  CheckIrqlAtMost("KeResetEvent", DISPATCH_LEVEL);
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

LONG KeReadStateEvent(PRKEVENT Event) { return Event->Header.SignalState; }

LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 1;
  S().Notify(&Event->Header);
  // The event ends up clear whatever it was before, so pulsing one that was already set also
  // resets it. A thread that starts its wait after this point gets nothing from the pulse.
  Event->Header.SignalState = 0;
  return previous;
}

// ---- Mutexes: owned by a thread, recursive ---------------------------------------------------

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
  // The initial state of 1 means free, unlike an event or semaphore, whose starting state the
  // caller chooses.
  InitHeader(&Mutex->Header, MutantObject, sizeof(KMUTEX) / sizeof(LONG), 1);
  InitializeListHead(&Mutex->MutantListEntry);
  Mutex->OwnerThread = NULL;
  Mutex->Abandoned = FALSE;
  Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
  sim::Thread& self = T();
  LONG previous = Mutex->Header.SignalState;
  // Ownership is checked before anything changes, so a wrong release leaves the count, the owner
  // and held_mutexes as they were.
  if (Mutex->OwnerThread != reinterpret_cast<PKTHREAD>(&self) || previous > 0) {
    M().verifier().Report(sim::rule::kMutexNotOwner,
                          "KeReleaseMutex of mutex " + Hex(Mutex) + " by a thread that does not "
                                                                    "own it");
    return previous;
  }
  // Removes one entry, the latest for this mutex, to match the one pushed by Acquire. A reverse
  // iterator's base() is one past its element, hence the std::next: with A, B, A held, releasing A
  // erases the last entry and leaves A, B.
  for (auto it = self.held_mutexes.rbegin(); it != self.held_mutexes.rend(); ++it) {
    if (*it == &Mutex->Header) {
      self.held_mutexes.erase(std::next(it).base());
      break;
    }
  }
  Mutex->Header.SignalState = previous + 1;
  // Only the outermost release frees the mutex. From -1 the first release gives 0 and the thread
  // remains owner; the second gives 1, clears OwnerThread and lets waiters in. The owner is
  // cleared before Notify so that no waiter sees a free mutex with an old owner.
  if (Mutex->Header.SignalState == 1) {
    Mutex->OwnerThread = NULL;
    S().Notify(&Mutex->Header);
  }
  return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) { return Mutex->Header.SignalState; }

// ---- Semaphores --------------------------------------------------------------------------------

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  InitHeader(&Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE) / sizeof(LONG), Count);
  Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                        BOOLEAN Wait) {
  LONG previous = Semaphore->Header.SignalState;
  // Subtracting from the limit avoids overflow in previous + Adjustment. With a limit of 5 and a
  // count of 3, releasing 2 is allowed (3 > 3 is false) and releasing 3 is refused (3 > 2),
  // leaving the count at 3 rather than clipping it to 5.
  if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
    M().verifier().Report(sim::rule::kBadParameter,
                          "KeReleaseSemaphore past the semaphore's limit (" +
                              std::to_string(previous) + " + " + std::to_string(Adjustment) +
                              " > " + std::to_string(Semaphore->Limit) + ")");
    return previous;
  }
  Semaphore->Header.SignalState = previous + Adjustment;
  S().Notify(&Semaphore->Header);
  return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) { return Semaphore->Header.SignalState; }

// ---- Waits: IRQL <= APC_LEVEL, or DISPATCH_LEVEL with a zero time-out -------------------------

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  std::optional<sim::Time> deadline = DeadlineOf(Timeout);
  CheckWait("KeWaitForSingleObject", Timeout, deadline);
  CheckMutexOrder(Object);
  S().SpinPoint();  // other processors run on meanwhile (a hand-over point under a seed)
  // The wrapper lives on this stack frame, which is enough because it is needed only until Wait
  // returns; the lasting state is in the object's header.
  DispatcherObject object(Object);
  sim::Waitable* objects[1] = {&object};
  return S().Wait(objects, 1, WaitAny, deadline);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                  KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                  BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
  // Checked before Object is read, and the call ends here. The missing wait block array below is
  // only reported, and the wait goes on, since the wait engine is not given that array.
  if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || Object == NULL) {
    M().verifier().Report(sim::rule::kBadParameter, "KeWaitForMultipleObjects with " +
                                                        std::to_string(Count) + " objects");
    return STATUS_INVALID_PARAMETER;
  }
  if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == NULL) {
    M().verifier().Report(sim::rule::kBadParameter,
                          "KeWaitForMultipleObjects of more than THREAD_WAIT_OBJECTS objects "
                          "without a wait block array");
  }
  std::optional<sim::Time> deadline = DeadlineOf(Timeout);
  CheckWait("KeWaitForMultipleObjects", Timeout, deadline);
  S().SpinPoint();
  std::vector<DispatcherObject> objects;
  objects.reserve(Count);
  std::vector<sim::Waitable*> pointers;
  for (ULONG i = 0; i < Count; ++i) {
    // No object has been acquired yet at this point, so each mutex is checked against what the
    // thread held on entry, not against the others in the same call.
    CheckMutexOrder(Object[i]);
    objects.emplace_back(Object[i]);
  }
  // Pointers are gathered once the vector is complete, so that growth cannot move the wrappers
  // they point to. The order of Object is kept, which matters for a status that reports an index.
  for (auto& o : objects) pointers.push_back(&o);
  return S().Wait(pointers.data(), pointers.size(), WaitType, deadline);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval) {
  if (Interval == NULL) {
    M().verifier().Report(sim::rule::kBadParameter, "KeDelayExecutionThread with no interval");
    return STATUS_INVALID_PARAMETER;
  }
  std::optional<sim::Time> deadline = DeadlineOf(Interval);
  CheckWait("KeDelayExecutionThread", Interval, deadline);
  // With no objects, only the deadline can end the wait. Its status is dropped, so a delay that
  // CheckWait refused returns at once and still gives STATUS_SUCCESS.
  S().Wait(nullptr, 0, WaitAny, deadline);
  return STATUS_SUCCESS;
}

// ---- Clock ---------------------------------------------------------------------------------------

// The system and interrupt times move at each clock tick, as Windows keeps them: between ticks
// they read the time of the last tick.
static sim::Time LastTick() {
  sim::Time now = S().Now();
  // Rounds down to a multiple of the increment: if that were 100, a time of 250 would read as 200,
  // and KeQueryTickCount would give 2.
  return now - now % sim::kTimeIncrement;
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  CurrentTime->QuadPart = LastTick() + sim::kSystemTimeAtZero;
}

VOID KeQueryTickCount(PLARGE_INTEGER TickCount) {
  TickCount->QuadPart = S().Now() / sim::kTimeIncrement;
}

ULONGLONG KeQueryInterruptTime(VOID) { return static_cast<ULONGLONG>(LastTick()); }

ULONG KeQueryTimeIncrement(VOID) { return static_cast<ULONG>(sim::kTimeIncrement); }

// Unlike the tick-based queries this reads the clock unrounded, so it can measure intervals
// shorter than a tick. Dividing a difference by the returned frequency gives seconds.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  if (PerformanceFrequency != NULL) PerformanceFrequency->QuadPart = sim::kSecond;
  LARGE_INTEGER now;
  now.QuadPart = S().Now();
  return now;
}

}  // extern "C"
