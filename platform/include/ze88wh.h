// The routines the drivers import from the outside export drivers ze88cm (serial builds) and
// ze88wh (bus build): the system version query and the look-up of kernel routines that not every
// supported system exports. Every Find routine stores the routine's address in *Routine (null when
// the system has none) and returns an NTSTATUS.
#pragma once

#include <wdm.h>

typedef NTSTATUS (*ZOLVWH_PO_CALL_DRIVER)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef VOID (*ZOLVWH_PO_START_NEXT_POWER_IRP)(PIRP Irp);
typedef POWER_STATE (*ZOLVWH_PO_SET_POWER_STATE)(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                                 POWER_STATE State);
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
typedef PDEVICE_OBJECT (*ZOLVWH_IO_GET_ATTACHED_DEVICE_REFERENCE)(PDEVICE_OBJECT DeviceObject);

extern "C" {
NTSTATUS ZOLVWH_QuerySystemVersion(PLONG VersionCode);
NTSTATUS ZOLVWH_QuerySystem98Gold(VOID);
NTSTATUS ZOLVWH_FindPoCallDriver(ZOLVWH_PO_CALL_DRIVER *Routine);
NTSTATUS ZOLVWH_FindPoStartNextPowerIrp(ZOLVWH_PO_START_NEXT_POWER_IRP *Routine);
NTSTATUS ZOLVWH_FindPoSetPowerState(ZOLVWH_PO_SET_POWER_STATE *Routine);
NTSTATUS ZOLVWH_FindPoRequestPowerIrp(ZOLVWH_PO_REQUEST_POWER_IRP *Routine);
NTSTATUS ZOLVWH_FindIoRegisterDeviceInterface(ZOLVWH_IO_REGISTER_DEVICE_INTERFACE *Routine);
NTSTATUS ZOLVWH_FindIoSetDeviceInterfaceState(ZOLVWH_IO_SET_DEVICE_INTERFACE_STATE *Routine);
NTSTATUS ZOLVWH_FindIoOpenDeviceRegistryKey(ZOLVWH_IO_OPEN_DEVICE_REGISTRY_KEY *Routine);
// ze88wh only.
NTSTATUS ZOLVWH_FindIoGetAttachedDeviceReference(ZOLVWH_IO_GET_ATTACHED_DEVICE_REFERENCE *Routine);
}
