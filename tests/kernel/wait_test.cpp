/*
 * Checks what waits return, which objects they consume and how long they take on the virtual
 * clock. Where a second thread is needed, a test creates it, lets it reach its wait with
 * RunUntilIdle, signals the object from main and runs the scheduler again before looking at the
 * result. Elsewhere main waits itself, and a callback set with ScheduleAfter signals the object
 * during the wait. Time-outs are in kernel form, where a negative value counts from now and a
 * positive one is a point in system time.
 */
#include <wdm.h>

#include <chrono>
#include <cstdint>

#include "tests/support/sim_test.h"

using sim::Milliseconds;
using sim::Seconds;
using sim::test::Relative;

namespace {

class WaitTest : public SimTest {};

TEST_F(WaitTest, NotificationEventReleasesEveryWaiterAndStaysSignalled) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    // The lambda refers to locals of the test, so every waiter has to finish before the test
    // returns; the second RunUntilIdle sees to that.
    scheduler().CreateThread("waiter", [&] {
      EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
      ++woken;
    });
  }
  scheduler().RunUntilIdle();
  EXPECT_EQ(woken, 0);
  // KeSetEvent and KeResetEvent both return the state before the call: 0 here, and 1 at the reset
  // below.
  EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
  scheduler().RunUntilIdle();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(KeResetEvent(&event), 1);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(WaitTest, SynchronizationEventReleasesOneWaiterPerSet) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  int woken = 0;
  for (int i = 0; i < 2; ++i) {
    scheduler().CreateThread("waiter", [&] {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
      ++woken;
    });
  }
  scheduler().RunUntilIdle();
  KeSetEvent(&event, 0, FALSE);
  // The run between the two sets matters. An event holds one signal and not a count, so two sets
  // with no waiter blocked in between would release one thread only.
  scheduler().RunUntilIdle();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(KeReadStateEvent(&event), 0);  // reset by the satisfied wait
  KeSetEvent(&event, 0, FALSE);
  scheduler().RunUntilIdle();
  EXPECT_EQ(woken, 2);
}

struct TimeoutCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and made of letters,
  // digits or underscores.
  const char* name;
  // Passes a NULL pointer to the wait, and timeout then has no effect.
  bool null_timeout;
  LONGLONG timeout;  // kernel form: negative relative, positive absolute (offset from now)
  bool absolute;
  // Used as the event's initial state, so the object is signalled before the wait begins.
  bool signal_first;
  NTSTATUS expected;
};

class WaitTimeoutTest : public SimTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(WaitTimeoutTest, ReturnsTheRightStatus) {
  const TimeoutCase& c = GetParam();
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, c.signal_first);
  LARGE_INTEGER timeout;
  if (c.absolute) {
    // An absolute time depends on the clock at the moment of the test, so the table holds an
    // offset that is added here. With -Seconds(2) the result is a time already past.
    KeQuerySystemTime(&timeout);
    timeout.QuadPart += c.timeout;
  } else {
    timeout.QuadPart = c.timeout;
  }
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE,
                                  c.null_timeout ? NULL : &timeout),
            c.expected);
}

// The signalled cases show that a signalled object wins over the time-out, even over a zero one.
// The case without a time-out has to be signalled, since nothing else would end its wait.
INSTANTIATE_TEST_SUITE_P(
    Kinds, WaitTimeoutTest,
    ::testing::Values(TimeoutCase{"ZeroNotSignalled", false, 0, false, false, STATUS_TIMEOUT},
                      TimeoutCase{"ZeroSignalled", false, 0, false, true, STATUS_SUCCESS},
                      TimeoutCase{"RelativeExpires", false, -Milliseconds(50), false, false,
                                  STATUS_TIMEOUT},
                      TimeoutCase{"RelativeSignalled", false, -Milliseconds(50), false, true,
                                  STATUS_SUCCESS},
                      TimeoutCase{"AbsoluteExpires", false, Seconds(2), true, false,
                                  STATUS_TIMEOUT},
                      TimeoutCase{"AbsolutePast", false, -Seconds(2), true, false,
                                  STATUS_TIMEOUT},
                      TimeoutCase{"NoneSignalled", true, 0, false, true, STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaitTest, A120SecondTimeOutCostsNoRealTime) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  auto start_real = std::chrono::steady_clock::now();
  sim::Time start = scheduler().Now();
  LARGE_INTEGER timeout = Relative(Seconds(120));
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  sim::Time waited = scheduler().Now() - start;
  EXPECT_GE(waited, Seconds(120));
  // Leaves room for the wait to end at the next clock tick after 120 s, but not for a whole tick
  // more.
  EXPECT_LT(waited, Seconds(120) + sim::kTimeIncrement);
  EXPECT_LT(std::chrono::steady_clock::now() - start_real, std::chrono::seconds(2));
}

TEST_F(WaitTest, SetBeforeTheTimeOutWinsAndTheClockStopsThere) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  scheduler().ScheduleAfter(Milliseconds(30), [&] { KeSetEvent(&event, 0, FALSE); });
  sim::Time start = scheduler().Now();
  LARGE_INTEGER timeout = Relative(Seconds(5));
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  // Exact, unlike the time-out tests: the callback runs at 30 ms sharp, and the clock must not run
  // on towards the 5 s.
  EXPECT_EQ(scheduler().Now() - start, Milliseconds(30));
}

// The longest time-outs a kernel time can say, relative (-INT64_MAX, INT64_MIN) and absolute
// (INT64_MAX), lie far beyond the end of any run: the wait and the timer stay pending rather
// than expiring at once.
TEST_F(WaitTest, TheLongestTimeOutsNeverExpire) {
  // These values break simple arithmetic. Negating INT64_MIN overflows, and adding the current
  // time to INT64_MAX does too; a wrapped result would look like a time already past.
  for (LONGLONG due : {-INT64_MAX, INT64_MAX, INT64_MIN}) {
    SCOPED_TRACE(due);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Ends the wait after 30 ms. If the time-out had expired at once, the status would be
    // STATUS_TIMEOUT.
    scheduler().ScheduleAfter(Milliseconds(30), [&] { KeSetEvent(&event, 0, FALSE); });
    LARGE_INTEGER timeout;
    timeout.QuadPart = due;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
              STATUS_SUCCESS);

    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, timeout, NULL);
    scheduler().Advance(Seconds(10));
    EXPECT_FALSE(KeReadStateTimer(&timer));
    // TRUE means that the timer was still queued. The cancel is also needed because the timer is a
    // local of the loop body.
    EXPECT_TRUE(KeCancelTimer(&timer));
  }
}

TEST_F(WaitTest, WaitAnyReturnsTheIndexOfTheSignalledObject) {
  KEVENT events[3];
  for (auto& e : events) KeInitializeEvent(&e, NotificationEvent, FALSE);
  PVOID objects[3] = {&events[0], &events[1], &events[2]};
  scheduler().ScheduleAfter(Milliseconds(1), [&] { KeSetEvent(&events[2], 0, FALSE); });
  // The wait-block array may be NULL because three objects still fit the blocks built into a
  // thread. The status is STATUS_WAIT_0 plus the index, so the object at index 2 gives
  // STATUS_WAIT_2.
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, NULL,
                                     NULL),
            STATUS_WAIT_2);
}

TEST_F(WaitTest, WaitAllNeedsEveryObjectAndTakesThemTogether) {
  KEVENT a, b;
  // The types differ on purpose: a satisfied wait resets a, but leaves b signalled.
  KeInitializeEvent(&a, SynchronizationEvent, FALSE);
  KeInitializeEvent(&b, NotificationEvent, FALSE);
  PVOID objects[2] = {&a, &b};
  bool done = false;
  // STATUS_SUCCESS is 0, so a status never written must start as something else.
  NTSTATUS status = STATUS_PENDING;
  scheduler().CreateThread("waiter", [&] {
    status = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, NULL,
                                      NULL);
    done = true;
  });
  KeSetEvent(&a, 0, FALSE);
  scheduler().RunUntilIdle();
  EXPECT_FALSE(done);
  EXPECT_EQ(KeReadStateEvent(&a), 1);  // not taken while b is not signalled
  KeSetEvent(&b, 0, FALSE);
  scheduler().RunUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&a), 0);
  // Only a is missing now, which is enough to make a wait for both time out.
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero,
                                     NULL),
            STATUS_TIMEOUT);
}

TEST_F(WaitTest, DelayExecutionSleepsOnTheVirtualClock) {
  sim::Time start = scheduler().Now();
  LARGE_INTEGER interval = Relative(Milliseconds(100));
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
  sim::Time slept = scheduler().Now() - start;
  EXPECT_GE(slept, Milliseconds(100));
  EXPECT_LT(slept, Milliseconds(100) + sim::kTimeIncrement);
}

// The state counts down from 1: one acquisition gives 0, the second -1. KeReleaseMutex returns the
// state before the call, so the two releases return -1 and then 0, and only the second frees the
// mutex for the other thread.
TEST_F(WaitTest, MutexIsRecursiveAndOwned) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateMutex(&mutex), -1);
  bool other_got_it = false;
  scheduler().CreateThread("other", [&] {
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL);
    other_got_it = true;
    KeReleaseMutex(&mutex, FALSE);
  });
  scheduler().RunUntilIdle();
  EXPECT_FALSE(other_got_it);
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
  scheduler().RunUntilIdle();
  EXPECT_FALSE(other_got_it);  // still held once
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
  scheduler().RunUntilIdle();
  EXPECT_TRUE(other_got_it);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

// The count starts at 1 with a limit of 2. The first wait takes it to 0 and the second times out;
// releasing 2 returns the old count 0 and gives 2. One more would make 3, so that release is
// reported, returns 2 and changes nothing.
TEST_F(WaitTest, SemaphoreCountsAndRefusesToPassItsLimit) {
  KSEMAPHORE semaphore;
  KeInitializeSemaphore(&semaphore, 1, 2);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero),
            STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero),
            STATUS_TIMEOUT);
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 1, FALSE), 2);
  EXPECT_TRUE(TakeViolation(sim::rule::kBadParameter));
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);
}

}  // namespace
