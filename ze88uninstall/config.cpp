// The built-in product configuration and the product key that the installation writes: where the
// product was installed, which INF files it installed, which handsets it serves, and switches of
// its own.
#include "ze88uninstall/uninstall.h"

#include <stdio.h>
#include <string.h>

#include <string>

// Texts in code page 932, as the dialog and message boxes show them.
// ドライバのアンインストール
static const char kDialogCaption[] = "\x83h\x83\x89\x83" "C\x83o\x82\xCC\x83" "A\x83\x93\x83" "C\x83\x93\x83X\x83g\x81[\x83\x8B";
// DELVORA USB CDMA Modem ソフトウェアのアンインストールを開始します。
static const char kDialogText[] = "DELVORA USB CDMA Modem \x83\x5C\x83t\x83g\x83" "E\x83" "F\x83" "A\x82\xCC\x83" "A\x83\x93\x83" "C\x83\x93\x83X\x83g\x81[\x83\x8B\x82\xF0\x8AJ\x8En\x82\xB5\x82\xDC\x82\xB7\x81" "B";
// アンインストール
static const char kUninstallButton[] = "\x83" "A\x83\x93\x83" "C\x83\x93\x83X\x83g\x81[\x83\x8B";
// キャンセル
static const char kCancelButton[] = "\x83L\x83\x83\x83\x93\x83Z\x83\x8B";
// ドライバのアンインストールを中止します。
static const char kCancelText[] = "\x83h\x83\x89\x83" "C\x83o\x82\xCC\x83" "A\x83\x93\x83" "C\x83\x93\x83X\x83g\x81[\x83\x8B\x82\xF0\x92\x86\x8E~\x82\xB5\x82\xDC\x82\xB7\x81" "B";
// DELVORA USB CDMA Modem ソフトウェアのアンインストールは成功しました。
static const char kSuccessText[] = "DELVORA USB CDMA Modem \x83\x5C\x83t\x83g\x83" "E\x83" "F\x83" "A\x82\xCC\x83" "A\x83\x93\x83" "C\x83\x93\x83X\x83g\x81[\x83\x8B\x82\xCD\x90\xAC\x8C\xF7\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81" "B";
// 互換性のあるドライバが見つかりました。 / 古いバージョンのドライバがインストールされていた可能性があります。 / ドライバをアンインストールしますか?
static const char kConfirmText[] = "\x8C\xDD\x8A\xB7\x90\xAB\x82\xCC\x82\xA0\x82\xE9\x83h\x83\x89\x83" "C\x83o\x82\xAA\x8C\xA9\x82\xC2\x82\xA9\x82\xE8\x82\xDC\x82\xB5\x82\xBD\x81" "B\n\x8C\xC3\x82\xA2\x83o\x81[\x83W\x83\x87\x83\x93\x82\xCC\x83h\x83\x89\x83" "C\x83o\x82\xAA\x83" "C\x83\x93\x83X\x83g\x81[\x83\x8B\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xBD\x89\xC2\x94\x5C\x90\xAB\x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB7\x81" "B\n\x83h\x83\x89\x83" "C\x83o\x82\xF0\x83" "A\x83\x93\x83" "C\x83\x93\x83X\x83g\x81[\x83\x8B\x82\xB5\x82\xDC\x82\xB7\x82\xA9\x3F";
// DELVORA USB CDMA Modem ソフトウェアのアンインストールは失敗しました。
static const char kFailureText[] = "DELVORA USB CDMA Modem \x83\x5C\x83t\x83g\x83" "E\x83" "F\x83" "A\x82\xCC\x83" "A\x83\x93\x83" "C\x83\x93\x83X\x83g\x81[\x83\x8B\x82\xCD\x8E\xB8\x94s\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81" "B";
// このドライバは既にインストールされています。
static const char kInstallAlready[] = "\x82\xB1\x82\xCC\x83h\x83\x89\x83" "C\x83o\x82\xCD\x8A\xF9\x82\xC9\x83" "C\x83\x93\x83X\x83g\x81[\x83\x8B\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xDC\x82\xB7\x81" "B";
// インストール中
static const char kInstallProgress[] = "\x83" "C\x83\x93\x83X\x83g\x81[\x83\x8B\x92\x86";

static const char *const kDriverFiles[] = {
    "ze88wh.sys",   "ze88whnt.sys", "ze88bus.sys", "ze88cm.sys",  "ze88cmnt.sys",
    "ze88mdm.sys",  "ze88mdfl.sys", "ze88diag.sys", "ze88hsp.sys", NULL,
};
static const char *const kHardwareIdPrefixes[] = {"ze88CR", NULL};
// The vendor-only entry first, then the handset's vendor/product pairs.
static const char *const kVendorProductIds[] = {"0000", "2E88/0A01", "2E88/0A02", NULL};
static const char *const kExtraKeys[] = {NULL};

ZOLVIR_PRODUCT_CONFIG ZOLVIR_BuiltInConfig = {
    /* ProductDisplayName */ "Oru R88ZE",
    /* InstallCompanyName */ "DELVORA",
    /* InstallShortName */ "R88ZE",
    /* DriverFiles */ kDriverFiles,
    /* HardwareIdPrefixes */ kHardwareIdPrefixes,
    /* VendorProductIds */ kVendorProductIds,
    /* ExtraKeys */ kExtraKeys,
    /* RunOnceValueName */ "ZE88Uninstall.exe",
    /* ProductGuidText */ "{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}",
    /* FilePrefix */ "ze88",
    /* DialogId */ 0,
    /* TextControlId */ 0,
    /* UninstallButtonId */ 0,
    /* CancelButtonId */ 0,
    /* DialogCaption */ kDialogCaption,
    /* DialogText */ kDialogText,
    /* UninstallButtonText */ kUninstallButton,
    /* CancelButtonText */ kCancelButton,
    /* InstallDialogCaption */ NULL,
    /* InstallDialogText */ NULL,
    /* InstallAlreadyText */ kInstallAlready,
    /* InstallProgressText */ kInstallProgress,
    /* CancelCaption */ kDialogCaption,
    /* CancelText */ kCancelText,
    /* SuccessCaption */ kDialogCaption,
    /* SuccessText */ kSuccessText,
    /* ConfirmCaption */ kDialogCaption,
    /* ConfirmText */ kConfirmText,
    /* ExtraSwitchText */ "",
    /* SecondDriverFiles */ NULL,
    /* InstallReserved1 */ NULL,
    /* FailureCaption */ kDialogCaption,
    /* FailureText */ kFailureText,
    /* DetailText12 */ NULL,
    /* DetailText13 */ NULL,
    /* DetailText14 */ NULL,
    /* ProgressText */ NULL,
    /* ExtraFiles */ NULL,
    /* DetailText10 */ NULL,
    /* MakerRegistryFolder */ NULL,
    /* NetComponentIds1 */ NULL,
    /* NetComponentIds2 */ NULL,
    /* NetLockCaption */ NULL,
    /* NetLockText */ NULL,
    /* InstallReserved2 */ NULL,
};

static const char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Four hexadecimal digits, optionally followed by '/' and four more. The entries become
// substrings searched for in hardware IDs, so a shorter or empty one would match other makers'
// devices: anything else is refused.
int ZOLVIR_IsValidVendorProductEntry(const char *text) {
  size_t length = strlen(text);
  if (length != 4 && length != 9) return 0;
  for (size_t i = 0; i < length; ++i) {
    if (i == 4) {
      if (text[i] != '/') return 0;
    } else if (ZOLVIR_HexDigitValue(text[i]) > 15) {
      return 0;
    }
  }
  return 1;
}

// Removes trailing backslashes (not the one of a drive root's "X:\").
static void TrimTrailingBackslashes(char *path) {
  size_t length = strlen(path);
  while (length > 0 && path[length - 1] == '\\') path[--length] = '\0';
}

// 1 when `inner` is `outer` or lies below it, compared case-insensitively, component by component.
static int IsSameOrBelow(const char *inner, const char *outer) {
  size_t n = strlen(outer);
  if (n == 0) return 0;
  if (ZOLVIR_StrNICmp(inner, outer, n) != 0) return 0;
  return inner[n] == '\0' || inner[n] == '\\';
}

// A protected folder taken from the system (empty when it cannot be had), without trailing
// backslashes.
static void ProtectedFromEnvironment(const char *name, char *out, DWORD size) {
  DWORD length = GetEnvironmentVariableA(name, out, size);
  if (length == 0 || length >= size) out[0] = '\0';
  TrimTrailingBackslashes(out);
}

// The install folder comes from the product key or the Uninstall entry, both of which any
// installer (or user) can have written; the removal empties it. It is accepted only as an
// absolute folder "X:\..." below a drive root, with no relative parts or wildcards, that is
// neither the Windows folder nor inside it, nor the system, program-files or a profile folder,
// nor a folder that holds one of them.
int ZOLVIR_AcceptInstallFolder(const char *folder) {
  char path[MAX_PATH];
  if (strlen(folder) >= sizeof(path)) return 0;
  ZOLVIR_StrCopy(path, sizeof(path), folder);
  TrimTrailingBackslashes(path);
  char drive = path[0];
  if (!((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z')) || path[1] != ':' ||
      path[2] != '\\' || path[3] == '\0')
    return 0;
  if (strpbrk(path, "*?\"<>|/") != NULL || strchr(path + 2, ':') != NULL) return 0;
  // Every component must be a plain name: no empty, "." or ".." parts.
  for (const char *part = path + 3; *part;) {
    const char *end = strchr(part, '\\');
    size_t n = end ? (size_t)(end - part) : strlen(part);
    if (n == 0 || (n == 1 && part[0] == '.') || (n == 2 && part[0] == '.' && part[1] == '.'))
      return 0;
    // A name that ends in dots or blanks is the same folder as the name without them.
    if (part[n - 1] == '.' || part[n - 1] == ' ') return 0;
    // An 8.3 alias ("PROGRA~1") would hide which folder is meant from every check below.
    if (memchr(part, '~', n) != NULL) return 0;
    part += n;
    // A link (a junction such as "Documents and Settings") leads to a folder the checks below
    // do not see under its own name.
    std::string prefix(path, (size_t)(part - path));
    DWORD attributes = GetFileAttributesA(prefix.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return 0;
    if (*part == '\\') ++part;
  }

  char windows[MAX_PATH] = "";
  UINT length = GetWindowsDirectoryA(windows, sizeof(windows));
  if (length == 0 || length >= sizeof(windows)) return 0;  // cannot tell: remove nothing
  TrimTrailingBackslashes(windows);
  if (IsSameOrBelow(path, windows) || IsSameOrBelow(windows, path)) return 0;

  char folders[8][MAX_PATH];
  int count = 0;
  length = GetSystemDirectoryA(folders[count], MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 0;
  TrimTrailingBackslashes(folders[count++]);
  static const char *const kEnvironmentFolders[] = {
      "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "CommonProgramFiles",
      "USERPROFILE",  "ALLUSERSPROFILE",   "PUBLIC",
  };
  for (const char *name : kEnvironmentFolders) {
    ProtectedFromEnvironment(name, folders[count], MAX_PATH);
    if (folders[count][0] != '\0') ++count;
  }
  for (int i = 0; i < count; ++i) {
    if (ZOLVIR_StrICmp(path, folders[i]) == 0 || IsSameOrBelow(folders[i], path)) return 0;
  }
  // Shared system folders, and everything in them: the common files of every program, the
  // boot and recovery folders of the system drive.
  char shared[4][MAX_PATH];
  int sharedCount = 0;
  for (const char *name : {"CommonProgramFiles", "CommonProgramFiles(x86)"}) {
    ProtectedFromEnvironment(name, shared[sharedCount], MAX_PATH);
    if (shared[sharedCount][0] != '\0') ++sharedCount;
  }
  for (const char *name : {"Boot", "Recovery"})
    snprintf(shared[sharedCount++], MAX_PATH, "%.2s\\%s", windows, name);
  for (int i = 0; i < sharedCount; ++i) {
    if (IsSameOrBelow(path, shared[i])) return 0;
  }
  // The folder that holds the profiles (the user profile's parent), and a profile's own data
  // folders.
  char profile[MAX_PATH];
  ProtectedFromEnvironment("USERPROFILE", profile, sizeof(profile));
  char *slash = strrchr(profile, '\\');
  if (slash != NULL && slash > profile + 2) {
    *slash = '\0';
    if (ZOLVIR_StrICmp(path, profile) == 0) return 0;
    if (IsSameOrBelow(path, profile)) {
      static const char *const kUserData[] = {
          "Desktop",  "Documents",        "My Documents",     "AppData", "AppData\\Local",
          "AppData\\Roaming", "AppData\\LocalLow", "Application Data", "Local Settings",
          "Downloads", "Favorites",       "Start Menu",
      };
      const char *inProfile = strchr(path + strlen(profile) + 1, '\\');
      for (const char *name : kUserData) {
        if (inProfile != NULL && ZOLVIR_StrICmp(inProfile + 1, name) == 0) return 0;
      }
    }
  }
  return 1;
}

// Takes `folder` as the install folder when it passes ZOLVIR_AcceptInstallFolder.
static void SetInstallFolder(ZOLVIR_UNINSTALL_CONTEXT *context, const char *folder) {
  if (ZOLVIR_AcceptInstallFolder(folder)) {
    ZOLVIR_StrCopy(context->InstallFolder, sizeof(context->InstallFolder), folder);
    TrimTrailingBackslashes(context->InstallFolder);
  } else {
    context->InstallFolder[0] = '\0';
  }
}

// Reads one string value of the key at `path` (the helper closes the key it is given, so the key
// is opened for each value).
static int ReadStringAt(const char *path, const char *valueName, char *buffer, DWORD size) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    buffer[0] = '\0';
    return 0;
  }
  return ZOLVIR_QueryStringValue(valueName, buffer, size, key);
}

// The program's folder from an UninstallString: the quoted program path when the text begins with
// a quote, else the text itself; cut at its last backslash.
static void FolderFromUninstallString(const char *uninstallString, char *folder, size_t size) {
  const char *begin = uninstallString;
  size_t length = strlen(begin);
  if (begin[0] == '"') {
    ++begin;
    const char *close = strchr(begin, '"');
    length = close ? (size_t)(close - begin) : strlen(begin);
  }
  if (length >= size) length = size - 1;
  memcpy(folder, begin, length);
  folder[length] = '\0';
  char *slash = strrchr(folder, '\\');
  if (slash != NULL) *slash = '\0';
}

// The companion ".pnf" of an INF path: the extension of the file name replaced; a file name
// without one gives none.
static int PnfCompanion(const char *infPath, char *out, size_t size) {
  const char *name = strrchr(infPath, '\\');
  name = name ? name + 1 : infPath;
  const char *dot = strrchr(name, '.');
  if (dot == NULL) return 0;
  size_t stem = (size_t)(dot - infPath);
  if (stem + 5 > size) return 0;
  memcpy(out, infPath, stem);
  memcpy(out + stem, ".pnf", 5);
  return 1;
}

int ZOLVIR_ReadProductKey(ZOLVIR_UNINSTALL_CONTEXT *context) {
  const ZOLVIR_PRODUCT_CONFIG *config = context->Config;
  const char *maker = (config->MakerRegistryFolder && config->MakerRegistryFolder[0])
                          ? config->MakerRegistryFolder
                          : "ZOLV";
  snprintf(context->ProductKeyPath, sizeof(context->ProductKeyPath), "Software\\%s\\%s", maker,
           config->ProductGuidText);

  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, context->ProductKeyPath, 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    // No product key: the installation's Uninstall entry names the program, and so its folder.
    char entry[MAX_PATH + 64];
    snprintf(entry, sizeof(entry), "%s\\%s", kUninstallKey, config->ProductDisplayName);
    char uninstallString[MAX_PATH];
    if (ReadStringAt(entry, "UninstallString", uninstallString, sizeof(uninstallString))) {
      char folder[MAX_PATH];
      FolderFromUninstallString(uninstallString, folder, sizeof(folder));
      SetInstallFolder(context, folder);
    }
    return 0;
  }
  RegCloseKey(key);
  ZOLVIR_PushString(&context->KeyList, context->ProductKeyPath);

  const char *path = context->ProductKeyPath;
  char text[1024];
  if (ReadStringAt(path, "InstallPath", text, MAX_PATH)) SetInstallFolder(context, text);
  if (ReadStringAt(path, "CreatedPath", text, MAX_PATH)) {
    ZOLVIR_StrCopy(context->CreatedFolder, sizeof(context->CreatedFolder), text);
    context->CreatedFolderKnown = 1;
  } else {
    context->CreatedFolderKnown = 0;
  }
  // A refusal inside the product's own switch text only ends that parse.
  if (ReadStringAt(path, "UninstallerCmdLineSwitch", text, 1024))
    ZOLVIR_ParseCommandLineSwitches(text, context);

  for (unsigned n = 0;; ++n) {
    char name[16];
    snprintf(name, sizeof(name), "%4.4x", n);
    if (!ReadStringAt(path, name, text, MAX_PATH)) break;
    ZOLVIR_PushString(&context->FileList, text);
    char pnf[MAX_PATH];
    if (ZOLVIR_IS_NT_FAMILY(context->OsCode) && PnfCompanion(text, pnf, sizeof(pnf)))
      ZOLVIR_PushString(&context->FileList, pnf);
  }
  for (unsigned n = 0;; ++n) {
    char name[24];
    snprintf(name, sizeof(name), "VIDPID%4.4x", n);
    if (!ReadStringAt(path, name, text, 32)) break;
    if (!ZOLVIR_IsValidVendorProductEntry(text)) continue;
    ZOLVIR_PushString(&context->VendorProductList, text);
    context->VendorProductFromProductKey = 1;
  }
  return 1;
}
