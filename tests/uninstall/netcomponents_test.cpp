// Network components named by the configuration, removed by a quiet run through the network
// configuration objects: the walk of both lists, the write lock another program holds, a
// removal that asks for a restart, and every call failing on the way with COM left balanced.
#include <netcfgx.h>

#include "platform/win32/sim/com.h"
#include "platform/win32/sim/netcfg.h"
#include "tests/uninstall/fixture.h"
#include "ze88uninstall/netcomponents.h"

namespace uninstall_test {
namespace {

using sim::win32::NetComponent;

const WCHAR* const kList1[] = {L"zolv_netsvc", L"zolv_proto", nullptr};
const WCHAR* const kList2[] = {L"zolv_client", nullptr};
const char kDefaultLockText[] =
    "Please close the following application and click 'Retry' to uninstall or click 'Cancel' to "
    "skip uninstallation:\n";
const char kDefaultLockCaption[] = "Could not uninstall network service\\protocol";
const char kProgram[] = "ZE88Uninstall.exe";
// A run whose only restart can come from the network components.
const char kQuiet[] = "-quiet -leaveserviceregistrykey";

class NetComponentTest : public UninstallTest {
 protected:
  void SetUp() override {
    UninstallTest::SetUp();
    ZOLVIR_BuiltInConfig.NetComponentIds1 = kList1;
    ZOLVIR_BuiltInConfig.NetComponentIds2 = kList2;
    net().components = {
        {u"ZOLV_NetSvc", GUID_DEVCLASS_NETSERVICE, u"ZOLV network service"},
        {u"zolv_proto", GUID_DEVCLASS_NETTRANS, u"ZOLV protocol"},
        {u"zolv_client", GUID_DEVCLASS_NETCLIENT, u"ZOLV client"},
        {u"ms_tcpip", GUID_DEVCLASS_NETTRANS, u"Internet Protocol (TCP/IP)"},
    };
  }
  void TearDown() override {
    // COM is given back after every component; no object or task block is left.
    EXPECT_EQ(com().Initialised(kProgram), 0);
    EXPECT_EQ(com().live_objects(), 0);
    EXPECT_EQ(com().task_blocks(), 0u);
    EXPECT_FALSE(net().LockHolder().has_value() && !net().elsewhere.has_value());
    UninstallTest::TearDown();
  }
  sim::win32::NetworkConfiguration& net() {
    return machine().Get<sim::win32::NetworkConfiguration>();
  }
  sim::win32::ComRuntime& com() { return machine().Get<sim::win32::ComRuntime>(); }
  std::vector<std::u16string> Installed() {
    std::vector<std::u16string> ids;
    for (const NetComponent& c : net().components) ids.push_back(c.id);
    return ids;
  }
};

TEST_F(UninstallTest, NoComponentsConfiguredCreatesNoComObject) {
  EXPECT_EQ(Run("-quiet"), 2);
  EXPECT_EQ(machine().Find<sim::win32::NetworkConfiguration>(), nullptr);
  EXPECT_EQ(machine().Find<sim::win32::ComRuntime>(), nullptr);
}

TEST_F(NetComponentTest, BothListsAreRemovedAndApplied) {
  EXPECT_EQ(Run(kQuiet), 0);
  EXPECT_EQ(net().removed, (std::vector<std::u16string>{u"ZOLV_NetSvc", u"zolv_proto", u"zolv_client"}));
  EXPECT_EQ(Installed(), std::vector<std::u16string>{u"ms_tcpip"});
  // Each component: its own write lock of 5000 ms, removed on behalf of the user.
  EXPECT_EQ(net().lock_timeouts, (std::vector<DWORD>{5000, 5000, 5000}));
  EXPECT_EQ(net().deinstall_obo_types, (std::vector<int>{OBO_USER, OBO_USER, OBO_USER}));
  EXPECT_TRUE(Boxes().empty());
}

// A removal that asks for a restart: from DeInstall or from Apply. The run then gives 2, or 0
// with -msi_mode.
struct RebootCase {
  HRESULT deinstall;
  bool apply_reboot;
  const char* arguments;
  int result;
};

class NetRebootTest : public NetComponentTest, public ::testing::WithParamInterface<RebootCase> {};

TEST_P(NetRebootTest, SetsRestartNeeded) {
  const RebootCase& c = GetParam();
  net().components[1].deinstall_result = c.deinstall;
  net().components[1].reboot_on_apply = c.apply_reboot;
  EXPECT_EQ(Run(c.arguments), c.result);
  EXPECT_EQ(Installed(), std::vector<std::u16string>{u"ms_tcpip"});
}

INSTANTIATE_TEST_SUITE_P(Reboot, NetRebootTest,
                         ::testing::Values(RebootCase{S_OK, false, kQuiet, 0},
                                           RebootCase{NETCFG_S_REBOOT, false, kQuiet, 2},
                                           RebootCase{S_OK, true, kQuiet, 2},
                                           RebootCase{NETCFG_S_REBOOT, true, kQuiet, 2},
                                           RebootCase{NETCFG_S_REBOOT, false,
                                                      "-quiet -leaveserviceregistrykey -msi_mode", 0}));

TEST_F(NetComponentTest, AbsentComponentEndsItsListOnly) {
  const WCHAR* const list1[] = {L"zolv_absent", L"zolv_netsvc", nullptr};
  ZOLVIR_BuiltInConfig.NetComponentIds1 = list1;
  EXPECT_EQ(Run(kQuiet), 0);
  EXPECT_EQ(net().removed, std::vector<std::u16string>{u"zolv_client"});
  EXPECT_NE(net().Find(u"zolv_netsvc"), nullptr);
}

TEST_F(NetComponentTest, FailedDeInstallLeavesTheComponentAndEndsItsList) {
  net().components[0].deinstall_result = NETCFG_E_IN_USE;
  EXPECT_EQ(Run(kQuiet), 0);
  EXPECT_EQ(net().removed, std::vector<std::u16string>{u"zolv_client"});
  EXPECT_NE(net().Find(u"zolv_netsvc"), nullptr);
  EXPECT_NE(net().Find(u"zolv_proto"), nullptr);
}

// Another program holds the lock: the user is asked to close it, retries once it has, and the
// removal goes on.
TEST_F(NetComponentTest, LockHeldElsewhereRetriedAfterTheHolderGivesUp) {
  net().HoldLockElsewhere(u"Network Setup Wizard");
  sys().AnswerMessageBox([this](const sim::win32::Shown&) {
    net().ReleaseLockElsewhere();
    return IDRETRY;
  });
  EXPECT_EQ(Run(kQuiet), 0);
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, std::string(kDefaultLockText) + "Network Setup Wizard");
  EXPECT_EQ(boxes[0].caption, kDefaultLockCaption);
  EXPECT_EQ(boxes[0].type, (UINT)MB_RETRYCANCEL);
  EXPECT_EQ(Installed(), std::vector<std::u16string>{u"ms_tcpip"});
  // The refused request and the retry each waited 5000 ms.
  EXPECT_EQ(net().lock_timeouts, (std::vector<DWORD>{5000, 5000, 5000, 5000}));
}

// Retry while the other program still holds the lock asks again; the holder gives up after
// two refusals.
TEST_F(NetComponentTest, RetryAsksAgainWhileTheLockIsStillHeld) {
  net().HoldLockElsewhere(u"Other installer", 2);
  sys().AnswerMessageBox(IDRETRY);
  sys().AnswerMessageBox(IDRETRY);
  EXPECT_EQ(Run(kQuiet), 0);
  EXPECT_EQ(Boxes().size(), 2u);
  EXPECT_EQ(Installed(), std::vector<std::u16string>{u"ms_tcpip"});
}

TEST_F(NetComponentTest, CancelSkipsTheRestOfTheList) {
  ZOLVIR_BuiltInConfig.NetComponentIds2 = nullptr;
  net().HoldLockElsewhere(u"Other installer");
  sys().AnswerMessageBox(IDCANCEL);
  EXPECT_EQ(Run(kQuiet), 0);
  EXPECT_EQ(Boxes().size(), 1u);
  EXPECT_TRUE(net().removed.empty());
  EXPECT_EQ(net().lock_timeouts.size(), 1u);
}

// The lock held by another program's own INetCfg object: its description is the one shown, and
// once that program releases its lock the uninstaller's retry gets it.
TEST_F(NetComponentTest, LockHeldByAnotherProgramsObject) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  INetCfg* other = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_CNetCfg, nullptr, CLSCTX_INPROC_SERVER, IID_INetCfg,
                             (void**)&other),
            S_OK);
  INetCfgLock* lock = nullptr;
  ASSERT_EQ(other->QueryInterface(IID_INetCfgLock, (void**)&lock), S_OK);
  LPWSTR holder = nullptr;
  ASSERT_EQ(lock->AcquireWriteLock(0, L"Dial-up Setup", &holder), S_OK);
  EXPECT_EQ(holder, nullptr);
  sys().AnswerMessageBox([&](const sim::win32::Shown&) {
    EXPECT_EQ(lock->ReleaseWriteLock(), S_OK);
    return IDRETRY;
  });
  EXPECT_EQ(Run(kQuiet), 0);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].text, std::string(kDefaultLockText) + "Dial-up Setup");
  EXPECT_EQ(Installed(), std::vector<std::u16string>{u"ms_tcpip"});
  lock->Release();
  EXPECT_EQ(other->Release(), 0u);
  CoUninitialize();
  EXPECT_EQ(com().Initialised("test"), 0);
}

// The configured texts replace the defaults; a holder description longer than the message
// buffer is cut, never written past it.
TEST_F(NetComponentTest, ConfiguredTextsAndALongHolderDescription) {
  ZOLVIR_BuiltInConfig.NetLockText = "Close: ";
  ZOLVIR_BuiltInConfig.NetLockCaption = "Network";
  ZOLVIR_BuiltInConfig.NetComponentIds2 = nullptr;
  net().HoldLockElsewhere(std::u16string(3000, u'x'));
  sys().AnswerMessageBox(IDCANCEL);
  EXPECT_EQ(Run(kQuiet), 0);
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Network");
  EXPECT_EQ(boxes[0].text, "Close: " + std::string(ZOLVIR_NETCFG_MESSAGE_CHARS - 7, 'x'));
}

TEST(NetLockMessage, NoContextOrConfigurationAnswersCancel) {
  EXPECT_EQ(ZOLVIR_ShowNetCfgLockedMessage(nullptr, L"x"), IDCANCEL);
  ZOLVIR_UNINSTALL_CONTEXT context = {};
  EXPECT_EQ(ZOLVIR_ShowNetCfgLockedMessage(&context, L"x"), IDCANCEL);
}

// Every call failing on the way: the run still ends normally, nothing is removed from the list
// that failed before Apply, and COM, the objects and the lock are all given back (TearDown).
struct FailCase {
  const char* call;
  HRESULT result;
  bool removed;  // the first component is gone (the failure came after Apply)
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.call; }

class NetFailTest : public NetComponentTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(NetFailTest, LeavesComBalanced) {
  const FailCase& c = GetParam();
  ZOLVIR_BuiltInConfig.NetComponentIds1 = kList1;
  ZOLVIR_BuiltInConfig.NetComponentIds2 = nullptr;
  net().fail[c.call] = c.result;
  EXPECT_EQ(Run(kQuiet), 0);
  EXPECT_EQ(net().Find(u"zolv_netsvc") == nullptr, c.removed);
  EXPECT_EQ(net().lock_owner, nullptr);
  EXPECT_TRUE(Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, NetFailTest,
    ::testing::Values(FailCase{"CoInitialize", E_OUTOFMEMORY, false},
                      FailCase{"CoInitialize", RPC_E_CHANGED_MODE, false},
                      FailCase{"CoCreateInstance", REGDB_E_CLASSNOTREG, false},
                      FailCase{"QueryInterface(INetCfgLock)", E_NOINTERFACE, false},
                      FailCase{"AcquireWriteLock", NETCFG_E_NEED_REBOOT, false},
                      FailCase{"Initialize", E_FAIL, false},
                      FailCase{"FindComponent", E_FAIL, false},
                      FailCase{"GetClassGuid", E_FAIL, false},
                      FailCase{"QueryNetCfgClass", E_NOINTERFACE, false},
                      FailCase{"QueryInterface(INetCfgClassSetup)", E_NOINTERFACE, false},
                      FailCase{"DeInstall", E_ACCESSDENIED, false},
                      FailCase{"Apply", E_FAIL, false},
                      // After Apply: removed; the list goes on.
                      FailCase{"Uninitialize", E_FAIL, true},
                      FailCase{"ReleaseWriteLock", E_FAIL, true}));

}  // namespace
}  // namespace uninstall_test
