#include "platform/kernel/sim/machine.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/kernel/sim/pool.h"
#include "platform/kernel/sim/scheduler.h"
#include "platform/kernel/sim/verifier.h"

namespace sim {

namespace detail {
extern thread_local Machine* tls_machine;

int NewComponentIndex() {
  static std::atomic<int> next{0};
  return next++;
}
}  // namespace detail

Machine::Machine(MachineOptions options) : options_(std::move(options)) {
  // The machine the constructing host thread belonged to before comes back when this one ends
  // (a test may run a scenario on a machine of its own inside its fixture's machine).
  outer_ = detail::tls_machine;
  detail::tls_machine = this;
  verifier_ = std::make_unique<Verifier>();
  verifier_->seed = options_.seed;
  pool_ = std::make_unique<Pool>(*this);
  scheduler_ = std::make_unique<Scheduler>(*this);
}

Machine::~Machine() {
  Finish();
  scheduler_.reset();
  pool_.reset();
  verifier_.reset();
  if (detail::tls_machine == this) detail::tls_machine = outer_;
}

Machine* Machine::Current() { return detail::tls_machine; }

Machine& Machine::Require() {
  Machine* m = detail::tls_machine;
  if (m == nullptr) {
    std::fprintf(stderr, "fatal: no simulated machine on this thread\n");
    std::abort();
  }
  return *m;
}

void Machine::Finish() {
  if (finished_ || finishing_) return;
  finishing_ = true;
  // The thread that ends the machine (a test body, a program) must have let go of everything.
  if (Thread* self = Scheduler::Current(); self != nullptr) {
    if (!self->held_spin_locks.empty() || !self->held_mutexes.empty()) {
      verifier_->Report(rule::kLockHeldOnReturn, "thread '" + self->name() +
                                                     "' ends the machine holding a lock");
    }
    if (self->irql != PASSIVE_LEVEL) {
      verifier_->Report(rule::kIrqlMismatch, "thread '" + self->name() +
                                                 "' ends the machine at IRQL " +
                                                 std::to_string(self->irql));
      self->irql = PASSIVE_LEVEL;
    }
  }
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) (*it)->Shutdown();
  scheduler_->RunUntilIdle();
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) (*it)->ReportLeaks();
  pool_->ReportLeaks();
  scheduler_->StopAllThreads();
  // A component's destructor may still look another up: each leaves the index as it goes.
  while (!components_.empty()) {
    Component* last = components_.back().get();
    std::replace(by_index_.begin(), by_index_.end(), last, static_cast<Component*>(nullptr));
    components_.pop_back();
  }
  finished_ = true;
}

}  // namespace sim
