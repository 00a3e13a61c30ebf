// The per-child configuration view: until a child sees a configuration of its own, its
// configuration and descriptor requests go on to the handset.
#include "ze88bus/ze88bus.h"

NTSTATUS ZOLVCDCBUS_UrbSelectConfiguration(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete) {
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ZOLVCDCBUS_UrbSelectInterface(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete) {
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ZOLVCDCBUS_UrbGetDescriptorFromDevice(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb,
                                               PBOOLEAN Complete) {
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ZOLVCDCBUS_UrbGetConfiguration(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete) {
  return STATUS_MORE_PROCESSING_REQUIRED;
}
