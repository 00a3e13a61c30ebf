// The children's URB filter: until it checks and serialises them, a child's URBs reach the
// handset through the bus device as they are.
#include "ze88bus/ze88bus.h"

NTSTATUS ZOLVCDCBUS_ChildSubmitUrb(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PIO_STACK_LOCATION Stack,
                                   PBOOLEAN Complete) {
  return ZOLVCDCBUS_ChildPassIoctlToBus(Child, Irp, Stack, Complete);
}
