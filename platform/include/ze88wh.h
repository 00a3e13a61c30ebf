// ze88wh: the outside export driver the bus driver imports: the version and look-up routines,
// and the look-up of IoGetAttachedDeviceReference, which only ze88wh exports. Code shared by
// every build (the USB framework) includes this header for the common routines.
#pragma once

#include "ze88whcommon.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef PDEVICE_OBJECT (*ZOLVWH_IO_GET_ATTACHED_DEVICE_REFERENCE)(PDEVICE_OBJECT DeviceObject);

NTSTATUS ZOLVWH_FindIoGetAttachedDeviceReference(ZOLVWH_IO_GET_ATTACHED_DEVICE_REFERENCE *Routine);

#ifdef __cplusplus
}
#endif
