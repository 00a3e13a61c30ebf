/*
 * Checks the kernel's synchronization primitives: spin locks, the cancel lock, interlocked
 * operations, lists and event pulses. Where a test needs contention, the body holds a lock and
 * stalls, which lets the other thread run up against it, then releases and runs the machine until
 * idle so that thread can finish. The contention test instead leaves the interleaving to many
 * seeds. Each acquire saves the previous IRQL, which must go back with the matching release.
 */
#include <wdm.h>

#include <string>
#include <vector>

#include "tests/support/sim_test.h"

using sim::Milliseconds;
using sim::test::Relative;

namespace {

class SyncTest : public SimTest {};

TEST_F(SyncTest, SpinLockRaisesToDispatchAndRestores) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeAcquireSpinLockAtDpcLevel(&lock);  // recursion is caught
  EXPECT_TRUE(TakeViolation(sim::rule::kSpinLockRecursive));
  // The recursive attempt added no second hold, so one release frees the lock and restores the
  // level saved first.
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // This form returns the previous IRQL instead of storing it through a pointer.
  KIRQL raised = KeAcquireSpinLockRaiseToDpc(&lock);
  EXPECT_EQ(raised, PASSIVE_LEVEL);
  KeReleaseSpinLock(&lock, raised);
}

// Two threads contend for one spin lock; each bumps a counter in two steps with a hand-over
// point in between. The lock must keep the steps together under every interleaving.
TEST(SpinLockContention, HolderExcludesTheOtherUnderManySeeds) {
  sim::test::ForEachSeed(50, [](sim::Machine& m) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KSPIN_LOCK other;
    KeInitializeSpinLock(&other);
    int counter = 0;
    int inside = 0;
    int overlaps = 0;
    auto body = [&] {
      for (int i = 0; i < 20; ++i) {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        ++inside;
        if (inside > 1) ++overlaps;
        // Splitting the increment exposes a lost update: if both threads read 7, both write 8, and
        // the total ends below 40.
        int seen = counter;
        // Kept apart from irql, because here the previous level is already DISPATCH_LEVEL and the
        // inner release must return to that, not to PASSIVE_LEVEL.
        KIRQL irql2;
        KeAcquireSpinLock(&other, &irql2);  // a hand-over point while holding `lock`
        KeReleaseSpinLock(&other, irql2);
        counter = seen + 1;
        --inside;
        KeReleaseSpinLock(&lock, irql);
      }
    };
    sim::Thread* a = m.scheduler().CreateThread("a", body);
    sim::Thread* b = m.scheduler().CreateThread("b", body);
    m.scheduler().Wait(*a);
    m.scheduler().Wait(*b);
    // Two threads of 20 rounds each make 40 when no update is lost.
    EXPECT_EQ(counter, 40);
    EXPECT_EQ(overlaps, 0);
  });
}

TEST_F(SyncTest, ABlockedAcquirerWaitsForTheHolderToRelease) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  std::vector<std::string> log;
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  scheduler().CreateThread("contender", [&] {
    KIRQL i;
    KeAcquireSpinLock(&lock, &i);
    log.push_back("contender has it");
    KeReleaseSpinLock(&lock, i);
  });
  // Without this stall the contender might first run after the release, and the log would not show
  // that it had been kept waiting.
  KeStallExecutionProcessor(10);  // the other processor runs meanwhile
  log.push_back("holder releases");
  KeReleaseSpinLock(&lock, irql);
  scheduler().RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"holder releases", "contender has it"}));
}

TEST_F(SyncTest, StallMovesTheClockByItsTime) {
  sim::Time start = scheduler().Now();
  KeStallExecutionProcessor(100);
  // The clock counts 100 ns units, so this is 1000 of them, far less than a tick of 156250: a
  // stall is not rounded to ticks.
  EXPECT_EQ(scheduler().Now() - start, sim::Microseconds(100));
}

TEST_F(SyncTest, CancelSpinLockIsOneSystemLock) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  bool other_got_it = false;
  scheduler().CreateThread("other", [&] {
    KIRQL i;
    IoAcquireCancelSpinLock(&i);
    other_got_it = true;
    IoReleaseCancelSpinLock(i);
  });
  // Gives the other thread its chance to take the lock; otherwise the flag would be false merely
  // because it had not run.
  KeStallExecutionProcessor(50);
  EXPECT_FALSE(other_got_it);
  IoReleaseCancelSpinLock(irql);
  scheduler().RunUntilIdle();
  EXPECT_TRUE(other_got_it);
}

TEST_F(SyncTest, InterlockedOperationsReturnWhatTheKitReturns) {
  LONG v = 5;
  // Increment and decrement answer with the new value; the exchange, add, compare, or and and
  // forms below answer with the old one.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(v, 12);
  // The new value comes before the comparand: 12 is compared with 7, and 1 would be stored on a
  // match.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 12);  // no match: unchanged
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedOr(&v, 0x10), 1);
  // The or made 1 into 0x11, which is returned here while 0x10 stays behind.
  EXPECT_EQ(InterlockedAnd(&v, 0x10), 0x11);
  EXPECT_EQ(v, 0x10);
  int a = 0, b = 0;
  PVOID p = &a;
  EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &a), &b);  // no match
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &b), &b);
  EXPECT_EQ(p, &a);
}

TEST_F(SyncTest, ListHelpersKeepTheListConsistent) {
  LIST_ENTRY head;
  LIST_ENTRY e[3];
  InitializeListHead(&head);
  EXPECT_TRUE(IsListEmpty(&head));
  // The inserts go middle, front, back, so the list reads e[0], e[1], e[2] and both ends can be
  // told apart.
  InsertTailList(&head, &e[1]);
  InsertHeadList(&head, &e[0]);
  InsertTailList(&head, &e[2]);
  EXPECT_EQ(RemoveHeadList(&head), &e[0]);
  EXPECT_EQ(RemoveTailList(&head), &e[2]);
  // TRUE says that the list became empty with this removal.
  EXPECT_TRUE(RemoveEntryList(&e[1]));
  EXPECT_TRUE(IsListEmpty(&head));
  // Removing an entry linked to itself is harmless.
  InitializeListHead(&e[0]);
  RemoveEntryList(&e[0]);
  EXPECT_EQ(e[0].Flink, &e[0]);

  // A null link marks the empty stack. The entries need no set-up, as pushing writes their link.
  SINGLE_LIST_ENTRY stack{nullptr}, s1, s2;
  PushEntryList(&stack, &s1);
  PushEntryList(&stack, &s2);
  EXPECT_EQ(PopEntryList(&stack), &s2);
  EXPECT_EQ(PopEntryList(&stack), &s1);
  EXPECT_EQ(PopEntryList(&stack), nullptr);
}

TEST_F(SyncTest, InterlockedListsAnswerWithTheEntryThatWasThere) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  LIST_ENTRY head, a, b;
  InitializeListHead(&head);
  // An empty list is answered with nullptr, not with the address of the head.
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &a, &lock), nullptr);  // was empty
  EXPECT_EQ(ExInterlockedInsertHeadList(&head, &b, &lock), &a);       // the old first
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &b);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &a);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
  // The helpers take and release the lock themselves, so it must read as free and the IRQL must be
  // back where it was.
  EXPECT_EQ(lock, 0u);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SyncTest, PulseEventReleasesTheWaitersAndLeavesItReset) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  int woken = 0;
  scheduler().CreateThread("waiter", [&] {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    ++woken;
  });
  // The waiter has to be blocked before the pulse: the event is left reset, so one arriving later
  // would wait for ever.
  scheduler().RunUntilIdle();
  // The answer is the state before the pulse, here not signalled.
  EXPECT_EQ(KePulseEvent(&event, 0, FALSE), 0);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  scheduler().RunUntilIdle();
  EXPECT_EQ(woken, 1);
}

}  // namespace
