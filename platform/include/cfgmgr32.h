// The configuration manager's device-interface listing for programs (cfgmgr32): the symbolic
// links of a device-interface class, as a list of NUL-terminated paths ended by an empty one.
#pragma once

#include "ntdef.h"

typedef DWORD CONFIGRET;
typedef WCHAR *DEVINSTID_W;
typedef WCHAR *PZZWSTR;

#define CR_SUCCESS 0x00000000
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_BUFFER_SMALL 0x0000001A
#define CR_INVALID_DEVICE_ID 0x0000001E

#define CM_GET_DEVICE_INTERFACE_LIST_PRESENT 0x00000000
#define CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES 0x00000001
#define CM_GET_DEVICE_INTERFACE_LIST_BITS 0x00000001

ZE88_BEGIN_C

// The list's length in characters, both terminators counted. pDeviceID, when given, keeps the
// interfaces of that device instance only; without ALL_DEVICES only enabled interfaces count.
CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid,
                                             DEVINSTID_W pDeviceID, ULONG ulFlags);
// Fills Buffer (BufferLen characters) with the list; CR_BUFFER_SMALL when it does not fit.
CONFIGRET CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                        PZZWSTR Buffer, ULONG BufferLen, ULONG ulFlags);

ZE88_END_C
