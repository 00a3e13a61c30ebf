/*
 * Exercises the simulated machine's scheduler: seeded interleavings, thread lifetime, the clock,
 * waits and tear-down at finish. The test body is itself one of the scheduled threads, so a thread
 * it creates gets to run when the body yields, waits, runs the machine until idle or advances the
 * clock. The SeedReplay tests build a fresh machine for each run, while the SchedulerTest cases
 * share the one their fixture provides. Logs and counters captured by reference record what ran,
 * and are checked once the body has handed over.
 */
#include <wdm.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/sim_test.h"

namespace {

class SchedulerTest : public SimTest {};

// Three threads that each log, take and release a spin lock, and yield a few times; the log is
// the interleaving.
std::vector<std::string> Interleaving(uint64_t seed) {
  sim::MachineOptions options;
  options.seed = seed;
  sim::Machine machine(options);
  machine.scheduler().set_tracing(true);
  std::vector<std::string> log;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  for (const char* name : {"a", "b", "c"}) {
    // The name is copied because the loop variable moves on before the threads run. The rest is
    // captured by reference and outlives the threads, whose work ends inside RunUntilIdle.
    machine.scheduler().CreateThread(name, [&log, &lock, name, &machine] {
      for (int i = 0; i < 4; ++i) {
        log.push_back(name);
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        KeReleaseSpinLock(&lock, irql);
        machine.scheduler().Yield();
      }
    });
  }
  machine.scheduler().RunUntilIdle();
  std::vector<std::string> result = log;
  // The picks follow the twelve log entries, so two runs that log alike but were scheduled
  // differently still compare unequal.
  for (const auto& pick : machine.scheduler().trace()) result.push_back("pick " + pick);
  machine.Finish();
  EXPECT_TRUE(machine.verifier().violations().empty());
  return result;
}

TEST(SeedReplay, TheSameSeedGivesTheSameInterleaving) {
  for (uint64_t seed : {0u, 1u, 7u, 12345u}) {
    EXPECT_EQ(Interleaving(seed), Interleaving(seed)) << "seed " << seed;
  }
}

TEST(SeedReplay, SeedZeroIsFirstComeAndOtherSeedsVary) {
  std::vector<std::string> first_come = Interleaving(0);
  std::vector<std::string> expected_log = {"a", "b", "c", "a", "b", "c",
                                           "a", "b", "c", "a", "b", "c"};
  // Only the first twelve entries are compared, three threads times four rounds; the picks behind
  // them are left out.
  EXPECT_TRUE(std::equal(expected_log.begin(), expected_log.end(), first_come.begin()));
  int differing = 0;
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    // A seed may happen to pick the first-come order, so more than half of the ten must differ,
    // not all.
    if (Interleaving(seed) != first_come) ++differing;
  }
  EXPECT_GT(differing, 5);
}

TEST(SeedReplay, ForEachSeedRunsEachSeedOnAFreshMachine) {
  std::vector<uint64_t> seeds;
  sim::test::ForEachSeed(5, [&](sim::Machine& m) { seeds.push_back(m.seed()); });
  // With the variable set to a non-empty value a single seed is replayed, so only the number of
  // runs can be checked.
  if (const char* replay = std::getenv("ZE88_SEED"); replay != nullptr && *replay != '\0') {
    EXPECT_EQ(seeds.size(), 1u);
  } else {
    EXPECT_EQ(seeds, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  }
}

TEST_F(SchedulerTest, ForEachSeedInsideAFixtureLeavesTheFixturesMachineWorking) {
  sim::Machine* outer = sim::Machine::Current();
  int runs = 0;
  sim::test::ForEachSeed(3, [&](sim::Machine& m) {
    EXPECT_EQ(sim::Machine::Current(), &m);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    m.scheduler().ScheduleAfter(sim::Milliseconds(1), [&] { KeSetEvent(&event, 0, FALSE); });
    // There is no time-out, so this returns only if the inner machine's clock reaches the event
    // due after 1 ms.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    ++runs;
  });
  EXPECT_GE(runs, 1);
  EXPECT_EQ(sim::Machine::Current(), outer);
  // Having the outer machine current again is not enough; the delay shows that its threads and
  // clock still work.
  sim::Time before = scheduler().Now();
  LARGE_INTEGER interval = sim::test::Relative(sim::Milliseconds(20));
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  EXPECT_GT(scheduler().Now(), before);
}

TEST_F(SchedulerTest, ANewThreadRunsAtTheCreatorsNextHandOver) {
  std::vector<std::string> log;
  scheduler().CreateThread("t", [&] { log.push_back("t"); });
  log.push_back("main before");
  scheduler().Yield();
  log.push_back("main after");
  EXPECT_EQ(log, (std::vector<std::string>{"main before", "t", "main after"}));
}

TEST_F(SchedulerTest, ManyShortLivedThreadsComeAndGo) {
  int ran = 0;
  for (int i = 0; i < 100; ++i) {
    sim::Thread* t = scheduler().CreateThread("short", [&] { ++ran; });
    scheduler().Wait(*t);
  }
  EXPECT_EQ(ran, 100);
}

// Threads the platform starts and forgets leave no record behind once they have ended; a thread
// whose creator may still hold it, or one that ended holding a lock, keeps its record.
TEST_F(SchedulerTest, EndedDetachedThreadsLeaveNoRecord) {
  // Records that exist already are skipped by starting the name list at this index.
  size_t before = scheduler().threads().size();
  sim::Thread* kept = scheduler().CreateThread("kept", [] {});
  for (int i = 0; i < 100; ++i) scheduler().Detach(scheduler().CreateThread("detached", [] {}));
  scheduler().RunUntilIdle();
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  scheduler().Detach(scheduler().CreateThread("holder", [&] {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
  }));
  scheduler().RunUntilIdle();
  // The holder returns with the lock taken and the IRQL still raised by it, which breaks two rules
  // at once.
  EXPECT_TRUE(TakeViolation(sim::rule::kLockHeldOnReturn));
  EXPECT_TRUE(TakeViolation(sim::rule::kIrqlMismatch));
  scheduler().Wait(*scheduler().CreateThread("next", [] {}));
  EXPECT_TRUE(kept->finished());
  std::vector<std::string> names;
  for (size_t i = before; i < scheduler().threads().size(); ++i) {
    names.push_back(scheduler().threads()[i]->name());
  }
  // Of 103 threads created, three keep a record: "kept" and "next" were not detached, and "holder"
  // ended owning a lock.
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "holder", "next"}));
}

TEST_F(SchedulerTest, RunUntilIdleDoesNotMoveTheClock) {
  sim::Time start = scheduler().Now();
  bool late = false;
  scheduler().ScheduleAfter(sim::Milliseconds(5), [&] { late = true; });
  bool ran = false;
  scheduler().CreateThread("t", [&] { ran = true; });
  scheduler().RunUntilIdle();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(late);
  EXPECT_EQ(scheduler().Now(), start);
  // The event is due exactly where this advance ends, so the end point counts as reached.
  scheduler().Advance(sim::Milliseconds(5));
  EXPECT_TRUE(late);
}

TEST_F(SchedulerTest, AFirmwareThreadCanRunAtDispatchLevel) {
  KIRQL seen = PASSIVE_LEVEL;
  sim::Thread* t = scheduler().CreateThread(
      "firmware", [&] { seen = KeGetCurrentIrql(); }, DISPATCH_LEVEL, sim::ThreadKind::Firmware);
  EXPECT_EQ(scheduler().Wait(*t), STATUS_SUCCESS);
  EXPECT_EQ(seen, DISPATCH_LEVEL);
}

TEST_F(SchedulerTest, AThreadBlockedForEverIsUnwoundAtFinish) {
  // Static because a member function of a local class cannot use the enclosing function's
  // automatic variables.
  static int destroyed = 0;
  struct Guard {
    ~Guard() { ++destroyed; }
  };
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  scheduler().CreateThread("idle for ever", [&never] {
    Guard guard;
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, NULL);
  });
  scheduler().RunUntilIdle();
  // Finish is called while the event is still in scope, as the blocked thread is waiting on it
  // until then.
  machine().Finish();
  EXPECT_EQ(destroyed, 1);
}

// A counting object: it is signalled while tokens remain, and each satisfied wait takes one. Since
// tokens is a plain field, Notify must follow a change to it for blocked threads to look again.
class SimWaitable : public sim::Waitable {
 public:
  bool Signalled(const sim::Thread&) const override { return tokens > 0; }
  void Acquire(sim::Thread&) override { --tokens; }
  int tokens = 0;
};

TEST_F(SchedulerTest, AManagersOwnObjectCanBeWaitedOn) {
  SimWaitable object;
  int got = 0;
  for (int i = 0; i < 2; ++i) {
    scheduler().CreateThread("waiter", [&] {
      scheduler().Wait(object);
      ++got;
    });
  }
  scheduler().RunUntilIdle();
  object.tokens = 1;
  // One token lets one waiter through; the other finds the object unsignalled and stays blocked.
  object.Notify();
  scheduler().RunUntilIdle();
  EXPECT_EQ(got, 1);
  // The deadline is an absolute time, and no token is left, so the body's own wait runs out.
  EXPECT_EQ(scheduler().Wait(object, scheduler().Now() + sim::Milliseconds(1)), STATUS_TIMEOUT);
  object.tokens = 1;
  object.Notify();
  scheduler().RunUntilIdle();
  EXPECT_EQ(got, 2);
}

}  // namespace
