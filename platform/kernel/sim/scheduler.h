// The scheduler of a simulated machine: simulated threads, each a fiber (a user-level context
// with a stack of its own) run by the one host thread that runs the machine, exactly one of which
// runs at a time (it holds the baton); the virtual clock; timed events; the DPC context; and the
// wait engine that every dispatcher object (and any manager's own waitable object) uses.
//
// Hand-over happens only at a wait (with a seed other than 0, also one that is satisfied at
// once), a spin-lock acquisition (seed other than 0), an explicit yield and the end of a unit of
// work (a DPC, a work item, a hardware event). With seed 0 the
// longest-runnable thread goes next; with another seed the next thread is picked pseudo-randomly
// from the seed, so the same seed replays the same interleaving.
//
// The clock moves only when no thread can run, straight to the next timed event. Kernel timers
// and wait time-outs are rounded up to a clock tick (KeQueryTimeIncrement); hardware events and
// Advance() fire at their exact time.
//
// Everything here is called by the running simulated thread: the baton is the lock that guards
// all of the scheduler's state (and all kernel state).
#pragma once

#include <wdm/ke.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/kernel/sim/clock.h"
#include "platform/kernel/sim/fiber.h"

namespace sim {

class Machine;
class Thread;
class Scheduler;
struct WaitState;  // one blocked wait, on the waiting thread's stack

// Something a simulated thread can wait on. Dispatcher objects (KEVENT, KMUTEX, KSEMAPHORE,
// KTIMER) go through this; another manager derives its own objects (a file object, an
// application event) from it and waits on them with Scheduler::Wait.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when `waiter` could be satisfied now.
  virtual bool Signalled(const Thread& waiter) const = 0;
  // The side effect of a satisfied wait: an auto-reset, an ownership, a count taken.
  virtual void Acquire(Thread& waiter) {}
  // For the deadlock report.
  virtual std::string Describe() const;
  // The identity under which waiters are registered; Notify() uses the same.
  virtual const void* Key() const { return this; }
  // To be called after the object's state changed, so that blocked waiters re-check it. Wakes,
  // does not hand over.
  void Notify() const;
};

enum class ThreadKind { Application, System, Dpc, Firmware };

// Thrown inside a simulated thread's wait when the thread is being ended (Machine::Finish) or,
// for an application thread, when it is found deadlocked a second time.
struct ThreadExit {};
class DeadlockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Thread : public Waitable {
 public:
  const std::string& name() const { return name_; }
  ThreadKind kind() const { return kind_; }
  bool finished() const { return state_ == State::Finished; }
  bool blocked() const { return state_ == State::Blocked; }
  // A thread is signalled once it has ended (so it can be joined with Scheduler::Wait).
  bool Signalled(const Thread&) const override { return finished(); }
  std::string Describe() const override;

  // Kernel state carried by the thread.
  KIRQL irql = PASSIVE_LEVEL;
  std::vector<const void*> held_spin_locks;  // in order of acquisition
  std::vector<const void*> held_mutexes;     // one entry per acquisition (recursion repeats)
  // Called when the thread is about to block (work queues grow from it).
  std::function<void()> on_block;
  // A description of what the thread is doing, for reports (e.g. the work routine it runs).
  std::string activity;
  // A number that names the thread for as long as the process runs (GetCurrentThreadId ...).
  uint64_t id() const { return id_; }
  static constexpr int kLocalSlots = 8;  // ThreadLocal values

 private:
  friend class Scheduler;
  enum class State { Created, Runnable, Running, Blocked, Finished };
  WaitState* wait_ = nullptr;
  std::string name_;
  ThreadKind kind_ = ThreadKind::System;
  State state_ = State::Created;
  bool idle_waiting_ = false;
  bool kill_ = false;
  bool detached_ = false;
  int deadlock_wakes_ = 0;
  bool throw_deadlock_ = false;
  KIRQL start_irql_ = PASSIVE_LEVEL;
  std::function<void()> body_;
  uint64_t id_ = 0;
  Scheduler* scheduler_ = nullptr;
  std::unique_ptr<Fiber> fiber_;
  template <class T>
  friend class ThreadLocal;
  uintptr_t locals_[kLocalSlots] = {};
};

// A value of which each simulated thread has its own copy, as host thread-local storage gives
// each host thread (simulated threads share their host thread). T is trivially copyable and no
// larger than a pointer; each thread starts with T{}. Outside any simulated thread one value
// serves.
int NewThreadLocalSlot();
template <class T>
class ThreadLocal {
  static_assert(sizeof(T) <= sizeof(uintptr_t) && std::is_trivially_copyable_v<T>);

 public:
  ThreadLocal() : slot_(NewThreadLocalSlot()) {}
  T get() const {
    T value{};
    std::memcpy(&value, Where(), sizeof value);
    return value;
  }
  void set(T value) { std::memcpy(Where(), &value, sizeof value); }

 private:
  uintptr_t* Where() const;
  int slot_;
  mutable uintptr_t outside_ = 0;
};

class Scheduler {
 public:
  using EventId = uint64_t;

  explicit Scheduler(Machine& machine);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // ---- Threads ------------------------------------------------------------------------------
  // A system thread (or device firmware thread) that runs `body` at `start` IRQL. It becomes
  // runnable at once and first runs at the creator's next hand-over point.
  Thread* CreateThread(std::string name, std::function<void()> body, KIRQL start = PASSIVE_LEVEL);
  Thread* CreateThread(std::string name, std::function<void()> body, KIRQL start, ThreadKind kind);
  // An application (user-mode program) thread: a deadlock wakes application threads.
  Thread* CreateApplicationThread(std::string name, std::function<void()> body);
  // The creator keeps no pointer to `thread`: its record is released once it has ended (unless
  // it ended holding a lock, which reports still name). Other records stay for the machine's life.
  void Detach(Thread* thread) { thread->detached_ = true; }
  // The running simulated thread of the calling host thread; nullptr outside any machine.
  static Thread* Current();
  // Like Current(), but a fatal error when there is none.
  static Thread& Require();
  const std::vector<std::unique_ptr<Thread>>& threads() const { return threads_; }

  // A hand-over point: every other runnable thread (seed 0) or a random one (other seeds) may
  // run before the caller continues.
  void Yield();
  // The hand-over point of a spin-lock acquisition or a kernel wait: none with seed 0, a random
  // pick otherwise.
  void SpinPoint();

  // ---- Waiting ------------------------------------------------------------------------------
  // Waits until one (WaitAny) or all (WaitAll) of `objects` are signalled, or until `deadline`
  // (an interrupt time; nullopt waits forever; a deadline not after Now() tests the objects,
  // yields once if they are not signalled, and returns). Returns STATUS_WAIT_0 + index for
  // WaitAny, STATUS_SUCCESS for WaitAll, STATUS_TIMEOUT, or STATUS_POSSIBLE_DEADLOCK when the
  // machine found every thread blocked and woke this one. No IRQL checks: the caller makes them.
  NTSTATUS Wait(Waitable* const* objects, size_t count, WAIT_TYPE type,
                std::optional<Time> deadline);
  NTSTATUS Wait(Waitable& object, std::optional<Time> deadline = std::nullopt) {
    Waitable* one[1] = {&object};
    return Wait(one, 1, WaitAny, deadline);
  }
  // Re-checks the waiters registered under `key` and wakes those now satisfied.
  void Notify(const void* key);

  // ---- Clock --------------------------------------------------------------------------------
  // Interrupt time: 100 ns units since boot.
  Time Now() const { return now_; }
  // System time: 100 ns units since 1601.
  int64_t SystemTime() const { return now_ + kSystemTimeAtZero; }
  // The first clock tick at or after `t`.
  static Time TickAtOrAfter(Time t);
  // The interrupt time at which a kernel due time expires: negative relative, positive an
  // absolute system time, zero now; rounded up to a tick unless `round_to_tick` is false.
  Time KernelDueTime(int64_t due, bool round_to_tick = true) const;

  // The calling thread lets everything runnable run (and everything already due fire) without
  // moving the clock.
  void RunUntilIdle();
  // The calling thread sleeps for exactly `duration` of virtual time; everything due meanwhile
  // runs.
  void Advance(Duration duration);

  // ---- Hardware events ----------------------------------------------------------------------
  // Runs `callback` at exactly `time` (interrupt time) at DISPATCH_LEVEL in the DPC context.
  EventId ScheduleAt(Time time, std::function<void()> callback);
  EventId ScheduleAfter(Duration delay, std::function<void()> callback);
  // TRUE when the event had not yet run and will not.
  bool Cancel(EventId id);
  // True while the event has yet to run (timed, or fired with its callback not yet run).
  bool Pending(EventId id) const;

  // ---- DPCs and kernel timers (for the kernel's own routines) -------------------------------
  bool InsertDpc(KDPC* dpc, void* argument1, void* argument2);
  bool RemoveDpc(KDPC* dpc);
  void FlushDpcs();
  // Arms `timer` to expire at the first tick at or after `due` (interrupt time), then every
  // `period` after `due` if not zero (each expiry at the tick at or after it, without drift).
  // Returns whether it was already queued.
  bool SetTimer(KTIMER* timer, Time due, Duration period, KDPC* dpc);
  bool CancelTimer(KTIMER* timer);
  bool TimerQueued(const KTIMER* timer) const { return timer_events_.count(timer) != 0; }
  bool DpcQueued(const KDPC* dpc) const;
  // True when the memory [p, p + size) holds a queued timer, a queued DPC or a queued thing
  // registered by another manager (for the pool's use-after-free check).
  std::string QueuedObjectIn(const void* p, size_t size) const;
  KSPIN_LOCK* cancel_spin_lock() { return &cancel_spin_lock_; }

  // ---- Machine end --------------------------------------------------------------------------
  // Ends every simulated thread but the caller's: a blocked thread is unwound from its wait.
  void StopAllThreads();

  // ---- Tracing (seed replay) ----------------------------------------------------------------
  // When on, every pick of the next thread appends that thread's name.
  void set_tracing(bool on) { tracing_ = on; }
  const std::vector<std::string>& trace() const { return trace_; }

  uint64_t seed() const { return seed_; }

 private:
  struct Timed {
    enum Kind { kHardware, kTimer, kWaitTimeout } kind = kHardware;
    std::function<void()> callback;
    KTIMER* timer = nullptr;
    Time exact = 0;  // a timer's due time before rounding to the tick
    WaitState* wait = nullptr;
  };
  struct DpcEntry {
    KDPC* dpc = nullptr;
    std::function<void()> callback;
    EventId id = 0;
  };
  class DpcQueueWaitable;
  class DpcIdleWaitable;

  Thread* NewThread(std::string name, std::function<void()> body, KIRQL start, ThreadKind kind);
  static void FiberEntry(void* thread);
  void ThreadMain(Thread* thread);
  void MakeRunnable(Thread* thread);
  Thread* PickRunnable();
  // The running thread `self` (already marked blocked, runnable or finished) gives the baton
  // away and returns when it has it again (at once for a finished thread).
  void SwitchAway(Thread* self);
  void HandTo(Thread* self, Thread* next);
  void AfterResume(Thread* self);
  bool TrySatisfy(WaitState& ws);
  void Register(WaitState& ws);
  void Unregister(WaitState& ws);
  void CompleteWait(WaitState& ws, NTSTATUS status);
  void AbortWait(Thread* thread, NTSTATUS status);
  EventId AddTimed(Time due, Timed timed);
  void FireEarliest();
  void ExpireTimer(KTIMER* timer, Time exact);
  void QueueDpcEntry(DpcEntry entry, bool front);
  void EnsureDpcThread();
  void MaybeGrowDpcThreads();
  void DpcThreadBody();
  void Deadlock(const char* what);
  bool ApplicationsBlockedForEver() const;

  Machine& machine_;
  uint64_t seed_;
  std::mt19937_64 rng_;
  Thread* running_ = nullptr;
  std::vector<std::unique_ptr<Thread>> threads_;
  std::deque<Thread*> runnable_;
  std::deque<Thread*> idle_waiters_;
  std::unordered_map<const void*, std::vector<WaitState*>> waiters_;

  Time now_ = kBootInterruptTime;
  // Virtual time for which timers may run on while every application thread waits for ever
  // before that counts as a deadlock.
  static constexpr Duration kStarvationLimit = 3600 * kSecond;
  Time last_application_run_ = kBootInterruptTime;
  std::map<std::pair<Time, uint64_t>, Timed> timed_;
  std::unordered_map<EventId, Time> timed_due_;
  std::unordered_map<const KTIMER*, EventId> timer_events_;
  uint64_t next_seq_ = 1;

  std::deque<DpcEntry> dpc_queue_;
  // One DPC context per simulated processor. The first is started on first use; another starts
  // when DPCs wait and every DPC context is blocked (stalling or spinning), as other processors
  // would take them.
  std::vector<Thread*> dpc_threads_;
  int dpc_running_ = 0;
  std::unique_ptr<DpcQueueWaitable> dpc_queue_waitable_;
  std::unique_ptr<DpcIdleWaitable> dpc_idle_waitable_;

  KSPIN_LOCK cancel_spin_lock_ = 0;
  bool tracing_ = false;
  bool stopping_ = false;  // StopAllThreads holds pointers to ending threads: no record goes
  std::vector<std::string> trace_;
  Thread* previous_thread_ = nullptr;  // the host thread's thread before this machine adopted it
};

template <class T>
uintptr_t* ThreadLocal<T>::Where() const {
  Thread* t = Scheduler::Current();
  return t != nullptr ? &t->locals_[slot_] : &outside_;
}

}  // namespace sim
