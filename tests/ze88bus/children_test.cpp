// The bus device's children as the PnP manager sees them: one child per enabled function in the
// device tree with the identifiers the bus builds, the modem driver on the modem child, the
// children's capabilities and target relation, and their removal with the handset in every
// order (unplug, disable, surprise removal with a child's handle open, the parent removed
// first), nothing leaked.
#include <cstring>
#include <map>

#include "tests/ze88bus/bus_fixture.h"

namespace bustest {
namespace {

// The pass-through test driver on the handset's first data-class child (interface 4), in place
// of the diagnostic driver.
constexpr const char16_t* kTestChildId = u"USB\\Vid_2e88&Pid_0a01&Mi_04";

class ChildrenTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    InstallTestDriver(kTestChildId);
  }
};

TEST_F(ChildrenTest, EveryEnabledFunctionBecomesAChildWithTheBussIdentifiers) {
  Plugged& p = Plug("handset");
  ASSERT_TRUE(Started(p));
  auto* ctx = Context(p);
  auto top = TopLevel(ctx);
  auto children = Children(p);
  size_t enabled = 0;
  for (auto* f : top) enabled += f->Disabled ? 0 : 1;
  ASSERT_EQ(children.size(), enabled) << pnp().Dump();
  EXPECT_EQ(ctx->ChildCount, static_cast<LONG>(enabled));
  // The tree holds the children in function-list order, each under its instance ID.
  size_t i = 0;
  for (auto* f : top) {
    if (f->Disabled) continue;
    sim::Devnode* c = children[i++];
    EXPECT_EQ(c->pdo, f->ChildDevice);
    EXPECT_EQ(c->device_id, std::u16string(reinterpret_cast<const char16_t*>(f->DeviceId.Buffer)));
    EXPECT_FALSE(c->hardware_ids.empty());
    EXPECT_EQ(c->capabilities.Address, ZOLVCDCBUS_InterfaceNumberOf(f));
    EXPECT_EQ(c->capabilities.UINumber, 0xFFFFFFFFu);
    // The serial drivers above mark their ports surprise-removable; the bus itself does not.
    if (c->service == u"ze88testfn") {
      EXPECT_FALSE(c->capabilities.SurpriseRemovalOK);
    }
    EXPECT_FALSE(c->capabilities.EjectSupported);
    EXPECT_EQ(pnp().QueryTargetRelation(c), c->pdo);
  }
  std::string tree = pnp().Dump();
  EXPECT_NE(tree.find("USB\\Vid_2e88&Pid_0a01&Mi_00\\ZE880000000001_00"), std::string::npos) << tree;
  // Each child gets its function driver from the install table and starts: the modem driver on
  // the modem and the MCPC mode child, the high-speed diagnostic driver on its channel, the test
  // driver in place of the diagnostic driver on interface 4.
  const std::map<std::u16string, std::u16string> services = {
      {u"USB\\Vid_2e88&Pid_0a01&Mi_00", u"ze88mdm"},
      {u"USB\\Vid_2e88&Pid_0a01&Mi_02&Link_00&Mode_01", u"ze88mdm"},
      {kTestChildId, u"ze88testfn"},
      {u"USB\\Vid_2e88&Pid_0a01&Mi_05", u"ze88hsp"}};
  EXPECT_EQ(children.size(), services.size());
  for (sim::Devnode* c : children) {
    auto it = services.find(c->device_id);
    ASSERT_NE(it, services.end()) << tree;
    EXPECT_EQ(c->service, it->second);
    EXPECT_EQ(c->state, sim::DevnodeState::kStarted) << tree;
  }
  // A repeated relations question finds the children already there.
  pnp().Reenumerate(p.devnode);
  EXPECT_EQ(Children(p), children);
  EXPECT_EQ(ctx->ChildCount, static_cast<LONG>(enabled));

  Unplug(p);
  ExpectNothingLeft();
}

TEST_F(ChildrenTest, ADisabledFunctionGetsNoChildAndTestModeNone) {
  struct Case {
    const char* name;
    std::vector<DriverKeyValue> values;
    size_t children;  // SIZE_MAX: one per top-level record less the disabled interface 2
  };
  const Case cases[] = {
      {"DisableIfc", {DriverKeyValue::Dword(u"Scenarios\\scenario_0\\ifc_02", u"DisableIfc", 1)}, SIZE_MAX},
      {"TestMode 1", {DriverKeyValue::Dword(u"", u"TestMode", 1)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_values = c.values;
    Plugged& p = Plug("handset");
    ASSERT_TRUE(Started(p));
    auto* ctx = Context(p);
    size_t expected = 0;
    bool any_disabled = false;
    for (auto* f : TopLevel(ctx)) {
      expected += f->Disabled ? 0 : 1;
      any_disabled |= f->Disabled != 0;
    }
    if (c.children != SIZE_MAX) {
      expected = c.children;
    } else {
      EXPECT_TRUE(any_disabled);
    }
    EXPECT_EQ(Children(p).size(), expected) << pnp().Dump();
    for (auto* f : TopLevel(ctx)) {
      if (f->Disabled) {
        EXPECT_EQ(f->ChildDevice, nullptr);
      }
    }
    Unplug(p);
    ExpectNothingLeft();
  }
}

TEST_F(ChildrenTest, ARebalanceOfAChildKeepsTheCountersBalanced) {
  Plugged& p = Plug("handset");
  auto* ctx = Context(p);
  LONG started = ctx->StartedChildCount, notRunning = ctx->NotRunningCount, first = ctx->FirstStartCount;
  sim::Devnode* modem = ChildWithId(p, kTestChildId);
  ASSERT_NE(modem, nullptr);
  // Every child has its driver and is counted as running.
  EXPECT_EQ(started, ctx->ChildCount);
  EXPECT_EQ(notRunning, 0);
  EXPECT_EQ(first, 0);
  for (int round = 0; round < 2; ++round) ASSERT_EQ(pnp().Rebalance(modem), STATUS_SUCCESS);
  EXPECT_EQ(ctx->StartedChildCount, started);
  EXPECT_EQ(ctx->NotRunningCount, notRunning);
  EXPECT_EQ(ctx->FirstStartCount, first);
  // Disabling the modem child removes it but keeps it present, counted as not started.
  ASSERT_EQ(pnp().Disable(modem), STATUS_SUCCESS);
  EXPECT_EQ(ctx->StartedChildCount, started - 1);
  EXPECT_EQ(ctx->NotRunningCount, notRunning + 1);
  EXPECT_EQ(ctx->FirstStartCount, first + 1);
  EXPECT_NE(ChildWithId(p, kTestChildId), nullptr);
  ASSERT_EQ(pnp().Enable(modem), STATUS_SUCCESS);
  EXPECT_EQ(ctx->StartedChildCount, started);
  EXPECT_EQ(ctx->NotRunningCount, notRunning);
  EXPECT_EQ(ctx->FirstStartCount, first);
  Unplug(p);
  ExpectNothingLeft();
}

TEST_F(ChildrenTest, DisablingTheHandsetRemovesItsChildrenAndEnablingMakesThemAgain) {
  Plugged& p = Plug("handset");
  size_t count = Children(p).size();
  ASSERT_GT(count, 0u);
  ASSERT_EQ(pnp().Disable(p.devnode), STATUS_SUCCESS);
  EXPECT_TRUE(Children(p).empty()) << pnp().Dump();
  ASSERT_EQ(pnp().Enable(p.devnode), STATUS_SUCCESS);
  EXPECT_EQ(Children(p).size(), count) << pnp().Dump();
  EXPECT_NE(ChildWithId(p, u"USB\\Vid_2e88&Pid_0a01&Mi_00"), nullptr);
  Unplug(p);
  ExpectNothingLeft();
}

// A child with a handle open when the handset vanishes: surprise removal of every child, and
// the child's REMOVE after the last close; with the parent removed first the child is an orphan
// until then.
TEST_F(ChildrenTest, SurpriseRemovalWithAChildsHandleOpenInBothRemovalOrders) {
  for (bool parent_first : {false, true}) {
    SCOPED_TRACE(parent_first ? "parent first" : "children first");
    pnp().set_remove_parent_first(parent_first);
    Plugged& p = Plug("handset");
    sim::Devnode* modem = ChildWithId(p, kTestChildId);
    ASSERT_NE(modem, nullptr);
    ASSERT_EQ(modem->state, sim::DevnodeState::kStarted);
    PDEVICE_OBJECT held = modem->pdo;
    bool open = true;
    pnp().set_open_handle_counter([&](PDEVICE_OBJECT pdo) { return pdo == held && open ? 1 : 0; });
    usb().Unplug(*p.port);
    pnp().WaitIdle();
    p.port = nullptr;
    EXPECT_EQ(modem->state, sim::DevnodeState::kSurpriseRemoved) << pnp().Dump();
    open = false;
    pnp().NotifyHandleClosed(held);
    pnp().WaitIdle();
    pnp().set_open_handle_counter({});
    EXPECT_TRUE(pnp().Devnodes().size() <= 2u) << pnp().Dump();
    ExpectNothingLeft();
  }
}

}  // namespace
}  // namespace bustest

namespace bustest {
namespace {

class RoutingTest : public ChildrenTest {
 protected:
  // One request to a child PDO, built as a driver above it would; returns its status.
  NTSTATUS Send(PDEVICE_OBJECT pdo, ULONG code, PVOID out, ULONG out_length, ULONG_PTR* information = nullptr) {
    return SendTo(pdo, code, nullptr, out, out_length, information);
  }
};

// A surprise-removed child whose handle is still open: while its bus device is there its
// requests are served; once the bus device has been removed first the child is an orphan that
// fails every request meant for the bus, and its own REMOVE after the last close deletes it.
TEST_F(RoutingTest, AnOrphanFailsEveryRequestUntilItsOwnRemoval) {
  for (bool parent_first : {false, true}) {
    SCOPED_TRACE(parent_first ? "parent first" : "children first");
    pnp().set_remove_parent_first(parent_first);
    Plugged& p = Plug("handset");
    sim::Devnode* child = ChildWithId(p, kTestChildId);
    ASSERT_NE(child, nullptr);
    PDEVICE_OBJECT held = child->pdo;
    ObReferenceObject(held);
    bool open = true;
    pnp().set_open_handle_counter([&](PDEVICE_OBJECT pdo) { return pdo == held && open ? 1 : 0; });
    usb().Unplug(*p.port);
    pnp().WaitIdle();
    p.port = nullptr;
    // Reset-port never reaches the bus; what would go to it fails on an orphan.
    EXPECT_EQ(Send(held, 0x220007, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(Send(held, ZOLVCDCBUS_IOCTL(0xA02), nullptr, 0),
              parent_first ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
    if (parent_first) {
      ULONG port_status = 0;
      EXPECT_EQ(Send(held, 0x220013, &port_status, sizeof port_status), STATUS_INVALID_PARAMETER);
    }
    open = false;
    pnp().NotifyHandleClosed(held);
    pnp().WaitIdle();
    pnp().set_open_handle_counter({});
    ObDereferenceObject(held);
    ExpectNothingLeft();
  }
}

TEST_F(RoutingTest, RefusedAndAnsweredChildRequestsAndTheWholeConfigurationDescriptor) {
  Plugged& p = Plug("handset");
  sim::Devnode* child = ChildWithId(p, kTestChildId);
  ASSERT_NE(child, nullptr);
  PDEVICE_OBJECT pdo = child->pdo;
  const struct {
    ULONG code;
    NTSTATUS status;
  } rows[] = {
      {0x220007, STATUS_SUCCESS},            // RESET_PORT: answered, nothing done
      {0x220017, STATUS_INVALID_PARAMETER},  // ENABLE_PORT
      {0x22001F, STATUS_INVALID_PARAMETER},  // the standard CYCLE_PORT
      {ZOLVCDCBUS_IOCTL(0xA03), STATUS_INVALID_PARAMETER},
      {ZOLVCDCBUS_IOCTL(0xA04), STATUS_INVALID_PARAMETER},
      {ZOLVCDCBUS_IOCTL(0xA05), STATUS_INVALID_PARAMETER},
  };
  for (const auto& r : rows) EXPECT_EQ(Send(pdo, r.code, nullptr, 0), r.status) << std::hex << r.code;

  auto* config = ZOLVUSB_Extension(Fdo(p))->ConfigurationTree->CurrentConfiguration->Descriptor;
  std::vector<UCHAR> out(config->wTotalLength + 8, 0xEE);
  ULONG_PTR info = 0;
  ULONG code = ZOLVCDCBUS_IOCTL(0xA02);
  ASSERT_EQ(Send(pdo, code, out.data(), 9, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 9u);
  EXPECT_EQ(std::memcmp(out.data(), config, 9), 0);
  EXPECT_EQ(out[9], 0xEE);
  ASSERT_EQ(Send(pdo, code, out.data(), static_cast<ULONG>(out.size()), &info), STATUS_SUCCESS);
  EXPECT_EQ(info, config->wTotalLength);
  EXPECT_EQ(std::memcmp(out.data(), config, config->wTotalLength), 0);
  EXPECT_EQ(Send(pdo, code, nullptr, 0, &info), STATUS_SUCCESS);
  EXPECT_EQ(Send(pdo, code, nullptr, 16, &info), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(info, 0u);

  // A child cannot be opened.
  PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_CREATE;
  IoSetCompletionRoutine(
      irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr, TRUE,
      TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_INVALID_PARAMETER);
  IoFreeIrp(irp);
  Unplug(p);
  ExpectNothingLeft();
}

}  // namespace
}  // namespace bustest

namespace bustest {
namespace {

// The capabilities edit by version code and the RemovableChildren parameter, and the device
// text: the location is the handset's product string.
TEST_F(ChildrenTest, CapabilitiesByVersionCodeAndRemovableChildrenAndTheLocationText) {
  const struct {
    int32_t code;
    ULONG removable_children;
    bool removable;
  } cases[] = {{11, 1, true}, {11, 0, false}, {12, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " RemovableChildren " + std::to_string(c.removable_children));
    SetVersion(c.code);
    driver_values = {DriverKeyValue::Dword(u"", u"RemovableChildren", c.removable_children)};
    Plugged& p = Plug("handset");
    sim::Devnode* child = ChildWithId(p, kTestChildId);
    ASSERT_NE(child, nullptr) << pnp().Dump();
    EXPECT_EQ(child->capabilities.Removable != 0, c.removable);
    EXPECT_EQ(child->capabilities.Address, 4u);
    EXPECT_EQ(child->capabilities.D1Latency, 0u);
    EXPECT_EQ(child->location, p.devnode->description) << pnp().Dump();
    Unplug(p);
    ExpectNothingLeft();
  }
}

// A child's private cycle request re-enumerates the whole handset: the hub resets it, and the
// handset comes back on the port the hub makes after the reset, with its children started again.
TEST_F(ChildrenTest, PrivateCycleRequestReEnumeratesTheHandset) {
  Plugged& p = Plug("handset");
  const std::u16string path = p.devnode->instance_path;
  const size_t children = Children(p).size();
  sim::Devnode* child = ChildWithId(p, kTestChildId);
  ASSERT_NE(child, nullptr) << pnp().Dump();
  EXPECT_EQ(SendInternal(child, ZOLVCDCBUS_IOCTL(0xA01), nullptr), STATUS_SUCCESS);
  scheduler().Advance(sim::Milliseconds(500));
  pnp().WaitIdle();
  sim::usb::Port* next = p.port->successor();
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(p.port->connected());
  p.port = next;
  p.devnode = pnp().Find(path);
  ASSERT_NE(p.devnode, nullptr) << pnp().Dump();
  EXPECT_TRUE(Started(p)) << pnp().Dump();
  EXPECT_EQ(Children(p).size(), children);
  sim::Devnode* again = ChildWithId(p, kTestChildId);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->state, sim::DevnodeState::kStarted);
  Unplug(p);
  ExpectNothingLeft();
}

// A child's description comes from its scenario's per-interface text: the locale's own, else the
// default, else none. Each case on a machine of its own: a replugged handset keeps its driver key.
struct DescriptionCase {
  const char* name;
  std::vector<std::pair<std::u16string, std::u16string>> texts;  // value name, text
  std::u16string description;
};

class ChildDescriptionTest : public ChildrenTest, public ::testing::WithParamInterface<DescriptionCase> {};

TEST_P(ChildDescriptionTest, FromTheScenarioTextByLocaleThenDefault) {
  for (const auto& [name, text] : GetParam().texts)
    driver_values.push_back(DriverKeyValue::String(u"Scenarios\\Scenario_0\\ifc_04\\Description", name, text));
  Plugged& p = Plug("handset");
  sim::Devnode* child = ChildWithId(p, kTestChildId);
  ASSERT_NE(child, nullptr) << pnp().Dump();
  EXPECT_EQ(child->description, GetParam().description);
  // Other interfaces have no text of their own.
  sim::Devnode* other = ChildWithId(p, u"USB\\Vid_2e88&Pid_0a01&Mi_05");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->description, u"");
  Unplug(p);
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ChildDescriptionTest,
    ::testing::Values(DescriptionCase{"Locale", {{u"lang_0409", u"Diagnostic port"}, {u"default", u"Port"}},
                                      u"Diagnostic port"},
                      DescriptionCase{"Default", {{u"lang_0407", u"Diagnoseanschluss"}, {u"default", u"Port"}}, u"Port"},
                      DescriptionCase{"None", {{u"lang_0407", u"Diagnoseanschluss"}}, u""}),
    [](const ::testing::TestParamInfo<DescriptionCase>& info) { return std::string(info.param.name); });

// A creation failure at the second child: that relations question goes down without an
// answer and the first child stays. The first child's re-enumeration then finds a child already
// there: under MultipleInstancePolicy 0 no more are made, under 1 every question makes the
// missing ones.
TEST_F(ChildrenTest, ACreationFailureAtTheSecondChildLeavesTheFirst) {
  for (ULONG policy : {0u, 1u}) {
    SCOPED_TRACE("MultipleInstancePolicy " + std::to_string(policy));
    driver_values = {DriverKeyValue::Dword(u"", u"MultipleInstancePolicy", policy)};
    int rings = 0;
    bool once = false;
    pool().FailIf([&](const sim::PoolRequest& r) {
      if (once || r.tag != ZOLVUSB_POOL_TAG || r.size != sizeof(ZOLVUSB_HISTORY_RING) || ++rings != 2) return false;
      return once = true;
    });
    Plugged& p = Plug("handset");
    pool().ClearFailures();
    auto* ctx = Context(p);
    size_t enabled = 0;
    for (auto* f : TopLevel(ctx)) enabled += f->Disabled ? 0 : 1;
    EXPECT_TRUE(once);
    EXPECT_EQ(Children(p).size(), policy == 0 ? 1u : enabled) << pnp().Dump();
    EXPECT_EQ(static_cast<size_t>(ctx->ChildCount), policy == 0 ? 1u : enabled);
    EXPECT_EQ(Children(p)[0]->pdo, TopLevel(ctx)[0]->ChildDevice);
    Unplug(p);
    ExpectNothingLeft();
  }
}

}  // namespace
}  // namespace bustest
