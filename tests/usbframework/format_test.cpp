// The framework's formatter: each conversion as a table row, the layout rules, nesting, the
// end-of-format rules, and the counted-string sink's growth and cut-off.
#include <string>
#include <vector>

#include "tests/support/sim_test.h"
#include "usbframework/zolvusb.h"

namespace {

// Every string a test formats into belongs to this fixture. TearDown frees the strings before the
// base class's TearDown, because their buffers come from the simulated pool.
class FormatTest : public SimTest {
 protected:
  void TearDown() override {
    for (auto& s : strings_) ZOLVUSB_FreeCountedString(&s);
    SimTest::TearDown();
  }
  // The reference points into a vector, so another call can move the elements and leave it
  // dangling. Finish with one string before asking for the next, as the table loop does.
  UNICODE_STRING& NewString() {
    strings_.push_back(UNICODE_STRING{0, 0, nullptr});
    return strings_.back();
  }
  std::vector<UNICODE_STRING> strings_;
};

// Length counts bytes, hence the division by 2. The copy goes by Length and not by the terminator,
// so a wrong Length shows up as wrong text.
std::u16string Text(const UNICODE_STRING& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.Buffer), s.Length / 2);
}

ULONG64 P(const void* p) { return reinterpret_cast<ULONG_PTR>(p); }

// One ULONG64 slot for each value the format consumes: a `*` width or precision takes a slot of
// its own, and %b, %lb and %B take a pointer followed by a count.
struct Row {
  const char16_t* format;
  std::vector<ULONG64> args;
  std::u16string expected;
};

// Text that is deliberately not 2-byte aligned, for %S and %B.
struct Unaligned {
  char pad = 'x';
  // The letters a, b and z as little-endian 16-bit characters, ended by a 16-bit zero. %S and %B
  // print them in upper case.
  char bytes[8] = {'a', 0, 'b', 0, 'z', 0, 0, 0};
} __attribute__((packed));

TEST_F(FormatTest, ConversionsAsTheTableSays) {
  static const Unaligned pairs;
  const char narrow[] = "hello";
  const WCHAR wide[] = L"abcdef";
  // Arguments of the nested format. %: takes two slots, a format and a pointer to that format's
  // own slots, so "%d-%d" with {1, 2} prints 1-2.
  const ULONG64 inner[] = {1, 2};
  // Some rows differ from C's printf. A negative `*` width gives no padding at all (-5 with 42
  // prints "42|"), a null string prints {NULL} and is still cut by the precision, %c and %lc keep
  // the low byte (0x141 prints A), floating-point conversions print a fixed text and unknown
  // conversions are copied as written.
  const std::vector<Row> rows = {
      {u"%04x", {0x1A}, u"001a"},
      {u"%#x", {0}, u"0x0"},
      {u"%.0u", {0}, u""},
      {u"%-5d|", {(ULONG64)(LONG64)-3}, u"-3   |"},
      {u"%ls_%03u", {P(L"ab"), 7}, u"ab_007"},
      {u"%lb", {P(wide), 3}, u"abc"},
      {u"%.2lb", {P(wide), 3}, u"ab"},
      {u"%b", {P(narrow), 2}, u"he"},
      {u"%ls", {0}, u"{NULL}"},
      {u"%s", {0}, u"{NULL}"},
      {u"%.3s", {0}, u"{NU"},
      {u"%s", {P(narrow)}, u"hello"},
      {u"%.2s", {P(narrow)}, u"he"},
      {u"%5s|%-5s|", {P("ab"), P("cd")}, u"   ab|cd   |"},
      {u"%+d % d %d", {5, 5, 0x80000000u}, u"+5  5 -2147483648"},
      {u"%05d", {(ULONG64)(LONG64)-42}, u"-0042"},
      {u"%-05d|", {42}, u"42   |"},
      {u"%.4d", {7}, u"0007"},
      {u"%u", {0xFFFFFFFFu}, u"4294967295"},
      {u"%X %#X", {0xabc, 0xab}, u"ABC 0XAB"},
      {u"%#o %o", {8, 8}, u"010 10"},
      {u"%p", {0x123456789abcdef0ull}, u"123456789abcdef0"},
      {u"%#p", {0xABCull}, u"0Xabc"},
      {u"%c%lc", {0x141, 0x142}, u"AB"},
      {u"%C%C", {'q', '7'}, u"Q7"},
      {u"%S", {P(pairs.bytes)}, u"ABZ"},
      {u"%.2S", {P(pairs.bytes)}, u"AB"},
      {u"%B", {P(pairs.bytes), 2}, u"AB"},
      {u"%*d|", {5, 42}, u"   42|"},
      {u"%*d|", {(ULONG64)(LONG64)-5, 42}, u"42|"},
      {u"%.*s", {2, P(narrow)}, u"he"},
      {u"%e %f %g|%E %G", {}, u"no floats yet no floats yet no floats yet|NO FLOATS YET NO FLOATS YET"},
      {u"100%%", {}, u"100%"},
      {u"%q%Q", {}, u"%q%Q"},
      {u"<%:>", {P(u"%d-%d"), P(inner)}, u"<1-2>"},
      {u"abc%", {}, u"abc"},
      {u"%010x", {0xbeef}, u"000000beef"},
      {u"%#06x", {0xf}, u"0x000f"},
  };
  for (const Row& row : rows) {
    UNICODE_STRING& s = NewString();
    NTSTATUS status = ZOLVUSB_FormatCountedStringArgs(&s, TRUE, reinterpret_cast<PCWSTR>(row.format), row.args.data());
    EXPECT_EQ(status, STATUS_SUCCESS) << "format " << std::string(row.format, row.format + std::char_traits<char16_t>::length(row.format));
    EXPECT_EQ(Text(s), row.expected) << "format " << std::string(row.format, row.format + std::char_traits<char16_t>::length(row.format));
    // A row that prints nothing, such as %.0u, may leave the string without a buffer, so the
    // terminator is checked only where there is one.
    if (s.Buffer != nullptr) {
      EXPECT_EQ(s.Buffer[s.Length / 2], 0) << "not terminated";
    }
  }
}

TEST_F(FormatTest, FormatEndingInsideAConversionFails) {
  // The formats stop after a width, a size prefix, a flag and a `*` precision. A lone % at the end
  // is different: the table above expects it to be dropped with success.
  for (const char16_t* format : {u"%5", u"%l", u"x%-", u"%.*"}) {
    UNICODE_STRING& s = NewString();
    const ULONG64 args[] = {1, 2};
    EXPECT_EQ(ZOLVUSB_FormatCountedStringArgs(&s, TRUE, reinterpret_cast<PCWSTR>(format), args), STATUS_UNSUCCESSFUL);
  }
}

TEST_F(FormatTest, VariadicFormPacksOneSlotPerArgument) {
  UNICODE_STRING& s = NewString();
  // The pointer, the unsigned value and the negative int each fill one slot. The literal dash
  // followed by -1 gives the double dash.
  EXPECT_EQ(ZOLVUSB_FormatCountedString(&s, TRUE, L"%ls\\%04X-%d", L"USB", 0x1a2bu, -1), STATUS_SUCCESS);
  EXPECT_EQ(Text(s), u"USB\\1A2B--1");
}

TEST_F(FormatTest, GrowableStringGrowsByAtLeast256Characters) {
  UNICODE_STRING& s = NewString();
  ASSERT_EQ(ZOLVUSB_FormatCountedString(&s, TRUE, L"%s", "0123456789"), STATUS_SUCCESS);
  EXPECT_EQ(s.Length, 20);
  // Ten characters are needed and 256 are added as spare: 266 characters, or 532 bytes.
  EXPECT_EQ(s.MaximumLength, (10 + 256) * 2);
  // Formatting appends to the text already there: 10 + 300 = 310 characters no longer fit in 266,
  // which forces a second growth.
  ASSERT_EQ(ZOLVUSB_FormatCountedString(&s, TRUE, L"%300d", 1), STATUS_SUCCESS);
  EXPECT_EQ(s.Length, 310 * 2);
  EXPECT_GE(s.MaximumLength / 2, 266 + 256);
  EXPECT_EQ(s.Buffer[310], 0);
}

TEST_F(FormatTest, GrowthStopsAt32766Characters) {
  UNICODE_STRING& s = NewString();
  EXPECT_EQ(ZOLVUSB_FormatCountedString(&s, TRUE, L"%40000d", 5), STATUS_UNSUCCESSFUL);
  // MaximumLength is a 16-bit byte count, and 32766 characters make 65532 bytes, which still fits.
  EXPECT_EQ(s.MaximumLength, 32766 * 2);
  EXPECT_LE(s.Length, 32765 * 2);  // one character always stays free for the NUL
  EXPECT_EQ(s.Buffer[s.Length / 2], 0);
}

TEST_F(FormatTest, FixedStringIsCutAndStillTerminated) {
  WCHAR buffer[8];
  // Sixteen bytes hold eight characters. One is kept for the NUL, so seven of the ten letters fit,
  // and FALSE forbids growing.
  UNICODE_STRING s{0, sizeof(buffer), buffer};
  EXPECT_EQ(ZOLVUSB_FormatCountedString(&s, FALSE, L"%s", "abcdefghij"), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Text(s), u"abcdefg");
  EXPECT_EQ(buffer[7], 0);
  UNICODE_STRING t{0, sizeof(buffer), buffer};
  EXPECT_EQ(ZOLVUSB_FormatCountedString(&t, FALSE, L"%s", "abc"), STATUS_SUCCESS);
  EXPECT_EQ(Text(t), u"abc");
}

TEST_F(FormatTest, PoolFailureWhileGrowingFails) {
  UNICODE_STRING& s = NewString();
  // The next pool allocation fails. The string must stay empty and usable, since the same one is
  // formatted again below.
  pool().FailNth(1);
  EXPECT_EQ(ZOLVUSB_FormatCountedString(&s, TRUE, L"%s", "abc"), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s.Buffer, nullptr);
  EXPECT_EQ(ZOLVUSB_FormatCountedString(&s, TRUE, L"%s", "abc"), STATUS_SUCCESS);
  EXPECT_EQ(Text(s), u"abc");
}

TEST_F(FormatTest, NullStringIsRefused) {
  EXPECT_EQ(ZOLVUSB_FormatCountedString(nullptr, TRUE, L"x"), STATUS_INVALID_PARAMETER);
}

// A sink that takes at most `limit` characters per call.
struct ShortSink {
  ULONG limit;
  std::u16string taken;
};
// Returns how many characters it took; a result below count is how the formatter learns that the
// sink fell short.
LONG TakeSome(PVOID context, PCWSTR chars, ULONG count) {
  auto* sink = static_cast<ShortSink*>(context);
  ULONG n = count < sink->limit ? count : sink->limit;
  sink->taken.append(reinterpret_cast<const char16_t*>(chars), n);
  return (LONG)n;
}

TEST_F(FormatTest, ShortSinkEndsABodyButFailsLiteralTextAndFills) {
  // The sink takes "abc" of the six-letter body, then "!" in a call of its own. The total is still
  // 6 + 1 = 7.
  ShortSink sink{3, {}};
  const ULONG64 args[] = {P(L"abcdef")};
  // A body that is cut ends, formatting goes on, and the total counts what was formatted.
  EXPECT_EQ(ZOLVUSB_FormatCore(TakeSome, &sink, L"%ls!", args), 7);
  EXPECT_EQ(sink.taken, u"abc!");
  ShortSink literal{3, {}};
  EXPECT_EQ(ZOLVUSB_FormatCore(TakeSome, &literal, L"abcdef", nullptr), -1);
  ShortSink fill{3, {}};
  const ULONG64 width[] = {1};
  // Width 5 with one digit needs four fill characters, one more than the sink accepts in a call.
  EXPECT_EQ(ZOLVUSB_FormatCore(TakeSome, &fill, L"%5d", width), -1);
}

TEST_F(FormatTest, FillGoesOutInChunksOf16) {
  ShortSink sink{16, {}};
  // Forty characters go out as 16, 16 and 8, so a limit of 16 is just enough, while a limit of 15
  // already fails on the first chunk.
  EXPECT_EQ(ZOLVUSB_FormatFill(TakeSome, &sink, 40, L'*'), 40);
  EXPECT_EQ(sink.taken, std::u16string(40, u'*'));
  ShortSink narrow{15, {}};
  EXPECT_EQ(ZOLVUSB_FormatFill(TakeSome, &narrow, 40, L'*'), -1);
}

}  // namespace
