/*
 * Exercises the simulated kernel pool through the kit's allocation and free calls: accounting by
 * tag, injected allocation failures, faulty frees and the leak report. Faults made on purpose are
 * picked up with TakeViolation, by rule, right after the call that causes them. The leak test runs
 * a machine of its own, because the leak finding is read after Finish.
 */
#include <wdm.h>

#include <cstring>
#include <vector>

#include "tests/support/sim_test.h"

namespace {

// The first character of the constant lands in the highest byte, so 'zhqV' is 0x7A687156 and
// little-endian memory holds 56 71 68 7A, which reads "Vqhz".
constexpr ULONG kTag = 'zhqV';  // "Vqhz"
constexpr ULONG kOtherTag = 'phqV';

class PoolTest : public SimTest {};

TEST_F(PoolTest, TagConstantsReadInMemoryOrder) {
  EXPECT_EQ(sim::PoolTag("Vqhz"), kTag);
  EXPECT_EQ(sim::PoolTagName(kTag), "Vqhz");
}

TEST_F(PoolTest, MemoryIsNotZeroedAndIsAccountedByTag) {
  auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 64, kTag));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], sim::Pool::kAllocatedFill);
  EXPECT_EQ(p[63], sim::Pool::kAllocatedFill);
  void* q = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
  EXPECT_EQ(pool().Stats(kTag).outstanding, 2u);
  // Bytes are counted as requested, without rounding or headers: 64 + 16 = 80.
  EXPECT_EQ(pool().Stats(kTag).outstanding_bytes, 80u);
  ExFreePoolWithTag(p, kTag);
  ExFreePool(q);
  EXPECT_EQ(pool().Stats(kTag).outstanding, 0u);
  // Counts allocations made so far, so unlike the outstanding figures it does not drop on a free.
  EXPECT_EQ(pool().Stats(kTag).allocations, 2u);
}

TEST_F(PoolTest, TheNthAllocationFromNowFails) {
  // The count starts here and the failure happens once: the first request succeeds, the second
  // returns null, the third succeeds again.
  pool().FailNth(2);
  void* first = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
  void* second = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
  void* third = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(pool().failures_injected(), 1u);
  ExFreePool(first);
  ExFreePool(third);
}

TEST_F(PoolTest, EveryAllocationOfAFailingTagFailsUntilCleared) {
  pool().FailTag(kTag);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kTag), nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kTag), nullptr);
  void* other = ExAllocatePoolWithTag(NonPagedPool, 8, kOtherTag);
  EXPECT_NE(other, nullptr);
  pool().ClearFailures();
  void* now = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
  EXPECT_NE(now, nullptr);
  ExFreePool(other);
  ExFreePool(now);
}

TEST_F(PoolTest, APredicateChoosesTheFailures) {
  // The comparison is strict, so 8192 bytes fail while exactly 100 pass.
  pool().FailIf([](const sim::PoolRequest& r) { return r.size > 100; });
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8192, kTag), nullptr);
  void* small = ExAllocatePoolWithTag(NonPagedPool, 100, kTag);
  EXPECT_NE(small, nullptr);
  ExFreePool(small);
}

TEST_F(PoolTest, AnAllocationLargerThanThePoolFails) {
  // The cast comes before the shift because shifting a plain int by 40 is undefined. The refused
  // request is not counted as an allocation.
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, SIZE_T{1} << 40, kTag), nullptr);
  EXPECT_EQ(pool().Stats(kTag).allocations, 0u);
}

TEST_F(PoolTest, DoubleFreeIsCaughtAndRefused) {
  void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
  ExFreePool(p);
  ExFreePool(p);
  EXPECT_TRUE(TakeViolation(sim::rule::kPoolDoubleFree));
  int local = 0;
  // An address the pool never handed out is a bad parameter, not a double free.
  ExFreePool(&local);
  EXPECT_TRUE(TakeViolation(sim::rule::kBadParameter));
}

// The pool remembers freed blocks only for its last frees, so that a long run keeps no record
// per address ever freed; a second free of a block forgotten since is still refused.
TEST_F(PoolTest, ASecondFreeLongAfterTheFirstIsStillRefused) {
  std::vector<void*> blocks;
  // The <= makes one block more than the history holds. All are allocated before the first free,
  // so no address is reused and freeing them in order pushes the front block out of the history.
  for (size_t i = 0; i <= sim::Pool::kFreedHistory; ++i) blocks.push_back(ExAllocatePoolWithTag(NonPagedPool, 8, kTag));
  for (void* p : blocks) ExFreePool(p);
  ExFreePool(blocks.back());
  EXPECT_TRUE(TakeViolation(sim::rule::kPoolDoubleFree));
  // The front block is forgotten by now, so its address is reported like an unknown one. Neither
  // refused free adds to the count of frees below.
  ExFreePool(blocks.front());
  EXPECT_TRUE(TakeViolation(sim::rule::kBadParameter));
  EXPECT_EQ(pool().Stats(kTag).frees, blocks.size());
}

TEST_F(PoolTest, FreeWithTheWrongTagIsReported) {
  void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
  ExFreePoolWithTag(p, kOtherTag);
  EXPECT_TRUE(TakeViolation(sim::rule::kBadParameter));
}

TEST_F(PoolTest, FreeingAQueuedTimerIsCaughtAndTheMemoryKept) {
  auto* timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), kTag));
  KeInitializeTimer(timer);
  // Due in 10 ms, so the timer is still queued at the free, and the 50 ms advance below runs past
  // its expiry.
  KeSetTimer(timer, sim::test::Relative(sim::Milliseconds(10)), NULL);
  ExFreePool(timer);
  EXPECT_TRUE(TakeViolation(sim::rule::kFreedWhileQueued));
  scheduler().Advance(sim::Milliseconds(50));  // expiring touches kept memory, not freed memory
}

TEST(PoolLeaks, LeakReportAtFinishNamesTheTag) {
  sim::Machine machine;
  machine.verifier().print = false;
  ExAllocatePoolWithTag(NonPagedPool, 24, 'zhqV');
  ExAllocatePoolWithTag(NonPagedPool, 8, 'zhqV');
  EXPECT_NE(machine.pool().LeakReport().find("Vqhz"), std::string::npos);
  machine.Finish();
  auto violations = machine.verifier().Take();
  // Leaks are reported per tag, not per block: the two blocks make one violation, with 24 + 8 = 32
  // bytes.
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].rule, sim::rule::kPoolLeak);
  EXPECT_NE(violations[0].detail.find("'Vqhz': 2 block(s), 32 bytes"), std::string::npos);
}

}  // namespace
