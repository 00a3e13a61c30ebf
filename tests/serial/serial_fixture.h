// The modem driver on the simulated USB bus: a loop-back test device is plugged into the root
// hub, the PnP manager loads ze88mdm for it, and ze88mdm binds the device's bulk pair through a
// test personality made of the library's shared routines. Programs then open the COM port with
// CreateFile and use the comm functions.
#pragma once

#include <windows.h>
#include <ntddser.h>

#include <functional>
#include <memory>
#include <string>

#include "devices/loopback/loopback.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/registry.h"
#include "platform/usb/bus.h"
#include "platform/win32/sim/system.h"
#include "tests/support/sim_test.h"
#include "tests/serial/test_modem.h"

namespace serialtest {

using Registry = std::function<void(sim::Registry&, const std::u16string& driver_key, const std::u16string& hardware_key)>;

class SerialTest : public SimTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  sim::PnpManager& pnp() { return machine().Get<sim::PnpManager>(); }
  sim::usb::Bus& usb() { return machine().Get<sim::usb::Bus>(); }
  sim::Registry& reg() { return machine().Get<sim::Registry>(); }

  // Plugs a loop-back device; the hardware key names the port COM5 unless `registry` changes it.
  sim::Devnode* Plug(sim::usb::LoopbackOptions options = {}, Registry registry = {});
  void Unplug();
  bool started() const { return devnode_ != nullptr && devnode_->state == sim::DevnodeState::kStarted; }
  HANDLE Open(DWORD flags = 0, const char* path = "\\\\.\\COM5");
  // Sets the time-outs: read interval, read multiplier, read constant, write multiplier, write constant.
  void SetTimeouts(HANDLE file, DWORD ri, DWORD rm, DWORD rc, DWORD wm = 0, DWORD wc = 0);

  std::shared_ptr<sim::usb::LoopbackDevice> device_;
  sim::usb::Port* port_ = nullptr;
  sim::Devnode* devnode_ = nullptr;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  bool seed_port_name_ = true;
  std::u16string service_ = u"ze88mdm";  // or "ze88mdmpoll", the polling personality  // the hardware key names the port COM5
  std::u16string driver_key_, hardware_key_;
};

// A fixture on a machine of each seed it is instantiated with.
template <class Fixture>
class Seeded : public Fixture, public ::testing::WithParamInterface<int> {
 protected:
  sim::MachineOptions Options() override {
    sim::MachineOptions o;
    o.seed = static_cast<uint64_t>(this->GetParam());
    return o;
  }
};

}  // namespace serialtest
