// The power manager as drivers see it: system sleep and wake down and up the tree with the
// device IRPs a power policy owner asks for, a veto answered by S0, failing requests, wait-wake
// ended by remote wake or by cancel (and the race of the two), one power IRP at a time per
// device.
#include <algorithm>

#include "tests/pnp/pnp_fixture.h"

using pnptest::Lines;
using Strings = std::vector<std::string>;

TEST_F(PnpTest, SleepGoesDownChildrenFirstAndWakeComesUpParentsFirst) {
  PlugBus();
  pnptest::log.clear();
  ASSERT_EQ(power().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(power().system_state(), PowerSystemSleeping3);
  // The whole tree is asked before the first device is set, children first both times. Each
  // child's S3 is followed by its D3 before the next child's turn.
  EXPECT_EQ(Lines({"QUERY_POWER", "SET_POWER"}),
            (Strings{"child0 QUERY_POWER S3", "pdo0 QUERY_POWER S3", "child1 QUERY_POWER S3", "pdo1 QUERY_POWER S3",
                     "bus QUERY_POWER S3",
                     // The function driver owns its device's power policy: its own D-IRP follows.
                     "child0 SET_POWER S3", "pdo0 SET_POWER S3", "child0 SET_POWER D3", "pdo0 SET_POWER D3",
                     "child1 SET_POWER S3", "pdo1 SET_POWER S3", "child1 SET_POWER D3", "pdo1 SET_POWER D3",
                     "bus SET_POWER S3"}));
  EXPECT_EQ(power().device_state(Child(0)->pdo), PowerDeviceD3);

  pnptest::log.clear();
  ASSERT_EQ(power().Wake(), STATUS_SUCCESS);
  EXPECT_EQ(power().system_state(), PowerSystemWorking);
  // Waking is the exact reverse order, so child 1 comes before child 0. No query is sent, since a
  // wake can't be refused.
  EXPECT_EQ(Lines({"QUERY_POWER", "SET_POWER"}),
            (Strings{"bus SET_POWER S0", "child1 SET_POWER S0", "pdo1 SET_POWER S0", "child1 SET_POWER D0",
                     "pdo1 SET_POWER D0", "child0 SET_POWER S0", "pdo0 SET_POWER S0", "child0 SET_POWER D0",
                     "pdo0 SET_POWER D0"}));
  EXPECT_EQ(power().device_state(Child(0)->pdo), PowerDeviceD0);
}

TEST_F(PnpTest, AVetoedSleepIsAnsweredWithWorkingToEveryDevice) {
  PlugBus();
  pnptest::log.clear();
  pnptest::control.fail_query_power["child1"] = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(power().Sleep(PowerSystemSleeping1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(power().system_state(), PowerSystemWorking);
  // Child 1 refuses, so neither its PDO nor the bus is ever asked. S0 still goes to every device,
  // even those, in the order of a wake. "SET_POWER S" picks out system requests only and leaves
  // the drivers' own D0 requests out.
  EXPECT_EQ(Lines({"QUERY_POWER", "SET_POWER S"}),
            (Strings{"child0 QUERY_POWER S1", "pdo0 QUERY_POWER S1", "child1 QUERY_POWER S1", "bus SET_POWER S0",
                     "child1 SET_POWER S0", "pdo1 SET_POWER S0", "child0 SET_POWER S0", "pdo0 SET_POWER S0"}));
}

TEST_F(PnpTest, ShutdownSetsS5WithoutAQuery) {
  PlugBus();
  pnptest::log.clear();
  ASSERT_EQ(power().ShutDownSystem(), STATUS_SUCCESS);
  EXPECT_EQ(power().system_state(), PowerSystemShutdown);
  Strings lines = Lines({"QUERY_POWER", "SET_POWER S"});
  // Queries are picked out as well, so finding a SET_POWER in front shows that none came first.
  // The bus closes the list, as in any descent.
  EXPECT_EQ(lines.front(), "child0 SET_POWER S5");
  EXPECT_EQ(lines.back(), "bus SET_POWER S5");
}

TEST_F(PnpTest, AFailedPowerRequestMakesNoIrpAndNoCallback) {
  PlugBus();
  pnptest::log.clear();
  // Fails the next one SET_POWER request only. Child 0 goes to sleep first, so its D3 request is
  // the one that fails, and child 1's is served as usual.
  power().FailRequests(STATUS_INSUFFICIENT_RESOURCES, 1, IRP_MN_SET_POWER);
  // The system still goes to sleep: a device that couldn't get its own power request doesn't stop
  // the others.
  ASSERT_EQ(power().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  // The failure reaches the driver as the return value of its request. No "child0 SET_POWER D3" is
  // logged below, as no IRP was made.
  EXPECT_EQ(pnptest::control.d_irp_status["child0"], STATUS_INSUFFICIENT_RESOURCES);
  Strings lines = Lines({"SET_POWER D"});
  EXPECT_EQ(lines, (Strings{"child1 SET_POWER D3", "pdo1 SET_POWER D3"}));
}

TEST_F(PnpTest, ACodeOneMachineSendsSystemPowerAsLegacyPnpMinors) {
  pnp().set_legacy_code1(true);
  PlugBus();
  pnptest::log.clear();
  ASSERT_EQ(power().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  Strings lines = Lines({"LEGACY", "QUERY_POWER", "SET_POWER"});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "child0 LEGACY_QUERY S3");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "child0 LEGACY_SET S3"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "child0 LEGACY_SET D3"), lines.end());
  // "_POWER" occurs in both QUERY_POWER and SET_POWER, so one search rules out every ordinary
  // power request. The legacy lines don't contain it.
  for (const auto& line : lines) EXPECT_EQ(line.find("_POWER"), std::string::npos) << line;
}

TEST_F(PnpTest, WaitWakeIsKeptUntilTheDeviceSignalsRemoteWake) {
  // Set before the device is plugged, since the driver arms its wait-wake while it is being
  // started.
  pnptest::control.request_wait_wake["modem"] = true;
  sim::Devnode* modem = PlugWakeable(u"modem");
  ASSERT_NE(modem, nullptr);
  EXPECT_TRUE(pnptest::control.wait_wake_pointer_seen);  // *Irp was written before dispatch
  EXPECT_FALSE(pnptest::control.wait_wake_done);
  ASSERT_EQ(power().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  // Going to sleep must not end the request; it has to stay pending for as long as the device may
  // wake the system.
  EXPECT_FALSE(pnptest::control.wait_wake_done);
  EXPECT_TRUE(power().SignalRemoteWake(modem));
  pnp().WaitIdle();
  EXPECT_TRUE(pnptest::control.wait_wake_done);
  EXPECT_EQ(pnptest::control.wait_wake_status, STATUS_SUCCESS);
  EXPECT_EQ(power().system_state(), PowerSystemWorking);  // the wake woke the system
  EXPECT_FALSE(power().SignalRemoteWake(modem));           // nothing pending any more
}

TEST_F(PnpTest, WaitWakeCompletesCancelledWhenCancelled) {
  pnptest::control.request_wait_wake["modem"] = true;
  sim::Devnode* modem = PlugWakeable(u"modem");
  ASSERT_NE(pnptest::control.wait_wake_irp, nullptr);
  // TRUE means a cancel routine was there to be called, so the IRP really was waiting. Its
  // completion may come later, hence the run until idle before the result is read.
  EXPECT_TRUE(IoCancelIrp(pnptest::control.wait_wake_irp));
  scheduler().RunUntilIdle();
  EXPECT_TRUE(pnptest::control.wait_wake_done);
  EXPECT_EQ(pnptest::control.wait_wake_status, STATUS_CANCELLED);
  // Nothing is left to complete, so a wake arriving after the cancel is turned away.
  EXPECT_FALSE(power().SignalRemoteWake(modem));
}

TEST_F(PnpTest, WaitWakeEndsOnceWhenCancelAndRemoteWakeMeetInEitherOrder) {
  for (bool cancel_first : {true, false}) {
    SCOPED_TRACE(cancel_first ? "cancel first" : "wake first");
    // Both rounds use the same flags. Without the reset, `wait_wake_done` from the first would
    // make the second pass without a completion.
    pnptest::Reset();
    pnptest::control.request_wait_wake["modem"] = true;
    sim::Devnode* modem = PlugWakeable(u"modem");
    // Copied out, because the driver clears its own pointer when the request ends.
    PIRP irp = pnptest::control.wait_wake_irp;
    ASSERT_NE(irp, nullptr);
    // Whichever comes first decides the status, and the later one must find nothing to do. After a
    // cancel the signal returns false even before the scheduler has run.
    if (cancel_first) {
      IoCancelIrp(irp);
      EXPECT_FALSE(power().SignalRemoteWake(modem));
    } else {
      EXPECT_TRUE(power().SignalRemoteWake(modem));
      // The IRP is gone; the driver's stored pointer was cleared by its callback.
      EXPECT_EQ(pnptest::control.wait_wake_irp, nullptr);
    }
    scheduler().RunUntilIdle();
    EXPECT_TRUE(pnptest::control.wait_wake_done);
    EXPECT_EQ(pnptest::control.wait_wake_status, cancel_first ? STATUS_CANCELLED : STATUS_SUCCESS);
    pnp().Unplug(modem);
  }
}

// What the completion routine saw. The count shows a request completed twice or not at all; the
// status starts as STATUS_PENDING, which neither outcome uses.
struct OwnWake {
  int completions = 0;
  NTSTATUS status = STATUS_PENDING;
};

static NTSTATUS OwnWakeDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* own = static_cast<OwnWake*>(context);
  own->completions++;
  own->status = irp->IoStatus.Status;
  return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP stays the test's until it frees it
}

TEST(PnpRace, WaitWakeCancelAgainstRemoteWakeUnderManySeeds) {
  // Here cancel and wake run on two threads, so each seed may let them meet at another point,
  // which the test with a fixed order can't do.
  sim::test::ForEachSeed(40, [](sim::Machine& machine) {
    pnptest::Reset();
    auto& pnp = machine.Get<sim::PnpManager>();
    auto& power = machine.Get<sim::PowerManager>();
    pnp.RegisterDriver(u"testfn", pnptest::FunctionDriverEntry);
    pnp.Install({u"ROOT\\TESTFN", u"testfn", sim::kClassGuidModem, u"Modem", {}});
    sim::RootDevice device;
    device.device_id = u"ROOT\\TESTFN";
    device.description = u"modem";
    device.capabilities = PnpTest::WakeableCaps();
    sim::Devnode* modem = pnp.Plug(device);
    ASSERT_NE(modem, nullptr);

    // A WAIT_WAKE of the test's own, kept alive by its completion routine, so that cancel may
    // meet the wake at any point.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(modem->pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    // A power IRP starts out as not supported, so a stack in which no driver handles it doesn't
    // report success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = IRP_MN_WAIT_WAKE;
    next->Parameters.WaitWake.PowerState = PowerSystemSleeping3;
    OwnWake own;
    // The three TRUEs ask for the call on success, on error and on cancel. Leaving one out would
    // let that outcome pass uncounted and free the IRP under the test.
    IoSetCompletionRoutine(irp, OwnWakeDone, &own, TRUE, TRUE, TRUE);
    // Must be pending before the threads start; otherwise there would be nothing to race for.
    ASSERT_EQ(IoCallDriver(top, irp), STATUS_PENDING);

    bool woke = false;
    sim::Thread* canceller = machine.scheduler().CreateApplicationThread("cancel", [irp] { IoCancelIrp(irp); });
    sim::Thread* waker = machine.scheduler().CreateApplicationThread("wake", [&] { woke = power.SignalRemoteWake(modem); });
    machine.scheduler().Wait(*canceller);
    machine.scheduler().Wait(*waker);
    machine.scheduler().RunUntilIdle();
    // Exactly one side may complete the IRP, and `woke` tells which: true goes with
    // STATUS_SUCCESS, false with STATUS_CANCELLED.
    EXPECT_EQ(own.completions, 1);
    EXPECT_EQ(own.status, woke ? STATUS_SUCCESS : STATUS_CANCELLED);
    // Freed only after both threads have ended and the system is idle, since either thread may
    // touch the IRP until then.
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    pnp.Unplug(modem);
    pnptest::Reset();
  });
}

// Counted globally because the requests pass a null context. Each test that reads it sets it to 0
// first.
static int device_irps_done = 0;
static VOID CountDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK) { ++device_irps_done; }

TEST_F(PnpTest, ADeviceGetsItsNextPowerIrpOnlyAfterPoStartNextPowerIrp) {
  sim::Devnode* modem = PlugWakeable(u"modem");
  pnptest::log.clear();
  device_irps_done = 0;
  // The driver keeps the D3 IRP and doesn't call PoStartNextPowerIrp until it is released.
  pnptest::control.hold_device_power["modem"] = true;
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  ASSERT_EQ(PoRequestPowerIrp(modem->pdo, IRP_MN_SET_POWER, d3, CountDone, nullptr, nullptr), STATUS_PENDING);
  // Accepted like the first, but queued: it has to wait until the device is done with D3.
  ASSERT_EQ(PoRequestPowerIrp(modem->pdo, IRP_MN_SET_POWER, d0, CountDone, nullptr, nullptr), STATUS_PENDING);
  scheduler().RunUntilIdle();
  EXPECT_EQ(Lines({"SET_POWER"}), Strings{"modem SET_POWER D3"});
  // Cleared before the release; otherwise the driver would hold the D0 request too and only one
  // callback would come.
  pnptest::control.hold_device_power["modem"] = false;
  pnptest::ReleaseHeldPower();
  scheduler().RunUntilIdle();
  EXPECT_EQ(Lines({"SET_POWER"}), (Strings{"modem SET_POWER D3", "modem SET_POWER D0"}));
  EXPECT_EQ(device_irps_done, 2);
  EXPECT_EQ(power().device_state(modem->pdo), PowerDeviceD0);
}

TEST_F(PnpTest, PowerRequestsCheckTheirArguments) {
  sim::Devnode* modem = PlugWakeable(u"modem");
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  // The status tells which argument was wrong: the minor function is the second, the device the
  // first. No IRP is made in either case.
  EXPECT_EQ(PoRequestPowerIrp(modem->pdo, 0x7, d0, CountDone, nullptr, nullptr), STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(PoRequestPowerIrp(nullptr, IRP_MN_SET_POWER, d0, CountDone, nullptr, nullptr), STATUS_INVALID_PARAMETER_1);
}

TEST_F(PnpTest, APowerRequestMadeAtDispatchReachesAPagableDeviceAtPassive) {
  sim::Devnode* modem = PlugWakeable(u"modem");
  pnptest::log.clear();
  device_irps_done = 0;
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // At DISPATCH_LEVEL the request can only be queued. The driver sees it once the IRQL is lowered
  // and the scheduler runs, which is why the log is read after that.
  NTSTATUS status = PoRequestPowerIrp(modem->pdo, IRP_MN_SET_POWER, d3, CountDone, nullptr, nullptr);
  KeLowerIrql(old);
  EXPECT_EQ(status, STATUS_PENDING);
  scheduler().RunUntilIdle();
  EXPECT_EQ(Lines({"SET_POWER"}), Strings{"modem SET_POWER D3"});
  EXPECT_EQ(device_irps_done, 1);
}

TEST_F(PnpTest, RemovalEndsAPendingWaitWakeAndARestartedDeviceCanArmAgain) {
  pnptest::control.request_wait_wake["modem"] = true;
  sim::Devnode* modem = PlugWakeable(u"modem");
  ASSERT_NE(pnptest::control.wait_wake_irp, nullptr);
  ASSERT_EQ(pnp().Disable(modem), STATUS_SUCCESS);
  EXPECT_TRUE(pnptest::control.wait_wake_done);
  // Removal has a status of its own, so the driver can tell it from a cancel or a real wake.
  EXPECT_EQ(pnptest::control.wait_wake_status, STATUS_NO_SUCH_DEVICE);
  // Cleared so that the later check sees the second request's completion, not the first one's.
  pnptest::control.wait_wake_done = false;
  // `request_wait_wake` is still set, so the restarted driver arms again by itself. The signal
  // below returns true only if that new request is pending.
  ASSERT_EQ(pnp().Enable(modem), STATUS_SUCCESS);
  EXPECT_FALSE(pnptest::control.wait_wake_done);
  EXPECT_TRUE(power().SignalRemoteWake(modem));
  scheduler().RunUntilIdle();
  EXPECT_TRUE(pnptest::control.wait_wake_done);
  EXPECT_EQ(pnptest::control.wait_wake_status, STATUS_SUCCESS);
}

TEST_F(PnpTest, EachSleepStateIsQueriedSetAndLeftForWorking) {
  PlugBus();
  for (SYSTEM_POWER_STATE s : {PowerSystemSleeping1, PowerSystemSleeping2, PowerSystemSleeping3, PowerSystemHibernate}) {
    // The enumeration is one ahead of the usual names: PowerSystemSleeping1 is 2 and gives "S1",
    // PowerSystemHibernate is 5 and gives "S4".
    std::string name = "S" + std::to_string(static_cast<int>(s) - 1);
    SCOPED_TRACE(name);
    pnptest::log.clear();
    ASSERT_EQ(power().Sleep(s), STATUS_SUCCESS);
    EXPECT_EQ(power().system_state(), s);
    EXPECT_EQ(power().Sleep(s), STATUS_INVALID_DEVICE_STATE);  // already asleep
    Strings lines = Lines({"QUERY_POWER S", "SET_POWER S"});
    // Five stack entries (two children with their PDOs, and the bus) each log one query and one
    // set, 10 lines. The rejected second Sleep must add none. The log is read before Wake, whose
    // S0 lines would break both checks.
    EXPECT_EQ(lines.size(), 10u);
    for (const auto& line : lines) EXPECT_EQ(line.substr(line.size() - 2), name) << line;
    ASSERT_EQ(power().Wake(), STATUS_SUCCESS);
    EXPECT_EQ(power().system_state(), PowerSystemWorking);
  }
  // S5 isn't a sleep state to come back from; it is reached through ShutDownSystem alone.
  EXPECT_EQ(power().Sleep(PowerSystemShutdown), STATUS_INVALID_PARAMETER);
}
