// Child power as the bus device sees it: without children nothing waits on the bus's power
// changes, and a D0 request the stack below failed keeps its failure.
#include "ze88bus/ze88bus.h"

VOID ZOLVCDCBUS_OnDevicePowerChanged(PDEVICE_OBJECT Fdo, DEVICE_POWER_STATE State) {}

NTSTATUS ZOLVCDCBUS_OnSetPowerComplete(PDEVICE_OBJECT Fdo, PIRP Irp, ULONG Argument1, ULONG Argument2) {
  return Irp->IoStatus.Status;
}
