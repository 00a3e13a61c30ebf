// The run-time library: counted strings, memory, GUIDs, and the registry helpers built on the
// Zw key routines (RtlQueryRegistryValues and friends).
#pragma once

#include <string.h>

#include "../ntdef.h"
#include "../ntstatus.h"
#include "regdefs.h"

// Gives drivers the helpers they share for raw memory, counted strings, GUIDs and registry values.
// The memory operations and constant strings are macros settled at the call site; the rest are
// prototypes. A counted string carries its own length and capacity, so the routines taking one
// bound their work by those fields, not by a terminator. Registry queries are table driven: the
// caller fills an array of entries, and RtlQueryRegistryValues walks it, handing values to
// callbacks or storing them directly.
typedef const char *PCSZ;

// ---- Memory ----------------------------------------------------------------------------------
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
// Source and destination must not overlap, because this is memcpy; use RtlMoveMemory for
// overlapping ranges.
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
// Turns memcmp's zero-on-match into 1 for equal and 0 for different; a zero Length compares equal.
#define RtlEqualMemory(Source1, Source2, Length) (!memcmp((Source1), (Source2), (Length)))

// ---- GUIDs: IsEqualGUID is in ntdef.h ---------------------------------------------------------

// ---- Counted strings -------------------------------------------------------------------------
// A constant UNICODE_STRING (or ANSI_STRING) over a literal: Length excludes the NUL.
#ifdef __cplusplus
template <class T>
struct Ze88RtlMutablePointer;
// Matches a pointer to const and yields the same pointer without const, so const WCHAR * becomes
// WCHAR *.
template <class T>
struct Ze88RtlMutablePointer<const T *> {
  typedef T *type;
};
template <class T>
struct Ze88RtlMutablePointer<T *> {
  typedef T *type;
};
// Needs a literal or array, since sizeof on a pointer would measure the pointer. L"abc" occupies 8
// bytes, giving Length 6 and MaximumLength 8. The cast drops const to fit the Buffer member, but
// the characters stay in the literal's storage and must not be written or freed.
#define RTL_CONSTANT_STRING(s)                                  \
  {                                                             \
    (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s),    \
        (Ze88RtlMutablePointer<decltype(&(s)[0])>::type)(s)     \
  }
#else
// C literals have non-const elements, so the pointer needs no cast here.
#define RTL_CONSTANT_STRING(s) {sizeof(s) - sizeof((s)[0]), sizeof(s), (s)}
#endif

// ---- Registry helpers ------------------------------------------------------------------------
#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_WINDOWS_NT 3
#define RTL_REGISTRY_DEVICEMAP 4
#define RTL_REGISTRY_USER 5
// One past the last root selector, not a root itself.
#define RTL_REGISTRY_MAXIMUM 6
// This and RTL_REGISTRY_OPTIONAL are high bits outside the selector range, so they can be combined
// with RelativeTo.
#define RTL_REGISTRY_HANDLE 0x40000000
#define RTL_REGISTRY_OPTIONAL 0x80000000

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
// The value is stored through EntryContext instead of being passed to QueryRoutine, so
// EntryContext must point to storage suited to the value's type.
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040
#define RTL_QUERY_REGISTRY_NOSTRING 0x00000080
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
// The expected type sits in the top byte of DefaultType: REG_DWORD (4) shifted by 24 is
// 0x04000000, leaving the low bits for the default's own type.
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#define RTL_QUERY_REGISTRY_TYPECHECK_MASK (0xff << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)

typedef NTSTATUS(NTAPI *PRTL_QUERY_REGISTRY_ROUTINE)(PWSTR ValueName, ULONG ValueType,
                                                     PVOID ValueData, ULONG ValueLength,
                                                     PVOID Context, PVOID EntryContext);

// No entry count is passed with the table, so it must end with an entry whose QueryRoutine and
// Name are both NULL; zeroing the array first provides that.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  PWSTR Name;
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

ZE88_BEGIN_C

// Strings.
NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// Points the destination at the source characters without copying them, so the source must outlive
// the string.
NTSYSAPI VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
// Returns no status: a source longer than the destination's MaximumLength is silently cut.
NTSYSAPI VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                         PCUNICODE_STRING SourceString);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                       PCUNICODE_STRING Source);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
// Only for buffers the run-time library allocated, never for one set by RtlInitUnicodeString or
// RTL_CONSTANT_STRING.
NTSYSAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTSYSAPI VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString);
NTSYSAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                             BOOLEAN CaseInSensitive);
NTSYSAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                              BOOLEAN CaseInSensitive);
NTSYSAPI NTSTATUS NTAPI RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString,
                                               PCUNICODE_STRING SourceString,
                                               BOOLEAN AllocateDestinationString);
NTSYSAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
NTSYSAPI WCHAR NTAPI RtlDowncaseUnicodeChar(WCHAR SourceCharacter);
NTSYSAPI NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTSYSAPI NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base,
                                                  PULONG Value);
// With AllocateDestinationString TRUE the caller later frees the result with RtlFreeUnicodeString;
// with FALSE the destination must already have a large enough buffer.
NTSYSAPI NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                                     PCANSI_STRING SourceString,
                                                     BOOLEAN AllocateDestinationString);
NTSYSAPI NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                                     PCUNICODE_STRING SourceString,
                                                     BOOLEAN AllocateDestinationString);
// Returns a BOOLEAN, so test it directly: FALSE is 0, which NT_SUCCESS would read as success.
NTSYSAPI BOOLEAN NTAPI RtlCreateUnicodeString(PUNICODE_STRING DestinationString,
                                              PCWSTR SourceString);

// Memory.
NTSYSAPI SIZE_T NTAPI RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length);

// GUIDs.
NTSYSAPI NTSTATUS NTAPI RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString);
NTSYSAPI NTSTATUS NTAPI RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID *Guid);

// Registry.
NTSYSAPI NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                               PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                               PVOID Context, PVOID Environment);
// ValueLength counts bytes, and for string types includes the terminator: L"abc" is 8.
NTSYSAPI NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName,
                                              ULONG ValueType, PVOID ValueData,
                                              ULONG ValueLength);
NTSYSAPI NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName);
NTSYSAPI NTSTATUS NTAPI RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path);
NTSYSAPI NTSTATUS NTAPI RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path);

ZE88_END_C
