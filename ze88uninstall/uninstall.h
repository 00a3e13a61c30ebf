// ZE88Uninstall: the uninstaller's records and routines. One context per run, filled by the
// collection step and consumed by the removal step; the built-in product configuration; the
// string and value lists every step shares.
#pragma once

#include <windows.h>
#include <setupapi.h>

// The run's result (the process exit code).
#define ZOLVIR_RESULT_SUCCESS 0
#define ZOLVIR_RESULT_RESTART 2
#define ZOLVIR_RESULT_CONFIRM_CANCELLED 3
#define ZOLVIR_RESULT_ALREADY_RUNNING 4
#define ZOLVIR_RESULT_DIALOG_CANCELLED 5
#define ZOLVIR_RESULT_UNKNOWN_SWITCH 8
#define ZOLVIR_RESULT_OS_REFUSED 9
#define ZOLVIR_RESULT_WRONG_OS 10
#define ZOLVIR_RESULT_NO_COMPATIBLE_DRIVER 12
#define ZOLVIR_RESULT_NOT_ADMINISTRATOR 13
#define ZOLVIR_RESULT_DEVICE_PRESENT 14
#define ZOLVIR_RESULT_DIALOG_FAILED (-1)
// The run could not be carried out: the deferral without the own path, or memory running out
// during collection or removal.
#define ZOLVIR_RESULT_NOT_CARRIED_OUT ZOLVIR_RESULT_DIALOG_FAILED

// The uninstaller's own numbering of the running system.
typedef enum _ZOLVIR_OS_CODE {
  ZOLVIR_OS_UNKNOWN = 0,
  ZOLVIR_OS_WIN95 = 1,
  ZOLVIR_OS_WIN95_OSR2 = 2,
  ZOLVIR_OS_WIN98 = 3,
  ZOLVIR_OS_WIN98SE = 4,
  ZOLVIR_OS_WINME = 5,
  ZOLVIR_OS_NT4 = 6,
  ZOLVIR_OS_WIN2000 = 7,
  ZOLVIR_OS_WINXP = 8,
  ZOLVIR_OS_WIN2003_X86 = 9,
  ZOLVIR_OS_WIN2003_X64 = 10,
  ZOLVIR_OS_WIN2003_IA64 = 11,
  ZOLVIR_OS_VISTA_X86 = 12,
  ZOLVIR_OS_VISTA_X64 = 13,
  ZOLVIR_OS_VISTA_IA64 = 14,
  ZOLVIR_OS_WIN7_X86 = 15,
  ZOLVIR_OS_WIN7_X64 = 16,
  ZOLVIR_OS_WIN7_IA64 = 17,
  ZOLVIR_OS_NT_FUTURE = 18,
} ZOLVIR_OS_CODE;

#define ZOLVIR_IS_NT_FAMILY(code) ((code) >= ZOLVIR_OS_WIN2000)

#define ZOLVIR_STRING_NODE_TEXT 1024
#define ZOLVIR_HARDWARE_ID_BUFFER 2048
#define ZOLVIR_VALUE_NODE_KEY 10240
#define ZOLVIR_VALUE_NODE_NAME 1024

typedef struct _ZOLVIR_STRING_NODE {
  struct _ZOLVIR_STRING_NODE *Next;
  char Text[ZOLVIR_STRING_NODE_TEXT];
} ZOLVIR_STRING_NODE;

typedef struct _ZOLVIR_VALUE_NODE {
  struct _ZOLVIR_VALUE_NODE *Next;
  char KeyPath[ZOLVIR_VALUE_NODE_KEY];  // below HKEY_LOCAL_MACHINE
  char ValueName[ZOLVIR_VALUE_NODE_NAME];
} ZOLVIR_VALUE_NODE;

// The built-in configuration. Texts are NUL-terminated code page 932 texts; lists are
// NULL-terminated arrays of texts; NULL means unset. The slots that only the installation
// program reads are kept so that the layout stays the one both programs share.
typedef struct _ZOLVIR_PRODUCT_CONFIG {
  const char *ProductDisplayName;
  const char *InstallCompanyName;  // installation only
  const char *InstallShortName;    // installation only
  const char *const *DriverFiles;
  const char *const *HardwareIdPrefixes;
  const char *const *VendorProductIds;
  const char *const *ExtraKeys;
  const char *RunOnceValueName;
  const char *ProductGuidText;
  const char *FilePrefix;
  WORD DialogId;
  WORD TextControlId;
  WORD UninstallButtonId;
  WORD CancelButtonId;
  const char *DialogCaption;
  const char *DialogText;
  const char *UninstallButtonText;
  const char *CancelButtonText;
  const char *InstallDialogCaption;      // installation only
  const char *InstallDialogText;         // installation only
  const char *InstallAlreadyText;        // installation only
  const char *InstallProgressText;       // installation only
  const char *CancelCaption;
  const char *CancelText;
  const char *SuccessCaption;
  const char *SuccessText;
  const char *ConfirmCaption;
  const char *ConfirmText;
  const char *ExtraSwitchText;
  const char *const *SecondDriverFiles;
  const char *const *InstallReserved1;   // installation only
  const char *FailureCaption;
  const char *FailureText;
  const char *DetailText12;
  const char *DetailText13;
  const char *DetailText14;
  const char *ProgressText;
  const char *const *ExtraFiles;
  const char *DetailText10;
  const char *MakerRegistryFolder;
  const WCHAR *const *NetComponentIds1;
  const WCHAR *const *NetComponentIds2;
  const char *NetLockCaption;
  const char *NetLockText;
  const char *InstallReserved2;          // installation only
} ZOLVIR_PRODUCT_CONFIG;

// The switch flags, in the order the context holds them.
typedef struct _ZOLVIR_SWITCHES {
  int Quiet;
  int LeaveSource;
  int ForceRebootPrompt;
  int MsiMode;
  int ShowError;
  int PrefixOnly;
  int ForceRebooting;
  int BeforeRebooting;
  int IgnoreBeforeRebootCmd;
  int SkipInfValidation;
  int IgnoreAllError;
  int LeaveServiceRegistryKey;
} ZOLVIR_SWITCHES;

typedef struct _ZOLVIR_UNINSTALL_CONTEXT {
  ZOLVIR_PRODUCT_CONFIG *Config;
  int OsCode;
  ZOLVIR_SWITCHES Switches;
  char WindowsFolder[MAX_PATH];
  char OwnPath[MAX_PATH];
  char InstallFolder[MAX_PATH];
  char CreatedFolder[MAX_PATH];
  int CreatedFolderKnown;
  ZOLVIR_STRING_NODE *VendorProductList;
  int VendorProductFromProductKey;
  ZOLVIR_STRING_NODE *HardwareIdPrefixList;
  ZOLVIR_STRING_NODE *DriverKeys9x;
  ZOLVIR_STRING_NODE *FileList;
  ZOLVIR_STRING_NODE *KeyList;
  ZOLVIR_VALUE_NODE *ValueList;
  ZOLVIR_STRING_NODE *DriverKeysNt;
  int RestartNeeded;
  char ProductKeyPath[MAX_PATH];
} ZOLVIR_UNINSTALL_CONTEXT;

// A present device exposing the asked interface class, with its interface's path.
typedef struct _ZOLVIR_DEVICE_ENTRY {
  SP_DEVINFO_DATA DeviceInfo;
  SP_DEVICE_INTERFACE_DATA Interface;
  PSP_DEVICE_INTERFACE_DETAIL_DATA_A Detail;  // NULL without an interface class
} ZOLVIR_DEVICE_ENTRY;

typedef struct _ZOLVIR_DEVICE_LIST {
  HDEVINFO DeviceInfoSet;
  ZOLVIR_DEVICE_ENTRY *Entries;
  DWORD Count;
  DWORD Capacity;
} ZOLVIR_DEVICE_LIST;

// The built-in configuration record (writable: the entry point stores the dialog ids).
extern ZOLVIR_PRODUCT_CONFIG ZOLVIR_BuiltInConfig;

// The program's entry and run.
int ZOLVIR_RunUninstaller(ZOLVIR_PRODUCT_CONFIG *config, HINSTANCE instance,
                          const char *commandLine);
int ZOLVIR_ParseCommandLineSwitches(const char *text, ZOLVIR_UNINSTALL_CONTEXT *context);
const char *ZOLVIR_MatchOsToken(const char *text, int osCode, int *match);
int ZOLVIR_GetOsCode(void);
WORD ZOLVIR_GetNativeProcessorArchitecture(void);
int ZOLVIR_IsUserAdministrator(void);
int ZOLVIR_FindCompatibleDriverKey(const ZOLVIR_STRING_NODE *vendorProductList, int osCode);
int ZOLVIR_EnumDeviceList(ZOLVIR_DEVICE_LIST *list, const GUID *interfaceClass);
void ZOLVIR_FreeDeviceList(ZOLVIR_DEVICE_LIST *list);
void ZOLVIR_RegisterRunOnceUninstall(const char *valueName, const char *ownPath);
INT_PTR CALLBACK ZOLVIR_UninstallDialogProc(HWND dialog, UINT message, WPARAM wParam,
                                            LPARAM lParam);

// Product key and install folder.
int ZOLVIR_ReadProductKey(ZOLVIR_UNINSTALL_CONTEXT *context);
int ZOLVIR_IsValidVendorProductEntry(const char *text);
int ZOLVIR_AcceptInstallFolder(const char *folder);

// Collection (the common steps and the NT family's discovery).
int ZOLVIR_CollectUninstallItems(ZOLVIR_UNINSTALL_CONTEXT *context);
int ZOLVIR_MatchHardwareId(const char *hardwareId, const ZOLVIR_STRING_NODE *vendorProductList,
                           const ZOLVIR_STRING_NODE *prefixList);
// Into a buffer of ZOLVIR_HARDWARE_ID_BUFFER bytes.
int ZOLVIR_GetDeviceHardwareId(HDEVINFO set, PSP_DEVINFO_DATA device, char *buffer);
int ZOLVIR_GetDeviceDriverKey(HDEVINFO set, PSP_DEVINFO_DATA device, char *buffer);
void ZOLVIR_CollectDevicesNt(ZOLVIR_UNINSTALL_CONTEXT *context);
int ZOLVIR_CollectInfsFromDriverKeys(const ZOLVIR_STRING_NODE *driverKeys,
                                     const char *windowsFolder, const char *markerName,
                                     ZOLVIR_STRING_NODE **files);
int ZOLVIR_CollectDriverServices(ZOLVIR_UNINSTALL_CONTEXT *context);
int ZOLVIR_ScanInfDirectory(const ZOLVIR_STRING_NODE *vendorProductList,
                            const ZOLVIR_STRING_NODE *prefixList, const char *folder, int osCode,
                            ZOLVIR_STRING_NODE **files, int skipValidation);
int ZOLVIR_IsInfUninstallable(const char *infPath, int osCode);
int ZOLVIR_GetInfModelSections(const char *infPath, ZOLVIR_STRING_NODE **sections);
int ZOLVIR_InfModelsMatch(const char *infPath, const ZOLVIR_STRING_NODE *vendorProductList,
                          const ZOLVIR_STRING_NODE *prefixList);
int ZOLVIR_IsOemInfName(const char *name);

// The Windows 9x family's discovery (the collector's branch for that family) and its start-up
// deletion (wininit.ini and RunOnce).
void ZOLVIR_CollectItems9x(ZOLVIR_UNINSTALL_CONTEXT *context);
void ZOLVIR_ScheduleDeleteOnReboot9x(const ZOLVIR_STRING_NODE *pending,
                                     ZOLVIR_UNINSTALL_CONTEXT *context);

// Devices and the system settings the bus driver changed.
int ZOLVIR_DisableInterfaceDevices(ZOLVIR_UNINSTALL_CONTEXT *context);
int ZOLVIR_RemoveMatchingDevices(ZOLVIR_UNINSTALL_CONTEXT *context);
int ZOLVIR_DeleteIgnoreHwSerNumValues(const ZOLVIR_STRING_NODE *vendorProductList);
LSTATUS ZOLVIR_RestoreSystemUpdates(ZOLVIR_UNINSTALL_CONTEXT *context, const char *keyName,
                                    int form);
LSTATUS ZOLVIR_RestoreSystemValue(ZOLVIR_UNINSTALL_CONTEXT *context, const char *recordName,
                                  DWORD newType, const BYTE *newData, DWORD newSize,
                                  DWORD originalType, const BYTE *originalData,
                                  DWORD originalSize);

// The removal sequence.
int ZOLVIR_PerformUninstall(ZOLVIR_UNINSTALL_CONTEXT *context);
int ZOLVIR_DeleteKeyTree(const char *keyPath);
int ZOLVIR_DeleteRegistryValues(const ZOLVIR_VALUE_NODE *valueList);
int ZOLVIR_GrantKeyFullAccess(const char *keyPath);
int ZOLVIR_DeleteDirectoryFiles(const char *path, DWORD attributes);
void ZOLVIR_ScheduleDeleteOnReboot(const ZOLVIR_STRING_NODE *pending,
                                   ZOLVIR_UNINSTALL_CONTEXT *context);
// 1 when the path is one of the set's own files, which the removal may delete.
int ZOLVIR_IsOwnFile(ZOLVIR_UNINSTALL_CONTEXT *context, const char *path);
// 1 when the install folder may be emptied: the recorded created folder or below it, holding
// the product's files.
int ZOLVIR_IsInstallFolderRemovable(ZOLVIR_UNINSTALL_CONTEXT *context);

// Memory: every block of the program comes from the process heap, zero-filled. A failed
// allocation is counted: what a list could not hold is neither removed nor known to be left, so a
// run that saw one cannot report a complete removal.
void *ZOLVIR_Alloc(size_t size);
// Grows or shrinks a block (a NULL block is allocated); NULL, with the block kept, on failure.
void *ZOLVIR_ReAlloc(void *block, size_t size);
void ZOLVIR_Free(void *block);
LONG ZOLVIR_FailedAllocations(void);
// SetupDiGetClassDevsA; a set the system had no memory for counts as a failed allocation.
HDEVINFO ZOLVIR_GetClassDevs(const GUID *classGuid, DWORD flags);

// Lists, registry and GUID helpers.
ZOLVIR_STRING_NODE *ZOLVIR_PushString(ZOLVIR_STRING_NODE **head, const char *text);
ZOLVIR_VALUE_NODE *ZOLVIR_PushValue(ZOLVIR_VALUE_NODE **head, const char *keyPath,
                                    const char *valueName);
void ZOLVIR_FreeStringList(ZOLVIR_STRING_NODE **head);
void ZOLVIR_FreeValueList(ZOLVIR_VALUE_NODE **head);
void ZOLVIR_FreeUninstallLists(ZOLVIR_UNINSTALL_CONTEXT *context);
int ZOLVIR_EnumSubkeyNames(ZOLVIR_STRING_NODE **head, HKEY key);
int ZOLVIR_QueryStringValue(const char *valueName, char *buffer, DWORD bufferSize, HKEY key);
int ZOLVIR_SetStringValue(HKEY key, const char *valueName, const char *text);
int ZOLVIR_KeyExists(const char *keyPath);
int ZOLVIR_ParseGuidString(const char *text, GUID *guid);
int ZOLVIR_HexDigitValue(char c);

// Small text helpers (ASCII case rules, bounded copies).
int ZOLVIR_StrNICmp(const char *a, const char *b, size_t n);
int ZOLVIR_StrICmp(const char *a, const char *b);
void ZOLVIR_StrLower(char *text);
void ZOLVIR_StrCopy(char *dest, size_t destSize, const char *src);
void ZOLVIR_StrAppend(char *dest, size_t destSize, const char *src);

// The program's entry point.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand);
