// Device start commands of a scenario, sent to the still unconfigured handset while the bus
// device starts: the CR6293 query, repeated until the handset answers ready, and one control
// transfer stored as a setup packet ("DeviceStartCommand"). Neither can fail the start. Also the
// copy routine the children's descriptor answers use.
#include "ze88bus/ze88bus.h"

// Pool block for one URB. It must stay at least as large as the length written into the URB
// header, the 136 below.
#define ZOLVCDCBUS_URB_BLOCK 152
#define ZOLVCDCBUS_CONTROL_URB_LENGTH 136
#define ZOLVCDCBUS_CR6293_REQUEST 0x11
// Both the size of the reply buffer and the exact number of bytes a valid answer must bring.
#define ZOLVCDCBUS_CR6293_REPLY 3
// 429496 ms times 10000 is 4294960000, just under 2^32 (4294967296); one millisecond more would
// exceed it.
#define ZOLVCDCBUS_MAX_DELAY_MS 429496u  // the longest wait that fits 32 bits of 100 ns

// Reads a scenario value; a missing or unreadable one keeps the default.
static ULONG ZOLVCDCBUS_ReadScenarioValue(PZOLVUSB_DEVICE_EXTENSION Extension, ULONG Scenario, PCWSTR Format,
                                          ULONG Default) {
  // The path starts empty because the free at the end runs even when formatting failed.
  UNICODE_STRING path = {0, 0, NULL};
  ULONG value = Default;
  // If formatting fails, the query is skipped and value still holds the default. After a failed
  // query the default is put back, so nothing the query may have left in value counts.
  if (NT_SUCCESS(ZOLVUSB_FormatCountedString(&path, TRUE, Format, Scenario)) &&
      !NT_SUCCESS(ZOLVCDCBUS_QueryDriverKeyDword(Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, path.Buffer,
                                                 &value)))
    value = Default;
  ZOLVUSB_FreeCountedString(&path);
  return value;
}

// Runs the optional query first and then selects the configuration, since the query is meant for a
// handset that is not configured yet.
NTSTATUS ZOLVCDCBUS_StartStepCR6293(PDEVICE_OBJECT Fdo) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(Fdo);
  if (ext == NULL) return STATUS_INVALID_PARAMETER;
  ULONG scenario = 0;
  // Without a readable scenario number no query is sent. The query's status is dropped on purpose:
  // only the configuration step decides the result.
  if (NT_SUCCESS(ZOLVCDCBUS_ReadScenarioNumber(ext->PhysicalDeviceObject, &scenario)))
    ZOLVCDCBUS_RunCR6293Scenario(ext, scenario);
  return ZOLVUSB_SelectDefaultConfiguration(Fdo);
}

// "Configuration", then configurations 1 to n in turn, without entering the hook again.
static NTSTATUS ZOLVCDCBUS_SelectAnyConfiguration(PZOLVUSB_DEVICE_EXTENSION Extension) {
  PDEVICE_OBJECT fdo = Extension->DeviceObject;
  // This is what the caller gets when no configuration parameter is present and the tree lists no
  // configurations.
  NTSTATUS status = STATUS_DEVICE_CONFIGURATION_ERROR;
  if (Extension->ConfigurationTree == NULL) return STATUS_UNSUCCESSFUL;
  // The parameter only sets which configuration is tried first. If it fails, the loop still runs
  // through all of them: with a parameter of 2 and three configurations the order is 2, 1, 2, 3.
  if (Extension->Parameters != NULL && Extension->Parameters[ZOLVUSB_PARAM_CONFIGURATION].Present) {
    status = ZOLVUSB_SelectConfigurationByIndex(fdo, (LONG)Extension->Parameters[ZOLVUSB_PARAM_CONFIGURATION].Value);
    if (NT_SUCCESS(status)) return status;
  }
  for (ULONG i = 1; i <= Extension->ConfigurationTree->NumberOfConfigurations; i++) {
    status = ZOLVUSB_SelectConfigurationByIndex(fdo, (LONG)i);
    if (NT_SUCCESS(status)) return status;
  }
  // Reports the failure of the last attempt; earlier ones are lost.
  return status;
}

// Reads the stored packet, sends it if it can, and then selects a configuration. Every failure on
// the way to the send merely skips it.
NTSTATUS ZOLVCDCBUS_StartStepDeviceStartCommand(PZOLVUSB_DEVICE_EXTENSION Extension) {
  if (Extension == NULL) return STATUS_INVALID_PARAMETER;
  ULONG scenario = 0;
  if (NT_SUCCESS(ZOLVCDCBUS_ReadScenarioNumber(Extension->PhysicalDeviceObject, &scenario))) {
    UNICODE_STRING path = {0, 0, NULL};
    if (NT_SUCCESS(ZOLVUSB_FormatCountedString(&path, TRUE, L"Scenarios\\Scenario_%u\\DeviceStartCommand", scenario))) {
      ULONG size = 0;
      // The first call passes no buffer and only fetches the size; an empty value is treated like
      // a missing one.
      if (NT_SUCCESS(ZOLVCDCBUS_QueryDriverKeyBinary(Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                                     path.Buffer, NULL, &size)) &&
          size != 0) {
        PUCHAR packet = (PUCHAR)ZOLVCDCBUS_AllocateZeroed(size);
        if (packet != NULL) {
          // The size passed on is the one this second call leaves, so the packet check works on
          // what was read and not on the earlier estimate.
          if (NT_SUCCESS(ZOLVCDCBUS_QueryDriverKeyBinary(Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                                         path.Buffer, packet, &size)))
            ZOLVCDCBUS_SendSetupPacket(Extension->DeviceObject, packet, size);
          // The packet doubles as the transfer's data buffer, so it may be freed only once the
          // send has returned.
          ExFreePool(packet);
        }
      }
    }
    ZOLVUSB_FreeCountedString(&path);
  }
  return ZOLVCDCBUS_SelectAnyConfiguration(Extension);
}

NTSTATUS ZOLVCDCBUS_RunCR6293Scenario(PZOLVUSB_DEVICE_EXTENSION Extension, ULONG Scenario) {
  // The query is opt-in: a missing value reads as 0, and skipping it counts as success.
  if (ZOLVCDCBUS_ReadScenarioValue(Extension, Scenario, L"Scenarios\\Scenario_%u\\EnableCR6293", 0) == 0)
    return STATUS_SUCCESS;
  ULONG value = ZOLVCDCBUS_ReadScenarioValue(Extension, Scenario, L"Scenarios\\Scenario_%u\\CR6293_AC_wValue", 2);
  ULONG index = ZOLVCDCBUS_ReadScenarioValue(Extension, Scenario, L"Scenarios\\Scenario_%u\\CR6293_AC_wIndex", 0);
  ULONG delay =
      ZOLVCDCBUS_ReadScenarioValue(Extension, Scenario, L"Scenarios\\Scenario_%u\\CR6293_AC_RetryDelayInMs", 1024);
  // With the defaults, a handset that never gets ready holds up the start for 3 waits of 1024 ms,
  // about 3 seconds, plus the transfers.
  ULONG tries = ZOLVCDCBUS_ReadScenarioValue(Extension, Scenario, L"Scenarios\\Scenario_%u\\CR6293_AC_RetryCount", 3);
  return ZOLVCDCBUS_SendCR6293Query(Extension, value, index, delay, tries);
}

// A RetryCount of 0 still asks once; a delay beyond what a 32-bit wait holds is cut to it.
NTSTATUS ZOLVCDCBUS_SendCR6293Query(PZOLVUSB_DEVICE_EXTENSION Extension, ULONG Value, ULONG Index, ULONG DelayMs,
                                    ULONG Tries) {
  if (Tries == 0) Tries = 1;
  if (DelayMs > ZOLVCDCBUS_MAX_DELAY_MS) DelayMs = ZOLVCDCBUS_MAX_DELAY_MS;
  NTSTATUS status = STATUS_SUCCESS;
  UCHAR reply[ZOLVCDCBUS_CR6293_REPLY];
  // Only a well-formed answer that is not ready leads to another round. A failed allocation, a
  // failed transfer or a wrong length ends the loop at once.
  for (ULONG t = 0; t < Tries; t++) {
    PURB urb = (PURB)ZOLVCDCBUS_AllocateZeroed(ZOLVCDCBUS_URB_BLOCK);
    if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(reply, sizeof(reply));
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *r = &urb->UrbControlVendorClassRequest;
    r->Hdr.Length = ZOLVCDCBUS_CONTROL_URB_LENGTH;
    r->Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    // Short transfers are allowed so that a short answer arrives as a success with its real
    // length, which is then checked below.
    r->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    r->TransferBufferLength = sizeof(reply);
    r->TransferBuffer = reply;
    // Device to host, vendor type, device recipient: (0xC0 >> 5) & 3 is 2 and the low five bits
    // are 0.
    r->RequestTypeReservedBits = 0xC0;
    r->Request = ZOLVCDCBUS_CR6293_REQUEST;
    // Scenario values are 32 bits wide, but the request carries 16, so the upper half is dropped:
    // 0x10002 is sent as 2.
    r->Value = (USHORT)Value;
    r->Index = (USHORT)Index;
    status = ZOLVUSB_CallUSBD_UnStall(Extension->DeviceObject, urb);
    // The transfer replaces the requested length with the number of bytes moved. It has to be read
    // before the URB is freed.
    ULONG transferred = r->TransferBufferLength;
    ExFreePool(urb);
    if (!NT_SUCCESS(status)) return status;
    if (transferred != ZOLVCDCBUS_CR6293_REPLY) return STATUS_DEVICE_PROTOCOL_ERROR;
    // The third byte carries the state: 1 or 2 ends the query, anything else means wait and ask
    // again.
    if (reply[2] == 1 || reply[2] == 2) return status;
    LARGE_INTEGER wait;
    // A negative value is a relative wait in units of 100 ns, so 1024 ms becomes -10240000. The
    // cast comes first so that the product is computed in 64 bits.
    wait.QuadPart = -(LONGLONG)DelayMs * 10000;
    // Blocks the thread, so the query must run at an IRQL that allows waiting.
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
  }
  // Reached when the tries ran out. The status is that of the last transfer, so success here does
  // not mean the handset became ready.
  return status;
}

// Translates a raw setup packet into the matching URB without sending it. The caller must supply
// at least the 8 setup bytes and a zeroed URB, as only the fields a request needs are filled in.
// Length is taken from the caller, not from the packet.
NTSTATUS ZOLVCDCBUS_BuildUrbFromSetupPacket(PURB Urb, const UCHAR *Packet, PVOID Buffer, ULONG Length) {
  UCHAR type = Packet[0], request = Packet[1];
  // Setup fields are little-endian: bytes 0x34 0x12 give 0x1234.
  USHORT value = (USHORT)(Packet[2] | (Packet[3] << 8)), index = (USHORT)(Packet[4] | (Packet[5] << 8));
  // A type byte of 0x21 gives kind 1 (class) and recipient 1 (interface), sent to the device
  // because bit 7 is clear.
  ULONG kind = (type >> 5) & 3, recipient = type & 0x1F;
  BOOLEAN in = (type & 0x80) != 0;
  // Kind 3 is reserved. The recipient limit also keeps the index inside the four-entry tables
  // below.
  if (kind == 3 || recipient > 3) return STATUS_INVALID_PARAMETER;
  Urb->UrbHeader.Length = ZOLVCDCBUS_CONTROL_URB_LENGTH;
  if (kind != 0) {
    // Each table is ordered by recipient number: device, interface, endpoint, other. Reordering
    // one would address the wrong target.
    static const USHORT vendor[4] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                     URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER};
    static const USHORT klass[4] = {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                    URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER};
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *r = &Urb->UrbControlVendorClassRequest;
    // Kind can only be 1 or 2 here, so whatever is not vendor is class.
    r->Hdr.Function = kind == 2 ? vendor[recipient] : klass[recipient];
    r->TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN : 0;
    r->TransferBufferLength = Length;
    r->TransferBuffer = Buffer;
    r->RequestTypeReservedBits = type;
    r->Request = request;
    r->Value = value;
    r->Index = index;
    return STATUS_SUCCESS;
  }
  // Only standard requests get here. Each has its own URB function and layout instead of the
  // generic one above.
  switch (request) {
    case USB_REQUEST_GET_STATUS: {
      static const USHORT f[4] = {URB_FUNCTION_GET_STATUS_FROM_DEVICE, URB_FUNCTION_GET_STATUS_FROM_INTERFACE,
                                  URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, URB_FUNCTION_GET_STATUS_FROM_OTHER};
      Urb->UrbHeader.Function = f[recipient];
      Urb->UrbControlGetStatusRequest.TransferBuffer = Buffer;
      Urb->UrbControlGetStatusRequest.TransferBufferLength = Length;
      Urb->UrbControlGetStatusRequest.Index = index;
      return STATUS_SUCCESS;
    }
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE: {
      static const USHORT clear[4] = {URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE,
                                      URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, URB_FUNCTION_CLEAR_FEATURE_TO_OTHER};
      static const USHORT set[4] = {URB_FUNCTION_SET_FEATURE_TO_DEVICE, URB_FUNCTION_SET_FEATURE_TO_INTERFACE,
                                    URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, URB_FUNCTION_SET_FEATURE_TO_OTHER};
      Urb->UrbHeader.Function = request == USB_REQUEST_CLEAR_FEATURE ? clear[recipient] : set[recipient];
      // Feature requests have no data stage, so Buffer and Length are not used.
      Urb->UrbControlFeatureRequest.FeatureSelector = value;
      Urb->UrbControlFeatureRequest.Index = index;
      return STATUS_SUCCESS;
    }
    case USB_REQUEST_GET_DESCRIPTOR:
    case USB_REQUEST_SET_DESCRIPTOR:
      // The functions chosen below address the device only, so other recipients are refused.
      if (recipient != 0) return STATUS_INVALID_PARAMETER;
      Urb->UrbHeader.Function = request == USB_REQUEST_GET_DESCRIPTOR ? URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE
                                                                      : URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE;
      Urb->UrbControlDescriptorRequest.TransferBuffer = Buffer;
      Urb->UrbControlDescriptorRequest.TransferBufferLength = Length;
      // The value's low byte is the descriptor index and its high byte the type: 0x0302 asks for
      // type 3, index 2.
      Urb->UrbControlDescriptorRequest.Index = (UCHAR)value;
      Urb->UrbControlDescriptorRequest.DescriptorType = (UCHAR)(value >> 8);
      Urb->UrbControlDescriptorRequest.LanguageId = index;
      return STATUS_SUCCESS;
    case USB_REQUEST_GET_CONFIGURATION:
      if (recipient != 0 || !in) return STATUS_INVALID_PARAMETER;
      Urb->UrbHeader.Function = URB_FUNCTION_GET_CONFIGURATION;
      Urb->UrbControlGetConfigurationRequest.TransferBuffer = Buffer;
      Urb->UrbControlGetConfigurationRequest.TransferBufferLength = Length;
      return STATUS_SUCCESS;
    case USB_REQUEST_GET_INTERFACE:
      if (recipient != 1 || !in) return STATUS_INVALID_PARAMETER;
      Urb->UrbHeader.Function = URB_FUNCTION_GET_INTERFACE;
      Urb->UrbControlGetInterfaceRequest.TransferBuffer = Buffer;
      Urb->UrbControlGetInterfaceRequest.TransferBufferLength = Length;
      Urb->UrbControlGetInterfaceRequest.Interface = index;
      return STATUS_SUCCESS;
    // Other standard requests, such as setting the address or the configuration, are refused; the
    // configuration is chosen by the start step itself.
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// The packet is registry data: its size must be exactly the setup packet and its wLength bytes,
// and only host-to-device transfers are sent.
NTSTATUS ZOLVCDCBUS_SendSetupPacket(PDEVICE_OBJECT Fdo, const UCHAR *Packet, ULONG Size) {
  // Bytes 6 and 7 are read next, so the size must be checked first.
  if (Packet == NULL || Size < 8) return STATUS_INVALID_PARAMETER;
  ULONG length = (ULONG)Packet[6] | ((ULONG)Packet[7] << 8);
  // A packet announcing 2 data bytes must be exactly 10 bytes long. The length is at most 65535,
  // so adding 8 cannot overflow.
  if (Size != length + 8 || (Packet[0] & 0x80) != 0) return STATUS_INVALID_PARAMETER;
  PURB urb = (PURB)ZOLVCDCBUS_AllocateZeroed(ZOLVCDCBUS_URB_BLOCK);
  if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  // The data stage is sent straight from the packet, without a copy. Dropping const is acceptable
  // because a host-to-device transfer only reads the buffer.
  NTSTATUS status = ZOLVCDCBUS_BuildUrbFromSetupPacket(urb, Packet, length != 0 ? (PVOID)(Packet + 8) : NULL, length);
  if (NT_SUCCESS(status)) status = ZOLVUSB_CallUSBD_UnStall(Fdo, urb);
  ExFreePool(urb);
  return status;
}

// The MDL belongs to the function driver, which built or locked it: it is only mapped here,
// never probed or unlocked.
NTSTATUS ZOLVCDCBUS_CopyToBufferOrMdl(PVOID Buffer, PMDL Mdl, ULONG BufferLength, PULONG Copied, const VOID *Source,
                                      ULONG SourceLength) {
  *Copied = 0;
  // A plain buffer takes precedence; the MDL is mapped only when there is none.
  if (Buffer == NULL && Mdl != NULL) {
    // Mapping can fail when system address space runs short, and then nothing is copied.
    Buffer = MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority);
    if (Buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Having no destination is an error only if the caller claimed room for data.
  if (Buffer == NULL) return BufferLength != 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
  // A short buffer is not an error: with room for 9 bytes and a source of 32, the first 9 are
  // offered for copying and the call succeeds.
  ULONG n = BufferLength < SourceLength ? BufferLength : SourceLength;
  *Copied = ZOLVUSB_CopyOut(Buffer, BufferLength, 0, Source, n);
  return STATUS_SUCCESS;
}
