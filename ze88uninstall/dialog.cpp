// The dialog: the product's question with an Uninstall and a Cancel button. The removal runs in
// the Uninstall button's handler, so the dialog handles nothing else until it ends.
#include "ze88uninstall/uninstall.h"

static const char kDefaultProgressText[] = "Uninstalling...";

// The template's system menu (and with it the close box) is taken away.
#define ZOLVIR_DIALOG_STYLE (WS_POPUP | WS_CAPTION | DS_SETFOREGROUND | DS_CENTER | DS_MODALFRAME)

INT_PTR CALLBACK ZOLVIR_UninstallDialogProc(HWND dialog, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
  ZOLVIR_UNINSTALL_CONTEXT *context =
      (ZOLVIR_UNINSTALL_CONTEXT *)GetWindowLongPtrA(dialog, DWLP_USER);
  switch (message) {
    case WM_INITDIALOG: {
      context = (ZOLVIR_UNINSTALL_CONTEXT *)lParam;
      SetWindowLongPtrA(dialog, DWLP_USER, lParam);
      const ZOLVIR_PRODUCT_CONFIG *config = context->Config;
      SetWindowLongA(dialog, GWL_STYLE, (LONG)ZOLVIR_DIALOG_STYLE);
      SetWindowTextA(dialog, config->DialogCaption);
      SetDlgItemTextA(dialog, config->TextControlId, config->DialogText);
      SetDlgItemTextA(dialog, config->UninstallButtonId, config->UninstallButtonText);
      SetDlgItemTextA(dialog, config->CancelButtonId, config->CancelButtonText);
      return FALSE;
    }
    case WM_COMMAND: {
      if (context == NULL) return FALSE;
      const ZOLVIR_PRODUCT_CONFIG *config = context->Config;
      WORD id = LOWORD(wParam);
      if (id == config->UninstallButtonId) {
        SetDlgItemTextA(dialog, config->TextControlId,
                        config->ProgressText ? config->ProgressText : kDefaultProgressText);
        ShowWindow(GetDlgItem(dialog, config->UninstallButtonId), SW_HIDE);
        ShowWindow(GetDlgItem(dialog, config->CancelButtonId), SW_HIDE);
        EndDialog(dialog, ZOLVIR_PerformUninstall(context));
        return TRUE;
      }
      if (id == config->CancelButtonId) {
        EndDialog(dialog, ZOLVIR_RESULT_DIALOG_CANCELLED);
        return TRUE;
      }
      return FALSE;
    }
    case WM_CLOSE:
      EndDialog(dialog, ZOLVIR_RESULT_DIALOG_CANCELLED);
      return TRUE;
    default:
      return FALSE;
  }
}
