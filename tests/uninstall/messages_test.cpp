// What the user is shown: the question, the dialog, and the result messages, word for word.
#include "tests/uninstall/fixture.h"
#include "tests/uninstall/kernel_writer.h"

namespace uninstall_test {
namespace {

using sim::win32::DialogAction;

TEST_F(UninstallTest, DialogRunShowsTheQuestionTheDialogAndTheSuccessMessage) {
  sys().reboot_prompt_answer = 0;
  AnswerConfirmAndUninstall();
  EXPECT_EQ(Run(""), 2);
  ASSERT_EQ(sys().shown.size(), 4u);
  // 1. The question about the compatible driver.
  EXPECT_EQ(sys().shown[0].kind, sim::win32::Shown::kMessageBox);
  EXPECT_EQ(sys().shown[0].text, kConfirm);
  EXPECT_EQ(sys().shown[0].caption, kCaption);
  EXPECT_EQ(sys().shown[0].type, (UINT)(MB_OKCANCEL | MB_ICONWARNING));
  // 2. The dialog, with the configuration's texts and without its system menu.
  const sim::win32::Shown& dialog = sys().shown[1];
  EXPECT_EQ(dialog.kind, sim::win32::Shown::kDialog);
  EXPECT_EQ(dialog.text, kCaption);
  EXPECT_EQ(dialog.style, 0x80C00A80u);
  EXPECT_EQ(dialog.controls.at(IDC_ZOLVIR_TEXT),
            Sjis(u8"DELVORA USB CDMA Modem ソフトウェアのアンインストールを開始します。"));
  EXPECT_EQ(dialog.controls.at(IDC_ZOLVIR_UNINSTALL), Sjis(u8"アンインストール"));
  EXPECT_EQ(dialog.controls.at(IDC_ZOLVIR_CANCEL), Sjis(u8"キャンセル"));
  // While the removal ran: the progress text, both buttons hidden.
  EXPECT_EQ(dialog.final_controls.at(IDC_ZOLVIR_TEXT), "Uninstalling...");
  EXPECT_EQ(dialog.hidden, (std::vector<int>{IDC_ZOLVIR_UNINSTALL, IDC_ZOLVIR_CANCEL}));
  EXPECT_EQ(dialog.answer, 0);
  // 3. The success message, then 4. the restart prompt.
  EXPECT_EQ(sys().shown[2].text, kSuccess);
  EXPECT_EQ(sys().shown[2].caption, kCaption);
  EXPECT_EQ(sys().shown[2].type, (UINT)MB_ICONINFORMATION);
  EXPECT_EQ(sys().shown[3].kind, sim::win32::Shown::kRebootPrompt);
}

TEST_F(UninstallTest, ConfiguredProgressTextIsShownDuringTheRemoval) {
  ZOLVIR_BuiltInConfig.ProgressText = "busy";
  AnswerConfirmAndUninstall();
  Run("");
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_EQ(Dialog()->final_controls.at(IDC_ZOLVIR_TEXT), "busy");
}

TEST_F(UninstallTest, CancelToTheQuestionGivesThreeAndTheCancelMessage) {
  SeedProductKey();
  sys().AnswerMessageBox(IDCANCEL);
  EXPECT_EQ(Run(""), 3);
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, kCancel);
  EXPECT_EQ(boxes[1].caption, kCaption);
  EXPECT_EQ(boxes[1].type, (UINT)MB_ICONINFORMATION);
  EXPECT_EQ(Dialog(), nullptr);
  EXPECT_TRUE(KeyExists(kProductKey));
}

// The dialog's Cancel button and its closing both give 5 and the cancel message.
}  // namespace
}  // namespace uninstall_test

namespace sim::win32 {
void PrintTo(const DialogAction& a, std::ostream* os) {
  *os << (a.kind == DialogAction::kClose ? "close" : "click ") << a.control;
}
}  // namespace sim::win32

namespace uninstall_test {
namespace {

class DialogCancelTest : public UninstallTest,
                         public ::testing::WithParamInterface<DialogAction> {};

TEST_P(DialogCancelTest, GivesFiveAndTheCancelMessage) {
  SeedProductKey();
  sys().AnswerMessageBox(IDOK);
  sys().AnswerDialog(GetParam());
  EXPECT_EQ(Run(""), 5);
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, kCancel);
  EXPECT_EQ(Dialog()->answer, 5);
  EXPECT_TRUE(Dialog()->hidden.empty());
  EXPECT_TRUE(KeyExists(kProductKey)) << "nothing is removed";
  EXPECT_EQ(RebootPrompts(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, DialogCancelTest,
                         ::testing::Values(DialogAction::Click(IDC_ZOLVIR_CANCEL),
                                           DialogAction::Close()));

TEST_F(UninstallTest, DialogThatCannotBeCreatedGivesMinusOne) {
  sys().AnswerMessageBox(IDOK);
  sys().AnswerDialog(DialogAction::FailCreate());
  EXPECT_EQ(Run(""), -1);
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, kFailure + " (-1)");
  EXPECT_EQ(boxes[1].caption, kCaption);
  EXPECT_EQ(boxes[1].type, (UINT)MB_ICONERROR);
}

// With the handset list from the product key there is no question: the dialog comes first.
TEST_F(UninstallTest, ProductKeyHandsetListSkipsTheQuestion) {
  SeedProductKey();
  SeedString(kProductKey, "VIDPID0000", "2E88/0A01");
  sys().AnswerDialog(DialogAction::Click(IDC_ZOLVIR_UNINSTALL));
  EXPECT_EQ(Run(""), 2);
  EXPECT_EQ(sys().shown[0].kind, sim::win32::Shown::kDialog);
}

TEST_F(UninstallTest, UnsetQuestionTextSkipsTheQuestion) {
  ZOLVIR_BuiltInConfig.ConfirmText = nullptr;
  sys().AnswerDialog(DialogAction::Click(IDC_ZOLVIR_UNINSTALL));
  EXPECT_EQ(Run("-leaveserviceregistrykey"), 0);
  EXPECT_EQ(sys().shown[0].kind, sim::win32::Shown::kDialog);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].text, kSuccess);
}

// The failure messages, with and without a configured detail line.
struct FailureCase {
  const char* arguments;
  int result;
  const char* ZOLVIR_PRODUCT_CONFIG::*detail;
  const char* message_tail;  // behind the failure text
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << '"' << c.arguments << "\" gives " << c.result;
}

class FailureMessageTest : public UninstallTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureMessageTest, ShowsTheResultInParentheses) {
  const FailureCase& c = GetParam();
  if (c.result == 13) sys().token.groups = {{"S-1-5-32-545"}};
  if (c.result == 14) {
    GUID product;
    ASSERT_TRUE(ZOLVIR_ParseGuidString("{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}", &product));
    PlugDevice(u"USB\\VID_2E88&PID_0A01&MI_00", u"", &product);
  }
  if (c.detail) ZOLVIR_BuiltInConfig.*c.detail = "detail";
  EXPECT_EQ(Run(c.arguments), c.result);
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, kFailure + c.message_tail);
  EXPECT_EQ(boxes[0].caption, kCaption);
  EXPECT_EQ(boxes[0].type, (UINT)MB_ICONERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Results, FailureMessageTest,
    ::testing::Values(
        FailureCase{"-bogus", 8, nullptr, " (8)"},
        FailureCase{"-ensure_winxp", 10, nullptr, " (10)"},
        FailureCase{"-ensure_winxp", 10, &ZOLVIR_PRODUCT_CONFIG::DetailText10, " (10)\ndetail"},
        FailureCase{"", 12, &ZOLVIR_PRODUCT_CONFIG::DetailText12, " (12)\ndetail"},
        FailureCase{"", 13, nullptr, " (13)"},
        FailureCase{"", 13, &ZOLVIR_PRODUCT_CONFIG::DetailText13, " (13)\ndetail"},
        FailureCase{"", 14, &ZOLVIR_PRODUCT_CONFIG::DetailText14, " (14)\ndetail"},
        // A detail text belongs to its own result only.
        FailureCase{"-bogus", 8, &ZOLVIR_PRODUCT_CONFIG::DetailText10, " (8)"}));

TEST_F(UninstallTest, UnsetFailureTextGivesTheDefaultTexts) {
  ZOLVIR_BuiltInConfig.FailureText = nullptr;
  ZOLVIR_BuiltInConfig.FailureCaption = nullptr;
  EXPECT_EQ(Run("-bogus"), 8);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].text, "Software was not uninstalled successfully (8)");
  EXPECT_EQ(Boxes()[0].caption, "Uninstall");
}

// -ignore_all_error changes the result, not the message.
TEST_F(UninstallTest, IgnoreAllErrorKeepsTheMessageOfTheResultItReplaced) {
  ZOLVIR_BuiltInConfig.DetailText12 = "no driver";
  EXPECT_EQ(Run("-ignore_all_error"), 0);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].text, kFailure + " (12)\nno driver");
}

// Quiet runs show failures and cancellations only with -show_error, and never the success
// message.
TEST_F(UninstallTest, QuietRunShowsOnlyFailuresAndOnlyWithShowError) {
  EXPECT_EQ(Run("-quiet -leaveserviceregistrykey"), 0);
  EXPECT_EQ(Run("-quiet -show_error -leaveserviceregistrykey"), 0);
  EXPECT_TRUE(sys().shown.empty());
  ZOLVIR_BuiltInConfig.DetailText12 = "no driver";
  EXPECT_EQ(Run("-quiet"), 12);
  EXPECT_TRUE(sys().shown.empty());
  EXPECT_EQ(Run("-quiet -show_error"), 12);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].text, kFailure + " (12)\nno driver");
}

}  // namespace
}  // namespace uninstall_test

namespace uninstall_test {
namespace {

// A question nobody scripted is a finding of the test, not a silent answer.
TEST_F(UninstallTest, UnscriptedQuestionAndDialogAreFindings) {
  EXPECT_EQ(Run(""), 5) << "the unanswered dialog is closed";
  EXPECT_TRUE(TakeViolation("unscripted-ui"));
  ASSERT_EQ(Boxes().size(), 2u);
  EXPECT_EQ(Boxes()[0].answer, 0);
}

}  // namespace
}  // namespace uninstall_test
