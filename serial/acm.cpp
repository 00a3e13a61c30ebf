// The CDC ACM personality: a communication-class function of the CDC library as a serial port.
// Line settings become the abstract control model's class requests on the communication
// interface, SERIAL_STATE notifications become the modem status, and data move on the data
// interface's bulk pair with the shared receive engine and write path. A handset of the
// byte-padding model is recognised by its MDLM descriptors and its answer to a vendor request;
// its transmit data are padded by the write path and its receive trailer is stripped here.
#include "cdc/zolvcdc.h"
#include "serial/zolvmodem.h"

#define ACM_SET_COMM_FEATURE 0x02
#define ACM_GET_COMM_FEATURE 0x03
#define ACM_CLEAR_COMM_FEATURE 0x04
#define ACM_SET_LINE_CODING 0x20
#define ACM_SET_CONTROL_LINE_STATE 0x22
#define ACM_SEND_BREAK 0x23
#define ACM_ABSTRACT_STATE 1
// Four bytes of rate, then one each for stop bits, parity and data bits.
#define ACM_LINE_CODING_SIZE 7

// Capability bits of the ACM functional descriptor.
#define ACM_CAP_COMM_FEATURE 0x01
// Without this bit neither SET_LINE_CODING nor SET_CONTROL_LINE_STATE is sent, and the control
// handlers that would send them report success.
#define ACM_CAP_LINE 0x02

#define PADDING_QUERY 0xFE
#define PADDING_END 0xFF
#define TRAILER_CONFIRM 0x81

// bGUID of the padding model's MDLM descriptor, in descriptor order.
static const UCHAR kPaddingModelGuid[16] = {0x98, 0xB0, 0x6A, 0x49, 0xB0, 0x9E, 0x48, 0x96,
                                            0x94, 0x46, 0xD9, 0x9A, 0x28, 0xCA, 0x4E, 0x5D};
static const UCHAR kTrailer[4] = {0xDE, 0xAD, 0xBE, 0xEF};

extern "C" const UCHAR ZOLVACM_PaddingAnswer[4] = {0x5A, 0x45, 0x38, 0x38};

static ULONG IgnoreValue(PDEVICE_OBJECT DeviceObject, USHORT Index, USHORT Value) { return 0; }
static ULONG IgnoreIndex(PDEVICE_OBJECT DeviceObject, USHORT Index) { return 0; }

// SERIAL_STATE is the one notification acted on. The entries are positional between two magic
// values, so a change must keep the others in their slots.
static const ZOLVCDC_NOTIFICATION_CALLBACKS kCallbacks = {
    ZOLVCDC_CALLBACKS_MAGIC, IgnoreValue, IgnoreIndex, NULL, NULL, ZOLVACM_OnSerialState, NULL, NULL, NULL, NULL,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, ZOLVCDC_CALLBACKS_END_MAGIC,
};

static PZOLVUSB_DEVICE_EXTENSION ExtOf(PZOLVMODEM_SERIAL_STATE State) { return State->Extension; }
// The result may be null, and the code below checks for that before it reads the function.
static PZOLVCDC_FUNCTION FunctionOf(PZOLVMODEM_SERIAL_STATE State) { return ZOLVCDC_DeviceFunction(State->DeviceObject); }
static ULONG Param(PZOLVMODEM_SERIAL_STATE State, ULONG Row) { return State->Parameters[Row].Value; }
static BOOLEAN PoweredDown(PZOLVMODEM_SERIAL_STATE State) {
  return (State->EnableSelectiveSuspendHeuristics & ZOLVMODEM_SS_POWERED_DOWN) != 0 ? TRUE : FALSE;
}
static USHORT CommInterfaceNumber(PZOLVCDC_FUNCTION Function) {
  return Function->CommunicationInterface != NULL ? (USHORT)Function->CommunicationInterface->InterfaceNumber : 0;
}
static BOOLEAN HasLineCapability(PZOLVCDC_FUNCTION Function) {
  return Function != NULL && (Function->AcmCapabilities & ACM_CAP_LINE) != 0 ? TRUE : FALSE;
}
// The data interface: the Union's first subordinate, else the communication interface itself.
static PZOLVUSB_INTERFACE_NODE DataInterfaceOf(PZOLVCDC_FUNCTION Function) {
  if (Function == NULL) return NULL;
  return Function->SubordinateCount != 0 ? Function->Subordinates[0] : Function->CommunicationInterface;
}
// The searches for the ACM and MDLM functional descriptors start from this setting.
static PZOLVUSB_ALTERNATE_SETTING_NODE FirstSetting(PZOLVCDC_FUNCTION Function) {
  return Function != NULL && Function->CommunicationInterface != NULL ? Function->CommunicationInterface->Settings
                                                                        : NULL;
}

// ---------------------------------------------------------------------------------------------
// Synchronous requests

NTSTATUS ZOLVACM_GetCommFeature(PZOLVMODEM_SERIAL_STATE State, USHORT Feature, PUCHAR Buffer) {
  if (Buffer == NULL) return STATUS_INVALID_PARAMETER;
  PZOLVCDC_FUNCTION f = FunctionOf(State);
  if (f == NULL) return STATUS_UNSUCCESSFUL;
  ULONG got = 0;
  NTSTATUS status = ZOLVMODEM_ControlInSync(State, ACM_GET_COMM_FEATURE, ACM_ABSTRACT_STATE, CommInterfaceNumber(f),
                                            Buffer, 2, URB_FUNCTION_CLASS_INTERFACE, &got);
  // A short answer would leave the feature word half read.
  if (NT_SUCCESS(status) && got < 2) status = STATUS_UNSUCCESSFUL;
  return status;
}

NTSTATUS ZOLVACM_SetCommFeature(PZOLVMODEM_SERIAL_STATE State, USHORT Feature, PUCHAR Buffer) {
  if (Buffer == NULL) return STATUS_INVALID_PARAMETER;
  PZOLVCDC_FUNCTION f = FunctionOf(State);
  if (f == NULL) return STATUS_UNSUCCESSFUL;
  return ZOLVMODEM_ClassOutSync(State, ACM_SET_COMM_FEATURE, CommInterfaceNumber(f), Buffer, 2);
}

// Reads the abstract state, sets the given bits and clears the others of idle and multiplexed.
static NTSTATUS ChangeAbstractState(PZOLVMODEM_SERIAL_STATE State, UCHAR Set, UCHAR Clear) {
  if (FunctionOf(State) == NULL) return STATUS_UNSUCCESSFUL;
  UCHAR feature[2] = {0, 0};
  NTSTATUS status = ZOLVACM_GetCommFeature(State, ACM_ABSTRACT_STATE, feature);
  if (!NT_SUCCESS(status)) return status;
  // Open sets 0x02 and clears 0x01, which turns 0x03 into 0x02. Bits outside Set and Clear, and
  // the second byte, go back as they were read.
  feature[0] = (UCHAR)((feature[0] & ~Clear) | Set);
  return ZOLVACM_SetCommFeature(State, ACM_ABSTRACT_STATE, feature);
}

// Sets idle and multiplexed together, for a port that is connected but not open: Connect and Close
// call it.
NTSTATUS ZOLVACM_SetAbstractState(PZOLVMODEM_SERIAL_STATE State) { return ChangeAbstractState(State, 0x03, 0); }

NTSTATUS ZOLVACM_SetControlLineStateSync(PZOLVMODEM_SERIAL_STATE State, UCHAR Request, USHORT LineState) {
  PZOLVUSB_DEVICE_EXTENSION ext = ExtOf(State);
  if (ext->Gone) return STATUS_CANCELLED;
  PZOLVCDC_FUNCTION f = FunctionOf(State);
  if (f == NULL) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = STATUS_SUCCESS;
  PURB urb = ZOLVCDC_BuildInterfaceRequestUrb(f, &status, 0x20, ACM_SET_CONTROL_LINE_STATE, LineState, NULL, 0);
  if (urb == NULL) return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
  // Waits for the transfer, so the caller must not hold a spin lock. The URB stays this function's
  // to free, whatever the status.
  status = ZOLVUSB_CallUSBD_UnStall(State->DeviceObject, urb);
  ExFreePool(urb);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Byte padding

// The next descriptor after D within the configuration, or null at its end or at a malformed one.
static PUSB_COMMON_DESCRIPTOR NextDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Config, PUSB_COMMON_DESCRIPTOR D) {
  PUCHAR end = (PUCHAR)Config + Config->wTotalLength;
  PUCHAR next = (PUCHAR)D + D->bLength;
  // A zero length would keep the walk on the same descriptor forever, and the two header bytes
  // must lie within wTotalLength before the next bLength is read.
  if (D->bLength == 0 || next + 2 > end) return NULL;
  PUSB_COMMON_DESCRIPTOR n = (PUSB_COMMON_DESCRIPTOR)next;
  // The whole descriptor has to fit as well, so callers may read up to its bLength.
  if (n->bLength < 2 || next + n->bLength > end) return NULL;
  return n;
}

// Gives two results. The status says whether the descriptors describe transmit padding, and
// Acm.TrailerFilterOn whether received data may carry the trailer. In the detail descriptor both
// need bit 0 of the control byte; padding then needs bit 0 of the data byte and the trailer bit 4.
// A data byte of 0x11 gives both, 0x10 the trailer alone.
NTSTATUS ZOLVACM_DetectBytePadding(PZOLVMODEM_SERIAL_STATE State, PZOLVUSB_ALTERNATE_SETTING_NODE Setting) {
  if (Setting == NULL || Setting->Interface == NULL) return STATUS_UNSUCCESSFUL;
  // Every byte read from a descriptor lies within its bLength.
  PUSB_COMMON_DESCRIPTOR mdlm = ZOLVCDC_FindFunctionalDescriptor(Setting, ZOLVCDC_CS_INTERFACE, ZOLVCDC_SUBTYPE_MDLM, 21);
  // The GUID starts at offset 5, so the minimum length of 21 asked for above just covers its 16
  // bytes.
  if (mdlm == NULL || RtlCompareMemory((PUCHAR)mdlm + 5, kPaddingModelGuid, 16) != 16) return STATUS_UNSUCCESSFUL;
  PUSB_CONFIGURATION_DESCRIPTOR config = Setting->Interface->Configuration->Descriptor;
  PUCHAR detail = NULL;
  // The detail must belong to this MDLM descriptor: an interface descriptor or another MDLM ends
  // the search. Of several details, the first whose type byte is 0 is taken.
  for (PUSB_COMMON_DESCRIPTOR d = NextDescriptor(config, mdlm); d != NULL; d = NextDescriptor(config, d)) {
    if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) break;
    if (d->bDescriptorType != ZOLVCDC_CS_INTERFACE || d->bLength < 3) continue;
    UCHAR subtype = ((PUCHAR)d)[2];
    if (subtype == ZOLVCDC_SUBTYPE_MDLM) break;
    if (subtype == ZOLVCDC_SUBTYPE_MDLM_DETAIL && d->bLength >= 4 && ((PUCHAR)d)[3] == 0) {
      detail = (PUCHAR)d;
      break;
    }
  }
  // Bytes 4 and 5 are read next, so six must be present.
  if (detail == NULL || detail[0] < 6) return STATUS_UNSUCCESSFUL;
  UCHAR control = detail[4];
  UCHAR data = detail[5];
  if ((control & 0x01) != 0 && (data & 0x10) != 0) {
    State->Acm.TrailerFilterOn = 1;
  } else {
    // If the descriptors do not promise the trailer, the registry can still turn the filter on. A
    // value of 0 leaves the flag as it was, which is 0 when NegotiatePadding calls.
    ULONG value = 0;
    if (!NT_SUCCESS(ZOLVUSB_ReadDeviceDword(ExtOf(State)->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                            L"EnableBytePaddingFeature", &value))) {
      State->Acm.TrailerFilterOn = 0;
    } else if (value != 0) {
      State->Acm.TrailerFilterOn = 1;
    }
  }
  return (control & 0x01) != 0 && (data & 0x01) != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS ZOLVACM_ConfirmBytePadding(PDEVICE_OBJECT DeviceObject) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  // A filter that is off needs no question to the device. One that is on stays on if the device
  // answers with the single byte 0x01; any other outcome turns it off, and received data then pass
  // unchanged.
  if (state->Acm.TrailerFilterOn == 0) return STATUS_UNSUCCESSFUL;
  PZOLVCDC_FUNCTION f = FunctionOf(state);
  UCHAR answer = 0;
  ULONG got = 0;
  NTSTATUS status = f == NULL ? STATUS_UNSUCCESSFUL
                              : ZOLVMODEM_ControlInSync(state, TRAILER_CONFIRM, 1, CommInterfaceNumber(f), &answer, 1,
                                                        URB_FUNCTION_VENDOR_DEVICE, &got);
  if (NT_SUCCESS(status) && (got != 1 || answer != 0x01)) status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) state->Acm.TrailerFilterOn = 0;
  return status;
}

static VOID FreePaddingBuffer(PZOLVMODEM_SERIAL_STATE State) {
  // The mode goes off before its buffer is freed, so that PaddingOn does not stay set without a
  // buffer.
  State->PaddingOn = 0;
  if (State->PaddingBuffer != NULL) ExFreePool(State->PaddingBuffer);
  State->PaddingBuffer = NULL;
}

// Padding is in force only when the descriptors describe it and the device proves it.
static VOID NegotiatePadding(PZOLVMODEM_SERIAL_STATE State) {
  // Padding is on provisionally unless a parameter disables it, and the steps below take it back.
  // When it is disabled, or there is no communication interface, trailer stripping stays off too.
  State->PaddingOn = Param(State, ZOLVMODEM_P_DISABLE_CR1010) == 0 ? 1 : 0;
  State->Acm.TrailerFilterOn = 0;
  PZOLVUSB_ALTERNATE_SETTING_NODE setting = FirstSetting(FunctionOf(State));
  if (State->PaddingOn == 0 || setting == NULL) {
    State->PaddingOn = 0;
    return;
  }
  if (!NT_SUCCESS(ZOLVACM_DetectBytePadding(State, setting))) {
    State->PaddingOn = 0;
  } else {
    if (State->PaddingBuffer == NULL) {
      State->PaddingBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, ZOLVMODEM_PADDING_BUFFER_SIZE, ZOLVUSB_POOL_TAG);
    }
    if (State->PaddingBuffer == NULL) {
      State->PaddingOn = 0;
    } else {
      RtlZeroMemory(State->PaddingBuffer, ZOLVMODEM_PADDING_BUFFER_SIZE);
      UCHAR answer[4] = {0, 0, 0, 0};
      ULONG got = 0;
      NTSTATUS status = ZOLVMODEM_ControlInSync(State, PADDING_QUERY, 0, 0, answer, 4, URB_FUNCTION_VENDOR_DEVICE, &got);
      // Both length and content must match. The answer starts zeroed, so a short transfer cannot
      // pass on bytes left on the stack.
      if (NT_SUCCESS(status) && got == 4 && RtlCompareMemory(answer, ZOLVACM_PaddingAnswer, 4) == 4) {
        State->PadByte = 0xFF;
      } else {
        FreePaddingBuffer(State);
      }
    }
  }
  // Runs even when padding was refused, because the detection may have turned the trailer filter
  // on by itself.
  ZOLVACM_ConfirmBytePadding(State->DeviceObject);
}

// ---------------------------------------------------------------------------------------------
// Hooks

NTSTATUS ZOLVACM_Connect(PDEVICE_OBJECT DeviceObject) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PZOLVCDC_FUNCTION f = FunctionOf(state);
  // While the powered-down mark is set this block is skipped: the negotiated padding, the line
  // word and the feature choices are kept, and just the notifications below are set up again.
  if (!PoweredDown(state)) {
    NegotiatePadding(state);
    state->EnableCR1146 = Param(state, ZOLVMODEM_P_ENABLE_CR1146);
    state->AtCommand.EnableFilter = Param(state, ZOLVMODEM_P_ENABLE_AT_CMD_FILTER);
    state->AtCommand.TimeoutMs = Param(state, ZOLVMODEM_P_AT_CMD_TIMEOUT_MS);
    KIRQL irql;
    KeAcquireSpinLock(&state->ControlLock, &irql);
    if (state->EnableCR1146 != 0) {
      state->ChannelIdentity = ZOLVMODEM_ChannelIdentity;
      state->ChannelIdentityLength = sizeof(ZOLVMODEM_ChannelIdentity);
      state->ChannelWaitPending = FALSE;
    }
    // The two low bits, DTR and RTS, survive and the rest is replaced by 0x30, so 0x83 becomes
    // 0x33. The modem status starts from the same word until the device reports its own state.
    state->LineWord = (state->LineWord & 3) | 0x30;
    state->ModemStatus = state->LineWord;
    KeReleaseSpinLock(&state->ControlLock, irql);
    state->Acm.EnableCR1147 = Param(state, ZOLVMODEM_P_ENABLE_CR1147);
    state->Acm.IdleFeature = Param(state, ZOLVMODEM_P_ENABLE_SET_CLEAR_FEATURE_IDLE);
    PZOLVUSB_ALTERNATE_SETTING_NODE setting = FirstSetting(f);
    PUSB_COMMON_DESCRIPTOR acm =
        setting != NULL ? ZOLVCDC_FindFunctionalDescriptor(setting, ZOLVCDC_CS_INTERFACE, ZOLVCDC_SUBTYPE_ACM, 4) : NULL;
    // A parameter asks for the idle feature, but the capabilities in byte 3 of the ACM descriptor
    // must offer it as well. The minimum length of 4 in the search makes that byte readable.
    if (acm == NULL || (((PUCHAR)acm)[3] & ACM_CAP_COMM_FEATURE) == 0) state->Acm.IdleFeature = 0;
    if (state->Acm.IdleFeature != 0 && f != NULL) {
      // Neither result is looked at, so a device that refuses these requests is still connected.
      ZOLVMODEM_ClassOutSync(state, ACM_CLEAR_COMM_FEATURE, CommInterfaceNumber(f), NULL, 0);
      ZOLVACM_SetAbstractState(state);
    }
  }
  if (f != NULL) {
    // The callbacks go in first, so a notification that arrives as soon as processing starts finds
    // them. With EnableOpenCloseNotificationControl set, Open starts the processing and Close
    // stops it instead.
    ZOLVCDC_SetNotificationCallbacks(f, &kCallbacks);
    if (state->EnableOpenCloseNotificationControl == 0) ZOLVCDC_StartNotificationProcessing(f);
  }
  return STATUS_SUCCESS;
}

VOID ZOLVACM_Disconnect(PDEVICE_OBJECT DeviceObject) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  // While powered down the padding mode and its buffer stay for the return to D0; the buffer
  // goes with the serial state at the latest.
  if (!PoweredDown(state) && state->PaddingOn != 0 && state->PaddingBuffer != NULL) {
    UCHAR answer[4];
    // Tells the device to end padding before the buffer goes. The answer is read but not used, and
    // a failure changes nothing here.
    ZOLVMODEM_ControlInSync(state, PADDING_END, 0, 0, answer, 4, URB_FUNCTION_VENDOR_DEVICE, NULL);
    FreePaddingBuffer(state);
  }
  PZOLVCDC_FUNCTION f = FunctionOf(state);
  if (state->EnableOpenCloseNotificationControl == 0 && f != NULL) ZOLVCDC_StopNotificationProcessingExGen(f);
}

// Returns success on every path. If the notifications cannot be started or the idle state cannot
// be left, the hook ends early and DTR is not raised.
NTSTATUS ZOLVACM_Open(PDEVICE_OBJECT DeviceObject, ULONG Zero) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PZOLVCDC_FUNCTION f = FunctionOf(state);
  if (state->EnableOpenCloseNotificationControl != 0) {
    NTSTATUS started = f != NULL ? ZOLVCDC_StartNotificationProcessing(f) : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(started)) return STATUS_SUCCESS;
  }
  if (state->Acm.IdleFeature != 0 && !PoweredDown(state)) {
    // Not idle, data multiplexed.
    if (f == NULL || !NT_SUCCESS(ChangeAbstractState(state, 0x02, 0x01))) return STATUS_SUCCESS;
  }
  // With no handle open there is nobody to raise DTR for. In the second case Close has left the
  // lines as they were, so there is nothing to send again.
  if (ExtOf(state)->OpenHandleCount == 0 ||
      ((state->EnableCloseProcessingHeuristics & 2) != 0 && PoweredDown(state))) {
    return STATUS_SUCCESS;
  }
  KIRQL irql;
  KeAcquireSpinLock(&state->ControlLock, &irql);
  state->LineWord |= ZOLVMODEM_LINE_DTR;
  // The value is taken under the lock and sent after its release, because the request waits for
  // the device. 3 is DTR with RTS, 1 is DTR alone.
  USHORT value = (state->LineWord & ZOLVMODEM_LINE_RTS) != 0 ? 3 : 1;
  KeReleaseSpinLock(&state->ControlLock, irql);
  if (HasLineCapability(f)) ZOLVACM_SetControlLineStateSync(state, ACM_SET_CONTROL_LINE_STATE, value);
  return STATUS_SUCCESS;
}

VOID ZOLVACM_Close(PDEVICE_OBJECT DeviceObject, ULONG Zero) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PZOLVCDC_FUNCTION f = FunctionOf(state);
  PZOLVUSB_INTERFACE_NODE iface = DataInterfaceOf(f);
  // The same test as in Open: with this heuristic, closing while powered down leaves the line
  // word, the device's lines and the data interface alone.
  BOOLEAN keep = (state->EnableCloseProcessingHeuristics & 2) != 0 && PoweredDown(state) ? TRUE : FALSE;
  if (!keep) {
    KIRQL irql;
    KeAcquireSpinLock(&state->ControlLock, &irql);
    // The line word is cleared even when the heuristic value 1 holds back the requests below, so
    // the next open starts with both lines low.
    state->LineWord &= ~(ULONG)(ZOLVMODEM_LINE_DTR | ZOLVMODEM_LINE_RTS);
    KeReleaseSpinLock(&state->ControlLock, irql);
    if ((state->EnableCloseProcessingHeuristics & 1) == 0) {
      if (HasLineCapability(f)) ZOLVACM_SetControlLineStateSync(state, ACM_SET_CONTROL_LINE_STATE, 0);
      if (state->Acm.IdleFeature != 0) ZOLVACM_SetAbstractState(state);
    }
    // Returns the data interface to setting 0. Selecting a setting invalidates the pipe handles,
    // so the pipes must be bound again before data move.
    if (iface != NULL) ZOLVUSB_SelectAlternateSetting(DeviceObject, iface->InterfaceNumber, 0);
  }
  if (state->EnableOpenCloseNotificationControl != 0 && f != NULL) ZOLVCDC_StopNotificationProcessingExGen(f);
}

// ---------------------------------------------------------------------------------------------
// Data path

NTSTATUS ZOLVACM_BindDataPipes(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PCZOLVUSB_INTERFACE_DRIVER driver = (PCZOLVUSB_INTERFACE_DRIVER)ext->InterfaceDriver;
  ZOLVUSB_INTERFACE_INFO info;
  RtlZeroMemory(&info, sizeof(info));
  if (driver == NULL || driver->Query == NULL || !NT_SUCCESS(driver->Query(DeviceObject, &info)) ||
      info.InterfaceInformation == NULL) {
    return STATUS_NO_SUCH_DEVICE;
  }
  // A setting without pipes is no error. Its interface number is noted, and InPipe and OutPipe are
  // left as they were, which is null when SelectDataInterface calls.
  if (info.InPipe == NULL && info.OutPipe == NULL) {
    state->DataInterfaceNumber = info.InterfaceInformation->InterfaceNumber;
    return STATUS_SUCCESS;
  }
  // One direction alone cannot serve the port. The state is written after the last check, so a
  // failure leaves the earlier pipes in place.
  if (info.InPipe == NULL || info.OutPipe == NULL) return STATUS_NO_SUCH_DEVICE;
  // Every packet computation divides by the packet sizes, which come from the device.
  if (info.InPipe->MaximumPacketSize == 0 || info.OutPipe->MaximumPacketSize == 0) return STATUS_INVALID_PARAMETER;
  state->DataInterfaceNumber = info.InterfaceInformation->InterfaceNumber;
  state->InPipe = info.InPipe;
  state->OutPipe = info.OutPipe;
  return STATUS_SUCCESS;
}

static BOOLEAN HasDataEndpoint(PZOLVUSB_ALTERNATE_SETTING_NODE Setting) {
  PZOLVUSB_ENDPOINT_NODE e = Setting->Endpoints;
  for (ULONG i = 0; e != NULL && i < Setting->NumberOfEndpoints; i++, e = e->Next) {
    UCHAR type = (UCHAR)(e->EndpointDescriptor->bmAttributes & 3);
    // Types 1 and 2 are isochronous and bulk. An interrupt or control endpoint, 3 or 0, does not
    // make a setting one for data.
    if (type == 1 || type == 2) return TRUE;
  }
  return FALSE;
}

// Takes the first setting with a data endpoint, since setting 0 may have none, selects it, binds
// its pipes and allocates the side buffer. The order is fixed: the pipes exist once the setting is
// selected, and the buffer is made when they are known.
NTSTATUS ZOLVACM_SelectDataInterface(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PZOLVCDC_FUNCTION f = FunctionOf(state);
  PZOLVUSB_INTERFACE_NODE iface = DataInterfaceOf(f);
  PZOLVUSB_ALTERNATE_SETTING_NODE chosen = NULL;
  PZOLVUSB_ALTERNATE_SETTING_NODE s = iface != NULL ? iface->Settings : NULL;
  for (ULONG i = 0; s != NULL && i < iface->NumberOfSettings; i++, s = s->Next) {
    if (HasDataEndpoint(s)) {
      chosen = s;
      break;
    }
  }
  if (state->SideBuffer != NULL) ExFreePool(state->SideBuffer);
  state->SideBuffer = NULL;
  // A chosen setting was reached through f and iface, so both are non-null from here on.
  if (chosen == NULL) return STATUS_UNSUCCESSFUL;
  if (f->SubordinateCount > 1) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    state->Resynchronise = FALSE;
    IoReleaseCancelSpinLock(irql);
  }
  NTSTATUS status = ZOLVUSB_SelectAlternateSetting(DeviceObject, iface->InterfaceNumber, chosen->AlternateSetting);
  if (!NT_SUCCESS(status)) return status;
  // A new selection makes the earlier pipe handles invalid.
  state->InPipe = NULL;
  state->OutPipe = NULL;
  status = ZOLVACM_BindDataPipes(DeviceObject);
  // Binding also succeeds when the query reports no pipes at all, so it is tried once more.
  if (NT_SUCCESS(status) && (state->InPipe == NULL || state->OutPipe == NULL)) status = ZOLVACM_BindDataPipes(DeviceObject);
  if (!NT_SUCCESS(status) || state->InPipe == NULL) return status;
  status = ZOLVMODEM_AllocSideBuffer(state);
  if (!NT_SUCCESS(status)) return status;
  // Opening again for a return to D0 while handles are open: the stream goes on where it was.
  if (ext->OpenHandleCount != 0) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    state->Resynchronise = FALSE;
    IoReleaseCancelSpinLock(irql);
  }
  return STATUS_SUCCESS;
}

// Nothing is copied: NewData points into the caller's buffer and just the length shrinks. Data
// without a trailer are also a success, with the length unchanged.
NTSTATUS ZOLVACM_StripPaddingTrailer(PZOLVMODEM_SERIAL_STATE State, PUCHAR Data, ULONG Length, PUCHAR *NewData,
                                     PULONG NewLength, ULONG Zero) {
  *NewData = Data;
  *NewLength = Length;
  PUSBD_PIPE_INFORMATION pipe = State->InPipe;
  // Five bytes are the trailer and at least one byte of data, which also keeps the look back over
  // four bytes inside the buffer. The packet size is the divisor below and must not be 0.
  if (State->Acm.TrailerFilterOn == 0 || pipe == NULL || pipe->PipeType != UsbdPipeTypeBulk || Length < 5 ||
      pipe->MaximumPacketSize == 0) {
    return STATUS_SUCCESS;
  }
  // The trailer is looked for where one or two data bytes stand before it in the last packet. With
  // 64-byte packets, 69 bytes leave 5 and shrink to 65, and 70 leave 6 and shrink to 66; 68 bytes
  // stay whole even if they end in the same four.
  ULONG edge = Length % pipe->MaximumPacketSize;
  if ((edge == 5 || edge == 6) && RtlCompareMemory(Data + Length - 4, kTrailer, 4) == 4) *NewLength = Length - 4;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Notifications

ULONG ZOLVACM_OnSerialState(PDEVICE_OBJECT DeviceObject, USHORT Index, USHORT UartState) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (state == NULL) return 0;
  // SERIAL_STATE has no bit for CTS, so it is reported as on; a program that waits for CTS before
  // sending would otherwise never send. A state of 0x03 gives CTS, DCD and DSR.
  UCHAR status = SERIAL_CTS_STATE;
  if ((UartState & 0x01) != 0) status |= SERIAL_DCD_STATE;
  if ((UartState & 0x02) != 0) status |= SERIAL_DSR_STATE;
  if ((UartState & 0x08) != 0) status |= SERIAL_RI_STATE;
  // Line errors the device reports (break, framing, parity, overrun) reach the program as the
  // errors of its comm status and as events.
  ULONG errors = 0;
  ULONG events = 0;
  if ((UartState & 0x04) != 0) {
    errors |= SERIAL_ERROR_BREAK;
    events |= SERIAL_EV_BREAK;
  }
  if ((UartState & 0x10) != 0) errors |= SERIAL_ERROR_FRAMING;
  if ((UartState & 0x20) != 0) errors |= SERIAL_ERROR_PARITY;
  if ((UartState & 0x40) != 0) errors |= SERIAL_ERROR_OVERRUN;
  // Break has an event of its own and the other errors share SERIAL_EV_ERR: 0x14, break with
  // framing, raises both.
  if ((errors & ~(ULONG)SERIAL_ERROR_BREAK) != 0) events |= SERIAL_EV_ERR;
  if (errors != 0) {
    KIRQL irql;
    KeAcquireSpinLock(&state->ControlLock, &irql);
    // New errors are added to those already held, and the events are signalled after the lock is
    // released.
    state->ErrorWord |= errors;
    KeReleaseSpinLock(&state->ControlLock, irql);
    ZOLVMODEM_SignalEvents(state, events, FALSE);
  }
  return ZOLVMODEM_UpdateModemStatus(DeviceObject, status);
}

// ---------------------------------------------------------------------------------------------
// Control handlers

static PVOID InputOf(PIRP Irp, PULONG Length) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  *Length = stack->Parameters.DeviceIoControl.InputBufferLength;
  return Irp->AssociatedIrp.SystemBuffer;
}
static ULONG CodeOf(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode; }

// Fills and sends SET_LINE_CODING from the port's settings; the control lock is held by nobody.
static NTSTATUS SendLineCoding(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PBOOLEAN Complete, PUCHAR Coding) {
  *Complete = FALSE;
  // FALSE in Complete tells the dispatcher to leave the IRP alone, since the request goes on after
  // the return. Coding goes with it, and ZOLVMODEM_FreeRequestBuffer is passed for its end, so the
  // callers neither free the buffer nor touch it again.
  return ZOLVMODEM_SendClassRequestAsync(State, Irp, ACM_SET_LINE_CODING, 0, Coding, ACM_LINE_CODING_SIZE,
                                         ZOLVMODEM_FreeRequestBuffer);
}
// Writing byte by byte gives the little-endian order CDC asks for: 115200 is 0x0001C200 and goes
// out as 00 C2 01 00. The callers hold ControlLock, so rate and format belong together.
static VOID FillLineCoding(PZOLVMODEM_SERIAL_STATE State, PUCHAR Coding) {
  ULONG rate = State->BaudRate;
  Coding[0] = (UCHAR)rate;
  Coding[1] = (UCHAR)(rate >> 8);
  Coding[2] = (UCHAR)(rate >> 16);
  Coding[3] = (UCHAR)(rate >> 24);
  Coding[4] = State->StopBits;
  Coding[5] = State->Parity;
  Coding[6] = State->WordLength;
}
// Nonpaged, because the buffer is filled under a spin lock and then read by a transfer.
static PUCHAR AllocLineCoding() {
  PUCHAR coding = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, ACM_LINE_CODING_SIZE, ZOLVUSB_POOL_TAG);
  if (coding != NULL) RtlZeroMemory(coding, ACM_LINE_CODING_SIZE);
  return coding;
}

NTSTATUS ZOLVACM_IoctlSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  ULONG in;
  PVOID buffer = InputOf(Irp, &in);
  if (in < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG rate = *(PULONG)buffer;
  if (rate == 0) return STATUS_INVALID_PARAMETER;
  // A device without the line capability gets no request: the call succeeds and the new rate is
  // not stored.
  if (!HasLineCapability(FunctionOf(state))) return STATUS_SUCCESS;
  // Allocated before the lock is taken and the state changed, so a failure leaves the old rate in
  // force.
  PUCHAR coding = AllocLineCoding();
  if (coding == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  KIRQL irql;
  KeAcquireSpinLock(&state->ControlLock, &irql);
  state->BaudRate = rate;
  FillLineCoding(state, coding);
  KeReleaseSpinLock(&state->ControlLock, irql);
  return SendLineCoding(state, Irp, Complete, coding);
}

NTSTATUS ZOLVACM_IoctlSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  ULONG in;
  PVOID buffer = InputOf(Irp, &in);
  if (in < sizeof(SERIAL_LINE_CONTROL)) return STATUS_BUFFER_TOO_SMALL;
  SERIAL_LINE_CONTROL lc = *(PSERIAL_LINE_CONTROL)buffer;
  if (!ZOLVMODEM_LineControlSettable(state, &lc)) return STATUS_INVALID_PARAMETER;
  if (!HasLineCapability(FunctionOf(state))) return STATUS_SUCCESS;
  PUCHAR coding = AllocLineCoding();
  if (coding == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  KIRQL irql;
  KeAcquireSpinLock(&state->ControlLock, &irql);
  state->Parity = lc.Parity;
  state->StopBits = lc.StopBits;
  state->WordLength = lc.WordLength;
  // One bit for every data bit: a word length of 7 gives 0x7F and 8 gives 0xFF.
  // SuppressDataMasking lets all eight through.
  state->DataMask = state->SuppressDataMasking != 0 ? 0xFF : (UCHAR)((1u << lc.WordLength) - 1);
  FillLineCoding(state, coding);
  KeReleaseSpinLock(&state->ControlLock, irql);
  return SendLineCoding(state, Irp, Complete, coding);
}

static NTSTATUS SendLineState(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PBOOLEAN Complete, USHORT Value) {
  // Complete is left as the caller set it, since no request goes out and the IRP is finished at
  // once.
  if (!HasLineCapability(FunctionOf(State))) return STATUS_SUCCESS;
  *Complete = FALSE;
  return ZOLVMODEM_SendClassRequestAsync(State, Irp, ACM_SET_CONTROL_LINE_STATE, Value, NULL, 0,
                                         ZOLVMODEM_IgnoreRequestError);
}

// Sets or clears one line of the line word (unless the handshake owns it) and tells the device
// both lines.
static NTSTATUS SetLine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete, ULONG Line, BOOLEAN On) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  KIRQL irql;
  KeAcquireSpinLock(&state->ControlLock, &irql);
  // Under handshake, and for RTS also under transmit toggle, the driver moves the line itself. A
  // program's own change would disturb the flow control, so it is refused.
  ULONG rts = state->Handflow.FlowReplace & SERIAL_RTS_MASK;
  BOOLEAN owned = Line == ZOLVMODEM_LINE_DTR
                      ? (state->Handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE
                      : rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE;
  if (owned) {
    KeReleaseSpinLock(&state->ControlLock, irql);
    Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    return STATUS_INVALID_PARAMETER;
  }
  if (On) {
    state->LineWord |= Line;
  } else {
    state->LineWord &= ~Line;
  }
  // The request carries both lines, so the value is read under the same lock as the change:
  // clearing RTS while DTR is up sends 1.
  USHORT value = (USHORT)(state->LineWord & (ZOLVMODEM_LINE_DTR | ZOLVMODEM_LINE_RTS));
  KeReleaseSpinLock(&state->ControlLock, irql);
  return SendLineState(state, Irp, Complete, value);
}

NTSTATUS ZOLVACM_IoctlSetClrDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  return SetLine(DeviceObject, Irp, Complete, ZOLVMODEM_LINE_DTR, CodeOf(Irp) == IOCTL_SERIAL_SET_DTR);
}

NTSTATUS ZOLVACM_IoctlSetClrRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  return SetLine(DeviceObject, Irp, Complete, ZOLVMODEM_LINE_RTS, CodeOf(Irp) == IOCTL_SERIAL_SET_RTS);
}

NTSTATUS ZOLVACM_IoctlSetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  KIRQL irql;
  KeAcquireSpinLock(&state->ControlLock, &irql);
  // The shared handler may change the line word, and comparing it before and after shows whether
  // the device has to be told.
  ULONG before = state->LineWord;
  KeReleaseSpinLock(&state->ControlLock, irql);
  NTSTATUS status = ZOLVMODEM_IoctlSetHandflow(DeviceObject, Irp, Complete);
  if (!NT_SUCCESS(status)) return status;
  KeAcquireSpinLock(&state->ControlLock, &irql);
  ULONG after = state->LineWord;
  KeReleaseSpinLock(&state->ControlLock, irql);
  // An unchanged word needs no request, except the first time, when this handler has not yet sent
  // the device its lines.
  if (after == before && state->Acm.LineStateSent) return status;
  state->Acm.LineStateSent = TRUE;
  return SendLineState(state, Irp, Complete, (USHORT)(after & (ZOLVMODEM_LINE_DTR | ZOLVMODEM_LINE_RTS)));
}

static NTSTATUS SendBreak(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete, USHORT Value) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  // With this option the shared break handler does the work and no SEND_BREAK is sent from here.
  if (state->Acm.EnableCR1147 != 0) return ZOLVMODEM_IoctlSetBreak(DeviceObject, Irp, Complete);
  *Complete = FALSE;
  return ZOLVMODEM_SendClassRequestAsync(state, Irp, ACM_SEND_BREAK, Value, NULL, 0, NULL);
}

NTSTATUS ZOLVACM_IoctlSetBreakOn(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  // 0xFFFF starts a break that lasts until a SEND_BREAK of 0, which ZOLVACM_IoctlSetBreakOff
  // sends.
  return SendBreak(DeviceObject, Irp, Complete, 0xFFFF);
}

NTSTATUS ZOLVACM_IoctlSetBreakOff(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  return SendBreak(DeviceObject, Irp, Complete, 0);
}

NTSTATUS ZOLVACM_IoctlImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  ULONG in;
  PUCHAR input = (PUCHAR)InputOf(Irp, &in);
  if (in < 1) return STATUS_BUFFER_TOO_SMALL;
  // Leaving D0 with the port open forgets the pipes; the character then has nowhere to go.
  PUSBD_PIPE_INFORMATION pipe = state->OutPipe;
  if (pipe == NULL) return STATUS_INVALID_DEVICE_STATE;
  KIRQL irql;
  KeAcquireSpinLock(&state->ControlLock, &irql);
  // One immediate character is under way at a time. Test and claim share one hold of the lock, so
  // two callers cannot both find the slot empty; the second is refused.
  BOOLEAN busy = state->Acm.ImmediateIrp != NULL ? TRUE : FALSE;
  if (!busy) state->Acm.ImmediateIrp = Irp;
  KeReleaseSpinLock(&state->ControlLock, irql);
  if (busy) {
    *Complete = TRUE;
    Irp->IoStatus.Information = 0;
    return STATUS_INVALID_PARAMETER;
  }
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, ZOLVMODEM_URB_BLOCK_SIZE, ZOLVUSB_POOL_TAG);
  PUCHAR byte = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, 1, ZOLVUSB_POOL_TAG);
  // Whichever allocation succeeded is freed and the slot given back, or later immediate characters
  // would be refused for good.
  if (urb == NULL || byte == NULL) {
    if (urb != NULL) ExFreePool(urb);
    if (byte != NULL) ExFreePool(byte);
    KeAcquireSpinLock(&state->ControlLock, &irql);
    state->Acm.ImmediateIrp = NULL;
    KeReleaseSpinLock(&state->ControlLock, irql);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(urb, ZOLVMODEM_URB_BLOCK_SIZE);
  *byte = input[0];
  // Stands as the result if the lower driver completes the IRP without setting a status.
  Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  urb->UrbHeader.Length = 128;
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe->PipeHandle;
  urb->UrbBulkOrInterruptTransfer.TransferFlags = 0;
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 1;
  urb->UrbBulkOrInterruptTransfer.TransferBuffer = byte;
  // Stored before the IRP is sent, since the completion routine takes the URB from here and can
  // run before IoCallDriver returns.
  state->Acm.ImmediateUrb = urb;
  ZOLVMODEM_SetUrbRequest(Irp, ext->LowerDeviceObject, urb, ZOLVMODEM_ImmediateCharDone, state);
  InterlockedIncrement((volatile LONG *)&state->Stats.TransmittedCount);
  *Complete = FALSE;
  // The program sees the transfer's status whether the stack answers at once or later.
  IoMarkIrpPending(Irp);
  IoCallDriver(ext->LowerDeviceObject, Irp);
  // The IRP may already be completed and gone, so it is not touched after IoCallDriver. Having
  // been marked pending, it must be answered with STATUS_PENDING.
  return STATUS_PENDING;
}

NTSTATUS ZOLVMODEM_ImmediateCharDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Context;
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  KIRQL irql;
  KeAcquireSpinLock(&state->ControlLock, &irql);
  // The URB is taken and the slot emptied under one lock. Another immediate character may be
  // accepted from then on, so the rest works on the local pointer.
  PURB urb = state->Acm.ImmediateUrb;
  state->Acm.ImmediateUrb = NULL;
  state->Acm.ImmediateIrp = NULL;
  KeReleaseSpinLock(&state->ControlLock, irql);
  // Is handed the URB, so it must come before the URB and its one-byte buffer are freed.
  ZOLVMODEM_ResetOutPipeAfterImmediateChar(state, Irp, urb);
  if (urb != NULL) {
    if (urb->UrbBulkOrInterruptTransfer.TransferBuffer != NULL) ExFreePool(urb->UrbBulkOrInterruptTransfer.TransferBuffer);
    ExFreePool(urb);
  }
  // The request returns no data to the program, whatever the transfer counted.
  Irp->IoStatus.Information = 0;
  return Irp->IoStatus.Status;
}

// ---------------------------------------------------------------------------------------------
// The record

static const ZOLVMODEM_PERSONALITY_EXTENSION kExtension = {NULL, 0, NULL};

// The table through which the shared modem code reaches this personality. The entries are
// positional and must follow the structure; a NULL is a hook not provided here, and the ZOLVMODEM_
// functions are shared ones used as they are.
extern "C" const ZOLVMODEM_PERSONALITY ZOLVACM_Personality = {
    ZOLVMODEM_PERSONALITY_MAGIC,
    &ZOLVACM_IoctlTable,
    ZOLVMODEM_IOCTL_SLOTS,
    &kExtension,
    ZOLVACM_Connect,
    ZOLVACM_Disconnect,
    ZOLVACM_Open,
    ZOLVACM_Close,
    NULL,
    ZOLVACM_StripPaddingTrailer,
    ZOLVMODEM_NullHook,
    NULL,
    NULL,
    ZOLVACM_BindDataPipes,
    ZOLVACM_SelectDataInterface,
    ZOLVMODEM_StartReceive,
    ZOLVMODEM_CheckReceiveRoom,
    ZOLVMODEM_RestartReceive,
    ZOLVMODEM_KillRxIrp,
    ZOLVMODEM_SendAtCmd,
    ZOLVMODEM_PERSONALITY_END_MAGIC,
};
