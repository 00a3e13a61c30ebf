// The PnP manager's sequences as drivers see them: start and enumeration, registry keys,
// surprise and orderly removal, vetoes, re-enumeration, rebalance, failed start, driver load and
// unload, the code-1 machine.
#include <algorithm>

#include "tests/pnp/pnp_fixture.h"

using pnptest::Lines;
using Strings = std::vector<std::string>;

namespace {

// The seven lines a newly reported child PDO logs while it is identified. They carry only the
// PDO's name because no function driver is attached yet.
Strings Identify(const std::string& pdo) {
  return {pdo + " QUERY_ID device",      pdo + " QUERY_ID hardware",   pdo + " QUERY_ID compatible",
          pdo + " QUERY_ID instance",    pdo + " QUERY_CAPABILITIES", pdo + " QUERY_DEVICE_TEXT description",
          pdo + " QUERY_DEVICE_TEXT location"};
}

// The lines of one child's start. Each request is logged by the function driver and then by the
// PDO it is passed down to, so one AddDevice and six requests give 1 + 2 * 6 = 13 lines.
Strings StartOf(const std::string& fn, const std::string& pdo) {
  Strings out = {fn + " AddDevice"};
  for (const char* what : {"QUERY_RESOURCE_REQUIREMENTS", "FILTER_RESOURCE_REQUIREMENTS", "START", "QUERY_CAPABILITIES",
                           "QUERY_PNP_DEVICE_STATE", "QUERY_DEVICE_RELATIONS bus"}) {
    out.push_back(fn + " " + what);
    out.push_back(pdo + " " + what);
  }
  return out;
}

// Joins the parts in the order given; the result is compared line by line with the log, so that
// order is part of the expectation.
Strings Concat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

TEST_F(PnpTest, BusStartsThenItsChildrenAreIdentifiedInstalledAndStarted) {
  sim::Devnode* bus = PlugBus();
  ASSERT_NE(bus, nullptr);
  // Both children are identified before either one is started, and the function driver is loaded
  // once, between the two phases. That makes 8 lines for the bus, 14 for identification, 1 for
  // DriverEntry and 26 for the two starts, 49 in all. The bus has single lines because the PDO
  // under it doesn't log.
  Strings expected = Concat({
      {"bus DriverEntry", "bus AddDevice", "bus QUERY_RESOURCE_REQUIREMENTS", "bus FILTER_RESOURCE_REQUIREMENTS",
       "bus START", "bus QUERY_CAPABILITIES", "bus QUERY_PNP_DEVICE_STATE", "bus QUERY_DEVICE_RELATIONS bus"},
      Identify("pdo0"),
      Identify("pdo1"),
      {"fn DriverEntry"},
      StartOf("child0", "pdo0"),
      StartOf("child1", "pdo1"),
  });
  // Without arguments Lines gives the whole log, so an extra request anywhere fails the test. Most
  // other tests pass words to pick out just the lines they are about.
  EXPECT_EQ(Lines(), expected);
  EXPECT_EQ(bus->state, sim::DevnodeState::kStarted);
  ASSERT_EQ(bus->children.size(), 2u);
  for (sim::Devnode* child : bus->children) {
    EXPECT_EQ(child->state, sim::DevnodeState::kStarted);
    EXPECT_EQ(child->service, u"testfn");
    // The ID for the one device comes first and the more general one after it; the order matters
    // for matching a driver.
    EXPECT_EQ(child->hardware_ids, (std::vector<std::u16string>{child->device_id, u"TESTBUS\\CHILD"}));
    EXPECT_EQ(child->compatible_ids, std::vector<std::u16string>{u"TESTBUS\\CLASS"});
  }
  // Two children share the driver, yet it is loaded only once.
  EXPECT_EQ(pnp().FindDriver(u"testfn")->load_count, 1);
}

TEST_F(PnpTest, InstancePathsAndRegistryKeysAreFormedAsWindowsFormsThem) {
  sim::Devnode* bus = PlugBus();
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(bus->instance_path, u"ROOT\\TESTBUS\\0000");
  sim::Devnode* child0 = Child(0);
  sim::Devnode* child1 = Child(1);
  ASSERT_NE(child0, nullptr);
  ASSERT_NE(child1, nullptr);
  // The children's bus gives no unique IDs: their instance IDs carry the parent's prefix.
  std::u16string prefix = child0->instance_path.substr(0, child0->instance_path.rfind(u'&'));
  EXPECT_EQ(child0->instance_path.substr(0, 17), u"TESTBUS\\CHILD_00\\");
  EXPECT_EQ(child0->instance_path.substr(child0->instance_path.size() - 2), u"&0");
  // "TESTBUS\CHILD_00\" is 17 characters long, so substr(17) leaves the parent's part alone. Child
  // 1 must have the same one, with &1 after it.
  EXPECT_EQ(child1->instance_path, u"TESTBUS\\CHILD_01\\" + prefix.substr(17) + u"&1");

  std::u16string ports = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                         u"{4D36E978-E325-11CE-BFC1-08002BE10318}";
  // Driver keys are numbered within the class in the order the devices were installed, so child 0
  // gets 0000 and child 1 gets 0001.
  EXPECT_EQ(child0->DriverKeyPath(), ports + u"\\0000");
  EXPECT_EQ(child1->DriverKeyPath(), ports + u"\\0001");
  // The driver was matched by the second, general hardware ID, and it is that ID which is
  // recorded, not the child's own.
  EXPECT_EQ(registry().GetString(child0->DriverKeyPath(), u"MatchingDeviceId"), u"TESTBUS\\CHILD");
  EXPECT_EQ(registry().GetString(child0->EnumKeyPath(), u"Service"), u"testfn");
  EXPECT_EQ(registry().GetString(child0->EnumKeyPath(), u"Driver"), child0->driver_key);
  // Two hardware IDs are stored; the value read as a single string compares equal to the first.
  EXPECT_EQ(registry().GetString(child0->EnumKeyPath(), u"HardwareID"), child0->device_id);
  // The function driver wrote into its hardware key during AddDevice.
  EXPECT_EQ(registry().GetDword(child0->HardwareKeyPath(), u"Added"), 1u);
}

TEST_F(PnpTest, DeviceRegistryKeyOpensForPdosAndFailsCleanlyOtherwise) {
  sim::Devnode* bus = PlugBus();
  sim::RootDevice orphan;
  orphan.device_id = u"ROOT\\NODRIVER";
  // No driver matches this ID. Plug still returns a devnode with a PDO, marked with a problem, so
  // the device has an enumeration key but no driver key. The cases below rely on that difference.
  sim::Devnode* raw = pnp().Plug(orphan);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->problem, sim::kProblemFailedInstall);
  // A made-up handle value: a failing open must leave the caller's variable as it was, and this
  // value shows whether it did.
  HANDLE key = reinterpret_cast<HANDLE>(0x1234);
  struct Case {
    PDEVICE_OBJECT device;
    ULONG type;
    NTSTATUS expected;
  } cases[] = {
      {nullptr, PLUGPLAY_REGKEY_DRIVER, STATUS_INVALID_PARAMETER},
      {nullptr, PLUGPLAY_REGKEY_DEVICE, STATUS_INVALID_PARAMETER},
      {raw->pdo, PLUGPLAY_REGKEY_DRIVER, STATUS_OBJECT_NAME_NOT_FOUND},  // no driver installed
      {raw->pdo, PLUGPLAY_REGKEY_DEVICE, STATUS_SUCCESS},
      {bus->pdo, PLUGPLAY_REGKEY_DRIVER, STATUS_SUCCESS},
      {bus->pdo, 7, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Set again for each case, because a successful open before it has overwritten the variable.
    key = reinterpret_cast<HANDLE>(0x1234);
    NTSTATUS status = IoOpenDeviceRegistryKey(c.device, c.type, KEY_READ, &key);
    EXPECT_EQ(status, c.expected) << "type " << c.type;
    if (NT_SUCCESS(status)) {
      EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    } else {
      EXPECT_EQ(key, reinterpret_cast<HANDLE>(0x1234));
    }
  }
  // A function device object is not a PDO.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(bus->pdo);
  EXPECT_EQ(IoOpenDeviceRegistryKey(top, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_INVALID_DEVICE_REQUEST);
  ObDereferenceObject(top);
}

// The first call passes no buffer and learns the size; the second passes a buffer of just that
// size and must fill it completely.
TEST_F(PnpTest, DevicePropertyUsesTheTwoCallPattern) {
  PlugBus();
  sim::Devnode* child0 = Child(0);
  ULONG needed = 0;
  EXPECT_EQ(IoGetDeviceProperty(child0->pdo, DevicePropertyDriverKeyName, 0, nullptr, &needed), STATUS_BUFFER_TOO_SMALL);
  // The size is in bytes and includes the NUL: a key name of 43 characters needs (43 + 1) * 2 =
  // 88. The buffer below is counted in WCHARs, hence the division by 2.
  EXPECT_EQ(needed, (child0->driver_key.size() + 1) * 2);
  std::vector<WCHAR> buffer(needed / 2);
  ULONG got = 0;
  ASSERT_EQ(IoGetDeviceProperty(child0->pdo, DevicePropertyDriverKeyName, needed, buffer.data(), &got), STATUS_SUCCESS);
  EXPECT_EQ(got, needed);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer.data())), child0->driver_key);
  ULONG address = 0;
  EXPECT_EQ(IoGetDeviceProperty(child0->pdo, DevicePropertyAddress, sizeof(address), &address, &got), STATUS_SUCCESS);
  EXPECT_EQ(address, 0u);
  // A property that was never set answers "not found" even to a size query, so a caller can tell
  // it from a buffer that is too small.
  EXPECT_EQ(IoGetDeviceProperty(child0->pdo, DevicePropertyFriendlyName, 0, nullptr, &got), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PnpTest, UnplugSurpriseRemovesChildrenFirstThenRemovesThemAndUnloadsDrivers) {
  sim::Devnode* bus = PlugBus();
  // Drops the lines of the start, so that the log holds only what the removal sends. Many tests
  // below do the same.
  pnptest::log.clear();
  pnp().Unplug(bus);
  // The tree is walked twice. All devices hear SURPRISE_REMOVAL first, children before the bus,
  // and only then does the first REMOVE go out, in the same order. The drivers unload last, once
  // their devices are gone.
  EXPECT_EQ(Lines({"SURPRISE_REMOVAL", "REMOVE", "DriverUnload"}),
            (Strings{"child0 SURPRISE_REMOVAL", "pdo0 SURPRISE_REMOVAL", "child1 SURPRISE_REMOVAL",
                     "pdo1 SURPRISE_REMOVAL", "bus SURPRISE_REMOVAL", "child0 REMOVE", "pdo0 REMOVE", "child1 REMOVE",
                     "pdo1 REMOVE", "bus REMOVE", "bus DriverUnload", "fn DriverUnload"}));
  EXPECT_EQ(pnp().Devnodes().size(), 1u);  // the root alone
  EXPECT_EQ(pnp().FindDriver(u"testbus")->unload_count, 1);
  EXPECT_EQ(pnp().FindDriver(u"testfn")->unload_count, 1);
}

TEST_F(PnpTest, RemoveOfASurpriseRemovedDeviceWaitsForItsLastHandle) {
  sim::Devnode* bus = PlugBus();
  // Read before the unplug, while the child can still be looked up by its ID.
  PDEVICE_OBJECT held = Child(0)->pdo;
  int open = 1;
  // The manager asks this callback how many handles are open on a PDO. It captures `open` by
  // reference, so the assignment further down changes the answer.
  pnp().set_open_handle_counter([&](PDEVICE_OBJECT pdo) { return pdo == held ? open : 0; });
  pnptest::log.clear();
  pnp().Unplug(bus);
  // Child 1 goes; child 0 and, above it, the bus wait for the handle.
  EXPECT_EQ(Lines({"REMOVE"}), (Strings{"child1 REMOVE", "pdo1 REMOVE"}));
  // The count must be 0 before the notification, because the notification is what lets the waiting
  // removal go on. Child 0 then goes first and the bus, which was held back by its child, follows.
  open = 0;
  pnp().NotifyHandleClosed(held);
  pnp().WaitIdle();
  EXPECT_EQ(Lines({"REMOVE"}),
            (Strings{"child1 REMOVE", "pdo1 REMOVE", "child0 REMOVE", "pdo0 REMOVE", "bus REMOVE"}));
}

TEST_F(PnpTest, DisableQueriesAndRemovesChildrenFirstAndEnableStartsAgain) {
  sim::Devnode* bus = PlugBus();
  pnptest::log.clear();
  ASSERT_EQ(pnp().Disable(bus), STATUS_SUCCESS);
  // Every device agrees before any is removed: the five QUERY_REMOVE lines all come before the
  // first REMOVE. Had the two been mixed, a later veto would find earlier devices already gone.
  EXPECT_EQ(Lines({"QUERY_REMOVE", "REMOVE", "DriverUnload"}),
            (Strings{"child0 QUERY_REMOVE", "pdo0 QUERY_REMOVE", "child1 QUERY_REMOVE", "pdo1 QUERY_REMOVE",
                     "bus QUERY_REMOVE", "child0 REMOVE", "pdo0 REMOVE", "child1 REMOVE", "pdo1 REMOVE", "bus REMOVE",
                     "bus DriverUnload", "fn DriverUnload"}));
  // A disabled root device keeps its devnode, which is why `bus` can be passed to Enable below.
  // Its children don't stay: the bus has to report them anew.
  EXPECT_EQ(bus->state, sim::DevnodeState::kRemoved);
  EXPECT_EQ(bus->problem, sim::kProblemDisabled);
  EXPECT_TRUE(bus->children.empty());
  // The disabled state is also kept in the registry, as ConfigFlags 1, and Enable must set it back
  // to 0.
  EXPECT_EQ(registry().GetDword(bus->EnumKeyPath(), u"ConfigFlags"), 1u);

  pnptest::log.clear();
  ASSERT_EQ(pnp().Enable(bus), STATUS_SUCCESS);
  EXPECT_EQ(bus->state, sim::DevnodeState::kStarted);
  EXPECT_EQ(bus->children.size(), 2u);
  // Both drivers were unloaded by the disable, so enabling runs DriverEntry again for each before
  // its first AddDevice.
  EXPECT_EQ(Lines({"DriverEntry", "AddDevice"}),
            (Strings{"bus DriverEntry", "bus AddDevice", "fn DriverEntry", "child0 AddDevice", "child1 AddDevice"}));
  EXPECT_EQ(registry().GetDword(bus->EnumKeyPath(), u"ConfigFlags"), 0u);
}

// A cancel goes only to devices that had agreed, last one first. When child1 refuses, its PDO and
// the bus are never asked and only child 0 is cancelled. When the bus refuses, both children are
// cancelled, child 1 before child 0. The refusing device gets no cancel itself.
TEST_F(PnpTest, AVetoedQueryRemoveIsCancelledOnTheDevicesAlreadyQueried) {
  struct Case {
    std::string vetoer;
    Strings expected;
  } cases[] = {
      {"child1",
       {"child0 QUERY_REMOVE", "pdo0 QUERY_REMOVE", "child1 QUERY_REMOVE", "child0 CANCEL_REMOVE", "pdo0 CANCEL_REMOVE"}},
      {"bus",
       {"child0 QUERY_REMOVE", "pdo0 QUERY_REMOVE", "child1 QUERY_REMOVE", "pdo1 QUERY_REMOVE", "bus QUERY_REMOVE",
        "child1 CANCEL_REMOVE", "pdo1 CANCEL_REMOVE", "child0 CANCEL_REMOVE", "pdo0 CANCEL_REMOVE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vetoer);
    sim::Devnode* bus = PlugBus();
    pnptest::log.clear();
    // Makes the named driver fail the query. It does so without passing the request down, so there
    // is no "pdo1 QUERY_REMOVE" in the first case.
    pnptest::control.fail_pnp[c.vetoer][IRP_MN_QUERY_REMOVE_DEVICE] = STATUS_DEVICE_BUSY;
    EXPECT_EQ(pnp().Disable(bus), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Lines({"QUERY_REMOVE", "CANCEL_REMOVE", "REMOVE"}), c.expected);
    // A refused disable must leave no trace: devices still started and the disabled mark not set.
    EXPECT_EQ(bus->state, sim::DevnodeState::kStarted);
    EXPECT_EQ(Child(0)->state, sim::DevnodeState::kStarted);
    EXPECT_FALSE(bus->disabled);
    // Without this, child 1 would still refuse in the second case and the bus would never be
    // asked.
    pnptest::control.fail_pnp.clear();
    // Frees the instance path, so the bus plugged in the next round is again ROOT\TESTBUS\0000,
    // the one Child looks up.
    pnp().Unplug(bus);
  }
}

TEST_F(PnpTest, ReenumerationDropsAVanishedChildAndStartsANewOne) {
  sim::Devnode* bus = PlugBus();
  pnptest::log.clear();
  // Changes what the bus will report the next time it is asked; nothing happens until the
  // relations are invalidated.
  pnptest::control.child_present[1] = false;
  pnptest::control.child_present[2] = true;
  IoInvalidateDeviceRelations(bus->pdo, BusRelations);  // from the test thread, like a driver
  pnp().WaitIdle();
  // The missing child gets no QUERY_REMOVE, since it is already gone, and it is removed before the
  // new one is added. Child 0 has no lines at all: a child reported again is left running. It also
  // keeps the driver loaded, so no DriverEntry or DriverUnload appears.
  EXPECT_EQ(Lines({"SURPRISE_REMOVAL", "REMOVE", "AddDevice", "START", "DriverEntry", "DriverUnload"}),
            (Strings{"child1 SURPRISE_REMOVAL", "pdo1 SURPRISE_REMOVAL", "child1 REMOVE", "pdo1 REMOVE",
                     "child2 AddDevice", "child2 START", "pdo2 START"}));
  ASSERT_EQ(bus->children.size(), 2u);
  EXPECT_EQ(bus->children[0], Child(0));
  EXPECT_EQ(bus->children[1], Child(2));
  EXPECT_EQ(Child(1), nullptr);
  EXPECT_EQ(pnp().FindDriver(u"testfn")->load_count, 1);
}

// A rebalance stops and restarts the bus alone, and its children get none of these requests.
// Unlike a refused remove, a refused stop is cancelled on the very device that refused it.
TEST_F(PnpTest, RebalanceStopsAndRestartsAndAVetoIsCancelled) {
  sim::Devnode* bus = PlugBus();
  pnptest::log.clear();
  EXPECT_EQ(pnp().Rebalance(bus), STATUS_SUCCESS);
  EXPECT_EQ(Lines({"QUERY_STOP", "STOP", "CANCEL_STOP", "START"}),
            (Strings{"bus QUERY_STOP", "bus STOP", "bus START"}));
  EXPECT_EQ(bus->state, sim::DevnodeState::kStarted);

  pnptest::log.clear();
  // The first rebalance has left the bus started, so the refusal is tried on the same device
  // without plugging it again.
  pnptest::control.fail_pnp["bus"][IRP_MN_QUERY_STOP_DEVICE] = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(pnp().Rebalance(bus), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Lines({"QUERY_STOP", "STOP", "CANCEL_STOP", "START"}), (Strings{"bus QUERY_STOP", "bus CANCEL_STOP"}));
  EXPECT_EQ(bus->state, sim::DevnodeState::kStarted);
}

TEST_F(PnpTest, TargetDeviceRelationAnswersTheChildPdo) {
  PlugBus();
  sim::Devnode* child0 = Child(0);
  pnptest::log.clear();
  // The function driver passes the question down, and the answer comes from the PDO at the bottom
  // of the stack, naming itself.
  EXPECT_EQ(pnp().QueryTargetRelation(child0), child0->pdo);
  EXPECT_EQ(Lines(), (Strings{"child0 QUERY_DEVICE_RELATIONS target", "pdo0 QUERY_DEVICE_RELATIONS target"}));
}

TEST_F(PnpTest, AFailedStartIsFollowedByRemoveAndLeavesAProblem) {
  // Set before the bus is plugged, because the children are started within PlugBus.
  pnptest::control.fail_pnp["child1"][IRP_MN_START_DEVICE] = STATUS_UNSUCCESSFUL;
  PlugBus();
  sim::Devnode* child1 = Child(1);
  // A child that failed to start is still present on its bus, so it keeps its devnode, and the
  // problem and status can be read from it.
  ASSERT_NE(child1, nullptr);
  EXPECT_EQ(child1->problem, sim::kProblemFailedStart);
  EXPECT_EQ(child1->problem_status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(child1->state, sim::DevnodeState::kRemoved);
  // The function driver fails START before passing it down, so "pdo1 START" is missing. REMOVE
  // does reach both, because AddDevice had already built the stack.
  EXPECT_EQ(Lines({"START", "REMOVE"}),
            (Strings{"bus START", "child0 START", "pdo0 START", "child1 START", "child1 REMOVE", "pdo1 REMOVE"}));
  EXPECT_EQ(Child(0)->state, sim::DevnodeState::kStarted);
}

TEST_F(PnpTest, ADriverStaysLoadedWhileItHasADeviceAndUnloadsAfterItsLast) {
  sim::Devnode* a = PlugWakeable(u"first");
  sim::Devnode* b = PlugWakeable(u"second");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Two devices with the same device ID are told apart by a number counted up from 0000.
  EXPECT_EQ(a->instance_path, u"ROOT\\TESTFN\\0000");
  EXPECT_EQ(b->instance_path, u"ROOT\\TESTFN\\0001");
  EXPECT_EQ(Lines({"DriverEntry", "DriverUnload"}), Strings{"fn DriverEntry"});
  pnp().Unplug(a);
  EXPECT_EQ(Lines({"DriverEntry", "DriverUnload"}), Strings{"fn DriverEntry"});
  // The driver object doubles as the loaded mark: it stays set while the second device uses the
  // driver and becomes null after that one goes.
  EXPECT_NE(pnp().FindDriver(u"testfn")->object, nullptr);
  pnp().Unplug(b);
  EXPECT_EQ(Lines({"DriverEntry", "DriverUnload"}), (Strings{"fn DriverEntry", "fn DriverUnload"}));
  EXPECT_EQ(pnp().FindDriver(u"testfn")->object, nullptr);
}

TEST_F(PnpTest, ACodeOneMachineSendsNoSurpriseRemoval) {
  // Set before the bus is plugged, so the whole life of the devices runs in this mode.
  pnp().set_legacy_code1(true);
  sim::Devnode* bus = PlugBus();
  pnptest::log.clear();
  pnp().Unplug(bus);
  // SURPRISE_REMOVAL and LEGACY are among the words picked out so that their absence is tested. A
  // plain REMOVE is all the drivers get, still children first.
  EXPECT_EQ(Lines({"SURPRISE_REMOVAL", "LEGACY", "REMOVE"}),
            (Strings{"child0 REMOVE", "pdo0 REMOVE", "child1 REMOVE", "pdo1 REMOVE", "bus REMOVE"}));
}

TEST_F(PnpTest, QueryRemoveOfARootDeviceTakesItOutOfTheTree) {
  sim::Devnode* bus = PlugBus();
  pnptest::log.clear();
  // Unlike Disable, this deletes the devnode, so `bus` must not be used afterwards and the device
  // is looked up by its path instead.
  EXPECT_EQ(pnp().QueryRemove(bus), STATUS_SUCCESS);
  EXPECT_EQ(pnp().Find(u"ROOT\\TESTBUS\\0000"), nullptr);
  EXPECT_EQ(Lines({"SURPRISE_REMOVAL"}), Strings{});
  EXPECT_EQ(pnp().Devnodes().size(), 1u);
}

TEST_F(PnpTest, TheTreePrintsWithIdsDriversAndInterfaces) {
  PlugBus();
  std::string dump = pnp().Dump();
  // Checks only that these texts occur somewhere, so the layout of the dump may change freely. On
  // failure the whole dump is printed.
  for (const char* expected : {"ROOT\\TESTBUS\\0000", "TESTBUS\\CHILD_00", "service testfn", "started",
                               "{5a3c6e10-1f2b-4c3d-9e8f-0123456789ab}"}) {
    EXPECT_NE(dump.find(expected), std::string::npos) << expected << "\n" << dump;
  }
}

TEST_F(PnpTest, ABusAskingForReenumerationFromItsOwnHandlerSettles) {
  // The bus driver now asks for re-enumeration from inside its relations handler, at the very
  // first query during start.
  pnptest::control.invalidate_from_relations = true;
  sim::Devnode* bus = PlugBus();
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(bus->children.size(), 2u);
  // The request made inside the first answer is served after it, and finds nothing new.
  EXPECT_EQ(Lines({"QUERY_DEVICE_RELATIONS bus", "AddDevice"}),
            (Strings{"bus AddDevice", "bus QUERY_DEVICE_RELATIONS bus", "child0 AddDevice",
                     "child0 QUERY_DEVICE_RELATIONS bus", "pdo0 QUERY_DEVICE_RELATIONS bus", "child1 AddDevice",
                     "child1 QUERY_DEVICE_RELATIONS bus", "pdo1 QUERY_DEVICE_RELATIONS bus",
                     "bus QUERY_DEVICE_RELATIONS bus"}));
}

TEST_F(PnpTest, ADeviceReportingItselfFailedIsRemovedAndKeepsItsProblem) {
  PlugBus();
  sim::Devnode* child0 = Child(0);
  pnptest::log.clear();
  // Changes only what the driver will answer; the invalidation below makes the manager ask for it.
  pnptest::control.device_state_bits["child0"] = PNP_DEVICE_FAILED;
  IoInvalidateDeviceState(child0->pdo);
  pnp().WaitIdle();
  // A device that reports itself failed is treated like one that has vanished: no QUERY_REMOVE,
  // which it could refuse, but a surprise removal and then REMOVE.
  EXPECT_EQ(Lines({"QUERY_PNP_DEVICE_STATE", "SURPRISE_REMOVAL", "REMOVE"}),
            (Strings{"child0 QUERY_PNP_DEVICE_STATE", "pdo0 QUERY_PNP_DEVICE_STATE", "child0 SURPRISE_REMOVAL",
                     "pdo0 SURPRISE_REMOVAL", "child0 REMOVE", "pdo0 REMOVE"}));
  // The devnode remains, holding the reason, since the bus still reports the child.
  EXPECT_EQ(child0->problem, sim::kProblemFailedPostStart);
  EXPECT_EQ(child0->state, sim::DevnodeState::kRemoved);
  EXPECT_EQ(Child(1)->state, sim::DevnodeState::kStarted);
}

TEST_F(PnpTest, SiblingsWithTheSameInstancePathAreAFault) {
  // Both children now answer with the same IDs, which would give them one instance path and one
  // registry key. The first is kept, the second is refused and reported.
  pnptest::control.children_share_ids = true;
  sim::Devnode* bus = PlugBus();
  EXPECT_TRUE(TakeViolation(sim::rule::kBadParameter));
  EXPECT_EQ(bus->children.size(), 1u);
}

TEST_F(PnpTest, AnEjectRequestRemovesTheDeviceInOrder) {
  sim::Devnode* bus = PlugBus();
  pnptest::log.clear();
  IoRequestDeviceEject(bus->pdo);
  pnp().WaitIdle();
  // The order is that of Disable, all queries and then all removals, but an ejected device also
  // loses its devnode.
  EXPECT_EQ(Lines({"QUERY_REMOVE", "REMOVE"}),
            (Strings{"child0 QUERY_REMOVE", "pdo0 QUERY_REMOVE", "child1 QUERY_REMOVE", "pdo1 QUERY_REMOVE",
                     "bus QUERY_REMOVE", "child0 REMOVE", "pdo0 REMOVE", "child1 REMOVE", "pdo1 REMOVE", "bus REMOVE"}));
  EXPECT_EQ(pnp().Find(u"ROOT\\TESTBUS\\0000"), nullptr);
}

// The sequences do not depend on how the scheduler interleaves the system's threads.
TEST(PnpSeeds, ALifecycleSendsTheSameRequestsUnderEverySeed) {
  // Runs one bus through start, disable, enable, loss of a child, sleep, wake and unplug, and
  // returns everything logged. The log and the controls are shared by all machines, so the Reset
  // at the top is needed to keep one run's lines and settings out of the next.
  auto lifecycle = [](sim::Machine& machine) {
    pnptest::Reset();
    auto& pnp = machine.Get<sim::PnpManager>();
    pnptest::InstallTestDrivers(pnp);
    sim::RootDevice device;
    device.device_id = u"ROOT\\TESTBUS";
    sim::Devnode* bus = pnp.Plug(device);
    pnp.Disable(bus);
    pnp.Enable(bus);
    // Stays in force for the rest of the run, so sleep, wake and unplug are tested with child 1 as
    // the only child.
    pnptest::control.child_present[0] = false;
    pnp.Reenumerate(bus);
    machine.Get<sim::PowerManager>().Sleep(PowerSystemSleeping3);
    machine.Get<sim::PowerManager>().Wake();
    pnp.Unplug(bus);
    return Lines();
  };
  Strings reference;
  {
    // The reference run has a scope of its own, so this machine is destroyed before those for the
    // seeds are made. Its findings are checked here, because it isn't run by ForEachSeed.
    sim::Machine machine;
    reference = lifecycle(machine);
    machine.Finish();
    sim::test::ExpectNoViolations(machine.verifier());
  }
  // Guards against an empty comparison: if the drivers logged nothing, every seed would agree. One
  // start of the bus alone logs 49 lines.
  ASSERT_GT(reference.size(), 100u);
  sim::test::ForEachSeed(20, [&](sim::Machine& machine) { EXPECT_EQ(lifecycle(machine), reference); });
  // Leaves no lines or settings behind for the test that runs next.
  pnptest::Reset();
}

TEST_F(PnpTest, AskingToReenumerateAFunctionDeviceIsAFault) {
  sim::Devnode* bus = PlugBus();
  // The top device of the stack belongs to the bus's function driver. Only PDOs may be named in
  // such a request, so the verifier reports it.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(bus->pdo);
  IoInvalidateDeviceRelations(top, BusRelations);
  pnp().WaitIdle();
  ObDereferenceObject(top);
  EXPECT_TRUE(TakeViolation(sim::rule::kNotAPdo));
}
