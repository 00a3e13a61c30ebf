// The Windows 9x family: the driver set's traces found in that family's registry layout and
// removed by a quiet run, everything else left; the discovery's rules one by one; and the
// start-up's wininit.ini processing.
#include <map>
#include <set>

#include "platform/win32/sim/files.h"
#include "platform/win32/sim/win9x.h"
#include "tests/uninstall/fixture.h"
#include "ze88uninstall/win9x.h"

namespace uninstall_test {
namespace {

namespace win9x = sim::win32::win9x;

const char kGuid[] = "{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}";
// This path and the next are relative to HKEY_LOCAL_MACHINE. Devices are recorded under the first
// by bus, device and instance, and their driver keys under the second by class and a four-digit
// number.
const std::string kEnum = "Enum";
const std::string kClass = "System\\CurrentControlSet\\Services\\Class";

// A device record by designated initialisers: fields left out keep these defaults (every
// member has one, so naming only some is complete).
struct DeviceFields {
  // The defaults describe a plain USB device with a driver key, so a test names only what matters
  // to it.
  const char* enumerator = "USB";
  const char* device = "";
  const char* instance = "0000";
  const char* hardware_id = "";
  const char* device_class = "USB";
  // When false, the instance gets no "Driver" value and so leads to no key of the class tree.
  bool has_driver = true;
  const char* inf_path = "";
  const char* provider = "";
  const char* description = "";
  const char* marker = "";
};

// Copies the record field by field. A field added to DeviceFields must be copied here as well, or
// a test that sets it has no effect.
win9x::Device MakeDevice(const DeviceFields& f) {
  win9x::Device d;
  d.enumerator = f.enumerator;
  d.device = f.device;
  d.instance = f.instance;
  d.hardware_id = f.hardware_id;
  d.device_class = f.device_class;
  d.has_driver = f.has_driver;
  d.inf_path = f.inf_path;
  d.provider = f.provider;
  d.description = f.description;
  d.marker = f.marker;
  return d;
}

class Win9xTest : public UninstallTest {
 protected:
  // The base class prepares the system first; UseWindows9x then turns it into Windows 98 SE. One
  // test below also calls this by hand to get a fresh system in the middle of its body.
  void SetUp() override {
    UninstallTest::SetUp();
    win9x::UseWindows9x(sys(), sim::win32::Windows98Se());
  }
    // Returns the driver key's path below the class tree, such as "USB\0002"; put kClass in front
    // of it for the full path.
    std::string Add(const DeviceFields& fields) {
    return win9x::AddDevice(sys().registry(), MakeDevice(fields));
  }
  // The handset and its functions as the installation records them on this family.
  void InstallDriverSet() {
    // The handset sits on the USB bus itself. It is the only device of the set with the marker,
    // and its hardware IDs form one string separated by commas, as this family stores them.
    Add({.device = "VID_2E88&PID_0A01",
         .instance = "ZE880000000001",
         .hardware_id = "USB\\VID_2E88&PID_0A01&REV_0100,USB\\VID_2E88&PID_0A01",
         .inf_path = "ZE88BUS.INF",
         .provider = "DELVORA",
         .description = "ZE88 Handset",
         .marker = kGuid});
    // The modem, diagnostic port and root device each use another enumerator and another class, so
    // together the four records cover several ways the discovery can reach a device.
    Add({.enumerator = "ZOLVCEB",
         .device = "ZE88CR_MDM",
         .hardware_id = "ZOLVCEB\\ze88CR_MDM",
         .device_class = "Modem",
         .inf_path = "ZE88MDM.INF",
         .provider = "DELVORA",
         .description = "ZE88 Modem"});
    Add({.enumerator = "ze88CR",
         .device = "DIAG",
         .hardware_id = "ze88CR\\DIAG",
         .device_class = "Ports",
         .inf_path = "ZE88DIAG.INF",
         .provider = "DELVORA"});
    Add({.enumerator = "Root",
         .device = "ze88CR",
         .hardware_id = "ROOT\\ze88CR",
         .device_class = "System",
         .inf_path = "ZE88WH.INF",
         .provider = "DELVORA"});
    // The system also keeps a list of installed OEM INF names. Of the set's four INFs only the
    // modem's is entered there.
    win9x::RecordOemName(sys().registry(), "ZE88MDM.INF", "ze88mdm.inf");
    // Another vendor's USB device, and another OEM INF.
    Add({.device = "VID_0411&PID_0001",
         .instance = "5&1",
         .hardware_id = "USB\\VID_0411&PID_0001",
         .inf_path = "OTHER.INF",
         .provider = "Other"});
    win9x::RecordOemName(sys().registry(), "OTHER.INF", "other.inf");
  }
  bool ValueExists(const std::string& path, const std::string& name) {
    return sys().registry().Get(Hklm(path), W(name)).has_value();
  }
};

TEST_F(Win9xTest, QuietRunRemovesTheDriverSetsKeysAndLeavesTheRest) {
  InstallDriverSet();
  EXPECT_EQ(Run("-quiet"), 2);  // the driver database is rebuilt at the next start
  // The class numbers follow from the order of installation: the system's own USB devices hold
  // 0000 and 0001, so the handset gets 0002 and the other vendor's device, added later, 0003.
  // Another order in InstallDriverSet would change these paths.
  for (const std::string& gone :
       {kEnum + "\\USB\\VID_2E88&PID_0A01", kEnum + "\\ZOLVCEB\\ZE88CR_MDM", kEnum + "\\ze88CR",
        kEnum + "\\Root\\ze88CR", kClass + "\\USB\\0002", kClass + "\\Modem\\0000",
        kClass + "\\Ports\\0000", kClass + "\\System\\0000"})
    EXPECT_FALSE(KeyExists(gone)) << gone;
  EXPECT_FALSE(ValueExists(win9x::kOemNameKey, "ZE88MDM.INF"));
  // The system's own devices and the other vendor's are untouched.
  for (const std::string& kept :
       {kEnum + "\\USB\\ROOT_HUB", kEnum + "\\PCI\\VEN_8086&DEV_7112&SUBSYS_00000000&REV_01",
        kEnum + "\\USB\\VID_0411&PID_0001\\5&1", kEnum + "\\ZOLVCEB", kEnum + "\\Root",
        kClass + "\\USB\\0000", kClass + "\\USB\\0001", kClass + "\\USB\\0003", kClass + "\\Modem",
        kClass + "\\Ports"})
    EXPECT_TRUE(KeyExists(kept)) << kept;
  EXPECT_TRUE(ValueExists(win9x::kOemNameKey, "OTHER.INF"));
}

// Each allocation of a quiet run failed in turn, then the restart: every key, value and file
// the system had before the installation stays (the uninstaller's own folder and the driver
// database, which the restart rebuilds, apart), and a run that reports success left none of the
// set's keys.
TEST_F(Win9xTest, EachFailedAllocationRemovesNothingElseAndIsNotASuccess) {
  // Turns the whole registry into a set of lines, so two states can be compared without regard to
  // order.
  auto registry = [this] {
    std::set<std::string> lines;
    return RegistryLines(*sys().registry().root(), "", &lines);
  };
  // Takes the files by path and content, without those a run or the restart may rightly change.
  auto files = [this] {
    std::map<std::string, std::string> all = sys().files().Snapshot();
    std::erase_if(all, [](const auto& entry) {
      const std::string& path = entry.first;
      return path.rfind("C:\\Program Files\\ZOLV", 0) == 0 ||
             path == "C:\\WINDOWS\\INF\\DRVIDX.BIN" || path == "C:\\WINDOWS\\INF\\DRVDATA.BIN";
    });
    return all;
  };
  const std::vector<std::string> gone = {kEnum + "\\USB\\VID_2E88&PID_0A01",
                                         kEnum + "\\ZOLVCEB\\ZE88CR_MDM", kEnum + "\\Root\\ze88CR",
                                         kClass + "\\Modem\\0000", kClass + "\\System\\0000"};
  InstallDriverSet();
  // The first run has no fault set and only measures: the difference of the counter is the number
  // of allocations the loop then fails one by one.
  uint64_t before = sys().heap().faults().calls();
  ASSERT_EQ(Run("-quiet"), 2);
  const int calls = (int)(sys().heap().faults().calls() - before);
  // Guards against a loop with nothing to do, which would pass without having tested anything.
  ASSERT_GT(calls, 10);
  bool failure_seen = false;
  for (int n = 0; n < calls; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(calls) + " failed");
    // Each round needs a system no earlier run has touched. The calls come in pairs, so the
    // TearDown that the test framework makes at the end still has its SetUp.
    TearDown();
    SetUp();
    // Taken before the driver set is installed, so the set's own keys are not among those that
    // must stay.
    const std::set<std::string> registry_before = registry();
    const std::map<std::string, std::string> files_before = files();
    InstallDriverSet();
    sys().heap().faults().FailAfter(n);
    int result = Run("-quiet");
    // The fault is lifted before the restart, so that only the uninstaller's run meets it and not
    // the start-up work or the comparison.
    sys().heap().faults().Clear();
    sys().Restart();
    const std::set<std::string> registry_after = registry();
    // Checked in one direction only: all that was there must remain, but lines may be added,
    // because a run that failed may leave keys of the set behind.
    for (const std::string& line : registry_before) EXPECT_TRUE(registry_after.count(line)) << line;
    EXPECT_EQ(files(), files_before);
    // 0 and 2 both report success, 2 with a restart still needed. Only then must the set's keys be
    // gone.
    if (result == 0 || result == 2) {
      for (const std::string& key : gone) EXPECT_FALSE(KeyExists(key)) << key << ", result " << result;
    } else {
      failure_seen = true;
    }
    // Stops at the first allocation that breaks a rule; the trace above names it, and later rounds
    // would only bury it.
    if (::testing::Test::HasFailure()) break;
  }
  // Without this the test would also pass if the uninstaller never reported a failed allocation.
  EXPECT_TRUE(failure_seen);
}

// What cannot go now goes at the next start: the running program through wininit.ini (whose
// lines another program left stay), the install folder and the created folder through RunOnce
// (each only once it is empty); the restart carries them out and rebuilds the driver database.
TEST_F(Win9xTest, TheRestartRemovesWhatWasInUse) {
  sim::win32::FileSystem& fs = sys().files();
  const std::string folder = "C:\\Program Files\\ZOLV\\R88ZE";
  fs.WriteFile(folder + "\\ze88readme.txt", "readme");
  fs.WriteFile("C:\\OTHER.TMP", "another program's leftover");
  // The line is there before the run, under [Rename] in another case than the uninstaller writes,
  // so the new line must join this section without pushing the old one out.
  fs.WriteFile("C:\\WINDOWS\\WININIT.INI", "[Rename]\r\nNUL=C:\\OTHER.TMP\r\n");
  sys().registry().CreatePath(Hklm(kProductKey));
  // InstallPath is the folder of the program, CreatedPath the one above it that the installation
  // made. Both are to go, the inner one first.
  SeedString(kProductKey, "InstallPath", folder);
  SeedString(kProductKey, "CreatedPath", "C:\\Program Files\\ZOLV");
  EXPECT_EQ(Run("-quiet"), 2);
  EXPECT_FALSE(fs.Exists(folder + "\\ze88readme.txt"));
  // The readme can go at once, but the uninstaller's own file is in use while it runs and has to
  // wait for the restart.
  EXPECT_TRUE(fs.Exists(ze88uninstall::kDefaultPath));
  std::string ini = fs.ReadFile("C:\\WINDOWS\\WININIT.INI").value_or("");
  EXPECT_NE(ini.find("NUL=C:\\OTHER.TMP"), std::string::npos) << ini;
  // wininit.ini is worked through before long names are available, so the path is written in its
  // short form.
  EXPECT_NE(ini.find("NUL=C:\\PROGRA~1\\ZOLV\\R88ZE\\ZE88UN~1.EXE"), std::string::npos) << ini;
  // RMDIR removes only an empty folder, so the order matters: REVDIR1 takes R88ZE, and only then
  // is ZOLV empty for REVDIR2.
  EXPECT_EQ(GetString(kRunOnceKey, "REVDIR1"),
            "C:\\WINDOWS\\COMMAND.COM /C RMDIR C:\\PROGRA~1\\ZOLV\\R88ZE");
  EXPECT_EQ(GetString(kRunOnceKey, "REVDIR2"), "C:\\WINDOWS\\COMMAND.COM /C RMDIR C:\\PROGRA~1\\ZOLV");
  // The run deletes the driver database so that the next start builds a new one; its return
  // further down shows that this happened.
  EXPECT_FALSE(fs.Exists("C:\\WINDOWS\\INF\\DRVIDX.BIN"));

  sys().Restart();
  // The restart first deletes the program through wininit.ini, which empties R88ZE. The RunOnce
  // commands then remove R88ZE and ZOLV, in that order.
  EXPECT_FALSE(fs.Exists("C:\\Program Files\\ZOLV"));
  EXPECT_FALSE(fs.Exists("C:\\OTHER.TMP"));
  EXPECT_TRUE(fs.Exists("C:\\Program Files"));
  // The file is renamed to WININIT.BAK once it has been carried out, so its lines do not run again
  // at a later start.
  EXPECT_FALSE(fs.Exists("C:\\WINDOWS\\WININIT.INI"));
  EXPECT_TRUE(fs.Exists("C:\\WINDOWS\\WININIT.BAK"));
  EXPECT_TRUE(fs.Exists("C:\\WINDOWS\\INF\\DRVIDX.BIN"));
  EXPECT_TRUE(fs.Exists("C:\\WINDOWS\\INF\\DRVDATA.BIN"));
  // RunOnce entries are used up as they run.
  EXPECT_TRUE(sys().registry().ValueNames(Hklm(kRunOnceKey)).empty());
}

// A folder that still holds another product's files outlives its RMDIR.
TEST_F(Win9xTest, RmdirAtTheRestartLeavesAFolderThatIsNotEmpty) {
  sim::win32::FileSystem& fs = sys().files();
  // This file lies beside the install folder, in the folder the installation created, so R88ZE can
  // become empty but ZOLV cannot.
  fs.WriteFile("C:\\Program Files\\ZOLV\\Other\\keep.txt", "keep");
  sys().registry().CreatePath(Hklm(kProductKey));
  SeedString(kProductKey, "InstallPath", "C:\\Program Files\\ZOLV\\R88ZE");
  SeedString(kProductKey, "CreatedPath", "C:\\Program Files\\ZOLV");
  // The result is the same as when everything can go, since whether ZOLV is empty is settled only
  // at the restart.
  EXPECT_EQ(Run("-quiet"), 2);
  sys().Restart();
  EXPECT_FALSE(fs.Exists("C:\\Program Files\\ZOLV\\R88ZE"));
  EXPECT_TRUE(fs.Exists("C:\\Program Files\\ZOLV\\Other\\keep.txt"));
}

// Every file that cannot go gets its own NUL line (the profile writer would keep only the last
// of repeated keys); a path whose short name cannot be had is not handed on.
TEST_F(Win9xTest, EachLeftoverFileGetsItsOwnLine) {
  sim::win32::FileSystem& fs = sys().files();
  fs.WriteFile("C:\\A\\ONE.SYS", "1");
  fs.WriteFile("C:\\A\\TWO.SYS", "2");
  // The function is called directly on a context, which therefore needs its Windows folder: that
  // is where wininit.ini is written.
  ZOLVIR_UNINSTALL_CONTEXT context = MakeContext(ZOLVIR_OS_WIN98SE);
  ZOLVIR_StrCopy(context.WindowsFolder, sizeof(context.WindowsFolder), "C:\\WINDOWS");
  ZOLVIR_STRING_NODE* pending = nullptr;
  // GONE.SYS was never created, so no short name can be found for it, and it must be left out
  // without stopping the files after it.
  for (const char* path : {"C:\\A\\ONE.SYS", "C:\\A\\GONE.SYS", "C:\\A\\TWO.SYS"})
    ZOLVIR_PushString(&pending, path);
  ZOLVIR_ScheduleDeleteOnReboot9x(pending, &context);
  ZOLVIR_FreeStringList(&pending);
  // The lines come in reverse because ZOLVIR_PushString puts each path at the front of the list.
  // Both keep the key NUL, which a write through the profile functions would have replaced.
  EXPECT_EQ(fs.ReadFile("C:\\WINDOWS\\WININIT.INI").value_or(""),
            "[rename]\r\nNUL=C:\\A\\TWO.SYS\r\nNUL=C:\\A\\ONE.SYS\r\n");
  sys().Restart();
  EXPECT_FALSE(fs.Exists("C:\\A\\ONE.SYS"));
  EXPECT_FALSE(fs.Exists("C:\\A\\TWO.SYS"));
}

// The discovery run directly on a context, to see what it collects.
class Collect9xTest : public Win9xTest {
 protected:
  // Builds a context with the search lists the discovery works from. "2E88/0A01" means that vendor
  // with that product, while "0DEF" alone means any product of the vendor. The lists belong to the
  // caller, who frees them with ZOLVIR_FreeUninstallLists.
  ZOLVIR_UNINSTALL_CONTEXT Context(int os_code = ZOLVIR_OS_WIN98SE) {
    ZOLVIR_UNINSTALL_CONTEXT context = MakeContext(os_code);
    ZOLVIR_StrCopy(context.WindowsFolder, sizeof(context.WindowsFolder), "C:\\WINDOWS");
    for (const char* entry : {"0000", "2E88/0A01", "0ABC/1234", "0DEF"})
      ZOLVIR_PushString(&context.VendorProductList, entry);
    // The prefix is looked for in hardware IDs without regard to case, which several tests below
    // rely on.
    ZOLVIR_PushString(&context.HardwareIdPrefixList, "ze88CR");
    return context;
  }
  static std::vector<std::string> Texts(const ZOLVIR_STRING_NODE* list) {
    std::vector<std::string> texts;
    for (; list; list = list->Next) texts.push_back(list->Text);
    return texts;
  }
  // Compares the exact spelling, so an expected path must be written the way the discovery builds
  // it, with inf\other in lower case.
  static bool Has(const ZOLVIR_STRING_NODE* list, const std::string& text) {
    for (; list; list = list->Next)
      if (text == list->Text) return true;
    return false;
  }
};

TEST_F(Collect9xTest, CollectsTheInstalledSet) {
  InstallDriverSet();
  ZOLVIR_UNINSTALL_CONTEXT context = Context();
  ZOLVIR_CollectItems9x(&context);
  // One driver key for each of the set's four devices; the other vendor's device adds none.
  EXPECT_EQ(Texts(context.DriverKeys9x).size(), 4u);
  for (const char* file : {"C:\\WINDOWS\\inf\\other\\ZE88BUS.INF",
                           "C:\\WINDOWS\\inf\\other\\ZE88MDM.INF",
                           "C:\\WINDOWS\\inf\\other\\ZE88DIAG.INF",
                           "C:\\WINDOWS\\inf\\other\\ZE88WH.INF"})
    EXPECT_TRUE(Has(context.FileList, file)) << file;
  // With all four names found and a count of four, nothing else can be in the list, OTHER.INF
  // included.
  EXPECT_EQ(Texts(context.FileList).size(), 4u);
  ASSERT_NE(context.ValueList, nullptr);
  EXPECT_STREQ(context.ValueList->KeyPath, win9x::kOemNameKey);
  // The name was recorded in capitals and is collected in lower case. That still deletes the right
  // value, since registry names ignore case.
  EXPECT_STREQ(context.ValueList->ValueName, "ze88mdm.inf");
  EXPECT_EQ(context.ValueList->Next, nullptr);
  ZOLVIR_FreeUninstallLists(&context);
}

// Device key names under Enum\<bus> against the vendor/product entries.
struct NameCase {
  // The key name to create, and whether the discovery should take it.
  const char* device;
  bool matches;
};

class UsbNameTest : public Collect9xTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(UsbNameTest, MatchesByVendorAndProduct) {
  // Neither the hardware ID nor the provider points to the set, so only the name of the key can
  // decide.
  Add({.device = GetParam().device, .hardware_id = "USB\\X", .provider = "Other"});
  ZOLVIR_UNINSTALL_CONTEXT context = Context();
  // Runs only the USB part of the discovery, so no other rule can add the key.
  ZOLVIR_CollectUsbEnumKeys9x(&context);
  EXPECT_EQ(Has(context.KeyList, kEnum + "\\USB\\" + GetParam().device), GetParam().matches);
  ZOLVIR_FreeUninstallLists(&context);
}

INSTANTIATE_TEST_SUITE_P(
    Names, UsbNameTest,
    ::testing::Values(NameCase{"VID_0ABC&PID_1234", true},   // the pair 0abc/1234
                      NameCase{"vid_0abc&pid_1234", true},   // any case
                      NameCase{"VID_0ABC&PID_9999", false},  // another product, no vendor entry
                      NameCase{"VID_0ABC", false},           // a vendor alone never matches a pair
                      NameCase{"VID_0DEF&PID_0001", true},   // the vendor-only entry 0DEF
                      NameCase{"VID_0DEF", true},
                      NameCase{"VID_0000&PID_0000", true},   // the built-in vendor-only 0000
                      NameCase{"VID_2E88&PID_0A02", false},
                      NameCase{"ROOT_HUB", false}));

TEST_F(Collect9xTest, UsbStorOnlyOnWindowsMe) {
  // The hardware ID holds the prefix, so the device qualifies in every round and only the system's
  // code makes the difference.
  Add({.enumerator = "USBSTOR", .device = "DISK&VEN_ZOLV", .hardware_id = "USBSTOR\\ze88CRDisk",
       .device_class = "hdc", .provider = "DELVORA"});
  for (int code : {ZOLVIR_OS_WIN98, ZOLVIR_OS_WIN98SE, ZOLVIR_OS_WINME}) {
    ZOLVIR_UNINSTALL_CONTEXT context = Context(code);
    ZOLVIR_CollectItems9x(&context);
    EXPECT_EQ(Has(context.KeyList, kEnum + "\\USBSTOR\\DISK&VEN_ZOLV"), code == ZOLVIR_OS_WINME)
        << code;
    ZOLVIR_FreeUninstallLists(&context);
  }
}

TEST_F(Collect9xTest, PciAndZolvcebByHardwareIdPrefix) {
  // The prefix is in the second ID of the list and in other case, so the search must look past the
  // first ID.
  Add({.enumerator = "PCI", .device = "VEN_1234&DEV_0001", .hardware_id = "PCI\\VEN_1234,ZE88CR_PCI",
       .device_class = "System", .provider = "DELVORA"});
  // An instance without a "Driver" value still marks its device key.
  Add({.enumerator = "ZOLVCEB", .device = "ZE88CR_NODRV", .hardware_id = "ZOLVCEB\\ze88cr_nodrv",
       .has_driver = false});
  Add({.enumerator = "ZOLVCEB", .device = "OTHER", .hardware_id = "ZOLVCEB\\OTHER",
       .provider = "Other"});
  ZOLVIR_UNINSTALL_CONTEXT context = Context(ZOLVIR_OS_WIN98);
  ZOLVIR_CollectItems9x(&context);
  EXPECT_TRUE(Has(context.KeyList, kEnum + "\\PCI\\VEN_1234&DEV_0001"));
  EXPECT_TRUE(Has(context.KeyList, kEnum + "\\ZOLVCEB\\ZE88CR_NODRV"));
  EXPECT_FALSE(Has(context.KeyList, kEnum + "\\ZOLVCEB\\OTHER"));
  // The PCI host controller, whose ID holds no prefix, is not taken.
  EXPECT_FALSE(Has(context.KeyList, kEnum + "\\PCI\\VEN_8086&DEV_7112&SUBSYS_00000000&REV_01"));
  // Three devices were added, but one has no driver key and one is not of the set, so the PCI
  // device's key is the only one collected.
  EXPECT_EQ(Texts(context.DriverKeys9x), std::vector<std::string>{"System\\0000"});
  ZOLVIR_FreeUninstallLists(&context);
}

TEST_F(Collect9xTest, MicrosoftClassKeyWithoutMarkerIsDeletedButNotItsInf) {
  // The key name matches the handset, but the provider is Microsoft, the INF is the system's own
  // and no marker is given. The device's class key may go, while the INF serves other devices and
  // must stay.
  Add({.device = "VID_2E88&PID_0A01", .hardware_id = "USB\\VID_2E88&PID_0A01",
       .inf_path = "USB.INF", .provider = "MICROSOFT"});
  ZOLVIR_UNINSTALL_CONTEXT context = Context();
  ZOLVIR_CollectItems9x(&context);
  EXPECT_TRUE(Has(context.KeyList, kClass + "\\USB\\0002"));
  EXPECT_EQ(context.FileList, nullptr);
  ZOLVIR_FreeUninstallLists(&context);
}

TEST_F(Collect9xTest, MarkerTakesAMicrosoftProvidersPackage) {
  // The provider is again Microsoft, but the class key now carries the set's marker. That shows
  // the package belongs to the set, and its INF is collected.
  Add({.device = "VID_2E88&PID_0A01", .hardware_id = "USB\\VID_2E88&PID_0A01",
       .inf_path = "ZE88BUS.INF", .provider = "Microsoft", .marker = kGuid});
  ZOLVIR_UNINSTALL_CONTEXT context = Context();
  ZOLVIR_CollectItems9x(&context);
  EXPECT_EQ(Texts(context.FileList), std::vector<std::string>{"C:\\WINDOWS\\inf\\other\\ZE88BUS.INF"});
  ZOLVIR_FreeUninstallLists(&context);
}

// "Driver" values and InfPath values are outside input: only a single driver key of the class
// tree is ever collected, and only a bare INF name in inf\other.
struct DriverValueCase {
  // The text of the "Driver" value, and whether it may lead to a class key.
  const char* driver;
  bool class_key;
};

class DriverValueTest : public Collect9xTest, public ::testing::WithParamInterface<DriverValueCase> {};

TEST_P(DriverValueTest, OnlyAClassAndFourDigits) {
  // The instance is written by hand, because AddDevice would make up a proper "Driver" value of
  // its own.
  std::string instance = kEnum + "\\USB\\VID_2E88&PID_0A01\\1";
  sys().registry().CreatePath(Hklm(instance));
  SeedString(instance, "HardwareID", "USB\\VID_2E88&PID_0A01");
  SeedString(instance, "Driver", GetParam().driver);
  // This key really exists and carries the set's provider. A wrong value that was cut short or
  // tidied up, such as "USB\00071" or "USB\0007\Sub", would end up here and be noticed.
  sys().registry().CreatePath(Hklm(kClass + "\\USB\\0007"));
  SeedString(kClass + "\\USB\\0007", "ProviderName", "DELVORA");
  ZOLVIR_UNINSTALL_CONTEXT context = Context();
  ZOLVIR_CollectItems9x(&context);
  // A bad "Driver" value does not protect the device's own key, which is taken by its name.
  EXPECT_TRUE(Has(context.KeyList, kEnum + "\\USB\\VID_2E88&PID_0A01"));
  int class_keys = 0;
  // Counts every collected key that begins with the class path, so a wrong key elsewhere in the
  // tree, or the class key itself, is caught as well.
  for (const std::string& key : Texts(context.KeyList)) class_keys += key.rfind(kClass, 0) == 0;
  EXPECT_EQ(class_keys, GetParam().class_key ? 1 : 0);
  ZOLVIR_FreeUninstallLists(&context);
}

// One value has the right form, a class name, a backslash and four digits. The others lack a part,
// have one too many, or put dots where a name or digits belong.
INSTANTIATE_TEST_SUITE_P(Values, DriverValueTest,
                         ::testing::Values(DriverValueCase{"USB\\0007", true},
                                           DriverValueCase{"", false},
                                           DriverValueCase{"USB", false},
                                           DriverValueCase{"USB\\", false},
                                           DriverValueCase{"\\0007", false},
                                           DriverValueCase{"USB\\00071", false},
                                           DriverValueCase{"USB\\0007\\Sub", false},
                                           DriverValueCase{"..\\0007", false},
                                           DriverValueCase{"USB\\..07", false}));

TEST_F(Collect9xTest, InfPathMustBeABareName) {
  // The names try to leave inf\other in different ways: up through parent folders, by a full path,
  // through a forward slash, and as the parent folder itself.
  for (const char* inf : {"..\\..\\SYSTEM\\KERNEL32.DLL", "C:\\AUTOEXEC.BAT", "SUB/X.INF", ".."}) {
    std::string driver = Add({.device = "VID_2E88&PID_0A01", .hardware_id = "USB\\VID_2E88&PID_0A01",
                              .inf_path = inf, .provider = "DELVORA"});
    ZOLVIR_UNINSTALL_CONTEXT context = Context();
    ZOLVIR_CollectItems9x(&context);
    // Only the file is refused. The class key is still collected, since the device was recognised
    // by its ID.
    EXPECT_TRUE(Has(context.KeyList, kClass + "\\" + driver)) << inf;
    EXPECT_EQ(context.FileList, nullptr) << inf;
    ZOLVIR_FreeUninstallLists(&context);
    // Both keys are removed so that the next name meets the system in its first state and not this
    // round's device.
    sys().registry().DeleteTree(Hklm(kEnum + "\\USB\\VID_2E88&PID_0A01"));
    sys().registry().DeleteTree(Hklm(kClass + "\\" + driver));
  }
}

TEST_F(Collect9xTest, OemNamesHoldingTheFilePrefix) {
  // The prefix may stand anywhere in the name, so oemze88x.inf counts too. ZE8.INF falls one
  // character short, and MODEM.INF does not hold it at all.
  win9x::RecordOemName(sys().registry(), "ZE88MDM.INF", "ze88mdm.inf");
  win9x::RecordOemName(sys().registry(), "oemze88x.inf", "x");
  win9x::RecordOemName(sys().registry(), "ZE8.INF", "y");
  win9x::RecordOemName(sys().registry(), "MODEM.INF", "z");
  ZOLVIR_UNINSTALL_CONTEXT context = Context();
  ZOLVIR_CollectOemNames9x(&context);
  std::vector<std::string> names;
  for (const ZOLVIR_VALUE_NODE* v = context.ValueList; v; v = v->Next) names.push_back(v->ValueName);
  // The last value found comes first, because each new node goes to the front of the list.
  EXPECT_EQ(names, (std::vector<std::string>{"oemze88x.inf", "ze88mdm.inf"}));
  ZOLVIR_FreeUninstallLists(&context);
}

TEST_F(Collect9xTest, NothingOfTheSetFindsNothing) {
  // The search lists are filled and the system has devices of its own, so the empty results show
  // that none of those is taken by mistake.
  ZOLVIR_UNINSTALL_CONTEXT context = Context();
  ZOLVIR_CollectItems9x(&context);
  EXPECT_EQ(context.KeyList, nullptr);
  EXPECT_EQ(context.ValueList, nullptr);
  EXPECT_EQ(context.FileList, nullptr);
  ZOLVIR_FreeUninstallLists(&context);
}

// wininit.ini at the start: every [rename] line in order, repeated NUL lines included.
TEST(Wininit, CarriesOutEveryRenameLineInOrder) {
  // The files are a plain map and the operations work on it, so the rules for the lines are tested
  // without a simulated system.
  std::map<std::string, std::string> files = {{"C:\\A.SYS", "a"}, {"C:\\B.SYS", "b"},
                                              {"C:\\JUNK0.TMP", "j"}};
  std::vector<std::string> log;
  win9x::FileOps ops;
  ops.remove = [&](const std::string& path) {
    log.push_back("delete " + path);
    // Returns true only if a file was really deleted; the result decides whether the line is
    // listed as done.
    return files.erase(path) == 1;
  };
  ops.rename = [&](const std::string& from, const std::string& to) {
    log.push_back("rename " + from + " " + to);
    auto it = files.find(from);
    // A rename fails if the source is missing or the target already exists, so it never overwrites
    // a file.
    if (it == files.end() || files.count(to)) return false;
    files[to] = it->second;
    files.erase(it);
    return true;
  };
  // A line reads target=source, and NUL as target means delete. A.SYS is therefore renamed to
  // JUNK1.TMP, and the next line deletes it under that name, which works only in this order. The
  // lines for B.SYS stand in other sections and must have no effect.
  std::string ini =
      "[Other]\r\nNUL=C:\\B.SYS\r\n"
      "[Rename]\r\n; left by another program\r\nNUL=C:\\JUNK0.TMP\r\n"
      "C:\\JUNK1.TMP=C:\\A.SYS\r\nnul=C:\\JUNK1.TMP\r\nNUL=C:\\MISSING.SYS\r\n\r\n"
      "[Next]\r\nNUL=C:\\B.SYS\r\n";
  auto done = win9x::CarryOutRenames(ini, ops);
  // Only the lines that succeeded are returned, in the spelling of the file, as the small nul
  // shows.
  EXPECT_EQ(done, (std::vector<std::string>{"NUL=C:\\JUNK0.TMP", "C:\\JUNK1.TMP=C:\\A.SYS",
                                            "nul=C:\\JUNK1.TMP"}));
  EXPECT_EQ(log.size(), 4u);  // the missing file was tried and passed over
  // Only B.SYS is left: JUNK0.TMP was deleted directly, A.SYS after its rename.
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"C:\\B.SYS", "b"}}));
}

}  // namespace
}  // namespace uninstall_test
