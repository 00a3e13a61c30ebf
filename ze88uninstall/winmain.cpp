// The program's entry point.
#include "ze88uninstall/uninstall.h"
#include "ze88uninstall/resource.h"

// Fills the dialog and control ids into the built-in configuration before handing that same record
// to the run, whose result becomes the exit code.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand) {
  ZOLVIR_BuiltInConfig.DialogId = IDD_ZOLVIR_UNINSTALL;
  ZOLVIR_BuiltInConfig.TextControlId = IDC_ZOLVIR_TEXT;
  ZOLVIR_BuiltInConfig.UninstallButtonId = IDC_ZOLVIR_UNINSTALL;
  ZOLVIR_BuiltInConfig.CancelButtonId = IDC_ZOLVIR_CANCEL;
  return ZOLVIR_RunUninstaller(&ZOLVIR_BuiltInConfig, instance, commandLine);
}
