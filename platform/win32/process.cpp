// kernel32's process, module and system queries, the named mutex and user32's ExitWindowsEx,
// over the simulated system (sim/system.h).
#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "platform/kernel/sim/registry.h"
#include "platform/win32/sim/system.h"

using sim::win32::CurrentSystem;
using sim::win32::Process;
using sim::win32::System;

namespace {

// Answers process, module, version and shutdown queries from the current simulated system instead
// of the real one. Module handles are the fixed base addresses of a small library table:
// GetModuleHandleA and LoadLibraryA hand them out, and GetProcAddress uses them to find entries in
// an export table. Load counts belong to the current process, while mutex names are counted in the
// system and so shared between processes. ExitWindowsEx only leaves a record. Library and
// environment names are upper-cased before they are compared, which makes them case-insensitive.
std::string Upper(std::string text) {
  for (char& c : text) c = (char)std::toupper((unsigned char)c);
  return text;
}

// Copies `text` as the folder and environment queries do: the length without the terminator
// when it fits, else the size needed with it and nothing copied.
DWORD CopyOut(const std::string& text, LPSTR buffer, DWORD size) {
  // A size equal to the length is too small, as the terminator needs room as well. For the 10
  // characters of C:\WINDOWS, size 10 returns 11 and copies nothing, while size 11 copies the text
  // and returns 10.
  if (buffer == nullptr || size <= text.size()) return (DWORD)text.size() + 1;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return (DWORD)text.size();
}

// The base doubles as the module handle. Names must be in upper case, because FindLibrary compares
// them with upper-cased input.
struct Library {
  const char* name;
  ULONG_PTR base;
};
const Library kLibraries[] = {
    {"KERNEL32.DLL", sim::win32::kKernel32Base},
    {"ADVAPI32.DLL", sim::win32::kAdvapi32Base},
    {"USER32.DLL", sim::win32::kUser32Base},
    {"SETUPAPI.DLL", sim::win32::kSetupApiBase},
};

// The system library a name designates: a bare file name (with or without ".dll"), or a full
// path in the system folder.
const Library* FindLibrary(const std::string& name) {
  std::string upper = Upper(name);
  std::string folder;
  size_t slash = upper.find_last_of('\\');
  // A path counts only if its folder is the system folder; the same file name in another folder is
  // not found.
  if (slash != std::string::npos) {
    folder = upper.substr(0, slash);
    upper = upper.substr(slash + 1);
    if (folder != Upper(CurrentSystem().SystemFolder())) return nullptr;
  }
  // "setupapi" becomes SETUPAPI.DLL here. A name that already contains a dot is left as it is.
  if (upper.find('.') == std::string::npos) upper += ".DLL";
  for (const Library& library : kLibraries) {
    if (upper == library.name) return &library;
  }
  return nullptr;
}

// An entry is found by base and name; module is the spelling passed to ExportPresent.
struct Export {
  ULONG_PTR base;
  const char* module;
  const char* name;
  FARPROC proc;
};

template <class F>
FARPROC AsFarProc(F* f) {
  // The result has lost the function's real type, so a caller must cast it back to the right
  // signature before calling it.
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(f));
}

const Export* FindExport(ULONG_PTR base, const char* name) {
  // Only routines listed here can be found by GetProcAddress; a new one needs an entry with the
  // base of its library.
  static const Export kExports[] = {
      {sim::win32::kKernel32Base, "kernel32.dll", "GetNativeSystemInfo",
       AsFarProc(&GetNativeSystemInfo)},
      {sim::win32::kKernel32Base, "kernel32.dll", "GetSystemInfo", AsFarProc(&GetSystemInfo)},
      {sim::win32::kKernel32Base, "kernel32.dll", "GetVersionExA", AsFarProc(&GetVersionExA)},
      {sim::win32::kSetupApiBase, "setupapi.dll", "SetupUninstallOEMInfA",
       AsFarProc(&SetupUninstallOEMInfA)},
      {sim::win32::kSetupApiBase, "setupapi.dll", "SetupPromptReboot",
       AsFarProc(&SetupPromptReboot)},
  };
  for (const Export& e : kExports) {
    // Export names are case-sensitive, unlike library names, and the base must match too:
    // SetupPromptReboot is not found through kernel32's handle.
    if (e.base == base && std::strcmp(e.name, name) == 0) return &e;
  }
  return nullptr;
}

// A named mutex handle: the name it holds open.
struct MutexObject {
  std::string name;
};

}  // namespace

extern "C" {

// GetModuleFileNameA: the module's full path, cut to nSize - 1 characters (and then
// ERROR_INSUFFICIENT_BUFFER) when longer; the number of characters copied.
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  Process& process = CurrentSystem().CurrentProcess();
  std::string path;
  ULONG_PTR base = reinterpret_cast<ULONG_PTR>(hModule);
  // A null module and the program's own base both mean the running program.
  if (hModule == nullptr || base == sim::win32::kProgramBase) {
    path = process.image_path();
  } else {
    for (const Library& library : kLibraries) {
      if (library.base == base) {
        std::string lower = library.name;
        for (char& c : lower) c = (char)std::tolower((unsigned char)c);
        path = CurrentSystem().SystemFolder() + "\\" + lower;
      }
    }
    // Still empty means that no library has this base, so the handle is unknown.
    if (path.empty()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
  }
  // Must come before the copying below, where nSize - 1 would wrap around for 0.
  if (nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Equal length is already too long because of the terminator. A path of 10 characters with nSize
  // 10 is cut to 9 plus the terminator, and 10 is returned.
  if (path.size() >= nSize) {
    std::memcpy(lpFilename, path.c_str(), nSize - 1);
    lpFilename[nSize - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::memcpy(lpFilename, path.c_str(), path.size() + 1);
  return (DWORD)path.size();
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
  // Does not change the load count, in contrast to LoadLibraryA.
  if (lpModuleName == nullptr) return reinterpret_cast<HMODULE>(sim::win32::kProgramBase);
  const Library* library = FindLibrary(lpModuleName);
  // kernel32, advapi32 and user32 are loaded in every program; setupapi once LoadLibraryA
  // loaded it.
  if (library == nullptr || (library->base == sim::win32::kSetupApiBase &&
                             CurrentSystem().CurrentProcess().loaded[library->base] == 0)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(library->base);
}

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
  if (lpLibFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const Library* library = FindLibrary(lpLibFileName);
  if (library == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Counted per process, so each successful load needs its own FreeLibrary.
  ++CurrentSystem().CurrentProcess().loaded[library->base];
  return reinterpret_cast<HMODULE>(library->base);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  ULONG_PTR base = reinterpret_cast<ULONG_PTR>(hLibModule);
  // A reference, so the decrement below changes the process's own count. Once setupapi's count is
  // back at 0, GetModuleHandleA no longer finds it.
  int& count = CurrentSystem().CurrentProcess().loaded[base];
  if (count > 0) {
    --count;
    return TRUE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

// GetProcAddress by name; an export the simulated system lacks (System::missing_exports) is
// ERROR_PROC_NOT_FOUND, as on a system older than the routine.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  ULONG_PTR base = reinterpret_cast<ULONG_PTR>(hModule);
  // A value in the low word is an ordinal and not a pointer; it has to be turned away before the
  // name is read as a string.
  if (lpProcName == nullptr || IS_INTRESOURCE(lpProcName)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  const Export* e = FindExport(base, lpProcName);
  // Two conditions must hold: the routine is in the export table, and the simulated system is set
  // up to have it.
  if (e == nullptr || !CurrentSystem().ExportPresent(e->module, e->name)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return e->proc;
}

LPSTR WINAPI GetCommandLineA(void) {
  return CurrentSystem().CurrentProcess().command_line().data();
}

// The pseudo-handle of the own process.
HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>((LONG_PTR)-1); }

DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  System& system = CurrentSystem();
  for (const auto& [name, value] : system.environment) {
    // A null name is treated as an empty one. An empty value that fits also returns 0, but then
    // the last error is not set, which separates it from a missing variable.
    if (Upper(name) == Upper(lpName ? lpName : "")) return CopyOut(value, lpBuffer, nSize);
  }
  SetLastError(ERROR_ENVVAR_NOT_FOUND);
  return 0;
}

UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
  return CopyOut(CurrentSystem().windows_folder, lpBuffer, uSize);
}

UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
  return CopyOut(CurrentSystem().SystemFolder(), lpBuffer, uSize);
}

// Named mutexes live in the system's namespace, shared by every program. Only naming is
// modelled: ownership and waits are not needed by any program yet.
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                           LPCSTR lpName) {
  System& system = CurrentSystem();
  if (system.fail_create_mutex) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::string name = lpName ? lpName : "";
  // Read before the increment below; otherwise the new handle would count as an earlier one.
  // Unnamed mutexes are never counted and so never report an existing object.
  bool exists = !name.empty() && system.named_objects[name] > 0;
  if (!name.empty()) ++system.named_objects[name];
  auto object = std::make_shared<MutexObject>();
  object->name = name;
  sim::HandleTable& handles = system.handles();
  System* owner = &system;
  // The cleanup handed over with the handle undoes the increment. It captures the system by
  // pointer, so the system must outlive the handle, and the name by value, because the local
  // string is gone by then.
  HANDLE handle = handles.Insert("mutex", object, "mutex \"" + name + "\"", [owner, name]() {
    // The last handle erases the name. With two handles the count goes 2, 1, 0, and a later create
    // under that name is new again.
    if (!name.empty() && --owner->named_objects[name] == 0) owner->named_objects.erase(name);
    return (NTSTATUS)STATUS_SUCCESS;
  });
  // Set after Insert, so the caller sees this value. ERROR_ALREADY_EXISTS comes with a valid
  // handle and is not a failure.
  SetLastError(exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  // Only checks that the handle is a mutex; nothing is released, since ownership is not modelled.
  if (!CurrentSystem().handles().Lookup<MutexObject>(hMutex, "mutex")) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
  System& system = CurrentSystem();
  // The caller must fill in the size beforehand, and it must match exactly, so the larger
  // OSVERSIONINFOEXA is refused.
  if (lpVersionInformation == nullptr ||
      lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) ||
      system.version_fails) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const sim::win32::Version& v = system.version;
  lpVersionInformation->dwMajorVersion = v.major;
  lpVersionInformation->dwMinorVersion = v.minor;
  lpVersionInformation->dwBuildNumber = v.build;
  lpVersionInformation->dwPlatformId = v.platform;
  // Cleared first and then filled up to one byte less than its size, so a long text is cut and
  // still terminated.
  std::memset(lpVersionInformation->szCSDVersion, 0, sizeof(lpVersionInformation->szCSDVersion));
  std::strncpy(lpVersionInformation->szCSDVersion, v.csd.c_str(),
               sizeof(lpVersionInformation->szCSDVersion) - 1);
  return TRUE;
}

static void FillSystemInfo(LPSYSTEM_INFO info, WORD architecture) {
  // Clears the fields that are not set below. Apart from the architecture, the values are the same
  // for every simulated system.
  std::memset(info, 0, sizeof(*info));
  info->wProcessorArchitecture = architecture;
  info->dwPageSize = 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
  info->dwActiveProcessorMask = 1;
  info->dwNumberOfProcessors = 1;
  info->dwAllocationGranularity = 65536;
}

// A 64-bit program sees the native architecture in both.
void WINAPI GetSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
  FillSystemInfo(lpSystemInfo, CurrentSystem().native_architecture);
}

void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
  FillSystemInfo(lpSystemInfo, CurrentSystem().native_architecture);
}

// Recorded, never acted on. A reboot or shutdown on NT needs SeShutdownPrivilege enabled.
BOOL WINAPI ExitWindowsEx(UINT uFlags, DWORD dwReason) {
  System& system = CurrentSystem();
  Process& process = system.CurrentProcess();
  auto it = process.privileges.find("SeShutdownPrivilege");
  // A privilege the process does not have counts the same as one that is present but disabled.
  bool enabled = it != process.privileges.end() && it->second;
  // A plain logoff has none of these bits, so it needs no privilege; neither does a request on a
  // platform other than NT.
  bool needs = system.version.platform == VER_PLATFORM_WIN32_NT &&
               (uFlags & (EWX_REBOOT | EWX_SHUTDOWN | EWX_POWEROFF)) != 0;
  bool accepted = !needs || enabled;
  // Recorded before the refusal, so rejected attempts are kept too. On NT, EWX_REBOOT without the
  // privilege is stored as not enabled and not accepted, and the call then fails.
  system.exit_windows_calls.push_back({uFlags, enabled, accepted});
  if (!accepted) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
