// The Zw key and value routines over the machine's registry store, and ZwClose over its kernel
// handle table. Every routine runs at PASSIVE_LEVEL, as on Windows. The information records are
// filled to the Windows x64 layouts; nothing is ever written past the caller's Length, whatever
// the size of the stored names and data.
#include <wdm.h>

#include <algorithm>

#include "platform/kernel/cm/zw_internal.h"
#include "platform/kernel/sim/registry.h"
#include "platform/kernel/sim/verifier.h"

namespace sim {

Registry& MachineRegistry() { return Machine::Require().Get<Registry>(); }

HandleTable& MachineHandles() { return Machine::Require().Get<HandleTable>(); }

const RegOpenKey* LookupKeyHandle(HANDLE handle) {
  auto key = MachineHandles().Lookup<RegOpenKey>(handle, kKeyHandleKind);
  return key.get();
}

HANDLE InsertKeyHandle(const RegOpenKey& key) {
  auto owned = std::make_shared<RegOpenKey>(key);
  std::string description = RegNarrow(key.key->Path());
  return MachineHandles().Insert(kKeyHandleKind, owned, std::move(description), [owned] {
    return MachineRegistry().CloseStatus(*owned);
  });
}

std::u16string_view View(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  return std::u16string_view(reinterpret_cast<const char16_t*>(s->Buffer),
                             s->Length / sizeof(WCHAR));
}

std::u16string_view View(PCWSTR s) {
  if (s == nullptr) return {};
  return std::u16string_view(reinterpret_cast<const char16_t*>(s));
}

// Kernel registry routines run at PASSIVE_LEVEL only.
void CheckPassive(const char* routine) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql != PASSIVE_LEVEL) {
    ReportViolation(rule::kIrqlMismatch,
                    std::string(routine) + " called at IRQL " + std::to_string(irql) +
                        "; it runs at PASSIVE_LEVEL only");
  }
}

}  // namespace sim

namespace {

using sim::RegCaller;
using sim::RegOpenKey;

NTSTATUS ResolveAttributes(POBJECT_ATTRIBUTES attributes, const RegOpenKey** root,
                           std::u16string_view* path) {
  if (attributes == nullptr) return STATUS_INVALID_PARAMETER;
  *root = nullptr;
  if (attributes->RootDirectory != nullptr) {
    *root = sim::LookupKeyHandle(attributes->RootDirectory);
    if (*root == nullptr) return STATUS_INVALID_HANDLE;
  }
  PUNICODE_STRING name = attributes->ObjectName;
  if (name != nullptr && (name->Length & 1) != 0) return STATUS_OBJECT_NAME_INVALID;
  if (name != nullptr && name->Length != 0 && name->Buffer == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *path = sim::View(name);
  if (*root == nullptr && path->empty()) return STATUS_OBJECT_PATH_SYNTAX_BAD;
  return STATUS_SUCCESS;
}

// The opened key behind a handle, or null with *status set.
const RegOpenKey* KeyOf(HANDLE handle, NTSTATUS* status) {
  const RegOpenKey* key = sim::LookupKeyHandle(handle);
  *status = key != nullptr ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
  return key;
}

}  // namespace

// PASSIVE_LEVEL. Opens or creates the key named by ObjectAttributes; *Disposition tells which.
// *KeyHandle is NULL on failure.
extern "C" NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                      POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                      PUNICODE_STRING Class, ULONG CreateOptions,
                                      PULONG Disposition) {
  sim::CheckPassive("ZwCreateKey");
  if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
  *KeyHandle = nullptr;
  const RegOpenKey* root = nullptr;
  std::u16string_view path;
  NTSTATUS status = ResolveAttributes(ObjectAttributes, &root, &path);
  if (!NT_SUCCESS(status)) return status;
  RegOpenKey key;
  ULONG disposition = 0;
  status = sim::MachineRegistry().Create(root, path, DesiredAccess, CreateOptions,
                                         RegCaller::kKernel, &key, &disposition, sim::View(Class));
  if (!NT_SUCCESS(status)) return status;
  *KeyHandle = sim::InsertKeyHandle(key);
  if (Disposition != nullptr) *Disposition = disposition;
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL. Opens an existing key; *KeyHandle is NULL on failure.
extern "C" NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes) {
  sim::CheckPassive("ZwOpenKey");
  if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
  *KeyHandle = nullptr;
  const RegOpenKey* root = nullptr;
  std::u16string_view path;
  NTSTATUS status = ResolveAttributes(ObjectAttributes, &root, &path);
  if (!NT_SUCCESS(status)) return status;
  RegOpenKey key;
  status = sim::MachineRegistry().Open(root, path, DesiredAccess, RegCaller::kKernel, &key);
  if (!NT_SUCCESS(status)) return status;
  *KeyHandle = sim::InsertKeyHandle(key);
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL. STATUS_OBJECT_NAME_NOT_FOUND for a missing value; the buffer-size answers are
// those of sim::FillValueInformation.
extern "C" NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                          KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                          PVOID KeyValueInformation, ULONG Length,
                                          PULONG ResultLength) {
  sim::CheckPassive("ZwQueryValueKey");
  NTSTATUS status;
  const RegOpenKey* key = KeyOf(KeyHandle, &status);
  if (key == nullptr) return status;
  sim::RegValue value;
  status = sim::MachineRegistry().QueryValue(*key, sim::View(ValueName), &value);
  if (!NT_SUCCESS(status)) return status;
  return sim::FillValueInformation(value, KeyValueInformationClass, KeyValueInformation, Length,
                                   ResultLength);
}

// PASSIVE_LEVEL. Creates or replaces the value; the data is kept byte for byte whatever the type.
extern "C" NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                        ULONG TitleIndex, ULONG Type, PVOID Data,
                                        ULONG DataSize) {
  sim::CheckPassive("ZwSetValueKey");
  NTSTATUS status;
  const RegOpenKey* key = KeyOf(KeyHandle, &status);
  if (key == nullptr) return status;
  return sim::MachineRegistry().SetValue(*key, sim::View(ValueName), Type, Data, DataSize);
}

// PASSIVE_LEVEL. STATUS_OBJECT_NAME_NOT_FOUND for a missing value.
extern "C" NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  sim::CheckPassive("ZwDeleteValueKey");
  NTSTATUS status;
  const RegOpenKey* key = KeyOf(KeyHandle, &status);
  if (key == nullptr) return status;
  return sim::MachineRegistry().DeleteValue(*key, sim::View(ValueName));
}

// PASSIVE_LEVEL. Deletes a key without subkeys (STATUS_CANNOT_DELETE otherwise). The handle stays
// open and must still be closed; every use of it then answers STATUS_KEY_DELETED.
extern "C" NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle) {
  sim::CheckPassive("ZwDeleteKey");
  NTSTATUS status;
  const RegOpenKey* key = KeyOf(KeyHandle, &status);
  if (key == nullptr) return status;
  return sim::MachineRegistry().DeleteKey(*key);
}

// PASSIVE_LEVEL. The Index-th subkey; STATUS_NO_MORE_ENTRIES past the last.
extern "C" NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index,
                                         KEY_INFORMATION_CLASS KeyInformationClass,
                                         PVOID KeyInformation, ULONG Length,
                                         PULONG ResultLength) {
  sim::CheckPassive("ZwEnumerateKey");
  NTSTATUS status;
  const RegOpenKey* key = KeyOf(KeyHandle, &status);
  if (key == nullptr) return status;
  if (KeyInformationClass != KeyBasicInformation && KeyInformationClass != KeyNodeInformation &&
      KeyInformationClass != KeyFullInformation) {
    return STATUS_INVALID_PARAMETER;
  }
  sim::RegKeyInfo info;
  status = sim::MachineRegistry().EnumerateKey(*key, Index, &info);
  if (!NT_SUCCESS(status)) return status;
  return sim::FillKeyInformation(info, {}, KeyInformationClass, KeyInformation, Length,
                                 ResultLength);
}

// PASSIVE_LEVEL. The Index-th value in creation order; STATUS_NO_MORE_ENTRIES past the last.
extern "C" NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                              KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                              PVOID KeyValueInformation, ULONG Length,
                                              PULONG ResultLength) {
  sim::CheckPassive("ZwEnumerateValueKey");
  NTSTATUS status;
  const RegOpenKey* key = KeyOf(KeyHandle, &status);
  if (key == nullptr) return status;
  sim::RegValue value;
  status = sim::MachineRegistry().EnumerateValue(*key, Index, &value);
  if (!NT_SUCCESS(status)) return status;
  return sim::FillValueInformation(value, KeyValueInformationClass, KeyValueInformation, Length,
                                   ResultLength);
}

// PASSIVE_LEVEL. The key's own information; KeyNameInformation gives its full NT path.
extern "C" NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                                     PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
  sim::CheckPassive("ZwQueryKey");
  NTSTATUS status;
  const RegOpenKey* key = KeyOf(KeyHandle, &status);
  if (key == nullptr) return status;
  sim::RegKeyInfo info;
  status = sim::MachineRegistry().QueryKey(*key, &info);
  if (!NT_SUCCESS(status)) return status;
  std::u16string path = key->key->Path();
  return sim::FillKeyInformation(info, path, KeyInformationClass, KeyInformation, Length,
                                 ResultLength);
}

// PASSIVE_LEVEL. The store is in memory: nothing to write; a deleted key answers
// STATUS_KEY_DELETED.
extern "C" NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle) {
  sim::CheckPassive("ZwFlushKey");
  NTSTATUS status;
  const RegOpenKey* key = KeyOf(KeyHandle, &status);
  if (key == nullptr) return status;
  return sim::MachineRegistry().Flush(*key);
}

// PASSIVE_LEVEL. Closes any kernel handle. Closing a handle that is not open is a driver fault
// (Windows stops the system for a bad kernel handle): it is reported and answers
// STATUS_INVALID_HANDLE.
extern "C" NTSTATUS NTAPI ZwClose(HANDLE Handle) {
  sim::CheckPassive("ZwClose");
  NTSTATUS status = sim::MachineHandles().Close(Handle);
  if (status == STATUS_INVALID_HANDLE) {
    char value[32];
    snprintf(value, sizeof value, "%p", Handle);
    sim::ReportViolation(sim::rule::kBadParameter,
                         std::string("ZwClose of handle ") + value + ", which is not open");
  }
  return status;
}
