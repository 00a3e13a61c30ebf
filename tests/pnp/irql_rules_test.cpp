// The PnP manager's driver routines above their documented IRQL are a verifier finding naming
// the routine: interfaces and device keys and properties are PASSIVE_LEVEL work, the requests
// to re-enumerate or re-query a device may come at DISPATCH_LEVEL.
#include <functional>
#include <string>

#include "tests/pnp/pnp_fixture.h"

namespace {

class PnpIrqlTest : public PnpTest {
 protected:
  // Runs `call` at `irql`; the routine first found called too high ("" when none). What it
  // calls in turn (pool, registry) may be found after it.
  std::string At(KIRQL irql, const std::function<void()>& call) {
    // The IRQL is lowered before the findings are read, so only `call` runs raised. A finding's
    // detail begins with the routine's name, and cutting at the first space leaves just that to
    // compare.
    KIRQL old;
    KeRaiseIrql(irql, &old);
    call();
    KeLowerIrql(old);
    std::string first;
    for (const auto& v : verifier().Take()) {
      EXPECT_EQ(v.rule, sim::rule::kIrqlMismatch) << v.detail;
      if (first.empty()) first = v.detail.substr(0, v.detail.find(' '));
    }
    return first;
  }
};

TEST_F(PnpIrqlTest, InterfaceRoutinesArePassiveLevelOnly) {
  sim::Devnode* modem = PlugWakeable(u"modem");
  ASSERT_NE(modem, nullptr);
  UNICODE_STRING reference, link{};
  RtlInitUnicodeString(&reference, L"irql");
  // Starts as a failure value, so a call that never stored its result can't pass for
  // STATUS_SUCCESS.
  NTSTATUS status = -1;
  // The finding doesn't stop the routine: it still registers the interface, and the cases below
  // need the link it returns.
  EXPECT_EQ(At(DISPATCH_LEVEL, [&] { status = IoRegisterDeviceInterface(modem->pdo, &pnptest::kTestInterface, &reference, &link); }),
            "IoRegisterDeviceInterface");
  ASSERT_EQ(status, STATUS_SUCCESS);
  // Enable comes before disable, so each pass over the table ends with the interface disabled. The
  // second pass can then enable it again with STATUS_SUCCESS; the other order would fail on an
  // interface that isn't enabled yet.
  struct Case {
    const char* routine;
    std::function<NTSTATUS()> call;
  } cases[] = {
      {"IoSetDeviceInterfaceState", [&] { return IoSetDeviceInterfaceState(&link, TRUE); }},
      {"IoSetDeviceInterfaceState", [&] { return IoSetDeviceInterfaceState(&link, FALSE); }},
      {"IoGetDeviceInterfaces",
       [&] {
         PWSTR list = nullptr;
         NTSTATUS s = IoGetDeviceInterfaces(&pnptest::kTestInterface, nullptr, 0, &list);
         if (list) ExFreePool(list);
         return s;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routine);
    // Each routine must both be named by the finding and still do its work, which is why name and
    // status are checked separately.
    EXPECT_EQ(At(DISPATCH_LEVEL, [&] { status = c.call(); }), c.routine);
    EXPECT_EQ(status, STATUS_SUCCESS);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routine);
    // The same calls at PASSIVE_LEVEL give no finding, which shows that the IRQL alone caused
    // those above.
    EXPECT_EQ(At(PASSIVE_LEVEL, [&] { EXPECT_EQ(c.call(), STATUS_SUCCESS); }), "");
  }
  RtlFreeUnicodeString(&link);
}

TEST_F(PnpIrqlTest, DeviceKeysAndPropertiesArePassiveLevelOnly) {
  PlugBus();
  sim::Devnode* child = Child(0);
  ASSERT_NE(child, nullptr);
  HANDLE key = nullptr;
  NTSTATUS status = -1;
  EXPECT_EQ(At(DISPATCH_LEVEL, [&] { status = IoOpenDeviceRegistryKey(child->pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key); }),
            "IoOpenDeviceRegistryKey");
  ASSERT_EQ(status, STATUS_SUCCESS);
  // Closed after At has lowered the IRQL again, since ZwClose is itself PASSIVE_LEVEL work.
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  ULONG address = 0, got = 0;
  EXPECT_EQ(At(DISPATCH_LEVEL, [&] { status = IoGetDeviceProperty(child->pdo, DevicePropertyAddress, sizeof address, &address, &got); }),
            "IoGetDeviceProperty");
  EXPECT_EQ(status, STATUS_SUCCESS);
  // One At call covers the open, the close and the property query, so an empty answer clears all
  // three at once.
  EXPECT_EQ(At(PASSIVE_LEVEL, [&] {
              EXPECT_EQ(IoOpenDeviceRegistryKey(child->pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
              EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
              EXPECT_EQ(IoGetDeviceProperty(child->pdo, DevicePropertyAddress, sizeof address, &address, &got), STATUS_SUCCESS);
            }),
            "");
}

TEST_F(PnpIrqlTest, RequestsToThePnpManagerMayComeAtDispatchLevel) {
  sim::Devnode* bus = PlugBus();
  ASSERT_NE(bus, nullptr);
  struct Case {
    const char* routine;
    std::function<void()> call;
  } cases[] = {
      {"IoInvalidateDeviceRelations", [&] { IoInvalidateDeviceRelations(bus->pdo, BusRelations); }},
      {"IoInvalidateDeviceState", [&] { IoInvalidateDeviceState(bus->pdo); }},
  };
  // DISPATCH_LEVEL is the highest IRQL allowed here, so the same call is tried there and then at
  // HIGH_LEVEL, where it must be named.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routine);
    EXPECT_EQ(At(DISPATCH_LEVEL, c.call), "");
    EXPECT_EQ(At(HIGH_LEVEL, c.call), c.routine);
    // The requests are only queued by the calls. Waiting lets the re-enumeration or state query
    // finish before the next routine is tried, and before the final check that the bus is still
    // started.
    pnp().WaitIdle();
  }
  EXPECT_EQ(bus->state, sim::DevnodeState::kStarted);
}

}  // namespace
