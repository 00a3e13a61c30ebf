// ze88sim's commands beyond the handset and the test bus: the USB-to-serial adapters with their
// COM ports (adapters.cpp), and the driver set's installation, its uninstaller and the restart
// (driverset.cpp). Each returns a command's result: 0 done, 1 failed, 2 misused.
#pragma once

#include <string>
#include <vector>

#include "platform/kernel/sim/machine.h"
#include "platform/usb/bus.h"

namespace ze88sim {

// The adapters plugged in, in order: "klsi" or "bridge" and its port.
struct PluggedAdapter {
  std::string kind;
  sim::usb::Port* port;
};

// plug-adapter klsi|bridge [--protocol N] [--quirk] [--hex FILE] [--no-loopback]
int PlugAdapter(sim::Machine& machine, std::vector<PluggedAdapter>& plugged, const std::string& kind,
                const std::vector<std::string>& flags);
// unplug-adapter [klsi|bridge]: the last one plugged (of that kind).
int UnplugAdapter(sim::Machine& machine, std::vector<PluggedAdapter>& plugged, const std::string& kind);
// ports: each COM port with its device, link and SERIALCOMM entry.
void PrintPorts(sim::Machine& machine);
// port-echo COMn TEXT: a program opens the port, writes TEXT and reads what comes back.
int PortEcho(sim::Machine& machine, const std::string& port, const std::string& text);

// install-driverset: the set's files, services, INF packages, install-table entries, install
// folder, Uninstall entry and product key, as the product's setup program leaves them.
int InstallDriverSetOnMachine(sim::Machine& machine);
// uninstall [SWITCH ...] [--answer BUTTON ...] [--click ID ...]: runs ZE88Uninstall as installed.
int RunUninstaller(sim::Machine& machine, const std::vector<std::string>& args);
// restart: the system restart with its pending file operations and RunOnce.
int RestartSystem(sim::Machine& machine);

}  // namespace ze88sim
