// Timer objects: start/stop accounting of the pending counts, periodic re-arming, the disabled
// flag, stopping against a running callback, and the work timer's PASSIVE_LEVEL callback.
#include <vector>

#include "tests/support/sim_test.h"
#include "usbframework/zolvusb.h"

using sim::Milliseconds;

namespace {

class TimerObjectTest : public SimTest {};

struct Calls {
  std::vector<sim::Time> times;
  std::vector<KIRQL> irqls;
  // Set on entry, with done set on exit. While inside is true and done is still false, the
  // callback is running, and the stop test aims for that window.
  bool inside = false;
  bool done = false;
  ULONG stall_us = 0;
};

VOID Record(PZOLVUSB_TIMER Timer, PVOID Argument, PVOID, PVOID) {
  auto* calls = static_cast<Calls*>(Argument);
  calls->inside = true;
  calls->times.push_back(static_cast<sim::Time>(KeQueryInterruptTime()));
  calls->irqls.push_back(KeGetCurrentIrql());
  // Spins rather than sleeps, because the timer callback runs at DISPATCH_LEVEL, where a thread
  // must not wait.
  if (calls->stall_us) KeStallExecutionProcessor(calls->stall_us);
  calls->done = true;
}

TEST_F(TimerObjectTest, OneShotFiresOnceAndLeavesNothingPending) {
  ZOLVUSB_TIMER timer;
  Calls calls;
  ZOLVUSB_InitTimer(&timer, Record, &calls, nullptr);
  ZOLVUSB_StartTimer(&timer, FALSE, 50);
  EXPECT_EQ(timer.PendingCount, 1);
  ZOLVUSB_StartTimer(&timer, FALSE, 50);  // already queued: still one expiration counted
  EXPECT_EQ(timer.PendingCount, 1);
  scheduler().Advance(Milliseconds(500));
  ASSERT_EQ(calls.times.size(), 1u);
  EXPECT_EQ(calls.irqls[0], DISPATCH_LEVEL);
  // Interrupt time counts in 100 ns units, so 50 ms is 500,000. There is only a lower bound, as a
  // timer may expire late.
  EXPECT_GE(calls.times[0], sim::Time(50 * 10000));
  EXPECT_EQ(timer.PendingCount, 0);
  // The expiration already took the count from 1 to 0, so stopping now must not lower it again to
  // -1.
  ZOLVUSB_StopTimer(&timer);
  EXPECT_EQ(timer.PendingCount, 0);
}

TEST_F(TimerObjectTest, PeriodicRearmsUntilStopped) {
  ZOLVUSB_TIMER timer;
  Calls calls;
  ZOLVUSB_InitTimer(&timer, Record, &calls, nullptr);
  ZOLVUSB_StartTimer(&timer, TRUE, 100);
  scheduler().Advance(Milliseconds(1050));
  // 1050 ms has room for ten periods of 100 ms; nine are accepted too, since late expirations can
  // push the last one out.
  EXPECT_GE(calls.times.size(), 9u);
  EXPECT_LE(calls.times.size(), 10u);
  // Only the next expiration is counted, however many have already run.
  EXPECT_EQ(timer.PendingCount, 1);
  ZOLVUSB_StopTimer(&timer);
  EXPECT_EQ(timer.PendingCount, 0);
  size_t seen = calls.times.size();
  scheduler().Advance(Milliseconds(1000));
  EXPECT_EQ(calls.times.size(), seen);
}

TEST_F(TimerObjectTest, DisabledTimerDoesNotStart) {
  ZOLVUSB_TIMER timer;
  Calls calls;
  ZOLVUSB_InitTimer(&timer, Record, &calls, nullptr);
  timer.Disabled = TRUE;
  ZOLVUSB_StartTimer(&timer, TRUE, 10);
  EXPECT_EQ(timer.PendingCount, 0);
  scheduler().Advance(Milliseconds(200));
  EXPECT_TRUE(calls.times.empty());
}

// Stop arrives while the callback runs: it returns only once the callback is over, and the
// periodic timer does not come back.
TEST(TimerObjectSeeds, StopWaitsForARunningCallback) {
  sim::test::ForEachSeed(20, [](sim::Machine& m) {
    ZOLVUSB_TIMER timer;
    Calls calls;
    // The callback lasts 2 ms, while the stopper polls every 10 us, so the stop falls inside the
    // first call and well before the next 20 ms period.
    calls.stall_us = 2000;
    ZOLVUSB_InitTimer(&timer, Record, &calls, nullptr);
    bool stopped_after_callback = false;
    ZOLVUSB_StartTimer(&timer, TRUE, 20);
    m.scheduler().CreateThread("stopper", [&] {
      while (!calls.inside) KeStallExecutionProcessor(10);
      ZOLVUSB_StopTimer(&timer);
      // Sampled as soon as the stop returns. Read any later, done would be true even if the stop
      // had not waited.
      stopped_after_callback = calls.done;
    });
    m.scheduler().Advance(Milliseconds(200));
    EXPECT_TRUE(stopped_after_callback);
    EXPECT_EQ(timer.PendingCount, 0);
    // 200 ms would fit about ten periods, so a single call shows that the stop also ended the
    // re-arming.
    EXPECT_EQ(calls.times.size(), 1u);
  });
}

struct WorkCalls {
  int runs = 0;
  // Starts at a level other than PASSIVE_LEVEL, so the test's check cannot pass unless the
  // callback stored its own.
  KIRQL irql = HIGH_LEVEL;
  bool inside = false;
  bool done = false;
  ULONG sleep_ms = 0;
};

VOID RecordWork(PZOLVUSB_WORK_TIMER, PVOID Context) {
  auto* calls = static_cast<WorkCalls*>(Context);
  calls->inside = true;
  calls->irql = KeGetCurrentIrql();
  ++calls->runs;
  if (calls->sleep_ms) {
    LARGE_INTEGER d = sim::test::Relative(Milliseconds(calls->sleep_ms));
    KeDelayExecutionThread(KernelMode, FALSE, &d);
  }
  calls->done = true;
}

TEST_F(TimerObjectTest, WorkTimerCallsBackAtPassiveLevel) {
  ZOLVUSB_WORK_TIMER timer;
  WorkCalls calls;
  ZOLVUSB_InitWorkTimer(&timer, RecordWork, &calls, nullptr);
  ZOLVUSB_StartWorkTimer(&timer, FALSE, 30);
  scheduler().Advance(Milliseconds(300));
  EXPECT_EQ(calls.runs, 1);
  EXPECT_EQ(calls.irql, PASSIVE_LEVEL);
  EXPECT_EQ(timer.WorkPendingCount, 0);
  ZOLVUSB_StopWorkTimer(&timer);
}

TEST_F(TimerObjectTest, PeriodicWorkTimerStopsForGood) {
  ZOLVUSB_WORK_TIMER timer;
  WorkCalls calls;
  ZOLVUSB_InitWorkTimer(&timer, RecordWork, &calls, nullptr);
  ZOLVUSB_StartWorkTimer(&timer, TRUE, 50);
  scheduler().Advance(Milliseconds(520));
  // 520 ms has room for ten periods of 50 ms; the bound of eight leaves slack for late timers and
  // work items.
  EXPECT_GE(calls.runs, 8);
  ZOLVUSB_StopWorkTimer(&timer);
  int seen = calls.runs;
  scheduler().Advance(Milliseconds(500));
  EXPECT_EQ(calls.runs, seen);
}

// Stop while the work item runs: it waits for the item, then 100 ms more.
TEST_F(TimerObjectTest, StopWorkTimerWaitsForAPendingWorkItem) {
  ZOLVUSB_WORK_TIMER timer;
  WorkCalls calls;
  calls.sleep_ms = 40;
  ZOLVUSB_InitWorkTimer(&timer, RecordWork, &calls, nullptr);
  ZOLVUSB_StartWorkTimer(&timer, FALSE, 20);
  // Leaves the loop once the work item has started, so the stop meets a running item that still
  // has most of its 40 ms sleep ahead.
  while (!calls.inside) {
    LARGE_INTEGER d = sim::test::Relative(Milliseconds(1));
    KeDelayExecutionThread(KernelMode, FALSE, &d);
  }
  sim::Time before = static_cast<sim::Time>(KeQueryInterruptTime());
  ZOLVUSB_StopWorkTimer(&timer);
  sim::Time after = static_cast<sim::Time>(KeQueryInterruptTime());
  EXPECT_TRUE(calls.done);
  // 100 ms is 1,000,000 units. The span also includes the rest of the item's sleep, so it may well
  // be longer.
  EXPECT_GE(after - before, sim::Time(100 * 10000));
  EXPECT_EQ(timer.WorkPendingCount, 0);
}

}  // namespace
