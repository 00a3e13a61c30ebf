// The port's state record: made by the device-added hook from the 39 registry parameters, with
// the receive ring, the port's own request packets and the default line settings; the COM name
// (DOS link, SERIALCOMM entry, Ports string, COM-port interface); and the freeing of all of it
// by the device-deleted hook. Everything here runs at PASSIVE_LEVEL.
#include "serial/zolvmodem.h"

// Turns a new device object into a serial port and later undoes it. ZOLVMODEM_CreateSerialState
// hangs a zeroed state on the device extension, reads the parameters, sizes the ring from them and
// then registers the port's names. A failure part-way simply returns, because
// ZOLVMODEM_FreeSerialState accepts a half-built state in which the pointers not yet reached are
// still null. Line settings are laid down in layers: built-in defaults, then the
// InitialLineControl text, then the parameters, with a later layer overriding an earlier one. The
// link names live in the extension, so the routines that register and remove them work on both
// records.
#define ZOLVMODEM_IRP_TAG ZOLVUSB_MAKE_TAG('I', 'r', 'p', ' ')

// The largest ring a registry value may ask for, and the largest after the stream multiplier:
// beyond them the value is taken as this bound (an administrator's typo must not wrap the
// arithmetic into a tiny ring).
#define ZOLVMODEM_MAX_RING_SIZE (64u * 1024u * 1024u)

extern "C" {

// The interface class under which ZOLVMODEM_RegisterComPort registers the port; programs that
// enumerate ports by interface class find it through this value.
const GUID GUID_ZE88_COMPORT_CLASS = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// Row order is a contract: the values read are fetched by ZOLVMODEM_P_ index, not by name. Insert
// or move a row only together with its constant, or a setting will be read under its neighbour's
// name.
const ZOLVUSB_PARAMETER_DEFINITION ZOLVMODEM_SerialParameterTable[ZOLVMODEM_P_COUNT] = {
    {L"EnableCR1146", 0, NULL},
    {L"DisableCR1147", 0, NULL},
    {L"EnableCR1147", 0, NULL},
    {L"DisableCR1010", 0, NULL},
    {L"EnableSetClearFeatureIdle", 0, NULL},
    {L"EnableAtCmdFilter", 0, NULL},
    {L"AtCmdTimeOutInMs", 5000, NULL},
    {L"RingBufferHigh", 4096, NULL},
    {L"Isoch_Method", 0, NULL},
    {L"KlsiProtocol", 0, NULL},
    {L"StrictSetHandflow", 0, NULL},
    {L"SuppressSetFlowControl", 0, NULL},
    {L"SuppressDevicePurge", 0, NULL},
    {L"RateLimitPurgeMS", 0, NULL},
    {L"SendRequestForCommStatus", 0, NULL},
    {L"ReceiveQueueSize", 0, NULL},
    {L"InitialBaudRate", 1200, NULL},
    {L"AllowSuspendWhileOpen", 0, NULL},
    {L"DisableCommPortRegistration", 0, NULL},
    {L"SuppressDataMasking", 0, NULL},
    {L"MinGetEncapsulatedSize", 1024, NULL},
    {L"WantClearFeaturePriorToClassOpen", 0, NULL},
    {L"NeedInitialTxPipeReset", 0, NULL},
    {L"EnablePurgeHeuristics", 0, NULL},
    {L"EnableMdmStatusHeuristics", 0, NULL},
    {L"EnableSurpriseRemovalHeuristics", 0, NULL},
    {L"EnableSuspendHibernateHeuristics", 0, NULL},
    {L"OverrideTimeoutDelayMS", 0, NULL},
    {L"EnableCloseProcessingHeuristics", 0, NULL},
    {L"EnableXonXoffProcessingHeuristics", 0, NULL},
    {L"DelaySetLinkUntilOpen", 0, NULL},
    {L"EnableWriteHeuristics", 0, NULL},
    {L"EnableOpenCloseNotificationControl", 0, NULL},
    {L"EnableSelectiveSuspendHeuristics", 0, NULL},
    {L"EnableCR3027", 0, NULL},
    {L"EnableRxBulkStream", 0, NULL},
    {L"nRxBulkStreamObjects", 2, NULL},
    {L"AltModemStatus", 0, NULL},
    {L"OverrideDefaultPortSettings", 0, NULL},
};

}  // extern "C"

// Valid only once ZOLVUSB_ReadDeviceParameters has succeeded; before that Parameters is still null
// from the zeroed allocation.
static ULONG Param(PZOLVMODEM_SERIAL_STATE State, ULONG Row) { return State->Parameters[Row].Value; }

// Nonpaged, because the state and the ring are touched under spin locks and from DPCs, where a
// page fault is fatal. The zero fill is what lets the teardown tell what was made from what was
// not.
static PVOID AllocateZeroed(SIZE_T Size, ULONG Tag) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, Size, Tag);
  if (p != NULL) RtlZeroMemory(p, Size);
  return p;
}

// Takes the pointer's address so that it can be cleared after the free. The null test matters for
// a half-built state, since ExFreePool must not be given NULL.
static VOID FreeAndClear(PVOID *Pointer) {
  if (*Pointer != NULL) ExFreePool(*Pointer);
  *Pointer = NULL;
}

// The ring size from "ReceiveQueueSize" and the stream multiplier, bounded.
static ULONG RingSizeFor(PZOLVMODEM_SERIAL_STATE State, BOOLEAN Nt) {
  // Defaults are 57344 bytes on NT and 16384 elsewhere. A registry value under 512 is ignored
  // rather than raised to 512, so asking for 100 yields the default.
  ULONG size = Nt ? 0xE000u : 0x4000u;
  const ZOLVUSB_PARAMETER *asked = &State->Parameters[ZOLVMODEM_P_RECEIVE_QUEUE_SIZE];
  if (asked->Present && asked->Value >= 512) size = asked->Value;
  if (size > ZOLVMODEM_MAX_RING_SIZE) size = ZOLVMODEM_MAX_RING_SIZE;
  if (Param(State, ZOLVMODEM_P_ENABLE_RX_BULK_STREAM) != 0) {
    ULONG n = Param(State, ZOLVMODEM_P_N_RX_BULK_STREAM_OBJECTS);
    if (n < 2) n = 2;
    if (n > 31) n = 31;
    // With streams enabled the ring grows by the object count, held to 2..31. The NT default with
    // 2 objects gives 57344 * 2 = 114688 bytes; 64 MB with 2 objects would be 128 MB and is cut
    // back to 64 MB.
    ULONG64 product = (ULONG64)size * n;
    size = product > ZOLVMODEM_MAX_RING_SIZE ? ZOLVMODEM_MAX_RING_SIZE : (ULONG)product;
  }
  return size;
}

// XoffLimit, XonLimit and the 80 %-full mark from the ring size (at creation and first open).
VOID ZOLVMODEM_ResetFlowLimits(PZOLVMODEM_SERIAL_STATE State) {
  // For a ring of 57344 bytes this gives XoffLimit 7168, XonLimit 28672 and a mark of 3584 + 43008
  // = 46592, which is 13/16 of the ring. RingSize must be set before the call.
  State->Handflow.XoffLimit = (LONG)(State->RingSize / 8);
  State->Handflow.XonLimit = (LONG)(State->RingSize / 2);
  State->Rx80FullMark = State->RingSize / 16 + (State->RingSize / 4) * 3;
}

// Reads text such as "8E1.5": data bits, parity letter, stop bits. Each part is judged on its own,
// so an unknown character leaves that setting as it was and the later parts are still read.
static VOID ApplyInitialLineControl(PZOLVMODEM_SERIAL_STATE State, PCWSTR Text) {
  WCHAR c[6] = {0};
  // Copies up to and including the terminator and then stops, so a text shorter than six
  // characters is not read past its end. For "8" the loop copies two characters and leaves the
  // rest of c zero.
  for (ULONG i = 0; i < 6 && (i == 0 || c[i - 1] != 0); i++) c[i] = Text[i];
  if (c[0] >= L'5' && c[0] <= L'8') {
    State->WordLength = (UCHAR)(c[0] - L'0');
    // Keeps as many low bits as the word has: 7 data bits give 0xFF >> 1 = 0x7F, and 8 give 0xFF.
    State->DataMask = (UCHAR)(0xFF >> (8 - State->WordLength));
  }
  if (c[0] == 0) return;
  switch (c[1]) {
    case L'N': case L'n': State->Parity = NO_PARITY; break;
    case L'O': case L'o': State->Parity = ODD_PARITY; break;
    case L'E': case L'e': State->Parity = EVEN_PARITY; break;
    case L'M': case L'm': State->Parity = MARK_PARITY; break;
    case L'S': case L's': State->Parity = SPACE_PARITY; break;
    default: break;
  }
  if (c[1] == 0) return;
  // The terminator is part of each comparison, so trailing text rejects the stop bits: "8N1" is
  // taken, while "8N12" changes the data bits and parity but not the stop bits.
  if (c[2] == L'1' && c[3] == 0) {
    State->StopBits = STOP_BIT_1;
  } else if (c[2] == L'1' && c[3] == L'.' && c[4] == L'5' && c[5] == 0) {
    State->StopBits = STOP_BITS_1_5;
  } else if (c[2] == L'2' && c[3] == 0) {
    State->StopBits = STOP_BITS_2;
  }
}

static VOID CopyParameters(PZOLVMODEM_SERIAL_STATE State, PZOLVUSB_DEVICE_EXTENSION Ext) {
  ZOLVUSB_SYSTEM_VERSION_CODE code = Ext->DriverContext->VersionCode;
  State->BaudRate = Param(State, ZOLVMODEM_P_INITIAL_BAUD_RATE);
  State->SuppressDataMasking = Param(State, ZOLVMODEM_P_SUPPRESS_DATA_MASKING);
  // Overrides the mask that came from the word length. This is why CopyParameters has to run after
  // the line defaults and ApplyInitialLineControl.
  if (State->SuppressDataMasking != 0) State->DataMask = 0xFF;
  State->MinGetEncapsulatedSize = Param(State, ZOLVMODEM_P_MIN_GET_ENCAPSULATED_SIZE);
  if (State->MinGetEncapsulatedSize > 4096) State->MinGetEncapsulatedSize = 4096;
  // The sense is inverted: a nonzero registry value turns StartReceiveAfterOpen off.
  State->StartReceiveAfterOpen = Param(State, ZOLVMODEM_P_WANT_CLEAR_FEATURE_PRIOR_TO_CLASS_OPEN) == 0;
  // Bit 0 is forced on whatever the registry says, so 0 becomes 1 and 2 becomes 3.
  State->EnableSurpriseRemovalHeuristics = (LONG)(Param(State, ZOLVMODEM_P_ENABLE_SURPRISE_REMOVAL_HEURISTICS) | 1);

  State->AllowSuspendWhileOpen = Param(State, ZOLVMODEM_P_ALLOW_SUSPEND_WHILE_OPEN);
  ULONG v = Param(State, ZOLVMODEM_P_ENABLE_SUSPEND_HIBERNATE_HEURISTICS);
  ULONG h = v;
  if (h == 0 && State->AllowSuspendWhileOpen != 0) h = 1;
  if (ZOLVUSB_VersionIn(code, ZOLVUSB_VERSION_9X_FAMILY)) {
    h &= ~1u;
    // In this family bit 0 is cleared and comes back only with bit 31 set, bit 1 clear and the bit
    // belonging to the version code. With code 3, 0x80000010 ends as 0x80000011; with code 2 the
    // same value stays 0x80000010, because that code looks at 0x8.
    if (v > 1 && (v & 2) == 0 && (v & 0x80000000u) != 0 &&
        ((code == 3 && (v & 0x10) != 0) || (code == 2 && (v & 0x8) != 0))) {
      h |= 1;
    }
  } else {
    h |= 1;
    // Here the default is the reverse: bit 0 is on unless version code 4 meets both bit 31 and bit
    // 2. There 0x80000004 stays as it is, while a plain 4 becomes 5.
    if ((v & 0x80000000u) != 0 && code == 4 && (v & 4) != 0) h &= ~1u;
  }
  State->EnableSuspendHibernateHeuristics = h;

  // Tests presence rather than value, so a missing entry leaves the existing timeout alone, while
  // an explicit 0 is raised to 50.
  if (State->Parameters[ZOLVMODEM_P_OVERRIDE_TIMEOUT_DELAY_MS].Present) {
    // 64-bit product: values above 429 496 ms stay what they say instead of wrapping.
    ULONG ms = Param(State, ZOLVMODEM_P_OVERRIDE_TIMEOUT_DELAY_MS);
    if (ms < 50) ms = 50;
    // One millisecond is 10000 units of 100 ns, so the minimum of 50 ms is stored as 500000.
    Ext->UsbCallTimeout = (LONGLONG)ms * 10000;
  }
  State->EnableOpenCloseNotificationControl = Param(State, ZOLVMODEM_P_ENABLE_OPEN_CLOSE_NOTIFICATION_CONTROL);
  // A configured selective suspend mode forces this on, even over a registry value of 0.
  if (Ext->SsConfiguredMode != 0) State->EnableOpenCloseNotificationControl = 1;

  State->AltModemStatus = Param(State, ZOLVMODEM_P_ALT_MODEM_STATUS) != 0;
  State->DisableCommPortRegistration = Param(State, ZOLVMODEM_P_DISABLE_COMM_PORT_REGISTRATION);
  State->NeedInitialTxPipeReset = Param(State, ZOLVMODEM_P_NEED_INITIAL_TX_PIPE_RESET);
  State->EnablePurgeHeuristics = Param(State, ZOLVMODEM_P_ENABLE_PURGE_HEURISTICS);
  State->EnableMdmStatusHeuristics = Param(State, ZOLVMODEM_P_ENABLE_MDM_STATUS_HEURISTICS);
  State->EnableCloseProcessingHeuristics = Param(State, ZOLVMODEM_P_ENABLE_CLOSE_PROCESSING_HEURISTICS);
  State->EnableXonXoffProcessingHeuristics = Param(State, ZOLVMODEM_P_ENABLE_XON_XOFF_PROCESSING_HEURISTICS);
  State->DelaySetLinkUntilOpen = Param(State, ZOLVMODEM_P_DELAY_SET_LINK_UNTIL_OPEN);
  State->EnableWriteHeuristics = Param(State, ZOLVMODEM_P_ENABLE_WRITE_HEURISTICS);
  State->EnableSelectiveSuspendHeuristics = (LONG)Param(State, ZOLVMODEM_P_ENABLE_SELECTIVE_SUSPEND_HEURISTICS);
  State->EnableCR3027 = Param(State, ZOLVMODEM_P_ENABLE_CR3027);
  State->EnableRxBulkStream = Param(State, ZOLVMODEM_P_ENABLE_RX_BULK_STREAM);
  State->StreamObjectCount = Param(State, ZOLVMODEM_P_N_RX_BULK_STREAM_OBJECTS);
}

// Builds the IRP in ordinary pool with one stack location more than the lower device asks for.
// Since it does not come from IoAllocateIrp, it is released with ExFreePool, through FreeAndClear.
// Returns NULL when the pool is exhausted.
static PIRP AllocateOwnIrp(PZOLVUSB_DEVICE_EXTENSION Ext) {
  CCHAR stack = (CCHAR)(Ext->LowerDeviceObject->StackSize + 1);
  USHORT size = IoSizeOfIrp(stack);
  PIRP irp = (PIRP)AllocateZeroed(size, ZOLVMODEM_IRP_TAG);
  if (irp != NULL) IoInitializeIrp(irp, size, stack);
  return irp;
}

NTSTATUS ZOLVMODEM_CreateSerialState(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) return STATUS_INVALID_PARAMETER;
  // Reads and writes go through a system buffer, and one handle at a time may be open.
  // DO_DIRECT_IO is cleared below because the two transfer methods exclude each other.
  DeviceObject->Flags |= DO_BUFFERED_IO | DO_EXCLUSIVE;
  DeviceObject->Flags &= ~DO_DIRECT_IO;

  PZOLVMODEM_SERIAL_STATE state =
      (PZOLVMODEM_SERIAL_STATE)AllocateZeroed(sizeof(ZOLVMODEM_SERIAL_STATE), ZOLVUSB_POOL_TAG);
  if (state == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  state->DeviceObject = DeviceObject;
  state->Extension = ext;
  // Attached before anything can fail, so the device-deleted hook frees whatever was made.
  ext->ClientState = state;
  KeInitializeSpinLock(&state->ControlLock);
  KeInitializeSpinLock(&state->SyncLock);
  // Starts signalled, unlike the other events, so a wait on it returns at once until something
  // resets it.
  KeInitializeEvent(&state->ReceiveIdleEvent, NotificationEvent, TRUE);
  KeInitializeEvent(&state->SurpriseRemovalEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&state->AbortEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&state->AtCommand.ResponseEvent, NotificationEvent, FALSE);
  KeInitializeMutex(&state->OpenMutex, 0);
  InitializeListHead(&state->ReadQueue);
  InitializeListHead(&state->WriteQueue);
  InitializeListHead(&state->MaskQueue);
  InitializeListHead(&state->PurgeQueue);
  KeInitializeTimer(&state->ReadTotalTimer);
  KeInitializeTimer(&state->ReadIntervalTimer);
  KeInitializeTimer(&state->WriteTotalTimer);
  KeInitializeDpc(&state->CompleteWriteDpc, ZOLVMODEM_CompleteWriteDpc, state);
  KeInitializeDpc(&state->CompleteReadDpc, ZOLVMODEM_CompleteReadDpc, state);
  KeInitializeDpc(&state->ReadTotalDpc, ZOLVMODEM_ReadTotalTimeoutDpc, state);
  KeInitializeDpc(&state->ReadIntervalDpc, ZOLVMODEM_ReadIntervalTimeoutDpc, state);
  KeInitializeDpc(&state->WriteTimeoutDpc, ZOLVMODEM_WriteTimeoutDpc, state);
  KeInitializeDpc(&state->ErrorAbortDpc, ZOLVMODEM_ErrorAbortDpc, state);
  KeInitializeDpc(&state->CompleteWaitDpc, ZOLVMODEM_CompleteWaitDpc, state);
  // Tells ZOLVMODEM_FreeSerialState that the timers and DPCs may be cancelled. They are all
  // initialised before the first step that can fail with the state attached, so a teardown after
  // any later failure meets valid objects.
  state->TimersReady = TRUE;
  state->RemovedIoctlTable = &ZOLVMODEM_DefaultIoctlTable;
  state->RemovedIoctlCount = ZOLVMODEM_IOCTL_SLOTS;

  NTSTATUS status = ZOLVUSB_ReadDeviceParameters(&state->Parameters, ZOLVMODEM_SerialParameterTable,
                                                 ZOLVMODEM_P_COUNT, ext->PhysicalDeviceObject);
  if (!NT_SUCCESS(status)) return status;

  BOOLEAN nt = ZOLVMODEM_IsNt(ext);
  state->RingSize = RingSizeFor(state, nt);
  // The ring header is attached to the state before its storage is allocated. If the storage then
  // fails, Base is still null and the teardown frees just the header.
  state->Ring = (PZOLVMODEM_RING_BUFFER)AllocateZeroed(sizeof(ZOLVMODEM_RING_BUFFER), ZOLVUSB_POOL_TAG);
  if (state->Ring == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  PUCHAR base = (PUCHAR)AllocateZeroed(state->RingSize, ZOLVUSB_POOL_TAG);
  if (base == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  state->Ring->Magic = ZOLVMODEM_RING_MAGIC;
  state->Ring->Base = base;
  // End is one past the last byte. Read equal to Write means an empty ring, which is also how a
  // purge empties it.
  state->Ring->End = base + state->RingSize;
  state->Ring->Read = state->Ring->Write = base;
  state->Ring->EndMagic = ZOLVMODEM_RING_END_MAGIC;

  state->RxIrp = AllocateOwnIrp(ext);
  state->RxResetIrp = AllocateOwnIrp(ext);
  state->OutResetIrp = AllocateOwnIrp(ext);
  state->RxUrb = (PURB)AllocateZeroed(ZOLVMODEM_URB_BLOCK_SIZE, ZOLVUSB_POOL_TAG);
  state->RxResetUrb = (PURB)AllocateZeroed(ZOLVMODEM_URB_BLOCK_SIZE, ZOLVUSB_POOL_TAG);
  state->TransmitUrb = (PURB)AllocateZeroed(ZOLVMODEM_URB_BLOCK_SIZE, ZOLVUSB_POOL_TAG);
  state->OutResetUrb = (PURB)AllocateZeroed(ZOLVMODEM_URB_BLOCK_SIZE, ZOLVUSB_POOL_TAG);
  // One test covers all seven allocations; those that succeeded stay in the state for the teardown
  // to free.
  if (state->RxIrp == NULL || state->RxResetIrp == NULL || state->OutResetIrp == NULL || state->RxUrb == NULL ||
      state->RxResetUrb == NULL || state->TransmitUrb == NULL || state->OutResetUrb == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (nt) {
    status = ZOLVMODEM_AllocStatusPollIrp(DeviceObject);
    if (!NT_SUCCESS(status)) return status;
  }

  // Default line: 1200 baud, 7 data bits, no parity, one stop bit, DTR and RTS on.
  state->Chars.XonChar = 0x11;
  state->Chars.XoffChar = 0x13;
  state->Handflow.ControlHandShake = SERIAL_DTR_CONTROL;
  state->Handflow.FlowReplace = SERIAL_RTS_CONTROL;
  state->LineWord = ZOLVMODEM_LINE_DTR | ZOLVMODEM_LINE_RTS;
  state->WordLength = 7;
  state->DataMask = 0x7F;
  state->Parity = NO_PARITY;
  state->StopBits = STOP_BIT_1;
  state->PadByte = 0xFF;

  // A missing or unreadable value is no error: the defaults set above stay in force.
  PWSTR lineControl = NULL;
  if (NT_SUCCESS(ZOLVUSB_ReadDeviceString(ext->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, L"InitialLineControl",
                                          &lineControl)) &&
      lineControl != NULL) {
    ApplyInitialLineControl(state, lineControl);
    ExFreePool(lineControl);
  }
  // Must follow the line control text: with "7E1" and SuppressDataMasking set, the mask goes from
  // 0x7F to 0xFF, and the other order would lose that.
  CopyParameters(state, ext);

  // Needs CopyParameters to have run, both for the bit tested here and because that call assigns
  // EnableCloseProcessingHeuristics and would wipe out the 2 added below.
  if (ext->SsConfiguredMode != 0 && (state->EnableSelectiveSuspendHeuristics & ZOLVMODEM_SS_INSTALL_IDLE_TEST) != 0) {
    ext->SsIsIdle = ZOLVMODEM_IsPortIdle;
    state->EnableCloseProcessingHeuristics |= 2;
  }

  // Negative values are relative times in 100 ns units: -1 is the shortest possible and -10000000
  // is one second. The cut-over of 200000000 is 20 seconds in the same units.
  state->ShortInterval.QuadPart = -1;
  state->LongInterval.QuadPart = -10000000;
  state->CutOverInterval = 200000000;
  state->IntervalInUse = &state->ShortInterval;
  ZOLVMODEM_ResetFlowLimits(state);

  status = ZOLVUSB_RegisterDeviceInterfaces(DeviceObject);
  if (!NT_SUCCESS(status)) return status;
  // With registration disabled the port gets just the link under the name already in the
  // extension: no SERIALCOMM entry and no COM-port interface.
  if (state->DisableCommPortRegistration != 0) {
    return IoCreateUnprotectedSymbolicLink(&ext->DosLinkName, &ext->DeviceName);
  }
  // The result is dropped, so a failed registry write or interface registration does not fail the
  // creation of the device.
  ZOLVMODEM_RegisterComPort(DeviceObject);
  return STATUS_SUCCESS;
}

static const WCHAR *const kStopBitsText[] = {L"1", L"1.5", L"2"};

// Writes a value such as "COM3:" with the data "1200,N,7,1", taken from the current line settings,
// so it has to run after they are final.
static VOID WritePortsString(PZOLVMODEM_SERIAL_STATE State, PCWSTR PortName) {
  UNICODE_STRING valueName = {0, 0, NULL}, data = {0, 0, NULL};
  // Parity serves as an index into the letters, so 2 gives E; a value outside the five known ones
  // is written as N.
  WCHAR parity = (State->Parity < 5) ? L"NOEMS"[State->Parity] : L'N';
  PCWSTR stop = State->StopBits < 3 ? kStopBitsText[State->StopBits] : L"1";
  if (NT_SUCCESS(ZOLVUSB_FormatCountedString(&valueName, TRUE, L"%ls:", PortName)) &&
      NT_SUCCESS(ZOLVUSB_FormatCountedString(&data, TRUE, L"%lu,%lc,%ld,%ls", State->BaudRate, parity,
                                             (LONG)State->WordLength, stop))) {
    RtlWriteRegistryValue(RTL_REGISTRY_WINDOWS_NT, L"Ports", valueName.Buffer, REG_SZ, data.Buffer, data.Length);
  }
  // Reached on every path. Both strings start out empty, so freeing is also right when the first
  // format failed and the second never ran.
  ZOLVUSB_FreeCountedString(&valueName);
  ZOLVUSB_FreeCountedString(&data);
}

NTSTATUS ZOLVMODEM_RegisterComPort(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (ext == NULL || state == NULL) return STATUS_INVALID_PARAMETER;
  ZOLVWH_IO_REGISTER_DEVICE_INTERFACE registerInterface = NULL;
  ZOLVWH_IO_SET_DEVICE_INTERFACE_STATE setState = NULL;
  // Without NT or either of the two kernel routines nothing is registered, and that counts as
  // success.
  if (!ZOLVMODEM_IsNt(ext) || !NT_SUCCESS(ZOLVWH_FindIoRegisterDeviceInterface(&registerInterface)) ||
      !NT_SUCCESS(ZOLVWH_FindIoSetDeviceInterfaceState(&setState))) {
    return STATUS_SUCCESS;
  }

  PWSTR portName = NULL;
  // PortName is preferred and Identifier is the fallback. If neither can be read, the link name
  // already in the extension is used further down.
  if (!NT_SUCCESS(ZOLVUSB_ReadDeviceString(ext->PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, L"PortName",
                                           &portName))) {
    portName = NULL;
    if (!NT_SUCCESS(ZOLVUSB_ReadDeviceString(ext->PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, L"Identifier",
                                             &portName))) {
      portName = NULL;
    }
  }
  if (portName != NULL) {
    ULONG any = 0;
    // What matters is that the value can be read, not what it holds: a stored 0 triggers the Ports
    // string as well.
    if (NT_SUCCESS(ZOLVUSB_ReadDeviceDword(ext->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                           L"OverrideDefaultPortSettings", &any))) {
      WritePortsString(state, portName);
      ZOLVUSB_WriteDeviceDword(ext->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, L"OverrideDefaultPortSettings",
                               NULL);
    }
    UNICODE_STRING link = {0, 0, NULL};
    if (NT_SUCCESS(ZOLVUSB_ConcatCountedStrings3(&link, L"\\DosDevices\\", portName, L""))) {
      // The framework's name is replaced, and its buffer freed.
      ZOLVUSB_FreeCountedString(&ext->DosLinkName);
      // The extension owns the new buffer from here on, and ZOLVMODEM_DeleteSymbolicLinks releases
      // it.
      ext->DosLinkName = link;
      IoCreateUnprotectedSymbolicLink(&ext->DosLinkName, &ext->DeviceName);
    }
    ExFreePool(portName);
  }

  // SERIALCOMM: the device name maps to the last component of the link name.
  ULONG chars = ext->DosLinkName.Length / sizeof(WCHAR);
  // For \DosDevices\COM3 the last backslash is at index 11, so start is 12 and n is 4. A name
  // without a backslash is used whole.
  ULONG start = 0;
  for (ULONG i = 0; i < chars; i++) {
    if (ext->DosLinkName.Buffer[i] == L'\\') start = i + 1;
  }
  WCHAR comName[64];
  ULONG n = chars - start;
  // Leaves room for the terminator, cutting the name at 63 characters. The copies exist because
  // counted strings need not be terminated, while the registry call expects terminated ones.
  if (n >= RTL_NUMBER_OF(comName)) n = RTL_NUMBER_OF(comName) - 1;
  RtlCopyMemory(comName, ext->DosLinkName.Buffer + start, n * sizeof(WCHAR));
  comName[n] = 0;
  WCHAR deviceName[128];
  ULONG dn = ext->DeviceName.Length / sizeof(WCHAR);
  if (dn >= RTL_NUMBER_OF(deviceName)) dn = RTL_NUMBER_OF(deviceName) - 1;
  RtlCopyMemory(deviceName, ext->DeviceName.Buffer, dn * sizeof(WCHAR));
  deviceName[dn] = 0;
  NTSTATUS status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SerialComm", deviceName, REG_SZ, comName,
                                          (n + 1) * sizeof(WCHAR));
  if (!NT_SUCCESS(status)) return status;

  // Fills ClientInterfaceLink, which ZOLVMODEM_DisableComPortInterface later needs to switch the
  // interface off and then frees.
  status = registerInterface(ext->PhysicalDeviceObject, &GUID_ZE88_COMPORT_CLASS, NULL, &ext->ClientInterfaceLink);
  if (!NT_SUCCESS(status)) return status;
  return setState(&ext->ClientInterfaceLink, TRUE);
}

VOID ZOLVMODEM_DeleteSymbolicLinks(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) return;
  if (ext->DosLinkName.Buffer != NULL) {
    IoDeleteSymbolicLink(&ext->DosLinkName);
    ZOLVUSB_FreeCountedString(&ext->DosLinkName);
  }
  if (ext->ClientSecondLink.Buffer != NULL) {
    IoDeleteSymbolicLink(&ext->ClientSecondLink);
    ZOLVUSB_FreeCountedString(&ext->ClientSecondLink);
  }
}

NTSTATUS ZOLVMODEM_DisableComPortInterface(PZOLVMODEM_SERIAL_STATE State) {
  // A null state is accepted as input, because ZOLVMODEM_DeleteSerialCommEntry calls this before
  // making its own check.
  if (State == NULL || State->Extension == NULL) return STATUS_INVALID_PARAMETER;
  PZOLVUSB_DEVICE_EXTENSION ext = State->Extension;
  ZOLVWH_IO_SET_DEVICE_INTERFACE_STATE setState = NULL;
  if (!ZOLVMODEM_IsNt(ext) || !NT_SUCCESS(ZOLVWH_FindIoSetDeviceInterfaceState(&setState)) ||
      ext->ClientInterfaceLink.Buffer == NULL) {
    return STATUS_SUCCESS;
  }
  NTSTATUS status = setState(&ext->ClientInterfaceLink, FALSE);
  // Freed here and the pointer cleared, so the framework's deletion does not free it again.
  ZOLVUSB_FreeCountedString(&ext->ClientInterfaceLink);
  return status;
}

NTSTATUS ZOLVMODEM_DeleteSerialCommEntry(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (ext == NULL) return STATUS_INVALID_PARAMETER;
  // Done before the early return below, so the interface is withdrawn even when no SERIALCOMM
  // entry was written.
  ZOLVMODEM_DisableComPortInterface(state);
  if (state == NULL || ext->DeviceName.Buffer == NULL || state->DisableCommPortRegistration != 0) {
    return STATUS_SUCCESS;
  }
  WCHAR deviceName[128];
  ULONG dn = ext->DeviceName.Length / sizeof(WCHAR);
  // The same cut at 127 characters as in ZOLVMODEM_RegisterComPort; the two must agree, or the
  // value name would not match the one written.
  if (dn >= RTL_NUMBER_OF(deviceName)) dn = RTL_NUMBER_OF(deviceName) - 1;
  RtlCopyMemory(deviceName, ext->DeviceName.Buffer, dn * sizeof(WCHAR));
  deviceName[dn] = 0;
  return RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SerialComm", deviceName);
}

// Does not remove the SERIALCOMM entry. ZOLVMODEM_DeleteSerialCommEntry does that and needs the
// state, so it has to run first.
VOID ZOLVMODEM_FreeSerialState(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (state == NULL) return;
  ZOLVMODEM_DeleteSymbolicLinks(DeviceObject);
  // The exchange hands the handle to a single caller, so the device is not removed twice.
  HANDLE handle = (HANDLE)InterlockedExchangePointer((PVOID volatile *)&state->CmHandle, NULL);
  if (handle != NULL) ZOLVCM_RemoveSerialDevice(handle);
  ZOLVUSB_DisableDeviceInterfaces(DeviceObject);
  if (state->TimersReady) {
    // Timers go first, since one that expired later could queue its DPC again after the removal
    // below.
    KeCancelTimer(&state->ReadTotalTimer);
    KeCancelTimer(&state->ReadIntervalTimer);
    KeCancelTimer(&state->WriteTotalTimer);
    KeRemoveQueueDpc(&state->CompleteWriteDpc);
    KeRemoveQueueDpc(&state->CompleteReadDpc);
    KeRemoveQueueDpc(&state->ReadTotalDpc);
    KeRemoveQueueDpc(&state->ReadIntervalDpc);
    KeRemoveQueueDpc(&state->WriteTimeoutDpc);
    KeRemoveQueueDpc(&state->ErrorAbortDpc);
    KeRemoveQueueDpc(&state->CompleteWaitDpc);
  }
  ZOLVMODEM_FreeStatusPoll(state);
  // A DPC already running is waited for before its record goes.
  KeFlushQueuedDpcs();
  FreeAndClear((PVOID *)&state->TransmitUrb);
  FreeAndClear((PVOID *)&state->OutResetIrp);
  FreeAndClear((PVOID *)&state->OutResetUrb);
  FreeAndClear((PVOID *)&state->RxResetUrb);
  FreeAndClear((PVOID *)&state->RxUrb);
  FreeAndClear((PVOID *)&state->RxIrp);
  FreeAndClear((PVOID *)&state->RxResetIrp);
  FreeAndClear((PVOID *)&state->SideBuffer);
  FreeAndClear((PVOID *)&state->PaddingBuffer);
  // The storage must be freed while the header still holds its address. Zeroing the header also
  // wipes its magic values before it returns to the pool.
  if (state->Ring != NULL) {
    FreeAndClear((PVOID *)&state->Ring->Base);
    RtlZeroMemory(state->Ring, sizeof(*state->Ring));
    FreeAndClear((PVOID *)&state->Ring);
  }
  FreeAndClear((PVOID *)&state->Parameters);
  ExFreePool(state);
  ext->ClientState = NULL;
}
