// Registry parameters of a device's driver key and the counted-string helpers. Registry values are
// outside input: every value is read into a fixed buffer and its reported offset and length are
// checked against what the query returned before a byte of it is used.
#include "usbframework/zolvusb.h"

#define ZOLVUSB_NUMBER_BUFFER 128
#define ZOLVUSB_STRING_BUFFER 512
#define ZOLVUSB_MAX_COUNTED_BYTES 0xFFFC

extern "C" const ZOLVUSB_PARAMETER_DEFINITION ZOLVUSB_FrameworkParameterTable[ZOLVUSB_PARAM_COUNT] = {
    {L"MCPCOperationalLink", 0, "MCPCOperationalLink"},
    {L"MCPCOperationalMode", 0, "MCPCOperationalMode"},
    {L"MinimumIntPipeInterval", 0, "MinimumIntPipeInterval"},
    {L"EnableCR3329", 0, "EnableCR3329"},
    {L"AllowRemoteWakeup", 0, "AllowRemoteWakeup"},
    {L"EnableSelectiveSuspend", 0, "EnableSelectiveSuspend"},
    {L"SSIdleDetectionInterval", 5000, "SSIdleDetectionInterval"},
    {L"RemovableChildren", 1, "RemovableChildren"},
    {L"EnableCR3840", 0, "EnableCR3840"},
    {L"EnableCR6394", 0, "EnableCR6394"},
    {L"Configuration", 0, "Configuration"},
    {L"ZOLVUSB_DebugLevel", 0, "ZOLVUSB_DebugLevel"},
    {L"DeviceWatchdogIntervalInMsec", 1000, "DeviceWatchdogIntervalInMsec"},
    {L"InitActivityBugCheck", 0, "InitActivityBugCheck"},
};

// Characters of a NUL-terminated text, counting no further than Limit.
ULONG ZOLVUSB_TextLength(PCWSTR Text, ULONG Limit) {
  ULONG n = 0;
  if (Text == NULL) return 0;
  while (n < Limit && Text[n] != 0) n++;
  return n;
}

static VOID ZOLVUSB_InitName(PUNICODE_STRING Name, PCWSTR Text) {
  ULONG chars = ZOLVUSB_TextLength(Text, ZOLVUSB_MAX_COUNTED_BYTES / sizeof(WCHAR));
  Name->Buffer = (PWSTR)Text;
  Name->Length = (USHORT)(chars * sizeof(WCHAR));
  Name->MaximumLength = Name->Length;
}

// Opens one of the device's registry keys through the routine the export driver yields.
// PASSIVE_LEVEL.
static NTSTATUS ZOLVUSB_OpenDeviceKey(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyKind, ACCESS_MASK Access,
                                      PHANDLE Key) {
  ZOLVWH_IO_OPEN_DEVICE_REGISTRY_KEY open = NULL;
  NTSTATUS status = ZOLVWH_FindIoOpenDeviceRegistryKey(&open);
  *Key = NULL;
  if (!NT_SUCCESS(status)) return status;
  if (open == NULL) return STATUS_NOT_IMPLEMENTED;
  if (PhysicalDeviceObject == NULL) return STATUS_INVALID_PARAMETER;
  return open(PhysicalDeviceObject, KeyKind, Access, Key);
}

// Queries one value's full information into Buffer and hands back its type and data, the data's
// extent checked against the bytes the query wrote. PASSIVE_LEVEL.
static NTSTATUS ZOLVUSB_QueryValue(HANDLE Key, PCWSTR ValueName, PVOID Buffer, ULONG BufferSize, PULONG Type,
                                   const UCHAR **Data, PULONG DataLength) {
  UNICODE_STRING name;
  ULONG written = 0;
  ZOLVUSB_InitName(&name, ValueName);
  NTSTATUS status = ZwQueryValueKey(Key, &name, KeyValueFullInformation, Buffer, BufferSize, &written);
  if (!NT_SUCCESS(status)) return status;
  PKEY_VALUE_FULL_INFORMATION info = (PKEY_VALUE_FULL_INFORMATION)Buffer;
  if (written > BufferSize) written = BufferSize;
  if (written < FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) || info->DataOffset > written ||
      info->DataLength > written - info->DataOffset) {
    return STATUS_UNSUCCESSFUL;
  }
  *Type = info->Type;
  *Data = (const UCHAR *)Buffer + info->DataOffset;
  *DataLength = info->DataLength;
  return STATUS_SUCCESS;
}

// A REG_DWORD of at least 4 bytes, or a REG_BINARY of 1 to 4 (or more) bytes taken little-endian.
// PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_ReadDwordValue(HANDLE Key, PCWSTR ValueName, PULONG Value) {
  ULONG64 buffer[ZOLVUSB_NUMBER_BUFFER / sizeof(ULONG64)];
  ULONG type = 0, length = 0;
  const UCHAR *data = NULL;
  NTSTATUS status = ZOLVUSB_QueryValue(Key, ValueName, buffer, sizeof(buffer), &type, &data, &length);
  if (!NT_SUCCESS(status)) return status;
  if (type == REG_DWORD && length >= 4) {
    *Value = (ULONG)data[0] | ((ULONG)data[1] << 8) | ((ULONG)data[2] << 16) | ((ULONG)data[3] << 24);
    return STATUS_SUCCESS;
  }
  if (type == REG_BINARY && length >= 1) {
    ULONG v = 0;
    for (ULONG i = 0; i < length && i < 4; i++) v |= (ULONG)data[i] << (8 * i);
    *Value = v;
    return STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

// Reads every row of Table from an open key. An absent value takes its default; any other failure
// ends the reading and is returned, the block staying with the caller. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_ReadParameterTable(PZOLVUSB_PARAMETER *Block, PCZOLVUSB_PARAMETER_DEFINITION Table,
                                    ULONG RowCount, HANDLE Key) {
  *Block = NULL;
  if (RowCount == 0) return STATUS_INVALID_PARAMETER;
  PZOLVUSB_PARAMETER block = (PZOLVUSB_PARAMETER)ExAllocatePoolWithTag(
      NonPagedPool, RowCount * sizeof(ZOLVUSB_PARAMETER), ZOLVUSB_POOL_TAG);
  if (block == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(block, RowCount * sizeof(ZOLVUSB_PARAMETER));
  *Block = block;
  for (ULONG i = 0; i < RowCount; i++) {
    ULONG value = 0;
    block[i].Default = (ULONG)Table[i].Default;
    NTSTATUS status = ZOLVUSB_ReadDwordValue(Key, Table[i].Name, &value);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
      block[i].Value = block[i].Default;
      block[i].Present = FALSE;
    } else if (!NT_SUCCESS(status)) {
      return status;
    } else {
      block[i].Value = value;
      block[i].Present = TRUE;
    }
  }
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_ReadDeviceParameters(PZOLVUSB_PARAMETER *Block, PCZOLVUSB_PARAMETER_DEFINITION Table,
                                      ULONG RowCount, PDEVICE_OBJECT PhysicalDeviceObject) {
  HANDLE key = NULL;
  *Block = NULL;
  NTSTATUS status = ZOLVUSB_OpenDeviceKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
  if (!NT_SUCCESS(status)) return status;
  status = ZOLVUSB_ReadParameterTable(Block, Table, RowCount, key);
  ZwClose(key);
  return status;
}

// Every caller reads the driver key, whatever KeyKind says. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_ReadDeviceDword(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyKind, PCWSTR ValueName,
                                 PULONG Value) {
  HANDLE key = NULL;
  NTSTATUS status = ZOLVUSB_OpenDeviceKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
  if (!NT_SUCCESS(status)) return status;
  status = ZOLVUSB_ReadDwordValue(key, ValueName, Value);
  ZwClose(key);
  return status;
}

// Writes a REG_DWORD, or deletes the value when Value is null. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_WriteDeviceDword(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyKind, PCWSTR ValueName,
                                  const ULONG *Value) {
  HANDLE key = NULL;
  NTSTATUS status = ZOLVUSB_OpenDeviceKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
  if (!NT_SUCCESS(status)) return status;
  if (Value != NULL) {
    UNICODE_STRING name;
    ULONG v = *Value;
    ZOLVUSB_InitName(&name, ValueName);
    status = ZwSetValueKey(key, &name, 0, REG_DWORD, &v, sizeof(v));
  } else {
    status = RtlDeleteRegistryValue(RTL_REGISTRY_HANDLE, (PCWSTR)key, ValueName);
  }
  ZwClose(key);
  return status;
}

// A REG_SZ of the device's hardware or driver key in a new buffer that always ends in a NUL, also
// when the data lacks one or has an odd length. The caller frees it with ExFreePool.
// PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_ReadDeviceString(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyKind, PCWSTR ValueName,
                                  PWSTR *String) {
  ULONG64 buffer[ZOLVUSB_STRING_BUFFER / sizeof(ULONG64)];
  HANDLE key = NULL;
  ULONG type = 0, length = 0;
  const UCHAR *data = NULL;
  *String = NULL;
  NTSTATUS status = ZOLVUSB_OpenDeviceKey(PhysicalDeviceObject, KeyKind, KEY_READ, &key);
  if (!NT_SUCCESS(status)) return status;
  status = ZOLVUSB_QueryValue(key, ValueName, buffer, sizeof(buffer), &type, &data, &length);
  if (NT_SUCCESS(status) && type != REG_SZ) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) {
    ULONG size = ((length + 1) & ~1UL) + sizeof(WCHAR);  // whole characters, then a NUL
    PWSTR text = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, size, ZOLVUSB_POOL_TAG);
    if (text == NULL) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      RtlZeroMemory(text, size);
      RtlCopyMemory(text, data, length);
      *String = text;
    }
  }
  ZwClose(key);
  return status;
}

VOID ZOLVUSB_FreeCountedString(PUNICODE_STRING String) {
  if (String->Buffer != NULL) ExFreePool(String->Buffer);
  String->Buffer = NULL;
  String->Length = 0;
  String->MaximumLength = 0;
}

NTSTATUS ZOLVUSB_DuplicateCountedString(PUNICODE_STRING String, PCWSTR Text) {
  ULONG bytes = ZOLVUSB_TextLength(Text, ZOLVUSB_MAX_COUNTED_BYTES / sizeof(WCHAR) + 1) * sizeof(WCHAR);
  String->Buffer = NULL;
  String->Length = 0;
  String->MaximumLength = 0;
  if ((bytes & 1) != 0 || bytes > ZOLVUSB_MAX_COUNTED_BYTES) return STATUS_INVALID_PARAMETER;
  PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, bytes + sizeof(WCHAR), ZOLVUSB_STRING_TAG);
  if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  if (bytes != 0) RtlCopyMemory(buffer, Text, bytes);
  buffer[bytes / sizeof(WCHAR)] = 0;
  String->Buffer = buffer;
  String->Length = (USHORT)bytes;
  String->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
  return STATUS_SUCCESS;
}

NTSTATUS ZOLVUSB_ConcatCountedStrings3(PUNICODE_STRING String, PCWSTR A, PCWSTR B, PCWSTR C) {
  const ULONG limit = ZOLVUSB_MAX_COUNTED_BYTES / sizeof(WCHAR) + 1;
  String->Buffer = NULL;
  String->Length = 0;
  String->MaximumLength = 0;
  if (A == NULL || B == NULL || C == NULL) return STATUS_INVALID_PARAMETER;
  ULONG a = ZOLVUSB_TextLength(A, limit), b = ZOLVUSB_TextLength(B, limit), c = ZOLVUSB_TextLength(C, limit);
  ULONG bytes = (a + b + c) * sizeof(WCHAR);
  if (bytes > ZOLVUSB_MAX_COUNTED_BYTES) return STATUS_INVALID_PARAMETER;
  PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, bytes + sizeof(WCHAR), ZOLVUSB_POOL_TAG);
  if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(buffer, bytes + sizeof(WCHAR));
  RtlCopyMemory(buffer, A, a * sizeof(WCHAR));
  RtlCopyMemory(buffer + a, B, b * sizeof(WCHAR));
  RtlCopyMemory(buffer + a + b, C, c * sizeof(WCHAR));
  String->Buffer = buffer;
  String->Length = (USHORT)bytes;
  String->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
  return STATUS_SUCCESS;
}
