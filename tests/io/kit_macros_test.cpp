// The kit's debugging aids, which drivers use routinely, as a free build has them.
#include <gtest/gtest.h>

#include <wdm.h>

namespace {

int g_evaluated = 0;
[[maybe_unused]] int Evaluate() { return ++g_evaluated; }

NTSTATUS ContinuingCompletion(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_CONTINUE_COMPLETION; }

TEST(KitMacrosTest, DebuggingAidsCompileAndCostNothing) {
  PAGED_CODE();
  ASSERT(Evaluate() == 0);
  KdPrint(("value %d\n", Evaluate()));
  EXPECT_EQ(g_evaluated, 0);
  EXPECT_EQ(DbgPrint("value %d\n", 5), ULONG(STATUS_SUCCESS));
  EXPECT_EQ(ContinuingCompletion(nullptr, nullptr, nullptr), STATUS_SUCCESS);
}

}  // namespace
