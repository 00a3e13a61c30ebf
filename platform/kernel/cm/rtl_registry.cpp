// The run-time library's registry helpers (RtlQueryRegistryValues, RtlWriteRegistryValue,
// RtlDeleteRegistryValue, RtlCheckRegistryKey, RtlCreateRegistryKey), over the machine's store.
// They open keys themselves and close them before returning, so they never leave a handle open.
// All run at PASSIVE_LEVEL.
#include <wdm.h>

#include <string>

#include "platform/kernel/cm/zw_internal.h"
#include "platform/kernel/sim/registry.h"

namespace {

using sim::RegCaller;
using sim::RegOpenKey;
using sim::RegValue;

constexpr std::u16string_view kWindowsNt =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::u16string_view kDeviceMap = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP";
// RTL_REGISTRY_USER for a system thread is the default user's hive.
constexpr std::u16string_view kDefaultUser = u"\\Registry\\User\\.DEFAULT";

bool IsStringType(ULONG type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The NT path that RelativeTo and Path name (not for RTL_REGISTRY_HANDLE).
NTSTATUS FullPath(ULONG relative_to, PCWSTR path, std::u16string* out) {
  std::u16string_view base;
  switch (relative_to & ~RTL_REGISTRY_OPTIONAL) {
    case RTL_REGISTRY_ABSOLUTE:
      if (path == nullptr) return STATUS_INVALID_PARAMETER;
      *out = std::u16string(sim::View(path));
      return STATUS_SUCCESS;
    case RTL_REGISTRY_SERVICES:
      base = sim::kRegistryServices;
      break;
    case RTL_REGISTRY_CONTROL:
      base = sim::kRegistryControl;
      break;
    case RTL_REGISTRY_WINDOWS_NT:
      base = kWindowsNt;
      break;
    case RTL_REGISTRY_DEVICEMAP:
      base = kDeviceMap;
      break;
    case RTL_REGISTRY_USER:
      base = kDefaultUser;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  *out = std::u16string(base);
  std::u16string_view rest = sim::View(path);
  if (!rest.empty() && rest.front() == u'\\') rest.remove_prefix(1);
  if (!rest.empty()) {
    *out += u'\\';
    *out += rest;
  }
  return STATUS_SUCCESS;
}

// Opens (or, with `create`, creates the last element of) the key RelativeTo and Path name.
NTSTATUS OpenRelative(ULONG relative_to, PCWSTR path, ACCESS_MASK access, bool create,
                      RegOpenKey* out) {
  if (relative_to & RTL_REGISTRY_HANDLE) {
    const RegOpenKey* key = sim::LookupKeyHandle(reinterpret_cast<HANDLE>(const_cast<PWSTR>(path)));
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    *out = *key;
    return STATUS_SUCCESS;
  }
  std::u16string full;
  NTSTATUS status = FullPath(relative_to, path, &full);
  if (!NT_SUCCESS(status)) return status;
  auto& reg = sim::MachineRegistry();
  if (create) return reg.Create(nullptr, full, access, REG_OPTION_NON_VOLATILE, RegCaller::kKernel, out);
  return reg.Open(nullptr, full, access, RegCaller::kKernel, out);
}

// A NUL-terminated copy of a value name for a query routine.
struct NameCopy {
  explicit NameCopy(std::u16string_view name) : text(name) {}
  PWSTR get() { return reinterpret_cast<PWSTR>(text.data()); }
  std::u16string text;
};

// Stores one value into a direct entry's EntryContext. `declared` says the caller vouched for the
// layout of EntryContext: the data is its own default, or the entry asks for a type check.
NTSTATUS StoreDirect(PRTL_QUERY_REGISTRY_TABLE entry, ULONG type, const void* data, ULONG size,
                     bool declared) {
  if (entry->EntryContext == nullptr) return STATUS_INVALID_PARAMETER;
  if (IsStringType(type)) {
    auto* dest = static_cast<PUNICODE_STRING>(entry->EntryContext);
    ULONG bytes = size & ~1u;
    ULONG text_bytes = bytes;
    if (text_bytes >= sizeof(WCHAR)) {
      WCHAR last;
      memcpy(&last, static_cast<const UCHAR*>(data) + text_bytes - sizeof(WCHAR), sizeof last);
      if (last == 0) text_bytes -= sizeof(WCHAR);
    }
    if (dest->Buffer == nullptr) {
      if (text_bytes > 0xFFFC) return STATUS_BUFFER_TOO_SMALL;
      auto* buffer = static_cast<PWSTR>(sim::AllocateRtlBuffer(text_bytes + sizeof(WCHAR)));
      if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      memcpy(buffer, data, text_bytes);
      buffer[text_bytes / sizeof(WCHAR)] = 0;
      dest->Buffer = buffer;
      dest->Length = static_cast<USHORT>(text_bytes);
      dest->MaximumLength = static_cast<USHORT>(text_bytes + sizeof(WCHAR));
      return STATUS_SUCCESS;
    }
    if (bytes > dest->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    memmove(dest->Buffer, data, bytes);
    dest->Length = static_cast<USHORT>(text_bytes);
    if (dest->Length + sizeof(WCHAR) <= dest->MaximumLength) {
      dest->Buffer[dest->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
  }
  if (size <= sizeof(ULONG)) {
    memmove(entry->EntryContext, data, size);
    return STATUS_SUCCESS;
  }
  // Larger data: the buffer starts with its size as a LONG; negative means "data only", positive
  // "length, type, then data". Without a type check nothing says EntryContext is such a buffer:
  // a caller expecting a string would have its UNICODE_STRING's lengths taken for a size, and a
  // value written over its stack. Registry data is outside input, so that case is refused.
  if (!declared) return STATUS_OBJECT_TYPE_MISMATCH;
  LONG header;
  memcpy(&header, entry->EntryContext, sizeof header);
  auto* out = static_cast<PUCHAR>(entry->EntryContext);
  if (header < 0) {
    if (static_cast<uint64_t>(size) > static_cast<uint64_t>(-static_cast<int64_t>(header))) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    memmove(out, data, size);
    return STATUS_SUCCESS;
  }
  if (static_cast<uint64_t>(size) + 2 * sizeof(ULONG) > static_cast<uint64_t>(header)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  memcpy(out, &size, sizeof(ULONG));
  memcpy(out + sizeof(ULONG), &type, sizeof(ULONG));
  memmove(out + 2 * sizeof(ULONG), data, size);
  return STATUS_SUCCESS;
}

// Hands one value (or default) to the entry: stored directly, or passed to the query routine
// (a REG_MULTI_SZ string by string, unless NOEXPAND). REG_EXPAND_SZ is "expanded" against an
// empty environment: its text is unchanged and it is presented as REG_SZ.
NTSTATUS Deliver(PRTL_QUERY_REGISTRY_TABLE entry, std::u16string_view name, ULONG type,
                 const void* data, ULONG size, PVOID context, bool is_default) {
  bool noexpand = (entry->Flags & RTL_QUERY_REGISTRY_NOEXPAND) != 0;
  bool typecheck = (entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK) != 0;
  if (typecheck && !is_default && (entry->Flags & RTL_QUERY_REGISTRY_DIRECT)) {
    ULONG expected = entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
    if (type != expected) return STATUS_OBJECT_TYPE_MISMATCH;
  }
  if ((entry->Flags & RTL_QUERY_REGISTRY_DIRECT) && !typecheck && !is_default) {
    // Without a type check, a default's type is the only word the caller gives on what
    // EntryContext is: a string where it expects a number (a ULONG read as a UNICODE_STRING) or
    // a number where it expects a string would be written through a layout it does not have.
    ULONG default_type = entry->DefaultType & ~RTL_QUERY_REGISTRY_TYPECHECK_MASK;
    if (default_type != REG_NONE && IsStringType(default_type) != IsStringType(type)) {
      return STATUS_OBJECT_TYPE_MISMATCH;
    }
  }
  if (type == REG_EXPAND_SZ && !noexpand) type = REG_SZ;
  if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) {
    return StoreDirect(entry, type, data, size, typecheck || is_default);
  }
  NameCopy value_name(name);
  if (type == REG_MULTI_SZ && !noexpand) {
    const auto* chars = static_cast<const WCHAR*>(data);
    ULONG count = size / sizeof(WCHAR);
    ULONG start = 0;
    while (start < count && chars[start] != 0) {
      ULONG end = start;
      while (end < count && chars[end] != 0) ++end;
      ULONG bytes = (end - start + (end < count ? 1 : 0)) * sizeof(WCHAR);
      NTSTATUS status = entry->QueryRoutine(value_name.get(), REG_SZ,
                                            const_cast<WCHAR*>(chars + start), bytes, context,
                                            entry->EntryContext);
      if (!NT_SUCCESS(status)) return status;
      start = end + 1;
    }
    return STATUS_SUCCESS;
  }
  return entry->QueryRoutine(value_name.get(), type, const_cast<void*>(data), size, context,
                             entry->EntryContext);
}

NTSTATUS DeliverDefault(PRTL_QUERY_REGISTRY_TABLE entry, PVOID context) {
  ULONG type = entry->DefaultType & ~RTL_QUERY_REGISTRY_TYPECHECK_MASK;
  if (type == REG_NONE) return STATUS_SUCCESS;
  ULONG size = entry->DefaultLength;
  if (size == 0 && entry->DefaultData != nullptr && IsStringType(type)) {
    const auto* chars = static_cast<const WCHAR*>(entry->DefaultData);
    ULONG n = 0;
    if (type == REG_MULTI_SZ) {
      while (chars[n] != 0 || chars[n + 1] != 0) ++n;
      n += 2;
    } else {
      while (chars[n] != 0) ++n;
      n += 1;
    }
    size = n * sizeof(WCHAR);
  }
  // A default is the caller's own data: it passes whatever its declared type.
  return Deliver(entry, sim::View(entry->Name), type, entry->DefaultData, size, context, true);
}

bool TableEnds(const RTL_QUERY_REGISTRY_TABLE* entry) {
  return entry->QueryRoutine == nullptr &&
         (entry->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT)) == 0;
}

// Every value of `key` to the entry's routine, in creation order.
NTSTATUS DeliverAll(PRTL_QUERY_REGISTRY_TABLE entry, const RegOpenKey& key, PVOID context,
                    bool* any) {
  auto& reg = sim::MachineRegistry();
  *any = false;
  for (ULONG index = 0;; ++index) {
    RegValue value;
    NTSTATUS status = reg.EnumerateValue(key, index, &value);
    if (status == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    *any = true;
    status = Deliver(entry, value.name, value.type, value.data.data(),
                     static_cast<ULONG>(value.data.size()), context, false);
    if (!NT_SUCCESS(status)) return status;
  }
}

}  // namespace

// PASSIVE_LEVEL. Walks the query table against the key RelativeTo and Path name:
//  - an entry with RTL_QUERY_REGISTRY_SUBKEY moves the following entries to that subkey (relative
//    to Path; a missing subkey fails the call); RTL_QUERY_REGISTRY_TOPKEY moves them back;
//  - an entry with a Name reads that value; an entry with a routine and no Name reads every value;
//  - a missing value fails the call when RTL_QUERY_REGISTRY_REQUIRED, else its default (when
//    DefaultType is not REG_NONE) is delivered in its place;
//  - RTL_QUERY_REGISTRY_DIRECT stores into EntryContext: a string into the UNICODE_STRING there
//    (allocated from the pool when its Buffer is NULL, else STATUS_BUFFER_TOO_SMALL when the
//    stored bytes exceed MaximumLength), other data of at most 4 bytes in place, larger data into
//    a buffer that starts with its size as a LONG (only for an entry with a type check: without
//    one such a value is refused with STATUS_OBJECT_TYPE_MISMATCH, never written over a target
//    whose layout is unknown); RTL_QUERY_REGISTRY_TYPECHECK (expected type in DefaultType's top
//    byte) refuses another type with STATUS_OBJECT_TYPE_MISMATCH; without one, a value that is a
//    string where the entry's default is not (or the reverse) is refused the same way;
//  - RTL_QUERY_REGISTRY_DELETE deletes the value once read.
// The table ends at an entry with no routine and neither SUBKEY nor DIRECT.
extern "C" NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                                 PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                                 PVOID Context, PVOID Environment) {
  sim::CheckPassive("RtlQueryRegistryValues");
  if (QueryTable == nullptr) return STATUS_INVALID_PARAMETER;
  RegOpenKey top;
  NTSTATUS status = OpenRelative(RelativeTo, Path, KEY_READ, false, &top);
  if (!NT_SUCCESS(status)) return status;
  auto& reg = sim::MachineRegistry();
  RegOpenKey current = top;
  for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable; !TableEnds(entry); ++entry) {
    if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) current = top;
    if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
      if (entry->Name == nullptr) return STATUS_INVALID_PARAMETER;
      RegOpenKey sub;
      status = reg.Open(&top, sim::View(entry->Name), KEY_READ, RegCaller::kKernel, &sub);
      if (!NT_SUCCESS(status)) return status;
      current = sub;
      if (entry->QueryRoutine == nullptr) continue;
      if (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE) {
        NameCopy name(sim::View(entry->Name));
        status = entry->QueryRoutine(name.get(), REG_NONE, nullptr, 0, Context,
                                     entry->EntryContext);
        if (!NT_SUCCESS(status)) return status;
        continue;
      }
      bool any = false;
      status = DeliverAll(entry, current, Context, &any);
      if (!NT_SUCCESS(status)) return status;
      continue;
    }
    if (entry->Name == nullptr) {
      if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) return STATUS_INVALID_PARAMETER;
      if (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE) {
        status = entry->QueryRoutine(nullptr, REG_NONE, nullptr, 0, Context, entry->EntryContext);
        if (!NT_SUCCESS(status)) return status;
        continue;
      }
      bool any = false;
      status = DeliverAll(entry, current, Context, &any);
      if (!NT_SUCCESS(status)) return status;
      if (!any) {
        if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
        status = DeliverDefault(entry, Context);
        if (!NT_SUCCESS(status)) return status;
      }
      continue;
    }
    RegValue value;
    status = reg.QueryValue(current, sim::View(entry->Name), &value);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
      if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return status;
      status = DeliverDefault(entry, Context);
      if (!NT_SUCCESS(status)) return status;
      continue;
    }
    if (!NT_SUCCESS(status)) return status;
    status = Deliver(entry, value.name, value.type, value.data.data(),
                     static_cast<ULONG>(value.data.size()), Context, false);
    if (!NT_SUCCESS(status)) return status;
    if (entry->Flags & RTL_QUERY_REGISTRY_DELETE) {
      status = reg.DeleteValue(current, value.name);
      if (!NT_SUCCESS(status)) return status;
    }
  }
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL. Writes the value, creating the key when it is missing (only the last element:
// its parent must exist).
extern "C" NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName,
                                                ULONG ValueType, PVOID ValueData,
                                                ULONG ValueLength) {
  sim::CheckPassive("RtlWriteRegistryValue");
  RegOpenKey key;
  NTSTATUS status = OpenRelative(RelativeTo, Path, KEY_SET_VALUE, true, &key);
  if (!NT_SUCCESS(status)) return status;
  return sim::MachineRegistry().SetValue(key, sim::View(ValueName), ValueType, ValueData,
                                         ValueLength);
}

// PASSIVE_LEVEL. STATUS_OBJECT_NAME_NOT_FOUND when the key or the value is missing.
extern "C" NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
  sim::CheckPassive("RtlDeleteRegistryValue");
  RegOpenKey key;
  NTSTATUS status = OpenRelative(RelativeTo, Path, KEY_SET_VALUE, false, &key);
  if (!NT_SUCCESS(status)) return status;
  return sim::MachineRegistry().DeleteValue(key, sim::View(ValueName));
}

// PASSIVE_LEVEL. STATUS_SUCCESS when the key exists, else the open's failure.
extern "C" NTSTATUS NTAPI RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
  sim::CheckPassive("RtlCheckRegistryKey");
  RegOpenKey key;
  return OpenRelative(RelativeTo, Path, KEY_READ, false, &key);
}

// PASSIVE_LEVEL. Creates every missing key along the path.
extern "C" NTSTATUS NTAPI RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
  sim::CheckPassive("RtlCreateRegistryKey");
  if (RelativeTo & RTL_REGISTRY_HANDLE) {
    RegOpenKey key;
    return OpenRelative(RelativeTo, Path, KEY_READ, false, &key);
  }
  std::u16string full;
  NTSTATUS status = FullPath(RelativeTo, Path, &full);
  if (!NT_SUCCESS(status)) return status;
  if (full.empty() || full.front() != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  auto& reg = sim::MachineRegistry();
  // Create element by element, so access rules and faults apply at each level.
  for (size_t at = full.find(u'\\', 1);; at = full.find(u'\\', at + 1)) {
    std::u16string_view prefix(full.data(), at == std::u16string::npos ? full.size() : at);
    RegOpenKey key;
    if (prefix.size() > sim::kRegistryRoot.size()) {
      status = reg.Create(nullptr, prefix, KEY_CREATE_SUB_KEY, REG_OPTION_NON_VOLATILE,
                          RegCaller::kKernel, &key);
      if (!NT_SUCCESS(status)) return status;
    }
    if (at == std::u16string::npos) return STATUS_SUCCESS;
  }
}
