// The version and routine look-up exports that both outside export drivers carry: ze88cm (for
// the serial-port drivers) and ze88wh (for the bus driver). Included through <ze88cm.h> or
// <ze88wh.h>, after <wdm.h>.
#pragma once

#include <wdm.h>

#ifdef __cplusplus
extern "C" {
#endif

// The routines a look-up hands back, with the kernel routines' own arguments and results.
typedef NTSTATUS (*ZOLVWH_PO_CALL_DRIVER)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef VOID (*ZOLVWH_PO_START_NEXT_POWER_IRP)(PIRP Irp);
typedef POWER_STATE (*ZOLVWH_PO_SET_POWER_STATE)(PDEVICE_OBJECT DeviceObject,
                                                  POWER_STATE_TYPE Type, POWER_STATE State);
typedef NTSTATUS (*ZOLVWH_PO_REQUEST_POWER_IRP)(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                                 POWER_STATE PowerState,
                                                 PREQUEST_POWER_COMPLETE CompletionFunction,
                                                 PVOID Context, PIRP *Irp);
typedef NTSTATUS (*ZOLVWH_IO_REGISTER_DEVICE_INTERFACE)(PDEVICE_OBJECT PhysicalDeviceObject,
                                                         const GUID *InterfaceClassGuid,
                                                         PUNICODE_STRING ReferenceString,
                                                         PUNICODE_STRING SymbolicLinkName);
typedef NTSTATUS (*ZOLVWH_IO_SET_DEVICE_INTERFACE_STATE)(PUNICODE_STRING SymbolicLinkName,
                                                          BOOLEAN Enable);
typedef NTSTATUS (*ZOLVWH_IO_OPEN_DEVICE_REGISTRY_KEY)(PDEVICE_OBJECT DeviceObject,
                                                        ULONG DevInstKeyType,
                                                        ACCESS_MASK DesiredAccess,
                                                        PHANDLE DevInstRegKey);

// Writes the running system's version code (1-3 the Windows 9x family, 4-12 the NT family).
// A negative status leaves *Code untouched.
NTSTATUS ZOLVWH_QuerySystemVersion(PLONG Code);
// Non-negative only on the first Windows 98 release.
NTSTATUS ZOLVWH_QuerySystem98Gold(VOID);

// Each look-up writes the routine, or NULL when the system has none, to *Routine; a negative
// status comes with NULL.
NTSTATUS ZOLVWH_FindPoCallDriver(ZOLVWH_PO_CALL_DRIVER *Routine);
NTSTATUS ZOLVWH_FindPoStartNextPowerIrp(ZOLVWH_PO_START_NEXT_POWER_IRP *Routine);
NTSTATUS ZOLVWH_FindPoSetPowerState(ZOLVWH_PO_SET_POWER_STATE *Routine);
NTSTATUS ZOLVWH_FindPoRequestPowerIrp(ZOLVWH_PO_REQUEST_POWER_IRP *Routine);
NTSTATUS ZOLVWH_FindIoRegisterDeviceInterface(ZOLVWH_IO_REGISTER_DEVICE_INTERFACE *Routine);
NTSTATUS ZOLVWH_FindIoSetDeviceInterfaceState(ZOLVWH_IO_SET_DEVICE_INTERFACE_STATE *Routine);
NTSTATUS ZOLVWH_FindIoOpenDeviceRegistryKey(ZOLVWH_IO_OPEN_DEVICE_REGISTRY_KEY *Routine);

#ifdef __cplusplus
}
#endif
