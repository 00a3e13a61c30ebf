// The removal sequence through the program as a user runs it: files and INF packages by system,
// only the set's own files, the install folder with its switches and the folders the
// installation created, key trees, the access-list path, devices that fail or cannot stop, and
// the hardening of the run's own inputs.
#include <algorithm>

#include "tests/uninstall/fixture.h"
#include "tests/uninstall/kernel_writer.h"
#include "ze88uninstall/sim/driverset.h"

namespace uninstall_test {
namespace {

const char kUninstaller[] = "C:\\Program Files\\ZOLV\\R88ZE\\ZE88Uninstall.exe";
const char16_t kSessionManager[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";

class RemovalTest : public UninstallTest {
 protected:
  void SetUp() override {
    UninstallTest::SetUp();
    sys().registry().CreatePath(kSessionManager);
  }
  int RunInstalled(const std::string& arguments) {
    return sys().Run(std::string("\"") + kUninstaller + "\" " + arguments);
  }
  bool Exists(const std::string& path) { return sys().files().Exists(path); }
  // The paths waiting for deletion at the next start, in order.
  std::vector<std::string> Pending() {
    std::vector<std::string> out;
    auto value = sys().registry().Get(kSessionManager, u"PendingFileRenameOperations");
    if (!value) return out;
    std::u16string text;
    std::vector<std::u16string> texts;
    for (size_t i = 0; i + 1 < value->data.size(); i += 2) {
      char16_t c = (char16_t)(value->data[i] | (value->data[i + 1] << 8));
      if (c == 0) {
        texts.push_back(text);
        text.clear();
      } else {
        text.push_back(c);
      }
    }
    for (size_t i = 0; i + 1 < texts.size(); i += 2)
      if (!texts[i].empty()) out.push_back(sim::win32::Narrow(texts[i]).substr(4));
    return out;
  }
};

TEST_F(RemovalTest, PathsFromTheProductKeyOutsideTheSetStay) {
  ze88uninstall::InstallDriverSet(sys());
  sys().files().WriteFile("C:\\Windows\\System32\\kernel32.dll", "system");
  sys().files().WriteFile("C:\\Windows\\System32\\kernel32.pnf", "system");
  sys().files().WriteFile("C:\\Data\\notes.txt", "user");
  SeedString(kProductKey, "0003", "C:\\Windows\\System32\\kernel32.dll");
  SeedString(kProductKey, "0004", "C:\\Data\\notes.txt");
  SeedString(kProductKey, "0005", "C:\\Windows\\inf\\oem9.inf");
  // Another maker's package now holds the number a stale value names.
  sys().files().WriteFile("C:\\Windows\\inf\\oem9.inf",
                          "[Version]\r\nSignature=\"$Windows NT$\"\r\n[Manufacturer]\r\nX=M\r\n"
                          "[M]\r\nDev=Install, USB\\VID_1111&PID_2222\r\n");
  EXPECT_EQ(RunInstalled("-quiet"), 2);
  EXPECT_TRUE(Exists("C:\\Windows\\System32\\kernel32.dll"));
  EXPECT_TRUE(Exists("C:\\Windows\\System32\\kernel32.pnf"));
  EXPECT_TRUE(Exists("C:\\Data\\notes.txt"));
  EXPECT_TRUE(Exists("C:\\Windows\\inf\\oem9.inf"));
  // The set's own files went.
  EXPECT_FALSE(Exists("C:\\Windows\\System32\\Drivers\\ze88bus.sys"));
  EXPECT_FALSE(Exists("C:\\Windows\\inf\\oem0.inf"));
  EXPECT_FALSE(Exists("C:\\Windows\\inf\\oem0.pnf"));
}

struct SystemCase {
  const char* name;
  int os;  // 0: Windows 7 with SetupUninstallOEMInfA missing
};

void PrintTo(const SystemCase& c, std::ostream* os) { *os << c.name; }

class InfRemovalTest : public RemovalTest, public ::testing::WithParamInterface<SystemCase> {};

TEST_P(InfRemovalTest, PackagesGoThroughTheDriverStoreFromVistaOn) {
  const SystemCase& c = GetParam();
  if (c.os == ZOLVIR_OS_WINXP) sys().Use(sim::win32::WindowsXp());
  if (c.os == 0) sys().missing_exports.push_back("setupapi.dll!SetupUninstallOEMInfA");
  const size_t packages = ze88uninstall::InstallDriverSet(sys()).oem_infs.size();
  ASSERT_GE(packages, 2u);
  std::string inf = sys().windows_folder + "\\inf\\oem1.inf";
  EXPECT_EQ(RunInstalled("-quiet"), 2);
  if (c.os == 0) {
    // Without the routine the packages stay where they are, .pnf included.
    EXPECT_TRUE(Exists(inf));
    EXPECT_TRUE(Exists(sys().windows_folder + "\\inf\\oem1.pnf"));
    EXPECT_EQ(sys().driver_store.size(), packages);
  } else {
    EXPECT_FALSE(Exists(inf));
    EXPECT_FALSE(Exists(sys().windows_folder + "\\inf\\oem1.pnf"));
    // On XP the files are deleted directly: the store keeps its records.
    EXPECT_EQ(sys().driver_store.size(), c.os == ZOLVIR_OS_WINXP ? packages : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Systems, InfRemovalTest,
                         ::testing::Values(SystemCase{"Windows7", ZOLVIR_OS_WIN7_X64},
                                           SystemCase{"WindowsXp", ZOLVIR_OS_WINXP},
                                           SystemCase{"Windows7WithoutTheRoutine", 0}));

TEST_F(RemovalTest, PackageInUseByADeviceStays) {
  ze88uninstall::InstallDriverSet(sys());
  // A device of another maker bound to the product's bus package keeps the package.
  PlugDevice(u"USB\\VID_2E88&PID_0A01", u"", nullptr);
  EXPECT_FALSE(SetupUninstallOEMInfA("oem0.inf", 0, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INF_IN_USE_BY_DEVICES);
  EXPECT_TRUE(Exists("C:\\Windows\\inf\\oem0.inf"));
  EXPECT_FALSE(SetupUninstallOEMInfA("C:\\Windows\\inf\\oem1.inf", 0, nullptr));
  EXPECT_TRUE(SetupUninstallOEMInfA("OEM1.INF", 0, nullptr));
  EXPECT_FALSE(Exists("C:\\Windows\\inf\\oem1.pnf"));
}

TEST_F(RemovalTest, LeaveSourceKeepsTheInstallFolderWhole) {
  ze88uninstall::InstallDriverSet(sys());
  EXPECT_EQ(RunInstalled("-quiet -leave_source"), 2);
  EXPECT_TRUE(Exists("C:\\Program Files\\ZOLV\\R88ZE\\ze88usb.ini"));
  EXPECT_TRUE(Exists("C:\\Program Files\\ZOLV\\R88ZE\\lang\\ze88jp.dll"));
  EXPECT_FALSE(Exists("C:\\Windows\\System32\\Drivers\\ze88bus.sys"));
  EXPECT_TRUE(Pending().empty());
}

TEST_F(RemovalTest, PrefixOnlyTakesTheProductsNamesAndTheirFolders) {
  ze88uninstall::InstallDriverSet(sys());
  sys().files().WriteFile("C:\\Program Files\\ZOLV\\R88ZE\\user notes.txt", "mine");
  EXPECT_EQ(RunInstalled("-quiet -prefix_only"), 2);
  EXPECT_FALSE(Exists("C:\\Program Files\\ZOLV\\R88ZE\\ze88usb.ini"));
  EXPECT_TRUE(Exists("C:\\Program Files\\ZOLV\\R88ZE\\user notes.txt"));
  EXPECT_EQ(Pending(), (std::vector<std::string>{kUninstaller, "C:\\Program Files\\ZOLV\\R88ZE",
                                                  "C:\\Program Files\\ZOLV"}));
  sys().Restart();
  // Folders go at the start only when empty.
  EXPECT_FALSE(Exists(kUninstaller));
  EXPECT_TRUE(Exists("C:\\Program Files\\ZOLV\\R88ZE\\user notes.txt"));
}

TEST_F(RemovalTest, PrefixOnlyWithNothingMatchingSchedulesNoFolder) {
  ze88uninstall::InstallDriverSet(sys());
  sys().files().RemoveTree("C:\\Program Files\\ZOLV\\R88ZE");
  sys().files().WriteFile("C:\\Program Files\\ZOLV\\R88ZE\\ze88.txt", "");
  ze88uninstall::Install(sys(), "C:\\Tools\\ZE88Uninstall.exe");
  sys().files().RemoveTree("C:\\Program Files\\ZOLV\\R88ZE\\ze88.txt");
  sys().files().WriteFile("C:\\Program Files\\ZOLV\\R88ZE\\readme.txt", "");
  SeedString(kProductKey, "InstallPath", "C:\\Program Files\\ZOLV\\R88ZE");
  EXPECT_EQ(sys().Run("\"C:\\Tools\\ZE88Uninstall.exe\" -quiet -prefix_only"), 2);
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(Exists("C:\\Program Files\\ZOLV\\R88ZE\\readme.txt"));
}

TEST_F(RemovalTest, FoldersUpToTheCreatedOneAreScheduledDeepestFirst) {
  ze88uninstall::DriverSetOptions options;
  ze88uninstall::InstallDriverSet(sys(), options);
  SeedString(kProductKey, "InstallPath", "C:\\P\\Vendor\\Product");
  SeedString(kProductKey, "CreatedPath", "C:\\P\\Vendor");
  ze88uninstall::Install(sys(), "C:\\P\\Vendor\\Product\\ZE88Uninstall.exe");
  sys().files().WriteFile("C:\\P\\Vendor\\Product\\ze88.dat", "");
  sys().files().WriteFile("C:\\P\\other.txt", "");
  // A subfolder holding a folder is not removed; with an inner '.' in its name it is scheduled.
  sys().files().WriteFile("C:\\P\\Vendor\\Product\\sub.d\\deeper\\x.txt", "");
  sys().files().WriteFile("C:\\P\\Vendor\\Product\\plain\\deeper\\x.txt", "");
  EXPECT_EQ(sys().Run("\"C:\\P\\Vendor\\Product\\ZE88Uninstall.exe\" -quiet"), 2);
  EXPECT_EQ(Pending(), (std::vector<std::string>{"C:\\P\\Vendor\\Product\\sub.d",
                                                  "C:\\P\\Vendor\\Product\\ZE88Uninstall.exe",
                                                  "C:\\P\\Vendor\\Product", "C:\\P\\Vendor"}));
  EXPECT_TRUE(Exists("C:\\P\\Vendor\\Product\\plain\\deeper\\x.txt"));
  EXPECT_FALSE(Exists("C:\\P\\Vendor\\Product\\ze88.dat"));
  EXPECT_TRUE(Exists("C:\\P\\other.txt"));
}

struct FolderCase {
  const char* install;
  const char* created;  // nullptr: not recorded
};

void PrintTo(const FolderCase& c, std::ostream* os) {
  *os << c.install << " created " << (c.created ? c.created : "-");
}

class UntouchedFolderTest : public RemovalTest, public ::testing::WithParamInterface<FolderCase> {};

// A folder that is not the created folder or below it, or holds none of the product's files,
// is not emptied, and no folder above it is scheduled.
TEST_P(UntouchedFolderTest, IsNotEmptied) {
  sys().files().AddDrive('D');
  ze88uninstall::DriverSetOptions options;
  options.install_folder = GetParam().install;
  options.created_folder = GetParam().created ? GetParam().created : "";
  ze88uninstall::InstallDriverSet(sys(), options);
  sys().files().WriteFile(std::string(GetParam().install) + "\\keep.doc", "data");
  EXPECT_EQ(RunInstalled("-quiet"), 2);
  EXPECT_TRUE(Exists(std::string(GetParam().install) + "\\keep.doc"));
  EXPECT_TRUE(Pending().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UntouchedFolderTest,
    ::testing::Values(FolderCase{"D:\\Data", "D:\\Data"}, FolderCase{"D:\\Data", nullptr},
                      FolderCase{"C:\\Program Files\\ZOLV\\R88ZE", nullptr},
                      FolderCase{"C:\\Program Files\\Other", "C:\\A"},
                      FolderCase{"C:\\Program Files\\Other", "D:\\"},
                      FolderCase{"C:\\Program Files\\Other", "c:\\program files\\other\\sub"}));

TEST_F(RemovalTest, KeyTreeWithADeniedSubkeyLosesTheRest) {
  std::string base = "SOFTWARE\\ZOLV\\Tree";
  for (const char* sub : {"\\a\\b", "\\a\\c", "\\d"}) sys().registry().CreatePath(Hklm(base + sub));
  sys().registry().SetAccessRule(Hklm(base + "\\a\\c"), sim::RegCaller::kUser, DELETE);
  EXPECT_EQ(ZOLVIR_DeleteKeyTree(base.c_str()), 0);
  EXPECT_TRUE(KeyExists(base + "\\a\\c"));
  EXPECT_FALSE(KeyExists(base + "\\a\\b"));
  EXPECT_FALSE(KeyExists(base + "\\d"));
  EXPECT_EQ(ZOLVIR_DeleteKeyTree("SOFTWARE"), 0);  // not below a backslash-free path
  EXPECT_TRUE(KeyExists("SOFTWARE\\ZOLV"));
}

TEST_F(RemovalTest, DeniedValueGetsTheTemporaryAccessListAndTheOriginalBack) {
  std::string key = "SOFTWARE\\ZOLV\\Values";
  sys().registry().SeedDword(Hklm(key), u"Gone", 1);
  sys().registry().SeedDword(Hklm(key), u"Kept", 1);
  std::vector<uint8_t> original = {1, 0, 4, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  sys().registry().FindKey(Hklm(key))->security = original;
  sys().registry().SetAccessRule(Hklm(key), sim::RegCaller::kUser, KEY_SET_VALUE);
  ZOLVIR_VALUE_NODE* values = nullptr;
  ZOLVIR_PushValue(&values, key.c_str(), "Gone");
  // The access rule stands for an access list the temporary one does not lift here: the value
  // stays, and the saved list is put back byte for byte.
  EXPECT_EQ(ZOLVIR_DeleteRegistryValues(values), 0);
  EXPECT_EQ(sys().registry().FindKey(Hklm(key))->security, original);
  sys().registry().SetAccessRule(Hklm(key), sim::RegCaller::kUser, 0);
  EXPECT_EQ(ZOLVIR_DeleteRegistryValues(values), 1);
  EXPECT_FALSE(sys().registry().Get(Hklm(key), u"Gone"));
  EXPECT_TRUE(sys().registry().Get(Hklm(key), u"Kept"));
  EXPECT_EQ(ZOLVIR_GrantKeyFullAccess(key.c_str()), 1);
  EXPECT_NE(sys().registry().FindKey(Hklm(key))->security, original);
  ZOLVIR_FreeValueList(&values);
}

// An access list of allowing entries, written by a program as an installer writes one.
struct Allow {
  std::vector<DWORD> sid;  // NT authority sub-authorities (S-1-5-...), or {} for Everyone
  ACCESS_MASK rights;
};
void SetAccessList(const std::string& path, const std::vector<Allow>& entries) {
  std::vector<PSID> sids;
  DWORD size = sizeof(ACL);
  for (const Allow& entry : entries) {
    SID_IDENTIFIER_AUTHORITY nt = {SECURITY_NT_AUTHORITY};
    SID_IDENTIFIER_AUTHORITY world = {SECURITY_WORLD_SID_AUTHORITY};
    std::vector<DWORD> subs = entry.sid.empty() ? std::vector<DWORD>{SECURITY_WORLD_RID} : entry.sid;
    subs.resize(8);
    PSID sid = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(entry.sid.empty() ? &world : &nt,
                                         (BYTE)std::max<size_t>(entry.sid.size(), 1), subs[0],
                                         subs[1], subs[2], subs[3], subs[4], subs[5], subs[6],
                                         subs[7], &sid));
    sids.push_back(sid);
    size += 8 + GetLengthSid(sid);
  }
  std::vector<BYTE> acl_bytes(size);
  PACL acl = (PACL)acl_bytes.data();
  ASSERT_TRUE(InitializeAcl(acl, size, ACL_REVISION));
  for (size_t i = 0; i < entries.size(); ++i)
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, entries[i].rights, sids[i]));
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, WRITE_DAC, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
  RegCloseKey(key);
  for (PSID sid : sids) FreeSid(sid);
}

LSTATUS OpenForSetting(const std::string& path) {
  HKEY key;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key);
  if (status == ERROR_SUCCESS) RegCloseKey(key);
  return status;
}

// The key lets everyone read it and the administrators change its access list, no more: the
// value goes through the temporary list granting the interactive users full access, and the
// original list comes back byte for byte, with its denial standing again.
TEST_F(RemovalTest, TemporaryAccessListLiftsTheDenialAndTheOriginalComesBack) {
  const std::string key = "SOFTWARE\\ZOLV\\Values";
  sys().registry().SeedDword(Hklm(key), u"Gone", 1);
  sys().registry().SeedDword(Hklm(key), u"Kept", 1);
  SetAccessList(key, {{{}, KEY_READ},
                      {{SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}, KEY_READ | WRITE_DAC}});
  const std::vector<uint8_t> original = sys().registry().FindKey(Hklm(key))->security;
  ASSERT_EQ(OpenForSetting(key), ERROR_ACCESS_DENIED);
  ZOLVIR_VALUE_NODE* values = nullptr;
  ZOLVIR_PushValue(&values, key.c_str(), "Gone");
  EXPECT_EQ(ZOLVIR_DeleteRegistryValues(values), 1);
  EXPECT_FALSE(sys().registry().Get(Hklm(key), u"Gone"));
  EXPECT_TRUE(sys().registry().Get(Hklm(key), u"Kept"));
  EXPECT_EQ(sys().registry().FindKey(Hklm(key))->security, original);
  EXPECT_EQ(OpenForSetting(key), ERROR_ACCESS_DENIED);
  ZOLVIR_FreeValueList(&values);
}

// Without the right to change the list, the list is not touched and the value stays.
TEST_F(RemovalTest, AccessListThatCannotBeChangedLeavesTheValue) {
  const std::string key = "SOFTWARE\\ZOLV\\Values";
  sys().registry().SeedDword(Hklm(key), u"Gone", 1);
  SetAccessList(key, {{{}, KEY_READ}});
  const std::vector<uint8_t> original = sys().registry().FindKey(Hklm(key))->security;
  ZOLVIR_VALUE_NODE* values = nullptr;
  ZOLVIR_PushValue(&values, key.c_str(), "Gone");
  EXPECT_EQ(ZOLVIR_DeleteRegistryValues(values), 0);
  EXPECT_TRUE(sys().registry().Get(Hklm(key), u"Gone"));
  EXPECT_EQ(sys().registry().FindKey(Hklm(key))->security, original);
  ZOLVIR_FreeValueList(&values);
}

// The registry's own check of an access list for programs: entries in order, a denying entry
// before an allowing one wins, a group the token does not hold counts for nothing.
TEST_F(RemovalTest, AccessListsDecideAProgramsOpen) {
  const std::string key = "SOFTWARE\\ZOLV\\Checked";
  sys().registry().CreatePath(Hklm(key));
  EXPECT_EQ(OpenForSetting(key), ERROR_SUCCESS);  // no descriptor: every right
  SetAccessList(key, {{{SECURITY_LOCAL_SYSTEM_RID}, KEY_ALL_ACCESS}, {{}, KEY_READ | WRITE_DAC}});
  EXPECT_EQ(OpenForSetting(key), ERROR_ACCESS_DENIED);
  HKEY handle;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle), ERROR_SUCCESS);
  RegCloseKey(handle);
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &handle, nullptr),
            ERROR_ACCESS_DENIED);
  // A denying entry ahead of the allowing one.
  std::vector<uint8_t> blob = sys().registry().FindKey(Hklm(key))->security;
  blob[20 + 8] = ACCESS_DENIED_ACE_TYPE;  // the first entry, now denying the system account...
  sys().registry().FindKey(Hklm(key))->security = blob;
  EXPECT_EQ(OpenForSetting(key), ERROR_ACCESS_DENIED);
  sys().token.groups.push_back({"S-1-5-18"});  // ...which this token now holds
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle),
            ERROR_ACCESS_DENIED);
  sys().token.groups.pop_back();
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle), ERROR_SUCCESS);
  RegCloseKey(handle);
  // A list whose size is shorter than its own header grants nothing, and is not read beyond.
  blob.resize(20 + 8);
  blob[20 + 2] = 4;  // AclSize
  blob[20 + 3] = 0;
  sys().registry().FindKey(Hklm(key))->security = blob;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle),
            ERROR_ACCESS_DENIED);
}

TEST_F(RemovalTest, DeviceThatCannotStopAsksForTheRestart) {
  ze88uninstall::InstallDriverSet(sys());
  GUID product;
  ASSERT_TRUE(ZOLVIR_ParseGuidString(ze88uninstall::kProductGuidText, &product));
  std::u16string device = PlugVetoingDevice(&product);
  ASSERT_FALSE(device.empty());
  // Without the service keys' removal, the restart comes from the device alone.
  EXPECT_EQ(RunInstalled("-quiet -leaveserviceregistrykey"), 2);
  // Its registration is gone; the running driver stops at the next start.
  EXPECT_FALSE(sys().registry().KeyExists(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + device));
  LetVetoingDeviceGo();
}

TEST_F(RemovalTest, RemovalWithoutRestartNeedsNoDeviceAsking) {
  ze88uninstall::InstallDriverSet(sys());
  EXPECT_EQ(RunInstalled("-quiet -leaveserviceregistrykey"), 0);
}

TEST_F(RemovalTest, DeviceThatCannotBeDisabledIsNotRemoved) {
  ze88uninstall::InstallDriverSet(sys());
  GUID product;
  ASSERT_TRUE(ZOLVIR_ParseGuidString(ze88uninstall::kProductGuidText, &product));
  std::u16string device = PlugDevice(u"USB\\VID_2E88&PID_0A02", u"", &product);
  sys().class_installer_faults.push_back({DIF_PROPERTYCHANGE, "", ERROR_GEN_FAILURE});
  EXPECT_EQ(RunInstalled("-quiet -leaveserviceregistrykey"), 0);
  EXPECT_TRUE(sys().registry().KeyExists(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + device));
}

TEST_F(RemovalTest, DeviceCheckFailsClosed) {
  ZOLVIR_BuiltInConfig.DetailText14 = "unplug the handset";
  ZOLVIR_BuiltInConfig.ProductGuidText = "{not a guid}";
  sys().AnswerMessageBox(IDOK);
  EXPECT_EQ(Run("-quiet -show_error"), 14);
}

TEST_F(RemovalTest, DeferralWithoutTheOwnPathIsRefused) {
  std::string path = "C:\\" + std::string(250, 'a') + "\\ZE88Uninstall.exe";
  ze88uninstall::Install(sys(), path);
  EXPECT_EQ(sys().Run("\"" + path + "\" -quiet -before_rebooting"), -1);
  EXPECT_TRUE(sys().registry().ValueNames(Hklm(kRunOnceKey)).empty());
}

TEST_F(RemovalTest, LongCommandLineIsCutAtABlank) {
  // The 1023rd character is the '-' of the last "-quiet": cut there, "-" alone is no switch.
  std::string text;
  for (int i = 0; i < 146; ++i) text += "-quiet ";
  text += "-quiet";
  EXPECT_EQ(Run(text), 2);
}

}  // namespace
}  // namespace uninstall_test
