// The device-interface listing of cfgmgr32 over the PnP manager's interface records: what a
// program uses to find the paths it opens with CreateFile.
#include <cfgmgr32.h>

#include <string>
#include <vector>

#include "platform/kernel/sim/pnp.h"
#include "platform/win32/comports.h"

namespace sim {

namespace {

// Only the ASCII letters a to z are folded, so "usb\vid" matches "USB\VID"; other characters must
// be equal as they stand. b must not be null.
bool SameInstance(const std::u16string& a, const char16_t* b) {
  std::u16string other(b);
  if (a.size() != other.size()) return false;
  auto upper = [](char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
  };
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(other[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::u16string> ListDeviceInterfaces(Machine& machine, const GUID& class_guid,
                                                 bool include_disabled,
                                                 const char16_t* instance_path) {
  std::vector<std::u16string> paths;
  for (const DeviceInterface* entry :
       machine.Get<PnpManager>().Interfaces(class_guid, include_disabled)) {
    // A null instance_path lets every listed interface through. With a filter, an entry without a
    // devnode cannot match, and that test must come first because the comparison reads the
    // devnode.
    if (instance_path != nullptr && (entry->devnode == nullptr ||
                                     !SameInstance(entry->devnode->instance_path, instance_path))) {
      continue;
    }
    paths.push_back(entry->UserPath());
  }
  return paths;
}

}  // namespace sim

namespace {

// Builds the whole multi-string for both exported functions, so the size one reports and the text
// the other copies follow the same rules. On an error return the list is untouched.
CONFIGRET Collect(LPGUID guid, DEVINSTID_W device, ULONG flags, std::u16string* list) {
  if (guid == nullptr) return CR_INVALID_POINTER;
  if (flags & ~CM_GET_DEVICE_INTERFACE_LIST_BITS) return CR_INVALID_FLAG;
  const char16_t* instance = reinterpret_cast<const char16_t*>(device);
  // An empty device string means no filter, the same as a null one.
  if (instance != nullptr && *instance == u'\0') instance = nullptr;
  for (const auto& path : sim::ListDeviceInterfaces(
           sim::Machine::Require(), *guid, (flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) != 0,
           instance)) {
    // Each path carries its own terminator: paths of 3 and 4 characters give 4 + 5, and the
    // closing null makes 10.
    list->append(path);
    list->push_back(u'\0');
  }
  list->push_back(u'\0');  // an empty list is one empty string
  return CR_SUCCESS;
}

}  // namespace

extern "C" CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid,
                                                        DEVINSTID_W pDeviceID, ULONG ulFlags) {
  if (pulLen == nullptr) return CR_INVALID_POINTER;
  *pulLen = 0;
  std::u16string list;
  CONFIGRET result = Collect(InterfaceClassGuid, pDeviceID, ulFlags, &list);
  // Counts characters, not bytes, with all terminators; with no interfaces the answer is 1. On
  // failure it stays 0.
  if (result == CR_SUCCESS) *pulLen = static_cast<ULONG>(list.size());
  return result;
}

extern "C" CONFIGRET CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                                   PZZWSTR Buffer, ULONG BufferLen, ULONG ulFlags) {
  if (Buffer == nullptr) return CR_INVALID_POINTER;
  std::u16string list;
  CONFIGRET result = Collect(InterfaceClassGuid, pDeviceID, ulFlags, &list);
  if (result != CR_SUCCESS) return result;
  // The interfaces are listed afresh here, so the list may have outgrown an earlier size answer.
  // Nothing partial is copied: the buffer gets an empty string if it has room for one character.
  if (list.size() > BufferLen) {
    if (BufferLen != 0) Buffer[0] = L'\0';
    return CR_BUFFER_SMALL;
  }
  for (size_t i = 0; i < list.size(); ++i) Buffer[i] = static_cast<WCHAR>(list[i]);
  return CR_SUCCESS;
}
