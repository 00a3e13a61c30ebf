// ze88mdm's DriverEntry with a test personality's row in its interface-driver table.
#pragma once

#include <functional>

#include "ze88mdm/ze88mdm.h"

namespace serialtest {
NTSTATUS TestModemDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);
// The same with a personality that polls the modem status while the port is open; its line
// status comes from `source` (CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80).
NTSTATUS TestPollingModemDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);
void SetLineStatusSource(std::function<UCHAR()> source);
}  // namespace serialtest
