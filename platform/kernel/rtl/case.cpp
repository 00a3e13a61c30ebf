// Case mapping of UTF-16 code units: ASCII, Latin-1 and Latin Extended-A, which is what every
// name in this system uses. Other characters map to themselves.
#include <wdm.h>

namespace {

// Latin Extended-A (U+0100-U+017F) pairs upper/lower case on even/odd code points, except in
// U+0138-U+0148 and U+0179-U+017E, where the upper case is odd; U+0130, U+0131, U+0138 and
// U+0149 have no simple pair here, and U+0178 is the upper case of U+00FF.
bool UpperIsOdd(WCHAR c) { return (c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E); }
bool Unpaired(WCHAR c) { return c == 0x0130 || c == 0x0131 || c == 0x0138 || c == 0x0149 || c == 0x017F; }

}  // namespace

// Any IRQL.
extern "C" WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR c) {
  if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 0x20);
  if (c < 0x00E0) return c;
  if (c <= 0x00FE) return c == 0x00F7 ? c : static_cast<WCHAR>(c - 0x20);
  if (c == 0x00FF) return 0x0178;
  if (c >= 0x0100 && c <= 0x017F && !Unpaired(c) && c != 0x0178) {
    bool odd = (c & 1) != 0;
    bool lower = UpperIsOdd(c) ? !odd : odd;
    return lower ? static_cast<WCHAR>(c - 1) : c;
  }
  return c;
}

// Any IRQL.
extern "C" WCHAR NTAPI RtlDowncaseUnicodeChar(WCHAR c) {
  if (c >= u'A' && c <= u'Z') return static_cast<WCHAR>(c + 0x20);
  if (c < 0x00C0) return c;
  if (c <= 0x00DE) return c == 0x00D7 ? c : static_cast<WCHAR>(c + 0x20);
  if (c == 0x0178) return 0x00FF;
  if (c >= 0x0100 && c <= 0x017F && !Unpaired(c)) {
    bool odd = (c & 1) != 0;
    bool upper = UpperIsOdd(c) ? odd : !odd;
    return upper ? static_cast<WCHAR>(c + 1) : c;
  }
  return c;
}
