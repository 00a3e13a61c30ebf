/*
 * Drives a simulated machine so tests can use a modem handset through its COM port. SetUp
 * registers the driver, Plug installs the matching device entry and attaches the handset, and only
 * then can Open, SendAt and the request-log queries work. Plug and Unplug run the scheduler until
 * idle, so their effects have settled on return.
 */
#include "tests/acm/acm_fixture.h"

#include <cstdio>
#include <cstring>

namespace acmtest {

void AcmTest::SetUp() {
  SimTest::SetUp();
  machine().Get<sim::win32::System>();
  pnp().RegisterDriver(u"ze88mdm", ZOLVMODEM_DriverEntry);
}

void AcmTest::TearDown() {
  // The handle closes while the port is still attached. Unplug leaves port_ set, so connected()
  // stops a second unplug here.
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  if (port_ != nullptr && port_->connected()) Unplug();
  SimTest::TearDown();
}

void AcmTest::Plug(sim::usb::HandsetOptions options, Registry registry) {
  options.modem_only = true;
  handset_ = std::make_shared<sim::usb::Handset>(options);
  char id[64];
  snprintf(id, sizeof(id), "USB\\VID_%04X&PID_%04X", sim::usb::kHandsetVendorId, sim::usb::kHandsetProductId);
  std::u16string hwid(id, id + strlen(id));
  // Must precede the bus Plug, so the hardware ID already has a driver and COM7, the name Open
  // uses, is seeded.
  pnp().Install({hwid, u"ze88mdm", sim::kClassGuidPorts, u"Ports",
                 [this, registry](const std::u16string& driver_key, const std::u16string& hardware_key) {
                   reg().SeedString(hardware_key, u"PortName", u"COM7");
                   if (registry) registry(reg(), driver_key);
                 }});
  port_ = &usb().Plug(handset_, options.speed);
  devnode_ = usb().DevnodeOf(*port_);
  Run();
}

void AcmTest::Unplug() {
  usb().Unplug(*port_);
  Run();
}

HANDLE AcmTest::Open(DWORD flags) {
  return CreateFileA("\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

// Mask 0x60 drops standard requests: 0x21 counts as class OUT, 0xA1 as class IN, 0x80 not at all.
int AcmTest::Requests(uint8_t request, bool in) const {
  int n = 0;
  for (const auto& e : handset_->log())
    if (e.kind == sim::usb::LogEntry::Kind::Control && e.setup.bRequest == request &&
        ((e.setup.bmRequestType & 0x80) != 0) == in && (e.setup.bmRequestType & 0x60) != 0)
      n++;
  return n;
}

// Matches either direction; null when nothing matched.
const sim::usb::LogEntry* AcmTest::LastRequest(uint8_t request) const {
  const sim::usb::LogEntry* last = nullptr;
  for (const auto& e : handset_->log())
    if (e.kind == sim::usb::LogEntry::Kind::Control && e.setup.bRequest == request && (e.setup.bmRequestType & 0x60) != 0)
      last = &e;
  return last;
}

// Needs a plugged handset, since fdo() is null before Plug.
NTSTATUS AcmTest::SendAt(const std::string& command, ULONG timeout_ms) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(fdo());
  Bytes bytes = ToBytes(command);
  return state->Personality->SendAtCommand(fdo(), static_cast<ULONG>(bytes.size()), bytes.data(), timeout_ms);
}

std::string ReadSome(HANDLE file, DWORD max, DWORD ms) {
  // The zero multiplier keeps the limit at ms whatever max is; a timed-out read still succeeds,
  // with got below max.
  COMMTIMEOUTS t = {MAXDWORD, 0, ms, 0, 0};
  SetCommTimeouts(file, &t);
  std::string s(max, '\0');
  DWORD got = 0;
  if (!ReadFile(file, s.data(), max, &got, nullptr)) return "<failed>";
  s.resize(got);
  return s;
}

}  // namespace acmtest
