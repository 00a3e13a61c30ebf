// Completion: unwinding through a three-device stack, STATUS_MORE_PROCESSING_REQUIRED and its
// resumption, the invoke flags, PendingReturned, and driver-owned IRPs reused from their own
// completion routine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/io/test_driver.h"
#include "tests/support/sim_test.h"

namespace {

using iotest::Complete;
using iotest::DeviceBehaviour;

// Sends IRPs through a stack of three test devices and checks the order, device, status and
// pending mark with which completion routines run on the way back up. The fixture builds top over
// middle over bottom, with the upper two forwarding requests; a test replaces dispatch entries to
// change one layer, and Send issues the request. Routines append to the shared g_log, which SetUp
// clears, so its order is the order of unwinding. The issuer's routine keeps the IRP, so tests can
// inspect it after completion and free it themselves. Separate tests reuse an IRP, either from its
// own completion routine or after it has completed.
struct Step {
  std::string name;
  PDEVICE_OBJECT device;
  bool pending_returned;
};
std::vector<Step> g_log;

constexpr ULONG kIrpTag = 0x20707249;  // "Irp "

// Passed by pointer and read only when the routine runs, so a test can change `result` after SetUp
// has installed the forwarding.
struct RoutineContext {
  const char* name;
  NTSTATUS result = STATUS_SUCCESS;
};

NTSTATUS LogRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* c = static_cast<RoutineContext*>(context);
  g_log.push_back({c->name, device, irp->PendingReturned != FALSE});
  // A routine that lets completion continue must carry the pending mark up to its own stack
  // location, or the layer above would see PendingReturned as false. When it stops the unwinding
  // there is nothing to pass on yet.
  if (c->result != STATUS_MORE_PROCESSING_REQUIRED && irp->PendingReturned) IoMarkIrpPending(irp);
  return c->result;
}

// The issuer's routine: keeps the IRP (it allocated it) and signals.
struct Issued {
  KEVENT done;
  int calls = 0;
  IO_STATUS_BLOCK iosb{};
};
NTSTATUS IssuerRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* i = static_cast<Issued*>(context);
  g_log.push_back({"issuer", device, irp->PendingReturned != FALSE});
  i->calls++;
  // The status block is copied so that tests can check the outcome of this completion separately
  // from the IRP itself.
  i->iosb = irp->IoStatus;
  KeSetEvent(&i->done, IO_NO_INCREMENT, FALSE);
  // Stops completion from going on to process the IRP, which the issuer still owns; each test
  // calls IoFreeIrp after its checks.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

class CompletionTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The log is a global and would otherwise carry entries over from the previous test.
    g_log.clear();
    driver = iotest::LoadTestDriver();
    bottom = iotest::MakeDevice(driver, &b_bottom);
    middle = iotest::MakeDevice(driver, &b_middle);
    top = iotest::MakeDevice(driver, &b_top);
    ASSERT_EQ(IoAttachDeviceToDeviceStack(middle, bottom), bottom);
    // Attaching names the bottom device but lands on whatever is uppermost in its stack, so the
    // call returns middle, the device top must forward to.
    ASSERT_EQ(IoAttachDeviceToDeviceStack(top, bottom), middle);
    Forward(&b_top, middle, &top_ctx);
    Forward(&b_middle, bottom, &middle_ctx);
    KeInitializeEvent(&issued.done, NotificationEvent, FALSE);
  }
  void TearDown() override {
    // IoDetachDevice takes the lower device of the pair: the first call takes top off middle, the
    // second takes middle off bottom. Only then are the devices deleted, and the driver is
    // unloaded last.
    IoDetachDevice(middle);
    IoDetachDevice(bottom);
    iotest::DeleteDevice(top);
    iotest::DeleteDevice(middle);
    iotest::DeleteDevice(bottom);
    sim::io::UnloadDriver(driver);
    SimTest::TearDown();
  }
  // The device passes the request on with a completion routine of its own.
  static void Forward(DeviceBehaviour* b, PDEVICE_OBJECT lower, RoutineContext* ctx) {
    b->dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [lower, ctx](PDEVICE_OBJECT, PIRP irp) {
      // The copy comes first because it clears the control flags of the next location; a routine
      // set before it would not be called.
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, LogRoutine, ctx, TRUE, TRUE, TRUE);
      return IoCallDriver(lower, irp);
    };
  }
  PIRP Send(NTSTATUS* returned) {
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    EXPECT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // The issuer has no stack location of its own, so its routine is called with a null device.
    IoSetCompletionRoutine(irp, IssuerRoutine, &issued, TRUE, TRUE, TRUE);
    *returned = IoCallDriver(top, irp);
    return irp;
  }

  PDRIVER_OBJECT driver = nullptr;
  // The devices are given pointers to these, so replacing a dispatch entry in a test changes a
  // device that already exists.
  DeviceBehaviour b_bottom, b_middle, b_top;
  PDEVICE_OBJECT bottom = nullptr, middle = nullptr, top = nullptr;
  RoutineContext top_ctx{"top"}, middle_ctx{"middle"};
  Issued issued;
};

TEST_F(CompletionTest, UnwindsBottomUpCallingEachRoutineWithTheDeviceThatSetIt) {
  // One location for each device: bottom 1, middle 2, top 3. Send sizes its IRP from this value.
  EXPECT_EQ(top->StackSize, 3);
  b_bottom.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_SUCCESS, 7);
  };
  NTSTATUS returned;
  PIRP irp = Send(&returned);
  EXPECT_EQ(returned, STATUS_SUCCESS);
  ASSERT_EQ(g_log.size(), 3u);
  EXPECT_EQ(g_log[0].name, "middle");
  EXPECT_EQ(g_log[0].device, middle);
  EXPECT_EQ(g_log[1].name, "top");
  EXPECT_EQ(g_log[1].device, top);
  EXPECT_EQ(g_log[2].name, "issuer");
  EXPECT_EQ(g_log[2].device, nullptr);
  EXPECT_EQ(issued.iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(issued.iosb.Information, 7u);
  IoFreeIrp(irp);
}

TEST_F(CompletionTest, MoreProcessingRequiredStopsUnwindingUntilCompletedAgain) {
  // The middle routine now keeps the IRP: the top and issuer routines must wait until somebody
  // completes it again.
  middle_ctx.result = STATUS_MORE_PROCESSING_REQUIRED;
  PIRP held = nullptr;
  b_bottom.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    held = irp;
    return Complete(irp, STATUS_SUCCESS);
  };
  NTSTATUS returned;
  PIRP irp = Send(&returned);
  ASSERT_EQ(held, irp);
  ASSERT_EQ(g_log.size(), 1u);  // only the middle routine ran
  EXPECT_EQ(issued.calls, 0);
  // The middle driver owns the IRP now; it may still cancel-arm it harmlessly.
  EXPECT_EQ(IoSetCancelRoutine(irp, nullptr), nullptr);

  irp->IoStatus.Status = STATUS_UNSUCCESSFUL;  // the owner changes its mind, then resumes
  // Completing again resumes above the middle location instead of restarting, so the middle
  // routine is not called twice and the log grows from one entry to three. The status set just
  // before is the one the issuer receives.
  IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
  ASSERT_EQ(g_log.size(), 3u);
  EXPECT_EQ(g_log[1].name, "top");
  EXPECT_EQ(g_log[2].name, "issuer");
  EXPECT_EQ(issued.iosb.Status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(sim::io::LastBoost(irp), IO_SERIAL_INCREMENT);
  IoFreeIrp(irp);
}

// A completion routine may complete its IRP again itself and return MORE_PROCESSING_REQUIRED.
TEST_F(CompletionTest, RoutineMayResumeCompletionFromInsideItself) {
  b_top.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT device, PIRP irp, PVOID) -> NTSTATUS {
          g_log.push_back({"top-recompletes", device, false});
          // The nested call runs the rest of the unwinding, including the issuer's routine, before
          // it returns. Returning STATUS_MORE_PROCESSING_REQUIRED then ends the outer walk;
          // continuing it would process the same IRP a second time.
          IoCompleteRequest(irp, IO_NO_INCREMENT);
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(middle, irp);
  };
  b_bottom.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_SUCCESS);
  };
  NTSTATUS returned;
  PIRP irp = Send(&returned);
  ASSERT_EQ(g_log.size(), 3u);
  EXPECT_EQ(g_log[1].name, "top-recompletes");
  EXPECT_EQ(g_log[2].name, "issuer");
  EXPECT_EQ(issued.calls, 1);
  IoFreeIrp(irp);
}

// `on_error` covers every status that fails NT_SUCCESS, so the warning STATUS_BUFFER_OVERFLOW
// counts as an error. `on_cancel` looks at the IRP's Cancel flag and not at the status: the last
// case completes with STATUS_SUCCESS and still runs the routine because the flag is set.
struct InvokeCase {
  const char* name;
  NTSTATUS status;
  bool cancel;
  BOOLEAN on_success, on_error, on_cancel;
  bool invoked;
};

class InvokeFlagsTest : public CompletionTest, public ::testing::WithParamInterface<InvokeCase> {};

TEST_P(InvokeFlagsTest, RoutineRunsOnlyWhenItsFlagMatches) {
  InvokeCase c = GetParam();
  // Capturing the local case by reference works because this IRP completes inside Send, while `c`
  // is still alive.
  b_middle.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, LogRoutine, &middle_ctx, c.on_success, c.on_error, c.on_cancel);
    return IoCallDriver(bottom, irp);
  };
  b_bottom.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    if (c.cancel) irp->Cancel = TRUE;
    return Complete(irp, c.status);
  };
  NTSTATUS returned;
  PIRP irp = Send(&returned);
  // The middle routine would be the first to log. If it is passed over, the first entry is
  // \"top\", whose routine is set for all three outcomes.
  bool middle_ran = !g_log.empty() && g_log[0].name == "middle";
  EXPECT_EQ(middle_ran, c.invoked) << c.name;
  EXPECT_EQ(issued.calls, 1);  // the walk goes on past a routine that is not invoked
  EXPECT_EQ(issued.iosb.Status, c.status);
  IoFreeIrp(irp);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, InvokeFlagsTest,
    ::testing::Values(
        InvokeCase{"success/on-success", STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
        InvokeCase{"success/on-error", STATUS_SUCCESS, false, FALSE, TRUE, FALSE, false},
        InvokeCase{"success/on-cancel", STATUS_SUCCESS, false, FALSE, FALSE, TRUE, false},
        InvokeCase{"warning/on-error", STATUS_BUFFER_OVERFLOW, false, FALSE, TRUE, FALSE, true},
        InvokeCase{"warning/on-success", STATUS_BUFFER_OVERFLOW, false, TRUE, FALSE, FALSE, false},
        InvokeCase{"error/on-error", STATUS_IO_DEVICE_ERROR, false, FALSE, TRUE, FALSE, true},
        InvokeCase{"error/on-success", STATUS_IO_DEVICE_ERROR, false, TRUE, FALSE, FALSE, false},
        InvokeCase{"cancelled/on-cancel", STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
        InvokeCase{"cancelled/none", STATUS_CANCELLED, true, FALSE, FALSE, FALSE, false},
        InvokeCase{"cancel-flag-success/on-cancel", STATUS_SUCCESS, true, FALSE, FALSE, TRUE, true}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so \"success/on-error\" becomes
      // \"success_on_error\". Two case names must not become equal through this.
      std::string n = info.param.name;
      for (auto& ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// The bottom device pends and completes later from a hardware event. A pass-through (skip)
// middle device and a routine that propagates the mark keep every dispatch routine honest.
TEST_F(CompletionTest, PendingReturnedIsPropagatedUpTheStack) {
  b_middle.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) {
    // Skipping lets bottom reuse middle's stack location, which also holds the routine top has
    // set. Bottom's pending mark therefore shows up directly in top's routine, and the log has two
    // entries instead of three.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(bottom, irp);
  };
  b_bottom.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    scheduler().ScheduleAfter(sim::Milliseconds(5), [irp] { Complete(irp, STATUS_SUCCESS); });
    return STATUS_PENDING;
  };
  NTSTATUS returned;
  PIRP irp = Send(&returned);
  EXPECT_EQ(returned, STATUS_PENDING);
  EXPECT_EQ(KeWaitForSingleObject(&issued.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(g_log.size(), 2u);
  EXPECT_EQ(g_log[0].name, "top");
  EXPECT_TRUE(g_log[0].pending_returned);
  // The issuer sees the mark only because top's LogRoutine set it again in its own location.
  EXPECT_TRUE(g_log[1].pending_returned);
  IoFreeIrp(irp);
}

// A driver-owned IRP (IoInitializeIrp on its own memory, one location of its own) resubmitted
// from its own completion routine, as a continuous reader does.
struct Reader {
  PDEVICE_OBJECT lower;
  PIRP irp;
  USHORT size;
  CCHAR stack;
  int rounds = 0;
  KEVENT done;
};

NTSTATUS ReaderComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);

void ReaderSubmit(Reader* r) {
  // Each round starts from a freshly initialised IRP, as the previous trip used up its stack
  // locations. With two locations, the next call takes one for the reader, and IoCallDriver moves
  // to the remaining one for the lower device.
  IoInitializeIrp(r->irp, r->size, r->stack);
  IoSetNextIrpStackLocation(r->irp);  // the reader's own location
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  IoSetCompletionRoutine(r->irp, ReaderComplete, r, TRUE, TRUE, TRUE);
  IoCallDriver(r->lower, r->irp);
}

NTSTATUS ReaderComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* r = static_cast<Reader*>(context);
  // Completions one and two send the IRP again and the third signals, so the lower device sees
  // three requests. The bottom device used here pends each one and completes it later, so
  // resubmitting does not nest deeper with every round.
  if (++r->rounds < 3) {
    ReaderSubmit(r);
  } else {
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
  }
  // By now the IRP may be on its way down again, so the completion that called this routine must
  // not touch it further.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(CompletionTest, DriverOwnedIrpIsReinitialisedAndResentFromItsCompletionRoutine) {
  b_bottom.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    scheduler().ScheduleAfter(sim::Milliseconds(1), [irp] { Complete(irp, STATUS_SUCCESS); });
    return STATUS_PENDING;
  };
  Reader r{};
  r.lower = bottom;
  // One location more than the lower device needs, for the reader itself: bottom has StackSize 1,
  // which gives 2. The allocation size follows from this count.
  r.stack = CCHAR(bottom->StackSize + 1);
  r.size = IoSizeOfIrp(r.stack);
  r.irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, r.size, kIrpTag));
  KeInitializeEvent(&r.done, NotificationEvent, FALSE);
  ReaderSubmit(&r);
  KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(r.rounds, 3);
  EXPECT_EQ(sim::io::OutstandingIrps(bottom), 0u);
  // The memory came from the pool and was only initialised as an IRP, so it goes back to the pool
  // and not through IoFreeIrp.
  ExFreePool(r.irp);
}

// IoSetCompletionRoutineEx keeps the device that set the routine referenced until it has run.
TEST_F(CompletionTest, CompletionRoutineExHoldsItsDeviceUntilTheRoutineRan) {
  // Static, so that the lambda can write it without a capture; a capturing lambda would not
  // convert to a completion routine pointer.
  static LONG_PTR count_in_routine;
  b_top.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [this](PDEVICE_OBJECT device, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    EXPECT_EQ(IoSetCompletionRoutineEx(
                  device, irp,
                  [](PDEVICE_OBJECT device, PIRP irp, PVOID) -> NTSTATUS {
                    count_in_routine = sim::io::PointerCount(device);
                    if (irp->PendingReturned) IoMarkIrpPending(irp);
                    return STATUS_SUCCESS;
                  },
                  nullptr, TRUE, TRUE, TRUE),
              STATUS_SUCCESS);
    return IoCallDriver(middle, irp);
  };
  PIRP held = nullptr;
  b_bottom.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    held = irp;
    return STATUS_PENDING;
  };
  // Taken before sending, as the baseline for the extra reference: one more while the request
  // pends, still one more inside the routine, and back to this value once completion is over.
  LONG_PTR before = sim::io::PointerCount(top);
  NTSTATUS returned;
  PIRP irp = Send(&returned);
  EXPECT_EQ(returned, STATUS_PENDING);
  EXPECT_EQ(sim::io::PointerCount(top), before + 1);
  Complete(held, STATUS_SUCCESS);
  EXPECT_EQ(count_in_routine, before + 1);
  EXPECT_EQ(sim::io::PointerCount(top), before);
  EXPECT_EQ(issued.calls, 1);
  IoFreeIrp(irp);
}

// An IRP from IoAllocateIrp is reused after completion: IoReuseIrp resets its stack and sets
// the status it starts with.
TEST_F(CompletionTest, AllocatedIrpIsReusedWithAFreshStackAndStatus) {
  // Records the status with which the IRP reaches bottom, before Complete overwrites it, to show
  // that IoReuseIrp replaced the success left by the round before.
  NTSTATUS arrived = 0;
  b_bottom.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    arrived = irp->IoStatus.Status;
    return Complete(irp, STATUS_SUCCESS);
  };
  NTSTATUS returned;
  PIRP irp = Send(&returned);
  ASSERT_EQ(issued.calls, 1);
  for (int round = 2; round <= 3; ++round) {
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    // One past the last location means that no driver holds the IRP yet; with three locations the
    // value is 4.
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    EXPECT_FALSE(irp->Cancel);
    // Reuse also wipes the major function and the completion routine, so both are set again each
    // round, just as Send did for the first.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, IssuerRoutine, &issued, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);
    EXPECT_EQ(arrived, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(issued.calls, round);
  }
  IoFreeIrp(irp);
}

}  // namespace
