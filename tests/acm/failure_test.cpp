// The modem port when the handset misbehaves: AT-command writes that stall or never complete, a
// refused SET_LINE_CODING, immediate characters without pipes or while one is outstanding, and
// the data-channel requests of a port with the channel in force.
#include <gtest/gtest.h>

#include "tests/acm/acm_fixture.h"

namespace acmtest {
namespace {

using sim::usb::Fault;
using sim::usb::FaultMatch;
namespace hs = sim::usb::handset;

constexpr uint8_t kSetLineCoding = 0x20;

FaultMatch OnModemOut() {
  FaultMatch m;
  m.on = FaultMatch::On::Out;
  m.endpoint = hs::kModemOut;
  m.count = 1;
  return m;
}

int Entries(const sim::usb::Handset& h, sim::usb::LogEntry::Kind kind, uint8_t ep) {
  int n = 0;
  for (const auto& e : h.log())
    if (e.kind == kind && e.endpoint == ep) n++;
  return n;
}

// A stalled command write resets the OUT pipe and the command then waits for a result that does
// not come; the port writes again afterwards.
TEST_F(AcmTest, AStalledAtCommandWriteResetsThePipeAndEndsByTimeOut) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  handset_->InjectFault(OnModemOut(), Fault::Stall());
  sim::Time before = scheduler().Now();
  EXPECT_EQ(SendAt("AT", 200), STATUS_UNSUCCESSFUL);
  EXPECT_GE(scheduler().Now() - before, 200 * sim::kMillisecond);
  Run();
  EXPECT_GE(Entries(*handset_, sim::usb::LogEntry::Kind::ClearHalt, hs::kModemOut), 1);
  EXPECT_EQ(SendAt("AT"), STATUS_SUCCESS);
  handset_->SetDataMode(true);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(file_, "go", 2, &n, nullptr));
  EXPECT_EQ(n, 2u);
  Run();
  const Bytes& got = handset_->modem_received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(Bytes(got.end() - 2, got.end()), ToBytes("go"));
}

// A command write the handset never takes is aborted after 500 ms: STATUS_IO_TIMEOUT, its
// request and block freed (the test's end checks the pool), the channel usable again.
TEST_F(AcmTest, AnAtCommandWriteThatNeverCompletesIsAbortedAfterHalfASecond) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  handset_->HoldOut(hs::kModemOut, true);
  sim::Time before = scheduler().Now();
  EXPECT_EQ(SendAt("AT", 2000), STATUS_IO_TIMEOUT);
  sim::Duration took = scheduler().Now() - before;
  EXPECT_GE(took, 500 * sim::kMillisecond);
  EXPECT_LT(took, 600 * sim::kMillisecond);
  handset_->HoldOut(hs::kModemOut, false);
  Run();
  EXPECT_EQ(SendAt("AT"), STATUS_SUCCESS);
}

// SET_LINE_CODING succeeds whatever the handset answers: a refused one leaves the program's
// settings and the next one reaches the handset.
TEST_F(AcmTest, AStalledLineCodingStillSucceedsAndTheNextOneGoesOut) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  FaultMatch m;
  m.on = FaultMatch::On::Control;
  m.bRequest = kSetLineCoding;
  m.count = 1;
  handset_->InjectFault(m, Fault::Stall());
  Bytes before = handset_->line_coding();
  DWORD n = 0;
  ULONG rate = 9600;
  EXPECT_TRUE(DeviceIoControl(file_, IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof(rate), nullptr, 0, &n, nullptr));
  Run();
  EXPECT_EQ(handset_->line_coding(), before);
  DCB back = {};
  back.DCBlength = sizeof(back);
  ASSERT_TRUE(GetCommState(file_, &back));
  EXPECT_EQ(back.BaudRate, 9600u);
  rate = 19200;
  EXPECT_TRUE(DeviceIoControl(file_, IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof(rate), nullptr, 0, &n, nullptr));
  Run();
  EXPECT_EQ(Bytes(handset_->line_coding().begin(), handset_->line_coding().begin() + 4), (Bytes{0x00, 0x4B, 0, 0}));
}

// While the system sleeps with the port open the data pipes are unbound: an immediate character
// then has nowhere to go and fails (STATUS_INVALID_DEVICE_STATE) without a transfer, while the
// port's other requests are answered; after the wake it goes out.
TEST_F(AcmTest, AnImmediateCharacterWithThePipesUnboundFailsAndSendsNothing) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  handset_->SetDataMode(true);
  auto& pm = machine().Get<sim::PowerManager>();
  ASSERT_EQ(pm.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  Run();
  BOOL sent = TRUE, status = FALSE;
  DWORD error = 0, modem = 0;
  auto* program = scheduler().CreateApplicationThread("program", [&] {
    sent = TransmitCommChar(file_, 'q');
    error = GetLastError();
    status = GetCommModemStatus(file_, &modem);
  });
  scheduler().Wait(*program);
  EXPECT_FALSE(sent);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BAD_COMMAND));
  EXPECT_TRUE(status);
  ASSERT_EQ(pm.Wake(), STATUS_SUCCESS);
  Run();
  EXPECT_TRUE(handset_->received(hs::kModemOut).empty());
  EXPECT_TRUE(TransmitCommChar(file_, 'r'));
  Run();
  EXPECT_EQ(handset_->received(hs::kModemOut), Bytes{'r'});
}

// An immediate character's transfer that stalls fails the program's call alike whether the
// stack fails it inside the submitting call or later.
TEST_F(AcmTest, AStalledImmediateCharacterFailsAlikeAtOnceAndLater) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  for (bool at_once : {false, true}) {
    SCOPED_TRACE(at_once);
    if (at_once) handset_->InjectFault(OnModemOut(), Fault::Synchronous());
    handset_->InjectFault(OnModemOut(), Fault::Stall());
    EXPECT_FALSE(TransmitCommChar(file_, 'x'));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    Run();
    // The port's next write goes out.
    handset_->SetDataMode(true);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(file_, "ab", 2, &n, nullptr));
    EXPECT_EQ(n, 2u);
    Run();
    EXPECT_EQ(handset_->received(hs::kModemOut), at_once ? (Bytes{'a', 'b', 'a', 'b'}) : (Bytes{'a', 'b'}));
  }
}

// One immediate character at a time: a second one while the first waits at the handset is
// refused, and the first goes out alone.
TEST_F(AcmTest, ASecondImmediateCharacterIsRefusedWhileTheFirstIsOutstanding) {
  Plug();
  file_ = Open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  handset_->SetDataMode(true);
  handset_->HoldOut(hs::kModemOut, true);
  OVERLAPPED first{}, second{};
  first.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  second.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char x = 'x', y = 'y';
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(file_, IOCTL_SERIAL_IMMEDIATE_CHAR, &x, 1, nullptr, 0, &n, &first));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  BOOL ok = DeviceIoControl(file_, IOCTL_SERIAL_IMMEDIATE_CHAR, &y, 1, nullptr, 0, &n, &second);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(file_, &second, &n, TRUE);
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  handset_->HoldOut(hs::kModemOut, false);
  EXPECT_TRUE(GetOverlappedResult(file_, &first, &n, TRUE));
  Run();
  EXPECT_EQ(handset_->received(hs::kModemOut), Bytes{'x'});
  // The slot is free again.
  EXPECT_TRUE(TransmitCommChar(file_, 'z') || GetLastError() == ERROR_IO_PENDING);
  Run();
  EXPECT_EQ(handset_->received(hs::kModemOut), (Bytes{'x', 'z'}));
  CloseHandle(first.hEvent);
  CloseHandle(second.hEvent);
}

// The data channel in force ("EnableCR1146"): the identity, and the wait the handset's going
// away ends with 1; without it the requests are not the port's.
TEST_F(AcmTest, TheDataChannelAnswersItsIdentityAndEndsTheWaitAtUnplug) {
  Plug({}, [](sim::Registry& r, const std::u16string& key) { r.SeedDword(key, u"EnableCR1146", 1); });
  file_ = Open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  char identity[64] = {};
  DWORD n = 0;
  OVERLAPPED o{};
  o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  BOOL ok = DeviceIoControl(file_, IOCTL_ZOLVMODEM_GET_CHANNEL_IDENTITY, nullptr, 0, identity, sizeof(identity), &n, &o);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(file_, &o, &n, TRUE);
  EXPECT_TRUE(ok);
  EXPECT_EQ(n, 44u);
  EXPECT_STREQ(identity, "{87E5A6EA-D48B-4883-8440-81D8A22508D7}:DATA");
  ULONG value = 0;
  ResetEvent(o.hEvent);
  EXPECT_FALSE(DeviceIoControl(file_, IOCTL_ZOLVMODEM_WAIT_CHANNEL_EVENT, nullptr, 0, &value, sizeof(value), &n, &o));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  Unplug();
  EXPECT_TRUE(GetOverlappedResult(file_, &o, &n, TRUE));
  EXPECT_EQ(value, 1u);
  CloseHandle(o.hEvent);
}

TEST_F(AcmTest, WithoutTheDataChannelItsRequestsAreRefused) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  char identity[64] = {};
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(file_, IOCTL_ZOLVMODEM_GET_CHANNEL_IDENTITY, nullptr, 0, identity, sizeof(identity), &n,
                               nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

}  // namespace
}  // namespace acmtest
