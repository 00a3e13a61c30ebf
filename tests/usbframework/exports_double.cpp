/*
 * Provides simple versions of the routines that report the system version and look up kernel
 * exports, steered by one shared configuration object. A lookup writes a routine pointer and
 * returns a status, and where a configuration flag turns it off it writes null and returns
 * STATUS_NOT_FOUND. The definitions are weak, so a program that links ordinary definitions of the
 * same names uses those. Tests must set the configuration before the code under test performs its
 * lookups.
 */
#include "tests/usbframework/exports_double.h"

#include "platform/kernel/sim/machine.h"
#include "platform/kernel/sim/registry.h"

namespace zolvwh_double {
// The object is created on first use and shared by the whole program, so a change made through the
// reference lasts until it is changed again.
Config& config() {
  static Config c;
  return c;
}
}  // namespace zolvwh_double

using zolvwh_double::config;

namespace {

NTSTATUS OpenDeviceKey(PDEVICE_OBJECT DeviceObject, ULONG KeyKind, ACCESS_MASK Access, PHANDLE Key) {
  // Any kind other than the driver key is looked up among the device keys.
  auto& keys = KeyKind == PLUGPLAY_REGKEY_DRIVER ? config().driver_keys : config().device_keys;
  auto it = keys.find(DeviceObject);
  if (it == keys.end()) {
    // A device without a configured path goes to the simulated system's own routine if the
    // fallback is on; otherwise the call fails and Key is not written.
    if (config().system_keys_fallback) return IoOpenDeviceRegistryKey(DeviceObject, KeyKind, Access, Key);
    return STATUS_INVALID_PARAMETER;
  }
  // The lengths count bytes, two for each character. The buffer is the string stored in the map,
  // not a copy, so the entry must stay in place during the call.
  UNICODE_STRING path{static_cast<USHORT>(it->second.size() * 2), static_cast<USHORT>(it->second.size() * 2),
                      reinterpret_cast<PWSTR>(const_cast<char16_t*>(it->second.data()))};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  // Creates the key if it does not exist yet, so a configured path need not be seeded first.
  return ZwCreateKey(Key, Access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

// Power routines as the systems of version code 5 and above have them: PoCallDriver is
// IoCallDriver, starting the next power IRP is implicit.
NTSTATUS CallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IoCallDriver(DeviceObject, Irp); }
VOID StartNextPowerIrp(PIRP) {}
// Returns the state passed in and records nothing.
POWER_STATE SetPowerState(PDEVICE_OBJECT, POWER_STATE_TYPE, POWER_STATE State) { return State; }

}  // namespace

extern "C" {
// On failure VersionCode is left untouched, so callers must check the status first.
__attribute__((weak)) NTSTATUS ZOLVWH_QuerySystemVersion(PLONG VersionCode) {
  if (NT_SUCCESS(config().version_status)) *VersionCode = config().version_code;
  return config().version_status;
}
__attribute__((weak)) NTSTATUS ZOLVWH_QuerySystem98Gold(VOID) { return STATUS_UNSUCCESSFUL; }
__attribute__((weak)) NTSTATUS ZOLVWH_FindPoCallDriver(ZOLVWH_PO_CALL_DRIVER* Routine) {
  *Routine = CallDriver;
  return STATUS_SUCCESS;
}
__attribute__((weak)) NTSTATUS ZOLVWH_FindPoStartNextPowerIrp(ZOLVWH_PO_START_NEXT_POWER_IRP* Routine) {
  *Routine = config().po_routines_found ? StartNextPowerIrp : nullptr;
  return *Routine ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}
__attribute__((weak)) NTSTATUS ZOLVWH_FindPoSetPowerState(ZOLVWH_PO_SET_POWER_STATE* Routine) {
  *Routine = config().po_routines_found ? SetPowerState : nullptr;
  return *Routine ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}
// Unlike the two power routines above, this hands out the simulated kernel's own function.
__attribute__((weak)) NTSTATUS ZOLVWH_FindPoRequestPowerIrp(ZOLVWH_PO_REQUEST_POWER_IRP* Routine) {
  *Routine = config().po_routines_found ? PoRequestPowerIrp : nullptr;
  return *Routine ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}
__attribute__((weak)) NTSTATUS ZOLVWH_FindIoRegisterDeviceInterface(ZOLVWH_IO_REGISTER_DEVICE_INTERFACE* Routine) {
  *Routine = config().interface_routines_found ? IoRegisterDeviceInterface : nullptr;
  return *Routine ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}
__attribute__((weak)) NTSTATUS ZOLVWH_FindIoSetDeviceInterfaceState(ZOLVWH_IO_SET_DEVICE_INTERFACE_STATE* Routine) {
  *Routine = config().interface_routines_found ? IoSetDeviceInterfaceState : nullptr;
  return *Routine ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}
__attribute__((weak)) NTSTATUS ZOLVWH_FindIoOpenDeviceRegistryKey(ZOLVWH_IO_OPEN_DEVICE_REGISTRY_KEY* Routine) {
  *Routine = config().open_key_found ? OpenDeviceKey : nullptr;
  return *Routine ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}
// Reports the routine as missing whatever the configuration says, so callers have to manage
// without it.
__attribute__((weak)) NTSTATUS ZOLVWH_FindIoGetAttachedDeviceReference(ZOLVWH_IO_GET_ATTACHED_DEVICE_REFERENCE* Routine) {
  *Routine = nullptr;
  return STATUS_NOT_FOUND;
}
}
