// What the collection finds on the NT family: devices by their first hardware ID, the INF
// packages of their drivers or the product's INFs in the INF folder, the driver services by
// ImagePath and the driver files in the system folders.
#include <algorithm>

#include "tests/uninstall/fixture.h"
#include "tests/uninstall/kernel_writer.h"
#include "ze88uninstall/sim/driverset.h"

namespace uninstall_test {
namespace {

// Keeps the list's order, which PackageTest compares, and copies the texts, so the result outlives
// the list.
std::vector<std::string> Texts(const ZOLVIR_STRING_NODE* list) {
  std::vector<std::string> out;
  for (; list; list = list->Next) out.push_back(list->Text);
  return out;
}

bool Has(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

struct MatchCase {
  const char* id;
  int matched;
};

// Makes googletest print the case readably in place of its raw bytes.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << '"' << c.id << '"'; }

class MatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTest, FindsThePairsThePrefixesAndTheFailedDevice) {
  sim::win32::System system;  // the process heap the lists come from
  ZOLVIR_STRING_NODE* pairs = nullptr;
  ZOLVIR_STRING_NODE* prefixes = nullptr;
  for (const char* entry : {"0000", "2E88/0A01", "2E88/0A02"}) ZOLVIR_PushString(&pairs, entry);
  ZOLVIR_PushString(&prefixes, "ze88CR");
  EXPECT_EQ(ZOLVIR_MatchHardwareId(GetParam().id, pairs, prefixes), GetParam().matched);
  ZOLVIR_FreeStringList(&pairs);
  ZOLVIR_FreeStringList(&prefixes);
}

// The pairs match without regard to case and with &Mi_ or &REV_ behind them. A prefix is compared
// after the enumerator, so ROOT\ZE88cr_TEST matches "ze88CR". The entry "0000" stands for vendor
// and product both zero: VID_0000&PID_0000 matches, VID_1234&PID_0000 does not. An empty ID gives
// 0.
INSTANTIATE_TEST_SUITE_P(
    Ids, MatchTest,
    ::testing::Values(MatchCase{"USB\\VID_0000&PID_0000", 1}, MatchCase{"USB\\VID_2E88&PID_0A01", 1},
                      MatchCase{"USB\\Vid_2e88&Pid_0a01&Mi_02", 1},
                      MatchCase{"USB\\VID_2E88&PID_0A02&REV_0100", 1},
                      MatchCase{"ROOT\\ZE88cr_TEST", 1}, MatchCase{"root\\ze88CR", 1},
                      MatchCase{"USB\\VID_2E88&PID_0A03", 0}, MatchCase{"USB\\VID_2E89&PID_0A01", 0},
                      MatchCase{"USB\\VID_1234&PID_0000", 0}, MatchCase{"", 0}));

class CollectTest : public UninstallTest {
 protected:
  // The lists come from the simulated process heap, so they are freed before the base class tears
  // down.
  void TearDown() override {
    ZOLVIR_FreeUninstallLists(&context_);
    UninstallTest::TearDown();
  }
  // Frees the lists of an earlier run first, since assigning a new context would lose them. Tests
  // that set a switch build the context themselves, because the switch has to be in place before
  // the collection.
  void Collect(int os = ZOLVIR_OS_WIN7_X64) {
    ZOLVIR_FreeUninstallLists(&context_);
    context_ = MakeContext(os);
    ZOLVIR_CollectUninstallItems(&context_);
  }
  std::string DriverKeyPath(const std::string& name) {
    return "SYSTEM\\CurrentControlSet\\Control\\Class\\" + name;
  }
  ZOLVIR_UNINSTALL_CONTEXT context_ = {};
};

// The handset's Driver value is the one driver key expected. Comparing the whole list, not just
// looking for an entry, is what proves that the second device was left out. The count on
// ze88bus.sys checks that a file is listed once.
TEST_F(CollectTest, InstalledSetGivesItsDevicesPackagesServicesAndFiles) {
  ze88uninstall::InstalledDriverSet set = ze88uninstall::InstallDriverSet(sys());
  GUID product;
  ASSERT_TRUE(ZOLVIR_ParseGuidString(ze88uninstall::kProductGuidText, &product));
  std::u16string handset = PlugHandset(&product);
  ASSERT_FALSE(handset.empty());
  // A device of another maker whose second hardware ID is the handset's: only the first counts.
  PlugDeviceWithIds(u"USB\\VID_1234&PID_0001", {u"USB\\VID_1234&PID_0001", u"USB\\VID_2E88&PID_0A01"},
                    nullptr, true);
  Collect();
  auto keys = Texts(context_.KeyList);
  auto files = Texts(context_.FileList);
  auto driver = sys().registry().GetString(
      u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + handset, u"Driver");
  ASSERT_TRUE(driver);
  EXPECT_EQ(Texts(context_.DriverKeysNt), std::vector<std::string>{sim::win32::Narrow(*driver)});
  for (const char* service : {"ze88bus", "ze88mdm", "ze88diag", "ze88hsp", "ze88wh", "ze88cm"})
    EXPECT_TRUE(Has(keys, std::string("System\\CurrentControlSet\\Services\\") + service)) << service;
  EXPECT_TRUE(Has(files, "C:\\Windows\\System32\\Drivers\\ze88bus.sys"));
  EXPECT_TRUE(Has(files, "C:\\Windows\\inf\\" + set.oem_infs[0]));
  EXPECT_TRUE(Has(files, "C:\\Windows\\inf\\oem0.pnf"));
  EXPECT_EQ(std::count(files.begin(), files.end(), "C:\\Windows\\System32\\Drivers\\ze88bus.sys"), 1);
}

// Searches for "Services\" anywhere in each key, so a service under any name would fail the test.
TEST_F(CollectTest, LeaveServiceRegistryKeyCollectsNoService) {
  ze88uninstall::InstallDriverSet(sys());
  context_ = MakeContext(ZOLVIR_OS_WIN7_X64);
  context_.Switches.LeaveServiceRegistryKey = 1;
  ZOLVIR_CollectUninstallItems(&context_);
  for (const auto& key : Texts(context_.KeyList))
    EXPECT_EQ(key.find("Services\\"), std::string::npos) << key;
}

// The key's own name plays no part: ZolvBus is taken because the last part of its ImagePath is
// ze88bus.sys, whatever the case. The whole file name has to agree, so ze88bus.sys.old is refused,
// and a value with no folder in front, as in "bare", is not taken either.
TEST_F(CollectTest, ServiceIsTakenByItsImageFileNameOnce) {
  SeedString("SYSTEM\\CurrentControlSet\\Services\\ZolvBus", "ImagePath",
             "\\SystemRoot\\System32\\Drivers\\ZE88BUS.SYS");
  SeedString("SYSTEM\\CurrentControlSet\\Services\\other", "ImagePath",
             "\\SystemRoot\\System32\\Drivers\\ze88bus.sys.old");
  SeedString("SYSTEM\\CurrentControlSet\\Services\\bare", "ImagePath", "ze88bus.sys");
  Collect();
  auto keys = Texts(context_.KeyList);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "System\\CurrentControlSet\\Services\\ZolvBus"), 1);
  EXPECT_FALSE(Has(keys, "System\\CurrentControlSet\\Services\\other"));
  EXPECT_FALSE(Has(keys, "System\\CurrentControlSet\\Services\\bare"));
}

// The Drivers folder is tried before System32. ze88mdm.sys lies in both and is listed from Drivers
// alone, ze88cm.sys is found in System32, and ze88hsp.sys, which lies in neither, is not listed.
// The files are empty, so their presence is enough.
TEST_F(CollectTest, DriverFileIsTakenFromTheFirstFolderThatHoldsIt) {
  sys().files().WriteFile("C:\\Windows\\System32\\Drivers\\ze88mdm.sys", "");
  sys().files().WriteFile("C:\\Windows\\System32\\ze88mdm.sys", "");
  sys().files().WriteFile("C:\\Windows\\System32\\ze88cm.sys", "");
  Collect();
  auto files = Texts(context_.FileList);
  EXPECT_TRUE(Has(files, "C:\\Windows\\System32\\Drivers\\ze88mdm.sys"));
  EXPECT_FALSE(Has(files, "C:\\Windows\\System32\\ze88mdm.sys"));
  EXPECT_TRUE(Has(files, "C:\\Windows\\System32\\ze88cm.sys"));
  EXPECT_FALSE(Has(files, "C:\\Windows\\System32\\Drivers\\ze88hsp.sys"));
}

// A driver key's INF package: with the product's marker subkey, or of another provider than
// Microsoft with an OEM INF; InfPath must be a bare OEM INF name either way.
struct PackageCase {
  bool marker;
  const char* provider;  // nullptr: no ProviderName
  const char* inf_path;
  bool taken;
};

void PrintTo(const PackageCase& c, std::ostream* os) {
  *os << (c.marker ? "marker " : "") << (c.provider ? c.provider : "-") << " " << c.inf_path;
}

// WithParamInterface adds just the parameter; TestWithParam would bring in a second
// ::testing::Test base beside CollectTest's.
class PackageTest : public CollectTest, public ::testing::WithParamInterface<PackageCase> {};

// Calls the collector directly with two keys. The malformed second one must be passed over without
// upsetting the result for the first. The return value counts packages, not files: a taken package
// gives 1 but adds two paths.
TEST_P(PackageTest, TakesTheProductsOemPackage) {
  const PackageCase& c = GetParam();
  std::string key = DriverKeyPath("{4D36E978-E325-11CE-BFC1-08002BE10318}\\0012");
  SeedString(key, "InfPath", c.inf_path);
  if (c.provider) SeedString(key, "ProviderName", c.provider);
  if (c.marker) sys().registry().CreatePath(Hklm(key + "\\{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}"));
  ZOLVIR_STRING_NODE* keys = nullptr;
  ZOLVIR_PushString(&keys, "{4D36E978-E325-11CE-BFC1-08002BE10318}\\0012");
  ZOLVIR_PushString(&keys, "not a guid\\0001");
  ZOLVIR_STRING_NODE* files = nullptr;
  EXPECT_EQ(ZOLVIR_CollectInfsFromDriverKeys(keys, "C:\\Windows",
                                             "{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}", &files),
            c.taken ? 1 : 0);
  std::vector<std::string> expected;
  if (c.taken) {
    std::string inf = std::string("C:\\Windows\\inf\\") + c.inf_path;
    // Cuts the four characters of ".inf", so oem12.inf gives oem12.pnf; the .pnf comes first in
    // the list.
    expected = {inf.substr(0, inf.size() - 4) + ".pnf", inf};
  }
  EXPECT_EQ(Texts(files), expected);
  ZOLVIR_FreeStringList(&keys);
  ZOLVIR_FreeStringList(&files);
}

// Without the marker, a provider has to be present and differ from Microsoft in any case of
// letters, and the INF still needs an OEM name: usb.inf from DELVORA is refused. The path cases
// check that a value that merely starts or ends like an OEM name does not pass.
INSTANTIATE_TEST_SUITE_P(
    DriverKeys, PackageTest,
    ::testing::Values(PackageCase{true, nullptr, "oem12.inf", true},
                      PackageCase{false, "MICROSOFT", "oem12.inf", false},
                      PackageCase{false, "Microsoft", "oem12.inf", false},
                      PackageCase{false, "DELVORA", "oem12.inf", true},
                      PackageCase{false, "DELVORA", "usb.inf", false},
                      PackageCase{false, nullptr, "oem12.inf", false},
                      // The marker alone does not make an inbox INF or another path the product's.
                      PackageCase{true, nullptr, "mdmgen.inf", false},
                      PackageCase{true, nullptr, "..\\System32\\oem1.inf", false},
                      PackageCase{true, nullptr, "oem1.inf\\..\\..\\kernel32.dll", false},
                      PackageCase{true, nullptr, "", false}));

// Builds a small INF with one model line. For any section name but "Models" the manufacturer line
// becomes "Models,NTamd64"; with "Models.NTamd64" the file then has the decorated section and no
// plain [Models]. Empty options leave out the ZOLVOptions line altogether, rather than writing an
// empty value. The comment after the ID checks that the parser cuts it off.
std::string ProductInf(const std::string& options, const std::string& models_section = "Models",
                       const std::string& id = "USB\\VID_2E88&PID_0A01") {
  return "[Version]\r\nSignature=\"$Windows NT$\"\r\n[Manufacturer]\r\n%Mfg%=" +
         std::string(models_section == "Models" ? "Models" : "Models,NTamd64") + "\r\n[" +
         models_section + "]\r\n%Dev% = Install, " + id +
         " ; the handset\r\n[Strings]\r\nMfg=\"DELVORA\"\r\nDev=\"Handset\"\r\n" +
         (options.empty() ? "" : "ZOLVOptions=\"" + options + "\"\r\n");
}

struct ScanCase {
  const char* options;
  const char* models_section;
  int os;
  int skip_validation;
  bool taken;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << '"' << c.options << "\" [" << c.models_section << "] os " << c.os
      << (c.skip_validation ? " -skip_inf_validation" : "");
}

class ScanTest : public CollectTest, public ::testing::WithParamInterface<ScanCase> {};

// Two INFs lie in the folder. oem4.inf varies with the case; machine.inf is marked uninstallable
// but names another maker's device, so it must stay out in every case, even with validation
// skipped. The .pnf is expected along with oem4.inf although the test writes just the .inf.
TEST_P(ScanTest, TakesMarkedInfsWithAProductModel) {
  const ScanCase& c = GetParam();
  sys().files().WriteFile("C:\\Windows\\inf\\oem4.inf", ProductInf(c.options, c.models_section));
  sys().files().WriteFile("C:\\Windows\\inf\\machine.inf", ProductInf("uninstallable", "Models",
                                                                      "PCI\\VEN_8086"));
  context_ = MakeContext(c.os);
  context_.Switches.SkipInfValidation = c.skip_validation;
  ZOLVIR_CollectUninstallItems(&context_);
  auto files = Texts(context_.FileList);
  EXPECT_EQ(Has(files, "C:\\Windows\\inf\\oem4.inf"), c.taken);
  EXPECT_EQ(Has(files, "C:\\Windows\\inf\\oem4.pnf"), c.taken);
  EXPECT_FALSE(Has(files, "C:\\Windows\\inf\\machine.inf"));
}

// The option word matches in any case of letters. "notinstallonwinxp" holds an INF back on XP
// alone: the same text is taken on Windows 2000. A missing option or an unrelated word such as
// "keep" means not taken, and skipping validation lets the INF without options through.
INSTANTIATE_TEST_SUITE_P(
    InfFolder, ScanTest,
    ::testing::Values(ScanCase{"uninstallable", "Models", ZOLVIR_OS_WIN7_X64, 0, true},
                      ScanCase{"Uninstallable notinstallonwinxp", "Models", ZOLVIR_OS_WINXP, 0, false},
                      ScanCase{"Uninstallable notinstallonwinxp", "Models", ZOLVIR_OS_WIN2000, 0, true},
                      ScanCase{"", "Models", ZOLVIR_OS_WIN7_X64, 0, false},
                      ScanCase{"", "Models", ZOLVIR_OS_WIN7_X64, 1, true},
                      ScanCase{"keep", "Models", ZOLVIR_OS_WIN7_X64, 0, false},
                      // Only the section named in [Manufacturer] is read, not its decoration.
                      ScanCase{"uninstallable", "Models.NTamd64", ZOLVIR_OS_WIN7_X64, 0, false}));

}  // namespace
}  // namespace uninstall_test
