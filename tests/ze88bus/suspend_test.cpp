// Composite selective suspend through the PnP and power managers on the virtual clock: the
// test function driver on the handset's children asks to idle as a function driver would, and
// the handset suspends only when every running child has parked its idle request and the
// back-off of a child still to start has run out; it comes back on a child's activity or the
// handset's remote wake.
#include "platform/kernel/sim/power.h"
#include "tests/ze88bus/bus_fixture.h"

namespace bustest {
namespace {

constexpr const char16_t* kModemId = u"USB\\Vid_2e88&Pid_0a01&Mi_00";

class SuspendTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    driver_values = {DriverKeyValue::Dword(u"", u"EnableSelectiveSuspend", 1),
                     DriverKeyValue::Dword(u"", u"SSIdleDetectionInterval", 5000),
                     DriverKeyValue::Dword(u"", u"AllowRemoteWakeup", 1)};
  }
  // One idle-timer period of the bus device, and what it set off.
  void Tick() {
    scheduler().Advance(sim::Milliseconds(5000));
    scheduler().RunUntilIdle();
  }
  PZOLVUSB_DEVICE_EXTENSION Bus(const Plugged& p) { return ZOLVUSB_Extension(Fdo(p)); }
  void ExpectNothingLeft() {
    EXPECT_EQ(pool().Stats(ZOLVUSB_POOL_TAG).outstanding, 0u);
  }
};

const std::vector<std::u16string> kAllChildren = {kModemId, u"USB\\Vid_2e88&Pid_0a01&Mi_02&Link_00&Mode_01&Os_NT",
                                                  u"USB\\Vid_2e88&Pid_0a01&Mi_04", u"USB\\Vid_2e88&Pid_0a01&Mi_05"};

// Every child waits for wake and parks its idle request: the handset suspends with every child in
// D2 and one wait-wake of its own armed at the hub; its remote wake brings the handset and every
// child back, each child's wait-wake and idle request completing with success. Twice.
TEST_F(SuspendTest, AFullCycleEndsWithTheHandsetsRemoteWake) {
  InstallTestFunctionDriver(pnp(), kAllChildren);
  Plugged& p = Plug("handset");
  ASSERT_TRUE(Started(p));
  auto fns = TestFunctions(p);
  ASSERT_EQ(fns.size(), 4u) << pnp().Dump();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (TestFunction* fn : fns) EXPECT_EQ(RequestTestWaitWake(fn), STATUS_PENDING);
    scheduler().RunUntilIdle();
    EXPECT_TRUE(p.port->wait_wake_pending());
    for (TestFunction* fn : fns) EXPECT_EQ(SubmitTestIdle(fn), STATUS_PENDING);
    for (int i = 0; i < 4 && !p.handset->suspended(); ++i) Tick();
    ASSERT_TRUE(p.handset->suspended());
    EXPECT_EQ(Bus(p)->DevicePowerState, PowerDeviceD2);
    EXPECT_EQ(p.port->idle_callbacks(), round + 1);
    for (TestFunction* fn : fns) {
      EXPECT_EQ(fn->idle_callbacks, round + 1);
      EXPECT_EQ(power().device_state(fn->pdo), PowerDeviceD2);
      EXPECT_TRUE(fn->idle_pending);
      EXPECT_TRUE(fn->wake_pending);
    }
    EXPECT_TRUE(p.port->wait_wake_pending());
    ASSERT_TRUE(p.handset->SignalRemoteWake());
    scheduler().RunUntilIdle();
    EXPECT_FALSE(p.handset->suspended());
    EXPECT_EQ(Bus(p)->DevicePowerState, PowerDeviceD0);
    for (TestFunction* fn : fns) {
      EXPECT_EQ(fn->wake_status, STATUS_SUCCESS);
      EXPECT_EQ(fn->idle_status, STATUS_SUCCESS);
      EXPECT_EQ(power().device_state(fn->pdo), PowerDeviceD0);
    }
    EXPECT_FALSE(p.port->wait_wake_pending());
  }
  Unplug(p);
  ExpectNothingLeft();
}

}  // namespace
}  // namespace bustest
