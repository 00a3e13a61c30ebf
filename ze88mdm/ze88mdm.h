// The modem driver ze88mdm: its client descriptor and interface-driver table, for its driver
// entry and for tests that bind it to a personality of their own.
#pragma once

#include "serial/zolvmodem.h"

extern "C" {
extern const ZOLVUSB_CLIENT_DESCRIPTOR ZOLVMODEM_ClientDescriptor;
extern const ZOLVUSB_INTERFACE_DRIVER_ENTRY ZOLVMODEM_InterfaceDriverTable[];
NTSTATUS ZOLVMODEM_DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS ZOLVMODEM_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
}
