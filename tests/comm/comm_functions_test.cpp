// A program opens COM9 and uses the comm functions; the port's driver sees each as the serial
// request Windows sends, with the record Windows builds.
#include <windows.h>
#include <ntddser.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/io/sim_io.h"
#include "platform/win32/sim/system.h"
#include "tests/comm/test_serial_port.h"
#include "tests/support/sim_test.h"

namespace {

using commtest::RecordedRequest;
using commtest::TestSerialPort;

// Copies the value's memory as it lies, so a recorded input buffer can be compared with the
// expected kernel record byte for byte, size included.
template <class T>
std::vector<uint8_t> Bytes(const T& value) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
  return std::vector<uint8_t>(p, p + sizeof(T));
}

// Loads the test driver and opens its port for each test. Tests steer the driver through port_,
// whose fields hold its settings and planned failures, and read back from port_->requests what the
// Win32 call sent.
class CommTest : public SimTest {
 protected:
  // Called from SetUp when the port is opened, so a derived fixture can change the handle's mode
  // without repeating the setup.
  virtual DWORD OpenFlags() { return 0; }

  void SetUp() override {
    SimTest::SetUp();
    // The order matters: the Win32 layer must exist before CreateFileA is called, and the driver
    // must be loaded before its port can be opened.
    machine().Get<sim::win32::System>();  // the program's Win32
    driver_ = commtest::LoadTestSerialDriver();
    ASSERT_NE(driver_, nullptr);
    port_ = &machine().Get<TestSerialPort>();
    file_ = CreateFileA(commtest::kPortPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        OPEN_EXISTING, OpenFlags(), nullptr);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE) << GetLastError();
  }

  void TearDown() override {
    // The handle is closed before the driver is unloaded. Both checks are needed because SetUp can
    // stop at a failed assertion with either one still unset.
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    if (driver_ != nullptr) sim::io::UnloadDriver(driver_);
    SimTest::TearDown();
  }

  // The requests the driver got since the last call.
  std::vector<RecordedRequest> Take() {
    std::vector<RecordedRequest> taken = std::move(port_->requests);
    // A moved-from vector has no guaranteed content, so it is cleared explicitly before the next
    // requests are recorded.
    port_->requests.clear();
    return taken;
  }

  DCB CurrentDcb() {
    DCB dcb;
    EXPECT_TRUE(GetCommState(file_, &dcb));
    // Reading the state sends four requests of its own. They are dropped here, so a test that
    // starts from CurrentDcb counts only what it sends afterwards.
    Take();
    return dcb;
  }

  PDRIVER_OBJECT driver_ = nullptr;
  TestSerialPort* port_ = nullptr;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// One comm call and the single request it must become.
struct SingleRequestCase {
  const char* name;
  std::function<BOOL(HANDLE)> call;
  ULONG code;
  std::vector<uint8_t> input;
  // The size of the output buffer the request offers to the driver, 0 for a request that only sets
  // something.
  ULONG output_length;
};

TEST_F(CommTest, EachSimpleFunctionSendsItsRequestWithItsRecord) {
  SERIAL_QUEUE_SIZE queue = {4096, 2048};
  // COMMTIMEOUTS and SERIAL_TIMEOUTS have the same five members in the same order, so the values
  // must cross unchanged, including the all-ones read interval.
  COMMTIMEOUTS timeouts = {0xFFFFFFFF, 0, 0, 10, 500};
  SERIAL_TIMEOUTS serial_timeouts = {MAXULONG, 0, 0, 10, 500};
  // The Win32 and driver names share their bit values, so masks pass through untranslated: this
  // one is 0x001 | 0x008 | 0x100 = 0x109, and the purge flags below are 0x1 | 0x8 = 0x9.
  ULONG mask = EV_RXCHAR | EV_CTS | EV_RING;
  ULONG purge = PURGE_TXABORT | PURGE_RXCLEAR;
  DWORD out = 0;
  COMMTIMEOUTS got_timeouts;
  COMMPROP properties;
  // GetCommProperties looks at members of the caller's buffer to learn its size. Zeroed, the
  // buffer is not marked as longer, so the request offers just sizeof(COMMPROP).
  std::memset(&properties, 0, sizeof properties);
  DWORD errors = 0;
  COMSTAT stat;

  // Some requests are reached by two routes: SetCommBreak and EscapeCommFunction(SETBREAK) must
  // send the same code, and so must ClearCommBreak and CLRBREAK. The lambdas capture locals by
  // reference, so the table is usable only inside this test.
  const SingleRequestCase cases[] = {
      {"SetupComm", [&](HANDLE h) { return SetupComm(h, 4096, 2048); }, IOCTL_SERIAL_SET_QUEUE_SIZE,
       Bytes(queue), 0},
      {"SetCommTimeouts", [&](HANDLE h) { return SetCommTimeouts(h, &timeouts); },
       IOCTL_SERIAL_SET_TIMEOUTS, Bytes(serial_timeouts), 0},
      {"GetCommTimeouts",
       [&](HANDLE h) { return GetCommTimeouts(h, &got_timeouts); },
       IOCTL_SERIAL_GET_TIMEOUTS,
       {},
       sizeof(SERIAL_TIMEOUTS)},
      {"SetCommMask", [&](HANDLE h) { return SetCommMask(h, EV_RXCHAR | EV_CTS | EV_RING); },
       IOCTL_SERIAL_SET_WAIT_MASK, Bytes(mask), 0},
      {"GetCommMask",
       [&](HANDLE h) { return GetCommMask(h, &out); },
       IOCTL_SERIAL_GET_WAIT_MASK,
       {},
       sizeof(ULONG)},
      {"PurgeComm", [&](HANDLE h) { return PurgeComm(h, PURGE_TXABORT | PURGE_RXCLEAR); },
       IOCTL_SERIAL_PURGE, Bytes(purge), 0},
      {"ClearCommError",
       [&](HANDLE h) { return ClearCommError(h, &errors, &stat); },
       IOCTL_SERIAL_GET_COMMSTATUS,
       {},
       sizeof(SERIAL_STATUS)},
      {"GetCommModemStatus",
       [&](HANDLE h) { return GetCommModemStatus(h, &out); },
       IOCTL_SERIAL_GET_MODEMSTATUS,
       {},
       sizeof(ULONG)},
      {"GetCommProperties",
       [&](HANDLE h) { return GetCommProperties(h, &properties); },
       IOCTL_SERIAL_GET_PROPERTIES,
       {},
       sizeof(COMMPROP)},
      {"TransmitCommChar",
       [&](HANDLE h) { return TransmitCommChar(h, 'A'); },
       IOCTL_SERIAL_IMMEDIATE_CHAR,
       {'A'},
       0},
      {"SetCommBreak", [&](HANDLE h) { return SetCommBreak(h); }, IOCTL_SERIAL_SET_BREAK_ON, {}, 0},
      {"ClearCommBreak",
       [&](HANDLE h) { return ClearCommBreak(h); },
       IOCTL_SERIAL_SET_BREAK_OFF,
       {},
       0},
      {"EscapeCommFunction(SETXOFF)",
       [&](HANDLE h) { return EscapeCommFunction(h, SETXOFF); },
       IOCTL_SERIAL_SET_XOFF,
       {},
       0},
      {"EscapeCommFunction(SETXON)",
       [&](HANDLE h) { return EscapeCommFunction(h, SETXON); },
       IOCTL_SERIAL_SET_XON,
       {},
       0},
      {"EscapeCommFunction(SETRTS)",
       [&](HANDLE h) { return EscapeCommFunction(h, SETRTS); },
       IOCTL_SERIAL_SET_RTS,
       {},
       0},
      {"EscapeCommFunction(CLRRTS)",
       [&](HANDLE h) { return EscapeCommFunction(h, CLRRTS); },
       IOCTL_SERIAL_CLR_RTS,
       {},
       0},
      {"EscapeCommFunction(SETDTR)",
       [&](HANDLE h) { return EscapeCommFunction(h, SETDTR); },
       IOCTL_SERIAL_SET_DTR,
       {},
       0},
      {"EscapeCommFunction(CLRDTR)",
       [&](HANDLE h) { return EscapeCommFunction(h, CLRDTR); },
       IOCTL_SERIAL_CLR_DTR,
       {},
       0},
      {"EscapeCommFunction(RESETDEV)",
       [&](HANDLE h) { return EscapeCommFunction(h, RESETDEV); },
       IOCTL_SERIAL_RESET_DEVICE,
       {},
       0},
      {"EscapeCommFunction(SETBREAK)",
       [&](HANDLE h) { return EscapeCommFunction(h, SETBREAK); },
       IOCTL_SERIAL_SET_BREAK_ON,
       {},
       0},
      {"EscapeCommFunction(CLRBREAK)",
       [&](HANDLE h) { return EscapeCommFunction(h, CLRBREAK); },
       IOCTL_SERIAL_SET_BREAK_OFF,
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.call(file_)) << GetLastError();
    // Taking the requests on each turn empties the record, so the size check below counts this
    // call alone and also guards the use of got[0].
    std::vector<RecordedRequest> got = Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, c.code);
    EXPECT_EQ(got[0].input, c.input);
    EXPECT_EQ(got[0].output_length, c.output_length);
  }
}

TEST_F(CommTest, ReadingFunctionsReturnWhatTheDriverAnswers) {
  // Five different values, so two members swapped on the way back would be noticed.
  port_->timeouts = {1, 2, 3, 4, 5};
  port_->wait_mask = SERIAL_EV_RXFLAG | SERIAL_EV_DSR;
  port_->modem_status = SERIAL_CTS_STATE | SERIAL_DCD_STATE;
  port_->properties.MaxTxQueue = 4096;
  port_->properties.SettableBaud = SERIAL_BAUD_9600 | SERIAL_BAUD_115200;

  COMMTIMEOUTS timeouts;
  ASSERT_TRUE(GetCommTimeouts(file_, &timeouts));
  EXPECT_EQ(timeouts.ReadIntervalTimeout, 1u);
  EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 2u);
  EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 3u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 4u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 5u);

  DWORD value = 0;
  ASSERT_TRUE(GetCommMask(file_, &value));
  // The driver's mask and the Win32 mask use the same bits, so the value comes back as it was set.
  EXPECT_EQ(value, static_cast<DWORD>(EV_RXFLAG | EV_DSR));
  ASSERT_TRUE(GetCommModemStatus(file_, &value));
  // The driver's DCD is called RLSD in Win32. The bits agree: 0x10 for CTS and 0x80 for carrier
  // detect make 0x90 on both sides.
  EXPECT_EQ(value, MS_CTS_ON | MS_RLSD_ON);

  COMMPROP properties;
  std::memset(&properties, 0, sizeof properties);
  ASSERT_TRUE(GetCommProperties(file_, &properties));
  EXPECT_EQ(properties.wPacketLength, sizeof(COMMPROP));
  EXPECT_EQ(properties.dwServiceMask, SP_SERIALCOMM);
  EXPECT_EQ(properties.dwMaxTxQueue, 4096u);
  EXPECT_EQ(properties.dwSettableBaud, BAUD_9600 | BAUD_115200);
  EXPECT_EQ(properties.dwProvSubType, PST_RS232);
}

TEST_F(CommTest, GetCommPropertiesOffersTheLongerBufferTheCallerMarked) {
  struct {
    COMMPROP prop;
    // Room for provider data behind the fixed part. COMMPROP takes 64 bytes and 18 WCHARs take 36,
    // so the request must offer 100 bytes rather than 64.
    WCHAR more[18];
  } buffer;
  std::memset(&buffer, 0, sizeof buffer);
  buffer.prop.wPacketLength = sizeof buffer;
  // This marker tells GetCommProperties that wPacketLength holds the real buffer size. Without it
  // the length would not count.
  buffer.prop.dwProvSpec1 = COMMPROP_INITIALIZED;
  ASSERT_TRUE(GetCommProperties(file_, &buffer.prop));
  std::vector<RecordedRequest> got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].output_length, sizeof buffer);
}

TEST_F(CommTest, ClearCommErrorTranslatesErrorsAndHoldReasons) {
  // The two sides number the errors in different orders, yet all five together make 0x1F in both.
  // The single framing error further down is what shows each bit being moved: 0x2 at the driver
  // becomes 0x8 as CE_FRAME.
  port_->comm_status.Errors = SERIAL_ERROR_BREAK | SERIAL_ERROR_FRAMING | SERIAL_ERROR_OVERRUN |
                              SERIAL_ERROR_QUEUEOVERRUN | SERIAL_ERROR_PARITY;
  // Three of the hold reasons are set and the others left clear, so the checks below cover both
  // states. Waiting for DCD appears as fRlsdHold, and having sent XOFF as fXoffSent, which is
  // separate from fXoffHold.
  port_->comm_status.HoldReasons = SERIAL_TX_WAITING_FOR_CTS | SERIAL_TX_WAITING_FOR_DCD |
                                   SERIAL_TX_WAITING_XOFF_SENT;
  port_->comm_status.AmountInInQueue = 17;
  port_->comm_status.AmountInOutQueue = 5;
  port_->comm_status.EofReceived = TRUE;
  DWORD errors = 0;
  COMSTAT stat;
  ASSERT_TRUE(ClearCommError(file_, &errors, &stat));
  EXPECT_EQ(errors, static_cast<DWORD>(CE_BREAK | CE_FRAME | CE_OVERRUN | CE_RXOVER | CE_RXPARITY));
  EXPECT_TRUE(stat.fCtsHold);
  EXPECT_FALSE(stat.fDsrHold);
  EXPECT_TRUE(stat.fRlsdHold);
  EXPECT_FALSE(stat.fXoffHold);
  EXPECT_TRUE(stat.fXoffSent);
  EXPECT_TRUE(stat.fEof);
  EXPECT_FALSE(stat.fTxim);
  EXPECT_EQ(stat.cbInQue, 17u);
  EXPECT_EQ(stat.cbOutQue, 5u);

  port_->comm_status.Errors = SERIAL_ERROR_FRAMING;
  ASSERT_TRUE(ClearCommError(file_, &errors, nullptr));  // both outputs are optional
  EXPECT_EQ(errors, static_cast<DWORD>(CE_FRAME));
  // With neither output wanted the call must still succeed.
  ASSERT_TRUE(ClearCommError(file_, nullptr, nullptr));
}

TEST_F(CommTest, GetCommStateReadsTheFourSettingsAndBuildsTheDcb) {
  port_->baud.BaudRate = 115200;
  // The record's order is stop bits, parity, word length, which is not the order of the DCB's
  // members.
  port_->line = {STOP_BITS_2, EVEN_PARITY, 7};
  // The order is EOF, error, break, event, XON, XOFF. The third has no DCB member, so the checks
  // below skip it.
  port_->chars = {0x1A, 0x3F, 0x00, 0x7E, 0x11, 0x13};
  // The first word holds the DTR mode and the input-line flags, the second the RTS mode and the
  // XON/XOFF and character flags. The last two numbers are the XON and XOFF limits.
  port_->handflow = {SERIAL_DTR_HANDSHAKE | SERIAL_CTS_HANDSHAKE | SERIAL_DSR_SENSITIVITY |
                         SERIAL_ERROR_ABORT,
                     SERIAL_AUTO_TRANSMIT | SERIAL_NULL_STRIPPING | SERIAL_TRANSMIT_TOGGLE |
                         SERIAL_XOFF_CONTINUE,
                     100, 200};
  DCB dcb;
  // Filled with ones so that every member expected to be zero, the dummy bits and the reserved
  // word included, must really have been written.
  std::memset(&dcb, 0xFF, sizeof dcb);
  ASSERT_TRUE(GetCommState(file_, &dcb));

  std::vector<ULONG> expected = {IOCTL_SERIAL_GET_BAUD_RATE, IOCTL_SERIAL_GET_LINE_CONTROL,
                                 IOCTL_SERIAL_GET_CHARS, IOCTL_SERIAL_GET_HANDFLOW};
  // The order is checked as well as the set, and each setting is read just once.
  EXPECT_EQ(port_->Codes(), expected);
  EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
  EXPECT_EQ(dcb.BaudRate, 115200u);
  EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
  EXPECT_EQ(dcb.Parity, EVENPARITY);
  EXPECT_EQ(dcb.ByteSize, 7);
  EXPECT_TRUE(dcb.fBinary);
  EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_HANDSHAKE));
  EXPECT_TRUE(dcb.fOutxCtsFlow);
  EXPECT_FALSE(dcb.fOutxDsrFlow);
  EXPECT_TRUE(dcb.fDsrSensitivity);
  EXPECT_TRUE(dcb.fAbortOnError);
  EXPECT_TRUE(dcb.fOutX);
  EXPECT_FALSE(dcb.fInX);
  EXPECT_FALSE(dcb.fErrorChar);
  EXPECT_TRUE(dcb.fNull);
  EXPECT_TRUE(dcb.fTXContinueOnXoff);
  // RTS mode is a two-bit field at bit 6 of the flow word: toggle is 3 in the DCB and 3 << 6 =
  // 0xC0 at the driver. It must be read as a whole field, since its bits are also those of plain
  // control and handshake.
  EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_TOGGLE));
  EXPECT_EQ(dcb.XonLim, 100);
  EXPECT_EQ(dcb.XoffLim, 200);
  EXPECT_EQ(dcb.EofChar, 0x1A);
  EXPECT_EQ(dcb.ErrorChar, 0x3F);
  EXPECT_EQ(dcb.EvtChar, 0x7E);
  EXPECT_EQ(dcb.XonChar, 0x11);
  EXPECT_EQ(dcb.XoffChar, 0x13);
  EXPECT_EQ(dcb.fDummy2, 0u);
  EXPECT_EQ(dcb.wReserved, 0);
}

TEST_F(CommTest, SetCommStateReadsThenSendsBaudLinesLineControlCharsAndHandflow) {
  // Starting from the port's own settings leaves the members not edited below at values the driver
  // already holds.
  DCB dcb = CurrentDcb();
  dcb.BaudRate = 57600;
  dcb.ByteSize = 7;
  dcb.Parity = ODDPARITY;
  dcb.StopBits = ONE5STOPBITS;
  // One line is enabled and the other disabled, so the sequence must show one set request and one
  // clear request, with RTS handled before DTR.
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  dcb.ErrorChar = '?';
  dcb.EofChar = 0x04;
  dcb.EvtChar = '\n';
  dcb.XonLim = 300;
  dcb.XoffLim = 700;
  ASSERT_TRUE(SetCommState(file_, &dcb)) << GetLastError();

  std::vector<RecordedRequest> got = Take();
  std::vector<ULONG> codes;
  for (const auto& r : got) codes.push_back(r.code);
  // The four reads are entries 0 to 3. After them come baud rate at 4, the two line requests at 5
  // and 6, line control at 7, characters at 8 and handflow at 9; the indexes used below depend on
  // this.
  std::vector<ULONG> expected = {
      IOCTL_SERIAL_GET_BAUD_RATE, IOCTL_SERIAL_GET_LINE_CONTROL, IOCTL_SERIAL_GET_CHARS,
      IOCTL_SERIAL_GET_HANDFLOW,  IOCTL_SERIAL_SET_BAUD_RATE,    IOCTL_SERIAL_CLR_RTS,
      IOCTL_SERIAL_SET_DTR,       IOCTL_SERIAL_SET_LINE_CONTROL, IOCTL_SERIAL_SET_CHARS,
      IOCTL_SERIAL_SET_HANDFLOW};
  ASSERT_EQ(codes, expected);

  SERIAL_BAUD_RATE baud = {57600};
  EXPECT_EQ(got[4].input, Bytes(baud));
  SERIAL_LINE_CONTROL line = {STOP_BITS_1_5, ODD_PARITY, 7};
  EXPECT_EQ(got[7].input, Bytes(line));
  // BreakChar is no DCB member: it stays as the driver had it.
  SERIAL_CHARS chars = {0x04, '?', 0x7F, '\n', 0x11, 0x13};
  EXPECT_EQ(got[8].input, Bytes(chars));
  // DTR enabled gives SERIAL_DTR_CONTROL, and RTS disabled is the zero value of its field, so the
  // flow word is 0 as long as no other flag is set.
  SERIAL_HANDFLOW handflow = {SERIAL_DTR_CONTROL, 0, 300, 700};
  EXPECT_EQ(got[9].input, Bytes(handflow));
  // Starts at 4 to pass over the reads, which do offer an output buffer.
  for (size_t i = 4; i < got.size(); ++i) EXPECT_EQ(got[i].output_length, 0u);
}

// The DCB's flow-control members and the handflow words and line requests they become.
struct HandflowCase {
  const char* name;
  // Applied to a DCB whose flow flags have just been cleared, so a case names only what it turns
  // on, plus the DTR and RTS modes, which each case must set itself.
  std::function<void(DCB&)> edit;
  ULONG control;
  ULONG flow;
  std::vector<ULONG> line_requests;  // between SET_BAUD_RATE and SET_LINE_CONTROL
};

TEST_F(CommTest, SetCommStateMapsFlowControlAsWindowsDoes) {
  // A line gets its own request only when it is plainly enabled or disabled. Under handshake or
  // toggle the driver runs the line, so the handshake case expects no line request and the toggle
  // case only the one for DTR.
  const HandflowCase cases[] = {
      {"dtr and rts enabled",
       [](DCB& d) {
         d.fDtrControl = DTR_CONTROL_ENABLE;
         d.fRtsControl = RTS_CONTROL_ENABLE;
       },
       SERIAL_DTR_CONTROL,
       SERIAL_RTS_CONTROL,
       {IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_SET_DTR}},
      {"both lines off",
       [](DCB& d) {
         d.fDtrControl = DTR_CONTROL_DISABLE;
         d.fRtsControl = RTS_CONTROL_DISABLE;
       },
       0,
       0,
       {IOCTL_SERIAL_CLR_RTS, IOCTL_SERIAL_CLR_DTR}},
      {"hardware handshake",
       [](DCB& d) {
         d.fDtrControl = DTR_CONTROL_HANDSHAKE;
         d.fRtsControl = RTS_CONTROL_HANDSHAKE;
         d.fOutxCtsFlow = TRUE;
         d.fOutxDsrFlow = TRUE;
       },
       SERIAL_DTR_HANDSHAKE | SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE,
       SERIAL_RTS_HANDSHAKE,
       {}},
      {"rts toggle",
       [](DCB& d) {
         d.fDtrControl = DTR_CONTROL_ENABLE;
         d.fRtsControl = RTS_CONTROL_TOGGLE;
       },
       SERIAL_DTR_CONTROL,
       SERIAL_TRANSMIT_TOGGLE,
       {IOCTL_SERIAL_SET_DTR}},
      {"xon/xoff both ways, continue on xoff",
       [](DCB& d) {
         d.fDtrControl = DTR_CONTROL_DISABLE;
         d.fRtsControl = RTS_CONTROL_DISABLE;
         d.fOutX = TRUE;
         d.fInX = TRUE;
         d.fTXContinueOnXoff = TRUE;
       },
       0,
       SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE | SERIAL_XOFF_CONTINUE,
       {IOCTL_SERIAL_CLR_RTS, IOCTL_SERIAL_CLR_DTR}},
      {"error char, null stripping, dsr sensitivity, abort on error",
       [](DCB& d) {
         d.fDtrControl = DTR_CONTROL_DISABLE;
         d.fRtsControl = RTS_CONTROL_DISABLE;
         d.fErrorChar = TRUE;
         d.fNull = TRUE;
         d.fDsrSensitivity = TRUE;
         d.fAbortOnError = TRUE;
       },
       SERIAL_DSR_SENSITIVITY | SERIAL_ERROR_ABORT,
       SERIAL_ERROR_CHAR | SERIAL_NULL_STRIPPING,
       {IOCTL_SERIAL_CLR_RTS, IOCTL_SERIAL_CLR_DTR}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port_->handflow = {0, 0, 2048, 512};  // lines free, so the driver takes the line requests
    DCB dcb = CurrentDcb();
    // CurrentDcb brings in the driver's flags. Clearing them gives each case the same start, so
    // the expected words contain only the bits that case asks for.
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = FALSE;
    dcb.fTXContinueOnXoff = dcb.fErrorChar = dcb.fNull = dcb.fDsrSensitivity = dcb.fAbortOnError =
        FALSE;
    c.edit(dcb);
    ASSERT_TRUE(SetCommState(file_, &dcb)) << GetLastError();
    // The codes must be copied before Take empties the record they come from.
    std::vector<ULONG> codes = port_->Codes();
    Take();
    // Four reads, one baud rate, the line requests, then line control, characters and handflow: 4
    // + 1 + 2 + 3 = 10 with both lines requested, and 8 for the handshake case.
    ASSERT_EQ(codes.size(), 4u + 1 + c.line_requests.size() + 3);
    // Five entries, the reads and the baud rate, come before the line requests.
    std::vector<ULONG> lines(codes.begin() + 5, codes.begin() + 5 + c.line_requests.size());
    EXPECT_EQ(lines, c.line_requests);
    EXPECT_EQ(port_->handflow.ControlHandShake, c.control);
    EXPECT_EQ(port_->handflow.FlowReplace, c.flow);
    // And back: the driver's settings read as the DCB that made them.
    DCB back = CurrentDcb();
    EXPECT_EQ(back.fDtrControl, dcb.fDtrControl);
    EXPECT_EQ(back.fRtsControl, dcb.fRtsControl);
    EXPECT_EQ(back.fOutxCtsFlow, dcb.fOutxCtsFlow);
    EXPECT_EQ(back.fOutxDsrFlow, dcb.fOutxDsrFlow);
    EXPECT_EQ(back.fOutX, dcb.fOutX);
    EXPECT_EQ(back.fInX, dcb.fInX);
    EXPECT_EQ(back.fTXContinueOnXoff, dcb.fTXContinueOnXoff);
    EXPECT_EQ(back.fErrorChar, dcb.fErrorChar);
    EXPECT_EQ(back.fNull, dcb.fNull);
    EXPECT_EQ(back.fDsrSensitivity, dcb.fDsrSensitivity);
    EXPECT_EQ(back.fAbortOnError, dcb.fAbortOnError);
  }
}

TEST_F(CommTest, SetCommStateKeepsHandflowBitsTheDcbDoesNotSpeakFor) {
  // The DCD handshake and break character bits have no DCB member. They survive only if
  // SetCommState changes the words it has read from the driver instead of building them from zero.
  port_->handflow = {SERIAL_DTR_CONTROL | SERIAL_DCD_HANDSHAKE,
                     SERIAL_RTS_CONTROL | SERIAL_BREAK_CHAR, 10, 20};
  DCB dcb = CurrentDcb();
  dcb.fOutX = TRUE;
  ASSERT_TRUE(SetCommState(file_, &dcb));
  EXPECT_EQ(port_->handflow.ControlHandShake, SERIAL_DTR_CONTROL | SERIAL_DCD_HANDSHAKE);
  // The one edited member adds its one bit, and everything else in both words stays.
  EXPECT_EQ(port_->handflow.FlowReplace,
            SERIAL_RTS_CONTROL | SERIAL_BREAK_CHAR | SERIAL_AUTO_TRANSMIT);
}

TEST_F(CommTest, SetCommStateWithEqualXonAndXoffFailsWithoutARequest) {
  DCB dcb = CurrentDcb();
  dcb.XoffChar = dcb.XonChar;
  // The last error is cleared first, so the value checked below must come from this call.
  SetLastError(0);
  EXPECT_FALSE(SetCommState(file_, &dcb));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Not even the four reads were sent: the characters are compared before the driver is asked for
  // anything.
  EXPECT_TRUE(port_->requests.empty());
}

// Characters are sent after the baud rate and line control, so both have already changed in the
// driver when the refusal comes. Success of the restore is judged by the port's settings: 9600 and
// 8 again, not 19200 and 7.
TEST_F(CommTest, SetCommStatePutsTheOldSettingsBackWhenTheDriverRefusesOne) {
  port_->baud.BaudRate = 9600;
  port_->line = {STOP_BIT_1, NO_PARITY, 8};
  DCB dcb = CurrentDcb();
  dcb.BaudRate = 19200;
  dcb.ByteSize = 7;
  dcb.EofChar = 0x05;
  port_->failures[IOCTL_SERIAL_SET_CHARS] = STATUS_INVALID_PARAMETER;
  SetLastError(0);
  EXPECT_FALSE(SetCommState(file_, &dcb));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(port_->baud.BaudRate, 9600u);
  EXPECT_EQ(port_->line.WordLength, 8);
  // CurrentDcb emptied the record, so these codes cover the failed attempt and the restore that
  // followed it.
  std::vector<ULONG> codes = port_->Codes();
  ASSERT_GE(codes.size(), 2u);
  // The restore ends with the handflow read at the start.
  EXPECT_EQ(codes.back(), IOCTL_SERIAL_SET_HANDFLOW);
}

TEST_F(CommTest, SetCommStateIgnoresALineRequestTheOldHandshakeRefuses) {
  // While a line is under handshake the driver refuses direct requests for it. SetCommState sends
  // them before the new handflow replaces the old one, so their failure must not end the call.
  port_->handflow = {SERIAL_DTR_HANDSHAKE, SERIAL_RTS_HANDSHAKE, 10, 20};
  DCB dcb = CurrentDcb();
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  ASSERT_TRUE(SetCommState(file_, &dcb)) << GetLastError();
  // The handflow sent at the end carries the new modes, so the lines end up under plain control
  // although the earlier requests were refused.
  EXPECT_EQ(port_->handflow.ControlHandShake, SERIAL_DTR_CONTROL);
  EXPECT_EQ(port_->handflow.FlowReplace, SERIAL_RTS_CONTROL);
}

TEST_F(CommTest, AFailingReadStopsGetCommStateAndLeavesTheDcbAlone) {
  port_->failures[IOCTL_SERIAL_GET_CHARS] = STATUS_DEVICE_REMOVED;
  DCB dcb;
  // A known pattern and a copy of it show whether any byte was written. Two reads succeed before
  // the third fails, so the DCB may be filled only once all the reads are in.
  std::memset(&dcb, 0x5A, sizeof dcb);
  DCB before = dcb;
  EXPECT_FALSE(GetCommState(file_, &dcb));
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(std::memcmp(&dcb, &before, sizeof dcb), 0);
  // The list ends with the failing read: the handflow is not asked for after it.
  std::vector<ULONG> expected = {IOCTL_SERIAL_GET_BAUD_RATE, IOCTL_SERIAL_GET_LINE_CONTROL,
                                 IOCTL_SERIAL_GET_CHARS};
  EXPECT_EQ(port_->Codes(), expected);
}

// The same purge request is failed with a different status on each turn, so only the translation
// from status to Win32 error varies.
TEST_F(CommTest, DriverStatusesBecomeWin32Errors) {
  struct Case {
    NTSTATUS status;
    DWORD error;
  } cases[] = {
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
      {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
  };
  for (const auto& c : cases) {
    port_->failures[IOCTL_SERIAL_PURGE] = c.status;
    SetLastError(0);
    EXPECT_FALSE(PurgeComm(file_, PURGE_RXCLEAR));
    EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
  }
}

TEST_F(CommTest, EveryFunctionFailsOnAHandleThatIsNoOpenPort) {
  // A second handle to the port, opened while file_ is still open and then closed, gives a value
  // that was once a real port handle, unlike INVALID_HANDLE_VALUE.
  HANDLE closed = CreateFileA(commtest::kPortPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(closed, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(closed));
  // A DCB the port itself reported, so that SetCommState's failure below can be put down to the
  // handle. It must be read through file_ before the loop runs.
  DCB dcb = CurrentDcb();
  COMMTIMEOUTS timeouts = {};
  COMMPROP properties = {};
  DWORD value = 0;
  const std::function<BOOL(HANDLE)> calls[] = {
      [&](HANDLE h) { return SetupComm(h, 1, 1); },
      [&](HANDLE h) { return GetCommState(h, &dcb); },
      [&](HANDLE h) { return SetCommState(h, &dcb); },
      [&](HANDLE h) { return GetCommTimeouts(h, &timeouts); },
      [&](HANDLE h) { return SetCommTimeouts(h, &timeouts); },
      [&](HANDLE h) { return SetCommMask(h, EV_RXCHAR); },
      [&](HANDLE h) { return GetCommMask(h, &value); },
      [&](HANDLE h) { return WaitCommEvent(h, &value, nullptr); },
      [&](HANDLE h) { return PurgeComm(h, PURGE_RXCLEAR); },
      [&](HANDLE h) { return ClearCommError(h, &value, nullptr); },
      [&](HANDLE h) { return EscapeCommFunction(h, SETDTR); },
      [&](HANDLE h) { return GetCommModemStatus(h, &value); },
      [&](HANDLE h) { return GetCommProperties(h, &properties); },
      [&](HANDLE h) { return TransmitCommChar(h, 'x'); },
      [&](HANDLE h) { return SetCommBreak(h); },
      [&](HANDLE h) { return ClearCommBreak(h); },
  };
  // Nothing here may open a handle between the CloseHandle above and the end of this loop, because
  // the closed value might be handed out again. The trace shows the index into calls.
  for (HANDLE bad : {INVALID_HANDLE_VALUE, closed}) {
    for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
      SCOPED_TRACE(i);
      SetLastError(0);
      EXPECT_FALSE(calls[i](bad));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
  }
  // The bad handles never reached the driver: its record is still empty although file_ remains
  // open on the same port.
  EXPECT_TRUE(port_->requests.empty());
}

TEST_F(CommTest, EscapeCommFunctionRefusesAnUnknownFunction) {
  // The known functions run from SETXOFF = 1 to CLRBREAK = 9, so 0 and 10 are the nearest values
  // outside them, and the last is the largest a DWORD can hold.
  for (DWORD function : {0u, 10u, 0xFFFFFFFFu}) {
    SetLastError(0);
    EXPECT_FALSE(EscapeCommFunction(file_, function));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_TRUE(port_->requests.empty());
}

TEST_F(CommTest, BlockingWaitCommEventReturnsTheEventsWhenTheDriverEndsTheWait) {
  ASSERT_TRUE(SetCommMask(file_, EV_RXCHAR | EV_CTS));
  // The driver ends the wait by itself after this delay, so no second thread is needed to release
  // the blocked call.
  port_->wait_delay_ms = 50;
  port_->wait_events = SERIAL_EV_CTS;
  auto start = scheduler().Now();
  // Starts as all ones, so the value checked afterwards must have been written by the call.
  DWORD events = 0xFFFFFFFF;
  ASSERT_TRUE(WaitCommEvent(file_, &events, nullptr)) << GetLastError();
  EXPECT_EQ(events, static_cast<DWORD>(EV_CTS));
  // Measured on the scheduler's clock. Without this bound, a call that returned early with the
  // right events would pass.
  EXPECT_GE(scheduler().Now() - start, sim::Milliseconds(50));
  // SetCommMask's request is in the record too, so the wait is looked up as the last entry.
  RecordedRequest last = port_->requests.back();
  EXPECT_EQ(last.code, IOCTL_SERIAL_WAIT_ON_MASK);
  EXPECT_EQ(last.output_length, sizeof(ULONG));
  EXPECT_TRUE(last.input.empty());
}

TEST_F(CommTest, WaitCommEventWithAnOverlappedOnASynchronousHandleStillWaits) {
  ASSERT_TRUE(SetCommMask(file_, EV_RXCHAR));
  port_->wait_delay_ms = 20;
  port_->wait_events = SERIAL_EV_RXCHAR;
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  // The handle was opened without FILE_FLAG_OVERLAPPED, and that decides: passing an OVERLAPPED
  // does not make the call return early. It comes back TRUE with the events filled in, never with
  // ERROR_IO_PENDING.
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD events = 0;
  EXPECT_TRUE(WaitCommEvent(file_, &events, &overlapped)) << GetLastError();
  EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
  // No wait is left at the driver, so the event and the local OVERLAPPED can go.
  EXPECT_FALSE(port_->WaitHeld());
  CloseHandle(overlapped.hEvent);
}

// The same port opened for overlapped use, with one OVERLAPPED and one event mask for the single
// wait a test keeps pending. Tests call StartWait first and then end the wait by completion, mask
// change or cancellation.
class OverlappedCommTest : public CommTest {
 protected:
  DWORD OpenFlags() override { return FILE_FLAG_OVERLAPPED; }

  void SetUp() override {
    CommTest::SetUp();
    std::memset(&overlapped_, 0, sizeof overlapped_);
    // Manual reset: once signalled, the event stays so, and both WaitForSingleObject and a later
    // GetOverlappedResult can see it.
    overlapped_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(overlapped_.hEvent, nullptr);
  }
  void TearDown() override {
    if (overlapped_.hEvent != nullptr) CloseHandle(overlapped_.hEvent);
    CommTest::TearDown();
  }

  // Starts an overlapped WaitCommEvent for EV_RXCHAR, left pending at the driver.
  void StartWait() {
    ASSERT_TRUE(SetCommMask(file_, EV_RXCHAR));
    // All ones is neither an event set nor the 0 that a mask change delivers, so each later check
    // of events_ proves a write.
    events_ = 0xFFFFFFFF;
    EXPECT_FALSE(WaitCommEvent(file_, &events_, &overlapped_));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // Confirms that the driver really holds the wait. The tests then complete or cancel it, which
    // would mean nothing if it had already ended.
    ASSERT_TRUE(port_->WaitHeld());
  }

  // These are members rather than locals of StartWait because the pending request writes to them
  // after StartWait has returned.
  OVERLAPPED overlapped_;
  DWORD events_ = 0;
};

TEST_F(OverlappedCommTest, OverlappedWaitCommEventPendsThenDeliversTheEvents) {
  StartWait();
  // A zero time-out only polls: the event must not be signalled while the driver still holds the
  // wait.
  EXPECT_EQ(WaitForSingleObject(overlapped_.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(port_->CompleteWait(SERIAL_EV_RXCHAR));
  EXPECT_EQ(WaitForSingleObject(overlapped_.hEvent, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD transferred = 0;
  // The event has been signalled, so the result must be there without waiting, hence FALSE.
  ASSERT_TRUE(GetOverlappedResult(file_, &overlapped_, &transferred, FALSE));
  // The count is the size of the event mask the driver returned, 4 bytes.
  EXPECT_EQ(transferred, sizeof(DWORD));
  EXPECT_EQ(events_, static_cast<DWORD>(EV_RXCHAR));
}

TEST_F(OverlappedCommTest, SetCommMaskEndsAPendingWaitWithNoEvent) {
  StartWait();
  // The mask change is a request of its own: it does not complete into the wait's OVERLAPPED.
  ASSERT_TRUE(SetCommMask(file_, EV_RXCHAR | EV_TXEMPTY));
  DWORD transferred = 0;
  // TRUE makes this call wait for the old request to end, so the test does not depend on how soon
  // the mask change finishes it.
  ASSERT_TRUE(GetOverlappedResult(file_, &overlapped_, &transferred, TRUE));
  // An event mask of 0 is how a waiter learns that the mask was changed under it; the wait itself
  // still counts as successful.
  EXPECT_EQ(events_, 0u);
}

// Cancel and the driver's completion, in both orders: whichever comes first decides the
// outcome, and the other finds nothing to do.
TEST_F(OverlappedCommTest, CancelIoBeforeTheDriverEndsTheWaitAbortsIt) {
  StartWait();
  ASSERT_TRUE(CancelIo(file_));
  DWORD transferred = 0;
  EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &transferred, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // CompleteWait reports false because the cancelled wait is no longer held, so the driver has
  // nothing left to finish a second time.
  EXPECT_FALSE(port_->CompleteWait(SERIAL_EV_RXCHAR));
}

TEST_F(OverlappedCommTest, CancelIoAfterTheDriverEndedTheWaitChangesNothing) {
  StartWait();
  ASSERT_TRUE(port_->CompleteWait(SERIAL_EV_RXCHAR));
  // The return value is not checked, since there is nothing left to cancel. What counts is the
  // result below, which must still be the delivered event.
  CancelIo(file_);
  DWORD transferred = 0;
  ASSERT_TRUE(GetOverlappedResult(file_, &overlapped_, &transferred, TRUE));
  EXPECT_EQ(events_, static_cast<DWORD>(EV_RXCHAR));
}

TEST_F(OverlappedCommTest, SynchronousCommFunctionsWorkOnAnOverlappedHandle) {
  // These functions take no OVERLAPPED, so on such a handle each must wait for its own request
  // before returning. The new baud rate is therefore already in the port when SetCommState comes
  // back.
  DCB dcb = CurrentDcb();
  dcb.BaudRate = 38400;
  ASSERT_TRUE(SetCommState(file_, &dcb)) << GetLastError();
  EXPECT_EQ(port_->baud.BaudRate, 38400u);
  DWORD status = 0;
  ASSERT_TRUE(GetCommModemStatus(file_, &status));
}

TEST(CommRace, CancelIoAgainstTheDriverEndingTheWaitUnderManySeeds) {
  // Each seed gets a machine of its own, so the setup and teardown the fixture would do are
  // repeated inside the body.
  sim::test::ForEachSeed(40, [](sim::Machine& machine) {
    machine.Get<sim::win32::System>();
    PDRIVER_OBJECT driver = commtest::LoadTestSerialDriver();
    ASSERT_NE(driver, nullptr);
    TestSerialPort& port = machine.Get<TestSerialPort>();
    HANDLE file = CreateFileA(commtest::kPortPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(file, EV_RXCHAR));
    // The pending request writes to these locals, so the body must not leave before the wait has
    // ended; GetOverlappedResult below waits for that.
    OVERLAPPED overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD events = 0xFFFFFFFF;
    EXPECT_FALSE(WaitCommEvent(file, &events, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // The new thread competes with the CancelIo below, and the seeded scheduler decides which gets
    // to the wait first.
    machine.scheduler().CreateThread("line", [&port] { port.CompleteWait(SERIAL_EV_RXCHAR); });
    CancelIo(file);
    DWORD transferred = 0;
    // Either order is accepted, but the outcome must be whole: success with the event delivered,
    // or failure with the abort error.
    if (GetOverlappedResult(file, &overlapped, &transferred, TRUE)) {
      EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    }
    // After a cancel that came first, the thread may not have run yet. It uses the port by
    // reference, so it must finish before the handle is closed and the driver unloaded.
    machine.scheduler().RunUntilIdle();
    EXPECT_FALSE(port.WaitHeld());
    CloseHandle(overlapped.hEvent);
    CloseHandle(file);
    sim::io::UnloadDriver(driver);
  });
}

}  // namespace
