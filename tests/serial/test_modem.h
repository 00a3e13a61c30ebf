// ze88mdm's DriverEntry with a test personality's row in its interface-driver table.
#pragma once

#include "ze88mdm/ze88mdm.h"

namespace serialtest {
NTSTATUS TestModemDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);
}  // namespace serialtest
