// The Windows 9x personality: the registry layout of that family, devices as its configuration
// manager records them, and the start-up's wininit.ini processing.
#include "platform/win32/sim/win9x.h"

#include <cctype>
#include <cstdio>

#include <windows.h>

#include "platform/kernel/sim/registry.h"
#include "platform/win32/sim/files.h"
#include "platform/win32/sim/system.h"

namespace sim::win32::win9x {

namespace {

std::u16string Hklm(const std::string& path) { return u"\\Registry\\Machine\\" + Widen(path); }

void SetString(Registry& registry, const std::string& path, const std::string& name,
               const std::string& text) {
  registry.SeedString(Hklm(path), Widen(name), Widen(text));
}

// A carriage return counts as blank because RenameLines splits at '\n' alone.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

// COMMAND.COM as far as the start-up's RunOnce commands use it: "/C RMDIR <folder>".
int WINAPI CommandMain(HINSTANCE, HINSTANCE, LPSTR command_line, int) {
  std::string line = Trim(command_line ? command_line : "");
  const std::string verb = "/C RMDIR ";
  // Trimming has already removed the blank after RMDIR when no folder follows, so such a line is
  // shorter than verb and fails. The returned value is the program's exit code.
  if (line.size() <= verb.size() || !SameText(line.substr(0, verb.size()), verb)) return 1;
  return RemoveDirectoryA(Trim(line.substr(verb.size())).c_str()) ? 0 : 1;
}

// The start-up's own work before Windows loads.
void StartUp(System& system) {
  // The step stays in restart_steps if the system is later switched to another family with Use(),
  // and must then do nothing.
  if (system.version.platform != VER_PLATFORM_WIN32_WINDOWS) return;
  FileSystem& files = system.files();
  std::string ini = system.windows_folder + "\\WININIT.INI";
  if (std::optional<std::string> text = files.ReadFile(ini)) {
    FileOps ops;
    // The file system answers 0 for success, while FileOps wants true.
    ops.remove = [&files](const std::string& path) { return files.DeleteFile(path) == 0; };
    ops.rename = [&files](const std::string& from, const std::string& to) {
      return files.Rename(from, to) == 0;
    };
    CarryOutRenames(*text, ops);
    std::string bak = system.windows_folder + "\\WININIT.BAK";
    // WININIT.INI becomes WININIT.BAK, so the next start finds no work to repeat. An earlier
    // backup is removed first to free the name.
    files.RemoveTree(bak);
    files.Rename(ini, bak);
  }
  // Comes after the renames, which may have deleted the driver database: a missing file is made
  // anew, an existing one keeps its content.
  for (const char* name : {kDriverIndexFile, kDriverDataFile}) {
    std::string path = system.windows_folder + "\\" + name;
    if (!files.Exists(path)) files.WriteFile(path, "driver database");
  }
}

}  // namespace

void UseWindows9x(System& system, const Version& version) {
  // Has to come first, because Use() builds a new disk and the folders, the driver database and
  // COMMAND.COM are added to it.
  system.Use(version);
  FileSystem& files = system.files();
  for (const std::string& folder : kFolders) files.MakeFolder(system.windows_folder + "\\" + folder);
  for (const char* name : {kDriverIndexFile, kDriverDataFile})
    files.WriteFile(system.windows_folder + "\\" + name, "driver database");
  ProgramImage command;
  command.file_name = "COMMAND.COM";
  command.win_main = CommandMain;
  system.Install(system.windows_folder + "\\COMMAND.COM", command);
  LayOutRegistry(system.registry());
  system.restart_steps.push_back(StartUp);
}

void LayOutRegistry(Registry& registry) {
  for (const char* branch : {"Root", "USB", "PCI", "SW", "HTREE", "BIOS"})
    registry.CreatePath(Hklm(std::string(kEnumKey) + "\\" + branch));
  for (const char* cls : {"USB", "Modem", "Ports", "Net", "NetTrans", "System", "hdc"})
    registry.CreatePath(Hklm(std::string(kClassKey) + "\\" + cls));
  registry.CreatePath(Hklm(kOemNameKey));
  registry.CreatePath(Hklm(kRunOnceKey));
  registry.CreatePath(Hklm("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"));
  // The system's own USB host controller and root hub, with Microsoft's driver keys.
  Device controller;
  controller.enumerator = "PCI";
  controller.device = "VEN_8086&DEV_7112&SUBSYS_00000000&REV_01";
  controller.instance = "BUS_00&DEV_07&FUNC_02";
  controller.hardware_id = "PCI\\VEN_8086&DEV_7112&SUBSYS_00000000&REV_01,PCI\\VEN_8086&DEV_7112";
  controller.inf_path = "USB.INF";
  controller.provider = "Microsoft";
  controller.description = "Intel 82371AB/EB PCI to USB Universal Host Controller";
  AddDevice(registry, controller);
  Device hub;
  hub.device = "ROOT_HUB";
  // The instance repeats the controller's bus, ids and location, joined with '&' because a
  // backslash would start a new key level.
  hub.instance = "PCI&VEN_8086&DEV_7112&BUS_00&DEV_07&FUNC_02";
  hub.hardware_id = "USB\\ROOT_HUB";
  hub.inf_path = "USB.INF";
  hub.provider = "Microsoft";
  hub.description = "USB Root Hub";
  AddDevice(registry, hub);
}

// Records a device as an instance key under its enumerator and, if it has a driver, a numbered key
// under its class; the instance's Driver value ties the two together. Returns that value, such as
// Modem\0001 when 0000 is taken, or an empty text for a device without a driver.
std::string AddDevice(Registry& registry, const Device& device) {
  std::string instance = std::string(kEnumKey) + "\\" + device.enumerator + "\\" + device.device +
                         "\\" + device.instance;
  registry.CreatePath(Hklm(instance));
  SetString(registry, instance, "HardwareID", device.hardware_id);
  if (!device.description.empty()) SetString(registry, instance, "DeviceDesc", device.description);
  if (!device.has_driver) return "";
  SetString(registry, instance, "Class", device.device_class);
  std::string class_path = std::string(kClassKey) + "\\" + device.device_class;
  std::string name;
  for (int number = 0;; ++number) {
    char text[16];
    std::snprintf(text, sizeof(text), "%04d", number);
    name = text;
    if (!registry.KeyExists(Hklm(class_path + "\\" + name))) break;
  }
  std::string driver = device.device_class + "\\" + name;
  std::string driver_key = class_path + "\\" + name;
  registry.CreatePath(Hklm(driver_key));
  // An empty field writes no value, so a reader finds it absent rather than blank.
  if (!device.inf_path.empty()) SetString(registry, driver_key, "InfPath", device.inf_path);
  if (!device.provider.empty()) SetString(registry, driver_key, "ProviderName", device.provider);
  if (!device.description.empty()) SetString(registry, driver_key, "DriverDesc", device.description);
  if (!device.marker.empty()) registry.CreatePath(Hklm(driver_key + "\\" + device.marker));
  SetString(registry, instance, "Driver", driver);
  return driver;
}

void RecordOemName(Registry& registry, const std::string& inf_name, const std::string& original) {
  SetString(registry, kOemNameKey, inf_name, original);
}

// The pairs form a list in file order and not a map, since NUL can be the key of many lines.
std::vector<std::pair<std::string, std::string>> RenameLines(const std::string& ini_text) {
  std::vector<std::pair<std::string, std::string>> lines;
  bool in_rename = false;
  size_t pos = 0;
  while (pos <= ini_text.size()) {
    size_t end = ini_text.find('\n', pos);
    // A last line without a newline runs to the end of the text; pos then passes the size and the
    // loop ends.
    if (end == std::string::npos) end = ini_text.size();
    std::string line = Trim(ini_text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // For [rename] close is 7, and the 6 characters from index 1 are the name. A heading without
      // ']' ends the section.
      in_rename = close != std::string::npos && SameText(Trim(line.substr(1, close - 1)), "rename");
      continue;
    }
    size_t equals = line.find('=');
    if (!in_rename || equals == std::string::npos) continue;
    lines.emplace_back(Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)));
  }
  return lines;
}

// Reads a pair as target and source: NUL=C:\a.tmp deletes C:\a.tmp, and C:\b.dll=C:\a.dll renames
// a.dll to b.dll. A line that fails does not stop the rest but is left out of the result, as is
// one without a source.
std::vector<std::string> CarryOutRenames(const std::string& ini_text, const FileOps& ops) {
  std::vector<std::string> done;
  for (const auto& [key, value] : RenameLines(ini_text)) {
    if (value.empty()) continue;
    bool ok = SameText(key, "NUL") ? ops.remove(value) : ops.rename(value, key);
    if (ok) done.push_back(key + "=" + value);
  }
  return done;
}

}  // namespace sim::win32::win9x
