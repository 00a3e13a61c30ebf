// What to remove, and the removal. This holds the collection's common steps (the program's own
// Uninstall entry, the product key, the configured lists and keys) and the removal's registry
// steps; device discovery, driver files, INF packages, services and the install folder's files
// are not built yet: the routines that stand for them do nothing and say so below.
#include "ze88uninstall/uninstall.h"
#include "ze88uninstall/netcomponents.h"
#include "ze88uninstall/win9x.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

static const char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
static const char kUsbFlagsKey[] = "System\\CurrentControlSet\\Control\\UsbFlags";

// The program's own entry under Uninstall: the newest whose UninstallString ends in the same
// "\<file name>" as the own path.
static void CollectOwnUninstallEntry(ZOLVIR_UNINSTALL_CONTEXT *context) {
  const char *ownName = strrchr(context->OwnPath, '\\');
  if (ownName == NULL) return;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  ZOLVIR_STRING_NODE *names = NULL;
  ZOLVIR_EnumSubkeyNames(&names, key);
  for (ZOLVIR_STRING_NODE *name = names; name; name = name->Next) {
    std::string path = std::string(kUninstallKey) + "\\" + name->Text;
    HKEY entry;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &entry) != ERROR_SUCCESS)
      continue;
    char uninstallString[MAX_PATH];
    if (!ZOLVIR_QueryStringValue("UninstallString", uninstallString, sizeof(uninstallString),
                                 entry))
      continue;
    const char *entryName = strrchr(uninstallString, '\\');
    if (entryName != NULL && ZOLVIR_StrICmp(entryName, ownName) == 0) {
      ZOLVIR_PushString(&context->KeyList, path.c_str());
      break;
    }
  }
  ZOLVIR_FreeStringList(&names);
}

static void PushConfigured(ZOLVIR_STRING_NODE **list, const char *const *entries,
                           int (*accept)(const char *)) {
  if (entries == NULL) return;
  for (; *entries; ++entries) {
    if (accept == NULL || accept(*entries)) ZOLVIR_PushString(list, *entries);
  }
}

int ZOLVIR_CollectUninstallItems(ZOLVIR_UNINSTALL_CONTEXT *context) {
  const ZOLVIR_PRODUCT_CONFIG *config = context->Config;
  UINT length = GetWindowsDirectoryA(context->WindowsFolder, sizeof(context->WindowsFolder));
  if (length == 0 || length >= sizeof(context->WindowsFolder)) context->WindowsFolder[0] = '\0';
  DWORD own = GetModuleFileNameA(NULL, context->OwnPath, sizeof(context->OwnPath));
  if (own == 0 || own >= sizeof(context->OwnPath)) context->OwnPath[0] = '\0';

  CollectOwnUninstallEntry(context);
  ZOLVIR_ReadProductKey(context);
  if (context->VendorProductList == NULL)
    PushConfigured(&context->VendorProductList, config->VendorProductIds,
                   ZOLVIR_IsValidVendorProductEntry);
  PushConfigured(&context->HardwareIdPrefixList, config->HardwareIdPrefixes, NULL);

  // Driver files in the system folders: not collected yet.

  for (const char *const *entry = config->ExtraKeys; entry && *entry; ++entry) {
    const char *text = *entry;
    if (text[0] == '-') {
      if (!ZOLVIR_IS_NT_FAMILY(context->OsCode)) ZOLVIR_PushString(&context->KeyList, text + 1);
    } else if (text[0] == '+') {
      if (ZOLVIR_IS_NT_FAMILY(context->OsCode)) ZOLVIR_PushString(&context->KeyList, text + 1);
    } else {
      ZOLVIR_PushString(&context->KeyList, text);
    }
  }

  // NT family: devices, their driver packages and the driver services are not collected yet.
  if (!ZOLVIR_IS_NT_FAMILY(context->OsCode)) ZOLVIR_CollectItems9x(context);
  return 0;
}

int ZOLVIR_MatchHardwareId(const char *hardwareId, const ZOLVIR_STRING_NODE *vendorProductList,
                           const ZOLVIR_STRING_NODE *prefixList) {
  char id[ZOLVIR_STRING_NODE_TEXT];
  ZOLVIR_StrCopy(id, sizeof(id), hardwareId);
  ZOLVIR_StrLower(id);
  for (const ZOLVIR_STRING_NODE *entry = vendorProductList; entry; entry = entry->Next) {
    // "vvvv/pppp" gives vid_vvvv&pid_pppp and "vvvv" vid_vvvv; other forms never reach the list.
    if (!ZOLVIR_IsValidVendorProductEntry(entry->Text)) continue;
    char pattern[32];
    if (strchr(entry->Text, '/') != NULL)
      snprintf(pattern, sizeof(pattern), "vid_%.4s&pid_%.4s", entry->Text, entry->Text + 5);
    else
      snprintf(pattern, sizeof(pattern), "vid_%.4s", entry->Text);
    ZOLVIR_StrLower(pattern);
    if (strstr(id, pattern) != NULL) return 1;
  }
  for (const ZOLVIR_STRING_NODE *prefix = prefixList; prefix; prefix = prefix->Next) {
    if (prefix->Text[0] == '\0') continue;
    char lowered[ZOLVIR_STRING_NODE_TEXT];
    ZOLVIR_StrCopy(lowered, sizeof(lowered), prefix->Text);
    ZOLVIR_StrLower(lowered);
    if (strstr(id, lowered) != NULL) return 1;
  }
  return 0;
}

// Disabling the present devices of the product's interface class: not built yet; reports that
// every device (there are none it knows of) was disabled.
int ZOLVIR_DisableInterfaceDevices(ZOLVIR_UNINSTALL_CONTEXT *context) {
  (void)context;
  return 1;
}

// Removing the matching devices: not built yet; nothing is removed.
int ZOLVIR_RemoveMatchingDevices(ZOLVIR_UNINSTALL_CONTEXT *context) {
  (void)context;
  return 1;
}

// Deletes the hub's "IgnoreHWSerNum<vvvv><pppp>" value of each vendor/product pair. A vendor-only
// entry names no value. 1 when a value was deleted.
int ZOLVIR_DeleteIgnoreHwSerNumValues(const ZOLVIR_STRING_NODE *vendorProductList) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kUsbFlagsKey, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key,
                      NULL) != ERROR_SUCCESS)
    return 0;
  int deleted = 0;
  for (const ZOLVIR_STRING_NODE *entry = vendorProductList; entry; entry = entry->Next) {
    unsigned vendor = 0, product = 0;
    if (!ZOLVIR_IsValidVendorProductEntry(entry->Text) ||
        sscanf(entry->Text, "%04X/%04X", &vendor, &product) != 2)
      continue;
    char name[32];
    snprintf(name, sizeof(name), "IgnoreHWSerNum%04X%04X", vendor, product);
    if (RegDeleteValueA(key, name) == ERROR_SUCCESS) deleted = 1;
  }
  RegCloseKey(key);
  return deleted;
}

int ZOLVIR_DeleteKeyTree(const char *keyPath) {
  const char *lastSlash = strrchr(keyPath, '\\');
  if (lastSlash == NULL) return 0;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    ZOLVIR_STRING_NODE *names = NULL;
    ZOLVIR_EnumSubkeyNames(&names, key);
    for (ZOLVIR_STRING_NODE *name = names; name; name = name->Next)
      ZOLVIR_DeleteKeyTree((std::string(keyPath) + "\\" + name->Text).c_str());
    ZOLVIR_FreeStringList(&names);
  }
  std::string parentPath(keyPath, (size_t)(lastSlash - keyPath));
  HKEY parent;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, parentPath.c_str(), 0, KEY_ALL_ACCESS, &parent) !=
      ERROR_SUCCESS)
    return 0;
  LSTATUS status = RegDeleteKeyA(parent, lastSlash + 1);
  RegCloseKey(parent);
  return status == ERROR_SUCCESS;
}

// Deletes each listed value. The access-list path for values whose key denies the deletion is
// not built yet: such a value stays.
int ZOLVIR_DeleteRegistryValues(const ZOLVIR_VALUE_NODE *valueList) {
  int all = 1;
  for (const ZOLVIR_VALUE_NODE *node = valueList; node; node = node->Next) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, node->KeyPath, 0, KEY_ALL_ACCESS, &key) !=
        ERROR_SUCCESS) {
      all = 0;
      continue;
    }
    if (RegDeleteValueA(key, node->ValueName) != ERROR_SUCCESS) all = 0;
    RegCloseKey(key);
  }
  return all;
}

int ZOLVIR_PerformUninstall(ZOLVIR_UNINSTALL_CONTEXT *context) {
  const ZOLVIR_SWITCHES &switches = context->Switches;
  if (ZOLVIR_IS_NT_FAMILY(context->OsCode)) {
    if (ZOLVIR_DisableInterfaceDevices(context)) {
      ZOLVIR_RemoveMatchingDevices(context);
      if (!switches.LeaveServiceRegistryKey) context->RestartNeeded = 1;
    }
    if (ZOLVIR_DeleteIgnoreHwSerNumValues(context->VendorProductList) &&
        !switches.LeaveServiceRegistryKey)
      context->RestartNeeded = 1;
  } else {
    // The system's driver database is rebuilt at the next start (its files' deletion is not
    // built yet).
    context->RestartNeeded = 1;
  }
  for (ZOLVIR_STRING_NODE *key = context->KeyList; key; key = key->Next)
    ZOLVIR_DeleteKeyTree(key->Text);
  ZOLVIR_DeleteRegistryValues(context->ValueList);
  // Files and the install folder: not built yet.
  ZOLVIR_UninstallNetComponents(context);
  return 0;
}
