// The whole removal as a user meets it: the driver set installed, the handset plugged in (and a
// second unit known but unplugged), the bus driver's setting change recorded, then
// `ZE88Uninstall -quiet` and the restart it asks for. Afterwards the system equals the system
// before the installation, but for what the removal leaves by design; with registry failures
// injected, nothing outside the driver set is removed.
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

// Every key and value as one line each: "path" and "path|name=type:bytes".
std::set<std::string> RegistryLines(const sim::RegKey& key, const std::string& path,
                                    std::set<std::string>* out) {
  out->insert(path);
  for (const auto& value : key.values) {
    std::string line = path + "|" + sim::win32::Narrow(value.name) + "=" +
                       std::to_string(value.type) + ":";
    for (uint8_t b : value.data) line += "0123456789abcdef"[b >> 4], line += "0123456789abcdef"[b & 15];
    out->insert(line);
  }
  for (const auto& child : key.subkeys)
    RegistryLines(*child, path + "\\" + sim::win32::Narrow(child->name), out);
  return *out;
}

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

  std::set<std::string> registry_after;
  std::map<std::string, std::string> files_after;
  Snapshot(&registry_after, &files_after);
  // The maker's key above the product key is not the product's: it stays, empty. So does the
  // product interface class's key below DeviceClasses, as Windows keeps it once its last
  // device is gone.
  registry_after.erase("\\Machine\\SOFTWARE\\ZOLV");
  registry_after.erase(
      "\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}");
  std::vector<std::string> added, removed;
  for (const auto& line : registry_after)
    if (!registry_before_.count(line)) added.push_back(line);
  for (const auto& line : registry_before_)
    if (!registry_after.count(line)) removed.push_back(line);
  EXPECT_EQ(added, std::vector<std::string>{});
  EXPECT_EQ(removed, std::vector<std::string>{});
  EXPECT_EQ(files_after, files_before_);
  EXPECT_TRUE(sys().driver_store.empty());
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
  std::set<std::string> after;
  std::map<std::string, std::string> files_after;
  Snapshot(&after, &files_after);
  // Every key and value of the system before the installation is still there (the recorded
  // setting may keep the set's value when its restoration failed).
  for (const auto& line : registry_before_) {
    if (line.find("\\Tcpip\\Parameters|") != std::string::npos) continue;
    EXPECT_TRUE(after.count(line)) << line;
  }
  for (const auto& [path, content] : files_before_) {
    auto it = files_after.find(path);
    EXPECT_TRUE(it != files_after.end() && it->second == content) << path;
  }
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

}  // namespace
}  // namespace uninstall_test
