// The handset's COM ports on its children through system sleep and composite selective suspend:
// the modem driver on the modem child and the two diagnostic drivers on theirs, programs holding
// the ports open.
#include <windows.h>

#include "platform/win32/sim/system.h"
#include "tests/ze88bus/bus_fixture.h"

namespace bustest {
namespace {

using sim::usb::Bytes;
namespace hs = sim::usb::handset;

struct PortOf {
  const char16_t* device_id;  // the child the port is made for
  uint8_t out, in;
  bool echoes;  // the handset's firmware sends back what the port writes
};
constexpr PortOf kModem = {u"USB\\Vid_2e88&Pid_0a01&Mi_00", hs::kModemOut, hs::kModemIn, false};
constexpr PortOf kDiagPort = {u"USB\\Vid_2e88&Pid_0a01&Mi_04", hs::kDiagOut, hs::kDiagIn, true};
constexpr PortOf kHspPort = {u"USB\\Vid_2e88&Pid_0a01&Mi_05", hs::kHspOut, hs::kHspIn, true};
constexpr const char16_t* kMcpcChild = u"USB\\Vid_2e88&Pid_0a01&Mi_02&Link_00&Mode_01";
constexpr PortOf kMcpcPort = {kMcpcChild, hs::kMcpcOut, hs::kMcpcIn, false};

// The MCPC requests (vendor, to the MCPC interface) the handset has seen, as "bRequest/wValue".
std::vector<std::string> McpcRequests(const sim::usb::Handset& handset) {
  std::vector<std::string> out;
  for (const sim::usb::LogEntry& e : handset.Requests(0x41))
    if (e.setup.wIndex == hs::kMcpcComm) out.push_back(std::to_string(e.setup.bRequest) + "/" + std::to_string(e.setup.wValue));
  return out;
}

// The driver set as installed: ze88bus on the handset, ze88mdm, ze88diag and ze88hsp on its
// children, each port named by the COM name arbiter.
class PortPowerTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    machine().Get<sim::win32::System>();
  }
  void TearDown() override {
    CloseAll();
    BusTest::TearDown();
  }
  void CloseAll() {
    for (HANDLE h : open_)
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    open_.clear();
    scheduler().RunUntilIdle();
  }
  Plugged& PlugHandset() {
    Plugged& p = Plug("handset");
    EXPECT_TRUE(Started(p));
    for (sim::Devnode* c : Children(p)) EXPECT_EQ(c->state, sim::DevnodeState::kStarted) << pnp().Dump();
    return p;
  }
  // Selective suspend configured on the bus device and, as its power settings would, on every
  // function driver of the children, each child restarted to take it.
  Plugged& PlugHandsetWithSuspend() {
    driver_values = {DriverKeyValue::Dword(u"", u"EnableSelectiveSuspend", 1),
                     DriverKeyValue::Dword(u"", u"SSIdleDetectionInterval", 5000),
                     DriverKeyValue::Dword(u"", u"AllowRemoteWakeup", 1)};
    Plugged& p = PlugHandset();
    for (sim::Devnode* c : Children(p)) {
      std::u16string key = c->DriverKeyPath();
      reg().SeedDword(key, u"EnableSelectiveSuspend", 1);
      reg().SeedDword(key, u"SSIdleDetectionInterval", 5000);
      reg().SeedDword(key, u"EnableSelectiveSuspendHeuristics", 1);
      EXPECT_EQ(pnp().Disable(c), STATUS_SUCCESS);
      EXPECT_EQ(pnp().Enable(c), STATUS_SUCCESS);
    }
    return p;
  }
  // A program opens the child's port by the name its device key was given.
  HANDLE Open(const Plugged& p, const PortOf& port) {
    sim::Devnode* child = ChildWithId(p, port.device_id);
    EXPECT_NE(child, nullptr);
    if (child == nullptr) return INVALID_HANDLE_VALUE;
    auto name = reg().Get(child->HardwareKeyPath(), u"PortName");
    EXPECT_TRUE(name.has_value());
    std::string path = "\\\\.\\";
    if (name)
      for (size_t i = 0; i + 1 < name->data.size(); i += 2)
        if (name->data[i] != 0) path.push_back(static_cast<char>(name->data[i]));
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path << " " << GetLastError();
    open_.push_back(h);
    return h;
  }
  // Lets the interrupt and bulk pipes' polling run.
  void Settle() {
    scheduler().Advance(sim::Milliseconds(100));
    scheduler().RunUntilIdle();
  }
  // The port moves data both ways: what a program writes reaches the handset's OUT endpoint,
  // and what the handset sends on its IN endpoint (its echo, or an answer) a program reads.
  void ExpectMovesData(Plugged& p, HANDLE file, const PortOf& port, const std::string& tag) {
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(file, tag.data(), static_cast<DWORD>(tag.size()), &n, nullptr));
    scheduler().RunUntilIdle();
    EXPECT_EQ(n, tag.size());
    const Bytes& out = p.handset->received(port.out);
    ASSERT_GE(out.size(), tag.size());
    EXPECT_EQ(std::string(out.end() - static_cast<long>(tag.size()), out.end()), tag);
    std::string expected = port.echoes ? tag : std::string(tag.rbegin(), tag.rend());
    if (!port.echoes) p.handset->SendData(port.in, Bytes(expected.begin(), expected.end()));
    Settle();
    COMMTIMEOUTS t = {MAXDWORD, 0, 50, 0, 0};
    SetCommTimeouts(file, &t);
    std::string back(tag.size(), '\0');
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(file, back.data(), static_cast<DWORD>(back.size()), &got, nullptr));
    back.resize(got);
    EXPECT_EQ(back, expected);
  }
  std::vector<HANDLE> open_;
};

// A system sleep and wake with the modem port and both diagnostic ports open: the three ports
// move data afterwards as before.
TEST_F(PortPowerTest, SystemSleepWithTheThreePortsOpenLeavesThemWorking) {
  Plugged& p = PlugHandset();
  p.handset->SetDataMode(true);
  HANDLE modem = Open(p, kModem), diag = Open(p, kDiagPort), hsp = Open(p, kHspPort);
  ExpectMovesData(p, modem, kModem, "m0");
  ExpectMovesData(p, diag, kDiagPort, "d0");
  ExpectMovesData(p, hsp, kHspPort, "h0");
  for (SYSTEM_POWER_STATE s : {PowerSystemSleeping1, PowerSystemSleeping3}) {
    SCOPED_TRACE(s);
    ASSERT_EQ(power().Sleep(s), STATUS_SUCCESS);
    scheduler().RunUntilIdle();
    ASSERT_EQ(power().Wake(), STATUS_SUCCESS);
    scheduler().RunUntilIdle();
    ExpectMovesData(p, modem, kModem, "mod");
    ExpectMovesData(p, diag, kDiagPort, "diag");
    ExpectMovesData(p, hsp, kHspPort, "hsp!");
  }
}

// The MCPC modem port's link: activated (0x62) when its driver starts; with the port open a system
// sleep releases it (0x63) and the wake activates it again and selects the function's mode
// (0x60). With "DelaySetLinkUntilOpen" the start leaves the link alone.
TEST_F(PortPowerTest, TheMcpcPortsLinkFollowsStartAndSystemSleep) {
  Plugged& p = PlugHandset();
  EXPECT_EQ(McpcRequests(*p.handset), (std::vector<std::string>{"98/0"}));
  HANDLE mcpc = Open(p, kMcpcPort);
  ASSERT_NE(mcpc, INVALID_HANDLE_VALUE);
  ASSERT_EQ(power().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  scheduler().RunUntilIdle();
  ASSERT_EQ(power().Wake(), STATUS_SUCCESS);
  scheduler().RunUntilIdle();
  EXPECT_EQ(McpcRequests(*p.handset), (std::vector<std::string>{"98/0", "99/0", "98/0", "96/0"}));
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(mcpc, "AT\r", 3, &n, nullptr));
  EXPECT_EQ(n, 3u);
  CloseAll();

  sim::Devnode* child = ChildWithId(p, kMcpcChild);
  ASSERT_NE(child, nullptr);
  reg().SeedDword(child->DriverKeyPath(), u"DelaySetLinkUntilOpen", 1);
  size_t before = McpcRequests(*p.handset).size();
  EXPECT_EQ(pnp().Disable(child), STATUS_SUCCESS);
  EXPECT_EQ(pnp().Enable(child), STATUS_SUCCESS);
  scheduler().RunUntilIdle();
  EXPECT_EQ(McpcRequests(*p.handset).size(), before);
  Unplug(p);
  ExpectNothingLeft();
}

// With a child per mode, ze88mdm drives each mode child of the MCPC interface as a port of its
// own: the children share the interface, and a child configuring it while another's transfers
// run on it is answered from the bus's selection. The mode lock keeps the children's start-time
// link activation from the handset, since no child owns the mode yet.
TEST_F(PortPowerTest, EachModeChildIsAPortOfItsOwn) {
  driver_values = {DriverKeyValue::Dword(u"", u"EnableChildPerTAMode", 1)};
  Plugged& p = PlugHandset();
  int modes = 0;
  for (sim::Devnode* c : Children(p)) {
    if (c->instance_path.find(u"&Mode_") == std::u16string::npos) continue;
    ++modes;
    EXPECT_EQ(c->service, u"ze88mdm") << pnp().Dump();
    std::u16string id = c->instance_path.substr(0, c->instance_path.rfind(u'\\'));
    PortOf port = {id.c_str(), hs::kMcpcOut, hs::kMcpcIn, false};
    HANDLE h = Open(p, port);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "AT\r", 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
  }
  EXPECT_EQ(modes, 3);
  EXPECT_EQ(McpcRequests(*p.handset), std::vector<std::string>{});
  CloseAll();
  Unplug(p);
  ExpectNothingLeft();
}

// A call is up (DTR raised, the handset reports carrier) on the open modem port through a system
// sleep and wake: DTR and carrier stay, and the port moves data.
TEST_F(PortPowerTest, SystemSleepWithACallUpKeepsTheLine) {
  Plugged& p = PlugHandset();
  HANDLE modem = Open(p, kModem);
  ASSERT_TRUE(EscapeCommFunction(modem, SETDTR));
  p.handset->SetSerialState(0x03);
  Settle();
  DWORD status = 0;
  ASSERT_TRUE(GetCommModemStatus(modem, &status));
  EXPECT_NE(status & MS_RLSD_ON, 0u);
  ASSERT_EQ(power().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  scheduler().RunUntilIdle();
  ASSERT_EQ(power().Wake(), STATUS_SUCCESS);
  scheduler().RunUntilIdle();
  p.handset->SetDataMode(true);
  EXPECT_TRUE(p.handset->dtr());
  ASSERT_TRUE(GetCommModemStatus(modem, &status));
  EXPECT_NE(status & MS_RLSD_ON, 0u);
  ExpectMovesData(p, modem, kModem, "call");
}

// Selective suspend with the modem port open, idle and with a call up: every function driver on
// the children idles, the handset suspends as a whole, and a program's write on the modem port
// brings it back with DTR and carrier kept; the diagnostic ports work afterwards too.
TEST_F(PortPowerTest, SelectiveSuspendWithTheModemPortOpenAndACallUp) {
  for (bool call_up : {false, true}) {
    SCOPED_TRACE(call_up ? "call up" : "port open");
    Plugged& p = PlugHandsetWithSuspend();
    HANDLE modem = Open(p, kModem);
    if (call_up) {
      ASSERT_TRUE(EscapeCommFunction(modem, SETDTR));
      p.handset->SetSerialState(0x03);
    }
    Settle();
    for (int i = 0; i < 8 && !p.handset->suspended(); ++i) {
      scheduler().Advance(sim::Milliseconds(5000));
      scheduler().RunUntilIdle();
    }
    ASSERT_TRUE(p.handset->suspended());
    p.handset->SetDataMode(true);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(modem, "up", 2, &n, nullptr));
    scheduler().RunUntilIdle();
    EXPECT_FALSE(p.handset->suspended());
    const Bytes& out = p.handset->received(hs::kModemOut);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(std::string(out.end() - 2, out.end()), "up");
    if (call_up) {
      EXPECT_TRUE(p.handset->dtr());
      DWORD status = 0;
      ASSERT_TRUE(GetCommModemStatus(modem, &status));
      EXPECT_NE(status & MS_RLSD_ON, 0u);
    }
    ExpectMovesData(p, modem, kModem, "again");
    ExpectMovesData(p, Open(p, kDiagPort), kDiagPort, "diag");
    CloseAll();
    Unplug(p);
    ExpectNothingLeft();
  }
}

}  // namespace
}  // namespace bustest
