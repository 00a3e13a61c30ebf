// A devnode's registry keys and properties: the Enum key (hardware key) with "Device
// Parameters", the driver (software) key below the setup class, IoOpenDeviceRegistryKey and
// IoGetDeviceProperty.
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/kernel/io/io_manager.h"
#include "platform/kernel/pnp/pnp_internal.h"
#include "platform/kernel/sim/registry.h"

namespace sim {

// Turns what a devnode knows about itself (IDs, texts, capabilities, driver key) into registry
// values, and answers drivers' questions from the same fields. WriteEnumKey and SetConfigFlags
// maintain the Enum key; MakeDriverKey picks the driver key, stores it in the devnode and links it
// from the Enum key. The two Io routines then map a PDO back to its devnode, one returning a key
// handle and the other a copy of a property. The driver key routine and several properties depend
// on devnode->driver_key, which stays empty until a driver key has been assigned. The byte helpers
// serve both sides, so a property has the same layout as its registry value.
static std::vector<uint8_t> StringBytes(const std::u16string& text) {
  // The buffer starts as zeros and one extra character is reserved, so the terminating NUL is
  // already there after the copy: "AB" gives 6 bytes.
  std::vector<uint8_t> bytes((text.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), text.data(), text.size() * 2);
  return bytes;
}

// Gives every item its own NUL and lets StringBytes add the final one: {"A", "BC"} becomes A 0 B C
// 0 0, 12 bytes. An empty list yields just the closing NUL, 2 bytes.
static std::vector<uint8_t> MultiStringBytes(const std::vector<std::u16string>& list) {
  std::u16string joined;
  for (const auto& item : list) {
    joined += item;
    joined.push_back(0);
  }
  return StringBytes(joined);  // the list's closing NUL
}

static std::vector<uint8_t> DwordBytes(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// Tests the bitfields by name because the registry mask has its own bit order, unrelated to the
// structure's layout. A device with Removable and SurpriseRemovalOK set gives 0x4 | 0x80 = 0x84.
static uint32_t CapabilityBits(const DEVICE_CAPABILITIES& caps) {
  // The Enum key's "Capabilities" value (CM_DEVCAP_*).
  uint32_t bits = 0;
  if (caps.LockSupported) bits |= 0x1;
  if (caps.EjectSupported) bits |= 0x2;
  if (caps.Removable) bits |= 0x4;
  if (caps.DockDevice) bits |= 0x8;
  if (caps.UniqueID) bits |= 0x10;
  if (caps.SilentInstall) bits |= 0x20;
  if (caps.RawDeviceOK) bits |= 0x40;
  if (caps.SurpriseRemovalOK) bits |= 0x80;
  if (caps.HardwareDisabled) bits |= 0x100;
  if (caps.NonDynamic) bits |= 0x200;
  return bits;
}

// Writes the devnode's current fields out to the registry, except for ConfigFlags, where the
// stored value wins and flows back into the devnode.
void PnpManager::Impl::WriteEnumKey(Devnode* devnode) {
  Registry& reg = pm.machine().Get<Registry>();
  std::u16string path = devnode->EnumKeyPath();
  reg.CreatePath(path);
  reg.Seed(path, u"HardwareID", REG_MULTI_SZ, MultiStringBytes(devnode->hardware_ids));
  if (!devnode->compatible_ids.empty()) {
    reg.Seed(path, u"CompatibleIDs", REG_MULTI_SZ, MultiStringBytes(devnode->compatible_ids));
  }
  if (!devnode->description.empty()) reg.Seed(path, u"DeviceDesc", REG_SZ, StringBytes(devnode->description));
  if (!devnode->location.empty()) reg.Seed(path, u"LocationInformation", REG_SZ, StringBytes(devnode->location));
  reg.Seed(path, u"Capabilities", REG_DWORD, DwordBytes(CapabilityBits(devnode->capabilities)));
  reg.Seed(path, u"Address", REG_DWORD, DwordBytes(devnode->capabilities.Address));
  reg.Seed(path, u"UINumber", REG_DWORD, DwordBytes(devnode->capabilities.UINumber));
  // Seeded only when absent. Writing 0 unconditionally would wipe a disabled bit stored earlier,
  // and the check below would then find nothing to restore.
  if (!reg.Get(path, u"ConfigFlags")) reg.Seed(path, u"ConfigFlags", REG_DWORD, DwordBytes(0));
  // This can only set devnode->disabled; a clear bit leaves the field as it was.
  if (auto flags = reg.GetDword(path, u"ConfigFlags"); flags && (*flags & 1)) devnode->disabled = true;
}

// Changes bit 0 alone and writes the other bits back as read: stored 0x41 becomes 0x40 when the
// devnode is no longer disabled. A missing value counts as 0.
void PnpManager::Impl::SetConfigFlags(Devnode* devnode) {
  Registry& reg = pm.machine().Get<Registry>();
  uint32_t flags = reg.GetDword(devnode->EnumKeyPath(), u"ConfigFlags").value_or(0);
  flags = devnode->disabled ? (flags | 1u) : (flags & ~1u);  // CONFIGFLAG_DISABLED
  reg.Seed(devnode->EnumKeyPath(), u"ConfigFlags", REG_DWORD, DwordBytes(flags));
}

// The driver key its Enum key already names, when that is "{class guid}\NNNN" of the same class
// (a device that comes back keeps its driver key, as on Windows); empty otherwise.
static std::u16string RememberedDriverKey(Registry& reg, const Devnode& devnode,
                                          const std::u16string& class_guid) {
  std::optional<std::u16string> named = reg.GetString(devnode.EnumKeyPath(), u"Driver");
  // The 5 extra characters are the backslash and four digits, so a 38-character braced GUID needs
  // a value of exactly 43. Checking the length first also keeps the indexing below in range.
  if (!named || named->size() != class_guid.size() + 5) return {};
  if (!RegNamesEqual(std::u16string_view(*named).substr(0, class_guid.size()), class_guid)) return {};
  if ((*named)[class_guid.size()] != u'\\') return {};
  for (size_t i = class_guid.size() + 1; i < named->size(); ++i) {
    if ((*named)[i] < u'0' || (*named)[i] > u'9') return {};
  }
  // Takes the GUID part from the caller's text and only the "\NNNN" tail from the stored value, so
  // driver_key is spelled the same way as a newly numbered one.
  return class_guid + named->substr(class_guid.size());
}

// The driver key "{class guid}\NNNN" (the one the Enum key names, or the next free number of
// the class), its values as an installation writes them, and the Enum key's links to it.
void PnpManager::Impl::MakeDriverKey(Devnode* devnode, const InstallEntry& entry) {
  Registry& reg = pm.machine().Get<Registry>();
  std::u16string class_path = std::u16string(kRegistryControl) + u"\\Class\\" + GuidText(entry.class_guid);
  std::shared_ptr<RegKey> class_key = reg.CreatePath(class_path);
  if (!entry.class_name.empty()) reg.SeedString(class_path, u"Class", entry.class_name);
  // Three sources in order of preference: a key the devnode already holds, the one its Enum key
  // remembers, then a new number. The first is kept without comparing it to the entry's class.
  if (devnode->driver_key.empty()) {
    devnode->driver_key = RememberedDriverKey(reg, *devnode, GuidText(entry.class_guid));
  }
  if (devnode->driver_key.empty() && class_key != nullptr) {
    // The lowest free NNNN. The class key's subkeys are sorted by name, so the four-digit ones
    // come in numeric order: the first gap is the number.
    int n = 0;
    // n is the next number expected. With subkeys 0000, 0001 and 0003, n reaches 2, the value 3
    // differs, and the loop stops with 0002 as the free key. Names that are not four digits are
    // passed over without advancing n.
    for (const auto& [name, key] : class_key->index) {
      if (name.size() != 4) continue;
      int value = 0;
      for (char16_t c : name) {
        if (c < u'0' || c > u'9') {
          // The break leaves only the character loop; -1 tells the outer loop to skip this name.
          value = -1;
          break;
        }
        value = value * 10 + (c - u'0');
      }
      if (value < 0) continue;
      if (value != n) break;
      ++n;
    }
    char number[16];
    std::snprintf(number, sizeof(number), "%04d", n);
    // The digits are ASCII, so widening each char separately gives valid UTF-16: n = 7 becomes
    // "0007".
    devnode->driver_key = GuidText(entry.class_guid) + u"\\" + std::u16string(number, number + 4);
  }
  // DriverKeyPath is asked only now because it depends on the driver_key chosen above.
  std::u16string driver_path = devnode->DriverKeyPath();
  reg.CreatePath(driver_path);
  reg.SeedString(driver_path, u"MatchingDeviceId", entry.id);
  if (!devnode->description.empty()) reg.SeedString(driver_path, u"DriverDesc", devnode->description);
  std::u16string enum_path = devnode->EnumKeyPath();
  reg.SeedString(enum_path, u"Service", entry.service);
  reg.SeedString(enum_path, u"Driver", devnode->driver_key);
  reg.SeedString(enum_path, u"ClassGUID", GuidText(entry.class_guid));
  if (!entry.class_name.empty()) reg.SeedString(enum_path, u"Class", entry.class_name);
  // The hardware key is created before the callback, which runs last, so add_registry receives two
  // paths that have been set up and finds the standard values already written.
  reg.CreatePath(devnode->HardwareKeyPath());
  if (entry.add_registry) entry.add_registry(driver_path, devnode->HardwareKeyPath());
}

}  // namespace sim

using sim::Devnode;

// Opens the PDO's hardware key ("Device Parameters", created on first use as Windows does) or
// its driver key. A device object that is not a PDO of the tree, a devnode with no driver key,
// or a NULL argument fail without touching *DevInstRegKey's target. PASSIVE_LEVEL.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey) {
  sim::io::CheckIrql("IoOpenDeviceRegistryKey", PASSIVE_LEVEL);
  if (DeviceObject == nullptr || DevInstRegKey == nullptr) return STATUS_INVALID_PARAMETER;
  sim::PnpManager* pm = sim::CurrentPnp();
  // Outside a machine there is no PnP manager; that case ends in the same status as a device
  // object that is not a PDO.
  Devnode* devnode = pm == nullptr ? nullptr : pm->FromPdo(DeviceObject);
  if (devnode == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string path;
  // The hardware-profile flag is masked off, so a request with it opens the same key as one
  // without it.
  switch (DevInstKeyType & ~PLUGPLAY_REGKEY_CURRENT_HWPROFILE) {
    case PLUGPLAY_REGKEY_DEVICE:
      path = devnode->HardwareKeyPath();
      break;
    case PLUGPLAY_REGKEY_DRIVER:
      path = devnode->DriverKeyPath();
      if (path.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  UNICODE_STRING name;
  // The string borrows path's buffer, so path must stay alive and unchanged until the Zw call
  // returns. Length counts bytes without the NUL: 40 characters give 80.
  name.Buffer = reinterpret_cast<PWSTR>(path.data());
  name.Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  // A driver key comes from an installation, so it is only opened here and a missing one is an
  // error. ZwCreateKey opens the hardware key if it exists and creates it otherwise.
  if ((DevInstKeyType & ~PLUGPLAY_REGKEY_CURRENT_HWPROFILE) == PLUGPLAY_REGKEY_DRIVER) {
    return ZwOpenKey(DevInstRegKey, DesiredAccess, &attributes);
  }
  return ZwCreateKey(DevInstRegKey, DesiredAccess, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

// A device property, in the registry's form (strings NUL-terminated, lists as REG_MULTI_SZ,
// numbers as ULONG). PASSIVE_LEVEL.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength) {
  sim::io::CheckIrql("IoGetDeviceProperty", PASSIVE_LEVEL);
  if (DeviceObject == nullptr || ResultLength == nullptr) return STATUS_INVALID_PARAMETER;
  // A NULL buffer is accepted with length 0, which lets a caller ask for the size first.
  if (BufferLength != 0 && PropertyBuffer == nullptr) return STATUS_INVALID_PARAMETER;
  sim::PnpManager* pm = sim::CurrentPnp();
  Devnode* devnode = pm == nullptr ? nullptr : pm->FromPdo(DeviceObject);
  if (devnode == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  std::vector<uint8_t> data;
  // An empty string means the property is absent: data stays empty and the caller gets "not found"
  // instead of a lone NUL.
  auto text = [&](const std::u16string& value) {
    if (value.empty()) return false;
    data = sim::StringBytes(value);
    return true;
  };
  bool found = true;
  switch (DeviceProperty) {
    case DevicePropertyDeviceDescription: found = text(devnode->description); break;
    case DevicePropertyHardwareID:
      found = !devnode->hardware_ids.empty();
      data = sim::MultiStringBytes(devnode->hardware_ids);
      break;
    case DevicePropertyCompatibleIDs:
      found = !devnode->compatible_ids.empty();
      data = sim::MultiStringBytes(devnode->compatible_ids);
      break;
    case DevicePropertyClassName: found = text(devnode->class_name); break;
    // A GUID formats to text even when no class was assigned, so the driver key decides whether
    // there is a class to report.
    case DevicePropertyClassGuid: found = !devnode->driver_key.empty() && text(sim::GuidText(devnode->class_guid)); break;
    case DevicePropertyDriverKeyName: found = text(devnode->driver_key); break;
    case DevicePropertyLocationInformation: found = text(devnode->location); break;
    case DevicePropertyPhysicalDeviceObjectName: found = text(sim::io::DeviceName(DeviceObject)); break;
    case DevicePropertyEnumeratorName: {
      // Keeps what precedes the first backslash: "ROOT\DEV" gives "ROOT". Without a backslash,
      // find returns npos and the whole ID is kept.
      std::u16string enumerator = devnode->device_id.substr(0, devnode->device_id.find(u'\\'));
      found = text(enumerator);
      break;
    }
    case DevicePropertyAddress:
      // 0xFFFFFFFF marks an unknown address; data is still filled, but the found check below
      // discards it. UINumber works the same way.
      found = devnode->capabilities.Address != 0xFFFFFFFF;
      data = sim::DwordBytes(devnode->capabilities.Address);
      break;
    case DevicePropertyUINumber:
      found = devnode->capabilities.UINumber != 0xFFFFFFFF;
      data = sim::DwordBytes(devnode->capabilities.UINumber);
      break;
    case DevicePropertyInstallState:
      data = sim::DwordBytes(devnode->driver_key.empty() ? 3 : 0);  // InstallStateFailedInstall / Installed
      break;
    case DevicePropertyRemovalPolicy:
      // RemovalPolicyExpectOrderlyRemoval 2, RemovalPolicyExpectSurpriseRemoval 3.
      data = sim::DwordBytes(devnode->capabilities.SurpriseRemovalOK || devnode->capabilities.Removable ? 3 : 2);
      break;
    // These are valid properties with no value here, so they answer "not found", while an
    // unrecognized number is a parameter error.
    case DevicePropertyManufacturer:
    case DevicePropertyFriendlyName:
    case DevicePropertyBusTypeGuid:
    case DevicePropertyLegacyBusType:
    case DevicePropertyBusNumber:
    case DevicePropertyContainerID:
      found = false;
      break;
    default:
      return STATUS_INVALID_PARAMETER_2;
  }
  if (!found) {
    *ResultLength = 0;
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  *ResultLength = static_cast<ULONG>(data.size());
  // The needed size is already stored, so a caller with too small a buffer can allocate and retry:
  // "AB" reports 6 for a 4-byte buffer, and nothing is copied.
  if (BufferLength < data.size()) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(PropertyBuffer, data.data(), data.size());
  return STATUS_SUCCESS;
}
