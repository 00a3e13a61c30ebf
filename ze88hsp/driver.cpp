// ze88hsp: the handset's high-speed channel as a COM port; ze88diag's source with its own names
// and GUIDs.
#include "ze88diag/ze88diag.h"

#define ZOLVDIAG_BUILD_DOS_LINK L"\\DosDevices\\ze88hsp###"
#define ZOLVDIAG_BUILD_DEVICE_NAME L"\\Device\\ze88hsp###"
// GUID_ZE88_HSP_MDLM {CC9F29C2-89D4-6640-892B-10C341DD98A9}
#define ZOLVDIAG_BUILD_MDLM_GUID \
  {0xC2, 0x29, 0x9F, 0xCC, 0xD4, 0x89, 0x40, 0x66, 0x89, 0x2B, 0x10, 0xC3, 0x41, 0xDD, 0x98, 0xA9}
// GUID_ZE88_HSP_INTERFACE_2, GUID_ZE88_HSP_INTERFACE_4
#define ZOLVDIAG_BUILD_INTERFACE_2 {0x689127E7, 0x64A5, 0x4BAE, {0xBF, 0x45, 0x49, 0x7C, 0xC2, 0x4A, 0x0B, 0x4D}}
#define ZOLVDIAG_BUILD_INTERFACE_4 {0x07A7F9A8, 0x7855, 0x44CA, {0x9C, 0x4D, 0x92, 0x51, 0x29, 0x3A, 0xAE, 0x95}}
#define ZOLVDIAG_BUILD_ENTRY ZE88HSP_DriverEntry

#include "ze88diag/build.h"
