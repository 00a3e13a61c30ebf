// kernel32's last error and CloseHandle over the machine's handle table.
#include <windows.h>

#include "platform/kernel/sim/registry.h"
#include "platform/kernel/sim/scheduler.h"
#include "platform/win32/sim/system.h"

namespace {
// Each simulated thread has its own last error.
sim::ThreadLocal<DWORD> t_last_error;
}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void) { return t_last_error.get(); }
void WINAPI SetLastError(DWORD dwErrCode) { t_last_error.set(dwErrCode); }

// Any handle the Win32 layer gave out; the process pseudo-handle needs no closing.
BOOL WINAPI CloseHandle(HANDLE hObject) {
  if (hObject == GetCurrentProcess()) return TRUE;
  if (!NT_SUCCESS(sim::win32::CurrentSystem().handles().Close(hObject))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
