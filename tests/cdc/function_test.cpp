// CDC function objects on devices plugged in through the PnP manager: the handset's modem and
// MCPC functions, a table of descriptor sets (malformed ones included) that must bind or fail
// cleanly, the reuse of a kept selection, the filtered configuration copy and the ECM address.
#include "tests/cdc/cdc_fixture.h"

namespace {

using cdctest::Bytes;
using cdctest::CdcAcm;
using cdctest::CdcHeader;
using cdctest::CdcUnion;
using cdctest::CommFunction;
using cdctest::operator+;
namespace desc = sim::usb::desc;
namespace hs = sim::usb::handset;

// Base of the suites here that plug in a device. Its tests check both the objects the driver built
// and the requests the simulated device received.
class FunctionTest : public cdctest::CdcTest {
 protected:
  // Request type 0x00 with request 0x09 is the standard SET_CONFIGURATION. Counting it at the
  // device shows whether a selection really went over the bus or was served from kept state.
  size_t SetConfigurations() const { return device_->Requests(0x00, 0x09).size(); }
};

TEST_F(FunctionTest, HandsetModemBecomesAnAcmFunctionWithItsDataInterface) {
  auto handset = std::make_shared<sim::usb::Handset>();
  ASSERT_TRUE(PlugOn(handset, hs::kModemComm));
  PZOLVCDC_FUNCTION f = function();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->AcmCapabilities, 0x07);
  ASSERT_NE(f->FunctionalDescriptor, nullptr);
  // Byte 2 of a functional descriptor is its subtype, after the length and the descriptor type.
  EXPECT_EQ(reinterpret_cast<PUCHAR>(f->FunctionalDescriptor)[2], ZOLVCDC_SUBTYPE_ACM);
  EXPECT_FALSE(f->McpcEnabled);
  ASSERT_EQ(f->SubordinateCount, 1u);
  EXPECT_EQ(f->Subordinates[0]->InterfaceNumber, hs::kModemData);
  // One selection for the whole configuration; the data interface at its setting 0, which has no
  // endpoints, so the query names the interface and no pipes yet.
  EXPECT_EQ(SetConfigurations(), 1u);
  EXPECT_EQ(handset->configuration_value(), 1);
  ZOLVUSB_INTERFACE_INFO info{};
  EXPECT_EQ(ZOLVCDC_InterfaceDriver.Query(fdo(), &info), STATUS_SUCCESS);
  EXPECT_EQ(info.InterfaceClass, 2u);
  ASSERT_NE(info.InterfaceInformation, nullptr);
  EXPECT_EQ(info.InterfaceInformation->InterfaceNumber, hs::kModemData);
  EXPECT_EQ(info.InPipe, nullptr);
  EXPECT_EQ(info.OutPipe, nullptr);
  // At setting 1 the data interface's bulk pair is the function's pipes.
  ASSERT_EQ(ZOLVUSB_SelectAlternateSetting(fdo(), hs::kModemData, 1), STATUS_SUCCESS);
  // The same `info` is queried again. Both pipes were null after the first query, so non-null
  // values here can only come from this one, made after the switch to setting 1.
  ZOLVCDC_InterfaceDriver.Query(fdo(), &info);
  ASSERT_NE(info.InPipe, nullptr);
  ASSERT_NE(info.OutPipe, nullptr);
  EXPECT_EQ(info.InPipe->EndpointAddress, hs::kModemIn);
  EXPECT_EQ(info.OutPipe->EndpointAddress, hs::kModemOut);
  // The communication interface's interrupt pipe was selected with it.
  ASSERT_NE(f->CommunicationInterface->CurrentSetting, nullptr);
  EXPECT_NE(f->CommunicationInterface->CurrentSetting->InterfaceInformation, nullptr);
  Unplug();
  EXPECT_EQ(ClientDevices().size(), 0u);
}

TEST_F(FunctionTest, HandsetMcpcInterfaceBindsWithTheMcpcTypedModeDescriptor) {
  auto handset = std::make_shared<sim::usb::Handset>();
  ASSERT_TRUE(PlugOn(handset, hs::kMcpcComm));
  PZOLVCDC_FUNCTION f = function();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->McpcEnabled);
  EXPECT_FALSE(f->LinkActive);
  EXPECT_FALSE(f->ModeSelected);
  ASSERT_NE(f->FunctionalDescriptor, nullptr);
  // The type has to be checked along with the subtype, because the subtype alone is ambiguous: the
  // table below carries 0x11 both under type 0x24 (Whcm) and under 0x44 (an MCPC row).
  EXPECT_EQ(f->FunctionalDescriptor->bDescriptorType, ZOLVCDC_MCPC_DESCRIPTOR_TYPE);
  EXPECT_EQ(reinterpret_cast<PUCHAR>(f->FunctionalDescriptor)[2], ZOLVCDC_SUBTYPE_WHCM);
  ASSERT_EQ(f->SubordinateCount, 1u);
  EXPECT_EQ(f->Subordinates[0]->InterfaceNumber, hs::kMcpcData);
}

// One descriptor set each: what the communication interface carries, and whether it binds.
struct DescriptorCase {
  const char* name;
  uint8_t subclass;
  Bytes functional;
  bool binds;
  // Compared only when the set binds; rows that must fail carry 0 as a filler.
  ULONG subordinates;
};

// Each row is placed in communication interface 0 of a device whose one other interface is data
// interface 1. A union naming 1 therefore resolves, while one naming 7 points at nothing.
std::vector<DescriptorCase> DescriptorCases() {
  Bytes nine;
  for (uint8_t i = 1; i <= 9; i++) nine.push_back(i);
  // `Bytes{3, 0x24, n}` is the shortest functional descriptor: length, type, subtype. The
  // malformed rows break one length each: a header of 4 bytes holds only half of the two-byte
  // bcdCDC, a length of 1 cannot cover its own type byte, and a union claiming 40 bytes has 5.
  // Subclasses 0x02 and 0x0B fail without a union, whereas 0x09 and 0x88 bind with no
  // subordinates, even when their union names a missing interface.
  return {
      {"Acm", 0x02, CdcHeader() + CdcAcm() + CdcUnion(0, {1}), true, 1},
      {"BcdCdc0100Passes", 0x02, CdcHeader(0x0100) + CdcAcm() + CdcUnion(0, {1}), true, 1},
      {"BcdCdc00FFFails", 0x02, CdcHeader(0x00FF) + CdcAcm() + CdcUnion(0, {1}), false, 0},
      {"NoHeader", 0x02, CdcAcm() + CdcUnion(0, {1}), false, 0},
      {"HeaderCutBeforeBcdCdc", 0x02, Bytes{4, 0x24, 0x00, 0x10} + CdcAcm() + CdcUnion(0, {1}), false, 0},
      {"AcmWithoutItsDescriptor", 0x02, CdcHeader() + CdcUnion(0, {1}), false, 0},
      {"AcmDescriptorWithoutCapabilities", 0x02, CdcHeader() + Bytes{3, 0x24, 0x02} + CdcUnion(0, {1}), false, 0},
      {"AcmWithoutUnion", 0x02, CdcHeader() + CdcAcm(), false, 0},
      {"AcmUnionOfNoSubordinates", 0x02, CdcHeader() + CdcAcm() + CdcUnion(0, {}), false, 0},
      {"AcmUnionNamingAMissingInterface", 0x02, CdcHeader() + CdcAcm() + CdcUnion(0, {7}), false, 0},
      {"DmmUnionOfNoSubordinates", 0x09, CdcHeader() + Bytes{3, 0x24, 0x14} + CdcUnion(0, {}), true, 0},
      {"DmmWithoutUnion", 0x09, CdcHeader() + Bytes{3, 0x24, 0x14}, true, 0},
      {"DmmUnionNamingAMissingInterface", 0x09, CdcHeader() + Bytes{3, 0x24, 0x14} + CdcUnion(0, {7}), true, 0},
      {"DmmUnionOfNineBindsWithoutSubordinates", 0x09, CdcHeader() + Bytes{3, 0x24, 0x14} + CdcUnion(0, nine), true, 0},
      {"Obex", 0x0B, CdcHeader() + Bytes{3, 0x24, 0x15} + CdcUnion(0, {1}), true, 1},
      {"ObexWithoutUnion", 0x0B, CdcHeader() + Bytes{3, 0x24, 0x15}, false, 0},
      {"Whcm", 0x08, CdcHeader() + Bytes{3, 0x24, 0x11} + CdcUnion(0, {1}), true, 1},
      {"McpcWithAnMdlmDescriptorOnly", 0x88, CdcHeader() + Bytes{3, 0x24, 0x12}, true, 0},
      {"McpcUnionNamingAMissingInterface", 0x88, CdcHeader() + Bytes{4, 0x44, 0x11, 1} + CdcUnion(0, {7}), true, 0},
      {"McpcWithoutModeDescriptors", 0x88, CdcHeader() + CdcUnion(0, {1}), false, 0},
      {"UnknownSubclass", 0x0A, CdcHeader() + CdcUnion(0, {1}), false, 0},
      {"DescriptorOfLengthOne", 0x02, CdcHeader() + Bytes{1, 0x24} + CdcAcm() + CdcUnion(0, {1}), false, 0},
      {"UnionRunningPastTheConfiguration", 0x02, CdcHeader() + CdcAcm() + Bytes{40, 0x24, 0x06, 0, 1}, false, 0},
  };
}

class DescriptorSetTest : public FunctionTest, public ::testing::WithParamInterface<DescriptorCase> {};

// Runs one row through a real plug-in. A refused start must leave the device unconfigured, and on
// both paths no client device may remain at the end.
TEST_P(DescriptorSetTest, BindsOrFailsTheStartCleanly) {
  const DescriptorCase& c = GetParam();
  Bytes body = CommFunction(0, c.subclass, c.functional, 0x81, {1});
  auto device = cdctest::MakeCdcDevice(body, 2);
  bool bound = PlugOn(device, 0);
  ASSERT_EQ(bound, c.binds);
  if (bound) {
    ASSERT_NE(function(), nullptr);
    EXPECT_EQ(function()->SubordinateCount, c.subordinates);
    Unplug();
  } else {
    EXPECT_EQ(device->configuration_value(), 0);
  }
  EXPECT_EQ(ClientDevices().size(), 0u);
}

// The row names become test name suffixes, which googletest requires to be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Sets, DescriptorSetTest, ::testing::ValuesIn(DescriptorCases()),
                         [](const ::testing::TestParamInfo<DescriptorCase>& info) { return std::string(info.param.name); });

TEST_F(FunctionTest, UnionOfNineWithAllPresentKeepsTheFirstEight) {
  Bytes nine;
  for (uint8_t i = 1; i <= 9; i++) nine.push_back(i);
  // The array `nine` serves twice, as the union's list and as the data interfaces present, so
  // every name resolves and only the limit of eight can shorten the result. With communication
  // interface 0 that makes the 10 interfaces passed below.
  Bytes body = CommFunction(0, 0x02, CdcHeader() + CdcAcm() + CdcUnion(0, nine), 0x81, nine);
  ASSERT_TRUE(PlugOn(cdctest::MakeCdcDevice(body, 10), 0));
  ASSERT_EQ(function()->SubordinateCount, 8u);
  // Union order is kept: entry 0 is interface 1 and entry 7 is interface 8, so interface 9 is the
  // one dropped.
  for (ULONG i = 0; i < 8; i++) EXPECT_EQ(function()->Subordinates[i]->InterfaceNumber, i + 1);
}

// A second function of a configuration already selected reuses the kept selection: no request
// to the device, and each subordinate gets its own entry, not merely the one that follows.
TEST_F(FunctionTest, SecondFunctionReusesTheKeptSelectionByInterfaceNumber) {
  Bytes body = CommFunction(0, 0x02, CdcHeader() + CdcAcm() + CdcUnion(0, {1}), 0x81, {1});
  // The second function is interface 2 with data interfaces 3 and 4, and its union names only 4.
  // Taking the interface that follows the communication interface would yield 3, so the checks
  // below tell lookup by number from lookup by position.
  desc::Append(body, CommFunction(2, 0x02, CdcHeader() + CdcAcm() + CdcUnion(2, {4}), 0x83, {3, 4}));
  ASSERT_TRUE(PlugOn(cdctest::MakeCdcDevice(body, 5), 0));
  EXPECT_EQ(SetConfigurations(), 1u);
  // Size of the device's log before the second function is created; an unchanged size afterwards
  // proves that no traffic of any kind was caused, not just no second selection.
  size_t requests = device_->log().size();
  PZOLVUSB_CONFIGURATION_NODE config = ext()->ConfigurationTree->CurrentConfiguration;
  // Third node of the interface list; the assertion below confirms that it is interface 2 before
  // its settings are used.
  PZOLVUSB_INTERFACE_NODE second = config->Interfaces->Next->Next;
  ASSERT_EQ(second->InterfaceNumber, 2u);
  PVOID object = nullptr;
  // The fixture's address serves only as a recognisable context value, to be found again in
  // `CallerContext`.
  ASSERT_EQ(ZOLVCDC_CreateFunctionWithContext(fdo(), this, second->Settings, &object), STATUS_SUCCESS);
  auto* f = static_cast<PZOLVCDC_FUNCTION>(object);
  EXPECT_EQ(f->CallerContext, this);
  EXPECT_EQ(device_->log().size(), requests);
  ASSERT_EQ(f->SubordinateCount, 1u);
  PZOLVUSB_ALTERNATE_SETTING_NODE data = f->Subordinates[0]->CurrentSetting;
  ASSERT_NE(data, nullptr);
  ASSERT_NE(data->InterfaceInformation, nullptr);
  EXPECT_EQ(data->InterfaceInformation->InterfaceNumber, 4u);
  EXPECT_EQ(data->Endpoints->PipeInformation->EndpointAddress, 0x85);
  ZOLVUSB_INTERFACE_INFO info{};
  EXPECT_EQ(ZOLVCDC_QueryFunctionEndpoints(fdo(), f, &info), STATUS_SUCCESS);
  EXPECT_EQ(info.InPipe->EndpointAddress, 0x85);
  EXPECT_EQ(info.OutPipe->EndpointAddress, 0x05);
  // The test created this second object itself, so it must destroy it before the device goes away.
  // Destroying null is accepted and reports success.
  EXPECT_EQ(ZOLVCDC_DestroyFunction(fdo(), f), STATUS_SUCCESS);
  EXPECT_EQ(ZOLVCDC_DestroyFunction(fdo(), nullptr), STATUS_SUCCESS);
}

TEST_F(FunctionTest, FailedProbeAllocationsLeaveNothingAndTheOutPointerAlone) {
  auto handset = std::make_shared<sim::usb::Handset>();
  ASSERT_TRUE(PlugOn(handset, hs::kMcpcComm));
  PZOLVUSB_INTERFACE_NODE modem = ext()->ConfigurationTree->CurrentConfiguration->Interfaces;
  // A first object records the modem's interfaces in the tree, which keeps them.
  PVOID first = nullptr;
  ASSERT_EQ(ZOLVCDC_CreateFunction(fdo(), modem->Settings, &first), STATUS_SUCCESS);
  ZOLVCDC_DestroyFunction(fdo(), static_cast<PZOLVCDC_FUNCTION>(first));
  // Pass k fails the k-th allocation carrying the library's tag and lets the others through. With
  // k = 2 the counter reads 1 at the first (granted), 2 at the second (refused) and 3 at the third
  // (granted). A pass may still succeed, for instance when fewer than k tagged allocations are
  // made, so both results are handled.
  for (int k = 1; k <= 4; k++) {
    SCOPED_TRACE(k);
    // The counter is shared because the predicate is captured by value: copies of the lambda keep
    // counting together, and its const call operator can still increment through the pointer.
    auto seenCount = std::make_shared<int>(0);
    pool().FailIf([seenCount, k](const sim::PoolRequest& r) { return r.tag == ZOLVUSB_POOL_TAG && ++*seenCount == k; });
    size_t before = pool().Outstanding();
    // A non-null marker: had a failing call cleared or overwritten the out pointer, the comparison
    // with `this` would show it.
    PVOID object = this;
    NTSTATUS status = ZOLVCDC_CreateFunction(fdo(), modem->Settings, &object);
    // Lifted before the object is destroyed, so the injected failure affects creation alone.
    pool().ClearFailures();
    if (NT_SUCCESS(status)) {
      ZOLVCDC_DestroyFunction(fdo(), static_cast<PZOLVCDC_FUNCTION>(object));
    } else {
      EXPECT_EQ(object, this);
    }
    // Holds for both outcomes: a failed creation undoes its partial work, and a successful one is
    // balanced by the destroy. Memory kept by the tree is already in `before`, thanks to the first
    // object.
    EXPECT_EQ(pool().Outstanding(), before);
  }
}

struct FilterCase {
  const char* name;
  LONG code;
  Bytes config;
  NTSTATUS status;
  Bytes kept;  // the copy's bytes after its 9-byte header
};

// The filter works on raw descriptor bytes, so no device is plugged in here.
class FilteredConfigurationTest : public SimTest {};

TEST_F(FilteredConfigurationTest, CodeOneKeepsInterfacesAndEndpointsOnly) {
  Bytes iface = desc::Interface(0, 0, 1, 2, 2, 1);
  Bytes ep = desc::Endpoint(0x81, 3, 8, 16);
  Bytes cs = CdcHeader();
  // An interface association descriptor (type 0x0B) covering two interfaces from number 0. It
  // stands ahead of the interface, so code 1 must also drop a descriptor at the very start of the
  // body.
  Bytes iad{8, 0x0B, 0, 2, 2, 2, 1, 0};
  auto config = [](const Bytes& body) { return desc::Configuration(1, 0x80, 50, 1, body); };
  // Code 1 drops the association and the class-specific descriptor, while code 4 copies the whole
  // body. In the overrunning case the last descriptor starts at offset 9 + 9 = 18 and claims 9
  // bytes, ending at 27 against a total of 21. The last case has type 0x01, a device descriptor,
  // where a configuration is required.
  const FilterCase cases[] = {
      {"code 1", 1, config(iad + iface + cs + ep), STATUS_SUCCESS, iface + ep},
      {"code 4", 4, config(iad + iface + cs + ep), STATUS_SUCCESS, iad + iface + cs + ep},
      {"bLength 1", 4, config(iface + Bytes{1, 0x24}), STATUS_INVALID_PARAMETER, {}},
      {"running past wTotalLength", 1, config(iface + Bytes{9, 0x24, 0}), STATUS_INVALID_PARAMETER, {}},
      {"not a configuration", 4, Bytes{9, 0x01, 9, 0, 0, 1, 0, 0x80, 50}, STATUS_INVALID_PARAMETER, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes raw = c.config;
    if (std::string(c.name) == "running past wTotalLength") raw.resize(raw.size() - 6);  // cut, total unchanged
    PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
    NTSTATUS status =
        ZOLVCDC_BuildFilteredConfigDescriptor(&copy, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(raw.data()), c.code);
    EXPECT_EQ(status, c.status);
    if (NT_SUCCESS(status)) {
      ASSERT_NE(copy, nullptr);
      // The copy's total must be recomputed, not carried over from the source: for code 1 it is 9
      // + 9 + 7 = 25, the header, the interface and the endpoint.
      EXPECT_EQ(copy->wTotalLength, 9 + c.kept.size());
      Bytes got(reinterpret_cast<PUCHAR>(copy) + 9, reinterpret_cast<PUCHAR>(copy) + copy->wTotalLength);
      EXPECT_EQ(got, c.kept);
      // The copy comes from pool and belongs to the caller, who frees it.
      ExFreePool(copy);
    }
  }
}

// The ECM address string: twelve upper-case hexadecimal digits, high nibble first.
struct MacCase {
  const char* name;
  const char16_t* text;
  bool binds;
};
class MacTest : public FunctionTest, public ::testing::WithParamInterface<MacCase> {};

TEST_P(MacTest, EcmAddressDecodesUpperCaseDigitsOnly) {
  const MacCase& c = GetParam();
  // Ethernet networking descriptor, subtype 0x0F. Byte 3 is the index of the address string, 4,
  // and has to match the `SetString` calls below. The bytes 0xEA, 0x05 are the little-endian
  // maximum segment size, 0x05EA = 1514.
  Bytes ethernet{13, 0x24, 0x0F, 4, 0, 0, 0, 0, 0xEA, 0x05, 0, 0, 0};
  Bytes body = CommFunction(0, 0x06, CdcHeader() + ethernet + CdcUnion(0, {1}), 0x81, {1});
  auto device = cdctest::MakeCdcDevice(body, 2);
  device->SetLanguages({0x0409});
  device->SetString(4, c.text);
  device->SetString(4, c.text, 0xFFFF);  // asked for in the device's first language
  bool bound = PlugOn(device, 0);
  // A string that does not decode refuses the whole start; the function is not bound with a
  // partial or empty address.
  ASSERT_EQ(bound, c.binds);
  if (bound) {
    // Each pair of digits gives one byte in string order: "0A" becomes 0x0A, "1B" becomes 0x1B,
    // and so on to "5F".
    const UCHAR want[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    EXPECT_EQ(memcmp(function()->MacAddress, want, 6), 0);
    EXPECT_TRUE(function()->Ecm);
  }
}

// The lower-case row spells the same address as the accepted one, so only letter case can make it
// fail. The eleven-digit row leaves the sixth byte with a single digit.
INSTANTIATE_TEST_SUITE_P(Strings, MacTest,
                         ::testing::Values(MacCase{"UpperCase", u"0A1B2C3D4E5F", true},
                                           MacCase{"LowerCase", u"0a1b2c3d4e5f", false},
                                           MacCase{"ElevenDigits", u"0A1B2C3D4E5", false}),
                         [](const ::testing::TestParamInfo<MacCase>& info) { return std::string(info.param.name); });

}  // namespace
