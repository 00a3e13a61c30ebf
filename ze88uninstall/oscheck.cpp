// What the program runs on and as whom: the OS code from the version record and the native
// processor architecture, and membership of the Administrators group.
#include "ze88uninstall/uninstall.h"

#include <stdio.h>


// GetNativeSystemInfo, looked up by name: systems before XP lack it.
typedef void(WINAPI *ZOLVIR_GET_NATIVE_SYSTEM_INFO)(LPSYSTEM_INFO);

// wProcessorArchitecture of the native system, or PROCESSOR_ARCHITECTURE_UNKNOWN when
// GetNativeSystemInfo cannot be had (it is looked up, since older systems lack it).
WORD ZOLVIR_GetNativeProcessorArchitecture(void) {
  char system[MAX_PATH];
  UINT length = GetSystemDirectoryA(system, sizeof(system));
  if (length == 0 || length >= sizeof(system)) return PROCESSOR_ARCHITECTURE_UNKNOWN;
  char kernel32[MAX_PATH + 16];
  snprintf(kernel32, sizeof(kernel32), "%s\\kernel32.dll", system);
  HMODULE module = GetModuleHandleA(kernel32);
  if (module == NULL) return PROCESSOR_ARCHITECTURE_UNKNOWN;
  FARPROC proc = GetProcAddress(module, "GetNativeSystemInfo");
  if (proc == NULL) return PROCESSOR_ARCHITECTURE_UNKNOWN;
  ZOLVIR_GET_NATIVE_SYSTEM_INFO getNativeSystemInfo =
      reinterpret_cast<ZOLVIR_GET_NATIVE_SYSTEM_INFO>(reinterpret_cast<void (*)(void)>(proc));
  SYSTEM_INFO info = {};
  getNativeSystemInfo(&info);
  return info.wProcessorArchitecture;
}

// first + 0, 1, 2 for x86, x64, Itanium; 0 for another architecture.
static int ByArchitecture(int first) {
  switch (ZOLVIR_GetNativeProcessorArchitecture()) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      return first;
    case PROCESSOR_ARCHITECTURE_AMD64:
      return first + 1;
    case PROCESSOR_ARCHITECTURE_IA64:
      return first + 2;
    default:
      return ZOLVIR_OS_UNKNOWN;
  }
}

int ZOLVIR_GetOsCode(void) {
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  if (!GetVersionExA(&version)) return ZOLVIR_OS_UNKNOWN;
  DWORD major = version.dwMajorVersion;
  DWORD minor = version.dwMinorVersion;
  if (version.dwPlatformId == VER_PLATFORM_WIN32_NT) {
    if (major <= 4) return ZOLVIR_OS_NT4;
    if (major == 5) {
      if (minor == 0) return ZOLVIR_OS_WIN2000;
      if (minor == 1) return ZOLVIR_OS_WINXP;
      if (minor == 2) return ByArchitecture(ZOLVIR_OS_WIN2003_X86);
      return ZOLVIR_OS_UNKNOWN;
    }
    if (major == 6) {
      if (minor == 0) return ByArchitecture(ZOLVIR_OS_VISTA_X86);
      if (minor == 1) return ByArchitecture(ZOLVIR_OS_WIN7_X86);
      return ZOLVIR_OS_UNKNOWN;
    }
    return ZOLVIR_OS_NT_FUTURE;
  }
  if (version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && major == 4) {
    char service = version.szCSDVersion[1];
    if (minor == 0)
      return (service == 'B' || service == 'C') ? ZOLVIR_OS_WIN95_OSR2 : ZOLVIR_OS_WIN95;
    if (minor == 10) {
      if (service == 'A') return ZOLVIR_OS_WIN98SE;
      if (LOWORD(version.dwBuildNumber) == 3000) return ZOLVIR_OS_WINME;
      return ZOLVIR_OS_WIN98;
    }
    if (minor == 90) return ZOLVIR_OS_WINME;
  }
  return ZOLVIR_OS_UNKNOWN;
}

// 1 when the process token's groups hold BUILTIN\Administrators (S-1-5-32-544), whatever the
// group's attributes.
int ZOLVIR_IsUserAdministrator(void) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 0;
  DWORD size = 0;
  GetTokenInformation(token, TokenGroups, NULL, 0, &size);
  int result = 0;
  PTOKEN_GROUPS groups = size ? (PTOKEN_GROUPS)ZOLVIR_Alloc(size) : NULL;
  SID_IDENTIFIER_AUTHORITY ntAuthority = {SECURITY_NT_AUTHORITY};
  PSID administrators = NULL;
  if (groups != NULL && GetTokenInformation(token, TokenGroups, groups, size, &size) &&
      AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                               DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators)) {
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      if (EqualSid(groups->Groups[i].Sid, administrators)) {
        result = 1;
        break;
      }
    }
    FreeSid(administrators);
  }
  ZOLVIR_Free(groups);
  CloseHandle(token);
  return result;
}
