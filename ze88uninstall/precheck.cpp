// The checks before a removal: is a compatible driver installed, are the product's devices
// present; and the registration that runs the program once more at the next start.
#include "ze88uninstall/uninstall.h"

#include <stdio.h>
#include <string.h>

static const char kUsbClassKey9x[] = "SYSTEM\\CurrentControlSet\\Services\\Class\\USB";
// The USB device setup class.
static const char kUsbClassKeyNt[] =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}";
static const char kRunOnceKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// 1 when a driver key of the USB class holds a MatchingDeviceId naming one of the entries.
int ZOLVIR_FindCompatibleDriverKey(const ZOLVIR_STRING_NODE *vendorProductList, int osCode) {
  const char *classKey;
  if (osCode >= ZOLVIR_OS_WIN98 && osCode <= ZOLVIR_OS_WINME)
    classKey = kUsbClassKey9x;
  else if (osCode >= ZOLVIR_OS_WIN2000 && osCode <= ZOLVIR_OS_WIN7_IA64)
    classKey = kUsbClassKeyNt;
  else
    return 0;
  for (const ZOLVIR_STRING_NODE *entry = vendorProductList; entry; entry = entry->Next) {
    if (entry->Text[0] == '\0') continue;
    // Nodes are zero-filled, so a vendor-only entry gives an empty product part.
    char pattern[32];
    snprintf(pattern, sizeof(pattern), "vid_%.4s&pid_%.4s", entry->Text, entry->Text + 5);
    ZOLVIR_StrLower(pattern);
    HKEY classHandle;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, classKey, 0, KEY_READ, &classHandle) != ERROR_SUCCESS)
      continue;
    int found = 0;
    for (DWORD index = 0; !found; ++index) {
      char name[1024];
      DWORD length = sizeof(name);
      if (RegEnumKeyExA(classHandle, index, name, &length, NULL, NULL, NULL, NULL) !=
          ERROR_SUCCESS)
        break;
      if (name[0] == '\0') continue;
      HKEY driverKey;
      if (RegOpenKeyExA(classHandle, name, 0, KEY_READ, &driverKey) != ERROR_SUCCESS) continue;
      char matching[MAX_PATH];
      if (ZOLVIR_QueryStringValue("MatchingDeviceId", matching, sizeof(matching), driverKey)) {
        ZOLVIR_StrLower(matching);
        found = strstr(matching, pattern) != NULL;
      }
    }
    RegCloseKey(classHandle);
    if (found) return 1;
  }
  return 0;
}

// Grows the entry array by 16 when it is full.
static int Reserve(ZOLVIR_DEVICE_LIST *list) {
  if (list->Count < list->Capacity) return 1;
  DWORD capacity = list->Capacity + 16;
  ZOLVIR_DEVICE_ENTRY *entries =
      (ZOLVIR_DEVICE_ENTRY *)ZOLVIR_ReAlloc(list->Entries, capacity * sizeof(ZOLVIR_DEVICE_ENTRY));
  if (entries == NULL) return 0;
  list->Entries = entries;
  list->Capacity = capacity;
  return 1;
}

void ZOLVIR_FreeDeviceList(ZOLVIR_DEVICE_LIST *list) {
  for (DWORD i = 0; i < list->Count; ++i) ZOLVIR_Free(list->Entries[i].Detail);
  ZOLVIR_Free(list->Entries);
  if (list->DeviceInfoSet != NULL && list->DeviceInfoSet != INVALID_HANDLE_VALUE)
    SetupDiDestroyDeviceInfoList(list->DeviceInfoSet);
  memset(list, 0, sizeof(*list));
}

// Fills `list` with the present devices: those exposing an interface of `interfaceClass` (with
// each interface's path), or every present device without one. The caller frees the list with
// ZOLVIR_FreeDeviceList in either case. 0 with the last error set on failure.
int ZOLVIR_EnumDeviceList(ZOLVIR_DEVICE_LIST *list, const GUID *interfaceClass) {
  memset(list, 0, sizeof(*list));
  DWORD flags = DIGCF_PRESENT | (interfaceClass ? DIGCF_DEVICEINTERFACE : DIGCF_ALLCLASSES);
  list->DeviceInfoSet = ZOLVIR_GetClassDevs(interfaceClass, flags);
  if (list->DeviceInfoSet == INVALID_HANDLE_VALUE) return 0;
  for (DWORD index = 0;; ++index) {
    if (!Reserve(list)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    ZOLVIR_DEVICE_ENTRY *entry = &list->Entries[list->Count];
    entry->DeviceInfo.cbSize = sizeof(entry->DeviceInfo);
    if (interfaceClass == NULL) {
      if (!SetupDiEnumDeviceInfo(list->DeviceInfoSet, index, &entry->DeviceInfo)) break;
      ++list->Count;
      continue;
    }
    entry->Interface.cbSize = sizeof(entry->Interface);
    if (!SetupDiEnumDeviceInterfaces(list->DeviceInfoSet, NULL, interfaceClass, index,
                                     &entry->Interface))
      break;
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailA(list->DeviceInfoSet, &entry->Interface, NULL, 0, &required,
                                     NULL);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return 0;
    entry->Detail = (PSP_DEVICE_INTERFACE_DETAIL_DATA_A)ZOLVIR_Alloc(required);
    if (entry->Detail == NULL) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    entry->Detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    ++list->Count;  // owned by the list from here, also when the next call fails
    if (!SetupDiGetDeviceInterfaceDetailA(list->DeviceInfoSet, &entry->Interface, entry->Detail,
                                          required, NULL, &entry->DeviceInfo))
      return 0;
  }
  if (GetLastError() != ERROR_NO_MORE_ITEMS) return 0;
  SetLastError(ERROR_SUCCESS);
  return 1;
}

// Registers "<own path>" -ignore_before_reboot_cmd to run once at the next start. The path is
// quoted: unquoted, a path with blanks would be resolved to another program, and a '-' in it
// would be read as a switch.
void ZOLVIR_RegisterRunOnceUninstall(const char *valueName, const char *ownPath) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return;
  char command[MAX_PATH + 64];
  snprintf(command, sizeof(command), "\"%s\" -ignore_before_reboot_cmd", ownPath);
  ZOLVIR_SetStringValue(key, valueName, command);
  RegCloseKey(key);
}
