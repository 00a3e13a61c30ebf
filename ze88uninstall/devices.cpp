// Taking the driver set's devices out of service: the present devices of the product's
// interface class are disabled, the system settings the bus driver changed (recorded in each
// device's driver key) are put back, the matching devices are removed by the class installer,
// and the hub's serial-number overrides of the product's handsets are deleted.
#include "ze88uninstall/uninstall.h"

#include <stdio.h>
#include <string.h>

#include <string>

static const char kUsbFlagsKey[] = "System\\CurrentControlSet\\Control\\UsbFlags";
static const char kClassRootNt[] = "System\\CurrentControlSet\\Control\\Class";
static const char kClassRoot9x[] = "System\\CurrentControlSet\\Services\\Class";

// Sets the restart-needed flag when the class installer asked for a restart of the device.
static void NoteRestart(ZOLVIR_UNINSTALL_CONTEXT *context, HDEVINFO set, PSP_DEVINFO_DATA device) {
  SP_DEVINSTALL_PARAMS_A params;
  memset(&params, 0, sizeof(params));
  params.cbSize = sizeof(params);
  if (SetupDiGetDeviceInstallParamsA(set, device, &params) &&
      (params.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)))
    context->RestartNeeded = 1;
}

int ZOLVIR_DisableInterfaceDevices(ZOLVIR_UNINSTALL_CONTEXT *context) {
  GUID productClass;
  if (!ZOLVIR_ParseGuidString(context->Config->ProductGuidText, &productClass)) return 0;
  HDEVINFO set = ZOLVIR_GetClassDevs(&productClass, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return 0;
  int failures = 0;
  SP_DEVINFO_DATA device;
  device.cbSize = sizeof(device);
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    SP_PROPCHANGE_PARAMS params;
    memset(&params, 0, sizeof(params));
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    params.StateChange = DICS_DISABLE;
    params.Scope = DICS_FLAG_GLOBAL;
    params.HwProfile = 0;
    if (SetupDiSetClassInstallParamsA(set, &device, &params.ClassInstallHeader, sizeof(params)) &&
        SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &device))
      NoteRestart(context, set, &device);
    else
      ++failures;
  }
  // The set is released on every path.
  SetupDiDestroyDeviceInfoList(set);
  return failures == 0;
}

int ZOLVIR_RemoveMatchingDevices(ZOLVIR_UNINSTALL_CONTEXT *context) {
  HDEVINFO set = ZOLVIR_GetClassDevs(NULL, DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) return 0;
  int failures = 0;
  SP_DEVINFO_DATA device;
  device.cbSize = sizeof(device);
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    char id[ZOLVIR_HARDWARE_ID_BUFFER];
    if (!ZOLVIR_GetDeviceHardwareId(set, &device, id) ||
        !ZOLVIR_MatchHardwareId(id, context->VendorProductList, context->HardwareIdPrefixList))
      continue;
    // The records go with the driver key: they are read while it still exists.
    char driverKey[ZOLVIR_HARDWARE_ID_BUFFER];
    if (ZOLVIR_GetDeviceDriverKey(set, &device, driverKey))
      ZOLVIR_RestoreSystemUpdates(context, driverKey, 0);
    if (SetupDiCallClassInstaller(DIF_REMOVE, set, &device))
      NoteRestart(context, set, &device);
    else
      ++failures;
  }
  BOOL destroyed = SetupDiDestroyDeviceInfoList(set);
  return failures == 0 && destroyed;
}

int ZOLVIR_DeleteIgnoreHwSerNumValues(const ZOLVIR_STRING_NODE *vendorProductList) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kUsbFlagsKey, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key,
                      NULL) != ERROR_SUCCESS)
    return 0;
  int deleted = 0;
  for (const ZOLVIR_STRING_NODE *entry = vendorProductList; entry; entry = entry->Next) {
    // A vendor-only entry names no value: there is no product half to form it with.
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

// The system values the bus driver changes and records: restoration acts on these alone, so a
// record (outside input, like every registry text) cannot make the uninstaller delete or
// rewrite another value. A "*" component stands for one key name (a user's SID).
static int IsKnownTarget(const char *name) {
  static const char *const kTargets[] = {
      "\\registry\\machine\\system\\currentcontrolset\\services\\vxd\\mstcp\\defaultrcvwindow",
      "\\registry\\machine\\system\\currentcontrolset\\services\\tcpip\\parameters\\"
      "globalmaxtcpwindowsize",
      "\\registry\\machine\\system\\currentcontrolset\\services\\tcpip\\parameters\\"
      "tcpwindowsize",
      "\\registry\\machine\\software\\microsoft\\windows\\currentversion\\media center\\"
      "service\\usetelephony",
      "\\registry\\user\\*\\software\\microsoft\\windows\\currentversion\\media center\\"
      "enabletelephonynotifications",
  };
  for (const char *target : kTargets) {
    const char *t = target;
    const char *n = name;
    int ok = 1;
    while (*t && ok) {
      if (*t == '*') {
        const char *end = strchr(n, '\\');
        if (end == NULL || end == n) ok = 0;
        n = end;
        ++t;
        continue;
      }
      char c = *n;
      if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
      if (c != *t) ok = 0;
      ++t;
      ++n;
    }
    if (ok && *n == '\0') return 1;
  }
  return 0;
}

LSTATUS ZOLVIR_RestoreSystemValue(ZOLVIR_UNINSTALL_CONTEXT *context, const char *recordName,
                                  DWORD newType, const BYTE *newData, DWORD newSize,
                                  DWORD originalType, const BYTE *originalData,
                                  DWORD originalSize) {
  (void)context;
  char name[1024];
  ZOLVIR_StrCopy(name, sizeof(name), recordName);
  if (ZOLVIR_StrNICmp(name, "\\Registry\\", 10) != 0) return ERROR_PATH_NOT_FOUND;
  char *hiveName = name + 10;
  char *afterHive = strchr(hiveName, '\\');
  if (afterHive == NULL || afterHive[1] == '\0') return ERROR_PATH_NOT_FOUND;
  *afterHive = '\0';
  HKEY hive;
  if (ZOLVIR_StrICmp(hiveName, "Machine") == 0)
    hive = HKEY_LOCAL_MACHINE;
  else if (ZOLVIR_StrICmp(hiveName, "User") == 0)
    hive = HKEY_USERS;
  else
    return ERROR_PATH_NOT_FOUND;
  *afterHive = '\\';
  char *rest = afterHive + 1;
  char *lastSlash = strrchr(rest, '\\');
  if (lastSlash == NULL) return ERROR_PATH_NOT_FOUND;
  if (!IsKnownTarget(name)) return ERROR_PATH_NOT_FOUND;
  *lastSlash = '\0';
  const char *valueName = lastSlash + 1;

  HKEY key;
  LSTATUS status = RegOpenKeyExA(hive, rest, 0, KEY_ALL_ACCESS, &key);
  if (status != ERROR_SUCCESS) return status;
  if (originalData != NULL && originalSize != 0) {
    BYTE current[1024];
    DWORD type = 0;
    DWORD size = sizeof(current);
    status = RegQueryValueExA(key, valueName, NULL, &type, current, &size);
    if (status == ERROR_SUCCESS) {
      // Put back only what the bus driver wrote; a value changed since keeps its new content.
      if (type == newType && size == newSize && newData != NULL &&
          memcmp(current, newData, size) == 0)
        status = RegSetValueExA(key, valueName, 0, originalType, originalData, originalSize);
      else
        status = ERROR_SUCCESS;
    }
  } else {
    status = RegDeleteValueA(key, valueName);
  }
  RegCloseKey(key);
  return status;
}

LSTATUS ZOLVIR_RestoreSystemUpdates(ZOLVIR_UNINSTALL_CONTEXT *context, const char *keyName,
                                    int form) {
  std::string base;
  if (form == 0) {
    int os = context->OsCode;
    base = std::string(os >= ZOLVIR_OS_WIN98 && os <= ZOLVIR_OS_WINME ? kClassRoot9x : kClassRootNt) +
           "\\" + keyName;
  } else {
    base = keyName;
  }
  std::string newPath = base + "\\SystemUpdates_NewValues";
  std::string originalPath = base + "\\SystemUpdates_OriginalValues";
  if (newPath.size() > 1023 || originalPath.size() > 1023) return ERROR_BUFFER_OVERFLOW;

  HKEY newKey;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, newPath.c_str(), 0, KEY_READ, &newKey);
  if (status != ERROR_SUCCESS) return status;
  HKEY originalKey = NULL;
  // Without the originals' key every change counts as one made to a value that did not exist;
  // a key that is there but cannot be read leaves every target as it is.
  LSTATUS originals =
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, originalPath.c_str(), 0, KEY_READ, &originalKey);
  if (originals != ERROR_SUCCESS) originalKey = NULL;
  if (originals != ERROR_SUCCESS && originals != ERROR_FILE_NOT_FOUND) {
    RegCloseKey(newKey);
    return originals;
  }
  for (DWORD index = 0;; ++index) {
    char name[1024];
    BYTE data[1024];
    DWORD nameLength = sizeof(name);
    DWORD type = 0;
    DWORD size = sizeof(data);
    status = RegEnumValueA(newKey, index, name, &nameLength, NULL, &type, data, &size);
    if (status != ERROR_SUCCESS) break;
    BYTE original[1024];
    DWORD originalType = 0;
    DWORD originalSize = sizeof(original);
    LSTATUS found = originalKey == NULL
                        ? ERROR_FILE_NOT_FOUND
                        : RegQueryValueExA(originalKey, name, NULL, &originalType, original,
                                           &originalSize);
    if (found == ERROR_SUCCESS)
      ZOLVIR_RestoreSystemValue(context, name, type, data, size, originalType, original,
                                originalSize);
    else if (found == ERROR_FILE_NOT_FOUND)
      ZOLVIR_RestoreSystemValue(context, name, type, data, size, REG_NONE, NULL, 0);
    // Any other failure to read the original leaves the target alone: deleting it would lose a
    // value that existed before the product.
  }
  RegCloseKey(newKey);
  if (originalKey != NULL) RegCloseKey(originalKey);
  return status;
}
