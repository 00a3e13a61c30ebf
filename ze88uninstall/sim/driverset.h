// The driver set's installation on the simulated machine, as the product's setup program leaves
// a system: the driver files in System32\Drivers, their services keys, the INF packages in the
// driver store (oemNN.inf with .pnf in the INF folder), the install table entries for the
// handset's identifiers (whose driver keys carry InfPath, ProviderName and the product's marker
// subkey), the uninstaller in its install folder, the Uninstall entry and the product key.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "platform/win32/sim/system.h"

struct _DRIVER_OBJECT;

namespace ze88uninstall {

inline constexpr const char* kProductGuidText = "{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}";
inline constexpr const char* kInstallFolder = "C:\\Program Files\\ZOLV\\R88ZE";
inline constexpr const char* kCreatedFolder = "C:\\Program Files\\ZOLV";

using DriverEntryRoutine = NTSTATUS (*)(_DRIVER_OBJECT*, PUNICODE_STRING);

struct DriverSetOptions {
  // Drivers to register under their service names ("ze88bus" ...): the images the PnP manager
  // loads for the devices the install table matches. A service without one leaves its devices
  // without a driver (problem 28).
  std::map<std::string, DriverEntryRoutine> drivers;
  // The composite bus driver itself (ze88bus) is registered for the handset's devices.
  bool bus_driver = false;
  // Settings the bus package's INF writes into each bus device's driver key (REG_DWORD), such
  // as "ZOLV_TCPWindowSizeFix_MinValue".
  std::vector<std::pair<std::string, uint32_t>> bus_settings;
  // The product key's InstallPath and CreatedPath, written when not empty.
  std::string install_folder = kInstallFolder;
  std::string created_folder = kCreatedFolder;
};

struct InstalledDriverSet {
  std::vector<std::string> oem_infs;  // "oem0.inf" ..., one per package
  std::vector<std::string> files;     // every file the installation wrote
};

// Installs the driver set on the system (and its machine's PnP manager).
InstalledDriverSet InstallDriverSet(sim::win32::System& system, const DriverSetOptions& options = {});

}  // namespace ze88uninstall
