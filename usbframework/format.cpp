// The framework's own printf dialect over UTF-16 text. It formats into any character sink; the
// one sink here appends to a counted string that may grow. Arguments come as an array of 8-byte
// slots, one per int, character or pointer (two for the counted-text conversions). No allocation
// besides the string's own growth: digits, fills and widening use small buffers on the stack.
#include "usbframework/zolvusb.h"

#define ZOLVUSB_FILL_CHUNK 16
#define ZOLVUSB_WIDEN_CHUNK 64
// 32766 characters are 65532 bytes, which still fits the 16-bit byte counts of a UNICODE_STRING.
#define ZOLVUSB_MAX_STRING_CHARS 32766

static const char ZOLVUSB_Digits[] = "0123456789abcdef";

// Writes Value's digits backwards, ending just before End; none for 0.
PWCHAR ZOLVUSB_FormatDigits(PWCHAR End, ULONG64 Value, ULONG Base) {
  // Working backwards yields the digits in reading order without a reversal: 26 in base 16 stores
  // 'a' and then '1' before it, giving "1a". The caller provides enough room below End.
  while (Value != 0) {
    *--End = (WCHAR)ZOLVUSB_Digits[Value % Base];
    Value /= Base;
  }
  return End;
}

// Count copies of Character, 16 at a time; -1 when the sink takes fewer than a chunk.
LONG ZOLVUSB_FormatFill(ZOLVUSB_FORMAT_SINK Sink, PVOID SinkContext, ULONG Count, WCHAR Character) {
  WCHAR chunk[ZOLVUSB_FILL_CHUNK];
  for (ULONG i = 0; i < ZOLVUSB_FILL_CHUNK; i++) chunk[i] = Character;
  ULONG left = Count;
  while (left != 0) {
    ULONG n = left < ZOLVUSB_FILL_CHUNK ? left : ZOLVUSB_FILL_CHUNK;
    LONG taken = Sink(SinkContext, chunk, n);
    // A count of 40 goes out as 16, 16 and 8. Padding cut short is an error, unlike a body cut
    // short in ZOLVUSB_EmitBody.
    if (taken < (LONG)n) return -1;
    left -= n;
  }
  return (LONG)Count;
}

// Changes only the ASCII letters a to z; accented and other letters pass unchanged.
static WCHAR ZOLVUSB_Upper(WCHAR c) { return (c >= L'a' && c <= L'z') ? (WCHAR)(c - L'a' + L'A') : c; }

// How the body's characters lie in memory: WCHARs sent as they are, single bytes to be widened, or
// byte pairs to be assembled.
enum ZOLVUSB_BODY_KIND { ZOLVUSB_BODY_WIDE, ZOLVUSB_BODY_NARROW, ZOLVUSB_BODY_PAIRS };

// Sends one body to the sink. A sink that takes less ends the body; -1 from it is returned.
static LONG ZOLVUSB_EmitBody(ZOLVUSB_FORMAT_SINK Sink, PVOID SinkContext, ZOLVUSB_BODY_KIND Kind, const VOID *Text,
                             ULONG Count, BOOLEAN Upper) {
  if (Count == 0) return 0;
  if (Kind == ZOLVUSB_BODY_WIDE) {
    LONG taken = Sink(SinkContext, (PCWSTR)Text, Count);
    // A partial take is not reported here. ZOLVUSB_FormatCore still counts the whole body, and
    // ZOLVUSB_FormatCountedStringArgs notices the difference at the end.
    return taken < 0 ? -1 : 0;
  }
  if (Kind == ZOLVUSB_BODY_NARROW) {
    const UCHAR *p = (const UCHAR *)Text;
    WCHAR chunk[ZOLVUSB_WIDEN_CHUNK];
    ULONG done = 0;
    while (done < Count) {
      ULONG n = Count - done < ZOLVUSB_WIDEN_CHUNK ? Count - done : ZOLVUSB_WIDEN_CHUNK;
      // The bytes are unsigned, so 0xE9 widens to 0x00E9 without sign extension; no code page is
      // applied.
      for (ULONG i = 0; i < n; i++) chunk[i] = Upper ? ZOLVUSB_Upper(p[done + i]) : (WCHAR)p[done + i];
      LONG taken = Sink(SinkContext, chunk, n);
      if (taken < 0) return -1;
      // Stops after a short chunk, so that no later part of the text can follow a gap.
      if ((ULONG)taken < n) return 0;
      done += n;
    }
    return 0;
  }
  const UCHAR *p = (const UCHAR *)Text;  // byte pairs, low byte first, no alignment needed
  for (ULONG i = 0; i < Count; i++) {
    WCHAR c = (WCHAR)((USHORT)p[2 * i] | ((USHORT)p[2 * i + 1] << 8));
    if (Upper) c = ZOLVUSB_Upper(c);
    LONG taken = Sink(SinkContext, &c, 1);
    if (taken < 0) return -1;
    if (taken < 1) return 0;
  }
  return 0;
}

// The bound is tested before the byte is read, so with a precision the text needs no terminator.
// Without one it must end in a zero byte.
static ULONG ZOLVUSB_NarrowLength(const UCHAR *Text, BOOLEAN Bounded, ULONG Bound) {
  ULONG n = 0;
  while ((!Bounded || n < Bound) && Text[n] != 0) n++;
  return n;
}
// Counts characters, not bytes: the end is a pair whose two bytes are both zero, so 41 00 42 00 00
// 00 has length 2.
static ULONG ZOLVUSB_PairsLength(const UCHAR *Text, BOOLEAN Bounded, ULONG Bound) {
  ULONG n = 0;
  while ((!Bounded || n < Bound) && (Text[2 * n] != 0 || Text[2 * n + 1] != 0)) n++;
  return n;
}

// Returns the characters formatted (what the sink was offered), or -1.
LONG ZOLVUSB_FormatCore(ZOLVUSB_FORMAT_SINK Sink, PVOID SinkContext, PCWSTR Format, const ULONG64 *Arguments) {
  static const WCHAR nullText[] = L"{NULL}";
  static const WCHAR noFloats[] = L"no floats yet";
  LONG total = 0;
  PCWSTR p = Format;
  const ULONG64 *arg = Arguments;
  for (;;) {
    PCWSTR run = p;
    while (*p != 0 && *p != L'%') p++;
    ULONG runLength = (ULONG)(p - run);
    LONG taken = Sink(SinkContext, run, runLength);
    // The literal text between conversions must be taken in full. The sink is called even for an
    // empty run, which also reveals an error it has recorded earlier.
    if (taken < (LONG)runLength || taken < 0) return -1;
    total += (LONG)runLength;
    if (*p == 0) return total;
    p++;  // the '%'
    // A single '%' at the very end of the format is dropped without an error.
    if (*p == 0) return total;

    BOOLEAN left = FALSE, zero = FALSE, plus = FALSE, space = FALSE, alternate = FALSE;
    // Flags may come in any order and may repeat. A leading 0 is consumed here, so "%08d" means
    // the zero flag and width 8.
    for (;; p++) {
      if (*p == L'-') left = TRUE;
      else if (*p == L'0') zero = TRUE;
      else if (*p == L'+') plus = TRUE;
      else if (*p == L' ') space = TRUE;
      else if (*p == L'#') alternate = TRUE;
      else break;
    }
    LONG width = 0;
    if (*p == L'*') {
      // A '*' uses up one argument slot, ahead of the slot for the value. A negative width becomes
      // 0 below; it does not switch to left alignment.
      width = (LONG)(ULONG)*arg++;
      p++;
    } else {
      while (*p >= L'0' && *p <= L'9') width = width * 10 + (*p++ - L'0');
    }
    if (width < 0) width = 0;
    BOOLEAN hasPrecision = FALSE;
    LONG precision = 0;
    if (*p == L'.') {
      // A '.' with no digits counts as precision 0, which differs from no precision: "%.s" prints
      // no text.
      hasPrecision = TRUE;
      p++;
      if (*p == L'*') {
        precision = (LONG)(ULONG)*arg++;
        p++;
      } else {
        while (*p >= L'0' && *p <= L'9') precision = precision * 10 + (*p++ - L'0');
      }
      if (precision < 0) precision = 0;
    }
    BOOLEAN longModifier = FALSE;
    // Only %s and %b look at this modifier. Integers are cut to 32 bits with or without it, and %p
    // always takes the full 64.
    if (*p == L'l') {
      longModifier = TRUE;
      p++;
    }
    WCHAR conversion = *p;
    // A format that ends inside a conversion, such as "%5", fails the whole call.
    if (conversion == 0) return -1;
    p++;

    // The longest number is a 64-bit value in base 16 with 16 digits; octal applies to 32-bit
    // values and needs at most 11, so 24 places are enough.
    WCHAR digits[24];
    WCHAR *const digitsEnd = digits + RTL_NUMBER_OF(digits);
    WCHAR small[2];
    PCWSTR prefix = L"";
    const VOID *body = NULL;
    ULONG bodyLength = 0;
    ZOLVUSB_BODY_KIND kind = ZOLVUSB_BODY_WIDE;
    BOOLEAN numeric = FALSE;
    // A capital conversion letter also upper-cases the output, so %S, %C and %B turn a to z into
    // capitals just as %X does for its digits.
    BOOLEAN upper = (conversion >= L'A' && conversion <= L'Z') ? TRUE : FALSE;

    switch (conversion) {
      case L'd': {
        LONG v = (LONG)(ULONG)*arg++;
        // The value is widened before it is negated, so -2147483648 gives the magnitude 2147483648
        // instead of overflowing.
        ULONG64 magnitude = v < 0 ? (ULONG64)(-(LONGLONG)v) : (ULONG64)v;
        body = ZOLVUSB_FormatDigits(digitsEnd, magnitude, 10);
        bodyLength = (ULONG)(digitsEnd - (PWCHAR)body);
        prefix = v < 0 ? L"-" : plus ? L"+" : space ? L" " : L"";
        numeric = TRUE;
        break;
      }
      case L'u':
      case L'o':
      case L'x':
      case L'X': {
        ULONG v = (ULONG)*arg++;
        ULONG base = conversion == L'u' ? 10 : conversion == L'o' ? 8 : 16;
        body = ZOLVUSB_FormatDigits(digitsEnd, v, base);
        bodyLength = (ULONG)(digitsEnd - (PWCHAR)body);
        if (alternate) prefix = conversion == L'o' ? L"0" : conversion == L'x' ? L"0x" : conversion == L'X' ? L"0X" : L"";
        numeric = TRUE;
        break;
      }
      case L'p': {
        body = ZOLVUSB_FormatDigits(digitsEnd, *arg++, 16);
        bodyLength = (ULONG)(digitsEnd - (PWCHAR)body);
        if (alternate) prefix = L"0X";
        numeric = TRUE;
        break;
      }
      case L'c':
      case L'C': {
        ULONG64 v = *arg++;
        // %c keeps the low byte of the slot, %C the low 16 bits.
        small[0] = conversion == L'c' ? (WCHAR)(UCHAR)v : (WCHAR)(USHORT)v;
        body = small;
        bodyLength = 1;
        break;
      }
      case L's':
      case L'S': {
        const UCHAR *text = (const UCHAR *)(ULONG_PTR)*arg++;
        if (text == NULL) {
          body = nullText;
          bodyLength = 6;
          if (hasPrecision && (ULONG)precision < bodyLength) bodyLength = (ULONG)precision;
        } else if (conversion == L'S') {
          kind = ZOLVUSB_BODY_PAIRS;
          body = text;
          bodyLength = ZOLVUSB_PairsLength(text, hasPrecision, (ULONG)precision);
        } else if (longModifier) {
          body = text;
          bodyLength = ZOLVUSB_TextLength((PCWSTR)text, hasPrecision ? (ULONG)precision : MAXULONG);
        } else {
          kind = ZOLVUSB_BODY_NARROW;
          body = text;
          bodyLength = ZOLVUSB_NarrowLength(text, hasPrecision, (ULONG)precision);
        }
        break;
      }
      case L'b':
      case L'B': {
        // Takes two slots, the pointer and the character count, and consumes both even for a NULL
        // pointer, so later conversions still find their own arguments. The count decides the
        // length; a zero character does not end the text, and a precision can only shorten it.
        const UCHAR *text = (const UCHAR *)(ULONG_PTR)*arg++;
        ULONG count = (ULONG)*arg++;
        if (hasPrecision && (ULONG)precision < count) count = (ULONG)precision;
        if (text == NULL) {
          body = nullText;
          bodyLength = 6;
          if (hasPrecision && (ULONG)precision < bodyLength) bodyLength = (ULONG)precision;
        } else {
          kind = conversion == L'B' ? ZOLVUSB_BODY_PAIRS : longModifier ? ZOLVUSB_BODY_WIDE : ZOLVUSB_BODY_NARROW;
          body = text;
          bodyLength = count;
        }
        break;
      }
      case L'e':
      case L'f':
      case L'g':
      case L'E':
      case L'G':
        body = noFloats;
        bodyLength = RTL_NUMBER_OF(noFloats) - 1;
        break;
      case L'%':
        small[0] = L'%';
        body = small;
        bodyLength = 1;
        break;
      case L':': {
        // Takes a nested format and its own argument array, and sends the result to the same sink.
        // Width, precision and flags have no effect, since the continue skips the padding code.
        PCWSTR nested = (PCWSTR)(ULONG_PTR)*arg++;
        const ULONG64 *nestedArguments = (const ULONG64 *)(ULONG_PTR)*arg++;
        LONG n = ZOLVUSB_FormatCore(Sink, SinkContext, nested, nestedArguments);
        if (n < 0) return -1;
        total += n;
        continue;
      }
      default:
        // An unknown conversion is printed as written, so "%q" gives "%q". It consumes no slot of
        // its own, and upper is cleared to keep the letter's case.
        small[0] = L'%';
        small[1] = conversion;
        body = small;
        bodyLength = 2;
        upper = FALSE;
        break;
    }

    // Upper-case conversions get their own copy of the body's letters where the body is ours.
    WCHAR upperBody[RTL_NUMBER_OF(noFloats)];
    // The digit table is lower case and the fixed texts are constants, so %X and its like change a
    // copy. Narrow and paired text is converted on its way out by ZOLVUSB_EmitBody instead.
    if (upper && kind == ZOLVUSB_BODY_WIDE && bodyLength <= RTL_NUMBER_OF(upperBody) &&
        (body == noFloats || body == small || (body >= (const VOID *)digits && body < (const VOID *)digitsEnd))) {
      for (ULONG i = 0; i < bodyLength; i++) upperBody[i] = ZOLVUSB_Upper(((PCWSTR)body)[i]);
      body = upperBody;
    }

    ULONG zeros = 0;
    if (numeric) {
      // At least one digit is required by default, which is how 0 is printed: its body is empty
      // and one zero is added. "%.5d" with 42 adds three zeros, while "%.0d" with 0 prints no
      // digit.
      LONG minimum = hasPrecision ? precision : 1;
      if (minimum > (LONG)bodyLength) zeros = (ULONG)(minimum - (LONG)bodyLength);
    }
    ULONG prefixLength = ZOLVUSB_TextLength(prefix, 4);
    LONG used = (LONG)(prefixLength + zeros + bodyLength);
    // For "%8.5d" with -42, the prefix takes 1, the zeros 3 and the body 2, so used is 6 and pad
    // is 2, giving two spaces and "-00042".
    ULONG pad = width > used ? (ULONG)(width - used) : 0;

    if (!left && !zero && pad != 0) {
      if (ZOLVUSB_FormatFill(Sink, SinkContext, pad, L' ') < 0) return -1;
    }
    if (ZOLVUSB_EmitBody(Sink, SinkContext, ZOLVUSB_BODY_WIDE, prefix, prefixLength, FALSE) < 0) return -1;
    // Zero padding goes after the prefix, so that the sign stays in front: "%06d" with -42 gives
    // "-00042". The '-' flag overrides it and pads with spaces on the right.
    if (zero && !left && pad != 0) {
      if (ZOLVUSB_FormatFill(Sink, SinkContext, pad, L'0') < 0) return -1;
    }
    if (zeros != 0 && ZOLVUSB_FormatFill(Sink, SinkContext, zeros, L'0') < 0) return -1;
    if (ZOLVUSB_EmitBody(Sink, SinkContext, kind, body, bodyLength, upper && kind != ZOLVUSB_BODY_WIDE) < 0) return -1;
    if (left && pad != 0) {
      if (ZOLVUSB_FormatFill(Sink, SinkContext, pad, L' ') < 0) return -1;
    }
    total += used + (LONG)pad;
  }
}

// Appends to a counted string, keeping one character free for the NUL; a growable string grows
// by at least 256 characters up to 32766. Any IRQL the string's pool allows (non-paged).
LONG ZOLVUSB_FormatSinkUnicodeString(PVOID SinkContext, PCWSTR Chars, ULONG Count) {
  PZOLVUSB_STRING_SINK sink = (PZOLVUSB_STRING_SINK)SinkContext;
  PUNICODE_STRING s = sink->String;
  // The first failure sticks: once Status holds an error, every later call is refused and
  // ZOLVUSB_FormatCore gives up.
  if (!NT_SUCCESS(sink->Status)) return -1;
  ULONG capacity = s->MaximumLength / sizeof(WCHAR);
  ULONG used = s->Length / sizeof(WCHAR);
  ULONG room = capacity > used + 1 ? capacity - used - 1 : 0;
  if (Count > room && sink->Growable) {
    // With 100 characters used, a capacity of 120 and 50 to add, the room is 19, so the new
    // capacity becomes 100 + 50 + 256 = 406. Count is also tested alone, because a huge value
    // could wrap the sum.
    ULONG wanted = used + Count + 256;
    ULONG newCapacity = (Count > ZOLVUSB_MAX_STRING_CHARS || wanted > ZOLVUSB_MAX_STRING_CHARS) ? ZOLVUSB_MAX_STRING_CHARS
                                                                                               : wanted;
    // The string is already as large as it may get, so nothing of this piece is appended.
    if (newCapacity <= capacity) {
      sink->Status = STATUS_BUFFER_TOO_SMALL;
      return -1;
    }
    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, newCapacity * sizeof(WCHAR), ZOLVUSB_POOL_TAG);
    if (buffer == NULL) {
      sink->Status = STATUS_INSUFFICIENT_RESOURCES;
      return -1;
    }
    RtlZeroMemory(buffer, newCapacity * sizeof(WCHAR));
    if (s->Buffer != NULL) {
      RtlCopyMemory(buffer, s->Buffer, s->Length);
      // The old buffer is released here, so a growable string must own a pool buffer or have none;
      // a stack buffer or literal would break this. Other copies of the old pointer become
      // invalid.
      ExFreePool(s->Buffer);
    }
    s->Buffer = buffer;
    s->MaximumLength = (USHORT)(newCapacity * sizeof(WCHAR));
    capacity = newCapacity;
    room = capacity > used + 1 ? capacity - used - 1 : 0;
  }
  // A string that may not grow takes what fits and returns the smaller count, leaving the caller
  // to decide whether that is an error.
  ULONG n = Count < room ? Count : room;
  ULONG copied = ZOLVUSB_CopyOut(s->Buffer, s->MaximumLength, s->Length, Chars, n * sizeof(WCHAR));
  s->Length = (USHORT)(s->Length + copied);
  return (LONG)(copied / sizeof(WCHAR));
}

// Appends to whatever the string already holds. On failure, the text appended up to that point
// stays in the string.
NTSTATUS ZOLVUSB_FormatCountedStringArgs(PUNICODE_STRING String, BOOLEAN Growable, PCWSTR Format,
                                         const ULONG64 *Arguments) {
  if (String == NULL) return STATUS_INVALID_PARAMETER;
  ZOLVUSB_STRING_SINK sink = {String, STATUS_SUCCESS, Growable};
  const ULONG before = String->Length / sizeof(WCHAR);
  LONG total = ZOLVUSB_FormatCore(ZOLVUSB_FormatSinkUnicodeString, &sink, Format, Arguments);
  if (total < 0) return STATUS_UNSUCCESSFUL;
  // The terminator is written past Length and not counted in it, and only if the buffer has room
  // for it.
  if (String->Buffer != NULL && String->Length + sizeof(WCHAR) <= String->MaximumLength) {
    String->Buffer[String->Length / sizeof(WCHAR)] = 0;
  }
  if (!NT_SUCCESS(sink.Status)) return sink.Status;
  // The characters formatted must equal the growth of the string. If "%s" offers 8 characters and
  // only 5 fit, the total is 8 but the growth 5, so the cut is reported as STATUS_UNSUCCESSFUL.
  return (ULONG)total == String->Length / sizeof(WCHAR) - before ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
