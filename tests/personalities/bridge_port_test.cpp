// ze88mdm on the UART-bridge model: the open sequence (and the quirk model's shorter one), baud
// divisors with the rejected-rate cache, data through the loop-back plug, the output and input
// lines, purges under the rate limit, the properties answer, and the receiver's errors from a
// peer at another framing.
#include <array>

#include "tests/personalities/adapter_port_fixture.h"

namespace {

using namespace sim::usb;
using personalitytest::AdapterPortTest;

class BridgePortTest : public AdapterPortTest {
 protected:
  UartBridge& PlugBridge(BridgeOptions options = {}, personalitytest::DriverValues values = {},
                         std::shared_ptr<UartPeer> peer = nullptr) {
    auto b = std::make_shared<UartBridge>(options);
    bridge_ = b.get();
    if (peer) b->PlugSerial(peer);
    Plug(b, values);
    return *b;
  }
  void OpenPort(DWORD flags = 0) {
    file_ = Open(flags);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  UartBridge* bridge_ = nullptr;
};

TEST_F(BridgePortTest, OpenResetsAndEnablesTheUartAndDataGoThroughTheLoopback) {
  UartBridge& b = PlugBridge();
  ASSERT_TRUE(started());
  OpenPort();
  EXPECT_EQ(b.resets(), 1);
  EXPECT_TRUE(b.uart().enabled());
  ASSERT_TRUE(SetLine(115200));
  EXPECT_EQ(b.divisor(), 32);
  ASSERT_TRUE(SetLine(9600, 7, EVENPARITY, TWOSTOPBITS));
  EXPECT_EQ(b.divisor(), 384);
  EXPECT_EQ(b.uart().line().data_bits, 7);
  EXPECT_EQ(b.uart().line().parity, 2);
  ASSERT_TRUE(SetLine(115200));
  std::string data(700, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 13);
  EXPECT_EQ(Echo(data, 3000), data);
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  EXPECT_FALSE(b.uart().enabled());
}

TEST_F(BridgePortTest, DivisorsOutsideTheChipsRangeAreRefusedWithoutARequest) {
  int asked = 0;
  BridgeOptions o;
  o.refuse_divisor = [&](uint16_t) {
    asked++;
    return false;
  };
  PlugBridge(o);
  OpenPort();
  // 56 gives a divisor past 16 bits; past the clock the divisor would round to 0.
  EXPECT_FALSE(SetLine(56));
  EXPECT_FALSE(SetLine(8000000));
  EXPECT_EQ(asked, 0);
}

TEST_F(BridgePortTest, ARateTheDeviceRefusedIsRefusedLocallyUntilEightOthersPushItOut) {
  std::vector<uint16_t> asked;
  BridgeOptions o;
  o.refuse_divisor = [&](uint16_t d) {
    asked.push_back(d);
    return d != 32;  // only 115200 is taken
  };
  PlugBridge(o);
  OpenPort();
  const DWORD first = 100000;
  EXPECT_FALSE(SetLine(first));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(SetLine(first));
  EXPECT_EQ(asked.size(), 1u);  // from the cache
  for (DWORD r = 0; r < 8; r++) EXPECT_FALSE(SetLine(200000 + r * 10000));
  EXPECT_EQ(asked.size(), 9u);
  EXPECT_FALSE(SetLine(first));  // pushed out: asked again
  EXPECT_EQ(asked.size(), 10u);
  // A standard rate is never answered from the cache.
  EXPECT_TRUE(SetLine(115200));
}

TEST_F(BridgePortTest, OutputLinesReachThePeerAndInputLinesArePolled) {
  auto peer = std::make_shared<ScriptedPeer>();
  PlugBridge({}, {}, peer);
  OpenPort(FILE_FLAG_OVERLAPPED);
  ASSERT_TRUE(EscapeCommFunction(file_, SETDTR));
  ASSERT_TRUE(EscapeCommFunction(file_, SETRTS));
  EXPECT_TRUE(peer->dtr());
  EXPECT_TRUE(peer->rts());
  ASSERT_TRUE(EscapeCommFunction(file_, CLRRTS));
  EXPECT_FALSE(peer->rts());
  EXPECT_EQ(EventsWhile(EV_CTS, [&] { peer->SetLines(true, false, false, false); }), static_cast<DWORD>(EV_CTS));
  DWORD modem = 0;
  ASSERT_TRUE(GetCommModemStatus(file_, &modem));
  EXPECT_EQ(modem & MS_CTS_ON, static_cast<DWORD>(MS_CTS_ON));
  ASSERT_TRUE(SetCommBreak(file_));
  EXPECT_TRUE(peer->break_on());
  ASSERT_TRUE(ClearCommBreak(file_));
  EXPECT_FALSE(peer->break_on());
}

TEST_F(BridgePortTest, TheQuirkModelIsNotResetNorPolledAndKeepsItsLineControlLocally) {
  auto peer = std::make_shared<ScriptedPeer>();
  UartBridge& b = PlugBridge(BridgeOptions::Quirk(), {}, peer);
  ASSERT_TRUE(b.quirk());
  OpenPort();
  EXPECT_EQ(b.resets(), 0);
  ASSERT_TRUE(SetLine(9600, 7, ODDPARITY));
  DCB dcb{};
  ASSERT_TRUE(GetCommState(file_, &dcb));
  EXPECT_EQ(dcb.ByteSize, 7);
  EXPECT_EQ(b.uart().line().data_bits, 8);  // the early firmware keeps 8N1
  peer->SetLines(true, true, false, false);
  scheduler().Advance(sim::Milliseconds(200));
  DWORD modem = 0xFFFF;
  EXPECT_TRUE(GetCommModemStatus(file_, &modem));
}

// Two purges `apart` ms after each other under "RateLimitPurgeMS": how many reached the device.
// The limit counts from the start, so the first purge comes after more than a second.
class PurgeLimitTest : public BridgePortTest, public testing::WithParamInterface<std::array<DWORD, 3>> {};

TEST_P(PurgeLimitTest, PurgesWithinTheRateLimitStayLocal) {
  auto [limit_ms, apart_ms, device_purges] = GetParam();
  UartBridge& b = PlugBridge({}, [limit = limit_ms](sim::Registry& r, const std::u16string& key) {
    r.SeedDword(key, u"RateLimitPurgeMS", limit);
  });
  OpenPort();
  scheduler().Advance(sim::Milliseconds(1100));
  ASSERT_TRUE(PurgeComm(file_, PURGE_RXCLEAR));
  scheduler().Advance(sim::Milliseconds(apart_ms));
  ASSERT_TRUE(PurgeComm(file_, PURGE_RXCLEAR | PURGE_TXCLEAR));
  EXPECT_EQ(b.purges().size(), device_purges);
  if (!b.purges().empty()) {
    EXPECT_EQ(b.purges().back().second, device_purges == 2 ? 0x0C : 0x08);
  }
}

// No limit; 500 ms with purges 100 ms apart; 5000 acts as 1000 (cut), seen 1100 and 900 ms apart.
INSTANTIATE_TEST_SUITE_P(Limits, PurgeLimitTest,
                         testing::Values(std::array<DWORD, 3>{0, 100, 2}, std::array<DWORD, 3>{500, 100, 1},
                                         std::array<DWORD, 3>{500, 600, 2}, std::array<DWORD, 3>{5000, 1100, 2},
                                         std::array<DWORD, 3>{5000, 900, 1}));

TEST_F(BridgePortTest, SuppressDevicePurgeKeepsEveryPurgeLocal) {
  UartBridge& b = PlugBridge({}, [](sim::Registry& r, const std::u16string& key) {
    r.SeedDword(key, u"SuppressDevicePurge", 1);
  });
  OpenPort();
  ASSERT_TRUE(PurgeComm(file_, PURGE_RXCLEAR));
  EXPECT_TRUE(b.purges().empty());
}

TEST_F(BridgePortTest, PropertiesComeFromTheDeviceAndAShortAnswerFails) {
  for (size_t length : {66u, 40u}) {
    SCOPED_TRACE(length);
    BridgeOptions o;
    o.properties_length = length;
    PlugBridge(o);
    file_ = Open();
    COMMPROP props{};
    if (length >= 64) {
      ASSERT_NE(file_, INVALID_HANDLE_VALUE);
      ASSERT_TRUE(GetCommProperties(file_, &props));
      EXPECT_EQ(props.dwMaxTxQueue, 0u);
      EXPECT_EQ(props.dwProvSubType, static_cast<DWORD>(PST_RS232));
      EXPECT_NE(props.dwProvCapabilities & (PCF_TOTALTIMEOUTS | PCF_INTTIMEOUTS), 0u);
    } else if (file_ != INVALID_HANDLE_VALUE) {
      // On the NT family the open stands on the poll; the defaults replace the short block.
      EXPECT_FALSE(GetCommProperties(file_, &props));
      EXPECT_TRUE(SetLine(115200));
    }
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    Unplug();
  }
}

TEST_F(BridgePortTest, UnplugWithThePortOpen) {
  PlugBridge();
  OpenPort();
  EXPECT_EQ(Echo("abc"), "abc");
  scheduler().Advance(sim::Milliseconds(120));
  Unplug();
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(file_, "x", 1, &n, nullptr));
}

TEST_F(BridgePortTest, ADeviceGoneDuringOpenFailsTheOpen) {
  UartBridge& b = PlugBridge();
  FaultMatch enable;
  enable.on = FaultMatch::On::Control;
  enable.bRequest = bridge::kEnable;
  b.InjectFault(enable, Fault::Disconnect());
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  scheduler().RunUntilIdle();
}

TEST_F(BridgePortTest, AFailedPropertiesReadLeavesTheDefaultsInForce) {
  UartBridge& b = PlugBridge();
  FaultMatch props;
  props.on = FaultMatch::On::Control;
  props.bRequest = bridge::kProperties;
  props.count = 1;
  b.InjectFault(props, Fault::Stall());
  // On the NT family the open stands on the poll's start.
  OpenPort();
  EXPECT_TRUE(SetLine(57600));
  EXPECT_TRUE(SetLine(9600, 7, EVENPARITY));
}

class ModemStatusMappingTest : public BridgePortTest,
                               public testing::WithParamInterface<std::array<DWORD, 3>> {};

// "AltModemStatus", "EnableMdmStatusHeuristics", and the lines the program sees with CTS and DSR
// set at the peer (the alternative layout reads the device's bits 1 and 3 as CTS and DSR).
TEST_P(ModemStatusMappingTest, TheDevicesByteIsMappedBeforeTheProgramSeesIt) {
  auto [alt, heuristics, expected] = GetParam();
  auto peer = std::make_shared<ScriptedPeer>();
  PlugBridge({}, [alt = alt, heuristics = heuristics](sim::Registry& r, const std::u16string& key) {
    r.SeedDword(key, u"AltModemStatus", alt);
    r.SeedDword(key, u"EnableMdmStatusHeuristics", heuristics);
  }, peer);
  OpenPort();
  peer->SetLines(true, true, false, false);
  DWORD modem = 0;
  ASSERT_TRUE(GetCommModemStatus(file_, &modem));
  EXPECT_EQ(modem & 0xF0, expected);  // the change bits below are the image's
}

INSTANTIATE_TEST_SUITE_P(
    Mappings, ModemStatusMappingTest,
    testing::Values(std::array<DWORD, 3>{0, 0, MS_CTS_ON | MS_DSR_ON},
                    std::array<DWORD, 3>{0, 1, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON},
                    std::array<DWORD, 3>{0, 2, MS_CTS_ON | MS_DSR_ON}));

}  // namespace

namespace {

// A peer at another framing than the port's: with "SendRequestForCommStatus" the errors the
// chip's receiver finds reach the program through ClearCommError; a matched peer's data arrive
// whole and without errors.
struct Mismatch {
  const char* name;
  LineSettings port, peer;
  DWORD errors;  // CE_* bits ClearCommError reports
};

class PeerFramingTest : public BridgePortTest, public testing::WithParamInterface<Mismatch> {};

TEST_P(PeerFramingTest, ErrorsOfAMismatchedPeerReachClearCommError) {
  const Mismatch& m = GetParam();
  auto peer = std::make_shared<ScriptedPeer>();
  UartBridge& b = PlugBridge({}, [](sim::Registry& r, const std::u16string& key) {
    r.SeedDword(key, u"SendRequestForCommStatus", 1);
  }, peer);
  OpenPort();
  ASSERT_TRUE(SetLine(m.port.baud, m.port.data_bits, m.port.parity, m.port.stop_bits));
  b.uart().SetPeerLine(m.peer);
  const std::string data = "framing";
  peer->Send(Bytes(data.begin(), data.end()));
  SetTimeouts(0, 0, 500);
  std::string got(data.size(), '\0');
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(file_, &got[0], static_cast<DWORD>(got.size()), &n, nullptr));
  EXPECT_EQ(n, data.size());
  if (m.errors == 0) {
    EXPECT_EQ(got, data);
  }
  DWORD errors = 0;
  COMSTAT stat{};
  ASSERT_TRUE(ClearCommError(file_, &errors, &stat));
  EXPECT_EQ(errors, m.errors);
  // The chip's errors are cleared by the read.
  ASSERT_TRUE(ClearCommError(file_, &errors, &stat));
  EXPECT_EQ(errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerFramingTest,
    testing::Values(Mismatch{"Matched", {9600, 8, EVENPARITY, 0}, {9600, 8, EVENPARITY, 0}, 0},
                    Mismatch{"RateWithinTolerance", {9600, 8, NOPARITY, 0}, {9900, 8, NOPARITY, 0}, 0},
                    Mismatch{"OtherRate", {19200, 8, NOPARITY, 0}, {9600, 8, NOPARITY, 0}, CE_FRAME},
                    Mismatch{"OtherDataBits", {9600, 8, NOPARITY, 0}, {9600, 7, NOPARITY, 0}, CE_FRAME},
                    Mismatch{"OddAgainstEven", {9600, 8, EVENPARITY, 0}, {9600, 8, ODDPARITY, 0}, CE_RXPARITY},
                    Mismatch{"SpaceParityIntoNone", {9600, 8, NOPARITY, 0}, {9600, 8, SPACEPARITY, 0}, CE_FRAME},
                    Mismatch{"NoParityIntoMark", {9600, 8, MARKPARITY, 0}, {9600, 8, NOPARITY, 0}, 0}),
    [](const testing::TestParamInfo<Mismatch>& info) { return std::string(info.param.name); });

}  // namespace
