// The handset's modem as a COM port: line coding, control lines, break, serial state, padding
// and the AT-command channel, through programs and the handset's firmware.
#include <gtest/gtest.h>

#include "tests/acm/acm_fixture.h"

namespace acmtest {
namespace {

// A simulated handset is driven from both ends here: Win32 calls go in through the COM port, and
// the tests look at what the handset's firmware saw or feed it data and serial state to send back.
// Plug() takes the handset's options and a callback that seeds the driver's registry values before
// the port is opened into file_. Work passes through the simulation's scheduler, so Run() or
// Wait() stands between an action and the check of its effect at the handset. Later tests use
// SendAt() for commands that share the bulk pipes with the program's own reads and writes.
constexpr uint8_t kSetLineCoding = 0x20, kSetControlLineState = 0x22, kSendBreak = 0x23;
constexpr uint8_t kPaddingQuery = 0xFE, kTrailerConfirm = 0x81, kSetCommFeature = 0x02;

// The requests are counted before the port is opened, so the zero covers the start of the device.
TEST_F(AcmTest, TheModemFunctionBindsAsAComPortAndAtConnectAsksNothingOfAPlainHandset) {
  Plug();
  ASSERT_TRUE(started());
  EXPECT_EQ(Requests(kPaddingQuery, true), 0);
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  DWORD status = 0;
  ASSERT_TRUE(GetCommModemStatus(file_, &status));
  // The CDC serial state has no bit for CTS, so the port itself must report it on. A program using
  // CTS flow control would otherwise wait for good before sending.
  EXPECT_NE(status & MS_CTS_ON, 0u);
}

// One row of settings and the seven bytes expected in SET_LINE_CODING: the rate as four bytes, low
// byte first, then stop bits, parity and data bits. 9600 is 0x2580, hence 80 25 00 00. The Win32
// constants for parity and stop bits have the same values as the CDC ones, so TWOSTOPBITS and
// EVENPARITY both appear as 2.
struct Coding {
  DWORD rate;
  BYTE bits, parity, stop;
  Bytes wire;
};

TEST_F(AcmTest, SetCommStateSendsTheLineCodingAndGetCommStateReflectsIt) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  // The order matters: the refused change at the end expects the last row's 300 baud and 6 bits to
  // be still in force. A row added after it would change those expectations.
  const Coding table[] = {
      {9600, 8, NOPARITY, ONESTOPBIT, {0x80, 0x25, 0, 0, 0, 0, 8}},
      {115200, 7, EVENPARITY, TWOSTOPBITS, {0x00, 0xC2, 0x01, 0, 2, 2, 7}},
      {460800, 7, MARKPARITY, ONESTOPBIT, {0x00, 0x08, 0x07, 0, 0, 3, 7}},
      {57600, 5, ODDPARITY, ONE5STOPBITS, {0x00, 0xE1, 0, 0, 1, 1, 5}},
      {300, 6, SPACEPARITY, ONESTOPBIT, {0x2C, 0x01, 0, 0, 0, 4, 6}},
  };
  for (const Coding& c : table) {
    DCB dcb = {};
    dcb.DCBlength = sizeof(dcb);
    // Reading the DCB first keeps the fields the row does not name, such as the flow control, as
    // the port has them.
    ASSERT_TRUE(GetCommState(file_, &dcb));
    dcb.BaudRate = c.rate;
    dcb.ByteSize = c.bits;
    dcb.Parity = c.parity;
    dcb.StopBits = c.stop;
    ASSERT_TRUE(SetCommState(file_, &dcb)) << c.rate;
    Run();
    EXPECT_EQ(handset_->line_coding(), c.wire) << c.rate;
    DCB back = {};
    back.DCBlength = sizeof(back);
    ASSERT_TRUE(GetCommState(file_, &back));
    EXPECT_EQ(back.BaudRate, c.rate);
    EXPECT_EQ(back.ByteSize, c.bits);
    EXPECT_EQ(back.Parity, c.parity);
    EXPECT_EQ(back.StopBits, c.stop);
  }
  // A refused value leaves the port as it was.
  DCB bad = {};
  bad.DCBlength = sizeof(bad);
  ASSERT_TRUE(GetCommState(file_, &bad));
  // The rest of the DCB is valid, so the four data bits alone cause the refusal. The rate is
  // checked as well as the size, to show that a failed call does not apply half of the settings.
  bad.ByteSize = 4;
  EXPECT_FALSE(SetCommState(file_, &bad));
  DCB back = {};
  back.DCBlength = sizeof(back);
  ASSERT_TRUE(GetCommState(file_, &back));
  EXPECT_EQ(back.ByteSize, 6);
  EXPECT_EQ(back.BaudRate, 300u);
}

TEST_F(AcmTest, WithoutTheLineCapabilityNoLineRequestIsSentAndTheRateStays) {
  sim::usb::HandsetOptions o;
  // In the CDC capabilities byte, bit 1 announces the line coding and control line requests. With
  // 0x01 it is clear and the driver may not send either.
  o.acm_capabilities = 0x01;
  Plug(o);
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  DCB dcb = {};
  dcb.DCBlength = sizeof(dcb);
  ASSERT_TRUE(GetCommState(file_, &dcb));
  DWORD before = dcb.BaudRate;
  // The new rate must differ from the current one, or an unchanged rate would prove nothing: a
  // port at 115200 is asked for 9600, any other for 115200.
  dcb.BaudRate = before == 115200 ? 9600 : 115200;
  // The program is not told that the handset lacks the capability: both calls succeed, and the
  // effect shows in the missing requests and the rate read back.
  EXPECT_TRUE(SetCommState(file_, &dcb));
  EXPECT_TRUE(EscapeCommFunction(file_, SETDTR));
  Run();
  EXPECT_EQ(Requests(kSetLineCoding), 0);
  EXPECT_EQ(Requests(kSetControlLineState), 0);
  ASSERT_TRUE(GetCommState(file_, &dcb));
  EXPECT_EQ(dcb.BaudRate, before);
}

TEST_F(AcmTest, DtrAndRtsSendTheControlLineState) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(EscapeCommFunction(file_, SETDTR));
  Run();
  EXPECT_TRUE(handset_->dtr());
  ASSERT_TRUE(EscapeCommFunction(file_, SETRTS));
  Run();
  EXPECT_TRUE(handset_->rts());
  // The request carries both lines at once, DTR in bit 0 and RTS in bit 1. Raising RTS must
  // therefore repeat DTR, giving 3; dropping RTS leaves 1, and dropping DTR then gives 0.
  EXPECT_EQ(LastRequest(kSetControlLineState)->setup.wValue, 3);
  ASSERT_TRUE(EscapeCommFunction(file_, CLRRTS));
  Run();
  EXPECT_EQ(LastRequest(kSetControlLineState)->setup.wValue, 1);
  ASSERT_TRUE(EscapeCommFunction(file_, CLRDTR));
  Run();
  EXPECT_FALSE(handset_->dtr());
  EXPECT_EQ(LastRequest(kSetControlLineState)->setup.wValue, 0);
  // DTR under handshake is the driver's, not the program's.
  DCB dcb = {};
  dcb.DCBlength = sizeof(dcb);
  ASSERT_TRUE(GetCommState(file_, &dcb));
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  ASSERT_TRUE(SetCommState(file_, &dcb));
  Run();
  // The count is taken after Run(), so a line state sent by the change of handshake itself is
  // already in it and the refused SETDTR has to add nothing.
  int sent = Requests(kSetControlLineState);
  EXPECT_FALSE(EscapeCommFunction(file_, SETDTR));
  Run();
  EXPECT_EQ(Requests(kSetControlLineState), sent);
}

TEST_F(AcmTest, TheSameHandflowTwiceSendsTheLineStateOnce) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  DCB dcb = {};
  dcb.DCBlength = sizeof(dcb);
  ASSERT_TRUE(GetCommState(file_, &dcb));
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  // Counting starts after the open, which keeps requests sent by opening the port out of the
  // comparison.
  int before = Requests(kSetControlLineState);
  ASSERT_TRUE(SetCommState(file_, &dcb));
  Run();
  // The first call sends one request for the handflow plus those for the program's DTR and RTS.
  // The second must send exactly one fewer: if the first sent three, the second sends two.
  // Comparing the two calls avoids fixing how many requests one SetCommState makes.
  int once = Requests(kSetControlLineState);
  EXPECT_TRUE(handset_->dtr());
  EXPECT_TRUE(handset_->rts());
  ASSERT_TRUE(SetCommState(file_, &dcb));
  Run();
  // The program's DTR and RTS requests go out again; the unchanged handflow adds nothing.
  EXPECT_EQ(Requests(kSetControlLineState) - once, once - before - 1);
}

TEST_F(AcmTest, BreakIsSentAsSendBreak) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetCommBreak(file_));
  Run();
  EXPECT_TRUE(handset_->break_on());
  // In SEND_BREAK the value is a duration in milliseconds, and 0xFFFF means until further notice.
  // The break thus lasts until ClearCommBreak ends it, which the handset's state confirms below.
  EXPECT_EQ(LastRequest(kSendBreak)->setup.wValue, 0xFFFF);
  ASSERT_TRUE(ClearCommBreak(file_));
  Run();
  EXPECT_FALSE(handset_->break_on());
}

TEST_F(AcmTest, WithEnableCR1147BreakIsHeldInTheDriver) {
  Plug({}, [](sim::Registry& r, const std::u16string& key) { r.SeedDword(key, u"EnableCR1147", 1); });
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetCommBreak(file_));
  Run();
  // SetCommBreak has succeeded although nothing went to the handset, so the program cannot tell
  // this mode from the other.
  EXPECT_EQ(Requests(kSendBreak), 0);
  ASSERT_TRUE(ClearCommBreak(file_));
}

// One bit of the CDC serial state and what the program should see of it. A zero in modem or error
// asks for nothing, because the masked comparison then holds for whatever value is read.
struct StateCase {
  uint16_t bits;
  DWORD event;
  DWORD modem;   // modem-status bits expected on
  DWORD error;   // ClearCommError bits expected
};

TEST_F(AcmTest, EachSerialStateBitBecomesItsModemStatusEventOrError) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  const StateCase table[] = {
      {0x01, EV_RLSD, MS_RLSD_ON, 0},
      {0x02, EV_DSR, MS_DSR_ON, 0},
      {0x08, EV_RING, MS_RING_ON, 0},
      {0x04, EV_BREAK, 0, CE_BREAK},
      {0x10, EV_ERR, 0, CE_FRAME},
      {0x20, EV_ERR, 0, CE_RXPARITY},
      {0x40, EV_ERR, 0, CE_OVERRUN},
  };
  for (const StateCase& c : table) {
    // Going back to zero first makes the row's bit a real change. The errors left by the previous
    // row are then read away, and the mask is set last so that the falling edge is not taken for
    // the row's event.
    handset_->SetSerialState(0);
    Run();
    DWORD errors = 0;
    ClearCommError(file_, &errors, nullptr);
    ASSERT_TRUE(SetCommMask(file_, c.event));
    DWORD seen = 0;
    handset_->SetSerialState(c.bits);
    Run();
    // The change has already been delivered when the wait starts, so the port must have remembered
    // the event; a wait that looked just for new changes would block here.
    ASSERT_TRUE(WaitCommEvent(file_, &seen, nullptr)) << c.bits;
    EXPECT_EQ(seen & c.event, c.event) << c.bits;
    DWORD modem = 0;
    ASSERT_TRUE(GetCommModemStatus(file_, &modem));
    EXPECT_EQ(modem & c.modem, c.modem) << c.bits;
    // CTS has to stay on in all rows, whichever bits the handset reports.
    EXPECT_NE(modem & MS_CTS_ON, 0u);
    ASSERT_TRUE(ClearCommError(file_, &errors, nullptr));
    EXPECT_EQ(errors & c.error, c.error) << c.bits;
  }
}

TEST_F(AcmTest, RingAndCarrierFromTheFirmwareReachAWaitingProgram) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetCommMask(file_, EV_RING));
  // No Run() follows: the program goes straight into WaitCommEvent, which has to block and be
  // woken by the firmware's notification.
  handset_->Ring(1, 100 * sim::kMillisecond);
  DWORD seen = 0;
  ASSERT_TRUE(WaitCommEvent(file_, &seen, nullptr));
  EXPECT_EQ(seen & EV_RING, static_cast<DWORD>(EV_RING));
  ASSERT_TRUE(SetCommMask(file_, EV_RLSD));
  // The value 0x03 raises carrier and DSR together. The mask holds EV_RLSD alone, so the exact
  // comparison below also shows that the DSR change is kept from the program.
  handset_->SetSerialState(0x03);
  ASSERT_TRUE(WaitCommEvent(file_, &seen, nullptr));
  EXPECT_EQ(seen, static_cast<DWORD>(EV_RLSD));
  DWORD modem = 0;
  ASSERT_TRUE(GetCommModemStatus(file_, &modem));
  EXPECT_NE(modem & MS_RLSD_ON, 0u);
}

TEST_F(AcmTest, AProgramDialsWithAtCommandsAndReadsTheAnswers) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(EscapeCommFunction(file_, SETDTR));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(file_, "AT\r", 3, &n, nullptr));
  Wait(20 * sim::kMillisecond);
  // The handset echoes the command with its carriage return and then sends the result between line
  // ends, which explains the two returns in a row.
  EXPECT_EQ(ReadSome(file_, 64), "AT\r\r\nOK\r\n");
  ASSERT_TRUE(WriteFile(file_, "ATE0\r", 5, &n, nullptr));
  Wait(20 * sim::kMillisecond);
  // The echo is still on while this line is received; ATE0 takes effect from the next command.
  EXPECT_EQ(ReadSome(file_, 64), "ATE0\r\r\nOK\r\n");
  ASSERT_TRUE(WriteFile(file_, "ATI\r", 4, &n, nullptr));
  Wait(20 * sim::kMillisecond);
  std::string answer = ReadSome(file_, 128);
  // A search backwards from position 0 can match at the start alone, so this checks that the
  // answer begins with a line end and no echo of ATI comes before it.
  EXPECT_EQ(answer.rfind("\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nOK\r\n"), std::string::npos) << answer;
}

// Padding: transfers of the padding model end with a trailer exactly when they end 1 or 2
// bytes into a packet; the driver strips it when padding was negotiated.
struct PaddingCase {
  const char* name;
  // False makes the handset give wrong padding and trailer answers, so the query goes out but the
  // negotiation fails.
  bool answer_right;
  bool disable;
  // Whether the driver is expected to remove the four trailer bytes before the program reads.
  bool stripped;
};

// The parameter pairs a padding case with a bus speed, since the speed sets the packet size on
// which the trailer depends.
class PaddingTest : public AcmTest, public ::testing::WithParamInterface<std::tuple<PaddingCase, sim::usb::Speed>> {};

TEST_P(PaddingTest, TransfersAroundThePacketSizeArriveWhole) {
  const PaddingCase& c = std::get<0>(GetParam());
  sim::usb::HandsetOptions o;
  o.speed = std::get<1>(GetParam());
  o.padding_model = true;
  if (!c.answer_right) {
    o.padding_answer = {1, 2, 3, 4};
    o.padding_answer_set = true;
    o.trailer_answer = 0;
  }
  Plug(o, [c](sim::Registry& r, const std::u16string& key) {
    if (c.disable) r.SeedDword(key, u"DisableCR1010", 1);
  });
  ASSERT_TRUE(started());
  // A wrong answer does not change the count: the driver asks once and gives up. With
  // DisableCR1010 set it does not ask.
  EXPECT_EQ(Requests(kPaddingQuery, true), c.disable ? 0 : 1);
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  handset_->SetDataMode(true);
  size_t mps = o.speed == sim::usb::Speed::High ? 512 : 64;
  // Bulk packets hold 64 bytes at full speed and 512 at high speed. The lengths lie on both sides
  // of one and two packets; at 64, those of 1, 2, 65, 66, 129 and 130 bytes fall under the trailer
  // rule, while 3, 63, 64, 67 and 128 do not.
  for (size_t length : {size_t{1}, size_t{2}, size_t{3}, mps - 1, mps, mps + 1, mps + 2, mps + 3, 2 * mps + 1,
                        2 * mps + 2, 2 * mps}) {
    Bytes data(length);
    for (size_t i = 0; i < length; i++) data[i] = static_cast<uint8_t>('a' + i % 26);
    handset_->SendData(sim::usb::handset::kModemIn, data);
    Wait(10 * sim::kMillisecond);
    // Asking for eight bytes more than were sent leaves room for an unstripped trailer, which
    // would otherwise stay behind and spoil the next length.
    std::string got = ReadSome(file_, static_cast<DWORD>(length + 8));
    bool marked = handset_->padding_active() && (length % mps == 1 || length % mps == 2);
    // With padding active at the handset, 65 bytes at full speed are read as 69 if the driver
    // leaves the trailer, and as 65 if it strips it. A transfer of 67 bytes is read as 67 either
    // way.
    size_t expect = marked && !c.stripped ? length + 4 : length;
    ASSERT_EQ(got.size(), expect) << c.name << " " << length;
    EXPECT_EQ(Bytes(got.begin(), got.begin() + length), data) << c.name << " " << length;
  }
}

const PaddingCase kPaddingCases[] = {
    {"negotiated", true, false, true},
    {"unanswered", false, false, false},
    {"disabled", true, true, false},
};

// Three cases at two speeds give six runs.
INSTANTIATE_TEST_SUITE_P(Cases, PaddingTest,
                         ::testing::Combine(::testing::ValuesIn(kPaddingCases),
                                            ::testing::Values(sim::usb::Speed::Full, sim::usb::Speed::High)));

TEST_F(AcmTest, PaddedWritesReachTheHandsetAsPlainBytes) {
  sim::usb::HandsetOptions o;
  o.padding_model = true;
  Plug(o);
  EXPECT_EQ(Requests(kTrailerConfirm, true), 1);
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  handset_->SetDataMode(true);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(file_, "hello", 5, &n, nullptr));
  Run();
  EXPECT_EQ(n, 5u);
  const Bytes& out = handset_->received(sim::usb::handset::kModemOut);
  ASSERT_EQ(out.size(), 11u);
  // Two 0xFF bytes go before every pair of data bytes and before the odd one at the end. Three
  // such markers and five characters make the 11 bytes, while the program is told 5, the length it
  // asked to write.
  EXPECT_EQ(out, (Bytes{0xFF, 0xFF, 'h', 'e', 0xFF, 0xFF, 'l', 'l', 0xFF, 0xFF, 'o'}));
}

TEST_F(AcmTest, PaddingWithoutTheTrailerBitIsNegotiatedWithoutConfirmingTheTrailer) {
  sim::usb::HandsetOptions o;
  o.padding_model = true;
  // The trailer is confirmed just when the handset's capabilities offer it; the padding query
  // itself still goes out once.
  o.padding_data_caps = 0x01;
  Plug(o, [](sim::Registry& r, const std::u16string& key) { r.SeedDword(key, u"EnableBytePaddingFeature", 0); });
  EXPECT_EQ(Requests(kPaddingQuery, true), 1);
  EXPECT_EQ(Requests(kTrailerConfirm, true), 0);
}

TEST_F(AcmTest, TheIdleFeatureIsIdleWhileClosedAndMultiplexedWhileOpen) {
  Plug({}, [](sim::Registry& r, const std::u16string& key) { r.SeedDword(key, u"EnableSetClearFeatureIdle", 1); });
  // The abstract state is a bit field with idle in bit 0 and multiplexing in bit 1. Closed, the
  // port has both set, giving 3; opening clears idle and leaves 2.
  EXPECT_EQ(handset_->abstract_state(), 3);
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  EXPECT_EQ(handset_->abstract_state(), 2);
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  Run();
  EXPECT_EQ(handset_->abstract_state(), 3);
  // Closing the port also drops DTR and RTS at the handset, without the program asking for it.
  EXPECT_EQ(LastRequest(kSetControlLineState)->setup.wValue, 0);
}

TEST_F(AcmTest, AnImmediateCharacterGoesOutAsOneByte) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  handset_->SetDataMode(true);
  ASSERT_TRUE(TransmitCommChar(file_, 'x'));
  ASSERT_TRUE(TransmitCommChar(file_, 'y'));
  Run();
  // Padding was not negotiated, so the two characters arrive bare and in the order of the calls.
  EXPECT_EQ(handset_->received(sim::usb::handset::kModemOut), (Bytes{'x', 'y'}));
}

// ---------------------------------------------------------------------------------------------
// AT-command channel

TEST_F(AcmTest, AtChannelFinalResultsAndItsTimeOut) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  EXPECT_EQ(SendAt("AT"), STATUS_SUCCESS);
  EXPECT_EQ(SendAt("ATI"), STATUS_SUCCESS);
  EXPECT_EQ(SendAt("AT+NOPE"), STATUS_UNSUCCESSFUL);
  // Nothing of the answers reached the program.
  EXPECT_EQ(ReadSome(file_, 64, 10), "");
  // A line that is not a command gets no final result before the time-out.
  handset_->SetDataMode(true);
  // A refused command and a time-out both end in STATUS_UNSUCCESSFUL, so the elapsed time is what
  // shows that the command waited its full 300 ms.
  sim::Time before = scheduler().Now();
  EXPECT_EQ(SendAt("AT", 300), STATUS_UNSUCCESSFUL);
  EXPECT_GE(scheduler().Now() - before, 300 * sim::kMillisecond);
  // An overlong command is refused as a parameter error, which sets it apart from a command the
  // handset did not answer.
  EXPECT_EQ(SendAt(std::string(1024, 'A')), STATUS_INVALID_PARAMETER);
}

TEST_F(AcmTest, WithTheFilterOnlyTheEchoAndTheFinalResultAreTaken) {
  Plug({}, [](sim::Registry& r, const std::u16string& key) { r.SeedDword(key, u"EnableAtCmdFilter", 1); });
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  handset_->SetDataMode(true);
  auto in = sim::usb::handset::kModemIn;
  // The transfers are scheduled before SendAt() because that call blocks until the result comes.
  // The echoes at 5 and 15 ms and the OK at 20 ms are the command's, while "data" at 10 ms lies
  // between them and must still reach the program.
  scheduler().ScheduleAfter(5 * sim::kMillisecond, [this, in] { handset_->SendData(in, ToBytes("\r\nATZ9\r\r\n")); });
  scheduler().ScheduleAfter(10 * sim::kMillisecond, [this, in] { handset_->SendData(in, ToBytes("data")); });
  scheduler().ScheduleAfter(15 * sim::kMillisecond, [this, in] { handset_->SendData(in, ToBytes("ATZ9\r")); });
  scheduler().ScheduleAfter(20 * sim::kMillisecond, [this, in] { handset_->SendData(in, ToBytes("OK\r\n")); });
  // A late transfer after the final result is the program's and changes nothing.
  scheduler().ScheduleAfter(21 * sim::kMillisecond, [this, in] { handset_->SendData(in, ToBytes("late")); });
  EXPECT_EQ(SendAt("ATZ9", 1000), STATUS_SUCCESS);
  Wait(10 * sim::kMillisecond);
  EXPECT_EQ(ReadSome(file_, 64, 10), "datalate");
}

// A program's read waiting while a command runs gets the data that are not the command's.
TEST_F(AcmTest, AReadWaitingDuringACommandGetsTheProgramsData) {
  Plug({}, [](sim::Registry& r, const std::u16string& key) { r.SeedDword(key, u"EnableAtCmdFilter", 1); });
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  handset_->SetDataMode(true);
  // The third value limits the whole read to one second, so the test ends even if the data go
  // astray.
  COMMTIMEOUTS t = {0, 0, 1000, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(file_, &t));
  std::string got(4, '\0');
  DWORD n = 0;
  auto* reader = scheduler().CreateApplicationThread("reader", [&] { ReadFile(file_, got.data(), 4, &n, nullptr); });
  auto in = sim::usb::handset::kModemIn;
  scheduler().ScheduleAfter(5 * sim::kMillisecond, [this, in] { handset_->SendData(in, ToBytes("data")); });
  scheduler().ScheduleAfter(10 * sim::kMillisecond, [this, in] { handset_->SendData(in, ToBytes("AT+X\r\r\n")); });
  scheduler().ScheduleAfter(15 * sim::kMillisecond, [this, in] { handset_->SendData(in, ToBytes("OK\r\n")); });
  EXPECT_EQ(SendAt("AT+X", 1000), STATUS_SUCCESS);
  // The reader writes into got and n by reference, so it must have ended before they are compared
  // or go out of scope.
  scheduler().Wait(*reader);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(got, "data");
}

TEST_F(AcmTest, AFinalResultSplitOverTwoTransfersIsRecognised) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  handset_->SetDataMode(true);
  auto in = sim::usb::handset::kModemIn;
  // The first transfer ends inside "OK". The driver has to keep the "O" and join it to the next
  // transfer, or the command would run into its time-out.
  scheduler().ScheduleAfter(5 * sim::kMillisecond, [this, in] { handset_->SendData(in, ToBytes("AT\r\r\nO")); });
  scheduler().ScheduleAfter(10 * sim::kMillisecond, [this, in] { handset_->SendData(in, ToBytes("K\r\n")); });
  EXPECT_EQ(SendAt("AT", 1000), STATUS_SUCCESS);
  EXPECT_EQ(ReadSome(file_, 64, 10), "");
}

TEST_F(AcmTest, AnUnplugDuringACommandEndsIt) {
  Plug();
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  handset_->SetDataMode(true);
  auto* unplugger = scheduler().CreateApplicationThread("unplugger", [this] {
    Sleep(50);
    usb().Unplug(*port_);
  });
  sim::Time before = scheduler().Now();
  EXPECT_EQ(SendAt("AT", 5000), STATUS_UNSUCCESSFUL);
  // The command would have waited 5 s by itself. Ending within one second shows that the unplug at
  // 50 ms ended it.
  EXPECT_LT(scheduler().Now() - before, 1000 * sim::kMillisecond);
  scheduler().Wait(*unplugger);
  Run();
}

// ---------------------------------------------------------------------------------------------
// Power and removal

TEST_F(AcmTest, SleepAndWakeWithACallUpKeepTheLineAndThePadding) {
  sim::usb::HandsetOptions o;
  o.padding_model = true;
  Plug(o);
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(EscapeCommFunction(file_, SETDTR));
  handset_->SetSerialState(0x03);
  Run();
  auto& pm = machine().Get<sim::PowerManager>();
  ASSERT_EQ(pm.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  Run();
  ASSERT_EQ(pm.Wake(), STATUS_SUCCESS);
  Run();
  handset_->SetDataMode(true);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(file_, "xy", 2, &n, nullptr));
  Run();
  const Bytes& out = handset_->received(sim::usb::handset::kModemOut);
  ASSERT_GE(out.size(), 4u);
  // The last four bytes alone are compared, so earlier output does not matter. The marker before
  // "xy" shows that padding is still in force after the wake.
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{0xFF, 0xFF, 'x', 'y'}));
  EXPECT_TRUE(handset_->dtr());
}

TEST_F(AcmTest, UnplugMidWriteCompletesTheWriteAndLeaksNothing) {
  sim::usb::HandsetOptions o;
  o.padding_model = true;
  Plug(o);
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  handset_->SetDataMode(true);
  handset_->HoldOut(sim::usb::handset::kModemOut, true);
  // The write waits at the handset while the unplug comes.
  auto* unplugger = scheduler().CreateApplicationThread("unplugger", [this] {
    Sleep(20);
    usb().Unplug(*port_);
  });
  DWORD n = 0;
  // The result is ignored on purpose: the unplug decides how the write ends, and what counts is
  // that the call returns and the thread can be joined.
  WriteFile(file_, "pending", 7, &n, nullptr);
  scheduler().Wait(*unplugger);
  Run();
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  Run();
}

}  // namespace
}  // namespace acmtest
namespace acmtest {
namespace {
TEST_F(AcmTest, SelectiveSuspendWithACallUpAndTheReturnRaisesDtrAgain) {
  sim::usb::HandsetOptions o;
  o.padding_model = true;
  Plug(o, [](sim::Registry& r, const std::u16string& key) {
    r.SeedDword(key, u"EnableSelectiveSuspend", 1);
    r.SeedDword(key, u"SSIdleDetectionInterval", 5000);
    r.SeedDword(key, u"EnableSelectiveSuspendHeuristics", 1);
  });
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  // The call comes up: the program raises DTR, the handset reports carrier.
  ASSERT_TRUE(EscapeCommFunction(file_, SETDTR));
  handset_->SetSerialState(0x03);
  Run();
  // The suspend is given up to four idle intervals of simulated time, and the loop stops as soon
  // as the handset is suspended.
  for (int i = 0; i < 4 && !handset_->suspended(); ++i) Wait(5000 * sim::kMillisecond);
  ASSERT_TRUE(handset_->suspended());
  handset_->SetDataMode(true);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(file_, "up", 2, &n, nullptr));
  Run();
  EXPECT_FALSE(handset_->suspended());
  EXPECT_TRUE(handset_->dtr());
  DWORD modem = 0;
  ASSERT_TRUE(GetCommModemStatus(file_, &modem));
  // The handset has not been told to report its state again since the suspend, so carrier must
  // have survived it in what the port reports.
  EXPECT_NE(modem & MS_RLSD_ON, 0u);
  const Bytes& out = handset_->received(sim::usb::handset::kModemOut);
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{0xFF, 0xFF, 'u', 'p'}));
}
}  // namespace
}  // namespace acmtest
