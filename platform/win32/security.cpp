// advapi32's SIDs, process token, privileges, access lists and security descriptors, over the
// token the simulated system gives programs (sim/system.h).
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/sim/registry.h"
#include "platform/win32/sim/system.h"

using sim::win32::CurrentSystem;
using sim::win32::Process;

namespace {

// Converts SIDs between text and binary, serves token calls from the simulated system, and builds
// access lists and security descriptors in memory the caller supplies. OpenProcessToken puts a
// TokenObject in the system's handle table; GetTokenInformation and AdjustTokenPrivileges find it
// again and test the rights it was opened with. Privilege state lives in the process, not in the
// handle. A descriptor is built in order: InitializeAcl before AddAccessAllowedAce, and
// InitializeSecurityDescriptor before SetSecurityDescriptorDacl, since the later call reads fields
// the earlier one sets.
DWORD SidLength(BYTE subAuthorities) { return 8 + 4u * subAuthorities; }

// "S-1-5-32-544" into its binary form; empty on a malformed text.
std::vector<BYTE> ParseSid(const std::string& text) {
  // Holds the numbers after "S-": revision, authority, then the sub-authorities. "S-1-5-32-544"
  // gives 1, 5, 32, 544, so count is 2 and the result is 16 bytes: 01 02, 00 00 00 00 00 05, 20 00
  // 00 00, 20 02 00 00.
  std::vector<unsigned long long> parts;
  if (text.size() < 4 || text[0] != 'S' || text[1] != '-') return {};
  size_t at = 2;
  // The bound is <= so that a trailing dash is seen: in "S-1-5-" the last pass starts at the end
  // of the text, gets an empty part and rejects it.
  while (at <= text.size()) {
    size_t dash = text.find('-', at);
    std::string part = text.substr(at, dash == std::string::npos ? std::string::npos : dash - at);
    if (part.empty()) return {};
    parts.push_back(std::strtoull(part.c_str(), nullptr, 10));
    if (dash == std::string::npos) break;
    at = dash + 1;
  }
  // The size is tested against 2 first because the unsigned subtraction would wrap for a lone
  // revision such as "S-12". The upper limit also keeps count within a BYTE.
  if (parts.size() < 2 || parts.size() - 2 > SID_MAX_SUB_AUTHORITIES) return {};
  BYTE count = (BYTE)(parts.size() - 2);
  std::vector<BYTE> sid(SidLength(count));
  sid[0] = (BYTE)parts[0];
  sid[1] = count;
  // The authority is stored high byte first, unlike the sub-authorities, which are copied in the
  // machine's own order. Authority 5 therefore lands in sid[7], with sid[2] to sid[6] zero.
  for (int i = 0; i < 6; ++i) sid[2 + i] = (BYTE)(parts[1] >> (8 * (5 - i)));
  for (BYTE i = 0; i < count; ++i) {
    DWORD sub = (DWORD)parts[2 + i];
    std::memcpy(&sid[8 + 4 * i], &sub, 4);
  }
  return sid;
}

// A token handle: the process it belongs to and the rights it was opened with.
struct TokenObject {
  // Not owned: it points at the system's process object, which has to outlive the handle.
  Process* process;
  // Kept exactly as requested. Later calls test it for TOKEN_QUERY or TOKEN_ADJUST_PRIVILEGES.
  DWORD access;
};

struct PrivilegeName {
  const char* name;
  DWORD luid;
};
// Read in both directions: LookupPrivilegeValueA goes from name to LUID, AdjustTokenPrivileges
// from LUID back to name. A privilege missing here cannot be adjusted even if the process holds
// it.
const PrivilegeName kPrivileges[] = {
    {"SeCreateTokenPrivilege", 2}, {"SeLoadDriverPrivilege", 10}, {"SeBackupPrivilege", 17},
    {"SeRestorePrivilege", 18},    {"SeShutdownPrivilege", 19},   {"SeDebugPrivilege", 20},
    {"SeChangeNotifyPrivilege", 23},
};

const char* PrivilegeByLuid(const LUID& luid) {
  if (luid.HighPart != 0) return nullptr;
  for (const PrivilegeName& p : kPrivileges) {
    if (p.luid == luid.LowPart) return p.name;
  }
  return nullptr;
}

// The kind string has to stay the same as the one OpenProcessToken inserts with. Callers treat a
// null result as an invalid handle.
std::shared_ptr<TokenObject> LookupToken(HANDLE handle) {
  return CurrentSystem().handles().Lookup<TokenObject>(handle, "token");
}

}  // namespace

extern "C" {

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority,
                                     BYTE nSubAuthorityCount, DWORD nSubAuthority0,
                                     DWORD nSubAuthority1, DWORD nSubAuthority2,
                                     DWORD nSubAuthority3, DWORD nSubAuthority4,
                                     DWORD nSubAuthority5, DWORD nSubAuthority6,
                                     DWORD nSubAuthority7, PSID *pSid) {
  if (pIdentifierAuthority == nullptr || pSid == nullptr || nSubAuthorityCount == 0 ||
      nSubAuthorityCount > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // From the process heap, as advapi32 takes it: an allocation a test can fail.
  SID *sid = (SID *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, SidLength(nSubAuthorityCount));
  if (sid == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  sid->Revision = SID_REVISION;
  sid->SubAuthorityCount = nSubAuthorityCount;
  sid->IdentifierAuthority = *pIdentifierAuthority;
  // Gathers the separate parameters into an array so that the first nSubAuthorityCount can be
  // copied in one step; the rest are ignored.
  const DWORD subs[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                         nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
  std::memcpy(sid->SubAuthority, subs, 4u * nSubAuthorityCount);
  *pSid = sid;
  return TRUE;
}

// Returns null on success and the pointer itself on failure. The SID has to come from the process
// heap, as those of AllocateAndInitializeSid do.
PVOID WINAPI FreeSid(PSID pSid) {
  return HeapFree(GetProcessHeap(), 0, pSid) ? nullptr : pSid;
}

BOOL WINAPI IsValidSid(PSID pSid) {
  const SID *sid = (const SID *)pSid;
  return sid != nullptr && sid->Revision == SID_REVISION &&
         sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

// Reads the count without a null check, so callers here run IsValidSid first.
DWORD WINAPI GetLengthSid(PSID pSid) { return SidLength(((const SID *)pSid)->SubAuthorityCount); }

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
  SetLastError(ERROR_SUCCESS);
  if (!IsValidSid(pSid1) || !IsValidSid(pSid2)) return FALSE;
  DWORD length = GetLengthSid(pSid1);
  // Lengths are compared first, so memcmp does not read past the end of the shorter SID.
  return length == GetLengthSid(pSid2) && std::memcmp(pSid1, pSid2, length) == 0;
}

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
  sim::win32::System &system = CurrentSystem();
  // Accepts just the pseudo-handle GetCurrentProcess returns, so the token is the current
  // process's.
  if (ProcessHandle != GetCurrentProcess() || TokenHandle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (system.token.open_fails) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  auto object = std::make_shared<TokenObject>();
  object->process = &system.CurrentProcess();
  object->access = DesiredAccess;
  *TokenHandle = system.handles().Insert("token", object,
                                                                 "process token");
  return TRUE;
}

// TokenGroups: the TOKEN_GROUPS array followed by the SIDs it points to, in one buffer; a buffer
// too small gives ERROR_INSUFFICIENT_BUFFER with the size needed.
BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength,
                                PDWORD ReturnLength) {
  std::shared_ptr<TokenObject> token = LookupToken(TokenHandle);
  if (!token) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(token->access & TOKEN_QUERY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (TokenInformationClass != TokenGroups) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const auto &groups = CurrentSystem().token.groups;
  std::vector<std::vector<BYTE>> sids;
  for (const auto &group : groups) sids.push_back(ParseSid(group.sid));
  // The SIDs start after the array. In a 64-bit build, three groups give 8 + 3 * 16 = 56, so the
  // first SID is at offset 56.
  size_t header = offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * groups.size();
  // TOKEN_GROUPS declares one array element, so with no groups the computed size falls short of
  // the structure and is raised to it.
  if (header < sizeof(TOKEN_GROUPS)) header = sizeof(TOKEN_GROUPS);
  size_t total = header;
  for (const auto &sid : sids) total += sid.size();
  // Written before the room is checked, so a first call with a null buffer learns the size to
  // allocate.
  if (ReturnLength) *ReturnLength = (DWORD)total;
  if (TokenInformation == nullptr || TokenInformationLength < total) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  BYTE *base = (BYTE *)TokenInformation;
  TOKEN_GROUPS *out = (TOKEN_GROUPS *)base;
  out->GroupCount = (DWORD)groups.size();
  size_t at = header;
  for (size_t i = 0; i < groups.size(); ++i) {
    std::memcpy(base + at, sids[i].data(), sids[i].size());
    // An absolute pointer into the caller's buffer: a byte copy of the buffer would still point
    // into the original.
    out->Groups[i].Sid = base + at;
    out->Groups[i].Attributes = groups[i].attributes;
    at += sids[i].size();
  }
  return TRUE;
}

// Names match exactly, including case. A null argument gives the same error as an unknown name,
// and lpSystemName is not consulted.
BOOL WINAPI LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid) {
  if (lpName != nullptr && lpLuid != nullptr) {
    for (const PrivilegeName &p : kPrivileges) {
      if (std::strcmp(p.name, lpName) == 0) {
        lpLuid->LowPart = p.luid;
        lpLuid->HighPart = 0;
        return TRUE;
      }
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

// Enables or disables the privileges named; TRUE also when some are not held, with the last
// error ERROR_NOT_ALL_ASSIGNED (ERROR_SUCCESS when all were).
BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges,
                                  PTOKEN_PRIVILEGES NewState, DWORD BufferLength,
                                  PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
  std::shared_ptr<TokenObject> token = LookupToken(TokenHandle);
  if (!token) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(token->access & TOKEN_ADJUST_PRIVILEGES)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A reference to the process's own map, so a change shows through its other token handles too.
  auto &held = token->process->privileges;
  if (DisableAllPrivileges) {
    for (auto &entry : held) entry.second = false;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (NewState == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool all = true;
  for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
    const char *name = PrivilegeByLuid(NewState->Privileges[i].Luid);
    // An unknown LUID has no name, so it is treated like a privilege that is not held instead of
    // looking up a null string.
    auto it = name ? held.find(name) : held.end();
    // The loop goes on after a miss. With one held and one unheld privilege, the held one still
    // changes and the call returns TRUE with ERROR_NOT_ALL_ASSIGNED.
    if (it == held.end()) {
      all = false;
      continue;
    }
    // An entry without the enabled attribute disables the privilege, but it stays in the map and
    // can be enabled again.
    it->second = (NewState->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
  }
  SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
  if (pAcl == nullptr || nAclLength < sizeof(ACL) || nAclLength > 0xFFFF ||
      dwAclRevision != ACL_REVISION) {
    SetLastError(nAclLength < sizeof(ACL) ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memset(pAcl, 0, sizeof(ACL));
  pAcl->AclRevision = (BYTE)dwAclRevision;
  // Rounded down to a multiple of four: a 30-byte buffer becomes a 28-byte list. The 0xFFFF limit
  // above keeps the size within a WORD.
  pAcl->AclSize = (WORD)(nAclLength & ~3u);
  return TRUE;
}

// Appends an access-allowed entry; ERROR_INSUFFICIENT_BUFFER when the list has no room left.
BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
  if (pAcl == nullptr || !IsValidSid(pSid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  BYTE *base = (BYTE *)pAcl;
  // The header records no end of the used part, so the first free byte is found by stepping over
  // the existing entries by their sizes.
  size_t used = sizeof(ACL);
  for (WORD i = 0; i < pAcl->AceCount; ++i) {
    const ACE_HEADER *ace = (const ACE_HEADER *)(base + used);
    used += ace->AceSize;
  }
  DWORD sidLength = GetLengthSid(pSid);
  // Measured to SidStart because that field is already the SID's first DWORD; sizeof would count
  // it twice. A SID with two sub-authorities takes 8 + 16 = 24 bytes, so a 32-byte list holds
  // exactly one such entry after its 8-byte header.
  size_t aceSize = offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLength;
  if (used + aceSize > pAcl->AclSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  ACCESS_ALLOWED_ACE *ace = (ACCESS_ALLOWED_ACE *)(base + used);
  ace->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
  ace->Header.AceFlags = 0;
  ace->Header.AceSize = (WORD)aceSize;
  ace->Mask = AccessMask;
  std::memcpy(&ace->SidStart, pSid, sidLength);
  ++pAcl->AceCount;
  return TRUE;
}

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                         DWORD dwRevision) {
  if (pSecurityDescriptor == nullptr || dwRevision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Zeroing leaves SE_SELF_RELATIVE clear, which SetSecurityDescriptorDacl requires, and no DACL
  // marked present.
  std::memset(pSecurityDescriptor, 0, sizeof(SECURITY_DESCRIPTOR));
  ((SECURITY_DESCRIPTOR *)pSecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent,
                                      PACL pDacl, BOOL bDaclDefaulted) {
  SECURITY_DESCRIPTOR *sd = (SECURITY_DESCRIPTOR *)pSecurityDescriptor;
  // A self-relative descriptor holds offsets where this form holds pointers, so pDacl could not be
  // stored in it.
  if (sd == nullptr || (sd->Control & SE_SELF_RELATIVE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Both flags are cleared first so that a second call does not inherit the defaulted mark from an
  // earlier one.
  sd->Control &= (SECURITY_DESCRIPTOR_CONTROL) ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
  if (bDaclPresent) {
    sd->Control |= SE_DACL_PRESENT;
    if (bDaclDefaulted) sd->Control |= SE_DACL_DEFAULTED;
    // Stores the pointer, not a copy, so the list has to stay alive while the descriptor is in
    // use; RegSetKeySecurity later copies it out. A null pDacl marked present lets every right
    // through in the registry's access check, whereas a list with no entries grants none.
    sd->Dacl = pDacl;
  } else {
    sd->Dacl = nullptr;
  }
  return TRUE;
}

}  // extern "C"
