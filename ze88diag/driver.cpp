// ze88diag: the handset's diagnostic channel as a COM port.
#include "ze88diag/ze88diag.h"

// Supplies ze88diag/build.h with this driver's names and GUIDs, so the defines must stay above
// that include. The MDLM GUID is in descriptor byte order, its first three fields little-endian:
// 9831639C begins 9C 63 31 98.
#define ZOLVDIAG_BUILD_DOS_LINK L"\\DosDevices\\ze88diag###"
#define ZOLVDIAG_BUILD_DEVICE_NAME L"\\Device\\ze88diag###"
// GUID_ZE88_DIAG_MDLM {9831639C-60F8-D746-971E-D730EBDB02C3}
#define ZOLVDIAG_BUILD_MDLM_GUID \
  {0x9C, 0x63, 0x31, 0x98, 0xF8, 0x60, 0x46, 0xD7, 0x97, 0x1E, 0xD7, 0x30, 0xEB, 0xDB, 0x02, 0xC3}
// GUID_ZE88_DIAG_INTERFACE_2, GUID_ZE88_DIAG_INTERFACE_4
#define ZOLVDIAG_BUILD_INTERFACE_2 {0x6C2E8DC3, 0x5B44, 0x4C9A, {0x98, 0xB8, 0xED, 0xBE, 0x2D, 0x46, 0x61, 0x18}}
#define ZOLVDIAG_BUILD_INTERFACE_4 {0xF8724987, 0xCEA5, 0x462A, {0x8D, 0x54, 0x9E, 0x30, 0x21, 0x49, 0x1C, 0xEC}}
#define ZOLVDIAG_BUILD_ENTRY ZE88DIAG_DriverEntry

#include "ze88diag/build.h"
