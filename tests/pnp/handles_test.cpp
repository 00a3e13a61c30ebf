// Removal against open files: a surprise-removed device is removed only after its last file
// closes, whichever of the open and the unplug comes first.
#include <algorithm>

#include "platform/kernel/io/sim_io.h"
#include "tests/pnp/pnp_fixture.h"

using pnptest::Lines;
using Strings = std::vector<std::string>;

namespace {

// The NT path a program's "\\?\..." name stands for.
std::u16string InterfacePath(sim::PnpManager& pnp, const sim::Devnode* devnode) {
  // Returns from the first pass of the loop, so it gives the first interface's link, or an empty
  // path when the devnode has none.
  for (const sim::DeviceInterface* item : pnp.InterfacesOf(devnode)) return item->link;
  return {};
}

}  // namespace

TEST_F(PnpTest, AnInterfaceLinkOpensTheDeviceStack) {
  PlugBus();
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(sim::io::OpenFile(InterfacePath(pnp(), Child(0)), {}, &file), STATUS_SUCCESS);
  EXPECT_EQ(Lines({"CREATE"}), Strings{"child0 CREATE"});
  sim::io::CleanupAndRelease(file);
  // Lines filters the whole log since it was last cleared, so the CREATE already checked appears
  // again ahead of the two new entries.
  EXPECT_EQ(Lines({"CREATE", "CLEANUP", "CLOSE"}), (Strings{"child0 CREATE", "child0 CLEANUP", "child0 CLOSE"}));
}

TEST_F(PnpTest, RemoveWaitsForTheLastCloseAfterSurpriseRemoval) {
  sim::Devnode* bus = PlugBus();
  // The path is taken while the interface still exists, because it is tried again after the
  // unplug.
  std::u16string path = InterfacePath(pnp(), Child(0));
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(sim::io::OpenFile(path, {}, &file), STATUS_SUCCESS);
  pnptest::log.clear();
  pnp().Unplug(bus);
  // All five device objects get SURPRISE_REMOVAL at once, children before the bus. Only child1 and
  // pdo1 go on to REMOVE: the open file holds child0 and pdo0, and the bus has to wait for its
  // child.
  EXPECT_EQ(Lines({"SURPRISE_REMOVAL", "REMOVE"}),
            (Strings{"child0 SURPRISE_REMOVAL", "pdo0 SURPRISE_REMOVAL", "child1 SURPRISE_REMOVAL",
                     "pdo1 SURPRISE_REMOVAL", "bus SURPRISE_REMOVAL", "child1 REMOVE", "pdo1 REMOVE"}));
  // The link went with the surprise removal: no new open.
  PFILE_OBJECT second = nullptr;
  EXPECT_FALSE(NT_SUCCESS(sim::io::OpenFile(path, {}, &second)));
  sim::io::CleanupAndRelease(file);
  pnp().WaitIdle();
  // The first two entries are from before the close. The release then gives CLOSE, and the held
  // removals follow from the child up to the bus.
  EXPECT_EQ(Lines({"REMOVE", "CLOSE"}),
            (Strings{"child1 REMOVE", "pdo1 REMOVE", "child0 CLOSE", "child0 REMOVE", "pdo0 REMOVE", "bus REMOVE"}));
}

TEST(PnpRace, OpenAgainstUnplugUnderManySeeds) {
  // Each seed gets its own machine, but the log is shared by them all, so it is reset at both ends
  // of the body.
  sim::test::ForEachSeed(40, [](sim::Machine& machine) {
    pnptest::Reset();
    auto& pnp = machine.Get<sim::PnpManager>();
    pnptest::InstallTestDrivers(pnp);
    sim::RootDevice device;
    device.device_id = u"ROOT\\TESTBUS";
    sim::Devnode* bus = pnp.Plug(device);
    ASSERT_NE(bus, nullptr);
    std::u16string path = InterfacePath(pnp, bus->children[0]);
    NTSTATUS opened = STATUS_PENDING;
    sim::Thread* program = machine.scheduler().CreateApplicationThread("program", [&] {
      PFILE_OBJECT file = nullptr;
      opened = sim::io::OpenFile(path, {}, &file);
      if (NT_SUCCESS(opened)) {
        // Gives the unplug thread a chance to run while the file is open; otherwise open and close
        // could pass with nothing between them.
        machine.scheduler().Yield();
        sim::io::CleanupAndRelease(file);
      }
    });
    sim::Thread* unplug = machine.scheduler().CreateApplicationThread("unplug", [&] { pnp.Unplug(bus); });
    // Both threads must end before `opened` and the log are read. STATUS_PENDING itself counts as
    // success for NT_SUCCESS, so the initial value must have been overwritten by then.
    machine.scheduler().Wait(*program);
    machine.scheduler().Wait(*unplug);
    pnp.WaitIdle();
    // Whatever the order, every device got its REMOVE and both drivers are gone.
    Strings removes = Lines({"REMOVE"});
    EXPECT_EQ(std::count(removes.begin(), removes.end(), "bus REMOVE"), 1);
    EXPECT_EQ(std::count(removes.begin(), removes.end(), "child0 REMOVE"), 1);
    EXPECT_EQ(pnp.FindDriver(u"testfn")->object, nullptr);
    EXPECT_EQ(pnp.FindDriver(u"testbus")->object, nullptr);
    if (NT_SUCCESS(opened)) {
      // A file opened before the unplug saw CLOSE before its device's REMOVE.
      Strings order = Lines({"CLOSE", "REMOVE"});
      auto close = std::find(order.begin(), order.end(), "child0 CLOSE");
      auto remove = std::find(order.begin(), order.end(), "child0 REMOVE");
      // A missing CLOSE fails here too: find would return end(), which lies after the REMOVE
      // counted above.
      EXPECT_LT(close - order.begin(), remove - order.begin());
    }
    pnptest::Reset();
  });
}

TEST_F(PnpTest, WithParentFirstRemovalTheBusMeetsAnOrphanThatGoesAtItsLastClose) {
  pnp().set_remove_parent_first(true);
  sim::Devnode* bus = PlugBus();
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(sim::io::OpenFile(InterfacePath(pnp(), Child(0)), {}, &file), STATUS_SUCCESS);
  pnptest::log.clear();
  pnp().Unplug(bus);
  // In this mode the bus gets REMOVE while child0 is still open. Neither driver may unload yet,
  // since child0 and pdo0 still have their REMOVE to come; both unloads appear only after the file
  // is released.
  EXPECT_EQ(Lines({"REMOVE", "DriverUnload"}), (Strings{"child1 REMOVE", "pdo1 REMOVE", "bus REMOVE"}));
  sim::io::CleanupAndRelease(file);
  pnp().WaitIdle();
  EXPECT_EQ(Lines({"REMOVE", "DriverUnload"}), (Strings{"child1 REMOVE", "pdo1 REMOVE", "bus REMOVE", "child0 REMOVE",
                                                        "pdo0 REMOVE", "bus DriverUnload", "fn DriverUnload"}));
  EXPECT_EQ(pnp().Devnodes().size(), 1u);
}
