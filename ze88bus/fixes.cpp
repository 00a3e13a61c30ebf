// System-setting fixes applied when the bus device is added: the TCP receive window raised to a
// minimum (or forced), and the Media Center's telephony switched off per user and for the
// machine. Every system value changed is recorded under the device's driver key, for the
// uninstaller to undo exactly these changes:
//   SystemUpdates_NewValues\<absolute key path>\<value name>       the value as written
//   SystemUpdates_OriginalValues\<absolute key path>\<value name>  the number found before, in
//                                                                  the written value's type
// (REG_DWORD of 4 bytes, or REG_SZ decimal digits without a NUL). OriginalValues is written only
// where a value was read; a value already at the wanted number is neither written nor recorded,
// so a later addition leaves the first records as they are.
#include "ze88bus/ze88bus.h"

#define ZOLVCDCBUS_RECORD_NAME_CHARS 256
#define ZOLVCDCBUS_ENUM_BUFFER 512
#define ZOLVCDCBUS_IDENT_BUFFER 30

static const WCHAR ZOLVCDCBUS_MstcpKey[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP";
static const WCHAR ZOLVCDCBUS_TcpipKey[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
static const WCHAR ZOLVCDCBUS_MediaCenterKey[] =
    L"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center";
static const WCHAR ZOLVCDCBUS_MediaCenterServiceKey[] =
    L"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Service";
static const WCHAR ZOLVCDCBUS_UserRoot[] = L"\\Registry\\User";
static const WCHAR ZOLVCDCBUS_UserMediaCenter[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";

static ULONG ZOLVCDCBUS_ReadSwitch(PDEVICE_OBJECT Fdo, PCWSTR Name) {
  ULONG value = 0;
  if (!NT_SUCCESS(ZOLVUSB_ReadDeviceDword(ZOLVUSB_Extension(Fdo)->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, Name,
                                          &value)))
    value = 0;
  return value;
}

// ---------------------------------------------------------------------------------------------
// Record keys

static NTSTATUS ZOLVCDCBUS_CreateSubkey(HANDLE Parent, PCWSTR Name, PHANDLE Key) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, Name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, Parent, NULL);
  ULONG disposition = 0;
  return ZwCreateKey(Key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, &disposition);
}

// Opens only a key that is not open yet, so a handle is never lost to a second open.
NTSTATUS ZOLVCDCBUS_OpenSystemUpdatesKeys(PDEVICE_OBJECT Fdo) {
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(Fdo);
  if (ctx == NULL) return STATUS_INVALID_PARAMETER;
  ZOLVWH_IO_OPEN_DEVICE_REGISTRY_KEY open = NULL;
  NTSTATUS status = ZOLVWH_FindIoOpenDeviceRegistryKey(&open);
  if (!NT_SUCCESS(status)) return status;
  if (open == NULL) return STATUS_NOT_IMPLEMENTED;
  HANDLE driverKey = NULL;
  status = open(ctx->Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_CREATE_SUB_KEY, &driverKey);
  if (!NT_SUCCESS(status)) return status;
  if (ctx->OriginalValuesKey == NULL)
    status = ZOLVCDCBUS_CreateSubkey(driverKey, L"SystemUpdates_OriginalValues", &ctx->OriginalValuesKey);
  if (NT_SUCCESS(status) && ctx->NewValuesKey == NULL)
    status = ZOLVCDCBUS_CreateSubkey(driverKey, L"SystemUpdates_NewValues", &ctx->NewValuesKey);
  ZwClose(driverKey);
  return status;
}

// Both handles are closed whatever the first close returns; the first failure is the result.
NTSTATUS ZOLVCDCBUS_CloseSystemUpdatesKeys(PZOLVCDCBUS_BUS_CONTEXT Context) {
  NTSTATUS status = STATUS_SUCCESS;
  if (Context->NewValuesKey != NULL) status = ZwClose(Context->NewValuesKey);
  Context->NewValuesKey = NULL;
  if (Context->OriginalValuesKey != NULL) {
    NTSTATUS second = ZwClose(Context->OriginalValuesKey);
    if (NT_SUCCESS(status)) status = second;
  }
  Context->OriginalValuesKey = NULL;
  return status;
}

// ---------------------------------------------------------------------------------------------
// Recording a write

// The value's data as written: 4 bytes of REG_DWORD, or the decimal digits without a NUL.
typedef struct _ZOLVCDCBUS_VALUE_DATA {
  ULONG Type;
  ULONG Dword;
  WCHAR Digits[12];
  UNICODE_STRING Text;
} ZOLVCDCBUS_VALUE_DATA;

static NTSTATUS ZOLVCDCBUS_EncodeValue(ZOLVCDCBUS_VALUE_DATA *Data, ULONG Type, ULONG Value, PVOID *Bytes, PULONG Size) {
  Data->Type = Type;
  if (Type == REG_DWORD) {
    Data->Dword = Value;
    *Bytes = &Data->Dword;
    *Size = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  Data->Text.Buffer = Data->Digits;
  Data->Text.Length = 0;
  Data->Text.MaximumLength = sizeof(Data->Digits);
  NTSTATUS status = RtlIntegerToUnicodeString(Value, 10, &Data->Text);
  *Bytes = Data->Digits;
  *Size = Data->Text.Length;
  return status;
}

static NTSTATUS ZOLVCDCBUS_SetRecord(HANDLE Key, PCWSTR Name, ULONG Type, ULONG Value) {
  ZOLVCDCBUS_VALUE_DATA data;
  PVOID bytes = NULL;
  ULONG size = 0;
  NTSTATUS status = ZOLVCDCBUS_EncodeValue(&data, Type, Value, &bytes, &size);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, Name);
  return ZwSetValueKey(Key, &name, 0, Type, bytes, size);
}

// The record name: key path, backslash, value name, in 256 characters with the NUL. A name that
// does not fit is refused, and then the system value is not changed either: a change is never
// made that cannot be recorded under its true name.
static NTSTATUS ZOLVCDCBUS_BuildRecordName(PWCHAR Name, PCWSTR KeyPath, PCWSTR ValueName) {
  ULONG k = ZOLVUSB_TextLength(KeyPath, ZOLVCDCBUS_RECORD_NAME_CHARS), v = ZOLVUSB_TextLength(ValueName, ZOLVCDCBUS_RECORD_NAME_CHARS);
  if (k + 1 + v + 1 > ZOLVCDCBUS_RECORD_NAME_CHARS) return STATUS_BUFFER_OVERFLOW;
  RtlCopyMemory(Name, KeyPath, k * sizeof(WCHAR));
  Name[k] = L'\\';
  RtlCopyMemory(Name + k + 1, ValueName, v * sizeof(WCHAR));
  Name[k + 1 + v] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS ZOLVCDCBUS_WriteRecordedSystemValue(PDEVICE_OBJECT Fdo, PCWSTR KeyPath, PCWSTR ValueName, ULONG Type,
                                             ULONG NewValue) {
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(Fdo);
  if (ctx == NULL) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = STATUS_SUCCESS;
  if (ctx->NewValuesKey == NULL || ctx->OriginalValuesKey == NULL) status = ZOLVCDCBUS_OpenSystemUpdatesKeys(Fdo);
  if (!NT_SUCCESS(status)) return status;
  WCHAR recordName[ZOLVCDCBUS_RECORD_NAME_CHARS];
  status = ZOLVCDCBUS_BuildRecordName(recordName, KeyPath, ValueName);
  if (!NT_SUCCESS(status)) return status;

  ULONG original = 0;
  NTSTATUS read = ZOLVCDCBUS_QueryRegistryNumber(Fdo, NULL, KeyPath, ValueName, &original);
  if (NT_SUCCESS(read) && original == NewValue) return read;
  // A value that is there but is no number could be neither restored nor recorded: it stays.
  if (!NT_SUCCESS(read) && read != STATUS_OBJECT_NAME_NOT_FOUND) return read;

  ZOLVCDCBUS_VALUE_DATA data;
  PVOID bytes = NULL;
  ULONG size = 0;
  status = ZOLVCDCBUS_EncodeValue(&data, Type, NewValue, &bytes, &size);
  if (NT_SUCCESS(status)) status = RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, KeyPath, ValueName, Type, bytes, size);
  if (!NT_SUCCESS(status)) return status;
  if (NT_SUCCESS(read)) ZOLVCDCBUS_SetRecord(ctx->OriginalValuesKey, recordName, Type, original);
  return ZOLVCDCBUS_SetRecord(ctx->NewValuesKey, recordName, Type, NewValue);
}

// ---------------------------------------------------------------------------------------------
// The fixes

NTSTATUS ZOLVCDCBUS_ApplyTcpWindowSizeFix(PDEVICE_OBJECT Fdo) {
  ULONG minimum = ZOLVCDCBUS_ReadSwitch(Fdo, L"ZOLV_TCPWindowSizeFix_MinValue");
  if (minimum == 0) return STATUS_SUCCESS;
  PCWSTR key, value;
  ULONG type;
  switch (ZOLVCDCBUS_VersionCode(ZOLVUSB_Extension(Fdo))) {
    case 2: key = ZOLVCDCBUS_MstcpKey; value = L"DefaultRcvWindow"; type = REG_SZ; break;
    case 3: key = ZOLVCDCBUS_MstcpKey; value = L"DefaultRcvWindow"; type = REG_DWORD; break;
    case 4:
    case 5: key = ZOLVCDCBUS_TcpipKey; value = L"GlobalMaxTcpWindowSize"; type = REG_DWORD; break;
    default: return STATUS_SUCCESS;
  }
  ULONG current = 0;
  NTSTATUS read = ZOLVCDCBUS_QueryRegistryNumber(Fdo, NULL, key, value, &current);
  if (!NT_SUCCESS(read) && read != STATUS_OBJECT_NAME_NOT_FOUND) return read;
  if (!NT_SUCCESS(read)) current = 0;
  if (current >= minimum) return STATUS_SUCCESS;
  return ZOLVCDCBUS_WriteRecordedSystemValue(Fdo, key, value, type, minimum);
}

NTSTATUS ZOLVCDCBUS_ApplyTcpWindowSizeOverride(PDEVICE_OBJECT Fdo) {
  ULONG value = ZOLVCDCBUS_ReadSwitch(Fdo, L"ZOLV_TcpWindowSize_Override");
  ZOLVUSB_SYSTEM_VERSION_CODE code = ZOLVCDCBUS_VersionCode(ZOLVUSB_Extension(Fdo));
  if (value == 0 || (code != 4 && code != 5)) return STATUS_SUCCESS;
  return ZOLVCDCBUS_WriteRecordedSystemValue(Fdo, ZOLVCDCBUS_TcpipKey, L"TcpWindowSize", REG_DWORD, value);
}

// The Media Center key must exist; its "Ident", when there, must be a string of at most 14
// characters. The value's type is checked before a byte of it is copied.
static NTSTATUS ZOLVCDCBUS_ProbeMediaCenter(void) {
  HANDLE key = NULL;
  NTSTATUS status = ZOLVCDCBUS_OpenAbsoluteKey(ZOLVCDCBUS_MediaCenterKey, &key);
  if (!NT_SUCCESS(status)) return status;
  PWCHAR ident = (PWCHAR)ZOLVCDCBUS_AllocateZeroed(ZOLVCDCBUS_IDENT_BUFFER);
  ULONG64 buffer[(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + ZOLVCDCBUS_IDENT_BUFFER + 7) / 8];
  PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, L"Ident");
  ULONG written = 0;
  status = ident == NULL ? STATUS_INSUFFICIENT_RESOURCES
                         : ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof(buffer), &written);
  ZwClose(key);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    status = STATUS_SUCCESS;
  } else if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
    status = STATUS_BUFFER_TOO_SMALL;
  } else if (NT_SUCCESS(status)) {
    if ((info->Type != REG_SZ && info->Type != REG_EXPAND_SZ) || info->DataLength > ZOLVCDCBUS_IDENT_BUFFER)
      status = STATUS_OBJECT_TYPE_MISMATCH;
    else
      RtlCopyMemory(ident, info->Data, info->DataLength);
  }
  if (ident != NULL) ExFreePool(ident);
  return status;
}

NTSTATUS ZOLVCDCBUS_DisableUserTelephonyNotifications(PDEVICE_OBJECT Fdo) {
  PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, ZOLVCDCBUS_ENUM_BUFFER, ZOLVUSB_STRING_TAG);
  if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  HANDLE users = NULL;
  NTSTATUS status = ZOLVCDCBUS_OpenAbsoluteKey(ZOLVCDCBUS_UserRoot, &users);
  if (!NT_SUCCESS(status)) {
    ExFreePool(buffer);
    return status;
  }
  const ULONG rootChars = sizeof(ZOLVCDCBUS_UserRoot) / sizeof(WCHAR) - 1;
  const ULONG tailChars = sizeof(ZOLVCDCBUS_UserMediaCenter) / sizeof(WCHAR) - 1;
  WCHAR path[ZOLVCDCBUS_RECORD_NAME_CHARS + 1];
  ULONG done = 0;
  for (ULONG index = 0;; index++) {
    ULONG written = 0;
    status = ZwEnumerateKey(users, index, KeyBasicInformation, buffer, ZOLVCDCBUS_ENUM_BUFFER, &written);
    if (!NT_SUCCESS(status)) break;
    PKEY_BASIC_INFORMATION info = (PKEY_BASIC_INFORMATION)buffer;
    ULONG nameChars = info->NameLength / sizeof(WCHAR);
    if (info->NameLength > ZOLVCDCBUS_ENUM_BUFFER - FIELD_OFFSET(KEY_BASIC_INFORMATION, Name)) {
      status = STATUS_BUFFER_OVERFLOW;
      break;
    }
    // A path that could not be recorded is passed over like a failed write.
    if (rootChars + 1 + nameChars + 1 + tailChars >= ZOLVCDCBUS_RECORD_NAME_CHARS) continue;
    ULONG n = 0;
    RtlCopyMemory(path, ZOLVCDCBUS_UserRoot, rootChars * sizeof(WCHAR));
    n = rootChars;
    path[n++] = L'\\';
    RtlCopyMemory(path + n, info->Name, nameChars * sizeof(WCHAR));
    n += nameChars;
    path[n++] = L'\\';
    RtlCopyMemory(path + n, ZOLVCDCBUS_UserMediaCenter, tailChars * sizeof(WCHAR));
    n += tailChars;
    path[n] = 0;
    if (NT_SUCCESS(ZOLVCDCBUS_WriteRecordedSystemValue(Fdo, path, L"EnableTelephonyNotifications", REG_DWORD, 0)))
      done++;
  }
  ZwClose(users);
  ExFreePool(buffer);
  return done != 0 ? STATUS_SUCCESS : status;
}

NTSTATUS ZOLVCDCBUS_ApplyMediaCenterFix(PDEVICE_OBJECT Fdo) {
  ULONG flags = ZOLVCDCBUS_ReadSwitch(Fdo, L"ZOLV_MCECIDFix");
  if (flags == 0) return STATUS_SUCCESS;
  NTSTATUS status = ZOLVCDCBUS_ProbeMediaCenter();
  if (!NT_SUCCESS(status)) return status;
  if (flags & 0x2) {
    status = ZOLVCDCBUS_DisableUserTelephonyNotifications(Fdo);
    if (!NT_SUCCESS(status)) return status;
  }
  if (flags & 0x4)
    status = ZOLVCDCBUS_WriteRecordedSystemValue(Fdo, ZOLVCDCBUS_MediaCenterServiceKey, L"UseTelephony", REG_DWORD, 0);
  return status;
}
