// The ANSI registry functions programs use, over the store the kernel shares: the behaviours the
// uninstaller relies on, pinned.
#include "tests/uninstall/fixture.h"

#include <cstring>

namespace uninstall_test {
namespace {

class Win32RegistryTest : public UninstallTest {
 protected:
  // Opens a key under HKEY_LOCAL_MACHINE. A failure is reported with its path but does not stop
  // the test, which then goes on with the null handle. The caller closes the key.
  HKEY Open(const char* path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, &key), ERROR_SUCCESS) << path;
    return key;
  }
};

TEST_F(Win32RegistryTest, KernelWrittenStringsReadBackInAnsiWithTheirSizes) {
  sys().registry().SeedString(Hklm("SOFTWARE\\T"), u"Sz", u"C:\\Path");
  sys().registry().SeedMultiString(Hklm("SOFTWARE\\T"), u"Multi", {u"a", u"bc"});
  HKEY key = Open("SOFTWARE\\T", KEY_READ);
  DWORD type = 0, size = 0;
  // With no buffer the call only reports type and size. The value was stored as Sz, so the lookup
  // by sz also shows that names ignore case.
  EXPECT_EQ(RegQueryValueExA(key, "sz", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, (DWORD)REG_SZ);
  // The text has 7 characters, and with its terminator that makes 8 ANSI bytes, although the store
  // holds two bytes for each character.
  EXPECT_EQ(size, 8u) << "the terminator counts";
  char buffer[16];
  // One byte too few: the call fails but still reports the 8 bytes it needs.
  size = 7;
  EXPECT_EQ(RegQueryValueExA(key, "Sz", nullptr, &type, (LPBYTE)buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  size = sizeof(buffer);
  EXPECT_EQ(RegQueryValueExA(key, "Sz", nullptr, &type, (LPBYTE)buffer, &size), ERROR_SUCCESS);
  EXPECT_STREQ(buffer, "C:\\Path");
  size = sizeof(buffer);
  EXPECT_EQ(RegQueryValueExA(key, "Multi", nullptr, &type, (LPBYTE)buffer, &size), ERROR_SUCCESS);
  // Two bytes for "a", three for "bc" and one for the empty string that ends the list. The data
  // holds zeros inside, so it is compared with memcmp and not as a string.
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::memcmp(buffer, "a\0bc\0\0", 6), 0);
  EXPECT_EQ(RegQueryValueExA(key, "None", nullptr, &type, (LPBYTE)buffer, &size),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(Win32RegistryTest, AnsiWritesAreStoredAsUtf16ByteForByte) {
  HKEY key = Open(kRunOnceKey);
  // The length leaves out the terminator, and none is added: the store receives exactly the two
  // characters, as four bytes.
  EXPECT_EQ(RegSetValueExA(key, "NoNul", 0, REG_SZ, (const BYTE*)"ab", 2), ERROR_SUCCESS);
  // Binary data is not text, so it is stored without conversion and three bytes stay three.
  EXPECT_EQ(RegSetValueExA(key, "Bytes", 0, REG_BINARY, (const BYTE*)"\x01\x02\x03", 3),
            ERROR_SUCCESS);
  const char sjis[] = "\x83h\x83\x89";  // code page 932 bytes survive the round trip
  EXPECT_EQ(RegSetValueExA(key, "Sjis", 0, REG_SZ, (const BYTE*)sjis, sizeof(sjis)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(sys().registry().Get(Hklm(kRunOnceKey), u"NoNul")->data,
            (std::vector<uint8_t>{'a', 0, 'b', 0}));
  EXPECT_EQ(sys().registry().Get(Hklm(kRunOnceKey), u"Bytes")->data,
            (std::vector<uint8_t>{1, 2, 3}));
  key = Open(kRunOnceKey, KEY_READ);
  char buffer[16] = {};
  DWORD size = sizeof(buffer);
  EXPECT_EQ(RegQueryValueExA(key, "Sjis", nullptr, nullptr, (LPBYTE)buffer, &size), ERROR_SUCCESS);
  // Four bytes and the terminator come back as five, so the conversion to UTF-16 and back lost
  // nothing.
  EXPECT_EQ(size, sizeof(sjis));
  EXPECT_STREQ(buffer, sjis);
  RegCloseKey(key);
}

TEST_F(Win32RegistryTest, CreateMakesEveryMissingKeyAndTellsWhich) {
  HKEY key;
  DWORD disposition = 0;
  // One call creates A, B and C; none of them existed before.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\B\\C", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, (DWORD)REG_CREATED_NEW_KEY);
  RegCloseKey(key);
  EXPECT_TRUE(KeyExists("SOFTWARE\\A\\B\\C"));
  // The same path in lower case finds the existing key, and the disposition says so.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\a\\b\\c", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, (DWORD)REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);
}

TEST_F(Win32RegistryTest, EnumerationAndDeletionFollowNtRules) {
  sys().registry().CreatePath(Hklm("SOFTWARE\\E\\child\\grandchild"));
  sys().registry().CreatePath(Hklm("SOFTWARE\\E\\long_name_of_a_subkey"));
  HKEY key = Open("SOFTWARE\\E");
  // Eight characters hold "child" with its terminator but not the longer name, so the same buffer
  // shows a success and a failure.
  char name[8];
  DWORD length = sizeof(name);
  EXPECT_EQ(RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "child");
  // On return the length leaves out the terminator, while on entry it is the room in the buffer.
  // That is why it is set again before each call.
  EXPECT_EQ(length, 5u);
  length = sizeof(name);
  EXPECT_EQ(RegEnumKeyExA(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  length = sizeof(name);
  // Only two subkeys exist, so index 2 is past the end; this code is what stops an enumeration
  // loop.
  EXPECT_EQ(RegEnumKeyExA(key, 2, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegDeleteKeyA(key, "child"), ERROR_ACCESS_DENIED) << "it has a subkey";
  // A path below the open key works too. With the grandchild gone, child has no subkey left and
  // can be deleted.
  EXPECT_EQ(RegDeleteKeyA(key, "child\\grandchild"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(key, "child"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(key, "child"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  // The handle is dead after the first close, and a second one is reported, not ignored.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(Win32RegistryTest, DeniedKeysAnswerAccessDenied) {
  sys().registry().CreatePath(Hklm("SOFTWARE\\Locked"));
  // The rule withholds one right from user callers. KEY_ALL_ACCESS includes that right, so the
  // whole open is refused; KEY_READ does not, so it succeeds.
  sys().registry().SetAccessRule(Hklm("SOFTWARE\\Locked"), sim::RegCaller::kUser, KEY_SET_VALUE);
  HKEY key;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked", 0, KEY_ALL_ACCESS, &key),
            ERROR_ACCESS_DENIED);
  // The variable starts without a value, so the null shows that a failed open writes it.
  EXPECT_EQ(key, nullptr);
  key = Open("SOFTWARE\\Locked", KEY_READ);
  RegCloseKey(key);
}

TEST_F(Win32RegistryTest, KeySecurityRoundTripsItsAccessList) {
  sys().registry().CreatePath(Hklm("SOFTWARE\\Sec"));
  // READ_CONTROL is needed to read the descriptor and WRITE_DAC to replace its access list.
  HKEY key = Open("SOFTWARE\\Sec", READ_CONTROL | WRITE_DAC);
  // A key never given a descriptor has none with a DACL.
  BYTE small[8];
  DWORD size = sizeof(small);
  EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, small, &size),
            ERROR_INSUFFICIENT_BUFFER);
  // 20 bytes are the fixed part of a self-relative descriptor: two single bytes, a two-byte
  // control field and four four-byte offsets.
  EXPECT_EQ(size, 20u);
  // Interactive users, full access.
  SID_IDENTIFIER_AUTHORITY nt = {SECURITY_NT_AUTHORITY};
  PSID interactive = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &interactive));
  // Room for exactly one entry: 8 bytes for the list's header, 4 for the entry's header, 4 for the
  // access mask, and the SID. This SID takes 12 bytes, so the list is 28 bytes long and a second
  // entry cannot fit.
  std::vector<BYTE> acl_bytes(GetLengthSid(interactive) + 16);
  PACL acl = (PACL)acl_bytes.data();
  ASSERT_TRUE(InitializeAcl(acl, (DWORD)acl_bytes.size(), ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_ALL_ACCESS, interactive));
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, interactive)) << "no room left";
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  // This descriptor is in absolute form: it points at the list in acl_bytes. What is read back
  // below is self-relative, one block with offsets in place of pointers.
  EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
  // The first call only measures, the second fills a buffer of that size.
  size = 0;
  EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size),
            ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> saved(size);
  EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, saved.data(), &size),
            ERROR_SUCCESS);
  // 20 bytes of header and 28 of list make 48. No owner or group is included, so the list follows
  // the header directly at offset 20.
  EXPECT_EQ(size, 20u + acl_bytes.size());
  EXPECT_EQ(std::memcmp(saved.data() + 20, acl_bytes.data(), acl_bytes.size()), 0);
  // The saved self-relative form restores byte for byte.
  EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, saved.data()), ERROR_SUCCESS);
  EXPECT_EQ(sys().registry().FindKey(Hklm("SOFTWARE\\Sec"))->security,
            std::vector<uint8_t>(saved.begin(), saved.end()));
  FreeSid(interactive);
  RegCloseKey(key);
}

TEST_F(Win32RegistryTest, PredefinedKeysNeedNoClosing) {
  // Closing a predefined key succeeds and leaves it usable, as the open through the same handle
  // shows.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  HKEY key;
  // A null path opens the given key itself, so the enumeration lists the subkeys of
  // HKEY_LOCAL_MACHINE.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &key), ERROR_SUCCESS);
  char name[64];
  DWORD length = sizeof(name);
  EXPECT_EQ(RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace
}  // namespace uninstall_test
