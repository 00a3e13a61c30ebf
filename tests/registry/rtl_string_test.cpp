// The run-time library's counted-string, memory, integer and GUID routines.
#include <gtest/gtest.h>
#include <wdm.h>

#include <string>
#include <vector>

namespace {

// Checks the kernel run-time routines against fixed inputs, mostly on counted strings whose Length
// and MaximumLength are byte counts. A typical test lays a string over a local buffer, calls one
// routine, then compares the status, the text and the characters beyond the allowed size. Text is
// read back through Length, so a missing terminator does no harm to the comparison. Buffers are
// often prefilled with '#' so that a stray write or an absent NUL shows up.
std::u16string Text(const UNICODE_STRING& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.Buffer), s.Length / sizeof(WCHAR));
}

// Borrows the caller's characters without copying, so the text must outlive the result and must
// not be resized meanwhile. MaximumLength equals Length, which leaves no counted room for a NUL:
// three characters give 6 and 6. The byte count is narrowed to 16 bits, so the text may hold at
// most 32767 characters.
UNICODE_STRING Over(std::u16string& text) {
  UNICODE_STRING s;
  s.Buffer = reinterpret_cast<PWSTR>(text.data());
  s.Length = static_cast<USHORT>(text.size() * 2);
  s.MaximumLength = s.Length;
  return s;
}

TEST(RtlString, InitCountsBytesAndCapsAt0xFFFE) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, L"abc");
  // Length leaves the terminator out and MaximumLength counts it: 3 * 2 = 6, then 6 + 2 = 8.
  EXPECT_EQ(s.Length, 6);
  EXPECT_EQ(s.MaximumLength, 8);
  RtlInitUnicodeString(&s, nullptr);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.MaximumLength, 0);
  EXPECT_EQ(s.Buffer, nullptr);
  // A text of 40000 characters does not fit a counted string: it is cut, never wrapped.
  std::vector<WCHAR> longer(40000, L'x');
  longer.push_back(0);
  RtlInitUnicodeString(&s, longer.data());
  // The source takes 80000 bytes, which cut to 16 bits would read as 14464. The cap keeps 32766
  // characters and reserves two bytes for the NUL.
  EXPECT_EQ(s.Length, 0xFFFC);
  EXPECT_EQ(s.MaximumLength, 0xFFFE);
  std::vector<WCHAR> exact(0x7FFE, L'y');  // 0xFFFC bytes, the most that fits
  exact.push_back(0);
  RtlInitUnicodeString(&s, exact.data());
  EXPECT_EQ(s.Length, 0xFFFC);
  ANSI_STRING a;
  RtlInitAnsiString(&a, "hello");
  EXPECT_EQ(a.Length, 5);
  EXPECT_EQ(a.MaximumLength, 6);
  // Single-byte text can use the odd limit: 65534 characters plus one NUL byte make 0xFFFF.
  std::string big(70000, 'z');
  RtlInitAnsiString(&a, big.c_str());
  EXPECT_EQ(a.Length, 0xFFFE);
  EXPECT_EQ(a.MaximumLength, 0xFFFF);
}

TEST(RtlString, ConstantString) {
  // The macro takes its sizes from the literal's array, terminator included: 8 characters for the
  // device prefix and 7 for the name give 15, plus the NUL 16.
  UNICODE_STRING s = RTL_CONSTANT_STRING(L"\\Device\\ze88mdm");
  EXPECT_EQ(s.Length, 15 * 2);
  EXPECT_EQ(s.MaximumLength, 16 * 2);
  EXPECT_EQ(Text(s), u"\\Device\\ze88mdm");
  ANSI_STRING a = RTL_CONSTANT_STRING("abc");
  EXPECT_EQ(a.Length, 3);
  EXPECT_EQ(a.MaximumLength, 4);
}

// The source is five characters, 10 bytes, so its NUL needs a maximum of 12. At 7 bytes three
// whole characters fit, and the odd byte left over is not used.
TEST(RtlString, CopyTruncatesAndTerminatesWhenRoom) {
  struct Case {
    USHORT max;
    std::u16string expect;
    bool nul;
  } cases[] = {
      {20, u"abcde", true},   // room to spare
      {12, u"abcde", true},   // exactly text + NUL
      {10, u"abcde", false},  // exactly the text
      {7, u"abc", false},     // odd maximum: whole characters only
      {0, u"", false},
  };
  for (const auto& c : cases) {
    WCHAR buf[16];
    for (auto& w : buf) w = L'#';
    UNICODE_STRING dst{0, c.max, buf};
    UNICODE_STRING src;
    RtlInitUnicodeString(&src, L"abcde");
    RtlCopyUnicodeString(&dst, &src);
    EXPECT_EQ(Text(dst), c.expect) << c.max;
    // The character just after the copied text tells whether a NUL was written: at maximum 12
    // buf[5] is 0, at 10 it is still '#'.
    EXPECT_EQ(buf[c.expect.size()], c.nul ? 0 : L'#') << c.max;
    // For the odd maximum 7 the index is 4, the first character wholly outside the limit. The
    // largest maximum, 20, probes index 11, still inside the 16-character buffer.
    EXPECT_EQ(buf[c.max / 2 + 1], L'#') << "wrote past MaximumLength " << c.max;
  }
  WCHAR buf[4] = {L'a', L'b', 0, 0};
  UNICODE_STRING dst{4, 8, buf};
  // A null source empties the destination instead of leaving its old four bytes counted.
  RtlCopyUnicodeString(&dst, nullptr);
  EXPECT_EQ(dst.Length, 0);
}

// Appending is all or nothing. With 12 bytes of room the length goes 0, 6, 10, stays at 10 when
// "fg" would need 14, then reaches 12 with "f".
TEST(RtlString, AppendFailsWholeWhenItDoesNotFit) {
  WCHAR buf[8];
  for (auto& w : buf) w = L'#';
  UNICODE_STRING dst{0, 12, buf};  // six characters
  UNICODE_STRING abc;
  RtlInitUnicodeString(&abc, L"abc");
  EXPECT_EQ(RtlAppendUnicodeStringToString(&dst, &abc), STATUS_SUCCESS);
  EXPECT_EQ(buf[3], 0);  // terminated: room was left
  EXPECT_EQ(RtlAppendUnicodeToString(&dst, L"de"), STATUS_SUCCESS);
  EXPECT_EQ(Text(dst), u"abcde");
  EXPECT_EQ(RtlAppendUnicodeToString(&dst, L"fg"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Text(dst), u"abcde");
  EXPECT_EQ(RtlAppendUnicodeToString(&dst, L"f"), STATUS_SUCCESS);  // exact fit, no NUL
  EXPECT_EQ(Text(dst), u"abcdef");
  EXPECT_EQ(buf[6], L'#');
  EXPECT_EQ(RtlAppendUnicodeStringToString(&dst, &abc), STATUS_BUFFER_TOO_SMALL);
  // Nothing to append succeeds even though the destination is full, and so does the empty string
  // with a null buffer below.
  EXPECT_EQ(RtlAppendUnicodeToString(&dst, nullptr), STATUS_SUCCESS);
  UNICODE_STRING empty{0, 0, nullptr};
  EXPECT_EQ(RtlAppendUnicodeStringToString(&dst, &empty), STATUS_SUCCESS);
  // Lengths near the 16-bit limit do not wrap into a false fit.
  std::vector<WCHAR> big(0x7FFF, L'x');
  // Two more characters would make 0xFFFC + 4 = 0x10000, which is 0 in 16 bits, so the sum has to
  // be taken in a wider type. One more ends exactly at 0xFFFE, without a NUL.
  UNICODE_STRING huge{0xFFFC, 0xFFFE, big.data()};
  EXPECT_EQ(RtlAppendUnicodeToString(&huge, L"ab"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(RtlAppendUnicodeToString(&huge, L"a"), STATUS_SUCCESS);
  EXPECT_EQ(huge.Length, 0xFFFE);
}

TEST(RtlString, CompareEqualPrefix) {
  std::u16string a = u"Scenario_1", b = u"scenario_1", c = u"Scenario_10", d = u"\u00e9t\u00e9",
                 e = u"\u00c9T\u00c9";
  UNICODE_STRING sa = Over(a), sb = Over(b), sc = Over(c), sd = Over(d), se = Over(e);
  EXPECT_TRUE(RtlEqualUnicodeString(&sa, &sb, TRUE));
  EXPECT_FALSE(RtlEqualUnicodeString(&sa, &sb, FALSE));
  EXPECT_TRUE(RtlEqualUnicodeString(&sd, &se, TRUE));
  // A shared beginning is not equality: the second name has one character more, which also makes
  // it the greater one in the comparisons below.
  EXPECT_FALSE(RtlEqualUnicodeString(&sa, &sc, TRUE));
  EXPECT_EQ(RtlCompareUnicodeString(&sa, &sb, TRUE), 0);
  EXPECT_LT(RtlCompareUnicodeString(&sa, &sb, FALSE), 0);  // 'S' < 's'
  EXPECT_LT(RtlCompareUnicodeString(&sa, &sc, TRUE), 0);
  EXPECT_GT(RtlCompareUnicodeString(&sc, &sa, TRUE), 0);
  // The first argument is the prefix and the second the text searched. Swapped, the longer string
  // cannot be a prefix of the shorter.
  EXPECT_TRUE(RtlPrefixUnicodeString(&sb, &sc, TRUE));
  EXPECT_FALSE(RtlPrefixUnicodeString(&sb, &sc, FALSE));
  EXPECT_FALSE(RtlPrefixUnicodeString(&sc, &sa, TRUE));
  std::u16string inst = u"INST_", id = u"inst_0003";
  UNICODE_STRING si = Over(inst), sid = Over(id);
  EXPECT_TRUE(RtlPrefixUnicodeString(&si, &sid, TRUE));
}

TEST(RtlString, CaseMappingTable) {
  // The pairs cover places where one fixed offset fails. U+00FF maps out of its block to U+0178,
  // and in Latin Extended-A the lower-case letter is odd in some runs (U+0101) and even in others
  // (U+013A).
  struct Case {
    char16_t lower, upper;
  } pairs[] = {{u'a', u'A'},           {u'z', u'Z'},           {u'\u00e0', u'\u00c0'},
               {u'\u00fe', u'\u00de'}, {u'\u00ff', u'\u0178'}, {u'\u0101', u'\u0100'},
               {u'\u013a', u'\u0139'}, {u'\u0148', u'\u0147'}, {u'\u014b', u'\u014a'},
               {u'\u017e', u'\u017d'}, {u'\u017a', u'\u0179'}};
  for (const auto& p : pairs) {
    EXPECT_EQ(RtlUpcaseUnicodeChar(p.lower), p.upper) << int(p.lower);
    EXPECT_EQ(RtlDowncaseUnicodeChar(p.upper), p.lower) << int(p.upper);
    EXPECT_EQ(RtlUpcaseUnicodeChar(p.upper), p.upper);
    EXPECT_EQ(RtlDowncaseUnicodeChar(p.lower), p.lower);
  }
  // These map to themselves both ways. U+00D7 and U+00F7 lie 0x20 apart amid the accented letters,
  // so a plain range rule would wrongly pair them.
  for (char16_t same : {u'0', u'_', u'\\', u'\u00f7', u'\u00d7', u'\u00df', u'\u0131', u'\u0138',
                        u'\u0149', u'\u4e2d'}) {
    EXPECT_EQ(RtlUpcaseUnicodeChar(same), same) << int(same);
    EXPECT_EQ(RtlDowncaseUnicodeChar(same), same) << int(same);
  }
}

TEST(RtlString, IntegerToStringTable) {
  struct Case {
    // Base 0 means decimal. The largest value has ten digits, 20 bytes, and needs 22 with its NUL.
    ULONG value, base;
    USHORT max;
    NTSTATUS status;
    std::u16string text;
  } cases[] = {
      {0, 10, 20, STATUS_SUCCESS, u"0"},
      {1234, 0, 20, STATUS_SUCCESS, u"1234"},
      {4294967295u, 10, 22, STATUS_SUCCESS, u"4294967295"},
      {4294967295u, 10, 21, STATUS_BUFFER_OVERFLOW, u""},  // digits fit, the NUL does not
      {4294967295u, 10, 20, STATUS_BUFFER_OVERFLOW, u""},
      {255, 16, 20, STATUS_SUCCESS, u"FF"},
      {8, 8, 20, STATUS_SUCCESS, u"10"},
      {5, 2, 20, STATUS_SUCCESS, u"101"},
      {5, 3, 20, STATUS_INVALID_PARAMETER, u""},
      {5, 36, 20, STATUS_INVALID_PARAMETER, u""},
  };
  for (const auto& c : cases) {
    WCHAR buf[16];
    for (auto& w : buf) w = L'#';
    UNICODE_STRING s{0, c.max, buf};
    EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), c.status) << c.value;
    // Length starts at 0, so the empty text expected on failure shows that no partial digits are
    // counted.
    EXPECT_EQ(Text(s), c.text) << c.value;
    EXPECT_EQ(buf[c.max / 2], L'#') << "wrote past MaximumLength";
  }
}

TEST(RtlString, StringToIntegerTable) {
  // Parsing stops at the first character that is no digit of the base and keeps what it has: "129"
  // in base 8 gives 1 * 8 + 2 = 10. Base 0 picks the base from a prefix, or decimal without one.
  struct Case {
    std::u16string text;
    ULONG base;
    NTSTATUS status;
    ULONG value;
  } cases[] = {
      {u"123", 10, STATUS_SUCCESS, 123},
      {u"-345", 10, STATUS_SUCCESS, static_cast<ULONG>(-345)},
      {u"xyz", 10, STATUS_SUCCESS, 0},
      {u"+678abc", 10, STATUS_SUCCESS, 678},
      {u"+678abc", 16, STATUS_SUCCESS, 0x678abc},
      {u"  \t 42", 0, STATUS_SUCCESS, 42},
      {u"0x1F", 0, STATUS_SUCCESS, 0x1f},
      {u"0X1f", 0, STATUS_SUCCESS, 0x1f},
      {u"0o17", 0, STATUS_SUCCESS, 15},
      {u"0b101", 0, STATUS_SUCCESS, 5},
      {u"0x1F", 16, STATUS_SUCCESS, 0},  // a given base reads no prefix
      {u"0x", 0, STATUS_SUCCESS, 0},
      {u"4294967295", 10, STATUS_SUCCESS, 4294967295u},
      {u"4294967296", 10, STATUS_SUCCESS, 0},  // wraps, as Windows does
      {u"129", 8, STATUS_SUCCESS, 10},
      {u"12", 2, STATUS_SUCCESS, 1},
      {u"-", 10, STATUS_SUCCESS, 0},
      {u"", 10, STATUS_INVALID_PARAMETER, 77},
      {u"12", 7, STATUS_INVALID_PARAMETER, 77},
  };
  // The case is copied because Over needs a modifiable string.
  for (auto c : cases) {
    UNICODE_STRING s = Over(c.text);
    // 77 is a marker: the rejected cases expect it back, so a failed call must leave the output
    // alone.
    ULONG value = 77;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status) << c.text.size();
    EXPECT_EQ(value, c.value);
  }
}

TEST(RtlMemory, CompareAndMacros) {
  const char a[] = "abcdef", b[] = "abcxef";
  // The result is the number of leading bytes that match, not an ordering: the arrays differ at
  // index 3.
  EXPECT_EQ(RtlCompareMemory(a, b, 6), 3u);
  EXPECT_EQ(RtlCompareMemory(a, a, 6), 6u);
  EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
  EXPECT_TRUE(RtlEqualMemory(a, b, 3));
  EXPECT_FALSE(RtlEqualMemory(a, b, 4));
  char buf[8] = "xxxxxxx";
  // The length comes before the fill byte, the reverse of memset.
  RtlFillMemory(buf, 3, 'y');
  RtlZeroMemory(buf + 3, 2);
  EXPECT_EQ(std::string(buf, 7), std::string("yyy\0\0xx", 7));
  // Source and destination overlap by two bytes, which the move must allow for.
  RtlMoveMemory(buf + 1, buf, 3);
  EXPECT_EQ(std::string(buf, 4), "yyyy");
  RtlCopyMemory(buf, "abc", 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(RtlGuid, ParseAndCompare) {
  static const GUID kGuid = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
  std::u16string text = u"{4D36E978-e325-11CE-BFC1-08002BE10318}";
  UNICODE_STRING s = Over(text);
  GUID g{};
  ASSERT_EQ(RtlGUIDFromString(&s, &g), STATUS_SUCCESS);
  EXPECT_TRUE(IsEqualGUID(g, kGuid));
  EXPECT_TRUE(InlineIsEqualGUID(g, kGuid));
  // Flipping one bit of the last byte proves that the comparison reaches the end of the structure.
  g.Data4[7] ^= 1;
  EXPECT_FALSE(IsEqualGUID(g, kGuid));
  // In turn: no braces, a non-hex digit, a missing hyphen with the length kept at 38, a trailing
  // character, and nothing.
  for (std::u16string bad : {u"4D36E978-E325-11CE-BFC1-08002BE10318",
                             u"{4D36E978-E325-11CE-BFC1-08002BE1031G}",
                             u"{4D36E978E325-11CE-BFC1-08002BE103189}",
                             u"{4D36E978-E325-11CE-BFC1-08002BE10318}x", u""}) {
    UNICODE_STRING b = Over(bad);
    // Starting from a known value shows that a rejected text leaves the output unwritten.
    GUID untouched = kGuid;
    EXPECT_EQ(RtlGUIDFromString(&b, &untouched), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(IsEqualGUID(untouched, kGuid));
  }
}

}  // namespace
