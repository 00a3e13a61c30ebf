// RtlQueryRegistryValues in the forms drivers use, and the other Rtl registry helpers.
#include <gtest/gtest.h>
#include <wdm.h>

#include <string>
#include <vector>

#include "tests/registry/registry_fixture.h"

namespace {

using sim::RegCaller;

const std::u16string kMediaCenter =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center";

std::u16string Text(const UNICODE_STRING& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.Buffer), s.Length / 2);
}

// One direct entry and the terminator.
struct DirectTable {
  // Both rows start zeroed. The second stays so, and its null routine and name end the table.
  RTL_QUERY_REGISTRY_TABLE rows[2] = {};
  // The row keeps the name and target as bare pointers, so both must outlive the query.
  DirectTable(const wchar_t* name, void* target, ULONG flags = 0) {
    rows[0].Flags = RTL_QUERY_REGISTRY_DIRECT | flags;
    rows[0].Name = const_cast<PWSTR>(name);
    rows[0].EntryContext = target;
    // REG_NONE means that there is no default: a missing value then leaves the target as it was.
    rows[0].DefaultType = REG_NONE;
  }
};

class RtlRegistryTest : public RegistryMachineTest {};

TEST_F(RtlRegistryTest, DirectStringIntoACallerBuffer) {
  // The bus driver's probe: a 30-byte buffer takes up to 14 characters and their NUL.
  struct Case {
    // Against 30 bytes, 14 characters and the NUL take exactly 30, while 15 take 32. The
    // 5000-character case is far beyond the limit, and the empty one leaves the key without the
    // value, which still succeeds because the entry does not require it.
    std::u16string ident;  // empty: no value at all
    NTSTATUS status;
  } cases[] = {
      {u"", STATUS_SUCCESS},
      {u"14characters!!", STATUS_SUCCESS},
      {u"15 characters!!", STATUS_BUFFER_TOO_SMALL},
      {std::u16string(5000, u'x'), STATUS_BUFFER_TOO_SMALL},
  };
  for (const auto& c : cases) {
    // The tree is removed before each case so that the "Ident" of the case before can't answer for
    // this one.
    reg().DeleteTree(kMediaCenter);
    reg().CreatePath(kMediaCenter);
    if (!c.ident.empty()) reg().SeedString(kMediaCenter, u"Ident", c.ident);
    // The first 15 characters are the 30 bytes the string admits to; the 8 after them are a guard
    // zone that is checked at the end of each case.
    WCHAR buffer[15 + 8];
    for (auto& w : buffer) w = L'#';
    UNICODE_STRING text{0, 30, buffer};
    DirectTable table(L"Ident", &text, RTL_QUERY_REGISTRY_NOEXPAND);
    std::u16string path = kMediaCenter;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, reinterpret_cast<PCWSTR>(path.c_str()),
                                     table.rows, nullptr, nullptr),
              c.status)
        << c.ident.size();
    // With no value there is no text to compare, so that case checks the status and the guard zone
    // alone.
    if (c.status == STATUS_SUCCESS && !c.ident.empty()) {
      EXPECT_EQ(Text(text), c.ident);
    }
    for (int i = 15; i < 23; ++i) EXPECT_EQ(buffer[i], L'#') << "written past MaximumLength";
  }
  // A missing key fails the probe.
  reg().DeleteTree(kMediaCenter);
  WCHAR buffer[15];
  UNICODE_STRING text{0, 30, buffer};
  DirectTable table(L"Ident", &text, RTL_QUERY_REGISTRY_NOEXPAND);
  std::u16string path = kMediaCenter;
  // The same entry that passes with a missing value fails with a missing key: being optional
  // covers the value and not the path to it.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, reinterpret_cast<PCWSTR>(path.c_str()),
                                   table.rows, nullptr, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RtlRegistryTest, DirectStringAllocatedWhenNoBuffer) {
  std::u16string key = std::u16string(sim::kRegistryServices) + u"\\ze88mdm";
  reg().SeedString(key, u"DisplayName", u"Modem");
  // A null Buffer asks the routine to allocate the string. The caller then owns it and has to free
  // it.
  UNICODE_STRING text{0, 0, nullptr};
  DirectTable table(L"DisplayName", &text);
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"ze88mdm", table.rows, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(Text(text), u"Modem");
  // Five characters and the NUL, at two bytes each.
  EXPECT_EQ(text.MaximumLength, 12);
  EXPECT_EQ(text.Buffer[5], 0);
  RtlFreeUnicodeString(&text);
  EXPECT_EQ(text.Buffer, nullptr);
}

TEST_F(RtlRegistryTest, DirectNumbersAndTheSizedBufferForm) {
  std::u16string key = std::u16string(sim::kRegistryControl) + u"\\Ze";
  reg().SeedDword(key, u"Dword", 0x11223344);
  reg().Seed(key, u"Short", REG_BINARY, {0xAA});
  reg().Seed(key, u"Long", REG_BINARY, {1, 2, 3, 4, 5, 6});
  ULONG dword = 0;
  DirectTable t1(L"Dword", &dword);
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, L"Ze", t1.rows, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(dword, 0x11223344u);
  // Filled beforehand so that bytes left unwritten show. The value's one byte lands on the lowest
  // address, which is the low byte of a little-endian number.
  ULONG small = 0x55555555;
  DirectTable t2(L"Short", &small);
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, L"Ze", t2.rows, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(small, 0x555555AAu);  // only the value's one byte is written
  // More than 4 bytes, for an entry that declares the type: the target states its size;
  // negative means data only.
  struct {
    LONG size;
    UCHAR rest[12];
  } sized;
  memset(&sized, 0xEE, sizeof sized);
  // Room for 8 bytes of bare data. The six bytes are written from the start of the target, so they
  // overwrite this size field too, and it has to be set again before another query.
  sized.size = -8;
  DirectTable t3(L"Long", &sized, RTL_QUERY_REGISTRY_TYPECHECK);
  // The shift puts the expected type in the upper bits of DefaultType. The lower bits still name
  // the default's type, here none.
  t3.rows[0].DefaultType = REG_BINARY << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, L"Ze", t3.rows, nullptr, nullptr),
            STATUS_SUCCESS);
  const UCHAR* bytes = reinterpret_cast<const UCHAR*>(&sized);
  EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + 6), (std::vector<UCHAR>{1, 2, 3, 4, 5, 6}));
  // The first byte after the data keeps its fill although the target offered 8: the room left over
  // is not cleared.
  EXPECT_EQ(bytes[6], 0xEE);
  memset(&sized, 0xEE, sizeof sized);
  // A positive size asks for a header of data length and type, 8 bytes together, before the data:
  // 8 + 6 = 14 of the 16 are used, and byte 14 keeps its fill.
  sized.size = 16;
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, L"Ze", t3.rows, nullptr, nullptr),
            STATUS_SUCCESS);
  ULONG header[2];
  memcpy(header, &sized, 8);
  EXPECT_EQ(header[0], 6u);
  EXPECT_EQ(header[1], static_cast<ULONG>(REG_BINARY));
  EXPECT_EQ(bytes[8], 1);
  EXPECT_EQ(bytes[14], 0xEE);
  // Too small in either form, and a plain ULONG holding 0 as its "size": refused, not overrun.
  for (LONG size : {-5, 13, 0}) {
    memset(&sized, 0xEE, sizeof sized);
    sized.size = size;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, L"Ze", t3.rows, nullptr, nullptr),
              STATUS_BUFFER_TOO_SMALL)
        << size;
    // Byte 4 is the first one after the size field, so its fill shows that no part of the data was
    // copied.
    EXPECT_EQ(bytes[4], 0xEE);
  }
}

TEST_F(RtlRegistryTest, BinaryValueNeverLandsOnAStringTarget) {
  // The probe's shape (a counted string, no type check) meeting a binary "Ident": the string's
  // lengths must not be taken for a buffer size.
  reg().CreatePath(kMediaCenter);
  // All of the sizes are above 4 bytes, the range in which a direct entry that declares its type
  // would read the target's first LONG as a buffer size.
  for (size_t size : {5u, 64u, 4096u}) {
    reg().Seed(kMediaCenter, u"Ident", REG_BINARY, std::vector<uint8_t>(size, 0x41));
    struct {
      UNICODE_STRING text;
      UCHAR after[32];
    } target;
    memset(&target, 0xEE, sizeof target);
    WCHAR buffer[15];
    // Read as a LONG, a Length of 0 and a MaximumLength of 30 give 30 * 65536 = 1966080, so even
    // the 4096-byte value would seem to fit. That is why the type mismatch must be found before
    // any copying.
    target.text = {0, 30, buffer};
    DirectTable table(L"Ident", &target.text, RTL_QUERY_REGISTRY_NOEXPAND);
    std::u16string path = kMediaCenter;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, reinterpret_cast<PCWSTR>(path.c_str()),
                                     table.rows, nullptr, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(target.text.Length, 0);
    EXPECT_EQ(target.text.MaximumLength, 30);
    EXPECT_EQ(target.text.Buffer, buffer);
    // These bytes lie right behind the string's descriptor, where the two longer values would land
    // if they were copied over it.
    for (UCHAR b : target.after) ASSERT_EQ(b, 0xEE);
  }
}

TEST_F(RtlRegistryTest, AStringNeverLandsOnANumberTarget) {
  // A ULONG with a REG_DWORD default meeting a REG_SZ value: the ULONG must not be taken for a
  // UNICODE_STRING.
  std::u16string key = std::u16string(sim::kRegistryControl) + u"\\Ze";
  reg().SeedString(key, u"Number", u"123");
  struct {
    ULONG value;
    // A UNICODE_STRING is larger than the ULONG, so anything written as one would reach into these
    // bytes.
    UCHAR after[16];
  } target;
  memset(&target, 0xEE, sizeof target);
  ULONG fallback = 4;
  DirectTable table(L"Number", &target.value);
  // No type check flag is set here. The type of the default alone tells that the target is a
  // number, and the value that was found has to agree with it. The default itself is not used,
  // since the value exists.
  table.rows[0].DefaultType = REG_DWORD;
  table.rows[0].DefaultData = &fallback;
  table.rows[0].DefaultLength = sizeof fallback;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, L"Ze", table.rows, nullptr, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  for (UCHAR b : target.after) ASSERT_EQ(b, 0xEE);
  // And the reverse: a small number where the default says string.
  reg().SeedDword(key, u"Text", 0x41414141);
  WCHAR buffer[8];
  // Copied over this descriptor, the four bytes of the number would set both Length and
  // MaximumLength to 0x4141, so the two lengths are compared after the refusal.
  UNICODE_STRING text{0, sizeof buffer, buffer};
  DirectTable strings(L"Text", &text);
  strings.rows[0].DefaultType = REG_SZ;
  strings.rows[0].DefaultData = const_cast<wchar_t*>(L"d");
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, L"Ze", strings.rows, nullptr, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(text.Length, 0);
  EXPECT_EQ(text.MaximumLength, sizeof buffer);
}

TEST_F(RtlRegistryTest, TypeCheckRefusesAnotherType) {
  std::u16string key = std::u16string(sim::kRegistryControl) + u"\\Ze";
  reg().SeedString(key, u"Number", u"123");
  ULONG value = 7;
  DirectTable table(L"Number", &value, RTL_QUERY_REGISTRY_TYPECHECK);
  // The upper bits demand a REG_DWORD and the lower ones say that there is no default. The stored
  // value is a string, so the call fails and the target keeps its 7.
  table.rows[0].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, L"Ze", table.rows, nullptr, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(value, 7u);
}

TEST_F(RtlRegistryTest, RequiredAndDefaults) {
  std::u16string key = std::u16string(sim::kRegistryControl) + u"\\Ze";
  // The key exists but holds no values, so each query below turns on how a missing value is
  // treated.
  reg().CreatePath(key);
  ULONG value = 0;
  ULONG fallback = 5000;
  DirectTable table(L"SSIdleDetectionInterval", &value);
  table.rows[0].DefaultType = REG_DWORD;
  table.rows[0].DefaultData = &fallback;
  // The length is given for the number; the string default further down leaves it at 0.
  table.rows[0].DefaultLength = sizeof fallback;
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, L"Ze", table.rows, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(value, 5000u);
  // A string default with no length is measured to its NUL.
  UNICODE_STRING text{0, 0, nullptr};
  DirectTable strings(L"Name", &text);
  // With a null Buffer the default is copied into an allocated string, just as a stored value
  // would be, and must be freed in the same way.
  strings.rows[0].DefaultType = REG_SZ;
  strings.rows[0].DefaultData = const_cast<wchar_t*>(L"dflt");
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, L"Ze", strings.rows, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(Text(text), u"dflt");
  RtlFreeUnicodeString(&text);
  // No default: the target is left alone.
  value = 9;
  // The type alone switches the default off: its data pointer and length are still set from
  // before, yet the 9 stays.
  table.rows[0].DefaultType = REG_NONE;
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, L"Ze", table.rows, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(value, 9u);
  // The same missing value now fails the call, because the entry asks for it.
  table.rows[0].Flags |= RTL_QUERY_REGISTRY_REQUIRED;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, L"Ze", table.rows, nullptr, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

// One call of the routine, copied in full so that the tests can look at it after the query has
// returned.
struct Seen {
  std::u16string name;
  ULONG type;
  std::vector<uint8_t> data;
};

// The query's context is the list to append to, and the entry's context, when there is one, points
// to the status to answer with. The call is recorded before the status is returned, so a call that
// stops the walk still counts.
NTSTATUS NTAPI Collect(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context,
                       PVOID entry_context) {
  auto* seen = static_cast<std::vector<Seen>*>(context);
  Seen s;
  // A null name or null data leaves the field empty and the call is still recorded.
  if (name != nullptr) s.name = reinterpret_cast<char16_t*>(name);
  s.type = type;
  if (data != nullptr) s.data.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
  seen->push_back(std::move(s));
  return entry_context != nullptr ? *static_cast<NTSTATUS*>(entry_context) : STATUS_SUCCESS;
}

TEST_F(RtlRegistryTest, CallbackFormsAndSubkeys) {
  std::u16string key = std::u16string(sim::kRegistryServices) + u"\\ze88bus";
  reg().SeedDword(key, u"Start", 3);
  reg().SeedString(key, u"Path", u"%SystemRoot%\\x", REG_EXPAND_SZ);
  reg().SeedMultiString(key, u"Ids", {u"USB\\VID_1", u"USB\\Class_02"});
  reg().SeedDword(key + u"\\Parameters", u"Inner", 8);

  std::vector<Seen> seen;
  // Three entries and a zeroed one to end the table. Their order matters, because a subkey entry
  // changes the key that the entries after it look in.
  RTL_QUERY_REGISTRY_TABLE table[4] = {};
  table[0].QueryRoutine = Collect;  // no name: every value of the key
  table[1].QueryRoutine = Collect;
  // The entry moves the walk to the subkey and, having a routine but no value name, also reports
  // each value found there.
  table[1].Flags = RTL_QUERY_REGISTRY_SUBKEY;
  table[1].Name = const_cast<PWSTR>(L"Parameters");
  table[2].QueryRoutine = Collect;
  table[2].Name = const_cast<PWSTR>(L"Inner");
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"ze88bus", table, &seen, nullptr),
            STATUS_SUCCESS);
  // Start and Path give one call each and Ids one for each of its two strings. Inner then comes
  // twice: once from the subkey entry, which lists every value, and once from the entry that names
  // it.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].name, u"Start");
  EXPECT_EQ(seen[1].type, static_cast<ULONG>(REG_SZ));  // expanded (no environment here)
  EXPECT_EQ(seen[2].name, u"Ids");
  EXPECT_EQ(seen[2].type, static_cast<ULONG>(REG_SZ));  // a multi-string, string by string
  EXPECT_EQ(seen[2].data.size(), 20u);  // "USB\\VID_1" and its NUL
  // "USB\\Class_02" has 12 characters, so 13 with its NUL, at two bytes each.
  EXPECT_EQ(seen[3].data.size(), 26u);
  EXPECT_EQ(seen[4].name, u"Inner");                     // the subkey's values ...
  EXPECT_EQ(seen[5].name, u"Inner");                     // ... then the named one there
  // NOEXPAND keeps the stored types and bytes.
  seen.clear();
  RTL_QUERY_REGISTRY_TABLE raw[2] = {};
  raw[0].QueryRoutine = Collect;
  // The multi-string now arrives whole in a single call, so the three values take places 0 to 2.
  raw[0].Flags = RTL_QUERY_REGISTRY_NOEXPAND;
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"ze88bus", raw, &seen, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(seen[1].type, static_cast<ULONG>(REG_EXPAND_SZ));
  EXPECT_EQ(seen[2].type, static_cast<ULONG>(REG_MULTI_SZ));
  // A routine's failure ends the walk with its status.
  seen.clear();
  // The table still lists every value of the key, and the routine now fails on the first of them,
  // which is why one call is recorded and not three.
  NTSTATUS stop = STATUS_INSUFFICIENT_RESOURCES;
  raw[0].EntryContext = &stop;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"ze88bus", raw, &seen, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(seen.size(), 1u);
  // A missing subkey fails the call.
  table[1].Name = const_cast<PWSTR>(L"Nowhere");
  seen.clear();
  // The entry that lists the key's own values comes earlier in the table, but what it reported
  // does not save the call.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"ze88bus", table, &seen, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RtlRegistryTest, HandleRelativeAndDelete) {
  std::u16string key = std::u16string(sim::kRegistryControl) + u"\\Ze";
  reg().SeedDword(key, u"OverrideDefaultPortSettings", 1);
  // The handle belongs to the test throughout: the Rtl calls below work through it without closing
  // it, so it is still good for the ZwClose at the end.
  HANDLE handle = OpenAbsolute(key, KEY_ALL_ACCESS);
  ULONG value = 0;
  // The flag makes the query remove the value after it has been read, so one call both delivers
  // the number and clears it from the key.
  DirectTable table(L"OverrideDefaultPortSettings", &value, RTL_QUERY_REGISTRY_DELETE);
  // With RTL_REGISTRY_HANDLE the path argument carries the handle itself, hence the cast to a
  // string pointer.
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(handle), table.rows,
                                   nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(value, 1u);
  EXPECT_FALSE(reg().Get(key, u"OverrideDefaultPortSettings"));
  reg().SeedDword(key, u"SavedInstanceNumber", 4);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(handle),
                                   L"SavedInstanceNumber"),
            STATUS_SUCCESS);
  // The second delete finds nothing, which shows that the first one took effect and that a missing
  // value is reported and not passed over.
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(handle),
                                   L"SavedInstanceNumber"),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(RtlRegistryTest, WriteCreatesOnlyTheLastKey) {
  // Backslashes are allowed in a value's name; they separate keys only in a path.
  std::u16string name = u"\\Device\\ze88mdm000";
  WCHAR com[] = L"COM5";
  // The size of the array includes the NUL, which is stored with the text. The value is read back
  // through a differently cased path, since key names ignore case.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SerialComm",
                                  reinterpret_cast<PCWSTR>(name.c_str()), REG_SZ, com, sizeof com),
            STATUS_SUCCESS);
  EXPECT_EQ(reg().GetString(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", name), u"COM5");
  ULONG v = 1;
  // The path lacks two keys, A and B, and a write makes up for the last one at most.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE,
                                  L"\\Registry\\Machine\\SOFTWARE\\A\\B", L"v", REG_DWORD, &v, 4),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // The failed write must not have left A behind on its way to B.
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(L"\\Registry\\Machine\\SOFTWARE\\A")),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // Unlike a write, this call creates the missing parent too, after which the same write succeeds.
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(L"\\Registry\\Machine\\SOFTWARE\\A\\B")),
            STATUS_SUCCESS);
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(L"\\Registry\\Machine\\SOFTWARE\\A\\B")),
            STATUS_SUCCESS);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE,
                                  L"\\Registry\\Machine\\SOFTWARE\\A\\B", L"v", REG_DWORD, &v, 4),
            STATUS_SUCCESS);
  // RTL_REGISTRY_MAXIMUM marks the end of the range and is not itself a place to write to.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_MAXIMUM, L"x", L"v", REG_DWORD, &v, 4),
            STATUS_INVALID_PARAMETER);
  // An access rule or an injected fault reaches the Rtl callers too.
  reg().SetAccessRule(u"\\Registry\\Machine\\SOFTWARE\\A\\B", RegCaller::kKernel, KEY_SET_VALUE);
  // The very write that succeeded above is now refused because of the access rule, and the Rtl
  // routine hands that status on unchanged.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE,
                                  L"\\Registry\\Machine\\SOFTWARE\\A\\B", L"v", REG_DWORD, &v, 4),
            STATUS_ACCESS_DENIED);
}

}  // namespace
