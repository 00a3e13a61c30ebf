// (being written)
#pragma once
#include "../ntdef.h"
#include "../ntstatus.h"
#include "io.h"

// The callback of PoRequestPowerIrp.
typedef VOID REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE *PREQUEST_POWER_COMPLETE;
