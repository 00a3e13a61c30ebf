// The MCPC mode lock: until mode children are arbitrated, their mode requests go on unchecked.
#include "ze88bus/ze88bus.h"

NTSTATUS ZOLVCDCBUS_UrbVendorInterface(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete) {
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ZOLVCDCBUS_ModeLockSelectConfiguration(PZOLVUSB_DEVICE_EXTENSION Child) { return STATUS_SUCCESS; }
