/*
 * Checks that work items run later, in order and at PASSIVE_LEVEL on worker threads, and that a
 * queue adds workers when the ones it has are blocked. Most tests describe what a routine should
 * do in the fields of a Job and pass its address as the context of RunJob, which records, waits,
 * signals, logs or frees accordingly. An item must stay alive until its routine has started, so
 * tests with items on the stack run the scheduler before they return.
 */
#include <wdm.h>

#include <string>
#include <vector>

#include "tests/support/sim_test.h"

namespace {

class WorkQueueTest : public SimTest {};

// The pointers are borrowed from the test, and a null one makes RunJob skip that step.
struct Job {
  WORK_QUEUE_ITEM item;
  KEVENT* wait_for = nullptr;
  KEVENT* set = nullptr;
  std::vector<std::string>* log = nullptr;
  std::string name;
  // Starts at a level no work routine is entered at, so an item that never ran cannot pass the
  // PASSIVE_LEVEL check.
  KIRQL irql = HIGH_LEVEL;
  bool free_self = false;
};

void RunJob(PVOID parameter) {
  auto* job = static_cast<Job*>(parameter);
  job->irql = KeGetCurrentIrql();
  if (job->wait_for != nullptr) {
    KeWaitForSingleObject(job->wait_for, Executive, KernelMode, FALSE, NULL);
  }
  // The event is set before the log entry is added. AQueueGrowsWhenEveryWorkerIsBlocked waits for
  // such an event and then reads the log, so it relies on KeSetEvent not switching threads before
  // the entry is in.
  if (job->set != nullptr) KeSetEvent(job->set, 0, FALSE);
  if (job->log != nullptr) job->log->push_back(job->name);
  if (job->free_self) {
    // The job was built with placement new in pool memory, so its destructor has to be called by
    // hand before the memory is freed. Nothing may use job after this block.
    job->~Job();
    ExFreePool(job);  // the worker must not touch the item afterwards
  }
}

TEST_F(WorkQueueTest, ItemsRunLaterAtPassiveLevelInOrder) {
  std::vector<std::string> log;
  Job a, b;
  a.log = b.log = &log;
  a.name = "a";
  b.name = "b";
  ExInitializeWorkItem(&a.item, RunJob, &a);
  ExInitializeWorkItem(&b.item, RunJob, &b);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // queued from DISPATCH_LEVEL, as a DPC would
  ExQueueWorkItem(&a.item, DelayedWorkQueue);
  ExQueueWorkItem(&b.item, DelayedWorkQueue);
  KeLowerIrql(old);
  // Lowering the IRQL does not run the items; they need a worker thread, which gets its turn in
  // RunUntilIdle.
  EXPECT_TRUE(log.empty());
  scheduler().RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.irql, PASSIVE_LEVEL);
}

// A work routine that waits for a later work item of the same queue: with one worker it would
// wait for ever; the queue starts another worker when all of its workers are blocked.
TEST_F(WorkQueueTest, AQueueGrowsWhenEveryWorkerIsBlocked) {
  for (WORK_QUEUE_TYPE type : {CriticalWorkQueue, DelayedWorkQueue}) {
    KEVENT first_done, second_ran;
    KeInitializeEvent(&first_done, NotificationEvent, FALSE);
    KeInitializeEvent(&second_ran, NotificationEvent, FALSE);
    std::vector<std::string> log;
    Job first, second;
    first.wait_for = &second_ran;
    first.set = &first_done;
    first.log = second.log = &log;
    first.name = "first";
    second.set = &second_ran;
    second.name = "second";
    ExInitializeWorkItem(&first.item, RunJob, &first);
    ExInitializeWorkItem(&second.item, RunJob, &second);
    ExQueueWorkItem(&first.item, type);
    scheduler().RunUntilIdle();  // first is running and blocked
    ExQueueWorkItem(&second.item, type);
    // Main's wait lets a new worker run second, which sets second_ran; first then wakes and sets
    // first_done. Without the extra worker no thread could go on, and the wait would not return
    // STATUS_SUCCESS.
    EXPECT_EQ(KeWaitForSingleObject(&first_done, Executive, KernelMode, FALSE, NULL),
              STATUS_SUCCESS);
    EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
  }
}

// No worker is blocked yet when the second item is queued, so growth cannot depend on queueing
// alone: a worker that blocks must also start another if items are waiting.
TEST_F(WorkQueueTest, BlockingAfterTheItemWasQueuedAlsoStartsAWorker) {
  KEVENT gate, second_ran;
  KeInitializeEvent(&gate, NotificationEvent, FALSE);
  KeInitializeEvent(&second_ran, NotificationEvent, FALSE);
  Job first, second;
  first.wait_for = &gate;
  second.set = &second_ran;
  ExInitializeWorkItem(&first.item, RunJob, &first);
  ExInitializeWorkItem(&second.item, RunJob, &second);
  // Both queued before the worker ran: it blocks inside the first with the second waiting.
  ExQueueWorkItem(&first.item, DelayedWorkQueue);
  ExQueueWorkItem(&second.item, DelayedWorkQueue);
  EXPECT_EQ(KeWaitForSingleObject(&second_ran, Executive, KernelMode, FALSE, NULL),
            STATUS_SUCCESS);
  // Lets first finish while the jobs and events on this stack frame still exist.
  KeSetEvent(&gate, 0, FALSE);
  scheduler().RunUntilIdle();
}

TEST_F(WorkQueueTest, ARoutineMayFreeItsOwnItem) {
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(Job), 'zhqV');
  ASSERT_NE(memory, nullptr);
  Job* job = new (memory) Job;
  job->free_self = true;
  ExInitializeWorkItem(&job->item, RunJob, job);
  ExQueueWorkItem(&job->item, CriticalWorkQueue);
  scheduler().RunUntilIdle();
  // The test never frees the job itself, so zero shows that the routine did and that it really
  // ran.
  EXPECT_EQ(pool().Outstanding(), 0u);
}

TEST_F(WorkQueueTest, QueueingAQueuedItemAgainIsRefused) {
  Job job;
  std::vector<std::string> log;
  job.log = &log;
  job.name = "once";
  ExInitializeWorkItem(&job.item, RunJob, &job);
  ExQueueWorkItem(&job.item, DelayedWorkQueue);
  // The item is linked into the queue by its own list entry and so can be queued only once at a
  // time. The single log entry shows that the second call had no effect.
  ExQueueWorkItem(&job.item, DelayedWorkQueue);
  EXPECT_TRUE(TakeViolation(sim::rule::kBadParameter));
  scheduler().RunUntilIdle();
  EXPECT_EQ(log, std::vector<std::string>{"once"});
}

void Nothing(PVOID) {}

TEST_F(WorkQueueTest, FreeingAQueuedItemIsCaught) {
  auto* item = static_cast<PWORK_QUEUE_ITEM>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(WORK_QUEUE_ITEM), 'zhqV'));
  ExInitializeWorkItem(item, Nothing, nullptr);
  KIRQL old;
  // Staying at DISPATCH_LEVEL keeps a worker from taking the item between the queueing and the
  // free.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  ExQueueWorkItem(item, DelayedWorkQueue);
  ExFreePool(item);  // before the worker took it
  KeLowerIrql(old);
  EXPECT_TRUE(TakeViolation(sim::rule::kFreedWhileQueued));
  scheduler().RunUntilIdle();  // the kept memory is still readable
}

// A worker goes on to other items after a routine returns, so the routine must hand it back at
// PASSIVE_LEVEL.
void ReturnRaised(PVOID) { KeRaiseIrqlToDpcLevel(); }

TEST_F(WorkQueueTest, ARoutineReturningAtRaisedIrqlIsCaught) {
  WORK_QUEUE_ITEM item;
  ExInitializeWorkItem(&item, ReturnRaised, NULL);
  ExQueueWorkItem(&item, DelayedWorkQueue);
  scheduler().RunUntilIdle();
  EXPECT_TRUE(TakeViolation(sim::rule::kIrqlMismatch));
}

}  // namespace
