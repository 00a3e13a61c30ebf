// Each wrapper's own rule: power requests before start, the cleanup of a shutdown, the port
// status query that is never held, the legacy system's entries, the version-code tests, and
// removal against a request finishing at the same time under many seeds.
#include <algorithm>
#include <vector>

#include <ntddser.h>

#include "tests/usbframework/client_fixture.h"

namespace {

using fwtest::client;
using fwtest::descriptor;

// The range runs past both ends of the codes in use, so -1, 0 and 13 to 40 must match no mask.
// Families overlap: code 1 is legacy and 9x but lacks system control, while code 4 is in the NT
// family, has system control and takes the interval clamp.
TEST(VersionCode, FamiliesByMask) {
  for (LONG code = -1; code <= 40; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ZOLVUSB_VersionIn(code, ZOLVUSB_VERSION_LEGACY) != 0, code == 1);
    EXPECT_EQ(ZOLVUSB_VersionIn(code, ZOLVUSB_VERSION_9X_FAMILY) != 0, code >= 1 && code <= 3);
    EXPECT_EQ(ZOLVUSB_VersionIn(code, ZOLVUSB_VERSION_NT_FAMILY) != 0, code >= 4 && code <= 12);
    EXPECT_EQ(ZOLVUSB_VersionIn(code, ZOLVUSB_VERSION_SYSTEM_CONTROL) != 0, code >= 2 && code <= 12);
    EXPECT_EQ(ZOLVUSB_VersionIn(code, ZOLVUSB_VERSION_INTERVAL_CLAMP) != 0, code == 4 || code == 5);
  }
}

// A dispatch routine gets no test context, so the count is a global; SetUp clears it to keep one
// test's requests out of the next.
int g_power_handled = 0;
// Counts the requests that get through the wrapper to the client, then lets the default handler
// finish them.
NTSTATUS CountingPowerHandler(PDEVICE_OBJECT device, PIRP irp) {
  g_power_handled++;
  return ZOLVUSB_DefaultPowerHandler(device, irp);
}

class WrapperTest : public fwtest::FrameworkTest {
 protected:
  // The counting handler goes into the descriptor before LoadClient registers the client. The
  // device is added but left unstarted, so each test chooses when, or whether, to start it.
  void SetUp() override {
    FrameworkTest::SetUp();
    g_power_handled = 0;
    descriptor().Power = CountingPowerHandler;
    ASSERT_EQ(LoadClient(), STATUS_SUCCESS);
    bus_ = &NewBus();
    ASSERT_EQ(Add(*bus_), STATUS_SUCCESS);
    fdo_ = Fdo(*bus_);
  }
  std::unique_ptr<Sent> SystemPower(UCHAR minor, SYSTEM_POWER_STATE state) {
    return Send(fdo_, IRP_MJ_POWER, 0, [=](PIO_STACK_LOCATION sp) {
      sp->MinorFunction = minor;
      sp->Parameters.Power.Type = SystemPowerState;
      sp->Parameters.Power.State.SystemState = state;
    });
  }
  fwtest::Bus* bus_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
};

// The same kind of request is sent on both sides of the start. Before it, set and query succeed
// while the count stays 0; after it, one system request raises the count to 2.
TEST_F(WrapperTest, SystemPowerBeforeStartGoesDownUncounted) {
  auto set = SystemPower(IRP_MN_SET_POWER, PowerSystemSleeping3);
  auto query = SystemPower(IRP_MN_QUERY_POWER, PowerSystemSleeping3);
  EXPECT_EQ(set->final_status, STATUS_SUCCESS);
  EXPECT_EQ(query->final_status, STATUS_SUCCESS);
  EXPECT_EQ(g_power_handled, 0);
  ASSERT_EQ(Start(*bus_), STATUS_SUCCESS);
  auto started = SystemPower(IRP_MN_SET_POWER, PowerSystemWorking);
  scheduler().RunUntilIdle();
  EXPECT_EQ(started->final_status, STATUS_SUCCESS);
  EXPECT_EQ(g_power_handled, 2);  // the system request and the device request made for it
  // The handler released what the wrapper counted: removal does not wait.
  EXPECT_EQ(Ext(*bus_)->PowerHeldCount, 0);
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

// SetUp leaves the device unstarted, and the query must still reach the client's handler and
// complete at once.
TEST_F(WrapperTest, PortStatusQueryIsNeverHeld) {
  ULONG port = 0;
  auto sent = Send(fdo_, IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_PORT_STATUS,
                   [&](PIO_STACK_LOCATION sp) { sp->Parameters.Others.Argument1 = &port; });
  EXPECT_EQ(sent->final_status, STATUS_SUCCESS);
  EXPECT_EQ(client().handled, std::vector<UCHAR>{IRP_MJ_INTERNAL_DEVICE_CONTROL});
}

TEST_F(WrapperTest, ShutdownCleanupMovesTheDeviceToS5) {
  ASSERT_EQ(Start(*bus_), STATUS_SUCCESS);
  // This cleanup carries no shutdown value, so the power state has to stay at working; the next
  // one differs only in the 6 at the start of its parameters. Both must still reach the client's
  // handler.
  auto plain = Send(fdo_, IRP_MJ_CLEANUP);
  EXPECT_EQ(Ext(*bus_)->SystemPowerState, PowerSystemWorking);
  auto shutdown = Send(fdo_, IRP_MJ_CLEANUP, 0, [](PIO_STACK_LOCATION sp) {
    *reinterpret_cast<ULONG*>(&sp->Parameters) = 6;
  });
  EXPECT_EQ(shutdown->final_status, STATUS_SUCCESS);
  EXPECT_EQ(Ext(*bus_)->SystemPowerState, PowerSystemShutdown);
  EXPECT_EQ(client().handled, (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLEANUP}));
}

// Follows one device through both removal requests. StopDevice must be called once over the pair,
// by the second, and the device must be deleted once.
TEST_F(WrapperTest, RemoveReachesTheHandlerAfterSurpriseRemoval) {
  ASSERT_EQ(Start(*bus_), STATUS_SUCCESS);
  ASSERT_EQ(Pnp(fdo_, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  // Surprise removal only marks the device gone; the remove stops it.
  EXPECT_EQ(std::count(client().calls.begin(), client().calls.end(), "StopDevice"), 0);
  // Other PnP requests go down past the rejecting gate; the remove deletes the device.
  EXPECT_EQ(Pnp(fdo_, IRP_MN_QUERY_PNP_DEVICE_STATE), STATUS_SUCCESS);
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
  EXPECT_EQ(std::count(client().calls.begin(), client().calls.end(), "StopDevice"), 1);
  EXPECT_TRUE(ClientDevices().empty());
  EXPECT_EQ(std::count(client().calls.begin(), client().calls.end(), "DeviceDeleted"), 1);
}

// Neither the device from SetUp nor the second one is removed first, so the unload itself has to
// delete both and then give up the driver context once.
TEST_F(WrapperTest, UnloadDeletesWhatIsLeft) {
  fwtest::Bus& second = NewBus();
  ASSERT_EQ(Add(second), STATUS_SUCCESS);
  sim::io::UnloadDriver(driver_);
  // The driver object is finished after the unload; clearing the pointer keeps later code from
  // using it.
  driver_ = nullptr;
  EXPECT_TRUE(ClientDevices().empty());
  EXPECT_EQ(std::count(client().calls.begin(), client().calls.end(), "DriverContextDeleting"), 1);
}

// SetUp has loaded the client by now, so this change comes too late to affect the routines already
// found. LegacyTest makes the same change before the load.
TEST_F(WrapperTest, MissingPowerRoutinesAreSkipped) {
  zolvwh_double::config().po_routines_found = false;
  fwtest::Bus& second = NewBus();  // the context already exists: its routines were found
  ASSERT_EQ(Add(second), STATUS_SUCCESS);
  ASSERT_EQ(Remove(second), STATUS_SUCCESS);
}

// It has no SetUp of its own, so a test can change the configuration before it calls LoadClient.
class LegacyTest : public fwtest::FrameworkTest {};

TEST_F(LegacyTest, MissingPowerRoutinesAreSkipped) {
  zolvwh_double::config().po_routines_found = false;
  ASSERT_EQ(LoadClient(), STATUS_SUCCESS);
  fwtest::Bus& bus = NewBus();
  ASSERT_EQ(Add(bus), STATUS_SUCCESS);
  ASSERT_EQ(Start(bus), STATUS_SUCCESS);
  auto power = Send(Fdo(bus), IRP_MJ_POWER, 0, [](PIO_STACK_LOCATION sp) {
    sp->MinorFunction = IRP_MN_SET_POWER;
    sp->Parameters.Power.Type = SystemPowerState;
    sp->Parameters.Power.State.SystemState = PowerSystemWorking;
  });
  // Without PoRequestPowerIrp no device request can follow the system request.
  EXPECT_EQ(power->final_status, STATUS_NOT_IMPLEMENTED);
  ASSERT_EQ(Remove(bus), STATUS_SUCCESS);
}

// Code 1 is the one legacy code and lies outside the system control range of 2 to 12, which is why
// both dispatch entries differ here.
TEST_F(LegacyTest, VersionCodeOneUsesTheLegacyEntriesAndCapabilities) {
  zolvwh_double::config().version_code = 1;
  ASSERT_EQ(LoadClient(), STATUS_SUCCESS);
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_PNP], ZOLVUSB_DispatchPnpLegacy);
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_SYSTEM_CONTROL], ZOLVUSB_DefaultDispatch);
  fwtest::Bus& bus = NewBus();
  ASSERT_EQ(Add(bus), STATUS_SUCCESS);
  EXPECT_EQ(Fdo(bus)->Flags & DO_POWER_PAGABLE, 0u);
  // Just one of the two capability structures is filled in: the legacy one has its size, the other
  // stays at zero.
  EXPECT_EQ(Ext(bus)->CapabilitiesLegacy.Size, 32);
  EXPECT_EQ(Ext(bus)->Capabilities.Size, 0);
  ASSERT_EQ(Start(bus), STATUS_SUCCESS);
  ASSERT_EQ(Remove(bus), STATUS_SUCCESS);
  EXPECT_TRUE(ClientDevices().empty());
}

// Removal while a counted request finishes on another thread: removal always waits for it and
// the device goes exactly once, whichever runs first.
class RemovalRaceTest : public fwtest::SeededFrameworkTest {};

TEST_P(RemovalRaceTest, RemovalAgainstACompletingRequest) {
  ASSERT_EQ(LoadClient(), STATUS_SUCCESS);
  fwtest::Bus& bus = NewBus();
  ASSERT_EQ(Add(bus), STATUS_SUCCESS);
  ASSERT_EQ(Start(bus), STATUS_SUCCESS);
  PDEVICE_OBJECT fdo = Fdo(bus);
  PIRP parked = nullptr;
  // The count is taken before the request is parked, so a removal that starts at any later point
  // finds it. Returning STATUS_PENDING requires the IRP to be marked pending.
  client().handler[IRP_MJ_WRITE] = [&](PDEVICE_OBJECT device, PIRP irp) {
    ZOLVUSB_IoIncrement(ZOLVUSB_Extension(device));
    parked = irp;
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
  };
  auto write = Send(fdo, IRP_MJ_WRITE);
  ASSERT_NE(parked, nullptr);
  bool completed_before_removed = false;
  bool removed = false;
  // The decrement comes last because it is what lets the removal go on. Were it before the flag is
  // recorded, the removal could finish in between and the flag would wrongly read false.
  scheduler().CreateThread("completer", [&] {
    scheduler().Yield();
    fwtest::Complete(parked, STATUS_SUCCESS);
    completed_before_removed = !removed;
    ZOLVUSB_IoDecrement(ZOLVUSB_Extension(fdo));
  });
  scheduler().CreateThread("pnp", [&] { removed = Remove(bus) == STATUS_SUCCESS; });
  // Both threads run within this simulated time. A removal that never stops waiting leaves removed
  // false and fails the check below.
  scheduler().Advance(sim::Milliseconds(200));
  EXPECT_TRUE(removed);
  EXPECT_TRUE(completed_before_removed);
  EXPECT_EQ(write->completions, 1);
  EXPECT_TRUE(ClientDevices().empty());
}

// The end of the range is exclusive, so the seeds are 1 to 30.
INSTANTIATE_TEST_SUITE_P(Seeds, RemovalRaceTest, ::testing::Range(1, 31));

}  // namespace
