// Configuration choice and interface binding, driven by the PnP manager over devices on the
// simulated USB bus: the handset end to end, then a table of descriptor sets.
#include <algorithm>

#include "tests/usbframework/usb_plug.h"

namespace {

using sim::usb::Bytes;
namespace desc = sim::usb::desc;
using fwtest::client;
using fwtest::descriptor;

// Each test plugs a model device and lets the PnP manager start the framework on it, then reads
// from the device and from the bound interface driver which configuration and setting were chosen.
// The driver rows call CountingAttach and CountingDetach, which keep their tallies in globals and
// can refuse a given number of attaches to push the framework on to its next candidate. The client
// descriptor and the globals are shared, so a test changes them after SetUp and before Plug.
// Failed starts and unplugging must leave the device unconfigured or the client's device objects
// gone.
NTSTATUS MatchAny(PZOLVUSB_DEVICE_EXTENSION, const ZOLVUSB_INTERFACE_DRIVER_ENTRY*, PZOLVUSB_ALTERNATE_SETTING_NODE) {
  return STATUS_SUCCESS;
}

int g_attach_failures = 0;  // Attach fails this many times, then succeeds
int g_attaches = 0;
int g_detaches = 0;
// Refused calls are counted too: with one failure set, the first call counts 1 and fails, the
// second counts 2 and succeeds.
NTSTATUS CountingAttach(PZOLVUSB_DEVICE_EXTENSION, const ZOLVUSB_INTERFACE_DRIVER_ENTRY*,
                        PZOLVUSB_ALTERNATE_SETTING_NODE) {
  g_attaches++;
  if (g_attach_failures > 0) {
    g_attach_failures--;
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}
VOID CountingDetach(PZOLVUSB_DEVICE_EXTENSION) { g_detaches++; }

// The generic interface driver on any setting.
const ZOLVUSB_INTERFACE_DRIVER_ENTRY kAnyRow[] = {
    {&ZOLVUSB_GenericInterfaceDriver, nullptr, MatchAny, CountingAttach, CountingDetach, {}},
    {},
};
// The generic interface driver by its class rule (class 0, any subclass and protocol).
const ZOLVUSB_INTERFACE_DRIVER_ENTRY kClassRow[] = {
    {&ZOLVUSB_GenericInterfaceDriver, nullptr, nullptr, CountingAttach, CountingDetach, {}},
    {},
};

const GUID kProductGuid = {0x8c1f6ef1, 0x7c3a, 0x4b1e, {0x9d, 0x10, 0x2e, 0x88, 0x00, 0x00, 0x00, 0x01}};
// Differs from kProductGuid in the last byte only, so the two classes can be looked up separately.
const GUID kSecondGuid = {0x8c1f6ef1, 0x7c3a, 0x4b1e, {0x9d, 0x10, 0x2e, 0x88, 0x00, 0x00, 0x00, 0x02}};
const GUID* const kGuids[] = {&kProductGuid, &kSecondGuid};
// The count must match the number of entries in kGuids.
const ZOLVUSB_INTERFACE_GUID_LIST kGuidList = {2, kGuids};
const ZOLVUSB_DESCRIPTOR_EXTENSION kExtension = {ZOLVUSB_EXTENSION_TAG, &kGuidList, nullptr, ZOLVUSB_EXTENSION_END_TAG};

// Runs as the DeviceAdded callback, so the classes named in the descriptor's extension are
// registered while the device is being added.
NTSTATUS RegisteringDeviceAdded(PDEVICE_OBJECT device) { return ZOLVUSB_RegisterDeviceInterfaces(device); }

class BindingTest : public fwtest::UsbFrameworkTest {
 protected:
  // The base class sets up first, and its descriptor is then adjusted for these tests. Clearing
  // the counters here keeps one test's attaches out of the next.
  void SetUp() override {
    UsbFrameworkTest::SetUp();
    g_attach_failures = g_attaches = g_detaches = 0;
    descriptor().ConfigureDevice = nullptr;  // the framework's own configuration choice
    descriptor().InterfaceDrivers = kAnyRow;
  }
  // With no interface driver bound the result stays all zero, so InPipe is null; tests that may
  // meet this check it before following it. Call it before Unplug, since it reads the device's
  // extension.
  ZOLVUSB_INTERFACE_INFO Bound() {
    ZOLVUSB_INTERFACE_INFO info{};
    auto* driver = static_cast<PCZOLVUSB_INTERFACE_DRIVER>(ext()->InterfaceDriver);
    if (driver != nullptr) driver->Query(fdo(), &info);
    return info;
  }
  // Zero after an unplug or a failed start means the framework has deleted its device object.
  size_t ClientCount() const { return ClientDevices().size(); }
};

TEST_F(BindingTest, HandsetEndsBoundAndLeavesNothingBehindWhenUnplugged) {
  // The extension and the callback have to be in place before Plug, because the device is added
  // and started inside that call.
  descriptor().Extension = &kExtension;
  descriptor().DeviceAdded = RegisteringDeviceAdded;
  auto handset = std::make_shared<sim::usb::Handset>();
  ASSERT_NE(Plug(handset), nullptr);
  ASSERT_TRUE(started()) << sim::DevnodeStateName(devnode_->state) << " problem " << devnode_->problem;

  // The modem's comm interface has one endpoint and its data interface's setting 0 none: the
  // generic driver binds setting 1 of the data interface and selects it on the device.
  EXPECT_EQ(handset->configuration_value(), 1);
  EXPECT_EQ(handset->alternate_setting(sim::usb::handset::kModemData), 1);
  ZOLVUSB_INTERFACE_INFO info = Bound();
  EXPECT_EQ(info.InterfaceClass, 0xFFu);
  ASSERT_NE(info.InPipe, nullptr);
  ASSERT_NE(info.OutPipe, nullptr);
  EXPECT_EQ(info.InPipe->EndpointAddress, sim::usb::handset::kModemIn);
  EXPECT_EQ(info.OutPipe->EndpointAddress, sim::usb::handset::kModemOut);
  // A pipe handle exists only once the configuration has been selected, so this goes further than
  // the endpoint addresses, which could come from the descriptor alone.
  EXPECT_NE(info.InPipe->PipeHandle, nullptr);
  EXPECT_EQ(info.InterfaceInformation->InterfaceNumber, sim::usb::handset::kModemData);
  EXPECT_EQ(g_attaches, 1);

  // Both classes are published, in list order, and enabled.
  EXPECT_EQ(pnp().Interfaces(kProductGuid).size(), 1u);
  EXPECT_EQ(pnp().Interfaces(kSecondGuid).size(), 1u);

  Unplug();
  EXPECT_EQ(ClientCount(), 0u);
  // The one successful attach is matched by one detach when the device goes.
  EXPECT_EQ(g_detaches, 1);
  EXPECT_TRUE(pnp().Interfaces(kProductGuid).empty());
  EXPECT_TRUE(pnp().Interfaces(kSecondGuid).empty());
  // Unplugging stops the client once, not once for each step of the removal.
  EXPECT_EQ(std::count(client().calls.begin(), client().calls.end(), "StopDevice"), 1);
}

TEST_F(BindingTest, AttachFailureReleasesTheInterfaceDriverAndTriesTheNextSetting) {
  // Makes the first Attach fail, so the first setting that matches is refused and the search has
  // to go on.
  g_attach_failures = 1;
  auto handset = std::make_shared<sim::usb::Handset>();
  ASSERT_NE(Plug(handset), nullptr);
  ASSERT_TRUE(started());
  // The modem data interface's setting 1 was refused by Attach; the next setting that the
  // generic driver accepts is the MCPC data interface's setting 1.
  EXPECT_EQ(g_attaches, 2);
  EXPECT_EQ(Bound().InPipe->EndpointAddress, sim::usb::handset::kMcpcIn);
  EXPECT_EQ(handset->alternate_setting(sim::usb::handset::kMcpcData), 1);
  // The pool verifier catches the refused binding's context if it leaked.
}

TEST_F(BindingTest, FailedClientStartReleasesAndDetachesTheBinding) {
  // The client's start fails after the interface driver has been attached, so there is a finished
  // binding to undo: one attach and one detach.
  client().start = STATUS_INSUFFICIENT_RESOURCES;
  auto handset = std::make_shared<sim::usb::Handset>();
  ASSERT_NE(Plug(handset), nullptr);
  EXPECT_FALSE(started());
  EXPECT_EQ(devnode_->problem, sim::kProblemFailedStart);
  EXPECT_EQ(g_attaches, 1);
  EXPECT_EQ(g_detaches, 1);
  EXPECT_EQ(handset->configuration_value(), 0);  // unconfigured again
}

// A device with two configurations, each one interface with a bulk pair.
std::shared_ptr<sim::usb::Device> TwoConfigurationsOfOneBulkPair() {
  // Class 0 with a bulk pair is a setting the generic driver accepts, so both configurations could
  // bind.
  Bytes pair = desc::Interface(0, 0, 2, 0, 0, 0);
  desc::Append(pair, desc::Endpoint(0x81, 0x02, 64, 0));
  desc::Append(pair, desc::Endpoint(0x01, 0x02, 64, 0));
  // The two sets differ only in their configuration value, 1 or 2, so the value on the device
  // tells which was taken.
  auto device = fwtest::MakeDevice(2, {desc::Configuration(1, 0x80, 50, 1, pair), desc::Configuration(2, 0x80, 50, 1, pair)});
  return device;
}

// A configuration whose binding fails after its probe selected it leaves its handle behind; the
// next configuration is then selected on the device, not taken as already configured.
TEST_F(BindingTest, NextConfigurationIsSelectedAfterABindingFailedInTheFirst) {
  // The single failure is spent on the only setting of configuration 1; configuration 2 then
  // attaches at the second call.
  g_attach_failures = 1;
  auto device = TwoConfigurationsOfOneBulkPair();
  ASSERT_NE(Plug(device), nullptr);
  ASSERT_TRUE(started());
  EXPECT_EQ(g_attaches, 2);
  EXPECT_EQ(device->configuration_value(), 2);
  // The handle shows that the second configuration really was selected and its pipes opened, not
  // only noted by the framework.
  EXPECT_NE(Bound().InPipe->PipeHandle, nullptr);
}

// A ChooseConfiguration hook that does its own work first and then hands the choice back to
// the framework's walk is entered once, and the walk still moves on to the next configuration.
int g_choose_calls = 0;
// The call back into the framework happens while the hook is still running, so the walk must not
// call the hook again, or it would recurse.
NTSTATUS ChooseThenWalk(PZOLVUSB_DEVICE_EXTENSION ext) {
  g_choose_calls++;
  return ZOLVUSB_SelectConfigurationInTurn(ext->DeviceObject);
}

TEST_F(BindingTest, ChooseHookHandsTheChoiceBackWithoutBeingEnteredAgain) {
  g_choose_calls = 0;
  g_attach_failures = 1;
  descriptor().ChooseConfiguration = ChooseThenWalk;
  auto device = TwoConfigurationsOfOneBulkPair();
  ASSERT_NE(Plug(device), nullptr);
  ASSERT_TRUE(started());
  // The walk went through two configurations, yet the hook ran only for the choice as a whole.
  EXPECT_EQ(g_choose_calls, 1);
  EXPECT_EQ(device->configuration_value(), 2);
  // BindingTest::SetUp does not clear this field, so the test takes its hook out itself.
  descriptor().ChooseConfiguration = nullptr;
}

// ---- a table of descriptor sets ----

Bytes BulkPair(uint8_t number, uint8_t alternate, uint8_t cls = 0) {
  // The endpoints are 0x81 and 0x01 whatever the interface or setting. Alternate settings may
  // share addresses, as only one of them is active at a time.
  Bytes b = desc::Interface(number, alternate, 2, cls, 0, 0);
  desc::Append(b, desc::Endpoint(0x81, 0x02, 64, 0));
  desc::Append(b, desc::Endpoint(0x01, 0x02, 64, 0));
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) desc::Append(out, p);
  return out;
}

// Members after `starts` describe the expected binding and are read only for sets that start, so
// failing rows leave them at their defaults.
struct Case {
  const char* name;
  std::vector<Bytes> configurations;
  // Either kAnyRow, which accepts each setting offered to it, or kClassRow, which leaves the match
  // to the driver's class rule.
  const ZOLVUSB_INTERFACE_DRIVER_ENTRY* rows;
  int configuration_parameter;  // -1: absent
  bool starts;
  uint8_t configuration = 0;  // on the device once started
  int interface = 0;          // bound interface number
  uint8_t alternate = 0;
  uint8_t in_endpoint = 0;
};

// Rows that start come first, then those that must fail. A parameter of 5 with two configurations
// is cut down to the last, giving value 2, while a parameter of 1 picks value 1. Where settings
// appear in the order 0, 2, 1 and setting 0 has no endpoints, setting 1 is bound, because the
// lowest number goes first and not the first in the bytes.
std::vector<Case> Cases() {
  // Used to test the choice of IN pipe, which depends on order. Listed as interrupt IN, bulk IN,
  // bulk OUT, the bulk pipe 0x81 replaces 0x83. Listed as interrupt IN, bulk OUT, bulk IN, the
  // search is complete at the OUT pipe and 0x83 is kept.
  Bytes interrupt_in = desc::Endpoint(0x83, 0x03, 16, 8);
  // In most failing rows the descriptors contradict themselves: an interface counts three
  // endpoints where two follow, an endpoint is 5 bytes long instead of 7, or the interface count
  // differs from the interfaces present. A usable bulk pair does not save such a set. With a
  // zero-length descriptor behind a good pair, the whole configuration is refused and the start
  // fails.
  return {
      {"SecondConfigurationBindsWhenTheFirstMatchesNoRow",
       {desc::Configuration(1, 0x80, 50, 1, BulkPair(0, 0, 0x02)), desc::Configuration(2, 0x80, 50, 1, BulkPair(0, 0))},
       kClassRow, -1, true, 2, 0, 0, 0x81},
      {"ConfigurationParameterBeyondTheCountTakesTheLast",
       {desc::Configuration(1, 0x80, 50, 1, BulkPair(0, 0)), desc::Configuration(2, 0x80, 50, 1, BulkPair(0, 0))},
       kAnyRow, 5, true, 2, 0, 0, 0x81},
      {"ConfigurationParameterNamesTheFirst",
       {desc::Configuration(1, 0x80, 50, 1, BulkPair(0, 0)), desc::Configuration(2, 0x80, 50, 1, BulkPair(0, 0))},
       kAnyRow, 1, true, 1, 0, 0, 0x81},
      {"SettingWithoutEndpointsIsPassedOver",
       {desc::Configuration(1, 0x80, 50, 1, Cat({desc::Interface(0, 0, 0, 0, 0, 0), BulkPair(0, 1)}))},
       kAnyRow, -1, true, 1, 0, 1, 0x81},
      {"SettingsOutOfOrderAreTriedLowestFirst",
       {desc::Configuration(1, 0x80, 50, 1,
                            Cat({desc::Interface(0, 0, 0, 0, 0, 0), BulkPair(0, 2), BulkPair(0, 1)}))},
       kAnyRow, -1, true, 1, 0, 1, 0x81},
      {"BulkInReplacesAnEarlierInterruptIn",
       {desc::Configuration(1, 0x80, 50, 1,
                            Cat({desc::Interface(0, 0, 3, 0, 0, 0), interrupt_in, desc::Endpoint(0x81, 0x02, 64, 0),
                                 desc::Endpoint(0x01, 0x02, 64, 0)}))},
       kAnyRow, -1, true, 1, 0, 0, 0x81},
      {"InterruptInKeptOnceTheOutPipeIsFound",
       {desc::Configuration(1, 0x80, 50, 1,
                            Cat({desc::Interface(0, 0, 3, 0, 0, 0), interrupt_in, desc::Endpoint(0x01, 0x02, 64, 0),
                                 desc::Endpoint(0x81, 0x02, 64, 0)}))},
       kAnyRow, -1, true, 1, 0, 0, 0x83},
      {"InterfaceAssociationAndClassDescriptorsArePassedOver",
       {desc::Configuration(1, 0x80, 50, 2,
                            Cat({Bytes{8, 0x0B, 0, 2, 2, 2, 1, 0}, desc::Interface(0, 0, 1, 2, 2, 1),
                                 Bytes{5, 0x24, 0x00, 0x10, 0x01}, Bytes{5, 0x24, 0x06, 0x00, 0x01}, interrupt_in,
                                 BulkPair(1, 0, 0x0A)}))},
       kAnyRow, -1, true, 1, 1, 0, 0x81},
      {"NoSettingBinds", {desc::Configuration(1, 0x80, 50, 1, desc::Interface(0, 0, 0, 0, 0, 0))}, kAnyRow, -1, false},
      {"EndpointCountTooHigh",
       {desc::Configuration(1, 0x80, 50, 1, Cat({desc::Interface(0, 0, 3, 0, 0, 0), desc::Endpoint(0x81, 2, 64, 0),
                                                 desc::Endpoint(0x01, 2, 64, 0)}))},
       kAnyRow, -1, false},
      {"ShortEndpointCountedByTheInterface",
       {desc::Configuration(1, 0x80, 50, 1, Cat({desc::Interface(0, 0, 2, 0, 0, 0), desc::Endpoint(0x81, 2, 64, 0),
                                                 Bytes{5, 5, 0x01, 2, 64}}))},
       kAnyRow, -1, false},
      {"ZeroLengthDescriptor", {desc::Configuration(1, 0x80, 50, 1, Cat({BulkPair(0, 0), Bytes{0, 0x24}}))}, kAnyRow,
       -1, false},
      {"ShortInterfaceDescriptorAtTheEnd",
       {desc::Configuration(1, 0x80, 50, 1, Cat({desc::Endpoint(0x81, 2, 64, 0), Bytes{4, 4, 0, 0}}))}, kAnyRow, -1,
       false},
      {"DuplicateAlternateSetting",
       {desc::Configuration(1, 0x80, 50, 1, Cat({BulkPair(0, 0), BulkPair(0, 1), BulkPair(0, 1)}))}, kAnyRow, -1,
       false},
      {"MoreInterfacesThanCounted", {desc::Configuration(1, 0x80, 50, 1, Cat({BulkPair(0, 0), BulkPair(1, 0)}))},
       kAnyRow, -1, false},
      {"FewerInterfacesThanCounted", {desc::Configuration(1, 0x80, 50, 2, BulkPair(0, 0))}, kAnyRow, -1, false},
      {"InterfaceWithoutSettingZero", {desc::Configuration(1, 0x80, 50, 1, BulkPair(0, 1))}, kAnyRow, -1, false},
  };
}

// Takes over SetUp and the helpers of BindingTest and runs its one test body once for each row of
// Cases.
class DescriptorSetTest : public BindingTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DescriptorSetTest, ChoosesAndBindsOrFailsTheStartCleanly) {
  const Case& c = GetParam();
  // Replaces the kAnyRow that SetUp put in, and has to happen before Plug starts the device.
  descriptor().InterfaceDrivers = c.rows;
  auto device = fwtest::MakeDevice(static_cast<uint8_t>(c.configurations.size()), c.configurations);
  int parameter = c.configuration_parameter;
  // The callback gets the driver key that the device will use, so the Configuration value is in
  // the registry before the framework looks for it. With -1 nothing is written, which tests the
  // choice without a parameter.
  ASSERT_NE(Plug(device,
                 [this, parameter](const std::u16string& driver_key, const std::u16string&) {
                   if (parameter >= 0) reg().SeedDword(driver_key, u"Configuration", static_cast<uint32_t>(parameter));
                 }),
            nullptr);
  // Asserted, not just expected: the checks below depend on whether the device started.
  ASSERT_EQ(started(), c.starts) << "problem " << devnode_->problem;
  if (!c.starts) {
    EXPECT_EQ(devnode_->problem, sim::kProblemFailedStart);
    // A refused set must leave the device at configuration 0, also when a configuration was
    // selected on the way.
    EXPECT_EQ(device->configuration_value(), 0);
    EXPECT_EQ(ClientCount(), 0u);  // the failed device was removed and deleted
    return;
  }
  EXPECT_EQ(device->configuration_value(), c.configuration);
  // Read from the device itself, so the setting must have been selected there; the bound driver's
  // own view is checked next.
  EXPECT_EQ(device->alternate_setting(static_cast<uint8_t>(c.interface)), c.alternate);
  ZOLVUSB_INTERFACE_INFO info = Bound();
  ASSERT_NE(info.InPipe, nullptr);
  EXPECT_EQ(info.InPipe->EndpointAddress, c.in_endpoint);
  EXPECT_EQ(info.InterfaceInformation->InterfaceNumber, c.interface);
  Unplug();
  EXPECT_EQ(ClientCount(), 0u);
}

// The row's name becomes part of the test name, so it must be unique and made of letters and
// digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Sets, DescriptorSetTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
