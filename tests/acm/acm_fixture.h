// ze88mdm on the handset's modem function: the PnP manager loads the modem driver for a handset
// that presents the modem (communications interface and data interface) as its own, the driver
// binds it through the CDC library with the CDC ACM personality, and programs use the COM port.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "devices/handset/handset.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/registry.h"
#include "platform/usb/bus.h"
#include "platform/win32/sim/system.h"
#include "tests/support/sim_test.h"
#include "ze88mdm/ze88mdm.h"

namespace acmtest {

using sim::usb::Bytes;
using Registry = std::function<void(sim::Registry&, const std::u16string& driver_key)>;

class AcmTest : public SimTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  sim::PnpManager& pnp() { return machine().Get<sim::PnpManager>(); }
  sim::usb::Bus& usb() { return machine().Get<sim::usb::Bus>(); }
  sim::Registry& reg() { return machine().Get<sim::Registry>(); }

  // Plugs a modem-only handset; the port is COM7. `registry` writes the driver key's values.
  void Plug(sim::usb::HandsetOptions options = {}, Registry registry = {});
  void Unplug();
  bool started() const { return devnode_ != nullptr && devnode_->state == sim::DevnodeState::kStarted; }
  HANDLE Open(DWORD flags = 0);
  void Run() { scheduler().RunUntilIdle(); }
  void Wait(sim::Duration d) {
    scheduler().Advance(d);
    scheduler().RunUntilIdle();
  }
  PDEVICE_OBJECT fdo() const { return port_ != nullptr ? port_->pdo()->AttachedDevice : nullptr; }
  // Control requests the handset saw with this bRequest (and direction bit 0x80 of bmRequestType).
  int Requests(uint8_t request, bool in = false) const;
  const sim::usb::LogEntry* LastRequest(uint8_t request) const;
  // The port's AT-command channel, as driver code calls it.
  NTSTATUS SendAt(const std::string& command, ULONG timeout_ms = 0);

  std::shared_ptr<sim::usb::Handset> handset_;
  sim::usb::Port* port_ = nullptr;
  sim::Devnode* devnode_ = nullptr;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// Reads what is there within `ms` of virtual time.
std::string ReadSome(HANDLE file, DWORD max, DWORD ms = 50);
inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace acmtest
