// The serial device-control requests as a program sends them: every handler checks the lengths
// it was given, refuses invalid values and leaves the settings unchanged; the comm functions see
// the default answers.
#include "tests/serial/serial_fixture.h"

#include <cstring>
#include <vector>

namespace {

using serialtest::SerialTest;

// Sends control requests to a freshly plugged port through a synchronous handle and checks the
// Win32 error that comes back. SetUp plugs the port with default settings, so the private data
// channel is not in force here. The tests go through the Ioctl helper for raw requests and through
// the Win32 comm functions for the same state seen from the other side. Settings persist on the
// open port within a test, so the order of requests matters.
class IoctlTest : public SerialTest {
 protected:
  void SetUp() override {
    SerialTest::SetUp();
    ASSERT_NE(Plug(), nullptr);
    file_ = Open();
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  // 0 for success, else the Win32 error.
  DWORD Ioctl(DWORD code, std::vector<uint8_t> in, DWORD out_length, std::vector<uint8_t>* out = nullptr) {
    std::vector<uint8_t> buffer(out_length + 1);
    DWORD n = 0;
    BOOL ok = DeviceIoControl(file_, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                              out_length != 0 ? buffer.data() : nullptr, out_length, &n, nullptr);
    // Only the bytes the driver reported are kept, so comparing the result with an expected vector
    // checks the returned length as well.
    if (out != nullptr) out->assign(buffer.begin(), buffer.begin() + n);
    return ok ? 0 : GetLastError();
  }
  // Lays out a ULONG as the four bytes a request buffer carries, for use both as input and as
  // expected output.
  static std::vector<uint8_t> Ulong(ULONG v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  }
};

TEST_F(IoctlTest, ShortBuffersAndInvalidValuesAreRefused) {
  constexpr DWORD kShort = ERROR_INSUFFICIENT_BUFFER, kInvalid = ERROR_INVALID_PARAMETER,
                  kUnsupported = ERROR_INVALID_FUNCTION;
  // A row gives the input bytes, the output length to offer and the expected Win32 error, with 0
  // for success.
  struct Row {
    const char* name;
    DWORD code;
    std::vector<uint8_t> in;
    DWORD out;
    DWORD error;
  };
  // Most short rows are one byte below the required size, so they pin the exact limit: 19 of 20
  // for timeouts, 15 of 16 for handflow, 5 of 6 for chars, 63 of 64 for properties. The queue size
  // row sends one ULONG where two are needed.
  const Row rows[] = {
      {"baud rate, short", IOCTL_SERIAL_SET_BAUD_RATE, {1, 2, 3}, 0, kShort},
      {"baud rate 0", IOCTL_SERIAL_SET_BAUD_RATE, Ulong(0), 0, kInvalid},
      {"baud rate 1234", IOCTL_SERIAL_SET_BAUD_RATE, Ulong(1234), 0, 0},
      {"queue size, short", IOCTL_SERIAL_SET_QUEUE_SIZE, Ulong(4096), 0, kShort},
      {"line control 16 bits", IOCTL_SERIAL_SET_LINE_CONTROL, {0, 0, 16}, 0, kInvalid},
      {"line control, short", IOCTL_SERIAL_SET_LINE_CONTROL, {0, 0}, 0, kShort},
      {"timeouts, short", IOCTL_SERIAL_SET_TIMEOUTS, std::vector<uint8_t>(19), 0, kShort},
      {"read timeouts all MAXULONG", IOCTL_SERIAL_SET_TIMEOUTS,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}, 0, kInvalid},
      {"get timeouts, short", IOCTL_SERIAL_GET_TIMEOUTS, {}, 19, kShort},
      {"wait mask above 0x1FFF", IOCTL_SERIAL_SET_WAIT_MASK, Ulong(0x2000), 0, kInvalid},
      {"wait mask 0x1FFF", IOCTL_SERIAL_SET_WAIT_MASK, Ulong(0x1FFF), 0, 0},
      {"wait on mask, short", IOCTL_SERIAL_WAIT_ON_MASK, {}, 3, kShort},
      {"purge 0", IOCTL_SERIAL_PURGE, Ulong(0), 0, kInvalid},
      {"purge 0x10", IOCTL_SERIAL_PURGE, Ulong(0x10), 0, kInvalid},
      {"chars, short", IOCTL_SERIAL_SET_CHARS, {1, 2, 3, 4, 5}, 0, kShort},
      {"handflow, short", IOCTL_SERIAL_SET_HANDFLOW, std::vector<uint8_t>(15), 0, kShort},
      {"modem status, short", IOCTL_SERIAL_GET_MODEMSTATUS, {}, 3, kShort},
      {"comm status, short", IOCTL_SERIAL_GET_COMMSTATUS, {}, 19, kShort},
      {"xoff counter 0", IOCTL_SERIAL_XOFF_COUNTER, std::vector<uint8_t>(12), 0, kInvalid},
      {"properties, 63 bytes", IOCTL_SERIAL_GET_PROPERTIES, {}, 63, kShort},
      {"config size", IOCTL_SERIAL_CONFIG_SIZE, {}, 4, 0},
      {"get commconfig", IOCTL_SERIAL_GET_COMMCONFIG, {}, 64, kUnsupported},
      {"stats, short", IOCTL_SERIAL_GET_STATS, {}, 23, kShort},
      {"get modem control (no slot)", IOCTL_SERIAL_GET_MODEM_CONTROL, {}, 4, kUnsupported},
      {"private identity without the data channel", 0x223414, {}, 64, kUnsupported},
      {"private channel wait without the data channel", 0x222004, {}, 4, kUnsupported},
  };
  // The rows run in order on one port, so an accepted setting stays in force for the rows after
  // it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Ioctl(row.code, row.in, row.out), row.error);
  }
  // The refused values changed nothing.
  DCB dcb;
  ASSERT_TRUE(GetCommState(file_, &dcb));
  // 1234 is the rate from the one accepted baud rate row. No line control row succeeds, so the 7
  // data bits are those the port had before the table ran; the refused 16 must not show.
  EXPECT_EQ(dcb.BaudRate, 1234u);
  EXPECT_EQ(dcb.ByteSize, 7);
}

TEST_F(IoctlTest, HandflowAndDtrRtsRules) {
  SERIAL_HANDFLOW h{};
  // With DTR under handshake and RTS toggled by transmission, the driver owns both lines, so
  // setting either by hand is refused below.
  h.ControlHandShake = SERIAL_DTR_HANDSHAKE;
  h.FlowReplace = SERIAL_TRANSMIT_TOGGLE;
  h.XonLimit = 57344;  // the ring size is accepted
  h.XoffLimit = 100;
  std::vector<uint8_t> in(sizeof(h));
  std::memcpy(in.data(), &h, sizeof(h));
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_HANDFLOW, in, 0), 0u);
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_DTR, {}, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_RTS, {}, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  std::vector<uint8_t> out;
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_DTRRTS, {}, 4, &out), 0u);
  // Both lines read as on, although the manual requests were refused: the handshake modes raised
  // them.
  EXPECT_EQ(out, Ulong(SERIAL_DTR_STATE | SERIAL_RTS_STATE));
  // One above the ring size of 57344, with the rest of the structure unchanged, so the limit alone
  // causes the refusal.
  h.XonLimit = 57345;
  std::memcpy(in.data(), &h, sizeof(h));
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_HANDFLOW, in, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Returns DTR to manual control, which is what lets CLRDTR succeed; with FlowReplace 0 RTS is
  // off as well, so the state reads 0.
  h.ControlHandShake = SERIAL_DTR_CONTROL;
  h.FlowReplace = 0;
  h.XonLimit = 10;
  std::memcpy(in.data(), &h, sizeof(h));
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_HANDFLOW, in, 0), 0u);
  EXPECT_TRUE(EscapeCommFunction(file_, CLRDTR));
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_DTRRTS, {}, 4, &out), 0u);
  EXPECT_EQ(out, Ulong(0));
  // An escape character forbids the error character and XON/XOFF characters equal to it.
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_LSRMST_INSERT, {0x11}, 0), 0u);
  // The rest of the structure was accepted just before, so only the error character flag can cause
  // this refusal.
  h.FlowReplace = SERIAL_ERROR_CHAR;
  std::memcpy(in.data(), &h, sizeof(h));
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_HANDFLOW, in, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The last two bytes are the XON and XOFF characters. XON equals the escape character 0x11 while
  // XOFF, 0x13, does not, so one match is enough to refuse the set.
  EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_CHARS, {0, 0, 0, 0, 0x11, 0x13}, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(IoctlTest, CommFunctionsSeeTheDefaultAnswers) {
  COMMPROP prop;
  ASSERT_TRUE(GetCommProperties(file_, &prop));
  EXPECT_EQ(prop.dwMaxBaud, static_cast<DWORD>(BAUD_USER));
  EXPECT_EQ(prop.dwSettableBaud, 0x1007FFFFu);
  EXPECT_EQ(prop.dwProvCapabilities, 0xFFu);
  // Starts non-zero so that the 0 checked below has to come from the call.
  DWORD modem = 0xFF;
  ASSERT_TRUE(GetCommModemStatus(file_, &modem));
  EXPECT_EQ(modem, 0u);
  EXPECT_TRUE(SetCommBreak(file_));
  COMSTAT stat;
  DWORD errors = 0;
  ASSERT_TRUE(ClearCommError(file_, &errors, &stat));
  // No character is waiting to be sent ahead of the others; the break alone does not set this
  // flag.
  EXPECT_TRUE(stat.fTxim == 0);
  EXPECT_TRUE(ClearCommBreak(file_));
  EXPECT_TRUE(TransmitCommChar(file_, 'x'));
  // The request for 4096-byte queues succeeds but is not applied, so a caller must read the
  // properties to learn the real size.
  EXPECT_TRUE(SetupComm(file_, 4096, 4096));
  ASSERT_TRUE(GetCommProperties(file_, &prop));
  EXPECT_EQ(prop.dwCurrentRxQueue, 57344u);  // the ring keeps its size
}

}  // namespace
