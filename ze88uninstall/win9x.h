// The Windows 9x family's discovery: the driver set's traces in that family's registry layout
// (device keys under Enum, the driver keys under Services\Class they point to, the INF files
// copied to inf\other and the SetupX record of OEM INF names).
#pragma once

#include "ze88uninstall/uninstall.h"

// The collector's branch for the 9x family.
void ZOLVIR_CollectItems9x(ZOLVIR_UNINSTALL_CONTEXT *context);
// Hands what could not be deleted to the next start: files as wininit.ini "NUL" lines, folders
// as RunOnce "REVDIR<n>" commands (n counting every pending path).
void ZOLVIR_ScheduleDeleteOnReboot9x(const ZOLVIR_STRING_NODE *pending,
                                     ZOLVIR_UNINSTALL_CONTEXT *context);

int ZOLVIR_CollectDriverKeysUnder(const char *keyPath, ZOLVIR_STRING_NODE **list);
int ZOLVIR_CollectEnumPrefixKey(const char *prefix, ZOLVIR_UNINSTALL_CONTEXT *context);
int ZOLVIR_CollectEnumPrefixUnder(const char *branch, const char *prefix,
                                  ZOLVIR_UNINSTALL_CONTEXT *context);
int ZOLVIR_CollectUsbEnumKeys9x(ZOLVIR_UNINSTALL_CONTEXT *context);
int ZOLVIR_CollectOemNames9x(ZOLVIR_UNINSTALL_CONTEXT *context);
int ZOLVIR_CollectEnumBranch9x(const char *branch, ZOLVIR_UNINSTALL_CONTEXT *context);
int ZOLVIR_CollectMatchingHardwareKeys(const char *deviceKeyPath,
                                       const ZOLVIR_STRING_NODE *prefixList,
                                       ZOLVIR_STRING_NODE **driverKeyList);
int ZOLVIR_CollectClassKeysAndInfs9x(ZOLVIR_UNINSTALL_CONTEXT *context);
// 1 for a driver key name of the form <class>\<four digits>.
int ZOLVIR_IsDriverKeyName9x(const char *text);
