// Selective suspend on the simulated handset through the PnP manager and the real hub: the
// framework device suspends itself after the idle interval on the virtual clock, the hub's port
// suspends the handset, and a read, a write or a program's open brings it back (the port completing the
// idle request at D0); a request that does not wake leaves it suspended.
#include <windows.h>
#include <ntddser.h>

#include "platform/kernel/sim/power.h"
#include "platform/win32/sim/system.h"

#include "tests/usbframework/usb_plug.h"

namespace {

class HandsetSuspendTest : public fwtest::UsbFrameworkTest {
 protected:
  void SetUp() override {
    UsbFrameworkTest::SetUp();
    fwtest::descriptor().ConfigureDevice = nullptr;
    fwtest::descriptor().InterfaceDrivers = fwtest::kGenericOnAnySetting;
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
  // From now on the k-th allocation of the framework's own tag fails. Returns the failures
  // injected so far.
  uint64_t FailKth(int k) {
    auto seen = std::make_shared<int>(0);
    pool().FailIf([seen, k](const sim::PoolRequest& r) { return r.tag == ZOLVUSB_POOL_TAG && ++*seen == k; });
    return pool().failures_injected();
  }
  // A program opens the port by the name the framework linked, as it opens a COM port, and
  // closes it again.
  void ProgramOpensAndCloses() {
    machine().Get<sim::win32::System>();
    auto links = Links();
    ASSERT_EQ(links.size(), 1u);
    std::u16string path = u"\\\\.\\" + links[0].first.substr(links[0].first.rfind(u'\\') + 1);
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(CloseHandle(file));
    scheduler().RunUntilIdle();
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
    // An open handle keeps the device awake, so reads and writes reach it as requests without one.
    if (c.major == IRP_MJ_CREATE) {
      ProgramOpensAndCloses();
    } else {
      auto sent = Send(fdo(), c.major, c.ioctl);
      scheduler().RunUntilIdle();
      ASSERT_TRUE(sent->completed());
      EXPECT_EQ(sent->final_status, STATUS_SUCCESS);
    }
    EXPECT_EQ(handset_->suspended(), !c.wakes);
    EXPECT_EQ(ext()->DevicePowerState, c.wakes ? PowerDeviceD0 : PowerDeviceD2);
    // Woken, the idle request has ended and the cycle is over.
    EXPECT_EQ(port_->idle_pending(), !c.wakes);
    if (c.wakes) {
      EXPECT_EQ(ext()->SsState, 0u);
    }
  }
  // The timer runs again: idle once more, it suspends once more.
  EXPECT_TRUE(IdleUntilSuspended());
  EXPECT_EQ(ext()->PowerHeldCount, 0);
  Unplug();
  EXPECT_TRUE(ClientDevices().empty());
}

// Pulled out while suspended: the port ends the idle request and the device goes with nothing left.
TEST_F(HandsetSuspendTest, UnpluggedWhileSuspendedTheDeviceGoesCleanly) {
  PlugSuspendable();
  ASSERT_TRUE(IdleUntilSuspended());
  ASSERT_TRUE(port_->idle_pending());
  Unplug();
  scheduler().RunUntilIdle();
  EXPECT_FALSE(port_->idle_pending());
  EXPECT_TRUE(ClientDevices().empty());
}

// A wake by a request cancels the idle request while asking for D0, whose arrival at the port
// completes the same request: the two race. Under many scheduler seeds the request completes
// once, the device comes back, and it suspends again.
class SeededHandsetSuspendTest : public HandsetSuspendTest, public ::testing::WithParamInterface<int> {
 protected:
  sim::MachineOptions Options() override {
    sim::MachineOptions o;
    o.seed = static_cast<uint64_t>(GetParam());
    return o;
  }
};

TEST_P(SeededHandsetSuspendTest, WakeByARequestRacesTheIdleRequestsCancelAndCompletion) {
  PlugSuspendable();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(IdleUntilSuspended());
    auto sent = Send(fdo(), round % 2 == 0 ? IRP_MJ_READ : IRP_MJ_WRITE);
    scheduler().RunUntilIdle();
    ASSERT_TRUE(sent->completed());
    EXPECT_EQ(sent->completions, 1);
    EXPECT_EQ(sent->final_status, STATUS_SUCCESS);
    EXPECT_FALSE(handset_->suspended());
    EXPECT_FALSE(port_->idle_pending());
    EXPECT_EQ(ext()->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(ext()->PowerHeldCount, 0);
  }
  Unplug();
  EXPECT_TRUE(ClientDevices().empty());
}
INSTANTIATE_TEST_SUITE_P(Seeds, SeededHandsetSuspendTest, ::testing::Range(1, 25));

// The framework's own allocations on the power paths (work records for the idle and resume work,
// the power work, the idle notification's information and the suspend request's context) fail one
// at a time, the k-th of a whole suspend-and-wake cycle for each k: every request still completes,
// nothing is left allocated, and once allocations succeed again the device suspends and wakes.
TEST_F(HandsetSuspendTest, EachFailedAllocationOfASuspendCycleLeavesNothingAndTheDeviceWorks) {
  PlugSuspendable();
  ASSERT_TRUE(IdleUntilSuspended());
  auto first = Send(fdo(), IRP_MJ_READ);
  scheduler().RunUntilIdle();
  ASSERT_FALSE(handset_->suspended());
  first.reset();
  const uint64_t baseline = pool().Outstanding();
  for (int k = 1;; ++k) {
    SCOPED_TRACE("failed allocation " + std::to_string(k));
    ASSERT_LT(k, 64);
    const uint64_t injected = FailKth(k);
    IdleUntilSuspended();
    auto read = Send(fdo(), IRP_MJ_READ);
    scheduler().RunUntilIdle();
    pool().ClearFailures();
    EXPECT_TRUE(read->completed());
    bool hit = pool().failures_injected() != injected;
    // Allocations succeed again: the device idles, suspends, and a read brings it back.
    ASSERT_TRUE(IdleUntilSuspended(6));
    auto again = Send(fdo(), IRP_MJ_READ);
    scheduler().RunUntilIdle();
    EXPECT_EQ(again->final_status, STATUS_SUCCESS);
    EXPECT_FALSE(handset_->suspended());
    EXPECT_EQ(ext()->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(ext()->PowerHeldCount, 0);
    read.reset();
    again.reset();
    EXPECT_EQ(pool().Outstanding(), baseline);
    if (!hit) break;  // the cycle made fewer than k allocations
  }
  Unplug();
  EXPECT_TRUE(ClientDevices().empty());
}

// The same for a system sleep and wake with wait-wake armed: each allocation the system and
// device power paths and the wait-wake path make fails in turn.
TEST_F(HandsetSuspendTest, EachFailedAllocationOfASystemSleepLeavesNothingAndTheDeviceWorks) {
  handset_ = std::make_shared<sim::usb::Handset>();
  ASSERT_NE(Plug(handset_, [this](const std::u16string& key, const std::u16string&) {
              reg().SeedDword(key, u"AllowRemoteWakeup", 1);
            }),
            nullptr);
  ASSERT_TRUE(started());
  sim::PowerManager& pm = machine().Get<sim::PowerManager>();
  ASSERT_EQ(pm.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(pm.Wake(), STATUS_SUCCESS);
  scheduler().RunUntilIdle();
  const uint64_t baseline = pool().Outstanding();
  for (int k = 1;; ++k) {
    SCOPED_TRACE("failed allocation " + std::to_string(k));
    ASSERT_LT(k, 64);
    const uint64_t injected = FailKth(k);
    if (pm.Sleep(PowerSystemSleeping3) == STATUS_SUCCESS) pm.Wake();
    scheduler().RunUntilIdle();
    pool().ClearFailures();
    bool hit = pool().failures_injected() != injected;
    if (pm.system_state() != PowerSystemWorking) {
      EXPECT_EQ(pm.Wake(), STATUS_SUCCESS);
      scheduler().RunUntilIdle();
    }
    // A request for D0 after a failed power-up brings the device back.
    std::unique_ptr<Sent> woken;
    if (ext()->DevicePowerState != PowerDeviceD0) {
      woken = Send(fdo(), IRP_MJ_READ);
      scheduler().RunUntilIdle();
      EXPECT_TRUE(woken->completed());
    }
    ASSERT_EQ(pm.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_NE(ext()->DevicePowerState, PowerDeviceD0);
    ASSERT_EQ(pm.Wake(), STATUS_SUCCESS);
    scheduler().RunUntilIdle();
    EXPECT_EQ(ext()->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(ext()->RequestGate, (ULONG)ZOLVUSB_GATE_ACCEPT);
    EXPECT_EQ(ext()->PowerHeldCount, ext()->WaitWakeArmed ? 1 : 0);
    woken.reset();
    EXPECT_EQ(pool().Outstanding(), baseline);
    if (!hit) break;
  }
  Unplug();
  EXPECT_TRUE(ClientDevices().empty());
}

}  // namespace
