// ze88wh: the outside export driver the bus driver imports: the version and look-up routines,
// and the look-up of IoGetAttachedDeviceReference.
#pragma once

#include "ze88whcommon.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef PDEVICE_OBJECT (*PZOLVWH_IO_GET_ATTACHED_DEVICE_REFERENCE)(PDEVICE_OBJECT DeviceObject);

NTSTATUS ZOLVWH_FindIoGetAttachedDeviceReference(PZOLVWH_IO_GET_ATTACHED_DEVICE_REFERENCE *Routine);

#ifdef __cplusplus
}
#endif
