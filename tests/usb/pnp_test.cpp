// The handset on the root hub through the PnP manager: its devnode, identifiers, a function
// driver loaded from the install table, surprise removal at unplug, remote wake of a sleeping
// system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/power.h"
#include "platform/kernel/sim/registry.h"
#include "platform/usb/describe.h"
#include "tests/support/pass_through_driver.h"
#include "tests/usb/usb_client.h"

using namespace sim;
using namespace sim::usb;

namespace {

std::vector<UCHAR>& Minors() { return test::PassThroughWatched().minors; }
PDEVICE_OBJECT& TopDevice() { return test::PassThroughWatched().top; }

class UsbPnpTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Minors().clear();
    TopDevice() = nullptr;
    pnp().RegisterDriver(u"usbtestfn2", test::PassThroughDriverEntry);
    pnp().Install({u"USB\\VID_2E88&PID_0A01", u"usbtestfn2", kClassGuidUsb, u"USB", {}});
  }
  PnpManager& pnp() { return machine().Get<PnpManager>(); }
  PowerManager& power() { return machine().Get<PowerManager>(); }
  Bus& bus() { return machine().Get<Bus>(); }
};

TEST_F(UsbPnpTest, HandsetBecomesAStartedDevnodeUnderTheRootHubAndGoesAtUnplug) {
  auto handset = std::make_shared<Handset>();
  Port& port = bus().Plug(handset);
  Devnode* node = bus().DevnodeOf(port);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->parent, bus().hub());
  EXPECT_EQ(node->state, DevnodeState::kStarted);
  EXPECT_EQ(node->device_id, u"USB\\VID_2E88&PID_0A01");
  ASSERT_FALSE(node->hardware_ids.empty());
  EXPECT_EQ(node->hardware_ids[0], u"USB\\VID_2E88&PID_0A01&REV_0100");
  ASSERT_FALSE(node->compatible_ids.empty());
  EXPECT_EQ(node->compatible_ids.back(), u"USB\\COMPOSITE");
  EXPECT_EQ(node->instance_id, u"ZE880000000001");
  EXPECT_EQ(node->description, u"ZE88 Handset");
  EXPECT_EQ(node->capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD2);

  // The function driver's stack reaches the device.
  ASSERT_NE(TopDevice(), nullptr);
  Bytes d = ReadDescriptor(TopDevice(), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18);
  EXPECT_EQ(d, handset->device_descriptor());

  bus().Unplug(port);
  EXPECT_EQ(TopDevice(), nullptr);
  auto& minors = Minors();
  auto surprise = std::find(minors.begin(), minors.end(), IRP_MN_SURPRISE_REMOVAL);
  auto remove = std::find(minors.begin(), minors.end(), IRP_MN_REMOVE_DEVICE);
  ASSERT_NE(surprise, minors.end());
  ASSERT_NE(remove, minors.end());
  EXPECT_LT(surprise, remove);
  EXPECT_EQ(port.pdo(), nullptr);  // the port device is deleted with its devnode
}

// The Enum key of a device that comes back names its driver key: the devnode takes that key
// again instead of a new number, so replugging leaves one driver key however often it happens.
TEST_F(UsbPnpTest, ARepluggedHandsetGetsTheDriverKeyItsEnumKeyNames) {
  auto handset = std::make_shared<Handset>();
  std::u16string class_path =
      std::u16string(kRegistryControl) + u"\\Class\\" + GuidText(kClassGuidUsb);
  std::u16string first;
  size_t keys = 0;  // the root hub has one too
  for (int cycle = 0; cycle < 3; ++cycle) {
    Port& port = bus().Plug(handset);
    Devnode* node = bus().DevnodeOf(port);
    ASSERT_NE(node, nullptr);
    ASSERT_FALSE(node->driver_key.empty());
    if (cycle == 0) {
      first = node->driver_key;
      keys = machine().Get<Registry>().SubkeyNames(class_path).size();
    }
    EXPECT_EQ(node->driver_key, first) << "cycle " << cycle;
    EXPECT_EQ(machine().Get<Registry>().GetString(node->EnumKeyPath(), u"Driver"), first);
    bus().Unplug(port);
  }
  EXPECT_EQ(machine().Get<Registry>().SubkeyNames(class_path).size(), keys);

  // An Enum key that names a key of another class, or nothing sensible, gets a new number.
  Port& port = bus().Plug(handset);
  std::u16string enum_path = bus().DevnodeOf(port)->EnumKeyPath();
  bus().Unplug(port);
  machine().Get<Registry>().SeedString(enum_path, u"Driver", u"{00000000-0000-0000-0000-000000000000}\\0000");
  Port& again = bus().Plug(handset);
  EXPECT_NE(bus().DevnodeOf(again)->driver_key, first);
  EXPECT_EQ(machine().Get<Registry>().SubkeyNames(class_path).size(), keys + 1);
  bus().Unplug(again);
}

// A device new to the machine takes the lowest free number of its class, whatever other keys
// the class key holds.
TEST_F(UsbPnpTest, ANewDeviceTakesTheLowestFreeDriverKeyNumberOfItsClass) {
  Registry& reg = machine().Get<Registry>();
  std::u16string class_path =
      std::u16string(kRegistryControl) + u"\\Class\\" + GuidText(kClassGuidUsb);
  auto plug_new_instance = [&](const char16_t* serial) {
    auto handset = std::make_shared<Handset>();
    handset->SetString(3, serial);
    Port& port = bus().Plug(handset);
    std::u16string key = bus().DevnodeOf(port) != nullptr ? bus().DevnodeOf(port)->driver_key : u"";
    bus().Unplug(port);
    return key;
  };
  // The root hub's and the first handset's keys: 0000 and 0001.
  EXPECT_EQ(plug_new_instance(u"ZE880000000001"), GuidText(kClassGuidUsb) + u"\\0001");
  for (const char16_t* name : {u"000", u"0001x", u"-1", u"Properties", u"0003"}) {
    reg.CreatePath(class_path + u"\\" + name);
  }
  EXPECT_EQ(plug_new_instance(u"ZE880000000002"), GuidText(kClassGuidUsb) + u"\\0002");
  reg.CreatePath(class_path + u"\\0004");
  EXPECT_EQ(plug_new_instance(u"ZE880000000003"), GuidText(kClassGuidUsb) + u"\\0005");
}

// A port that is gone goes with the bus's reference to its model once nothing refers to it and
// later plugs have pushed it out of the few gone ports kept: plug cycles leave a bounded number
// of ports behind, and a model nobody else holds is freed.
TEST_F(UsbPnpTest, UnpluggedPortsAndTheirModelsAreReleased) {
  auto other = std::make_shared<Handset>();
  std::weak_ptr<Handset> model = other;
  Port& first = bus().Plug(other);
  bus().Unplug(first);
  other.reset();
  auto handset = std::make_shared<Handset>();
  std::vector<Port*> recent;
  for (size_t cycle = 0; cycle < 3 * Bus::kKeptGonePorts; ++cycle) {
    if (cycle < Bus::kKeptGonePorts) {
      EXPECT_FALSE(model.expired()) << cycle;
    }
    Port& port = bus().Plug(handset);
    bus().Unplug(port);
    recent.push_back(&port);
  }
  EXPECT_TRUE(model.expired());
  EXPECT_LE(bus().ports().size(), 1u);
  // Every one can still be asked.
  EXPECT_FALSE(first.connected());
  for (Port* port : recent) {
    EXPECT_FALSE(port->connected());
    EXPECT_EQ(port->pdo(), nullptr);
  }
}

TEST_F(UsbPnpTest, DisableRemovesTheStackButKeepsThePortDeviceAndUnconfiguresTheDevice) {
  auto handset = std::make_shared<Handset>();
  Port& port = bus().Plug(handset);
  ASSERT_NE(TopDevice(), nullptr);
  {
    usbtest::Client client(TopDevice(), usbtest::Client::Unattached{});
    ASSERT_EQ(client.SelectConfiguration(), STATUS_SUCCESS);
  }
  EXPECT_EQ(handset->configuration_value(), 1);
  Devnode* node = bus().DevnodeOf(port);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(pnp().Disable(node), STATUS_SUCCESS);
  EXPECT_EQ(TopDevice(), nullptr);
  EXPECT_NE(port.pdo(), nullptr);
  EXPECT_EQ(handset->configuration_value(), 0);
  EXPECT_EQ(pnp().Enable(node), STATUS_SUCCESS);
  ASSERT_NE(TopDevice(), nullptr);
  EXPECT_EQ(ReadDescriptor(TopDevice(), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18).size(), 18u);
}

TEST_F(UsbPnpTest, CyclePortGivesANewDevnodeForTheSameDevice) {
  auto handset = std::make_shared<Handset>();
  Port& port = bus().Plug(handset);
  ASSERT_NE(TopDevice(), nullptr);
  usbtest::Client probe(TopDevice(), usbtest::Client::Unattached{});
  EXPECT_EQ(probe.Internal(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr), STATUS_SUCCESS);
  probe.Detach();
  scheduler().Advance(Milliseconds(200));
  pnp().WaitIdle();
  ASSERT_NE(port.successor(), nullptr);
  Devnode* node = bus().DevnodeOf(*port.successor());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->state, DevnodeState::kStarted);
  EXPECT_EQ(port.pdo(), nullptr);
}

TEST_F(UsbPnpTest, RemoteWakeCompletesWaitWakeAndWakesTheSleepingSystem) {
  auto handset = std::make_shared<Handset>();
  Port& port = bus().Plug(handset);
  ASSERT_NE(TopDevice(), nullptr);
  usbtest::Client client(TopDevice(), usbtest::Client::Unattached{});
  POWER_STATE s3;
  s3.SystemState = PowerSystemSleeping3;
  auto wake = client.StartPower(IRP_MN_WAIT_WAKE, SystemPowerState, s3);
  EXPECT_TRUE(port.wait_wake_pending());
  POWER_STATE d2;
  d2.DeviceState = PowerDeviceD2;
  auto down = client.StartPower(IRP_MN_SET_POWER, DevicePowerState, d2);
  EXPECT_EQ(client.Wait(*down), STATUS_SUCCESS);
  client.Free(*down);
  EXPECT_EQ(power().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(power().system_state(), PowerSystemSleeping3);
  EXPECT_TRUE(handset->SignalRemoteWake());
  EXPECT_EQ(client.Wait(*wake), STATUS_SUCCESS);
  client.Free(*wake);
  pnp().WaitIdle();
  scheduler().Advance(Milliseconds(10));
  EXPECT_EQ(power().system_state(), PowerSystemWorking);
  client.Detach();
}

}  // namespace

namespace {

// A device that drops off in a bus event (DISPATCH_LEVEL) is reported by the hub's worker: the
// PnP manager removes its stack and the port device, and no routine runs above its IRQL.
class UsbDropOffTest : public UsbPnpTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UsbDropOffTest, ADeviceDroppingOffInABusEventIsRemovedFromTheHubsWorker) {
  bool fault_on_transfer = GetParam();
  auto handset = std::make_shared<Handset>();
  Port& port = bus().Plug(handset);
  ASSERT_NE(TopDevice(), nullptr);
  usbtest::Client client(TopDevice(), usbtest::Client::Unattached{});
  ASSERT_EQ(client.SelectConfiguration(), STATUS_SUCCESS);
  ASSERT_EQ(client.SelectInterface(handset::kModemData, 1), STATUS_SUCCESS);
  Bytes buffer(64);
  PURB urb = client.BulkUrb(handset::kModemIn, buffer.data(), 64, USBD_SHORT_TRANSFER_OK);
  if (fault_on_transfer) {
    handset->InjectFault({FaultMatch::On::In, handset::kModemIn}, Fault::Disconnect());
  } else {
    scheduler().ScheduleAfter(Milliseconds(5), [&handset] { handset->Unplug(); });
  }
  auto pending = client.Start(urb);
  EXPECT_EQ(client.Wait(*pending), STATUS_DEVICE_NOT_CONNECTED);
  client.Free(*pending);
  client.Detach();
  EXPECT_FALSE(port.connected());
  // The hub's worker tells the PnP manager as soon as the test thread lets it run.
  scheduler().Advance(Milliseconds(1));
  pnp().WaitIdle();
  EXPECT_EQ(TopDevice(), nullptr);
  EXPECT_EQ(port.pdo(), nullptr);
  auto& minors = Minors();
  EXPECT_NE(std::find(minors.begin(), minors.end(), IRP_MN_SURPRISE_REMOVAL), minors.end());
  EXPECT_NE(std::find(minors.begin(), minors.end(), IRP_MN_REMOVE_DEVICE), minors.end());
}

INSTANTIATE_TEST_SUITE_P(Ways, UsbDropOffTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FaultOnABulkTransfer" : "UnpluggedInABusEvent"; });

}  // namespace
