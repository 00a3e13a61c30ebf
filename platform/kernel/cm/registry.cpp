// The in-memory registry store (see sim/registry.h for the model).
#include "platform/kernel/sim/registry.h"

#include <wdm.h>

#include <algorithm>

namespace sim {

// Keeps a tree of registry keys in memory and answers open, create, query, set, delete and
// enumerate requests with NTSTATUS codes. Walk resolves a path to a key, and Open or Create turns
// that into a RegOpenKey that shares ownership of the key and records the granted rights and the
// caller. Calls that read or change a key through such a handle first check the handle, then its
// rights, then any injected fault, and only then touch the key. A parent holds its children in
// both subkeys and index, which must change together, while the parent link is a raw pointer that
// deletion clears. The path-based helpers near the end bypass access rules and faults.
char16_t RegUpcase(char16_t c) { return static_cast<char16_t>(RtlUpcaseUnicodeChar(c)); }

// Compares upcased code units, and a name that is a prefix of another sorts first. Two names tie
// here exactly when RegNamesEqual accepts them, so ordered lookup and equality agree. "Abc" sorts
// before "abD" because the third units compare as C and D.
bool RegKey::NameLess::operator()(std::u16string_view a, std::u16string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = RegUpcase(a[i]), y = RegUpcase(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The early size test is valid because upcasing maps one code unit to one code unit and so never
// changes a length.
bool RegNamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (RegUpcase(a[i]) != RegUpcase(b[i])) return false;
  }
  return true;
}

// Faults are stored and matched in this form, which lets TakeFault use plain string comparison.
std::u16string RegUpcased(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = RegUpcase(c);
  return out;
}

namespace {

// Splits at backslashes; false when an element is empty.
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>* parts) {
  // An empty path succeeds with no parts, which Walk reads as the starting key itself. The parts
  // are views into the path, so its text must outlive them.
  parts->clear();
  if (path.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t end = path.find(u'\\', start);
    std::u16string_view part = path.substr(start, end == std::u16string_view::npos ? end : end - start);
    // Rejects a leading, doubled or trailing backslash: "A\" yields "A" and then an empty element.
    // Callers that accept one trailing backslash strip it before calling.
    if (part.empty()) return false;
    parts->push_back(part);
    if (end == std::u16string_view::npos) return true;
    start = end + 1;
  }
}

// Returns a shared pointer so the child stays alive for the caller even if it is removed from the
// tree meanwhile.
std::shared_ptr<RegKey> FindChildShared(const RegKey& key, std::u16string_view name) {
  auto it = key.index.find(name);
  return it == key.index.end() ? nullptr : it->second;
}

// Marks a key and everything below it deleted and detaches it.
void MarkDeleted(RegKey& key) {
  // Children go first, while the list still holds them. Once the containers are cleared, a
  // descendant survives only if a handle or another shared pointer keeps it, so its raw parent
  // link has to be nulled too.
  for (auto& child : key.subkeys) MarkDeleted(*child);
  key.subkeys.clear();
  key.index.clear();
  key.deleted = true;
  key.parent = nullptr;
}

// Removes the key from both containers of its parent, which may drop the tree's last references,
// so the caller must hold its own. Run it before MarkDeleted, which clears the parent link needed
// here.
void Detach(RegKey& key) {
  RegKey* parent = key.parent;
  if (parent == nullptr) return;
  parent->index.erase(key.name);
  auto& list = parent->subkeys;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::shared_ptr<RegKey>& k) { return k.get() == &key; }),
             list.end());
}

// Protection goes by depth: the root and its direct children. \Registry\Machine\SOFTWARE is two
// levels down and can be deleted. A deleted key has no parent either, so it also counts as
// protected.
bool IsProtectedRoot(const RegKey& key) {
  if (key.parent == nullptr) return true;  // \Registry
  if (key.parent->parent == nullptr) return true;  // \Registry\Machine, \Registry\User
  return false;
}

// Slot in RegKey::denied: 0 for the kernel, 1 for programs. SetAccessRule writes the same slots.
int CallerIndex(RegCaller caller) { return caller == RegCaller::kUser ? 1 : 0; }

}  // namespace

std::string RegNarrow(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // Joins a surrogate pair into one code point: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600. The size test keeps a high half at the very end from reading past the text. A half
    // without its partner is encoded alone as three bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // The lead byte carries the high bits and each following byte six more: 0xE9 becomes 0xC3
      // 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string RegKey::Path() const {
  // Made on every open: one string, from the top down.
  const RegKey* top = this;
  // The first pass only measures. For \Registry\Machine\SOFTWARE it counts 8 + 9 = 17 units after
  // the root part.
  size_t size = 0;
  for (; top->parent != nullptr; top = top->parent) size += 1 + top->name.size();
  // MarkDeleted clears the parent link, so a deleted key is its own top and its path is just its
  // bare name. A live key starts from the fixed root text instead of the root's stored name.
  std::u16string path = top->deleted ? top->name : std::u16string(kRegistryRoot);
  path.resize(path.size() + size);
  size_t end = path.size();
  // The second pass fills the string from the back, since the parent links only lead upwards. It
  // stops where the root part begins.
  for (const RegKey* key = this; key != top; key = key->parent) {
    end -= key->name.size();
    std::copy(key->name.begin(), key->name.end(), path.begin() + static_cast<std::ptrdiff_t>(end));
    path[--end] = u'\\';
  }
  return path;
}

// A linear scan that ignores case; an empty name finds the value stored without a name. The
// pointer refers into the key's value list and is good only until that list changes.
const RegValue* RegKey::FindValue(std::u16string_view value_name) const {
  for (const auto& value : values) {
    if (RegNamesEqual(value.name, value_name)) return &value;
  }
  return nullptr;
}

Registry::Registry() { CreateRoots(); }

// machine_ is set before CreateRoots runs, because creating the first keys already calls Touch,
// which reads it.
Registry::Registry(Machine& machine) : machine_(&machine) { CreateRoots(); }

Registry::~Registry() {
  // Keys still held by open handles must not point at freed parents.
  if (root_) MarkDeleted(*root_);
}

void Registry::CreateRoots() {
  // The root is made by hand because NewChild needs a parent, and it must exist before CreatePath,
  // which starts from root_.
  root_ = std::make_shared<RegKey>();
  root_->name = u"REGISTRY";
  CreatePath(kRegistryControl);
  CreatePath(kRegistryServices);
  CreatePath(kRegistryEnum);
  CreatePath(kRegistryClasses);
  CreatePath(u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  CreatePath(std::u16string(kRegistryHardware) + u"\\DEVICEMAP");
  std::u16string user(kRegistryUser);
  CreatePath(user + u"\\.DEFAULT\\Software");
  CreatePath(user + u"\\" + std::u16string(kDefaultUserSid) + u"\\Software");
}

// Takes the time from the installed clock if there is one, then from the kernel if the calling
// code runs in this registry's machine, else from a counter. The counter only orders writes among
// themselves; its numbers can't be compared with real times.
void Registry::Touch(RegKey& key) {
  if (clock_) {
    key.last_write_time = clock_();
  } else if (machine_ != nullptr && Machine::Current() == machine_) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // System time in units of 100 nanoseconds since 1601.
    key.last_write_time = now.QuadPart;
  } else {
    key.last_write_time = ++counter_;
  }
}

// Does not look for an existing child, so callers must have found the name absent. The child is
// added to subkeys, which keeps creation order, and to index, which serves lookups.
std::shared_ptr<RegKey> Registry::NewChild(RegKey& parent, std::u16string_view name,
                                           bool is_volatile, std::u16string_view class_name) {
  auto child = std::make_shared<RegKey>();
  child->name = std::u16string(name);
  child->class_name = std::u16string(class_name);
  child->parent = &parent;
  child->is_volatile = is_volatile;
  Touch(*child);
  parent.subkeys.push_back(child);
  parent.index.emplace(child->name, child);
  // Gaining a subkey counts as a write to the parent, so its time moves as well.
  Touch(parent);
  return child;
}

// Sorted order comes from walking the index, otherwise children appear in creation order. The raw
// pointers hold only while the key's children are left alone.
std::vector<const RegKey*> Registry::OrderedSubkeys(const RegKey& key) const {
  std::vector<const RegKey*> out;
  out.reserve(key.subkeys.size());
  if (subkey_order_ == SubkeyOrder::kSorted) {
    for (const auto& [name, child] : key.index) out.push_back(child.get());
  } else {
    for (const auto& child : key.subkeys) out.push_back(child.get());
  }
  return out;
}

// Replaces the four generic bits with registry rights and passes the other bits through, including
// MAXIMUM_ALLOWED, which CheckOpen handles. GENERIC_READ | DELETE becomes KEY_READ | DELETE.
ACCESS_MASK Registry::MapAccess(ACCESS_MASK desired) {
  ACCESS_MASK mapped = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (desired & GENERIC_READ) mapped |= KEY_READ;
  if (desired & GENERIC_WRITE) mapped |= KEY_WRITE;
  if (desired & GENERIC_EXECUTE) mapped |= KEY_EXECUTE;
  if (desired & GENERIC_ALL) mapped |= KEY_ALL_ACCESS;
  return mapped;
}

NTSTATUS Registry::CheckOpen(const RegKey& key, ACCESS_MASK desired, RegCaller caller,
                             ACCESS_MASK* granted) const {
  ACCESS_MASK denied = key.denied[CallerIndex(caller)];
  // This value is compared as a whole and refuses even an open that asks for no rights, which the
  // bit test below would let through.
  if (denied == RegKey::kDenyAnyOpen) return STATUS_ACCESS_DENIED;
  ACCESS_MASK mapped = MapAccess(desired);
  // MAXIMUM_ALLOWED adds every right the rule does not deny, but rights named beside it are still
  // tested. With KEY_SET_VALUE denied, MAXIMUM_ALLOWED alone succeeds without that right, while
  // MAXIMUM_ALLOWED | KEY_SET_VALUE fails.
  if (mapped & MAXIMUM_ALLOWED) {
    mapped = (mapped & ~MAXIMUM_ALLOWED) | (KEY_ALL_ACCESS & ~denied);
  }
  if (mapped & denied) return STATUS_ACCESS_DENIED;
  *granted = mapped;
  return STATUS_SUCCESS;
}

NTSTATUS Registry::TakeFault(RegOp op, const RegKey* key, std::u16string_view value_name) {
  // Returns before the path is built, so calls cost little while no fault is set.
  if (faults_.empty()) return STATUS_SUCCESS;
  return TakeFault(op, key != nullptr ? key->Path() : std::u16string(), value_name);
}

NTSTATUS Registry::TakeFault(RegOp op, std::u16string_view key_path,
                             std::u16string_view value_name) {
  if (faults_.empty()) return STATUS_SUCCESS;
  std::u16string path = RegUpcased(key_path);
  std::u16string value = RegUpcased(value_name);
  // The first match in the order of injection wins. An empty path or value in a fault matches
  // anything, but a fault that names a value can't match an operation that passes no value name.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op) continue;
    if (!it->path.empty() && it->path != path) continue;
    if (!it->value.empty() && it->value != value) continue;
    NTSTATUS status = it->status;
    // A positive count is used up by matches: 2 fires twice and then the entry goes. Zero or a
    // negative count keeps firing until ClearFaults. The status was copied beforehand because
    // erasing invalidates the entry.
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return status;
  }
  return STATUS_SUCCESS;
}

// Success does not mean the key exists: a null found with a parent set says that only the last
// element is missing, which lets Create make it. Access rules on the keys passed along the way are
// not consulted.
NTSTATUS Registry::Walk(const RegOpenKey* root, std::u16string_view path,
                        std::shared_ptr<RegKey>* parent, std::u16string* last,
                        std::shared_ptr<RegKey>* found) const {
  std::shared_ptr<RegKey> at;
  if (root != nullptr) {
    if (!root->key) return STATUS_INVALID_HANDLE;
    if (root->key->deleted) return STATUS_KEY_DELETED;
    // With a root handle the path is relative and must not begin with a backslash; without one it
    // must.
    if (!path.empty() && path.front() == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    at = root->key;
  } else {
    if (path.empty() || path.front() != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    path.remove_prefix(1);
    // Takes the whole first element, so \RegistryX is not mistaken for \Registry. For
    // \Registry\Machine the steps leave "Registry\Machine", then "\Machine", then "Machine".
    std::u16string_view first = path.substr(0, path.find(u'\\'));
    if (!RegNamesEqual(first, u"Registry")) return STATUS_OBJECT_NAME_NOT_FOUND;
    path.remove_prefix(first.size());
    if (!path.empty()) path.remove_prefix(1);  // the backslash after "Registry"
    at = root_;
  }
  // A trailing backslash is tolerated, as the object manager does for keys.
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  std::vector<std::u16string_view> parts;
  if (!SplitPath(path, &parts)) return STATUS_OBJECT_NAME_INVALID;
  // The path names the starting key itself, so there is no parent or last name to report.
  if (parts.empty()) {
    *parent = nullptr;
    last->clear();
    *found = at;
    return STATUS_SUCCESS;
  }
  // Descends through all elements but the last. A gap here gets a different status from a missing
  // last element, which is left to the caller.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = FindChildShared(*at, parts[i]);
    if (!next) return STATUS_OBJECT_PATH_NOT_FOUND;
    at = next;
  }
  *parent = at;
  *last = std::u16string(parts.back());
  *found = FindChildShared(*at, parts.back());
  return STATUS_SUCCESS;
}

NTSTATUS Registry::Open(const RegOpenKey* root, std::u16string_view path, ACCESS_MASK desired,
                        RegCaller caller, RegOpenKey* out) {
  *out = RegOpenKey{};
  std::shared_ptr<RegKey> parent, found;
  std::u16string last;
  NTSTATUS status = Walk(root, path, &parent, &last, &found);
  if (!NT_SUCCESS(status)) return status;
  if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Faults come after the lookup, so a missing key still reports that it was not found, and before
  // the access check, so an injected status wins over a denial.
  status = TakeFault(RegOp::kOpen, found.get(), {});
  if (!NT_SUCCESS(status)) return status;
  ACCESS_MASK granted = 0;
  status = CheckOpen(*found, desired, caller, &granted);
  if (!NT_SUCCESS(status)) return status;
  out->key = found;
  out->granted = granted;
  out->caller = caller;
  return STATUS_SUCCESS;
}

NTSTATUS Registry::Create(const RegOpenKey* root, std::u16string_view path, ACCESS_MASK desired,
                          ULONG options, RegCaller caller, RegOpenKey* out, ULONG* disposition,
                          std::u16string_view class_name) {
  *out = RegOpenKey{};
  std::shared_ptr<RegKey> parent, found;
  std::u16string last;
  NTSTATUS status = Walk(root, path, &parent, &last, &found);
  // Only the last element can be created; a missing key further up fails the call.
  if (status == STATUS_OBJECT_PATH_NOT_FOUND) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (!NT_SUCCESS(status)) return status;
  ULONG how = REG_OPENED_EXISTING_KEY;
  if (!found) {
    // The key does not exist yet, so the path a fault is matched against is put together from the
    // parent's path and the new name.
    status = TakeFault(RegOp::kCreate, parent->Path() + u"\\" + last, {});
    if (!NT_SUCCESS(status)) return status;
    bool is_volatile = (options & REG_OPTION_VOLATILE) != 0;
    // A volatile key can hold only volatile children, since DropVolatileKeys removes it with
    // everything below it.
    if (parent->is_volatile && !is_volatile) return STATUS_CHILD_MUST_BE_VOLATILE;
    // Creating a key is writing to its parent: a rule that refuses creation below the parent
    // refuses it here.
    ACCESS_MASK parent_denied = parent->denied[CallerIndex(caller)];
    if (parent_denied == RegKey::kDenyAnyOpen || (parent_denied & KEY_CREATE_SUB_KEY)) {
      return STATUS_ACCESS_DENIED;
    }
    // A program creating a key directly below its opened key needs the right to do so on it.
    if (root != nullptr && root->key == parent && root->caller == RegCaller::kUser &&
        !(root->granted & KEY_CREATE_SUB_KEY)) {
      return STATUS_ACCESS_DENIED;
    }
    ACCESS_MASK granted = 0;
    // A blank key stands in for the one to be made, so the requested rights are settled before
    // NewChild runs and a refusal leaves the tree unchanged.
    auto probe = RegKey{};
    status = CheckOpen(probe, desired, caller, &granted);
    if (!NT_SUCCESS(status)) return status;
    found = NewChild(*parent, last, is_volatile, class_name);
    how = REG_CREATED_NEW_KEY;
    out->granted = granted;
  } else {
    // An existing key is opened much as Open does it; the options and the class name have no
    // effect on it.
    status = TakeFault(RegOp::kOpen, found.get(), {});
    if (!NT_SUCCESS(status)) return status;
    status = CheckOpen(*found, desired, caller, &out->granted);
    if (!NT_SUCCESS(status)) return status;
  }
  out->key = found;
  out->caller = caller;
  // Written only on success, so callers must not read it after a failure.
  if (disposition != nullptr) *disposition = how;
  return STATUS_SUCCESS;
}

namespace {

// Kernel callers are not held to the rights of their handle (the kernel's previous mode is
// kernel, which skips the handle access check); programs are.
bool Allowed(const RegOpenKey& key, ACCESS_MASK needed) {
  return key.caller == RegCaller::kKernel || (key.granted & needed) == needed;
}

// Name and class sizes are in bytes without a terminator: a longest subkey name of "SOFTWARE"
// gives 16. The maxima cover direct children and values only and keep their initial value when
// there are none.
RegKeyInfo DescribeKey(const RegKey& k) {
  RegKeyInfo info;
  info.name = k.name;
  info.class_name = k.class_name;
  info.last_write_time = k.last_write_time;
  info.subkeys = static_cast<ULONG>(k.subkeys.size());
  info.values = static_cast<ULONG>(k.values.size());
  for (const auto& s : k.subkeys) {
    info.max_subkey_name_bytes = std::max<ULONG>(info.max_subkey_name_bytes, s->name.size() * 2);
    info.max_class_bytes = std::max<ULONG>(info.max_class_bytes, s->class_name.size() * 2);
  }
  for (const auto& v : k.values) {
    info.max_value_name_bytes = std::max<ULONG>(info.max_value_name_bytes, v.name.size() * 2);
    info.max_value_data_bytes = std::max<ULONG>(info.max_value_data_bytes, v.data.size());
  }
  return info;
}

// Must come first in each handle call, since the later steps dereference the key. A handle keeps a
// deleted key's memory alive, and the deleted flag tells that it has left the tree.
NTSTATUS Usable(const RegOpenKey& key) {
  if (!key.key) return STATUS_INVALID_HANDLE;
  if (key.key->deleted) return STATUS_KEY_DELETED;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS Registry::QueryValue(const RegOpenKey& key, std::u16string_view name, RegValue* out) {
  NTSTATUS status = Usable(key);
  if (!NT_SUCCESS(status)) return status;
  if (!Allowed(key, KEY_QUERY_VALUE)) return STATUS_ACCESS_DENIED;
  // Checked before the lookup, so a fault fires even for a value that does not exist.
  status = TakeFault(RegOp::kQueryValue, key.key.get(), name);
  if (!NT_SUCCESS(status)) return status;
  const RegValue* value = key.key->FindValue(name);
  if (value == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  *out = *value;
  return STATUS_SUCCESS;
}

NTSTATUS Registry::SetValue(const RegOpenKey& key, std::u16string_view name, ULONG type,
                            const void* data, size_t size) {
  NTSTATUS status = Usable(key);
  if (!NT_SUCCESS(status)) return status;
  if (!Allowed(key, KEY_SET_VALUE)) return STATUS_ACCESS_DENIED;
  // Null data is accepted with size zero and stores an empty value.
  if (size != 0 && data == nullptr) return STATUS_INVALID_PARAMETER;
  status = TakeFault(RegOp::kSetValue, key.key.get(), name);
  if (!NT_SUCCESS(status)) return status;
  const auto* bytes = static_cast<const uint8_t*>(data);
  RegKey& k = *key.key;
  // Overwriting keeps the value's position and the spelling of its name from when it was first
  // set; a new value goes to the end. EnumerateValue's indexes depend on this order.
  for (auto& value : k.values) {
    if (RegNamesEqual(value.name, name)) {
      value.type = type;
      value.data.assign(bytes, bytes + size);
      Touch(k);
      return STATUS_SUCCESS;
    }
  }
  RegValue value;
  value.name = std::u16string(name);
  value.type = type;
  value.data.assign(bytes, bytes + size);
  k.values.push_back(std::move(value));
  Touch(k);
  return STATUS_SUCCESS;
}

NTSTATUS Registry::DeleteValue(const RegOpenKey& key, std::u16string_view name) {
  NTSTATUS status = Usable(key);
  if (!NT_SUCCESS(status)) return status;
  if (!Allowed(key, KEY_SET_VALUE)) return STATUS_ACCESS_DENIED;
  status = TakeFault(RegOp::kDeleteValue, key.key.get(), name);
  if (!NT_SUCCESS(status)) return status;
  auto& values = key.key->values;
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (RegNamesEqual(it->name, name)) {
      // Later values move down one place, so a caller that deletes while enumerating upwards would
      // skip one.
      values.erase(it);
      Touch(*key.key);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS Registry::DeleteKey(const RegOpenKey& key) {
  NTSTATUS status = Usable(key);
  if (!NT_SUCCESS(status)) return status;
  if (!Allowed(key, DELETE)) return STATUS_ACCESS_DENIED;
  status = TakeFault(RegOp::kDeleteKey, key.key.get(), {});
  if (!NT_SUCCESS(status)) return status;
  RegKey& k = *key.key;
  // Only a key without subkeys can be deleted this way; DeleteTree removes whole subtrees.
  if (IsProtectedRoot(k) || !k.subkeys.empty()) return STATUS_CANNOT_DELETE;
  // Saved now because MarkDeleted clears the link. The handle's shared pointer keeps the key alive
  // once Detach drops the tree's references.
  RegKey* parent = k.parent;
  Detach(k);
  MarkDeleted(k);
  if (parent != nullptr) Touch(*parent);
  return STATUS_SUCCESS;
}

NTSTATUS Registry::EnumerateKey(const RegOpenKey& key, ULONG index, RegKeyInfo* out) {
  NTSTATUS status = Usable(key);
  if (!NT_SUCCESS(status)) return status;
  if (!Allowed(key, KEY_ENUMERATE_SUB_KEYS)) return STATUS_ACCESS_DENIED;
  status = TakeFault(RegOp::kEnumerateKey, key.key.get(), {});
  if (!NT_SUCCESS(status)) return status;
  // The list is rebuilt for each call, so adding or deleting a subkey between calls can shift what
  // an index refers to. Callers count up from 0 until STATUS_NO_MORE_ENTRIES.
  auto ordered = OrderedSubkeys(*key.key);
  if (index >= ordered.size()) return STATUS_NO_MORE_ENTRIES;
  // The child's own counts, as KeyFullInformation of an enumerated key gives them.
  *out = DescribeKey(*ordered[index]);
  return STATUS_SUCCESS;
}

NTSTATUS Registry::EnumerateValue(const RegOpenKey& key, ULONG index, RegValue* out) {
  NTSTATUS status = Usable(key);
  if (!NT_SUCCESS(status)) return status;
  if (!Allowed(key, KEY_QUERY_VALUE)) return STATUS_ACCESS_DENIED;
  status = TakeFault(RegOp::kEnumerateValue, key.key.get(), {});
  if (!NT_SUCCESS(status)) return status;
  const auto& values = key.key->values;
  // Indexes follow the stored order of the values, whatever the subkey order setting is.
  if (index >= values.size()) return STATUS_NO_MORE_ENTRIES;
  *out = values[index];
  return STATUS_SUCCESS;
}

NTSTATUS Registry::QueryKey(const RegOpenKey& key, RegKeyInfo* out) {
  NTSTATUS status = Usable(key);
  if (!NT_SUCCESS(status)) return status;
  if (!Allowed(key, KEY_QUERY_VALUE)) return STATUS_ACCESS_DENIED;
  status = TakeFault(RegOp::kQueryKey, key.key.get(), {});
  if (!NT_SUCCESS(status)) return status;
  *out = DescribeKey(*key.key);
  return STATUS_SUCCESS;
}

// Keys live only in memory, so there is nothing to write out; the call just validates the handle
// and consults no faults.
NTSTATUS Registry::Flush(const RegOpenKey& key) { return Usable(key); }

NTSTATUS Registry::GetSecurity(const RegOpenKey& key, std::vector<uint8_t>* out) {
  NTSTATUS status = Usable(key);
  if (!NT_SUCCESS(status)) return status;
  if (!Allowed(key, READ_CONTROL)) return STATUS_ACCESS_DENIED;
  status = TakeFault(RegOp::kGetSecurity, key.key.get(), {});
  if (!NT_SUCCESS(status)) return status;
  *out = key.key->security;
  return STATUS_SUCCESS;
}

NTSTATUS Registry::SetSecurity(const RegOpenKey& key, std::vector<uint8_t> descriptor) {
  NTSTATUS status = Usable(key);
  if (!NT_SUCCESS(status)) return status;
  if (!Allowed(key, WRITE_DAC)) return STATUS_ACCESS_DENIED;
  status = TakeFault(RegOp::kSetSecurity, key.key.get(), {});
  if (!NT_SUCCESS(status)) return status;
  // The descriptor is kept as plain bytes for GetSecurity to return. CheckOpen reads only the
  // denied masks, so storing one changes no access, and the key's write time stays as it was.
  key.key->security = std::move(descriptor);
  return STATUS_SUCCESS;
}

NTSTATUS Registry::CloseStatus(const RegOpenKey& key) {
  // Skips the deleted test on purpose of order: a handle to a deleted key still closes with
  // success unless a fault applies, and that fault sees only the key's bare name as its path.
  if (!key.key) return STATUS_INVALID_HANDLE;
  return TakeFault(RegOp::kClose, key.key.get(), {});
}

// ---- Test helpers ----------------------------------------------------------------------------

std::shared_ptr<RegKey> Registry::FindKey(std::u16string_view path) const {
  std::shared_ptr<RegKey> parent, found;
  std::u16string last;
  // Walk also succeeds when just the last element is missing; found is then null, so both cases
  // return null.
  if (!NT_SUCCESS(Walk(nullptr, path, &parent, &last, &found))) return nullptr;
  return found;
}

// Returns the key at an absolute path, making each missing element on the way. It gives null for a
// malformed path or one outside \Registry.
std::shared_ptr<RegKey> Registry::CreatePath(std::u16string_view path) {
  if (path.empty() || path.front() != u'\\') return nullptr;
  std::vector<std::u16string_view> parts;
  std::u16string_view rest = path.substr(1);
  if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
  if (!SplitPath(rest, &parts) || parts.empty() || !RegNamesEqual(parts[0], u"Registry")) {
    return nullptr;
  }
  std::shared_ptr<RegKey> at = root_;
  // Starts at 1 because element 0 is "Registry", which root_ already stands for. New keys take
  // their parent's volatility, which keeps the rule that Create enforces.
  for (size_t i = 1; i < parts.size(); ++i) {
    auto next = FindChildShared(*at, parts[i]);
    if (!next) next = NewChild(*at, parts[i], at->is_volatile, {});
    at = next;
  }
  return at;
}

void Registry::Seed(std::u16string_view path, std::u16string_view name, ULONG type,
                    std::vector<uint8_t> data) {
  auto key = CreatePath(path);
  if (!key) return;
  RegOpenKey open{key, KEY_ALL_ACCESS, RegCaller::kKernel};
  // Faults are set aside so that seeding neither fails nor uses up a counted fault. The clear is
  // needed because a moved-from container has no guaranteed contents.
  auto saved = std::move(faults_);
  faults_.clear();
  SetValue(open, name, type, data.data(), data.size());
  faults_ = std::move(saved);
}

void Registry::SeedDword(std::u16string_view path, std::u16string_view name, uint32_t value) {
  std::vector<uint8_t> data(4);
  // Stores the low byte first: 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
  Seed(path, name, REG_DWORD, std::move(data));
}

namespace {
// Appends the text as little-endian UTF-16 plus a two-byte terminator: "A" becomes 41 00 00 00.
void AppendText(std::vector<uint8_t>* data, std::u16string_view text) {
  for (char16_t c : text) {
    data->push_back(static_cast<uint8_t>(c));
    data->push_back(static_cast<uint8_t>(c >> 8));
  }
  data->push_back(0);
  data->push_back(0);
}
}  // namespace

void Registry::SeedString(std::u16string_view path, std::u16string_view name,
                          std::u16string_view text, ULONG type) {
  std::vector<uint8_t> data;
  AppendText(&data, text);
  Seed(path, name, type, std::move(data));
}

void Registry::SeedMultiString(std::u16string_view path, std::u16string_view name,
                               const std::vector<std::u16string>& strings) {
  std::vector<uint8_t> data;
  for (const auto& s : strings) AppendText(&data, s);
  // An extra terminator ends the list: "A" and "B" give 41 00 00 00 42 00 00 00 00 00. An empty
  // list is just the two zero bytes.
  data.push_back(0);
  data.push_back(0);
  Seed(path, name, REG_MULTI_SZ, std::move(data));
}

std::optional<RegValue> Registry::Get(std::u16string_view path, std::u16string_view name) const {
  auto key = FindKey(path);
  if (!key) return std::nullopt;
  const RegValue* value = key->FindValue(name);
  if (value == nullptr) return std::nullopt;
  // Returns a copy, which stays valid after the key changes.
  return *value;
}

std::optional<uint32_t> Registry::GetDword(std::u16string_view path,
                                           std::u16string_view name) const {
  auto value = Get(path, name);
  // Type and length must both fit, so a REG_DWORD stored with any size but 4 gives no result
  // instead of a partial number.
  if (!value || value->type != REG_DWORD || value->data.size() != 4) return std::nullopt;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(value->data[i]) << (8 * i);
  return v;
}

std::optional<std::u16string> Registry::GetString(std::u16string_view path,
                                                  std::u16string_view name) const {
  auto value = Get(path, name);
  if (!value) return std::nullopt;
  if (value->type != REG_SZ && value->type != REG_EXPAND_SZ && value->type != REG_MULTI_SZ) {
    return std::nullopt;
  }
  std::u16string text;
  // Reads whole code units, leaving out an odd last byte, and ends at the first zero or the end of
  // the data. For REG_MULTI_SZ that yields only the first string.
  for (size_t i = 0; i + 1 < value->data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  return text;
}

std::optional<std::vector<std::u16string>> Registry::GetMultiString(
    std::u16string_view path, std::u16string_view name) const {
  auto value = Get(path, name);
  if (!value || value->type != REG_MULTI_SZ) return std::nullopt;
  std::vector<std::u16string> strings;
  std::u16string current;
  for (size_t i = 0; i + 1 < value->data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8));
    if (c != 0) {
      current += c;
      continue;
    }
    // A zero with nothing collected marks the end of the list, so an empty string can't be read
    // back and whatever follows it is ignored.
    if (current.empty()) break;
    strings.push_back(std::move(current));
    current.clear();
  }
  // Keeps a last string whose terminator is missing.
  if (!current.empty()) strings.push_back(std::move(current));
  return strings;
}

std::vector<std::u16string> Registry::SubkeyNames(std::u16string_view path) const {
  std::vector<std::u16string> out;
  auto key = FindKey(path);
  if (!key) return out;
  // Uses the same order as EnumerateKey, so positions here match its indexes.
  for (const RegKey* child : OrderedSubkeys(*key)) out.push_back(child->name);
  return out;
}

std::vector<std::u16string> Registry::ValueNames(std::u16string_view path) const {
  std::vector<std::u16string> out;
  auto key = FindKey(path);
  if (!key) return out;
  for (const auto& value : key->values) out.push_back(value.name);
  return out;
}

// Unlike DeleteKey, takes all subkeys along; handles open anywhere below then report
// STATUS_KEY_DELETED. The local shared pointer keeps the key alive between Detach and MarkDeleted.
bool Registry::DeleteTree(std::u16string_view path) {
  auto key = FindKey(path);
  if (!key || IsProtectedRoot(*key)) return false;
  RegKey* parent = key->parent;
  Detach(*key);
  MarkDeleted(*key);
  if (parent != nullptr) Touch(*parent);
  return true;
}

void Registry::SetAccessRule(std::u16string_view path, RegCaller who, ACCESS_MASK rights) {
  auto key = CreatePath(path);
  if (!key) return;
  // The caller value is tested as bits, so one holding both sets both slots. The mask replaces the
  // earlier one, and 0 lifts it. Handles already open keep their granted rights, because the rule
  // is read only when a key is opened or created.
  if (static_cast<uint8_t>(who) & static_cast<uint8_t>(RegCaller::kKernel)) key->denied[0] = rights;
  if (static_cast<uint8_t>(who) & static_cast<uint8_t>(RegCaller::kUser)) key->denied[1] = rights;
}

void Registry::InjectFault(RegOp op, std::u16string_view path, NTSTATUS status, int count,
                           std::u16string_view value_name) {
  std::u16string p = RegUpcased(path);
  // Paths built by RegKey::Path have no trailing backslash below the root, so one given here would
  // prevent a match.
  if (!p.empty() && p.back() == u'\\') p.pop_back();
  faults_.push_back(Fault{op, std::move(p), RegUpcased(value_name), status, count});
}

void Registry::ClearFaults() { faults_.clear(); }

void Registry::DropVolatileKeys() {
  // Keys are collected first and removed afterwards, because Detach changes the very lists being
  // walked. The shared pointers also keep each key alive until it is marked.
  std::vector<std::shared_ptr<RegKey>> doomed;
  std::vector<RegKey*> stack{root_.get()};
  while (!stack.empty()) {
    RegKey* key = stack.back();
    stack.pop_back();
    for (auto& child : key->subkeys) {
      if (child->is_volatile) {
        // The walk does not go below a volatile key, since MarkDeleted takes its subtree with it.
        doomed.push_back(child);
      } else {
        stack.push_back(child.get());
      }
    }
  }
  // The hardware tree is rebuilt at every start, as Windows rebuilds its volatile hive.
  if (auto hardware = FindKey(kRegistryHardware)) {
    for (auto& child : hardware->subkeys) doomed.push_back(child);
  }
  // A volatile key directly below the hardware key is listed twice. The second round does no harm:
  // its parent link is already null, so Detach returns at once.
  for (auto& key : doomed) {
    Detach(*key);
    MarkDeleted(*key);
  }
  CreatePath(std::u16string(kRegistryHardware) + u"\\DEVICEMAP");
}

namespace {

std::string DescribeValue(const RegValue& value) {
  std::string out = value.name.empty() ? "(default)" : RegNarrow(value.name);
  char buf[64];
  snprintf(buf, sizeof buf, " type %u, %zu bytes", value.type, value.data.size());
  out += buf;
  if ((value.type == REG_DWORD) && value.data.size() == 4) {
    uint32_t v = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                 (static_cast<uint32_t>(value.data[3]) << 24);
    snprintf(buf, sizeof buf, ": 0x%08x", v);
    out += buf;
  } else if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
    std::u16string text;
    for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
      char16_t c = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
      if (c == 0) break;
      text += c;
    }
    out += ": \"" + RegNarrow(text) + "\"";
  }
  return out;
}

}  // namespace

std::string Registry::Dump(std::u16string_view path) const {
  std::string out;
  auto key = FindKey(path);
  if (!key) return out;
  // The lambda is held in a std::function so that it can call itself. The path text is passed down
  // and extended by each child's name, which saves rebuilding it from the parent links at every
  // key.
  std::function<void(const RegKey&, const std::u16string&)> walk =
      [&](const RegKey& k, const std::u16string& p) {
        out += RegNarrow(p);
        if (k.is_volatile) out += " (volatile)";
        out += '\n';
        for (const auto& v : k.values) out += "    " + DescribeValue(v) + '\n';
        for (const RegKey* child : OrderedSubkeys(k)) walk(*child, p + u"\\" + child->name);
      };
  walk(*key, key->Path());
  return out;
}

}  // namespace sim
