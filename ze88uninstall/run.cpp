// The run: single instance, system checks, switches, collection, the deferral to the next start,
// the pre-checks, the question, the removal (quiet or through the dialog), the result message and
// the restart.
#include "ze88uninstall/uninstall.h"

#include <stdio.h>
#include <string.h>

namespace {

const char kDefaultFailureText[] = "Software was not uninstalled successfully";
const char kDefaultFailureCaption[] = "Uninstall";

bool IsRefusedOs(int code) {
  return code == ZOLVIR_OS_UNKNOWN || code == ZOLVIR_OS_WIN95 || code == ZOLVIR_OS_WIN95_OSR2 ||
         code == ZOLVIR_OS_NT4 || code == ZOLVIR_OS_NT_FUTURE;
}

// 1 when a present device exposes the product's interface class. A class that does not parse
// or a list that cannot be had counts as a device: the check exists to keep the removal from
// running under a device, so it fails closed.
int ProductDevicePresent(const ZOLVIR_PRODUCT_CONFIG *config) {
  GUID productClass;
  if (!ZOLVIR_ParseGuidString(config->ProductGuidText, &productClass)) return 1;
  ZOLVIR_DEVICE_LIST list;
  int listed = ZOLVIR_EnumDeviceList(&list, &productClass);
  int present = !listed || list.Count > 0;
  ZOLVIR_FreeDeviceList(&list);
  return present;
}

const char *DetailTextFor(const ZOLVIR_PRODUCT_CONFIG *config, int result) {
  switch (result) {
    case ZOLVIR_RESULT_WRONG_OS:
      return config->DetailText10;
    case ZOLVIR_RESULT_NO_COMPATIBLE_DRIVER:
      return config->DetailText12;
    case ZOLVIR_RESULT_NOT_ADMINISTRATOR:
      return config->DetailText13;
    case ZOLVIR_RESULT_DEVICE_PRESENT:
      return config->DetailText14;
    default:
      return NULL;
  }
}

// The result message: shown unless the run is quiet, and in a quiet run for a failure or a
// cancellation only with -show_error.
void ShowResultMessage(ZOLVIR_UNINSTALL_CONTEXT *context, int result) {
  ZOLVIR_PRODUCT_CONFIG *config = context->Config;
  const ZOLVIR_SWITCHES &switches = context->Switches;
  if (switches.Quiet && !switches.ShowError) return;
  if (result == ZOLVIR_RESULT_SUCCESS) {
    if (!switches.Quiet)
      MessageBoxA(NULL, config->SuccessText, config->SuccessCaption, MB_ICONINFORMATION);
    return;
  }
  if (result == ZOLVIR_RESULT_CONFIRM_CANCELLED || result == ZOLVIR_RESULT_DIALOG_CANCELLED) {
    MessageBoxA(NULL, config->CancelText, config->CancelCaption, MB_ICONINFORMATION);
    return;
  }
  if (config->FailureText == NULL) {
    config->FailureText = kDefaultFailureText;
    config->FailureCaption = kDefaultFailureCaption;
  }
  char message[2048];
  const char *detail = DetailTextFor(config, result);
  if (detail != NULL)
    snprintf(message, sizeof(message), "%s (%d)\n%s", config->FailureText, result, detail);
  else
    snprintf(message, sizeof(message), "%s (%d)", config->FailureText, result);
  MessageBoxA(NULL, message, config->FailureCaption, MB_ICONERROR);
}

// Enables SeShutdownPrivilege in the process token; failures are not reported (the restart call
// after it then fails on its own).
void EnableShutdownPrivilege() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    return;
  TOKEN_PRIVILEGES privileges = {};
  if (LookupPrivilegeValueA(NULL, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid)) {
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, NULL, NULL);
  }
  CloseHandle(token);
}

// A removal that left a restart to be done: 2, unless -msi_mode leaves it to the caller with 0.
int HandleRestart(ZOLVIR_UNINSTALL_CONTEXT *context) {
  const ZOLVIR_SWITCHES &switches = context->Switches;
  if (switches.MsiMode) return ZOLVIR_RESULT_SUCCESS;
  if (switches.ForceRebooting) {
    if (ZOLVIR_IS_NT_FAMILY(context->OsCode)) EnableShutdownPrivilege();
    ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0);
  } else if ((!switches.Quiet && !switches.LeaveSource) || switches.ForceRebootPrompt) {
    SetupPromptReboot(NULL, NULL, FALSE);
  }
  return ZOLVIR_RESULT_RESTART;
}

// Steps from the switches to the removal; returns the result before messages and restart.
int Decide(ZOLVIR_UNINSTALL_CONTEXT *context, HINSTANCE instance, const char *switchText,
           bool *deferred) {
  ZOLVIR_PRODUCT_CONFIG *config = context->Config;
  int result = ZOLVIR_ParseCommandLineSwitches(switchText, context);
  if (result != 0) return result;
  ZOLVIR_CollectUninstallItems(context);

  const ZOLVIR_SWITCHES &switches = context->Switches;
  if (switches.BeforeRebooting && !switches.IgnoreBeforeRebootCmd) {
    // Without the own path (one too long for the buffer) the command would run nothing.
    if (context->OwnPath[0] == '\0') return ZOLVIR_RESULT_NOT_CARRIED_OUT;
    ZOLVIR_RegisterRunOnceUninstall(config->RunOnceValueName, context->OwnPath);
    SetupPromptReboot(NULL, NULL, FALSE);
    *deferred = true;
    return ZOLVIR_RESULT_SUCCESS;
  }
  if (ZOLVIR_IS_NT_FAMILY(context->OsCode) && !ZOLVIR_IsUserAdministrator())
    return ZOLVIR_RESULT_NOT_ADMINISTRATOR;
  if (config->DetailText14 != NULL && ProductDevicePresent(config))
    return ZOLVIR_RESULT_DEVICE_PRESENT;
  if (context->VendorProductList != NULL && !context->VendorProductFromProductKey) {
    if (config->DetailText12 != NULL) {
      if (!ZOLVIR_FindCompatibleDriverKey(context->VendorProductList, context->OsCode))
        return ZOLVIR_RESULT_NO_COMPATIBLE_DRIVER;
    } else if (!switches.Quiet && config->ConfirmText != NULL) {
      if (MessageBoxA(NULL, config->ConfirmText, config->ConfirmCaption,
                      MB_OKCANCEL | MB_ICONWARNING) == IDCANCEL)
        return ZOLVIR_RESULT_CONFIRM_CANCELLED;
    }
  }
  if (switches.Quiet) return ZOLVIR_PerformUninstall(context);
  return (int)DialogBoxParamA(instance, MAKEINTRESOURCEA(config->DialogId), NULL,
                              ZOLVIR_UninstallDialogProc, (LPARAM)context);
}

}  // namespace

int ZOLVIR_RunUninstaller(ZOLVIR_PRODUCT_CONFIG *config, HINSTANCE instance,
                          const char *commandLine) {
  ZOLVIR_UNINSTALL_CONTEXT context;
  memset(&context, 0, sizeof(context));
  context.Config = config;
  context.OsCode = ZOLVIR_GetOsCode();

  HANDLE mutex = CreateMutexA(NULL, FALSE, config->ProductGuidText);
  if (mutex == NULL) return ZOLVIR_RESULT_ALREADY_RUNNING;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return ZOLVIR_RESULT_ALREADY_RUNNING;
  }

  // The switch text: the command line (cut to 1023 characters, at a blank so that no switch is
  // cut in two), then the configuration's own.
  char switchText[2048];
  ZOLVIR_StrCopy(switchText, 1024, commandLine ? commandLine : "");
  if (commandLine != NULL && strlen(commandLine) > 1023 && commandLine[1023] != ' ' &&
      commandLine[1023] != '\t') {
    char *blank = strrchr(switchText, ' ');
    char *tab = strrchr(switchText, '\t');
    if (tab != NULL && (blank == NULL || tab > blank)) blank = tab;
    if (blank != NULL) *blank = '\0';
  }
  if (config->ExtraSwitchText != NULL && config->ExtraSwitchText[0] != '\0') {
    ZOLVIR_StrAppend(switchText, sizeof(switchText), " \t");
    ZOLVIR_StrAppend(switchText, sizeof(switchText), config->ExtraSwitchText);
  }

  int result;
  bool deferred = false;
  LONG failedAllocations = ZOLVIR_FailedAllocations();
  if (IsRefusedOs(context.OsCode))
    result = ZOLVIR_RESULT_OS_REFUSED;
  else
    result = Decide(&context, instance, switchText, &deferred);
  // A list that could not take an entry left that entry on the system unseen: no success then.
  if (result == ZOLVIR_RESULT_SUCCESS && !deferred &&
      ZOLVIR_FailedAllocations() != failedAllocations)
    result = ZOLVIR_RESULT_NOT_CARRIED_OUT;
  // The lists are released on every path, the deferral and the refusals included.
  ZOLVIR_FreeUninstallLists(&context);
  if (deferred) {
    CloseHandle(mutex);
    return ZOLVIR_RESULT_SUCCESS;
  }

  ShowResultMessage(&context, result);
  if (context.RestartNeeded && result == ZOLVIR_RESULT_SUCCESS) result = HandleRestart(&context);
  CloseHandle(mutex);
  if (context.Switches.IgnoreAllError) result = ZOLVIR_RESULT_SUCCESS;
  return result;
}
