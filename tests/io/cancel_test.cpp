// Cancellation against completion: a driver that queues a request with a cancel routine and
// completes it from a hardware event, and an owner that cancels its own IRP. Both orders are
// forced, then the same instant is run under many seeds.
#include <gtest/gtest.h>

#include "platform/kernel/sim/verifier.h"
#include "tests/io/request_queue.h"
#include "tests/io/test_driver.h"
#include "tests/support/sim_test.h"

namespace {

using iotest::Complete;
using iotest::DeviceBehaviour;

using Queue = iotest::RequestQueue;

NTSTATUS QueueRequest(PDEVICE_OBJECT, PIRP irp) { return Queue::Current()->Queue(irp); }

// The device finishes the queued request, unless its cancel routine has already been taken.
// DISPATCH_LEVEL (a hardware event).
void HardwareDone() {
  Queue* q = Queue::Current();
  KeAcquireSpinLockAtDpcLevel(&q->lock);
  PIRP irp = q->TakeLocked();
  KeReleaseSpinLockFromDpcLevel(&q->lock);
  if (irp) Complete(irp, STATUS_SUCCESS, 4);
}

struct Owner {
  KEVENT done;
  int completions = 0;
  NTSTATUS status = 0;
};

NTSTATUS OwnerRoutine(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* o = static_cast<Owner*>(context);
  o->completions++;
  o->status = irp->IoStatus.Status;
  KeSetEvent(&o->done, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;  // the owner keeps (and later frees) its IRP
}

// Loads the test driver and makes it a device whose internal requests `queue` holds.
PDEVICE_OBJECT QueueingDevice(Queue& queue, DeviceBehaviour& b, PDRIVER_OBJECT* driver) {
  KeInitializeSpinLock(&queue.lock);
  Queue::Current() = &queue;
  *driver = iotest::LoadTestDriver();
  PDEVICE_OBJECT device = iotest::MakeDevice(*driver, &b);
  b.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = QueueRequest;
  return device;
}

// An internal request for `device` whose completion `owner` records and keeps.
PIRP OwnedIrp(PDEVICE_OBJECT device, Owner& owner) {
  KeInitializeEvent(&owner.done, NotificationEvent, FALSE);
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  IoSetCompletionRoutine(irp, OwnerRoutine, &owner, TRUE, TRUE, TRUE);
  return irp;
}

enum class Order { kCancelFirst, kCompletionFirst, kSameInstant };

struct Outcome {
  NTSTATUS status;
  BOOLEAN cancel_returned;
  int cancel_calls;
};

// One run: the owner sends its IRP; the device completes it at `hw`, another thread cancels it
// at `cancel` (interrupt times).
Outcome RunRace(sim::Machine& machine, Order order) {
  sim::Scheduler& s = machine.scheduler();
  Queue queue;
  DeviceBehaviour b;
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT device = QueueingDevice(queue, b, &driver);

  Owner owner;
  PIRP irp = OwnedIrp(device, owner);
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);

  // The canceller's delay expires at a clock tick; the hardware event is put at, before or
  // after that same instant.
  LARGE_INTEGER delay = sim::test::Relative(sim::Milliseconds(10));
  sim::Time cancel_at = s.KernelDueTime(delay.QuadPart);
  sim::Time hw_at = order == Order::kCancelFirst       ? cancel_at + sim::Milliseconds(1)
                    : order == Order::kCompletionFirst ? cancel_at - sim::Milliseconds(1)
                                                       : cancel_at;
  if (order == Order::kSameInstant) {
    // Device firmware on a thread of its own, woken at the same tick as the canceller: the
    // seed decides who runs first, and every spin-lock acquisition is a further hand-over.
    s.CreateThread("firmware", [delay]() mutable {
      KeDelayExecutionThread(KernelMode, FALSE, &delay);
      KIRQL irql;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      HardwareDone();
      KeLowerIrql(irql);
    });
  } else {
    s.ScheduleAt(hw_at, HardwareDone);
  }

  KEVENT cancelled;
  KeInitializeEvent(&cancelled, NotificationEvent, FALSE);
  BOOLEAN cancel_returned = FALSE;
  s.CreateThread("canceller", [&] {
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    cancel_returned = IoCancelIrp(irp);
    KeSetEvent(&cancelled, IO_NO_INCREMENT, FALSE);
  });
  KeWaitForSingleObject(&owner.done, Executive, KernelMode, FALSE, nullptr);
  KeWaitForSingleObject(&cancelled, Executive, KernelMode, FALSE, nullptr);
  s.Advance(sim::Milliseconds(5));  // let a late hardware event find nothing to do

  EXPECT_EQ(owner.completions, 1);
  EXPECT_EQ(IoSetCancelRoutine(irp, nullptr), nullptr);
  EXPECT_TRUE(irp->Cancel);
  Outcome out{owner.status, cancel_returned, queue.cancels};
  IoFreeIrp(irp);
  iotest::DeleteDevice(device);
  sim::io::UnloadDriver(driver);
  return out;
}

class CancelRaceTest : public SimTest {};

TEST_F(CancelRaceTest, CancelBeforeCompletionCancels) {
  Outcome o = RunRace(machine(), Order::kCancelFirst);
  EXPECT_EQ(o.status, STATUS_CANCELLED);
  EXPECT_TRUE(o.cancel_returned);
  EXPECT_EQ(o.cancel_calls, 1);
}

// The IRP has completed to its owner, who still holds it: cancelling it is harmless.
TEST_F(CancelRaceTest, CancelAfterCompletionOfAnOwnedIrpIsHarmless) {
  Outcome o = RunRace(machine(), Order::kCompletionFirst);
  EXPECT_EQ(o.status, STATUS_SUCCESS);
  EXPECT_FALSE(o.cancel_returned);
  EXPECT_EQ(o.cancel_calls, 0);
}

TEST(CancelRaceSeeds, SameInstantCompletesExactlyOnceUnderEverySeed) {
  int cancelled = 0, completed = 0;
  sim::test::ForEachSeed(60, [&](sim::Machine& machine) {
    Outcome o = RunRace(machine, Order::kSameInstant);
    ASSERT_TRUE(o.status == STATUS_SUCCESS || o.status == STATUS_CANCELLED);
    // The cancel routine ran exactly when the IRP ended cancelled.
    EXPECT_EQ(o.cancel_calls, o.status == STATUS_CANCELLED ? 1 : 0);
    EXPECT_EQ(bool(o.cancel_returned), o.status == STATUS_CANCELLED);
    (o.status == STATUS_CANCELLED ? cancelled : completed)++;
  });
  // Both winners occur among the seeds, so both paths were exercised.
  EXPECT_GT(cancelled, 0);
  EXPECT_GT(completed, 0);
}

// IoCancelIrp on an IRP not yet at the driver that will arm a cancel routine: Cancel is set,
// and the driver sees it when the IRP arrives.
TEST_F(CancelRaceTest, CancelBeforeArrivalIsSeenByTheDriver) {
  Queue queue;
  DeviceBehaviour b;
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT device = QueueingDevice(queue, b, &driver);
  Owner owner;
  PIRP irp = OwnedIrp(device, owner);
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
  EXPECT_EQ(owner.completions, 1);
  EXPECT_EQ(owner.status, STATUS_CANCELLED);
  IoFreeIrp(irp);
  iotest::DeleteDevice(device);
  sim::io::UnloadDriver(driver);
}

}  // namespace
