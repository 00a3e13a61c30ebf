// The registry of one simulated machine: a single in-memory tree that the kernel routines
// (Zw*, Rtl*Registry*) and the Win32 ones (Reg*) both sit on, so what a driver writes through the
// kernel interface a program reads back through Win32, as on Windows.
//
// Model:
//  - Keys are named by NT paths in UTF-16: "\Registry\Machine\SYSTEM\CurrentControlSet\Services".
//    Names of keys and values are case-insensitive and case-preserving (folding: ASCII, Latin-1 and
//    Latin Extended-A, the same as RtlUpcaseUnicodeChar).
//  - Values carry a type (REG_NONE ... REG_QWORD, or any other number) and raw bytes; the store
//    never interprets or checks them (a REG_DWORD of 3 bytes or an odd-length REG_SZ is kept as
//    written, as Windows keeps it).
//  - Enumeration order is stable: values in creation order (a value that is set again keeps its
//    place); subkeys sorted by their upcased names, as NT's key index sorts them. A test that wants
//    subkeys in creation order says so with set_subkey_order().
//  - Opened keys (RegOpenKey) hold their key alive: a key deleted while open stays readable as
//    "deleted" and every operation on it answers STATUS_KEY_DELETED.
//  - Access control for tests: a key can deny chosen rights (or any open) to kernel callers, user
//    callers or both. Each key also carries an opaque security-descriptor blob that the Win32
//    key-security calls read and write; the store does not interpret it.
//  - Volatile keys (REG_OPTION_VOLATILE) vanish at a simulated restart (DropVolatileKeys); a
//    non-volatile key cannot be created below a volatile one.
//  - Faults: any operation on a chosen key (and value) can be made to fail with a chosen status.
//
// Every operation answers an NTSTATUS with the meaning the matching Zw routine gives it; the
// Win32 layer maps those to its error codes.
//
// This is the simulation's own C++ interface (platform, tests, tools). Driver code never
// includes it. The store needs no Machine: `Registry reg;` works in a plain unit test.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>
#include <wdm/regdefs.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/sim/machine.h"

namespace sim {

// Who opens a key: kernel code (the Zw and Rtl routines) or a program (Win32). Access rules
// name one or both.
enum class RegCaller : uint8_t { kKernel = 1, kUser = 2, kAny = 3 };

// Standard NT paths of the roots.
inline constexpr std::u16string_view kRegistryRoot = u"\\Registry";
inline constexpr std::u16string_view kRegistryMachine = u"\\Registry\\Machine";
inline constexpr std::u16string_view kRegistryUser = u"\\Registry\\User";
inline constexpr std::u16string_view kRegistrySystem = u"\\Registry\\Machine\\SYSTEM";
inline constexpr std::u16string_view kRegistrySoftware = u"\\Registry\\Machine\\SOFTWARE";
inline constexpr std::u16string_view kRegistryHardware = u"\\Registry\\Machine\\HARDWARE";
inline constexpr std::u16string_view kRegistryClasses = u"\\Registry\\Machine\\SOFTWARE\\Classes";
inline constexpr std::u16string_view kRegistryControl =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control";
inline constexpr std::u16string_view kRegistryServices =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";
inline constexpr std::u16string_view kRegistryEnum =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum";
// The SID of the interactive user whose hive is HKEY_CURRENT_USER (\Registry\User\<sid>).
inline constexpr std::u16string_view kDefaultUserSid = u"S-1-5-21-1004336348-1177238915-682003330-1000";

struct RegValue {
  std::u16string name;  // as first written (case preserved); empty = the key's default value
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};

// One key of the tree. Read its fields freely (tests, the Win32 layer); change it only through
// Registry, which keeps the tree's rules.
struct RegKey {
  // Orders names as the registry compares them: by their upcased characters.
  struct NameLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const;
  };

  std::u16string name;   // last path element, case preserved; "REGISTRY" for the root
  std::u16string class_name;
  RegKey* parent = nullptr;  // not owning; null for the root and once deleted
  std::vector<std::shared_ptr<RegKey>> subkeys;  // in creation order
  // The same subkeys by name, in the sorted enumeration order (kept by Registry).
  std::map<std::u16string, std::shared_ptr<RegKey>, NameLess> index;
  std::vector<RegValue> values;                  // in creation order
  bool is_volatile = false;
  bool deleted = false;
  int64_t last_write_time = 0;  // 100 ns units, as KeQuerySystemTime
  std::vector<uint8_t> security;  // opaque security descriptor (self-relative), empty = none set
  // Test access rules: rights denied to each kind of caller (index 0 kernel, 1 user);
  // kDenyAnyOpen refuses every open, whatever the rights asked.
  ACCESS_MASK denied[2] = {0, 0};
  static constexpr ACCESS_MASK kDenyAnyOpen = 0xFFFFFFFFu;

  // The full NT path ("\Registry\Machine\..."), built from the parents.
  std::u16string Path() const;
  const RegValue* FindValue(std::u16string_view value_name) const;
};

// An opened key: what a kernel key HANDLE or a Win32 HKEY stands for.
struct RegOpenKey {
  std::shared_ptr<RegKey> key;
  ACCESS_MASK granted = 0;  // the rights asked, generic rights mapped, MAXIMUM_ALLOWED resolved
  RegCaller caller = RegCaller::kKernel;
  explicit operator bool() const { return key != nullptr; }
};

// What ZwQueryKey / ZwEnumerateKey report about a key (lengths in bytes, as the kernel records
// give them).
struct RegKeyInfo {
  std::u16string name;
  std::u16string class_name;
  int64_t last_write_time = 0;
  ULONG subkeys = 0;
  ULONG max_subkey_name_bytes = 0;
  ULONG max_class_bytes = 0;
  ULONG values = 0;
  ULONG max_value_name_bytes = 0;
  ULONG max_value_data_bytes = 0;
};

// Operations that can be made to fail.
enum class RegOp : uint8_t {
  kOpen,         // opening an existing key (ZwOpenKey, ZwCreateKey on an existing key, RegOpenKeyEx)
  kCreate,       // creating a new key (the path is the new key's)
  kQueryValue,
  kSetValue,
  kDeleteValue,
  kDeleteKey,
  kEnumerateKey,
  kEnumerateValue,
  kQueryKey,
  kClose,        // the handle is closed all the same; the status is what the caller sees
  kGetSecurity,
  kSetSecurity,
};

enum class SubkeyOrder : uint8_t { kSorted, kCreation };

class Registry : public Component {
 public:
  // A store alone (unit tests of the store); the machine's is Machine::Get<Registry>().
  Registry();
  explicit Registry(Machine& machine);
  ~Registry() override;

  // ---- Operations (what the Zw and Reg routines call) ------------------------------------
  // `root` is the key a relative path starts from (RootDirectory / an HKEY), or null for an
  // absolute path ("\Registry\..."). A path is split at backslashes; a leading backslash is
  // required without a root and refused with one (STATUS_OBJECT_PATH_SYNTAX_BAD); an empty
  // relative path names the root itself (a second handle to it). Empty elements ("a\\b") are
  // refused with STATUS_OBJECT_NAME_INVALID.

  // ZwOpenKey: STATUS_OBJECT_NAME_NOT_FOUND when the last element is missing,
  // STATUS_OBJECT_PATH_NOT_FOUND when an earlier one is, STATUS_ACCESS_DENIED when an access
  // rule refuses the rights asked.
  NTSTATUS Open(const RegOpenKey* root, std::u16string_view path, ACCESS_MASK desired,
                RegCaller caller, RegOpenKey* out);
  // ZwCreateKey: opens the key or creates it (only the last element; a missing parent is
  // STATUS_OBJECT_NAME_NOT_FOUND, as on Windows). `options` REG_OPTION_VOLATILE makes the new key
  // volatile (below a volatile key a non-volatile one is STATUS_CHILD_MUST_BE_VOLATILE).
  // `disposition` (optional) receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
  NTSTATUS Create(const RegOpenKey* root, std::u16string_view path, ACCESS_MASK desired,
                  ULONG options, RegCaller caller, RegOpenKey* out, ULONG* disposition = nullptr,
                  std::u16string_view class_name = {});
  // A second opened key on the same key with the same rights.
  RegOpenKey Duplicate(const RegOpenKey& key) const { return key; }

  // ZwQueryValueKey, without the record layout: a copy of the value, or
  // STATUS_OBJECT_NAME_NOT_FOUND. An empty name is the key's default value.
  NTSTATUS QueryValue(const RegOpenKey& key, std::u16string_view name, RegValue* out);
  // ZwSetValueKey: creates or replaces the value (a replaced value keeps its place in the order).
  NTSTATUS SetValue(const RegOpenKey& key, std::u16string_view name, ULONG type, const void* data,
                    size_t size);
  // ZwDeleteValueKey: STATUS_OBJECT_NAME_NOT_FOUND for a missing value.
  NTSTATUS DeleteValue(const RegOpenKey& key, std::u16string_view name);
  // ZwDeleteKey: marks the key deleted and takes it out of the tree. A key with subkeys cannot
  // be deleted (STATUS_CANNOT_DELETE); nor can the roots \Registry, \Registry\Machine,
  // \Registry\User (STATUS_CANNOT_DELETE).
  NTSTATUS DeleteKey(const RegOpenKey& key);
  // ZwEnumerateKey: the index-th subkey (STATUS_NO_MORE_ENTRIES past the last).
  NTSTATUS EnumerateKey(const RegOpenKey& key, ULONG index, RegKeyInfo* out);
  // ZwEnumerateValueKey: the index-th value in creation order (STATUS_NO_MORE_ENTRIES past the
  // last).
  NTSTATUS EnumerateValue(const RegOpenKey& key, ULONG index, RegValue* out);
  // ZwQueryKey: the key's own name, class, counts and longest lengths.
  NTSTATUS QueryKey(const RegOpenKey& key, RegKeyInfo* out);
  // ZwFlushKey: nothing to write back in memory; checks the key is alive.
  NTSTATUS Flush(const RegOpenKey& key);
  // The key's security descriptor blob (RegGetKeySecurity / RegSetKeySecurity). Needs
  // READ_CONTROL, resp. WRITE_DAC, on the opened key for a user caller.
  NTSTATUS GetSecurity(const RegOpenKey& key, std::vector<uint8_t>* out);
  NTSTATUS SetSecurity(const RegOpenKey& key, std::vector<uint8_t> descriptor);
  // The injected status for closing this key, STATUS_SUCCESS when none (see RegOp::kClose).
  NTSTATUS CloseStatus(const RegOpenKey& key);

  // Generic rights and MAXIMUM_ALLOWED mapped to key rights (the key's generic mapping).
  static ACCESS_MASK MapAccess(ACCESS_MASK desired);

  // ---- Helpers for tests and tools: absolute NT paths, no access checks, no faults ---------
  // Creates the key and every missing parent (non-volatile); returns it.
  std::shared_ptr<RegKey> CreatePath(std::u16string_view path);
  std::shared_ptr<RegKey> FindKey(std::u16string_view path) const;
  bool KeyExists(std::u16string_view path) const { return FindKey(path) != nullptr; }
  // Sets a value, creating the key path as needed.
  void Seed(std::u16string_view path, std::u16string_view name, ULONG type,
            std::vector<uint8_t> data);
  void SeedDword(std::u16string_view path, std::u16string_view name, uint32_t value);
  // REG_SZ (or REG_EXPAND_SZ) stored with its terminating NUL, as Windows programs store it.
  void SeedString(std::u16string_view path, std::u16string_view name, std::u16string_view text,
                  ULONG type = REG_SZ);
  // REG_MULTI_SZ: each string with its NUL, then a closing NUL.
  void SeedMultiString(std::u16string_view path, std::u16string_view name,
                       const std::vector<std::u16string>& strings);
  std::optional<RegValue> Get(std::u16string_view path, std::u16string_view name) const;
  std::optional<uint32_t> GetDword(std::u16string_view path, std::u16string_view name) const;
  // A REG_SZ/REG_EXPAND_SZ/REG_MULTI_SZ value's text up to its first NUL (all of it without one).
  std::optional<std::u16string> GetString(std::u16string_view path,
                                          std::u16string_view name) const;
  // A REG_MULTI_SZ value's strings (up to the empty one that ends the list).
  std::optional<std::vector<std::u16string>> GetMultiString(std::u16string_view path,
                                                            std::u16string_view name) const;
  std::vector<std::u16string> SubkeyNames(std::u16string_view path) const;  // enumeration order
  std::vector<std::u16string> ValueNames(std::u16string_view path) const;
  // Removes a key and everything below it (no subkey rule); false if it did not exist.
  bool DeleteTree(std::u16string_view path);
  // Denies `rights` (or RegKey::kDenyAnyOpen) to `who` when opening the key; 0 lifts the rule.
  void SetAccessRule(std::u16string_view path, RegCaller who, ACCESS_MASK rights);
  // Makes the next `count` (-1: every) operations `op` on the key at `path` (empty: any key)
  // and, for value operations, value `value_name` (empty: any value) fail with `status`.
  void InjectFault(RegOp op, std::u16string_view path, NTSTATUS status, int count = 1,
                   std::u16string_view value_name = {});
  void ClearFaults();
  // A simulated restart: every volatile key goes, and so does everything below
  // \Registry\Machine\HARDWARE but its empty DEVICEMAP (keys opened on them read as deleted).
  void DropVolatileKeys();
  void set_subkey_order(SubkeyOrder order) { subkey_order_ = order; }
  // The source of key write times (100 ns units); by default the machine's system time when
  // there is a machine, otherwise a counter that grows by one per write.
  void set_clock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  // Every key path, depth first in enumeration order, with its values, for ze88sim and failing
  // tests.
  std::string Dump(std::u16string_view path = kRegistryRoot) const;

  std::shared_ptr<RegKey> root() const { return root_; }

 private:
  struct Fault {
    RegOp op;
    std::u16string path;  // upcased, empty = any
    std::u16string value; // upcased, empty = any
    NTSTATUS status;
    int count;
  };
  NTSTATUS TakeFault(RegOp op, const RegKey* key, std::u16string_view value_name);
  NTSTATUS TakeFault(RegOp op, std::u16string_view key_path, std::u16string_view value_name);
  NTSTATUS Walk(const RegOpenKey* root, std::u16string_view path, std::shared_ptr<RegKey>* parent,
                std::u16string* last, std::shared_ptr<RegKey>* found) const;
  NTSTATUS CheckOpen(const RegKey& key, ACCESS_MASK desired, RegCaller caller,
                     ACCESS_MASK* granted) const;
  std::shared_ptr<RegKey> NewChild(RegKey& parent, std::u16string_view name, bool is_volatile,
                                   std::u16string_view class_name);
  std::vector<const RegKey*> OrderedSubkeys(const RegKey& key) const;
  void Touch(RegKey& key);
  void CreateRoots();

  Machine* machine_ = nullptr;
  std::shared_ptr<RegKey> root_;
  std::vector<Fault> faults_;
  SubkeyOrder subkey_order_ = SubkeyOrder::kSorted;
  std::function<int64_t()> clock_;
  int64_t counter_ = 0;
};

// The kind of the kernel handles that stand for a RegOpenKey.
inline constexpr const char* kKeyHandleKind = "key";

// The machine's table of open kernel handles (keys, and any other object a Zw routine hands
// out). ZwClose closes any of them. Every handle still open when the machine ends is reported
// as "handle-leak", with what it was opened on.
class HandleTable : public Component {
 public:
  explicit HandleTable(Machine& machine) : machine_(&machine) {}
  HandleTable() = default;
  ~HandleTable() override;

  // `kind` is a static string ("key", "thread" ...); `object` what the handle refers to;
  // `on_close` runs when the handle is closed (not at the leak report). Returns a fresh handle
  // value that looks like a Windows kernel handle (sign bit set, a multiple of 4).
  HANDLE Insert(const char* kind, std::shared_ptr<void> object, std::string description,
                std::function<NTSTATUS()> on_close = {});
  // The object of an open handle of that kind; null when the handle is not open or is of
  // another kind.
  template <class T>
  std::shared_ptr<T> Lookup(HANDLE handle, const char* kind) const {
    const Entry* entry = FindEntry(handle);
    if (entry == nullptr || std::string_view(entry->kind) != kind) return nullptr;
    return std::static_pointer_cast<T>(entry->object);
  }
  // ZwClose: STATUS_INVALID_HANDLE for a handle that is not open; otherwise the handle goes and
  // the close hook's status is returned.
  NTSTATUS Close(HANDLE handle);
  size_t open_count() const { return entries_.size(); }
  size_t open_count(const char* kind) const;
  void ReportLeaks() override;

 private:
  struct Entry {
    HANDLE handle;
    const char* kind;
    std::shared_ptr<void> object;
    std::string description;
    std::function<NTSTATUS()> on_close;
  };
  const Entry* FindEntry(HANDLE handle) const;
  Machine* machine_ = nullptr;
  std::vector<Entry> entries_;
  uint64_t next_ = 0;
};

// Case folding used by the store's name comparisons (the same as RtlUpcaseUnicodeChar).
char16_t RegUpcase(char16_t c);
bool RegNamesEqual(std::u16string_view a, std::u16string_view b);
// The name with every unit folded: two names are equal for the store when these are.
std::u16string RegUpcased(std::u16string_view text);
// UTF-16 to UTF-8, for reports and dumps.
std::string RegNarrow(std::u16string_view text);

}  // namespace sim
