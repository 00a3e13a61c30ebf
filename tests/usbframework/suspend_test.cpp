// Selective suspend on the virtual clock: the idle timer and test, the idle notification, the
// hub's callback moving the device to its suspend state, and the requests that bring it back
// (and those that do not); the idle request's endings; the cancel races.
#include <ntddser.h>

#include <algorithm>

#include "tests/usbframework/power_fixture.h"

namespace {

using fwtest::power;

class SuspendTest : public fwtest::PowerTest {
 protected:
  void StartSuspendable(ULONG mode = 1, ULONG interval = 5000) {
    StartDevice([this, mode, interval](fwtest::Bus& bus) {
      reg().SeedDword(bus.driver_key, u"EnableSelectiveSuspend", mode);
      reg().SeedDword(bus.driver_key, u"SSIdleDetectionInterval", interval);
    });
  }
  // Lets the idle timer tick until the idle notification goes down (at most `ticks` ticks).
  bool WaitForIdleRequest(int ticks = 3) {
    int before = power().idle_submits;
    for (int i = 0; i < ticks && power().idle_submits == before; ++i) {
      scheduler().Advance(sim::Milliseconds(ext_->SsIdleIntervalMs));
      scheduler().RunUntilIdle();
    }
    return power().idle_submits != before;
  }
  // The hub decides the device may suspend.
  void HubCallsBack() {
    ASSERT_NE(power().idle_info, nullptr);
    power().idle_info->IdleCallback(power().idle_info->IdleContext);
    scheduler().RunUntilIdle();
  }
  void Suspend() {
    ASSERT_TRUE(WaitForIdleRequest());
    HubCallsBack();
    ASSERT_EQ(ext_->SsState, 3u);
    ASSERT_EQ(ext_->DevicePowerState, PowerDeviceD2);
  }
  void ExpectNothingHeld() {
    EXPECT_EQ(ext_->PowerHeldCount, 0);
    EXPECT_LE(ext_->RequestCount, 1);
  }
};

TEST_F(SuspendTest, IdleDeviceSuspendsAfterTheIntervalAndAReadBringsItBack) {
  StartSuspendable();
  EXPECT_EQ(ext_->SsConfiguredMode, 3u);  // a bare 1 gets bit 1
  // The first tick after arming never counts as idle.
  scheduler().Advance(sim::Milliseconds(5000));
  scheduler().RunUntilIdle();
  EXPECT_EQ(power().idle_submits, 0);
  scheduler().Advance(sim::Milliseconds(5000));
  scheduler().RunUntilIdle();
  ASSERT_EQ(power().idle_submits, 1);
  EXPECT_EQ(ext_->SsState, 1u);
  HubCallsBack();
  EXPECT_EQ(ext_->SsState, 3u);
  EXPECT_EQ(power().set_below, std::vector<DEVICE_POWER_STATE>{PowerDeviceD2});
  EXPECT_EQ(power().changed, std::vector<DEVICE_POWER_STATE>{PowerDeviceD2});

  auto read = Send(fdo_, IRP_MJ_READ);
  scheduler().RunUntilIdle();
  EXPECT_EQ(read->final_status, STATUS_SUCCESS);
  EXPECT_EQ(power().set_below, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD2, PowerDeviceD0}));
  EXPECT_EQ(power().changed, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD2, PowerDeviceD0}));
  EXPECT_EQ(ext_->SsState, 0u);
  EXPECT_EQ(ZOLVUSB_SsFlags(ext_) & ~ZOLVUSB_SS_ARMED_FLAG, 3u);
  ExpectNothingHeld();
  // The timer runs again: the device suspends again once idle.
  Suspend();
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
  EXPECT_EQ(power().set_below.back(), PowerDeviceD0);
}

struct ActivityCase {
  const char* name;
  UCHAR major;
  ULONG ioctl;
  bool wakes;
};

TEST_F(SuspendTest, ReadsWritesOpensAndLineChangesWakeItOtherRequestsDoNot) {
  const ActivityCase cases[] = {
      {"read", IRP_MJ_READ, 0, true},
      {"write", IRP_MJ_WRITE, 0, true},
      {"flush", IRP_MJ_FLUSH_BUFFERS, 0, true},
      {"set baud rate", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_BAUD_RATE, true},
      {"set line control", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_LINE_CONTROL, true},
      {"break on", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_BREAK_ON, true},
      {"break off", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_BREAK_OFF, true},
      {"immediate char", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_IMMEDIATE_CHAR, true},
      {"set DTR", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_DTR, true},
      {"set RTS", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_RTS, true},
      {"set XOFF", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_XOFF, true},
      {"set XON", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_XON, true},
      {"set handflow", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_HANDFLOW, true},
      {"LSRMST insert", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_LSRMST_INSERT, true},
      {"clear DTR", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_CLR_DTR, false},
      {"get baud rate", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_BAUD_RATE, false},
      {"get modem status", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_MODEMSTATUS, false},
      {"open", IRP_MJ_CREATE, 0, true},
  };
  StartSuspendable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (ext_->DevicePowerState == PowerDeviceD0) Suspend();
    size_t before = power().set_below.size();
    auto sent = Send(fdo_, c.major, c.ioctl);
    scheduler().RunUntilIdle();
    EXPECT_EQ(sent->final_status, STATUS_SUCCESS);
    EXPECT_EQ(ext_->DevicePowerState, c.wakes ? PowerDeviceD0 : PowerDeviceD2);
    EXPECT_EQ(power().set_below.size(), before + (c.wakes ? 1 : 0));
    if (c.wakes) {
      EXPECT_EQ(power().changed.back(), PowerDeviceD0);
    }
  }
  Send(fdo_, IRP_MJ_CLOSE);
  ExpectNothingHeld();
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

TEST_F(SuspendTest, AnOpenHandleKeepsTheDeviceAwake) {
  StartSuspendable();
  auto open = Open();
  EXPECT_FALSE(WaitForIdleRequest(4));
  Send(fdo_, IRP_MJ_CLOSE);
  EXPECT_TRUE(WaitForIdleRequest(4));
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

TEST_F(SuspendTest, IntervalOutOfRangeTakesTheDefaultAndOldSystemsNeverSuspend) {
  StartSuspendable(1, 500);
  EXPECT_EQ(ext_->SsIdleIntervalMs, 5000u);
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
  power() = {};
  StartSuspendable(1, 70000);
  EXPECT_EQ(ext_->SsIdleIntervalMs, 5000u);
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
  power() = {};
  sim::Exports::Of(machine()).SetSystemVersion(4);
  StartSuspendable();
  EXPECT_EQ(ZOLVUSB_SsFlags(ext_), 0u);
  EXPECT_FALSE(WaitForIdleRequest(4));
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

// How the hub ends an idle request the device did not suspend for decides whether the timer
// runs again.
TEST_F(SuspendTest, TheIdleRequestsEndingDecidesWhetherTheTimerRunsAgain) {
  struct Case {
    const char* name;
    NTSTATUS status;
    bool rearmed;
    ULONG extra_flags;
  } cases[] = {
      {"cancelled", STATUS_CANCELLED, true, 0},
      {"power state invalid", (NTSTATUS)0xC00002D3L, false, 0},
      {"invalid device state", STATUS_INVALID_DEVICE_STATE, false, 0},
      {"delete pending", STATUS_DELETE_PENDING, false, ZOLVUSB_SS_STOP_GONE_FLAG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    power() = {};
    StartSuspendable();
    ASSERT_TRUE(WaitForIdleRequest());
    ASSERT_TRUE(CompleteIdle(c.status));
    scheduler().RunUntilIdle();
    EXPECT_EQ(ext_->SsState, 0u);
    EXPECT_EQ(ZOLVUSB_SsFlags(ext_) & ZOLVUSB_SS_STOP_GONE_FLAG, c.extra_flags);
    EXPECT_EQ(WaitForIdleRequest(), c.rearmed);
    EXPECT_EQ(ext_->DevicePowerState, PowerDeviceD0);
    ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
  }
}

// A Plug and Play stop while suspended powers the device up and ends the cycle; after the new
// start selective suspend works again (no state left at "waking").
TEST_F(SuspendTest, StopWhileSuspendedPowersUpAndSuspendWorksAgainAfterStart) {
  StartSuspendable();
  Suspend();
  ASSERT_EQ(Pnp(fdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(Pnp(fdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  scheduler().RunUntilIdle();
  EXPECT_EQ(ext_->DevicePowerState, PowerDeviceD0);
  EXPECT_EQ(ZOLVUSB_SsFlags(ext_), 0u);
  ASSERT_EQ(Start(*bus_), STATUS_SUCCESS);
  EXPECT_EQ(ext_->SsState, 0u);
  Suspend();
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

// A stop or removal query stops selective suspend; when the query is cancelled the device idles
// and suspends again.
TEST_F(SuspendTest, SuspendWorksAgainAfterACancelledQuery) {
  StartSuspendable();
  for (UCHAR query : {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE}) {
    SCOPED_TRACE(query == IRP_MN_QUERY_STOP_DEVICE ? "query-stop" : "query-remove");
    ASSERT_EQ(Pnp(fdo_, query), STATUS_SUCCESS);
    EXPECT_EQ(ZOLVUSB_SsFlags(ext_), 0u);
    ASSERT_EQ(Pnp(fdo_, query == IRP_MN_QUERY_STOP_DEVICE ? IRP_MN_CANCEL_STOP_DEVICE : IRP_MN_CANCEL_REMOVE_DEVICE),
              STATUS_SUCCESS);
    Suspend();
    ASSERT_EQ(Settle(Send(fdo_, IRP_MJ_READ))->final_status, STATUS_SUCCESS);  // back to D0
    scheduler().RunUntilIdle();
    ASSERT_EQ(ext_->DevicePowerState, PowerDeviceD0);
  }
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

// Cancelling while nothing is under way (a quiesce of an idle device) leaves the state alone,
// so the timer can still start a cycle.
TEST_F(SuspendTest, CancelWithNoCycleUnderWayLeavesTheStateAtNone) {
  StartSuspendable();
  ZOLVUSB_CancelIdleAndPowerUp(ext_);
  EXPECT_EQ(ext_->SsState, 0u);
  EXPECT_TRUE(WaitForIdleRequest());
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

// The suspend request fails: the cycle ends at state 0, the device stays in D0, and nothing
// stays pending.
TEST_F(SuspendTest, FailedSuspendRequestEndsTheCycle) {
  StartSuspendable();
  ASSERT_TRUE(WaitForIdleRequest());
  machine().Get<sim::PowerManager>().FailRequests(STATUS_INSUFFICIENT_RESOURCES, 1, IRP_MN_SET_POWER);
  HubCallsBack();
  EXPECT_EQ(ext_->SsState, 0u);
  EXPECT_EQ(ext_->DevicePowerState, PowerDeviceD0);
  EXPECT_EQ(ext_->SsPendingDeviceRequest, 0u);
  ASSERT_TRUE(CompleteIdle(STATUS_CANCELLED));
  scheduler().RunUntilIdle();
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

// A system sleep while suspended: the device is brought back first and the flags the wrapper set
// for the request do not stay behind.
TEST_F(SuspendTest, SystemSleepWhileSuspendedResumesFirstAndLeavesNoFlagBehind) {
  StartSuspendable();
  Suspend();
  auto query = Settle(SystemPower(IRP_MN_QUERY_POWER, PowerSystemSleeping3));
  EXPECT_EQ(query->final_status, STATUS_SUCCESS);
  EXPECT_EQ(ZOLVUSB_SsFlags(ext_) & (ZOLVUSB_SS_WOKE_FLAG | ZOLVUSB_SS_SYSTEM_POWER_FLAG), 0u);
  auto set = Settle(SystemPower(IRP_MN_SET_POWER, PowerSystemSleeping3));
  EXPECT_EQ(set->final_status, STATUS_SUCCESS);
  auto wake = Settle(SystemPower(IRP_MN_SET_POWER, PowerSystemWorking));
  EXPECT_EQ(wake->final_status, STATUS_SUCCESS);
  EXPECT_EQ(ext_->DevicePowerState, PowerDeviceD0);
  EXPECT_EQ(ZOLVUSB_SsFlags(ext_) & (ZOLVUSB_SS_WOKE_FLAG | ZOLVUSB_SS_SYSTEM_POWER_FLAG), 0u);
  ExpectNothingHeld();
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

// Two cancels of the idle request at once, and a cancel against the hub's own completion, on
// their own threads under many seeds: the IRP is freed once (the pool and verifier see any
// double free or use after free) and only one D0 request is made.
class SuspendRaceTest : public fwtest::SeededPowerTest {
 protected:
  void StartSuspendable() {
    StartDevice([this](fwtest::Bus& bus) { reg().SeedDword(bus.driver_key, u"EnableSelectiveSuspend", 1); });
  }
};

TEST_P(SuspendRaceTest, TwoCancelsAndTheHubsCompletionFreeTheIdleRequestOnce) {
  StartSuspendable();
  for (int i = 0; i < 3 && power().idle_submits == 0; ++i) {
    scheduler().Advance(sim::Milliseconds(5000));
    scheduler().RunUntilIdle();
  }
  ASSERT_EQ(power().idle_submits, 1);
  power().idle_info->IdleCallback(power().idle_info->IdleContext);
  scheduler().RunUntilIdle();
  ASSERT_EQ(ext_->SsState, 3u);
  power().hold_idle_on_d0 = true;
  PZOLVUSB_DEVICE_EXTENSION ext = ext_;
  scheduler().CreateThread("cancel-a", [ext] { ZOLVUSB_CancelIdleAndPowerUp(ext); });
  scheduler().CreateThread("cancel-b", [ext] { ZOLVUSB_CancelIdleAndPowerUp(ext); });
  scheduler().CreateThread("hub", [this] { CompleteIdle(STATUS_SUCCESS); });
  scheduler().RunUntilIdle();
  EXPECT_EQ(ext_->DevicePowerState, PowerDeviceD0);
  EXPECT_EQ(std::count(power().set_below.begin(), power().set_below.end(), PowerDeviceD0), 1);
  EXPECT_EQ(ext_->SsIdlePending, 0);
  EXPECT_EQ(ext_->PowerHeldCount, 0);
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SuspendRaceTest, ::testing::Range(1, 33));

}  // namespace

namespace {

// The hub's completion of the idle request against a cancel, each order forced: one D0 request,
// the request freed once, the cycle ended.
TEST_F(SuspendTest, IdleCompletionAgainstCancelInEitherOrder) {
  for (bool completion_first : {true, false}) {
    SCOPED_TRACE(completion_first ? "the hub completes first" : "the cancel comes first");
    power() = {};
    StartSuspendable();
    Suspend();
    power().hold_idle_on_d0 = true;
    if (completion_first) {
      ASSERT_TRUE(CompleteIdle(STATUS_SUCCESS));
      ZOLVUSB_CancelIdleAndPowerUp(ext_);
    } else {
      ZOLVUSB_CancelIdleAndPowerUp(ext_);  // the bus completes the cancelled IRP inside IoCancelIrp
      EXPECT_FALSE(CompleteIdle(STATUS_SUCCESS));
    }
    scheduler().RunUntilIdle();
    EXPECT_EQ(ext_->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(std::count(power().set_below.begin(), power().set_below.end(), PowerDeviceD0), 1);
    EXPECT_EQ(ext_->SsIdlePending, 0);
    EXPECT_EQ(ext_->SsState, 0u);
    // The driver hears of D0 once the resume completes, at the latest with the next request.
    auto read = Send(fdo_, IRP_MJ_READ);
    scheduler().RunUntilIdle();
    EXPECT_EQ(read->final_status, STATUS_SUCCESS);
    EXPECT_EQ(power().changed.back(), PowerDeviceD0);
    ExpectNothingHeld();
    ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
  }
}

// A wait-wake arrival the device cannot serve leaves no pointer behind for a later cancel.
TEST_F(SuspendTest, ARefusedWaitWakeLeavesNothingForTheCancel) {
  StartSuspendable();
  ext_->WakeEnabled = 1;
  ASSERT_EQ(Settle(DevicePower(IRP_MN_SET_POWER, PowerDeviceD3))->final_status, STATUS_SUCCESS);
  EXPECT_EQ(ZOLVUSB_ArmWaitWake(ext_), STATUS_PENDING);
  scheduler().RunUntilIdle();
  EXPECT_EQ(ext_->WaitWakeIrp, nullptr);
  EXPECT_EQ(ext_->WaitWakeArmed, 0);
  ZOLVUSB_CancelWaitWake(ext_);
  ExpectNothingHeld();
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

// A request arriving while the device resumes from suspend (the hub ending the idle request on
// its own thread), under many seeds: the request is served and the device ends in D0.
class ResumeRaceTest : public fwtest::SeededPowerTest {};

TEST_P(ResumeRaceTest, ResumeAgainstANewRequest) {
  StartDevice([this](fwtest::Bus& bus) { reg().SeedDword(bus.driver_key, u"EnableSelectiveSuspend", 1); });
  for (int i = 0; i < 3 && power().idle_submits == 0; ++i) {
    scheduler().Advance(sim::Milliseconds(5000));
    scheduler().RunUntilIdle();
  }
  ASSERT_EQ(power().idle_submits, 1);
  power().idle_info->IdleCallback(power().idle_info->IdleContext);
  scheduler().RunUntilIdle();
  ASSERT_EQ(ext_->SsState, 3u);
  PZOLVUSB_DEVICE_EXTENSION ext = ext_;
  std::unique_ptr<Sent> read;
  scheduler().CreateThread("resume", [ext] { ZOLVUSB_CancelIdleAndPowerUp(ext); });
  scheduler().CreateThread("read", [&] { read = Send(fdo_, IRP_MJ_READ); });
  scheduler().RunUntilIdle();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->final_status, STATUS_SUCCESS);
  EXPECT_EQ(ext_->DevicePowerState, PowerDeviceD0);
  EXPECT_EQ(std::count(power().set_below.begin(), power().set_below.end(), PowerDeviceD0), 1);
  EXPECT_EQ(ext_->PowerHeldCount, 0);
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ResumeRaceTest, ::testing::Range(1, 33));

}  // namespace
