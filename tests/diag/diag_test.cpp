// The diagnostic drivers on the simulated handset: the PnP manager loads ze88diag or ze88hsp
// for a handset (one build at a time, until the bus driver gives each channel a device of its
// own), the build binds the MDLM channel that carries its GUID, and a program talks to the
// handset's echo firmware through the COM port.
#include <windows.h>
#include <ntddser.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "devices/handset/handset.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/registry.h"
#include "platform/usb/bus.h"
#include "platform/win32/sim/system.h"
#include "tests/support/sim_test.h"
#include "ze88diag/ze88diag.h"

namespace {

using sim::usb::Bytes;
namespace hs = sim::usb::handset;

// Runs two serial drivers against a simulated USB handset and checks which channel each binds, how
// it answers serial requests and what an unplug does to a pending read. Plug installs a service,
// attaches the handset and runs the scheduler until idle; a test then opens COM7 with Win32 calls
// and compares the results with the handset's own log of bytes and requests. Descriptor edits are
// made before the handset is attached, so enumeration already sees them. The fixture holds the
// handset, port, device node and file handle, and TearDown releases whatever the test left open or
// connected.
class DiagTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    machine().Get<sim::win32::System>();
    // Both drivers are registered up front; the service name passed to Plug decides which of them
    // serves the handset.
    pnp().RegisterDriver(u"ze88diag", ZE88DIAG_DriverEntry);
    pnp().RegisterDriver(u"ze88hsp", ZE88HSP_DriverEntry);
  }
  void TearDown() override {
    // The handle goes before the device, so an ordinary test ends with a close on a live port. The
    // unplug test does it the other way round and leaves file_ invalid and the port disconnected,
    // which makes both steps here no-ops.
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    if (port_ != nullptr && port_->connected()) Unplug();
    SimTest::TearDown();
  }
  sim::PnpManager& pnp() { return machine().Get<sim::PnpManager>(); }
  sim::usb::Bus& usb() { return machine().Get<sim::usb::Bus>(); }
  sim::Registry& reg() { return machine().Get<sim::Registry>(); }

  // Plugs the handset (its configuration replaced by `edit` when given) with `service` installed
  // for it; the port is named COM7.
  sim::Devnode* Plug(const std::u16string& service, void (*edit)(Bytes&) = nullptr) {
    handset_ = std::make_shared<sim::usb::Handset>();
    if (edit != nullptr) {
      // The edit works on a copy, which takes effect only through SetConfiguration, and that has
      // to happen before the handset is attached below.
      Bytes config = handset_->configurations()[0];
      edit(config);
      handset_->SetConfiguration(0, config);
    }
    // Installing comes before attaching, so the service and its PortName value are already there
    // when the device is enumerated. The name must match the path used in Open and in the tests
    // that call CreateFileA themselves.
    pnp().Install({u"USB\\VID_2E88&PID_0A01", service, sim::kClassGuidPorts, u"Ports",
                   [this](const std::u16string&, const std::u16string& hardware_key) {
                     reg().SeedString(hardware_key, u"PortName", u"COM7");
                   }});
    port_ = &usb().Plug(handset_, sim::usb::Speed::Full);
    devnode_ = usb().DevnodeOf(*port_);
    // Attaching only starts the work; running to idle lets driver load and start finish, so
    // callers can test started() or open the port at once.
    scheduler().RunUntilIdle();
    return devnode_;
  }
  void Unplug() {
    usb().Unplug(*port_);
    scheduler().RunUntilIdle();
  }
  HANDLE Open() {
    // This handle is synchronous. Tests that need a request to stay pending while they issue
    // another open the port themselves with FILE_FLAG_OVERLAPPED.
    return CreateFileA("\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  // Writes `text` and reads as many bytes back, with a 500 ms read time-out.
  std::string Echo(HANDLE file, const std::string& text) {
    // Only the constant read time-out is set: 500 ms for the whole read, whatever its length. A
    // missing or partial echo therefore gives a successful ReadFile with a smaller count, and the
    // resize below returns a short string that fails the caller's comparison instead of hanging
    // the test.
    COMMTIMEOUTS t = {0, 0, 500, 0, 0};
    EXPECT_TRUE(SetCommTimeouts(file, &t));
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(file, text.data(), (DWORD)text.size(), &n, nullptr));
    EXPECT_EQ(n, text.size());
    std::string back(text.size(), '\0');
    n = 0;
    EXPECT_TRUE(ReadFile(file, back.data(), (DWORD)back.size(), &n, nullptr));
    back.resize(n);
    return back;
  }
  bool started() const { return devnode_ != nullptr && devnode_->state == sim::DevnodeState::kStarted; }

  std::shared_ptr<sim::usb::Handset> handset_;
  sim::usb::Port* port_ = nullptr;
  sim::Devnode* devnode_ = nullptr;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

size_t Find(const Bytes& b, const uint8_t* what, size_t n) {
  auto it = std::search(b.begin(), b.end(), what, what + n);
  return it == b.end() ? std::string::npos : (size_t)(it - b.begin());
}

// Descriptor sets: the handset's own, with the two channels' GUIDs swapped, with only the
// diagnostic channel (the other MDLM descriptor naming a GUID of no build), and with the
// diagnostic channel's MDLM descriptor cut short of its GUID's last byte.
void SwapGuids(Bytes& c) {
  // Both offsets are taken before either GUID is overwritten; once the first copy is made, the
  // bytes to search for would occur twice.
  size_t d = Find(c, sim::usb::kDiagMdlmGuid, 16), h = Find(c, sim::usb::kHspMdlmGuid, 16);
  // A failed ASSERT returns from this helper only, not from the test, which is also why the edit
  // functions return void.
  ASSERT_NE(d, std::string::npos);
  ASSERT_NE(h, std::string::npos);
  std::copy(sim::usb::kHspMdlmGuid, sim::usb::kHspMdlmGuid + 16, c.begin() + d);
  std::copy(sim::usb::kDiagMdlmGuid, sim::usb::kDiagMdlmGuid + 16, c.begin() + h);
}
void DiagChannelOnly(Bytes& c) {
  size_t h = Find(c, sim::usb::kHspMdlmGuid, 16);
  ASSERT_NE(h, std::string::npos);
  // Flipping the last byte keeps every length intact, so the descriptor stays well formed and
  // differs from the known GUID in that byte alone.
  c[h + 15] ^= 0xFF;
}
void ShortDiagMdlm(Bytes& c) {
  size_t d = Find(c, sim::usb::kDiagMdlmGuid, 16);
  ASSERT_NE(d, std::string::npos);
  // The GUID follows five bytes of descriptor header: length, type, subtype and a two-byte
  // version. With the 16 GUID bytes that makes the 21 checked next.
  size_t start = d - 5;
  ASSERT_EQ(c[start], 21);
  // Offset 20 is the GUID's last byte. The descriptor's own length drops to 20 to match, so a
  // parser still finds the next descriptor where it expects it.
  c.erase(c.begin() + (long)(start + 20));
  c[start] = 20;
  // The configuration's total length is little-endian in bytes 2 and 3 and must shrink with the
  // erased byte. Going through 16 bits handles the borrow: 0x0100 becomes 0x00FF, changing both
  // bytes.
  uint16_t total = (uint16_t)(c[2] | (c[3] << 8));
  total--;
  c[2] = (uint8_t)total;
  c[3] = (uint8_t)(total >> 8);
}

struct BindCase {
  const char* name;
  const char16_t* service;
  void (*edit)(Bytes&);
  int channel_out;  // the OUT endpoint the echo must travel through, 0: the build does not bind
};

class DiagBindTest : public DiagTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(DiagBindTest, EachBuildTakesOnlyTheChannelWithItsGuid) {
  const BindCase& c = GetParam();
  Plug(c.service, c.edit);
  ASSERT_NE(devnode_, nullptr);
  file_ = Open();
  // When no channel matches, the open itself must fail, and neither channel may have received
  // anything during the attempt.
  if (c.channel_out == 0) {
    EXPECT_EQ(file_, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(handset_->received(hs::kDiagOut).empty());
    EXPECT_TRUE(handset_->received(hs::kHspOut).empty());
    return;
  }
  ASSERT_TRUE(started()) << (int)devnode_->state << " problem " << devnode_->problem << " status " << std::hex << devnode_->problem_status;
  ASSERT_NE(file_, INVALID_HANDLE_VALUE) << GetLastError();
  std::string request = "\x7E\x01diagnostic request\x7E";
  EXPECT_EQ(Echo(file_, request), request);
  // The echo alone would not show which channel carried it, so the handset's log must hold the
  // request on the expected endpoint and nothing on the other two.
  uint8_t other = c.channel_out == hs::kDiagOut ? hs::kHspOut : hs::kDiagOut;
  EXPECT_EQ(handset_->received((uint8_t)c.channel_out), Bytes(request.begin(), request.end()));
  EXPECT_TRUE(handset_->received(other).empty());
  EXPECT_TRUE(handset_->received(hs::kModemOut).empty());
}

// The swapped sets show that a driver follows the GUID and not the position: ze88diag then talks
// through kHspOut. The short-descriptor pair shows that a truncated GUID is no match, yet does not
// keep ze88hsp from its own intact channel.
INSTANTIATE_TEST_SUITE_P(
    Sets, DiagBindTest,
    ::testing::Values(BindCase{"DiagOnHandset", u"ze88diag", nullptr, hs::kDiagOut},
                      BindCase{"HspOnHandset", u"ze88hsp", nullptr, hs::kHspOut},
                      BindCase{"DiagOnSwapped", u"ze88diag", SwapGuids, hs::kHspOut},
                      BindCase{"HspOnSwapped", u"ze88hsp", SwapGuids, hs::kDiagOut},
                      BindCase{"DiagOnDiagOnly", u"ze88diag", DiagChannelOnly, hs::kDiagOut},
                      BindCase{"HspOnDiagOnly", u"ze88hsp", DiagChannelOnly, 0},
                      BindCase{"DiagOnShortMdlm", u"ze88diag", ShortDiagMdlm, 0},
                      BindCase{"HspBesideShortMdlm", u"ze88hsp", ShortDiagMdlm, hs::kHspOut}),
    [](const ::testing::TestParamInfo<BindCase>& info) { return std::string(info.param.name); });

TEST_F(DiagTest, TheVirtualLineChecksSettingsAgainstItsPropertiesAndSendsNothing) {
  Plug(u"ze88diag");
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  // Enumeration and open may have produced requests of their own; clearing the log here makes the
  // empty checks at the end cover only the calls below.
  handset_->ClearLog();
  DCB dcb = {};
  dcb.DCBlength = sizeof(dcb);
  ASSERT_TRUE(GetCommState(file_, &dcb));
  dcb.BaudRate = 230400;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  EXPECT_TRUE(SetCommState(file_, &dcb));
  DCB now = {};
  now.DCBlength = sizeof(now);
  ASSERT_TRUE(GetCommState(file_, &now));
  EXPECT_EQ(now.BaudRate, 230400u);
  EXPECT_EQ(now.ByteSize, 7);
  EXPECT_EQ(now.Parity, EVENPARITY);
  EXPECT_EQ(now.StopBits, TWOSTOPBITS);

  DWORD n = 0;
  ULONG rate = 0;
  EXPECT_FALSE(DeviceIoControl(file_, IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof(rate), nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // Three bytes cannot hold the ULONG rate, so this call must fail on its length.
  UCHAR shortRate[3] = {1, 2, 3};
  EXPECT_FALSE(DeviceIoControl(file_, IOCTL_SERIAL_SET_BAUD_RATE, shortRate, 3, nullptr, 0, &n, nullptr));
  // Each rejected row has a single value out of range: word length 16, stop code 3, parity code 5,
  // word length 4. A failure thus points at one check.
  struct LineCase { UCHAR stop, parity, word; bool ok; } lines[] = {
      {0, 0, 8, true}, {1, 4, 5, true}, {0, 0, 16, false}, {3, 0, 8, false}, {0, 5, 8, false}, {0, 0, 4, false}};
  for (const LineCase& l : lines) {
    SERIAL_LINE_CONTROL lc = {l.stop, l.parity, l.word};
    EXPECT_EQ(DeviceIoControl(file_, IOCTL_SERIAL_SET_LINE_CONTROL, &lc, sizeof(lc), nullptr, 0, &n, nullptr) != 0,
              l.ok)
        << int(l.stop) << " " << int(l.parity) << " " << int(l.word);
  }

  // CTS and DSR always on; DTR and RTS as set.
  EXPECT_TRUE(EscapeCommFunction(file_, SETDTR));
  EXPECT_TRUE(EscapeCommFunction(file_, SETRTS));
  DWORD modem = 0;
  ASSERT_TRUE(GetCommModemStatus(file_, &modem));
  EXPECT_EQ(modem & (MS_CTS_ON | MS_DSR_ON), (DWORD)(MS_CTS_ON | MS_DSR_ON));

  UCHAR props[100] = {};
  // 63 bytes is one short of the 64-byte structure and must fail; the 100-byte buffer then
  // succeeds but still reports 64 bytes written.
  EXPECT_FALSE(DeviceIoControl(file_, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, props, 63, &n, nullptr));
  ASSERT_TRUE(DeviceIoControl(file_, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, props, sizeof(props), &n, nullptr));
  EXPECT_EQ(n, 64u);
  SERIAL_COMMPROP p;
  std::memcpy(&p, props, 64);
  EXPECT_EQ(p.PacketLength, 100);
  EXPECT_EQ(p.PacketVersion, 2);
  EXPECT_EQ(p.MaxBaud, 0x10000000u);
  EXPECT_EQ(p.SettableBaud, 0x1007FFFFu);
  EXPECT_EQ(p.SettableData, 0x000F);
  EXPECT_EQ(p.SettableStopParity, 0x1F07);
  EXPECT_EQ(p.ProvChar[0], u'P');

  // None of this reached the handset.
  EXPECT_TRUE(handset_->Requests(0x21).empty());
  EXPECT_TRUE(handset_->Requests(0x41).empty());
  EXPECT_TRUE(handset_->Requests(0x40).empty());
}

TEST_F(DiagTest, ModemStatusRaisesCtsAndDsrOnceThenStaysOn) {
  Plug(u"ze88diag");
  // Overlapped mode is needed because the event wait has to stay pending while the status request
  // runs on the same handle.
  file_ = CreateFileA("\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                      nullptr);
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(EscapeCommFunction(file_, SETDTR));
  EXPECT_TRUE(EscapeCommFunction(file_, SETRTS));
  ASSERT_TRUE(SetCommMask(file_, EV_CTS | EV_DSR));
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD events = 0, n = 0;
  EXPECT_FALSE(WaitCommEvent(file_, &events, &ov));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  ULONG status = 0;
  OVERLAPPED io = {};
  io.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The return value is ignored since the request may finish at once or pend; the waiting
  // GetOverlappedResult covers both. The status 0x33 is DTR 0x01, RTS 0x02, CTS 0x10 and DSR 0x20,
  // so it depends on the two EscapeCommFunction calls above.
  DeviceIoControl(file_, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof(status), &n, &io);
  ASSERT_TRUE(GetOverlappedResult(file_, &io, &n, TRUE));
  EXPECT_EQ(status, 0x33u);
  ASSERT_TRUE(GetOverlappedResult(file_, &ov, &n, TRUE));
  EXPECT_EQ(events, (DWORD)(EV_CTS | EV_DSR));
  // Later reports change nothing and raise nothing.
  events = 0;
  // The event is manual-reset and still signalled from the first wait.
  ResetEvent(ov.hEvent);
  EXPECT_FALSE(WaitCommEvent(file_, &events, &ov));
  DeviceIoControl(file_, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof(status), &n, &io);
  ASSERT_TRUE(GetOverlappedResult(file_, &io, &n, TRUE));
  EXPECT_EQ(status, 0x33u);
  // Everything queued gets its chance to run first, so the time-out below means that no event was
  // raised, not that it was still on its way.
  scheduler().RunUntilIdle();
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), (DWORD)WAIT_TIMEOUT);
  // Clearing the mask ends the pending wait with no events. It must finish before ov and events,
  // which it writes to, go out of scope.
  ASSERT_TRUE(SetCommMask(file_, 0));
  GetOverlappedResult(file_, &ov, &n, TRUE);
  EXPECT_EQ(events, 0u);
  CloseHandle(ov.hEvent);
  CloseHandle(io.hEvent);
}

TEST_F(DiagTest, UnplugWithThePortOpenAndAReadPendingEndsCleanly) {
  Plug(u"ze88hsp");
  file_ = CreateFileA("\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                      nullptr);
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  // With all time-outs zero the read waits indefinitely for data, so here only the unplug can end
  // it.
  COMMTIMEOUTS t = {0, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(file_, &t));
  char buffer[16];
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(ReadFile(file_, buffer, sizeof(buffer), nullptr, &ov));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  Unplug();
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(file_, &ov, &n, TRUE));
  CloseHandle(ov.hEvent);
  CloseHandle(file_);
  // Stops TearDown from closing the same handle a second time.
  file_ = INVALID_HANDLE_VALUE;
  scheduler().RunUntilIdle();
}

}  // namespace
