// The port across the device's life: surprise removal against a program's open and against its
// close (in both orders and at the same instant under seeds), sleep and wake with the port open
// and a read in flight, and every allocation failure of AddDevice, start and open reached with
// nothing leaked and the device working once the pool gives again.
#include "tests/serial/serial_fixture.h"

#include <string>
#include <vector>

#include "platform/kernel/io/sim_io.h"
#include "platform/kernel/sim/power.h"

namespace {

using serialtest::SerialTest;

class LifecycleTest : public SerialTest {
 protected:
  size_t ModemDevices() {
    size_t n = 0;
    for (const auto& d : sim::io::Devices()) {
      if (d.name.find(u"ze88mdm") != std::u16string::npos && !d.delete_pending) ++n;
    }
    return n;
  }
  // A loop-back round trip of a few bytes on an open port.
  void RoundTrip(HANDLE file) {
    SetTimeouts(file, 0, 0, 1000);
    const char text[] = "ping";
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(file, text, 4, &n, nullptr));
    char back[4] = {};
    ASSERT_TRUE(ReadFile(file, back, 4, &n, nullptr));
    EXPECT_EQ(std::string(back, n), "ping");
  }
  // Opens on one thread and unplugs on another, `open_ms` and `unplug_ms` from now.
  void OpenAgainstUnplug(DWORD open_ms, DWORD unplug_ms) {
    ASSERT_NE(Plug(), nullptr);
    HANDLE opened = INVALID_HANDLE_VALUE;
    auto* opener = scheduler().CreateApplicationThread("opener", [&] {
      Sleep(open_ms);
      opened = Open();
    });
    auto* unplugger = scheduler().CreateApplicationThread("unplugger", [&] {
      Sleep(unplug_ms);
      usb().Unplug(*port_);
    });
    scheduler().Wait(*opener);
    scheduler().Wait(*unplugger);
    scheduler().RunUntilIdle();
    if (opened != INVALID_HANDLE_VALUE) {
      char c = 0;
      DWORD n = 0;
      EXPECT_FALSE(WriteFile(opened, &c, 1, &n, nullptr));
      EXPECT_TRUE(CloseHandle(opened));
    }
    // The removal that waited for the last close runs on the PnP manager's own time.
    scheduler().Advance(sim::Milliseconds(100));
    EXPECT_EQ(ModemDevices(), 0u);
  }
  // Closes on one thread and unplugs on another.
  void CloseAgainstUnplug(DWORD close_ms, DWORD unplug_ms) {
    ASSERT_NE(Plug(), nullptr);
    HANDLE file = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SetTimeouts(file, 0, 0, 0);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buffer[8];
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(file, buffer, sizeof(buffer), &n, &ov));
    auto* closer = scheduler().CreateApplicationThread("closer", [&] {
      Sleep(close_ms);
      EXPECT_TRUE(CloseHandle(file));
    });
    auto* unplugger = scheduler().CreateApplicationThread("unplugger", [&] {
      Sleep(unplug_ms);
      usb().Unplug(*port_);
    });
    scheduler().Wait(*closer);
    scheduler().Wait(*unplugger);
    scheduler().Advance(sim::Milliseconds(100));
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);  // the read ended
    CloseHandle(ov.hEvent);
    EXPECT_EQ(ModemDevices(), 0u);
  }
};

TEST_F(LifecycleTest, SurpriseRemovalAgainstOpenInBothOrders) {
  OpenAgainstUnplug(10, 40);
  OpenAgainstUnplug(40, 10);
}

TEST_F(LifecycleTest, SurpriseRemovalAgainstCloseInBothOrders) {
  CloseAgainstUnplug(10, 40);
  CloseAgainstUnplug(40, 10);
}

class SeededLifecycleTest : public serialtest::Seeded<LifecycleTest> {};

TEST_P(SeededLifecycleTest, SurpriseRemovalAtTheInstantOfOpenAndOfClose) {
  OpenAgainstUnplug(20, 20);
  CloseAgainstUnplug(20, 20);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededLifecycleTest, ::testing::Range(1, 11));

TEST_F(LifecycleTest, SleepAndWakeWithThePortOpenAndAReadInFlight) {
  ASSERT_NE(Plug(), nullptr);
  file_ = Open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  SetTimeouts(file_, 0, 0, 0);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char buffer[4] = {};
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(file_, buffer, sizeof(buffer), &n, &ov));
  auto& pm = machine().Get<sim::PowerManager>();
  ASSERT_EQ(pm.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(pm.Wake(), STATUS_SUCCESS);
  scheduler().RunUntilIdle();
  // The read either ended with the power-down or is still waiting; after the wake the port
  // moves data again.
  device_->set_echo(false);
  device_->Send({'w', 'a', 'k', 'e'});
  BOOL ok = GetOverlappedResult(file_, &ov, &n, TRUE);
  if (ok) {
    EXPECT_EQ(std::string(buffer, n), "wake");
  } else {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    PurgeComm(file_, PURGE_RXCLEAR);
  }
  CloseHandle(ov.hEvent);
  device_->set_echo(true);
  CloseHandle(file_);
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  RoundTrip(file_);
}

TEST_F(LifecycleTest, DisableIsRefusedWhileOpenAndTheEnabledPortWorksAgain) {
  ASSERT_NE(Plug(), nullptr);
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(NT_SUCCESS(pnp().Disable(devnode_)));  // a handle is open: the removal is vetoed
  RoundTrip(file_);
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  ASSERT_EQ(pnp().Disable(devnode_), STATUS_SUCCESS);
  EXPECT_EQ(ModemDevices(), 0u);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  ASSERT_EQ(pnp().Enable(devnode_), STATUS_SUCCESS);
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  RoundTrip(file_);
}

// The k-th allocation of the library's pool tag fails, for every k that the plug, start and
// first open reach; each failure leaves nothing behind, and the next plug works.
TEST_F(LifecycleTest, EveryAllocationFailureOfAddStartAndOpenLeavesNothing) {
  uint16_t product = 0x0E00;
  for (int k = 1;; ++k) {
    SCOPED_TRACE(k);
    auto seen = std::make_shared<int>(0);
    pool().FailIf([seen, k](const sim::PoolRequest& r) {
      return (r.tag == ZOLVUSB_POOL_TAG || r.tag == ZOLVUSB_MAKE_TAG('I', 'r', 'p', ' ')) && ++*seen == k;
    });
    uint64_t before = pool().failures_injected();
    sim::usb::LoopbackOptions o;
    o.product = product++;
    ASSERT_NE(Plug(o), nullptr);
    HANDLE file = started() ? Open() : INVALID_HANDLE_VALUE;
    bool failed = pool().failures_injected() != before;
    pool().ClearFailures();
    if (file != INVALID_HANDLE_VALUE) {
      RoundTrip(file);
      CloseHandle(file);
    }
    Unplug();
    EXPECT_EQ(ModemDevices(), 0u);
    if (!failed) {
      // Every allocation on the way succeeded: all before it were failed once each.
      EXPECT_GT(k, 10);
      break;
    }
    ASSERT_LT(k, 400);
  }
}

}  // namespace

namespace {

class SuspendTest : public LifecycleTest {
 protected:
  void PlugSuspendable(DWORD heuristics) {
    ASSERT_NE(Plug({}, [heuristics](sim::Registry& r, const std::u16string& driver, const std::u16string&) {
                r.SeedDword(driver, u"EnableSelectiveSuspend", 1);
                r.SeedDword(driver, u"SSIdleDetectionInterval", 5000);
                r.SeedDword(driver, u"EnableSelectiveSuspendHeuristics", heuristics);
              }),
              nullptr);
    ASSERT_TRUE(started());
  }
  bool IdleUntilSuspended(int intervals = 4) {
    for (int i = 0; i < intervals && !device_->suspended(); ++i) scheduler().Advance(sim::Milliseconds(5000));
    return device_->suspended();
  }
};

// With the port's idle test an open port is suspended only after an interval in which no byte
// moved; a write brings the device back and the port works.
TEST_F(SuspendTest, AnOpenPortSuspendsWhenNoByteMovesAndAWriteWakesIt) {
  PlugSuspendable(1);
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  // Traffic in every interval keeps it up.
  for (int i = 0; i < 4; ++i) {
    RoundTrip(file_);
    scheduler().Advance(sim::Milliseconds(2500));
    EXPECT_FALSE(device_->suspended());
  }
  EXPECT_TRUE(IdleUntilSuspended());
  RoundTrip(file_);
  EXPECT_FALSE(device_->suspended());
}

TEST_F(SuspendTest, WithoutThePortsIdleTestAnOpenPortStaysUp) {
  PlugSuspendable(0);
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(IdleUntilSuspended());
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(IdleUntilSuspended());
}

}  // namespace
