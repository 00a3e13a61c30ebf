// The kernel's registry routines as drivers call them: Zw key routines on handles, handle
// counting and the leak report, access-denied and injected-fault paths.
#include <gtest/gtest.h>
#include <wdm.h>

#include <algorithm>
#include <vector>

#include "platform/kernel/sim/registry.h"
#include "platform/kernel/sim/verifier.h"
#include "tests/registry/registry_fixture.h"

namespace {

using sim::RegCaller;

// Pins down the status codes, sizes, name order and write times that the simulated registry gives
// through the Zw routines. Tests usually prepare keys and values through reg(), act through a
// handle, then read the outcome back through the same handle or through reg(). Handles share one
// table, so tests close what they open, and the counting checks compare against a count taken
// beforehand. Where a test breaks a rule on purpose, it collects the recorded violation with
// TakeViolation or verifier().Take(). The key below is the common target for the value,
// enumeration, naming and write-time tests.
constexpr std::u16string_view kDriverKey =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0001";

TEST_F(RegistryMachineTest, CreateOpenCloseAndCounting) {
  size_t before = handles().open_count();
  // The name is built once and reused by both creates and the open, so the differing dispositions
  // come from the state of the registry alone.
  UnicodeText path(std::u16string(sim::kRegistryServices) + u"\\ze88mdm");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, path.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE created = nullptr;
  ULONG disposition = 0;
  ASSERT_EQ(ZwCreateKey(&created, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
  // Creating an existing key opens it instead, and the caller tells the two apart only by the
  // disposition. The second handle differs from the first, so each needs its own close.
  HANDLE again = nullptr;
  ASSERT_EQ(ZwCreateKey(&again, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
  EXPECT_NE(created, again);
  HANDLE opened = nullptr;
  ASSERT_EQ(ZwOpenKey(&opened, KEY_READ, &oa), STATUS_SUCCESS);
  // Three successful calls on one key count as three handles: the table counts opens, not distinct
  // keys.
  EXPECT_EQ(handles().open_count(), before + 3);
  // Relative to an open key.
  UnicodeText params(u"Parameters");
  OBJECT_ATTRIBUTES rel;
  InitializeObjectAttributes(&rel, params.get(), OBJ_CASE_INSENSITIVE, created, nullptr);
  // A non-null start value proves that the failed open itself resets the output handle to null.
  HANDLE child = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(ZwOpenKey(&child, KEY_READ, &rel), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(child, nullptr);
  // A null disposition pointer is accepted when the caller does not care whether the key was new.
  ASSERT_EQ(ZwCreateKey(&child, KEY_ALL_ACCESS, &rel, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
  // The path differs in case from the names used at creation, so this also checks that lookup
  // ignores case.
  EXPECT_TRUE(reg().KeyExists(std::u16string(sim::kRegistryServices) + u"\\ZE88MDM\\parameters"));
  // The parent handle is closed before the child that was opened relative to it; the child's
  // handle stays valid on its own.
  for (HANDLE h : {created, again, opened, child}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  EXPECT_EQ(handles().open_count(), before);
  // A second close of the same handle is a driver fault.
  EXPECT_EQ(ZwClose(created), STATUS_INVALID_HANDLE);
  EXPECT_TRUE(TakeViolation(sim::rule::kBadParameter));
}

// The handle is left open on purpose. Finish must run before the violations are taken, since it is
// the end of the machine that turns an open handle into a leak report.
TEST_F(RegistryMachineTest, LeakedHandleIsReportedAtMachineEnd) {
  HANDLE key = OpenAbsolute(sim::kRegistrySoftware, KEY_READ);
  ASSERT_NE(key, nullptr);
  machine().Finish();
  auto violations = verifier().Take();
  // Exactly one report is expected, so a leak of one handle may not be reported twice or bring
  // other violations with it. The detail has to carry the key's path so that the leak can be
  // traced.
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].rule, sim::rule::kHandleLeak);
  EXPECT_NE(violations[0].detail.find("\\Registry\\Machine\\SOFTWARE"), std::string::npos);
}

TEST_F(RegistryMachineTest, QueryValueThroughAHandle) {
  // The two bytes are little-endian: 0x10 + (0x27 << 8) = 0x2710 = 10000, the number checked
  // further down.
  reg().Seed(kDriverKey, u"SSIdleDetectionInterval", REG_BINARY, {0x10, 0x27});
  reg().SeedDword(kDriverKey, u"EnableSelectiveSuspend", 1);
  HANDLE key = OpenAbsolute(kDriverKey, KEY_READ);
  ASSERT_NE(key, nullptr);
  UCHAR buffer[128];
  ULONG result = 0;
  // The query name is all lower case while the seeded one is mixed, so value lookup must ignore
  // case too.
  UnicodeText name(u"enableselectivesuspend");
  ASSERT_EQ(ZwQueryValueKey(key, name.get(), KeyValueFullInformation, buffer, sizeof buffer,
                            &result),
            STATUS_SUCCESS);
  auto* full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
  EXPECT_EQ(full->Type, static_cast<ULONG>(REG_DWORD));
  EXPECT_EQ(full->DataLength, 4u);
  ULONG value = 0;
  // In the full layout the data follows the variable-length name, so it has to be found through
  // DataOffset, which counts from the start of the structure.
  memcpy(&value, buffer + full->DataOffset, 4);
  EXPECT_EQ(value, 1u);
  UnicodeText interval(u"SSIdleDetectionInterval");
  ASSERT_EQ(ZwQueryValueKey(key, interval.get(), KeyValuePartialInformation, buffer,
                            sizeof buffer, &result),
            STATUS_SUCCESS);
  auto* partial = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  // The seeded length of two bytes is kept; binary data is not padded to a ULONG.
  EXPECT_EQ(partial->DataLength, 2u);
  EXPECT_EQ(partial->Data[0] | (partial->Data[1] << 8), 10000);
  // The same name serves twice: first while the value is absent, then after it has been seeded
  // with 200 bytes.
  UnicodeText missing(u"Configuration");
  EXPECT_EQ(ZwQueryValueKey(key, missing.get(), KeyValueFullInformation, buffer, sizeof buffer,
                            &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // A value too big for the framework's 128 bytes answers overflow with the size it needs.
  reg().Seed(kDriverKey, u"Configuration", REG_BINARY, std::vector<uint8_t>(200, 1));
  EXPECT_EQ(ZwQueryValueKey(key, missing.get(), KeyValueFullInformation, buffer, sizeof buffer,
                            &result),
            STATUS_BUFFER_OVERFLOW);
  // The needed size is the 20-byte fixed part, 13 characters of name at 2 bytes each, 2 bytes of
  // padding so that the data starts at offset 48, and the data: 248 in all. The 128-byte buffer
  // holds the fixed part and the name but not the data, which is why the answer is overflow and
  // not too small.
  EXPECT_EQ(result, 20u + 26u + 2u + 200u);
  EXPECT_EQ(ZwQueryValueKey(nullptr, missing.get(), KeyValueFullInformation, buffer,
                            sizeof buffer, &result),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(RegistryMachineTest, SetAndDeleteValues) {
  HANDLE key = CreateAbsolute(kDriverKey);
  ASSERT_NE(key, nullptr);
  UnicodeText name(u"SavedInstanceNumber");
  ULONG number = 3;
  ASSERT_EQ(ZwSetValueKey(key, name.get(), 0, REG_DWORD, &number, sizeof number), STATUS_SUCCESS);
  EXPECT_EQ(reg().GetDword(kDriverKey, u"savedinstancenumber"), 3u);
  // A string without its NUL stays without it.
  UnicodeText digits(u"GlobalMaxTcpWindowSize");
  // Four two-byte characters make 8 bytes; the length leaves out the terminator, and the registry
  // must not add one, as the stored size confirms.
  ASSERT_EQ(ZwSetValueKey(key, digits.get(), 0, REG_SZ, const_cast<wchar_t*>(L"6553"), 8),
            STATUS_SUCCESS);
  EXPECT_EQ(reg().Get(kDriverKey, u"GlobalMaxTcpWindowSize")->data.size(), 8u);
  EXPECT_EQ(ZwDeleteValueKey(key, name.get()), STATUS_SUCCESS);
  // Deleting is not idempotent: the second call finds no value and says so, while the handle stays
  // usable.
  EXPECT_EQ(ZwDeleteValueKey(key, name.get()), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(reg().Get(kDriverKey, u"SavedInstanceNumber"));
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// Stores each case and reads it back unchanged, including sizes that do not fit their type, such
// as a 7-byte string and a 2-byte DWORD. The routines treat the type as a label and do not
// validate the data against it. Huge is 3 << 20 = 3145728 bytes, so no small size limit may apply.
TEST_F(RegistryMachineTest, TypeEdgesRoundTripThroughTheRoutines) {
  HANDLE key = CreateAbsolute(kDriverKey);
  struct Case {
    const char16_t* name;
    ULONG type;
    size_t size;
  } cases[] = {
      {u"OddString", REG_SZ, 7},         {u"EmptyBinary", REG_BINARY, 0},
      {u"ShortDword", REG_DWORD, 2},     {u"Huge", REG_BINARY, 3u << 20},
      {u"Qword", REG_QWORD, 8},          {u"BigEndian", REG_DWORD_BIG_ENDIAN, 4},
      {u"Multi", REG_MULTI_SZ, 2},       {u"", REG_SZ, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sim::RegNarrow(c.name));
    std::vector<UCHAR> data(c.size);
    // The pattern runs 5, 18, 31 and so on and repeats only after 256 bytes, so shifted or
    // truncated data would show up in the comparison.
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<UCHAR>(i * 13 + 5);
    UnicodeText name(c.name);
    // An empty value is passed as a null pointer with length 0, which has to be accepted.
    ASSERT_EQ(ZwSetValueKey(key, name.get(), 0, c.type, data.empty() ? nullptr : data.data(),
                            static_cast<ULONG>(c.size)),
              STATUS_SUCCESS);
    // Ask for the size, then read exactly that much.
    ULONG needed = 0;
    // With no buffer at all not even the fixed part fits, so the status is too small rather than
    // overflow, yet the needed length is still reported.
    EXPECT_EQ(ZwQueryValueKey(key, name.get(), KeyValuePartialInformation, nullptr, 0, &needed),
              STATUS_BUFFER_TOO_SMALL);
    // The data follows three ULONGs, 12 bytes. OddString therefore needs 19 bytes and EmptyBinary
    // exactly 12.
    EXPECT_EQ(needed, 12 + c.size);
    std::vector<UCHAR> buffer(needed);
    ULONG result = 0;
    ASSERT_EQ(ZwQueryValueKey(key, name.get(), KeyValuePartialInformation, buffer.data(), needed,
                              &result),
              STATUS_SUCCESS);
    auto* partial = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    EXPECT_EQ(partial->Type, c.type);
    // A fatal check, because the comparison below reads that many bytes from the buffer.
    ASSERT_EQ(partial->DataLength, c.size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), partial->Data));
  }
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(RegistryMachineTest, EnumerationOrderAndEnd) {
  std::u16string user(sim::kRegistryUser);
  // The longer name is created first although it sorts last, so the expected list can only come
  // from sorted enumeration, not from creation order.
  reg().CreatePath(user + u"\\S-1-5-21-9-1001\\Software");
  reg().CreatePath(user + u"\\S-1-5-18");
  HANDLE key = OpenAbsolute(sim::kRegistryUser, KEY_READ);
  ASSERT_NE(key, nullptr);
  std::vector<std::u16string> names;
  UCHAR buffer[512];
  // The loop has no bound of its own; it ends on the no-more-entries status, and an unexpected
  // status leaves the test through the assertion.
  for (ULONG index = 0;; ++index) {
    ULONG result = 0;
    NTSTATUS status = ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof buffer,
                                     &result);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    ASSERT_EQ(status, STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
    // NameLength counts bytes and the name carries no terminator, so half of it is the character
    // count.
    names.emplace_back(reinterpret_cast<char16_t*>(info->Name), info->NameLength / 2);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u".DEFAULT", u"S-1-5-18",
                                                std::u16string(sim::kDefaultUserSid),
                                                u"S-1-5-21-9-1001"}));
  ULONG result = 0;
  // An index far past the end gets the same answer as the first one past it.
  EXPECT_EQ(ZwEnumerateKey(key, 99, KeyBasicInformation, buffer, sizeof buffer, &result),
            STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

  // Values, unlike subkeys, come back in the order they were first written. Seeding "B" overwrites
  // "b" in place and keeps its position and its spelling, so three seeds give two names: b, then
  // a.
  reg().SeedDword(kDriverKey, u"b", 1);
  reg().SeedDword(kDriverKey, u"a", 2);
  reg().SeedDword(kDriverKey, u"B", 3);
  key = OpenAbsolute(kDriverKey, KEY_READ);
  std::vector<std::u16string> values;
  for (ULONG index = 0;; ++index) {
    NTSTATUS status = ZwEnumerateValueKey(key, index, KeyValueBasicInformation, buffer,
                                          sizeof buffer, &result);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    ASSERT_EQ(status, STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
    values.emplace_back(reinterpret_cast<char16_t*>(info->Name), info->NameLength / 2);
  }
  EXPECT_EQ(values, (std::vector<std::u16string>{u"b", u"a"}));
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// A key with a subkey cannot be deleted, so the leaf has to go before its parent.
TEST_F(RegistryMachineTest, DeleteKeyRules) {
  std::u16string base = std::u16string(sim::kRegistrySoftware) + u"\\ZOLV";
  reg().CreatePath(base + u"\\Leaf");
  HANDLE parent = OpenAbsolute(base, KEY_ALL_ACCESS);
  HANDLE leaf = OpenAbsolute(base + u"\\Leaf", KEY_ALL_ACCESS);
  EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);
  EXPECT_EQ(ZwDeleteKey(leaf), STATUS_SUCCESS);
  UCHAR buffer[64];
  ULONG result = 0;
  UnicodeText name(u"x");
  // The leaf's handle outlives the key: operations on it answer that the key is deleted rather
  // than that the handle is invalid.
  EXPECT_EQ(ZwQueryValueKey(leaf, name.get(), KeyValuePartialInformation, buffer, sizeof buffer,
                            &result),
            STATUS_KEY_DELETED);
  EXPECT_EQ(ZwFlushKey(leaf), STATUS_KEY_DELETED);
  EXPECT_EQ(ZwClose(leaf), STATUS_SUCCESS);  // the handle still has to be closed
  EXPECT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(parent), STATUS_SUCCESS);
  EXPECT_FALSE(reg().KeyExists(base));
}

TEST_F(RegistryMachineTest, QueryKeyNameAndCounts) {
  reg().SeedDword(kDriverKey, u"Value1", 1);
  reg().CreatePath(std::u16string(kDriverKey) + u"\\Scenarios");
  HANDLE key = OpenAbsolute(kDriverKey, KEY_READ);
  UCHAR buffer[512];
  ULONG result = 0;
  ASSERT_EQ(ZwQueryKey(key, KeyNameInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
  auto* name = reinterpret_cast<PKEY_NAME_INFORMATION>(buffer);
  // The name comes back as the full path from the registry root, with its length in bytes.
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(name->Name), name->NameLength / 2),
            kDriverKey);
  ASSERT_EQ(ZwQueryKey(key, KeyFullInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
  auto* full = reinterpret_cast<PKEY_FULL_INFORMATION>(buffer);
  EXPECT_EQ(full->SubKeys, 1u);
  EXPECT_EQ(full->Values, 1u);
  // Lengths are in bytes: "Scenarios" is 9 characters, 18 bytes, and "Value1" is 6 characters, 12
  // bytes. The longest data is the 4-byte DWORD.
  EXPECT_EQ(full->MaxNameLen, 18u);
  EXPECT_EQ(full->MaxValueNameLen, 12u);
  EXPECT_EQ(full->MaxValueDataLen, 4u);
  // The fixed part takes 44 bytes, so 43 is the largest length that must still be refused, and the
  // needed size is reported along with the refusal.
  EXPECT_EQ(ZwQueryKey(key, KeyFullInformation, buffer, 43, &result), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result, 44u);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(RegistryMachineTest, AccessDeniedAndInjectedFaults) {
  std::u16string locked = std::u16string(sim::kRegistryControl) + u"\\Locked";
  // The mask names the rights to refuse. KEY_ALL_ACCESS contains KEY_SET_VALUE and is denied as a
  // whole; KEY_READ does not contain it and opens.
  reg().SetAccessRule(locked, RegCaller::kKernel, KEY_SET_VALUE);
  UnicodeText path(locked);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, path.get(), OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &oa), STATUS_ACCESS_DENIED);
  EXPECT_EQ(key, nullptr);
  ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

  // Each fault is tied to one operation on this key, so the open below succeeds although both are
  // already armed.
  reg().InjectFault(sim::RegOp::kSetValue, locked, STATUS_INSUFFICIENT_RESOURCES);
  reg().InjectFault(sim::RegOp::kClose, locked, STATUS_UNSUCCESSFUL);
  // An empty mask refuses nothing, which lifts the earlier rule.
  reg().SetAccessRule(locked, RegCaller::kKernel, 0);
  ASSERT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &oa), STATUS_SUCCESS);
  UnicodeText name(u"v");
  ULONG v = 1;
  EXPECT_EQ(ZwSetValueKey(key, name.get(), 0, REG_DWORD, &v, 4), STATUS_INSUFFICIENT_RESOURCES);
  // The same call now succeeds: an injected fault is used up by the first call it hits.
  EXPECT_EQ(ZwSetValueKey(key, name.get(), 0, REG_DWORD, &v, 4), STATUS_SUCCESS);
  size_t before = handles().open_count();
  EXPECT_EQ(ZwClose(key), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(handles().open_count(), before - 1) << "a failed close still closes";
}

TEST_F(RegistryMachineTest, BadObjectAttributes) {
  HANDLE key = nullptr;
  EXPECT_EQ(ZwOpenKey(&key, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
  // A length of 3 bytes cannot hold whole two-byte characters, so the name is refused before its
  // text matters.
  UNICODE_STRING odd{3, 4, const_cast<PWSTR>(L"\\R")};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &odd, 0, nullptr, nullptr);
  EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_OBJECT_NAME_INVALID);
  // A name without a leading backslash needs a root directory. With none the path syntax is bad;
  // with a root that is no open handle, the handle is what gets refused.
  UnicodeText relative(u"Registry\\Machine");
  InitializeObjectAttributes(&oa, relative.get(), 0, nullptr, nullptr);
  EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_OBJECT_PATH_SYNTAX_BAD);
  InitializeObjectAttributes(&oa, relative.get(), 0, reinterpret_cast<HANDLE>(0x1234), nullptr);
  EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryMachineTest, RaisedIrqlIsAFault) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // Registry routines must run at PASSIVE_LEVEL. The simulator records the violation but still
  // completes the open, so the handle has to be closed once the level is lowered.
  HANDLE key = OpenAbsolute(sim::kRegistrySoftware, KEY_READ);
  KeLowerIrql(old);
  EXPECT_TRUE(TakeViolation(sim::rule::kIrqlMismatch));
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(RegistryMachineTest, WriteTimesFollowTheVirtualClock) {
  HANDLE key = CreateAbsolute(kDriverKey);
  UCHAR buffer[128];
  ULONG result = 0;
  ASSERT_EQ(ZwQueryKey(key, KeyBasicInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
  LONGLONG first = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer)->LastWriteTime.QuadPart;
  LARGE_INTEGER delay = sim::test::Relative(sim::Seconds(5));
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  UnicodeText name(u"v");
  ULONG v = 1;
  ASSERT_EQ(ZwSetValueKey(key, name.get(), 0, REG_DWORD, &v, 4), STATUS_SUCCESS);
  ASSERT_EQ(ZwQueryKey(key, KeyBasicInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
  LONGLONG second = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer)->LastWriteTime.QuadPart;
  // Write times count 100 ns units, 10,000,000 to a second. The difference can be compared exactly
  // because only the delay moves the virtual clock; the calls themselves take no time on it.
  EXPECT_EQ(second - first, 5 * 10'000'000ll);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

}  // namespace
