// What to remove: the program's own Uninstall entry, the product key, the configured lists and
// keys, the driver files in the system folders, and on the NT family the devices found by
// their first hardware ID with the INF packages of their drivers (or, when there is no such
// device, the product's INF files in the INF folder) and the driver services. Nothing here
// changes the system; every failure passes over the item at hand.
#include "ze88uninstall/uninstall.h"

#include <stdio.h>
#include <string.h>

#include <string>

// Gathers registry keys, files and driver keys into the lists of one ZOLVIR_UNINSTALL_CONTEXT,
// which all the steps share. ZOLVIR_CollectUninstallItems runs the steps and sets their order:
// first the Windows folder and the own path, then the vendor/product and prefix lists, since later
// steps read them. On the NT family, devices matching those lists yield driver keys, and the
// driver keys lead to INF files; without such keys the INF folder is scanned with the same lists.
// Service keys are found by the file name of the driver they load.
static const char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
static const char kServicesKey[] = "System\\CurrentControlSet\\Services";

// The program's own entry under Uninstall: the newest whose UninstallString ends in the same
// "\<file name>" as the own path.
static void CollectOwnUninstallEntry(ZOLVIR_UNINSTALL_CONTEXT *context) {
  // The pointer keeps the backslash, so whole file names are compared: "\setup.exe" does not match
  // an entry ending in "\mysetup.exe". An empty own path has no backslash and ends the search
  // here.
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
      // One entry at most is taken, the first match in the order of the list.
      break;
    }
  }
  ZOLVIR_FreeStringList(&names);
}

// Copies a NULL-terminated configuration array into a list. A missing array adds nothing, and a
// NULL accept lets every entry through.
static void PushConfigured(ZOLVIR_STRING_NODE **list, const char *const *entries,
                           int (*accept)(const char *)) {
  if (entries == NULL) return;
  for (; *entries; ++entries) {
    if (accept == NULL || accept(*entries)) ZOLVIR_PushString(list, *entries);
  }
}

// Each driver file at the first of the family's system folders that holds it.
static void CollectDriverFiles(ZOLVIR_UNINSTALL_CONTEXT *context, const char *const *files) {
  // Order matters, as the search stops at the first hit: a file present in both folders is listed
  // from System32\Drivers alone.
  static const char *const kNtFolders[] = {"System32\\Drivers", "System32", NULL};
  static const char *const k9xFolders[] = {"System",           "System32", "System32\\Drivers",
                                           "System\\Iosubsys", "System\\Vmm32", NULL};
  const char *const *folders = ZOLVIR_IS_NT_FAMILY(context->OsCode) ? kNtFolders : k9xFolders;
  // With no Windows folder the paths would start with a backslash and point at the root of the
  // current drive.
  if (files == NULL || context->WindowsFolder[0] == '\0') return;
  for (; *files; ++files) {
    for (const char *const *folder = folders; *folder; ++folder) {
      std::string path = std::string(context->WindowsFolder) + "\\" + *folder + "\\" + *files;
      if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        ZOLVIR_PushString(&context->FileList, path.c_str());
        break;
      }
    }
  }
}

// Returns 1 when the ID contains one of the patterns anywhere, ignoring case. With the entry
// "1234/ABCD" the pattern is "vid_1234&pid_abcd", which is found in
// "USB\VID_1234&PID_ABCD&REV_0100". Vendor/product entries are tried before the prefixes, and two
// empty lists match nothing.
int ZOLVIR_MatchHardwareId(const char *hardwareId, const ZOLVIR_STRING_NODE *vendorProductList,
                           const ZOLVIR_STRING_NODE *prefixList) {
  char id[ZOLVIR_STRING_NODE_TEXT];
  ZOLVIR_StrCopy(id, sizeof(id), hardwareId);
  ZOLVIR_StrLower(id);
  for (const ZOLVIR_STRING_NODE *entry = vendorProductList; entry; entry = entry->Next) {
    // Only entries of the checked form reach the list; "vvvv/pppp" gives vid_vvvv&pid_pppp and
    // "vvvv" vid_vvvv.
    if (!ZOLVIR_IsValidVendorProductEntry(entry->Text)) continue;
    // The longest pattern takes 17 characters and its terminator, so 32 bytes are enough. Text + 5
    // steps over the four vendor digits and the slash.
    char pattern[32];
    if (strchr(entry->Text, '/') != NULL)
      snprintf(pattern, sizeof(pattern), "vid_%.4s&pid_%.4s", entry->Text, entry->Text + 5);
    else
      snprintf(pattern, sizeof(pattern), "vid_%.4s", entry->Text);
    ZOLVIR_StrLower(pattern);
    if (strstr(id, pattern) != NULL) return 1;
  }
  for (const ZOLVIR_STRING_NODE *prefix = prefixList; prefix; prefix = prefix->Next) {
    // strstr finds an empty string in every ID, so an empty prefix would select every device of
    // the machine.
    if (prefix->Text[0] == '\0') continue;
    char lowered[ZOLVIR_STRING_NODE_TEXT];
    ZOLVIR_StrCopy(lowered, sizeof(lowered), prefix->Text);
    ZOLVIR_StrLower(lowered);
    // Despite the list's name the text may stand anywhere in the ID, not just at its start.
    if (strstr(id, lowered) != NULL) return 1;
  }
  return 0;
}

// SPDRP_HARDWAREID is a list of strings, each ended by a zero, with the most specific ID first.
// Callers treat the buffer as one C string and so see the first ID alone. The result is nonzero on
// success; on a failed read the buffer holds an empty string.
int ZOLVIR_GetDeviceHardwareId(HDEVINFO set, PSP_DEVINFO_DATA device, char *buffer) {
  memset(buffer, 0, ZOLVIR_HARDWARE_ID_BUFFER);
  DWORD type = 0;
  // The buffer is zeroed and its last two bytes are withheld from the call, so the list stays
  // terminated even if the registry data are not.
  if (SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, &type, (PBYTE)buffer,
                                        ZOLVIR_HARDWARE_ID_BUFFER - 2, NULL))
    return 1;
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    // Too long for the buffer: matched on its beginning.
    DWORD required = 0;
    // This call is made for the size alone: without a buffer it is expected to fail, so its result
    // is ignored and required decides.
    SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, &type, NULL, 0, &required);
    if (required == 0) return 0;
    char *whole = (char *)ZOLVIR_Alloc((size_t)required + 2);
    if (whole == NULL) return 0;
    int read = SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, &type,
                                                 (PBYTE)whole, required, NULL);
    if (read) ZOLVIR_StrCopy(buffer, 1024, whole);
    ZOLVIR_Free(whole);
    return read;
  }
  buffer[0] = '\0';
  return 0;
}

// Reads the device's driver key, of the form "{class GUID}\0001", which
// ZOLVIR_CollectInfsFromDriverKeys later splits. A device with no driver installed has no such
// property and gives 0 with an empty buffer.
int ZOLVIR_GetDeviceDriverKey(HDEVINFO set, PSP_DEVINFO_DATA device, char *buffer) {
  memset(buffer, 0, ZOLVIR_HARDWARE_ID_BUFFER);
  DWORD type = 0;
  int read = SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_DRIVER, &type, (PBYTE)buffer,
                                               ZOLVIR_HARDWARE_ID_BUFFER - 1, NULL);
  if (!read) buffer[0] = '\0';
  return read;
}

// "oem<anything>.inf" as a bare file name: the only INF files of the INF folder that an
// installation of another maker can have added, and so the only ones the uninstaller may take.
int ZOLVIR_IsOemInfName(const char *name) {
  // "oem" and ".inf" make seven characters, so the minimum of eight demands at least one between
  // them: "oem1.inf" passes, "oem.inf" does not. The check also keeps name + length - 4 inside the
  // string below.
  size_t length = strlen(name);
  if (length < 8 || strpbrk(name, "\\/:") != NULL || strstr(name, "..") != NULL) return 0;
  return ZOLVIR_StrNICmp(name, "oem", 3) == 0 && ZOLVIR_StrICmp(name + length - 4, ".inf") == 0;
}

// Pushes an INF path and its ".pnf" companion.
static void PushInfAndPnf(ZOLVIR_STRING_NODE **files, const std::string &path) {
  ZOLVIR_PushString(files, path.c_str());
  // The dot must come after the last backslash, so that a dot in a folder name is not taken for
  // the extension. "C:\Windows\inf\oem3.inf" adds "C:\Windows\inf\oem3.pnf".
  size_t dot = path.find_last_of('.');
  size_t slash = path.find_last_of('\\');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    ZOLVIR_PushString(files, (path.substr(0, dot) + ".pnf").c_str());
}

// Follows each driver key to its class instance in the registry and from there to the INF it was
// installed from. A key is accepted if it has a subkey named markerName, or else if its provider
// is not Microsoft and its INF name starts with "OEM". Returns 1 if at least one INF was added; a
// key that can't be parsed or opened is passed over.
int ZOLVIR_CollectInfsFromDriverKeys(const ZOLVIR_STRING_NODE *driverKeys,
                                     const char *windowsFolder, const char *markerName,
                                     ZOLVIR_STRING_NODE **files) {
  int added = 0;
  for (const ZOLVIR_STRING_NODE *name = driverKeys; name; name = name->Next) {
    // Splits "{class GUID}\0001" at its last backslash: the left part selects the class key, the
    // right part the instance below it.
    const char *slash = strrchr(name->Text, '\\');
    if (slash == NULL) continue;
    std::string classText(name->Text, (size_t)(slash - name->Text));
    GUID classGuid;
    if (!ZOLVIR_ParseGuidString(classText.c_str(), &classGuid)) continue;
    HKEY classKey = SetupDiOpenClassRegKeyExA(&classGuid, KEY_READ, DIOCR_INSTALLER, NULL, NULL);
    // SetupDiOpenClassRegKeyExA reports failure as INVALID_HANDLE_VALUE, not as NULL, so a NULL
    // test would miss it.
    if (classKey == (HKEY)INVALID_HANDLE_VALUE) continue;
    HKEY instance;
    LSTATUS status = RegOpenKeyExA(classKey, slash + 1, 0, KEY_READ, &instance);
    RegCloseKey(classKey);
    if (status != ERROR_SUCCESS) continue;
    // Starts empty so that an instance without an InfPath value is turned down by the name check
    // below, marker or not.
    char infPath[128] = "";
    HKEY copy;
    // The query gets a second handle to the same key, while instance stays open for the marker and
    // provider lookups and is closed once after them.
    if (RegOpenKeyExA(instance, "", 0, KEY_READ, &copy) == ERROR_SUCCESS)
      ZOLVIR_QueryStringValue("InfPath", infPath, sizeof(infPath), copy);
    int accepted = 0;
    HKEY marker;
    if (RegOpenKeyExA(instance, markerName, 0, KEY_READ, &marker) == ERROR_SUCCESS) {
      RegCloseKey(marker);
      accepted = 1;
    } else {
      char provider[1024];
      // A provider that can't be read leaves accepted at 0: without a marker, the maker has to be
      // known before the INF is taken.
      if (RegOpenKeyExA(instance, "", 0, KEY_READ, &copy) == ERROR_SUCCESS &&
          ZOLVIR_QueryStringValue("ProviderName", provider, sizeof(provider), copy))
        accepted = ZOLVIR_StrICmp(provider, "Microsoft") != 0 &&
                   ZOLVIR_StrNICmp(infPath, "OEM", 3) == 0;
    }
    RegCloseKey(instance);
    // InfPath names a file of the INF folder: a bare OEM INF name on either branch (a marker
    // left behind after an inbox driver replaced the product's must not name the inbox INF).
    if (!accepted || !ZOLVIR_IsOemInfName(infPath)) continue;
    PushInfAndPnf(files, std::string(windowsFolder) + "\\inf\\" + infPath);
    added = 1;
  }
  return added;
}

// Lists the models sections named under [Manufacturer] and returns 1 if there is at least one. In
// a line such as "%Maker%=Models" field 0 is the key and field 1 the section name, "Models".
int ZOLVIR_GetInfModelSections(const char *infPath, ZOLVIR_STRING_NODE **sections) {
  HINF inf = SetupOpenInfFileA(infPath, NULL, INF_STYLE_WIN4, NULL);
  if (inf == INVALID_HANDLE_VALUE) return 0;
  int found = 0;
  INFCONTEXT line;
  for (BOOL more = SetupFindFirstLineA(inf, "Manufacturer", NULL, &line); more;
       more = SetupFindNextLine(&line, &line)) {
    char section[260];
    if (SetupGetStringFieldA(&line, 1, section, sizeof(section), NULL) && section[0] != '\0') {
      ZOLVIR_PushString(sections, section);
      found = 1;
    }
  }
  SetupCloseInfFile(inf);
  return found;
}

// Decides from the value of ZOLVOptions in the INF's [Strings] section. It must contain
// "uninstallable", and no "notinstallonwin..." item in it may match osCode. An INF that can't be
// opened or lacks the value counts as not uninstallable.
int ZOLVIR_IsInfUninstallable(const char *infPath, int osCode) {
  HINF inf = SetupOpenInfFileA(infPath, NULL, INF_STYLE_WIN4, NULL);
  if (inf == INVALID_HANDLE_VALUE) return 0;
  INFCONTEXT line;
  char options[1024] = "";
  int found = SetupFindFirstLineA(inf, "Strings", "ZOLVOptions", &line) &&
              SetupGetStringFieldA(&line, 1, options, sizeof(options), NULL);
  SetupCloseInfFile(inf);
  if (!found) return 0;
  ZOLVIR_StrLower(options);
  if (strstr(options, "uninstallable") == NULL) return 0;
  for (const char *at = options; (at = strstr(at, "notinstallonwin")) != NULL;) {
    int match = 0;
    // Skips the 12 characters of "notinstallon", so the matcher is given the text from "win"
    // onwards.
    const char *token = at + strlen("notinstallon");
    const char *behind = ZOLVIR_MatchOsToken(token, osCode, &match);
    if (match) return 0;
    // Moves on even when the matcher consumed nothing; otherwise strstr would find the same item
    // again and the loop would not end.
    at = behind > token ? behind : token;
  }
  return 1;
}

// 1 when a model line of the INF names, as its first hardware ID, one of the product's devices.
int ZOLVIR_InfModelsMatch(const char *infPath, const ZOLVIR_STRING_NODE *vendorProductList,
                          const ZOLVIR_STRING_NODE *prefixList) {
  ZOLVIR_STRING_NODE *sections = NULL;
  if (!ZOLVIR_GetInfModelSections(infPath, &sections)) return 0;
  int selected = 0;
  // The INF is opened anew for each section, and both loops stop at the first match, as one
  // matching model is enough to select the INF.
  for (ZOLVIR_STRING_NODE *section = sections; section && !selected; section = section->Next) {
    HINF inf = SetupOpenInfFileA(infPath, NULL, INF_STYLE_WIN4, NULL);
    if (inf == INVALID_HANDLE_VALUE) continue;
    INFCONTEXT line;
    for (BOOL more = SetupFindFirstLineA(inf, section->Text, NULL, &line); more && !selected;
         more = SetupFindNextLine(&line, &line)) {
      char id[1024];
      // A model line reads "description = install section, hardware ID, ...", so field 2 is the
      // first hardware ID.
      if (SetupGetStringFieldA(&line, 2, id, sizeof(id), NULL) &&
          ZOLVIR_MatchHardwareId(id, vendorProductList, prefixList))
        selected = 1;
    }
    SetupCloseInfFile(inf);
  }
  ZOLVIR_FreeStringList(&sections);
  return selected;
}

// Selects INF files of a folder by their content, without needing an installed device. Each must
// pass ZOLVIR_IsInfUninstallable, unless skipValidation is set, and then name a product device in
// its models. The folder is given without a trailing backslash. Returns 1 if at least one INF was
// added.
int ZOLVIR_ScanInfDirectory(const ZOLVIR_STRING_NODE *vendorProductList,
                            const ZOLVIR_STRING_NODE *prefixList, const char *folder, int osCode,
                            ZOLVIR_STRING_NODE **files, int skipValidation) {
  std::string pattern = std::string(folder) + "\\*.inf";
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  int selected = 0;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    std::string path = std::string(folder) + "\\" + found.cFileName;
    if (!skipValidation && !ZOLVIR_IsInfUninstallable(path.c_str(), osCode)) continue;
    if (!ZOLVIR_InfModelsMatch(path.c_str(), vendorProductList, prefixList)) continue;
    PushInfAndPnf(files, path);
    selected = 1;
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return selected;
}

// Pushes the driver key of each device whose hardware ID matches, then turns those keys into INF
// files. The vendor/product and prefix lists must be filled beforehand, or no device can match.
void ZOLVIR_CollectDevicesNt(ZOLVIR_UNINSTALL_CONTEXT *context) {
  int matched = 0;
  BOOL destroyed = FALSE;
  // DIGCF_PRESENT, which in SetupAPI limits a set to devices now attached, is not among the flags,
  // since a handset is often unplugged when its driver is removed.
  HDEVINFO set = ZOLVIR_GetClassDevs(NULL, DIGCF_ALLCLASSES);
  if (set != INVALID_HANDLE_VALUE) {
    SP_DEVINFO_DATA device;
    // SetupDiEnumDeviceInfo fails unless cbSize is set before the call.
    device.cbSize = sizeof(device);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
      char id[ZOLVIR_HARDWARE_ID_BUFFER];
      char driverKey[ZOLVIR_HARDWARE_ID_BUFFER];
      if (!ZOLVIR_GetDeviceHardwareId(set, &device, id) ||
          !ZOLVIR_MatchHardwareId(id, context->VendorProductList, context->HardwareIdPrefixList))
        continue;
      // A matching device without a driver key does not set matched; if there are no others, the
      // INF folder is scanned instead.
      if (!ZOLVIR_GetDeviceDriverKey(set, &device, driverKey)) continue;
      ZOLVIR_PushString(&context->DriverKeysNt, driverKey);
      matched = 1;
    }
    destroyed = SetupDiDestroyDeviceInfoList(set);
  }
  if (matched && destroyed) {
    ZOLVIR_CollectInfsFromDriverKeys(context->DriverKeysNt, context->WindowsFolder,
                                     context->Config->ProductGuidText, &context->FileList);
  } else {
    std::string infFolder = std::string(context->WindowsFolder) + "\\inf";
    ZOLVIR_ScanInfDirectory(context->VendorProductList, context->HardwareIdPrefixList,
                            infFolder.c_str(), context->OsCode, &context->FileList,
                            context->Switches.SkipInfValidation);
  }
}

// Finds services by what they load, not by their names: the last part of ImagePath is compared
// with the configured driver files, ignoring case. "System32\Drivers\ze88mdm.sys" is compared as
// "ze88mdm.sys". An ImagePath without a backslash is passed over. Returns 1 if at least one
// service key was added.
int ZOLVIR_CollectDriverServices(ZOLVIR_UNINSTALL_CONTEXT *context) {
  const char *const *files = context->Config->DriverFiles;
  HKEY key;
  if (files == NULL ||
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return 0;
  ZOLVIR_STRING_NODE *names = NULL;
  ZOLVIR_EnumSubkeyNames(&names, key);
  int added = 0;
  for (ZOLVIR_STRING_NODE *name = names; name; name = name->Next) {
    std::string path = std::string(kServicesKey) + "\\" + name->Text;
    HKEY service;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &service) != ERROR_SUCCESS)
      continue;
    char imagePath[MAX_PATH];
    if (!ZOLVIR_QueryStringValue("ImagePath", imagePath, sizeof(imagePath), service)) continue;
    const char *file = strrchr(imagePath, '\\');
    if (file == NULL) continue;
    for (const char *const *driver = files; *driver; ++driver) {
      if (ZOLVIR_StrICmp(file + 1, *driver) == 0) {
        ZOLVIR_PushString(&context->KeyList, path.c_str());
        added = 1;
        // Ends the search for this service, so its key is pushed once even if the file is
        // configured twice.
        break;
      }
    }
  }
  ZOLVIR_FreeStringList(&names);
  return added;
}

// Fills the context's lists in the order the steps depend on. Config, OsCode and Switches must be
// set by the caller. The result is 0 in every case, so it does not tell whether anything was
// found.
int ZOLVIR_CollectUninstallItems(ZOLVIR_UNINSTALL_CONTEXT *context) {
  const ZOLVIR_PRODUCT_CONFIG *config = context->Config;
  UINT length = GetWindowsDirectoryA(context->WindowsFolder, sizeof(context->WindowsFolder));
  // A length at or above the buffer size means the path did not fit. The folder is then emptied,
  // which CollectDriverFiles takes as a sign to skip its search.
  if (length == 0 || length >= sizeof(context->WindowsFolder)) context->WindowsFolder[0] = '\0';
  DWORD own = GetModuleFileNameA(NULL, context->OwnPath, sizeof(context->OwnPath));
  // GetModuleFileNameA returns the buffer size when it cuts the path short. A cut path could end
  // in a wrong file name, so it is dropped and no own Uninstall entry is looked for.
  if (own == 0 || own >= sizeof(context->OwnPath)) context->OwnPath[0] = '\0';

  CollectOwnUninstallEntry(context);
  ZOLVIR_ReadProductKey(context);
  // The configured IDs are a fallback, used when the list is still empty after the product key has
  // been read. The prefixes below are added regardless.
  if (context->VendorProductList == NULL)
    PushConfigured(&context->VendorProductList, config->VendorProductIds,
                   ZOLVIR_IsValidVendorProductEntry);
  PushConfigured(&context->HardwareIdPrefixList, config->HardwareIdPrefixes, NULL);

  CollectDriverFiles(context, config->DriverFiles);
  CollectDriverFiles(context, config->SecondDriverFiles);

  for (const char *const *entry = config->ExtraKeys; entry && *entry; ++entry) {
    const char *text = *entry;
    // A leading "-" keeps a key for systems outside the NT family and a leading "+" for the NT
    // family; the sign is cut off before the push. "+Software\Example" gives "Software\Example" on
    // NT and nothing elsewhere.
    if (text[0] == '-') {
      if (!ZOLVIR_IS_NT_FAMILY(context->OsCode)) ZOLVIR_PushString(&context->KeyList, text + 1);
    } else if (text[0] == '+') {
      if (ZOLVIR_IS_NT_FAMILY(context->OsCode)) ZOLVIR_PushString(&context->KeyList, text + 1);
    } else {
      ZOLVIR_PushString(&context->KeyList, text);
    }
  }

  // Must follow the filling of the vendor/product and prefix lists above, since the device search
  // compares against them.
  if (ZOLVIR_IS_NT_FAMILY(context->OsCode)) {
    ZOLVIR_CollectDevicesNt(context);
    if (!context->Switches.LeaveServiceRegistryKey) ZOLVIR_CollectDriverServices(context);
  } else {
    ZOLVIR_CollectItems9x(context);
  }
  return 0;
}
