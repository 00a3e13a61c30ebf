#include <wdm.h>

#include <cstdlib>

#include "tests/support/sim_test.h"

using sim::Milliseconds;
using sim::test::Relative;

namespace {

// ---- A time-out against the event that would end the wait --------------------------------------

// The setter is a hardware event due at exactly the wait's deadline; which comes first is
// decided by which was scheduled first.
NTSTATUS WaitAgainstSet(sim::Machine& m, bool set_scheduled_first) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  sim::Scheduler& s = m.scheduler();
  sim::Time deadline = sim::Scheduler::TickAtOrAfter(s.Now() + Milliseconds(50));
  if (set_scheduled_first) s.ScheduleAt(deadline, [&] { KeSetEvent(&event, 0, FALSE); });
  NTSTATUS status = STATUS_PENDING;
  sim::Thread* waiter = s.CreateThread("waiter", [&] {
    LARGE_INTEGER timeout = Relative(Milliseconds(50));
    status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
  });
  s.Yield();  // the waiter arms its time-out now
  if (!set_scheduled_first) s.ScheduleAt(deadline, [&] { KeSetEvent(&event, 0, FALSE); });
  s.Wait(*waiter);
  s.RunUntilIdle();
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(s.Now(), deadline);
  return status;
}

TEST(TimeoutRace, BothOrdersForced) {
  {
    sim::Machine m;
    EXPECT_EQ(WaitAgainstSet(m, false), STATUS_TIMEOUT);
  }
  {
    sim::Machine m;
    EXPECT_EQ(WaitAgainstSet(m, true), STATUS_SUCCESS);
  }
}

TEST(TimeoutRace, UnderManySeedsTheOutcomeIsOneOfTheTwo) {
  sim::test::ForEachSeed(40, [](sim::Machine& m) {
    NTSTATUS status = WaitAgainstSet(m, m.seed() % 2 == 0);
    EXPECT_TRUE(status == STATUS_TIMEOUT || status == STATUS_SUCCESS) << status;
  });
}

// ---- Removing a DPC against the DPC running ----------------------------------------------------

struct Counted {
  int runs = 0;
};

void CountRun(PKDPC, PVOID context, PVOID, PVOID) { ++static_cast<Counted*>(context)->runs; }

// A thread queues the DPC; another takes it off. Whatever the interleaving, the DPC either was
// removed or ran, never both and never neither.
TEST(DpcRemoveRace, RemovedXorRanUnderManySeeds) {
  int removed_runs = 0;
  int ran_runs = 0;
  sim::test::ForEachSeed(60, [&](sim::Machine& m) {
    Counted counted;
    KDPC dpc;
    KeInitializeDpc(&dpc, CountRun, &counted);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    BOOLEAN removed = FALSE;
    sim::Thread* queuer = m.scheduler().CreateThread("queuer", [&] {
      KIRQL irql;
      KeAcquireSpinLock(&lock, &irql);  // a hand-over point under a seed
      KeInsertQueueDpc(&dpc, NULL, NULL);
      KeReleaseSpinLock(&lock, irql);
    });
    sim::Thread* remover = m.scheduler().CreateThread("remover", [&] {
      m.scheduler().Yield();
      KIRQL irql;
      KeAcquireSpinLock(&lock, &irql);
      removed = KeRemoveQueueDpc(&dpc);
      KeReleaseSpinLock(&lock, irql);
    });
    m.scheduler().Wait(*queuer);
    m.scheduler().Wait(*remover);
    KeFlushQueuedDpcs();
    EXPECT_EQ(counted.runs + (removed ? 1 : 0), 1) << "runs " << counted.runs;
    (removed ? removed_runs : ran_runs)++;
  });
  if (std::getenv("ZE88_SEED") == nullptr) {  // the seeds explore both outcomes
    EXPECT_GT(removed_runs, 0);
    EXPECT_GT(ran_runs, 0);
  }
}

// ---- Cancelling a timer against its expiry -----------------------------------------------------

TEST(TimerCancelRace, BothOrdersForced) {
  for (bool cancel_first : {true, false}) {
    sim::Machine m;
    Counted counted;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, CountRun, &counted);
    KeSetTimer(&timer, Relative(Milliseconds(10)), &dpc);
    sim::Time due = static_cast<sim::Time>(timer.DueTime.QuadPart);
    BOOLEAN cancelled = FALSE;
    // A hardware event at the due time itself runs after the expiry (it was scheduled later);
    // one a tick earlier runs before it.
    m.scheduler().ScheduleAt(cancel_first ? due - 1 : due,
                             [&] { cancelled = KeCancelTimer(&timer); });
    m.scheduler().Advance(Milliseconds(100));
    EXPECT_EQ(cancelled, cancel_first ? TRUE : FALSE);
    EXPECT_EQ(counted.runs, cancel_first ? 0 : 1);
    EXPECT_EQ(KeReadStateTimer(&timer), cancel_first ? FALSE : TRUE);
    m.Finish();
    EXPECT_TRUE(m.verifier().violations().empty());
  }
}

}  // namespace
