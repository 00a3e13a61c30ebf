// What the Win32 file and synchronisation functions put in the machine's handle table (file,
// event and thread handles) and the helpers the rest of platform/win32 and tests use with them.
#pragma once

#include <wdm.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace sim::win32 {

// Handle kinds in the handle table.
inline constexpr const char* kFileHandle = "file";
inline constexpr const char* kEventHandle = "event";
inline constexpr const char* kThreadHandle = "thread";

// An application thread of the simulated machine running `body`; the handle is waitable (set
// when the body returns) and gives the exit code through GetExitCodeThread. Close it with
// CloseHandle.
HANDLE StartThread(const std::string& name, std::function<DWORD()> body, const void** started = nullptr);

// The file object behind a file handle (nullptr when the handle is not a file).
PFILE_OBJECT FileObjectOf(HANDLE handle);
// The KEVENT of an event handle (nullptr when it is not one); *keep holds the event alive.
PKEVENT EventOf(HANDLE handle, std::shared_ptr<void>* keep);
// The dispatcher object a wait on the handle waits for, or nullptr.
PVOID WaitableOf(HANDLE handle, std::shared_ptr<void>* keep);

std::u16string FromWide(LPCWSTR s);

}  // namespace sim::win32
