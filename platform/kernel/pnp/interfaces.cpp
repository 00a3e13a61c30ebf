// Device interfaces: registration on a PDO with the link name Windows forms
// ("\??\<instance path, '\' as '#'>#{guid}[\reference]"), enabling (the symbolic link to the PDO)
// and disabling, the listing for drivers (IoGetDeviceInterfaces) and for programs, and their
// registry entries below Control\DeviceClasses.
#include <algorithm>
#include <cstring>

#include "platform/kernel/io/io_manager.h"
#include "platform/kernel/pnp/pnp_internal.h"
#include "platform/kernel/sim/registry.h"

namespace sim {

// Tracks device interfaces from registration through enabling to disabling, and lists them for
// drivers and programs. RegisterInterface builds the link name, which is the interface's identity,
// and creates a disabled record or points a known one at the present devnode. SetInterfaceState
// then finds the record by that link and keeps the symbolic link, the enabled flag and the
// registry's Control key in step. The interfaces vector owns the records, while interface_by_link
// holds plain pointers into them and interfaces_naming counts the records per devnode. The Io
// routines check arguments and convert between UNICODE_STRING or pool memory and these calls.
std::u16string DeviceInterface::UserPath() const {
  // "\??\" becomes "\\?\", the prefix Win32 passes through to the object manager.
  return u"\\\\?\\" + link.substr(4);
}

// Makes an instance path a single name component, since a backslash would separate levels:
// "ROOT\X\0000" becomes "ROOT#X#0000".
static std::u16string Hashed(std::u16string text) {
  std::replace(text.begin(), text.end(), u'\\', u'#');
  return text;
}

static std::u16string InterfaceKeyPath(const DeviceInterface& item) {
  // DeviceClasses\{GUID}\##?#<instance#>#{guid}\#<reference>
  std::u16string base = std::u16string(kRegistryControl) + u"\\DeviceClasses\\" + GuidText(item.class_guid) + u"\\##?#" +
                        Hashed(item.devnode->instance_path) + u"#" + GuidText(item.class_guid, false);
  // Without a reference the last component is just "#". As references cannot contain a backslash,
  // the last one in the path marks the parent key, which RegisterInterface relies on.
  return base + u"\\#" + item.reference;
}

// The link is upcased exactly as on insertion, so lookups ignore case. The pointer returned is
// borrowed from the interfaces vector.
DeviceInterface* PnpManager::Impl::FindInterface(std::u16string_view link) {
  auto found = interface_by_link.find(RegUpcased(link));
  return found == interface_by_link.end() ? nullptr : found->second;
}

// The only place that changes an interface's devnode, so that the counts stay correct. The old
// devnode loses one and its entry goes at zero, then the new one gains one; naming the same
// devnode again ends with the count unchanged.
void PnpManager::Impl::NameInterface(DeviceInterface* item, Devnode* devnode) {
  if (item->devnode != nullptr && --interfaces_naming[item->devnode] == 0) {
    interfaces_naming.erase(item->devnode);
  }
  item->devnode = devnode;
  ++interfaces_naming[devnode];
}

NTSTATUS PnpManager::RegisterInterface(PDEVICE_OBJECT pdo, const GUID& guid, std::u16string_view reference,
                                       std::u16string* link) {
  Devnode* devnode = FromPdo(pdo);
  if (devnode == nullptr || devnode->instance_path.empty()) return STATUS_INVALID_DEVICE_REQUEST;
  // A backslash in the reference would add another level to both the link and the registry path.
  if (reference.find(u'\\') != std::u16string_view::npos) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string name = u"\\??\\" + Hashed(devnode->instance_path) + u"#" + GuidText(guid, false);
  if (!reference.empty()) name += u"\\" + std::u16string(reference);
  // The same path, GUID and reference form the same link, so registering again reuses the record
  // and its enabled state. It is pointed at the present devnode because a device that came back
  // may have a new one, whose PDO a later enable must use.
  if (DeviceInterface* known = impl_->FindInterface(name)) {
    impl_->NameInterface(known, devnode);
    *link = known->link;
    return STATUS_SUCCESS;
  }
  auto item = std::make_unique<DeviceInterface>();
  item->class_guid = guid;
  item->reference = std::u16string(reference);
  item->link = name;
  impl_->NameInterface(item.get(), devnode);
  Registry& reg = machine_.Get<Registry>();
  std::u16string key = InterfaceKeyPath(*item);
  reg.CreatePath(key);
  // Cutting at the last backslash gives the parent key, shared by the references of one interface
  // on one device; it records the device instance, while each reference key has its own link.
  reg.SeedString(key.substr(0, key.rfind(u'\\')), u"DeviceInstance", devnode->instance_path);
  reg.SeedString(key, u"SymbolicLink", item->UserPath());
  *link = name;
  // The map entry must come before the move, which leaves item null. The record itself stays put
  // on the heap, so the pointer remains valid as the vector grows.
  impl_->interface_by_link.emplace(RegUpcased(name), item.get());
  impl_->interfaces.push_back(std::move(item));
  return STATUS_SUCCESS;
}

NTSTATUS PnpManager::SetInterfaceState(std::u16string_view link, bool enable) {
  DeviceInterface* item = impl_->FindInterface(link);
  if (item == nullptr || item->devnode == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  Registry& reg = machine_.Get<Registry>();
  std::u16string control = InterfaceKeyPath(*item) + u"\\Control";
  // A UNICODE_STRING needs a writable buffer, so it gets a local copy that lives until the
  // function returns.
  std::u16string name = item->link;
  UNICODE_STRING link_name;
  link_name.Buffer = reinterpret_cast<PWSTR>(name.data());
  link_name.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  link_name.MaximumLength = link_name.Length;
  if (enable) {
    if (item->enabled) return STATUS_OBJECT_NAME_EXISTS;
    // Only enabling needs a live PDO to link to. Disabling skips this check, so interfaces of a
    // removed device can still be turned off.
    if (item->devnode->pdo == nullptr || item->devnode->state == DevnodeState::kDeleted) return STATUS_INVALID_DEVICE_STATE;
    std::u16string target = io::DeviceName(item->devnode->pdo);
    UNICODE_STRING target_name;
    target_name.Buffer = reinterpret_cast<PWSTR>(target.data());
    target_name.Length = static_cast<USHORT>(target.size() * sizeof(WCHAR));
    target_name.MaximumLength = target_name.Length;
    NTSTATUS status = IoCreateSymbolicLink(&link_name, &target_name);
    // The flag and the Control key change only after the link exists, so a failed creation leaves
    // the interface disabled.
    if (!NT_SUCCESS(status)) return status;
    item->enabled = true;
    reg.CreatePath(control);
    reg.SeedDword(control, u"Linked", 1);
    return STATUS_SUCCESS;
  }
  if (!item->enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
  IoDeleteSymbolicLink(&link_name);
  item->enabled = false;
  reg.DeleteTree(control);
  return STATUS_SUCCESS;
}

// The PnP manager disables what a removed device left enabled.
void PnpManager::Impl::DisableInterfaces(Devnode* devnode) {
  // SetInterfaceState changes records but never adds or removes one, so calling it inside this
  // loop does not disturb the iteration.
  for (auto& item : interfaces) {
    if (item->devnode == devnode && item->enabled) pm.SetInterfaceState(item->link, false);
  }
}

// Returns borrowed pointers in registration order. GUID has no padding bytes, so memcmp is an
// exact comparison.
std::vector<const DeviceInterface*> PnpManager::Interfaces(const GUID& class_guid, bool include_disabled) {
  std::vector<const DeviceInterface*> out;
  for (auto& item : impl_->interfaces) {
    if (std::memcmp(&item->class_guid, &class_guid, sizeof(GUID)) == 0 && (item->enabled || include_disabled)) {
      out.push_back(item.get());
    }
  }
  return out;
}

// Unlike Interfaces, this includes disabled ones and does not filter by class.
std::vector<const DeviceInterface*> PnpManager::InterfacesOf(const Devnode* devnode) {
  std::vector<const DeviceInterface*> out;
  for (auto& item : impl_->interfaces) {
    if (item->devnode == devnode) out.push_back(item.get());
  }
  return out;
}

}  // namespace sim

// PASSIVE_LEVEL. The link name's buffer is pool memory (NUL-terminated) the caller frees with
// RtlFreeUnicodeString.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
  sim::io::CheckIrql("IoRegisterDeviceInterface", PASSIVE_LEVEL);
  if (PhysicalDeviceObject == nullptr || InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  sim::PnpManager* pm = sim::CurrentPnp();
  if (pm == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string reference = ReferenceString != nullptr ? sim::ToU16(*ReferenceString) : std::u16string();
  std::u16string link;
  NTSTATUS status = pm->RegisterInterface(PhysicalDeviceObject, *InterfaceClassGuid, reference, &link);
  if (!NT_SUCCESS(status)) return status;
  PWSTR buffer = sim::PoolString(link, sim::kPnpTag);
  // Failure here leaves SymbolicLinkName untouched but the interface registered; a repeated call
  // finds the known record and only needs the copy.
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  SymbolicLinkName->Buffer = buffer;
  SymbolicLinkName->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
  // MaximumLength also covers the NUL: a 30-character link gives Length 60 and MaximumLength 62.
  SymbolicLinkName->MaximumLength = static_cast<USHORT>(SymbolicLinkName->Length + sizeof(WCHAR));
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL. Enabling an enabled interface answers STATUS_OBJECT_NAME_EXISTS, disabling a
// disabled or unknown one STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
  sim::io::CheckIrql("IoSetDeviceInterfaceState", PASSIVE_LEVEL);
  if (SymbolicLinkName == nullptr || SymbolicLinkName->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  sim::PnpManager* pm = sim::CurrentPnp();
  if (pm == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  return pm->SetInterfaceState(sim::ToU16(*SymbolicLinkName), Enable != FALSE);
}

// PASSIVE_LEVEL. The list is REG_MULTI_SZ in paged pool; an empty list is a single empty string.
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PWSTR* SymbolicLinkList) {
  sim::io::CheckIrql("IoGetDeviceInterfaces", PASSIVE_LEVEL);
  if (InterfaceClassGuid == nullptr || SymbolicLinkList == nullptr) return STATUS_INVALID_PARAMETER;
  sim::PnpManager* pm = sim::CurrentPnp();
  std::vector<std::u16string> links;
  if (pm != nullptr) {
    for (const sim::DeviceInterface* item : pm->Interfaces(*InterfaceClassGuid, (Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE) != 0)) {
      // A NULL device object means no filter; otherwise only interfaces whose devnode currently
      // has that PDO are kept.
      if (PhysicalDeviceObject != nullptr && (item->devnode == nullptr || item->devnode->pdo != PhysicalDeviceObject)) continue;
      links.push_back(item->link);
    }
  }
  // Reached without a PnP manager too, so the caller then gets an empty list and success. The
  // output pointer is written only once the allocation has succeeded.
  PWSTR list = sim::PoolMultiString(links, sim::kPnpTag);
  if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *SymbolicLinkList = list;
  return STATUS_SUCCESS;
}
