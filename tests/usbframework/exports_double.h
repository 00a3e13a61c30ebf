// Test stand-in for the export drivers' ZOLVWH_ routines, until the platform's own exports serve
// the framework: a version code, which look-ups succeed, and each device's driver and hardware
// registry keys by physical device object.
#pragma once

#include <map>
#include <string>

#include "usbframework/zolvusb.h"

namespace zolvwh_double {

struct Config {
  NTSTATUS version_status = STATUS_SUCCESS;
  LONG version_code = 11;
  bool open_key_found = true;
  bool po_routines_found = true;
  // The system's device-interface routines are found (IoRegisterDeviceInterface ...).
  bool interface_routines_found = false;
  // Devices not in the maps below open their keys through the system (PnP-managed devices).
  bool system_keys_fallback = false;
  // Registry paths of each device's keys.
  std::map<PDEVICE_OBJECT, std::u16string> driver_keys;
  std::map<PDEVICE_OBJECT, std::u16string> device_keys;
};

// Reset at the start of every test by the fixtures that use it.
Config& config();

}  // namespace zolvwh_double
