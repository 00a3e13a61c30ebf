/*
 * Misuses the kernel API on purpose on a simulated machine and checks that the verifier records
 * the matching rule. The fixture tests provoke one mistake at a time and ask for its rule with
 * TakeViolation before going on to the next, so that each check speaks for the call just above it.
 * Work given to threads, DPCs and work items gets its turn through RunUntilIdle or a wait by main,
 * which has to come before the check. The MachineEnd and Deadlock tests build a sim::Machine of
 * their own, because they call Finish themselves or need main itself to block for good.
 */
#include <wdm.h>

#include <stdexcept>
#include <string>

#include "tests/support/sim_test.h"

using sim::Milliseconds;
using sim::test::Relative;

namespace {

class VerifierTest : public SimTest {};

TEST_F(VerifierTest, WaitAtDispatchWithATimeOutIsCaught) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // A pointer to a zero time-out polls and returns at once, while a NULL pointer, used further
  // down, means no time limit at all.
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_TRUE(verifier().violations().empty());  // a zero time-out is allowed there
  LARGE_INTEGER timeout = Relative(Milliseconds(10));
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
            STATUS_TIMEOUT);
  EXPECT_TRUE(TakeViolation(sim::rule::kWaitAtRaisedIrql));
  // Nothing ever sets the event, so the test depends on this call coming back at DISPATCH_LEVEL
  // instead of blocking for good.
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
  EXPECT_TRUE(TakeViolation(sim::rule::kWaitAtRaisedIrql));
  KeDelayExecutionThread(KernelMode, FALSE, &timeout);
  EXPECT_TRUE(TakeViolation(sim::rule::kWaitAtRaisedIrql));
  KeLowerIrql(old);
}

TEST_F(VerifierTest, SpinLockHeldAcrossAWaitIsCaught) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KIRQL irql;
  // Acquiring raises to DISPATCH_LEVEL, so the wait below breaks the IRQL rule as well; the check
  // asks for the rule about the lock.
  KeAcquireSpinLock(&lock, &irql);
  LARGE_INTEGER timeout = Relative(Milliseconds(10));
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
  EXPECT_TRUE(TakeViolation(sim::rule::kSpinLockHeldAcrossWait));
  KeReleaseSpinLock(&lock, irql);
}

TEST_F(VerifierTest, ReleaseByANonOwnerIsCaughtAndRefused) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KeReleaseSpinLock(&lock, PASSIVE_LEVEL);  // not held at all
  EXPECT_TRUE(TakeViolation(sim::rule::kSpinLockNotOwner));
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  // Creating the thread does not run it: main can still release the lock and take it again before
  // RunUntilIdle lets the thread try its release.
  sim::Thread* other = scheduler().CreateThread("other", [&] {
    // The thread raises its own IRQL first, so that its release is at the right level and wrong
    // only in who owns the lock.
    KeRaiseIrqlToDpcLevel();
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeLowerIrql(PASSIVE_LEVEL);
  });
  KeReleaseSpinLock(&lock, irql);
  KeAcquireSpinLock(&lock, &irql);
  scheduler().RunUntilIdle();  // other runs while main holds it
  (void)other;
  EXPECT_TRUE(TakeViolation(sim::rule::kSpinLockNotOwner));
  // The lock word is non-zero while held. Zero here would mean that the refused release had
  // cleared it anyway.
  EXPECT_NE(lock, 0u);  // still held by main
  KeReleaseSpinLock(&lock, irql);
}

TEST_F(VerifierTest, MutexReleaseByANonOwnerIsCaught) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  KeReleaseMutex(&mutex, FALSE);
  EXPECT_TRUE(TakeViolation(sim::rule::kMutexNotOwner));
  // A free mutex reads 1. A release that was counted in spite of the report would have changed
  // that.
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(VerifierTest, BrokenLockOrderIsCaught) {
  KSPIN_LOCK first, second;
  KeInitializeSpinLock(&first);
  KeInitializeSpinLock(&second);
  // The order is declared by address, so both locks must stay where they are while it is in use.
  verifier().DeclareLockOrder(&first, &second);
  KIRQL irql;
  KeAcquireSpinLock(&first, &irql);
  KeAcquireSpinLockAtDpcLevel(&second);  // the declared order
  KeReleaseSpinLockFromDpcLevel(&second);
  KeReleaseSpinLock(&first, irql);
  EXPECT_TRUE(verifier().violations().empty());
  KeAcquireSpinLock(&second, &irql);
  KeAcquireSpinLockAtDpcLevel(&first);  // reversed
  EXPECT_TRUE(TakeViolation(sim::rule::kLockOrder));
  KeReleaseSpinLockFromDpcLevel(&first);
  KeReleaseSpinLock(&second, irql);

  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  verifier().DeclareLockOrder(&mutex, &first);
  // The acquire stores PASSIVE_LEVEL in irql, which the release at the end of the test needs.
  KeAcquireSpinLock(&first, &irql);
  KeLowerIrql(PASSIVE_LEVEL);  // wrong in itself, and reported
  EXPECT_TRUE(TakeViolation(sim::rule::kIrqlMismatch));
  LARGE_INTEGER zero{};
  // The mutex is free, so the zero time-out is enough to take it without blocking. Taking it after
  // first reverses the order declared above.
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero);
  EXPECT_TRUE(TakeViolation(sim::rule::kLockOrder));
  KeReleaseMutex(&mutex, FALSE);
  // KeReleaseSpinLock must be called at DISPATCH_LEVEL and then lowers to irql, so the level given
  // up above has to be restored first.
  KeRaiseIrqlToDpcLevel();
  KeReleaseSpinLock(&first, irql);
}

TEST_F(VerifierTest, IrqlMistakesAreCaught) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeRaiseIrql(PASSIVE_LEVEL, &old);  // a raise that lowers
  EXPECT_TRUE(TakeViolation(sim::rule::kIrqlMismatch));
  // This ends at DISPATCH_LEVEL whether the bad raise was refused or took effect, so the next
  // mistake starts from a known level.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeLowerIrql(HIGH_LEVEL);  // a lower that raises
  EXPECT_TRUE(TakeViolation(sim::rule::kIrqlMismatch));
  // The later raises have overwritten old, so the level to return to is named outright.
  KeLowerIrql(PASSIVE_LEVEL);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  // This variant leaves the IRQL alone and relies on the caller being at DISPATCH_LEVEL already.
  KeAcquireSpinLockAtDpcLevel(&lock);  // at PASSIVE_LEVEL
  EXPECT_TRUE(TakeViolation(sim::rule::kIrqlMismatch));
  KeReleaseSpinLockFromDpcLevel(&lock);
}

// A DPC routine is entered at DISPATCH_LEVEL and must return there. The re-initialisation test
// uses this routine too, where it must not run: a run would show up as an IRQL violation.
void DpcLeavesIrqlLowered(PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }

TEST_F(VerifierTest, ADpcThatReturnsAtTheWrongIrqlIsCaught) {
  KDPC dpc;
  KeInitializeDpc(&dpc, DpcLeavesIrqlLowered, NULL);
  KeInsertQueueDpc(&dpc, NULL, NULL);
  scheduler().RunUntilIdle();
  EXPECT_TRUE(TakeViolation(sim::rule::kIrqlMismatch));
}

// The lock and the mutex are at file scope because both routines get a NULL context. They are
// still held when the routines return, so a test has to initialise them before use.
KSPIN_LOCK g_lock;
KMUTEX g_mutex;
void DpcKeepsLock(PKDPC, PVOID, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel(&g_lock); }
// The mutex is free when this runs, so the wait without a time limit acquires it at once. No
// release follows, which leaves the worker thread as its owner.
void WorkKeepsMutex(PVOID) { KeWaitForSingleObject(&g_mutex, Executive, KernelMode, FALSE, NULL); }

TEST_F(VerifierTest, UnitsOfWorkReturningWithALockHeldAreCaught) {
  KeInitializeSpinLock(&g_lock);
  KeInitializeMutex(&g_mutex, 0);
  KDPC dpc;
  KeInitializeDpc(&dpc, DpcKeepsLock, NULL);
  KeInsertQueueDpc(&dpc, NULL, NULL);
  scheduler().RunUntilIdle();
  EXPECT_TRUE(TakeViolation(sim::rule::kLockHeldOnReturn));
  WORK_QUEUE_ITEM item;
  ExInitializeWorkItem(&item, WorkKeepsMutex, NULL);
  ExQueueWorkItem(&item, DelayedWorkQueue);
  scheduler().RunUntilIdle();
  EXPECT_TRUE(TakeViolation(sim::rule::kLockHeldOnReturn));
}

TEST_F(VerifierTest, AThreadEndingAtAnotherIrqlThanItStartedIsCaught) {
  // The lambda returns without lowering, so the thread ends at DISPATCH_LEVEL.
  scheduler().CreateThread("raiser", [] { KeRaiseIrqlToDpcLevel(); });
  scheduler().RunUntilIdle();
  EXPECT_TRUE(TakeViolation(sim::rule::kIrqlMismatch));
}

TEST_F(VerifierTest, AnExceptionEndingASimulatedThreadIsReported) {
  // The exception has to be caught on the simulated thread: if it came out of RunUntilIdle, the
  // check below would not be reached.
  scheduler().CreateThread("thrower", [] { throw std::runtime_error("boom"); });
  scheduler().RunUntilIdle();
  EXPECT_TRUE(TakeViolation(sim::rule::kUnhandledException));
}

TEST_F(VerifierTest, ReinitialisingAQueuedTimerOrDpcIsCaught) {
  KTIMER timer;
  KeInitializeTimer(&timer);
  KeSetTimer(&timer, Relative(Milliseconds(10)), NULL);
  KeInitializeTimer(&timer);
  EXPECT_TRUE(TakeViolation(sim::rule::kBadParameter));
  // KeCancelTimer returns TRUE for a timer that is still queued, so FALSE shows that initialising
  // it again took it out of the queue.
  EXPECT_FALSE(KeCancelTimer(&timer));  // the re-initialised timer is not queued
  KDPC dpc;
  KeInitializeDpc(&dpc, DpcLeavesIrqlLowered, NULL);
  KeInsertQueueDpc(&dpc, NULL, NULL);
  KeInitializeDpc(&dpc, DpcLeavesIrqlLowered, NULL);
  EXPECT_TRUE(TakeViolation(sim::rule::kBadParameter));
  // 50 ms is well past the timer's 10 ms, so a stale queue entry would come due here, while timer
  // and dpc still exist.
  scheduler().Advance(Milliseconds(50));  // neither fires
}

TEST(MachineEnd, AThreadEndingTheMachineHoldingALockIsCaught) {
  sim::Machine machine;
  machine.verifier().print = false;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  // The acquire also raised the IRQL, so ending here breaks two rules at once: main still holds
  // the lock and is still at DISPATCH_LEVEL.
  machine.Finish();
  EXPECT_TRUE(machine.verifier().TakeRule(sim::rule::kLockHeldOnReturn));
  EXPECT_TRUE(machine.verifier().TakeRule(sim::rule::kIrqlMismatch));
}

TEST(Deadlock, EveryThreadBlockedIsReportedWithEachWaitAndTheTestGoesOn) {
  sim::Machine machine;
  machine.verifier().print = false;
  // The two events differ in type so that the report's text can show which thread waits for which.
  KEVENT never, also_never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  KeInitializeEvent(&also_never, SynchronizationEvent, FALSE);
  machine.scheduler().CreateThread("stuck worker", [&] {
    KeWaitForSingleObject(&also_never, Executive, KernelMode, FALSE, NULL);
  });
  // Main blocks here and the worker blocks on its own event; with no timer or time-out pending,
  // nothing can wake either. The wait returns an error status instead of hanging, and one
  // violation describes both threads.
  NTSTATUS status = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, NULL);
  EXPECT_EQ(status, STATUS_POSSIBLE_DEADLOCK);
  auto violations = machine.verifier().Take();
  // Fatal on failure, because the lines below index the first element.
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].rule, sim::rule::kDeadlock);
  EXPECT_NE(violations[0].detail.find("thread 'main' waits for one of: [notification event"),
            std::string::npos)
      << violations[0].detail;
  EXPECT_NE(violations[0].detail.find("thread 'stuck worker' waits for one of: [synchronization"),
            std::string::npos)
      << violations[0].detail;
  // A second deadlock of the same thread unwinds it, so a retry loop cannot hang the test.
  EXPECT_THROW(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, NULL),
               sim::DeadlockError);
  // Drops the report of the second deadlock, so that the last check sees only what Finish adds.
  machine.verifier().Take();
  machine.Finish();  // the stuck worker is unwound from its wait
  EXPECT_TRUE(machine.verifier().violations().empty());
}

void Tick(PKDPC, PVOID context, PVOID, PVOID) { ++*static_cast<int*>(context); }

// The periodic timer means that there is always something left to run, so this deadlock cannot be
// found by the machine going idle. The first tick comes after 1 s and the next ones every 1000 ms:
// 3599 ticks take 3599 s, so the wait must last about an hour of virtual time before it is
// reported.
TEST(Deadlock, AProgramWaitingForEverWhileOnlyATimerTicksIsReported) {
  sim::Machine machine;
  machine.verifier().print = false;
  int ticks = 0;
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, Tick, &ticks);
  KeSetTimerEx(&timer, Relative(sim::Seconds(1)), 1000, &dpc);
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  EXPECT_NE(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
  EXPECT_TRUE(machine.verifier().TakeRule(sim::rule::kDeadlock));
  EXPECT_GE(ticks, 3599);
  // The timer would otherwise go on queueing a DPC that points at the locals dpc and ticks.
  KeCancelTimer(&timer);
  machine.Finish();
  EXPECT_TRUE(machine.verifier().violations().empty());
}

TEST(Deadlock, AWaitWithATimeOutIsNotADeadlock) {
  sim::Machine machine;
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  // As long as the endless wait above was allowed to last, but this one has an end of its own, so
  // it must time out without a report.
  LARGE_INTEGER timeout = Relative(sim::Seconds(3600));
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout),
            STATUS_TIMEOUT);
  machine.Finish();
  EXPECT_TRUE(machine.verifier().violations().empty());
}

}  // namespace
