// Device-interface registration in the reduced form device naming needs: nothing is registered,
// so disabling has nothing to do.
#include "usbframework/zolvusb.h"

NTSTATUS ZOLVUSB_RegisterDeviceInterfaces(PDEVICE_OBJECT DeviceObject) { return STATUS_SUCCESS; }

NTSTATUS ZOLVUSB_DisableDeviceInterfaces(PDEVICE_OBJECT DeviceObject) { return STATUS_SUCCESS; }
