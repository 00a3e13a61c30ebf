// ze88sim's USB-to-serial adapters: plugs the KLSI-style adapter or the UART bridge (built, or
// described by a descriptor hex file) with a loop-back plug on its serial connector, lists the
// COM ports the modem driver made, and lets a program talk through one.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "devices/serial_adapters/bridge.h"
#include "devices/serial_adapters/klsi.h"
#include "platform/kernel/io/sim_io.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/registry.h"
#include "platform/win32/sim/system.h"
#include "tools/ze88sim/commands.h"

namespace ze88sim {
namespace {

// Plugs and unplugs simulated USB-to-serial adapters, lists their COM ports and checks an echo
// through one. PlugAdapter adds an entry to the caller's list and UnplugAdapter searches that
// list, so the same vector must be passed to both. Both wait for the PnP manager to go idle before
// they return success. PrintPorts only reads, joining the registry, the symbolic links and the
// device stacks by name. PortEcho goes through the ordinary Win32 comm functions. Result 2 is
// returned without a message, because main prints the usage for it.
const char16_t kSerialComm[] = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

int Fail(const std::string& message) {
  std::fprintf(stderr, "ze88sim: %s\n", message.c_str());
  return 1;
}

bool ReadText(const std::string& path, std::string* text) {
  std::ifstream file(path);
  if (!file) return false;
  std::stringstream all;
  all << file.rdbuf();
  *text = all.str();
  return true;
}

// Folds only ASCII a to z; other characters must match exactly. The size check keeps text[i] in
// range, and an empty head matches any text.
bool StartsWithNoCase(const std::u16string& text, const std::u16string& head) {
  if (text.size() < head.size()) return false;
  auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; };
  for (size_t i = 0; i < head.size(); ++i) {
    if (upper(text[i]) != upper(head[i])) return false;
  }
  return true;
}

}  // namespace

// All flags are parsed before anything is built, so a bad flag leaves the machine and the list
// unchanged.
int PlugAdapter(sim::Machine& machine, std::vector<PluggedAdapter>& plugged, const std::string& kind,
                const std::vector<std::string>& flags) {
  using namespace sim::usb;
  std::string hex;
  int protocol = 1;
  bool quirk = false, loopback = true;
  for (size_t i = 0; i < flags.size(); ++i) {
    const std::string& flag = flags[i];
    // A flag with a value matches only if another element follows it; otherwise it falls through
    // to result 2.
    if (flag == "--hex" && i + 1 < flags.size()) {
      if (!ReadText(flags[++i], &hex)) return Fail("cannot read " + flags[i]);
    } else if (flag == "--protocol" && kind == "klsi" && i + 1 < flags.size()) {
      protocol = std::atoi(flags[++i].c_str());
      // The range keeps the later cast to uint8_t lossless. A missing value arrives from main as
      // an empty string, which atoi turns into 0, so it is refused here.
      if (protocol < 1 || protocol > 255) return 2;
    } else if (flag == "--quirk" && kind == "bridge") {
      quirk = true;
    } else if (flag == "--no-loopback") {
      loopback = false;
    } else {
      // Flags of the other kind end here too, such as --quirk with klsi or --protocol with bridge.
      return 2;
    }
  }
  std::shared_ptr<SerialAdapter> adapter;
  if (kind == "klsi") {
    KlsiOptions options;
    options.protocol = static_cast<uint8_t>(protocol);
    options.descriptor_hex = hex;
    adapter = std::make_shared<KlsiAdapter>(options);
  } else if (kind == "bridge") {
    // The descriptor text is set after the preset is chosen, so --quirk and --hex can be combined.
    BridgeOptions options = quirk ? BridgeOptions::Quirk() : BridgeOptions();
    options.descriptor_hex = hex;
    adapter = std::make_shared<UartBridge>(options);
  } else {
    return 2;
  }
  // Checked before plugging, so an adapter with bad descriptors never reaches the bus.
  if (!adapter->usable()) return Fail("adapter descriptors: " + adapter->descriptor_error());
  if (loopback) adapter->PlugSerial(std::make_shared<LoopbackPlug>());
  Port& port = machine.Get<Bus>().Plug(adapter, Speed::Full);
  // Appending keeps the list in plug order, which UnplugAdapter relies on to find the latest
  // adapter.
  plugged.push_back({kind, &port});
  machine.Get<sim::PnpManager>().WaitIdle();
  return 0;
}

int UnplugAdapter(sim::Machine& machine, std::vector<PluggedAdapter>& plugged, const std::string& kind) {
  // Walks backwards to find the latest match; an empty kind matches any. With klsi, bridge, klsi
  // plugged, "bridge" removes the second and an empty kind the third.
  for (auto it = plugged.rbegin(); it != plugged.rend(); ++it) {
    if (!kind.empty() && it->kind != kind) continue;
    machine.Get<sim::usb::Bus>().Unplug(*it->port);
    // A reverse iterator's base() is one element further on, so next(it).base() points at the
    // element itself. The erase invalidates the iterator, so the loop must not go on after it.
    plugged.erase(std::next(it).base());
    machine.Get<sim::PnpManager>().WaitIdle();
    return 0;
  }
  return Fail("no adapter plugged in" + (kind.empty() ? std::string() : ": " + kind));
}

// The COM ports as programs find them, in SERIALCOMM (device name -> port name), each with its
// DOS link and the devnode whose stack holds the device.
void PrintPorts(sim::Machine& machine) {
  auto& pnp = machine.Get<sim::PnpManager>();
  auto& registry = machine.Get<sim::Registry>();
  const auto links = sim::io::Links();
  const auto devices = sim::io::Devices();
  // Finds the device object by name, follows attached_to down to the bottom of its stack, and
  // looks for the devnode with that object as its pdo. Gives null if either search fails.
  auto devnode_of = [&](const std::u16string& device_name) -> sim::Devnode* {
    PDEVICE_OBJECT device = nullptr;
    for (const auto& d : devices) {
      if (d.name == device_name) device = d.device;
    }
    // Down the stack to the physical device object.
    for (bool lower = device != nullptr; lower;) {
      // Each pass moves down one device; the walk ends on a pass that finds nothing below. A stack
      // of three takes two moves and a third pass.
      lower = false;
      for (const auto& d : devices) {
        if (d.device == device && d.attached_to != nullptr) {
          device = d.attached_to;
          lower = true;
          break;
        }
      }
    }
    for (sim::Devnode* node : pnp.Devnodes()) {
      // The null test stops an unknown device name from matching a devnode that has no pdo.
      if (device != nullptr && node->pdo == device) return node;
    }
    return nullptr;
  };
  std::printf("ports:\n");
  for (const std::u16string& device_name : registry.ValueNames(kSerialComm)) {
    std::u16string port = registry.GetString(kSerialComm, device_name).value_or(u"");
    std::u16string target;
    for (const auto& link : links) {
      // The prefix is 10 characters long. Comparing the total length as well makes this an exact
      // match: COM1 needs 14 characters, so the 15 of COM10's link do not match.
      if (StartsWithNoCase(link.link, u"\\GLOBAL??\\") && link.link.size() == 10 + port.size() &&
          StartsWithNoCase(link.link.substr(10), port)) {
        target = link.target;
      }
    }
    std::printf("  %s  %s", sim::RegNarrow(port).c_str(), sim::RegNarrow(device_name).c_str());
    std::printf(", link \\GLOBAL??\\%s %s\n", sim::RegNarrow(port).c_str(),
                target.empty() ? "missing" : ("-> " + sim::RegNarrow(target)).c_str());
    if (sim::Devnode* node = devnode_of(device_name)) {
      std::printf("    %s (%s), driver %s\n", sim::RegNarrow(node->instance_path).c_str(),
                  sim::RegNarrow(node->description).c_str(), sim::RegNarrow(node->service).c_str());
    }
  }
}

int PortEcho(sim::Machine& machine, const std::string& port, const std::string& text) {
  machine.Get<sim::win32::System>();
  std::u16string wide(port.begin(), port.end());
  if (!StartsWithNoCase(wide, u"COM")) return 2;
  // The path becomes \\.\COMn, the form Win32 needs for port numbers above 9.
  std::string path = "\\\\.\\" + port;
  // Comm devices must be opened without sharing and with OPEN_EXISTING. Without the overlapped
  // flag, the reads and writes below block.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail("cannot open " + port + ", error " + std::to_string(GetLastError()));
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  // No interval or per-byte time-outs: each read and the write get a flat 1000 ms, so a silent
  // port cannot hang the command.
  COMMTIMEOUTS timeouts = {0, 0, 1000, 0, 1000};
  // Reads the current settings first, so that only the four fields below change.
  bool ok = GetCommState(file, &dcb);
  dcb.BaudRate = CBR_9600;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  ok = ok && SetCommState(file, &dcb) && SetCommTimeouts(file, &timeouts);
  DWORD written = 0;
  ok = ok && WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  std::string back(text.size(), '\0');
  DWORD total = 0, got = 0;
  // A read may return only part of the text, so reading goes on at offset total. A time-out with
  // no data gives got 0 and ends the loop.
  while (ok && total < text.size() &&
         ReadFile(file, &back[total], static_cast<DWORD>(text.size() - total), &got, nullptr) && got != 0) {
    total += got;
  }
  back.resize(total);
  // Fetched before CloseHandle, which could change the last error.
  DWORD error = ok ? 0 : GetLastError();
  CloseHandle(file);
  if (!ok) return Fail("the comm functions failed on " + port + ", error " + std::to_string(error));
  std::printf("%s at 9600 8N1: wrote %lu bytes, read back \"%s\"\n", port.c_str(), static_cast<unsigned long>(written),
              back.c_str());
  return back == text ? 0 : 1;
}

}  // namespace ze88sim
