// The two diagnostic drivers' entry points: ze88diag takes the diagnostic MDLM channel, ze88hsp
// the high-speed one.
#pragma once

#include "ze88diag/zolvdiag.h"

extern "C" {
NTSTATUS ZE88DIAG_DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS ZE88HSP_DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
}
