// The bus driver's registry readers, the scenario pass that shapes the function model from the
// "Scenarios" subtree of the driver key, the built-in identifier templates and the template
// language. Registry values and templates are outside input: values are read with their sizes
// checked, strings always end in a NUL, and an expansion never writes past its sink.
#include "ze88bus/ze88bus.h"

// Builds value names from a scenario number and an interface number, reads them below the device's
// driver key, and lets what it finds decide how each USB function record is presented. For a
// top-level record the steps run in a fixed order: templates from the registry, flags, merging of
// additional interfaces, then built-in templates for the slots still empty. Expansion is a
// separate step that turns a template and a token table into characters handed to a sink. Strings
// and templates come back as pool memory, and an absent subkey is reported as
// STATUS_OBJECT_NAME_NOT_FOUND because some callers treat absence differently from a bad value.
#define ZOLVCDCBUS_NUMBER_BUFFER 128
// 65532 bytes are 32766 characters. One more WCHAR for the NUL gives 65534, which still fits the
// 16-bit lengths of a UNICODE_STRING.
#define ZOLVCDCBUS_MAX_VALUE_BYTES 0xFFFC

// ---------------------------------------------------------------------------------------------
// Registry readers

static NTSTATUS ZOLVCDCBUS_OpenDriverKey(PDEVICE_OBJECT Pdo, PHANDLE Key) {
  ZOLVWH_IO_OPEN_DEVICE_REGISTRY_KEY open = NULL;
  *Key = NULL;
  NTSTATUS status = ZOLVWH_FindIoOpenDeviceRegistryKey(&open);
  if (!NT_SUCCESS(status)) return status;
  // The routine is looked up at run time, so a successful lookup that yields no address is still a
  // failure here.
  if (open == NULL) return STATUS_NOT_IMPLEMENTED;
  if (Pdo == NULL) return STATUS_INVALID_PARAMETER;
  return open(Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, Key);
}

// Opens the key that holds the value of a "subkey\value" name below the driver key; *Value
// points at the value's own name. A missing subkey is a missing value.
static NTSTATUS ZOLVCDCBUS_OpenValueKey(PDEVICE_OBJECT Pdo, PCWSTR Name, PHANDLE Key, PCWSTR *Value) {
  HANDLE driverKey = NULL;
  NTSTATUS status = ZOLVCDCBUS_OpenDriverKey(Pdo, &driverKey);
  if (!NT_SUCCESS(status)) return status;
  ULONG length = ZOLVUSB_TextLength(Name, ZOLVCDCBUS_MAX_VALUE_BYTES / sizeof(WCHAR));
  // slash equal to length means that no backslash was found. The loop does not stop at the first
  // one, so the last backslash splits the name: "Scenarios\Scenario" has it at index 9, giving the
  // subkey "Scenarios" (18 bytes) and the value name from index 10.
  ULONG slash = length;
  for (ULONG i = 0; i < length; i++)
    if (Name[i] == L'\\') slash = i;
  // With no subkey the driver key itself is handed over, and the caller closes it like any other
  // returned key.
  if (slash == length) {
    *Key = driverKey;
    *Value = Name;
    return STATUS_SUCCESS;
  }
  UNICODE_STRING subkey;
  // The counted string covers just the part before the backslash, so Name needs neither a copy nor
  // a change.
  subkey.Buffer = (PWSTR)Name;
  subkey.Length = (USHORT)(slash * sizeof(WCHAR));
  subkey.MaximumLength = subkey.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &subkey, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, driverKey, NULL);
  status = ZwOpenKey(Key, KEY_READ, &attributes);
  // The subkey handle does not depend on its parent's, so the driver key is closed here whether or
  // not the open succeeded.
  ZwClose(driverKey);
  // ZwOpenKey gives the path status when a key in the middle of the path is missing. Callers
  // compare with the name status alone, so without this mapping an absent "Scenarios" tree would
  // look like a read error.
  if (status == STATUS_OBJECT_PATH_NOT_FOUND) status = STATUS_OBJECT_NAME_NOT_FOUND;
  *Value = Name + slash + 1;
  return status;
}

// One value's partial information in a new pool buffer of its own size; the caller frees it.
static NTSTATUS ZOLVCDCBUS_QueryPartial(HANDLE Key, PCWSTR ValueName, PKEY_VALUE_PARTIAL_INFORMATION *Out) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, ValueName);
  *Out = NULL;
  ULONG needed = 0;
  // The first call has no buffer and serves to learn the size.
  NTSTATUS status = ZwQueryValueKey(Key, &name, KeyValuePartialInformation, NULL, 0, &needed);
  // Success without a buffer would leave *Out NULL, so it is turned into an error. Callers may
  // therefore use *Out whenever the status is a success.
  if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  // The size must cover at least the fixed header and carry at most 65532 data bytes, which also
  // bounds the allocation.
  if (needed < FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) ||
      needed > ZOLVCDCBUS_MAX_VALUE_BYTES + FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data))
    return STATUS_UNSUCCESSFUL;
  PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)ZOLVCDCBUS_AllocateZeroed(needed);
  if (info == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG written = 0;
  status = ZwQueryValueKey(Key, &name, KeyValuePartialInformation, info, needed, &written);
  // The value can change between the two calls. One that has grown makes the second call fail, and
  // DataLength is checked against the allocation so that callers can rely on it as a copy length.
  if (NT_SUCCESS(status) && (written > needed || info->DataLength > needed - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data)))
    status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    ExFreePool(info);
    return status;
  }
  *Out = info;
  return STATUS_SUCCESS;
}

NTSTATUS ZOLVCDCBUS_QueryDriverKeyDword(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR Name, PULONG Value) {
  HANDLE key = NULL;
  PCWSTR valueName = NULL;
  NTSTATUS status = ZOLVCDCBUS_OpenValueKey(Pdo, Name, &key, &valueName);
  if (!NT_SUCCESS(status)) return status;
  status = ZOLVUSB_ReadDwordValue(key, valueName, Value);
  ZwClose(key);
  return status;
}

NTSTATUS ZOLVCDCBUS_QueryDriverKeyBinary(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR Name, PVOID Buffer,
                                         PULONG Length) {
  HANDLE key = NULL;
  PCWSTR valueName = NULL;
  PKEY_VALUE_PARTIAL_INFORMATION info = NULL;
  // Length goes in as the capacity and comes out as the byte count. It is saved and cleared first,
  // so every failure reports zero bytes.
  ULONG limit = *Length;
  *Length = 0;
  NTSTATUS status = ZOLVCDCBUS_OpenValueKey(Pdo, Name, &key, &valueName);
  if (!NT_SUCCESS(status)) return status;
  status = ZOLVCDCBUS_QueryPartial(key, valueName, &info);
  // The information is a private copy, so the key is no longer needed.
  ZwClose(key);
  if (!NT_SUCCESS(status)) return status;
  // A value of another type and an empty binary value both count as failures. With a NULL Buffer
  // the caller gets just the size.
  if (info->Type != REG_BINARY || info->DataLength == 0) {
    status = STATUS_UNSUCCESSFUL;
  } else if (Buffer == NULL) {
    *Length = info->DataLength;
  } else {
    // A longer value is cut to the capacity and still succeeds: 20 stored bytes with room for 8
    // give 8 bytes and a Length of 8.
    ULONG n = info->DataLength < limit ? info->DataLength : limit;
    RtlCopyMemory(Buffer, info->Data, n);
    *Length = n;
  }
  ExFreePool(info);
  return status;
}

// The copy always ends in a NUL, also when the stored data lack one.
NTSTATUS ZOLVCDCBUS_QueryDriverKeyString(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR Name, PWSTR *Out) {
  HANDLE key = NULL;
  PCWSTR valueName = NULL;
  PKEY_VALUE_PARTIAL_INFORMATION info = NULL;
  *Out = NULL;
  NTSTATUS status = ZOLVCDCBUS_OpenValueKey(Pdo, Name, &key, &valueName);
  if (!NT_SUCCESS(status)) return status;
  status = ZOLVCDCBUS_QueryPartial(key, valueName, &info);
  ZwClose(key);
  if (!NT_SUCCESS(status)) return status;
  if (info->Type != REG_SZ) {
    status = STATUS_UNSUCCESSFUL;
  } else if (info->DataLength == 0) {
    // An empty value gets a status of its own, apart from that of a wrong type.
    status = STATUS_INVALID_PARAMETER;
  } else {
    // The size is rounded up to whole characters, then one more is added. Five stored bytes give 6
    // + 2 = 8, so the last character is outside the copy and stays zero as the NUL.
    ULONG size = ((info->DataLength + 1) & ~1UL) + sizeof(WCHAR);
    PWSTR text = (PWSTR)ZOLVCDCBUS_AllocateZeroed(size);
    if (text == NULL) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      RtlCopyMemory(text, info->Data, info->DataLength);
      *Out = text;
    }
  }
  // The text has its own allocation, so the query buffer is freed on all outcomes. The caller
  // frees *Out.
  ExFreePool(info);
  return status;
}

NTSTATUS ZOLVCDCBUS_OpenAbsoluteKey(PCWSTR Path, PHANDLE Key) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, Path);
  OBJECT_ATTRIBUTES attributes;
  // There is no root directory handle, so Path must be a full object manager path. The caller
  // closes the key.
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  return ZwOpenKey(Key, KEY_READ, &attributes);
}

// A decimal number of digits only (a terminating NUL allowed); anything else is not a number.
static NTSTATUS ZOLVCDCBUS_ParseDecimal(const UCHAR *Data, ULONG Bytes, PULONG Value) {
  // Bytes need not be even, and a trailing odd byte is dropped by the division. Characters are put
  // together from single bytes, low byte first, so Data needs no alignment.
  ULONG chars = Bytes / sizeof(WCHAR), v = 0, digits = 0;
  for (ULONG i = 0; i < chars; i++) {
    WCHAR c = (WCHAR)(Data[2 * i] | (Data[2 * i + 1] << 8));
    // The first NUL ends the number, and whatever is stored after it is not looked at.
    if (c == 0) break;
    if (c < L'0' || c > L'9') return STATUS_UNSUCCESSFUL;
    ULONG d = (ULONG)(c - L'0');
    // Tests for overflow before multiplying. With v = 429496729 the digit 5 passes and gives
    // 4294967295, while for the digit 6 the limit drops to 429496728 and the text is refused.
    if (v > (0xFFFFFFFFu - d) / 10) return STATUS_UNSUCCESSFUL;
    v = v * 10 + d;
    digits++;
  }
  // An empty string, or one that begins with a NUL, is not zero but no number at all.
  if (digits == 0) return STATUS_UNSUCCESSFUL;
  *Value = v;
  return STATUS_SUCCESS;
}

// A value by absolute path: REG_DWORD, REG_BINARY (first one to four bytes) or a decimal REG_SZ.
// A missing key or value is STATUS_OBJECT_NAME_NOT_FOUND; a value that is there but no number is
// STATUS_UNSUCCESSFUL, so callers can tell the two apart.
NTSTATUS ZOLVCDCBUS_QueryRegistryNumber(PDEVICE_OBJECT DeviceObject, PVOID Unused, PCWSTR KeyPath, PCWSTR ValueName,
                                        PULONG Value) {
  HANDLE key = NULL;
  NTSTATUS status = ZOLVCDCBUS_OpenAbsoluteKey(KeyPath, &key);
  if (status == STATUS_OBJECT_PATH_NOT_FOUND) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (!NT_SUCCESS(status)) return status;
  // An array of ULONG64 gives the information structure its alignment. Of the 128 bytes 12 are the
  // header, so up to 116 data bytes fit.
  ULONG64 buffer[ZOLVCDCBUS_NUMBER_BUFFER / sizeof(ULONG64)];
  PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, ValueName);
  ULONG written = 0;
  status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof(buffer), &written);
  ZwClose(key);
  // The value exists but is too long to be taken as a number, so it must not be reported as
  // missing.
  if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) return STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) return status;
  ULONG room = sizeof(buffer) - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
  // DataLength comes from the stored value, so it is limited to what the local buffer can hold
  // before any byte is read.
  ULONG length = info->DataLength < room ? info->DataLength : room;
  if (info->Type == REG_DWORD && length >= 4) {
    *Value = (ULONG)info->Data[0] | ((ULONG)info->Data[1] << 8) | ((ULONG)info->Data[2] << 16) |
             ((ULONG)info->Data[3] << 24);
    return STATUS_SUCCESS;
  }
  if (info->Type == REG_BINARY && length >= 1) {
    ULONG v = 0;
    // The lowest byte comes first and absent bytes count as zero: the two bytes 34 12 give 0x1234.
    // Bytes after the fourth are ignored.
    for (ULONG i = 0; i < length && i < 4; i++) v |= (ULONG)info->Data[i] << (8 * i);
    *Value = v;
    return STATUS_SUCCESS;
  }
  if (info->Type == REG_SZ) return ZOLVCDCBUS_ParseDecimal(info->Data, length, Value);
  return STATUS_UNSUCCESSFUL;
}

// Both callers in this file fall back to scenario 0 when this fails, so a device without the value
// uses the "Scenario_0" names.
NTSTATUS ZOLVCDCBUS_ReadScenarioNumber(PDEVICE_OBJECT Pdo, PULONG Scenario) {
  return ZOLVCDCBUS_QueryDriverKeyDword(Pdo, PLUGPLAY_REGKEY_DRIVER, L"Scenarios\\Scenario", Scenario);
}

// ---------------------------------------------------------------------------------------------
// Scenario pass

static const WCHAR ZOLVCDCBUS_PlainHardwareId[] = L"USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,\0";
// The identifiers run from the most specific to the most general. Each "$," ends one string, and
// the extra "$," at the end adds an empty string, which closes the list with the double NUL of a
// multi-string.
static const WCHAR ZOLVCDCBUS_PlainHardwareIdList[] =
    L"USB\\Vid_$VID&Pid_$PID&Rev_$REV&Mi_$IFC&Os_$OS$,USB\\Vid_$VID&Pid_$PID&Rev_$REV&Mi_$IFC$,"
    L"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Os_$OS$,USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,"
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Os_$OS$,"
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$,"
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Os_$OS$,"
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS$,USB\\Vid_$VID&Pid_$PID&Class_$CLASS&Os_$OS$,"
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS$,$,\0";
static const WCHAR ZOLVCDCBUS_PlainCompatibleIdList[] =
    L"USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$,USB\\Class_$CLASS&SubClass_$SUBCLASS$,USB\\Class_$CLASS$,$,\0";
// The mode templates also use the LINK and MODE tokens. The token table must hold both, because an
// unknown token makes the whole expansion fail.
static const WCHAR ZOLVCDCBUS_ModeHardwareId[] = L"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Link_$LINK&Mode_$MODE$,\0";
static const WCHAR ZOLVCDCBUS_ModeHardwareIdList[] =
    L"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Link_$LINK&Mode_$MODE&Os_$OS$,"
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Link_$LINK&Mode_$MODE&Os_$OS$,"
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Link_$LINK&Mode_$MODE&Os_$OS$,$,\0";
static const WCHAR ZOLVCDCBUS_ModeCompatibleIdList[] =
    L"USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Link_$LINK&Mode_$MODE$,"
    L"USB\\Class_$CLASS&SubClass_$SUBCLASS&Link_$LINK&Mode_$MODE$,$,\0";

// A per-interface value name: the format filled with the scenario, the interface and Extra.
static NTSTATUS ZOLVCDCBUS_FormatPath(PUNICODE_STRING Path, PCWSTR Format, ULONG Scenario,
                                      PZOLVCDCBUS_FUNCTION Function, ULONG Extra) {
  // Starting from an empty string makes the free after a failed format valid, so callers free the
  // path only after a success. The interface number is written in hexadecimal: scenario 1 with
  // interface 10 gives "Scenario_1\ifc_0a".
  Path->Buffer = NULL;
  Path->Length = Path->MaximumLength = 0;
  NTSTATUS status = ZOLVUSB_FormatCountedString(Path, TRUE, Format, Scenario, ZOLVCDCBUS_InterfaceNumberOf(Function),
                                                Extra);
  if (!NT_SUCCESS(status)) ZOLVUSB_FreeCountedString(Path);
  return status;
}

// Reads one per-interface number; *Read is the reader's status (absent, error, success).
static NTSTATUS ZOLVCDCBUS_ReadInterfaceNumber(PDEVICE_OBJECT Pdo, PCWSTR Format, ULONG Scenario,
                                               PZOLVCDCBUS_FUNCTION Function, ULONG Extra, PULONG Value,
                                               NTSTATUS *Read) {
  UNICODE_STRING path;
  NTSTATUS status = ZOLVCDCBUS_FormatPath(&path, Format, Scenario, Function, Extra);
  // The returned status tells only whether the name could be built. *Read is not set on this path,
  // so callers must test the returned status first.
  if (!NT_SUCCESS(status)) return status;
  *Read = ZOLVCDCBUS_QueryDriverKeyDword(Pdo, PLUGPLAY_REGKEY_DRIVER, path.Buffer, Value);
  ZOLVUSB_FreeCountedString(&path);
  return STATUS_SUCCESS;
}

// Replaces a template with the registry's. A value that is absent or unreadable leaves NULL and
// still succeeds, which is the sign for the default step to fill the slot; only a failure to build
// the name is returned.
static NTSTATUS ZOLVCDCBUS_ReadTemplate(PDEVICE_OBJECT Pdo, PCWSTR Format, ULONG Scenario,
                                        PZOLVCDCBUS_FUNCTION Function, PWSTR *Template) {
  UNICODE_STRING path;
  NTSTATUS status = ZOLVCDCBUS_FormatPath(&path, Format, Scenario, Function, 0);
  if (!NT_SUCCESS(status)) return status;
  // Frees the text of an earlier pass, so that applying the scenario again does not leak it.
  if (*Template != NULL) ExFreePool(*Template);
  *Template = NULL;
  if (!NT_SUCCESS(ZOLVCDCBUS_QueryDriverKeyString(Pdo, PLUGPLAY_REGKEY_DRIVER, path.Buffer, Template)))
    *Template = NULL;
  ZOLVUSB_FreeCountedString(&path);
  return STATUS_SUCCESS;
}

// The three names differ in the case of "scenario", which is harmless because subkeys are opened
// without regard to case.
static NTSTATUS ZOLVCDCBUS_ReadFunctionIdTemplates(PDEVICE_OBJECT Pdo, ULONG Scenario, PZOLVCDCBUS_FUNCTION F) {
  NTSTATUS status =
      ZOLVCDCBUS_ReadTemplate(Pdo, L"Scenarios\\Scenario_%u\\ifc_%02x\\HardwareId", Scenario, F, &F->HardwareIdTemplate);
  if (NT_SUCCESS(status))
    status = ZOLVCDCBUS_ReadTemplate(Pdo, L"Scenarios\\Scenario_%u\\ifc_%02x\\HardwareIdList", Scenario, F,
                                     &F->HardwareIdListTemplate);
  if (NT_SUCCESS(status))
    status = ZOLVCDCBUS_ReadTemplate(Pdo, L"Scenarios\\scenario_%u\\ifc_%02x\\CompatibleIdList", Scenario, F,
                                     &F->CompatibleIdListTemplate);
  if (!NT_SUCCESS(status)) return status;
  // The flag is set when the registry's hardware ID list begins with this exact text, in this case
  // of letters. The comparison stops at the first difference, so a shorter template is not read
  // past its NUL.
  static const WCHAR mtp[] = L"USB\\MS_COMP_MTP";
  if (F->HardwareIdListTemplate != NULL) {
    ULONG i = 0;
    while (mtp[i] != 0 && F->HardwareIdListTemplate[i] == mtp[i]) i++;
    if (mtp[i] == 0) F->Mtp = 1;
  }
  return STATUS_SUCCESS;
}

// The record that stands for the interface of a mode record when it has one child.
static VOID ZOLVCDCBUS_ApplyChildPerModeValue(PZOLVCDCBUS_MODE_RECORD Mode, PZOLVCDCBUS_FUNCTION F, ULONG Value) {
  // Values other than 0 and 1 change nothing. With 1, a record that was not built with a child per
  // mode gives up its owner and its current link and mode, and the function is enabled.
  if (Value == 1) {
    Mode->ChildPerMode = Mode->OwnValueIsOne = 1;
    if (!Mode->ChildPerModeAtBuild) {
      Mode->Owner = NULL;
      Mode->CurrentLink = Mode->CurrentMode = ZOLVCDCBUS_MODE_NONE;
      F->Disabled = 0;
    }
  } else if (Value == 0) {
    Mode->ChildPerMode = Mode->OwnValueIsOne = 0;
    // Switching back to one child leaves a single function standing for the interface: the base
    // record takes over the selected link and mode if the mode record is valid. The others are
    // disabled, so the interface is not shown several times.
    if (Mode->ChildPerModeAtBuild) {
      if (F->BaseRecord && Mode->Valid) {
        Mode->Owner = F;
        Mode->CurrentLink = Mode->SelectedLink;
        Mode->CurrentMode = Mode->SelectedMode;
        F->Disabled = 0;
      } else {
        F->Disabled = 1;
      }
    }
  }
}

static NTSTATUS ZOLVCDCBUS_ReadFunctionFlags(PDEVICE_OBJECT Pdo, ULONG Scenario, PZOLVCDCBUS_FUNCTION F) {
  ULONG disable = 0, hidden = 0, perMode = 0;
  NTSTATUS read = STATUS_SUCCESS;
  NTSTATUS status =
      ZOLVCDCBUS_ReadInterfaceNumber(Pdo, L"Scenarios\\scenario_%u\\ifc_%02x\\DisableIfc", Scenario, F, 0, &disable, &read);
  if (!NT_SUCCESS(status)) return status;
  // Only the value 1 disables the function. Any other nonzero value leaves it as it is but still
  // keeps EnableChildPerTAMode from being read below.
  BOOLEAN disableNonzero = NT_SUCCESS(read) && disable != 0;
  if (NT_SUCCESS(read) && disable == 1) F->Disabled = 1;
  // A placeholder interface is disabled unless DisableIfc is present. A value that exists but
  // cannot be read does not count as absent.
  if (read == STATUS_OBJECT_NAME_NOT_FOUND && F->Interface != NULL && F->Interface->Placeholder) F->Disabled = 1;

  status = ZOLVCDCBUS_ReadInterfaceNumber(Pdo, L"Scenarios\\scenario_%u\\ifc_%02x\\NoDisplayInUI", Scenario, F, 0,
                                          &hidden, &read);
  if (!NT_SUCCESS(status)) return status;
  if (NT_SUCCESS(read) && hidden != 0) F->NoDisplayInUI = 1;
  // Absence is normal, but any other read error is returned and ends the scenario pass.
  if (!NT_SUCCESS(read) && read != STATUS_OBJECT_NAME_NOT_FOUND) return read;

  PZOLVCDCBUS_MODE_RECORD mode = ZOLVCDCBUS_ModeRecordOf(F);
  // Applying the per-mode value can clear Disabled, so it is skipped when DisableIfc is nonzero.
  // Otherwise it would undo the setting made above.
  if (mode != NULL && !disableNonzero) {
    status = ZOLVCDCBUS_ReadInterfaceNumber(Pdo, L"Scenarios\\scenario_%u\\ifc_%02x\\EnableChildPerTAMode", Scenario, F,
                                            0, &perMode, &read);
    if (!NT_SUCCESS(status)) return status;
    if (NT_SUCCESS(read)) ZOLVCDCBUS_ApplyChildPerModeValue(mode, F, perMode);
  }
  return STATUS_SUCCESS;
}

// "AdditionalIfcs\0000", "0001", ... until the first that cannot be read.
static NTSTATUS ZOLVCDCBUS_ReadAdditionalIfcs(PDEVICE_OBJECT Pdo, ULONG Scenario, PZOLVCDCBUS_FUNCTION F) {
  // The numbering must have no gaps: with "0000" and "0002" present, only the first is used.
  for (ULONG k = 0;; k++) {
    ULONG number = 0;
    NTSTATUS read = STATUS_SUCCESS;
    NTSTATUS status = ZOLVCDCBUS_ReadInterfaceNumber(Pdo, L"Scenarios\\Scenario_%u\\ifc_%02x\\AdditionalIfcs\\%04u",
                                                     Scenario, F, k, &number, &read);
    if (!NT_SUCCESS(status)) return status;
    if (!NT_SUCCESS(read)) return STATUS_SUCCESS;
    // USB interface numbers are one byte. A larger value is passed over, and the loop goes on with
    // the next entry.
    if (number < 256 && F->Root != NULL) ZOLVCDCBUS_MergeFunction(F, ZOLVCDCBUS_FindSibling(F->Root->Absorbed, number));
  }
}

// Takes the status of the step before and hands it on, so calls can be chained and the first
// failure survives. A template that is already present is kept.
static NTSTATUS ZOLVCDCBUS_SetDefaultTemplate(NTSTATUS Before, PWSTR *Template, PCWSTR Text, ULONG Bytes) {
  if (!NT_SUCCESS(Before) || *Template != NULL) return Before;
  // The slot gets a pool copy and not the constant itself, because ReadTemplate later releases
  // whatever is there with ExFreePool.
  PWSTR copy = (PWSTR)ZOLVCDCBUS_AllocateZeroed(Bytes);
  if (copy == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(copy, Text, Bytes);
  *Template = copy;
  return STATUS_SUCCESS;
}

// Bytes comes from sizeof of the same array that is chosen as Text, so both choices must change
// together. After a failure, the slots already filled stay filled.
static NTSTATUS ZOLVCDCBUS_SetDefaultTemplates(NTSTATUS Status, PZOLVCDCBUS_FUNCTION F, BOOLEAN Mode) {
  Status = ZOLVCDCBUS_SetDefaultTemplate(Status, &F->HardwareIdTemplate,
                                         Mode ? ZOLVCDCBUS_ModeHardwareId : ZOLVCDCBUS_PlainHardwareId,
                                         Mode ? sizeof(ZOLVCDCBUS_ModeHardwareId) : sizeof(ZOLVCDCBUS_PlainHardwareId));
  Status = ZOLVCDCBUS_SetDefaultTemplate(
      Status, &F->HardwareIdListTemplate, Mode ? ZOLVCDCBUS_ModeHardwareIdList : ZOLVCDCBUS_PlainHardwareIdList,
      Mode ? sizeof(ZOLVCDCBUS_ModeHardwareIdList) : sizeof(ZOLVCDCBUS_PlainHardwareIdList));
  return ZOLVCDCBUS_SetDefaultTemplate(
      Status, &F->CompatibleIdListTemplate, Mode ? ZOLVCDCBUS_ModeCompatibleIdList : ZOLVCDCBUS_PlainCompatibleIdList,
      Mode ? sizeof(ZOLVCDCBUS_ModeCompatibleIdList) : sizeof(ZOLVCDCBUS_PlainCompatibleIdList));
}

static NTSTATUS ZOLVCDCBUS_ApplyModeFunctionDefaults(PDEVICE_OBJECT Pdo, ULONG Scenario, PZOLVCDCBUS_FUNCTION F) {
  NTSTATUS status = ZOLVCDCBUS_ReadAdditionalIfcs(Pdo, Scenario, F);
  PZOLVCDCBUS_MODE_RECORD mode = ZOLVCDCBUS_ModeRecordOf(F);
  // The flags must have been read before this test, since they set both fields. A function with a
  // child per mode takes no single link and mode from the registry.
  if (NT_SUCCESS(status) && !(mode != NULL && (mode->ChildPerMode || mode->OwnValueIsOne))) {
    ULONG value = 0;
    NTSTATUS read = STATUS_SUCCESS;
    status = ZOLVCDCBUS_ReadInterfaceNumber(Pdo, L"Scenarios\\Scenario_%u\\ifc_%02x\\link", Scenario, F, 0, &value, &read);
    if (NT_SUCCESS(status) && NT_SUCCESS(read)) F->Link = value;
    if (NT_SUCCESS(status))
      status = ZOLVCDCBUS_ReadInterfaceNumber(Pdo, L"Scenarios\\Scenario_%u\\ifc_%02x\\mode", Scenario, F, 0, &value, &read);
    if (NT_SUCCESS(status) && NT_SUCCESS(read)) F->Mode = value;
    // An absent value leaves the field as it was, so this also disables a function whose earlier
    // link or mode does not fit in one byte.
    if (F->Link > 255 || F->Mode > 255) F->Disabled = 1;
  }
  return ZOLVCDCBUS_SetDefaultTemplates(status, F, TRUE);
}

static NTSTATUS ZOLVCDCBUS_ApplyScenarioToFunction(PDEVICE_OBJECT Pdo, ULONG Scenario, PZOLVCDCBUS_FUNCTION F,
                                                   PZOLVCDCBUS_BUS_CONTEXT Context) {
  // The registry's templates come before the defaults, which fill only empty slots. In the other
  // order ReadTemplate would free the defaults again.
  NTSTATUS status = ZOLVCDCBUS_ReadFunctionIdTemplates(Pdo, Scenario, F);
  if (NT_SUCCESS(status)) status = ZOLVCDCBUS_ReadFunctionFlags(Pdo, Scenario, F);
  if (!NT_SUCCESS(status)) return status;
  PUSB_INTERFACE_DESCRIPTOR d = ZOLVCDCBUS_InterfaceDescriptorOf(F);
  // Class 2 is the USB communications class. Its subclass 0x88 functions are the ones that get
  // link and mode values and the mode templates.
  if (F->Kind == ZOLVCDCBUS_KIND_COMMUNICATIONS && d != NULL && d->bInterfaceClass == 2 &&
      d->bInterfaceSubClass == 0x88)
    return ZOLVCDCBUS_ApplyModeFunctionDefaults(Pdo, Scenario, F);
  if (F->Kind == ZOLVCDCBUS_KIND_COMMUNICATIONS) {
    F->Link = F->Mode = 0;
    // Subclass 8 is the wireless handset control model. Such an interface without endpoints is
    // shown only when the context enables it.
    if (d != NULL && d->bInterfaceClass == 2 && d->bInterfaceSubClass == 8 && d->bNumEndpoints == 0 &&
        Context->EnableWHCM == 0)
      F->Disabled = 1;
    ZOLVCDCBUS_SetDefaultTemplates(ZOLVCDCBUS_ReadAdditionalIfcs(Pdo, Scenario, F), F, FALSE);
    return STATUS_SUCCESS;
  }
  return ZOLVCDCBUS_SetDefaultTemplates(ZOLVCDCBUS_ReadAdditionalIfcs(Pdo, Scenario, F), F, FALSE);
}

// Visits the records still at the top level in list order; the ring of every record keeps that
// order while AdditionalIfcs moves records into others.
NTSTATUS ZOLVCDCBUS_ApplyScenarioToFunctions(PDEVICE_OBJECT Fdo, PZOLVCDCBUS_FUNCTION First,
                                             PZOLVCDCBUS_BUS_CONTEXT Context) {
  PDEVICE_OBJECT pdo = Context->Extension->PhysicalDeviceObject;
  PZOLVCDCBUS_FUNCTION head = Context->Functions;
  ULONG scenario = 0;
  if (!NT_SUCCESS(ZOLVCDCBUS_ReadScenarioNumber(pdo, &scenario))) scenario = 0;
  if (head == NULL || First == NULL) return STATUS_SUCCESS;
  // The list is a ring and head is its anchor, so the walk starts after head, ends on reaching it
  // again and never applies the scenario to head itself.
  for (PZOLVCDCBUS_FUNCTION f = head->AllNext; f != head; f = f->AllNext) {
    // Root is tested at the moment of the visit, so a merge made for an earlier record is taken
    // into account.
    if (f->Root != head) continue;
    NTSTATUS status = ZOLVCDCBUS_ApplyScenarioToFunction(pdo, scenario, f, Context);
    // The first failure ends the pass, and records already visited keep their changes.
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ZOLVCDCBUS_ReadFunctionDescription(PDEVICE_OBJECT Fdo, PZOLVCDCBUS_FUNCTION Function, PWSTR *Out,
                                            ULONG LocaleId) {
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(Fdo);
  *Out = NULL;
  if (ctx == NULL) return STATUS_INVALID_PARAMETER;
  ULONG scenario = 0;
  if (!NT_SUCCESS(ZOLVCDCBUS_ReadScenarioNumber(ctx->Extension->PhysicalDeviceObject, &scenario))) scenario = 0;
  UNICODE_STRING path;
  // Tries the text of the requested language first: locale 0x0409 reads "lang_0409". The caller
  // frees *Out.
  NTSTATUS status = ZOLVCDCBUS_FormatPath(&path, L"Scenarios\\Scenario_%u\\ifc_%02x\\Description\\lang_%04x", scenario,
                                          Function, LocaleId);
  if (!NT_SUCCESS(status)) return status;
  status = ZOLVCDCBUS_QueryDriverKeyString(ctx->Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, path.Buffer, Out);
  // FormatPath resets the string without freeing it, so the first path must be released before the
  // second is built.
  ZOLVUSB_FreeCountedString(&path);
  // Any failure of the language value, not just its absence, leads to the "default" value, whose
  // status is then the result.
  if (NT_SUCCESS(status)) return status;
  status = ZOLVCDCBUS_FormatPath(&path, L"Scenarios\\Scenario_%u\\ifc_%02x\\Description\\default", scenario, Function, 0);
  if (!NT_SUCCESS(status)) return status;
  status = ZOLVCDCBUS_QueryDriverKeyString(ctx->Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, path.Buffer, Out);
  ZOLVUSB_FreeCountedString(&path);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Template language

static BOOLEAN ZOLVCDCBUS_IsTokenChar(WCHAR C) {
  // Only ASCII letters and digits belong to a name, so "&", "_" and "$" all end one.
  return (C >= L'0' && C <= L'9') || (C >= L'A' && C <= L'Z') || (C >= L'a' && C <= L'z');
}

// Names match by exact length and case, and the first matching row wins. The result points into
// the table, which must outlive its use.
static PCUNICODE_STRING ZOLVCDCBUS_FindToken(PZOLVCDCBUS_TOKEN_TABLE Table, PCWSTR Name, ULONG Length) {
  if (Length == 0) return NULL;
  for (ULONG r = 0; r < Table->Count; r++) {
    PCUNICODE_STRING n = &Table->Rows[r].Name;
    if (n->Length != Length * sizeof(WCHAR)) continue;
    ULONG i = 0;
    while (i < Length && n->Buffer[i] == Name[i]) i++;
    if (i == Length) return &Table->Rows[r].Value;
  }
  return NULL;
}

static BOOLEAN ZOLVCDCBUS_Emit(ZOLVCDCBUS_SINK SinkRoutine, PVOID Sink, PCWSTR Chars, ULONG Count) {
  // The sink must report exactly the number of characters it was given; anything else stops the
  // expansion. An empty piece succeeds without calling the sink.
  return Count == 0 || SinkRoutine(Sink, Chars, Count) == (LONG)Count;
}

// Copies literal text and replaces tokens: with IFC as "02", "Mi_$IFC$," becomes "Mi_02" and a
// NUL. What was emitted before a failure stays in the sink, so the caller must discard it.
NTSTATUS ZOLVCDCBUS_ExpandTemplateTokens(ZOLVCDCBUS_SINK SinkRoutine, PVOID Sink, PZOLVCDCBUS_TOKEN_TABLE Table,
                                         PCWSTR Template) {
  static const WCHAR nul = 0, dollar = L'$';
  ULONG i = 0;
  while (Template[i] != 0) {
    ULONG run = i;
    while (Template[run] != 0 && Template[run] != L'$') run++;
    if (!ZOLVCDCBUS_Emit(SinkRoutine, Sink, Template + i, run - i)) return STATUS_UNSUCCESSFUL;
    i = run;
    if (Template[i] == 0) break;
    // Template[i] is a "$", so the next character exists and is at worst the NUL. A "$" at the
    // very end then gives an empty name, which no token matches.
    WCHAR next = Template[i + 1];
    PCWSTR name;
    ULONG length = 0;
    if (next == L'$' || next == L',') {
      // "$$" stands for a dollar sign and "$," for a NUL. The output can thus hold NULs inside,
      // and its length must come from the sink's count.
      if (!ZOLVCDCBUS_Emit(SinkRoutine, Sink, next == L'$' ? &dollar : &nul, 1)) return STATUS_UNSUCCESSFUL;
      i += 2;
      continue;
    }
    // Braces let letters or digits follow a token directly, as in "${IFC}a". The step covers "$",
    // "{", the name and "}", which is 6 characters for "${IFC}".
    if (next == L'{') {
      name = Template + i + 2;
      while (ZOLVCDCBUS_IsTokenChar(name[length])) length++;
      if (name[length] != L'}') return STATUS_UNSUCCESSFUL;
      i += 3 + length;
    } else {
      name = Template + i + 1;
      while (ZOLVCDCBUS_IsTokenChar(name[length])) length++;
      // Stops on the character that ended the name, so in "$IFC$," the next round begins at the
      // second "$".
      i += 1 + length;
    }
    PCUNICODE_STRING value = ZOLVCDCBUS_FindToken(Table, name, length);
    // An unknown token is an error and is not replaced by empty text. A known token with an empty
    // value is accepted.
    if (value == NULL) return STATUS_UNSUCCESSFUL;
    if (!ZOLVCDCBUS_Emit(SinkRoutine, Sink, value->Buffer, value->Length / sizeof(WCHAR))) return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// The expansion into a growable counted string (at most 32766 characters with the NUL after
// them); on failure nothing is left in Out.
NTSTATUS ZOLVCDCBUS_ExpandIdTemplate(PUNICODE_STRING Out, PZOLVCDCBUS_TOKEN_TABLE Table, PCWSTR Template) {
  ZOLVUSB_STRING_SINK sink = {Out, STATUS_SUCCESS, TRUE};
  NTSTATUS status = ZOLVCDCBUS_ExpandTemplateTokens(ZOLVUSB_FormatSinkUnicodeString, &sink, Table, Template);
  if (NT_SUCCESS(status) && !NT_SUCCESS(sink.Status)) status = sink.Status;
  if (!NT_SUCCESS(status)) {
    // The expander reports every refusal by the sink as STATUS_UNSUCCESSFUL. The sink's own status
    // says why, so it takes precedence.
    if (!NT_SUCCESS(sink.Status)) status = sink.Status;
    ZOLVUSB_FreeCountedString(Out);
    return status;
  }
  // The NUL lies after Length and is not counted in it. An expansion that emits nothing never
  // calls the sink, so Buffer can still be NULL here.
  if (Out->Buffer != NULL) Out->Buffer[Out->Length / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}
