// What drivers ask of the PnP manager: re-enumeration, a fresh device-state query, an eject.
// Each is queued for the PnP thread and returns at once, so a driver may ask while it holds a
// lock or from inside a PnP handler. <= DISPATCH_LEVEL.
#include "platform/kernel/io/io_manager.h"
#include "platform/kernel/pnp/pnp_internal.h"

VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
  sim::io::CheckIrql("IoInvalidateDeviceRelations", DISPATCH_LEVEL);
  sim::PnpManager* pm = sim::CurrentPnp();
  if (pm == nullptr || DeviceObject == nullptr) return;
  // Only bus relations change the tree here; the other kinds are asked for when needed.
  if (Type != BusRelations) return;
  pm->InvalidateRelations(DeviceObject);
}

VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject) {
  sim::io::CheckIrql("IoInvalidateDeviceState", DISPATCH_LEVEL);
  sim::PnpManager* pm = sim::CurrentPnp();
  if (pm == nullptr || PhysicalDeviceObject == nullptr) return;
  pm->InvalidateState(PhysicalDeviceObject);
}

VOID IoRequestDeviceEject(PDEVICE_OBJECT PhysicalDeviceObject) {
  sim::io::CheckIrql("IoRequestDeviceEject", DISPATCH_LEVEL);
  sim::PnpManager* pm = sim::CurrentPnp();
  if (pm == nullptr || PhysicalDeviceObject == nullptr) return;
  pm->RequestEject(PhysicalDeviceObject);
}
