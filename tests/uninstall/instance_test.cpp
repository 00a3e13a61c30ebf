// Single instance: the product GUID names a mutex that a second copy finds.
#include "tests/uninstall/fixture.h"

namespace uninstall_test {
namespace {

constexpr const char* kMutexName = "{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}";

// The second copy is started while the first one's question is on the screen.
TEST_F(UninstallTest, SecondCopyWhileTheFirstRunsEndsWithFourAndShowsNothing) {
  int second = -100;
  size_t shown_before_second = 0;
  sys().AnswerMessageBox([&](const sim::win32::Shown&) {
    shown_before_second = sys().shown.size();
    second = Run("-quiet -show_error");
    return IDCANCEL;
  });
  EXPECT_EQ(Run(""), 3);
  EXPECT_EQ(second, 4);
  EXPECT_EQ(shown_before_second, 1u) << "the question";
  EXPECT_EQ(sys().shown.size(), 2u) << "the second copy showed nothing";
  // The first copy showed the question and then the cancel message.
  auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, kConfirm);
  EXPECT_EQ(boxes[1].text, kCancel);
  // The mutex goes with the first copy: a later run goes through.
  EXPECT_EQ(Run("-quiet"), 2);
}

TEST_F(UninstallTest, MutexHeldByAnotherProgramGivesFourWhateverTheSwitches) {
  SeedProductKey();
  HANDLE other = CreateMutexA(nullptr, FALSE, kMutexName);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  for (const char* arguments : {"", "-quiet", "-ignore_all_error", "-bogus", "-quiet -show_error"}) {
    EXPECT_EQ(Run(arguments), 4) << arguments;
  }
  EXPECT_TRUE(sys().shown.empty());
  EXPECT_TRUE(KeyExists(kProductKey)) << "nothing is removed";
  CloseHandle(other);
  EXPECT_EQ(Run("-quiet"), 2);
  EXPECT_FALSE(KeyExists(kProductKey));
}

// The name is compared exactly, as the object namespace does.
TEST_F(UninstallTest, OnlyTheProductGuidNameBlocks) {
  HANDLE other = CreateMutexA(nullptr, FALSE, "{8ffeba01-7224-4166-bd3b-fbb387d7eda5}");
  EXPECT_EQ(Run("-quiet"), 2);
  CloseHandle(other);
}

TEST_F(UninstallTest, MutexThatCannotBeCreatedGivesFour) {
  sys().fail_create_mutex = true;
  EXPECT_EQ(Run("-quiet -ignore_all_error"), 4);
  EXPECT_TRUE(sys().shown.empty());
}

// A refused system still holds the mutex for its run.
TEST_F(UninstallTest, RefusedSystemRunHoldsTheMutexToo) {
  sys().Use(sim::win32::Windows8());
  sys().AnswerMessageBox([&](const sim::win32::Shown&) {
    EXPECT_EQ(Run("-quiet"), 4);
    return IDOK;
  });
  EXPECT_EQ(Run(""), 9);
}

}  // namespace
}  // namespace uninstall_test
