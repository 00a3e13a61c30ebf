// Selective suspend on the simulated handset through the PnP manager and the real hub: the
// framework device suspends itself after the idle interval on the virtual clock, the hub's port
// suspends the handset, and a read, a write or an open brings it back (the port completing the
// idle request at D0); a request that does not wake leaves it suspended.
#include <ntddser.h>

#include "tests/usbframework/usb_plug.h"

namespace {

NTSTATUS AnySetting(PZOLVUSB_DEVICE_EXTENSION, const ZOLVUSB_INTERFACE_DRIVER_ENTRY*,
                    PZOLVUSB_ALTERNATE_SETTING_NODE) {
  return STATUS_SUCCESS;
}
const ZOLVUSB_INTERFACE_DRIVER_ENTRY kAnyRow[] = {
    {&ZOLVUSB_GenericInterfaceDriver, nullptr, AnySetting, nullptr, nullptr, {}},
    {},
};

class HandsetSuspendTest : public fwtest::UsbFrameworkTest {
 protected:
  void SetUp() override {
    UsbFrameworkTest::SetUp();
    fwtest::descriptor().ConfigureDevice = nullptr;
    fwtest::descriptor().InterfaceDrivers = kAnyRow;
  }
  void PlugSuspendable() {
    handset_ = std::make_shared<sim::usb::Handset>();
    ASSERT_NE(Plug(handset_, [this](const std::u16string& key, const std::u16string&) {
                reg().SeedDword(key, u"EnableSelectiveSuspend", 1);
                reg().SeedDword(key, u"SSIdleDetectionInterval", 5000);
              }),
              nullptr);
    ASSERT_TRUE(started());
  }
  // Lets the idle timer tick until the device has suspended itself (at most `ticks` intervals).
  bool IdleUntilSuspended(int ticks = 4) {
    for (int i = 0; i < ticks && !handset_->suspended(); ++i) {
      scheduler().Advance(sim::Milliseconds(5000));
      scheduler().RunUntilIdle();
    }
    return handset_->suspended();
  }
  std::shared_ptr<sim::usb::Handset> handset_;
};

struct Activity {
  const char* name;
  UCHAR major;
  ULONG ioctl;
  bool wakes;
};

TEST_F(HandsetSuspendTest, IdleHandsetSuspendsAndRequestsThatWakeBringItBack) {
  const Activity cases[] = {
      {"read", IRP_MJ_READ, 0, true},
      {"get baud rate", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_BAUD_RATE, false},
      {"write", IRP_MJ_WRITE, 0, true},
      {"get modem status", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_MODEMSTATUS, false},
      {"open", IRP_MJ_CREATE, 0, true},
  };
  PlugSuspendable();
  // Nothing happens within the first interval.
  scheduler().Advance(sim::Milliseconds(4000));
  scheduler().RunUntilIdle();
  EXPECT_FALSE(handset_->suspended());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!handset_->suspended()) {
      ASSERT_TRUE(IdleUntilSuspended());
    }
    EXPECT_TRUE(port_->idle_pending());
    EXPECT_EQ(ext()->DevicePowerState, PowerDeviceD2);
    auto sent = Send(fdo(), c.major, c.ioctl);
    scheduler().RunUntilIdle();
    ASSERT_TRUE(sent->completed());
    EXPECT_EQ(sent->final_status, STATUS_SUCCESS);
    EXPECT_EQ(handset_->suspended(), !c.wakes);
    EXPECT_EQ(ext()->DevicePowerState, c.wakes ? PowerDeviceD0 : PowerDeviceD2);
    // Woken, the idle request has ended and the cycle is over.
    EXPECT_EQ(port_->idle_pending(), !c.wakes);
    if (c.wakes) {
      EXPECT_EQ(ext()->SsState, 0u);
    }
    if (c.major == IRP_MJ_CREATE) Send(fdo(), IRP_MJ_CLOSE);
  }
  // The timer runs again: idle once more, it suspends once more.
  EXPECT_TRUE(IdleUntilSuspended());
  EXPECT_EQ(ext()->PowerHeldCount, 0);
  Unplug();
  EXPECT_TRUE(ClientDevices().empty());
}

}  // namespace
