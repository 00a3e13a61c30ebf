// The verifier's IRP rules, each caught on the fault it is for by a small faulty driver.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "platform/kernel/sim/verifier.h"
#include "tests/io/test_driver.h"
#include "tests/support/sim_test.h"

namespace {

using iotest::Complete;
using iotest::DeviceBehaviour;

class IrpRulesTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    driver = iotest::LoadTestDriver();
    lower = iotest::MakeDevice(driver, &b_lower);
    upper = iotest::MakeDevice(driver, &b_upper);
    ASSERT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
  }
  void TearDown() override {
    IoDetachDevice(lower);
    iotest::DeleteDevice(upper);
    iotest::DeleteDevice(lower);
    sim::io::UnloadDriver(driver);
    SimTest::TearDown();
  }
  // A device control from a kernel caller, waited for; the status block as completion left it.
  NTSTATUS Ioctl(PDEVICE_OBJECT target, IO_STATUS_BLOCK* iosb, PVOID out = nullptr, ULONG out_len = 0) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    *iosb = IO_STATUS_BLOCK{};
    iosb->Status = -1;
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                             target, nullptr, 0, out, out_len, FALSE, &event, iosb);
    EXPECT_NE(irp, nullptr);
    NTSTATUS status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return status;
  }
  PDRIVER_OBJECT driver = nullptr;
  DeviceBehaviour b_lower, b_upper;
  PDEVICE_OBJECT lower = nullptr, upper = nullptr;
};

TEST_F(IrpRulesTest, SecondCompletionIsCaughtAndRefused) {
  b_upper.dispatch[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
    Complete(irp, STATUS_SUCCESS, 1);
    irp->IoStatus.Information = 99;  // writes into a retired IRP do not reach the caller
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  };
  IO_STATUS_BLOCK iosb;
  EXPECT_EQ(Ioctl(upper, &iosb), STATUS_SUCCESS);
  EXPECT_TRUE(TakeViolation(sim::rule::kIrpCompletedTwice));
  EXPECT_EQ(iosb.Information, 1u);
}

// The lower driver completes a driver's own IRP twice: the owner's routine runs once, the
// second completion is caught.
TEST_F(IrpRulesTest, SecondCompletionOfAnOwnedIrpIsCaught) {
  b_lower.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
    Complete(irp, STATUS_SUCCESS);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  };
  static int routine_calls;
  routine_calls = 0;
  PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  IoSetCompletionRoutine(
      irp,
      [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS {
        routine_calls++;
        return STATUS_MORE_PROCESSING_REQUIRED;
      },
      nullptr, TRUE, TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(lower, irp), STATUS_SUCCESS);
  EXPECT_EQ(routine_calls, 1);
  EXPECT_TRUE(TakeViolation(sim::rule::kIrpCompletedTwice));
  IoFreeIrp(irp);
}

// The rule makes the test of such a driver fail, with the rule in the failure message.
TEST(IrpRulesFailTheTest, DriverThatCompletesTwiceFailsItsTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        sim::Machine machine;
        DeviceBehaviour b;
        PDRIVER_OBJECT driver = iotest::LoadTestDriver();
        PDEVICE_OBJECT device = iotest::MakeDevice(driver, &b);
        b.dispatch[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
          Complete(irp, STATUS_SUCCESS);
          IoCompleteRequest(irp, IO_NO_INCREMENT);
          return STATUS_SUCCESS;
        };
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb;
        PIRP irp = IoBuildDeviceIoControlRequest(0x222000, device, nullptr, 0, nullptr, 0, FALSE,
                                                 &event, &iosb);
        IoCallDriver(device, irp);
        iotest::DeleteDevice(device);
        sim::io::UnloadDriver(driver);
        machine.Finish();
        sim::test::ExpectNoViolations(machine.verifier());
      },
      "irp-completed-twice");
}

TEST_F(IrpRulesTest, CompletionWithCancelRoutineSetIsCaught) {
  b_upper.dispatch[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP irp) {
      IoReleaseCancelSpinLock(irp->CancelIrql);
      Complete(irp, STATUS_CANCELLED);
    });
    return Complete(irp, STATUS_SUCCESS);  // forgot to take the routine back
  };
  IO_STATUS_BLOCK iosb;
  EXPECT_EQ(Ioctl(upper, &iosb), STATUS_SUCCESS);
  EXPECT_TRUE(TakeViolation(sim::rule::kIrpCompletedWithCancelRoutine));
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
}

// The IRP was sized for the lower device alone; the upper device's pass-down has no location.
TEST_F(IrpRulesTest, PassingOnWithNoLocationLeftIsCaughtAndFailsTheRequest) {
  b_lower.dispatch[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_SUCCESS);
  };
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(0x222000, lower, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
  ASSERT_EQ(irp->StackCount, 1);
  // Sent to the upper device with a one-location IRP: it has nowhere to pass it.
  b_upper.dispatch[IRP_MJ_DEVICE_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    return IoCallDriver(lower, irp);
  };
  EXPECT_EQ(IoCallDriver(upper, irp), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(TakeViolation(sim::rule::kIrpNoStackLocation));
  EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
}

TEST_F(IrpRulesTest, PendingReturnedWithoutMarkIsCaught) {
  PIRP queued = nullptr;
  b_upper.dispatch[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    queued = irp;
    return STATUS_PENDING;  // no IoMarkIrpPending
  };
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP irp = IoBuildDeviceIoControlRequest(0x222000, upper, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
  EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
  Complete(queued, STATUS_SUCCESS);
  EXPECT_TRUE(TakeViolation(sim::rule::kPendingNotMarked));
}

// Passing on and returning the lower driver's STATUS_PENDING needs the mark propagated by the
// completion routine; forgetting it is caught when completion passes the location, even though
// the dispatch routine returned long before.
TEST_F(IrpRulesTest, CompletionRoutineThatDoesNotPropagatePendingIsCaught) {
  for (bool propagate : {true, false}) {
    SCOPED_TRACE(propagate ? "propagating" : "not propagating");
    static bool s_propagate;
    s_propagate = propagate;
    b_upper.dispatch[IRP_MJ_DEVICE_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(
          irp,
          [](PDEVICE_OBJECT, PIRP irp, PVOID) -> NTSTATUS {
            if (s_propagate && irp->PendingReturned) IoMarkIrpPending(irp);
            return STATUS_SUCCESS;
          },
          nullptr, TRUE, TRUE, TRUE);
      return IoCallDriver(lower, irp);
    };
    b_lower.dispatch[IRP_MJ_DEVICE_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) {
      IoMarkIrpPending(irp);
      scheduler().ScheduleAfter(sim::Milliseconds(2), [irp] { Complete(irp, STATUS_SUCCESS); });
      return STATUS_PENDING;
    };
    IO_STATUS_BLOCK iosb;
    EXPECT_EQ(Ioctl(upper, &iosb), STATUS_PENDING);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(TakeViolation(sim::rule::kPendingNotMarked), !propagate);
  }
}

TEST_F(IrpRulesTest, IrpsOutstandingAtDeviceDeletionAreCaught) {
  DeviceBehaviour b_doomed;
  PDEVICE_OBJECT doomed = iotest::MakeDevice(driver, &b_doomed);
  PIRP queued = nullptr;
  b_doomed.dispatch[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    queued = irp;
    return STATUS_PENDING;
  };
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP irp = IoBuildDeviceIoControlRequest(0x222000, doomed, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
  ObReferenceObject(doomed);  // keeps the memory while the late completion runs
  EXPECT_EQ(IoCallDriver(doomed, irp), STATUS_PENDING);
  EXPECT_EQ(sim::io::OutstandingIrps(doomed), 1u);
  iotest::DeleteDevice(doomed);
  EXPECT_TRUE(TakeViolation(sim::rule::kIrpsOutstandingAtDelete));
  Complete(queued, STATUS_DELETE_PENDING);
  EXPECT_EQ(iosb.Status, STATUS_DELETE_PENDING);
  ObDereferenceObject(doomed);
}

// Deleting a device from inside the dispatch of the request that removes it is the normal
// removal path, not a fault.
TEST_F(IrpRulesTest, DeletionInsideTheRemovingRequestIsNotAFault) {
  DeviceBehaviour b_self;
  PDEVICE_OBJECT self = iotest::MakeDevice(driver, &b_self);
  b_self.dispatch[IRP_MJ_PNP] = [](PDEVICE_OBJECT device, PIRP irp) {
    iotest::DeleteDevice(device);
    return Complete(irp, STATUS_SUCCESS);
  };
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, self, nullptr, 0, nullptr, &event, &iosb);
  IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_REMOVE_DEVICE;
  EXPECT_EQ(IoCallDriver(self, irp), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
}

TEST_F(IrpRulesTest, IrpRoutinesAboveDispatchLevelAreCaught) {
  KIRQL old;
  KeRaiseIrql(HIGH_LEVEL, &old);
  PIRP irp = IoAllocateIrp(1, FALSE);  // the pool refuses too
  KeLowerIrql(old);
  EXPECT_EQ(irp, nullptr);
  EXPECT_TRUE(TakeViolation(sim::rule::kIrqlMismatch));
}

}  // namespace
