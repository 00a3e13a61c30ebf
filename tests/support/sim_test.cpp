/*
 * Ends simulated runs the same way in both the fixture and the seed loop: finish the machine, turn
 * its recorded violations into test failures, then destroy it. Finish comes first so that
 * violations found during the shutdown count too.
 */
#include "tests/support/sim_test.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace sim::test {

void ExpectNoViolations(Verifier& verifier) {
  for (const Violation& v : verifier.Take()) {
    ADD_FAILURE() << "verifier: " << v.rule << ": " << v.detail << " (seed " << v.seed << ")";
  }
}

void ForEachSeed(int n, const std::function<void(Machine&)>& scenario) {
  uint64_t first = 1;
  uint64_t last = static_cast<uint64_t>(n);
  if (const char* replay = std::getenv("ZE88_SEED"); replay != nullptr && *replay != '\0') {
    // Base 0 lets the seed be given in decimal or as 0x hex; `n` then has no effect.
    first = last = std::strtoull(replay, nullptr, 0);
  }
  for (uint64_t seed = first; seed <= last; ++seed) {
    // HasFailure covers the whole test, so a failure from before this seed must not be blamed on
    // it.
    bool failed_before = ::testing::Test::HasFailure();
    {
      SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with ZE88_SEED=" +
                   std::to_string(seed) + ")");
      MachineOptions options;
      options.seed = seed;
      options.name = "seed " + std::to_string(seed);
      Machine machine(options);
      scenario(machine);
      machine.Finish();
      ExpectNoViolations(machine.verifier());
    }
    if (!failed_before && ::testing::Test::HasFailure()) {
      std::fprintf(stderr, "failed with seed %" PRIu64 ": replay with ZE88_SEED=%" PRIu64 "\n",
                   seed, seed);
      return;
    }
  }
}

LARGE_INTEGER Relative(Duration d) {
  LARGE_INTEGER t;
  t.QuadPart = -d;
  return t;
}

}  // namespace sim::test

void SimTest::SetUp() { machine_ = std::make_unique<sim::Machine>(Options()); }

void SimTest::TearDown() {
  machine_->Finish();
  sim::test::ExpectNoViolations(machine_->verifier());
  machine_.reset();
}
