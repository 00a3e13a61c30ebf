// The product key the installation writes: where it installed, what it installed, which handsets
// it serves, and extra switches. Every value is outside input.
#include "tests/uninstall/fixture.h"

#include <cstring>

#include "tests/uninstall/kernel_writer.h"

namespace uninstall_test {
namespace {

// Checks how registry values become an uninstall context, and how that context then steers a whole
// run. A test seeds values into the simulated registry, then either calls Read, which rebuilds
// context_ and parses the key, or calls Run, which goes through the program to its exit code.
// Seeding has to come first in both, and the answers to boxes and dialogs must be queued before
// Run. The parameterised suites push one table row each through the same path, so a new accepted
// or refused form needs just a new row.
class ProductKeyTest : public UninstallTest {
 protected:
  // The lists hang off context_, so they are released here before the base fixture takes its own
  // state down.
  void TearDown() override {
    ZOLVIR_FreeUninstallLists(&context_);
    UninstallTest::TearDown();
  }
  // Reads the product key as a collection on `os_code` does.
  int Read(int os_code = ZOLVIR_OS_WIN7_X64) {
    // A test may read several times. The lists of the previous read must go before the next line
    // overwrites the context that points to them; on the first call the context is still all zero.
    ZOLVIR_FreeUninstallLists(&context_);
    context_ = MakeContext(os_code);
    return ZOLVIR_ReadProductKey(&context_);
  }
  // Copies the texts in list order, head first, so the result stays usable after the next Read
  // frees the nodes. A null list gives an empty vector.
  static std::vector<std::string> Texts(const ZOLVIR_STRING_NODE* list) {
    std::vector<std::string> texts;
    for (; list; list = list->Next) texts.push_back(list->Text);
    return texts;
  }
  void Seed(const std::string& name, const std::string& text, ULONG type = REG_SZ) {
    SeedString(kProductKey, name, text, type);
  }
  // Stores the bytes exactly as given, which lets a test leave out a terminator or pair string
  // data with a type that is not a string.
  void SeedRaw(const std::string& name, ULONG type, std::vector<uint8_t> data) {
    sys().registry().Seed(Hklm(kProductKey), W(name), type, std::move(data));
  }
  // Zeroed because TearDown frees its lists even in tests that never call Read.
  ZOLVIR_UNINSTALL_CONTEXT context_ = {};
};

TEST_F(ProductKeyTest, FullKeyFillsTheContext) {
  Seed("InstallPath", "C:\\Program Files\\ZOLV\\R88ZE");
  Seed("CreatedPath", "C:\\Program Files\\ZOLV");
  Seed("0000", "C:\\Windows\\inf\\oem12.inf");
  Seed("0001", "C:\\Windows\\inf\\oem13.inf");
  Seed("VIDPID0000", "2E88/0A01");
  Seed("VIDPID0001", "2e88/0a02");
  EXPECT_EQ(Read(), 1);
  EXPECT_STREQ(context_.ProductKeyPath, "Software\\ZOLV\\{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}");
  EXPECT_STREQ(context_.InstallFolder, "C:\\Program Files\\ZOLV\\R88ZE");
  EXPECT_STREQ(context_.CreatedFolder, "C:\\Program Files\\ZOLV");
  EXPECT_EQ(context_.CreatedFolderKnown, 1);
  // Each path goes to the front of the list, the .inf before its .pnf, so the list reads
  // backwards: 0000 pushes oem12.inf and oem12.pnf, then 0001 pushes oem13.inf and oem13.pnf,
  // which ends up first.
  EXPECT_EQ(Texts(context_.FileList),
            (std::vector<std::string>{"C:\\Windows\\inf\\oem13.pnf", "C:\\Windows\\inf\\oem13.inf",
                                      "C:\\Windows\\inf\\oem12.pnf", "C:\\Windows\\inf\\oem12.inf"}));
  // Newest first here too, and the letter case of each entry is kept as it was written.
  EXPECT_EQ(Texts(context_.VendorProductList),
            (std::vector<std::string>{"2e88/0a02", "2E88/0A01"}));
  EXPECT_EQ(context_.VendorProductFromProductKey, 1);
  // The key lists itself, which is how it comes to be removed along with the product.
  EXPECT_EQ(Texts(context_.KeyList), (std::vector<std::string>{context_.ProductKeyPath}));
}

TEST_F(ProductKeyTest, NoPnfCompanionsOnThe9xFamily) {
  Seed("0000", "C:\\WINDOWS\\INF\\OTHER\\ZE88MDM.INF");
  Read(ZOLVIR_OS_WIN98SE);
  // The same value read with the default system would give two entries, the .inf and its .pnf.
  EXPECT_EQ(Texts(context_.FileList), (std::vector<std::string>{"C:\\WINDOWS\\INF\\OTHER\\ZE88MDM.INF"}));
}

// The companion replaces the file name's extension only: a dot in a folder name never yields a
// path outside the product's files.
TEST_F(ProductKeyTest, PnfCompanionComesFromTheFileNameOnly) {
  // The only dot is in the folder name. Cutting at the last dot of the whole path would give
  // C:\A.pnf, so a file name without an extension must get no companion.
  Seed("0000", "C:\\A.B\\driverfile");
  Seed("0001", "C:\\A.B\\ze88.inf");
  Read();
  EXPECT_EQ(Texts(context_.FileList),
            (std::vector<std::string>{"C:\\A.B\\ze88.pnf", "C:\\A.B\\ze88.inf", "C:\\A.B\\driverfile"}));
}

TEST_F(ProductKeyTest, InfWalkStopsAtTheFirstGapOrNonString) {
  Seed("0000", "C:\\Windows\\inf\\oem1.inf");
  // With 0001 absent, 0002 is never reached. The two entries counted below are oem1.inf and its
  // .pnf.
  Seed("0002", "C:\\Windows\\inf\\oem3.inf");
  Read();
  EXPECT_EQ(Texts(context_.FileList).size(), 2u);
  // This fills the gap with a number instead of a string. It ends the walk just as the gap did;
  // skipping it would bring in 0002 and make four entries.
  sys().registry().SeedDword(Hklm(kProductKey), u"0001", 7);
  Read();
  EXPECT_EQ(Texts(context_.FileList).size(), 2u);
  // Longer than the 260 bytes read: the walk stops there.
  sys().registry().DeleteTree(Hklm(kProductKey));
  // 3 + 300 + 4 makes 307 characters. The value is neither shortened nor skipped, so the valid
  // 0001 after it is not listed either.
  Seed("0000", "C:\\" + std::string(300, 'x') + ".inf");
  Seed("0001", "C:\\Windows\\inf\\oem3.inf");
  Read();
  EXPECT_TRUE(Texts(context_.FileList).empty());
}

// Handset entries become substrings searched for in every device's hardware ID: only four hex
// digits, or four, '/', four, are taken.
struct EntryCase {
  const char* text;
  bool taken;
};

// GoogleTest finds this overload by the argument's type and names the failing row by its text
// instead of dumping the bytes of the struct.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class VendorProductEntryTest : public ProductKeyTest,
                               public ::testing::WithParamInterface<EntryCase> {};

TEST_P(VendorProductEntryTest, IsTakenOnlyWhenWellFormed) {
  Seed("VIDPID0000", GetParam().text);
  // A good entry placed after the tested one shows that a malformed handset entry is skipped,
  // whereas a bad INF value ends its walk.
  Seed("VIDPID0001", "2E88/0A01");
  Read();
  std::vector<std::string> expected = {"2E88/0A01"};
  // The tested entry is read first and later ones go in front of it, so when taken it stands last.
  if (GetParam().taken) expected.push_back(GetParam().text);
  EXPECT_EQ(Texts(context_.VendorProductList), expected);
  EXPECT_EQ(ZOLVIR_IsValidVendorProductEntry(GetParam().text), GetParam().taken ? 1 : 0);
}

// Length alone does not decide: "vid_" has four characters and "0abc-12ef" nine, yet both are
// refused. Taken as a substring, "vid_" would match the hardware ID of practically every USB
// device.
INSTANTIATE_TEST_SUITE_P(
    Entries, VendorProductEntryTest,
    ::testing::Values(EntryCase{"0abc/12EF", true}, EntryCase{"0ABC", true},
                      EntryCase{"", false}, EntryCase{"0", false}, EntryCase{"04", false},
                      EntryCase{"zz/1", false}, EntryCase{"0abc/", false},
                      EntryCase{"0abc/12e", false}, EntryCase{"0abc/12efg", false},
                      EntryCase{"0abc-12ef", false}, EntryCase{"0ab /12ef", false},
                      EntryCase{"0abc/12e*", false}, EntryCase{"vid_", false},
                      EntryCase{"0abc\\12ef", false}));

TEST_F(ProductKeyTest, OnlyMalformedEntriesLeaveTheBuiltInListInUse) {
  Seed("VIDPID0000", "");
  Seed("VIDPID0001", "vid_");
  Read();
  EXPECT_EQ(context_.VendorProductList, nullptr);
  EXPECT_EQ(context_.VendorProductFromProductKey, 0);
  // And so the run asks its question.
  sys().AnswerMessageBox(IDCANCEL);
  EXPECT_EQ(Run(""), 3);
}

TEST_F(ProductKeyTest, ProductKeyHandsetsReplaceTheBuiltInList) {
  const char* usb_flags = "SYSTEM\\CurrentControlSet\\Control\\UsbFlags";
  sys().registry().SeedDword(Hklm(usb_flags), u"IgnoreHWSerNum2E880A05", 1);
  // The value name is the entry without its slash, so 2E88/0A05 leads to IgnoreHWSerNum2E880A05.
  // The value for 0A01 must survive, which shows that the key's list takes the place of the
  // built-in one and is not added to it.
  sys().registry().SeedDword(Hklm(usb_flags), u"IgnoreHWSerNum2E880A01", 1);
  Seed("VIDPID0000", "2E88/0A05");
  EXPECT_EQ(Run("-quiet"), 2);
  EXPECT_FALSE(sys().registry().Get(Hklm(usb_flags), u"IgnoreHWSerNum2E880A05"));
  EXPECT_TRUE(sys().registry().Get(Hklm(usb_flags), u"IgnoreHWSerNum2E880A01"));
  EXPECT_FALSE(KeyExists(kProductKey));
}

// String values: REG_SZ, REG_EXPAND_SZ unexpanded, the first string of REG_MULTI_SZ; other types
// count as absent; a value without its terminator loses its last character.
TEST_F(ProductKeyTest, StringValuesAreReadAsTheHelperReadsThem) {
  // The folder literally contains percent signs. Expanding them would make the path depend on the
  // environment of the run.
  Seed("InstallPath", "C:\\%ProgramFiles%\\R88ZE", REG_EXPAND_SZ);
  Read();
  EXPECT_STREQ(context_.InstallFolder, "C:\\%ProgramFiles%\\R88ZE");
  sys().registry().SeedMultiString(Hklm(kProductKey), u"InstallPath",
                                   {u"D:\\Apps\\R88ZE", u"E:\\Other"});
  Read();
  EXPECT_STREQ(context_.InstallFolder, "D:\\Apps\\R88ZE");
  // The final x is there to be lost: the 14 characters are stored without a terminator, and the
  // read gives back the first 13.
  std::u16string bare = u"D:\\Apps\\R88ZEx";
  SeedRaw("InstallPath", REG_SZ,
          std::vector<uint8_t>((const uint8_t*)bare.data(),
                               (const uint8_t*)(bare.data() + bare.size())));
  Read();
  EXPECT_STREQ(context_.InstallFolder, "D:\\Apps\\R88ZE");
  // These bytes are a well-formed, terminated UTF-16 "D:\X", so the type alone is what makes the
  // value count as absent.
  SeedRaw("InstallPath", REG_BINARY, {'D', 0, ':', 0, '\\', 0, 'X', 0, 0, 0});
  Read();
  EXPECT_STREQ(context_.InstallFolder, "");
  SeedRaw("CreatedPath", REG_DWORD, {1, 0, 0, 0});
  Read();
  EXPECT_EQ(context_.CreatedFolderKnown, 0);
}

TEST_F(ProductKeyTest, InstallPathWithoutCreatedPathLeavesTheCreatedFolderUnknown) {
  Seed("InstallPath", "C:\\Program Files\\ZOLV\\R88ZE");
  Read();
  EXPECT_STREQ(context_.InstallFolder, "C:\\Program Files\\ZOLV\\R88ZE");
  EXPECT_EQ(context_.CreatedFolderKnown, 0);
}

// The install folder is emptied by the removal: only a plain absolute folder that holds no system
// folder is taken.
struct FolderCase {
  const char* value;
  // May differ from the value: a trailing backslash is dropped when the folder is taken.
  const char* taken;  // the install folder, "" when refused
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }

class InstallFolderTest : public ProductKeyTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(InstallFolderTest, IsTakenOnlyWhenSafeToEmpty) {
  Seed("InstallPath", GetParam().value);
  Read();
  EXPECT_STREQ(context_.InstallFolder, GetParam().taken);
}

// The refusals follow how Windows resolves names. "C:R88ZE" depends on the drive's current folder,
// a trailing dot is dropped so "ZOLV." names another folder, and a '~' alias hides the real name,
// so it is refused even in the last part. Under C:\Users the profile itself and its standard
// folders are refused, while the profile's own subfolder R88ZE is taken. Case makes no difference
// to a refusal.
INSTANTIATE_TEST_SUITE_P(
    InstallPath, InstallFolderTest,
    ::testing::Values(
        FolderCase{"C:\\Program Files\\ZOLV\\R88ZE", "C:\\Program Files\\ZOLV\\R88ZE"},
        FolderCase{"C:\\Program Files\\ZOLV\\R88ZE\\", "C:\\Program Files\\ZOLV\\R88ZE"},
        FolderCase{"D:\\R88ZE", "D:\\R88ZE"},
        FolderCase{"C:\\Program Files (x86)\\ZOLV", "C:\\Program Files (x86)\\ZOLV"},
        FolderCase{"C:\\Users\\user\\R88ZE", "C:\\Users\\user\\R88ZE"},
        FolderCase{"", ""}, FolderCase{"C:", ""}, FolderCase{"C:\\", ""},
        FolderCase{"c:\\\\", ""}, FolderCase{"\\\\server\\share\\R88ZE", ""},
        FolderCase{"R88ZE", ""}, FolderCase{"\\R88ZE", ""}, FolderCase{"C:R88ZE", ""},
        FolderCase{"C:\\Windows", ""}, FolderCase{"c:\\windows\\", ""},
        FolderCase{"C:\\Windows\\System32", ""}, FolderCase{"C:\\Windows\\inf", ""},
        FolderCase{"C:\\Program Files", ""}, FolderCase{"C:\\PROGRAM FILES\\", ""},
        FolderCase{"C:\\Program Files (x86)", ""},
        FolderCase{"C:\\Program Files\\Common Files", ""}, FolderCase{"C:\\Users", ""},
        FolderCase{"C:\\Users\\user", ""}, FolderCase{"C:\\Users\\Public", ""},
        FolderCase{"C:\\ProgramData", ""},
        FolderCase{"C:\\Program Files\\..", ""}, FolderCase{"C:\\Program Files\\ZOLV\\..\\..", ""},
        FolderCase{"C:\\Program Files\\.\\ZOLV", ""}, FolderCase{"C:\\Program Files\\ZOLV.", ""},
        FolderCase{"C:\\ZOLV\\*", ""}, FolderCase{"C:\\ZOLV?", ""},
        FolderCase{"\"C:\\Program Files\\ZOLV\"", ""}, FolderCase{"C:/Program Files/ZOLV", ""},
        FolderCase{"C:\\ZOLV\\a\\\\b", ""}, FolderCase{"C:\\ZOLV:stream", ""},
        // 8.3 aliases, links and shared or user-data folders.
        FolderCase{"C:\\PROGRA~1", ""}, FolderCase{"C:\\PROGRA~2", ""},
        FolderCase{"C:\\PROGRA~3", ""}, FolderCase{"C:\\DOCUME~1", ""},
        FolderCase{"C:\\Program Files\\ZOLV\\R88ZE~1", ""},
        FolderCase{"C:\\Documents and Settings", ""},
        FolderCase{"C:\\Documents and Settings\\user\\R88ZE", ""},
        FolderCase{"C:\\Users\\All Users", ""}, FolderCase{"C:\\Users\\All Users\\ZOLV", ""},
        FolderCase{"C:\\Program Files\\Common Files\\System", ""},
        FolderCase{"C:\\Program Files (x86)\\Common Files\\ZOLV", ""},
        FolderCase{"C:\\Boot", ""}, FolderCase{"C:\\Recovery\\ZOLV", ""},
        FolderCase{"C:\\Users\\user\\Desktop", ""}, FolderCase{"C:\\Users\\user\\Documents", ""},
        FolderCase{"C:\\Users\\user\\AppData", ""},
        FolderCase{"C:\\Users\\user\\AppData\\Roaming", ""},
        FolderCase{"C:\\Users\\other\\Desktop", ""}));

// Without a product key the installation's Uninstall entry gives the folder of the program it
// names.
struct FallbackCase {
  const char* uninstall_string;
  const char* taken;
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << '"' << c.uninstall_string << '"'; }

class FallbackTest : public ProductKeyTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackTest, TakesTheProgramsFolder) {
  SeedString(std::string(kUninstallKey) + "\\Oru R88ZE", "UninstallString",
             GetParam().uninstall_string);
  // The result is 0 even when a folder was found: it tells whether the product key exists. The
  // fallback supplies the folder alone, so the created folder stays unknown and the lists stay
  // empty.
  EXPECT_EQ(Read(), 0);
  EXPECT_STREQ(context_.InstallFolder, GetParam().taken);
  EXPECT_EQ(context_.CreatedFolderKnown, 0);
  EXPECT_EQ(context_.KeyList, nullptr);
  EXPECT_EQ(context_.FileList, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    UninstallString, FallbackTest,
    ::testing::Values(
        FallbackCase{"C:\\Program Files\\ZOLV\\R88ZE\\ZE88Uninstall.exe",
                     "C:\\Program Files\\ZOLV\\R88ZE"},
        FallbackCase{"\"C:\\Program Files\\ZOLV\\R88ZE\\ZE88Uninstall.exe\" -quiet",
                     "C:\\Program Files\\ZOLV\\R88ZE"},
        FallbackCase{"C:\\ZE88Uninstall.exe", ""}, FallbackCase{"C:\\Windows\\ZE88Uninstall.exe", ""},
        FallbackCase{"C:\\Windows\\System32\\ZE88Uninstall.exe", ""},
        FallbackCase{"\"C:\\ZE88Uninstall.exe\"", ""}, FallbackCase{"ZE88Uninstall.exe", ""},
        FallbackCase{"\"C:\\Program Files\\ZE88Uninstall.exe", ""},
        FallbackCase{"C:\\PROGRA~1\\ZE88Uninstall.exe", ""},
        FallbackCase{"\"C:\\DOCUME~1\\ZE88Uninstall.exe\"", ""},
        FallbackCase{"C:\\PROGRA~3\\ZE88Uninstall.exe", ""}));

TEST_F(ProductKeyTest, NoProductKeyAndNoEntryLeaveTheFolderEmpty) {
  EXPECT_EQ(Read(), 0);
  EXPECT_STREQ(context_.InstallFolder, "");
}

// The product key's switch text is read after the command line; a refusal in it only ends that
// parse.
TEST_F(ProductKeyTest, SwitchTextMakesTheRunQuiet) {
  SeedProductKey();
  Seed("UninstallerCmdLineSwitch", "-quiet");
  // Exit code 2 asks for a restart. The command line is empty, so only the key's text can have
  // kept the run silent.
  EXPECT_EQ(Run(""), 2);
  EXPECT_TRUE(sys().shown.empty());
}

TEST_F(ProductKeyTest, RefusalInTheSwitchTextIsNoResult) {
  // Switches are taken from left to right: the first is kept, "-bogus" ends the parse, and
  // "-quiet" is never reached.
  Seed("UninstallerCmdLineSwitch", "-leaveserviceregistrykey -bogus -quiet");
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(context_.Switches.LeaveServiceRegistryKey, 1);
  EXPECT_EQ(context_.Switches.Quiet, 0);
  sys().AnswerMessageBox(IDOK);
  sys().AnswerDialog(sim::win32::DialogAction::Click(IDC_ZOLVIR_UNINSTALL));
  // The run is not quiet, so it needs the answers queued above. It ends with 0 and not 2 because
  // the switch before the refusal still holds and the service keys stay.
  EXPECT_EQ(Run(""), 0);
  ASSERT_EQ(Boxes().size(), 2u);
  EXPECT_EQ(Boxes()[1].text, kSuccess);
}

TEST_F(ProductKeyTest, OverlongSwitchTextIsNotRead) {
  // 2007 characters with the switch at the very front. Reading a shortened text would still set
  // Quiet, so a 0 shows that the whole value was dropped.
  Seed("UninstallerCmdLineSwitch", "-quiet " + std::string(2000, ' '));
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(context_.Switches.Quiet, 0);
}

TEST_F(ProductKeyTest, MakerFolderComesFromTheConfiguration) {
  ZOLVIR_BuiltInConfig.MakerRegistryFolder = "OtherMaker";
  SeedString("SOFTWARE\\OtherMaker\\{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}", "InstallPath",
             "D:\\R88ZE");
  // Read cannot be used here: the folder name has to be set in the context's configuration after
  // MakeContext and before the key path is built from it.
  ZOLVIR_FreeUninstallLists(&context_);
  context_ = MakeContext(ZOLVIR_OS_WIN7_X64);
  context_.Config->MakerRegistryFolder = "OtherMaker";
  EXPECT_EQ(ZOLVIR_ReadProductKey(&context_), 1);
  EXPECT_STREQ(context_.InstallFolder, "D:\\R88ZE");
}

// The own Uninstall entry is found by the program's file name and removed with the product.
TEST_F(UninstallTest, OwnUninstallEntryIsRemoved) {
  const std::string entry = std::string(kUninstallKey) + "\\{SOME-INSTALLER-ID}";
  // Differs in case from ZE88Uninstall.exe and still matches. The subkey's name plays no part, as
  // an installer may choose any ID.
  SeedString(entry, "UninstallString", "C:\\Program Files\\ZOLV\\R88ZE\\ze88uninstall.EXE");
  SeedString(std::string(kUninstallKey) + "\\Other", "UninstallString", "C:\\Other\\setup.exe");
  // A bare file name without a backslash does not count as the program's entry, so this key must
  // stay.
  SeedString(std::string(kUninstallKey) + "\\NoSlash", "UninstallString", "ZE88Uninstall.exe");
  EXPECT_EQ(Run("-quiet"), 2);
  EXPECT_FALSE(KeyExists(entry));
  EXPECT_TRUE(KeyExists(std::string(kUninstallKey) + "\\Other"));
  EXPECT_TRUE(KeyExists(std::string(kUninstallKey) + "\\NoSlash"));
}

}  // namespace
}  // namespace uninstall_test

namespace uninstall_test {
namespace {

// One registry for both sides: what kernel code writes, the uninstaller reads and removes.
TEST_F(UninstallTest, ProductKeyWrittenThroughTheKernelIsReadAndRemoved) {
  // The kernel's name for the key that programs open below HKEY_LOCAL_MACHINE as kProductKey.
  const char16_t* key =
      u"\\Registry\\Machine\\SOFTWARE\\ZOLV\\{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}";
  ASSERT_TRUE(KernelWriteString(key, u"UninstallerCmdLineSwitch", u"-quiet -leaveserviceregistrykey"));
  ASSERT_TRUE(KernelWriteString(key, u"VIDPID0000", u"2E88/0A07"));
  // Matches the handset entry 2E88/0A07. The data is 0 here and 1 in the earlier test: the value
  // is removed by name, whatever it holds.
  sys().registry().SeedDword(Hklm("SYSTEM\\CurrentControlSet\\Control\\UsbFlags"),
                             u"IgnoreHWSerNum2E880A07", 0);
  EXPECT_EQ(Run(""), 0) << "quiet from the key's switch text; no restart asked for";
  EXPECT_TRUE(sys().shown.empty());
  EXPECT_FALSE(KeyExists(kProductKey));
  EXPECT_FALSE(sys().registry().Get(Hklm("SYSTEM\\CurrentControlSet\\Control\\UsbFlags"),
                                    u"IgnoreHWSerNum2E880A07"));
}

}  // namespace
}  // namespace uninstall_test
