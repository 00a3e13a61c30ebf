// ze88mdm on the KLSI-style adapter model: binding by generation, the register fix-up at start,
// the baud resynchronisation at open, the baud table and framing checks, data through the
// loop-back plug at the set rate in 64-byte framed packets, the output lines and the polled
// input lines, unplugging with the port open.
#include <algorithm>

#include "tools/ze88sim/driverset/install.h"

#include "tests/personalities/adapter_port_fixture.h"

namespace {

using namespace sim::usb;
using personalitytest::AdapterPortTest;

class KlsiPortTest : public AdapterPortTest {
 protected:
  // The peer is attached before the adapter is plugged in, so its lines are there from the
  // driver's first request. The local shared_ptr ends with this call, so the returned reference
  // and klsi_ both rest on the one handed to Plug and are good only while that adapter is kept.
  KlsiAdapter& PlugKlsi(KlsiOptions options = {}, personalitytest::DriverValues values = {},
                        std::shared_ptr<UartPeer> peer = nullptr) {
    auto a = std::make_shared<KlsiAdapter>(options);
    klsi_ = a.get();
    if (peer) a->PlugSerial(peer);
    Plug(a, values);
    return *a;
  }
  void OpenPort() {
    file_ = Open();
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  KlsiAdapter* klsi_ = nullptr;
};

TEST_F(KlsiPortTest, EachGenerationBindsAndFixesTheChipRegistersAtStart) {
  for (uint8_t protocol : {1, 2, 3, 4}) {
    SCOPED_TRACE(testing::Message() << "protocol " << int(protocol));
    KlsiOptions o;
    o.protocol = protocol;
    // Protocols 2 and 4 list the interrupt endpoint first and 1 and 3 do not, so the driver has to
    // bind with either endpoint order.
    o.interrupt_endpoint_first = protocol % 2 == 0;
    KlsiAdapter& a = PlugKlsi(o);
    ASSERT_TRUE(started());
    ASSERT_EQ(a.register_writes().size(), 3u);
    EXPECT_EQ(a.register_writes()[0], (std::pair<uint16_t, uint32_t>{0x046A, 0xC024DFFF}));
    // Bit 0x2000 must read back as set in both control registers, whatever other bits the model
    // holds there.
    EXPECT_EQ(a.Register(klsi::kRegControl) & 0x2000u, 0x2000u);
    EXPECT_EQ(a.Register(klsi::kRegControl2) & 0x2000u, 0x2000u);
    OpenPort();
    COMMPROP props{};
    ASSERT_TRUE(GetCommProperties(file_, &props));
    // The generation's limits: only the V3 chip (protocol 4) knows 230400.
    EXPECT_EQ(SetLine(230400), protocol == 4 ? TRUE : FALSE);
    // 300 baud is refused by all four generations. Seven data bits with even parity depend on the
    // protocol: at 9600, protocols 2 and 4 accept them, while 1 and 3 fail the call although the
    // rate itself is allowed.
    EXPECT_FALSE(SetLine(300));
    EXPECT_EQ(SetLine(9600, 7, EVENPARITY), protocol == 2 || protocol == 4 ? TRUE : FALSE);
    CloseHandle(file_);
    // The handle is closed before the unplug and file_ is reset, so no stale handle is carried
    // into the next protocol's pass.
    file_ = INVALID_HANDLE_VALUE;
    Unplug();
  }
}

TEST_F(KlsiPortTest, ARegisterOfAnotherValueStopsTheFixupAndTheDeviceStillStarts) {
  KlsiOptions o;
  // The model starts with a value the driver does not expect. The fix-up must then give up before
  // its first write, so the list stays empty instead of holding the usual three, and the start
  // must succeed all the same.
  o.register_fixup = 0x12345678;
  KlsiAdapter& a = PlugKlsi(o);
  EXPECT_TRUE(started());
  EXPECT_TRUE(a.register_writes().empty());
}

TEST_F(KlsiPortTest, KlsiProtocolOtherThanOneInTheRegistryLeavesTheAdapterUnbound) {
  // The value is seeded through the callback given to Plug, so it is in the driver's key when the
  // device is started.
  PlugKlsi({}, [](sim::Registry& r, const std::u16string& key) { r.SeedDword(key, u"KlsiProtocol", 2); });
  EXPECT_FALSE(started());
}

TEST_F(KlsiPortTest, OpenResynchronisesTheRateThroughAnotherOneAndRaisesDtr) {
  KlsiOptions o;
  o.protocol = 2;
  auto peer = std::make_shared<ScriptedPeer>();
  PlugKlsi(o, {}, peer);
  OpenPort();
  const auto& c = klsi_->configurations_received();
  // This has to stop the test when it fails: with fewer than two configurations, size() - 2 below
  // would wrap around and index far outside the list.
  ASSERT_GE(c.size(), 2u);
  // The port starts at 1200, which opens as 9600: first 19200 (index 4), then 9600 (index 6).
  EXPECT_EQ(c[c.size() - 2][1], 4);
  EXPECT_EQ(c[c.size() - 1][1], 6);
  DCB dcb{};
  ASSERT_TRUE(GetCommState(file_, &dcb));
  EXPECT_EQ(dcb.BaudRate, 9600u);
  // DTR is already up here with no call from the program, so the open itself raised it. RTS is
  // checked only after SETRTS.
  EXPECT_TRUE(peer->dtr());
  ASSERT_TRUE(EscapeCommFunction(file_, SETRTS));
  EXPECT_TRUE(peer->rts());
  ASSERT_TRUE(EscapeCommFunction(file_, CLRDTR));
  EXPECT_FALSE(peer->dtr());
  ASSERT_TRUE(SetLine(115200));
  // Byte 1 of a configuration is the index into the baud table, which runs from fast to slow: 0 is
  // 115200, 4 is 19200 and 6 is 9600.
  EXPECT_EQ(klsi_->baud_index(), 0);
}

TEST_F(KlsiPortTest, DataGoThroughTheLoopbackInFramedPacketsWithNothingLostOrInvented) {
  PlugKlsi();
  OpenPort();
  ASSERT_TRUE(SetLine(115200));
  // The sizes sit around the 62 data bytes a 64-byte packet can hold: 62 fills one, 63 spills a
  // single byte into a second, 124 fills two, 130 is 62 + 62 + 6, and 4000 is 64 full packets and
  // 32 bytes.
  for (size_t size : {1u, 61u, 62u, 63u, 124u, 130u, 500u, 4000u}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    // The letters repeat every 26 bytes, and 62 is not a multiple of 26, so a full packet lost,
    // doubled or out of place changes the text. The size shifts the first letter: 1 starts at 'B',
    // 61 at 'J'.
    for (size_t i = 0; i < size; i++) data[i] = static_cast<char>('A' + (i * 7 + size) % 26);
    EXPECT_EQ(Echo(data, 5000), data);
  }
  EXPECT_EQ(klsi_->malformed_packets(), 0);
}

TEST_F(KlsiPortTest, BytesLeaveAtTheSetRate) {
  auto peer = std::make_shared<ScriptedPeer>();
  PlugKlsi({}, {}, peer);
  OpenPort();
  for (DWORD baud : {9600u, 57600u}) {
    SCOPED_TRACE(baud);
    ASSERT_TRUE(SetLine(baud));
    // Arrival times of the previous rate must go, or the span measured below would cover both
    // passes.
    peer->ClearReceived();
    std::string data(960, 'x');
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(file_, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    // 960 characters of 10 bits take 1 s at 9600 and about 0.17 s at 57600, so 2 s of virtual time
    // is enough for both.
    scheduler().Advance(sim::Milliseconds(2000));
    ASSERT_EQ(peer->received().size(), data.size());
    const auto& at = peer->received_at();
    // Times count units of 100 ns. The 960 arrivals enclose 959 gaps, hence size() - 1 in the next
    // step; at 9600 the result must fall between 9408 and 9792.
    double seconds = static_cast<double>(at.back() - at.front()) / 1e7;
    double chars_per_second = static_cast<double>(at.size() - 1) / seconds;
    // 10 bit times per character at 8N1.
    EXPECT_NEAR(chars_per_second * 10, baud, baud * 0.02);
  }
}

TEST_F(KlsiPortTest, InputLinesArePolledAndRaiseTheirEvents) {
  auto peer = std::make_shared<ScriptedPeer>();
  PlugKlsi({}, {}, peer);
  file_ = Open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  EXPECT_EQ(EventsWhile(EV_CTS | EV_DSR, [&] { peer->SetLines(true, true, false, false); }),
            static_cast<DWORD>(EV_CTS | EV_DSR));
  DWORD modem = 0;
  ASSERT_TRUE(GetCommModemStatus(file_, &modem));
  EXPECT_EQ(modem, static_cast<DWORD>(MS_CTS_ON | MS_DSR_ON));
  // CTS drops here while only EV_RLSD is waited for, so no event may be reported. The next call
  // keeps the other lines as they are and raises the fourth, which alone must give EV_RLSD.
  EXPECT_EQ(EventsWhile(EV_RLSD, [&] { peer->SetLines(false, true, false, false); }), 0u);
  EXPECT_EQ(EventsWhile(EV_RLSD, [&] { peer->SetLines(false, true, false, true); }), static_cast<DWORD>(EV_RLSD));
}

TEST_F(KlsiPortTest, ImmediateCharacterGoesOutAsItsOwnPacket) {
  PlugKlsi();
  OpenPort();
  SetTimeouts(0, 0, 500);
  ASSERT_TRUE(TransmitCommChar(file_, 'Z'));
  char c = 0;
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(file_, &c, 1, &n, nullptr));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(c, 'Z');
}

// A stalled immediate character fails the program's call and resets the OUT pipe, so the
// port's later writes still go out.
TEST_F(KlsiPortTest, AStalledImmediateCharacterLeavesThePipeWorking) {
  PlugKlsi();
  OpenPort();
  SetTimeouts(0, 0, 500);
  FaultMatch out;
  out.on = FaultMatch::On::Out;
  out.endpoint = klsi::kBulkOut;
  // Only one OUT transfer is stalled, so the echo below meets a working endpoint if the driver has
  // reset its pipe.
  out.count = 1;
  klsi_->InjectFault(out, Fault::Stall());
  EXPECT_FALSE(TransmitCommChar(file_, 'x'));
  scheduler().RunUntilIdle();
  EXPECT_EQ(Echo("ok"), "ok");
}

TEST_F(KlsiPortTest, UnplugWithThePortOpenEndsThePollAndFreesEverything) {
  PlugKlsi();
  OpenPort();
  ASSERT_TRUE(SetLine(38400));
  EXPECT_EQ(Echo("hello"), "hello");
  scheduler().Advance(sim::Milliseconds(120));
  Unplug();
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(file_, "x", 1, &n, nullptr));
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  // The close comes first because an open file holds back the final removal; this run lets that
  // removal finish.
  scheduler().RunUntilIdle();
}

// Line-status requests (0x02, device to host, vendor interface) the adapter has seen.
size_t LineStatusRequests(const KlsiAdapter& a) { return a.Requests(0xC1, klsi::kLineStatus).size(); }

TEST_F(KlsiPortTest, AFailedOpenLeavesNoPollRunningAndTheNextOpenWorks) {
  KlsiAdapter& a = PlugKlsi();
  FaultMatch configure;
  configure.on = FaultMatch::On::Control;
  configure.bRequest = klsi::kConfigure;
  // The fault has no count and stays until RemoveFault. The open sends a configuration to
  // resynchronise the rate, so it fails on the stall.
  int fault = a.InjectFault(configure, Fault::Stall());
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  size_t polls = LineStatusRequests(a);
  scheduler().Advance(sim::Milliseconds(300));
  EXPECT_EQ(LineStatusRequests(a), polls);
  a.RemoveFault(fault);
  OpenPort();
  scheduler().Advance(sim::Milliseconds(300));
  // At least four more requests in 300 ms show that the poll runs again. The same 300 ms after the
  // failed open had to add none.
  EXPECT_GE(LineStatusRequests(a), polls + 4);
  EXPECT_EQ(Echo("again"), "again");
}

TEST_F(KlsiPortTest, AnEmptyLineStatusAnswerFailsTheRequestAndEndsThePoll) {
  KlsiAdapter& a = PlugKlsi();
  OpenPort();
  FaultMatch status;
  status.on = FaultMatch::On::Control;
  status.bRequest = klsi::kLineStatus;
  a.InjectFault(status, Fault::ShortBy(0));
  DWORD modem = 0;
  EXPECT_FALSE(GetCommModemStatus(file_, &modem));
  // The poll gets 200 ms to meet the bad answer and end; only then is the count taken that must
  // stand still for another 300 ms.
  scheduler().Advance(sim::Milliseconds(200));
  size_t polls = LineStatusRequests(a);
  scheduler().Advance(sim::Milliseconds(300));
  EXPECT_EQ(LineStatusRequests(a), polls);
}

TEST_F(KlsiPortTest, AShortRegisterAnswerWritesNothingBack) {
  auto a = std::make_shared<KlsiAdapter>();
  FaultMatch read;
  read.on = FaultMatch::On::Control;
  read.bmRequestType = 0xC1;
  read.bRequest = klsi::kRegister;
  // The driver reads the register while it starts, so the fault must be in place before Plug.
  // PlugKlsi creates and plugs in one call, which is why this test does both by hand. Request type
  // 0xC1 matches reads only, so a write would still be recorded.
  a->InjectFault(read, Fault::ShortBy(2));
  klsi_ = a.get();
  Plug(a);
  EXPECT_TRUE(started());
  EXPECT_TRUE(a->register_writes().empty());
}

// The driver set's own install table loads ze88mdm on both adapters.
class InstalledSetTest : public SimTest {};

TEST_F(InstalledSetTest, TheDriverSetsInstallTableLoadsTheModemDriverOnBothAdapters) {
  machine().Get<sim::win32::System>();
  auto& pnp = machine().Get<sim::PnpManager>();
  driverset::InstallDriverSet(pnp);
  auto& usb = machine().Get<sim::usb::Bus>();
  std::shared_ptr<SerialAdapter> adapters[] = {std::make_shared<KlsiAdapter>(), std::make_shared<UartBridge>()};
  for (auto& a : adapters) {
    Port& port = usb.Plug(a, Speed::Full);
    scheduler().RunUntilIdle();
    sim::Devnode* node = usb.DevnodeOf(port);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->state, sim::DevnodeState::kStarted);
    EXPECT_EQ(node->service, u"ze88mdm");
    usb.Unplug(port);
    scheduler().RunUntilIdle();
  }
}

}  // namespace
