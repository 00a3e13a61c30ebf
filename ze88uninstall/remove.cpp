// The removal, in its fixed order: devices and the hub's overrides, registry keys, registry
// values (through a temporary access list where deletion is denied), files and INF packages,
// the configured extra files, the install folder with the folders the installation created,
// network components. What is in use in the install folder is left to the next start.
//
// Every path and key here came from the registry or an INF, which any installer can have
// written: a file is deleted only when it is one of the set's own (a configured driver file in
// a system folder, one of the product's INF packages, or a file of the accepted install
// folder), and a folder only when it is the recorded created folder or lies below it.
#include "ze88uninstall/uninstall.h"
#include "ze88uninstall/netcomponents.h"

#include <stdio.h>
#include <string.h>

#include <string>

// 1 when `inner` is `outer` or lies below it, compared case-insensitively, component by component.
static int IsSameOrBelow(const char *inner, const char *outer) {
  size_t n = strlen(outer);
  if (n == 0 || ZOLVIR_StrNICmp(inner, outer, n) != 0) return 0;
  return inner[n] == '\0' || inner[n] == '\\';
}

// The path with every component in its long form; the path itself when it does not exist.
static std::string LongForm(const char *path) {
  char buffer[MAX_PATH];
  DWORD length = GetLongPathNameA(path, buffer, sizeof(buffer));
  if (length == 0 || length >= sizeof(buffer)) return path;
  return buffer;
}

static int DeleteOneFile(const char *path) {
  SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
  return DeleteFileA(path) != 0;
}

static int IsConfiguredDriverFile(const ZOLVIR_PRODUCT_CONFIG *config, const char *name) {
  const char *const *lists[] = {config->DriverFiles, config->SecondDriverFiles};
  for (const char *const *list : lists) {
    for (; list && *list; ++list)
      if (ZOLVIR_StrICmp(*list, name) == 0) return 1;
  }
  return 0;
}

// The product's own INF: it lies in the INF folder (or inf\other), and a model line of it
// names one of the product's devices. OEM numbers are reused once a package is gone, so a
// stale name may meanwhile be another maker's package.
static int IsProductInf(ZOLVIR_UNINSTALL_CONTEXT *context, const std::string &folder,
                        const char *name, const std::string &path) {
  std::string inf = std::string(context->WindowsFolder) + "\\inf";
  std::string other = inf + "\\other";
  if (ZOLVIR_StrICmp(folder.c_str(), inf.c_str()) != 0 &&
      ZOLVIR_StrICmp(folder.c_str(), other.c_str()) != 0)
    return 0;
  if (ZOLVIR_IS_NT_FAMILY(context->OsCode) && !ZOLVIR_IsOemInfName(name)) return 0;
  return ZOLVIR_InfModelsMatch(path.c_str(), context->VendorProductList,
                               context->HardwareIdPrefixList);
}

int ZOLVIR_IsOwnFile(ZOLVIR_UNINSTALL_CONTEXT *context, const char *path) {
  if (context->WindowsFolder[0] == '\0') return 0;
  std::string full = LongForm(path);
  size_t slash = full.find_last_of('\\');
  if (slash == std::string::npos || full.find('~') != std::string::npos) return 0;
  std::string folder = full.substr(0, slash);
  const char *name = full.c_str() + slash + 1;
  size_t length = strlen(name);
  if (length > 4 && ZOLVIR_StrICmp(name + length - 4, ".inf") == 0)
    return IsProductInf(context, folder, name, full);
  if (length > 4 && ZOLVIR_StrICmp(name + length - 4, ".pnf") == 0) {
    std::string inf = full.substr(0, full.size() - 4) + ".inf";
    return IsProductInf(context, folder, inf.c_str() + slash + 1, inf);
  }
  if (IsConfiguredDriverFile(context->Config, name)) {
    static const char *const kSystemFolders[] = {"System32\\Drivers", "System32", "System",
                                                 "System\\Iosubsys", "System\\Vmm32"};
    for (const char *system : kSystemFolders) {
      std::string candidate = std::string(context->WindowsFolder) + "\\" + system;
      if (ZOLVIR_StrICmp(folder.c_str(), candidate.c_str()) == 0) return 1;
    }
  }
  return ZOLVIR_IsInstallFolderRemovable(context) &&
         IsSameOrBelow(full.c_str(), context->InstallFolder) &&
         ZOLVIR_StrICmp(full.c_str(), context->InstallFolder) != 0;
}

int ZOLVIR_IsInstallFolderRemovable(ZOLVIR_UNINSTALL_CONTEXT *context) {
  if (context->InstallFolder[0] == '\0' || !context->CreatedFolderKnown) return 0;
  if (!ZOLVIR_AcceptInstallFolder(context->CreatedFolder)) return 0;
  std::string install = LongForm(context->InstallFolder);
  std::string created = LongForm(context->CreatedFolder);
  if (install.find('~') != std::string::npos || created.find('~') != std::string::npos) return 0;
  if (!IsSameOrBelow(install.c_str(), created.c_str())) return 0;
  // A folder holding none of the product's files is not the product's folder.
  if (IsSameOrBelow(context->OwnPath, install.c_str())) return 1;
  std::string pattern = install + "\\" + context->Config->FilePrefix + "*";
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  FindClose(search);
  return 1;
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

int ZOLVIR_GrantKeyFullAccess(const char *keyPath) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, WRITE_DAC, &key) != ERROR_SUCCESS) return 0;
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
  PSID interactive = NULL;
  int granted = 0;
  if (AllocateAndInitializeSid(&authority, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0,
                               &interactive)) {
    DWORD aclSize = GetLengthSid(interactive) + 16;
    PACL acl = (PACL)ZOLVIR_Alloc(aclSize);
    SECURITY_DESCRIPTOR descriptor;
    if (acl != NULL && InitializeAcl(acl, aclSize, ACL_REVISION) &&
        AddAccessAllowedAce(acl, ACL_REVISION, KEY_ALL_ACCESS, interactive) &&
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE))
      granted = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor) == ERROR_SUCCESS;
    ZOLVIR_Free(acl);
    FreeSid(interactive);
  }
  RegCloseKey(key);
  return granted;
}

// The key's access list, read with the size the call asks for; NULL when it cannot be had.
static PSECURITY_DESCRIPTOR SaveKeyDacl(const char *keyPath) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, READ_CONTROL, &key) != ERROR_SUCCESS)
    return NULL;
  DWORD size = 100;
  PSECURITY_DESCRIPTOR saved = ZOLVIR_Alloc(size);
  LSTATUS status = saved ? RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, saved, &size)
                         : (LSTATUS)ERROR_OUTOFMEMORY;
  if (status == ERROR_INSUFFICIENT_BUFFER) {
    ZOLVIR_Free(saved);
    saved = ZOLVIR_Alloc(size);
    status = saved ? RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, saved, &size)
                   : (LSTATUS)ERROR_OUTOFMEMORY;
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    ZOLVIR_Free(saved);
    return NULL;
  }
  return saved;
}

int ZOLVIR_DeleteRegistryValues(const ZOLVIR_VALUE_NODE *valueList) {
  int all = 1;
  for (const ZOLVIR_VALUE_NODE *node = valueList; node; node = node->Next) {
    HKEY key = NULL;
    PSECURITY_DESCRIPTOR saved = NULL;
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, node->KeyPath, 0, KEY_ALL_ACCESS, &key);
    if (status == ERROR_ACCESS_DENIED) {
      key = NULL;
      saved = SaveKeyDacl(node->KeyPath);
      if (saved != NULL && ZOLVIR_GrantKeyFullAccess(node->KeyPath) &&
          RegOpenKeyExA(HKEY_LOCAL_MACHINE, node->KeyPath, 0, KEY_ALL_ACCESS, &key) !=
              ERROR_SUCCESS)
        key = NULL;
    } else if (status != ERROR_SUCCESS) {
      key = NULL;
    }
    if (key == NULL || RegDeleteValueA(key, node->ValueName) != ERROR_SUCCESS) all = 0;
    if (saved != NULL) {
      HKEY restore;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, node->KeyPath, 0, WRITE_DAC, &restore) ==
          ERROR_SUCCESS) {
        RegSetKeySecurity(restore, DACL_SECURITY_INFORMATION, saved);
        RegCloseKey(restore);
      }
      ZOLVIR_Free(saved);
    }
    if (key != NULL) RegCloseKey(key);
  }
  return all;
}

int ZOLVIR_DeleteDirectoryFiles(const char *path, DWORD attributes) {
  // A link is not followed: what it points to is not the product's.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return 0;
  std::string pattern = std::string(path) + "\\*.*";
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  int all = 1;
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0) continue;
      if (!DeleteOneFile((std::string(path) + "\\" + found.cFileName).c_str())) all = 0;
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  if (!all) return 0;
  return RemoveDirectoryA(path) != 0;
}

void ZOLVIR_ScheduleDeleteOnReboot(const ZOLVIR_STRING_NODE *pending,
                                   ZOLVIR_UNINSTALL_CONTEXT *context) {
  if (!ZOLVIR_IS_NT_FAMILY(context->OsCode)) {
    ZOLVIR_ScheduleDeleteOnReboot9x(pending, context);
    return;
  }
  for (const ZOLVIR_STRING_NODE *node = pending; node; node = node->Next) {
    SetFileAttributesA(node->Text, FILE_ATTRIBUTE_NORMAL);
    MoveFileExA(node->Text, NULL, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
}

// The install folder's files (or those with the product's prefix), its subfolders' files and
// the folders the installation created; what cannot go now goes at the next start.
static void RemoveInstallFolder(ZOLVIR_UNINSTALL_CONTEXT *context) {
  if (context->Switches.LeaveSource || !ZOLVIR_IsInstallFolderRemovable(context)) return;
  const char *install = context->InstallFolder;
  std::string pattern = context->Switches.PrefixOnly
                            ? std::string(context->Config->FilePrefix) + "*.*"
                            : std::string("*.*");
  ZOLVIR_STRING_NODE *pending = NULL;
  // The created folder and every folder from it down to the install folder, deepest first.
  std::string created = LongForm(context->CreatedFolder);
  for (const char *at = strchr(install, '\\');; at = strchr(at + 1, '\\')) {
    std::string part = at ? std::string(install, (size_t)(at - install)) : std::string(install);
    if (part.size() > 2 && IsSameOrBelow(part.c_str(), created.c_str()))
      ZOLVIR_PushString(&pending, part.c_str());
    if (at == NULL) break;
  }
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((std::string(install) + "\\" + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    ZOLVIR_FreeStringList(&pending);
    return;
  }
  do {
    if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0) continue;
    std::string path = std::string(install) + "\\" + found.cFileName;
    int removed;
    if (ZOLVIR_StrICmp(path.c_str(), context->OwnPath) == 0) {
      ZOLVIR_PushString(&pending, path.c_str());
      continue;
    }
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      removed = ZOLVIR_DeleteDirectoryFiles(path.c_str(), GetFileAttributesA(path.c_str()));
    else
      removed = DeleteOneFile(path.c_str());
    size_t dot = path.find('.');
    if (!removed && dot != std::string::npos && dot + 1 < path.size() &&
        !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      ZOLVIR_PushString(&pending, path.c_str());
  } while (FindNextFileA(search, &found));
  FindClose(search);
  ZOLVIR_ScheduleDeleteOnReboot(pending, context);
  ZOLVIR_FreeStringList(&pending);
}

// The collected files: on codes 12 to 17 an INF package goes through the driver store (its
// .pnf with it), other files are deleted; every one only when it is the set's own.
static void RemoveFiles(ZOLVIR_UNINSTALL_CONTEXT *context) {
  typedef BOOL(WINAPI * UninstallOemInf)(LPCSTR, DWORD, PVOID);
  int driverStore = context->OsCode >= ZOLVIR_OS_VISTA_X86 && context->OsCode <= ZOLVIR_OS_WIN7_IA64;
  HMODULE setupApi = NULL;
  UninstallOemInf uninstallOemInf = NULL;
  if (driverStore) {
    setupApi = LoadLibraryA("SETUPAPI.DLL");
    if (setupApi != NULL)
      uninstallOemInf = (UninstallOemInf)(void *)GetProcAddress(setupApi, "SetupUninstallOEMInfA");
  }
  for (ZOLVIR_STRING_NODE *file = context->FileList; file; file = file->Next) {
    char lowered[ZOLVIR_STRING_NODE_TEXT];
    ZOLVIR_StrCopy(lowered, sizeof(lowered), file->Text);
    ZOLVIR_StrLower(lowered);
    if (!ZOLVIR_IsOwnFile(context, file->Text)) continue;
    if (driverStore && strstr(lowered, ".inf") != NULL) {
      const char *name = strrchr(file->Text, '\\');
      if (uninstallOemInf != NULL) uninstallOemInf(name ? name + 1 : file->Text, 0, NULL);
    } else if (driverStore && strstr(lowered, ".pnf") != NULL) {
      // Removed by the system together with its INF.
    } else {
      DeleteOneFile(file->Text);
    }
  }
  if (setupApi != NULL) FreeLibrary(setupApi);
}

int ZOLVIR_PerformUninstall(ZOLVIR_UNINSTALL_CONTEXT *context) {
  const ZOLVIR_SWITCHES &switches = context->Switches;
  const ZOLVIR_PRODUCT_CONFIG *config = context->Config;
  if (ZOLVIR_IS_NT_FAMILY(context->OsCode)) {
    if (ZOLVIR_DisableInterfaceDevices(context)) {
      ZOLVIR_RemoveMatchingDevices(context);
      if (!switches.LeaveServiceRegistryKey) context->RestartNeeded = 1;
    }
    if (ZOLVIR_DeleteIgnoreHwSerNumValues(context->VendorProductList) &&
        !switches.LeaveServiceRegistryKey)
      context->RestartNeeded = 1;
  } else {
    // The system's driver database; it is rebuilt at the next start.
    static const char *const kDatabase[] = {"\\inf\\drvidx.bin", "\\inf\\drvdata.bin"};
    for (const char *file : kDatabase)
      DeleteOneFile((std::string(context->WindowsFolder) + file).c_str());
    context->RestartNeeded = 1;
  }
  for (ZOLVIR_STRING_NODE *key = context->KeyList; key; key = key->Next) {
    if (!ZOLVIR_IS_NT_FAMILY(context->OsCode)) ZOLVIR_RestoreSystemUpdates(context, key->Text, 1);
    ZOLVIR_DeleteKeyTree(key->Text);
  }
  ZOLVIR_DeleteRegistryValues(context->ValueList);
  RemoveFiles(context);
  for (const char *const *file = config->ExtraFiles; file && *file; ++file) DeleteOneFile(*file);
  RemoveInstallFolder(context);
  ZOLVIR_UninstallNetComponents(context);
  return 0;
}
