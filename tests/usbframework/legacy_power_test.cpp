// The framework on system version code 1, driven by the PnP and power managers over the simulated
// USB stack: the 32-byte capability query at AddDevice, system sleep and wake as the legacy PnP
// minors 0x18 (query) and 0x17 (set), a vetoed query, and removal without surprise removal.
#include <algorithm>

#include "platform/kernel/sim/power.h"
#include "tests/usbframework/usb_plug.h"

namespace {

std::vector<DEVICE_POWER_STATE>& changes() {
  static std::vector<DEVICE_POWER_STATE> v;
  return v;
}
NTSTATUS g_decision = STATUS_SUCCESS;

class LegacyPowerTest : public fwtest::UsbFrameworkTest {
 protected:
  void SetUp() override {
    UsbFrameworkTest::SetUp();
    sim::EmulateSystemVersion(machine(), 1);
    changes().clear();
    g_decision = STATUS_SUCCESS;
    fwtest::descriptor().ConfigureDevice = nullptr;
    fwtest::descriptor().InterfaceDrivers = fwtest::kGenericOnAnySetting;
    fwtest::descriptor().DevicePowerChanged = [](PDEVICE_OBJECT, DEVICE_POWER_STATE d) { changes().push_back(d); };
    fwtest::descriptor().DecidePowerState = [](PDEVICE_OBJECT, SYSTEM_POWER_STATE, DEVICE_POWER_STATE) {
      return g_decision;
    };
  }
  sim::PowerManager& pm() { return machine().Get<sim::PowerManager>(); }
  void PlugHandset() {
    ASSERT_NE(Plug(std::make_shared<sim::usb::Handset>()), nullptr);
    ASSERT_TRUE(started());
  }
  // The legacy system IRPs the power manager sent, with their outcome.
  std::vector<NTSTATUS> SystemIrpStatuses(UCHAR minor) {
    std::vector<NTSTATUS> out;
    for (const auto& e : machine().Get<sim::PowerManager>().events()) {
      if (e.kind == sim::PowerEvent::kSystemIrp && e.device == port_->pdo() && e.minor == minor) out.push_back(e.status);
    }
    return out;
  }
};

// AddDevice on code 1 asks the bus for the 32-byte legacy record, and the device starts.
TEST_F(LegacyPowerTest, StartsWithTheLegacyCapabilityRecord) {
  PlugHandset();
  EXPECT_EQ(ext()->CapabilitiesLegacy.Size, sizeof(ZOLVUSB_CAPABILITIES_LEGACY));
  EXPECT_EQ(ext()->CapabilitiesLegacy.Version, 1);
  EXPECT_EQ(ext()->RequestGate, (ULONG)ZOLVUSB_GATE_ACCEPT);
}

// Sleep goes as the legacy query then set; the device hears its D-state and comes back to D0.
TEST_F(LegacyPowerTest, SleepAndWakeGoThroughTheLegacyMinors) {
  PlugHandset();
  for (SYSTEM_POWER_STATE s : {PowerSystemSleeping1, PowerSystemSleeping3}) {
    SCOPED_TRACE(s);
    changes().clear();
    pm().ClearEvents();
    ASSERT_EQ(pm().Sleep(s), STATUS_SUCCESS);
    EXPECT_EQ(SystemIrpStatuses(IRP_MN_QUERY_POWER), std::vector<NTSTATUS>{STATUS_SUCCESS});
    EXPECT_NE(ext()->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(port_->power_state(), ext()->DevicePowerState);  // the bus heard the device set too
    ASSERT_EQ(changes().size(), 1u);
    EXPECT_EQ(changes()[0], ext()->DevicePowerState);
    ASSERT_EQ(pm().Wake(), STATUS_SUCCESS);
    scheduler().RunUntilIdle();
    EXPECT_EQ(ext()->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(port_->power_state(), PowerDeviceD0);
    EXPECT_EQ(changes().back(), PowerDeviceD0);
    EXPECT_EQ(ext()->RequestGate, (ULONG)ZOLVUSB_GATE_ACCEPT);
  }
}

// The driver's refusal of the query vetoes the sleep: the system stays working, the device in D0.
TEST_F(LegacyPowerTest, RefusedQueryVetoesTheSleep) {
  PlugHandset();
  g_decision = STATUS_DEVICE_BUSY;
  EXPECT_EQ(pm().Sleep(PowerSystemSleeping3), STATUS_DEVICE_BUSY);
  EXPECT_EQ(pm().system_state(), PowerSystemWorking);
  EXPECT_EQ(ext()->DevicePowerState, PowerDeviceD0);
  EXPECT_TRUE(std::all_of(changes().begin(), changes().end(), [](DEVICE_POWER_STATE d) { return d == PowerDeviceD0; }));
  g_decision = STATUS_SUCCESS;
  ASSERT_EQ(pm().Sleep(PowerSystemSleeping1), STATUS_SUCCESS);
  ASSERT_EQ(pm().Wake(), STATUS_SUCCESS);
}

// Without the driver's own decision, an open handle vetoes a sleep; closed, the sleep goes.
TEST_F(LegacyPowerTest, OpenHandleVetoesTheSleepByDefault) {
  fwtest::descriptor().DecidePowerState = nullptr;
  PlugHandset();
  auto open = Send(fdo(), IRP_MJ_CREATE);
  ASSERT_EQ(open->final_status, STATUS_SUCCESS);
  EXPECT_EQ(pm().Sleep(PowerSystemSleeping3), STATUS_DEVICE_BUSY);
  EXPECT_EQ(pm().system_state(), PowerSystemWorking);
  EXPECT_EQ(port_->power_state(), PowerDeviceD0);
  auto close = Send(fdo(), IRP_MJ_CLOSE);
  ASSERT_EQ(close->final_status, STATUS_SUCCESS);
  ASSERT_EQ(pm().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_NE(port_->power_state(), PowerDeviceD0);
  ASSERT_EQ(pm().Wake(), STATUS_SUCCESS);
  EXPECT_EQ(port_->power_state(), PowerDeviceD0);
}

// Unplugged, the device goes without a surprise removal (whose minor is the legacy set-power
// minor on code 1): no device power change is heard, and every device object goes.
TEST_F(LegacyPowerTest, UnplugRemovesWithoutASurpriseRemoval) {
  PlugHandset();
  changes().clear();
  Unplug();
  scheduler().RunUntilIdle();
  EXPECT_TRUE(changes().empty());
  EXPECT_TRUE(ClientDevices().empty());
}

}  // namespace
