// The two vendor-protocol personalities of the modem driver: KLSI-style USB-to-serial adapters
// (64-byte framed bulk packets, UART set by vendor requests) and USB-to-UART bridges (raw bulk
// data, everything else by vendor requests). Each is a row of ze88mdm's interface-driver table:
// the generic interface driver with the match, attach and detach callbacks below.
#pragma once

#include "serial/zolvmodem.h"

// The bridge maker's vendor identifier: its devices with bcdDevice 0x0100 or lower are the quirk
// model (no reset at open, no polling, line control kept locally).
#define ZOLVBRIDGE_QUIRK_VENDOR_ID 0x2E8B
#define ZOLVBRIDGE_QUIRK_MAX_REVISION 0x0100

// A row of the default control table, for the tables of personalities that replace only some.
template <int Slot>
NTSTATUS ZOLVMODEM_DefaultSlot(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  return ZOLVMODEM_DefaultIoctlTable.Slot[Slot](DeviceObject, Irp, Complete);
}

extern "C" {
extern const ZOLVMODEM_PERSONALITY ZOLVKLSI_Personality;
extern const ZOLVMODEM_PERSONALITY ZOLVBRIDGE_Personality;

NTSTATUS ZOLVKLSI_MatchInterface(PZOLVUSB_DEVICE_EXTENSION Extension, const ZOLVUSB_INTERFACE_DRIVER_ENTRY *Row,
                                 PZOLVUSB_ALTERNATE_SETTING_NODE Setting);
NTSTATUS ZOLVKLSI_CreateContext(PZOLVUSB_DEVICE_EXTENSION Extension, const ZOLVUSB_INTERFACE_DRIVER_ENTRY *Row,
                                PZOLVUSB_ALTERNATE_SETTING_NODE Setting);
VOID ZOLVKLSI_DeleteContext(PZOLVUSB_DEVICE_EXTENSION Extension);

NTSTATUS ZOLVBRIDGE_MatchInterface(PZOLVUSB_DEVICE_EXTENSION Extension, const ZOLVUSB_INTERFACE_DRIVER_ENTRY *Row,
                                   PZOLVUSB_ALTERNATE_SETTING_NODE Setting);
NTSTATUS ZOLVBRIDGE_CreateContext(PZOLVUSB_DEVICE_EXTENSION Extension, const ZOLVUSB_INTERFACE_DRIVER_ENTRY *Row,
                                  PZOLVUSB_ALTERNATE_SETTING_NODE Setting);
VOID ZOLVBRIDGE_DeleteContext(PZOLVUSB_DEVICE_EXTENSION Extension);
}  // extern "C"
