// user32's message boxes and modal dialogs. Nothing is drawn: the simulated user answers from the
// system's script (sim/system.h), and every text shown is recorded.
#include <windows.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/kernel/sim/verifier.h"
#include "platform/win32/sim/system.h"

using sim::win32::CurrentSystem;
using sim::win32::DialogAction;
using sim::win32::Shown;
using sim::win32::System;

namespace {

constexpr const char* kUnscriptedUi = "unscripted-ui";

// Serves dialogs and controls alike. A dialog is a local of DialogBoxParamA and owns its controls
// by id; Windows() holds plain pointers to both, which must be erased before the dialog goes out
// of scope.
struct Window {
  HWND handle = nullptr;
  Window* parent = nullptr;  // the dialog of a control
  int id = 0;
  LONG style = 0;
  LONG ex_style = 0;
  std::string text;
  LONG_PTR user = 0;
  // Set by EndDialog and looked at by the loop in DialogBoxParamA once the dialog procedure has
  // returned.
  bool ended = false;
  INT_PTR result = 0;
  std::map<int, std::unique_ptr<Window>> controls;
};

// The windows that exist, by handle. Only modal dialogs and their controls exist.
std::map<HWND, Window*>& Windows() {
  static std::map<HWND, Window*> windows;
  return windows;
}
// Handles count up by 0x10 and are not handed out a second time, so one kept after its dialog has
// closed is not found.
ULONG_PTR g_next_window = 0x10010;

HWND Register(Window* window) {
  window->handle = reinterpret_cast<HWND>(g_next_window);
  g_next_window += 0x10;
  Windows()[window->handle] = window;
  return window->handle;
}

Window* Find(HWND handle) {
  auto it = Windows().find(handle);
  return it == Windows().end() ? nullptr : it->second;
}

// For calls that report a bad handle through the last error; ShowWindow and IsWindowVisible use
// Find and leave the last error alone.
Window* FindOrFail(HWND handle) {
  Window* window = Find(handle);
  if (window == nullptr) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return window;
}

std::string ProgramName() { return CurrentSystem().CurrentProcess().FileName(); }

}  // namespace

extern "C" {

// A box with only an OK button needs no decision and is answered IDOK; any other box takes the
// next scripted answer.
int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  System& system = CurrentSystem();
  Shown shown;
  shown.kind = Shown::kMessageBox;
  shown.program = ProgramName();
  shown.text = lpText ? lpText : "";
  shown.caption = lpCaption ? lpCaption : "Error";
  shown.type = uType;
  // Recorded before the answer is asked for: an answer may act (start another program) while
  // the box is up, and what that shows comes after the box.
  size_t record = system.shown.size();
  system.shown.push_back(shown);
  int answer;
  // A waiting answer is taken by whatever box comes next, an OK-only one included; the default
  // IDOK applies when the script is empty.
  if (!system.message_box_answers.empty()) {
    // Taken off the queue before it runs, since the answer may lead to another box, which must get
    // the next one.
    sim::win32::MessageBoxAnswer script = std::move(system.message_box_answers.front());
    system.message_box_answers.pop_front();
    answer = script(shown);
  } else if ((uType & 0xF) == MB_OK) {
    // The low four bits hold the button set: MB_OK | MB_ICONERROR is 0x10 and leaves 0, while
    // MB_YESNO | MB_ICONQUESTION is 0x24 and leaves 4, which needs a scripted answer.
    answer = IDOK;
  } else {
    system.Report(kUnscriptedUi, "no answer scripted for the message box \"" + shown.text + "\"");
    answer = 0;
  }
  // Reached by index, because a box shown during the answer may have grown the vector and moved
  // its records.
  system.shown[record].answer = answer;
  return answer;
}

INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent,
                               DLGPROC lpDialogFunc, LPARAM dwInitParam) {
  System& system = CurrentSystem();
  const sim::win32::ProgramImage* image = system.CurrentProcess().image();
  const sim::win32::DialogTemplate* found = nullptr;
  // Templates are found by number in the running program's image, so the name must be an integer
  // resource and hInstance the program's base. A process without an image has no templates.
  if (image != nullptr && IS_INTRESOURCE(lpTemplateName) &&
      reinterpret_cast<ULONG_PTR>(hInstance) == sim::win32::kProgramBase) {
    for (const auto& dialog : image->dialogs) {
      if (dialog.id == LOWORD(reinterpret_cast<ULONG_PTR>(lpTemplateName))) found = &dialog;
    }
  }
  if (found == nullptr || lpDialogFunc == nullptr) {
    SetLastError(found == nullptr ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return -1;
  }
  // A scripted creation failure is used up before any window exists, so the dialog procedure is
  // not called at all.
  if (!system.dialog_actions.empty() &&
      system.dialog_actions.front().kind == DialogAction::kFailCreate) {
    system.dialog_actions.pop_front();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }

  Window dialog;
  dialog.style = (LONG)found->style;
  dialog.text = found->caption;
  Register(&dialog);
  for (const auto& control : found->controls) {
    auto child = std::make_unique<Window>();
    child->parent = &dialog;
    child->id = control.id;
    // A control starts visible whatever its template style says; the procedure can hide it later.
    child->style = (LONG)(control.style | WS_CHILD | WS_VISIBLE);
    child->text = control.text;
    Register(child.get());
    dialog.controls[control.id] = std::move(child);
  }
  auto controlTexts = [&dialog]() {
    std::map<int, std::string> texts;
    for (const auto& [id, control] : dialog.controls) texts[id] = control->text;
    return texts;
  };

  // Runs before the dialog is recorded, so the record holds the texts and style the procedure set,
  // and boxes it shows come earlier in the list. If it already ends the dialog, the loop is
  // skipped but the dialog is still recorded.
  lpDialogFunc(dialog.handle, WM_INITDIALOG, 0, dwInitParam);
  size_t record = system.shown.size();
  {
    Shown shown;
    shown.kind = Shown::kDialog;
    shown.program = ProgramName();
    shown.text = dialog.text;
    shown.style = (DWORD)dialog.style;
    shown.controls = controlTexts();
    system.shown.push_back(std::move(shown));
  }

  while (!dialog.ended) {
    if (system.dialog_actions.empty()) {
      CurrentSystem().Report(kUnscriptedUi, "no action scripted for the dialog \"" + dialog.text +
                                              "\"; it is closed");
      // The procedure gets the chance to close the dialog with a result of its own. If it does not
      // call EndDialog the dialog is ended here and the result stays 0.
      lpDialogFunc(dialog.handle, WM_CLOSE, 0, 0);
      if (!dialog.ended) dialog.ended = true;
      break;
    }
    // Copied and popped before the procedure runs, since it may open another dialog that takes the
    // actions after this one.
    DialogAction action = system.dialog_actions.front();
    system.dialog_actions.pop_front();
    // The procedure may ignore WM_CLOSE; the dialog then stays up and the next action is tried.
    if (action.kind == DialogAction::kClose) {
      lpDialogFunc(dialog.handle, WM_CLOSE, 0, 0);
      continue;
    }
    auto it = dialog.controls.find(action.control);
    if (it == dialog.controls.end() || !(it->second->style & WS_VISIBLE)) {
      CurrentSystem().Report(kUnscriptedUi, "control " + std::to_string(action.control) +
                                              " cannot be clicked: absent or hidden");
      continue;
    }
    lpDialogFunc(dialog.handle, WM_COMMAND, MAKEWPARAM(action.control, BN_CLICKED),
                 reinterpret_cast<LPARAM>(it->second->handle));
  }

  // Safe to hold as a reference from here on, as the procedure is not called again and nothing
  // more is added to the vector.
  Shown& shown = system.shown[record];
  shown.final_controls = controlTexts();
  for (const auto& [id, control] : dialog.controls) {
    if (!(control->style & WS_VISIBLE)) shown.hidden.push_back(id);
  }
  shown.answer = dialog.result;
  for (const auto& [id, control] : dialog.controls) Windows().erase(control->handle);
  Windows().erase(dialog.handle);
  return dialog.result;
}

BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
  Window* window = FindOrFail(hDlg);
  // A control cannot be ended. For a dialog only the mark and result are set; its windows stay
  // valid until the procedure returns to the loop.
  if (window == nullptr || window->parent != nullptr) return FALSE;
  window->ended = true;
  window->result = nResult;
  return TRUE;
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
  Window* window = FindOrFail(hDlg);
  if (window == nullptr) return nullptr;
  auto it = window->controls.find(nIDDlgItem);
  if (it == window->controls.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return it->second->handle;
}

BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString) {
  Window* window = FindOrFail(hWnd);
  if (window == nullptr) return FALSE;
  window->text = lpString ? lpString : "";
  return TRUE;
}

int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
  Window* window = FindOrFail(hWnd);
  if (window == nullptr || lpString == nullptr || nMaxCount <= 0) return 0;
  // One place is kept for the NUL: "Cancel" read with nMaxCount 5 gives "Canc" and returns 4.
  size_t n = std::min(window->text.size(), (size_t)nMaxCount - 1);
  std::memcpy(lpString, window->text.data(), n);
  lpString[n] = '\0';
  return (int)n;
}

BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString) {
  HWND item = GetDlgItem(hDlg, nIDDlgItem);
  return item != nullptr && SetWindowTextA(item, lpString);
}

UINT WINAPI GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax) {
  HWND item = GetDlgItem(hDlg, nIDDlgItem);
  if (item == nullptr) {
    // A caller that ignores the 0 still reads a terminated, empty text.
    if (lpString != nullptr && cchMax > 0) lpString[0] = '\0';
    return 0;
  }
  return (UINT)GetWindowTextA(item, lpString, cchMax);
}

// Whether the window was visible before the call.
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
  Window* window = Find(hWnd);
  if (window == nullptr) return FALSE;
  BOOL was = (window->style & WS_VISIBLE) != 0;
  // SW_HIDE clears the visible bit and other commands set it; no size or activation is modelled.
  if (nCmdShow == SW_HIDE)
    window->style &= ~(LONG)WS_VISIBLE;
  else
    window->style |= (LONG)WS_VISIBLE;
  return was;
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
  Window* window = Find(hWnd);
  return window != nullptr && (window->style & WS_VISIBLE) != 0;
}

LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  Window* window = FindOrFail(hWnd);
  if (window == nullptr) return 0;
  LONG_PTR previous;
  switch (nIndex) {
    case GWL_STYLE:
      previous = window->style;
      window->style = (LONG)dwNewLong;
      break;
    case GWL_EXSTYLE:
      previous = window->ex_style;
      window->ex_style = (LONG)dwNewLong;
      break;
    case (int)DWLP_USER:
      previous = window->user;
      window->user = dwNewLong;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
  // The previous value may itself be 0; the cleared last error lets a caller tell that from a
  // failure.
  SetLastError(ERROR_SUCCESS);
  return previous;
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex) {
  Window* window = FindOrFail(hWnd);
  if (window == nullptr) return 0;
  switch (nIndex) {
    case GWL_STYLE:
      return window->style;
    case GWL_EXSTYLE:
      return window->ex_style;
    case (int)DWLP_USER:
      return window->user;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
}

LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong) {
  // LONG has 32 bits, so in a 64-bit program a pointer kept under DWLP_USER needs the LongPtr
  // calls.
  return (LONG)SetWindowLongPtrA(hWnd, nIndex, dwNewLong);
}

LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex) {
  return (LONG)GetWindowLongPtrA(hWnd, nIndex);
}

}  // extern "C"
