// The command-line switches: how the text is read, and what each switch and combination makes of
// the run's result.
#include "tests/uninstall/fixture.h"

#include <algorithm>
#include <cstring>

namespace uninstall_test {
namespace {

// Tests the switches at three levels: the parser alone on a fresh context, the matcher for the OS
// names that follow -ensure_, and whole runs that turn the parse into an exit code and message
// boxes. The parser cases flatten the context's switches into twelve ints, so that one comparison
// covers the flags that should be set and those that should not. The order of those ints is shared
// by this struct, FlagsOf and the rows of the parser table, and has to change in all three at
// once.
struct Flags {
  int quiet, leave_source, force_prompt, msi, show_error, prefix_only, force_reboot, before_reboot,
      ignore_before_reboot, skip_inf, ignore_all, leave_service;
};

// The list is matched to the members by position. Since all are ints, two swapped entries would
// still compile and only show as failing cases.
Flags FlagsOf(const ZOLVIR_UNINSTALL_CONTEXT& c) {
  const ZOLVIR_SWITCHES& s = c.Switches;
  return {s.Quiet,          s.LeaveSource,           s.ForceRebootPrompt, s.MsiMode,
          s.ShowError,      s.PrefixOnly,            s.ForceRebooting,    s.BeforeRebooting,
          s.IgnoreBeforeRebootCmd, s.SkipInfValidation, s.IgnoreAllError,  s.LeaveServiceRegistryKey};
}

// Comparing bytes works because the members are all ints with no padding between them; a member of
// another size could bring in padding with undefined content.
bool operator==(const Flags& a, const Flags& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

struct ParseCase {
  const char* text;
  // The system the context claims to run on; in this table only the -ensure_win cases depend on
  // it.
  int os_code;
  // 0 for text read to its end, 8 for an unknown switch, 10 when -ensure_win does not fit the
  // system.
  int result;
  Flags flags;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << "\" on " << c.os_code; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, SetsTheFlagsAndGivesTheResult) {
  const ParseCase& c = GetParam();
  ZOLVIR_UNINSTALL_CONTEXT context = MakeContext(c.os_code);
  EXPECT_EQ(ZOLVIR_ParseCommandLineSwitches(c.text, &context), c.result) << c.text;
  // Checked after a failed parse too, since the flags set before the stop are part of the expected
  // behavior.
  EXPECT_TRUE(FlagsOf(context) == c.flags) << c.text;
}

constexpr Flags kNone = {};
constexpr Flags kQuiet = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The flags of a row follow the member order of Flags: in the -msi_mode row the 1 is fourth, for
// msi. An OS name that nobody knows gives 10 like a wrong system, not 8. In the last row code 16
// is not Vista, so the parse ends with 10 before it reaches -quiet and no flag is set.
INSTANTIATE_TEST_SUITE_P(
    Switches, ParseTest,
    ::testing::Values(
        ParseCase{"", 16, 0, kNone}, ParseCase{"-quiet", 16, 0, kQuiet},
        // Case-insensitive, and a prefix match: the rest is skipped up to the next '-'.
        ParseCase{"-QUIET", 16, 0, kQuiet}, ParseCase{"-quietness", 16, 0, kQuiet},
        ParseCase{"text before -quiet and after", 16, 0, kQuiet},
        ParseCase{"-leave_source", 16, 0, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        ParseCase{"-msi_mode", 16, 0, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        // -show_error counts only with -quiet.
        ParseCase{"-show_error", 16, 0, kNone},
        ParseCase{"-show_error -quiet", 16, 0, {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        ParseCase{"-prefix_only", 16, 0, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        ParseCase{"-force_rebootprompt", 16, 0, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        ParseCase{"-force_rebooting", 16, 0, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        ParseCase{"-before_rebooting", 16, 0, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        ParseCase{"-ignore_before_reboot_cmd", 16, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        ParseCase{"-skip_inf_validation", 16, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
        ParseCase{"-ignore_all_error", 16, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        ParseCase{"-leaveserviceregistrykey", 16, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        // An unknown switch stops the parse with 8; what was set before stays set, and
        // -show_error is not cleared on that path.
        ParseCase{"-quiet -bogus -msi_mode", 16, 8, kQuiet},
        ParseCase{"-show_error -bogus", 16, 8, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        ParseCase{"-", 16, 8, kNone},
        // A quoted path with a '-' in it is read as a switch.
        ParseCase{"\"C:\\X-Y\\a.txt\"", 16, 8, kNone},
        // -ensure_win with an OS token.
        ParseCase{"-ensure_winxp", 8, 0, kNone}, ParseCase{"-ensure_winxp", 7, 10, kNone},
        ParseCase{"-ensure_winver5", 7, 0, kNone}, ParseCase{"-ensure_winver5", 17, 0, kNone},
        ParseCase{"-ensure_winver5", 5, 10, kNone}, ParseCase{"-ensure_winfoo", 16, 10, kNone},
        ParseCase{"-ensure_win7 -quiet", 16, 0, kQuiet},
        ParseCase{"-ensure_win7-quiet", 16, 0, kQuiet},
        ParseCase{"-ENSURE_WINVISTA", 13, 0, kNone},
        ParseCase{"-ensure_winvista -quiet", 16, 10, kNone}));

// The installers' switches of the same driver set are not this program's.
class ForeignSwitchTest : public ::testing::TestWithParam<const char*> {};

// Some of these begin like a known switch, such as -skip_copy beside -skip_inf_validation, so a
// shared beginning must not be enough for a match.
TEST_P(ForeignSwitchTest, IsUnknown) {
  ZOLVIR_UNINSTALL_CONTEXT context = MakeContext(16);
  EXPECT_EQ(ZOLVIR_ParseCommandLineSwitches(GetParam(), &context), 8);
}

INSTANTIATE_TEST_SUITE_P(Installer, ForeignSwitchTest,
                         ::testing::Values("-addremoveprogramentry", "-skip_copy", "-targetdir",
                                           "-ignore_serialnum", "-sourcedir",
                                           "-autoinstallfromcd", "-updatemsctobusdriver",
                                           "-nofilecopy", "-noremoveentry",
                                           "-sendcustomscsicmd"));

struct TokenCase {
  const char* token;
  std::vector<int> codes;  // the OS codes it names
  // Characters the matcher must step over, counted from the start of the token: 4 for "WIN7 and
  // more", which leaves " and more" unread.
  size_t consumed;
};

// Some names begin with another name, so the longer one has to win: "win98se" on code 3 must give
// no match and 7 characters, where reading it as "win98" would give a match and 5.
TEST(OsToken, EachTokenNamesItsSystemsAndIsConsumed) {
  const TokenCase cases[] = {
      {"win98vers", {3, 4}, 9},
      {"win98se", {4}, 7},
      {"win98", {3}, 5},
      {"winme", {5}, 5},
      {"winver4", {3, 4, 5}, 7},
      {"win2k", {7}, 5},
      {"winxp", {8}, 5},
      {"winserv2003", {9}, 11},
      {"winver5", {7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, 7},
      {"winvista", {12, 13, 14}, 8},
      {"win7", {15, 16, 17}, 4},
      {"WIN7 and more", {15, 16, 17}, 4},
  };
  for (const TokenCase& c : cases) {
    // Runs past both ends of the named codes: 0, 1, 2, 6 and 18 belong to no token and must never
    // match.
    for (int code = 0; code <= 18; ++code) {
      // Neither of the valid answers, so a matcher that returns without writing its result fails
      // the check.
      int match = -1;
      const char* behind = ZOLVIR_MatchOsToken(c.token, code, &match);
      bool expected = std::find(c.codes.begin(), c.codes.end(), code) != c.codes.end();
      EXPECT_EQ(match, expected ? 1 : 0) << c.token << " on code " << code;
      // The token is consumed whether or not the system fits, so the pointer tells if the name is
      // known and match tells if it applies.
      EXPECT_EQ((size_t)(behind - c.token), c.consumed) << c.token;
    }
  }
  int match = -1;
  const char* text = "winfoo";
  // An unknown name consumes nothing: the pointer comes back unchanged, with match set to 0.
  EXPECT_EQ(ZOLVIR_MatchOsToken(text, 16, &match), text);
  EXPECT_EQ(match, 0);
}

// The result codes of whole runs on Windows 7 x64 by administrator, with no product key: the
// built-in handset list is in use, and an NT removal always leaves a restart to be done.
struct RunCase {
  const char* arguments;
  int result;
  size_t boxes;  // message boxes shown
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << '"' << c.arguments << '"'; }

class RunTest : public UninstallTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunTest, GivesTheResult) {
  const RunCase& c = GetParam();
  // No answer to the confirmation dialog is queued, so each row must either have -quiet or end
  // before the dialog. The boxes are counted after the run because the run is what shows them.
  EXPECT_EQ(Run(c.arguments), c.result) << c.arguments;
  EXPECT_EQ(Boxes().size(), c.boxes) << c.arguments;
}

// A bare -quiet gives 2, and -msi_mode, -ignore_all_error or -leaveserviceregistrykey each turn it
// into 0. Order matters because the parse stops at -bogus: with -ignore_all_error in front the
// result is 0, though the box is still shown, and behind it the switch is never read and 8
// remains. -show_error brings back the box that -quiet suppresses. -ignore_before_reboot_cmd
// cancels the deferral, so that run removes at once and gives 2.
INSTANTIATE_TEST_SUITE_P(
    Results, RunTest,
    ::testing::Values(RunCase{"-quiet", 2, 0},
                      RunCase{"-quiet -leaveserviceregistrykey", 0, 0},
                      RunCase{"-quiet -msi_mode", 0, 0},
                      RunCase{"-quiet -ignore_all_error", 0, 0},
                      RunCase{"-bogus", 8, 1},
                      RunCase{"-quiet -bogus", 8, 0},
                      RunCase{"-quiet -show_error -bogus", 8, 1},
                      RunCase{"-show_error -bogus", 8, 1},
                      RunCase{"-ignore_all_error -bogus", 0, 1},
                      RunCase{"-bogus -ignore_all_error", 8, 1},
                      RunCase{"-ensure_winxp", 10, 1},
                      RunCase{"-quiet -ensure_winxp", 10, 0},
                      RunCase{"-quiet -ensure_win7", 2, 0},
                      RunCase{"-quiet -ensure_winver5 -leaveserviceregistrykey", 0, 0},
                      RunCase{"-before_rebooting", 0, 0},
                      RunCase{"-quiet -before_rebooting -ignore_before_reboot_cmd", 2, 0},
                      RunCase{"-quiet -addremoveprogramentry", 8, 0}));

}  // namespace
}  // namespace uninstall_test
