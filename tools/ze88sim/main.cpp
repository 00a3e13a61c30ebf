// ze88sim: boots a simulated PC, runs the commands given, and prints what the machine holds.
//
//   ze88sim [--seed N] [command ...]
//
// Commands (run in order; without any: plug-handset tree functions objects registry):
//   plug-handset [--high] [--padding] [--variant NAME]
//                        plugs the handset (or one of its variants, with its scenario) into the USB bus
//   functions            the functions the bus driver made of the handset and their identifiers
//   unplug-handset       surprise removal of the handset
//   tree                 the device tree: devnodes, IDs, drivers, device stacks, interfaces
//   objects              the I/O manager's drivers, devices and symbolic links
//   registry [PATH]      the registry below PATH (default: the device keys, Enum and Class)
//   plug-testbus         plugs the test bus (two children with the recording function driver)
//   unplug-testbus       surprise removal of the test bus
//   disable-testbus / enable-testbus
//   child-add N / child-drop N   the test bus reports child N (0..3), or no longer, and re-enumerates
//   sleep S1..S4 / wake / shutdown
//   log                  what the test drivers were sent
//
//   ze88sim usb [--high] [--padding] [--hex FILE]
//                        plugs the handset (or a hex-described device) and shows its descriptors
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
#include "tools/ze88sim/testdevices/test_drivers.h"
#include "tools/ze88sim/driverset/install.h"
#include "tools/ze88sim/testdevices/test_install.h"

namespace {

const char16_t kTestBusPath[] = u"ROOT\\TESTBUS\\0000";
const char16_t kEnumKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum";
const char16_t kClassKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class";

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

int Fail(const char* message, const std::string& arg) {
  std::fprintf(stderr, "ze88sim: %s: %s\n", message, arg.c_str());
  return 2;
}

}  // namespace

int ShowUsbDevice(int argc, char** argv);  // usb.cpp
void PrintBusFunctions(sim::PnpManager& pnp);  // functions.cpp

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "usb") == 0) return ShowUsbDevice(argc - 2, argv + 2);
  sim::MachineOptions options;
  options.name = "ze88sim";
  std::vector<std::string> commands;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      options.seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      commands.emplace_back(argv[i]);
    }
  }
  if (commands.empty()) commands = {"plug-handset", "tree", "functions", "objects", "registry"};

  int result = 0;
  {
    sim::Machine machine(options);
    sim::usb::Port* handset = nullptr;
    auto& pnp = machine.Get<sim::PnpManager>();
    auto& power = machine.Get<sim::PowerManager>();
    pnptest::InstallTestDrivers(pnp);
    // The scenario of the handset variant plugged in, written when its driver key is made.
    const sim::usb::HandsetVariant* variant = &sim::usb::HandsetVariants().front();
    auto& registry = machine.Get<sim::Registry>();
    sim::SeedSystemValues(registry);
    driverset::InstallDriverSet(pnp, [&](const std::u16string& driver_key, const std::u16string&) {
      for (const auto& value : variant->scenario) {
        registry.Seed(value.key.empty() ? driver_key : driver_key + u"\\" + value.key, value.name, value.type,
                      value.data);
      }
    });

    for (size_t i = 0; i < commands.size() && result == 0; ++i) {
      const std::string& command = commands[i];
      auto next = [&]() -> std::string { return i + 1 < commands.size() ? commands[++i] : std::string(); };
      sim::Devnode* bus = pnp.Find(kTestBusPath);
      if (command == "tree") {
        std::printf("%s", pnp.Dump().c_str());
      } else if (command == "functions") {
        PrintBusFunctions(pnp);
      } else if (command == "objects") {
        PrintObjects();
      } else if (command == "registry") {
        std::string arg = i + 1 < commands.size() && commands[i + 1].rfind("\\", 0) == 0 ? next() : std::string();
        if (!arg.empty()) {
          std::printf("%s", registry.Dump(Widen(arg)).c_str());
        } else {
          std::printf("%s%s", registry.Dump(kEnumKey).c_str(), registry.Dump(kClassKey).c_str());
        }
      } else if (command == "plug-handset") {
        sim::usb::HandsetOptions handset_options;
        while (i + 1 < commands.size() && commands[i + 1].rfind("--", 0) == 0) {
          std::string flag = next();
          if (flag == "--high") handset_options.speed = sim::usb::Speed::High;
          else if (flag == "--padding") handset_options.padding_model = true;
          else if (flag == "--variant" && (variant = sim::usb::FindHandsetVariant(next())) != nullptr) continue;
          else result = Fail("unknown handset option", flag);
        }
        if (handset != nullptr) result = Fail("the handset is plugged in already", command);
        if (result == 0) {
          handset = &machine.Get<sim::usb::Bus>().Plug(sim::usb::MakeHandset(*variant, handset_options),
                                                        handset_options.speed);
          pnp.WaitIdle();
        }
      } else if (command == "unplug-handset") {
        if (handset == nullptr) {
          result = Fail("no handset", command);
        } else {
          machine.Get<sim::usb::Bus>().Unplug(*handset);
          handset = nullptr;
          pnp.WaitIdle();
        }
      } else if (command == "plug-testbus") {
        sim::RootDevice device;
        device.device_id = u"ROOT\\TESTBUS";
        device.description = u"test bus";
        if (bus != nullptr || pnp.Plug(device) == nullptr) result = Fail("cannot plug", command);
      } else if (command == "unplug-testbus" || command == "disable-testbus" || command == "enable-testbus") {
        if (bus == nullptr) {
          result = Fail("no test bus", command);
        } else if (command == "unplug-testbus") {
          pnp.Unplug(bus);
        } else {
          NTSTATUS status = command == "disable-testbus" ? pnp.Disable(bus) : pnp.Enable(bus);
          std::printf("%s: 0x%08X\n", command.c_str(), static_cast<unsigned>(status));
        }
      } else if (command == "child-add" || command == "child-drop") {
        std::string arg = next();
        int index = arg.empty() ? -1 : std::atoi(arg.c_str());
        if (bus == nullptr || index < 0 || index > 3) {
          result = Fail("usage: child-add|child-drop 0..3 with a test bus", arg);
        } else {
          pnptest::control.child_present[index] = command == "child-add";
          pnp.Reenumerate(bus);
        }
      } else if (command == "sleep") {
        std::string arg = next();
        int s = arg.size() == 2 && arg[0] == 'S' ? arg[1] - '0' : 0;
        if (s < 1 || s > 4) {
          result = Fail("usage: sleep S1..S4", arg);
        } else {
          NTSTATUS status = power.Sleep(static_cast<SYSTEM_POWER_STATE>(s + 1));
          std::printf("sleep %s: 0x%08X\n", arg.c_str(), static_cast<unsigned>(status));
        }
      } else if (command == "wake") {
        std::printf("wake: 0x%08X\n", static_cast<unsigned>(power.Wake()));
      } else if (command == "shutdown") {
        std::printf("shutdown: 0x%08X\n", static_cast<unsigned>(power.ShutDownSystem()));
      } else if (command == "log") {
        for (const auto& line : pnptest::Lines()) std::printf("  %s\n", line.c_str());
      } else {
        result = Fail("unknown command", command);
      }
    }
    machine.Finish();
    for (const auto& violation : machine.verifier().violations()) {
      std::fprintf(stderr, "ze88sim: verifier: %s: %s (seed %llu)\n", violation.rule.c_str(), violation.detail.c_str(),
                   static_cast<unsigned long long>(violation.seed));
      result = 1;
    }
  }
  return result;
}
