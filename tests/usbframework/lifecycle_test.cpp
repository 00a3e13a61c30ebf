// The framework's power life on the simulated handset: the power manager sleeps and wakes the
// system with the device plugged in, and the handset's remote wake completes the armed wait-wake.
#include "platform/kernel/sim/power.h"
#include "tests/usbframework/usb_plug.h"

namespace {

class LifecycleTest : public fwtest::UsbFrameworkTest {
 protected:
  void SetUp() override {
    UsbFrameworkTest::SetUp();
    fwtest::descriptor().ConfigureDevice = nullptr;
    fwtest::descriptor().InterfaceDrivers = fwtest::kAnyInterfaceRow;
  }
  sim::PowerManager& pm() { return machine().Get<sim::PowerManager>(); }
};

TEST_F(LifecycleTest, HandsetSleepsAndWakesWithTheSystem) {
  auto handset = std::make_shared<sim::usb::Handset>();
  ASSERT_NE(Plug(handset, [this](const std::u16string& key, const std::u16string&) {
              reg().SeedDword(key, u"AllowRemoteWakeup", 1);
            }),
            nullptr);
  ASSERT_TRUE(started());
  for (SYSTEM_POWER_STATE s : {PowerSystemSleeping1, PowerSystemSleeping3}) {
    SCOPED_TRACE(s);
    ASSERT_EQ(pm().Sleep(s), STATUS_SUCCESS);
    EXPECT_NE(ext()->DevicePowerState, PowerDeviceD0);
    ASSERT_EQ(pm().Wake(), STATUS_SUCCESS);
    scheduler().RunUntilIdle();
    EXPECT_EQ(ext()->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(ext()->RequestGate, (ULONG)ZOLVUSB_GATE_ACCEPT);
    EXPECT_EQ(ext()->PowerHeldCount, ext()->WaitWakeArmed ? 1 : 0);
  }
  Unplug();
  EXPECT_TRUE(ClientDevices().empty());
}

}  // namespace

namespace {

// Asleep in S3 with wait-wake armed, the handset signals remote wake: the system and the device
// come back, and the framework's wait-wake request is armed again for the next sleep.
TEST_F(LifecycleTest, RemoteWakeOfTheHandsetWakesTheSystemAndDevice) {
  auto handset = std::make_shared<sim::usb::Handset>();
  ASSERT_NE(Plug(handset, [this](const std::u16string& key, const std::u16string&) {
              reg().SeedDword(key, u"AllowRemoteWakeup", 1);
            }),
            nullptr);
  ASSERT_TRUE(started());
  if (ext()->WakeEnabled != 1) GTEST_SKIP() << "the handset's configuration does not allow remote wakeup";
  ASSERT_EQ(pm().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_TRUE(port_->wait_wake_pending());
  ASSERT_TRUE(handset->SignalRemoteWake());
  scheduler().RunUntilIdle();
  EXPECT_EQ(pm().system_state(), PowerSystemWorking);
  EXPECT_EQ(ext()->DevicePowerState, PowerDeviceD0);
  EXPECT_EQ(ext()->RequestGate, (ULONG)ZOLVUSB_GATE_ACCEPT);
  Unplug();
  EXPECT_TRUE(ClientDevices().empty());
}

}  // namespace
