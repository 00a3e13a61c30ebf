// The operating-system checks: the OS code from the version record and the native architecture,
// the refused systems, the administrator check.
#include "tests/uninstall/fixture.h"

namespace uninstall_test {
namespace {

using sim::win32::MakeVersion;
using sim::win32::Version;

struct OsCase {
  const char* name;
  Version version;
  WORD architecture;
  int code;
};

void PrintTo(const OsCase& c, std::ostream* os) { *os << c.name; }

class OsCodeTest : public UninstallTest, public ::testing::WithParamInterface<OsCase> {};

TEST_P(OsCodeTest, IsTheTableRow) {
  sys().Use(GetParam().version, GetParam().architecture);
  EXPECT_EQ(ZOLVIR_GetOsCode(), GetParam().code) << GetParam().name;
}

constexpr DWORD kNt = VER_PLATFORM_WIN32_NT;
constexpr DWORD k9x = VER_PLATFORM_WIN32_WINDOWS;
constexpr WORD kX86 = PROCESSOR_ARCHITECTURE_INTEL;
constexpr WORD kX64 = PROCESSOR_ARCHITECTURE_AMD64;
constexpr WORD kIa64 = PROCESSOR_ARCHITECTURE_IA64;
constexpr WORD kArm = 5;

INSTANTIATE_TEST_SUITE_P(
    Table, OsCodeTest,
    ::testing::Values(
        OsCase{"95", sim::win32::Windows95(), kX86, 1},
        OsCase{"95 OSR2 (B)", MakeVersion(k9x, 4, 0, 1111, " B"), kX86, 2},
        OsCase{"95 OSR2.5 (C)", MakeVersion(k9x, 4, 0, 1212, " C"), kX86, 2},
        OsCase{"98", sim::win32::Windows98(), kX86, 3},
        OsCase{"98 SE", sim::win32::Windows98Se(), kX86, 4},
        OsCase{"Me", sim::win32::WindowsMe(), kX86, 5},
        OsCase{"4.10 build 3000", MakeVersion(k9x, 4, 10, 0x040A0BB8, " "), kX86, 5},
        OsCase{"4.10 build 3000 with A", MakeVersion(k9x, 4, 10, 0x040A0BB8, " A"), kX86, 4},
        OsCase{"9x 4.20", MakeVersion(k9x, 4, 20, 0, " "), kX86, 0},
        OsCase{"9x 5.0", MakeVersion(k9x, 5, 0, 0, " "), kX86, 0},
        OsCase{"NT 3.51", MakeVersion(kNt, 3, 51, 1057, ""), kX86, 6},
        OsCase{"NT 4", MakeVersion(kNt, 4, 0, 1381, "Service Pack 6"), kX86, 6},
        OsCase{"2000", sim::win32::Windows2000(), kX86, 7},
        OsCase{"XP", sim::win32::WindowsXp(), kX86, 8},
        OsCase{"NT 5.3", MakeVersion(kNt, 5, 3, 0, ""), kX86, 0},
        OsCase{"2003 x86", sim::win32::Windows2003(), kX86, 9},
        OsCase{"2003 x64", sim::win32::Windows2003(), kX64, 10},
        OsCase{"2003 IA64", sim::win32::Windows2003(), kIa64, 11},
        OsCase{"2003 ARM", sim::win32::Windows2003(), kArm, 0},
        OsCase{"Vista x86", sim::win32::WindowsVista(), kX86, 12},
        OsCase{"Vista x64", sim::win32::WindowsVista(), kX64, 13},
        OsCase{"Vista IA64", sim::win32::WindowsVista(), kIa64, 14},
        OsCase{"7 x86", sim::win32::Windows7(), kX86, 15},
        OsCase{"7 x64", sim::win32::Windows7(), kX64, 16},
        OsCase{"7 IA64", sim::win32::Windows7(), kIa64, 17},
        OsCase{"8", sim::win32::Windows8(), kX64, 0},
        OsCase{"NT 7.0", MakeVersion(kNt, 7, 0, 0, ""), kX64, 18},
        OsCase{"NT 10.0", MakeVersion(kNt, 10, 0, 19045, ""), kX64, 18},
        OsCase{"Win32s", MakeVersion(VER_PLATFORM_WIN32s, 3, 1, 0, ""), kX86, 0}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (!isalnum((unsigned char)c)) c = '_';
      return name;
    });

TEST_F(UninstallTest, VersionQueryFailureIsCodeZero) {
  sys().version_fails = true;
  EXPECT_EQ(ZOLVIR_GetOsCode(), 0);
}

// GetNativeSystemInfo is looked up at run time; without it the architecture is unknown and the
// systems that depend on it are refused.
TEST_F(UninstallTest, WithoutGetNativeSystemInfoArchitectureDependentSystemsAreCodeZero) {
  sys().missing_exports = {"kernel32.dll!GetNativeSystemInfo"};
  EXPECT_EQ(ZOLVIR_GetNativeProcessorArchitecture(), PROCESSOR_ARCHITECTURE_UNKNOWN);
  for (const Version& v : {sim::win32::Windows2003(), sim::win32::WindowsVista(),
                           sim::win32::Windows7()}) {
    sys().Use(v, PROCESSOR_ARCHITECTURE_AMD64);
    EXPECT_EQ(ZOLVIR_GetOsCode(), 0);
  }
  sys().Use(sim::win32::WindowsXp(), PROCESSOR_ARCHITECTURE_INTEL);
  EXPECT_EQ(ZOLVIR_GetOsCode(), 8);
}

// Refused systems end the run with 9 before the switches are read: the failure message shows even
// in a quiet run, and -ignore_all_error does not hide the result.
class RefusedOsTest : public UninstallTest, public ::testing::WithParamInterface<OsCase> {};

TEST_P(RefusedOsTest, EndsWithNineAndTheMessage) {
  sys().Use(GetParam().version, GetParam().architecture);
  SeedProductKey();
  EXPECT_EQ(Run("-quiet -ignore_all_error"), 9);
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, kFailure + " (9)");
  EXPECT_EQ(boxes[0].caption, kCaption);
  EXPECT_EQ(boxes[0].type, (UINT)MB_ICONERROR);
  EXPECT_TRUE(KeyExists(kProductKey)) << "nothing is removed";
}

INSTANTIATE_TEST_SUITE_P(
    Refused, RefusedOsTest,
    ::testing::Values(OsCase{"NT 6.2", sim::win32::Windows8(), kX64, 0},
                      OsCase{"95", sim::win32::Windows95(), kX86, 1},
                      OsCase{"95 OSR2", MakeVersion(k9x, 4, 0, 1111, " B"), kX86, 2},
                      OsCase{"NT 4", MakeVersion(kNt, 4, 0, 1381, ""), kX86, 6},
                      OsCase{"NT 7", MakeVersion(kNt, 7, 0, 0, ""), kX64, 18}));

TEST_F(UninstallTest, AcceptedSystemsRunTheRemoval) {
  for (const auto& [version, arch] :
       std::vector<std::pair<Version, WORD>>{{sim::win32::Windows98(), kX86},
                                             {sim::win32::WindowsMe(), kX86},
                                             {sim::win32::Windows2000(), kX86},
                                             {sim::win32::WindowsXp(), kX86},
                                             {sim::win32::Windows2003(), kX64},
                                             {sim::win32::WindowsVista(), kX64},
                                             {sim::win32::Windows7(), kX86}}) {
    sys().Use(version, arch);
    SeedProductKey();
    EXPECT_EQ(Run("-quiet"), 2);
    EXPECT_FALSE(KeyExists(kProductKey));
  }
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(UninstallTest, NonAdministratorOnNtIsRefusedWithThirteen) {
  sys().token.groups = {{"S-1-1-0"}, {"S-1-5-32-545"}, {"S-1-5-4"}};
  SeedProductKey();
  EXPECT_EQ(Run(""), 13);
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, kFailure + " (13)");
  EXPECT_TRUE(KeyExists(kProductKey));
}

// The group's attributes are not looked at: a deny-only Administrators group still counts
// (the program asks for elevation in its manifest).
TEST_F(UninstallTest, AdministratorsGroupCountsWhateverItsAttributes) {
  sys().token.groups = {{"S-1-5-32-544", SE_GROUP_USE_FOR_DENY_ONLY}};
  EXPECT_EQ(ZOLVIR_IsUserAdministrator(), 1);
  sys().token.groups = {{"S-1-5-32-545"}, {"S-1-5-21-1-2-3-544"}, {"S-1-5-544"}};
  EXPECT_EQ(ZOLVIR_IsUserAdministrator(), 0);
  sys().token.groups = {{"S-1-5-32-544"}};
  sys().token.open_fails = true;
  EXPECT_EQ(ZOLVIR_IsUserAdministrator(), 0);
}

// The 9x family has no accounts: the check is not made there.
TEST_F(UninstallTest, NoAdministratorCheckOnThe9xFamily) {
  sys().Use(sim::win32::WindowsMe(), kX86);
  sys().token.groups = {};
  EXPECT_EQ(Run("-quiet"), 2);
}

}  // namespace
}  // namespace uninstall_test
