// Modem status: a personality that polls the line status while the port is open raises the
// line events of the wait mask through the one update routine; closing and unplugging end the
// poll.
#include "tests/serial/serial_fixture.h"

namespace {

using serialtest::SerialTest;

class ModemStatusTest : public SerialTest {
 protected:
  void SetUp() override {
    SerialTest::SetUp();
    service_ = u"ze88mdmpoll";
    serialtest::SetLineStatusSource([this] { return line_; });
    ASSERT_NE(Plug(), nullptr);
    ASSERT_TRUE(started());
    file_ = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  // Waits for an event of `mask` while the line goes to `line`; returns the events (0: none
  // within 200 ms).
  DWORD EventsWhenLineBecomes(DWORD mask, UCHAR line) {
    EXPECT_TRUE(SetCommMask(file_, mask));
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD events = 0, n = 0;
    EXPECT_FALSE(WaitCommEvent(file_, &events, &ov));
    line_ = line;
    DWORD got = 0;
    if (WaitForSingleObject(ov.hEvent, 200) == WAIT_OBJECT_0) {
      GetOverlappedResult(file_, &ov, &n, TRUE);
      got = events;
    } else {
      SetCommMask(file_, 0);  // ends the wait
      GetOverlappedResult(file_, &ov, &n, TRUE);
    }
    CloseHandle(ov.hEvent);
    return got;
  }
  UCHAR line_ = 0;
};

TEST_F(ModemStatusTest, PollRaisesTheLineEventsOfTheMask) {
  EXPECT_EQ(EventsWhenLineBecomes(EV_CTS | EV_DSR, 0x30), static_cast<DWORD>(EV_CTS | EV_DSR));
  DWORD modem = 0;
  ASSERT_TRUE(GetCommModemStatus(file_, &modem));
  EXPECT_EQ(modem, static_cast<DWORD>(MS_CTS_ON | MS_DSR_ON));
  // With only RLSD in the mask a CTS change raises nothing, a DCD change RLSD.
  EXPECT_EQ(EventsWhenLineBecomes(EV_RLSD, 0x20), 0u);
  EXPECT_EQ(EventsWhenLineBecomes(EV_RLSD, 0xA0), static_cast<DWORD>(EV_RLSD));
  EXPECT_EQ(EventsWhenLineBecomes(EV_RING, 0xE0), static_cast<DWORD>(EV_RING));
}

TEST_F(ModemStatusTest, CloseStopsThePollAndUnplugWithThePortOpenToo) {
  line_ = 0x10;
  scheduler().Advance(sim::Milliseconds(120));
  EXPECT_TRUE(CloseHandle(file_));
  file_ = Open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  scheduler().Advance(sim::Milliseconds(120));
  Unplug();
  EXPECT_TRUE(CloseHandle(file_));
  file_ = INVALID_HANDLE_VALUE;
  scheduler().Advance(sim::Milliseconds(200));
}

}  // namespace
