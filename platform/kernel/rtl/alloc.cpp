// The run-time library's routines that allocate: strings they create are pool memory (paged,
// tag "Strg") that the caller frees with RtlFreeUnicodeString / RtlFreeAnsiString.
#include <wdm.h>

#include "platform/kernel/cm/zw_internal.h"

namespace {

constexpr ULONG kStringTag = 0x67727453;  // "Strg"

// ANSI here is Latin-1: every byte is the code point of the same number; a character beyond
// U+00FF becomes '?'.
CHAR ToAnsi(WCHAR c) { return c <= 0xFF ? static_cast<CHAR>(c) : '?'; }

}  // namespace

namespace sim {

PVOID AllocateRtlBuffer(SIZE_T bytes) {
  return ExAllocatePoolWithTag(PagedPool, bytes != 0 ? bytes : sizeof(WCHAR), kStringTag);
}

}  // namespace sim

// PASSIVE_LEVEL. Frees a string a run-time routine allocated; the string is left empty.
extern "C" VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (UnicodeString->Buffer != nullptr) ExFreePool(UnicodeString->Buffer);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = 0;
  UnicodeString->MaximumLength = 0;
}

// PASSIVE_LEVEL.
extern "C" VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString) {
  if (AnsiString->Buffer != nullptr) ExFreePool(AnsiString->Buffer);
  AnsiString->Buffer = nullptr;
  AnsiString->Length = 0;
  AnsiString->MaximumLength = 0;
}

// PASSIVE_LEVEL when allocating. Without allocation the destination's MaximumLength must hold the
// source's Length (else STATUS_BUFFER_OVERFLOW, nothing written); the destination may be the
// source. An allocated result has MaximumLength == Length and no NUL.
extern "C" NTSTATUS NTAPI RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString,
                                                 PCUNICODE_STRING SourceString,
                                                 BOOLEAN AllocateDestinationString) {
  USHORT bytes = SourceString->Length & static_cast<USHORT>(~1u);
  if (AllocateDestinationString) {
    auto* buffer = static_cast<PWSTR>(sim::AllocateRtlBuffer(bytes));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buffer;
    DestinationString->MaximumLength = bytes;
  } else if (bytes > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (USHORT i = 0; i < bytes / sizeof(WCHAR); ++i) {
    DestinationString->Buffer[i] = RtlUpcaseUnicodeChar(SourceString->Buffer[i]);
  }
  DestinationString->Length = bytes;
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL when allocating. The result is NUL-terminated: it needs Length * 2 + 2 bytes
// (STATUS_BUFFER_OVERFLOW when the destination has fewer, nothing written;
// STATUS_INVALID_PARAMETER_2 when that exceeds a counted string).
extern "C" NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                                       PCANSI_STRING SourceString,
                                                       BOOLEAN AllocateDestinationString) {
  ULONG needed = static_cast<ULONG>(SourceString->Length) * sizeof(WCHAR) + sizeof(WCHAR);
  if (needed > MAXUSHORT) return STATUS_INVALID_PARAMETER_2;
  if (AllocateDestinationString) {
    auto* buffer = static_cast<PWSTR>(sim::AllocateRtlBuffer(needed));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buffer;
    DestinationString->MaximumLength = static_cast<USHORT>(needed);
  } else if (needed > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (USHORT i = 0; i < SourceString->Length; ++i) {
    DestinationString->Buffer[i] = static_cast<UCHAR>(SourceString->Buffer[i]);
  }
  DestinationString->Buffer[SourceString->Length] = 0;
  DestinationString->Length = static_cast<USHORT>(SourceString->Length * sizeof(WCHAR));
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL when allocating. The result is NUL-terminated. A destination too small for all of
// it receives what fits before a NUL and STATUS_BUFFER_OVERFLOW (nothing when MaximumLength is 0).
extern "C" NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                                       PCUNICODE_STRING SourceString,
                                                       BOOLEAN AllocateDestinationString) {
  ULONG chars = SourceString->Length / sizeof(WCHAR);
  ULONG needed = chars + 1;
  NTSTATUS status = STATUS_SUCCESS;
  if (AllocateDestinationString) {
    if (needed > MAXUSHORT) return STATUS_INVALID_PARAMETER_2;
    auto* buffer = static_cast<PCHAR>(sim::AllocateRtlBuffer(needed));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buffer;
    DestinationString->MaximumLength = static_cast<USHORT>(needed);
  } else if (needed > DestinationString->MaximumLength) {
    if (DestinationString->MaximumLength == 0) return STATUS_BUFFER_OVERFLOW;
    chars = DestinationString->MaximumLength - 1u;
    status = STATUS_BUFFER_OVERFLOW;
  }
  for (ULONG i = 0; i < chars; ++i) DestinationString->Buffer[i] = ToAnsi(SourceString->Buffer[i]);
  DestinationString->Buffer[chars] = 0;
  DestinationString->Length = static_cast<USHORT>(chars);
  return status;
}

// PASSIVE_LEVEL. A pool copy of the text with its NUL; FALSE when the pool refuses or the text
// does not fit a counted string.
extern "C" BOOLEAN NTAPI RtlCreateUnicodeString(PUNICODE_STRING DestinationString,
                                                PCWSTR SourceString) {
  size_t chars = 0;
  while (SourceString[chars] != 0) ++chars;
  size_t bytes = (chars + 1) * sizeof(WCHAR);
  if (bytes > 0xFFFE) return FALSE;
  auto* buffer = static_cast<PWSTR>(sim::AllocateRtlBuffer(bytes));
  if (buffer == nullptr) return FALSE;
  memcpy(buffer, SourceString, bytes);
  DestinationString->Buffer = buffer;
  DestinationString->Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
  DestinationString->MaximumLength = static_cast<USHORT>(bytes);
  return TRUE;
}

// PASSIVE_LEVEL. "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, NUL-terminated, in pool
// memory; STATUS_NO_MEMORY when the pool refuses.
extern "C" NTSTATUS NTAPI RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString) {
  const GUID& g = Guid;
  char text[40];
  snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
           g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  auto* buffer = static_cast<PWSTR>(sim::AllocateRtlBuffer(39 * sizeof(WCHAR)));
  if (buffer == nullptr) return STATUS_NO_MEMORY;
  for (int i = 0; i < 39; ++i) buffer[i] = static_cast<UCHAR>(text[i]);
  GuidString->Buffer = buffer;
  GuidString->Length = 38 * sizeof(WCHAR);
  GuidString->MaximumLength = 39 * sizeof(WCHAR);
  return STATUS_SUCCESS;
}
