// ze88sim's driver-set commands: the installation as the product's setup program leaves the
// system, the uninstaller run as a user runs it (quiet, or with the answers given), and the
// restart that carries out what the uninstaller left for it.
#include <cstdio>
#include <cstdlib>

#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/registry.h"
#include "platform/win32/sim/system.h"
#include "tools/ze88sim/commands.h"
#include "tools/ze88sim/driverset/install.h"
#include "ze88uninstall/sim/driverset.h"
#include "ze88uninstall/resource.h"
#include "ze88uninstall/sim/image.h"

namespace ze88sim {
namespace {

const char16_t kHklm[] = u"\\Registry\\Machine\\";

// What the last install-driverset wrote, to say after a restart what of it is left.
struct Installed {
  bool done = false;
  ze88uninstall::InstalledDriverSet set;
};
Installed& LastInstall() {
  static Installed installed;
  return installed;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "ze88sim: %s\n", message.c_str());
  return 1;
}

// Message-box buttons by name, as a user answers them.
int Button(const std::string& name) {
  if (name == "ok") return IDOK;
  if (name == "cancel") return IDCANCEL;
  if (name == "yes") return IDYES;
  if (name == "no") return IDNO;
  if (name == "retry") return IDRETRY;
  return 0;
}

// The uninstaller's dialog buttons by name, or a control ID.
int Control(const std::string& name) {
  if (name == "uninstall") return IDC_ZOLVIR_UNINSTALL;
  if (name == "cancel") return IDC_ZOLVIR_CANCEL;
  return std::atoi(name.c_str());
}

// The texts are the product's own (code page 932): what was shown is named by its kind and the
// user's answer.
void PrintShown(const sim::win32::System& system, size_t from) {
  for (size_t i = from; i < system.shown.size(); ++i) {
    const sim::win32::Shown& s = system.shown[i];
    const char* kind = s.kind == sim::win32::Shown::kMessageBox ? "message box"
                       : s.kind == sim::win32::Shown::kDialog   ? "dialog"
                                                                 : "restart prompt";
    if (s.kind == sim::win32::Shown::kMessageBox) {
      std::printf("  %s (type 0x%X): answered %lld\n", kind, s.type, static_cast<long long>(s.answer));
    } else {
      std::printf("  %s: answered %lld\n", kind, static_cast<long long>(s.answer));
    }
  }
}

}  // namespace

int InstallDriverSetOnMachine(sim::Machine& machine) {
  auto& system = machine.Get<sim::win32::System>();
  auto& pnp = machine.Get<sim::PnpManager>();
  if (LastInstall().done && system.files().Exists(ze88uninstall::kDefaultPath)) {
    return Fail("the driver set is installed already");
  }
  // Keys every installed system has.
  for (const char16_t* key : {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                              u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                              u"SYSTEM\\CurrentControlSet\\Control\\UsbFlags"}) {
    system.registry().CreatePath(kHklm + std::u16string(key));
  }
  // The packages' entries take the place of ze88sim's own for the handset; the drivers are
  // registered already.
  for (const char16_t* id : driverset::kBusHardwareIds) pnp.RemoveInstall(id);
  LastInstall().set = ze88uninstall::InstallDriverSet(system);
  LastInstall().done = true;
  std::printf("installed the driver set:");
  for (const std::string& inf : LastInstall().set.oem_infs) std::printf(" %s", inf.c_str());
  std::printf(", %zu files, uninstaller %s\n", LastInstall().set.files.size(), ze88uninstall::kDefaultPath);
  return 0;
}

int RunUninstaller(sim::Machine& machine, const std::vector<std::string>& args) {
  auto& system = machine.Get<sim::win32::System>();
  std::string command_line = std::string("\"") + ze88uninstall::kDefaultPath + "\"";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--answer" && i + 1 < args.size() && Button(args[i + 1]) != 0) {
      system.AnswerMessageBox(Button(args[++i]));
    } else if (args[i] == "--click" && i + 1 < args.size()) {
      system.AnswerDialog(sim::win32::DialogAction::Click(Control(args[++i])));
    } else if (args[i].rfind("-", 0) == 0 && args[i].rfind("--", 0) != 0) {
      command_line += " " + args[i];
    } else {
      return 2;
    }
  }
  if (!system.files().Exists(ze88uninstall::kDefaultPath)) return Fail("the uninstaller is not installed");
  size_t shown = system.shown.size();
  int result = system.Run(command_line);
  std::printf("%s: result %d\n", command_line.c_str(), result);
  PrintShown(system, shown);
  machine.Get<sim::PnpManager>().WaitIdle();
  return 0;
}

int RestartSystem(sim::Machine& machine) {
  auto& system = machine.Get<sim::win32::System>();
  std::vector<std::string> commands = system.Restart();
  machine.Get<sim::PnpManager>().WaitIdle();
  std::printf("restarted\n");
  for (const std::string& command : commands) std::printf("  RunOnce: %s\n", command.c_str());
  if (LastInstall().done) {
    size_t left = 0;
    for (const std::string& file : LastInstall().set.files) {
      if (!system.files().Exists(file)) continue;
      std::printf("  left: %s\n", file.c_str());
      ++left;
    }
    std::printf("  %zu of the driver set's %zu files left\n", left, LastInstall().set.files.size());
  }
  return 0;
}

}  // namespace ze88sim
