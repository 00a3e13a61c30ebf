// A driver's registry writes and a bus's devices, for the tests that read them back through
// Win32.
#include "tests/uninstall/kernel_writer.h"

#include <wdm.h>

#include <string>

#include "devices/handset/handset.h"
#include "platform/kernel/sim/exports.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/usb/bus.h"
#include "tools/ze88sim/testdevices/test_drivers.h"

namespace uninstall_test {

// Puts the test's registry values and devices in place from the kernel side of the current
// simulated machine. The string and DWORD writers pass through one value writer, which first
// creates the keys on the path. The plug functions add a device, optionally register and enable an
// interface on it, and return its instance path, or an empty one when no device appeared. The
// vetoing device and the handset leave state behind that their release functions undo.
bool KernelWriteValue(const char16_t* path, const char16_t* name, ULONG type, const void* data,
                      ULONG size) {
  std::u16string full(path);
  // RtlCreateRegistryKey makes one element at a time, as on Windows.
  for (size_t at = full.find(u'\\', 1); ; at = full.find(u'\\', at + 1)) {
    // For \Registry\Machine\X the prefixes are \Registry, \Registry\Machine and then the whole
    // path. The search starts at 1 to skip the leading backslash, and npos makes substr return
    // everything, so the last key is created before the loop ends.
    std::u16string part = full.substr(0, at);
    RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, (PWSTR)part.c_str());
    if (at == std::u16string::npos) break;
  }
  return NT_SUCCESS(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, (PCWSTR)path, (PCWSTR)name, type,
                                          (PVOID)data, size));
}

bool KernelWriteString(const char16_t* path, const char16_t* name, const char16_t* text) {
  std::u16string value(text);
  // The size is in bytes and counts the terminator: "ab" gives (2 + 1) * 2 = 6.
  return KernelWriteValue(path, name, REG_SZ, value.c_str(),
                          (ULONG)((value.size() + 1) * sizeof(char16_t)));
}

bool KernelWriteDword(const char16_t* path, const char16_t* name, ULONG value) {
  return KernelWriteValue(path, name, REG_DWORD, &value, sizeof(value));
}

std::u16string PlugDeviceWithIds(const std::u16string& device_id,
                                 const std::vector<std::u16string>& hardware_ids,
                                 const GUID* interface_class, bool present) {
  sim::PnpManager& pnp = sim::Machine::Require().Get<sim::PnpManager>();
  sim::RootDevice device;
  device.device_id = device_id;
  device.hardware_ids = hardware_ids;
  if (device.hardware_ids.empty()) device.hardware_ids = {device_id};
  sim::Devnode* node = pnp.Plug(device);
  if (node == nullptr) return {};
  // Copied now, so that nothing is read from the node after the unplug below.
  std::u16string path = node->instance_path;
  if (interface_class != nullptr) {
    std::u16string link;
    // Registering alone does not enable an interface; setting its state does. If registration
    // fails, the device stays plugged without one.
    if (NT_SUCCESS(pnp.RegisterInterface(node->pdo, *interface_class, u"", &link)))
      pnp.SetInterfaceState(link, true);
  }
  if (!present) pnp.Unplug(node);
  return path;
}

std::u16string PlugDevice(const std::u16string& device_id, const std::u16string& hardware_id,
                          const GUID* interface_class, bool present) {
  // An empty ID becomes an empty list, not a list holding an empty string, so that the device ID
  // is used in its place.
  return PlugDeviceWithIds(device_id, hardware_id.empty() ? std::vector<std::u16string>{}
                                                          : std::vector<std::u16string>{hardware_id},
                           interface_class, present);
}

std::u16string PlugVetoingDevice(const GUID* interface_class) {
  sim::PnpManager& pnp = sim::Machine::Require().Get<sim::PnpManager>();
  pnptest::Reset();
  pnp.RegisterDriver(u"testfn", pnptest::FunctionDriverEntry);
  pnp.Install({u"ROOT\\ZE88CRVETO", u"testfn", sim::kClassGuidSystem, u"System", {}});
  // Set before the plug: the query-remove request fails with "busy", which refuses the removal.
  pnptest::control.fail_pnp["veto"][IRP_MN_QUERY_REMOVE_DEVICE] = STATUS_DEVICE_BUSY;
  sim::RootDevice device;
  device.device_id = u"ROOT\\ZE88CRVETO";
  device.description = u"veto";
  sim::Devnode* node = pnp.Plug(device);
  if (node == nullptr) return {};
  if (interface_class != nullptr) {
    std::u16string link;
    if (NT_SUCCESS(pnp.RegisterInterface(node->pdo, *interface_class, u"", &link)))
      pnp.SetInterfaceState(link, true);
  }
  return node->instance_path;
}

// Clears every planned PnP failure, not just this device's, and then asks for the removal again.
// The lookup expects instance 0000, the number used in the path.
void LetVetoingDeviceGo() {
  sim::PnpManager& pnp = sim::Machine::Require().Get<sim::PnpManager>();
  pnptest::control.fail_pnp.clear();
  if (sim::Devnode* node = pnp.Find(u"ROOT\\ZE88CRVETO\\0000")) pnp.QueryRemove(node);
}

namespace {
// The port of the handset plugged last, or null; a further plug replaces it.
sim::usb::Port* g_handset = nullptr;
}  // namespace

std::u16string PlugHandset(const GUID* interface_class) {
  sim::Machine& machine = sim::Machine::Require();
  g_handset = &machine.Get<sim::usb::Bus>().Plug(std::make_shared<sim::usb::Handset>(sim::usb::HandsetOptions{}));
  sim::PnpManager& pnp = machine.Get<sim::PnpManager>();
  // The device tree is searched only after the PnP work has settled.
  pnp.WaitIdle();
  for (sim::Devnode* node : pnp.Devnodes()) {
    // A prefix match, so that an ID with more text after the product number also fits; the first
    // fitting node in the manager's order is taken.
    if (node->hardware_ids.empty() || node->hardware_ids[0].rfind(u"USB\\VID_2E88&PID_0A01", 0) != 0)
      continue;
    if (interface_class != nullptr) {
      std::u16string link;
      if (NT_SUCCESS(pnp.RegisterInterface(node->pdo, *interface_class, u"", &link)))
        pnp.SetInterfaceState(link, true);
    }
    return node->instance_path;
  }
  return {};
}

void SetSystemVersionCode(int code) { sim::EmulateSystemVersion(sim::Machine::Require(), code); }

void StartUsb() {
  sim::Machine& machine = sim::Machine::Require();
  machine.Get<sim::usb::Bus>().Start();
  machine.Get<sim::PnpManager>().WaitIdle();
}

void UnplugHandset() {
  // Does nothing when no handset is plugged, and clearing the pointer below makes a second call do
  // nothing too.
  if (g_handset == nullptr) return;
  sim::Machine::Require().Get<sim::usb::Bus>().Unplug(*g_handset);
  g_handset = nullptr;
}

}  // namespace uninstall_test
