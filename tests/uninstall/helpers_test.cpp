// The shared helpers: the GUID parser, the string-value reader, the subkey lister and the lists.
#include "tests/uninstall/fixture.h"

#include <cstring>

namespace uninstall_test {
namespace {

// Feeds the uninstaller's small helpers fixed inputs and compares both the return code and what
// was left in the output. Table-driven cases pair an input with its expected result, while the
// registry tests seed the simulated registry, open a key through Win32 and pass the handle on. The
// string reader and the subkey lister take over that handle and close it, and the fixture's
// teardown fails the test if one stays open. The list test runs without the fixture and makes its
// own system for the heap.
struct GuidCase {
  const char* text;
  bool parses;
};

// Streaming a null char pointer is undefined behaviour, and one case has a null text, so a
// placeholder is printed for it.
void PrintTo(const GuidCase& c, std::ostream* os) { *os << '"' << (c.text ? c.text : "(null)") << '"'; }

class GuidTest : public ::testing::TestWithParam<GuidCase> {};

// GUID_ZE88_PRODUCT.
constexpr GUID kProduct = {0x8FFEBA01, 0x7224, 0x4166, {0xBD, 0x3B, 0xFB, 0xB3, 0x87, 0xD7, 0xED, 0xA5}};

TEST_P(GuidTest, ParsesOnlyABracedGuid) {
  // The filler differs from the product GUID in every field, so a parser that stored the first
  // fields before meeting a bad last digit would fail the comparison with the copy.
  GUID guid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  const GUID before = guid;
  int result = ZOLVIR_ParseGuidString(GetParam().text, &guid);
  EXPECT_EQ(result, GetParam().parses ? 1 : 0);
  if (GetParam().parses)
    EXPECT_EQ(std::memcmp(&guid, &kProduct, sizeof(GUID)), 0);
  else
    EXPECT_EQ(std::memcmp(&guid, &before, sizeof(GUID)), 0) << "left as it was";
}

// Both letter cases are accepted. Several rejects keep the right length of 38 characters, so a
// length check alone would pass them: a dash moved by one place, a dash replaced by a digit, a
// letter g at either end, a space among the digits, and round brackets.
INSTANTIATE_TEST_SUITE_P(
    Texts, GuidTest,
    ::testing::Values(GuidCase{"{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}", true},
                      GuidCase{"{8ffeba01-7224-4166-bd3b-fbb387d7eda5}", true},
                      GuidCase{"{8FfEbA01-7224-4166-bD3B-FBB387D7EDa5}", true},
                      GuidCase{"8FFEBA01-7224-4166-BD3B-FBB387D7EDA5", false},
                      GuidCase{"{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5", false},
                      GuidCase{"{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}}", false},
                      GuidCase{"{8FFEBA0-17224-4166-BD3B-FBB387D7EDA5}", false},
                      GuidCase{"{8FFEBA01-7224-4166-BD3BFFBB387D7EDA5}", false},
                      GuidCase{"{gFFEBA01-7224-4166-BD3B-FBB387D7EDA5}", false},
                      GuidCase{"{8FFEBA01-7224-4166-BD3B-FBB387D7EDAg}", false},
                      GuidCase{"{8FFEBA01-7224-4166-BD3B-FBB387D7ED A}", false},
                      GuidCase{"(8FFEBA01-7224-4166-BD3B-FBB387D7EDA5)", false},
                      GuidCase{"", false}, GuidCase{nullptr, false}));

TEST(GuidParser, NullOutputFails) {
  EXPECT_EQ(ZOLVIR_ParseGuidString("{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}", nullptr), 0);
}

TEST(HexDigit, EveryCharacter) {
  // 16 stands for "not a hex digit", one above the largest digit value. Where char is signed,
  // codes from 128 up arrive as negative numbers and must still give 16.
  for (int c = 0; c < 256; ++c) {
    int expected = 16;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(ZOLVIR_HexDigitValue((char)c), expected) << c;
  }
}

// String reads through the helper, which closes the key it is given in every case.
struct StringCase {
  const char* name;
  ULONG type;
  std::vector<uint8_t> data;  // UTF-16 bytes as stored
  // Size in bytes told to the helper, with room for the terminator included.
  DWORD buffer;
  int result;
  const char* text;
};

void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

// Copies the code units as they lie in memory and adds no terminator. A case that wants one passes
// an explicit count: u"abc\0" with 4 gives 8 bytes, plain u"abc" gives 6.
std::vector<uint8_t> Utf16(const std::u16string& s) {
  return std::vector<uint8_t>((const uint8_t*)s.data(), (const uint8_t*)(s.data() + s.size()));
}

// UninstallTest is already a gtest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class QueryStringTest : public UninstallTest, public ::testing::WithParamInterface<StringCase> {};

TEST_P(QueryStringTest, ReadsOrEmpties) {
  const StringCase& c = GetParam();
  const char* path = "SOFTWARE\\Test";
  sys().registry().Seed(Hklm(path), u"V", c.type, c.data);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key), ERROR_SUCCESS);
  // Filled with 'x' so that an expected empty text must have been written by the helper.
  std::vector<char> buffer(c.buffer + 1, 'x');
  EXPECT_EQ(ZOLVIR_QueryStringValue("V", buffer.data(), c.buffer, key), c.result);
  EXPECT_STREQ(buffer.data(), c.text);
  // The key was closed: the fixture finds no open handle.
}

// The reader takes the last stored character for the terminator, so "abc" stored without one comes
// back as "ab". Of a multi-string the comparison sees the text up to the first null, "one". With a
// 4-byte buffer, "abc" and its terminator fit exactly, while "abcd" needs 5 and gives 0 and an
// empty text, not a shortened one.
INSTANTIATE_TEST_SUITE_P(
    Values, QueryStringTest,
    ::testing::Values(
        StringCase{"sz", REG_SZ, Utf16(std::u16string(u"abc\0", 4)), 64, 1, "abc"},
        StringCase{"sz_without_terminator", REG_SZ, Utf16(u"abc"), 64, 1, "ab"},
        StringCase{"sz_empty_size", REG_SZ, {}, 64, 1, ""},
        StringCase{"expand_sz", REG_EXPAND_SZ, Utf16(std::u16string(u"%windir%\0", 9)), 64, 1,
                   "%windir%"},
        StringCase{"multi_sz", REG_MULTI_SZ, Utf16(std::u16string(u"one\0two\0\0", 9)), 64, 1,
                   "one"},
        StringCase{"dword", REG_DWORD, {1, 0, 0, 0}, 64, 0, ""},
        StringCase{"binary", REG_BINARY, Utf16(std::u16string(u"abc\0", 4)), 64, 0, ""},
        StringCase{"exactly_fits", REG_SZ, Utf16(std::u16string(u"abc\0", 4)), 4, 1, "abc"},
        StringCase{"too_long", REG_SZ, Utf16(std::u16string(u"abcd\0", 5)), 4, 0, ""}));

TEST_F(UninstallTest, QueryOfAMissingValueEmptiesAndClosesTheKey) {
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  char buffer[16] = "junk";
  EXPECT_EQ(ZOLVIR_QueryStringValue("Missing", buffer, sizeof(buffer), key), 0);
  EXPECT_STREQ(buffer, "");
}

TEST_F(UninstallTest, SubkeysAreListedNewestFirstAndTheKeyClosed) {
  // Fixing the enumeration order makes the expected list certain: the names are met as first,
  // second, third and come out reversed.
  sys().registry().set_subkey_order(sim::SubkeyOrder::kCreation);
  for (const char* name : {"first", "second", "third"})
    sys().registry().CreatePath(Hklm(std::string("SOFTWARE\\List\\") + name));
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\List", 0, KEY_READ, &key), ERROR_SUCCESS);
  ZOLVIR_STRING_NODE* names = nullptr;
  EXPECT_EQ(ZOLVIR_EnumSubkeyNames(&names, key), 1);
  std::vector<std::string> listed;
  for (ZOLVIR_STRING_NODE* n = names; n; n = n->Next) listed.push_back(n->Text);
  EXPECT_EQ(listed, (std::vector<std::string>{"third", "second", "first"}));
  ZOLVIR_FreeStringList(&names);
  EXPECT_EQ(names, nullptr);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\List\\first", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  // A key without subkeys gives 0 and an empty list. The lister closes the handle here too, so the
  // test does not.
  EXPECT_EQ(ZOLVIR_EnumSubkeyNames(&names, key), 0);
  EXPECT_EQ(names, nullptr);
}

TEST_F(UninstallTest, KeyExistsAndSetStringValue) {
  EXPECT_EQ(ZOLVIR_KeyExists(kRunOnceKey), 1);
  EXPECT_EQ(ZOLVIR_KeyExists("SOFTWARE\\Nowhere"), 0);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  EXPECT_EQ(ZOLVIR_SetStringValue(key, "Name", "text"), 1);
  // Unlike the reader and the lister, the setter leaves the key open for its caller to close.
  RegCloseKey(key);
  auto value = sys().registry().Get(Hklm(kRunOnceKey), u"Name");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, (ULONG)REG_SZ);
  EXPECT_EQ(value->data, Utf16(std::u16string(u"text\0", 5))) << "stored with its terminator";
}

TEST(Lists, LongTextsAreCutAt1023AndNodesZeroFilled) {
  // Declared first so that it outlives the nodes allocated from its heap.
  sim::win32::System system;  // the process heap the nodes come from
  ZOLVIR_STRING_NODE* list = nullptr;
  std::string longText(5000, 'a');
  ZOLVIR_PushString(&list, longText.c_str());
  ZOLVIR_PushString(&list, "0000");
  // New nodes go to the front, so the short text is the head and the long one is next.
  EXPECT_STREQ(list->Text, "0000");
  for (size_t i = 4; i < sizeof(list->Text); ++i) ASSERT_EQ(list->Text[i], '\0');
  EXPECT_EQ(std::strlen(list->Next->Text), 1023u);
  ZOLVIR_VALUE_NODE* values = nullptr;
  ZOLVIR_PushValue(&values, std::string(20000, 'k').c_str(), std::string(2000, 'v').c_str());
  EXPECT_EQ(std::strlen(values->KeyPath), 10239u);
  EXPECT_EQ(std::strlen(values->ValueName), 1023u);
  ZOLVIR_UNINSTALL_CONTEXT context = {};
  // The context takes over both lists; after the free below, the local pointers must not be used.
  context.FileList = list;
  context.ValueList = values;
  ZOLVIR_PushString(&context.KeyList, "k");
  ZOLVIR_PushString(&context.DriverKeysNt, "d");
  ZOLVIR_FreeUninstallLists(&context);
  EXPECT_EQ(context.FileList, nullptr);
  EXPECT_EQ(context.ValueList, nullptr);
  EXPECT_EQ(context.KeyList, nullptr);
  EXPECT_EQ(context.DriverKeysNt, nullptr);
  EXPECT_EQ(system.heap().BlocksOf(&system.CurrentProcess()), 0u);
}

// Key trees go depth first; a path without a backslash is never deleted.
TEST_F(UninstallTest, KeyTreesAreDeletedDepthFirst) {
  sys().registry().CreatePath(Hklm("SOFTWARE\\Tree\\a\\b\\c"));
  sys().registry().CreatePath(Hklm("SOFTWARE\\Tree\\d"));
  // A value in a middle key must not stop the deletion.
  sys().registry().SeedDword(Hklm("SOFTWARE\\Tree\\a\\b"), u"v", 1);
  EXPECT_EQ(ZOLVIR_DeleteKeyTree("SOFTWARE\\Tree"), 1);
  EXPECT_FALSE(KeyExists("SOFTWARE\\Tree"));
  EXPECT_TRUE(KeyExists("SOFTWARE"));
  EXPECT_EQ(ZOLVIR_DeleteKeyTree("SOFTWARE"), 0);
  EXPECT_TRUE(KeyExists("SOFTWARE"));
  EXPECT_EQ(ZOLVIR_DeleteKeyTree("SOFTWARE\\Missing"), 0);
}

// With DELETE refused on "inner", "kept" and "Tree" still have a subkey and stay as well. The
// sibling "gone" is removed all the same, and the result is 0.
TEST_F(UninstallTest, DeniedSubkeyLeavesTheRestOfTheTree) {
  sys().registry().CreatePath(Hklm("SOFTWARE\\Tree\\kept\\inner"));
  sys().registry().CreatePath(Hklm("SOFTWARE\\Tree\\gone"));
  sys().registry().SetAccessRule(Hklm("SOFTWARE\\Tree\\kept\\inner"), sim::RegCaller::kUser,
                                 DELETE);
  EXPECT_EQ(ZOLVIR_DeleteKeyTree("SOFTWARE\\Tree"), 0);
  EXPECT_TRUE(KeyExists("SOFTWARE\\Tree\\kept\\inner"));
  EXPECT_FALSE(KeyExists("SOFTWARE\\Tree\\gone"));
}

}  // namespace
}  // namespace uninstall_test
