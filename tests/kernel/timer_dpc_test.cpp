#include <wdm.h>

#include <string>
#include <vector>

#include "tests/support/sim_test.h"

using sim::Milliseconds;
using sim::test::Relative;

namespace {

class TimerTest : public SimTest {};

struct DpcLog {
  std::vector<std::string> entries;
  std::vector<sim::Time> times;
  std::vector<KIRQL> irqls;
};

void LogDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* log = static_cast<DpcLog*>(context);
  log->entries.push_back("dpc");
  log->times.push_back(static_cast<sim::Time>(KeQueryInterruptTime()));
  log->irqls.push_back(KeGetCurrentIrql());
}

TEST_F(TimerTest, SetAndCancelReportTheQueuedState) {
  KTIMER timer;
  KDPC dpc;
  DpcLog log;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, LogDpc, &log);
  EXPECT_FALSE(KeCancelTimer(&timer));                                // never set
  EXPECT_FALSE(KeSetTimer(&timer, Relative(Milliseconds(50)), &dpc));  // was not queued
  EXPECT_TRUE(KeSetTimer(&timer, Relative(Milliseconds(50)), &dpc));   // re-armed
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));
  scheduler().Advance(Milliseconds(200));
  EXPECT_TRUE(log.entries.empty());
  EXPECT_FALSE(KeReadStateTimer(&timer));

  EXPECT_FALSE(KeSetTimer(&timer, Relative(Milliseconds(50)), &dpc));
  scheduler().Advance(Milliseconds(200));
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.irqls[0], DISPATCH_LEVEL);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));  // expired: nothing to remove
}

struct CancelFromDpc {
  KTIMER timer;
  KDPC dpc;
  BOOLEAN cancelled = TRUE;
  int runs = 0;
};

void CancelOwnTimer(PKDPC, PVOID context, PVOID, PVOID) {
  auto* c = static_cast<CancelFromDpc*>(context);
  ++c->runs;
  c->cancelled = KeCancelTimer(&c->timer);
}

TEST_F(TimerTest, CancelOnceTheTimerHasExpiredReturnsFalse) {
  CancelFromDpc c;
  KeInitializeTimer(&c.timer);
  KeInitializeDpc(&c.dpc, CancelOwnTimer, &c);
  KeSetTimer(&c.timer, Relative(Milliseconds(20)), &c.dpc);
  scheduler().Advance(Milliseconds(100));
  EXPECT_EQ(c.runs, 1);
  EXPECT_FALSE(c.cancelled);
}

TEST_F(TimerTest, ZeroFilledTimerReadsAsNotQueuedAndNotSignalled) {
  KTIMER timer;
  memset(&timer, 0, sizeof timer);
  EXPECT_FALSE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeReadStateTimer(&timer));
  KDPC dpc;
  memset(&dpc, 0, sizeof dpc);
  EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
}

TEST_F(TimerTest, ADueTimeOneTickAwayFiresAtTheNextTickNotAtOnce) {
  KTIMER timer;
  KDPC dpc;
  DpcLog log;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, LogDpc, &log);
  sim::Time start = scheduler().Now();
  ASSERT_EQ(start % sim::kTimeIncrement, 0);
  KeSetTimer(&timer, Relative(1), &dpc);
  scheduler().RunUntilIdle();
  EXPECT_TRUE(log.entries.empty());
  scheduler().Advance(sim::kTimeIncrement);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.times[0], start + sim::kTimeIncrement);
}

struct TickCase {
  const char* name;
  sim::Duration offset;  // where the clock stands past a tick when the timer is set
  LONGLONG due;          // the kernel due time (negative: relative)
  sim::Duration expect;  // expiry, from the moment the timer is set
};

class TimerTickTest : public SimTest, public ::testing::WithParamInterface<TickCase> {};

// Kernel timers expire on clock ticks: at the first tick at or after their due time.
TEST_P(TimerTickTest, ExpiresAtTheFirstTickAtOrAfterItsDueTime) {
  const TickCase& c = GetParam();
  if (c.offset > 0) scheduler().Advance(c.offset);
  KTIMER timer;
  KDPC dpc;
  DpcLog log;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, LogDpc, &log);
  sim::Time set_at = scheduler().Now();
  LARGE_INTEGER due;
  due.QuadPart = c.due;
  KeSetTimer(&timer, due, &dpc);
  scheduler().Advance(sim::Seconds(1));
  ASSERT_EQ(log.times.size(), 1u);
  EXPECT_EQ(log.times[0] - set_at, c.expect);
}

constexpr sim::Duration kTick = sim::kTimeIncrement;
INSTANTIATE_TEST_SUITE_P(
    Cases, TimerTickTest,
    ::testing::Values(TickCase{"OneUnit", 0, -1, kTick},
                      TickCase{"ExactlyOneTick", 0, -kTick, kTick},
                      TickCase{"JustOverOneTick", 0, -kTick - 1, 2 * kTick},
                      TickCase{"Zero", 0, 0, 0},
                      TickCase{"MidTickOneUnit", Milliseconds(3), -1, kTick - Milliseconds(3)},
                      TickCase{"FiftyMilliseconds", 0, -Milliseconds(50), 4 * kTick}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimerTest, APeriodicTimerDoesNotDriftByItsRounding) {
  KTIMER timer;
  KDPC dpc;
  DpcLog log;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, LogDpc, &log);
  KeSetTimerEx(&timer, Relative(Milliseconds(100)), 100, &dpc);  // 100 ms is 6.4 ticks
  scheduler().Advance(sim::Seconds(10) + Milliseconds(50));
  EXPECT_EQ(log.entries.size(), 100u);
  KeCancelTimer(&timer);
}

TEST_F(TimerTest, PeriodicTimerFiresEveryPeriodUntilCancelled) {
  KTIMER timer;
  KDPC dpc;
  DpcLog log;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, LogDpc, &log);
  sim::Time start = scheduler().Now();
  EXPECT_FALSE(KeSetTimerEx(&timer, Relative(Milliseconds(100)), 250, &dpc));
  scheduler().Advance(Milliseconds(1000));
  // 100 ms, then every 250 ms: 100, 350, 600, 850 (each rounded up to a tick).
  ASSERT_EQ(log.entries.size(), 4u);
  for (size_t i = 1; i < log.times.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(log.times[i] - log.times[i - 1]),
                static_cast<double>(Milliseconds(250)), sim::kTimeIncrement);
  }
  EXPECT_GE(log.times[0] - start, Milliseconds(100));
  EXPECT_TRUE(KeCancelTimer(&timer));  // a periodic timer stays queued
  scheduler().Advance(Milliseconds(1000));
  EXPECT_EQ(log.entries.size(), 4u);
}

TEST_F(TimerTest, TimerIsADispatcherObject) {
  KTIMER timer;
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  KeSetTimer(&timer, Relative(Milliseconds(40)), NULL);
  sim::Time start = scheduler().Now();
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
  EXPECT_GE(scheduler().Now() - start, Milliseconds(40));
  EXPECT_FALSE(KeReadStateTimer(&timer));  // a synchronization timer resets on the wait
}

// ---- DPCs ----------------------------------------------------------------------------------

struct Ordered {
  std::vector<int>* order;
  int id;
};

void RecordOrder(PKDPC, PVOID context, PVOID, PVOID) {
  auto* o = static_cast<Ordered*>(context);
  o->order->push_back(o->id);
}

TEST_F(TimerTest, DpcsRunInOrderLaterAndOnlyOncePerQueueing) {
  std::vector<int> order;
  Ordered a{&order, 1}, b{&order, 2}, c{&order, 3};
  KDPC da, db, dc;
  KeInitializeDpc(&da, RecordOrder, &a);
  KeInitializeDpc(&db, RecordOrder, &b);
  KeInitializeDpc(&dc, RecordOrder, &c);
  KeSetImportanceDpc(&dc, HighImportance);
  EXPECT_TRUE(KeInsertQueueDpc(&da, NULL, NULL));
  EXPECT_TRUE(KeInsertQueueDpc(&db, NULL, NULL));
  EXPECT_FALSE(KeInsertQueueDpc(&da, NULL, NULL));  // already queued
  EXPECT_TRUE(KeInsertQueueDpc(&dc, NULL, NULL));   // high importance: to the front
  EXPECT_TRUE(order.empty());                       // never inside the caller
  scheduler().RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
}

struct Spinner {
  KDPC waiter, setter;
  volatile LONG flag = 0;
  int spins = 0;
};

void SpinUntilFlag(PKDPC, PVOID context, PVOID, PVOID) {
  auto* s = static_cast<Spinner*>(context);
  while (InterlockedCompareExchange(&s->flag, 0, 0) == 0) {
    KeStallExecutionProcessor(10);
    ++s->spins;
  }
}

void SetFlag(PKDPC, PVOID context, PVOID, PVOID) {
  InterlockedExchange(&static_cast<Spinner*>(context)->flag, 1);
}

// Queues a DPC that spins until a second one, queued behind it, sets the flag; returns once
// both ran (on two DPC contexts).
void RunSpinnerAndSetter(Spinner& s) {
  KeInitializeDpc(&s.waiter, SpinUntilFlag, &s);
  KeInitializeDpc(&s.setter, SetFlag, &s);
  KeInsertQueueDpc(&s.waiter, NULL, NULL);
  KeInsertQueueDpc(&s.setter, NULL, NULL);
  KeFlushQueuedDpcs();
}

// A DPC that busy-waits for another DPC queued behind it: another processor takes the second
// one, as on a multiprocessor, instead of the machine spinning for ever.
TEST_F(TimerTest, ADpcSpinningForALaterDpcLetsAnotherProcessorRunIt) {
  Spinner s;
  RunSpinnerAndSetter(s);
  EXPECT_EQ(s.flag, 1);
  EXPECT_LT(s.spins, 3);
}

TEST_F(TimerTest, RemoveQueueDpcTakesAQueuedDpcOff) {
  std::vector<int> order;
  Ordered a{&order, 1};
  KDPC da;
  KeInitializeDpc(&da, RecordOrder, &a);
  EXPECT_FALSE(KeRemoveQueueDpc(&da));
  KeInsertQueueDpc(&da, NULL, NULL);
  EXPECT_TRUE(KeRemoveQueueDpc(&da));
  EXPECT_FALSE(KeRemoveQueueDpc(&da));
  scheduler().RunUntilIdle();
  EXPECT_TRUE(order.empty());
}

TEST_F(TimerTest, FlushQueuedDpcsReturnsAfterTheyRan) {
  std::vector<int> order;
  Ordered a{&order, 1};
  KDPC da;
  KeInitializeDpc(&da, RecordOrder, &a);
  KeInsertQueueDpc(&da, NULL, NULL);
  KeFlushQueuedDpcs();
  EXPECT_EQ(order, std::vector<int>{1});
}

TEST_F(TimerTest, HardwareEventsFireAtTheirExactTimeAndCanBeCancelled) {
  sim::Time start = scheduler().Now();
  std::vector<sim::Time> fired;
  KIRQL irql = PASSIVE_LEVEL;
  scheduler().ScheduleAfter(Milliseconds(3) + 7, [&] {
    fired.push_back(scheduler().Now());
    irql = KeGetCurrentIrql();
  });
  auto cancelled = scheduler().ScheduleAfter(Milliseconds(2), [&] { fired.push_back(-1); });
  EXPECT_TRUE(scheduler().Cancel(cancelled));
  EXPECT_FALSE(scheduler().Cancel(cancelled));
  scheduler().Advance(Milliseconds(10));
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], start + Milliseconds(3) + 7);
  EXPECT_EQ(irql, DISPATCH_LEVEL);
  EXPECT_EQ(scheduler().Now(), start + Milliseconds(10));
}

TEST_F(TimerTest, ClockQueriesAgree) {
  LARGE_INTEGER system, ticks;
  KeQuerySystemTime(&system);
  KeQueryTickCount(&ticks);
  EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
  EXPECT_EQ(static_cast<ULONGLONG>(ticks.QuadPart) * KeQueryTimeIncrement(),
            KeQueryInterruptTime());
  scheduler().Advance(sim::Seconds(1));
  LARGE_INTEGER later;
  KeQuerySystemTime(&later);
  EXPECT_EQ(later.QuadPart - system.QuadPart, sim::Seconds(1));
  // A plausible date: after 2020 in 100 ns units since 1601.
  EXPECT_GT(system.QuadPart, 132223104000000000LL);
}

TEST_F(TimerTest, SystemAndInterruptTimesMoveByWholeTicks) {
  ULONGLONG before = KeQueryInterruptTime();
  LARGE_INTEGER system_before;
  KeQuerySystemTime(&system_before);
  scheduler().Advance(Milliseconds(10));  // less than a tick
  EXPECT_EQ(KeQueryInterruptTime(), before);
  LARGE_INTEGER system;
  KeQuerySystemTime(&system);
  EXPECT_EQ(system.QuadPart, system_before.QuadPart);
  scheduler().Advance(Milliseconds(10));  // past the next tick
  EXPECT_EQ(KeQueryInterruptTime(), before + sim::kTimeIncrement);
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  EXPECT_EQ(frequency.QuadPart, sim::kSecond);
  EXPECT_EQ(counter.QuadPart, scheduler().Now());  // exact
}

}  // namespace

// Once the DPC context has run and waits for more, a DPC queued and then taken off again before
// that context runs leaves it woken to an empty queue: it must wait again, not run a stale entry.
TEST_F(TimerTest, ADpcRemovedAfterTheDpcContextWasWokenRunsNothing) {
  std::vector<int> order;
  Ordered a{&order, 1}, b{&order, 2};
  KDPC da, db;
  KeInitializeDpc(&da, RecordOrder, &a);
  KeInitializeDpc(&db, RecordOrder, &b);
  KeInsertQueueDpc(&da, NULL, NULL);
  KeFlushQueuedDpcs();
  scheduler().RunUntilIdle();  // the DPC context now waits for the queue
  ASSERT_EQ(order, std::vector<int>{1});

  EXPECT_TRUE(KeInsertQueueDpc(&db, NULL, NULL));
  EXPECT_TRUE(KeRemoveQueueDpc(&db));
  scheduler().RunUntilIdle();

  KeInsertQueueDpc(&da, NULL, NULL);
  KeFlushQueuedDpcs();
  EXPECT_EQ(order, (std::vector<int>{1, 1}));
}

// With two DPC contexts waiting (the second started for a spinning DPC), one queued DPC wakes
// both: the one that finds the queue empty waits again.
TEST_F(TimerTest, OneDpcWakingTwoDpcContextsRunsOnce) {
  Spinner s;
  RunSpinnerAndSetter(s);
  scheduler().RunUntilIdle();  // both contexts now wait for the queue

  std::vector<int> order;
  Ordered a{&order, 1};
  KDPC da;
  KeInitializeDpc(&da, RecordOrder, &a);
  KeInsertQueueDpc(&da, NULL, NULL);
  scheduler().RunUntilIdle();
  KeInsertQueueDpc(&da, NULL, NULL);
  KeFlushQueuedDpcs();
  EXPECT_EQ(order, (std::vector<int>{1, 1}));
}
