// The Windows 9x family's discovery. There is no device installation interface to ask on that
// family, so the driver set is found in its registry layout: device keys under Enum (by
// hardware-ID prefix, by vendor/product entry, and in the USBSTOR, PCI and ZOLVCEB branches),
// the driver keys their "Driver" values name under Services\Class, the INF files those keys
// name in inf\other, and the SetupX record of OEM INF names. What cannot be deleted now goes at
// the next start: files through wininit.ini's [rename] section, folders through RunOnce.
#include "ze88uninstall/win9x.h"

#include <stdio.h>
#include <string.h>

#include <string>

static const char kEnum[] = "Enum";
static const char kClassRoot[] = "System\\CurrentControlSet\\Services\\Class";
static const char kOemNameKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name";

// The subkey names of a key below HKEY_LOCAL_MACHINE (newest first); none when it cannot be
// opened. The caller frees the list.
static ZOLVIR_STRING_NODE *SubkeysOf(const std::string &path) {
  ZOLVIR_STRING_NODE *names = NULL;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS)
    ZOLVIR_EnumSubkeyNames(&names, key);
  return names;
}

// A string value of a key below HKEY_LOCAL_MACHINE; empty and 0 when it cannot be read.
static int ReadString(const std::string &path, const char *name, char *buffer, DWORD size) {
  buffer[0] = '\0';
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return 0;
  return ZOLVIR_QueryStringValue(name, buffer, size, key);
}

int ZOLVIR_IsDriverKeyName9x(const char *text) {
  const char *slash = strchr(text, '\\');
  if (slash == NULL || slash == text || strlen(slash + 1) != 4) return 0;
  for (const char *c = text; c < slash; ++c)
    if (*c == '/' || *c == '*' || *c == '?' || *c == '.') return 0;
  for (const char *c = slash + 1; *c; ++c)
    if (*c < '0' || *c > '9') return 0;
  return 1;
}

int ZOLVIR_CollectDriverKeysUnder(const char *keyPath, ZOLVIR_STRING_NODE **list) {
  int added = 0;
  ZOLVIR_STRING_NODE *names = SubkeysOf(keyPath);
  for (ZOLVIR_STRING_NODE *name = names; name; name = name->Next) {
    char driver[1024];
    if (ReadString(std::string(keyPath) + "\\" + name->Text, "Driver", driver, sizeof(driver))) {
      ZOLVIR_PushString(list, driver);
      added = 1;
    }
  }
  ZOLVIR_FreeStringList(&names);
  return added;
}

int ZOLVIR_CollectEnumPrefixKey(const char *prefix, ZOLVIR_UNINSTALL_CONTEXT *context) {
  std::string path = std::string(kEnum) + "\\" + prefix;
  if (!ZOLVIR_KeyExists(path.c_str())) return 0;
  ZOLVIR_PushString(&context->KeyList, path.c_str());
  ZOLVIR_STRING_NODE *devices = SubkeysOf(path);
  for (ZOLVIR_STRING_NODE *device = devices; device; device = device->Next)
    ZOLVIR_CollectDriverKeysUnder((path + "\\" + device->Text).c_str(), &context->DriverKeys9x);
  ZOLVIR_FreeStringList(&devices);
  return 1;
}

int ZOLVIR_CollectEnumPrefixUnder(const char *branch, const char *prefix,
                                  ZOLVIR_UNINSTALL_CONTEXT *context) {
  std::string path = std::string(branch) + "\\" + prefix;
  if (!ZOLVIR_KeyExists(path.c_str())) return 0;
  ZOLVIR_PushString(&context->KeyList, path.c_str());
  return ZOLVIR_CollectDriverKeysUnder(path.c_str(), &context->DriverKeys9x);
}

// A device key name VID_xxxx&PID_xxxx (hexadecimal, any case) against the vendor/product
// entries: a vendor-only entry matches the vendor, a pair only a name with both parts.
static int DeviceNameMatches(const char *deviceName, const ZOLVIR_STRING_NODE *entries) {
  char upper[ZOLVIR_STRING_NODE_TEXT];
  ZOLVIR_StrCopy(upper, sizeof(upper), deviceName);
  for (char *c = upper; *c; ++c)
    if (*c >= 'a' && *c <= 'z') *c = (char)(*c - 'a' + 'A');
  unsigned vendor = 0, product = 0;
  int fields = sscanf(upper, "VID_%x&PID_%x", &vendor, &product);
  if (fields <= 0) return 0;
  for (const ZOLVIR_STRING_NODE *entry = entries; entry; entry = entry->Next) {
    unsigned entryVendor = 0, entryProduct = 0;
    int given = sscanf(entry->Text, "%x/%x", &entryVendor, &entryProduct);
    if (given == 1 && entryVendor == vendor) return 1;
    if (given == 2 && fields == 2 && entryVendor == vendor && entryProduct == product) return 1;
  }
  return 0;
}

int ZOLVIR_CollectUsbEnumKeys9x(ZOLVIR_UNINSTALL_CONTEXT *context) {
  int added = 0;
  ZOLVIR_STRING_NODE *buses = SubkeysOf(kEnum);
  for (ZOLVIR_STRING_NODE *bus = buses; bus; bus = bus->Next) {
    std::string busPath = std::string(kEnum) + "\\" + bus->Text;
    ZOLVIR_STRING_NODE *devices = SubkeysOf(busPath);
    for (ZOLVIR_STRING_NODE *device = devices; device; device = device->Next) {
      if (!DeviceNameMatches(device->Text, context->VendorProductList)) continue;
      std::string path = busPath + "\\" + device->Text;
      ZOLVIR_PushString(&context->KeyList, path.c_str());
      if (ZOLVIR_CollectDriverKeysUnder(path.c_str(), &context->DriverKeys9x)) added = 1;
    }
    ZOLVIR_FreeStringList(&devices);
  }
  ZOLVIR_FreeStringList(&buses);
  return added;
}

// The OEM INF names SetupX recorded whose names hold the file prefix, as values to delete.
int ZOLVIR_CollectOemNames9x(ZOLVIR_UNINSTALL_CONTEXT *context) {
  const char *filePrefix = context->Config->FilePrefix;
  if (filePrefix == NULL || filePrefix[0] == '\0') return 0;
  char prefix[ZOLVIR_STRING_NODE_TEXT];
  ZOLVIR_StrCopy(prefix, sizeof(prefix), filePrefix);
  ZOLVIR_StrLower(prefix);
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kOemNameKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return 0;
  int added = 0;
  for (DWORD index = 0;; ++index) {
    char name[1024];
    DWORD nameSize = sizeof(name);
    LSTATUS status = RegEnumValueA(key, index, name, &nameSize, NULL, NULL, NULL, NULL);
    // A name too long for the buffer is passed over; any other failure ends the walk.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;
    ZOLVIR_StrLower(name);
    if (strstr(name, prefix) != NULL) {
      ZOLVIR_PushValue(&context->ValueList, kOemNameKey, name);
      added = 1;
    }
  }
  RegCloseKey(key);
  return added;
}

int ZOLVIR_CollectMatchingHardwareKeys(const char *deviceKeyPath,
                                       const ZOLVIR_STRING_NODE *prefixList,
                                       ZOLVIR_STRING_NODE **driverKeyList) {
  int matched = 0;
  ZOLVIR_STRING_NODE *instances = SubkeysOf(deviceKeyPath);
  for (ZOLVIR_STRING_NODE *instance = instances; instance; instance = instance->Next) {
    std::string path = std::string(deviceKeyPath) + "\\" + instance->Text;
    char hardwareId[1024];
    if (!ReadString(path, "HardwareId", hardwareId, sizeof(hardwareId)) ||
        !ZOLVIR_MatchHardwareId(hardwareId, NULL, prefixList))
      continue;
    char driver[1024];
    if (ReadString(path, "Driver", driver, sizeof(driver))) ZOLVIR_PushString(driverKeyList, driver);
    matched = 1;
  }
  ZOLVIR_FreeStringList(&instances);
  return matched;
}

int ZOLVIR_CollectEnumBranch9x(const char *branch, ZOLVIR_UNINSTALL_CONTEXT *context) {
  int added = 0;
  ZOLVIR_STRING_NODE *devices = SubkeysOf(branch);
  for (ZOLVIR_STRING_NODE *device = devices; device; device = device->Next) {
    std::string path = std::string(branch) + "\\" + device->Text;
    if (ZOLVIR_CollectMatchingHardwareKeys(path.c_str(), context->HardwareIdPrefixList,
                                           &context->DriverKeys9x)) {
      ZOLVIR_PushString(&context->KeyList, path.c_str());
      added = 1;
    }
  }
  ZOLVIR_FreeStringList(&devices);
  return added;
}

// An INF name as a driver key records it: a bare file name, nothing that leaves the folder.
static int IsBareFileName(const char *name) {
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  return strpbrk(name, "\\/:") == NULL;
}

int ZOLVIR_CollectClassKeysAndInfs9x(ZOLVIR_UNINSTALL_CONTEXT *context) {
  int added = 0;
  for (ZOLVIR_STRING_NODE *name = context->DriverKeys9x; name; name = name->Next) {
    // A "Driver" value is outside input: one that names no single driver key (empty, a class
    // alone, a path) would make the class key path a whole class or the Class tree.
    if (!ZOLVIR_IsDriverKeyName9x(name->Text)) continue;
    std::string classKey = std::string(kClassRoot) + "\\" + name->Text;
    ZOLVIR_PushString(&context->KeyList, classKey.c_str());
    char infPath[128];
    ReadString(classKey, "InfPath", infPath, sizeof(infPath));
    int taken = ZOLVIR_KeyExists((classKey + "\\" + context->Config->ProductGuidText).c_str());
    if (!taken) {
      char provider[1024];
      taken = ReadString(classKey, "ProviderName", provider, sizeof(provider)) &&
              ZOLVIR_StrICmp(provider, "Microsoft") != 0;
    }
    if (taken && IsBareFileName(infPath)) {
      std::string file = std::string(context->WindowsFolder) + "\\inf\\other\\" + infPath;
      ZOLVIR_PushString(&context->FileList, file.c_str());
      added = 1;
    }
  }
  return added;
}

void ZOLVIR_CollectItems9x(ZOLVIR_UNINSTALL_CONTEXT *context) {
  for (ZOLVIR_STRING_NODE *prefix = context->HardwareIdPrefixList; prefix; prefix = prefix->Next) {
    ZOLVIR_CollectEnumPrefixKey(prefix->Text, context);
    ZOLVIR_CollectEnumPrefixUnder("Enum\\Root", prefix->Text, context);
    ZOLVIR_CollectEnumPrefixUnder("Enum\\SW", prefix->Text, context);
  }
  ZOLVIR_CollectUsbEnumKeys9x(context);
  ZOLVIR_CollectOemNames9x(context);
  if (context->OsCode == ZOLVIR_OS_WINME) ZOLVIR_CollectEnumBranch9x("Enum\\USBSTOR", context);
  ZOLVIR_CollectEnumBranch9x("Enum\\PCI", context);
  ZOLVIR_CollectEnumBranch9x("Enum\\ZOLVCEB", context);
  ZOLVIR_CollectClassKeysAndInfs9x(context);
}

static const char kRunOnceKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
// wininit.ini's [rename] section is read and written whole, up to this size.
#define ZOLVIR_RENAME_SECTION_SIZE 32768

// Appends "NUL=<path>" lines to wininit.ini's [rename] section, keeping the lines that are
// there (the start-up reads every line, also repeated NUL keys, which the key-by-key profile
// writer would overwrite).
static void AppendWininitDeletions(const char *windowsFolder, const ZOLVIR_STRING_NODE *paths) {
  if (paths == NULL) return;
  std::string file = std::string(windowsFolder) + "\\wininit.ini";
  std::string section(ZOLVIR_RENAME_SECTION_SIZE, '\0');
  DWORD length = GetPrivateProfileSectionA("rename", &section[0], (DWORD)section.size(),
                                           file.c_str());
  // A section too long to read whole is not rewritten: its cut lines would be lost.
  if (length + 2 >= section.size()) return;
  section.resize(length);
  // In the pending list's order (the files list holds them the other way round).
  std::string lines;
  for (const ZOLVIR_STRING_NODE *path = paths; path; path = path->Next)
    lines = std::string("NUL=") + path->Text + '\0' + lines;
  section += lines;
  section += '\0';
  WritePrivateProfileSectionA("rename", section.c_str(), file.c_str());
}

void ZOLVIR_ScheduleDeleteOnReboot9x(const ZOLVIR_STRING_NODE *pending,
                                     ZOLVIR_UNINSTALL_CONTEXT *context) {
  ZOLVIR_STRING_NODE *files = NULL;
  int n = 0;
  for (const ZOLVIR_STRING_NODE *node = pending; node; node = node->Next, ++n) {
    char shortPath[MAX_PATH];
    DWORD length = GetShortPathNameA(node->Text, shortPath, sizeof(shortPath));
    // Without its short name the path cannot be handed to the start-up: it stays.
    if (length == 0 || length >= sizeof(shortPath)) continue;
    DWORD attributes = GetFileAttributesA(node->Text);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      HKEY key;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_ALL_ACCESS, &key) !=
          ERROR_SUCCESS)
        continue;
      char name[32];
      char command[2 * MAX_PATH + 32];
      snprintf(name, sizeof(name), "REVDIR%d", n);
      snprintf(command, sizeof(command), "%s\\COMMAND.COM /C RMDIR %s", context->WindowsFolder,
               shortPath);
      ZOLVIR_SetStringValue(key, name, command);
      RegCloseKey(key);
    } else {
      ZOLVIR_PushString(&files, shortPath);
    }
  }
  AppendWininitDeletions(context->WindowsFolder, files);
  ZOLVIR_FreeStringList(&files);
}
