// The function model of every handset variant, as the bus driver builds it when the PnP manager
// starts the handset.
#include "tests/ze88bus/bus_fixture.h"

namespace bustest {
namespace {

namespace desc = sim::usb::desc;
using sim::usb::Bytes;

class ModelTest : public BusTest {
 protected:
  // A handset whose one configuration holds `body`.
  std::string ModelOf(const Bytes& body, uint8_t interfaces) {
    auto handset = std::make_shared<sim::usb::Handset>();
    handset->SetConfiguration(0, desc::Configuration(1, 0xA0, 250, interfaces, body));
    Plugged& p = Plug(handset);
    EXPECT_TRUE(Started(p)) << sim::DevnodeStateName(p.devnode->state);
    return Summary(Context(p));
  }
};

TEST_F(ModelTest, EveryVariantGetsItsFunctions) {
  struct Case {
    const char* variant;
    const char* model;
  } cases[] = {
      // ACM modem absorbs its data interface; the MCPC interface gives one record per mode
      // (only the first enabled), each with a companion per alternate setting of its data
      // interface, the first absorbed by its mode record; two MDLM channels, the second with
      // its data interface.
      {"handset", "00c[01p] 02c/0.1[03p-] 02c/0.2[03p-]- 03p- 02c/1.3[03p-]- 03p- 03p- 04c 05c[06p]"},
      {"iad", "00c[01p] 02p"},
      {"audio", "00a[01p 02p] 03p"},
      // The WHCM interface without endpoints absorbs nothing and is disabled; the ACM pair.
      {"whcm", "00c- 01c[02p]"},
      // The second interface's first mode is taken by the first interface: it selects its next.
      {"mcpc", "00c/0.1[01p-] 00c/0.2[01p-]- 01p- 00c/1.3[01p-]- 01p- 01p- 02c/0.1[03p-] 02c/0.4[03p-]- 03p- 03p-"},
      // Placeholders for the missing interface numbers are disabled.
      {"gap", "00c[02p] 01p- 03p- 04p"},
      // The scenario disables every record of interface 2 and adds interface 5 (with its own
      // data interface) to interface 4.
      {"scenario", "00c[01p] 02c/0.1[03p-]- 02c/0.2[03p-]- 03p- 02c/1.3[03p-]- 03p- 03p- 04c[05c[06p]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    Plugged& p = Plug(c.variant);
    ASSERT_TRUE(Started(p)) << sim::DevnodeStateName(p.devnode->state);
    EXPECT_EQ(Summary(Context(p)), c.model);
    Unplug(p);
  }
}

Bytes VendorInterface(uint8_t number, uint8_t in, uint8_t out) {
  Bytes b = desc::Interface(number, 0, 2, 0xFF, 0xFF, 0xFF);
  desc::Append(b, desc::Endpoint(in, 0x02, 64, 0));
  desc::Append(b, desc::Endpoint(out, 0x02, 64, 0));
  return b;
}

TEST_F(ModelTest, AnAssociationCountsOnlyWhenValidAndOnlyTheFirstThatNamesTheInterface) {
  struct Case {
    const char* name;
    Bytes associations;
    uint8_t first;  // number of the first interface
    const char* model;
    uint8_t function_class;
  } cases[] = {
      {"valid", {8, 0x0B, 1, 2, 0x02, 0x06, 0x00, 0}, 1, "01p[02p]", 0x02},
      {"bLength 7", {7, 0x0B, 1, 2, 0x02, 0x06, 0x00}, 1, "01p 02p", 0xFF},
      {"count 0", {8, 0x0B, 1, 0, 0x02, 0x06, 0x00, 0}, 1, "01p 02p", 0xFF},
      {"first + count above 255", {8, 0x0B, 1, 255, 0x02, 0x06, 0x00, 0}, 1, "01p 02p", 0xFF},
      {"no function class keeps the interface's", {8, 0x0B, 1, 2, 0x00, 0x06, 0x00, 0}, 1, "01p[02p]", 0xFF},
      {"an invalid first one hides a valid second",
       {7, 0x0B, 1, 2, 0x02, 0x06, 0x00, 8, 0x0B, 1, 2, 0x02, 0x06, 0x00, 0}, 1, "01p 02p", 0xFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body = c.associations;
    desc::Append(body, VendorInterface(c.first, 0x81, 0x01));
    desc::Append(body, VendorInterface(c.first + 1, 0x82, 0x02));
    EXPECT_EQ(ModelOf(body, 2), c.model);
    auto top = TopLevel(Context(*plugged_.back()));
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top[0]->InterfaceClass, c.function_class);
    Unplug(*plugged_.back());
  }
}

TEST_F(ModelTest, UnionsAbsorbOnlyTheirKindOfInterface) {
  // A CDC union naming a class-2 subordinate does not absorb it; a WHCM union with endpoints
  // absorbs a class-2 control interface and its class-0x0A subordinates only.
  Bytes cdc = desc::Interface(0, 0, 1, 0x02, 0x02, 0x01);
  desc::Append(cdc, {5, 0x24, 0x06, 0, 1});
  desc::Append(cdc, desc::Endpoint(0x81, 0x03, 16, 16));
  desc::Append(cdc, desc::Interface(1, 0, 0, 0x02, 0x0A, 0x00));
  EXPECT_EQ(ModelOf(cdc, 2), "00c 01c");
  Unplug(*plugged_.back());

  Bytes whcm = desc::Interface(0, 0, 1, 0x02, 0x08, 0x00);
  desc::Append(whcm, {6, 0x24, 0x06, 1, 2, 3});
  desc::Append(whcm, desc::Endpoint(0x81, 0x03, 16, 16));
  desc::Append(whcm, desc::Interface(1, 0, 0, 0x02, 0x02, 0x01));
  desc::Append(whcm, desc::Interface(2, 0, 0, 0x0A, 0x00, 0x00));
  desc::Append(whcm, desc::Interface(3, 0, 0, 0x02, 0x0A, 0x00));
  EXPECT_EQ(ModelOf(whcm, 4), "00c[01c 02p] 03c");
}

TEST_F(ModelTest, AudioControlAbsorbsNoMoreThanItsDescriptorHolds) {
  // bInCollection says 3, the descriptor holds 2 numbers.
  Bytes audio = desc::Interface(0, 0, 0, 0x01, 0x01, 0x00);
  desc::Append(audio, {10, 0x24, 0x01, 0x00, 0x01, 0x1E, 0x00, 0x03, 1, 2});
  for (uint8_t i = 1; i <= 3; i++) desc::Append(audio, desc::Interface(i, 0, 0, 0x01, 0x02, 0x00));
  EXPECT_EQ(ModelOf(audio, 4), "00a[01p 02p] 03p");
}

TEST_F(ModelTest, ModeInterfaceWithAMissingSubordinateOrNoModeGetsNoFunction) {
  Bytes body = desc::Interface(0, 0, 1, 0x02, 0x88, 0x00);
  desc::Append(body, {5, 0x44, 0x11, 0x01, 0x07});
  desc::Append(body, {5, 0x24, 0x06, 0, 9});  // names interface 9
  desc::Append(body, desc::Endpoint(0x81, 0x03, 16, 16));
  desc::Append(body, desc::Interface(1, 0, 0, 0x02, 0x88, 0x00));  // no mode descriptor
  desc::Append(body, desc::Interface(2, 0, 0, 0x0A, 0x00, 0x00));
  EXPECT_EQ(ModelOf(body, 3), "02p");
}

TEST_F(ModelTest, ChildPerModePolicyEnablesEveryModeAndLeavesTheModesUnclaimed) {
  driver_values = {DriverKeyValue::Dword(u"", u"EnableChildPerTAMode", 1)};
  Plugged& p = Plug("handset");
  ASSERT_TRUE(Started(p));
  EXPECT_EQ(Summary(Context(p)), "00c[01p] 02c/0.1[03p-] 02c/0.2[03p-] 03p- 02c/1.3[03p-] 03p- 03p- 04c 05c[06p]");
  auto top = TopLevel(Context(p));
  auto* mode = ZOLVCDCBUS_ModeRecordOf(top[1]);
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->ChildPerMode, 1);
  EXPECT_EQ(mode->CurrentMode, 0xFF);
  EXPECT_EQ(mode->Owner, nullptr);
  EXPECT_EQ(mode->Link0Count, 2);
  EXPECT_EQ(mode->Link1Count, 1);
}

TEST_F(ModelTest, PerInterfaceChildPerModeOverridesThePolicy) {
  // Policy 0, interface 2 asks for a child per mode: every mode record is enabled, no owner.
  driver_values = {DriverKeyValue::Dword(u"Scenarios\\scenario_0\\ifc_02", u"EnableChildPerTAMode", 1)};
  Plugged& p = Plug("handset");
  EXPECT_EQ(Summary(Context(p)), "00c[01p] 02c/0.1[03p-] 02c/0.2[03p-] 03p- 02c/1.3[03p-] 03p- 03p- 04c 05c[06p]");
  EXPECT_EQ(ZOLVCDCBUS_ModeRecordOf(TopLevel(Context(p))[1])->Owner, nullptr);
  Unplug(p);
  // Policy 1, interface 2 asks for one child: the base record owns the selected mode.
  driver_values = {DriverKeyValue::Dword(u"", u"EnableChildPerTAMode", 1),
                   DriverKeyValue::Dword(u"Scenarios\\scenario_0\\ifc_02", u"EnableChildPerTAMode", 0)};
  Plugged& q = Plug("handset", {}, u"ZE880000000002");
  auto top = TopLevel(Context(q));
  EXPECT_EQ(Summary(Context(q)), "00c[01p] 02c/0.1[03p-] 02c/0.2[03p-]- 03p- 02c/1.3[03p-]- 03p- 03p- 04c 05c[06p]");
  auto* mode = ZOLVCDCBUS_ModeRecordOf(top[1]);
  EXPECT_EQ(mode->Owner, top[1]);
  EXPECT_EQ(mode->CurrentMode, 1);
  EXPECT_EQ(mode->ChildPerMode, 0);
}

}  // namespace
}  // namespace bustest
