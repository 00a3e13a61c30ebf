// Child power through the PnP and power managers: a child's return to D0 is held while the bus
// device is not in D0 and released when it is (or ends with the bus device's failure), and the
// children's wait-wake requests become one wait-wake of the bus device whose completion, the
// handset's remote wake, completes every child's, against a cancel in either order.
#include "tests/ze88bus/bus_fixture.h"

namespace bustest {
namespace {

const std::vector<std::u16string> kChildren = {u"USB\\Vid_2e88&Pid_0a01&Mi_00", u"USB\\Vid_2e88&Pid_0a01&Mi_04",
                                               u"USB\\Vid_2e88&Pid_0a01&Mi_05"};

class ChildPowerTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    RemoveChildDrivers();
    InstallTestFunctionDriver(pnp(), kChildren);
  }
  Plugged& PlugWith(std::vector<DriverKeyValue> values) {
    driver_values = std::move(values);
    Plugged& p = Plug("handset");
    EXPECT_TRUE(Started(p));
    EXPECT_EQ(TestFunctions(p).size(), kChildren.size()) << pnp().Dump();
    return p;
  }
  PZOLVUSB_DEVICE_EXTENSION Bus(const Plugged& p) { return ZOLVUSB_Extension(Fdo(p)); }
  // The wait-wake requests made for the bus device's PDO.
  int BusWaitWakeRequests(const Plugged& p) {
    int n = 0;
    for (const sim::PowerEvent& e : power().events())
      if (e.kind == sim::PowerEvent::kRequest && e.minor == IRP_MN_WAIT_WAKE && e.device == p.port->pdo()) ++n;
    return n;
  }
  // The system is back in S0: by the handset's remote wake, or woken here.
  void BackAwake() {
    pnp().WaitIdle();
    if (power().system_state() != PowerSystemWorking) {
      EXPECT_EQ(power().Wake(), STATUS_SUCCESS);
    }
    scheduler().RunUntilIdle();
  }
};

const DriverKeyValue kRemoteWake = DriverKeyValue::Dword(u"", u"AllowRemoteWakeup", 1);
const DriverKeyValue kHoldChildD0 = DriverKeyValue::Dword(u"", u"EnableCR3840", 1);

// While the system sleeps the bus device is in D2: a child's D0 waits for the bus device's return
// to D0 where the system asks it (version code 7 and above with EnableCR3840), and completes at
// once elsewhere.
TEST_F(ChildPowerTest, AChildsD0IsHeldUntilTheBusDeviceIsInD0) {
  const struct {
    int32_t code;
    bool hold_value;
    bool held;
  } cases[] = {{7, true, true}, {12, true, true}, {6, true, false}, {12, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + (c.hold_value ? " EnableCR3840" : ""));
    SetVersion(c.code);
    Plugged& p = PlugWith({kRemoteWake, DriverKeyValue::Dword(u"", u"EnableCR3840", c.hold_value ? 1 : 0)});
    TestFunction* fn = TestFunctions(p)[0];
    ASSERT_EQ(power().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(Bus(p)->DevicePowerState, PowerDeviceD2);
    RequestTestPower(fn, PowerDeviceD0);
    scheduler().RunUntilIdle();
    EXPECT_EQ(fn->power_completions, c.held ? 0 : 1);
    ASSERT_EQ(power().Wake(), STATUS_SUCCESS);
    scheduler().RunUntilIdle();
    EXPECT_EQ(Bus(p)->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(fn->power_completions, 1);
    EXPECT_EQ(fn->power_status, STATUS_SUCCESS);
    EXPECT_EQ(power().device_state(fn->pdo), PowerDeviceD0);
    Unplug(p);
    ExpectNothingLeft();
  }
}

// The bus device's return to D0 fails: the held D0 of each child ends with that failure, the
// child is recorded in D0 all the same, and the bus device's own request keeps the failure.
TEST_F(ChildPowerTest, AFailedReturnOfTheBusDeviceEndsTheHeldD0sWithItsFailure) {
  SetVersion(12);
  Plugged& p = PlugWith({kRemoteWake, kHoldChildD0});
  auto fns = TestFunctions(p);
  ASSERT_EQ(power().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  for (TestFunction* fn : {fns[0], fns[2]}) RequestTestPower(fn, PowerDeviceD0);
  scheduler().RunUntilIdle();
  EXPECT_EQ(fns[0]->power_completions + fns[2]->power_completions, 0);
  p.port->FailNextPowerUp(STATUS_UNSUCCESSFUL);
  ASSERT_EQ(power().Wake(), STATUS_SUCCESS);
  scheduler().RunUntilIdle();
  EXPECT_NE(Bus(p)->DevicePowerState, PowerDeviceD0);
  for (TestFunction* fn : {fns[0], fns[2]}) {
    EXPECT_EQ(fn->power_completions, 1);
    EXPECT_EQ(fn->power_status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(power().device_state(fn->pdo), PowerDeviceD0);
  }
  EXPECT_EQ(fns[1]->power_completions, 0);
  Unplug(p);
  ExpectNothingLeft();
}

// D2 completes at once, the power manager told of the child's new state.
TEST_F(ChildPowerTest, D2CompletesAtOnce) {
  Plugged& p = PlugWith({kRemoteWake});
  TestFunction* fn = TestFunctions(p)[1];
  RequestTestPower(fn, PowerDeviceD2);
  scheduler().RunUntilIdle();
  EXPECT_EQ(fn->power_completions, 1);
  EXPECT_EQ(fn->power_status, STATUS_SUCCESS);
  EXPECT_EQ(power().device_state(fn->pdo), PowerDeviceD2);
  RequestTestPower(fn, PowerDeviceD0);
  scheduler().RunUntilIdle();
  EXPECT_EQ(power().device_state(fn->pdo), PowerDeviceD0);
  Unplug(p);
  ExpectNothingLeft();
}

// Every child waits for wake: one wait-wake of the bus device is armed at the hub; the handset's
// remote wake while the system sleeps completes it, every child's wait-wake completes with
// success, and the system and handset come back.
TEST_F(ChildPowerTest, TheChildrensWaitWakesBecomeOneOfTheBusDevice) {
  Plugged& p = PlugWith({kRemoteWake});
  auto fns = TestFunctions(p);
  power().ClearEvents();
  for (TestFunction* fn : fns) EXPECT_EQ(RequestTestWaitWake(fn), STATUS_PENDING);
  scheduler().RunUntilIdle();
  EXPECT_EQ(BusWaitWakeRequests(p), 1);
  EXPECT_TRUE(p.port->wait_wake_pending());
  // One per child: a second is refused.
  TestFunction again;
  again.pdo = fns[0]->pdo;
  EXPECT_EQ(RequestTestWaitWake(&again), STATUS_PENDING);
  scheduler().RunUntilIdle();
  EXPECT_EQ(again.wake_status, STATUS_DEVICE_BUSY);

  ASSERT_EQ(power().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_TRUE(p.handset->suspended());
  ASSERT_TRUE(p.handset->SignalRemoteWake());
  scheduler().RunUntilIdle();
  pnp().WaitIdle();
  EXPECT_EQ(power().system_state(), PowerSystemWorking);
  EXPECT_EQ(Bus(p)->DevicePowerState, PowerDeviceD0);
  EXPECT_FALSE(p.handset->suspended());
  for (TestFunction* fn : fns) {
    EXPECT_EQ(fn->wake_completions, 1);
    EXPECT_EQ(fn->wake_status, STATUS_SUCCESS);
  }
  EXPECT_FALSE(p.port->wait_wake_pending());
  Unplug(p);
  ExpectNothingLeft();
}

TEST_F(ChildPowerTest, WaitWakeRefusals) {
  {
    SCOPED_TRACE("wake not enabled");
    Plugged& p = PlugWith({});
    TestFunction* fn = TestFunctions(p)[0];
    RequestTestWaitWake(fn);
    scheduler().RunUntilIdle();
    EXPECT_EQ(fn->wake_status, STATUS_INVALID_PARAMETER);
    Unplug(p);
  }
  Plugged& p = PlugWith({kRemoteWake});
  TestFunction* fn = TestFunctions(p)[0];
  {
    SCOPED_TRACE("deeper than the bus device can wake from");
    RequestTestWaitWake(fn, PowerSystemHibernate);
    scheduler().RunUntilIdle();
    EXPECT_EQ(fn->wake_status, STATUS_INVALID_DEVICE_STATE);
  }
  {
    SCOPED_TRACE("cancelled on its way down, then a new one");
    fn->cancel_wait_wake_on_the_way = true;
    RequestTestWaitWake(fn);
    scheduler().RunUntilIdle();
    EXPECT_EQ(fn->wake_status, STATUS_CANCELLED);
    EXPECT_FALSE(p.port->wait_wake_pending());
    EXPECT_EQ(RequestTestWaitWake(fn), STATUS_PENDING);
    scheduler().RunUntilIdle();
    EXPECT_TRUE(fn->wake_pending);
    EXPECT_TRUE(p.port->wait_wake_pending());
  }
  Unplug(p);
  ExpectNothingLeft();
}

// One child cancels its wait-wake: the bus device's is cancelled too and every other child's
// completes with STATUS_CANCELLED; a remote wake first completes every child's with success and
// the cancel that follows finds nothing. Each child's request completes exactly once.
TEST_F(ChildPowerTest, WaitWakeCancelAgainstRemoteWakeInBothOrders) {
  for (bool cancel_first : {true, false}) {
    SCOPED_TRACE(cancel_first ? "cancel first" : "remote wake first");
    Plugged& p = PlugWith({kRemoteWake});
    auto fns = TestFunctions(p);
    for (TestFunction* fn : fns) RequestTestWaitWake(fn);
    scheduler().RunUntilIdle();
    ASSERT_EQ(power().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    PIRP cancelled = fns[1]->wake_irp;
    if (cancel_first) {
      CancelTestWaitWake(fns[1]);
      scheduler().RunUntilIdle();
      EXPECT_FALSE(p.port->wait_wake_pending());
    } else {
      ASSERT_TRUE(p.handset->SignalRemoteWake());
      scheduler().RunUntilIdle();
      EXPECT_EQ(fns[1]->wake_irp, nullptr);
      (void)cancelled;
    }
    BackAwake();
    for (TestFunction* fn : fns) {
      EXPECT_EQ(fn->wake_completions, 1);
      EXPECT_EQ(fn->wake_status, cancel_first ? STATUS_CANCELLED : STATUS_SUCCESS);
    }
    EXPECT_EQ(Bus(p)->DevicePowerState, PowerDeviceD0);
    Unplug(p);
    ExpectNothingLeft();
  }
}

// The handset is pulled out while a child's handle is open and the bus device is removed first:
// the child's parked wait-wake has ended, and the orphan answers power requests with
// STATUS_DELETE_PENDING until its own removal.
TEST_F(ChildPowerTest, AnOrphansPowerRequestsEndWithDeletePending) {
  pnp().set_remove_parent_first(true);
  Plugged& p = PlugWith({kRemoteWake});
  sim::Devnode* child = Children(p)[0];
  TestFunction* fn = TestFunctionOf(child);
  ASSERT_NE(fn, nullptr);
  PDEVICE_OBJECT held = child->pdo;
  bool open = true;
  pnp().set_open_handle_counter([&](PDEVICE_OBJECT pdo) { return pdo == held && open ? 1 : 0; });
  RequestTestWaitWake(fn);
  scheduler().RunUntilIdle();
  EXPECT_TRUE(fn->wake_pending);
  usb().Unplug(*p.port);
  pnp().WaitIdle();
  p.port = nullptr;
  EXPECT_EQ(fn->wake_completions, 1);
  EXPECT_NE(fn->wake_status, STATUS_SUCCESS);
  RequestTestPower(fn, PowerDeviceD0);
  scheduler().RunUntilIdle();
  EXPECT_EQ(fn->power_status, STATUS_DELETE_PENDING);
  open = false;
  pnp().NotifyHandleClosed(held);
  pnp().WaitIdle();
  pnp().set_open_handle_counter({});
  ExpectNothingLeft();
}

// The same race where the order cannot be forced: a program's thread cancels one child's
// wait-wake while the handset signals remote wake, under many scheduler seeds.
using SeededChildPowerTest = sim::test::Seeded<ChildPowerTest>;

TEST_P(SeededChildPowerTest, WaitWakeCancelRacesRemoteWake) {
  Plugged& p = PlugWith({kRemoteWake});
  auto fns = TestFunctions(p);
  for (TestFunction* fn : fns) RequestTestWaitWake(fn);
  scheduler().RunUntilIdle();
  ASSERT_EQ(power().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  scheduler().CreateThread("cancel", [&] { CancelTestWaitWake(fns[0]); });
  scheduler().CreateThread("wake", [&] { p.handset->SignalRemoteWake(); });
  scheduler().RunUntilIdle();
  BackAwake();
  for (TestFunction* fn : fns) {
    EXPECT_EQ(fn->wake_completions, 1);
    EXPECT_TRUE(fn->wake_status == STATUS_SUCCESS || fn->wake_status == STATUS_CANCELLED) << std::hex
                                                                                           << fn->wake_status;
  }
  // The others share the bus device's outcome; a wake that came first leaves no cancel for any.
  for (size_t i = 2; i < fns.size(); ++i) EXPECT_EQ(fns[i]->wake_status, fns[1]->wake_status);
  if (fns[0]->wake_status == STATUS_SUCCESS) {
    EXPECT_EQ(fns[1]->wake_status, STATUS_SUCCESS);
  }
  EXPECT_EQ(Bus(p)->DevicePowerState, PowerDeviceD0);
  EXPECT_FALSE(p.port->wait_wake_pending());
  Unplug(p);
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededChildPowerTest, ::testing::Range(1, 21));

}  // namespace
}  // namespace bustest
