// Device start and stop in the reduced form driver entry and deletion need: the client's start
// and stop hooks with the not-started flag; no configuration is selected and no tree is built.
#include "usbframework/zolvusb.h"

// PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_StartDevice(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  NTSTATUS status = ext->Descriptor->StartDevice(DeviceObject);
  if (NT_SUCCESS(status)) ext->NotStarted = 0;
  return status;
}

// Calls the client's stop hook only for a started device. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_StopDevice(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext->NotStarted) return STATUS_SUCCESS;
  NTSTATUS status = ext->Descriptor->StopDevice(DeviceObject);
  ext->NotStarted = 1;
  return status;
}

// Nothing builds a configuration tree yet.
VOID ZOLVUSB_FreeConfigurationTree(PDEVICE_OBJECT DeviceObject, PZOLVUSB_CONFIGURATION_TREE Tree) {}
