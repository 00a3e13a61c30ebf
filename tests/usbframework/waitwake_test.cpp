// Wait-wake: arming before sleep, a remote wake bringing the device back to D0, refusals, and
// the cancel racing the request's arrival and completion, each order forced.
#include "tests/usbframework/power_fixture.h"

namespace {

using fwtest::power;

class WaitWakeTest : public fwtest::PowerTest {
 protected:
  void StartWakeable() {
    StartDevice([](fwtest::Bus& bus) {
      bus.system_wake = PowerSystemSleeping3;
      bus.sleep_states[2] = PowerDeviceD2;
    });
    // What the configuration tree sets for a configuration with remote wakeup allowed.
    ext_->WakeEnabled = 1;
    ext_->KeepWakeDeviceState = TRUE;
  }
  // A WAIT_WAKE as the power manager sends it, its final status captured.
  std::unique_ptr<Sent> SendWaitWake(SYSTEM_POWER_STATE state = PowerSystemSleeping3) {
    return Send(fdo_, IRP_MJ_POWER, 0, [=](PIO_STACK_LOCATION sp) {
      sp->MinorFunction = IRP_MN_WAIT_WAKE;
      sp->Parameters.WaitWake.PowerState = state;
    });
  }
  void ExpectNothingHeld() {
    EXPECT_EQ(ext_->PowerHeldCount, 0);
    EXPECT_LE(ext_->RequestCount, 1);
  }
};

TEST_F(WaitWakeTest, ArmedBeforeSleepAndARemoteWakeBringsTheDeviceBack) {
  StartWakeable();
  auto query = Settle(SystemPower(IRP_MN_QUERY_POWER, PowerSystemSleeping3));
  ASSERT_EQ(query->final_status, STATUS_SUCCESS);
  EXPECT_TRUE(power().wake.pending());
  auto set = Settle(SystemPower(IRP_MN_SET_POWER, PowerSystemSleeping3));
  ASSERT_EQ(set->final_status, STATUS_SUCCESS);
  EXPECT_EQ(power().set_below, std::vector<DEVICE_POWER_STATE>{PowerDeviceD2});

  ASSERT_TRUE(power().wake.Complete(STATUS_SUCCESS));  // the handset signals remote wake
  scheduler().RunUntilIdle();
  EXPECT_EQ(power().set_below, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD2, PowerDeviceD0}));
  EXPECT_EQ(power().changed.back(), PowerDeviceD0);
  EXPECT_FALSE(power().wake.pending()) << "back in D0: not armed again";
  EXPECT_EQ(ext_->SsPendingDeviceRequest, 0u);
  ExpectNothingHeld();
  // Armed again before the next sleep; the request pending below stays counted meanwhile.
  EXPECT_EQ(ZOLVUSB_ArmWaitWake(ext_), STATUS_PENDING);
  EXPECT_EQ(ZOLVUSB_ArmWaitWake(ext_), STATUS_DEVICE_BUSY);
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);  // removal cancels it
  EXPECT_FALSE(power().wake.pending());
}

TEST_F(WaitWakeTest, AFailedRequestLeavesItUnarmed) {
  StartWakeable();
  machine().Get<sim::PowerManager>().FailRequests(STATUS_INSUFFICIENT_RESOURCES, 1, IRP_MN_WAIT_WAKE);
  EXPECT_EQ(ZOLVUSB_ArmWaitWake(ext_), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ZOLVUSB_ArmWaitWake(ext_), STATUS_PENDING);
  ZOLVUSB_CancelWaitWake(ext_);
  scheduler().RunUntilIdle();
  EXPECT_FALSE(power().wake.pending());
  EXPECT_EQ(ZOLVUSB_ArmWaitWake(ext_), STATUS_PENDING);
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

TEST_F(WaitWakeTest, RequestsTheDeviceCannotServeAreRefusedAndLeaveNoPointerBehind) {
  struct Case {
    const char* name;
    ULONG wake_enabled;
    DEVICE_POWER_STATE device;
    SYSTEM_POWER_STATE asked;
    NTSTATUS expected;
  } cases[] = {
      {"wake not enabled", 0, PowerDeviceD0, PowerSystemSleeping3, STATUS_INVALID_PARAMETER},
      {"device deeper than it can wake from", 1, PowerDeviceD3, PowerSystemSleeping3, STATUS_INVALID_DEVICE_STATE},
      {"system state deeper than it can wake", 1, PowerDeviceD0, PowerSystemHibernate, STATUS_INVALID_DEVICE_STATE},
      {"accepted: a wake-enabled value of 2 passes it down too", 2, PowerDeviceD0, PowerSystemSleeping3,
       STATUS_PENDING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    power() = {};
    StartWakeable();
    ext_->WakeEnabled = c.wake_enabled;
    if (c.device != PowerDeviceD0) {
      ASSERT_EQ(Settle(DevicePower(IRP_MN_SET_POWER, c.device))->final_status, STATUS_SUCCESS);
    }
    auto wake = Settle(SendWaitWake(c.asked));
    EXPECT_EQ(wake->completed() ? wake->final_status : STATUS_PENDING, c.expected);
    EXPECT_EQ(power().wake_arrivals, c.expected == STATUS_PENDING ? 1 : 0);
    ZOLVUSB_CancelWaitWake(ext_);  // harmless: a refused request left nothing to cancel
    scheduler().RunUntilIdle();
    if (c.expected == STATUS_PENDING) {
      EXPECT_EQ(wake->final_status, STATUS_CANCELLED);
    }
    EXPECT_EQ(wake->completions, 1);
    ExpectNothingHeld();
    ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
  }
}

// A framework value of 2 (the bus driver's) leaves arming to someone else.
TEST_F(WaitWakeTest, AWakeEnabledValueAboveOneDoesNotArmForSleep) {
  StartWakeable();
  ext_->WakeEnabled = 2;
  auto query = Settle(SystemPower(IRP_MN_QUERY_POWER, PowerSystemSleeping3));
  EXPECT_EQ(query->final_status, STATUS_SUCCESS);
  EXPECT_EQ(power().wake_arrivals, 0);
}

// A stop cancels wake; once the device starts again, the bus device's children's requests are
// passed down and the remote wake completes them.
TEST_F(WaitWakeTest, AfterAStopAndAStartARequestIsPassedDownAgain) {
  StartWakeable();
  ext_->WakeEnabled = 2;
  ASSERT_EQ(Pnp(fdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(Pnp(fdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(Pnp(fdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  ext_->WakeEnabled = 2;  // as the bus driver's start hook raises it
  auto wake = Settle(SendWaitWake());
  ASSERT_FALSE(wake->completed());
  EXPECT_EQ(power().wake_arrivals, 1);
  ASSERT_TRUE(power().wake.Complete(STATUS_SUCCESS));
  scheduler().RunUntilIdle();
  EXPECT_EQ(wake->final_status, STATUS_SUCCESS);
  EXPECT_EQ(wake->completions, 1);
  ExpectNothingHeld();
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

// The cancel reaches the request before the power handler does: it is completed there with
// STATUS_CANCELLED and never goes down.
TEST_F(WaitWakeTest, CancelBeforeArrivalCompletesItWithoutPassingItDown) {
  StartWakeable();
  fwtest::descriptor().Power = [](PDEVICE_OBJECT device, PIRP irp) -> NTSTATUS {
    PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(device);
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_WAIT_WAKE) {
      ext->WaitWakeIrp = irp;  // as PoRequestPowerIrp stored it
      ZOLVUSB_CancelWaitWake(ext);
    }
    return ZOLVUSB_DefaultPowerHandler(device, irp);
  };
  auto wake = Settle(SendWaitWake());
  EXPECT_EQ(wake->final_status, STATUS_CANCELLED);
  EXPECT_EQ(wake->completions, 1);
  EXPECT_EQ(power().wake_arrivals, 0);
  ExpectNothingHeld();
  fwtest::descriptor().Power = ZOLVUSB_DefaultPowerHandler;
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

// Cancel against completion below, each order forced: the request completes once, cancelled,
// and a cancelled wake does not power the device up.
TEST_F(WaitWakeTest, CancelAgainstCompletionBelowCompletesOnceInEitherOrder) {
  for (bool completion_first : {false, true}) {
    SCOPED_TRACE(completion_first ? "completion routine runs first" : "cancel runs first");
    power() = {};
    power().wake_ignores_cancel = !completion_first;
    StartWakeable();
    ASSERT_EQ(Settle(DevicePower(IRP_MN_SET_POWER, PowerDeviceD2))->final_status, STATUS_SUCCESS);
    auto wake = Settle(SendWaitWake());
    ASSERT_FALSE(wake->completed());
    // The slot's cancel routine completes the request inside IoCancelIrp, so the completion
    // routine runs before the cancel's own exchange; a bus that ignores the cancel completes it
    // later, after the cancel is done.
    ZOLVUSB_CancelWaitWake(ext_);
    if (!completion_first) {
      EXPECT_FALSE(wake->completed());
      fwtest::Complete(power().kept_wake, STATUS_SUCCESS);  // the device signalled wake meanwhile
    }
    scheduler().RunUntilIdle();
    EXPECT_EQ(wake->completions, 1);
    EXPECT_EQ(wake->final_status, STATUS_CANCELLED);
    EXPECT_EQ(power().set_below, std::vector<DEVICE_POWER_STATE>{PowerDeviceD2});
    ExpectNothingHeld();
    ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
  }
}

// The D0 request after a wake cannot be made: the reference, the pending D0 and flag 0x400 are
// all undone, so removal does not wait for ever and a later wake still powers the device up.
TEST_F(WaitWakeTest, FailedPowerUpAfterAWakeLeaksNothing) {
  StartWakeable();
  ASSERT_EQ(Settle(DevicePower(IRP_MN_SET_POWER, PowerDeviceD2))->final_status, STATUS_SUCCESS);
  ASSERT_EQ(ZOLVUSB_ArmWaitWake(ext_), STATUS_PENDING);
  machine().Get<sim::PowerManager>().FailRequests(STATUS_INSUFFICIENT_RESOURCES, 1, IRP_MN_SET_POWER);
  ASSERT_TRUE(power().wake.Complete(STATUS_SUCCESS));
  scheduler().RunUntilIdle();
  EXPECT_EQ(ext_->SsPendingDeviceRequest, 0u);
  EXPECT_EQ(power().set_below, std::vector<DEVICE_POWER_STATE>{PowerDeviceD2});
  ExpectNothingHeld();
  ASSERT_EQ(ZOLVUSB_ArmWaitWake(ext_), STATUS_PENDING);
  ASSERT_TRUE(power().wake.Complete(STATUS_SUCCESS));
  scheduler().RunUntilIdle();
  EXPECT_EQ(power().set_below.back(), PowerDeviceD0);
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

// A remote wake racing the removal, on their own threads under many seeds: the request
// completes once and removal finishes.
class WaitWakeRaceTest : public fwtest::SeededPowerTest {};

TEST_P(WaitWakeRaceTest, WakeAgainstRemovalFinishesBoth) {
  StartDevice([](fwtest::Bus& bus) { bus.system_wake = PowerSystemSleeping3; });
  ext_->WakeEnabled = 1;
  ASSERT_EQ(Settle(DevicePower(IRP_MN_SET_POWER, PowerDeviceD2))->final_status, STATUS_SUCCESS);
  ASSERT_EQ(ZOLVUSB_ArmWaitWake(ext_), STATUS_PENDING);
  bool woke = false;
  scheduler().CreateThread("remote-wake", [&] { woke = power().wake.Complete(STATUS_SUCCESS); });
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
  scheduler().RunUntilIdle();
  EXPECT_FALSE(power().wake.pending());
}

INSTANTIATE_TEST_SUITE_P(Seeds, WaitWakeRaceTest, ::testing::Range(1, 33));

}  // namespace
