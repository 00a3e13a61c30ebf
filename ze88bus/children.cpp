// Child devices of the bus: until the children are built, the bus answers its relations with
// none of its own and has no child to release.
#include "ze88bus/ze88bus.h"

// The rule of the instance tags: under policy 0 only a bus device alone in its group makes
// children.
BOOLEAN ZOLVCDCBUS_MayCreateChildren(PZOLVCDCBUS_BUS_CONTEXT Context) {
  if (Context->MultipleInstancePolicy != 0) return TRUE;
  return ZOLVCDCBUS_IsAloneInInstanceTag(Context);
}

// The relations answer is the lower stack's; every relations query is passed down.
NTSTATUS ZOLVCDCBUS_OnQueryBusRelations(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack,
                                        PBOOLEAN Complete) {
  *Complete = FALSE;
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(Extension->LowerDeviceObject, Irp);
}

VOID ZOLVCDCBUS_ReleaseChildPdos(PDEVICE_OBJECT Fdo) {}
