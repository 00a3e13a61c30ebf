// The run-time routines that allocate their result.
#include <gtest/gtest.h>
#include <wdm.h>

#include "tests/registry/registry_fixture.h"

namespace {

// Length counts bytes, hence the division by two. The NUL is not relied on, so this also reads
// strings that have none.
std::u16string Text(const UNICODE_STRING& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.Buffer), s.Length / 2);
}

class RtlAllocTest : public RegistryMachineTest {};

TEST_F(RtlAllocTest, CreateAndFree) {
  UNICODE_STRING s;
  ASSERT_TRUE(RtlCreateUnicodeString(&s, L"\\DosDevices\\COM5"));
  EXPECT_EQ(Text(s), u"\\DosDevices\\COM5");
  // Room for the NUL is counted in MaximumLength but not in Length, which is why the character at
  // Length / 2 can be read next.
  EXPECT_EQ(s.MaximumLength, s.Length + 2);
  EXPECT_EQ(s.Buffer[s.Length / 2], 0);
  RtlFreeUnicodeString(&s);
  // The free clears the descriptor, and that is what makes the second free below harmless.
  EXPECT_EQ(s.Buffer, nullptr);
  EXPECT_EQ(s.Length, 0);
  RtlFreeUnicodeString(&s);  // freeing an empty string is harmless
}

TEST_F(RtlAllocTest, AnsiAndUnicodeConversions) {
  ANSI_STRING a;
  RtlInitAnsiString(&a, "Caf\xe9");
  UNICODE_STRING u;
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(Text(u), u"Caf\u00e9");
  // Four characters and the NUL, at two bytes each. The accented letter is one byte in the ANSI
  // string and one character here.
  EXPECT_EQ(u.MaximumLength, 10);
  ANSI_STRING back;
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &u, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(back.Buffer, back.Length), "Caf\xe9");
  EXPECT_EQ(back.Buffer[back.Length], 0);
  RtlFreeAnsiString(&back);
  RtlFreeUnicodeString(&u);
  // Into caller buffers: the NUL must fit for the ANSI to Unicode direction ...
  WCHAR wide[4];
  // Eight bytes hold four characters, NUL included: "abcd" would need 10 and is refused, while
  // "abc" fits exactly.
  UNICODE_STRING w{0, 8, wide};
  RtlInitAnsiString(&a, "abcd");
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&w, &a, FALSE), STATUS_BUFFER_OVERFLOW);
  RtlInitAnsiString(&a, "abc");
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&w, &a, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(Text(w), u"abc");
  // ... and the other way what fits is converted, then a NUL, with an overflow answer.
  char narrow[4] = {'#', '#', '#', '#'};
  // The stated capacity is one less than the array, so the fourth '#' acts as a guard byte. Of
  // five characters two fit, and the third byte takes the NUL.
  ANSI_STRING n{0, 3, narrow};
  UNICODE_STRING src;
  RtlInitUnicodeString(&src, L"wxyz\u4e2d");
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&n, &src, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::string(narrow, 3), std::string("wx\0", 3));
  EXPECT_EQ(narrow[3], '#');
  char wider[8];
  ANSI_STRING n2{0, 8, wider};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&n2, &src, FALSE), STATUS_SUCCESS);
  // The last character has no counterpart in the ANSI code page and becomes '?', without making
  // the call fail.
  EXPECT_EQ(std::string(wider), "wxyz?");
}

TEST_F(RtlAllocTest, Upcase) {
  UNICODE_STRING src;
  RtlInitUnicodeString(&src, L"inst_\u00e9a");
  UNICODE_STRING up;
  ASSERT_EQ(RtlUpcaseUnicodeString(&up, &src, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(Text(up), u"INST_\u00c9A");
  RtlFreeUnicodeString(&up);
  WCHAR small[3];
  // The source has seven characters, 14 bytes, against a room of 6.
  UNICODE_STRING dst{0, 6, small};
  EXPECT_EQ(RtlUpcaseUnicodeString(&dst, &src, FALSE), STATUS_BUFFER_OVERFLOW);
  WCHAR own[] = L"abc";
  // Source and destination are the same string, so each character has to be read before its place
  // is overwritten.
  UNICODE_STRING in_place{6, 8, own};
  ASSERT_EQ(RtlUpcaseUnicodeString(&in_place, &in_place, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(Text(in_place), u"ABC");
}

TEST_F(RtlAllocTest, GuidRoundTrip) {
  static const GUID kGuid = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
  UNICODE_STRING s;
  ASSERT_EQ(RtlStringFromGUID(kGuid, &s), STATUS_SUCCESS);
  EXPECT_EQ(Text(s), u"{86E0D1E0-8089-11D0-9CE4-08003E301F73}");
  // 38 characters, braces and hyphens included, make 76 bytes, and the NUL adds 2.
  EXPECT_EQ(s.MaximumLength, 78);
  GUID parsed{};
  ASSERT_EQ(RtlGUIDFromString(&s, &parsed), STATUS_SUCCESS);
  EXPECT_TRUE(IsEqualGUID(parsed, kGuid));
  RtlFreeUnicodeString(&s);
}

TEST_F(RtlAllocTest, PoolRefusalIsAnsweredNotIgnored) {
  static const GUID kGuid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  UNICODE_STRING s{0, 0, nullptr};
  // The refusal is armed again before each call that is to meet it, since every one of these calls
  // makes its own allocation.
  pool().FailNth(1);
  EXPECT_FALSE(RtlCreateUnicodeString(&s, L"x"));
  pool().FailNth(1);
  EXPECT_EQ(RtlStringFromGUID(kGuid, &s), STATUS_NO_MEMORY);
  ANSI_STRING a;
  RtlInitAnsiString(&a, "abc");
  pool().FailNth(1);
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&s, &a, TRUE), STATUS_NO_MEMORY);
  reg().SeedString(std::u16string(sim::kRegistryServices) + u"\\ze88mdm", u"DisplayName", u"M");
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[0].Name = const_cast<PWSTR>(L"DisplayName");
  // The null Buffer asks the query to allocate the string, which gives the refusal something to
  // hit. This path answers STATUS_INSUFFICIENT_RESOURCES, unlike the string routines above.
  table[0].EntryContext = &s;
  pool().FailNth(1);
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"ze88mdm", table, nullptr, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(s.Buffer, nullptr);
}

TEST_F(RtlAllocTest, AStringNeverFreedIsAPoolLeak) {
  UNICODE_STRING s;
  ASSERT_TRUE(RtlCreateUnicodeString(&s, L"forgotten"));
  // The leak is looked for once the machine has finished; until then the string could still have
  // been freed.
  machine().Finish();
  EXPECT_TRUE(TakeViolation(sim::rule::kPoolLeak));
}

}  // namespace
