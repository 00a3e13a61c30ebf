// ze88cm: the outside export driver the serial-port drivers import. Besides the version and
// look-up routines it registers serial devices with the system's serial support; what the
// registration does is its own affair, the drivers keep only the handle.
#pragma once

#include "ze88whcommon.h"

#ifdef __cplusplus
extern "C" {
#endif

// Registers a started serial device. Returns its handle, or NULL when nothing was registered.
HANDLE ZOLVCM_AddSerialDevice(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT PhysicalDeviceObject);
// Ends a registration; Handle must be one that AddSerialDevice returned and not yet removed.
VOID ZOLVCM_RemoveSerialDevice(HANDLE Handle);
// Renews a registration after the device came back to D0. A negative status means the handle
// is no longer valid (NULL is never valid).
NTSTATUS ZOLVCM_ReestablishSerialConnection(HANDLE Handle);

#ifdef __cplusplus
}
#endif
