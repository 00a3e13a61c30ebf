// The children's URB filter: until it checks and serialises them, a child's configuration and
// descriptor requests are answered by the configuration view and every other URB reaches the
// handset through the bus device as it is.
#include "ze88bus/ze88bus.h"

NTSTATUS ZOLVCDCBUS_ChildSubmitUrb(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PIO_STACK_LOCATION Stack,
                                   PBOOLEAN Complete) {
  PURB urb = (PURB)Stack->Parameters.Others.Argument1;
  ZOLVCDCBUS_URB_HANDLER handler = NULL;
  ULONG minimum = 0;
  if (urb != NULL && urb->UrbHeader.Length >= sizeof(struct _URB_HEADER)) {
    switch (urb->UrbHeader.Function) {
      case URB_FUNCTION_SELECT_CONFIGURATION: handler = ZOLVCDCBUS_UrbSelectConfiguration; minimum = 40; break;
      case URB_FUNCTION_SELECT_INTERFACE: handler = ZOLVCDCBUS_UrbSelectInterface; minimum = 56; break;
      case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: handler = ZOLVCDCBUS_UrbGetDescriptorFromDevice; minimum = 136; break;
      case URB_FUNCTION_GET_CONFIGURATION: handler = ZOLVCDCBUS_UrbGetConfiguration; minimum = 136; break;
      default: break;
    }
  }
  if (handler != NULL && urb->UrbHeader.Length >= minimum) {
    NTSTATUS status = handler(Child, Irp, urb, Complete);
    if (status != STATUS_MORE_PROCESSING_REQUIRED || !*Complete) return status;
  }
  return ZOLVCDCBUS_ChildPassIoctlToBus(Child, Irp, Stack, Complete);
}
