// The driver set's installation on the simulated machine (driverset.h).
#include "ze88uninstall/sim/driverset.h"

#include <wdm.h>

#include <cctype>

#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/registry.h"
#include "tools/ze88sim/driverset/install.h"
#include "ze88bus/ze88bus.h"
#include "ze88uninstall/sim/image.h"

namespace ze88uninstall {
namespace {

using sim::win32::Widen;

// Seeds a simulated system with the files, registry values and install table entries that an
// uninstaller is meant to find. InstallDriverSet first writes the driver files and service keys,
// then registers the driver images, then walks the Package rows, whose ids feed both the INF text
// and the install table. The oem name returned for each package goes into the product key, the
// file list and the driver keys. When the system has no machine, the files and registry are still
// seeded but nothing reaches the PnP manager.
struct Package {
  const char* inf_name;
  const char* class_name;
  const GUID* class_guid;
  // Not derivable from inf_name: ze88ser.inf installs the service ze88diag.
  const char* service;
  std::vector<std::string> ids;
};

std::string Lower(std::string text) {
  for (char& c : text) c = (char)std::tolower((unsigned char)c);
  return text;
}

// The INF text of a package: the models section undecorated and for x64, the product's marker.
std::string InfText(const Package& package) {
  // The same model lines go into the undecorated section and the NTamd64 one, so an id added to
  // the package reaches both. The id USB\VID_2E88&PID_0A02 becomes "%Device% = Install,
  // USB\VID_2E88&PID_0A02".
  std::string models;
  for (const std::string& id : package.ids) models += "%Device% = Install, " + id + "\r\n";
  return std::string("; ") + package.inf_name + "\r\n" +
         "[Version]\r\nSignature = \"$Windows NT$\"\r\nClass = " + package.class_name +
         "\r\nClassGuid = " + sim::win32::Narrow(sim::GuidText(*package.class_guid)) +
         "\r\nProvider = %Mfg%\r\nDriverVer = 06/01/2009,1.54.0.0\r\n\r\n"
         "[Manufacturer]\r\n%Mfg% = Models, NTamd64\r\n\r\n"
         "[Models]\r\n" + models + "\r\n[Models.NTamd64]\r\n" + models +
         "\r\n[Install]\r\nCopyFiles = Files\r\n\r\n[Install.Services]\r\nAddService = " +
         package.service + ", 2, Service\r\n\r\n"
         "[Strings]\r\nMfg = \"DELVORA\"\r\nDevice = \"DELVORA USB CDMA Modem\"\r\n"
         "ZOLVOptions = \"uninstallable\"\r\n";
}

}  // namespace

InstalledDriverSet InstallDriverSet(sim::win32::System& system, const DriverSetOptions& options) {
  InstalledDriverSet installed;
  sim::Registry& reg = system.registry();
  sim::win32::FileSystem& fs = system.files();
  const std::u16string hklm = u"\\Registry\\Machine\\";

  // The driver files and their services.
  static const char* const kDrivers[] = {"ze88wh", "ze88cm", "ze88bus", "ze88mdm", "ze88diag", "ze88hsp"};
  std::string drivers_folder = system.SystemFolder() + "\\Drivers\\";
  // ze88wh and ze88cm get a file and a service key here, but no package below names them, so no
  // install table entry refers to them.
  for (const char* name : kDrivers) {
    std::string file = drivers_folder + name + ".sys";
    fs.WriteFile(file, std::string("driver ") + name);
    installed.files.push_back(file);
    std::u16string service = hklm + u"SYSTEM\\CurrentControlSet\\Services\\" + Widen(name);
    reg.SeedString(service, u"ImagePath", u"\\SystemRoot\\System32\\Drivers\\" + Widen(name) + u".sys",
                   REG_EXPAND_SZ);
    reg.SeedDword(service, u"Type", 1);
    reg.SeedDword(service, u"Start", 3);
    reg.SeedDword(service, u"ErrorControl", 1);
    reg.SeedString(service, u"DisplayName", Widen(std::string("DELVORA ") + name));
  }
  // A driver file is in use while its driver is loaded.
  sim::PnpManager* pnp = system.machine() ? &system.machine()->Get<sim::PnpManager>() : nullptr;
  // Both sides are upper-cased because Windows paths ignore case. The conversion works byte by
  // byte and keeps the length, so the size of drivers_upper is also the right offset into the path
  // as given.
  std::string drivers_upper = drivers_folder;
  for (char& c : drivers_upper) c = (char)std::toupper((unsigned char)c);
  // Replaces whatever check the file system held. The folder text is captured by copy since the
  // check outlives this call; the PnP manager is held as a bare pointer, so the machine must live
  // as long as the check can run.
  fs.in_use_check = [pnp, drivers_upper](const std::string& path) {
    std::string upper = path;
    for (char& c : upper) c = (char)std::toupper((unsigned char)c);
    if (pnp == nullptr || upper.compare(0, drivers_upper.size(), drivers_upper) != 0) return false;
    std::string file = Lower(path.substr(drivers_upper.size()));
    // Five characters are the least that leave a name before .sys: ze88bus.sys yields ze88bus,
    // while a bare .sys is not looked up.
    if (file.size() < 5 || file.compare(file.size() - 4, 4, ".sys") != 0) return false;
    sim::DriverImage* image = pnp->FindDriver(Widen(file.substr(0, file.size() - 4)));
    // A registered image alone does not lock its file; the driver object must exist as well.
    return image != nullptr && image->object != nullptr;
  };
  if (pnp != nullptr) {
    if (options.bus_driver) pnp->RegisterDriver(u"ze88bus", ZOLVCDCBUS_DriverEntry);
    for (const auto& [service, entry] : options.drivers) pnp->RegisterDriver(Widen(service), entry);
  }
  // The packages name the devices of the PnP manager's install table (the bus driver for the
  // handset, the function drivers for its children), each also for the second model.
  auto ids_of = [](auto const& list, const char* second_model) {
    std::vector<std::string> ids;
    for (const char16_t* id : list) ids.push_back(sim::win32::Narrow(id));
    if (second_model != nullptr) ids.push_back(second_model);
    return ids;
  };

  // The INF packages and the install table.
  const std::vector<Package> packages = {
      {"ze88bus.inf", "USB", &sim::kClassGuidUsb, "ze88bus", ids_of(driverset::kBusHardwareIds, "USB\\VID_2E88&PID_0A02")},
      {"ze88mdm.inf", "Modem", &sim::kClassGuidModem, "ze88mdm",
       ids_of(driverset::kModemHardwareIds, "USB\\Vid_2E88&Pid_0A02&Mi_00")},
      {"ze88ser.inf", "Ports", &sim::kClassGuidPorts, "ze88diag", ids_of(driverset::kDiagHardwareIds, nullptr)},
      {"ze88hsp.inf", "Ports", &sim::kClassGuidPorts, "ze88hsp", ids_of(driverset::kHspHardwareIds, nullptr)},
  };
  std::u16string product_key = hklm + u"SOFTWARE\\ZOLV\\" + Widen(kProductGuidText);
  int number = 0;
  for (const Package& package : packages) {
    std::vector<std::u16string> ids;
    for (const std::string& id : package.ids) ids.push_back(Widen(id));
    // The store picks the published name, such as oem0.inf, and the paths, the product key and the
    // driver keys below use that name instead of inf_name.
    std::string oem = system.AddDriverPackage(package.inf_name, InfText(package), ids);
    installed.oem_infs.push_back(oem);
    std::string inf_path = system.windows_folder + "\\inf\\" + oem;
    installed.files.push_back(inf_path);
    installed.files.push_back(inf_path.substr(0, inf_path.size() - 4) + ".pnf");
    char name[16];
    // Value names count up in four hex digits: 0000 to 0003 for the four packages. The mask keeps
    // the number within four digits, so the name fits the buffer.
    std::snprintf(name, sizeof(name), "%4.4x", (unsigned)(number++ & 0xFFFF));
    reg.SeedString(product_key, Widen(name), Widen(inf_path));
    if (pnp == nullptr) continue;
    for (const std::u16string& id : ids) {
      sim::InstallEntry entry;
      entry.id = id;
      entry.service = Widen(package.service);
      entry.class_guid = *package.class_guid;
      entry.class_name = Widen(package.class_name);
      sim::Registry* store = &reg;
      std::u16string oem_name = Widen(oem);
      std::vector<std::pair<std::string, uint32_t>> settings;
      // Compared as std::string because == on two character pointers would compare addresses.
      // Other packages keep an empty list.
      if (std::string(package.service) == "ze88bus") settings = options.bus_settings;
      // oem_name and settings are copied in because they end with this iteration, while the entry
      // may call back later; the registry is held by pointer and must outlive the entry.
      entry.add_registry = [store, oem_name, settings](const std::u16string& driver_key,
                                                       const std::u16string&) {
        for (const auto& [name, value] : settings) store->SeedDword(driver_key, Widen(name), value);
        store->SeedString(driver_key, u"InfPath", oem_name);
        store->SeedString(driver_key, u"InfSection", u"Install");
        store->SeedString(driver_key, u"ProviderName", u"DELVORA");
        store->SeedString(driver_key, u"DriverVersion", u"1.54.0.0");
        store->CreatePath(driver_key + u"\\" + Widen(kProductGuidText));
      };
      pnp->Install(entry);
    }
  }

  // The install folder with the uninstaller, the Uninstall entry and the product key.
  std::string uninstaller = std::string(kInstallFolder) + "\\ZE88Uninstall.exe";
  Install(system, uninstaller);
  installed.files.push_back(uninstaller);
  // These go to kInstallFolder whatever options.install_folder says; that option changes only the
  // InstallPath value.
  for (const char* file : {"ze88usb.ini", "ze88readme.txt", "lang\\ze88jp.dll"}) {
    fs.WriteFile(std::string(kInstallFolder) + "\\" + file, file);
    installed.files.push_back(std::string(kInstallFolder) + "\\" + file);
  }
  std::u16string uninstall_entry =
      hklm + u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Oru R88ZE";
  reg.SeedString(uninstall_entry, u"DisplayName", u"Oru R88ZE");
  reg.SeedString(uninstall_entry, u"UninstallString", Widen(uninstaller));
  reg.SeedString(uninstall_entry, u"Publisher", u"DELVORA");
  if (!options.install_folder.empty())
    reg.SeedString(product_key, u"InstallPath", Widen(options.install_folder));
  if (!options.created_folder.empty())
    reg.SeedString(product_key, u"CreatedPath", Widen(options.created_folder));
  reg.SeedString(product_key, u"VIDPID0000", u"2E88/0A01");
  reg.SeedString(product_key, u"VIDPID0001", u"2E88/0A02");
  return installed;
}

}  // namespace ze88uninstall
