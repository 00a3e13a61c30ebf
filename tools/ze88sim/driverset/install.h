// The driver set's entries in the PnP manager's install table, as its INF files would give them:
// the composite bus driver for the handset's USB device, the function drivers for the children
// the bus driver makes of it (the modem driver for the modem function and the MCPC mode
// children, the two diagnostic drivers for their MDLM channels), and the modem driver for the
// USB-to-serial adapters it drives as COM ports.
#pragma once

#include <functional>
#include <string>

#include "platform/kernel/sim/machine.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/registry.h"
#include "ze88bus/ze88bus.h"
#include "ze88diag/ze88diag.h"
#include "ze88mdm/ze88mdm.h"

namespace driverset {

// The hardware IDs the bus driver's INF names: the handset with and without its revision.
inline const char16_t* const kBusHardwareIds[] = {u"USB\\VID_2E88&PID_0A01&REV_0100", u"USB\\VID_2E88&PID_0A01"};

// The children's IDs as the bus driver builds them. The modem function is interface 0; the
// MCPC interface 2 makes one child per LINK/MODE pair the scenario enables (LINK-0 modes 1 and
// 2, LINK-1 mode 3 on the handset; only the first without "EnableChildPerTAMode"). Interface 4
// carries the diagnostic MDLM channel, interface 5 the high-speed one.
inline const char16_t* const kModemHardwareIds[] = {
    u"USB\\Vid_2E88&Pid_0A01&Mi_00", u"USB\\Vid_2E88&Pid_0A01&Mi_02&Link_00&Mode_01&Os_NT",
    u"USB\\Vid_2E88&Pid_0A01&Mi_02&Link_00&Mode_02&Os_NT", u"USB\\Vid_2E88&Pid_0A01&Mi_02&Link_01&Mode_03&Os_NT"};
inline const char16_t* const kDiagHardwareIds[] = {u"USB\\Vid_2E88&Pid_0A01&Mi_04"};
inline const char16_t* const kHspHardwareIds[] = {u"USB\\Vid_2E88&Pid_0A01&Mi_05"};

// The adapters the modem driver's INF names: a KLSI-style adapter and a UART bridge.
inline const char16_t* const kAdapterHardwareIds[] = {u"USB\\VID_2E8A&PID_1005", u"USB\\VID_2E8B&PID_EA60"};

using AddRegistry = std::function<void(const std::u16string& driver_key, const std::u16string& hardware_key)>;

inline constexpr char16_t kComNameArbiter[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter";

// What the port and modem class installers do for a new port: its device key's PortName is the
// lowest COM name the COM name arbiter's database (one bit per number, COM1 the lowest) has
// free, from COM3 on, and the bit is taken. A device installed before keeps its name.
inline void AssignComName(sim::Registry& reg, const std::u16string& hardware_key) {
  if (reg.Get(hardware_key, u"PortName")) return;
  std::vector<uint8_t> db(32, 0);
  if (auto value = reg.Get(kComNameArbiter, u"ComDB"); value && value->data.size() >= db.size()) db = value->data;
  db[0] |= 0x03;  // COM1 and COM2 belong to the machine's own ports
  size_t n = 0;
  while (n < db.size() * 8 && (db[n / 8] & (1u << (n % 8))) != 0) ++n;
  if (n == db.size() * 8) return;
  db[n / 8] = static_cast<uint8_t>(db[n / 8] | (1u << (n % 8)));
  reg.Seed(kComNameArbiter, u"ComDB", REG_BINARY, db);
  std::string name = "COM" + std::to_string(n + 1);
  reg.SeedString(hardware_key, u"PortName", std::u16string(name.begin(), name.end()));
}

inline void InstallDriverSet(sim::PnpManager& pnp, AddRegistry bus_registry = {}) {
  sim::Registry* reg = &pnp.machine().Get<sim::Registry>();
  AddRegistry port = [reg](const std::u16string&, const std::u16string& hardware_key) {
    AssignComName(*reg, hardware_key);
  };
  pnp.RegisterDriver(u"ze88bus", ZOLVCDCBUS_DriverEntry);
  for (const char16_t* id : kBusHardwareIds) pnp.Install({id, u"ze88bus", sim::kClassGuidUsb, u"USB", bus_registry});
  pnp.RegisterDriver(u"ze88mdm", ZOLVMODEM_DriverEntry);
  for (const char16_t* id : kModemHardwareIds) pnp.Install({id, u"ze88mdm", sim::kClassGuidModem, u"Modem", port});
  pnp.RegisterDriver(u"ze88diag", ZE88DIAG_DriverEntry);
  for (const char16_t* id : kDiagHardwareIds) pnp.Install({id, u"ze88diag", sim::kClassGuidPorts, u"Ports", port});
  pnp.RegisterDriver(u"ze88hsp", ZE88HSP_DriverEntry);
  for (const char16_t* id : kHspHardwareIds) pnp.Install({id, u"ze88hsp", sim::kClassGuidPorts, u"Ports", port});
  for (const char16_t* id : kAdapterHardwareIds) pnp.Install({id, u"ze88mdm", sim::kClassGuidPorts, u"Ports", port});
}

}  // namespace driverset
