// Shared by the configuration manager's routines (Zw key routines, the Rtl registry helpers):
// the machine's store and handle table, and the record fillers.
#pragma once

#include <wdm.h>

#include <string_view>

#include "platform/kernel/sim/registry.h"

namespace sim {

Registry& MachineRegistry();
HandleTable& MachineHandles();
// The opened key of a kernel key handle; null when the handle is not an open key handle.
const RegOpenKey* LookupKeyHandle(HANDLE handle);
HANDLE InsertKeyHandle(const RegOpenKey& key);
std::u16string_view View(PCUNICODE_STRING s);
std::u16string_view View(PCWSTR s);

// Fill one KEY_VALUE_* / KEY_* record into the caller's buffer. *ResultLength is the size the
// whole record needs. STATUS_BUFFER_TOO_SMALL: not even the fixed part fits, nothing written.
// STATUS_BUFFER_OVERFLOW: the fixed part and what fits of the name written, no data.
NTSTATUS FillValueInformation(const RegValue& value, KEY_VALUE_INFORMATION_CLASS info_class,
                              PVOID buffer, ULONG length, PULONG result_length);
NTSTATUS FillKeyInformation(const RegKeyInfo& key, std::u16string_view full_path,
                            KEY_INFORMATION_CLASS info_class, PVOID buffer, ULONG length,
                            PULONG result_length);
void CheckPassive(const char* routine);
// Pool memory for a string the run-time library hands to its caller (freed with
// RtlFreeUnicodeString / ExFreePool); null when the pool refuses.
PVOID AllocateRtlBuffer(SIZE_T bytes);

}  // namespace sim
