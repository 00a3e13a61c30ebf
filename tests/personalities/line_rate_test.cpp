// Data through either adapter's loop-back plug at the rate and framing a program sets: about two
// seconds of bytes written and read back at once (overlapped), arriving whole and at the line's
// rate within 2 % (bytes per virtual second times the bits of a character). And a rate the KLSI
// chip refuses fails SetCommState while the data still go at the rate in force.
#include "tests/personalities/adapter_port_fixture.h"

namespace {

using namespace sim::usb;
using personalitytest::AdapterPortTest;

struct Line {
  const char* adapter;  // "klsi" (protocol 2) or "bridge"
  DWORD baud;
  BYTE bits, parity, stop;
};

// Bits on the wire per character: start, data, parity, stop.
double BitsPerCharacter(const Line& l) {
  return 1 + l.bits + (l.parity == NOPARITY ? 0 : 1) + (l.stop == ONESTOPBIT ? 1 : l.stop == ONE5STOPBITS ? 1.5 : 2);
}

class LineRateTest : public AdapterPortTest, public ::testing::WithParamInterface<Line> {
 protected:
  void PlugAdapter(const std::string& kind) {
    if (kind == "klsi") {
      KlsiOptions o;
      o.protocol = 2;
      Plug(std::make_shared<KlsiAdapter>(o));
    } else {
      Plug(std::make_shared<UartBridge>());
    }
    file_ = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  // Writes `data` while a read for as many bytes waits; what came back and the virtual seconds
  // from the write to the read's completion.
  std::string EchoTimed(const std::string& data, double* seconds) {
    SetTimeouts(0, 0, 30000, 0, 30000);
    std::string back(data.size(), '\0');
    OVERLAPPED rov{}, wov{};
    rov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    wov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD got = 0, put = 0;
    EXPECT_FALSE(ReadFile(file_, &back[0], static_cast<DWORD>(back.size()), &got, &rov));
    sim::Time start = scheduler().Now();
    if (!WriteFile(file_, data.data(), static_cast<DWORD>(data.size()), &put, &wov)) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    EXPECT_TRUE(GetOverlappedResult(file_, &rov, &got, TRUE));
    *seconds = static_cast<double>(scheduler().Now() - start) / 1e7;
    EXPECT_TRUE(GetOverlappedResult(file_, &wov, &put, TRUE));
    EXPECT_EQ(put, data.size());
    CloseHandle(rov.hEvent);
    CloseHandle(wov.hEvent);
    back.resize(got);
    return back;
  }
};

TEST_P(LineRateTest, BytesComeBackWholeAtTheSetRate) {
  const Line& line = GetParam();
  PlugAdapter(line.adapter);
  ASSERT_TRUE(SetLine(line.baud, line.bits, line.parity, line.stop));
  size_t n = static_cast<size_t>(2.0 * line.baud / BitsPerCharacter(line));
  std::string data(n, '\0');
  const BYTE mask = static_cast<BYTE>((1u << line.bits) - 1);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(((i * 37 + 11) & mask) | 1);
  double seconds = 0;
  EXPECT_EQ(EchoTimed(data, &seconds), data);
  ASSERT_GT(seconds, 0);
  double bits_per_second = static_cast<double>(n) * BitsPerCharacter(line) / seconds;
  EXPECT_NEAR(bits_per_second, line.baud, line.baud * 0.02);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineRateTest,
    ::testing::Values(Line{"klsi", 9600, 8, NOPARITY, ONESTOPBIT}, Line{"klsi", 38400, 7, EVENPARITY, ONESTOPBIT},
                      Line{"klsi", 115200, 8, NOPARITY, TWOSTOPBITS}, Line{"bridge", 9600, 8, NOPARITY, ONESTOPBIT},
                      Line{"bridge", 57600, 7, ODDPARITY, TWOSTOPBITS}, Line{"bridge", 115200, 8, NOPARITY, ONESTOPBIT},
                      Line{"bridge", 230400, 8, EVENPARITY, ONESTOPBIT}),
    [](const ::testing::TestParamInfo<Line>& info) {
      const Line& l = info.param;
      return std::string(l.adapter) + "_" + std::to_string(l.baud) + "_" + std::to_string(l.bits) +
             "NOEMS"[l.parity] + (l.stop == TWOSTOPBITS ? "2" : "1");
    });

class KlsiRefusedRateTest : public LineRateTest {};

TEST_F(KlsiRefusedRateTest, ARateTheChipRefusesFailsAndTheDataGoAtTheRateBefore) {
  PlugAdapter("klsi");
  auto* klsi = static_cast<KlsiAdapter*>(adapter_.get());
  ASSERT_TRUE(SetLine(19200));
  FaultMatch configure;
  configure.on = FaultMatch::On::Control;
  configure.bRequest = klsi::kConfigure;
  int fault = klsi->InjectFault(configure, Fault::Stall());
  EXPECT_FALSE(SetLine(57600));
  klsi->RemoveFault(fault);
  EXPECT_EQ(klsi->uart().line().baud, 19200u);
  std::string data(1920, 'r');
  double seconds = 0;
  EXPECT_EQ(EchoTimed(data, &seconds), data);
  EXPECT_NEAR(1920 * 10 / seconds, 19200, 19200 * 0.02);
  // The next rate the chip takes is in force.
  EXPECT_TRUE(SetLine(57600));
  EXPECT_EQ(klsi->uart().line().baud, 57600u);
}

}  // namespace
