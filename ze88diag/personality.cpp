// The diagnostic personality: one MDLM channel of the handset as a serial port whose line has no
// UART behind it. Baud rate and line control are checked against the fixed property record and
// kept; nothing is sent to the device for them, and CTS and DSR always read as on. Data go raw
// through the serial library's receive and write paths.
#include "ze88diag/zolvdiag.h"

namespace {

PZOLVCDC_FUNCTION FunctionOf(PDEVICE_OBJECT DeviceObject) { return ZOLVCDC_DeviceFunction(DeviceObject); }

// The interface that carries the channel's data: the Union's first subordinate, else the MDLM
// interface itself.
PZOLVUSB_INTERFACE_NODE DataInterfaceOf(PZOLVCDC_FUNCTION Function) {
  if (Function == NULL) return NULL;
  if (Function->SubordinateCount != 0 && Function->Subordinates[0] != NULL) return Function->Subordinates[0];
  return Function->CommunicationInterface;
}

BOOLEAN CarriesData(PZOLVUSB_ALTERNATE_SETTING_NODE Setting) {
  PZOLVUSB_ENDPOINT_NODE e = Setting->Endpoints;
  for (ULONG i = 0; i < Setting->NumberOfEndpoints && e != NULL; i++, e = e->Next) {
    ULONG type = e->EndpointDescriptor != NULL ? (e->EndpointDescriptor->bmAttributes & 3u) : 0u;
    if (type == USB_ENDPOINT_TYPE_BULK || type == USB_ENDPOINT_TYPE_ISOCHRONOUS) return TRUE;
  }
  return FALSE;
}

struct Call {
  PZOLVMODEM_SERIAL_STATE State;
  PVOID Buffer;
  ULONG In;
  ULONG Out;
};

Call CallOf(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  Call c = {ZOLVMODEM_State(DeviceObject), Irp->AssociatedIrp.SystemBuffer,
            stack->Parameters.DeviceIoControl.InputBufferLength, stack->Parameters.DeviceIoControl.OutputBufferLength};
  return c;
}

}  // namespace

extern "C" {

const SERIAL_COMMPROP ZOLVDIAG_Properties = {
    100,         // PacketLength
    2,           // PacketVersion
    1,           // ServiceMask: SERIAL_SP_SERIALCOMM
    0,           // Reserved1
    4096,        // MaxTxQueue
    4096,        // MaxRxQueue
    0x10000000,  // MaxBaud: BAUD_USER
    1,           // ProvSubType: SERIAL_SP_RS232
    0xFF,        // ProvCapabilities
    0x7F,        // SettableParams
    0x1007FFFF,  // SettableBaud
    0x000F,      // SettableData: 5 to 8 data bits
    0x1F07,      // SettableStopParity: 1, 1.5 or 2 stop bits, any parity
    4096,        // CurrentTxQueue
    4096,        // CurrentRxQueue
    0,           // ProvSpec1
    0,           // ProvSpec2
    {u'P'},      // ProvChar: only the first characters fall within what is returned
};

// ---------------------------------------------------------------------------------------------
// Interface driver

NTSTATUS ZOLVDIAG_ProbeMdlm(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting, PVOID *Function,
                            const UCHAR *MdlmGuid) {
  if (Setting == NULL || Setting->InterfaceDescriptor == NULL || Function == NULL) return STATUS_UNSUCCESSFUL;
  if (Setting->InterfaceDescriptor->bInterfaceSubClass != ZOLVCDC_SUBCLASS_MDLM) return STATUS_UNSUCCESSFUL;
  // The descriptor comes from the device: one too short to hold the GUID does not match.
  PUSB_COMMON_DESCRIPTOR mdlm = ZOLVCDC_FindFunctionalDescriptor(Setting, ZOLVCDC_CS_INTERFACE, ZOLVCDC_SUBTYPE_MDLM,
                                                                ZOLVDIAG_MDLM_MIN_LENGTH);
  if (mdlm == NULL || RtlCompareMemory((PUCHAR)mdlm + ZOLVDIAG_MDLM_GUID_OFFSET, MdlmGuid, 16) != 16) {
    return STATUS_UNSUCCESSFUL;
  }
  PZOLVCDC_FUNCTION f =
      (PZOLVCDC_FUNCTION)ExAllocatePoolWithTag(NonPagedPool, ZOLVCDC_SHORT_FUNCTION_SIZE, ZOLVUSB_POOL_TAG);
  if (f == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(f, ZOLVCDC_SHORT_FUNCTION_SIZE);
  NTSTATUS status = ZOLVCDC_SetupFunction(DeviceObject, Setting, f, FALSE);
  if (!NT_SUCCESS(status)) {
    ExFreePool(f);
    return status;
  }
  *Function = f;
  return STATUS_SUCCESS;
}

VOID ZOLVDIAG_ReleaseFunction(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) return;
  if (ext->InterfaceDriverContext != NULL) ExFreePool(ext->InterfaceDriverContext);
  ext->InterfaceDriverContext = NULL;
}

// The pipes are those of the interface the data setting is selected on, so that a channel whose
// Union names a data interface binds that interface's bulk pair.
NTSTATUS ZOLVDIAG_QueryFunctionEndpoints(PDEVICE_OBJECT DeviceObject, PZOLVUSB_INTERFACE_INFO Info) {
  if (Info == NULL) return STATUS_SUCCESS;
  Info->InterfaceClass = 2;
  Info->InterfaceInformation = NULL;
  Info->InPipe = NULL;
  Info->OutPipe = NULL;
  PZOLVUSB_INTERFACE_NODE data = DataInterfaceOf(FunctionOf(DeviceObject));
  if (data != NULL) ZOLVCDC_FillInterfaceInfo(data->CurrentSetting, Info);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Personality hooks

NTSTATUS ZOLVDIAG_Connect(PDEVICE_OBJECT DeviceObject) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (state == NULL) return STATUS_INVALID_PARAMETER;
  ULONG cr1146 = state->Parameters[ZOLVMODEM_P_ENABLE_CR1146].Value;
  KIRQL irql;
  KeAcquireSpinLock(&state->ControlLock, &irql);
  state->EnableCR1146 = cr1146;
  if (cr1146 != 0) {
    state->ChannelIdentity = ZOLVMODEM_ChannelIdentity;
    state->ChannelIdentityLength = sizeof(ZOLVMODEM_ChannelIdentity);
    state->ChannelWaitPending = FALSE;
  }
  // DTR and RTS as the application left them; CTS and DSR always on.
  ULONG line = (state->LineWord & (ZOLVMODEM_LINE_DTR | ZOLVMODEM_LINE_RTS)) | SERIAL_CTS_STATE | SERIAL_DSR_STATE;
  state->LineWord = line;
  state->ModemStatus = line;
  KeReleaseSpinLock(&state->ControlLock, irql);
  state->PersonalityContext = NULL;
  return STATUS_SUCCESS;
}

NTSTATUS ZOLVDIAG_SelectFirstDataSetting(PDEVICE_OBJECT DeviceObject) {
  PZOLVCDC_FUNCTION f = FunctionOf(DeviceObject);
  PZOLVUSB_INTERFACE_NODE data = DataInterfaceOf(f);
  if (data == NULL || data->Settings == NULL) return STATUS_UNSUCCESSFUL;
  PZOLVUSB_ALTERNATE_SETTING_NODE setting = data->Settings;
  for (ULONG i = 0; i < data->NumberOfSettings && setting != NULL; i++, setting = setting->Next) {
    if (!CarriesData(setting)) continue;
    if (f->SubordinateCount > 1) {
      PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
      KIRQL irql;
      IoAcquireCancelSpinLock(&irql);
      state->Resynchronise = FALSE;
      IoReleaseCancelSpinLock(irql);
    }
    return ZOLVUSB_SelectAlternateSetting(DeviceObject, data->InterfaceNumber, setting->AlternateSetting);
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS ZOLVDIAG_SelectDataInterface(PDEVICE_OBJECT DeviceObject) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (state == NULL) return STATUS_INVALID_PARAMETER;
  if (state->SideBuffer != NULL) {
    ExFreePool(state->SideBuffer);
    state->SideBuffer = NULL;
  }
  NTSTATUS status = ZOLVDIAG_SelectFirstDataSetting(DeviceObject);
  if (!NT_SUCCESS(status)) return status;
  status = ZOLVMODEM_BindBulkPipes(DeviceObject);
  if (state->InPipe == NULL || state->OutPipe == NULL) status = ZOLVMODEM_BindBulkPipes(DeviceObject);
  if (!NT_SUCCESS(status)) return status;
  ULONG size = state->InPipe->MaximumPacketSize;
  if (size == 0) return STATUS_INVALID_PARAMETER;
  state->SideBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, ZOLVUSB_POOL_TAG);
  return state->SideBuffer != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

VOID ZOLVDIAG_Close(PDEVICE_OBJECT DeviceObject, ULONG Zero) {
  PZOLVUSB_INTERFACE_NODE data = DataInterfaceOf(FunctionOf(DeviceObject));
  if (data != NULL) ZOLVUSB_SelectAlternateSetting(DeviceObject, data->InterfaceNumber, 0);
}

// At start the channel's data setting is not selected yet (alternate 0 of the handset's
// channels has no endpoints): missing pipes are bound at the first open, which fails if they are
// still missing then.
NTSTATUS ZOLVDIAG_BindPipes(PDEVICE_OBJECT DeviceObject) {
  NTSTATUS status = ZOLVMODEM_BindBulkPipes(DeviceObject);
  if (status != STATUS_NO_SUCH_DEVICE) return status;
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  state->InPipe = NULL;
  state->OutPipe = NULL;
  return STATUS_SUCCESS;
}

static NTSTATUS ZOLVDIAG_Open(PDEVICE_OBJECT DeviceObject, ULONG Zero) { return STATUS_SUCCESS; }

// ---------------------------------------------------------------------------------------------
// Control handlers of the virtual line

NTSTATUS ZOLVDIAG_IoctlSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  Call c = CallOf(DeviceObject, Irp);
  if (c.In < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG rate = *(PULONG)c.Buffer;
  NTSTATUS status = ZOLVMODEM_CheckBaudAgainstMask(c.State, rate, ZOLVDIAG_Properties.MaxBaud,
                                                   ZOLVDIAG_Properties.SettableBaud);
  if (!NT_SUCCESS(status)) return status;
  KIRQL irql;
  KeAcquireSpinLock(&c.State->ControlLock, &irql);
  c.State->BaudRate = rate;
  KeReleaseSpinLock(&c.State->ControlLock, irql);
  return STATUS_SUCCESS;
}

NTSTATUS ZOLVDIAG_IoctlSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  Call c = CallOf(DeviceObject, Irp);
  if (c.In < sizeof(SERIAL_LINE_CONTROL)) return STATUS_BUFFER_TOO_SMALL;
  SERIAL_LINE_CONTROL lc = *(PSERIAL_LINE_CONTROL)c.Buffer;
  ULONG stop = lc.StopBits == 0 ? 0x1u : lc.StopBits == 1 ? 0x2u : lc.StopBits == 2 ? 0x4u : 0u;
  if ((ZOLVMODEM_DataBitsToMask(lc.WordLength) & ZOLVDIAG_Properties.SettableData) == 0 ||
      (ZOLVMODEM_ParityToMask(lc.Parity) & ZOLVDIAG_Properties.SettableStopParity) == 0 ||
      (stop & ZOLVDIAG_Properties.SettableStopParity) == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  KIRQL irql;
  KeAcquireSpinLock(&c.State->ControlLock, &irql);
  c.State->WordLength = lc.WordLength;
  c.State->StopBits = lc.StopBits;
  c.State->Parity = lc.Parity;
  c.State->DataMask = c.State->SuppressDataMasking != 0 ? 0xFF : (UCHAR)((1u << lc.WordLength) - 1);
  KeReleaseSpinLock(&c.State->ControlLock, irql);
  return STATUS_SUCCESS;
}

NTSTATUS ZOLVDIAG_IoctlGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  Call c = CallOf(DeviceObject, Irp);
  if (c.Out < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  KIRQL irql;
  KeAcquireSpinLock(&c.State->ControlLock, &irql);
  UCHAR line = (UCHAR)(c.State->LineWord & 0xFF);
  KeReleaseSpinLock(&c.State->ControlLock, irql);
  *(PULONG)c.Buffer = ZOLVMODEM_UpdateModemStatus(DeviceObject, line);
  Irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

NTSTATUS ZOLVDIAG_IoctlGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  Call c = CallOf(DeviceObject, Irp);
  if (c.Out < ZOLVDIAG_PROPERTIES_RETURNED) return STATUS_BUFFER_TOO_SMALL;
  RtlCopyMemory(c.Buffer, &ZOLVDIAG_Properties, ZOLVDIAG_PROPERTIES_RETURNED);
  Irp->IoStatus.Information = ZOLVDIAG_PROPERTIES_RETURNED;
  return STATUS_SUCCESS;
}

// The default rows, but for the virtual line's own (empty rows are the default ones).
const ZOLVMODEM_IOCTL_TABLE ZOLVDIAG_IoctlTable = {{
    ZOLVDIAG_IoctlSetBaudRate, NULL, ZOLVDIAG_IoctlSetLineControl, NULL, NULL, NULL,    // 0-5
    NULL, NULL, NULL, NULL, NULL, NULL,                                                 // 6-11
    NULL, NULL, NULL, NULL, NULL, NULL,                                                 // 12-17
    NULL, NULL, NULL, NULL, NULL, NULL,                                                 // 18-23
    NULL, ZOLVDIAG_IoctlGetModemStatus, NULL, NULL, ZOLVDIAG_IoctlGetProperties, NULL,  // 24-29
    NULL, NULL, NULL, NULL, NULL, NULL,                                                 // 30-35
}};

const ZOLVMODEM_PERSONALITY ZOLVDIAG_Personality = {
    ZOLVMODEM_PERSONALITY_MAGIC,
    &ZOLVDIAG_IoctlTable,
    ZOLVMODEM_IOCTL_SLOTS,
    NULL,
    ZOLVDIAG_Connect,
    NULL,
    ZOLVDIAG_Open,
    ZOLVDIAG_Close,
    NULL,
    NULL,
    ZOLVMODEM_NullHook,
    NULL,
    NULL,
    ZOLVDIAG_BindPipes,
    ZOLVDIAG_SelectDataInterface,
    ZOLVMODEM_StartReceive,
    ZOLVMODEM_CheckReceiveRoom,
    ZOLVMODEM_RestartReceive,
    ZOLVMODEM_KillRxIrp,
    NULL,
    ZOLVMODEM_PERSONALITY_END_MAGIC,
};

}  // extern "C"
