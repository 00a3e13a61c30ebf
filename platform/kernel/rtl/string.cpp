// Counted strings, memory comparison and integer conversion of the run-time library: the
// routines that never allocate. Lengths are in bytes; a UNICODE_STRING holds at most 0xFFFE bytes
// (MaximumLength), so its text at most 0xFFFC bytes when a NUL must follow.
#include <wdm.h>

#include <cstdarg>
#include <cstdio>

namespace {

constexpr ULONG kMaxUnicodeBytes = 0xFFFE;

size_t WideLength(PCWSTR text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Adds a NUL after the text when the buffer has room for it.
void TerminateIfRoom(PUNICODE_STRING s) {
  if (s->Length + sizeof(WCHAR) <= s->MaximumLength) s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

WCHAR Fold(WCHAR c, BOOLEAN case_insensitive) {
  return case_insensitive ? RtlUpcaseUnicodeChar(c) : c;
}

BOOLEAN SameChars(const WCHAR* a, const WCHAR* b, size_t count, BOOLEAN case_insensitive) {
  for (size_t i = 0; i < count; ++i) {
    if (Fold(a[i], case_insensitive) != Fold(b[i], case_insensitive)) return FALSE;
  }
  return TRUE;
}

int DigitValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return 99;
}

}  // namespace

// Any IRQL when the text is resident. A text longer than 0xFFFC bytes is cut to that length.
extern "C" VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  if (SourceString == nullptr) {
    DestinationString->Length = 0;
    DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    return;
  }
  size_t bytes = WideLength(SourceString) * sizeof(WCHAR);
  if (bytes > kMaxUnicodeBytes - sizeof(WCHAR)) bytes = kMaxUnicodeBytes - sizeof(WCHAR);
  DestinationString->Length = static_cast<USHORT>(bytes);
  DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

// Any IRQL when the text is resident. A text longer than 0xFFFE bytes is cut to that length.
extern "C" VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
  if (SourceString == nullptr) {
    DestinationString->Length = 0;
    DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    return;
  }
  size_t bytes = strlen(SourceString);
  if (bytes > MAXUSHORT - 1) bytes = MAXUSHORT - 1;
  DestinationString->Length = static_cast<USHORT>(bytes);
  DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

// Copies as much of the source as the destination holds (truncating, never failing), and a NUL
// when there is room. A null source empties the destination. IRQL as the buffers allow.
extern "C" VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                           PCUNICODE_STRING SourceString) {
  if (SourceString == nullptr || SourceString->Buffer == nullptr) {
    DestinationString->Length = 0;
    return;
  }
  USHORT bytes = SourceString->Length;
  if (bytes > DestinationString->MaximumLength) bytes = DestinationString->MaximumLength;
  bytes &= static_cast<USHORT>(~1u);
  memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
  DestinationString->Length = bytes;
  TerminateIfRoom(DestinationString);
}

// STATUS_BUFFER_TOO_SMALL, leaving the destination as it was, when the sum does not fit
// MaximumLength. A NUL follows when there is room.
extern "C" NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                         PCUNICODE_STRING Source) {
  if (Source == nullptr || Source->Length == 0) return STATUS_SUCCESS;
  ULONG total = static_cast<ULONG>(Destination->Length) + Source->Length;
  if (total > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  memmove(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, Source->Buffer,
          Source->Length);
  Destination->Length = static_cast<USHORT>(total);
  TerminateIfRoom(Destination);
  return STATUS_SUCCESS;
}

// As RtlAppendUnicodeStringToString for a NUL-terminated text.
extern "C" NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (Source == nullptr) return STATUS_SUCCESS;
  size_t bytes = WideLength(Source) * sizeof(WCHAR);
  if (bytes == 0) return STATUS_SUCCESS;
  if (bytes + Destination->Length > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  memmove(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, Source, bytes);
  Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
  TerminateIfRoom(Destination);
  return STATUS_SUCCESS;
}

extern "C" BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                               BOOLEAN CaseInSensitive) {
  if (String1->Length != String2->Length) return FALSE;
  return SameChars(String1->Buffer, String2->Buffer, String1->Length / sizeof(WCHAR),
                   CaseInSensitive);
}

// Negative, zero or positive as String1 sorts before, with or after String2; a string that is a
// prefix of the other sorts first.
extern "C" LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                              BOOLEAN CaseInSensitive) {
  USHORT n1 = String1->Length / sizeof(WCHAR), n2 = String2->Length / sizeof(WCHAR);
  USHORT n = n1 < n2 ? n1 : n2;
  for (USHORT i = 0; i < n; ++i) {
    WCHAR a = Fold(String1->Buffer[i], CaseInSensitive);
    WCHAR b = Fold(String2->Buffer[i], CaseInSensitive);
    if (a != b) return static_cast<LONG>(a) - static_cast<LONG>(b);
  }
  return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

// TRUE when String1 is a prefix of String2.
extern "C" BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                                BOOLEAN CaseInSensitive) {
  if (String1->Length > String2->Length) return FALSE;
  return SameChars(String1->Buffer, String2->Buffer, String1->Length / sizeof(WCHAR),
                   CaseInSensitive);
}

// Bases 2, 8, 10 (or 0) and 16 (upper-case digits); the digits and a NUL must fit MaximumLength,
// else STATUS_BUFFER_OVERFLOW with the string unchanged.
extern "C" NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base,
                                                    PUNICODE_STRING String) {
  if (Base == 0) Base = 10;
  if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
  WCHAR digits[33];
  int n = 0;
  do {
    ULONG d = Value % Base;
    digits[n++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'A' + d - 10);
    Value /= Base;
  } while (Value != 0);
  ULONG needed = static_cast<ULONG>(n + 1) * sizeof(WCHAR);
  if (needed > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (int i = 0; i < n; ++i) String->Buffer[i] = digits[n - 1 - i];
  String->Buffer[n] = 0;
  String->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  return STATUS_SUCCESS;
}

// Leading white space is skipped, then an optional sign; with Base 0 a "0x", "0o" or "0b" prefix
// chooses the base (10 otherwise). Digits are read up to the first that is not one of the base;
// no digit at all gives 0. An empty string is STATUS_INVALID_PARAMETER, as is a base other than
// 0, 2, 8, 10, 16. The result wraps modulo 2^32.
extern "C" NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base,
                                                    PULONG Value) {
  if (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16) {
    return STATUS_INVALID_PARAMETER;
  }
  USHORT n = String->Length / sizeof(WCHAR);
  if (n == 0) return STATUS_INVALID_PARAMETER;
  const WCHAR* s = String->Buffer;
  USHORT i = 0;
  while (i < n && s[i] <= u' ') ++i;
  bool negative = false;
  if (i < n && (s[i] == u'-' || s[i] == u'+')) {
    negative = s[i] == u'-';
    ++i;
  }
  if (Base == 0) {
    Base = 10;
    if (i + 1 < n && s[i] == u'0') {
      WCHAR p = s[i + 1];
      if (p == u'x' || p == u'X') Base = 16;
      if (p == u'o' || p == u'O') Base = 8;
      if (p == u'b' || p == u'B') Base = 2;
      if (Base != 10) i += 2;
    }
  }
  ULONG result = 0;
  for (; i < n; ++i) {
    int d = DigitValue(s[i]);
    if (d >= static_cast<int>(Base)) break;
    result = result * Base + static_cast<ULONG>(d);
  }
  *Value = negative ? 0u - result : result;
  return STATUS_SUCCESS;
}

// The number of leading bytes that are equal.
extern "C" SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  const UCHAR* a = static_cast<const UCHAR*>(Source1);
  const UCHAR* b = static_cast<const UCHAR*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

// The registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", hex digits of either case; anything
// else is STATUS_INVALID_PARAMETER with *Guid unchanged.
extern "C" NTSTATUS NTAPI RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid) {
  if (GuidString == nullptr || GuidString->Buffer == nullptr ||
      GuidString->Length != 38 * sizeof(WCHAR)) {
    return STATUS_INVALID_PARAMETER;
  }
  const WCHAR* s = GuidString->Buffer;
  if (s[0] != u'{' || s[9] != u'-' || s[14] != u'-' || s[19] != u'-' || s[24] != u'-' ||
      s[37] != u'}') {
    return STATUS_INVALID_PARAMETER;
  }
  auto hex = [&](int from, int count, ULONG* out) {
    ULONG v = 0;
    for (int i = 0; i < count; ++i) {
      int d = DigitValue(s[from + i]);
      if (d > 15) return false;
      v = (v << 4) | static_cast<ULONG>(d);
    }
    *out = v;
    return true;
  };
  GUID g;
  ULONG v = 0;
  if (!hex(1, 8, &v)) return STATUS_INVALID_PARAMETER;
  g.Data1 = v;
  if (!hex(10, 4, &v)) return STATUS_INVALID_PARAMETER;
  g.Data2 = static_cast<USHORT>(v);
  if (!hex(15, 4, &v)) return STATUS_INVALID_PARAMETER;
  g.Data3 = static_cast<USHORT>(v);
  static const int kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!hex(kByteAt[i], 2, &v)) return STATUS_INVALID_PARAMETER;
    g.Data4[i] = static_cast<UCHAR>(v);
  }
  *Guid = g;
  return STATUS_SUCCESS;
}

// No debugger is attached: the text is formatted (so a bad format still shows under the
// sanitizers) and dropped.
static ULONG ZE88_DropDebugText(PCSTR Format, va_list Arguments) {
  char line[512];
  vsnprintf(line, sizeof(line), Format, Arguments);
  return STATUS_SUCCESS;
}

extern "C" ULONG DbgPrint(PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  ULONG status = ZE88_DropDebugText(Format, args);
  va_end(args);
  return status;
}

extern "C" ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  ULONG status = ZE88_DropDebugText(Format, args);
  va_end(args);
  return status;
}
