// The registry, ANSI forms (advapi32): keys below the predefined roots, values of every type,
// enumeration, deletion and key security. Each function returns a Win32 error code
// (ERROR_SUCCESS on success) and does not set the last error.
#pragma once

#include "win/base.h"
#include "win/security.h"
#include "wdm/regdefs.h"

ZE88_BEGIN_C

typedef struct HKEY__ *HKEY;
typedef HKEY *PHKEY;
typedef ACCESS_MASK REGSAM;
typedef LONG LSTATUS;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

// Value types, key rights and options are the kernel's: both sides see one registry.
// Opens an existing key below hKey (a predefined root or an open key). ulOptions must be 0.
LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult);
// Opens the key, creating it (and every missing key on its path) when absent;
// *lpdwDisposition tells which.
LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                               DWORD dwOptions, REGSAM samDesired,
                               const SECURITY_ATTRIBUTES *lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition);
LSTATUS WINAPI RegCloseKey(HKEY hKey);
// Reads a value. String types are converted to ANSI; *lpcbData is the size in bytes (with the
// stored terminator when the value has one). lpData NULL asks only for the size; a buffer too
// small gives ERROR_MORE_DATA with the size needed in *lpcbData. lpValueName NULL or "" names the
// key's default value.
LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData);
// Writes a value; string types are given in ANSI and stored as UTF-16, byte for byte as given
// (a REG_SZ without a terminator stays without one).
LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE *lpData, DWORD cbData);
// The name of subkey dwIndex; *lpcchName is in characters, in: the buffer, out: the name's
// length without the terminator. ERROR_NO_MORE_ITEMS past the last subkey, ERROR_MORE_DATA when
// the name does not fit.
LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                             LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                             PFILETIME lpftLastWriteTime);
// Name (and optionally type and data) of value dwIndex, in creation order.
LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some, as on NT).
LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
// The key's security descriptor (self-relative) in the parts SecurityInformation names;
// ERROR_INSUFFICIENT_BUFFER with the size needed in *lpcbSecurityDescriptor when it does not fit.
LSTATUS WINAPI RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                 LPDWORD lpcbSecurityDescriptor);
LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor);

ZE88_END_C
