// Each function's device, hardware and compatible identifiers built from its templates, the
// answers to a child's ID queries, the CRC-16 hash of the device's descriptors that can go into
// a child's instance ID, and the parent instance ID asked of the bus PDO.
#include "ze88bus/ze88bus.h"

#define ZOLVCDCBUS_IRP_TAG ZOLVUSB_MAKE_TAG('I', 'r', 'p', ' ')

// ---------------------------------------------------------------------------------------------
// Token table

static const PCWSTR ZOLVCDCBUS_TokenNames[ZOLVCDCBUS_TOKEN_ROWS] = {L"VID",      L"PID",  L"REV", L"OS",   L"IFC",
                                                                    L"CLASS",    L"SUBCLASS", L"PROT", L"LINK", L"MODE"};

// Frees the value of each storage row, whatever Count says, so a table must have been zeroed
// before a build could fail halfway. The names are not freed, since they point at the static
// literals of the token table.
VOID ZOLVCDCBUS_FreeTokenTable(PZOLVCDCBUS_TOKEN_TABLE Table) {
  for (ULONG r = 0; r < ZOLVCDCBUS_TOKEN_ROWS; r++) ZOLVUSB_FreeCountedString(&Table->Storage[r].Value);
  Table->Count = 0;
}

// Fills the rows in the order of the name table, so names, values and row numbers must change
// together. On failure the rows are already freed here, and the caller frees the table only after
// success.
NTSTATUS ZOLVCDCBUS_BuildTokenTable(PZOLVCDCBUS_TOKEN_TABLE Table, PZOLVUSB_DEVICE_EXTENSION Extension,
                                    PZOLVCDCBUS_FUNCTION Function) {
  RtlZeroMemory(Table, sizeof(*Table));
  // Rows points into the table itself, so a copy of the structure would still refer to the
  // original's storage.
  Table->Rows = Table->Storage;
  PUSB_DEVICE_DESCRIPTOR dd = Extension->ConfigurationTree != NULL ? Extension->ConfigurationTree->DeviceDescriptor
                                                                   : Extension->DeviceDescriptor;
  if (dd == NULL) return STATUS_UNSUCCESSFUL;
  // The LINK and MODE rows exist only for a communications function with both values below the
  // no-mode mark. Otherwise the table ends after PROT with 8 rows.
  BOOLEAN modes = Function->Kind == ZOLVCDCBUS_KIND_COMMUNICATIONS && Function->Link < ZOLVCDCBUS_NO_MODE &&
                  Function->Mode < ZOLVCDCBUS_NO_MODE;
  ULONG rows = modes ? 10 : 8;
  ZOLVUSB_SYSTEM_VERSION_CODE code = ZOLVCDCBUS_VersionCode(Extension);
  // Indexed by row. The 0 in the fourth place only holds the position of OS, whose value is text
  // and is chosen in the loop.
  const ULONG values[ZOLVCDCBUS_TOKEN_ROWS] = {dd->idVendor,
                                               dd->idProduct,
                                               dd->bcdDevice,
                                               0,
                                               ZOLVCDCBUS_InterfaceNumberOf(Function),
                                               Function->InterfaceClass,
                                               Function->InterfaceSubClass,
                                               Function->InterfaceProtocol,
                                               Function->Link,
                                               Function->Mode};
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG r = 0; r < rows && NT_SUCCESS(status); r++) {
    RtlInitUnicodeString(&Table->Storage[r].Name, ZOLVCDCBUS_TokenNames[r]);
    PUNICODE_STRING v = &Table->Storage[r].Value;
    if (r == 3) {
      status = ZOLVUSB_DuplicateCountedString(v, code == 1 ? L"95" : ZOLVUSB_VersionIn(code, ZOLVUSB_VERSION_NT_FAMILY) ? L"NT" : L"9x");
    } else {
      // The first three rows are 16-bit values in four digits, the others take two, in lower-case
      // hex with leading zeros: a product of 0x1A gives "001a", an interface number of 2 gives
      // "02".
      status = ZOLVUSB_FormatCountedString(v, TRUE, r < 3 ? L"%04x" : L"%02x", values[r]);
    }
    Table->Count = r + 1;
  }
  if (!NT_SUCCESS(status)) ZOLVCDCBUS_FreeTokenTable(Table);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Identifiers

// Appends NUL characters until the string ends in two of them: whatever a registry template
// gave, what reaches Plug and Play is a terminated multi-string.
static NTSTATUS ZOLVCDCBUS_TerminateMultiString(PUNICODE_STRING S) {
  // The terminators must count in Length, because the ID copy takes exactly Length bytes. "A" with
  // one counted NUL has n = 2 but ends in 'A', NUL, so one more is added; an empty string gets
  // two.
  static const WCHAR nul = 0;
  ZOLVUSB_STRING_SINK sink = {S, STATUS_SUCCESS, TRUE};
  for (;;) {
    ULONG n = S->Length / sizeof(WCHAR);
    if (n >= 2 && S->Buffer[n - 1] == 0 && S->Buffer[n - 2] == 0) return STATUS_SUCCESS;
    // A short write ends the loop even when the sink recorded no error; otherwise it could spin
    // without the string growing.
    if (ZOLVUSB_FormatSinkUnicodeString(&sink, &nul, 1) != 1)
      return NT_SUCCESS(sink.Status) ? STATUS_UNSUCCESSFUL : sink.Status;
  }
}

static BOOLEAN ZOLVCDCBUS_EmptyTemplate(PCWSTR Template) { return Template == NULL || Template[0] == 0; }

// Rebuilds the three identifiers from the function's current templates. The old ones go first,
// even if the token table failed, so no identifier from earlier values outlives a failed rebuild.
NTSTATUS ZOLVCDCBUS_BuildFunctionIds(PDEVICE_OBJECT Fdo, PZOLVCDCBUS_FUNCTION Function) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(Fdo);
  ZOLVCDCBUS_TOKEN_TABLE table;
  NTSTATUS status = ZOLVCDCBUS_BuildTokenTable(&table, ext, Function);
  ZOLVUSB_FreeCountedString(&Function->DeviceId);
  ZOLVUSB_FreeCountedString(&Function->HardwareIds);
  ZOLVUSB_FreeCountedString(&Function->CompatibleIds);
  if (!NT_SUCCESS(status)) return status;
  if (ZOLVCDCBUS_EmptyTemplate(Function->HardwareIdTemplate) || ZOLVCDCBUS_EmptyTemplate(Function->HardwareIdListTemplate) ||
      ZOLVCDCBUS_EmptyTemplate(Function->CompatibleIdListTemplate)) {
    // One missing template disables the whole function, yet the call still returns success, so
    // callers have to look at Disabled. Nothing here sets it back to 0.
    Function->Disabled = 1;
    ZOLVCDCBUS_FreeTokenTable(&table);
    return status;
  }
  status = ZOLVCDCBUS_ExpandIdTemplate(&Function->DeviceId, &table, Function->HardwareIdTemplate);
  if (NT_SUCCESS(status)) {
    // The NUL the expansion wrote after the characters counts as well.
    Function->DeviceId.Length = (USHORT)(Function->DeviceId.Length + sizeof(WCHAR));
    status = ZOLVCDCBUS_ExpandIdTemplate(&Function->HardwareIds, &table, Function->HardwareIdListTemplate);
  }
  if (NT_SUCCESS(status)) status = ZOLVCDCBUS_TerminateMultiString(&Function->HardwareIds);
  if (NT_SUCCESS(status)) status = ZOLVCDCBUS_ExpandIdTemplate(&Function->CompatibleIds, &table, Function->CompatibleIdListTemplate);
  if (NT_SUCCESS(status)) status = ZOLVCDCBUS_TerminateMultiString(&Function->CompatibleIds);
  ZOLVCDCBUS_FreeTokenTable(&table);
  return status;
}

// A new buffer of exactly the string's length in IoStatus.Information, replacing an earlier one.
NTSTATUS ZOLVCDCBUS_CopyIdString(PIRP Irp, PCUNICODE_STRING String) {
  // Refused before the IRP is touched, so an identifier that was not built gives an error rather
  // than an empty answer.
  if (String->Length == 0 || String->Buffer == NULL) return STATUS_INVALID_PARAMETER;
  PWSTR copy = (PWSTR)ZOLVCDCBUS_AllocateZeroed(String->Length);
  if (copy == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(copy, String->Buffer, String->Length);
  // The earlier answer is freed only once the new copy exists; a failed allocation leaves the IRP
  // as it was.
  if (Irp->IoStatus.Information != 0) ExFreePool((PVOID)Irp->IoStatus.Information);
  Irp->IoStatus.Information = (ULONG_PTR)copy;
  return STATUS_SUCCESS;
}

// Context must not be null. For parent ID "SN01" and interface 2 the result is "SN01_02", or with
// a hash of 0x1A2B "SN01&Hash_1a2b&Ifc_02". On success the caller owns the buffer.
NTSTATUS ZOLVCDCBUS_FormatInstanceId(PZOLVCDCBUS_BUS_CONTEXT Context, PZOLVCDCBUS_FUNCTION Function, PWSTR *Out) {
  UNICODE_STRING id = {0, 0, NULL};
  NTSTATUS status;
  ULONG ifc = ZOLVCDCBUS_InterfaceNumberOf(Function);
  if (ZOLVCDCBUS_ShouldHashInstanceId(Context, Context->ParentInstanceId)) {
    status = ZOLVUSB_FormatCountedString(&id, TRUE, L"%ls&Hash_%04x&Ifc_%02x", Context->ParentInstanceId,
                                         (ULONG)ZOLVCDCBUS_DescriptorHash(Context->Extension, Function), ifc);
  } else {
    status = ZOLVUSB_FormatCountedString(&id, TRUE, L"%ls_%02x", Context->ParentInstanceId, ifc);
  }
  if (!NT_SUCCESS(status)) ZOLVUSB_FreeCountedString(&id);
  *Out = id.Buffer;
  return status;
}

// Without a reachable bus context an instance ID query fails: Plug and Play takes success
// without a string as an error of the bus.
NTSTATUS ZOLVCDCBUS_ChildQueryId(PZOLVCDCBUS_BUS_CONTEXT Context, PZOLVCDCBUS_FUNCTION Function, PIRP Irp,
                                 BUS_QUERY_ID_TYPE IdType) {
  // Without a function the IRP's status goes back unchanged, as for an ID type not handled below.
  if (Function == NULL) return Irp->IoStatus.Status;
  switch (IdType) {
    case BusQueryDeviceID:
      return ZOLVCDCBUS_CopyIdString(Irp, &Function->DeviceId);
    case BusQueryHardwareIDs:
      return ZOLVCDCBUS_CopyIdString(Irp, &Function->HardwareIds);
    case BusQueryCompatibleIDs:
      return ZOLVCDCBUS_CopyIdString(Irp, &Function->CompatibleIds);
    // Unlike the other three, this ID is formatted afresh for each query, and the buffer goes to
    // the IRP without a further copy.
    case BusQueryInstanceID: {
      if (Context == NULL) return STATUS_NO_SUCH_DEVICE;
      PWSTR id = NULL;
      NTSTATUS status = ZOLVCDCBUS_FormatInstanceId(Context, Function, &id);
      if (Irp->IoStatus.Information != 0) ExFreePool((PVOID)Irp->IoStatus.Information);
      Irp->IoStatus.Information = (ULONG_PTR)id;
      return status;
    }
    default:
      return Irp->IoStatus.Status;
  }
}

static WCHAR ZOLVCDCBUS_Upper(WCHAR C) { return (C >= L'a' && C <= L'z') ? (WCHAR)(C - L'a' + L'A') : C; }

// Folds only the letters a to z. Two null pointers count as equal, one null does not match any
// string, and strings of unequal length differ at the shorter one's NUL.
BOOLEAN ZOLVCDCBUS_IsEqualStringNoCase(PCWSTR A, PCWSTR B) {
  if (A == B) return TRUE;
  if (A == NULL || B == NULL) return FALSE;
  for (ULONG i = 0;; i++) {
    if (ZOLVCDCBUS_Upper(A[i]) != ZOLVCDCBUS_Upper(B[i])) return FALSE;
    if (A[i] == 0) return TRUE;
  }
}

// Policy 1 hashes whatever the parent ID is, policy 2 decides by the ID's last part, and other
// values do not hash. Under policy 2 a null ID is hashed, but one with an empty last part is not.
BOOLEAN ZOLVCDCBUS_ShouldHashInstanceId(PZOLVCDCBUS_BUS_CONTEXT Context, PCWSTR ParentInstanceId) {
  if (Context == NULL) return FALSE;
  if (Context->IdDescriptorHashPolicy == 1) return TRUE;
  if (Context->IdDescriptorHashPolicy != 2) return FALSE;
  if (ParentInstanceId == NULL) return TRUE;
  // The part after the last backslash, or the whole string without one: "A\B\DUMMY" leaves
  // "DUMMY".
  PCWSTR last = ParentInstanceId;
  for (PCWSTR p = ParentInstanceId; *p != 0; p++)
    if (*p == L'\\') last = p + 1;
  if (*last == 0) return FALSE;
  if (ZOLVCDCBUS_IsEqualStringNoCase(last, L"SERIAL NUMBER") || ZOLVCDCBUS_IsEqualStringNoCase(last, L"DUMMY"))
    return TRUE;
  // The prefix must stay in upper case, since only the ID's characters are folded. "inst_7"
  // matches; "INS" fails on its NUL at index 3, so the loop does not read past the end.
  static const WCHAR prefix[] = L"INST_";
  for (ULONG i = 0; prefix[i] != 0; i++)
    if (ZOLVCDCBUS_Upper(last[i]) != prefix[i]) return FALSE;
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Hash

// The reflected tables of polynomial 0xA001, one entry of the high-nibble table excepted
// (0x4600 at 15): instance IDs stored by earlier installations depend on it.
static const USHORT ZOLVCDCBUS_CrcHigh[16] = {0x0000, 0xCC01, 0xD801, 0x1400, 0xF001, 0x3C00, 0x2800, 0xE401,
                                              0xA001, 0x6C00, 0x7800, 0xB401, 0x5000, 0x9C01, 0x8801, 0x4600};
static const USHORT ZOLVCDCBUS_CrcLow[16] = {0x0000, 0xC0C1, 0xC181, 0x0140, 0xC301, 0x03C0, 0x0280, 0xC241,
                                             0xC601, 0x06C0, 0x0780, 0xC741, 0x0500, 0xC5C1, 0xC481, 0x0440};

// Passing the previous result as Crc continues a hash over several buffers; a null buffer leaves
// it unchanged.
USHORT ZOLVCDCBUS_UpdateCrc16(const UCHAR *Bytes, ULONG Count, USHORT Crc) {
  if (Bytes == NULL) return Crc;
  for (ULONG i = 0; i < Count; i++) {
    UCHAR x = (UCHAR)(Crc ^ Bytes[i]);
    // Each nibble of x picks one entry. From Crc 0, byte 0x12 gives 0xCC01 ^ 0xC181 = 0x0D80.
    // Where x is 0xF0 or more the excepted entry is used, so a standard CRC-16 routine cannot
    // replace this one.
    Crc = (USHORT)(ZOLVCDCBUS_CrcHigh[(x >> 4) & 0xF] ^ ZOLVCDCBUS_CrcLow[x & 0xF] ^ (Crc >> 8));
  }
  return Crc;
}

// Runs over the device descriptor, then the configuration descriptor of the function's interface,
// starting from 0. The order and the start value shape the instance IDs: changing either makes
// Plug and Play see known children as new devices.
USHORT ZOLVCDCBUS_DescriptorHash(PZOLVUSB_DEVICE_EXTENSION Extension, PZOLVCDCBUS_FUNCTION Function) {
  PUSB_DEVICE_DESCRIPTOR dd = Extension->ConfigurationTree != NULL ? Extension->ConfigurationTree->DeviceDescriptor
                                                                   : Extension->DeviceDescriptor;
  USHORT crc = 0;
  if (dd != NULL) crc = ZOLVCDCBUS_UpdateCrc16((const UCHAR *)dd, dd->bLength, crc);
  PUSB_CONFIGURATION_DESCRIPTOR cd =
      Function != NULL && Function->Interface != NULL ? Function->Interface->Configuration->Descriptor : NULL;
  // The length comes from the descriptor itself, so the buffer must hold the whole configuration
  // with its interface and endpoint descriptors, not just the header.
  if (cd != NULL) crc = ZOLVCDCBUS_UpdateCrc16((const UCHAR *)cd, cd->wTotalLength, crc);
  return crc;
}

// ---------------------------------------------------------------------------------------------
// Parent instance ID

static NTSTATUS ZOLVCDCBUS_SignalEvent(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
  // Stops the I/O manager from completing the IRP further; the querying routine still reads its
  // status and frees it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A query of its own, sent straight to the bus PDO. PASSIVE_LEVEL.
NTSTATUS ZOLVCDCBUS_QueryDeviceInstanceId(PDEVICE_OBJECT DeviceObject, PWSTR *Out) {
  *Out = NULL;
  USHORT size = IoSizeOfIrp(DeviceObject->StackSize);
  PIRP irp = (PIRP)ExAllocatePoolWithTag(NonPagedPool, size, ZOLVCDCBUS_IRP_TAG);
  if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(irp, size);
  IoInitializeIrp(irp, size, DeviceObject->StackSize);
  // A PnP IRP starts with this status, so if no driver answers, the query fails and Out stays
  // null.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_ID;
  next->Parameters.QueryId.IdType = BusQueryInstanceID;
  // Called on success, error and cancellation alike, otherwise the wait below might not end.
  IoSetCompletionRoutine(irp, ZOLVCDCBUS_SignalEvent, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(DeviceObject, irp);
  // Any other return value means the completion routine has already run. The KernelMode wait keeps
  // the stack, and the event on it, resident.
  if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
  // Read from the IRP, since the call may have returned only STATUS_PENDING.
  status = irp->IoStatus.Status;
  // The string now belongs to the caller; freeing the IRP does not free it.
  if (NT_SUCCESS(status)) *Out = (PWSTR)irp->IoStatus.Information;
  ExFreePool(irp);
  return status;
}
