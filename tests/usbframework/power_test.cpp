// System sleep and wake through the framework's power handler, the D-state each system state
// maps to, vetoes, fast resume, the post-S3 "gone" rule, D0 failures and shutdown.
#include <algorithm>

#include "tests/usbframework/power_fixture.h"

namespace {

using fwtest::power;

// Drives system and device power requests through a device and checks each outcome against the
// extension's fields and the shared record behind power(). A typical test starts the device, puts
// it to sleep, wakes it and compares the recorded D-states with the exact list expected. Sleep
// does the query and set pair, and ExpectNothingHeld then shows that the requests gave back what
// they took. The record spans a whole test, so the loops that start several devices clear it on
// each pass and remove the device at the end.
class PowerTest : public fwtest::PowerTest {
 protected:
  // QUERY then SET for a sleep state, each settled.
  void Sleep(SYSTEM_POWER_STATE s) {
    // A failed ASSERT leaves only this helper, so the calling test still runs on to its own
    // checks.
    auto query = Settle(SystemPower(IRP_MN_QUERY_POWER, s));
    ASSERT_EQ(query->final_status, STATUS_SUCCESS);
    auto set = Settle(SystemPower(IRP_MN_SET_POWER, s));
    ASSERT_EQ(set->final_status, STATUS_SUCCESS);
  }
  void ExpectNothingHeld() {
    EXPECT_EQ(ext_->PowerHeldCount, 0);
    // One count may remain, because the power-down drain waits only while more than one request is
    // outstanding. A leaked request would push the count to two or more.
    EXPECT_LE(ext_->RequestCount, 1);
  }
};

struct MappingCase {
  const char* name;
  // Goes into the bus capabilities as the D-state for S3. It decides the result only when wake is
  // allowed or a handle is open: in the first row it is D2, yet the device goes to D3.
  DEVICE_POWER_STATE s3_maps_to;
  bool keep_wake;
  bool handle_open;
  DEVICE_POWER_STATE expected;
};

TEST_F(PowerTest, SleepAndWakeMapSystemStatesAndHoldRequestsMeanwhile) {
  const MappingCase cases[] = {
      {"no wake, no handle: D3", PowerDeviceD2, false, false, PowerDeviceD3},
      {"wake allowed: the capabilities' D2", PowerDeviceD2, true, false, PowerDeviceD2},
      {"handle open (the driver accepts): D2", PowerDeviceD2, false, true, PowerDeviceD2},
      {"wake allowed, capabilities say D3", PowerDeviceD3, true, false, PowerDeviceD3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This must come before has_decide is set and the device started, since it wipes the settings
    // as well as the records of the previous pass.
    power() = {};
    power().has_decide = c.handle_open;  // the default decision refuses sleep while a handle is open
    StartDevice([&](fwtest::Bus& bus) { bus.sleep_states[2] = c.s3_maps_to; });
    ext_->KeepWakeDeviceState = c.keep_wake;  // set from the configuration once it is selected
    std::unique_ptr<Sent> open;
    if (c.handle_open) {
      open = Open();
      ASSERT_EQ(open->final_status, STATUS_SUCCESS);
    }
    Sleep(PowerSystemSleeping3);
    // Comparing whole vectors also catches a repeated request: one sleep must give exactly one
    // D-state below and one report to the driver.
    EXPECT_EQ(power().set_below, std::vector<DEVICE_POWER_STATE>{c.expected});
    EXPECT_EQ(power().changed, std::vector<DEVICE_POWER_STATE>{c.expected});
    EXPECT_EQ(power().system_below, std::vector<SYSTEM_POWER_STATE>{PowerSystemSleeping3});

    // Sent while the device sleeps and never sent again, so its success after the wake shows that
    // the return to D0 released it.
    auto read = Send(fdo_, IRP_MJ_READ);
    scheduler().RunUntilIdle();
    EXPECT_FALSE(read->completed()) << "a sleeping device holds reads";

    auto wake = Settle(SystemPower(IRP_MN_SET_POWER, PowerSystemWorking));
    EXPECT_EQ(wake->final_status, STATUS_SUCCESS);
    EXPECT_EQ(power().set_below, (std::vector<DEVICE_POWER_STATE>{c.expected, PowerDeviceD0}));
    EXPECT_EQ(power().changed, (std::vector<DEVICE_POWER_STATE>{c.expected, PowerDeviceD0}));
    EXPECT_EQ(read->final_status, STATUS_SUCCESS);
    ExpectNothingHeld();
    if (open) Send(fdo_, IRP_MJ_CLOSE);
    ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
  }
}

TEST_F(PowerTest, SleepQueryWithAHandleOpenIsVetoedAndChangesNothing) {
  StartDevice();
  auto open = Open();
  auto query = Settle(SystemPower(IRP_MN_QUERY_POWER, PowerSystemSleeping3));
  // has_decide is false here, so this status comes from the default decision, which refuses sleep
  // while a handle is open.
  EXPECT_EQ(query->final_status, STATUS_DEVICE_BUSY);
  // The veto comes before a D-state is chosen, so there is no choice to undo and the requested
  // state is still D0.
  EXPECT_TRUE(power().chosen.empty());
  EXPECT_EQ(ext_->RequestedDevicePowerState, PowerDeviceD0);
  // After a veto the system stays in S0.
  auto back = Settle(SystemPower(IRP_MN_SET_POWER, PowerSystemWorking));
  EXPECT_EQ(back->final_status, STATUS_SUCCESS);
  // The device never left D0, so the set to S0 must not report a change to the driver.
  EXPECT_TRUE(power().changed.empty());
  ExpectNothingHeld();
  Send(fdo_, IRP_MJ_CLOSE);
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

TEST_F(PowerTest, TheDriversDecisionVetoesAndAnAcceptedStateIsChosenOnce) {
  power().has_decide = true;
  power().decide = STATUS_POWER_STATE_INVALID;
  StartDevice();
  auto refused = Settle(SystemPower(IRP_MN_QUERY_POWER, PowerSystemSleeping1));
  EXPECT_EQ(refused->final_status, STATUS_POWER_STATE_INVALID);
  power().decide = STATUS_SUCCESS;
  auto accepted = Settle(SystemPower(IRP_MN_QUERY_POWER, PowerSystemSleeping1));
  auto again = Settle(SystemPower(IRP_MN_QUERY_POWER, PowerSystemSleeping1));
  EXPECT_EQ(accepted->final_status, STATUS_SUCCESS);
  // Three queries leave one entry: the refused one chooses nothing, the first accepted one chooses
  // D3, and the repeat finds that state already chosen.
  EXPECT_EQ(power().chosen, std::vector<DEVICE_POWER_STATE>{PowerDeviceD3});
  ExpectNothingHeld();
}

// The early completion needs both version 7 and EnableCR3840 set to 1. The other two rows drop one
// condition each and must keep the usual order, where the system request is still open when D0 is
// asked for.
TEST_F(PowerTest, FastResumeCompletesTheSystemRequestBeforeAskingForD0) {
  struct Case {
    LONG version;
    ULONG cr3840;
    bool system_first;
  } cases[] = {{7, 1, true}, {7, 0, false}, {6, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version * 10 + c.cr3840);
    power() = {};
    sim::Exports::Of(machine()).SetSystemVersion(c.version);
    // Seeded in the callback because the driver key is known only there, and the value has to be
    // in place when the device starts.
    StartDevice([&](fwtest::Bus& bus) { reg().SeedDword(bus.driver_key, u"EnableCR3840", c.cr3840); });
    Sleep(PowerSystemSleeping3);
    // Drops whatever was recorded up to the sleep, so that the single entry compared below belongs
    // to this wake.
    power().system_done_at_d0.clear();
    auto wake = Settle(SystemPower(IRP_MN_SET_POWER, PowerSystemWorking));
    EXPECT_EQ(wake->final_status, STATUS_SUCCESS);
    EXPECT_EQ(power().system_done_at_d0, std::vector<bool>{c.system_first});
    EXPECT_EQ(power().changed.back(), PowerDeviceD0);
    ExpectNothingHeld();
    ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
  }
}

// The D0 request of a fast resume cannot be made: what the system request held is released, so
// removal does not wait for ever.
TEST_F(PowerTest, FailedFastResumeRequestLeaksNothing) {
  sim::Exports::Of(machine()).SetSystemVersion(7);
  StartDevice([&](fwtest::Bus& bus) { reg().SeedDword(bus.driver_key, u"EnableCR3840", 1); });
  Sleep(PowerSystemSleeping3);
  // Fails one set-power request only, which is the D0 request the wake makes, so the later removal
  // is not affected.
  machine().Get<sim::PowerManager>().FailRequests(STATUS_INSUFFICIENT_RESOURCES, 1, IRP_MN_SET_POWER);
  auto wake = Settle(SystemPower(IRP_MN_SET_POWER, PowerSystemWorking));
  // With fast resume the system request completes before D0 is asked for, so the failure cannot
  // change its status.
  EXPECT_EQ(wake->final_status, STATUS_SUCCESS);
  EXPECT_EQ(power().set_below.back(), PowerDeviceD3);  // still asleep, waiting for a D0
  ExpectNothingHeld();
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

TEST_F(PowerTest, AfterS3TheDeviceIsGoneWhenAskedAndHeldRequestsFail) {
  StartDevice([&](fwtest::Bus& bus) { reg().SeedDword(bus.driver_key, u"EnableCR6394", 1); });
  Sleep(PowerSystemSleeping3);
  auto read = Send(fdo_, IRP_MJ_READ);
  auto wake = Settle(SystemPower(IRP_MN_SET_POWER, PowerSystemWorking));
  EXPECT_EQ(wake->final_status, STATUS_SUCCESS);
  EXPECT_TRUE(ext_->Gone);
  // The two statuses differ on purpose: a read already held when the device goes is failed as
  // delete pending, while an open arriving afterwards is denied access.
  EXPECT_EQ(read->final_status, STATUS_DELETE_PENDING);
  auto open = Open();
  EXPECT_EQ(open->final_status, STATUS_ACCESS_DENIED);
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

TEST_F(PowerTest, LowerFailureOfD0IsReportedUnlessTheDriverDecidesOtherwise) {
  struct Case {
    const char* name;
    bool hook;
    NTSTATUS expected;
  } cases[] = {{"no hook: the failure stands", false, STATUS_IO_DEVICE_ERROR},
               {"the hook's result completes it", true, STATUS_SUCCESS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    power() = {};
    // The descriptor is not part of power(), so a hook has to be cleared separately or it would
    // carry over into another pass.
    fwtest::descriptor().PowerUpFailed = nullptr;
    if (c.hook) {
      fwtest::descriptor().PowerUpFailed = [](PDEVICE_OBJECT, PIRP, ULONG a, ULONG b) -> NTSTATUS {
        EXPECT_EQ(a, 1u);
        EXPECT_EQ(b, 2u);
        return STATUS_SUCCESS;
      };
    }
    StartDevice();
    auto down = Settle(DevicePower(IRP_MN_SET_POWER, PowerDeviceD3));
    ASSERT_EQ(down->final_status, STATUS_SUCCESS);
    // Set only after the device has reached D3, so that the failure meets the power-up and not an
    // earlier step.
    power().fail_d0 = STATUS_IO_DEVICE_ERROR;
    auto up = Settle(DevicePower(IRP_MN_SET_POWER, PowerDeviceD0));
    EXPECT_EQ(up->final_status, c.expected);
    // Holds for both rows: the hook can turn the request's status into success, but the driver is
    // still not told of D0.
    EXPECT_EQ(power().changed, std::vector<DEVICE_POWER_STATE>{PowerDeviceD3});  // never back in D0
    ExpectNothingHeld();
    ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
  }
}

// The system's return to S0 waits for the device's D0 request; when that fails, the failure
// stays the device request's: a system set-power to S0 does not fail.
TEST_F(PowerTest, FailedD0DoesNotFailTheSystemsReturnToWorking) {
  StartDevice();
  ASSERT_EQ(Settle(SystemPower(IRP_MN_QUERY_POWER, PowerSystemSleeping3))->final_status, STATUS_SUCCESS);
  ASSERT_EQ(Settle(SystemPower(IRP_MN_SET_POWER, PowerSystemSleeping3))->final_status, STATUS_SUCCESS);
  power().fail_d0 = STATUS_IO_DEVICE_ERROR;
  auto up = Settle(SystemPower(IRP_MN_SET_POWER, PowerSystemWorking));
  EXPECT_EQ(up->final_status, STATUS_SUCCESS);
  EXPECT_TRUE(std::find(power().changed.begin(), power().changed.end(), PowerDeviceD0) == power().changed.end());
  ExpectNothingHeld();
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

TEST_F(PowerTest, ShutdownStopsTheDeviceBeforeTheRequestGoesDown) {
  StartDevice();
  auto off = Settle(SystemPower(IRP_MN_SET_POWER, PowerSystemShutdown));
  EXPECT_EQ(off->final_status, STATUS_SUCCESS);
  // The count is taken when the shutdown request reaches the level below, so 1 proves both that
  // the stop ran and that it ran first.
  EXPECT_EQ(power().stop_calls_before_shutdown, 1);
  EXPECT_TRUE(ext_->Gone);
  ExpectNothingHeld();
}

TEST_F(PowerTest, DeviceQueriesAndOtherMinorsReleaseWhatTheyHeld) {
  StartDevice();
  auto d0 = Settle(DevicePower(IRP_MN_QUERY_POWER, PowerDeviceD0));
  EXPECT_EQ(d0->final_status, STATUS_SUCCESS);
  auto d2 = Settle(DevicePower(IRP_MN_QUERY_POWER, PowerDeviceD2));
  EXPECT_EQ(d2->final_status, STATUS_SUCCESS);
  // Only the D2 query leaves a choice; a query for D0 succeeds without one.
  EXPECT_EQ(power().chosen, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD2}));
  // A minor that is neither query nor set takes another path through the handler, and that path
  // must release its holds too.
  auto sequence = Settle(Send(fdo_, IRP_MJ_POWER, 0, [](PIO_STACK_LOCATION sp) {
    sp->MinorFunction = IRP_MN_POWER_SEQUENCE;
  }));
  EXPECT_EQ(sequence->final_status, STATUS_INVALID_PARAMETER);
  ExpectNothingHeld();
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

}  // namespace

namespace {

// A notification event stays signalled once set, so one KeSetEvent lets both waiting handlers go
// on.
KEVENT g_open_may_lock;

// An open that, like the serial drivers', takes the power mutex inside its handler.
NTSTATUS LockingOpen(PDEVICE_OBJECT device, PIRP irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(device);
  KeWaitForSingleObject(&g_open_may_lock, Executive, KernelMode, FALSE, nullptr);
  KeWaitForSingleObject(&ext->PowerMutex, Executive, KernelMode, FALSE, nullptr);
  KeReleaseMutex(&ext->PowerMutex, FALSE);
  return fwtest::Complete(irp, STATUS_SUCCESS);
}

// A power-down meeting two requests inside their handlers (the drain waits while more than one
// is outstanding) that still have to take the power mutex, as the serial open and close do: the
// drain waits for them without holding the mutex, so all finish.
TEST_F(PowerTest, PowerDownDrainsAnOpenThatTakesThePowerMutex) {
  KeInitializeEvent(&g_open_may_lock, NotificationEvent, FALSE);
  fwtest::descriptor().Create = LockingOpen;
  StartDevice();
  fwtest::client().handler[IRP_MJ_READ] = LockingOpen;  // a second request that takes the mutex
  // The threads fill these by reference. They stay null until Send or Open returns, so the
  // non-null checks below show that both threads got through their handlers.
  std::unique_ptr<Sent> open, read;
  // The handler blocks on the event, so each request needs a thread of its own while the test goes
  // on driving the scheduler.
  scheduler().CreateThread("open", [&] { open = Open(); });
  scheduler().CreateThread("read", [&] { read = Send(fdo_, IRP_MJ_READ); });
  scheduler().RunUntilIdle();
  // Not wrapped in Settle, because the request has to stay pending until the event is set.
  auto down = DevicePower(IRP_MN_SET_POWER, PowerDeviceD3);
  scheduler().RunUntilIdle();
  EXPECT_FALSE(down->completed()) << "the power-down waits for the open";
  KeSetEvent(&g_open_may_lock, IO_NO_INCREMENT, FALSE);
  scheduler().RunUntilIdle();
  ASSERT_NE(open, nullptr);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(open->final_status, STATUS_SUCCESS);
  EXPECT_EQ(read->final_status, STATUS_SUCCESS);
  EXPECT_EQ(down->final_status, STATUS_SUCCESS);
  EXPECT_EQ(power().set_below, std::vector<DEVICE_POWER_STATE>{PowerDeviceD3});
  ExpectNothingHeld();
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

}  // namespace
