// The driver set's entries in the PnP manager's install table, as its INF files would give them:
// the composite bus driver for the handset's USB device, and the modem driver for the USB-to-serial
// adapters it drives as COM ports, each given the next COM name as the Ports class installer
// gives it (from COM3 on). The bus driver's children get no driver yet: a child's
// function driver needs the per-child configuration view, so they stay without one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/kernel/sim/machine.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/registry.h"
#include "ze88bus/ze88bus.h"
#include "ze88mdm/ze88mdm.h"

namespace driverset {

// The hardware IDs the bus driver's INF names: the handset with and without its revision.
inline const char16_t* const kBusHardwareIds[] = {u"USB\\VID_2E88&PID_0A01&REV_0100", u"USB\\VID_2E88&PID_0A01"};

// The adapters the modem driver's INF names: a KLSI-style adapter and a UART bridge.
inline const char16_t* const kAdapterHardwareIds[] = {u"USB\\VID_2E8A&PID_1005", u"USB\\VID_2E8B&PID_EA60"};

using AddRegistry = std::function<void(const std::u16string& driver_key, const std::u16string& hardware_key)>;

inline void InstallDriverSet(sim::PnpManager& pnp, AddRegistry bus_registry = {}) {
  pnp.RegisterDriver(u"ze88bus", ZOLVCDCBUS_DriverEntry);
  for (const char16_t* id : kBusHardwareIds) pnp.Install({id, u"ze88bus", sim::kClassGuidUsb, u"USB", bus_registry});
  pnp.RegisterDriver(u"ze88mdm", ZOLVMODEM_DriverEntry);
  auto next_com = std::make_shared<int>(3);
  AddRegistry port_name = [next_com](const std::u16string&, const std::u16string& hardware_key) {
    std::string name = "COM" + std::to_string((*next_com)++);
    sim::Machine::Require().Get<sim::Registry>().SeedString(hardware_key, u"PortName",
                                                            std::u16string(name.begin(), name.end()));
  };
  for (const char16_t* id : kAdapterHardwareIds) {
    pnp.Install({id, u"ze88mdm", sim::kClassGuidPorts, u"Ports", port_name});
  }
}

}  // namespace driverset
