// The restart a removal leaves: prompted, forced, left to the caller, or deferred to the next
// start with the removal itself.
#include "tests/uninstall/fixture.h"

namespace uninstall_test {
namespace {

using sim::win32::DialogAction;

struct RestartCase {
  const char* arguments;
  int result;
  int prompts;
  bool forced;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << '"' << c.arguments << '"'; }

class RestartTest : public UninstallTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartTest, FollowsTheSwitches) {
  const RestartCase& c = GetParam();
  bool dialog = std::string(c.arguments).find("-quiet") == std::string::npos;
  if (dialog) AnswerConfirmAndUninstall();
  EXPECT_EQ(Run(c.arguments), c.result);
  EXPECT_EQ(RebootPrompts(), c.prompts);
  EXPECT_EQ(sys().exit_windows_calls.size(), c.forced ? 1u : 0u);
  if (c.forced) {
    EXPECT_EQ(sys().exit_windows_calls[0].flags, (UINT)(EWX_REBOOT | EWX_FORCE));
    EXPECT_TRUE(sys().exit_windows_calls[0].privilege_enabled);
    EXPECT_TRUE(sys().exit_windows_calls[0].accepted);
  }
  // The success message comes before any prompt, and only in a run with the dialog.
  auto boxes = Boxes();
  if (dialog) {
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, kSuccess);
  } else {
    EXPECT_TRUE(boxes.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, RestartTest,
    ::testing::Values(RestartCase{"", 2, 1, false}, RestartCase{"-quiet", 2, 0, false},
                      RestartCase{"-leave_source", 2, 0, false},
                      RestartCase{"-quiet -force_rebootprompt", 2, 1, false},
                      RestartCase{"-leave_source -force_rebootprompt", 2, 1, false},
                      RestartCase{"-msi_mode", 0, 0, false},
                      RestartCase{"-quiet -msi_mode -force_rebooting", 0, 0, false},
                      RestartCase{"-force_rebooting", 2, 0, true},
                      RestartCase{"-quiet -force_rebooting", 2, 0, true},
                      RestartCase{"-quiet -force_rebooting -ignore_all_error", 0, 0, true},
                      RestartCase{"-leaveserviceregistrykey", 0, 0, false}));

// The shutdown privilege is enabled only for the forced restart; without it (refused) the
// result is still 2 and nothing is reported.
TEST_F(UninstallTest, RefusedRestartStillGivesTwo) {
  sys().token.privileges = {};
  EXPECT_EQ(Run("-quiet -force_rebooting"), 2);
  ASSERT_EQ(sys().exit_windows_calls.size(), 1u);
  EXPECT_FALSE(sys().exit_windows_calls[0].accepted);
  EXPECT_TRUE(sys().shown.empty());
}

TEST_F(UninstallTest, NineXFamilyForcesTheRestartWithoutAPrivilege) {
  sys().Use(sim::win32::Windows98Se(), PROCESSOR_ARCHITECTURE_INTEL);
  EXPECT_EQ(Run("-quiet -force_rebooting"), 2);
  ASSERT_EQ(sys().exit_windows_calls.size(), 1u);
  EXPECT_FALSE(sys().exit_windows_calls[0].privilege_enabled);
  EXPECT_TRUE(sys().exit_windows_calls[0].accepted);
}

// A removal that found a UsbFlags value of a handset needs a restart even when the services'
// keys are left.
TEST_F(UninstallTest, DeletedUsbFlagsValueNeedsARestart) {
  const char* usb_flags = "SYSTEM\\CurrentControlSet\\Control\\UsbFlags";
  sys().registry().SeedDword(Hklm(usb_flags), u"IgnoreHWSerNum2E880A02", 1);
  sys().registry().SeedDword(Hklm(usb_flags), u"IgnoreHWSerNum99990001", 1);
  EXPECT_EQ(Run("-quiet -leaveserviceregistrykey"), 0) << "the flag is kept clear";
  EXPECT_FALSE(sys().registry().Get(Hklm(usb_flags), u"IgnoreHWSerNum2E880A02"));
  EXPECT_TRUE(sys().registry().Get(Hklm(usb_flags), u"IgnoreHWSerNum99990001"));
  sys().registry().SeedDword(Hklm(usb_flags), u"IgnoreHWSerNum2E880A01", 1);
  ZOLVIR_UNINSTALL_CONTEXT context = MakeContext(ZOLVIR_OS_WIN7_X64);
  ZOLVIR_PushString(&context.VendorProductList, "2E88/0A01");
  ZOLVIR_PushString(&context.VendorProductList, "0000");
  EXPECT_EQ(ZOLVIR_DeleteIgnoreHwSerNumValues(context.VendorProductList), 1);
  EXPECT_EQ(ZOLVIR_DeleteIgnoreHwSerNumValues(context.VendorProductList), 0);
  ZOLVIR_FreeUninstallLists(&context);
}

// -before_rebooting: the first run only registers itself for the next start and offers the
// restart; at the next start the registered command removes the product.
TEST_F(UninstallTest, DeferralRegistersAQuotedRunOnceCommandAndRemovesAtTheNextStart) {
  SeedProductKey();
  SeedString(kProductKey, "InstallPath", "C:\\Program Files\\ZOLV\\R88ZE");
  EXPECT_EQ(Run("-quiet -before_rebooting -msi_mode"), 0);
  EXPECT_EQ(RebootPrompts(), 1);
  EXPECT_TRUE(KeyExists(kProductKey)) << "nothing is removed yet";
  EXPECT_EQ(GetString(kRunOnceKey, "ZE88Uninstall.exe"),
            "\"C:\\Program Files\\ZOLV\\R88ZE\\ZE88Uninstall.exe\" -ignore_before_reboot_cmd");

  // At the next start: the other switches were not passed on, so the dialog runs.
  sys().shown.clear();
  AnswerConfirmAndUninstall();
  auto commands = sys().RunOnceAtRestart();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_FALSE(KeyExists(kProductKey));
  EXPECT_FALSE(GetString(kRunOnceKey, "ZE88Uninstall.exe"));
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_EQ(RebootPrompts(), 1);
}

// The product key's own switch text asks for the deferral again at the next start; the
// registered command's -ignore_before_reboot_cmd cancels it.
TEST_F(UninstallTest, ProductKeyDeferralIsCancelledByTheRegisteredCommand) {
  SeedProductKey();
  SeedString(kProductKey, "UninstallerCmdLineSwitch", "-before_rebooting -quiet");
  EXPECT_EQ(Run(""), 0);
  EXPECT_TRUE(KeyExists(kProductKey));
  EXPECT_TRUE(sys().shown.size() == 1 && sys().shown[0].kind == sim::win32::Shown::kRebootPrompt);
  sys().RunOnceAtRestart();
  EXPECT_FALSE(KeyExists(kProductKey));
  EXPECT_FALSE(GetString(kRunOnceKey, "ZE88Uninstall.exe"));
}

// A path with blanks and a '-' in it still runs as one program with no stray switch.
TEST_F(UninstallTest, RunOnceCommandSurvivesBlanksAndDashesInThePath) {
  const std::string path = "C:\\Program Files\\X-Y Tools\\ZE88Uninstall.exe";
  ze88uninstall::Install(sys(), path);
  EXPECT_EQ(Run("-before_rebooting", path), 0);
  EXPECT_EQ(GetString(kRunOnceKey, "ZE88Uninstall.exe"),
            "\"" + path + "\" -ignore_before_reboot_cmd");
  AnswerConfirmAndUninstall();
  sys().RunOnceAtRestart();
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, kSuccess) << "not refused with 8";
}

TEST_F(UninstallTest, MissingRunOnceKeyIsSilent) {
  sys().registry().DeleteTree(Hklm(kRunOnceKey));
  EXPECT_EQ(Run("-quiet -before_rebooting"), 0);
  EXPECT_FALSE(KeyExists(kRunOnceKey));
  EXPECT_EQ(RebootPrompts(), 1);
}

}  // namespace
}  // namespace uninstall_test
