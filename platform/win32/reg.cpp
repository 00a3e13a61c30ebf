// advapi32's registry functions, ANSI forms, over the machine's registry store
// (platform/kernel/sim/registry.h), which the kernel's Zw routines share: what a driver writes a
// program reads back. Strings cross the simulated ANSI code page (one byte per character).
#include "platform/kernel/sim/registry.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/sim/system.h"

using sim::RegCaller;
using sim::RegOpenKey;
using sim::Registry;
using sim::win32::CurrentSystem;
using sim::win32::Narrow;
using sim::win32::Widen;

namespace {

constexpr const char* kKeyKind = "key";

// The Win32 error a registry status gives.
LSTATUS ToWin32(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS:
      return ERROR_SUCCESS;
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_PATH_NOT_FOUND:
      return ERROR_FILE_NOT_FOUND;
    case STATUS_ACCESS_DENIED:
    case STATUS_CANNOT_DELETE:
      return ERROR_ACCESS_DENIED;
    case STATUS_INVALID_HANDLE:
      return ERROR_INVALID_HANDLE;
    case STATUS_NO_MORE_ENTRIES:
      return ERROR_NO_MORE_ITEMS;
    case STATUS_BUFFER_OVERFLOW:
    case STATUS_BUFFER_TOO_SMALL:
      return ERROR_MORE_DATA;
    case STATUS_KEY_DELETED:
      return ERROR_KEY_DELETED;
    case STATUS_CHILD_MUST_BE_VOLATILE:
      return ERROR_CHILD_MUST_BE_VOLATILE;
    case STATUS_OBJECT_NAME_INVALID:
    case STATUS_OBJECT_PATH_INVALID:
    case STATUS_OBJECT_PATH_SYNTAX_BAD:
      return ERROR_BAD_PATHNAME;
    case STATUS_INSUFFICIENT_RESOURCES:
    case STATUS_NO_MEMORY:
      return ERROR_OUTOFMEMORY;
    case STATUS_INVALID_PARAMETER:
      return ERROR_INVALID_PARAMETER;
    case STATUS_PRIVILEGE_NOT_HELD:
      return ERROR_PRIVILEGE_NOT_HELD;
    default:
      return ERROR_GEN_FAILURE;
  }
}

Registry& Store() { return CurrentSystem().registry(); }
sim::HandleTable& Handles() { return CurrentSystem().handles(); }

// The NT path of a predefined key; empty for another handle.
std::u16string PredefinedPath(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return std::u16string(sim::kRegistryMachine);
  if (key == HKEY_USERS) return std::u16string(sim::kRegistryUser);
  if (key == HKEY_CURRENT_USER)
    return std::u16string(sim::kRegistryUser) + u"\\" + std::u16string(sim::kDefaultUserSid);
  if (key == HKEY_CLASSES_ROOT) return std::u16string(sim::kRegistryClasses);
  return {};
}

// The opened key an HKEY stands for. Predefined keys are opened on each use. Every registry
// call but RegCloseKey starts here, so this is where a test's call fault answers.
LSTATUS Resolve(HKEY key, RegOpenKey* out) {
  if (CurrentSystem().registry_calls().Take()) return ERROR_OUTOFMEMORY;
  std::u16string predefined = PredefinedPath(key);
  if (!predefined.empty())
    return ToWin32(Store().Open(nullptr, predefined, MAXIMUM_ALLOWED, RegCaller::kUser, out));
  std::shared_ptr<RegOpenKey> open = Handles().Lookup<RegOpenKey>(key, kKeyKind);
  if (!open) return ERROR_INVALID_HANDLE;
  *out = *open;
  return ERROR_SUCCESS;
}

// A relative path as the store takes it: trailing backslashes dropped.
std::u16string SubPath(LPCSTR sub_key) {
  std::u16string path = Widen(sub_key ? sub_key : "");
  while (!path.empty() && path.back() == u'\\') path.pop_back();
  return path;
}

HKEY Insert(const RegOpenKey& key) {
  return reinterpret_cast<HKEY>(Handles().Insert(kKeyKind, std::make_shared<RegOpenKey>(key),
                                                 "key " + Narrow(key.key->Path())));
}

bool IsString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A value's data as the A forms give it: strings converted (an odd last byte dropped).
std::vector<uint8_t> ToAnsi(const sim::RegValue& value) {
  if (!IsString(value.type)) return value.data;
  std::vector<uint8_t> ansi;
  for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
    char16_t c = (char16_t)(value.data[i] | (value.data[i + 1] << 8));
    ansi.push_back(c <= 0xFF ? (uint8_t)c : (uint8_t)'?');
  }
  return ansi;
}

// Copies data out with the size protocol of RegQueryValueEx: lpData NULL asks the size; a
// buffer too small is ERROR_MORE_DATA with the size needed.
LSTATUS CopyData(const std::vector<uint8_t>& data, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  if (lpcbData == nullptr) return ERROR_SUCCESS;
  DWORD room = *lpcbData;
  *lpcbData = (DWORD)data.size();
  if (lpData == nullptr) return ERROR_SUCCESS;
  if (room < data.size()) return ERROR_MORE_DATA;
  if (!data.empty()) std::memcpy(lpData, data.data(), data.size());
  return ERROR_SUCCESS;
}

// Copies a name out with the size protocol of the enumeration routines: *lpcch is the room in
// characters with the terminator, and on success the length without it; no room is
// ERROR_MORE_DATA and leaves both untouched.
LSTATUS CopyName(const std::string& name, LPSTR out, LPDWORD lpcch) {
  if (name.size() >= *lpcch) return ERROR_MORE_DATA;
  std::memcpy(out, name.c_str(), name.size() + 1);
  *lpcch = (DWORD)name.size();
  return ERROR_SUCCESS;
}

// Self-relative descriptor header.
struct RelativeDescriptor {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};
static_assert(sizeof(RelativeDescriptor) == 20, "self-relative descriptor header is 20 bytes");

// The self-relative form of a descriptor's DACL part (owner, group and SACL are not modelled).
std::vector<uint8_t> SelfRelativeDacl(PSECURITY_DESCRIPTOR descriptor) {
  const BYTE* bytes = (const BYTE*)descriptor;
  RelativeDescriptor header = {};
  header.Revision = SECURITY_DESCRIPTOR_REVISION;
  const ACL* dacl = nullptr;
  WORD control;
  std::memcpy(&control, bytes + 2, sizeof(control));
  if (control & SE_SELF_RELATIVE) {
    RelativeDescriptor in;
    std::memcpy(&in, bytes, sizeof(in));
    if ((in.Control & SE_DACL_PRESENT) && in.Dacl != 0) dacl = (const ACL*)(bytes + in.Dacl);
  } else {
    const SECURITY_DESCRIPTOR* sd = (const SECURITY_DESCRIPTOR*)descriptor;
    if (sd->Control & SE_DACL_PRESENT) dacl = sd->Dacl;
  }
  header.Control = (WORD)(SE_SELF_RELATIVE | (control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED)));
  // Sized once, then filled: the header, then the DACL right after it.
  const size_t aclSize = dacl != nullptr ? dacl->AclSize : 0;
  if (dacl != nullptr) header.Dacl = (DWORD)sizeof(header);
  std::vector<uint8_t> out(sizeof(header) + aclSize);
  std::memcpy(out.data(), &header, sizeof(header));
  if (aclSize != 0) std::memcpy(out.data() + sizeof(header), dacl, aclSize);
  return out;
}

// A binary SID as its text ("S-1-5-4"); empty when it runs past `size` bytes.
std::string SidText(const BYTE* sid, size_t size) {
  if (size < 8 || size < 8u + 4u * sid[1]) return {};
  unsigned long long authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
  std::string text = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
  for (BYTE i = 0; i < sid[1]; ++i) {
    DWORD sub;
    std::memcpy(&sub, sid + 8 + 4 * i, sizeof(sub));
    text += "-" + std::to_string(sub);
  }
  return text;
}

bool InToken(const std::string& sid) {
  for (const auto& group : CurrentSystem().token.groups) {
    if (group.sid == sid && (group.attributes & SE_GROUP_ENABLED)) return true;
  }
  return false;
}

// A program's open against the key's access list, as Windows' access check goes: the entries in
// order, an allowing entry for one of the token's groups granting its rights, a denying one
// refusing the open when it names a right not yet granted; a right left ungranted refuses it
// too. A key without a descriptor, without a DACL or with a NULL DACL lets every right through;
// so does MAXIMUM_ALLOWED, which is not resolved against the list.
LSTATUS CheckAccessList(const RegOpenKey& key, ACCESS_MASK desired) {
  const std::vector<uint8_t>& blob = key.key->security;
  RelativeDescriptor header;
  if (blob.size() < sizeof(header) || (desired & MAXIMUM_ALLOWED)) return ERROR_SUCCESS;
  std::memcpy(&header, blob.data(), sizeof(header));
  if (!(header.Control & SE_DACL_PRESENT) || header.Dacl == 0) return ERROR_SUCCESS;
  if (header.Dacl > blob.size() || blob.size() - header.Dacl < sizeof(ACL)) return ERROR_ACCESS_DENIED;
  ACL acl;
  std::memcpy(&acl, blob.data() + header.Dacl, sizeof(acl));
  size_t end = std::min(blob.size(), (size_t)header.Dacl + acl.AclSize);
  ACCESS_MASK remaining = Registry::MapAccess(desired);
  size_t at = header.Dacl + sizeof(ACL);
  for (WORD i = 0; i < acl.AceCount && remaining != 0; ++i) {
    ACE_HEADER ace;
    if (at > end || end - at < sizeof(ace) + 4) break;
    std::memcpy(&ace, blob.data() + at, sizeof(ace));
    if (ace.AceSize < sizeof(ace) + 4 || ace.AceSize > end - at) break;
    ACCESS_MASK mask;
    std::memcpy(&mask, blob.data() + at + sizeof(ace), sizeof(mask));
    mask = Registry::MapAccess(mask);
    const size_t sid_at = at + sizeof(ace) + sizeof(mask);
    if (InToken(SidText(blob.data() + sid_at, at + ace.AceSize - sid_at))) {
      if (ace.AceType == ACCESS_ALLOWED_ACE_TYPE) remaining &= ~mask;
      if (ace.AceType == ACCESS_DENIED_ACE_TYPE && (mask & remaining)) return ERROR_ACCESS_DENIED;
    }
    at += ace.AceSize;
  }
  return remaining == 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Store().Open for a program, then the key's access list.
LSTATUS OpenForProgram(const RegOpenKey& root, LPCSTR sub_key, ACCESS_MASK desired,
                       RegOpenKey* out) {
  desired &= ~(ACCESS_MASK)(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  LSTATUS status = ToWin32(Store().Open(&root, SubPath(sub_key), desired, RegCaller::kUser, out));
  if (status != ERROR_SUCCESS) return status;
  return CheckAccessList(*out, desired);
}

}  // namespace

extern "C" {

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  RegOpenKey root;
  LSTATUS status = Resolve(hKey, &root);
  if (status != ERROR_SUCCESS) return status;
  RegOpenKey key;
  status = OpenForProgram(root, lpSubKey, samDesired, &key);
  if (status != ERROR_SUCCESS) return status;
  *phkResult = Insert(key);
  return ERROR_SUCCESS;
}

// Unlike the kernel's ZwCreateKey, every missing key along the path is created.
LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                               DWORD dwOptions, REGSAM samDesired,
                               const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
  if (phkResult == nullptr || lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  RegOpenKey current;
  LSTATUS status = Resolve(hKey, &current);
  if (status != ERROR_SUCCESS) return status;
  std::u16string path = SubPath(lpSubKey);
  ULONG disposition = REG_OPENED_EXISTING_KEY;
  ACCESS_MASK desired = samDesired & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  size_t at = 0;
  do {
    size_t slash = path.find(u'\\', at);
    std::u16string element = path.substr(at, slash == std::u16string::npos ? std::u16string::npos
                                                                            : slash - at);
    bool last = slash == std::u16string::npos;
    RegOpenKey next;
    status = ToWin32(Store().Create(&current, element,
                                    last ? desired : (ACCESS_MASK)KEY_CREATE_SUB_KEY,
                                    dwOptions & REG_OPTION_VOLATILE, RegCaller::kUser, &next,
                                    &disposition,
                                    last && lpClass ? Widen(lpClass) : std::u16string()));
    if (status == ERROR_SUCCESS && last && disposition == REG_OPENED_EXISTING_KEY)
      status = CheckAccessList(next, desired);
    if (status != ERROR_SUCCESS) return status;
    current = next;
    at = last ? path.size() : slash + 1;
  } while (at < path.size());
  if (lpdwDisposition) *lpdwDisposition = disposition;
  *phkResult = Insert(current);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  if (!PredefinedPath(hKey).empty()) return ERROR_SUCCESS;
  if (!Handles().Lookup<RegOpenKey>(hKey, kKeyKind)) return ERROR_INVALID_HANDLE;
  return ToWin32(Handles().Close(reinterpret_cast<HANDLE>(hKey)));
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
  if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
  RegOpenKey key;
  LSTATUS status = Resolve(hKey, &key);
  if (status != ERROR_SUCCESS) return status;
  sim::RegValue value;
  status = ToWin32(Store().QueryValue(key, Widen(lpValueName ? lpValueName : ""), &value));
  if (status != ERROR_SUCCESS) return status;
  if (lpType) *lpType = value.type;
  return CopyData(ToAnsi(value), lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
  if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
  RegOpenKey key;
  LSTATUS status = Resolve(hKey, &key);
  if (status != ERROR_SUCCESS) return status;
  std::vector<uint8_t> data;
  if (IsString(dwType)) {
    for (DWORD i = 0; i < cbData; ++i) {
      data.push_back(lpData[i]);
      data.push_back(0);
    }
  } else if (cbData != 0) {
    data.assign(lpData, lpData + cbData);
  }
  return ToWin32(Store().SetValue(key, Widen(lpValueName ? lpValueName : ""), dwType, data.data(),
                                  data.size()));
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                             LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                             PFILETIME lpftLastWriteTime) {
  if (lpName == nullptr || lpcchName == nullptr) return ERROR_INVALID_PARAMETER;
  RegOpenKey key;
  LSTATUS status = Resolve(hKey, &key);
  if (status != ERROR_SUCCESS) return status;
  sim::RegKeyInfo info;
  status = ToWin32(Store().EnumerateKey(key, dwIndex, &info));
  if (status != ERROR_SUCCESS) return status;
  status = CopyName(Narrow(info.name), lpName, lpcchName);
  if (status != ERROR_SUCCESS) return status;
  if (lpClass != nullptr && lpcchClass != nullptr) {
    status = CopyName(Narrow(info.class_name), lpClass, lpcchClass);
    if (status != ERROR_SUCCESS) return status;
  }
  if (lpftLastWriteTime) {
    lpftLastWriteTime->dwLowDateTime = (DWORD)info.last_write_time;
    lpftLastWriteTime->dwHighDateTime = (DWORD)((uint64_t)info.last_write_time >> 32);
  }
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr)
    return ERROR_INVALID_PARAMETER;
  RegOpenKey key;
  LSTATUS status = Resolve(hKey, &key);
  if (status != ERROR_SUCCESS) return status;
  sim::RegValue value;
  status = ToWin32(Store().EnumerateValue(key, dwIndex, &value));
  if (status != ERROR_SUCCESS) return status;
  status = CopyName(Narrow(value.name), lpValueName, lpcchValueName);
  if (status != ERROR_SUCCESS) return status;
  if (lpType) *lpType = value.type;
  return CopyData(ToAnsi(value), lpData, lpcbData);
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  RegOpenKey key;
  LSTATUS status = Resolve(hKey, &key);
  if (status != ERROR_SUCCESS) return status;
  return ToWin32(Store().DeleteValue(key, Widen(lpValueName ? lpValueName : "")));
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  RegOpenKey root;
  LSTATUS status = Resolve(hKey, &root);
  if (status != ERROR_SUCCESS) return status;
  RegOpenKey key;
  status = OpenForProgram(root, lpSubKey, DELETE, &key);
  if (status != ERROR_SUCCESS) return status;
  return ToWin32(Store().DeleteKey(key));
}

// A key that was never given a descriptor answers one without a DACL (everyone has access).
LSTATUS WINAPI RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                 LPDWORD lpcbSecurityDescriptor) {
  if (lpcbSecurityDescriptor == nullptr) return ERROR_INVALID_PARAMETER;
  RegOpenKey key;
  LSTATUS status = Resolve(hKey, &key);
  if (status != ERROR_SUCCESS) return status;
  std::vector<uint8_t> blob;
  status = ToWin32(Store().GetSecurity(key, &blob));
  if (status != ERROR_SUCCESS) return status;
  if (blob.empty()) {
    RelativeDescriptor header = {};
    header.Revision = SECURITY_DESCRIPTOR_REVISION;
    header.Control = SE_SELF_RELATIVE;
    blob.resize(sizeof(header));
    std::memcpy(blob.data(), &header, sizeof(header));
  }
  DWORD room = *lpcbSecurityDescriptor;
  *lpcbSecurityDescriptor = (DWORD)blob.size();
  if (pSecurityDescriptor == nullptr || room < blob.size()) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(pSecurityDescriptor, blob.data(), blob.size());
  return ERROR_SUCCESS;
}

// Only the DACL part is kept; the descriptor is stored in self-relative form.
LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  if (pSecurityDescriptor == nullptr) return ERROR_INVALID_PARAMETER;
  if (!(SecurityInformation & DACL_SECURITY_INFORMATION)) return ERROR_SUCCESS;
  RegOpenKey key;
  LSTATUS status = Resolve(hKey, &key);
  if (status != ERROR_SUCCESS) return status;
  return ToWin32(Store().SetSecurity(key, SelfRelativeDacl(pSecurityDescriptor)));
}

}  // extern "C"
