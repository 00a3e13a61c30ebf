// The Windows 9x family, the simulated machine's other personality: its registry layout (device
// keys under Enum, driver keys under System\CurrentControlSet\Services\Class, SetupX's record of
// OEM INF names), the folders of its Windows folder and its driver database files, and what its
// start-up does with wininit.ini's [rename] section. A test lays the registry out after
// System::Use with a 9x version, then records devices as the 9x configuration manager does.
//
// This is the simulation's own C++ interface (platform, tests); programs use Win32 only.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sim {
class Registry;
}
namespace sim::win32 {
class System;
struct Version;
}

namespace sim::win32::win9x {

// Keys below HKEY_LOCAL_MACHINE.
inline constexpr const char* kEnumKey = "Enum";
inline constexpr const char* kClassKey = "System\\CurrentControlSet\\Services\\Class";
inline constexpr const char* kOemNameKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name";
inline constexpr const char* kRunOnceKey = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// Folders below the Windows folder, and the driver database files the system rebuilds at the
// next start when they are gone.
inline const std::vector<std::string> kFolders = {"SYSTEM", "SYSTEM\\IOSUBSYS", "SYSTEM\\VMM32",
                                                  "INF", "INF\\OTHER"};
inline constexpr const char* kDriverIndexFile = "INF\\DRVIDX.BIN";
inline constexpr const char* kDriverDataFile = "INF\\DRVDATA.BIN";

// Makes the system a 9x system of that version: System::Use, the family's further folders
// (SYSTEM\IOSUBSYS, SYSTEM\VMM32, INF\OTHER) and driver database files, COMMAND.COM (which
// carries out "/C RMDIR <folder>"), the registry layout below, and the start-up's work: at each
// restart wininit.ini's [rename] lines are carried out and the file becomes wininit.bak, and a
// missing driver database is rebuilt.
void UseWindows9x(System& system, const Version& version);

// The registry of a freshly installed 9x system: the Enum branches (Root, USB, PCI, SW, HTREE,
// BIOS) with the system's own USB host controller and root hub, the classes under
// Services\Class with their Microsoft driver keys, SetupX's OEM Name key, RunOnce and Uninstall.
void LayOutRegistry(Registry& registry);

// A device as the 9x configuration manager records it.
struct Device {
  std::string enumerator = "USB";   // the Enum branch
  std::string device;               // the device key: "VID_2E88&PID_0A01"
  std::string instance = "0000";    // the instance key
  std::string hardware_id;          // "HardwareID": IDs separated by commas
  std::string device_class = "USB"; // the driver key's class (Services\Class\<class>)
  bool has_driver = true;           // false: no driver key and no "Driver" value
  std::string inf_path;             // "InfPath": the INF's name in inf\other
  std::string provider;             // "ProviderName"; empty: none
  std::string description;          // "DriverDesc" and "DeviceDesc"
  std::string marker;               // a subkey of the driver key (a product's GUID); empty: none
};

// Records the device: Enum\<enumerator>\<device>\<instance> with HardwareID, DeviceDesc, Class
// and Driver, and its driver key (the class's next free four-digit number) with InfPath,
// ProviderName, DriverDesc and the marker subkey. Returns the "Driver" value ("USB\0002"), or ""
// without a driver.
std::string AddDevice(Registry& registry, const Device& device);

// SetupX's record of an OEM INF: a value of the OEM Name key named by the INF's file name.
void RecordOemName(Registry& registry, const std::string& inf_name, const std::string& original);

// wininit.ini's [rename] lines in file order, repeated keys kept ("NUL" deletes the value's
// file, any other key is the new name of the value's file). Section and key names compare
// case-insensitively; blank lines and ';' comments are skipped.
std::vector<std::pair<std::string, std::string>> RenameLines(const std::string& ini_text);

// The file operations of a start: delete a file, rename one; each reports success.
struct FileOps {
  std::function<bool(const std::string& path)> remove;
  std::function<bool(const std::string& from, const std::string& to)> rename;
};

// What the start does with wininit.ini before Windows loads: every [rename] line in order, one
// at a time ("dest=source" renames source to dest, "NUL=source" deletes source); a line that
// fails is passed over. Returns each line carried out, as "key=value".
std::vector<std::string> CarryOutRenames(const std::string& ini_text, const FileOps& ops);

}  // namespace sim::win32::win9x
