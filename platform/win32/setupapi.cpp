// setupapi's device information sets over the Plug and Play manager's device tree and the
// devices the registry's Enum key still holds (phantoms: known, not present), their properties
// and keys, the class installer's disable and removal, the restart prompt and OEM INF removal
// from the driver store (sim/system.h).
#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/registry.h"
#include "platform/win32/sim/system.h"

using sim::win32::CurrentSystem;
using sim::win32::Narrow;
using sim::win32::Shown;
using sim::win32::Widen;

namespace {

// These roots are full kernel-style paths because Store() is addressed that way. The Win32
// registry calls want a path below HKEY_LOCAL_MACHINE instead, so SetupDiOpenDevRegKey cuts the
// machine prefix off before it calls OpenMachineKey.
constexpr const char16_t kEnum[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum";
constexpr const char16_t kClass[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class";
constexpr const char16_t kDeviceClasses[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";

// One device of a set: its instance ID, and what the set keeps for it between calls.
struct SetDevice {
  std::string instance;
  // Stays all zeros when the device has no ClassGUID value or one that ParseGuid refuses, so such
  // a device does not match a request for a real class.
  GUID class_guid{};
  // DI_NEEDREBOOT is added here by ChangeState and RemoveDevice and read back through
  // SetupDiGetDeviceInstallParamsA, so the set has to stay open between those calls.
  DWORD install_flags = 0;
  std::vector<uint8_t> class_params;  // SetupDiSetClassInstallParams
};

// A snapshot of the devices that matched when the set was made.
struct DeviceInfoSet {
  // A device's position is its identity: DevInst and Interface::device both derive from it.
  // Entries must not be erased or reordered once the set is handed out; a removed device keeps its
  // place.
  std::vector<SetDevice> devices;
  struct Interface {
    // Zero-based index into devices, one less than the DevInst the program sees.
    size_t device;
    GUID guid;
    std::string path;
  };
  std::vector<Interface> interfaces;
};

// A GUID is 16 bytes without padding (4 + 2 + 2 + 8), so comparing the raw bytes compares exactly
// the value.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Used on both sides of a comparison, since device IDs and file names compare without regard to
// case. The cast to unsigned char matters: toupper is undefined for negative values, which a char
// above 0x7F can have.
std::string Upper(std::string text) {
  for (char& c : text) c = (char)std::toupper((unsigned char)c);
  return text;
}

sim::Registry& Store() { return CurrentSystem().registry(); }

// Null both outside a machine and on a machine without a Plug and Play manager. A devnode returned
// by PresentDevnode proves that there is a manager, which is why ChangeState and RemoveDevice use
// the result unchecked.
sim::PnpManager* Pnp() {
  sim::Machine* machine = CurrentSystem().machine();
  return machine ? machine->Find<sim::PnpManager>() : nullptr;
}

std::u16string EnumPath(const std::string& instance) {
  return std::u16string(kEnum) + u"\\" + Widen(instance);
}

// The devnode of a present device, or nullptr.
sim::Devnode* PresentDevnode(const std::string& instance) {
  sim::PnpManager* pnp = Pnp();
  if (pnp == nullptr) return nullptr;
  sim::Devnode* node = pnp->Find(Widen(instance));
  // A devnode that is still found but already in the deleted state counts as absent, so callers
  // treat its device as a phantom.
  return node != nullptr && node->state != sim::DevnodeState::kDeleted ? node : nullptr;
}

// Accepts only the braced form: 32 hex digits, 4 hyphens and 2 braces make the 38 characters. The
// output is written after all fields have been read, so a failure leaves *guid as it was.
bool ParseGuid(const std::u16string& text, GUID* guid) {
  std::string t = Narrow(text);
  if (t.size() != 38 || t[0] != '{' || t[37] != '}') return false;
  unsigned long d1;
  unsigned d2, d3, b[8];
  // The count of 11 is the three leading fields plus eight bytes. It does not cover the closing
  // brace, which is why t[37] is tested above. %x stores an unsigned int, so the fields go through
  // wider locals before they are narrowed to the GUID's members.
  if (std::sscanf(t.c_str(), "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1],
                  &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
    return false;
  guid->Data1 = (ULONG)d1;
  guid->Data2 = (USHORT)d2;
  guid->Data3 = (USHORT)d3;
  for (int i = 0; i < 8; ++i) guid->Data4[i] = (UCHAR)b[i];
  return true;
}

// Every device instance the Enum key holds (enumerator\device\instance), in key order.
std::vector<std::string> KnownInstances() {
  sim::Registry& reg = Store();
  std::vector<std::string> out;
  // Three nested levels give one ID: enumerator ROOT, device SAMPLE and instance 0000 become
  // ROOT\SAMPLE\0000. The result is a list of its own, so a caller may delete keys while walking
  // it.
  for (const auto& enumerator : reg.SubkeyNames(kEnum)) {
    std::u16string e = std::u16string(kEnum) + u"\\" + enumerator;
    for (const auto& device : reg.SubkeyNames(e)) {
      for (const auto& instance : reg.SubkeyNames(e + u"\\" + device))
        out.push_back(Narrow(enumerator + u"\\" + device + u"\\" + instance));
    }
  }
  return out;
}

// The tag must be the one SetupDiGetClassDevsA inserts with. The shared pointer keeps the set
// alive for the length of a call even if its handle is closed meanwhile.
std::shared_ptr<DeviceInfoSet> Lookup(HDEVINFO set) {
  return CurrentSystem().handles().Lookup<DeviceInfoSet>(set, "devinfo");
}

// DevInst numbers are 1 + the device's index in the set.
SetDevice* DeviceOf(DeviceInfoSet& set, PSP_DEVINFO_DATA data) {
  // Zero has to be refused as well as numbers past the end, because the index is DevInst - 1. With
  // three devices, 1 to 3 are valid.
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->DevInst == 0 ||
      data->DevInst > set.devices.size())
    return nullptr;
  return &set.devices[data->DevInst - 1];
}

// Leaves cbSize alone, so callers check it first. The DevInst given out means something only
// together with this set; the same number in another set can be a different device.
void Describe(const DeviceInfoSet& set, size_t index, PSP_DEVINFO_DATA data) {
  data->ClassGuid = set.devices[index].class_guid;
  data->DevInst = (DWORD)(index + 1);
  data->Reserved = 0;
}

// The set and device of a call, with the last error set when either is wrong.
SetDevice* Resolve(HDEVINFO handle, PSP_DEVINFO_DATA data, std::shared_ptr<DeviceInfoSet>* keep) {
  *keep = Lookup(handle);
  // The returned pointer points into the set's vector, so the caller has to hold *keep for as long
  // as it uses the device.
  if (!*keep) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  SetDevice* device = DeviceOf(**keep, data);
  if (device == nullptr) SetLastError(ERROR_INVALID_PARAMETER);
  return device;
}

// The driver key path of a device, empty when it has none.
std::u16string DriverKeyPath(const std::string& instance) {
  // The Driver value is relative to the Class key, so the two are joined to give the full path.
  auto driver = Store().GetString(EnumPath(instance), u"Driver");
  if (!driver || driver->empty()) return {};
  return std::u16string(kClass) + u"\\" + *driver;
}

// A device leaves the registry: its Enum key (and the device-ID key when no other instance is
// left), its driver key, its interfaces' entries.
void ForgetDevice(const std::string& instance) {
  sim::Registry& reg = Store();
  // Read before anything is deleted: the link to the driver key is a value of the Enum key, which
  // goes further down.
  std::u16string driver = DriverKeyPath(instance);
  if (!driver.empty()) reg.DeleteTree(driver);
  // Interface entries are named after the device with # for each backslash, so ROOT\SAMPLE\0000 is
  // looked for as ##?#ROOT#SAMPLE#0000. Both sides are upper-cased before the comparison.
  std::string hashed = "##?#" + Upper(instance);
  std::replace(hashed.begin(), hashed.end(), '\\', '#');
  for (const auto& guid : reg.SubkeyNames(kDeviceClasses)) {
    std::u16string class_path = std::u16string(kDeviceClasses) + u"\\" + guid;
    for (const auto& name : reg.SubkeyNames(class_path)) {
      std::string upper = Upper(Narrow(name));
      // The # required after the prefix ends the instance ID. Without it, removing instance 1
      // would also take the entries of instance 10.
      if (upper.compare(0, hashed.size(), hashed) == 0 && upper.size() > hashed.size() &&
          upper[hashed.size()] == '#')
        reg.DeleteTree(class_path + u"\\" + name);
    }
  }
  std::u16string path = EnumPath(instance);
  reg.DeleteTree(path);
  // Cutting at the last backslash turns ...\Enum\ROOT\SAMPLE\0000 into ...\Enum\ROOT\SAMPLE. This
  // must be looked at after the instance key is gone, or the device key would never appear empty.
  // The enumerator's key stays even when it has no devices left.
  std::u16string device_key = path.substr(0, path.find_last_of(u'\\'));
  if (reg.SubkeyNames(device_key).empty()) reg.DeleteTree(device_key);
}

// The devnode and everything below it, children first.
void Subtree(sim::Devnode* node, std::vector<sim::Devnode*>* out) {
  // Descends before adding the node itself, so a parent comes after all its descendants. Deleted
  // children are skipped together with whatever is below them.
  for (sim::Devnode* child : node->children)
    if (child->state != sim::DevnodeState::kDeleted) Subtree(child, out);
  out->push_back(node);
}

void SetConfigFlag(const std::string& instance, uint32_t bit, bool on) {
  sim::Registry& reg = Store();
  // Read, change and write back, so the other flags survive; a missing value counts as 0. With 0x4
  // stored, turning bit 0x1 on writes 0x5 and turning it off again writes 0x4.
  uint32_t flags = reg.GetDword(EnumPath(instance), u"ConfigFlags").value_or(0);
  flags = on ? (flags | bit) : (flags & ~bit);
  reg.SeedDword(EnumPath(instance), u"ConfigFlags", flags);
}

constexpr uint32_t kConfigFlagDisabled = 0x1;

// A key below HKEY_LOCAL_MACHINE as the program opens it; INVALID_HANDLE_VALUE with the error.
HKEY OpenMachineKey(const std::string& path, REGSAM access) {
  HKEY key;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
  if (status != ERROR_SUCCESS) {
    // RegOpenKeyExA returns its error instead of setting the last error, while SetupAPI's callers
    // look at GetLastError, so it is carried over here. They also test for INVALID_HANDLE_VALUE,
    // not for a null key.
    SetLastError((DWORD)status);
    return (HKEY)INVALID_HANDLE_VALUE;
  }
  return key;
}

BOOL ChangeState(SetDevice* device) {
  // Needs an earlier SetupDiSetClassInstallParamsA with the full property-change block. Parameters
  // never set or cleared have size 0, and a bare header is too short, so both end here.
  if (device->class_params.size() < sizeof(SP_PROPCHANGE_PARAMS)) {
    SetLastError(ERROR_NO_CLASSINSTALL_PARAMS);
    return FALSE;
  }
  SP_PROPCHANGE_PARAMS params;
  // Copied into a real structure instead of casting the byte buffer, and only after the size
  // check, so the copy cannot read past the stored bytes.
  std::memcpy(&params, device->class_params.data(), sizeof(params));
  if (params.ClassInstallHeader.InstallFunction != DIF_PROPERTYCHANGE ||
      (params.StateChange != DICS_ENABLE && params.StateChange != DICS_DISABLE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool disable = params.StateChange == DICS_DISABLE;
  sim::Devnode* node = PresentDevnode(device->instance);
  if (node == nullptr || node->pdo == nullptr) {
    // A device that is not present keeps the setting for when it comes back.
    SetConfigFlag(device->instance, kConfigFlagDisabled, disable);
    return TRUE;
  }
  NTSTATUS status = disable ? Pnp()->Disable(node) : Pnp()->Enable(node);
  if (!NT_SUCCESS(status)) {
    // A driver that will not stop: the setting takes effect at the next start.
    SetConfigFlag(device->instance, kConfigFlagDisabled, disable);
    device->install_flags |= DI_NEEDREBOOT;
  }
  // TRUE even when the driver refused. The caller learns that a restart is needed from
  // DI_NEEDREBOOT in the install parameters, not from this result.
  return TRUE;
}

BOOL RemoveDevice(SetDevice* device) {
  std::vector<std::string> gone;
  sim::Devnode* node = PresentDevnode(device->instance);
  if (node != nullptr && node->pdo != nullptr) {
    std::vector<sim::Devnode*> subtree;
    Subtree(node, &subtree);
    // The instance paths are copied before QueryRemove, so the registrations to forget are settled
    // whatever the removal does to the tree. The devnode pointers are used afterwards too, which
    // relies on removed devnodes staying allocated in the deleted state.
    for (sim::Devnode* each : subtree) gone.push_back(Narrow(each->instance_path));
    NTSTATUS status = Pnp()->QueryRemove(node);
    // A driver that vetoes keeps running until the next start; the device's registration
    // goes now all the same.
    if (!NT_SUCCESS(status)) device->install_flags |= DI_NEEDREBOOT;
    for (sim::Devnode* each : subtree) {
      if (each->state == sim::DevnodeState::kDeleted) continue;
      // A devnode its bus still reports stays, without a driver, until it is found again.
      each->driver_key.clear();
      each->service.clear();
    }
  } else {
    gone.push_back(device->instance);
  }
  // Runs for phantoms and present devices alike, descendants before their parents. The set's own
  // entry stays, so a later class installer call on it finds no Enum key and gets
  // ERROR_NO_SUCH_DEVINST.
  for (const std::string& instance : gone) ForgetDevice(instance);
  return TRUE;
}

}  // namespace

extern "C" {

// Starts from the registry rather than the devnode tree, so without DIGCF_PRESENT or
// DIGCF_DEVICEINTERFACE phantoms are listed too. The filters narrow that list by enumerator,
// presence and class. No match still gives a valid, empty set, whose enumeration ends at once with
// ERROR_NO_MORE_ITEMS.
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR Enumerator, HWND hwndParent,
                                     DWORD Flags) {
  sim::win32::System& system = CurrentSystem();
  bool interfaces = (Flags & DIGCF_DEVICEINTERFACE) != 0;
  // ClassGuid may be null only with DIGCF_ALLCLASSES. The loop below relies on this, testing that
  // flag before it dereferences the pointer.
  if (ClassGuid == nullptr && !(Flags & DIGCF_ALLCLASSES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The set's memory comes from the program's heap, as SetupAPI's does.
  if (system.heap().faults().Take()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  sim::Registry& reg = Store();
  auto set = std::make_shared<DeviceInfoSet>();
  for (const std::string& instance : KnownInstances()) {
    // Compares the whole part before the first backslash, so USB selects USB\... but not
    // USBSTOR\.... A null or empty enumerator selects everything.
    if (Enumerator != nullptr && Enumerator[0] != '\0' &&
        Upper(instance.substr(0, instance.find('\\'))) != Upper(Enumerator))
      continue;
    sim::Devnode* node = PresentDevnode(instance);
    if ((Flags & DIGCF_PRESENT) && node == nullptr) continue;
    SetDevice device;
    device.instance = instance;
    if (auto guid = reg.GetString(EnumPath(instance), u"ClassGUID")) ParseGuid(*guid, &device.class_guid);
    if (interfaces) {
      // Interfaces are asked of the devnode, so a phantom cannot be in an interface set even when
      // DIGCF_PRESENT is not given.
      if (node == nullptr) continue;
      bool any = false;
      for (const sim::DeviceInterface* entry : Pnp()->InterfacesOf(node)) {
        if ((Flags & DIGCF_PRESENT) && !entry->enabled) continue;
        if (!(Flags & DIGCF_ALLCLASSES) && !SameGuid(entry->class_guid, *ClassGuid)) continue;
        // The device is added only after this loop, so the current size is the index it is going
        // to have: with two devices in the set its interfaces record 2, and its DevInst will be 3.
        // If nothing matches, no interface was recorded and the device is skipped, which keeps the
        // indexes right.
        set->interfaces.push_back({set->devices.size(), entry->class_guid, Narrow(entry->UserPath())});
        any = true;
      }
      if (!any) continue;
    } else if (!(Flags & DIGCF_ALLCLASSES) && !SameGuid(device.class_guid, *ClassGuid)) {
      continue;
    }
    set->devices.push_back(device);
  }
  return system.handles().Insert("devinfo", set, "device information set");
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  // The lookup comes first so that a handle of another kind is refused rather than closed.
  if (!Lookup(DeviceInfoSet) ||
      !NT_SUCCESS(CurrentSystem().handles().Close(DeviceInfoSet))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                  PSP_DEVINFO_DATA DeviceInfoData) {
  // The leading :: is needed because the parameter, named as in the Windows headers, hides the
  // structure of the same name.
  std::shared_ptr<::DeviceInfoSet> set = Lookup(DeviceInfoSet);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // Programs call with 0, 1, 2 and so on until ERROR_NO_MORE_ITEMS. The index is the position in
  // the snapshot, so removing devices during such a loop does not shift the ones still to come.
  if (MemberIndex >= set->devices.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  Describe(*set, MemberIndex, DeviceInfoData);
  return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  std::shared_ptr<::DeviceInfoSet> set = Lookup(DeviceInfoSet);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr ||
      DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD seen = 0;
  for (size_t i = 0; i < set->interfaces.size(); ++i) {
    const auto& entry = set->interfaces[i];
    if (!SameGuid(entry.guid, *InterfaceClassGuid)) continue;
    if (DeviceInfoData != nullptr && DeviceInfoData->DevInst != entry.device + 1) continue;
    // MemberIndex counts only the entries that pass both filters. If entries 0, 2 and 5 match,
    // MemberIndex 1 passes over entry 0 and stops at entry 2.
    if (seen++ != MemberIndex) continue;
    DeviceInterfaceData->InterfaceClassGuid = entry.guid;
    DeviceInterfaceData->Flags = SPINT_ACTIVE;
    // Links this result to SetupDiGetDeviceInterfaceDetailA: the entry's position plus one, so
    // entry 2 is stored as 3 and 0 can mean a structure that was never filled in.
    DeviceInterfaceData->Reserved = i + 1;
    return TRUE;
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return FALSE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
  std::shared_ptr<::DeviceInfoSet> set = Lookup(DeviceInfoSet);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (DeviceInterfaceData == nullptr || DeviceInterfaceData->Reserved == 0 ||
      DeviceInterfaceData->Reserved > set->interfaces.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto& entry = set->interfaces[DeviceInterfaceData->Reserved - 1];
  // Counted from the offset of DevicePath, since sizeof would include the array's declared element
  // and any padding. With the path starting at offset 4, a path of 40 characters needs 4 + 40 + 1
  // = 45 bytes.
  DWORD needed = (DWORD)(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                         entry.path.size() + 1);
  if (RequiredSize) *RequiredSize = needed;
  // The usual first call passes no buffer and size 0. It fails with ERROR_INSUFFICIENT_BUFFER by
  // design, having already stored the size to allocate for the second call.
  if (DeviceInterfaceDetailData == nullptr) {
    if (DeviceInterfaceDetailDataSize != 0) {
      SetLastError(ERROR_INVALID_USER_BUFFER);
      return FALSE;
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // cbSize is the size of the fixed structure, not of the allocated buffer; the latter comes in
  // the separate size argument and is checked next.
  if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (DeviceInterfaceDetailDataSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(DeviceInterfaceDetailData->DevicePath, entry.path.c_str(), entry.path.size() + 1);
  if (DeviceInfoData != nullptr) {
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
      SetLastError(ERROR_INVALID_USER_BUFFER);
      return FALSE;
    }
    Describe(*set, entry.device, DeviceInfoData);
  }
  return TRUE;
}

// Read from the device's Enum key as it is now: a property the device lacks is
// ERROR_INVALID_DATA, a buffer too small ERROR_INSUFFICIENT_BUFFER with the size needed.
BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet,
                                              PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize) {
  std::shared_ptr<::DeviceInfoSet> keep;
  SetDevice* device = Resolve(DeviceInfoSet, DeviceInfoData, &keep);
  if (device == nullptr) return FALSE;
  const char16_t* name = nullptr;
  switch (Property) {
    case SPDRP_DEVICEDESC: name = u"DeviceDesc"; break;
    case SPDRP_HARDWAREID: name = u"HardwareID"; break;
    case SPDRP_COMPATIBLEIDS: name = u"CompatibleIDs"; break;
    case SPDRP_SERVICE: name = u"Service"; break;
    case SPDRP_CLASS: name = u"Class"; break;
    case SPDRP_CLASSGUID: name = u"ClassGUID"; break;
    case SPDRP_DRIVER: name = u"Driver"; break;
    default:
      SetLastError(ERROR_INVALID_REG_PROPERTY);
      return FALSE;
  }
  auto value = Store().Get(EnumPath(device->instance), name);
  // A value that exists but holds no data is reported like a missing one.
  if (!value || value->data.empty()) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::string data;
  // The registry holds UTF-16 with the low byte first, and this is the ANSI call, so each pair
  // becomes one byte: 41 00 gives A, and a character above 0xFF gives a question mark. Working by
  // length rather than up to a terminator keeps the inner nulls of lists such as HardwareID.
  // Twenty stored bytes come out as ten.
  for (size_t i = 0; i + 1 < value->data.size(); i += 2) {
    char16_t c = (char16_t)(value->data[i] | (value->data[i + 1] << 8));
    data.push_back(c <= 0xFF ? (char)c : '?');
  }
  // Type and size are stored before the buffer is judged, so a call without a buffer can be used
  // to ask for them.
  if (PropertyRegDataType) *PropertyRegDataType = value->type;
  if (RequiredSize) *RequiredSize = (DWORD)data.size();
  if (PropertyBuffer == nullptr || PropertyBufferSize < data.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(PropertyBuffer, data.data(), data.size());
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                        PDWORD RequiredSize) {
  std::shared_ptr<::DeviceInfoSet> keep;
  SetDevice* device = Resolve(DeviceInfoSet, DeviceInfoData, &keep);
  if (device == nullptr) return FALSE;
  // Includes the terminating null, which the copy below takes from c_str().
  DWORD needed = (DWORD)device->instance.size() + 1;
  if (RequiredSize) *RequiredSize = needed;
  if (DeviceInstanceId == nullptr || DeviceInstanceIdSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(DeviceInstanceId, device->instance.c_str(), needed);
  return TRUE;
}

HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 DWORD Scope, DWORD HwProfile, DWORD KeyType, REGSAM samDesired) {
  std::shared_ptr<::DeviceInfoSet> keep;
  SetDevice* device = Resolve(DeviceInfoSet, DeviceInfoData, &keep);
  if (device == nullptr) return (HKEY)INVALID_HANDLE_VALUE;
  std::u16string path;
  if (KeyType == DIREG_DEV)
    path = EnumPath(device->instance) + u"\\Device Parameters";
  else if (KeyType == DIREG_DRV)
    path = DriverKeyPath(device->instance);
  // The path is empty for an unknown KeyType and for a device without a driver key. The error
  // tells them apart: ERROR_INVALID_FLAGS for the first, ERROR_FILE_NOT_FOUND for the second or
  // for a key that does not exist.
  if (path.empty() || !Store().KeyExists(path)) {
    SetLastError(KeyType == DIREG_DEV || KeyType == DIREG_DRV ? ERROR_FILE_NOT_FOUND
                                                              : ERROR_INVALID_FLAGS);
    return (HKEY)INVALID_HANDLE_VALUE;
  }
  // Drops the machine root and the backslash after it, leaving a path that starts with SYSTEM, as
  // RegOpenKeyExA expects below HKEY_LOCAL_MACHINE.
  return OpenMachineKey(Narrow(path.substr(std::u16string(sim::kRegistryMachine).size() + 1)),
                        samDesired);
}

HKEY WINAPI SetupDiOpenClassRegKeyExA(const GUID* ClassGuid, REGSAM samDesired, DWORD Flags,
                                      PCSTR MachineName, PVOID Reserved) {
  if (MachineName != nullptr || (Flags != DIOCR_INSTALLER && Flags != DIOCR_INTERFACE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return (HKEY)INVALID_HANDLE_VALUE;
  }
  std::string path = Flags == DIOCR_INSTALLER ? "SYSTEM\\CurrentControlSet\\Control\\Class"
                                              : "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";
  // Without a class GUID the key above all the classes is opened.
  if (ClassGuid != nullptr) path += "\\" + Narrow(sim::GuidText(*ClassGuid));
  return OpenMachineKey(path, samDesired);
}

BOOL WINAPI SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                          PSP_CLASSINSTALL_HEADER ClassInstallParams,
                                          DWORD ClassInstallParamsSize) {
  std::shared_ptr<::DeviceInfoSet> keep;
  SetDevice* device = Resolve(DeviceInfoSet, DeviceInfoData, &keep);
  if (device == nullptr) return FALSE;
  if (ClassInstallParams == nullptr) {
    device->class_params.clear();
    return TRUE;
  }
  // cbSize covers the header alone; the length of the whole block is ClassInstallParamsSize.
  // Whether the block is long enough for its function is checked when the class installer runs.
  if (ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER) ||
      ClassInstallParamsSize < sizeof(SP_CLASSINSTALL_HEADER)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(ClassInstallParams);
  // Keeps a copy, so the program may free or reuse its buffer before it calls the class installer.
  device->class_params.assign(bytes, bytes + ClassInstallParamsSize);
  return TRUE;
}

BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
  std::shared_ptr<::DeviceInfoSet> keep;
  SetDevice* device = Resolve(DeviceInfoSet, DeviceInfoData, &keep);
  if (device == nullptr) return FALSE;
  // Scripted failures come before any work, so a failed call leaves the registry and the devnodes
  // untouched. A fault without an instance applies to every device, and the first one that matches
  // decides the error.
  for (const auto& fault : CurrentSystem().class_installer_faults) {
    if (fault.function == InstallFunction &&
        (fault.instance.empty() || Upper(fault.instance) == Upper(device->instance))) {
      SetLastError(fault.error);
      return FALSE;
    }
  }
  // The set is a snapshot, so the device may have been removed since it was made, through this set
  // or another.
  if (!Store().KeyExists(EnumPath(device->instance))) {
    SetLastError(ERROR_NO_SUCH_DEVINST);
    return FALSE;
  }
  switch (InstallFunction) {
    case DIF_PROPERTYCHANGE:
      return ChangeState(device);
    case DIF_REMOVE:
      return RemoveDevice(device);
    default:
      // Tells the caller that nothing was done here and that the default action is left to it.
      SetLastError(ERROR_DI_DO_DEFAULT);
      return FALSE;
  }
}

BOOL WINAPI SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_A DeviceInstallParams) {
  std::shared_ptr<::DeviceInfoSet> keep;
  SetDevice* device = Resolve(DeviceInfoSet, DeviceInfoData, &keep);
  if (device == nullptr) return FALSE;
  if (DeviceInstallParams == nullptr ||
      DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // Clears the caller's cbSize too, so it is put back right after. Apart from it, only Flags
  // carries anything.
  std::memset(DeviceInstallParams, 0, sizeof(*DeviceInstallParams));
  DeviceInstallParams->cbSize = sizeof(SP_DEVINSTALL_PARAMS_A);
  DeviceInstallParams->Flags = device->install_flags;
  return TRUE;
}

// Recorded; the answer is the system's scripted one.
INT WINAPI SetupPromptReboot(HSPFILEQ FileQueue, HWND Owner, BOOL ScanOnly) {
  sim::win32::System& system = CurrentSystem();
  Shown shown;
  shown.kind = Shown::kRebootPrompt;
  shown.program = system.CurrentProcess().FileName();
  shown.answer = system.reboot_prompt_answer;
  system.shown.push_back(shown);
  return system.reboot_prompt_answer;
}

// An OEM INF of the INF folder ("oemNN.inf", the file name alone) with its .pnf and its driver
// store package; refused while a device's driver key names it (unless SUOI_FORCEDELETE).
BOOL WINAPI SetupUninstallOEMInfA(LPCSTR InfFileName, DWORD Flags, PVOID Reserved) {
  sim::win32::System& system = CurrentSystem();
  // Separators and colons are refused so that the name cannot lead out of the INF folder. A name
  // shorter than three characters simply fails the prefix comparison.
  if (InfFileName == nullptr || std::strpbrk(InfFileName, "\\/:") != nullptr ||
      Upper(std::string(InfFileName).substr(0, 3)) != "OEM") {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name = Upper(InfFileName);
  std::string inf = system.windows_folder + "\\inf\\" + InfFileName;
  if (!system.files().Exists(inf)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (!(Flags & SUOI_FORCEDELETE)) {
    // Phantoms count as well, because their driver keys remain in the registry: an INF stays in
    // use until the last device installed from it has been removed, not just unplugged.
    for (const std::string& instance : KnownInstances()) {
      std::u16string driver = DriverKeyPath(instance);
      if (driver.empty()) continue;
      auto inf_path = Store().GetString(driver, u"InfPath");
      if (inf_path && Upper(Narrow(*inf_path)) == name) {
        SetLastError(ERROR_INF_IN_USE_BY_DEVICES);
        return FALSE;
      }
    }
  }
  // The INF goes first and is the only deletion whose failure is reported; if it fails, the .pnf
  // and the package stay.
  DWORD error = system.files().DeleteFile(inf);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  // Swaps the four characters of the extension, so oem12.inf leads to oem12.pnf. The result is
  // ignored, as the .pnf may not exist.
  system.files().DeleteFile(inf.substr(0, inf.size() - 4) + ".pnf");
  auto& store = system.driver_store;
  for (auto it = store.begin(); it != store.end(); ++it) {
    if (Upper(it->oem_name) != name) continue;
    // The Plug and Play manager is told to drop each install ID before the entry that holds those
    // IDs is erased.
    if (sim::PnpManager* pnp = Pnp())
      for (const auto& id : it->install_ids) pnp->RemoveInstall(id);
    store.erase(it);
    // Erasing invalidates the iterator, so the loop must end here; one package at most is removed
    // per call.
    break;
  }
  return TRUE;
}

}  // extern "C"
