// Client support routines that need no device: bounded copying, waiting only where allowed,
// running a routine under a spin lock.
#include <vector>

#include "tests/support/sim_test.h"
#include "usbframework/zolvusb.h"

namespace {

// Checks three helpers directly against buffers, an event and a spin lock, with no device started.
// The copy test needs no simulated machine; the other two do, since they depend on the current
// IRQL.
class SupportTest : public SimTest {};

TEST(CopyOut, CopiesOnlyWhatFitsAfterTheOffset) {
  struct Case {
    ULONG length, offset, count, copied;
  };
  // In the first row 8 - 6 leaves 2 bytes of room, so 2 of 10 are copied. An offset at or past the
  // end copies nothing.
  const std::vector<Case> cases = {
      {8, 6, 10, 2}, {8, 0, 8, 8}, {8, 0, 3, 3}, {8, 8, 1, 0}, {8, 9, 1, 0}, {8, 7, 0, 0}, {0, 0, 4, 0},
  };
  for (const Case& c : cases) {
    // Four guard bytes past the stated length reveal an overrun.
    std::vector<UCHAR> dest(c.length + 4, 0xEE);
    std::vector<UCHAR> src(c.count + 1, 0x11);
    EXPECT_EQ(ZOLVUSB_CopyOut(dest.data(), c.length, c.offset, src.data(), c.count), c.copied);
    for (ULONG i = 0; i < dest.size(); ++i) {
      bool inside = i >= c.offset && i < c.offset + c.copied;
      EXPECT_EQ(dest[i], inside ? 0x11 : 0xEE) << "byte " << i;
    }
    // Without a destination the call still returns the count.
    EXPECT_EQ(ZOLVUSB_CopyOut(nullptr, c.length, c.offset, src.data(), c.count), c.copied);
  }
  std::vector<UCHAR> dest(4, 0xEE);
  // A null source writes zeros instead.
  EXPECT_EQ(ZOLVUSB_CopyOut(dest.data(), 4, 1, nullptr, 2), 2u);
  EXPECT_EQ(dest, (std::vector<UCHAR>{0xEE, 0, 0, 0xEE}));
}

TEST_F(SupportTest, WaitsOnlyAtPassiveLevelButPollsUpToDispatch) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  LARGE_INTEGER soon = sim::test::Relative(sim::Milliseconds(10));
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // No timeout means waiting for ever, which is refused at DISPATCH_LEVEL; only the zero timeout
  // polls.
  EXPECT_EQ(ZOLVUSB_WaitIfPassive(&event, nullptr, 1), STATUS_NONCONTINUABLE_EXCEPTION);
  EXPECT_EQ(ZOLVUSB_WaitIfPassive(&event, &soon, 1), STATUS_NONCONTINUABLE_EXCEPTION);
  EXPECT_EQ(ZOLVUSB_WaitIfPassive(&event, &zero, 1), STATUS_TIMEOUT);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(ZOLVUSB_WaitIfPassive(&event, &zero, 1), STATUS_SUCCESS);
  KeLowerIrql(old);
  // A notification event stays signalled until cleared, and would end the last wait early.
  KeClearEvent(&event);
  EXPECT_EQ(ZOLVUSB_WaitIfPassive(&event, &soon, 1), STATUS_TIMEOUT);
}

struct Locked {
  KIRQL irql = PASSIVE_LEVEL;
  int calls = 0;
};
BOOLEAN RecordLocked(PVOID Argument) {
  auto* l = static_cast<Locked*>(Argument);
  l->irql = KeGetCurrentIrql();
  // False first, then true, so both results are seen passing through.
  return ++l->calls == 2;
}

TEST_F(SupportTest, CallUnderSpinLockReturnsTheRoutinesResult) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  Locked l;
  EXPECT_FALSE(ZOLVUSB_CallUnderSpinLock(&lock, RecordLocked, &l));
  EXPECT_EQ(l.irql, DISPATCH_LEVEL);
  EXPECT_TRUE(ZOLVUSB_CallUnderSpinLock(&lock, RecordLocked, &l));
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
