// The fixture of every simulation test: a fresh machine, finished at the end of the test, and a
// failure for every verifier violation the test did not take itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/kernel/sim/clock.h"
#include "platform/kernel/sim/machine.h"
#include "platform/kernel/sim/pool.h"
#include "platform/kernel/sim/scheduler.h"
#include "platform/kernel/sim/verifier.h"

namespace sim::test {

// Fails the running test for every violation still recorded, printing rule, detail and seed,
// and clears them.
void ExpectNoViolations(Verifier& verifier);

// Runs `scenario` on a fresh machine for each of the seeds 1..n, finishing each machine and
// checking its violations. A failing run names its seed; with ZE88_SEED set in the environment
// only that seed runs (to replay it). Stops at the first failing seed.
void ForEachSeed(int n, const std::function<void(Machine&)>& scenario);

// A kernel time-out of `d` from now (a negative LARGE_INTEGER).
LARGE_INTEGER Relative(Duration d);

}  // namespace sim::test

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The options of the test's machine; override to change the seed or name.
  virtual sim::MachineOptions Options() { return {}; }

  sim::Machine& machine() { return *machine_; }
  sim::Scheduler& scheduler() { return machine_->scheduler(); }
  sim::Verifier& verifier() { return machine_->verifier(); }
  sim::Pool& pool() { return machine_->pool(); }
  // True (and forgets them) when the test recorded violations of `rule`.
  bool TakeViolation(const char* rule) { return verifier().TakeRule(rule); }

  std::unique_ptr<sim::Machine> machine_;
};

namespace sim::test {

// A fixture whose machine runs with the test's parameter as its scheduler seed:
// INSTANTIATE_TEST_SUITE_P(Seeds, Seeded<MyTest>-alias, ::testing::Range(1, n)).
template <class Fixture>
class Seeded : public Fixture, public ::testing::WithParamInterface<int> {
 protected:
  sim::MachineOptions Options() override {
    sim::MachineOptions o = Fixture::Options();
    o.seed = static_cast<uint64_t>(this->GetParam());
    return o;
  }
};

}  // namespace sim::test
