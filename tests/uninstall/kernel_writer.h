// Writes registry values the way a driver does (RtlCreateRegistryKey, RtlWriteRegistryValue),
// and puts devices into the PnP manager's tree, from a file of its own: the kernel's and Win32's
// headers are not meant to meet in one file.
#pragma once

#include <ntdef.h>

#include <string>
#include <vector>

namespace uninstall_test {

// Creates each key of the absolute NT path in turn and writes a REG_SZ with its terminator.
// True when every step succeeded.
bool KernelWriteString(const char16_t* path, const char16_t* name, const char16_t* text);
// The same for a REG_DWORD, and for any type and bytes.
bool KernelWriteDword(const char16_t* path, const char16_t* name, ULONG value);
bool KernelWriteValue(const char16_t* path, const char16_t* name, ULONG type, const void* data,
                      ULONG size);

// Plugs a device into the root enumerator, as a bus reports it: its device ID
// ("USB\VID_2E88&PID_0A01&MI_00"), its hardware IDs (the first one the device ID when none are
// given) and, when `interface_class` is given, an enabled device interface of that class on
// it. Returns the instance path. With `present` false the device is unplugged again: the
// registry keeps its Enum key (a device not present).
std::u16string PlugDevice(const std::u16string& device_id, const std::u16string& hardware_id,
                          const GUID* interface_class, bool present = true);
// The same with several hardware IDs, and a driver of the device that vetoes its removal (so
// it cannot be stopped) when `veto_remove`.
std::u16string PlugDeviceWithIds(const std::u16string& device_id,
                                 const std::vector<std::u16string>& hardware_ids,
                                 const GUID* interface_class, bool present, bool veto_remove);

// Plugs the handset into the USB bus; with `interface_class`, its device (the composite
// device) exposes an enabled interface of that class, as the bus driver's does. Returns the
// composite device's instance path (empty when it did not appear).
std::u16string PlugHandset(const GUID* interface_class);
// Starts the USB bus (the root hub and its driver), as at boot.
void StartUsb();
// Unplugs the handset plugged by PlugHandset.
void UnplugHandset();

}  // namespace uninstall_test
