// ZE88Uninstall's image for the simulated system.
#include "ze88uninstall/sim/image.h"

#include "ze88uninstall/resource.h"
#include "ze88uninstall/uninstall.h"

namespace ze88uninstall {

// Builds the program's image in code, an entry point and one dialog, and places it on a simulated
// system. The image is built anew for each Install call, so changes to a returned copy affect
// nothing else.
sim::win32::ProgramImage Image() {
  sim::win32::ProgramImage image;
  image.file_name = "ZE88Uninstall.exe";
  image.win_main = &WinMain;
  sim::win32::DialogTemplate dialog;
  // Has to equal the DialogId that the run passes to DialogBoxParamA.
  dialog.id = IDD_ZOLVIR_UNINSTALL;
  dialog.caption = "Uninstall Dialog";
  dialog.style = DS_SETFONT | DS_MODALFRAME | DS_SETFOREGROUND | DS_CENTER | WS_POPUP |
                 WS_CAPTION | WS_SYSMENU;
  dialog.controls = {
      {IDC_ZOLVIR_UNINSTALL, "BUTTON", "Uninstall", BS_DEFPUSHBUTTON | WS_TABSTOP},
      {IDC_ZOLVIR_CANCEL, "BUTTON", "Cancel", BS_PUSHBUTTON | WS_TABSTOP},
      {IDC_ZOLVIR_TEXT, "STATIC", "Uninstall Text", SS_LEFT | WS_GROUP},
  };
  image.dialogs.push_back(dialog);
  return image;
}

void Install(sim::win32::System& system, const std::string& path) { system.Install(path, Image()); }

}  // namespace ze88uninstall
