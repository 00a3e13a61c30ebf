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
    RemoveChildDrivers();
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
  // Every child waits for wake and idles, the handset suspends, and its remote wake brings
  // everything back; `rounds` times.
  void FullCycles(int rounds);
};

const std::vector<std::u16string> kAllChildren = {kModemId, u"USB\\Vid_2e88&Pid_0a01&Mi_02&Link_00&Mode_01&Os_NT",
                                                  u"USB\\Vid_2e88&Pid_0a01&Mi_04", u"USB\\Vid_2e88&Pid_0a01&Mi_05"};

// Every child waits for wake and parks its idle request: the handset suspends with every child in
// D2 and one wait-wake of its own armed at the hub; its remote wake brings the handset and every
// child back, each child's wait-wake and idle request completing with success. Twice.
TEST_F(SuspendTest, AFullCycleEndsWithTheHandsetsRemoteWake) { FullCycles(2); }

// The same where the hub's threads, the power manager's workers and the idle timer interleave
// by the scheduler's seed.
using SeededSuspendTest = sim::test::Seeded<SuspendTest>;
TEST_P(SeededSuspendTest, AFullCycleEndsWithTheHandsetsRemoteWake) { FullCycles(2); }
INSTANTIATE_TEST_SUITE_P(Seeds, SeededSuspendTest, ::testing::Range(1, 16));

void SuspendTest::FullCycles(int rounds) {
  InstallTestFunctionDriver(pnp(), kAllChildren);
  Plugged& p = Plug("handset");
  ASSERT_TRUE(Started(p));
  auto fns = TestFunctions(p);
  ASSERT_EQ(fns.size(), 4u) << pnp().Dump();
  for (int round = 0; round < rounds; ++round) {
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

// A cycle waits for every running child: with one still awake the handset stays up however long
// the timer runs; its idle request, the last, lets the handset suspend.
TEST_F(SuspendTest, TheHandsetSuspendsOnlyWhenEveryRunningChildIsIdle) {
  InstallTestFunctionDriver(pnp(), kAllChildren);
  Plugged& p = Plug("handset");
  auto fns = TestFunctions(p);
  ASSERT_EQ(fns.size(), 4u);
  for (size_t i = 0; i + 1 < fns.size(); ++i) EXPECT_EQ(SubmitTestIdle(fns[i]), STATUS_PENDING);
  for (int i = 0; i < 8; ++i) Tick();
  EXPECT_FALSE(p.handset->suspended());
  EXPECT_EQ(p.port->idle_callbacks(), 0);
  EXPECT_FALSE(p.port->idle_pending());
  for (TestFunction* fn : fns) EXPECT_EQ(fn->idle_callbacks, 0);
  EXPECT_EQ(SubmitTestIdle(fns.back()), STATUS_PENDING);
  for (int i = 0; i < 2 && !p.handset->suspended(); ++i) Tick();
  EXPECT_TRUE(p.handset->suspended());
  Unplug(p);
  ExpectNothingLeft();
}

// A child whose function driver does not power it down in its callback ends the cycle: every
// child whose callback ran is told it was cancelled and comes back, and the handset stays up.
// Once it powers down too, the next cycle suspends the handset.
TEST_F(SuspendTest, AChildsCallbackRefusingEndsTheCycle) {
  InstallTestFunctionDriver(pnp(), kAllChildren);
  Plugged& p = Plug("handset");
  auto fns = TestFunctions(p);
  ASSERT_EQ(fns.size(), 4u);
  fns[2]->refuse_idle = true;
  for (TestFunction* fn : fns) SubmitTestIdle(fn);
  for (int i = 0; i < 3 && p.port->idle_callbacks() == 0; ++i) Tick();
  ASSERT_EQ(p.port->idle_callbacks(), 1);
  EXPECT_FALSE(p.handset->suspended());
  EXPECT_EQ(Bus(p)->DevicePowerState, PowerDeviceD0);
  EXPECT_FALSE(p.port->idle_pending());
  for (TestFunction* fn : fns) {
    EXPECT_EQ(fn->idle_callbacks, 1);
    EXPECT_EQ(fn->idle_completions, 1);
    EXPECT_EQ(fn->idle_status, STATUS_CANCELLED);
    EXPECT_EQ(power().device_state(fn->pdo), PowerDeviceD0);
  }
  fns[2]->refuse_idle = false;
  for (TestFunction* fn : fns) EXPECT_EQ(SubmitTestIdle(fn), STATUS_PENDING);
  for (int i = 0; i < 3 && !p.handset->suspended(); ++i) Tick();
  EXPECT_TRUE(p.handset->suspended());
  for (TestFunction* fn : fns) EXPECT_EQ(power().device_state(fn->pdo), PowerDeviceD2);
  Unplug(p);
  ExpectNothingLeft();
}

// A child created but never started (no driver claims the MCPC child) holds the handset up only
// through the back-off: 30000 / 5000 = 6 idle-timer periods from its creation; the running
// children are all the cycle waits for then.
TEST_F(SuspendTest, AChildCreatedButNotStartedHoldsTheHandsetOnlyThroughTheBackOff) {
  InstallTestFunctionDriver(pnp(), {kAllChildren[0], kAllChildren[2], kAllChildren[3]});
  Plugged& p = Plug("handset");
  auto fns = TestFunctions(p);
  ASSERT_EQ(fns.size(), 3u);
  ASSERT_EQ(Children(p).size(), 4u);
  for (TestFunction* fn : fns) EXPECT_EQ(SubmitTestIdle(fn), STATUS_PENDING);
  int periods = 0;
  while (!p.handset->suspended() && periods < 12) {
    Tick();
    ++periods;
  }
  EXPECT_TRUE(p.handset->suspended());
  EXPECT_GE(periods, 5);
  EXPECT_LE(periods, 7);
  for (TestFunction* fn : fns) EXPECT_EQ(power().device_state(fn->pdo), PowerDeviceD2);
  Unplug(p);
  ExpectNothingLeft();
}

// A child disabled (removed, still present) is not among the running children: once the back-off
// its removal added has run out, the others' idle requests suspend the handset.
TEST_F(SuspendTest, ADisabledChildIsNotWaitedFor) {
  InstallTestFunctionDriver(pnp(), kAllChildren);
  Plugged& p = Plug("handset");
  ASSERT_EQ(TestFunctions(p).size(), 4u);
  sim::Devnode* disabled = Children(p)[1];
  ASSERT_EQ(pnp().Disable(disabled), STATUS_SUCCESS);
  auto fns = TestFunctions(p);
  ASSERT_EQ(fns.size(), 3u);
  for (TestFunction* fn : fns) SubmitTestIdle(fn);
  for (int i = 0; i < 16 && !p.handset->suspended(); ++i) Tick();
  EXPECT_TRUE(p.handset->suspended());
  for (TestFunction* fn : fns) EXPECT_EQ(power().device_state(fn->pdo), PowerDeviceD2);
  // Enabled again, it runs and the handset comes back for it.
  ASSERT_EQ(pnp().Enable(disabled), STATUS_SUCCESS);
  scheduler().RunUntilIdle();
  EXPECT_EQ(disabled->state, sim::DevnodeState::kStarted);
  EXPECT_FALSE(p.handset->suspended());
  Unplug(p);
  ExpectNothingLeft();
}

// A child's activity while the handset is suspended: its D0 is held, the bus device is asked for
// D0 on its behalf, and once the handset is back the D0 completes; the other children's idle
// requests complete and they come back too.
TEST_F(SuspendTest, AChildsActivityBringsTheHandsetBack) {
  InstallTestFunctionDriver(pnp(), kAllChildren);
  Plugged& p = Plug("handset");
  auto fns = TestFunctions(p);
  ASSERT_EQ(fns.size(), 4u);
  for (TestFunction* fn : fns) SubmitTestIdle(fn);
  for (int i = 0; i < 3 && !p.handset->suspended(); ++i) Tick();
  ASSERT_TRUE(p.handset->suspended());
  power().ClearEvents();
  RequestTestPower(fns[1], PowerDeviceD0);
  scheduler().RunUntilIdle();
  EXPECT_FALSE(p.handset->suspended());
  EXPECT_EQ(Bus(p)->DevicePowerState, PowerDeviceD0);
  int bus_d0 = 0;
  for (const sim::PowerEvent& e : power().events())
    bus_d0 += e.kind == sim::PowerEvent::kRequest && e.device == p.port->pdo() && e.minor == IRP_MN_SET_POWER &&
              e.state.DeviceState == PowerDeviceD0;
  EXPECT_EQ(bus_d0, 1);
  EXPECT_EQ(fns[1]->power_status, STATUS_SUCCESS);
  for (TestFunction* fn : fns) {
    EXPECT_EQ(fn->idle_completions, 1);
    EXPECT_EQ(fn->idle_status, STATUS_SUCCESS);
    EXPECT_EQ(power().device_state(fn->pdo), PowerDeviceD0);
  }
  EXPECT_FALSE(p.port->idle_pending());
  // The timer runs again: idle once more, the handset suspends once more.
  for (TestFunction* fn : fns) SubmitTestIdle(fn);
  for (int i = 0; i < 3 && !p.handset->suspended(); ++i) Tick();
  EXPECT_TRUE(p.handset->suspended());
  Unplug(p);
  ExpectNothingLeft();
}

// Refused idle requests: a short record, a second request while one is parked, and any request
// when selective suspend is not configured on the bus device. A parked request that is cancelled
// completes as cancelled, and the child can park another.
TEST_F(SuspendTest, RefusedAndCancelledChildIdleRequests) {
  InstallTestFunctionDriver(pnp(), kAllChildren);
  {
    SCOPED_TRACE("not configured");
    std::vector<DriverKeyValue> saved = driver_values;
    driver_values = {DriverKeyValue::Dword(u"", u"EnableSelectiveSuspend", 0)};
    Plugged& p = Plug("handset");
    TestFunction* fn = TestFunctions(p)[0];
    EXPECT_EQ(SubmitTestIdle(fn), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(fn->idle_status, STATUS_INVALID_DEVICE_STATE);
    Unplug(p);
    driver_values = saved;
  }
  Plugged& p = Plug("handset");
  TestFunction* fn = TestFunctions(p)[0];
  fn->idle_input_length = 15;
  EXPECT_EQ(SubmitTestIdle(fn), STATUS_INVALID_PARAMETER);
  fn->idle_input_length = sizeof(USB_IDLE_CALLBACK_INFO);
  EXPECT_EQ(SubmitTestIdle(fn), STATUS_PENDING);
  PIRP first = fn->idle_irp;
  EXPECT_EQ(SubmitTestIdle(fn), STATUS_DEVICE_BUSY);
  EXPECT_EQ(fn->idle_completions, 2);
  fn->idle_irp = first;
  fn->idle_pending = true;
  CancelTestIdle(fn);
  scheduler().RunUntilIdle();
  EXPECT_EQ(fn->idle_completions, 3);
  EXPECT_EQ(fn->idle_status, STATUS_CANCELLED);
  EXPECT_EQ(SubmitTestIdle(fn), STATUS_PENDING);
  Unplug(p);
  ExpectNothingLeft();
}

// The hub refuses the bus device's idle request: for a handset that has gone, every parked child
// request completes with that status and later ones are refused; for a device being removed,
// they complete with STATUS_DELETE_PENDING and no idle request is made again.
TEST_F(SuspendTest, AnIdleRequestRefusedByTheHubEndsCompositeSuspend) {
  InstallTestFunctionDriver(pnp(), kAllChildren);
  for (NTSTATUS refusal : {STATUS_NO_SUCH_DEVICE, STATUS_DELETE_PENDING}) {
    SCOPED_TRACE(refusal);
    Plugged& p = Plug("handset");
    auto fns = TestFunctions(p);
    p.port->FailNextIdle(refusal);
    for (TestFunction* fn : fns) SubmitTestIdle(fn);
    for (int i = 0; i < 3 && fns[0]->idle_completions == 0; ++i) Tick();
    for (TestFunction* fn : fns) {
      EXPECT_EQ(fn->idle_completions, 1);
      EXPECT_EQ(fn->idle_status, refusal) << std::hex << fn->idle_status;
    }
    if (refusal == STATUS_NO_SUCH_DEVICE) {
      EXPECT_EQ(SubmitTestIdle(fns[0]), STATUS_INVALID_DEVICE_STATE);
    } else {
      for (TestFunction* fn : fns) EXPECT_EQ(SubmitTestIdle(fn), STATUS_PENDING);
      for (int i = 0; i < 4; ++i) Tick();
      EXPECT_EQ(p.port->idle_callbacks(), 0);
      EXPECT_FALSE(p.handset->suspended());
    }
    Unplug(p);
    ExpectNothingLeft();
  }
}

// Pulled out while suspended, with every child's idle request and wait-wake parked, in both
// removal orders: every request ends and nothing is left.
TEST_F(SuspendTest, UnpluggedWhileSuspendedInBothRemovalOrders) {
  InstallTestFunctionDriver(pnp(), kAllChildren);
  for (bool parent_first : {false, true}) {
    SCOPED_TRACE(parent_first ? "parent first" : "children first");
    pnp().set_remove_parent_first(parent_first);
    Plugged& p = Plug("handset");
    auto fns = TestFunctions(p);
    ASSERT_EQ(fns.size(), 4u);
    for (TestFunction* fn : fns) {
      RequestTestWaitWake(fn);
      SubmitTestIdle(fn);
    }
    for (int i = 0; i < 3 && !p.handset->suspended(); ++i) Tick();
    ASSERT_TRUE(p.handset->suspended());
    Unplug(p);
    ExpectNothingLeft();
  }
}

// A child cancels its idle request while the hub calls the bus device back and the children
// power down, in whatever order the scheduler's seed gives: the cancelled request completes once
// as cancelled, the cycle ends, every child comes back, and the next cycle suspends the handset.
TEST_P(SeededSuspendTest, AChildsCancelRacesTheHubsCallback) {
  InstallTestFunctionDriver(pnp(), kAllChildren);
  Plugged& p = Plug("handset");
  auto fns = TestFunctions(p);
  ASSERT_EQ(fns.size(), 4u);
  for (TestFunction* fn : fns) SubmitTestIdle(fn);
  scheduler().CreateThread("cancel", [&] {
    LARGE_INTEGER ms = sim::test::Relative(sim::Milliseconds(1));
    for (int i = 0; i < 20000 && !p.port->idle_pending(); ++i) KeDelayExecutionThread(KernelMode, FALSE, &ms);
    CancelTestIdle(fns[1]);
  });
  for (int i = 0; i < 3 && fns[1]->idle_completions == 0; ++i) Tick();
  Tick();
  EXPECT_EQ(fns[1]->idle_completions, 1);
  EXPECT_EQ(fns[1]->idle_status, STATUS_CANCELLED);
  EXPECT_FALSE(p.handset->suspended());
  for (TestFunction* fn : fns) EXPECT_EQ(power().device_state(fn->pdo), PowerDeviceD0);
  // Whatever the others saw, once the cancelling child asks again the handset suspends.
  for (TestFunction* fn : fns)
    if (!fn->idle_pending) SubmitTestIdle(fn);
  for (int i = 0; i < 4 && !p.handset->suspended(); ++i) Tick();
  EXPECT_TRUE(p.handset->suspended());
  Unplug(p);
  ExpectNothingLeft();
}

}  // namespace
}  // namespace bustest
