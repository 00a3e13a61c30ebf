// The bus device as the PnP manager drives it: loading on the handset, its device interfaces,
// the bus context across stop and start, version code 1, TestMode, allocation failures at every
// step, and the instance tags of two handsets.
#include <algorithm>
#include <cstring>

#include "tests/ze88bus/bus_fixture.h"

namespace bustest {
namespace {

namespace desc = sim::usb::desc;

// The bus device alone: its children get no function driver.
class FdoTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    RemoveChildDrivers();
  }
};

TEST_F(FdoTest, HandsetGetsTheBusDriverWithItsInterfacesAndContext) {
  Plugged& p = Plug("handset");
  ASSERT_TRUE(Started(p)) << sim::DevnodeStateName(p.devnode->state);
  EXPECT_EQ(p.devnode->service, u"ze88bus");
  auto interfaces = pnp().InterfacesOf(p.devnode);
  ASSERT_EQ(interfaces.size(), 3u);
  EXPECT_TRUE(IsEqualGUID(interfaces[0]->class_guid, GUID_ZE88_BUS_INTERFACE_0));
  EXPECT_TRUE(IsEqualGUID(interfaces[1]->class_guid, GUID_ZE88_PRODUCT));
  EXPECT_TRUE(IsEqualGUID(interfaces[2]->class_guid, GUID_ZE88_BUS_INTERFACE_2));
  for (const auto* i : interfaces) EXPECT_TRUE(i->enabled);
  auto* ctx = Context(p);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(sim::RegNarrow(reinterpret_cast<const char16_t*>(ctx->ParentInstanceId)), "ZE880000000001");
  EXPECT_EQ(ctx->EnumerationStatus, STATUS_SUCCESS);
  EXPECT_TRUE(ZOLVCDCBUS_MayCreateChildren(ctx));
  EXPECT_TRUE(Fdo(p)->Flags & DO_POWER_PAGABLE);
  EXPECT_EQ(p.handset->configuration_value(), 1);

  Unplug(p);
  EXPECT_EQ(pool().Stats(ZOLVUSB_POOL_TAG).outstanding, 0u);
}

TEST_F(FdoTest, StopAndStartKeepTheFunctionsAndReadThePoliciesAgain) {
  driver_values = {DriverKeyValue::Dword(u"", u"AllowRemoteWakeup", 1)};
  Plugged& p = Plug("handset");
  auto* ctx = Context(p);
  auto before = TopLevel(ctx);
  std::string model = Summary(ctx);
  ULONG wake = ZOLVUSB_Extension(Fdo(p))->WakeEnabled;
  EXPECT_EQ(ctx->IdDescriptorHashPolicy, 0u);
  reg().SeedDword(DriverKey(p), u"IdDescriptorHashPolicy", 2);
  reg().SeedDword(DriverKey(p), u"EnableChildPerTAMode", 1);  // read again, but the list stays
  ASSERT_EQ(pnp().Rebalance(p.devnode), STATUS_SUCCESS);
  ASSERT_TRUE(Started(p));
  EXPECT_EQ(TopLevel(ctx), before);
  EXPECT_EQ(Summary(ctx), model);
  EXPECT_EQ(ctx->IdDescriptorHashPolicy, 2u);
  EXPECT_EQ(ctx->EnableChildPerTAMode, 1u);
  // The wake-enabled value goes up by one at every start, above the 1 at which the framework
  // would arm wait-wake itself.
  EXPECT_EQ(wake, 2u);
  EXPECT_EQ(ZOLVUSB_Extension(Fdo(p))->WakeEnabled, wake + 1);
}

TEST_F(FdoTest, SelectiveSuspendTakesTheBusDriversIdleHooksAndPolicyState) {
  Plugged& plain = Plug("handset");
  EXPECT_EQ(Context(plain)->PowerPolicyState, 0u);
  EXPECT_EQ(ZOLVUSB_Extension(Fdo(plain))->SsConfiguredMode & 0x8, 0u);
  Unplug(plain);
  driver_values = {DriverKeyValue::Dword(u"", u"EnableSelectiveSuspend", 1)};
  Plugged& p = Plug("handset", {}, u"ZE880000000002");
  ASSERT_TRUE(Started(p));
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(Fdo(p));
  EXPECT_EQ(ext->SsConfiguredMode & 0x8, 0x8u);
  EXPECT_EQ(ext->SsIsIdle, ZOLVCDCBUS_CanBusIdle);
  EXPECT_EQ(ext->SsIdleWorkRoutine, ZOLVCDCBUS_RunIdleWork);
  EXPECT_EQ(Context(p)->PowerPolicyState, static_cast<ULONG>(ZOLVCDCBUS_POLICY_RUNNING));
}

TEST_F(FdoTest, VersionCodeOneNeverStarts) {
  SetVersion(1);
  Plugged& p = Plug("handset");
  EXPECT_FALSE(Started(p));
  EXPECT_EQ(p.devnode->problem_status, STATUS_NOT_SUPPORTED);
}

TEST_F(FdoTest, TestModeStartsADeviceWhoseModelCannotBeBuilt) {
  // One subclass-0x88 interface without modes: no function at all.
  sim::usb::Bytes body = desc::Interface(0, 0, 0, 0x02, 0x88, 0x00);
  auto make = [&] {
    auto h = std::make_shared<sim::usb::Handset>();
    h->SetConfiguration(0, desc::Configuration(1, 0xA0, 250, 1, body));
    return h;
  };
  Plugged& plain = Plug(make());
  EXPECT_FALSE(Started(plain));
  EXPECT_EQ(plain.devnode->problem_status, STATUS_UNSUCCESSFUL);
  Unplug(plain);
  driver_values = {DriverKeyValue::Dword(u"", u"TestMode", 1)};
  auto h = make();
  h->SetString(3, u"ZE880000000002");
  Plugged& test = Plug(h);
  EXPECT_TRUE(Started(test));
  EXPECT_EQ(Context(test)->EnumerationStatus, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Summary(Context(test)), "");
}

TEST_F(FdoTest, FakeMissingInterfacesNeedsAScenarioNumber) {
  driver_values = {DriverKeyValue::Dword(u"Scenarios\\scenario_0", u"FakeMissingInterfaces", 1)};
  auto v = *sim::usb::FindHandsetVariant("gap");
  v.scenario.clear();
  Plugged& p = Plug(sim::usb::MakeHandset(v));
  EXPECT_EQ(Summary(Context(p)), "00c[02p] 04p");
  EXPECT_EQ(ZOLVUSB_Extension(Fdo(p))->FakeMissingInterfaces, 0);
}

// The allocations of the bus driver and the framework under it fail one at a time through the
// handset's addition and start: each either leaves a started device or a failed one, and once
// the handset is gone nothing of either is left.
TEST_F(FdoTest, AllocationFailureAtEveryAddDeviceAndStartStepLeavesNothing) {
  driver_values = {DriverKeyValue::Dword(u"", u"ZOLV_TCPWindowSizeFix_MinValue", 65535)};
  SetVersion(4);
  for (uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 400u) << "the start never got through";
    uint64_t seen = 0;
    bool failed = false;
    pool().FailIf([&](const sim::PoolRequest& r) {
      if (r.tag != ZOLVUSB_POOL_TAG && r.tag != ZOLVUSB_STRING_TAG && r.tag != ZOLVUSB_MAKE_TAG('I', 'r', 'p', ' '))
        return false;
      if (++seen != n) return false;
      failed = true;
      return true;
    });
    char serial[32];
    std::snprintf(serial, sizeof serial, "ZE88%010u", static_cast<unsigned>(n));
    Plugged& p = Plug("handset", {}, std::u16string(serial, serial + std::strlen(serial)));
    pool().ClearFailures();
    SCOPED_TRACE("allocation " + std::to_string(n));
    bool started = Started(p);
    Unplug(p);
    EXPECT_EQ(pool().Stats(ZOLVUSB_POOL_TAG).outstanding, 0u);
    EXPECT_EQ(pool().Stats(ZOLVUSB_STRING_TAG).outstanding, 0u);
    if (!failed) {
      EXPECT_TRUE(started);
      EXPECT_GT(n, 20u);  // context, parent ID, names, tag, records, identifiers ...
      break;
    }
  }
}

class TagTest : public BusTest {
 protected:
  // The next bus devnode takes this driver key name (as two installations of one INF can).
  std::u16string shared_key;
  void SetUp() override {
    BusTest::SetUp();
    on_driver_key = [this](sim::Devnode* node) {
      if (!shared_key.empty()) node->driver_key = shared_key;
    };
  }
};

TEST_F(TagTest, TwoHandsetsWhoseDriverKeysDifferOnlyInCaseShareOneTag) {
  Plugged& a = Plug("handset");
  std::u16string lower = a.devnode->driver_key;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; });
  ASSERT_NE(lower, a.devnode->driver_key);
  shared_key = lower;
  Plugged& b = Plug("handset", {}, u"ZE880000000002");
  ASSERT_TRUE(Started(b));
  auto *ca = Context(a), *cb = Context(b);
  EXPECT_EQ(ca->InstanceTag, cb->InstanceTag);
  EXPECT_EQ(ca->InstanceTag->FirstContext, ca);
  // Under policy 0 neither makes children while both are there.
  EXPECT_FALSE(ZOLVCDCBUS_MayCreateChildren(ca));
  EXPECT_FALSE(ZOLVCDCBUS_MayCreateChildren(cb));
  cb->MultipleInstancePolicy = 1;
  EXPECT_TRUE(ZOLVCDCBUS_MayCreateChildren(cb));
  cb->MultipleInstancePolicy = 0;
  Unplug(a);
  EXPECT_EQ(cb->InstanceTag->FirstContext, cb);
  EXPECT_TRUE(ZOLVCDCBUS_MayCreateChildren(cb));
  Unplug(b);
  EXPECT_EQ(pool().Stats(ZOLVUSB_POOL_TAG).outstanding, 0u);
}

TEST_F(TagTest, DifferentDriverKeysGetTagsOfTheirOwn) {
  Plugged& a = Plug("handset");
  Plugged& b = Plug("handset", {}, u"ZE880000000002");
  EXPECT_NE(Context(a)->InstanceTag, Context(b)->InstanceTag);
  EXPECT_TRUE(ZOLVCDCBUS_MayCreateChildren(Context(a)));
  EXPECT_TRUE(ZOLVCDCBUS_MayCreateChildren(Context(b)));
}

}  // namespace
}  // namespace bustest
