// The diagnostic personality: a virtual serial line over one MDLM channel of the handset. Its
// two builds (ze88diag, ze88hsp) differ only in their names, the MDLM GUID of the channel they
// take and their device-interface GUIDs; this library is what they share.
#pragma once

#include "cdc/zolvcdc.h"
#include "serial/zolvmodem.h"

#define ZOLVDIAG_MDLM_GUID_OFFSET 5
#define ZOLVDIAG_MDLM_MIN_LENGTH 21  // header (3), bcdVersion (2), bGUID (16)
#define ZOLVDIAG_PROPERTIES_RETURNED 64

extern "C" {

extern const SERIAL_COMMPROP ZOLVDIAG_Properties;
extern const ZOLVMODEM_IOCTL_TABLE ZOLVDIAG_IoctlTable;
extern const ZOLVMODEM_PERSONALITY ZOLVDIAG_Personality;

// The probe of a build: the setting must be an MDLM interface whose MDLM descriptor carries
// `MdlmGuid` (16 bytes in descriptor order).
NTSTATUS ZOLVDIAG_ProbeMdlm(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting, PVOID *Function,
                            const UCHAR *MdlmGuid);
VOID ZOLVDIAG_ReleaseFunction(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVDIAG_QueryFunctionEndpoints(PDEVICE_OBJECT DeviceObject, PZOLVUSB_INTERFACE_INFO Info);

NTSTATUS ZOLVDIAG_Connect(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVDIAG_BindPipes(PDEVICE_OBJECT DeviceObject);
VOID ZOLVDIAG_Close(PDEVICE_OBJECT DeviceObject, ULONG Zero);
NTSTATUS ZOLVDIAG_SelectDataInterface(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVDIAG_SelectFirstDataSetting(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVDIAG_IoctlSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);
NTSTATUS ZOLVDIAG_IoctlSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);
NTSTATUS ZOLVDIAG_IoctlGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);
NTSTATUS ZOLVDIAG_IoctlGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete);

}  // extern "C"
