// The request gate: what is held until the device starts, what passes, cancel of a held request
// against its release in both orders and under many seeds, removal failing held requests and
// waiting for outstanding ones, and each wrapper's own rule.
#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <ntddser.h>

#include "tests/usbframework/client_fixture.h"

namespace {

using fwtest::client;
using fwtest::descriptor;

// The stack location of a device set-power request for `state`.
std::function<void(PIO_STACK_LOCATION)> SetDevicePowerTo(DEVICE_POWER_STATE state) {
  // The state is captured by value, because the returned function runs after this call has ended.
  return [state](PIO_STACK_LOCATION sp) {
    sp->MinorFunction = IRP_MN_SET_POWER;
    sp->Parameters.Power.Type = DevicePowerState;
    sp->Parameters.Power.State.DeviceState = state;
  };
}

// Tells whether a request of this major function reached the client driver, as opposed to being
// held, refused or passed down by the framework.
bool Handled(UCHAR major) {
  return std::find(client().handled.begin(), client().handled.end(), major) != client().handled.end();
}

// Each test begins with a device that has been added but not started, so the gate is holding.
// Tests about a running device call Start themselves.
class GateTest : public fwtest::FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    ASSERT_EQ(LoadClient(), STATUS_SUCCESS);
    bus_ = &NewBus();
    ASSERT_EQ(Add(*bus_), STATUS_SUCCESS);
    fdo_ = Fdo(*bus_);
  }
  fwtest::Bus* bus_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
};

TEST_F(GateTest, OpenWhileWaitingToStartIsHeldAndRunsAtStart) {
  NTSTATUS opened = STATUS_PENDING;
  PFILE_OBJECT file = nullptr;
  // The open gets its own thread because it does not return while the request is held. `opened` is
  // written only on return, so STATUS_PENDING below means that the call is still waiting.
  scheduler().CreateApplicationThread("program", [&] { opened = sim::io::OpenFile(u"\\??\\ze88mdm1", {}, &file); });
  scheduler().RunUntilIdle();
  EXPECT_EQ(opened, STATUS_PENDING);
  EXPECT_FALSE(Handled(IRP_MJ_CREATE));
  ASSERT_EQ(Start(*bus_), STATUS_SUCCESS);
  scheduler().RunUntilIdle();
  EXPECT_EQ(opened, STATUS_SUCCESS);
  EXPECT_TRUE(Handled(IRP_MJ_CREATE));
  sim::io::CleanupAndRelease(file);
}

TEST_F(GateTest, OnlyCreateReadAndWriteAreHeldBeforeStart) {
  auto control = Send(fdo_, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_DTR);
  auto flush = Send(fdo_, IRP_MJ_FLUSH_BUFFERS);
  auto read = Send(fdo_, IRP_MJ_READ);
  auto write = Send(fdo_, IRP_MJ_WRITE);
  EXPECT_EQ(control->final_status, STATUS_SUCCESS);
  EXPECT_EQ(flush->final_status, STATUS_SUCCESS);
  EXPECT_EQ(read->returned, STATUS_PENDING);
  EXPECT_EQ(write->returned, STATUS_PENDING);
  // The two requests that were not held have already run, and neither the read nor the write has
  // reached the driver.
  EXPECT_EQ(client().handled, (std::vector<UCHAR>{IRP_MJ_DEVICE_CONTROL, IRP_MJ_FLUSH_BUFFERS}));
  ASSERT_EQ(Start(*bus_), STATUS_SUCCESS);
  EXPECT_EQ(read->final_status, STATUS_SUCCESS);
  EXPECT_EQ(write->final_status, STATUS_SUCCESS);
  // Held requests are released in the order they arrived, the read before the write, and after
  // those that were let through earlier.
  EXPECT_EQ(client().handled, (std::vector<UCHAR>{IRP_MJ_DEVICE_CONTROL, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_READ,
                                                  IRP_MJ_WRITE}));
}

TEST_F(GateTest, HeldRequestCancelledBeforeStartNeverReachesTheDriver) {
  auto read = Send(fdo_, IRP_MJ_READ);
  ASSERT_EQ(read->returned, STATUS_PENDING);
  // TRUE means that a cancel routine was set and has been called, so the held request could be
  // cancelled at that moment.
  EXPECT_TRUE(IoCancelIrp(read->irp));
  EXPECT_EQ(read->final_status, STATUS_CANCELLED);
  // Starting after the cancel shows that the request has left the held list: the release must
  // neither complete it a second time nor hand it to the driver.
  ASSERT_EQ(Start(*bus_), STATUS_SUCCESS);
  EXPECT_EQ(read->completions, 1);
  EXPECT_FALSE(Handled(IRP_MJ_READ));
}

TEST_F(GateTest, CancelAfterTheReleaseFindsNothingToCancel) {
  auto read = Send(fdo_, IRP_MJ_READ);
  ASSERT_EQ(Start(*bus_), STATUS_SUCCESS);
  EXPECT_EQ(read->final_status, STATUS_SUCCESS);
  // The return value is left unchecked. What counts is that a late cancel changes neither the
  // number of completions nor the final status.
  IoCancelIrp(read->irp);
  EXPECT_EQ(read->completions, 1);
  EXPECT_EQ(read->final_status, STATUS_SUCCESS);
}

TEST_F(GateTest, AnIrpCancelledBeforeItArrivesIsNotHeld) {
  // The IRP is built by hand because its Cancel flag has to be set before the framework first sees
  // it.
  PIRP irp = IoAllocateIrp(fdo_->StackSize, FALSE);
  irp->Cancel = TRUE;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_READ;
  struct Seen {
    // Starts as pending, so the check below also fails if the completion routine never runs.
    NTSTATUS status = STATUS_PENDING;
  } seen;
  IoSetCompletionRoutine(
      irp,
      [](PDEVICE_OBJECT, PIRP i, PVOID c) -> NTSTATUS {
        static_cast<Seen*>(c)->status = i->IoStatus.Status;
        // Stops further completion processing and leaves the IRP with the test, which frees it at
        // the end.
        return STATUS_MORE_PROCESSING_REQUIRED;
      },
      &seen, TRUE, TRUE, TRUE);
  // Completed at once as cancelled, and reported so: not as pending.
  EXPECT_EQ(IoCallDriver(fdo_, irp), STATUS_CANCELLED);
  EXPECT_EQ(seen.status, STATUS_CANCELLED);
  IoFreeIrp(irp);
}

TEST_F(GateTest, RequestsHeldAtRemovalFailWithDeletePending) {
  auto read = Send(fdo_, IRP_MJ_READ);
  auto write = Send(fdo_, IRP_MJ_WRITE);
  // The device was never started, so removal is the only thing that can end the two held requests.
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
  EXPECT_EQ(read->final_status, STATUS_DELETE_PENDING);
  EXPECT_EQ(write->final_status, STATUS_DELETE_PENDING);
  EXPECT_FALSE(Handled(IRP_MJ_READ));
  EXPECT_TRUE(ClientDevices().empty());
}

TEST_F(GateTest, RemovalWaitsForAnOutstandingRequest) {
  ASSERT_EQ(Start(*bus_), STATUS_SUCCESS);
  // The driver parks the read and keeps it counted until it completes, as a USB call in flight
  // does.
  PIRP parked = nullptr;
  client().handler[IRP_MJ_READ] = [&](PDEVICE_OBJECT device, PIRP irp) {
    // This count is what removal waits for. Each increment needs one matching decrement, which the
    // test makes once the parked read has completed.
    ZOLVUSB_IoIncrement(ZOLVUSB_Extension(device));
    parked = irp;
    // Marking the IRP pending and returning STATUS_PENDING belong together; the one without the
    // other breaks the I/O manager's rules.
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
  };
  auto read = Send(fdo_, IRP_MJ_READ);
  ASSERT_NE(parked, nullptr);
  NTSTATUS removed = STATUS_PENDING;
  // Removal blocks until the count drops, so it runs on its own thread while the test goes on to
  // complete the read.
  scheduler().CreateThread("pnp", [&] { removed = Remove(*bus_); });
  scheduler().Advance(sim::Milliseconds(500));
  EXPECT_EQ(removed, STATUS_PENDING);
  EXPECT_EQ(ClientDevices().size(), 1u);
  fwtest::Complete(parked, STATUS_SUCCESS);
  // The count is dropped only after the IRP has completed, so removal cannot finish while the
  // request is in use. The device extension is still valid here because removal is waiting for
  // this very call.
  ZOLVUSB_IoDecrement(ZOLVUSB_Extension(fdo_));
  scheduler().Advance(sim::Milliseconds(100));
  EXPECT_EQ(removed, STATUS_SUCCESS);
  EXPECT_EQ(read->final_status, STATUS_SUCCESS);
  EXPECT_TRUE(ClientDevices().empty());
}

TEST_F(GateTest, AfterSurpriseRemovalOpensAreRefusedAndOtherRequestsGoDown) {
  ASSERT_EQ(Start(*bus_), STATUS_SUCCESS);
  PFILE_OBJECT file = nullptr;
  // Opened before the surprise removal, so that the cleanup and close of an existing handle can be
  // followed afterwards.
  ASSERT_EQ(sim::io::OpenFile(u"\\??\\ze88mdm1", {}, &file), STATUS_SUCCESS);
  ASSERT_EQ(Pnp(fdo_, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  // Both records are emptied so that the checks below see only what arrives after the surprise
  // removal.
  client().handled.clear();
  bus_->passed_down.clear();
  auto create = Send(fdo_, IRP_MJ_CREATE);
  EXPECT_EQ(create->final_status, STATUS_ACCESS_DENIED);
  for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_FLUSH_BUFFERS}) {
    auto sent = Send(fdo_, major, IOCTL_SERIAL_GET_BAUD_RATE);
    EXPECT_EQ(sent->final_status, STATUS_SUCCESS);
  }
  EXPECT_EQ(bus_->passed_down,
            (std::vector<UCHAR>{IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_FLUSH_BUFFERS}));
  EXPECT_TRUE(client().handled.empty());
  // Unlike reads, writes and controls, the cleanup and close of the old handle still reach the
  // driver.
  sim::io::CleanupAndRelease(file);
  scheduler().RunUntilIdle();
  EXPECT_EQ(client().handled, (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
  EXPECT_TRUE(ClientDevices().empty());
}

TEST_F(GateTest, SecondCreateWhileTheFirstRunsIsRefused) {
  ASSERT_EQ(Start(*bus_), STATUS_SUCCESS);
  KEVENT release;
  // A notification event stays signalled once set, and it starts unsignalled so that the first
  // create blocks inside the driver.
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  bool first_inside = false;
  client().handler[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT, PIRP irp) {
    first_inside = true;
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    return fwtest::Complete(irp, STATUS_SUCCESS);
  };
  std::unique_ptr<Sent> first;
  // The first create sits in the driver's handler, so it needs a thread of its own. `first` is
  // filled in only when Send returns, which is after the event is set.
  scheduler().CreateThread("first open", [&] { first = Send(fdo_, IRP_MJ_CREATE); });
  scheduler().RunUntilIdle();
  ASSERT_TRUE(first_inside);
  auto second = Send(fdo_, IRP_MJ_CREATE);
  EXPECT_EQ(second->final_status, STATUS_ACCESS_DENIED);
  KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
  scheduler().RunUntilIdle();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->final_status, STATUS_SUCCESS);
  // No close was sent in between, yet this create succeeds: the refusal applies to creates that
  // overlap and not to a second open as such.
  auto third = Send(fdo_, IRP_MJ_CREATE);
  EXPECT_EQ(third->final_status, STATUS_SUCCESS);
}

TEST_F(GateTest, RaisedIrqlRequestToASleepingDeviceIsNotReady) {
  ASSERT_EQ(Start(*bus_), STATUS_SUCCESS);
  auto power = Send(fdo_, IRP_MJ_POWER, 0, SetDevicePowerTo(PowerDeviceD2));
  scheduler().RunUntilIdle();
  ASSERT_EQ(power->final_status, STATUS_SUCCESS);
  KIRQL old;
  // At DISPATCH_LEVEL a thread must not block, so these requests cannot wait for the device to
  // wake and are refused instead.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  auto read = Send(fdo_, IRP_MJ_READ);
  auto control = Send(fdo_, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_BAUD_RATE);
  KeLowerIrql(old);
  EXPECT_EQ(read->final_status, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(control->final_status, STATUS_DEVICE_NOT_READY);
  // At PASSIVE_LEVEL the read waits behind the gate the power-down closed, until D0.
  auto passive = Send(fdo_, IRP_MJ_READ);
  EXPECT_FALSE(passive->completed());
  // The return to D0 opens the gate again and releases the read that was waiting.
  auto up = Send(fdo_, IRP_MJ_POWER, 0, SetDevicePowerTo(PowerDeviceD0));
  scheduler().RunUntilIdle();
  EXPECT_EQ(up->final_status, STATUS_SUCCESS);
  EXPECT_EQ(passive->final_status, STATUS_SUCCESS);
}

// While a removal or stop is pending, a return to D0 leaves the gate holding: held requests run
// only when the query is cancelled.
TEST_F(GateTest, PowerUpDuringAPendingQueryKeepsRequestsHeld) {
  for (UCHAR query : {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_QUERY_STOP_DEVICE}) {
    SCOPED_TRACE(query == IRP_MN_QUERY_REMOVE_DEVICE ? "query-remove" : "query-stop");
    // Only the first round starts the device. The second finds it running again, because the first
    // ended by cancelling its query.
    if (query == IRP_MN_QUERY_REMOVE_DEVICE) {
      ASSERT_EQ(Start(*bus_), STATUS_SUCCESS);
    }
    ASSERT_EQ(Pnp(fdo_, query), STATUS_SUCCESS);
    auto read = Send(fdo_, IRP_MJ_READ);
    // The device was not powered down here. The request for D0 is sent only to see whether it
    // opens a gate that the query has closed.
    auto up = Send(fdo_, IRP_MJ_POWER, 0, SetDevicePowerTo(PowerDeviceD0));
    scheduler().RunUntilIdle();
    EXPECT_EQ(up->final_status, STATUS_SUCCESS);
    EXPECT_FALSE(read->completed());
    ASSERT_EQ(Pnp(fdo_, query == IRP_MN_QUERY_REMOVE_DEVICE ? IRP_MN_CANCEL_REMOVE_DEVICE : IRP_MN_CANCEL_STOP_DEVICE),
              STATUS_SUCCESS);
    // The scheduler is not run in between, so the cancelled query has released and finished the
    // read before Pnp returns.
    EXPECT_EQ(read->final_status, STATUS_SUCCESS);
  }
}

// Cancel against release of a held request, the two racing on their own threads: whichever
// wins, the request completes exactly once, and reaches the driver only when not cancelled.
class GateRaceTest : public fwtest::SeededFrameworkTest {};

TEST_P(GateRaceTest, CancelAgainstReleaseCompletesExactlyOnce) {
  ASSERT_EQ(LoadClient(), STATUS_SUCCESS);
  fwtest::Bus& bus = NewBus();
  ASSERT_EQ(Add(bus), STATUS_SUCCESS);
  auto first = Send(Fdo(bus), IRP_MJ_READ);
  auto second = Send(Fdo(bus), IRP_MJ_WRITE);
  ASSERT_EQ(first->returned, STATUS_PENDING);
  bool started = false;
  // This thread may find each request still held, being released or already finished. The two
  // cancels are separate races, so one request may be cancelled while the other runs.
  scheduler().CreateThread("canceller", [&] {
    IoCancelIrp(first->irp);
    IoCancelIrp(second->irp);
  });
  scheduler().CreateThread("pnp", [&] { started = Start(bus) == STATUS_SUCCESS; });
  scheduler().Advance(sim::Milliseconds(100));
  ASSERT_TRUE(started);
  for (auto* sent : {first.get(), second.get()}) {
    EXPECT_EQ(sent->completions, 1);
    EXPECT_TRUE(sent->final_status == STATUS_CANCELLED || sent->final_status == STATUS_SUCCESS);
  }
  // Counts the reads and writes that reached the driver. It must equal the number that succeeded:
  // a cancelled request must not have run, and a successful one must have.
  size_t reached = std::count_if(client().handled.begin(), client().handled.end(),
                                 [](UCHAR m) { return m == IRP_MJ_READ || m == IRP_MJ_WRITE; });
  size_t succeeded = (first->final_status == STATUS_SUCCESS) + (second->final_status == STATUS_SUCCESS);
  EXPECT_EQ(reached, succeeded);
}

// The end of the range is excluded, so the seeds are 1 to 40.
INSTANTIATE_TEST_SUITE_P(Seeds, GateRaceTest, ::testing::Range(1, 41));

// A request arriving on its own thread while the gate changes on another: held just before the
// change, it is released by it; arriving just after, it sees the new gate. Either way it ends,
// run or refused, and is never left on the held list.
enum class GateChange { Start, Remove, PowerUp };
// `major` is sent on one thread while `change` is made on another. `name` becomes part of the
// test's name, so it must be unique and use only letters, digits and underscores.
struct GateChangeCase {
  const char* name;
  GateChange change;
  UCHAR major;
};

class GateChangeRaceTest : public fwtest::FrameworkTest,
                           public ::testing::WithParamInterface<std::tuple<GateChangeCase, int>> {
 protected:
  // The second element of the parameter seeds the scheduler, so each seed can give another
  // interleaving of the two threads and a failing one can be repeated.
  sim::MachineOptions Options() override {
    sim::MachineOptions o;
    o.seed = static_cast<uint64_t>(std::get<1>(GetParam()));
    return o;
  }
  std::unique_ptr<Sent> SetDevicePower(DEVICE_POWER_STATE state) {
    return Send(fdo_, IRP_MJ_POWER, 0, SetDevicePowerTo(state));
  }
  PDEVICE_OBJECT fdo_ = nullptr;
};

TEST_P(GateChangeRaceTest, RequestEndsRunOrRefusedNeverHeld) {
  const GateChangeCase& c = std::get<0>(GetParam());
  ASSERT_EQ(LoadClient(), STATUS_SUCCESS);
  fwtest::Bus& bus = NewBus();
  ASSERT_EQ(Add(bus), STATUS_SUCCESS);
  fdo_ = Fdo(bus);
  // The race against Start needs a device that is not yet started; the other two changes need a
  // running one.
  if (c.change != GateChange::Start) {
    ASSERT_EQ(Start(bus), STATUS_SUCCESS);
  }
  std::unique_ptr<Sent> down;
  if (c.change == GateChange::PowerUp) {
    down = SetDevicePower(PowerDeviceD3);  // the power-down drains and closes the gate
    scheduler().RunUntilIdle();
    ASSERT_EQ(down->final_status, STATUS_SUCCESS);
  }
  // Declared outside the threads because both outcomes are examined after the threads have run.
  std::unique_ptr<Sent> request, up;
  NTSTATUS changed = STATUS_PENDING;
  scheduler().CreateThread("program", [&] { request = Send(fdo_, c.major); });
  scheduler().CreateThread("change", [&] {
    switch (c.change) {
      case GateChange::Start: changed = Start(bus); break;
      case GateChange::Remove: changed = Remove(bus); break;
      case GateChange::PowerUp:
        up = SetDevicePower(PowerDeviceD0);
        changed = STATUS_SUCCESS;
        break;
    }
  });
  scheduler().Advance(sim::Milliseconds(500));
  ASSERT_EQ(changed, STATUS_SUCCESS);
  // Still null if Send has not returned, so this must hold before the request is examined.
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->completions, 1);
  // An open that got through is closed again, which also ends a deletion it deferred.
  if (c.major == IRP_MJ_CREATE && request->final_status == STATUS_SUCCESS) Send(fdo_, IRP_MJ_CLOSE);
  if (c.change == GateChange::Remove) {
    // Each status belongs to one order of events: delete-pending for a request caught by the
    // removal, success for one that got through, access-denied for a create that came too late.
    EXPECT_TRUE(request->final_status == STATUS_DELETE_PENDING || request->final_status == STATUS_SUCCESS ||
                request->final_status == STATUS_ACCESS_DENIED)
        << request->final_status;
    EXPECT_TRUE(ClientDevices().empty());
  } else {
    // Start and power-up only ever open the gate, so the request must succeed and reach the driver
    // whichever thread went first.
    EXPECT_EQ(request->final_status, STATUS_SUCCESS);
    EXPECT_TRUE(Handled(c.major));
  }
  // Set only in the power-up cases; in the others there is no power request to check.
  if (up != nullptr) {
    EXPECT_EQ(up->final_status, STATUS_SUCCESS);
  }
}

const GateChangeCase kGateChanges[] = {
    {"OpenAgainstStart", GateChange::Start, IRP_MJ_CREATE},
    {"ReadAgainstStart", GateChange::Start, IRP_MJ_READ},
    {"OpenAgainstRemove", GateChange::Remove, IRP_MJ_CREATE},
    {"ReadAgainstRemove", GateChange::Remove, IRP_MJ_READ},
    {"OpenAgainstPowerUp", GateChange::PowerUp, IRP_MJ_CREATE},
    {"WriteAgainstPowerUp", GateChange::PowerUp, IRP_MJ_WRITE},
};

// Six cases with seeds 1 to 24 make 144 tests.
INSTANTIATE_TEST_SUITE_P(Seeds, GateChangeRaceTest, ::testing::Combine(::testing::ValuesIn(kGateChanges), ::testing::Range(1, 25)),
                         [](const ::testing::TestParamInfo<std::tuple<GateChangeCase, int>>& info) {
                           // Joins the case name and the seed, for example OpenAgainstStart_1, so
                           // that a failure names the seed to run again.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
