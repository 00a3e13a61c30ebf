/*
 * Runs the simulated threads of one machine one at a time, each on its own fiber, against a
 * virtual clock. A thread gives up the baton by blocking, yielding or ending; SwitchAway then
 * picks a runnable one, and when none is left fires timed events, which is what moves the clock.
 * Blocked waits are records on their threads' stacks, listed in waiters_ by object key, and Notify
 * completes those that a changed object now satisfies. Expired timers and hardware events feed one
 * DPC queue, served by threads at DISPATCH_LEVEL. When nothing can run or fire, Deadlock reports
 * it and wakes an application thread.
 */
#include "platform/kernel/sim/scheduler.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>

#include "platform/kernel/sim/machine.h"
#include "platform/kernel/sim/verifier.h"

namespace sim {

namespace detail {
// The simulated thread (and its machine) that the calling host thread runs.
thread_local Thread* tls_thread = nullptr;
thread_local Machine* tls_machine = nullptr;
}  // namespace detail

namespace {
// Shared by all schedulers of the process, so thread ids do not repeat between machines; atomic
// because machines may live on different host threads.
std::atomic<uint64_t> g_next_thread_id{1};
std::atomic<int> g_next_local_slot{0};
}  // namespace

int NewThreadLocalSlot() {
  // Slots are handed out process-wide and not given back. If kLocalSlots were 4, calls would get 0
  // to 3 and the fifth, drawing 4, would abort here before indexing past a thread's storage.
  int slot = g_next_local_slot++;
  if (slot >= Thread::kLocalSlots) {
    std::fprintf(stderr, "fatal: more simulated thread-local values than slots\n");
    std::abort();
  }
  return slot;
}

// One blocked (or being-evaluated) wait. Lives on the waiting thread's stack.
struct WaitState {
  Thread* thread = nullptr;
  // Not owned: the array and its objects must outlive the wait, because Unregister reads their
  // keys again when the wait completes.
  Waitable* const* objects = nullptr;
  size_t count = 0;
  WAIT_TYPE type = WaitAny;
  // No value means wait for ever; ApplicationsBlockedForEver relies on this to tell a hopeless
  // wait from a timed one.
  std::optional<Time> deadline;
  bool done = false;
  NTSTATUS status = STATUS_SUCCESS;
  // 0 means no time-out is armed, so CompleteWait has nothing to cancel.
  Scheduler::EventId timeout_event = 0;
};

static std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

std::string Waitable::Describe() const { return "object " + Hex(Key()); }

// Goes through the calling thread's current machine, so it must be called while a machine is
// current.
void Waitable::Notify() const { Machine::Require().scheduler().Notify(Key()); }

std::string Thread::Describe() const { return "thread '" + name_ + "'"; }

// ---- The DPC context's own waitables -----------------------------------------------------------

class Scheduler::DpcQueueWaitable : public Waitable {
 public:
  explicit DpcQueueWaitable(Scheduler& s) : s_(s) {}
  bool Signalled(const Thread&) const override { return !s_.dpc_queue_.empty(); }
  std::string Describe() const override { return "the DPC queue"; }

 private:
  Scheduler& s_;
};

// Signalled needs both conditions: an entry leaves the queue before its routine runs, so an empty
// queue alone would let a flush return while the last DPC is still executing.
class Scheduler::DpcIdleWaitable : public Waitable {
 public:
  explicit DpcIdleWaitable(Scheduler& s) : s_(s) {}
  bool Signalled(const Thread&) const override {
    return s_.dpc_queue_.empty() && s_.dpc_running_ == 0;
  }
  std::string Describe() const override { return "queued DPCs to finish (KeFlushQueuedDpcs)"; }

 private:
  Scheduler& s_;
};

// ---- Construction ------------------------------------------------------------------------------

Scheduler::Scheduler(Machine& machine)
    : machine_(machine),
      seed_(machine.seed()),
      rng_(machine.seed()),
      dpc_queue_waitable_(std::make_unique<DpcQueueWaitable>(*this)),
      dpc_idle_waitable_(std::make_unique<DpcIdleWaitable>(*this)) {
  // The constructing host thread becomes the first application thread and holds the baton.
  auto main = std::make_unique<Thread>();
  main->name_ = "main";
  main->kind_ = ThreadKind::Application;
  main->state_ = Thread::State::Running;
  main->id_ = g_next_thread_id++;
  main->scheduler_ = this;
  // Made without an entry function: this thread is already running on the host's stack and needs
  // no body started.
  main->fiber_ = std::make_unique<Fiber>();
  running_ = main.get();
  // Kept so that a scheduler built inside another one's simulated thread can give the host thread
  // back to it in the destructor.
  previous_thread_ = detail::tls_thread;
  detail::tls_thread = main.get();
  threads_.push_back(std::move(main));
}

Scheduler::~Scheduler() {
  // Ended first, while the members are intact: the threads unwind through Wait, Notify and the
  // verifier on their way out.
  StopAllThreads();
  if (detail::tls_thread == threads_.front().get()) detail::tls_thread = previous_thread_;
}

Thread* Scheduler::Current() { return detail::tls_thread; }

Thread& Scheduler::Require() {
  Thread* t = detail::tls_thread;
  if (t == nullptr) {
    std::fprintf(stderr, "fatal: a kernel routine was called outside any simulated thread\n");
    std::abort();
  }
  return *t;
}

Thread* Scheduler::CreateThread(std::string name, std::function<void()> body, KIRQL start) {
  return NewThread(std::move(name), std::move(body), start, ThreadKind::System);
}

Thread* Scheduler::CreateThread(std::string name, std::function<void()> body, KIRQL start,
                                ThreadKind kind) {
  return NewThread(std::move(name), std::move(body), start, kind);
}

Thread* Scheduler::CreateApplicationThread(std::string name, std::function<void()> body) {
  return NewThread(std::move(name), std::move(body), PASSIVE_LEVEL, ThreadKind::Application);
}

Thread* Scheduler::NewThread(std::string name, std::function<void()> body, KIRQL start,
                             ThreadKind kind) {
  // Stacks of simulated threads that have ended are released here, and the records of detached
  // ones; other records stay, so that pointers to them remain valid for the machine's life. A
  // thread that has just ended may still be on its stack, handing over: it is the running one.
  std::erase_if(threads_, [this](std::unique_ptr<Thread>& old) {
    // Keep running_ out of the clean-up: a finished thread can get here from its own last
    // SwitchAway, when a timed event it fires has to create a DPC thread.
    if (old->state_ != Thread::State::Finished || old.get() == running_) return false;
    // No record is erased while stopping_ is set, because StopAllThreads walks threads_ by index
    // and holds a raw pointer to the thread it joins.
    if (old->detached_ && !stopping_ && old->held_spin_locks.empty() && old->held_mutexes.empty()) {
      return true;
    }
    old->fiber_.reset();
    return false;
  });
  auto owned = std::make_unique<Thread>();
  Thread* t = owned.get();
  t->name_ = std::move(name);
  t->kind_ = kind;
  t->body_ = std::move(body);
  t->irql = start;
  t->start_irql_ = start;
  t->id_ = g_next_thread_id++;
  t->scheduler_ = this;
  t->fiber_ = std::make_unique<Fiber>(&Scheduler::FiberEntry, t, t->name_.c_str());
  threads_.push_back(std::move(owned));
  // The new thread is only queued; the creator keeps the baton until its next hand-over point.
  MakeRunnable(t);
  return t;
}

void Scheduler::FiberEntry(void* thread) {
  auto* t = static_cast<Thread*>(thread);
  t->scheduler_->ThreadMain(t);
}

// The whole life of a simulated thread on its fiber; it ends by handing over for the last time.
void Scheduler::ThreadMain(Thread* t) {
  // A thread killed before its first turn skips its body and goes straight to the end. The lock
  // and IRQL checks below are skipped for killed threads too, since they were cut off in mid-work.
  if (!t->kill_) {
    try {
      t->body_();
    } catch (const ThreadExit&) {
    } catch (const std::exception& e) {
      machine_.verifier().Report(rule::kUnhandledException,
                                 "thread '" + t->name_ + "': " + e.what());
    } catch (...) {
      machine_.verifier().Report(rule::kUnhandledException, "thread '" + t->name_ + "'");
    }
  }
  // The body's captures go while this thread still holds the baton.
  t->body_ = nullptr;
  t->on_block = nullptr;
  if (!t->kill_ && (!t->held_spin_locks.empty() || !t->held_mutexes.empty())) {
    machine_.verifier().Report(rule::kLockHeldOnReturn,
                               "thread '" + t->name_ + "' ended holding a lock");
  }
  if (!t->kill_ && t->irql != t->start_irql_) {
    machine_.verifier().Report(rule::kIrqlMismatch,
                               "thread '" + t->name_ + "' ended at IRQL " +
                                   std::to_string(t->irql) + ", started at " +
                                   std::to_string(t->start_irql_));
  }
  // Finished is set before Notify, which tests the joiners' waits on the spot, and before
  // SwitchAway, where it makes HandTo leave the fiber through ExitTo.
  t->state_ = Thread::State::Finished;
  Notify(t);
  SwitchAway(t);
  std::fprintf(stderr, "fatal: ended thread '%s' was resumed\n", t->name_.c_str());
  std::abort();
}

// ---- Hand-over ---------------------------------------------------------------------------------

void Scheduler::MakeRunnable(Thread* t) {
  t->state_ = Thread::State::Runnable;
  runnable_.push_back(t);
}

Thread* Scheduler::PickRunnable() {
  if (runnable_.empty()) return nullptr;
  // Seed 0 takes threads in first-in, first-out order; any other seed draws one at random from a
  // generator seeded with it, so a run can be repeated. With three runnable threads and a draw of
  // 7, index 7 % 3 = 1 runs.
  size_t index = seed_ == 0 ? 0 : static_cast<size_t>(rng_() % runnable_.size());
  Thread* t = runnable_[index];
  runnable_.erase(runnable_.begin() + static_cast<std::ptrdiff_t>(index));
  // Starting point of the starvation test in SwitchAway: it measures how far the clock would run
  // on without any program having had a turn.
  if (t->kind_ == ThreadKind::Application) last_application_run_ = now_;
  if (tracing_) trace_.push_back(t->name_);
  return t;
}

// Whoever hands the baton to a thread marks it running before switching to its fiber, so a
// resumed thread finds itself running.
void Scheduler::HandTo(Thread* self, Thread* next) {
  next->state_ = Thread::State::Running;
  running_ = next;
  // All fibers share the host thread, so its thread-local pointer has to follow the baton; Current
  // and Require read it.
  detail::tls_thread = next;
  if (self->state_ == Thread::State::Finished) self->fiber_->ExitTo(*next->fiber_);
  self->fiber_->SwitchTo(*next->fiber_);
}

// The caller sets its own state first: queued as runnable, Blocked or Finished. A blocked caller
// drives the machine from its own stack until somebody can run, and that may be itself: an event
// it fires can complete its own wait, and then no fiber switch is needed.
void Scheduler::SwitchAway(Thread* self) {
  for (;;) {
    if (Thread* next = PickRunnable()) {
      if (next == self) {
        self->state_ = Thread::State::Running;
      } else {
        HandTo(self, next);
      }
      break;
    }
    // Nothing can run. Events already due fire first, then a thread waiting for the machine to
    // go idle resumes; only then does the clock move.
    if (!timed_.empty() && timed_.begin()->first.first <= now_) {
      FireEarliest();
      continue;
    }
    if (!idle_waiters_.empty()) {
      Thread* t = idle_waiters_.front();
      idle_waiters_.pop_front();
      t->idle_waiting_ = false;
      // One idle waiter is released per round. It runs until it blocks again, and the next one
      // resumes only when the machine is idle once more.
      MakeRunnable(t);
      continue;
    }
    if (!timed_.empty()) {
      // The next event's due time is compared, not now_, so the clock stays where it is when a
      // deadlock is declared. An application thread that is runnable, idle-waiting or has a
      // deadline rules this case out.
      if (timed_.begin()->first.first - last_application_run_ > kStarvationLimit &&
          ApplicationsBlockedForEver()) {
        // Only timers keep the machine going while every program waits for ever: the same
        // deadlock, which would otherwise run the clock on without end.
        Deadlock("every application thread waits for ever and only timed events run:");
        continue;
      }
      FireEarliest();
      continue;
    }
    // Deadlock either aborts or makes a victim runnable, so the next round of the loop finds a
    // thread to pick.
    Deadlock("every thread is blocked and nothing is timed:");
  }
  AfterResume(self);
}

void Scheduler::AfterResume(Thread* self) {
  if (self->state_ == Thread::State::Finished) return;
  // A killed thread unwinds from wherever it handed over. Not during another exception's
  // unwinding, though: a ThreadExit leaving a destructor then would terminate the process.
  if (self->kill_ && std::uncaught_exceptions() == 0) throw ThreadExit{};
}

void Scheduler::Yield() {
  Thread* self = &Require();
  // The caller stays runnable, so a yield cannot reach the timed events: those fire only when
  // runnable_ is empty. With seed 0 every thread queued before it runs first.
  MakeRunnable(self);
  SwitchAway(self);
}

void Scheduler::SpinPoint() {
  // With seed 0 a spin point does nothing; other seeds turn it into a hand-over, so that different
  // interleavings get tried.
  if (seed_ == 0) return;
  Yield();
}

// ---- Waits -------------------------------------------------------------------------------------

bool Scheduler::TrySatisfy(WaitState& ws) {
  Thread& t = *ws.thread;
  // A wait on no objects is a plain sleep, as Advance uses it: it can end by time-out but is never
  // satisfied.
  if (ws.count == 0) return false;
  if (ws.type == WaitAny) {
    for (size_t i = 0; i < ws.count; ++i) {
      if (ws.objects[i]->Signalled(t)) {
        ws.objects[i]->Acquire(t);
        // The lowest signalled index wins and only that object is acquired: if objects 1 and 2 of
        // three are signalled, the result is STATUS_WAIT_0 + 1 and object 2 stays untouched.
        ws.status = static_cast<NTSTATUS>(STATUS_WAIT_0 + i);
        return true;
      }
    }
    return false;
  }
  // WaitAll acquires nothing until all objects are signalled, so a wait that cannot complete yet
  // leaves no object half taken.
  for (size_t i = 0; i < ws.count; ++i) {
    if (!ws.objects[i]->Signalled(t)) return false;
  }
  for (size_t i = 0; i < ws.count; ++i) ws.objects[i]->Acquire(t);
  ws.status = STATUS_SUCCESS;
  return true;
}

void Scheduler::Register(WaitState& ws) {
  for (size_t i = 0; i < ws.count; ++i) {
    auto& list = waiters_[ws.objects[i]->Key()];
    // An object passed twice, or two objects with the same key, must list the wait once, or Notify
    // would visit it twice.
    if (std::find(list.begin(), list.end(), &ws) == list.end()) list.push_back(&ws);
  }
}

void Scheduler::Unregister(WaitState& ws) {
  for (size_t i = 0; i < ws.count; ++i) {
    auto it = waiters_.find(ws.objects[i]->Key());
    if (it == waiters_.end()) continue;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), &ws), list.end());
    if (list.empty()) waiters_.erase(it);
  }
}

void Scheduler::CompleteWait(WaitState& ws, NTSTATUS status) {
  // The record lives on the waiting thread's stack, so its list entries and its time-out event
  // must be gone before that thread can run on and leave the frame.
  Unregister(ws);
  if (ws.timeout_event != 0) {
    Cancel(ws.timeout_event);
    ws.timeout_event = 0;
  }
  ws.status = status;
  ws.done = true;
  MakeRunnable(ws.thread);
}

void Scheduler::AbortWait(Thread* t, NTSTATUS status) {
  // A runnable or running thread is left alone: a second entry in runnable_ would let it be picked
  // while it is not ready. A thread aborted here acquires none of the objects it waited for.
  if (t->state_ != Thread::State::Blocked) return;
  if (t->idle_waiting_) {
    idle_waiters_.erase(std::remove(idle_waiters_.begin(), idle_waiters_.end(), t),
                        idle_waiters_.end());
    t->idle_waiting_ = false;
    MakeRunnable(t);
    return;
  }
  if (t->wait_ != nullptr) {
    CompleteWait(*t->wait_, status);
    return;
  }
  MakeRunnable(t);
}

NTSTATUS Scheduler::Wait(Waitable* const* objects, size_t count, WAIT_TYPE type,
                         std::optional<Time> deadline) {
  Thread* self = &Require();
  // A killed thread may not block again. Destructors that wait while it unwinds get a failure
  // status instead of a second exception.
  if (self->kill_) {
    if (std::uncaught_exceptions() > 0) return STATUS_UNSUCCESSFUL;
    throw ThreadExit{};
  }
  WaitState ws;
  ws.thread = self;
  ws.objects = objects;
  ws.count = count;
  ws.type = type;
  ws.deadline = deadline;
  // A wait that can be satisfied at once returns without handing over the baton.
  if (TrySatisfy(ws)) return ws.status;
  if (deadline && *deadline <= now_) {
    // A test of the objects: not signalled. The failed test is still a hand-over point, so
    // that a polling loop lets the rest of the machine make progress.
    Yield();
    return STATUS_TIMEOUT;
  }
  Register(ws);
  if (deadline) {
    Timed timed;
    timed.kind = Timed::kWaitTimeout;
    timed.wait = &ws;
    ws.timeout_event = AddTimed(*deadline, std::move(timed));
  }
  struct ClearWait {  // also when the thread is unwound from its wait
    Thread* t;
    ~ClearWait() { t->wait_ = nullptr; }
  } clear_wait{self};
  // ClearWait is set up first so that wait_ is also reset when SwitchAway throws ThreadExit;
  // otherwise the thread would keep pointing at a dead stack frame.
  self->wait_ = &ws;
  self->state_ = Thread::State::Blocked;
  // Runs after the state is Blocked: a DPC thread's hook is MaybeGrowDpcThreads, which has to
  // count this thread as blocked to see that a further context is needed.
  if (self->on_block) self->on_block();
  SwitchAway(self);
  if (self->throw_deadlock_) {
    // Cleared before the throw, so that waits made while the exception unwinds do not throw it
    // again.
    self->throw_deadlock_ = false;
    throw DeadlockError("deadlock: every simulated thread is blocked for ever");
  }
  return ws.status;
}

void Scheduler::Notify(const void* key) {
  auto it = waiters_.find(key);
  if (it == waiters_.end()) return;
  std::vector<WaitState*> list = it->second;  // satisfying a wait edits the registration
  for (WaitState* ws : list) {
    if (ws->done) continue;
    // Completing a wait only queues its thread and does not switch to it, so the records named in
    // the copied list are still on live stacks. Waits are tried in registration order, and an
    // earlier one may acquire the object and leave later ones unsatisfied.
    if (TrySatisfy(*ws)) CompleteWait(*ws, ws->status);
  }
}

void Scheduler::RunUntilIdle() {
  Thread* self = &Require();
  // This thread has no WaitState: it is resumed by SwitchAway once nothing is runnable and no
  // event is due at the current time, without the clock moving.
  self->idle_waiting_ = true;
  self->state_ = Thread::State::Blocked;
  idle_waiters_.push_back(self);
  SwitchAway(self);
}

void Scheduler::Advance(Duration duration) {
  if (duration <= 0) {
    RunUntilIdle();
    return;
  }
  // A wait without objects ends only by its time-out, so events due earlier fire on the way and
  // the threads they wake get to run.
  Wait(nullptr, 0, WaitAny, now_ + duration);
}

// ---- Clock and timed events --------------------------------------------------------------------

// Times near the end of the 64-bit range (the longest kernel time-outs) saturate there instead
// of wrapping round to the past.
Time Scheduler::TickAtOrAfter(Time t) {
  // Rounds up to a multiple of the tick. If the tick were 10, 21 would become (21 + 9) / 10 * 10 =
  // 30 and 30 would stay 30; zero and negative times give 0.
  if (t <= 0) return 0;
  constexpr Time kLastTick = INT64_MAX / kTimeIncrement * kTimeIncrement;
  if (t > kLastTick) return kLastTick;
  return (t + kTimeIncrement - 1) / kTimeIncrement * kTimeIncrement;
}

Time Scheduler::KernelDueTime(int64_t due, bool round_to_tick) const {
  Time at;
  // Kernel convention: negative is relative, positive is absolute, zero is now. With now_ at 100,
  // a due of -50 gives 150.
  if (due < 0) {
    // Relative; -INT64_MIN does not exist, and now_ - due may pass INT64_MAX.
    at = due < now_ - INT64_MAX ? INT64_MAX : now_ - due;
  } else if (due > 0) {
    at = due - kSystemTimeAtZero;  // absolute system time
  } else {
    at = now_;
  }
  return round_to_tick ? TickAtOrAfter(at) : at;
}

Scheduler::EventId Scheduler::AddTimed(Time due, Timed timed) {
  // The id also breaks ties: events are keyed by due time and then id, so two events due at the
  // same time fire in the order they were added. timed_due_ keeps the due time by id, which Cancel
  // needs to rebuild the key.
  EventId id = next_seq_++;
  timed_.emplace(std::make_pair(due, id), std::move(timed));
  timed_due_[id] = due;
  return id;
}

Scheduler::EventId Scheduler::ScheduleAt(Time time, std::function<void()> callback) {
  Timed timed;
  timed.kind = Timed::kHardware;
  timed.callback = std::move(callback);
  // A time in the past becomes now_, so the event fires as soon as nothing is runnable, before the
  // clock moves.
  return AddTimed(std::max(time, now_), std::move(timed));
}

Scheduler::EventId Scheduler::ScheduleAfter(Duration delay, std::function<void()> callback) {
  return ScheduleAt(now_ + std::max<Duration>(delay, 0), std::move(callback));
}

bool Scheduler::Cancel(EventId id) {
  // True means the callback will not run. Once a DPC thread has taken the entry off the queue, the
  // id is found in neither place and the answer is false.
  auto it = timed_due_.find(id);
  if (it != timed_due_.end()) {
    timed_.erase(std::make_pair(it->second, id));
    timed_due_.erase(it);
    return true;
  }
  // A hardware event that has fired but whose callback has not run yet.
  for (auto q = dpc_queue_.begin(); q != dpc_queue_.end(); ++q) {
    if (q->dpc == nullptr && q->id == id) {
      dpc_queue_.erase(q);
      // Taking off the last entry may be what a FlushDpcs caller waits for, and no DPC will run to
      // notify it.
      if (dpc_queue_.empty() && dpc_running_ == 0) Notify(dpc_idle_waitable_.get());
      return true;
    }
  }
  return false;
}

bool Scheduler::Pending(EventId id) const {
  if (timed_due_.count(id) != 0) return true;
  for (const DpcEntry& entry : dpc_queue_) {
    if (entry.dpc == nullptr && entry.id == id) return true;
  }
  return false;
}

void Scheduler::FireEarliest() {
  auto it = timed_.begin();
  Time due = it->first.first;
  EventId id = it->first.second;
  Timed timed = std::move(it->second);
  timed_.erase(it);
  timed_due_.erase(id);
  // The clock moves here and only forwards; an overdue event fires at the current time.
  if (due > now_) now_ = due;
  switch (timed.kind) {
    case Timed::kHardware: {
      DpcEntry entry;
      entry.callback = std::move(timed.callback);
      entry.id = id;
      // The callback does not run here but later on a DPC thread, at DISPATCH_LEVEL, where it may
      // block without holding up whoever drives the clock.
      QueueDpcEntry(std::move(entry), false);
      break;
    }
    case Timed::kTimer:
      ExpireTimer(timed.timer, timed.exact);
      break;
    case Timed::kWaitTimeout: {
      WaitState* ws = timed.wait;
      // The event is already out of timed_, so CompleteWait has nothing left to cancel.
      ws->timeout_event = 0;
      if (!ws->done) CompleteWait(*ws, STATUS_TIMEOUT);
      break;
    }
  }
}

// ---- Kernel timers -----------------------------------------------------------------------------

bool Scheduler::SetTimer(KTIMER* timer, Time due, Duration period, KDPC* dpc) {
  // Setting a queued timer again replaces its old event; the result tells the caller whether there
  // was one.
  bool was_queued = CancelTimer(timer);
  timer->Header.SignalState = 0;
  timer->Header.Inserted = TRUE;
  timer->DueTime.QuadPart = static_cast<ULONGLONG>(TickAtOrAfter(due));
  timer->Dpc = dpc;
  // Whole milliseconds only: 2.5 ms is kept as 2, and anything below 1 ms becomes 0, which
  // ExpireTimer treats as a one-shot timer.
  timer->Period = static_cast<LONG>(period / kMillisecond);
  Timed timed;
  timed.kind = Timed::kTimer;
  timed.timer = timer;
  // The unrounded due time travels with the event, so periodic expiries are counted from it and
  // not from the tick.
  timed.exact = due;
  timer_events_[timer] = AddTimed(TickAtOrAfter(due), std::move(timed));
  return was_queued;
}

bool Scheduler::CancelTimer(KTIMER* timer) {
  if (!timer->Header.Inserted) return false;
  timer->Header.Inserted = FALSE;
  auto it = timer_events_.find(timer);
  if (it == timer_events_.end()) return false;  // marked queued but never armed here
  Cancel(it->second);
  timer_events_.erase(it);
  return true;
}

void Scheduler::ExpireTimer(KTIMER* timer, Time exact) {
  timer_events_.erase(timer);
  timer->Header.Inserted = FALSE;
  timer->Header.SignalState = 1;
  KDPC* dpc = timer->Dpc;
  if (timer->Period > 0) {
    // Counting from the exact time avoids drift. If ticks were 10 ms, a 15 ms period first due at
    // 15 would fire at 20, 30, 50 and 60, for exact times of 15, 30, 45 and 60.
    Time next_exact = exact + static_cast<Time>(timer->Period) * kMillisecond;
    Time next = TickAtOrAfter(next_exact);
    // With a period shorter than a tick the next expiry may round to the present tick; it is
    // pushed to the following one so that the clock has to move between expiries.
    if (next <= now_) next = TickAtOrAfter(now_ + 1);
    timer->Header.Inserted = TRUE;
    timer->DueTime.QuadPart = static_cast<ULONGLONG>(next);
    Timed timed;
    timed.kind = Timed::kTimer;
    timed.timer = timer;
    timed.exact = next_exact;
    timer_events_[timer] = AddTimed(next, std::move(timed));
  }
  Notify(&timer->Header);
  if (dpc != nullptr) {
    LARGE_INTEGER system_time;
    system_time.QuadPart = SystemTime();
    // The DPC receives the low and high halves of the system time. If it is still queued from an
    // earlier expiry, InsertDpc refuses it and the older arguments stay.
    InsertDpc(dpc, reinterpret_cast<void*>(static_cast<uintptr_t>(system_time.LowPart)),
              reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<ULONG>(system_time.HighPart))));
  }
}

// ---- The DPC context ---------------------------------------------------------------------------

void Scheduler::EnsureDpcThread() {
  if (!dpc_threads_.empty()) return;
  dpc_threads_.push_back(
      CreateThread("dpc", [this] { DpcThreadBody(); }, DISPATCH_LEVEL, ThreadKind::Dpc));
}

void Scheduler::MaybeGrowDpcThreads() {
  constexpr size_t kMaxProcessors = 8;
  if (dpc_queue_.empty() || dpc_threads_.size() >= kMaxProcessors) return;
  for (Thread* t : dpc_threads_) {
    // One context that is not blocked is enough, since it will come back to the queue. Another is
    // added only when all are stuck inside DPCs, as if a further processor took over.
    if (!t->blocked()) return;
  }
  std::string name = "dpc " + std::to_string(dpc_threads_.size() + 1);
  dpc_threads_.push_back(
      CreateThread(name, [this] { DpcThreadBody(); }, DISPATCH_LEVEL, ThreadKind::Dpc));
}

void Scheduler::QueueDpcEntry(DpcEntry entry, bool front) {
  if (front) {
    dpc_queue_.push_front(std::move(entry));
  } else {
    dpc_queue_.push_back(std::move(entry));
  }
  EnsureDpcThread();
  // Notify comes before the growth check: it makes an idle DPC thread runnable, so that thread no
  // longer counts as blocked and no needless context is created.
  Notify(dpc_queue_waitable_.get());
  MaybeGrowDpcThreads();
}

bool Scheduler::InsertDpc(KDPC* dpc, void* argument1, void* argument2) {
  // DpcData serves as the queued mark: non-null means queued, and a second insertion changes
  // nothing, not even the arguments.
  if (dpc->DpcData != nullptr) return false;
  dpc->DpcData = &dpc_queue_;
  dpc->SystemArgument1 = argument1;
  dpc->SystemArgument2 = argument2;
  DpcEntry entry;
  entry.dpc = dpc;
  QueueDpcEntry(std::move(entry), dpc->Importance == HighImportance);
  return true;
}

bool Scheduler::DpcQueued(const KDPC* dpc) const {
  for (const auto& entry : dpc_queue_) {
    if (entry.dpc == dpc) return true;
  }
  return false;
}

bool Scheduler::RemoveDpc(KDPC* dpc) {
  if (dpc->DpcData == nullptr) return false;
  dpc->DpcData = nullptr;
  for (auto it = dpc_queue_.begin(); it != dpc_queue_.end(); ++it) {
    if (it->dpc == dpc) {
      dpc_queue_.erase(it);
      break;
    }
  }
  if (dpc_queue_.empty() && dpc_running_ == 0) Notify(dpc_idle_waitable_.get());
  return true;
}

void Scheduler::FlushDpcs() {
  Thread& self = Require();
  // The calling DPC is itself counted in dpc_running_, so the idle condition could not come true
  // while it waits.
  if (self.kind() == ThreadKind::Dpc) {
    machine_.verifier().Report(rule::kWaitAtRaisedIrql,
                               "KeFlushQueuedDpcs called from a DPC: it would wait for itself");
    return;
  }
  Wait(*dpc_idle_waitable_);
}

void Scheduler::DpcThreadBody() {
  Thread& self = Require();
  self.on_block = [this] { MaybeGrowDpcThreads(); };
  for (;;) {
    Wait(*dpc_queue_waitable_);
    // Woken by a queueing whose entry was taken off again (KeRemoveQueueDpc, a cancelled
    // hardware event) or by another DPC context: wait again.
    if (dpc_queue_.empty()) continue;
    DpcEntry entry = std::move(dpc_queue_.front());
    dpc_queue_.pop_front();
    // Counted in the same turn as the removal, with no hand-over between, so nobody sees an empty
    // queue and a zero count while this entry is still to run.
    ++dpc_running_;
    self.irql = DISPATCH_LEVEL;
    if (entry.dpc != nullptr) {
      KDPC* dpc = entry.dpc;
      // Taken off the queue before its routine runs, so the routine may queue it again.
      dpc->DpcData = nullptr;
      self.activity = "DPC " + Hex(dpc);
      if (dpc->DeferredRoutine != nullptr) {
        dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1,
                             dpc->SystemArgument2);
      }
    } else if (entry.callback) {
      self.activity = "hardware event";
      entry.callback();
    }
    // Drops the callback's captures now, before the idle waiters are told that the work is done.
    entry = DpcEntry{};
    if (self.irql != DISPATCH_LEVEL) {
      machine_.verifier().Report(rule::kIrqlMismatch,
                                 self.activity + " returned at IRQL " + std::to_string(self.irql) +
                                     ", entered at DISPATCH_LEVEL");
      // The level and the held locks are reset after the report, so one faulty routine does not
      // make the next DPC on this thread be reported as well.
      self.irql = DISPATCH_LEVEL;
    }
    if (!self.held_spin_locks.empty()) {
      machine_.verifier().Report(rule::kLockHeldOnReturn,
                                 self.activity + " returned holding spin lock " +
                                     Hex(self.held_spin_locks.back()));
      self.held_spin_locks.clear();
    }
    self.activity.clear();
    --dpc_running_;
    if (dpc_queue_.empty()) Notify(dpc_idle_waitable_.get());
    Yield();  // the end of a unit of work
  }
}

std::string Scheduler::QueuedObjectIn(const void* p, size_t size) const {
  auto inside = [&](const void* q, size_t n) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(q);
    // Half-open ranges overlap when each starts before the other ends. For a block at 100 of 16
    // bytes, an object at 112 overlaps it (112 < 116), while one at 116 does not.
    return b < a + size && a < b + n;
  };
  for (const auto& [timer, id] : timer_events_) {
    if (inside(timer, sizeof(KTIMER))) return "a queued timer at " + Hex(timer);
  }
  for (const auto& entry : dpc_queue_) {
    if (entry.dpc != nullptr && inside(entry.dpc, sizeof(KDPC))) {
      return "a queued DPC at " + Hex(entry.dpc);
    }
  }
  for (const auto& [key, list] : waiters_) {
    // Only the key's address is known here, not the object's size, so it is tested as a single
    // byte.
    if (inside(key, 1)) return "an object a thread waits on at " + Hex(key);
  }
  return {};
}

// ---- Deadlock and the end of the machine -------------------------------------------------------

bool Scheduler::ApplicationsBlockedForEver() const {
  bool any = false;
  for (const auto& t : threads_) {
    if (t->kind_ != ThreadKind::Application || t->state_ == Thread::State::Finished) continue;
    if (t->state_ != Thread::State::Blocked || t->wait_ == nullptr || t->wait_->deadline) {
      return false;
    }
    any = true;
  }
  // False when no application thread is left alive: timed events may then run on without being
  // taken for a deadlock.
  return any;
}

void Scheduler::Deadlock(const char* what) {
  std::ostringstream report;
  report << what;
  Thread* victim = nullptr;
  for (auto& t : threads_) {
    if (t->state_ == Thread::State::Finished) continue;
    report << "\n  thread '" << t->name_ << "'";
    if (!t->activity.empty()) report << " (" << t->activity << ")";
    if (t->wait_ != nullptr) {
      report << " waits for " << (t->wait_->type == WaitAll ? "all of" : "one of") << ":";
      for (size_t i = 0; i < t->wait_->count; ++i) {
        report << " [" << t->wait_->objects[i]->Describe() << "]";
      }
    } else {
      report << " is blocked";
    }
    // The victim is the first application thread in creation order that is in a Wait; system and
    // DPC threads are listed but not woken, and without a victim the process aborts.
    if (victim == nullptr && t->kind_ == ThreadKind::Application && t->wait_ != nullptr) {
      victim = t.get();
    }
  }
  machine_.verifier().Report(rule::kDeadlock, report.str());
  if (victim == nullptr) {
    std::fprintf(stderr, "fatal: deadlock with no application thread to wake\n");
    std::abort();
  }
  // The application thread is woken so the test can fail cleanly; a second deadlock of the
  // same thread unwinds it.
  if (victim->deadlock_wakes_++ > 0) victim->throw_deadlock_ = true;
  AbortWait(victim, STATUS_POSSIBLE_DEADLOCK);
  // Restarts the starvation span, so the time before this report is not held against the next one.
  last_application_run_ = now_;
}

void Scheduler::StopAllThreads() {
  Thread* self = Current();
  if (self == nullptr) return;
  stopping_ = true;
  // The threads there are now, in the order of creation, by index: threads_ may grow while one
  // is joined (a thread started meanwhile is ended by the next call).
  for (size_t i = 0, n = threads_.size(); i < n; ++i) {
    Thread* t = threads_[i].get();
    if (t == self || t->state_ == Thread::State::Finished) continue;
    t->kill_ = true;
    // A blocked thread becomes runnable and unwinds when it resumes, because kill_ is set. One
    // that is already runnable needs no wake and meets kill_ at its next turn.
    AbortWait(t, STATUS_UNSUCCESSFUL);
    // The state is tested again because Wait can also return early, for instance with
    // STATUS_POSSIBLE_DEADLOCK when this thread is chosen as a deadlock's victim.
    while (t->state_ != Thread::State::Finished) {
      // Join: the thread unwinds from its wait and ends.
      Wait(*t);
    }
  }
  stopping_ = false;
}

}  // namespace sim
