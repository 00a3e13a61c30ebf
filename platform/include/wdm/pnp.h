// The Plug and Play manager as drivers see it: device relations, device state bits, device
// registry keys and properties, device interfaces, and the requests a driver makes of the PnP
// manager (re-enumeration, state re-query, eject). The records the PnP IRPs carry in their stack
// locations (DEVICE_RELATION_TYPE, BUS_QUERY_ID_TYPE, DEVICE_TEXT_TYPE, DEVICE_CAPABILITIES) are
// the I/O manager's, in io.h.
#pragma once

#include "../ntdef.h"
#include "../ntstatus.h"
#include "io.h"

// What a QUERY_DEVICE_RELATIONS answer carries in IoStatus.Information: pool memory the receiver
// frees with ExFreePool, each object referenced (the receiver owns the references).
typedef struct _DEVICE_RELATIONS {
  ULONG Count;
  PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

#ifdef __cplusplus
static_assert(sizeof(DEVICE_RELATIONS) == 16, "DEVICE_RELATIONS is 16 bytes for one object on x64");
#endif

// IRP_MN_QUERY_PNP_DEVICE_STATE answer bits (IoStatus.Information).
typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;
#define PNP_DEVICE_DISABLED 0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI 0x00000002
#define PNP_DEVICE_FAILED 0x00000004
#define PNP_DEVICE_REMOVED 0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE 0x00000020

// IoOpenDeviceRegistryKey key kinds.
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// IoGetDeviceInterfaces flags.
#define DEVICE_INTERFACE_INCLUDE_NONACTIVE 0x00000001

typedef enum _DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyCompatibleIDs = 2,
  DevicePropertyBootConfiguration = 3,
  DevicePropertyBootConfigurationTranslated = 4,
  DevicePropertyClassName = 5,
  DevicePropertyClassGuid = 6,
  DevicePropertyDriverKeyName = 7,
  DevicePropertyManufacturer = 8,
  DevicePropertyFriendlyName = 9,
  DevicePropertyLocationInformation = 10,
  DevicePropertyPhysicalDeviceObjectName = 11,
  DevicePropertyBusTypeGuid = 12,
  DevicePropertyLegacyBusType = 13,
  DevicePropertyBusNumber = 14,
  DevicePropertyEnumeratorName = 15,
  DevicePropertyAddress = 16,
  DevicePropertyUINumber = 17,
  DevicePropertyInstallState = 18,
  DevicePropertyRemovalPolicy = 19,
  DevicePropertyResourceRequirements = 20,
  DevicePropertyAllocatedResources = 21,
  DevicePropertyContainerID = 22
} DEVICE_REGISTRY_PROPERTY;

ZE88_BEGIN_C

// Asks the PnP manager to query the relations again; returns at once, the query follows on the
// PnP manager's own thread. Callable at <= DISPATCH_LEVEL.
VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type);
// Asks the PnP manager to send IRP_MN_QUERY_PNP_DEVICE_STATE again. <= DISPATCH_LEVEL.
VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject);
// Asks the PnP manager to eject the device (a query-remove and remove of its subtree).
VOID IoRequestDeviceEject(PDEVICE_OBJECT PhysicalDeviceObject);

// Opens (creating when needed) the device's hardware key ("Device Parameters" below its Enum
// key) or its driver (software) key below the setup class key. PASSIVE_LEVEL.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);
// Copies a property of the device into the buffer; STATUS_BUFFER_TOO_SMALL with the size needed
// in *ResultLength when it does not fit. PASSIVE_LEVEL.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);

// Registers an interface of the device's class GUID; the link name is allocated from the pool and
// freed by the caller with RtlFreeUnicodeString. PASSIVE_LEVEL.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID *InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
// Enables (creates the symbolic link) or disables a registered interface. PASSIVE_LEVEL.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
// The links of an interface class as a REG_MULTI_SZ list in pool memory the caller frees with
// ExFreePool; only enabled ones unless DEVICE_INTERFACE_INCLUDE_NONACTIVE. PASSIVE_LEVEL.
NTSTATUS IoGetDeviceInterfaces(const GUID *InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject,
                               ULONG Flags, PWSTR *SymbolicLinkList);

ZE88_END_C
