// The receive engine seen from a program: bytes the device sends land in the ring by the line
// discipline's rules (data mask, NUL stripping, the event character, the LSRMST escape), the
// ring's 80 %-full mark raises EV_RX80FULL, a fuller ring pauses reception and a read restarts
// it, and a ring the device overruns reports the queue overrun.
#include "tests/serial/serial_fixture.h"

#include <string>
#include <vector>

namespace {

using serialtest::SerialTest;

class ReceiveTest : public SerialTest {
 protected:
  // Echo is off, so the ring gets just what Arrive sends. A `ring` of 0 leaves ReceiveQueueSize
  // unset in the registry. A failed ASSERT here ends this helper, not the test that called it.
  void PlugScripted(DWORD ring = 0) {
    sim::usb::LoopbackOptions options;
    options.echo = false;
    ASSERT_NE(Plug(options,
                   [ring](sim::Registry& r, const std::u16string& driver, const std::u16string&) {
                     if (ring != 0) r.SeedDword(driver, u"ReceiveQueueSize", ring);
                   }),
              nullptr);
    ASSERT_TRUE(started());
    file_ = Open();
    ASSERT_NE(file_, INVALID_HANDLE_VALUE) << GetLastError();
    // An interval of MAXDWORD with both other read values 0 makes a read return at once, even from
    // an empty ring. ReadAll asks for up to 65536 bytes and would otherwise wait.
    SetTimeouts(file_, 0xFFFFFFFFu, 0, 0);  // reads return what the ring holds
  }
  void Arrive(const std::vector<uint8_t>& bytes) {
    device_->Send(bytes);
    scheduler().Advance(sim::Milliseconds(20));
  }
  std::vector<uint8_t> ReadAll(size_t max = 65536) {
    std::vector<uint8_t> buffer(max);
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(file_, buffer.data(), static_cast<DWORD>(max), &n, nullptr));
    buffer.resize(n);
    return buffer;
  }
  // ClearCommError reports the pending errors and clears them, so a call without `errors` drops
  // them. A test that checks an error must take it from the first call after it occurs.
  DWORD InQueue(DWORD* errors = nullptr) {
    COMSTAT stat{};
    DWORD e = 0;
    EXPECT_TRUE(ClearCommError(file_, &e, &stat));
    if (errors != nullptr) *errors = e;
    return stat.cbInQue;
  }
  void Configure(const std::function<void(DCB&)>& change) {
    DCB dcb;
    ASSERT_TRUE(GetCommState(file_, &dcb));
    change(dcb);
    ASSERT_TRUE(SetCommState(file_, &dcb));
  }
};

// The port has seven-bit words until Configure changes them: 0xC1 & 0x7F = 0x41, while 0x42 has no
// top bit to lose.
TEST_F(ReceiveTest, SevenBitWordsMaskEveryByteAndEightBitsKeepThem) {
  PlugScripted();
  Arrive({0xC1, 0x42});
  EXPECT_EQ(ReadAll(), (std::vector<uint8_t>{0x41, 0x42}));
  Configure([](DCB& d) { d.ByteSize = 8; });
  Arrive({0xC1, 0x42});
  EXPECT_EQ(ReadAll(), (std::vector<uint8_t>{0xC1, 0x42}));
}

TEST_F(ReceiveTest, NulStrippingSkipsEveryNulButCountsIt) {
  PlugScripted();
  Configure([](DCB& d) { d.fNull = TRUE; });
  Arrive({'a', 0, 'b', 0, 0, 'c'});
  EXPECT_EQ(ReadAll(), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

// SERIAL_LSRMST_ESCAPE after the escape character marks it as data, not an inserted status report.
// Eight-bit words are set first, as the seven-bit mask would turn 0xFF into 0x7F.
TEST_F(ReceiveTest, TheEscapeCharacterReachesTheReaderAsAPair) {
  PlugScripted();
  Configure([](DCB& d) { d.ByteSize = 8; });
  UCHAR escape = 0xFF;
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(file_, IOCTL_SERIAL_LSRMST_INSERT, &escape, 1, nullptr, 0, &n, nullptr));
  Arrive({1, 0xFF, 2});
  EXPECT_EQ(ReadAll(), (std::vector<uint8_t>{1, 0xFF, SERIAL_LSRMST_ESCAPE, 2}));
}

// The mask is set before the bytes arrive so that the event is kept for the later wait. Three '!'
// still give a single EV_RXFLAG bit.
TEST_F(ReceiveTest, TheEventCharacterRaisesRxFlag) {
  PlugScripted();
  Configure([](DCB& d) { d.EvtChar = '!'; });
  ASSERT_TRUE(SetCommMask(file_, EV_RXFLAG));
  Arrive({'a', '!', 'b', '!', 'c', '!'});
  DWORD events = 0;
  ASSERT_TRUE(WaitCommEvent(file_, &events, nullptr));
  EXPECT_EQ(events, static_cast<DWORD>(EV_RXFLAG));
}

// The first 4000 bytes pass 80 % of 4096, about 3277, and leave 96 free, so the next 500 stay in
// the device. Reading 2000 leaves 2000, and the restarted reception adds the 500: 2500.
TEST_F(ReceiveTest, AFullRingPausesReceptionAndAReadRestartsIt) {
  PlugScripted(4096);
  ASSERT_TRUE(SetCommMask(file_, EV_RX80FULL));
  std::vector<uint8_t> first(4000), second(500);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i % 100);
  // All values stay below 120, so the default seven-bit mask leaves them alone. The ranges 0..99
  // and 100..119 do not overlap, which shows where one block ends and the other begins.
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(100 + i % 20);
  Arrive(first);
  DWORD events = 0;
  ASSERT_TRUE(WaitCommEvent(file_, &events, nullptr));
  EXPECT_EQ(events, static_cast<DWORD>(EV_RX80FULL));
  // Less than three packets are free: the rest stays in the device until a read makes room.
  Arrive(second);
  EXPECT_EQ(InQueue(), 4000u);
  std::vector<uint8_t> got = ReadAll(2000);
  scheduler().Advance(sim::Milliseconds(20));
  EXPECT_EQ(InQueue(), 2500u);
  std::vector<uint8_t> rest = ReadAll();
  got.insert(got.end(), rest.begin(), rest.end());
  std::vector<uint8_t> sent = first;
  sent.insert(sent.end(), second.begin(), second.end());
  EXPECT_EQ(got, sent);
  DWORD errors = 0;
  InQueue(&errors);
  EXPECT_EQ(errors, 0u);
}

// The ring holds one byte less than its size, 4095 of 4096. The last byte sent finds no room, and
// with fErrorChar set the ring's newest byte reads as '#'.
TEST_F(ReceiveTest, ADeviceThatFillsTheWholeRingOverrunsItsLastByte) {
  PlugScripted(4096);
  Configure([](DCB& d) {
    d.ByteSize = 8;
    d.fErrorChar = TRUE;
    d.ErrorChar = '#';
  });
  Arrive(std::vector<uint8_t>(4096, 'd'));
  DWORD errors = 0;
  EXPECT_EQ(InQueue(&errors), 4095u);
  EXPECT_EQ(errors, static_cast<DWORD>(CE_RXOVER));
  std::vector<uint8_t> got = ReadAll();
  ASSERT_EQ(got.size(), 4095u);
  EXPECT_EQ(got.back(), '#');
  EXPECT_EQ(got.front(), 'd');
  InQueue(&errors);
  EXPECT_EQ(errors, 0u);  // read once
}

// No InQueue call may come before the failing read, since it would clear the overrun. GetCommState
// is tried as well to show that the abort is not limited to reads.
TEST_F(ReceiveTest, AnOverrunWithAbortOnErrorFailsRequestsUntilTheErrorIsRead) {
  PlugScripted(4096);
  Configure([](DCB& d) { d.fAbortOnError = TRUE; });
  Arrive(std::vector<uint8_t>(4096, 'e'));
  char c;
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(file_, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  DCB dcb;
  EXPECT_FALSE(GetCommState(file_, &dcb));
  DWORD errors = 0;
  InQueue(&errors);  // GET_COMMSTATUS passes and clears the error
  EXPECT_EQ(errors, static_cast<DWORD>(CE_RXOVER));
  EXPECT_TRUE(ReadFile(file_, &c, 1, &n, nullptr));
  EXPECT_EQ(n, 1u);
}

// The purge empties the ring of its 4000 'p' but does not reach the device: the ten 'q' waiting
// there arrive once the clock runs again.
TEST_F(ReceiveTest, PurgeOfTheReceiveBufferWhileReceptionPausedRestartsIt) {
  PlugScripted(4096);
  Arrive(std::vector<uint8_t>(4000, 'p'));
  Arrive(std::vector<uint8_t>(10, 'q'));  // waits in the device: less than three packets free
  EXPECT_EQ(InQueue(), 4000u);
  ASSERT_TRUE(PurgeComm(file_, PURGE_RXCLEAR));
  scheduler().Advance(sim::Milliseconds(20));
  EXPECT_EQ(ReadAll(), std::vector<uint8_t>(10, 'q'));
}

TEST_F(ReceiveTest, WithPurgeHeuristicsARxClearBeforeAnyStatusReadKeepsTheRing) {
  sim::usb::LoopbackOptions options;
  options.echo = false;
  ASSERT_NE(Plug(options,
                 [](sim::Registry& r, const std::u16string& driver, const std::u16string&) {
                   r.SeedDword(driver, u"EnablePurgeHeuristics", 1);
                 }),
            nullptr);
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  SetTimeouts(file_, 0xFFFFFFFFu, 0, 0);
  Arrive({'k', 'e', 'e', 'p'});
  // This purge must stay ahead of any InQueue call: it is ignored because the program has not yet
  // asked for the status.
  ASSERT_TRUE(PurgeComm(file_, PURGE_RXCLEAR));
  EXPECT_EQ(InQueue(), 4u);  // the status read counts: the next purge empties the ring
  ASSERT_TRUE(PurgeComm(file_, PURGE_RXCLEAR));
  EXPECT_EQ(InQueue(), 0u);
}

}  // namespace
