#include "platform/kernel/sim/machine.h"

#include <cstdio>
#include <cstdlib>

#include "platform/kernel/sim/pool.h"
#include "platform/kernel/sim/scheduler.h"
#include "platform/kernel/sim/verifier.h"

namespace sim {

namespace detail {
extern thread_local Machine* tls_machine;
}  // namespace detail

namespace {
// The machine the constructing host thread belonged to before, restored when this one ends
// (a test may run a scenario on a machine of its own inside its fixture's machine).
thread_local std::vector<Machine*> tls_outer_machines;
}  // namespace

Machine::Machine(MachineOptions options) : options_(std::move(options)) {
  tls_outer_machines.push_back(detail::tls_machine);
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
  detail::tls_machine = tls_outer_machines.empty() ? nullptr : tls_outer_machines.back();
  if (!tls_outer_machines.empty()) tls_outer_machines.pop_back();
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
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) it->second->Shutdown();
  scheduler_->RunUntilIdle();
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) it->second->ReportLeaks();
  pool_->ReportLeaks();
  scheduler_->StopAllThreads();
  while (!components_.empty()) components_.pop_back();
  finished_ = true;
}

}  // namespace sim
