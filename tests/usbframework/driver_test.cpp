// Driver entry and AddDevice: which wrappers DriverEntry installs for each version code and
// descriptor, the driver context's life from the first device to the last, AddDevice's failures
// with nothing left behind, and the parameter copies it makes.
#include <algorithm>
#include <vector>

#include "tests/usbframework/client_fixture.h"

namespace {

using fwtest::client;
using fwtest::descriptor;

class DriverEntryTest : public fwtest::FrameworkTest {};

// One row: the system version code, which descriptor slots are filled, and the dispatch routines
// expected for the three request types that depend on them.
struct WrapperCase {
  LONG code;
  bool only_legacy_slots;  // fill slots 40 and 45 only (PnP and power)
  PDRIVER_DISPATCH pnp, power, system_control;
};

TEST_F(DriverEntryTest, InstallsWrappersBySlotAndVersionCode) {
  // Code 1 gets the legacy PnP and power wrappers, the other codes the normal ones. System control
  // is wrapped for 2 and 12 but not for 1, 13 or 0, which pins both ends of the range.
  const std::vector<WrapperCase> cases = {
      {1, false, ZOLVUSB_DispatchPnpLegacy, ZOLVUSB_DispatchPowerLegacy, ZOLVUSB_DefaultDispatch},
      {2, false, ZOLVUSB_DispatchPnp, ZOLVUSB_DispatchPower, ZOLVUSB_DispatchSystemControl},
      {12, false, ZOLVUSB_DispatchPnp, ZOLVUSB_DispatchPower, ZOLVUSB_DispatchSystemControl},
      {13, false, ZOLVUSB_DispatchPnp, ZOLVUSB_DispatchPower, ZOLVUSB_DefaultDispatch},
      {0, false, ZOLVUSB_DispatchPnp, ZOLVUSB_DispatchPower, ZOLVUSB_DefaultDispatch},
      // The running code's slot is empty: the default stays, whatever the other slot holds.
      {11, true, ZOLVUSB_DefaultDispatch, ZOLVUSB_DefaultDispatch, ZOLVUSB_DispatchSystemControl},
  };
  for (const WrapperCase& c : cases) {
    // Each round starts from a fresh client and descriptor; the slots emptied in the previous
    // round and its recorded calls would otherwise carry over.
    fwtest::ResetClient();
    // The version must be set before the load, since DriverEntry chooses the wrappers by it.
    sim::Exports::Of(machine()).SetSystemVersion(c.code);
    if (c.only_legacy_slots) {
      descriptor().Pnp = nullptr;
      descriptor().Power = nullptr;
    }
    // An empty slot leaves the default handler in place, which the SET_INFORMATION check below
    // confirms.
    descriptor().SetInformation = nullptr;
    ASSERT_EQ(LoadClient(), STATUS_SUCCESS);
    PDRIVER_DISPATCH* mj = driver_->MajorFunction;
    SCOPED_TRACE("code " + std::to_string(c.code));
    EXPECT_EQ(mj[IRP_MJ_CREATE], ZOLVUSB_DispatchCreate);
    EXPECT_EQ(mj[IRP_MJ_CLOSE], ZOLVUSB_DispatchClose);
    EXPECT_EQ(mj[IRP_MJ_CLEANUP], ZOLVUSB_DispatchCleanup);
    EXPECT_EQ(mj[IRP_MJ_DEVICE_CONTROL], ZOLVUSB_DispatchDeviceControl);
    EXPECT_EQ(mj[IRP_MJ_INTERNAL_DEVICE_CONTROL], ZOLVUSB_DispatchInternalDeviceControl);
    EXPECT_EQ(mj[IRP_MJ_READ], ZOLVUSB_DispatchRead);
    EXPECT_EQ(mj[IRP_MJ_WRITE], ZOLVUSB_DispatchWrite);
    EXPECT_EQ(mj[IRP_MJ_FLUSH_BUFFERS], ZOLVUSB_DispatchFlushBuffers);
    EXPECT_EQ(mj[IRP_MJ_QUERY_INFORMATION], ZOLVUSB_DefaultDispatch);  // slot 43 empty
    EXPECT_EQ(mj[IRP_MJ_SET_INFORMATION], ZOLVUSB_DefaultDispatch);
    EXPECT_EQ(mj[IRP_MJ_PNP], c.pnp);
    EXPECT_EQ(mj[IRP_MJ_POWER], c.power);
    EXPECT_EQ(mj[IRP_MJ_SYSTEM_CONTROL], c.system_control);
    EXPECT_EQ(mj[IRP_MJ_SHUTDOWN], ZOLVUSB_DefaultDispatch);
    EXPECT_EQ(driver_->DriverUnload, ZOLVUSB_DriverUnload);
    // AddDevice is the descriptor's own routine, installed without a wrapper.
    EXPECT_EQ(driver_->DriverExtension->AddDevice, descriptor().AddDevice);
    // Loading runs the client's init hook and nothing more; the driver context is not made until a
    // device is added.
    EXPECT_EQ(client().calls, std::vector<std::string>{"DriverInit"});
    sim::io::UnloadDriver(driver_);
    // Cleared because the driver is gone; a stale pointer would be left for the next round or for
    // the fixture's teardown.
    driver_ = nullptr;
  }
}

TEST_F(DriverEntryTest, VersionFailureAndDriverInitResultAreDriverEntrysResult) {
  // The version query comes before the client's hook: when it fails, its status is returned and
  // DriverInit is not called.
  sim::Exports::Of(machine()).FailSystemVersion(STATUS_NOT_SUPPORTED);
  EXPECT_EQ(LoadClient(), STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(client().calls.empty());
  // Setting the status to success ends the injected failure, so the second load gets as far as
  // DriverInit, whose own error is then the result.
  sim::Exports::Of(machine()).FailSystemVersion(STATUS_SUCCESS);
  client().driver_init = STATUS_DEVICE_CONFIGURATION_ERROR;
  EXPECT_EQ(LoadClient(), STATUS_DEVICE_CONFIGURATION_ERROR);
  driver_ = nullptr;
}

// Keeps the dispatch table as DriverEntry left it, so tests can tell whether AddDevice has swapped
// in the routing stubs and whether the last removal, or a failed Add, has put the old entries
// back.
class AddDeviceTest : public fwtest::FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    ASSERT_EQ(LoadClient(), STATUS_SUCCESS);
    // The copy must be made before any device is added, because the first successful Add replaces
    // the entries.
    for (int i = 0; i < ZOLVUSB_MAJOR_COUNT; ++i) entry_[i] = driver_->MajorFunction[i];
  }
  bool EntriesAsDriverEntrySetThem() const {
    for (int i = 0; i < ZOLVUSB_MAJOR_COUNT; ++i) {
      if (driver_->MajorFunction[i] != entry_[i]) return false;
    }
    return true;
  }
  // True when each entry equals the routing table's entry of the same index, so one stub in the
  // wrong place is enough to fail.
  bool EntriesAreRoutingStubs() const {
    for (int i = 0; i < ZOLVUSB_MAJOR_COUNT; ++i) {
      if (driver_->MajorFunction[i] != ZOLVUSB_RouteTable[i]) return false;
    }
    return true;
  }
  PDRIVER_DISPATCH entry_[ZOLVUSB_MAJOR_COUNT];
};

TEST_F(AddDeviceTest, ContextLivesFromTheFirstDeviceToTheLast) {
  fwtest::Bus& a = NewBus();
  fwtest::Bus& b = NewBus();
  ASSERT_EQ(Add(a), STATUS_SUCCESS);
  EXPECT_TRUE(EntriesAreRoutingStubs());
  ASSERT_EQ(Add(b), STATUS_SUCCESS);
  // Both devices share one context, which counts them.
  EXPECT_EQ(Ext(a)->DriverContext, Ext(b)->DriverContext);
  EXPECT_EQ(Ext(a)->DriverContext->DeviceCount, 2);
  ASSERT_EQ(Start(a), STATUS_SUCCESS);
  ASSERT_EQ(Remove(a), STATUS_SUCCESS);
  // One device is left, so the stubs must stay; putting the old entries back here would cut off
  // device b.
  EXPECT_TRUE(EntriesAreRoutingStubs());
  ASSERT_EQ(Remove(b), STATUS_SUCCESS);
  EXPECT_TRUE(EntriesAsDriverEntrySetThem());
  // StopDevice appears once because b was never started. Each device gets DeviceRemoving before
  // DeviceDeleted, and the context is deleted after the last device.
  EXPECT_EQ(client().calls,
            (std::vector<std::string>{"DriverInit", "DriverContextCreated", "DeviceAdded", "DeviceAdded", "StartDevice",
                                      "StopDevice", "DeviceRemoving", "DeviceDeleted", "DeviceRemoving",
                                      "DeviceDeleted", "DriverContextDeleting"}));
  EXPECT_TRUE(ClientDevices().empty());
  // A later device makes a new context.
  client().calls.clear();
  fwtest::Bus& c = NewBus();
  ASSERT_EQ(Add(c), STATUS_SUCCESS);
  // The driver stays loaded, so DriverInit does not run again; a new context is made for the new
  // first device.
  EXPECT_EQ(client().calls, (std::vector<std::string>{"DriverContextCreated", "DeviceAdded"}));
  EXPECT_TRUE(EntriesAreRoutingStubs());
}

// One way to make AddDevice fail: arrange sets up the failure, status is the result expected from
// Add, and device_added_ran tells whether the client's DeviceAdded hook is reached before the
// failure.
struct FailureCase {
  const char* what;
  std::function<void(fwtest::Client&, fwtest::Bus&, sim::Registry&)> arrange;
  NTSTATUS status;
  bool device_added_ran;
};

TEST_F(AddDeviceTest, FailedFirstDeviceLeavesNothingBehind) {
  const std::vector<FailureCase> cases = {
      {"context hook fails", [](auto& c, auto&, auto&) { c.context_created = STATUS_DEVICE_NOT_READY; },
       STATUS_DEVICE_NOT_READY, false},
      {"parameter of another type",
       [](auto&, auto& b, auto& r) { r.SeedString(b.driver_key, u"Configuration", u"1"); }, STATUS_UNSUCCESSFUL,
       false},
      {"empty binary parameter", [](auto&, auto& b, auto& r) { r.Seed(b.driver_key, u"EnableCR6394", REG_BINARY, {}); },
       STATUS_UNSUCCESSFUL, false},
      {"capability query fails", [](auto&, auto& b, auto&) { b.capabilities_status = STATUS_IO_DEVICE_ERROR; },
       STATUS_IO_DEVICE_ERROR, false},
      {"device hook fails", [](auto& c, auto&, auto&) { c.device_added = STATUS_DEVICE_DATA_ERROR; },
       STATUS_DEVICE_DATA_ERROR, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    client().calls.clear();
    // An earlier row may have made a hook fail, so both results are set back to success before the
    // next failure is arranged.
    client().context_created = STATUS_SUCCESS;
    client().device_added = STATUS_SUCCESS;
    fwtest::Bus& bus = NewBus();
    // Measured after the bus exists, so that the comparison below covers what Add itself allocates
    // and frees.
    uint64_t before = pool().Outstanding();
    auto links = Links();
    c.arrange(client(), bus, reg());
    EXPECT_EQ(Add(bus), c.status);
    EXPECT_EQ(Fdo(bus), nullptr);
    EXPECT_TRUE(ClientDevices().empty());
    EXPECT_EQ(Links(), links);
    // No other device exists, so the failure also ends the context and the entries from
    // DriverEntry must be back.
    EXPECT_TRUE(EntriesAsDriverEntrySetThem());
    EXPECT_EQ(pool().Outstanding(), before);
    bool removing = std::find(client().calls.begin(), client().calls.end(), "DeviceRemoving") != client().calls.end();
    bool deleted = std::find(client().calls.begin(), client().calls.end(), "DeviceDeleted") != client().calls.end();
    // A client whose DeviceAdded ran is told of the removal and deletion even if that hook failed,
    // so it can undo what it did. A client that never saw the device hears of neither.
    EXPECT_EQ(removing, c.device_added_ran);
    EXPECT_EQ(deleted, c.device_added_ran);
  }
}

TEST_F(AddDeviceTest, PoolFailureAtEveryAllocationLeavesNothingBehind) {
  fwtest::Bus& other = NewBus();
  ASSERT_EQ(Add(other), STATUS_SUCCESS);  // a second device also exercises the instance-number writes
  // Round n makes the nth allocation fail. The loop ends with the first round in which nothing was
  // injected, meaning that Add made fewer than n allocations and has succeeded.
  for (uint64_t n = 1;; ++n) {
    // Stops the loop if Add goes on failing or allocating without end.
    ASSERT_LT(n, 200u) << "AddDevice never got through";
    // A fresh bus for each round, so nothing a failed attempt wrote for its device affects the
    // next one.
    fwtest::Bus& bus = NewBus();
    uint64_t before = pool().Outstanding();
    uint64_t injected = pool().failures_injected();
    pool().FailNth(n);
    NTSTATUS status = Add(bus);
    // Cleared before the checks, so that a pending failure cannot hit an allocation made outside
    // Add.
    pool().ClearFailures();
    if (pool().failures_injected() == injected) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      // Two names, parameter block, history ring, removal work item, capability IRP.
      EXPECT_GE(n, 7u);
      break;
    }
    SCOPED_TRACE("allocation " + std::to_string(n));
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_EQ(Fdo(bus), nullptr);
    EXPECT_EQ(pool().Outstanding(), before);
    EXPECT_EQ(ClientDevices().size(), 1u);
    // The first device still holds the context, so a failed second device must not put back the
    // entries from DriverEntry.
    EXPECT_TRUE(EntriesAreRoutingStubs());
  }
}

TEST_F(AddDeviceTest, ParameterCopiesAndClamps) {
  sim::Exports::Of(machine()).SetSystemVersion(5);
  // Registry values to seed, then the extension fields expected from them. The timeout is in units
  // of 100 ns, so a registry value in milliseconds is multiplied by 10000.
  struct Case {
    std::vector<std::pair<std::u16string, ULONG>> values;
    LONGLONG timeout;
    ULONG interval, mode, idle_ms;
  };
  // The timeout is capped at 120000 ms and the interval at 32. A suspend value of 1 is stored as
  // mode 3, while 4 stays 4. An idle time of 999 or 60001 falls back to 5000 and not to the
  // nearest limit; 60000 is accepted. Without selective suspend the idle time is 0.
  const std::vector<Case> cases = {
      {{}, 0, 0, 0, 0},
      {{{u"EnableCUSBDTimeout", 200000}, {u"MinimumIntPipeInterval", 64}}, 120000LL * 10000, 32, 0, 0},
      {{{u"EnableCUSBDTimeout", 800}, {u"EnableSelectiveSuspend", 1}, {u"SSIdleDetectionInterval", 999}},
       800LL * 10000, 0, 3, 5000},
      {{{u"EnableSelectiveSuspend", 4}, {u"SSIdleDetectionInterval", 60001}}, 0, 0, 4, 5000},
      {{{u"EnableSelectiveSuspend", 1}, {u"SSIdleDetectionInterval", 60000}}, 0, 0, 3, 60000},
  };
  for (const Case& c : cases) {
    fwtest::Bus& bus = NewBus();
    for (const auto& [name, value] : c.values) reg().SeedDword(bus.driver_key, name, value);
    ASSERT_EQ(Add(bus), STATUS_SUCCESS);
    PZOLVUSB_DEVICE_EXTENSION ext = Ext(bus);
    EXPECT_EQ(ext->UsbCallTimeout, c.timeout);
    EXPECT_EQ(ext->MinimumInterruptInterval, c.interval);
    EXPECT_EQ(ext->SsConfiguredMode, c.mode);
    EXPECT_EQ(ext->SsIdleIntervalMs, c.idle_ms);
    EXPECT_EQ(ext->HoldMask, ZOLVUSB_DEFAULT_HOLD_MASK);
    // While this flag is set, the I/O manager refuses to open the device, so AddDevice has to
    // clear it before it returns.
    EXPECT_EQ(Fdo(bus)->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_NE(Fdo(bus)->Flags & DO_POWER_PAGABLE, 0u);
    EXPECT_NE(Fdo(bus)->Flags & DO_BUFFERED_IO, 0u);
  }
}

TEST_F(AddDeviceTest, SuspendStateFromTheSleepStates) {
  struct Case {
    DEVICE_POWER_STATE s1, s2, s3, expected;
  };
  // The result is D1 or D2 in each row, even where every sleep state maps to D3. The first and
  // last rows differ in S2 alone: D3 there gives D1, unspecified gives D2.
  const std::vector<Case> cases = {
      {PowerDeviceD1, PowerDeviceD3, PowerDeviceD3, PowerDeviceD1},
      {PowerDeviceD1, PowerDeviceD2, PowerDeviceD3, PowerDeviceD2},
      {PowerDeviceD3, PowerDeviceD3, PowerDeviceD3, PowerDeviceD2},
      {PowerDeviceD0, PowerDeviceD3, PowerDeviceD3, PowerDeviceD2},
      {PowerDeviceD1, PowerDeviceUnspecified, PowerDeviceD3, PowerDeviceD2},
  };
  for (const Case& c : cases) {
    fwtest::Bus& bus = NewBus();
    // Index 0 holds the entry for S1. The states are set before Add, which derives the suspend
    // state from the reported capabilities.
    bus.sleep_states[0] = c.s1;
    bus.sleep_states[1] = c.s2;
    bus.sleep_states[2] = c.s3;
    ASSERT_EQ(Add(bus), STATUS_SUCCESS);
    EXPECT_EQ(Ext(bus)->SuspendDeviceState, c.expected);
  }
}

}  // namespace
