// setupapi's device information sets, device interfaces and properties over the simulated
// system's device list, the restart prompt, and OEM INF removal (sim/system.h).
#include <windows.h>
#include <setupapi.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/sim/registry.h"
#include "platform/win32/sim/system.h"

using sim::win32::CurrentSystem;
using sim::win32::DeviceRecord;
using sim::win32::Shown;

namespace {

// A snapshot: the devices (copied) and, for an interface set, the matching interfaces.
struct DeviceInfoSet {
  std::vector<DeviceRecord> devices;
  struct Interface {
    size_t device;
    GUID guid;
    std::string path;
  };
  std::vector<Interface> interfaces;
};

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

std::shared_ptr<DeviceInfoSet> Lookup(HDEVINFO set) {
  return CurrentSystem().handles().Lookup<DeviceInfoSet>(set, "devinfo");
}

// DevInst numbers are 1 + the device's index in the set.
const DeviceRecord* DeviceOf(const DeviceInfoSet& set, PSP_DEVINFO_DATA data) {
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->DevInst == 0 ||
      data->DevInst > set.devices.size())
    return nullptr;
  return &set.devices[data->DevInst - 1];
}

void Describe(const DeviceInfoSet& set, size_t index, PSP_DEVINFO_DATA data) {
  data->ClassGuid = set.devices[index].class_guid;
  data->DevInst = (DWORD)(index + 1);
  data->Reserved = 0;
}

}  // namespace

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR Enumerator, HWND hwndParent,
                                     DWORD Flags) {
  sim::win32::System& system = CurrentSystem();
  bool interfaces = (Flags & DIGCF_DEVICEINTERFACE) != 0;
  if (ClassGuid == nullptr && !(Flags & DIGCF_ALLCLASSES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_shared<DeviceInfoSet>();
  for (const DeviceRecord& device : system.devices) {
    if ((Flags & DIGCF_PRESENT) && !device.present) continue;
    if (interfaces) {
      bool any = false;
      for (const auto& [guid, path] : device.interfaces) {
        if ((Flags & DIGCF_ALLCLASSES) || (ClassGuid && SameGuid(guid, *ClassGuid))) {
          set->interfaces.push_back({set->devices.size(), guid, path});
          any = true;
        }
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
  if (!Lookup(DeviceInfoSet) ||
      !NT_SUCCESS(CurrentSystem().handles().Close(DeviceInfoSet))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                  PSP_DEVINFO_DATA DeviceInfoData) {
  std::shared_ptr<::DeviceInfoSet> set = Lookup(DeviceInfoSet);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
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
    if (seen++ != MemberIndex) continue;
    DeviceInterfaceData->InterfaceClassGuid = entry.guid;
    DeviceInterfaceData->Flags = SPINT_ACTIVE;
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
  DWORD needed = (DWORD)(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                         entry.path.size() + 1);
  if (RequiredSize) *RequiredSize = needed;
  if (DeviceInterfaceDetailData == nullptr) {
    if (DeviceInterfaceDetailDataSize != 0) {
      SetLastError(ERROR_INVALID_USER_BUFFER);
      return FALSE;
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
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

// SPDRP_HARDWAREID (REG_MULTI_SZ) and SPDRP_DRIVER (REG_SZ); a property the device lacks is
// ERROR_INVALID_DATA, a buffer too small ERROR_INSUFFICIENT_BUFFER with the size needed.
BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet,
                                              PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize) {
  std::shared_ptr<::DeviceInfoSet> set = Lookup(DeviceInfoSet);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const DeviceRecord* device = DeviceOf(*set, DeviceInfoData);
  if (device == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string data;
  DWORD type;
  if (Property == SPDRP_HARDWAREID && !device->hardware_ids.empty()) {
    for (const std::string& id : device->hardware_ids) data += id + '\0';
    data += '\0';
    type = REG_MULTI_SZ;
  } else if (Property == SPDRP_DRIVER && !device->driver_key.empty()) {
    data = device->driver_key + '\0';
    type = REG_SZ;
  } else {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  if (PropertyRegDataType) *PropertyRegDataType = type;
  if (RequiredSize) *RequiredSize = (DWORD)data.size();
  if (PropertyBuffer == nullptr || PropertyBufferSize < data.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(PropertyBuffer, data.data(), data.size());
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

// The driver store is not modelled yet: no INF is in use by the simulated system, and the files
// are not on a simulated disk, so there is nothing to remove.
BOOL WINAPI SetupUninstallOEMInfA(LPCSTR InfFileName, DWORD Flags, PVOID Reserved) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return FALSE;
}

}  // extern "C"
