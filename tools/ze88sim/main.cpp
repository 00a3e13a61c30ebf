// ze88sim: boots a simulated PC, runs the commands given, and prints what the machine holds.
// `ze88sim --help` lists the commands (kUsage below). Exit status: 0 when every command
// succeeded and the machine ended clean, 1 when a command or the verifier reported a failure,
// 2 for a command line it does not understand.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/handset/handset.h"
#include "devices/handset/variants.h"
#include "platform/kernel/io/sim_io.h"
#include "platform/kernel/sim/machine.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/power.h"
#include "platform/kernel/sim/registry.h"
#include "platform/kernel/sim/system_values.h"
#include "platform/kernel/sim/verifier.h"
#include "platform/usb/bus.h"
#include "tools/ze88sim/commands.h"
#include "tools/ze88sim/driverset/install.h"
#include "tools/ze88sim/testdevices/test_drivers.h"
#include "tools/ze88sim/testdevices/test_install.h"

namespace {

// Turns the command line into a list of words and runs them in order against one simulated
// machine, stopping at the first command with a non-zero result. Help and a leading "usb" are
// handled before any machine exists. Commands take their own arguments from the same list, and the
// plugged handset, its variant and the adapter list carry over from one command to the next. At
// the end the machine is finished and the verifier's violations decide whether the run still
// counts as a success.
const char kUsage[] =
    "usage: ze88sim [--seed N] [command ...]\n"
    "       ze88sim usb [--high] [--padding] [--hex FILE]\n"
    "\n"
    "Commands, run in order (without any: plug-handset tree functions objects registry):\n"
    "  plug-handset [--high] [--padding] [--variant NAME]\n"
    "                                     plugs the handset (or one of its variants, with its scenario) into the USB bus\n"
    "  functions                          the functions the bus driver made of the handset and their identifiers\n"
    "  unplug-handset                     surprise removal of the handset\n"
    "  plug-adapter klsi [--protocol N] [--hex FILE] [--no-loopback]\n"
    "  plug-adapter bridge [--quirk] [--hex FILE] [--no-loopback]\n"
    "                                     plugs a USB-to-serial adapter (built or described by a hex file) with a\n"
    "                                     loop-back plug on its serial connector\n"
    "  unplug-adapter [klsi|bridge]       surprise removal of the last adapter plugged in (of that kind)\n"
    "  ports                              the COM ports: devices, links and SERIALCOMM entries\n"
    "  port-echo COMn TEXT                a program writes TEXT to the port and reads back what comes\n"
    "  install-driverset                  installs the driver set as its setup program does (files, services,\n"
    "                                     INF packages, install folder, Uninstall entry, product key)\n"
    "  uninstall [-SWITCH ...] [--answer ok|yes|no|cancel|retry ...] [--click uninstall|cancel ...]\n"
    "                                     runs the installed ZE88Uninstall with its switches; the answers go to\n"
    "                                     its message boxes and dialogs in order\n"
    "  restart                            restarts Windows: pending file operations, then RunOnce\n"
    "  tree                               the device tree: devnodes, IDs, drivers, device stacks, interfaces\n"
    "  objects                            the I/O manager's drivers, devices and symbolic links\n"
    "  registry [PATH]                    the registry below PATH (default: the device keys, Enum and Class)\n"
    "  plug-testbus                       plugs the test bus (two children with the recording function driver)\n"
    "  unplug-testbus                     surprise removal of the test bus\n"
    "  disable-testbus, enable-testbus    disables or enables the test bus\n"
    "  child-add N, child-drop N          the test bus reports child N (0..3), or no longer, and re-enumerates\n"
    "  sleep S1..S4, wake, shutdown       system power transitions\n"
    "  log                                what the test drivers were sent\n"
    "  usb                                plugs the handset (or a hex-described device) and shows its descriptors\n"
    "\n"
    "Options: --seed N picks the scheduler's seed; --help, -h print this text.\n";

bool IsHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

// The path the PnP manager gives the device that plug-testbus creates from the ID ROOT\TESTBUS;
// main looks the bus up by it.
const char16_t kTestBusPath[] = u"ROOT\\TESTBUS\\0000";
const char16_t kEnumKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum";
const char16_t kClassKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class";

// Turns each byte into one UTF-16 unit, which is right for ASCII text only.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void PrintObjects() {
  std::printf("drivers:\n");
  for (const auto& driver : sim::io::Drivers()) {
    std::printf("  %s (%zu devices)\n", sim::RegNarrow(driver.name).c_str(), driver.devices.size());
  }
  std::printf("devices:\n");
  for (const auto& device : sim::io::Devices()) {
    std::printf("  %s of %s%s\n", device.name.empty() ? "(unnamed)" : sim::RegNarrow(device.name).c_str(),
                sim::RegNarrow(device.driver).c_str(), device.delete_pending ? " (delete pending)" : "");
  }
  std::printf("links:\n");
  for (const auto& link : sim::io::Links()) {
    std::printf("  %s -> %s\n", sim::RegNarrow(link.link).c_str(), sim::RegNarrow(link.target).c_str());
  }
}

// A command that could not be carried out.
int Fail(const char* message, const std::string& arg) {
  std::fprintf(stderr, "ze88sim: %s: %s\n", message, arg.c_str());
  return 1;
}

// A command line ze88sim does not understand: the usage follows on stderr.
int Misused(const char* message, const std::string& arg) {
  std::fprintf(stderr, "ze88sim: %s: %s\n%s", message, arg.c_str(), kUsage);
  return 2;
}

// Prints a power or PnP operation's status; a failure fails the command.
int Report(const std::string& what, NTSTATUS status) {
  // NT_SUCCESS accepts informational codes as well as zero: 0x00000103 gives 0, while 0xC0000001
  // gives 1.
  std::printf("%s: 0x%08X\n", what.c_str(), static_cast<unsigned>(status));
  return NT_SUCCESS(status) ? 0 : 1;
}

}  // namespace

int ShowUsbDevice(int argc, char** argv);  // usb.cpp
void PrintBusFunctions(sim::PnpManager& pnp);  // functions.cpp

int main(int argc, char** argv) {
  // Looks at every argument before anything else is done, so --help or -h wins wherever it stands,
  // even among a command's arguments.
  for (int i = 1; i < argc; ++i) {
    if (IsHelp(argv[i])) {
      std::printf("%s", kUsage);
      return 0;
    }
  }
  // Recognised only as the first argument. The words after it go to ShowUsbDevice, whose result
  // becomes the exit status.
  if (argc > 1 && std::strcmp(argv[1], "usb") == 0) return ShowUsbDevice(argc - 2, argv + 2);
  sim::MachineOptions options;
  options.name = "ze88sim";
  std::vector<std::string> commands;
  for (int i = 1; i < argc; ++i) {
    // Accepted anywhere on the line, even between commands, and applied to the whole run because
    // the machine is made after this loop.
    if (std::strcmp(argv[i], "--seed") == 0) {
      char* end = nullptr;
      if (i + 1 < argc) options.seed = std::strtoull(argv[i + 1], &end, 10);
      // The null test must come first, as end stays null if no value follows. The second test
      // refuses a value without digits, the third one with trailing characters, such as "12x".
      if (end == nullptr || end == argv[i + 1] || *end != '\0') {
        return Misused("--seed needs a number", i + 1 < argc ? argv[i + 1] : "");
      }
      ++i;
    } else {
      commands.emplace_back(argv[i]);
    }
  }
  if (commands.empty()) commands = {"plug-handset", "tree", "functions", "objects", "registry"};

  int result = 0;
  {
    // The inner block destroys the machine, and the pointers and references into it, before main
    // returns.
    sim::Machine machine(options);
    // Null while no handset is plugged in; plug-handset and unplug-handset both check it, so at
    // most one handset is present.
    sim::usb::Port* handset = nullptr;
    std::vector<ze88sim::PluggedAdapter> adapters;
    auto& pnp = machine.Get<sim::PnpManager>();
    auto& power = machine.Get<sim::PowerManager>();
    pnptest::InstallTestDrivers(pnp);
    // The scenario of the handset variant plugged in, written when its driver key is made.
    const sim::usb::HandsetVariant* variant = &sim::usb::HandsetVariants().front();
    auto& registry = machine.Get<sim::Registry>();
    sim::SeedSystemValues(registry);
    // The variant pointer is captured by reference, so the scenario written is that of the variant
    // current when the callback runs, not of the one set at start. A value with an empty key goes
    // into the driver key itself, any other into the subkey it names.
    driverset::InstallDriverSet(pnp, [&](const std::u16string& driver_key, const std::u16string&) {
      for (const auto& value : variant->scenario) {
        registry.Seed(value.key.empty() ? driver_key : driver_key + u"\\" + value.key, value.name, value.type,
                      value.data);
      }
    });

    // A failed command ends the loop, so later commands do not run on a machine in an unexpected
    // state. Finishing and the verifier's report still follow.
    for (size_t i = 0; i < commands.size() && result == 0; ++i) {
      const std::string& command = commands[i];
      // Takes the next word by advancing the loop's own index, so an argument is not run as a
      // command afterwards. At the end of the list it returns an empty string and leaves the index
      // alone.
      auto next = [&]() -> std::string { return i + 1 < commands.size() ? commands[++i] : std::string(); };
      // Looked up again for each command, since an earlier one may have plugged or removed the
      // bus.
      sim::Devnode* bus = pnp.Find(kTestBusPath);
      if (command == "tree") {
        std::printf("%s", pnp.Dump().c_str());
      } else if (command == "functions") {
        PrintBusFunctions(pnp);
      } else if (command == "objects") {
        PrintObjects();
      } else if (command == "registry") {
        // Only a word that starts with a backslash is taken as the path. In "registry tree", tree
        // stays in the list and runs as the next command.
        std::string arg = i + 1 < commands.size() && commands[i + 1].rfind("\\", 0) == 0 ? next() : std::string();
        if (!arg.empty()) {
          std::printf("%s", registry.Dump(Widen(arg)).c_str());
        } else {
          std::printf("%s%s", registry.Dump(kEnumKey).c_str(), registry.Dump(kClassKey).c_str());
        }
      } else if (command == "plug-handset") {
        sim::usb::HandsetOptions handset_options;
        // Takes words while they start with "--"; the first other word is the next command. A
        // variant chosen here stays selected for later plug-handset commands, while the other
        // options start from their defaults each time.
        while (i + 1 < commands.size() && commands[i + 1].rfind("--", 0) == 0) {
          std::string flag = next();
          if (flag == "--high") handset_options.speed = sim::usb::Speed::High;
          else if (flag == "--padding") handset_options.padding_model = true;
          else if (flag == "--variant" && (variant = sim::usb::FindHandsetVariant(next())) != nullptr) continue;
          else result = Misused("unknown handset option or variant", flag);
        }
        if (handset != nullptr) result = Fail("the handset is plugged in already", command);
        // Also protects the dereference below: an unknown variant name leaves the pointer null,
        // but sets a non-zero result.
        if (result == 0) {
          // The speed goes both into the handset's options and to the bus. The returned port is
          // kept because Unplug needs it.
          handset = &machine.Get<sim::usb::Bus>().Plug(sim::usb::MakeHandset(*variant, handset_options),
                                                        handset_options.speed);
          pnp.WaitIdle();
        }
      } else if (command == "unplug-handset") {
        if (handset == nullptr) {
          result = Fail("no handset", command);
        } else {
          machine.Get<sim::usb::Bus>().Unplug(*handset);
          // Cleared so that the handset can be plugged in again and the old port is not used a
          // second time.
          handset = nullptr;
          pnp.WaitIdle();
        }
      } else if (command == "plug-adapter" || command == "unplug-adapter") {
        // The kind is optional here: unplug-adapter without one removes the latest adapter, and
        // plug-adapter without one is refused below.
        std::string kind = i + 1 < commands.size() && (commands[i + 1] == "klsi" || commands[i + 1] == "bridge")
                               ? next()
                               : std::string();
        if (command == "unplug-adapter") {
          result = ze88sim::UnplugAdapter(machine, adapters, kind);
        } else {
          std::vector<std::string> flags;
          while (i + 1 < commands.size() && commands[i + 1].rfind("--", 0) == 0) {
            flags.push_back(next());
            // These two flags take a value, which would otherwise end the loop because it need not
            // start with "--". If the list ends first, an empty string is passed on for
            // PlugAdapter to refuse.
            if (flags.back() == "--hex" || flags.back() == "--protocol") flags.push_back(next());
          }
          if (kind.empty()) {
            result = Misused("plug-adapter takes klsi or bridge", next());
          } else if ((result = ze88sim::PlugAdapter(machine, adapters, kind, flags)) == 2) {
            // PlugAdapter reports misuse only by its result, so the message and the usage are
            // printed here.
            result = Misused("unknown adapter option", kind);
          }
        }
      } else if (command == "ports") {
        ze88sim::PrintPorts(machine);
      } else if (command == "port-echo") {
        // The order of these declarations matters: the port is taken from the list before the
        // text.
        std::string port = next(), text = next();
        result = port.empty() || text.empty() ? Misused("port-echo takes a port and a text", port)
                                              : ze88sim::PortEcho(machine, port, text);
        if (result == 2) result = Misused("port-echo takes a COM port", port);
      } else if (command == "install-driverset") {
        result = ze88sim::InstallDriverSetOnMachine(machine);
      } else if (command == "uninstall") {
        std::vector<std::string> args;
        // A single dash is enough here, which covers both the uninstaller's own switches and the
        // "--" options.
        while (i + 1 < commands.size() && commands[i + 1].rfind("-", 0) == 0) {
          args.push_back(next());
          // The answer or click is a plain word, so it is taken together with its option;
          // otherwise the loop would stop at it and it would run as a command.
          if (args.back() == "--answer" || args.back() == "--click") args.push_back(next());
        }
        result = ze88sim::RunUninstaller(machine, args);
        if (result == 2) result = Misused("unknown uninstall option", args.empty() ? "" : args.back());
      } else if (command == "restart") {
        result = ze88sim::RestartSystem(machine);
      } else if (command == "plug-testbus") {
        sim::RootDevice device;
        device.device_id = u"ROOT\\TESTBUS";
        device.description = u"test bus";
        // Plug is called only if no test bus is present, so a second plug-testbus fails without
        // touching the first bus.
        if (bus != nullptr || pnp.Plug(device) == nullptr) result = Fail("cannot plug", command);
      } else if (command == "unplug-testbus" || command == "disable-testbus" || command == "enable-testbus") {
        if (bus == nullptr) {
          result = Fail("no test bus", command);
        } else if (command == "unplug-testbus") {
          pnp.Unplug(bus);
        } else {
          result = Report(command, command == "disable-testbus" ? pnp.Disable(bus) : pnp.Enable(bus));
        }
      } else if (command == "child-add" || command == "child-drop") {
        std::string arg = next();
        // A missing argument becomes -1 and is refused, where atoi would have turned the empty
        // string into child 0.
        int index = arg.empty() ? -1 : std::atoi(arg.c_str());
        if (bus == nullptr || index < 0 || index > 3) {
          // Without a bus the command fails with 1; a number out of range is a misuse and gives 2.
          result = bus == nullptr ? Fail("no test bus", command) : Misused("child-add and child-drop take 0..3", arg);
        } else {
          // The flag must be set before the re-enumeration, in which the bus reports its children.
          // The check above keeps the index within 0 to 3.
          pnptest::control.child_present[index] = command == "child-add";
          pnp.Reenumerate(bus);
        }
      } else if (command == "sleep") {
        std::string arg = next();
        // Needs exactly two characters with a capital S: "S3" gives 3, and anything of another
        // shape gives 0, which the range check refuses.
        int s = arg.size() == 2 && arg[0] == 'S' ? arg[1] - '0' : 0;
        if (s < 1 || s > 4) {
          result = Misused("sleep takes S1..S4", arg);
        } else {
          // SYSTEM_POWER_STATE counts from an unspecified 0 and a working 1, so S1 is 2, S3 is 4,
          // and S4, hibernation, is 5.
          result = Report("sleep " + arg, power.Sleep(static_cast<SYSTEM_POWER_STATE>(s + 1)));
        }
      } else if (command == "wake") {
        result = Report("wake", power.Wake());
      } else if (command == "shutdown") {
        result = Report("shutdown", power.ShutDownSystem());
      } else if (command == "log") {
        for (const auto& line : pnptest::Lines()) std::printf("  %s\n", line.c_str());
      } else {
        result = Misused("unknown command", command);
      }
    }
    // Runs even after a failed command, and before the violations are read, so that those found
    // while finishing are reported too.
    machine.Finish();
    for (const auto& violation : machine.verifier().violations()) {
      // The seed is printed so that the same run can be repeated with --seed.
      std::fprintf(stderr, "ze88sim: verifier: %s: %s (seed %llu)\n", violation.rule.c_str(), violation.detail.c_str(),
                   static_cast<unsigned long long>(violation.seed));
      // A violation sets the exit status to 1, even if every command succeeded or one was misused.
      result = 1;
    }
  }
  return result;
}
