// The configuration manager's kernel interface: the Zw key and value routines and their
// information records (Windows x64 layouts), and ZwClose for any kernel handle.
#pragma once

#include "../ntdef.h"
#include "../ntstatus.h"
#include "regdefs.h"

// Picks the record that ZwQueryKey and ZwEnumerateKey write into the caller's buffer. No
// enumerator has an explicit value, so position is the number passed: KeyFullInformation is 2 and
// KeyNameInformation 3. An entry inserted in the middle would renumber the ones after it.
typedef enum _KEY_INFORMATION_CLASS {
  KeyBasicInformation,
  KeyNodeInformation,
  KeyFullInformation,
  KeyNameInformation,
  KeyCachedInformation,
  KeyFlagsInformation,
  KeyVirtualizationInformation,
  KeyHandleTagsInformation,
  MaxKeyInfoClass
} KEY_INFORMATION_CLASS;

// The same selector for ZwQueryValueKey and ZwEnumerateValueKey. KeyValuePartialInformation, the
// class that leaves out the name, is 2.
typedef enum _KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation,
  KeyValueFullInformation,
  KeyValuePartialInformation,
  KeyValueFullInformationAlign64,
  KeyValuePartialInformationAlign64,
  MaxKeyValueInfoClass
} KEY_VALUE_INFORMATION_CLASS;

// Name starts at 8 + 4 + 4 = 16, while sizeof is 24 because of tail padding. Size a buffer as the
// offset of Name plus NameLength: a ten-character name needs 16 + 20 = 36 bytes.
typedef struct _KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG NameLength;  // bytes
  WCHAR Name[1];     // not NUL-terminated
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

typedef struct _KEY_NODE_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;  // from the record's start; the class follows the name
  ULONG ClassLength;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_NODE_INFORMATION, *PKEY_NODE_INFORMATION;

// Class starts at 8 + 9 * 4 = 44. The counts and maximum lengths let a caller size one buffer
// before it enumerates subkeys or values.
typedef struct _KEY_FULL_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;
  ULONG ClassLength;
  ULONG SubKeys;
  ULONG MaxNameLen;
  ULONG MaxClassLen;
  ULONG Values;
  ULONG MaxValueNameLen;
  ULONG MaxValueDataLen;
  WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;

typedef struct _KEY_NAME_INFORMATION {
  ULONG NameLength;
  WCHAR Name[1];
} KEY_NAME_INFORMATION, *PKEY_NAME_INFORMATION;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;  // from the record's start; after the name, aligned
  ULONG DataLength;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

// Data starts at 12, not at sizeof, which is 16. A four-byte value needs 12 + 4 = 16 bytes.
// Eight-byte data is not naturally aligned there when the record itself is, so copy it out rather
// than read it through a wider pointer.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

#ifdef __cplusplus
// The sizes include tail padding, so they pin the layout but are not the offsets where the names
// or data begin.
static_assert(sizeof(KEY_BASIC_INFORMATION) == 24, "x64 layout");
static_assert(sizeof(KEY_NODE_INFORMATION) == 32, "x64 layout");
// The size alone would not fix where Class sits, because two bytes of padding follow it; hence the
// offset check as well.
static_assert(sizeof(KEY_FULL_INFORMATION) == 48 && offsetof(KEY_FULL_INFORMATION, Class) == 44, "x64 layout");
static_assert(sizeof(KEY_VALUE_BASIC_INFORMATION) == 16, "x64 layout");
static_assert(sizeof(KEY_VALUE_FULL_INFORMATION) == 24, "x64 layout");
static_assert(sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16, "x64 layout");
#endif

ZE88_BEGIN_C

NTSYSAPI NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                    PUNICODE_STRING Class, ULONG CreateOptions,
                                    PULONG Disposition);
NTSYSAPI NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes);
// ResultLength reports the bytes needed when the buffer is too small, so callers commonly ask once
// for the size, allocate and ask again. The value can grow between the two calls, so the second
// status needs checking too.
NTSYSAPI NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length,
                                        PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                      ULONG TitleIndex, ULONG Type, PVOID Data, ULONG DataSize);
NTSYSAPI NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
NTSYSAPI NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle);
// Index counts from 0 and the loop ends at STATUS_NO_MORE_ENTRIES. Deleting subkeys while counting
// up shifts the rest and skips some.
NTSYSAPI NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index,
                                       KEY_INFORMATION_CLASS KeyInformationClass,
                                       PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                            KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            PVOID KeyValueInformation, ULONG Length,
                                            PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                                   PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle);
// Handles from ZwCreateKey and ZwOpenKey end here, on the error paths as well.
NTSYSAPI NTSTATUS NTAPI ZwClose(HANDLE Handle);

ZE88_END_C
