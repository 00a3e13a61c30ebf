// The registry store on its own (no machine): paths, names, order, deletion, access rules,
// volatile keys and injected faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "platform/kernel/sim/registry.h"

namespace {

using sim::RegCaller;
using sim::RegOpenKey;
using sim::Registry;
using sim::RegValue;

// Drives a simulated registry directly, with a fresh store in each test so that no keys or faults
// carry over. Tests put keys and values in by path through the seeding helpers, then open or
// create keys as kernel or user caller and pass the resulting opening to the query, set, enumerate
// and delete calls. What comes back depends on the key's present state, the rights granted at
// opening, and the access rules and faults set on its path. Path-based look-ups then confirm what
// is really stored.
constexpr std::u16string_view kSvc = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";

TEST(RegistryStore, RootsExist) {
  Registry reg;
  for (auto path : {sim::kRegistryControl, sim::kRegistryServices, sim::kRegistryEnum,
                    sim::kRegistrySoftware, sim::kRegistryUser, sim::kRegistryClasses}) {
    EXPECT_TRUE(reg.KeyExists(path)) << sim::RegNarrow(path);
  }
  // The default user's key sits below the user root under its SID, and a new store already has it.
  std::u16string hkcu = std::u16string(sim::kRegistryUser) + u"\\" +
                        std::u16string(sim::kDefaultUserSid);
  EXPECT_TRUE(reg.KeyExists(hkcu));
}

TEST(RegistryStore, NamesAreCaseInsensitiveAndCasePreserving) {
  Registry reg;
  // Seeding makes the missing keys on the way, so no separate creation is needed.
  reg.SeedDword(u"\\Registry\\Machine\\SOFTWARE\\Ze\\Scenarios", u"Scenario", 7);
  EXPECT_EQ(reg.GetDword(u"\\REGISTRY\\machine\\software\\ZE\\scenarios", u"SCENARIO"), 7u);
  // Latin-1 and Latin Extended-A fold too.
  reg.SeedDword(u"\\Registry\\Machine\\SOFTWARE\\\u00c4\u0139", u"\u00ff\u0100", 1);
  // Both the key and the value name are looked up in the opposite case, including U+00FF against
  // U+0178, which are far apart in the code table.
  EXPECT_EQ(reg.GetDword(u"\\Registry\\Machine\\SOFTWARE\\\u00e4\u013a", u"\u0178\u0101"), 1u);
  // Rewriting a value under another case keeps the first spelling and its place.
  reg.SeedDword(u"\\Registry\\Machine\\SOFTWARE\\Ze\\Scenarios", u"Other", 1);
  reg.SeedDword(u"\\Registry\\Machine\\SOFTWARE\\Ze\\Scenarios", u"scenario", 8);
  auto names = reg.ValueNames(u"\\Registry\\Machine\\SOFTWARE\\Ze\\Scenarios");
  // Still two values: the third write replaced the first one rather than adding another.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], u"Scenario");
  EXPECT_EQ(names[1], u"Other");
  EXPECT_EQ(reg.SubkeyNames(u"\\Registry\\Machine\\SOFTWARE\\Ze"),
            std::vector<std::u16string>{u"Scenarios"});
}

TEST(RegistryStore, SubkeysSortedByDefaultOrInCreationOrderOnRequest) {
  for (auto order : {sim::SubkeyOrder::kSorted, sim::SubkeyOrder::kCreation}) {
    Registry reg;
    // The order is chosen before any test key exists, and each order gets its own store.
    reg.set_subkey_order(order);
    std::u16string base = u"\\Registry\\Machine\\SOFTWARE\\Order";
    // The names are picked to tell the orderings apart: a raw character comparison would put "C"
    // first and '_' before the small letters.
    for (auto name : {u"b", u"C", u"a", u"_x"}) reg.CreatePath(base + u"\\" + name);
    auto names = reg.SubkeyNames(base);
    if (order == sim::SubkeyOrder::kSorted) {
      // Upcased comparison: '_' (0x5F) sorts after the letters.
      EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"b", u"C", u"_x"}));
    } else {
      EXPECT_EQ(names, (std::vector<std::u16string>{u"b", u"C", u"a", u"_x"}));
    }
  }
}

// Many children: each found under any case, enumeration sorted, deleted ones gone from both the
// look-up and the enumeration, and a deleted name free for a new key.
TEST(RegistryStore, ManyChildrenStayFoundSortedAndDeletable) {
  Registry reg;
  std::u16string base = u"\\Registry\\Machine\\SOFTWARE\\Many";
  // Counting down creates the keys in reverse, so a sorted result cannot come from creation order.
  for (int i = 999; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "Key%04d", i);
    // The name is seven characters, "Key" and four digits. The range ends there, which leaves the
    // terminator out of the path.
    reg.CreatePath(base + u"\\" + std::u16string(name, name + 7));
  }
  EXPECT_TRUE(reg.KeyExists(base + u"\\KEY0500"));
  EXPECT_TRUE(reg.KeyExists(base + u"\\key0999"));
  // Removes the 500 even numbers through openings spelt in another case. The odd ones stay, from
  // 0001 to 0999.
  for (int i = 0; i < 1000; i += 2) {
    char name[16];
    std::snprintf(name, sizeof name, "kEy%04d", i);
    RegOpenKey key;
    ASSERT_EQ(reg.Open(nullptr, base + u"\\" + std::u16string(name, name + 7), KEY_ALL_ACCESS,
                       RegCaller::kKernel, &key),
              STATUS_SUCCESS);
    ASSERT_EQ(reg.DeleteKey(key), STATUS_SUCCESS);
  }
  auto names = reg.SubkeyNames(base);
  ASSERT_EQ(names.size(), 500u);
  EXPECT_EQ(names.front(), u"Key0001");
  EXPECT_EQ(names.back(), u"Key0999");
  // A plain comparison is enough here because the remaining names share the spelling "Key" and
  // differ in digits.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_FALSE(reg.KeyExists(base + u"\\Key0500"));
  reg.CreatePath(base + u"\\KEY0500");
  EXPECT_TRUE(reg.KeyExists(base + u"\\key0500"));
  EXPECT_EQ(reg.SubkeyNames(base).size(), 501u);
}

TEST(RegistryStore, OpenAnswersByWhatIsMissing) {
  Registry reg;
  RegOpenKey key;
  // A missing last component gives "name not found", a missing one before it "path not found". One
  // trailing backslash is accepted, but a doubled one inside the path is an empty name and
  // invalid.
  struct Case {
    std::u16string_view path;
    NTSTATUS status;
  } cases[] = {
      {u"\\Registry\\Machine\\SYSTEM", STATUS_SUCCESS},
      {u"\\Registry\\Machine\\SYSTEM\\", STATUS_SUCCESS},
      {u"\\Registry", STATUS_SUCCESS},
      {u"\\Registry\\Machine\\Nope", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\Registry\\Machine\\Nope\\Deeper", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\Registry\\Machine\\\\SYSTEM", STATUS_OBJECT_NAME_INVALID},
      {u"Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"\\Elsewhere", STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reg.Open(nullptr, c.path, KEY_READ, RegCaller::kKernel, &key), c.status)
        << sim::RegNarrow(c.path);
  }
  // Relative to an opened key: no leading backslash, empty means the key itself.
  RegOpenKey machine;
  ASSERT_EQ(reg.Open(nullptr, sim::kRegistryMachine, KEY_READ, RegCaller::kKernel, &machine),
            STATUS_SUCCESS);
  EXPECT_EQ(reg.Open(&machine, u"SOFTWARE", KEY_READ, RegCaller::kKernel, &key), STATUS_SUCCESS);
  EXPECT_EQ(key.key->Path(), sim::kRegistrySoftware);
  EXPECT_EQ(reg.Open(&machine, u"", KEY_READ, RegCaller::kKernel, &key), STATUS_SUCCESS);
  // The same key object is expected, not an equal copy, so the pointers are compared.
  EXPECT_EQ(key.key, machine.key);
  EXPECT_EQ(reg.Open(&machine, u"\\SOFTWARE", KEY_READ, RegCaller::kKernel, &key),
            STATUS_OBJECT_PATH_SYNTAX_BAD);
}

TEST(RegistryStore, CreateGivesDispositionAndNeedsTheParent) {
  Registry reg;
  RegOpenKey key;
  ULONG disposition = 0;
  std::u16string path = std::u16string(kSvc) + u"\\ze88mdm";
  ASSERT_EQ(reg.Create(nullptr, path, KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, RegCaller::kKernel,
                       &key, &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
  // Creating an existing key opens it and reports so through the disposition; that is a success,
  // not an error.
  ASSERT_EQ(reg.Create(nullptr, path, KEY_ALL_ACCESS, 0, RegCaller::kKernel, &key, &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
  // Creation adds the last component alone. As "A" is missing, "B" has no parent, and the check
  // below makes sure that "A" was not left behind.
  EXPECT_EQ(reg.Create(nullptr, path + u"\\A\\B", KEY_ALL_ACCESS, 0, RegCaller::kKernel, &key,
                       &disposition),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(reg.KeyExists(path + u"\\A"));
}

TEST(RegistryStore, DeletionRules) {
  Registry reg;
  std::u16string base = u"\\Registry\\Machine\\SOFTWARE\\Del";
  reg.CreatePath(base + u"\\Child");
  RegOpenKey parent, child, again;
  ASSERT_EQ(reg.Open(nullptr, base, KEY_ALL_ACCESS, RegCaller::kKernel, &parent), STATUS_SUCCESS);
  ASSERT_EQ(reg.Open(&parent, u"Child", KEY_ALL_ACCESS, RegCaller::kKernel, &child),
            STATUS_SUCCESS);
  ASSERT_EQ(reg.Open(&parent, u"Child", KEY_ALL_ACCESS, RegCaller::kKernel, &again),
            STATUS_SUCCESS);
  // A key with a subkey cannot be deleted, so a tree has to be removed from the bottom up.
  EXPECT_EQ(reg.DeleteKey(parent), STATUS_CANNOT_DELETE);
  EXPECT_EQ(reg.DeleteKey(child), STATUS_SUCCESS);
  EXPECT_FALSE(reg.KeyExists(base + u"\\Child"));
  // Every other opening of the deleted key sees it deleted, and a new key of that name is new.
  RegValue value;
  EXPECT_EQ(reg.QueryValue(again, u"x", &value), STATUS_KEY_DELETED);
  EXPECT_EQ(reg.SetValue(again, u"x", REG_DWORD, "\1\0\0\0", 4), STATUS_KEY_DELETED);
  EXPECT_EQ(reg.DeleteKey(again), STATUS_KEY_DELETED);
  RegOpenKey fresh;
  ULONG disposition = 0;
  ASSERT_EQ(reg.Create(&parent, u"Child", KEY_ALL_ACCESS, 0, RegCaller::kKernel, &fresh,
                       &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
  // The old opening stays tied to the deleted key object. It does not move over to the new key
  // that now has the same path.
  EXPECT_EQ(reg.QueryValue(again, u"x", &value), STATUS_KEY_DELETED);
  // The roots cannot go.
  RegOpenKey machine;
  ASSERT_EQ(reg.Open(nullptr, sim::kRegistryUser, KEY_ALL_ACCESS, RegCaller::kKernel, &machine),
            STATUS_SUCCESS);
  EXPECT_EQ(reg.DeleteKey(machine), STATUS_CANNOT_DELETE);
}

TEST(RegistryStore, AccessRulesPerCaller) {
  Registry reg;
  std::u16string path = u"\\Registry\\Machine\\SOFTWARE\\Locked";
  // The mask lists the rights to deny, not those to grant. Setting a rule also brings the key into
  // being, since nothing else here creates it before it is opened.
  reg.SetAccessRule(path, RegCaller::kUser, KEY_SET_VALUE | DELETE);
  RegOpenKey key;
  // One denied right in the request fails the whole opening. KEY_ALL_ACCESS contains both, whereas
  // KEY_READ below contains neither.
  EXPECT_EQ(reg.Open(nullptr, path, KEY_ALL_ACCESS, RegCaller::kUser, &key), STATUS_ACCESS_DENIED);
  EXPECT_EQ(reg.Open(nullptr, path, KEY_ALL_ACCESS, RegCaller::kKernel, &key), STATUS_SUCCESS);
  ASSERT_EQ(reg.Open(nullptr, path, KEY_READ, RegCaller::kUser, &key), STATUS_SUCCESS);
  // A program is held to the rights of its opened key.
  EXPECT_EQ(reg.SetValue(key, u"v", REG_DWORD, "\0\0\0\0", 4), STATUS_ACCESS_DENIED);
  // MAXIMUM_ALLOWED grants what is not denied.
  ASSERT_EQ(reg.Open(nullptr, path, MAXIMUM_ALLOWED, RegCaller::kUser, &key), STATUS_SUCCESS);
  EXPECT_EQ(key.granted & (KEY_SET_VALUE | DELETE), 0u);
  EXPECT_NE(key.granted & KEY_QUERY_VALUE, 0u);
  // Generic rights map to key rights.
  EXPECT_EQ(reg.Open(nullptr, path, GENERIC_WRITE, RegCaller::kUser, &key), STATUS_ACCESS_DENIED);
  reg.SetAccessRule(path, RegCaller::kAny, sim::RegKey::kDenyAnyOpen);
  // This rule refuses even a request for no rights, and through kAny it binds the kernel too.
  EXPECT_EQ(reg.Open(nullptr, path, 0, RegCaller::kKernel, &key), STATUS_ACCESS_DENIED);
  EXPECT_EQ(reg.Open(nullptr, path, KEY_READ, RegCaller::kUser, &key), STATUS_ACCESS_DENIED);
  // A zero mask for kAny lifts the earlier user denial as well: full access now succeeds for the
  // user.
  reg.SetAccessRule(path, RegCaller::kAny, 0);
  EXPECT_EQ(reg.Open(nullptr, path, KEY_ALL_ACCESS, RegCaller::kUser, &key), STATUS_SUCCESS);
}

TEST(RegistryStore, ProgramsAreHeldToTheRightsOfTheirOpenedKey) {
  Registry reg;
  RegOpenKey soft, key;
  // KEY_READ covers querying and enumerating, but not creating subkeys, deleting or setting
  // values.
  ASSERT_EQ(reg.Open(nullptr, sim::kRegistrySoftware, KEY_READ, RegCaller::kUser, &soft),
            STATUS_SUCCESS);
  sim::RegKeyInfo info;
  RegValue value;
  EXPECT_EQ(reg.QueryKey(soft, &info), STATUS_SUCCESS);
  EXPECT_EQ(reg.EnumerateKey(soft, 0, &info), STATUS_SUCCESS);
  EXPECT_EQ(reg.Create(&soft, u"New", KEY_ALL_ACCESS, 0, RegCaller::kUser, &key),
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(reg.DeleteKey(soft), STATUS_ACCESS_DENIED);
  // The value does not exist, yet the answer is "access denied": rights are checked before the
  // name is looked up.
  EXPECT_EQ(reg.DeleteValue(soft, u"x"), STATUS_ACCESS_DENIED);
  // Reopening with the set right alone turns the picture round: the reading calls now fail.
  ASSERT_EQ(reg.Open(nullptr, sim::kRegistrySoftware, KEY_SET_VALUE, RegCaller::kUser, &soft),
            STATUS_SUCCESS);
  EXPECT_EQ(reg.QueryKey(soft, &info), STATUS_ACCESS_DENIED);
  EXPECT_EQ(reg.EnumerateKey(soft, 0, &info), STATUS_ACCESS_DENIED);
  EXPECT_EQ(reg.QueryValue(soft, u"x", &value), STATUS_ACCESS_DENIED);
  EXPECT_EQ(reg.EnumerateValue(soft, 0, &value), STATUS_ACCESS_DENIED);
  // The kernel's own calls are not held to their handle's rights.
  ASSERT_EQ(reg.Open(nullptr, sim::kRegistrySoftware, KEY_READ, RegCaller::kKernel, &soft),
            STATUS_SUCCESS);
  EXPECT_EQ(reg.Create(&soft, u"New", KEY_ALL_ACCESS, 0, RegCaller::kKernel, &key),
            STATUS_SUCCESS);
  // A null pointer is accepted when the size is 0, and the kernel may write though it opened the
  // key for reading.
  EXPECT_EQ(reg.SetValue(soft, u"x", REG_NONE, nullptr, 0), STATUS_SUCCESS);
}

TEST(RegistryStore, SecurityBlobRoundTrip) {
  Registry reg;
  RegOpenKey key;
  // Reading the descriptor takes READ_CONTROL and writing it WRITE_DAC, so both are requested for
  // the round trip.
  ASSERT_EQ(reg.Open(nullptr, sim::kRegistrySoftware, READ_CONTROL | WRITE_DAC, RegCaller::kUser,
                     &key),
            STATUS_SUCCESS);
  std::vector<uint8_t> blob{1, 0, 4, 0x80};
  EXPECT_EQ(reg.SetSecurity(key, blob), STATUS_SUCCESS);
  std::vector<uint8_t> read;
  EXPECT_EQ(reg.GetSecurity(key, &read), STATUS_SUCCESS);
  EXPECT_EQ(read, blob);
  // This opening lacks READ_CONTROL. The right to query values does not extend to the descriptor.
  ASSERT_EQ(reg.Open(nullptr, sim::kRegistrySoftware, KEY_QUERY_VALUE, RegCaller::kUser, &key),
            STATUS_SUCCESS);
  EXPECT_EQ(reg.GetSecurity(key, &read), STATUS_ACCESS_DENIED);
}

TEST(RegistryStore, VolatileKeysGoAtRestart) {
  Registry reg;
  RegOpenKey soft, vol, child;
  ASSERT_EQ(reg.Open(nullptr, sim::kRegistrySoftware, KEY_ALL_ACCESS, RegCaller::kKernel, &soft),
            STATUS_SUCCESS);
  ASSERT_EQ(reg.Create(&soft, u"Vol", KEY_ALL_ACCESS, REG_OPTION_VOLATILE, RegCaller::kKernel,
                       &vol),
            STATUS_SUCCESS);
  // A lasting key under a volatile one would lose its parent at restart, so the store refuses it.
  EXPECT_EQ(reg.Create(&vol, u"Kept", KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, RegCaller::kKernel,
                       &child),
            STATUS_CHILD_MUST_BE_VOLATILE);
  ASSERT_EQ(reg.Create(&vol, u"Inner", KEY_ALL_ACCESS, REG_OPTION_VOLATILE, RegCaller::kKernel,
                       &child),
            STATUS_SUCCESS);
  reg.SeedDword(u"\\Registry\\Machine\\SOFTWARE\\Stays", u"v", 1);
  reg.DropVolatileKeys();
  EXPECT_FALSE(reg.KeyExists(u"\\Registry\\Machine\\SOFTWARE\\Vol"));
  EXPECT_TRUE(reg.KeyExists(u"\\Registry\\Machine\\SOFTWARE\\Stays"));
  RegValue value;
  // The inner key was opened before the drop and now reports itself deleted, so the whole subtree
  // is marked and not just its top.
  EXPECT_EQ(reg.QueryValue(child, u"v", &value), STATUS_KEY_DELETED);
  // The hardware tree is rebuilt at each start: only an empty DEVICEMAP remains.
  reg.SeedString(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", u"\\Device\\x", u"COM5");
  reg.DropVolatileKeys();
  EXPECT_TRUE(reg.KeyExists(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP"));
  EXPECT_FALSE(reg.KeyExists(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM"));
}

TEST(RegistryStore, InjectedFaultsHitTheChosenKeyAndValueOnly) {
  Registry reg;
  std::u16string path = u"\\Registry\\Machine\\SOFTWARE\\F";
  reg.SeedDword(path, u"a", 1);
  reg.SeedDword(path, u"b", 2);
  // Two failures are set for value "B", with key and value spelt in another case than stored.
  // Reading "a" does not use up the count: "b" fails twice and the third read succeeds.
  reg.InjectFault(sim::RegOp::kQueryValue, u"\\registry\\machine\\software\\f", STATUS_IO_DEVICE_ERROR,
                  2, u"B");
  RegOpenKey key;
  ASSERT_EQ(reg.Open(nullptr, path, KEY_READ, RegCaller::kKernel, &key), STATUS_SUCCESS);
  RegValue value;
  EXPECT_EQ(reg.QueryValue(key, u"a", &value), STATUS_SUCCESS);
  EXPECT_EQ(reg.QueryValue(key, u"b", &value), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(reg.QueryValue(key, u"b", &value), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(reg.QueryValue(key, u"b", &value), STATUS_SUCCESS);
  // A count of -1 does not run out; the fault lasts until the faults are cleared.
  reg.InjectFault(sim::RegOp::kOpen, path, STATUS_ACCESS_DENIED, -1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reg.Open(nullptr, path, KEY_READ, RegCaller::kKernel, &key), STATUS_ACCESS_DENIED);
  }
  reg.ClearFaults();
  // The key is opened anew because the creations below work relative to it.
  EXPECT_EQ(reg.Open(nullptr, path, KEY_READ, RegCaller::kKernel, &key), STATUS_SUCCESS);
  // Creation fails for the named new key only; opening it once it exists is another operation.
  reg.InjectFault(sim::RegOp::kCreate, path + u"\\New", STATUS_INSUFFICIENT_RESOURCES);
  RegOpenKey created;
  EXPECT_EQ(reg.Create(&key, u"Other", KEY_ALL_ACCESS, 0, RegCaller::kKernel, &created),
            STATUS_SUCCESS);
  EXPECT_EQ(reg.Create(&key, u"new", KEY_ALL_ACCESS, 0, RegCaller::kKernel, &created),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(reg.KeyExists(path + u"\\New"));
  EXPECT_EQ(reg.Create(&key, u"new", KEY_ALL_ACCESS, 0, RegCaller::kKernel, &created),
            STATUS_SUCCESS);
}

TEST(RegistryStore, ValuesKeepTheirBytesWhateverTheType) {
  Registry reg;
  std::u16string path = u"\\Registry\\Machine\\SOFTWARE\\Types";
  RegOpenKey key;
  ASSERT_EQ(reg.Create(nullptr, path, KEY_ALL_ACCESS, 0, RegCaller::kKernel, &key),
            STATUS_SUCCESS);
  std::vector<uint8_t> huge(1 << 20, 0xA5);
  // The data need not suit the type: a string of three bytes, a DWORD of three, an unknown type
  // number, and the unnamed default value must come back unchanged.
  struct Case {
    const char16_t* name;
    ULONG type;
    std::vector<uint8_t> data;
  } cases[] = {
      {u"odd", REG_SZ, {'a', 0, 'b'}},
      {u"empty", REG_BINARY, {}},
      {u"short", REG_DWORD, {1, 2, 3}},
      {u"big", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}},
      {u"link", REG_LINK, {'x', 0}},
      {u"q", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"none", REG_NONE, {9}},
      {u"odd type", 0x12345678, {1}},
      {u"", REG_SZ, {'d', 0, 0, 0}},
      {u"huge", REG_BINARY, huge},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(reg.SetValue(key, c.name, c.type, c.data.data(), c.data.size()), STATUS_SUCCESS);
  }
  // Reading starts after the last write, so a later value that disturbed an earlier one would be
  // noticed.
  for (const auto& c : cases) {
    RegValue value;
    ASSERT_EQ(reg.QueryValue(key, c.name, &value), STATUS_SUCCESS);
    EXPECT_EQ(value.type, c.type);
    EXPECT_EQ(value.data, c.data);
  }
  RegValue value;
  EXPECT_EQ(reg.QueryValue(key, u"missing", &value), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(reg.DeleteValue(key, u"missing"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(reg.DeleteValue(key, u"ODD"), STATUS_SUCCESS);
  EXPECT_EQ(reg.QueryValue(key, u"odd", &value), STATUS_OBJECT_NAME_NOT_FOUND);
  // Ten values were written and one deleted, leaving indexes 0 to 8. Index 9 is therefore the
  // first past the end.
  EXPECT_EQ(reg.EnumerateValue(key, static_cast<ULONG>(std::size(cases)) - 1, &value),
            STATUS_NO_MORE_ENTRIES);
  // Values are listed in the order they were set, and the deleted first one leaves no gap, so
  // "empty" moves up to index 0.
  EXPECT_EQ(reg.EnumerateValue(key, 0, &value), STATUS_SUCCESS);
  EXPECT_EQ(value.name, u"empty");
  // The seeding helpers write what Windows programs write, and read it back.
  reg.SeedMultiString(path, u"HardwareID", {u"USB\\VID_1&PID_2", u"USB\\VID_1"});
  // Two strings of 15 and 9 characters, a NUL after each and one more to close the list: 27
  // characters, 54 bytes.
  EXPECT_EQ(reg.Get(path, u"HardwareID")->data.size(), (15u + 1 + 9 + 1 + 1) * 2);
  EXPECT_EQ(reg.GetMultiString(path, u"hardwareid"),
            (std::vector<std::u16string>{u"USB\\VID_1&PID_2", u"USB\\VID_1"}));
  reg.SeedString(path, u"Path", u"%SystemRoot%", REG_EXPAND_SZ);
  EXPECT_EQ(reg.Get(path, u"Path")->type, static_cast<ULONG>(REG_EXPAND_SZ));
  // The variable comes back unexpanded: the store returns the text as written.
  EXPECT_EQ(reg.GetString(path, u"Path"), u"%SystemRoot%");
  EXPECT_FALSE(reg.GetDword(path, u"short"));  // three bytes are no DWORD
  // The value exists but is of another type, so the typed getter returns nothing instead of
  // converting it.
  EXPECT_FALSE(reg.GetMultiString(path, u"Path"));
}

}  // namespace
