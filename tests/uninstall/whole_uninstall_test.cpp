// The whole removal as a user meets it: the driver set installed, the handset plugged in (and a
// second unit known but unplugged), the bus driver's setting change recorded, then
// `ZE88Uninstall -quiet` and the restart it asks for. Afterwards the system equals the system
// before the installation, but for what the removal leaves by design; with registry failures
// injected, nothing outside the driver set is removed.
#include <functional>
#include <set>

#include "tests/uninstall/fixture.h"
#include "tests/uninstall/kernel_writer.h"
#include "ze88uninstall/sim/driverset.h"

namespace uninstall_test {
namespace {

const char16_t kTcpParameters[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const char16_t kRecordName[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\"
    u"GlobalMaxTcpWindowSize";
const char16_t kOverrideRecord[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\TcpWindowSize";

class WholeUninstallTest : public UninstallTest {
 protected:
  void SetUp() override {
    UninstallTest::SetUp();
    // What every installed Windows 7 has before the driver set comes.
    StartUsb();
    sys().registry().SeedDword(kTcpParameters, u"GlobalMaxTcpWindowSize", 8192);
    sys().registry().CreatePath(Hklm("SYSTEM\\CurrentControlSet\\Control\\Session Manager"));
    sys().registry().CreatePath(Hklm("SYSTEM\\CurrentControlSet\\Control\\UsbFlags"));
    sys().registry().CreatePath(Hklm("SYSTEM\\CurrentControlSet\\Control\\DeviceClasses"));
    sys().registry().CreatePath(Hklm("SYSTEM\\CurrentControlSet\\Enum\\USB"));
    SeedString(kUsbClassKey, "Class", "USB");
    sys().files().WriteFile("C:\\Windows\\inf\\usb.inf", "[Version]\r\nSignature=\"$Windows NT$\"\r\n");
    sys().files().WriteFile("C:\\Windows\\System32\\Drivers\\usbhub.sys", "driver");
    sys().files().WriteFile("C:\\Program Files\\Other\\other.exe", "MZ");
    // The uninstaller of the test's own fixture is not the installed one.
    sys().files().RemoveTree("C:\\Program Files\\ZOLV");
    Snapshot(&registry_before_, &files_before_);
  }

  void Snapshot(std::set<std::string>* registry, std::map<std::string, std::string>* files) {
    registry->clear();
    RegistryLines(*sys().registry().root(), "", registry);
    *files = sys().files().Snapshot();
  }

  // Installs the set, plugs the handset, lets the bus driver's setting change be recorded in the
  // composite device's driver key, and leaves a second unit's device behind unplugged.
  void InstallAndUse() {
    ze88uninstall::InstallDriverSet(sys());
    GUID product;
    ASSERT_TRUE(ZOLVIR_ParseGuidString(ze88uninstall::kProductGuidText, &product));
    std::u16string handset = PlugHandset(&product);
    ASSERT_FALSE(handset.empty());
    auto driver = sys().registry().GetString(
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + handset, u"Driver");
    ASSERT_TRUE(driver);
    std::u16string driver_key =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + *driver;
    ASSERT_TRUE(KernelWriteDword(kTcpParameters, u"GlobalMaxTcpWindowSize", 65535));
    ASSERT_TRUE(KernelWriteDword((driver_key + u"\\SystemUpdates_OriginalValues").c_str(),
                                 kRecordName, 8192));
    ASSERT_TRUE(KernelWriteDword((driver_key + u"\\SystemUpdates_NewValues").c_str(), kRecordName,
                                 65535));
    ASSERT_TRUE(KernelWriteDword(kTcpParameters, u"TcpWindowSize", 0x10000));
    ASSERT_TRUE(KernelWriteDword((driver_key + u"\\SystemUpdates_NewValues").c_str(),
                                 kOverrideRecord, 0x10000));
    sys().registry().SeedDword(Hklm("SYSTEM\\CurrentControlSet\\Control\\UsbFlags"),
                               u"IgnoreHWSerNum2E880A01", 1);
    PlugDevice(u"USB\\VID_2E88&PID_0A02", u"", nullptr, false);
  }

  // What differs from the system before the install, but for what the removal leaves by design:
  // "+line" added, "-line" removed, "~path" a file added, gone or changed.
  std::vector<std::string> Differences() {
    std::set<std::string> registry_after;
    std::map<std::string, std::string> files_after;
    Snapshot(&registry_after, &files_after);
    // The maker's key above the product key is not the product's: it stays, empty. So do the
    // interface classes' keys below DeviceClasses, as Windows keeps them once their last device
    // is gone.
    registry_after.erase("\\Machine\\SOFTWARE\\ZOLV");
    // The same holds for a setup class's own key below Control\Class and its Class value, which
    // Windows makes with the first device of the class and never removes.
    const std::string classes = "\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";
    const std::string setup_classes = "\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
    auto is_class_key = [](const std::string& line, const std::string& root) {
      if (line.compare(0, root.size(), root) != 0) return false;
      size_t end = line.find_first_of("\\|", root.size());
      return end == std::string::npos;
    };
    auto is_setup_class_value = [&](const std::string& line) {
      size_t bar = line.find('|');
      return bar != std::string::npos && is_class_key(line.substr(0, bar), setup_classes) &&
             line.compare(bar, 7, "|Class=") == 0;
    };
    for (auto it = registry_after.begin(); it != registry_after.end();) {
      bool class_key = is_class_key(*it, classes) || is_class_key(*it, setup_classes) || is_setup_class_value(*it);
      it = class_key && !registry_before_.count(*it) ? registry_after.erase(it) : std::next(it);
    }
    std::vector<std::string> differences;
    for (const auto& line : registry_after)
      if (!registry_before_.count(line)) differences.push_back("+" + line);
    for (const auto& line : registry_before_)
      if (!registry_after.count(line)) differences.push_back("-" + line);
    for (const auto& [path, content] : files_after) {
      auto it = files_before_.find(path);
      if (it == files_before_.end() || it->second != content) differences.push_back("~" + path);
    }
    for (const auto& [path, content] : files_before_)
      if (!files_after.count(path)) differences.push_back("~" + path);
    return differences;
  }
  void ExpectAsBeforeTheInstall() { EXPECT_EQ(Differences(), std::vector<std::string>{}); }

  // Every key, value and file of the system before the installation is still there (the
  // recorded setting may keep the set's value when its restoration failed).
  void ExpectNothingOutsideTheSetRemoved() {
    std::set<std::string> after;
    std::map<std::string, std::string> files_after;
    Snapshot(&after, &files_after);
    for (const auto& line : registry_before_) {
      if (line.find("\\Tcpip\\Parameters|") != std::string::npos) continue;
      EXPECT_TRUE(after.count(line)) << line;
    }
    for (const auto& [path, content] : files_before_) {
      auto it = files_after.find(path);
      EXPECT_TRUE(it != files_after.end() && it->second == content) << path;
    }
  }

  int RunQuiet() { return sys().Run("\"C:\\Program Files\\ZOLV\\R88ZE\\ZE88Uninstall.exe\" -quiet"); }

  // Fails each call that `faults` counts in a whole quiet run once, each on a fresh machine
  // with the set installed and the handset plugged, and last every call from the first on;
  // `check` sees each run's result after the restart. Returns the calls of a run without
  // failures.
  int FailEachCall(sim::win32::CallFaults& (*faults)(sim::win32::System&),
                   const std::function<void(int result)>& check) {
    InstallAndUse();
    uint64_t before = faults(sys()).calls();
    EXPECT_EQ(RunQuiet(), 2);
    const int calls = (int)(faults(sys()).calls() - before);
    for (int n = 0; n <= calls; ++n) {
      SCOPED_TRACE(n < calls ? "call " + std::to_string(n) + " of " + std::to_string(calls) + " failed"
                             : "every call failed");
      TearDown();
      SetUp();
      InstallAndUse();
      faults(sys()).FailAfter(n < calls ? n : 0, n < calls ? 1 : -1);
      int result = RunQuiet();
      EXPECT_GE(faults(sys()).failures(), 1u);
      faults(sys()).Clear();
      UnplugHandset();
      sys().Restart();
      ExpectNothingOutsideTheSetRemoved();
      check(result);
      if (::testing::Test::HasFailure()) break;
    }
    return calls;
  }

  std::set<std::string> registry_before_;
  std::map<std::string, std::string> files_before_;
};

TEST_F(WholeUninstallTest, QuietRunAndRestartLeaveTheSystemAsBeforeTheInstall) {
  InstallAndUse();
  EXPECT_EQ(sys().Run("\"C:\\Program Files\\ZOLV\\R88ZE\\ZE88Uninstall.exe\" -quiet"), 2);
  // The running program and the folders it stands in wait for the restart.
  EXPECT_TRUE(sys().files().Exists("C:\\Program Files\\ZOLV\\R88ZE\\ZE88Uninstall.exe"));
  EXPECT_FALSE(sys().files().Exists("C:\\Program Files\\ZOLV\\R88ZE\\ze88usb.ini"));
  UnplugHandset();
  sys().Restart();

  ExpectAsBeforeTheInstall();
  EXPECT_TRUE(sys().driver_store.empty());
}

// The same removal as a user goes through it: the dialog's Uninstall button, the success
// message, the restart prompt (taken), then the restart.
TEST_F(WholeUninstallTest, DialogRunAndRestartLeaveTheSystemAsBeforeTheInstall) {
  InstallAndUse();
  sys().AnswerDialog(sim::win32::DialogAction::Click(IDC_ZOLVIR_UNINSTALL));
  sys().AnswerMessageBox(IDOK);
  sys().reboot_prompt_answer = SPFILEQ_REBOOT_IN_PROGRESS;
  EXPECT_EQ(sys().Run("\"C:\\Program Files\\ZOLV\\R88ZE\\ZE88Uninstall.exe\""), 2);
  ASSERT_EQ(sys().shown.size(), 3u);
  const sim::win32::Shown& dialog = sys().shown[0];
  EXPECT_EQ(dialog.kind, sim::win32::Shown::kDialog);
  EXPECT_EQ(dialog.answer, 0);  // the removal's own result ends the dialog
  EXPECT_EQ(dialog.hidden, (std::vector<int>{IDC_ZOLVIR_UNINSTALL, IDC_ZOLVIR_CANCEL}));
  EXPECT_EQ(sys().shown[1].kind, sim::win32::Shown::kMessageBox);
  EXPECT_EQ(sys().shown[1].text, kSuccess);
  EXPECT_EQ(sys().shown[2].kind, sim::win32::Shown::kRebootPrompt);
  UnplugHandset();
  sys().Restart();
  ExpectAsBeforeTheInstall();
  EXPECT_TRUE(sys().driver_store.empty());
}

// The bus driver itself raises the TCP windows on a system of version code 4 and records what it
// changed; the removal puts both values back as they were.
TEST_F(WholeUninstallTest, TheBusDriversOwnSettingChangesAreUndone) {
  SetSystemVersionCode(4);
  sys().registry().SeedDword(kTcpParameters, u"TcpWindowSize", 0x20000);
  Snapshot(&registry_before_, &files_before_);
  ze88uninstall::DriverSetOptions options;
  options.bus_driver = true;
  options.bus_settings = {{"ZOLV_TCPWindowSizeFix_MinValue", 65535},
                          {"ZOLV_TcpWindowSize_Override", 0x10000}};
  ze88uninstall::InstallDriverSet(sys(), options);
  GUID product;
  ASSERT_TRUE(ZOLVIR_ParseGuidString(ze88uninstall::kProductGuidText, &product));
  ASSERT_FALSE(PlugHandset(&product).empty());
  EXPECT_EQ(sys().registry().GetDword(kTcpParameters, u"GlobalMaxTcpWindowSize"), 65535u);
  EXPECT_EQ(sys().registry().GetDword(kTcpParameters, u"TcpWindowSize"), 0x10000u);
  // The loaded bus driver's file is in use until its device goes.
  EXPECT_FALSE(DeleteFileA("C:\\Windows\\System32\\Drivers\\ze88bus.sys"));
  EXPECT_EQ(sys().Run("\"C:\\Program Files\\ZOLV\\R88ZE\\ZE88Uninstall.exe\" -quiet"), 2);
  EXPECT_FALSE(sys().files().Exists("C:\\Windows\\System32\\Drivers\\ze88bus.sys"));
  UnplugHandset();
  sys().Restart();
  ExpectAsBeforeTheInstall();
}

struct Fault {
  sim::RegOp op;
  int count;
};

class InjectedFaultTest : public WholeUninstallTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(InjectedFaultTest, NothingOutsideTheSetIsRemoved) {
  InstallAndUse();
  std::set<std::string> installed;
  std::map<std::string, std::string> files_installed;
  Snapshot(&installed, &files_installed);
  sys().registry().InjectFault(GetParam().op, u"", STATUS_INSUFFICIENT_RESOURCES, GetParam().count);
  sys().Run("\"C:\\Program Files\\ZOLV\\R88ZE\\ZE88Uninstall.exe\" -quiet");
  sys().registry().ClearFaults();
  UnplugHandset();
  sys().Restart();
  ExpectNothingOutsideTheSetRemoved();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedFaultTest,
    ::testing::Values(Fault{sim::RegOp::kOpen, 1}, Fault{sim::RegOp::kOpen, 5},
                      Fault{sim::RegOp::kOpen, 40}, Fault{sim::RegOp::kQueryValue, 1},
                      Fault{sim::RegOp::kQueryValue, 10}, Fault{sim::RegOp::kQueryValue, -1},
                      Fault{sim::RegOp::kSetValue, -1}, Fault{sim::RegOp::kDeleteValue, -1},
                      Fault{sim::RegOp::kDeleteKey, 1}, Fault{sim::RegOp::kDeleteKey, -1},
                      Fault{sim::RegOp::kEnumerateKey, 3}, Fault{sim::RegOp::kEnumerateKey, -1},
                      Fault{sim::RegOp::kEnumerateValue, -1}));

// Each allocation of the run failed once, then all of them: nothing outside the set goes, and a
// run that reports success (0, or 2 for the restart) left nothing of the set after the restart.
// A list that could not take an entry makes the run end with -1.
TEST_F(WholeUninstallTest, EachFailedAllocationRemovesNothingElseAndIsNotASuccess) {
  bool saw_failure_result = false;
  int allocations = FailEachCall(
      [](sim::win32::System& s) -> sim::win32::CallFaults& { return s.heap().faults(); },
      [&](int result) {
        if (result == 0 || result == 2)
          EXPECT_EQ(Differences(), std::vector<std::string>{}) << "result " << result;
        else
          saw_failure_result = true;
      });
  EXPECT_GT(allocations, 20);
  EXPECT_TRUE(saw_failure_result);
}

// Each registry call of the run failed once, then all of them: failed steps are passed over, and
// nothing outside the set goes.
TEST_F(WholeUninstallTest, EachFailedRegistryCallRemovesNothingElse) {
  int calls = FailEachCall(
      [](sim::win32::System& s) -> sim::win32::CallFaults& { return s.registry_calls(); },
      [](int) {});
  EXPECT_GT(calls, 50);
}

}  // namespace
}  // namespace uninstall_test
