// Device-interface registration: every class of the driver's descriptor list is registered and
// enabled on the device's physical device object, and disabled again when the names go.
#include "usbframework/zolvusb.h"

static VOID ZOLVUSB_FreeInterfaceList(PZOLVUSB_DEVICE_INTERFACE_LIST List, ULONG Entries) {
  for (ULONG i = 0; i < Entries; i++) {
    if (List->Entries[i].LinkName.Buffer != NULL) RtlFreeUnicodeString(&List->Entries[i].LinkName);
  }
  ExFreePool(List);
}

// From the driver's DeviceAdded hook. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_RegisterDeviceInterfaces(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) return STATUS_INVALID_PARAMETER;
  ZOLVWH_IO_REGISTER_DEVICE_INTERFACE registerInterface = NULL;
  ZOLVWH_IO_SET_DEVICE_INTERFACE_STATE setState = NULL;
  ZOLVWH_FindIoRegisterDeviceInterface(&registerInterface);
  ZOLVWH_FindIoSetDeviceInterfaceState(&setState);
  const ZOLVUSB_DESCRIPTOR_EXTENSION *dx = ext->Descriptor->Extension;
  const ZOLVUSB_INTERFACE_GUID_LIST *guids = dx != NULL ? dx->InterfaceGuids : NULL;
  if (registerInterface == NULL || setState == NULL || guids == NULL || guids->Count == 0) return STATUS_SUCCESS;
  SIZE_T size = FIELD_OFFSET(ZOLVUSB_DEVICE_INTERFACE_LIST, Entries) + guids->Count * sizeof(ZOLVUSB_DEVICE_INTERFACE_ENTRY);
  PZOLVUSB_DEVICE_INTERFACE_LIST list =
      (PZOLVUSB_DEVICE_INTERFACE_LIST)ExAllocatePoolWithTag(NonPagedPool, size, ZOLVUSB_POOL_TAG);
  if (list == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(list, size);
  NTSTATUS status = STATUS_SUCCESS;
  ULONG done = 0;
  for (; done < guids->Count; done++) {
    PZOLVUSB_DEVICE_INTERFACE_ENTRY entry = &list->Entries[done];
    status = registerInterface(ext->PhysicalDeviceObject, guids->Guids[done], NULL, &entry->LinkName);
    if (!NT_SUCCESS(status)) break;
    status = setState(&entry->LinkName, TRUE);
    if (!NT_SUCCESS(status)) break;
    entry->Guid = guids->Guids[done];
  }
  if (!NT_SUCCESS(status)) {
    // What was enabled before the failure is disabled again, so no interface of a device that
    // failed to be added stays published.
    for (ULONG i = 0; i < done; i++) setState(&list->Entries[i].LinkName, FALSE);
    ZOLVUSB_FreeInterfaceList(list, done + 1 <= guids->Count ? done + 1 : guids->Count);
    return status;
  }
  list->Count = guids->Count;
  ext->DeviceInterfaces = list;
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL. Disabling twice does nothing the second time.
NTSTATUS ZOLVUSB_DisableDeviceInterfaces(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) return STATUS_INVALID_PARAMETER;
  ZOLVWH_IO_SET_DEVICE_INTERFACE_STATE setState = NULL;
  ZOLVWH_FindIoSetDeviceInterfaceState(&setState);
  PZOLVUSB_DEVICE_INTERFACE_LIST list = ext->DeviceInterfaces;
  if (setState == NULL || list == NULL) return STATUS_SUCCESS;
  for (ULONG i = 0; i < list->Count; i++) {
    PZOLVUSB_DEVICE_INTERFACE_ENTRY entry = &list->Entries[i];
    if (entry->Guid == NULL) continue;
    NTSTATUS status = setState(&entry->LinkName, FALSE);
    if (!NT_SUCCESS(status)) return status;  // the rest stays listed for the device's deletion
    entry->Guid = NULL;
    RtlFreeUnicodeString(&entry->LinkName);
  }
  ext->DeviceInterfaces = NULL;
  ZOLVUSB_FreeInterfaceList(list, list->Count);
  return STATUS_SUCCESS;
}

// Frees what a failed disable left in the list, at the device's deletion. PASSIVE_LEVEL.
VOID ZOLVUSB_FreeDeviceInterfaces(PZOLVUSB_DEVICE_EXTENSION Extension) {
  PZOLVUSB_DEVICE_INTERFACE_LIST list = Extension->DeviceInterfaces;
  Extension->DeviceInterfaces = NULL;
  if (list != NULL) ZOLVUSB_FreeInterfaceList(list, list->Count);
}
