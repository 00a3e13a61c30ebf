/*
 * Forwards each request to the device below and records PnP traffic for the test. The entry
 * routine fills the dispatch table; AddDevice creates a device whose extension holds one pointer,
 * the lower device, which the dispatch routines follow. Removal goes down first and is then undone
 * here by detaching and deleting.
 */
#include "tests/support/pass_through_driver.h"

namespace sim::test {
namespace {

PDEVICE_OBJECT& Lower(PDEVICE_OBJECT device) { return *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension); }

NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(Lower(device), irp);
}

NTSTATUS PassPower(PDEVICE_OBJECT device, PIRP irp) {
  // Called while the IRP's current stack location is still this driver's, so before the skip.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(Lower(device), irp);
}

NTSTATUS PassPnp(PDEVICE_OBJECT device, PIRP irp) {
  // Read before the IRP goes down: once IoCallDriver returns, the IRP may be completed and freed.
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  PassThroughWatch& watch = PassThroughWatched();
  watch.minors.push_back(minor);
  PDEVICE_OBJECT lower = Lower(device);
  if (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE) irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS status = IoCallDriver(lower, irp);
  if (minor == IRP_MN_REMOVE_DEVICE) {
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    if (watch.top == device) watch.top = nullptr;
  }
  return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  Lower(fdo) = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags |= DO_POWER_PAGABLE;
  // Cleared last, once the device is attached; until then the I/O manager lets nothing open it.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  PassThroughWatched().top = fdo;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS PassThroughDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& major : driver->MajorFunction) major = PassDown;
  driver->MajorFunction[IRP_MJ_PNP] = PassPnp;
  driver->MajorFunction[IRP_MJ_POWER] = PassPower;
  driver->DriverExtension->AddDevice = AddDevice;
  return STATUS_SUCCESS;
}

PassThroughWatch& PassThroughWatched() {
  static PassThroughWatch watch;
  return watch;
}

}  // namespace sim::test
