// The power manager as drivers see it: requesting power IRPs, passing them on, the one-at-a-time
// discipline of power IRPs per device, telling the system a device's power state, and idle
// detection. The power records themselves (SYSTEM_POWER_STATE, DEVICE_POWER_STATE, POWER_STATE,
// POWER_STATE_TYPE, POWER_ACTION) are the I/O manager's, in io.h.
#pragma once

#include "../ntdef.h"
#include "../ntstatus.h"
#include "io.h"

// Called after a power IRP made by PoRequestPowerIrp has completed, at the IRQL it completed at
// (<= DISPATCH_LEVEL), before the power manager frees the IRP.
typedef VOID REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                    POWER_STATE PowerState, PVOID Context,
                                    PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE *PREQUEST_POWER_COMPLETE;

ZE88_BEGIN_C

// Makes a power IRP (SET_POWER or QUERY_POWER of a device state, WAIT_WAKE for a system state,
// POWER_SEQUENCE), stores it in *Irp when Irp is given, and sends it to the top of the device's
// stack. STATUS_PENDING when sent; on any other status no IRP exists and no callback runs.
// <= DISPATCH_LEVEL.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp);
// IoCallDriver for power IRPs: a SET_POWER or QUERY_POWER waits while the device already has one of
// the same kind (system or device) active, until that one's PoStartNextPowerIrp. <= DISPATCH_LEVEL.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Lets the next power IRP of the same kind reach the device of the IRP's current location.
// <= DISPATCH_LEVEL.
VOID PoStartNextPowerIrp(PIRP Irp);
// Tells the power manager the device's new power state; returns the previous one.
// <= DISPATCH_LEVEL.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
// Registers idle detection: after the time-outs (seconds) without PoSetDeviceBusy, the power
// manager requests SET_POWER for State. Returns the busy counter to increment, or NULL when
// detection is turned off (both time-outs 0). PASSIVE_LEVEL.
PULONG PoRegisterDeviceForIdleDetection(PDEVICE_OBJECT DeviceObject, ULONG ConservationIdleTime,
                                        ULONG PerformanceIdleTime, DEVICE_POWER_STATE State);

ZE88_END_C

// Marks the device busy for idle detection.
#define PoSetDeviceBusy(IdlePointer) ((void)(*(volatile ULONG *)(IdlePointer) = 0))
