// The simulated Windows' disks, INF reader and device sets as a program sees them through
// Win32: short names and links, the folder search, the rules of deletion, delayed operations
// carried out at the restart, profile files, INF sections and fields, and SetupAPI's devices
// over the PnP manager's tree with the phantoms the registry keeps.
#include "tests/uninstall/fixture.h"
#include "tests/uninstall/kernel_writer.h"

namespace uninstall_test {
namespace {

// GetShortPathNameA returns the length without the terminator when it succeeds, the needed size
// with it when the buffer is too small, and 0 when it fails. Testing n against the buffer size
// therefore catches the last two, and both come back as an empty string. The error code stays set,
// so a test can read GetLastError straight after the call.
std::string Short(const char* path) {
  char buffer[MAX_PATH];
  DWORD n = GetShortPathNameA(path, buffer, sizeof(buffer));
  return n == 0 || n >= sizeof(buffer) ? std::string() : std::string(buffer);
}

std::string Long(const char* path) {
  char buffer[MAX_PATH];
  DWORD n = GetLongPathNameA(path, buffer, sizeof(buffer));
  return n == 0 || n >= sizeof(buffer) ? std::string() : std::string(buffer);
}

// Gives the long names in the order the search yields them. A search that finds nothing returns an
// empty list with the error of FindFirstFileA still set, which the tests use to tell a missing
// file from a missing folder.
std::vector<std::string> Find(const char* pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA data;
  HANDLE search = FindFirstFileA(pattern, &data);
  if (search == INVALID_HANDLE_VALUE) return names;
  do names.push_back(data.cFileName);
  while (FindNextFileA(search, &data));
  // The loop ends on every failure of FindNextFileA, so only this code shows that the listing was
  // complete. It has to be read before FindClose, which may set an error of its own.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
  FindClose(search);
  return names;
}

using DiskTest = UninstallTest;

TEST_F(DiskTest, ShortNamesAndLinksAreThoseOfARealInstallation) {
  EXPECT_EQ(Short("C:\\Program Files"), "C:\\PROGRA~1");
  EXPECT_EQ(Short("C:\\Program Files (x86)"), "C:\\PROGRA~2");
  EXPECT_EQ(Short("C:\\ProgramData"), "C:\\PROGRA~3");
  // Each component is expanded by itself, and the result takes the spelling on the disk, not the
  // lower case that was asked for.
  EXPECT_EQ(Long("c:\\progra~1\\common~1"), "C:\\Program Files\\Common Files");
  // Both names already fit in eight characters, so the short form is the name itself, with no ~1.
  EXPECT_EQ(Short("C:\\Windows\\System32"), "C:\\Windows\\System32");
  EXPECT_EQ(Short("C:\\nothing"), "");
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // The junctions of Windows 7 lead to the new folders.
  EXPECT_NE(GetFileAttributesA("C:\\Documents and Settings") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  // The file is written by its real path and read back through the links. The second read passes
  // two of them, in short form and other case: Documents and Settings leads to Users, and All
  // Users there leads to ProgramData.
  sys().files().WriteFile("C:\\ProgramData\\x.txt", "x");
  EXPECT_EQ(sys().files().ReadFile("C:\\Users\\All Users\\x.txt"), "x");
  EXPECT_EQ(sys().files().ReadFile("c:\\docume~1\\ALL USERS\\X.TXT"), "x");
  sys().Use(sim::win32::WindowsXp());
  EXPECT_EQ(Short("C:\\Documents and Settings"), "C:\\DOCUME~1");
}

TEST_F(DiskTest, SearchMatchesLongAndShortNamesWithDotsFirst) {
  for (const char* name : {"a.inf", "B.INF", "c.pnf", "noext", "long name.information"})
    sys().files().WriteFile(std::string("C:\\Windows\\inf\\") + name, "");
  sys().files().MakeFolder("C:\\Windows\\inf\\sub.inf");
  // The name ending in .information matches because the pattern is also tried against its short
  // name, whose extension is cut to three letters, INF. The folder sub.inf matches like a file,
  // since the search does not tell them apart.
  EXPECT_EQ(Find("C:\\Windows\\inf\\*.inf"),
            (std::vector<std::string>{"a.inf", "B.INF", "long name.information", "sub.inf"}));
  // Eight is the two dot entries, the five files and the folder; noext counts, because *.* also
  // matches a name without a dot.
  EXPECT_EQ(Find("C:\\Windows\\inf\\*.*").size(), 8u);
  EXPECT_EQ(Find("C:\\Windows\\inf\\*.*")[0], ".");
  EXPECT_EQ(Find("C:\\Windows\\inf\\?.pnf"), (std::vector<std::string>{"c.pnf"}));
  // The comparison is exact in content and order, so a folder added to the simulated root must be
  // added here at its place.
  EXPECT_EQ(Find("C:\\*"), (std::vector<std::string>{"Windows", "Program Files", "Program Files (x86)",
                                                     "ProgramData", "Users", "Documents and Settings",
                                                     "Boot", "Recovery"}))
      << "a drive root has no . and ..";
  // The folder exists but nothing in it matches, so the error is "file not found"; in the next
  // search the folder itself is missing, which gives "path not found".
  EXPECT_TRUE(Find("C:\\Windows\\inf\\*.sys").empty());
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(Find("C:\\None\\*.*").empty());
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

TEST_F(DiskTest, DeletionRules) {
  auto& fs = sys().files();
  // Each file stands for one reason a deletion fails: the read-only attribute, a file in use and a
  // refused access. The first and the last give the same error code, the second its own.
  fs.WriteFile("C:\\d\\ro.txt", "", FILE_ATTRIBUTE_READONLY);
  fs.WriteFile("C:\\d\\used.sys", "");
  fs.WriteFile("C:\\d\\denied.txt", "");
  fs.SetInUse("C:\\d\\used.sys", true);
  fs.SetDenied("C:\\d\\denied.txt", true);
  EXPECT_FALSE(DeleteFileA("C:\\d\\ro.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  // Clearing the attribute is all a read-only file needs; the deletion then works, even with the
  // path in another case.
  EXPECT_TRUE(SetFileAttributesA("C:\\d\\ro.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileA("c:\\D\\RO.TXT"));
  EXPECT_FALSE(DeleteFileA("C:\\d\\used.sys"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  // A denied file also refuses the change of attributes, so clearing them first, which helped with
  // ro.txt, is no way round it.
  EXPECT_FALSE(SetFileAttributesA("C:\\d\\denied.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(DeleteFileA("C:\\d\\denied.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  // used.sys and denied.txt are still in the folder, and RemoveDirectoryA takes only an empty one.
  EXPECT_FALSE(RemoveDirectoryA("C:\\d"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(DeleteFileA("C:\\d"));
  // As with the search, a missing file in an existing folder and a missing folder give different
  // codes.
  EXPECT_FALSE(DeleteFileA("C:\\d\\none"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFileA("C:\\none\\none"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  // The running program's own file is in use while it runs.
  sim::win32::ProgramImage self;
  self.file_name = "self.exe";
  // The program returns 1 if the deletion succeeds and the error code if it fails. As 1 is not
  // ERROR_SHARING_VIOLATION, an unexpected success cannot pass for the expected failure.
  self.win_main = [](HINSTANCE, HINSTANCE, LPSTR, int) -> int {
    return DeleteFileA("C:\\t\\self.exe") ? 1 : (int)GetLastError();
  };
  sys().Install("C:\\t\\self.exe", self);
  EXPECT_EQ(sys().Run("C:\\t\\self.exe"), ERROR_SHARING_VIOLATION);
  // Once the run is over the file is no longer in use, and the same call succeeds.
  EXPECT_TRUE(DeleteFileA("C:\\t\\self.exe"));
}

TEST_F(DiskTest, DelayedDeletionsRunAtTheRestartInOrder) {
  auto& fs = sys().files();
  fs.WriteFile("C:\\p\\q\\file.txt", "");
  fs.WriteFile("C:\\p\\keep\\other.txt", "");
  // The order of the calls decides the result. At the restart file.txt goes first, so q is empty
  // and goes too; keep still holds other.txt, so it stays, and so does p, which holds keep.
  for (const char* path : {"C:\\p\\q\\file.txt", "C:\\p\\q", "C:\\p\\keep", "C:\\p"})
    EXPECT_TRUE(MoveFileExA(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // This move is scheduled last, so other.txt leaves keep only after the removal of keep was
  // tried, and that is not tried again.
  EXPECT_TRUE(MoveFileExA("C:\\p\\keep\\other.txt", "C:\\moved.txt", MOVEFILE_DELAY_UNTIL_REBOOT));
  // Scheduling alone changes nothing on the disk.
  EXPECT_TRUE(fs.Exists("C:\\p\\q\\file.txt"));
  sys().Restart();
  EXPECT_FALSE(fs.Exists("C:\\p\\q"));
  EXPECT_TRUE(fs.Exists("C:\\p\\keep")) << "not empty when its turn came";
  EXPECT_TRUE(fs.Exists("C:\\moved.txt"));
  // The restart clears the list it has worked through, so the operations are not repeated at the
  // next one.
  EXPECT_FALSE(sys().registry().Get(Hklm("SYSTEM\\CurrentControlSet\\Control\\Session Manager"),
                                    u"PendingFileRenameOperations"));
  // Only administrators may schedule.
  sys().token.groups = {{"S-1-5-32-545"}};
  EXPECT_FALSE(MoveFileExA("C:\\moved.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
}

TEST_F(DiskTest, ProfileWritesReplaceAKeyAndKeepTheRest) {
  const char* ini = "C:\\Windows\\test.ini";
  sys().files().WriteFile(ini, "[rename]\r\nNUL=C:\\a.tmp\r\n[other]\r\nx=1\r\n");
  // A new key goes at the end of its section, after NUL and before [other], not at the end of the
  // file.
  EXPECT_TRUE(WritePrivateProfileStringA("rename", "C:\\JUNK.TMP", "C:\\B.SYS", ini));
  // Section and key are compared without regard to case, so this replaces the value of the
  // existing NUL line, which keeps its place and its spelling. No second NUL line appears.
  EXPECT_TRUE(WritePrivateProfileStringA("RENAME", "nul", "C:\\JUNK.TMP", ini));
  EXPECT_TRUE(WritePrivateProfileStringA("new", "k", "v", ini));
  EXPECT_EQ(sys().files().ReadFile(ini),
            "[rename]\r\nNUL=C:\\JUNK.TMP\r\nC:\\JUNK.TMP=C:\\B.SYS\r\n[other]\r\nx=1\r\n[new]\r\nk=v\r\n");
  char value[64];
  // The count returned leaves out the terminator, so the value "1" gives 1.
  EXPECT_EQ(GetPrivateProfileStringA("other", "X", "none", value, sizeof(value), ini), 1u);
  EXPECT_STREQ(value, "1");
  // The file may be created, but not a missing folder above it.
  EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", "C:\\nofolder\\x.ini"));
}

TEST_F(DiskTest, InfReaderGivesSectionsFieldsAndStrings) {
  // Each line holds one rule of the format: a %Dev% key replaced from [strings], a semicolon that
  // is text inside quotes and a comment outside them, a backslash that joins two lines, a line
  // without an equals sign, and doubled quotes that stand for one.
  sys().files().WriteFile("C:\\x.inf",
                          "; comment\r\n[Version]\r\nSignature=\"$Windows NT$\"\r\n"
                          "[Models]\r\n%Dev% = Install, \"USB\\VID_1;2\" , second ; note\r\n"
                          "Key = a, \\\r\n  b\r\nbare line\r\n"
                          "[strings]\r\nDev = \"My \"\"Device\"\"\"\r\n");
  sys().files().WriteFile("C:\\plain.txt", "[Models]\r\nx=y\r\n");
  // The file exists, but without a [Version] section and its signature it does not count as an INF
  // of this style.
  EXPECT_EQ(SetupOpenInfFileA("C:\\plain.txt", nullptr, INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_WRONG_INF_STYLE);
  EXPECT_EQ(SetupOpenInfFileA("C:\\none.inf", nullptr, INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
  HINF inf = SetupOpenInfFileA("C:\\x.inf", nullptr, INF_STYLE_WIN4, nullptr);
  ASSERT_NE(inf, INVALID_HANDLE_VALUE);
  INFCONTEXT line;
  // A null key asks for the first line of the section, whose name is matched in any case.
  ASSERT_TRUE(SetupFindFirstLineA(inf, "models", nullptr, &line));
  char field[64];
  // Field 0 is the key to the left of the equals sign; the values count from 1.
  ASSERT_TRUE(SetupGetStringFieldA(&line, 0, field, sizeof(field), nullptr));
  EXPECT_STREQ(field, "My \"Device\"");
  ASSERT_TRUE(SetupGetStringFieldA(&line, 2, field, sizeof(field), nullptr));
  EXPECT_STREQ(field, "USB\\VID_1;2");
  // The three fields are Install, the quoted ID and second. The key is not counted, and the note
  // after the semicolon is no field.
  EXPECT_EQ(SetupGetFieldCount(&line), 3u);
  // The same context is passed as input and output, so it moves along the section in place.
  ASSERT_TRUE(SetupFindNextLine(&line, &line));
  ASSERT_TRUE(SetupGetStringFieldA(&line, 2, field, sizeof(field), nullptr));
  EXPECT_STREQ(field, "b");
  ASSERT_TRUE(SetupFindNextLine(&line, &line));
  // A line without an equals sign gives its whole text as field 1.
  ASSERT_TRUE(SetupGetStringFieldA(&line, 1, field, sizeof(field), nullptr));
  EXPECT_STREQ(field, "bare line");
  // The next line in the file opens [strings], so the section ends here.
  EXPECT_FALSE(SetupFindNextLine(&line, &line));
  EXPECT_FALSE(SetupFindFirstLineA(inf, "Models", "None", &line));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_LINE_NOT_FOUND);
  ASSERT_TRUE(SetupFindFirstLineA(inf, "Models", "key", &line));
  SetupCloseInfFile(inf);
}

TEST_F(DiskTest, DeviceSetsHoldPresentDevicesAndPhantoms) {
  GUID product;
  // The same GUID serves both devices as their interface class, which is what the queries with
  // DIGCF_DEVICEINTERFACE select on.
  ASSERT_TRUE(ZOLVIR_ParseGuidString("{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}", &product));
  std::u16string present = PlugDevice(u"USB\\VID_2E88&PID_0A01&MI_00", u"", &product);
  // The last argument makes this one a phantom: its registry keys exist, but no device is present.
  std::u16string phantom = PlugDevice(u"USB\\VID_2E88&PID_0A02", u"", &product, false);
  // Counts by raising the index until the enumeration fails, then destroys the set. It can
  // therefore be handed a set straight from SetupDiGetClassDevsA, but never one that is used
  // afterwards.
  auto count = [](HDEVINFO set) {
    SP_DEVINFO_DATA data;
    data.cbSize = sizeof(data);
    DWORD n = 0;
    while (SetupDiEnumDeviceInfo(set, n, &data)) ++n;
    SetupDiDestroyDeviceInfoList(set);
    return n;
  };
  EXPECT_EQ(count(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES)), 2u);
  // Without DIGCF_PRESENT the set holds both devices; with it the phantom drops out.
  EXPECT_EQ(count(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT)), 1u);
  EXPECT_EQ(count(SetupDiGetClassDevsA(&product, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT)), 1u);
  // The phantom's removal takes its keys; the present device's disable keeps its devnode.
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  SP_DEVINFO_DATA data;
  data.cbSize = sizeof(data);
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
    char id[256];
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof(id), nullptr));
    if (W(id) == phantom) {
      EXPECT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, set, &data));
    } else {
      // The header's size field covers the header alone, while the size of the whole structure is
      // passed to SetupDiSetClassInstallParamsA.
      SP_PROPCHANGE_PARAMS params = {{sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE}, DICS_DISABLE,
                                     DICS_FLAG_GLOBAL, 0};
      // A property change needs its parameters set on the device first. The call before that is
      // made on purpose, to show that it fails and changes nothing silently.
      EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &data));
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_CLASSINSTALL_PARAMS);
      ASSERT_TRUE(SetupDiSetClassInstallParamsA(set, &data, &params.ClassInstallHeader, sizeof(params)));
      EXPECT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &data));
      SP_DEVINSTALL_PARAMS_A install = {};
      install.cbSize = sizeof(install);
      ASSERT_TRUE(SetupDiGetDeviceInstallParamsA(set, &data, &install));
      // Neither flag is set, so the disable took effect at once and asks for no restart.
      EXPECT_EQ(install.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART), 0u);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  EXPECT_FALSE(sys().registry().KeyExists(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + phantom));
  // The disabled device keeps its key under Enum, with the disable recorded in ConfigFlags; the
  // phantom's key is gone altogether.
  EXPECT_EQ(sys().registry().GetDword(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + present,
                                      u"ConfigFlags"),
            1u);
  EXPECT_EQ(count(SetupDiGetClassDevsA(&product, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT)), 0u)
      << "a disabled device's interface is off";
}

}  // namespace
}  // namespace uninstall_test
