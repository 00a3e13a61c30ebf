// The KLSI-style personality: USB-to-serial adapters whose UART is set with vendor requests and
// whose data travel in 64-byte packets {count LE16 (0-62), data}. It frames writes, parses
// received packets, fixes up two chip registers at connect, resynchronises the baud rate at open
// and polls the input lines on the NT family.
#include "serial/vendor.h"

#define KLSI_TAG ZOLVUSB_POOL_TAG
#define KLSI_PACKET 64
// Two bytes of each packet go to the count, so 64 - 2 = 62 remain for data.
#define KLSI_PAYLOAD 62
#define KLSI_TX_PACKETS 64
// Must hold KLSI_TX_PACKETS whole packets: 64 * 64 = 4096. One transmit therefore carries at most
// 64 * 62 = 3968 data bytes.
#define KLSI_TX_BUFFER 4096

enum {
  KLSI_CONFIGURE = 0x01,
  KLSI_LINE_STATUS = 0x02,
  KLSI_LINE_STATE = 0x03,
  KLSI_FLOW = 0x05,
  KLSI_REGISTER = 0xFF,
};

// What differs between chip generations: the capabilities reported to callers and the rates
// accepted. CreateContext picks one from the interface protocol, and the instances are constant,
// so contexts only point at them.
typedef struct _ZOLVKLSI_VARIANT {
  const UCHAR *Properties;  // a 100-byte SERIAL_COMMPROP
  const ULONG *BaudTable;
  // Bounds each search of BaudTable. The table is shared, so an entry at or past this count is
  // unreachable for the variant even though it exists.
  ULONG BaudCount;
} ZOLVKLSI_VARIANT, *PZOLVKLSI_VARIANT;
typedef const ZOLVKLSI_VARIANT *PCZOLVKLSI_VARIANT;

// Per-device state, held through the serial state's PersonalityContext. It lives in nonpaged pool
// because the completion path reads it under a spin lock. DeleteContext frees it together with
// TransmitBuffer; Setting and Variant are borrowed.
typedef struct _ZOLVKLSI_CONTEXT {
  // One staging buffer per context: each BuildTransmit overwrites the frames of the one before, so
  // the earlier transfer must be finished by then.
  PUCHAR TransmitBuffer;
  PZOLVUSB_ALTERNATE_SETTING_NODE Setting;
  PCZOLVKLSI_VARIANT Variant;
  // The raw bInterfaceProtocol. Open and Close compare it with 2 directly instead of asking the
  // variant.
  UCHAR Protocol;
  BOOLEAN Strict;
  BOOLEAN SuppressFlow;
  // The immediate character in progress: its IRP and URB (null when none), and its packet.
  PIRP ImmediateIrp;
  PURB ImmediateUrb;
  // The immediate URB points straight at this array, so the context must outlive that transfer.
  UCHAR ImmediatePacket[KLSI_PACKET];
} ZOLVKLSI_CONTEXT, *PZOLVKLSI_CONTEXT;

// The position of a rate is the code sent to the chip: 115200 goes out as 0, 9600 as 6 and 230400
// as 12. Reordering or inserting entries changes what the chip is told.
static const ULONG ZOLVKLSI_BaudTable[13] = {115200, 57600, 38400, 28800, 19200, 14400, 9600,
                                             7200,   4800,  2400,  1200,  600,   230400};
// The same array under another name; the third variant gains 230400 only through its larger
// BaudCount.
#define ZOLVKLSI_BaudTableV3 ZOLVKLSI_BaudTable

// SERIAL_COMMPROP templates, byte for byte (little-endian fields).
#define U16(v) (UCHAR)((v) & 0xFF), (UCHAR)(((v) >> 8) & 0xFF)
#define U32(v) U16((v) & 0xFFFF), U16(((v) >> 16) & 0xFFFF)
// The fixed fields take 60 bytes and the name "KLSI USB Serial Vn.0" takes 20 two-byte characters,
// 40 bytes, which gives the 100 stated in the first field. A change of name length must change
// that field and the array sizes too.
#define KLSI_PROPERTIES(maxBaud, data, stopParity, generation)                                                    \
  {U16(100), U16(0x0100), U32(1), U32(0), U32(4096), U32(4096), U32(maxBaud), U32(1), U32(0xC7), U32(0x0F),     \
   U32(0x10067F60), U16(data), U16(stopParity), U32(4096), U32(4096), U32(0), U32(0),                            \
   'K', 0, 'L', 0, 'S', 0, 'I', 0, ' ', 0, 'U', 0, 'S', 0, 'B', 0, ' ', 0, 'S', 0, 'e', 0, 'r', 0, 'i', 0, 'a', 0, \
   'l', 0, ' ', 0, 'V', 0, generation, 0, '.', 0, '0', 0}
// Offers 8 data bits, one stop bit and no parity, nothing else. The alignment matters because
// Template reads these bytes through a structure with ULONG fields.
alignas(4) static const UCHAR kPropertiesV1[100] = KLSI_PROPERTIES(0x00020000, 0x0008, 0x0101, '1');
// Offers 5 to 8 data bits, one or two stop bits, and none, odd, even or mark parity. Space parity
// and 1.5 stop bits are absent from 0x0F05, so IoctlSetLineControl refuses them.
alignas(4) static const UCHAR kPropertiesV2[100] = KLSI_PROPERTIES(0x00020000, 0x000F, 0x0F05, '2');
// 0x10038400 is SERIAL_BAUD_USER (0x10000000) combined with 0x38400, which is 230400.
// IoctlGetProperties tests the user bit.
alignas(4) static const UCHAR kPropertiesV3[100] = KLSI_PROPERTIES(0x10038400, 0x000F, 0x0F05, '3');

// A count of 12 stops the search just before 230400, the last table entry.
static const ZOLVKLSI_VARIANT ZOLVKLSI_VariantV1 = {kPropertiesV1, ZOLVKLSI_BaudTable, 12};
static const ZOLVKLSI_VARIANT ZOLVKLSI_VariantV2 = {kPropertiesV2, ZOLVKLSI_BaudTable, 12};
static const ZOLVKLSI_VARIANT ZOLVKLSI_VariantV3 = {kPropertiesV3, ZOLVKLSI_BaudTableV3, 13};

// Makes no null check: a caller that uses the result needs a context from a successful
// CreateContext. Connect tests for one first.
static PZOLVKLSI_CONTEXT Context(PZOLVMODEM_SERIAL_STATE State) { return (PZOLVKLSI_CONTEXT)State->PersonalityContext; }
// Assembles the value byte by byte, so the source needs no alignment: 6A 04 00 00 gives
// 0x0000046A.
static ULONG ReadUlong(const UCHAR *p) {
  return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24;
}
// The cast drops const, but the template is shared static data and must only be read through this
// pointer.
static PSERIAL_COMMPROP Template(PZOLVKLSI_CONTEXT Ctx) { return (PSERIAL_COMMPROP)(PVOID)Ctx->Variant->Properties; }

// ---------------------------------------------------------------------------------------------
// Binding

extern "C" NTSTATUS ZOLVKLSI_MatchInterface(PZOLVUSB_DEVICE_EXTENSION Extension, const ZOLVUSB_INTERFACE_DRIVER_ENTRY *Row,
                                            PZOLVUSB_ALTERNATE_SETTING_NODE Setting) {
  // Without a setting the descriptor checks are skipped and only the protocol parameter can refuse
  // the match.
  if (Setting != NULL) {
    PUSB_INTERFACE_DESCRIPTOR d = Setting->InterfaceDescriptor;
    // Refuses settings with fewer than three endpoints, then those whose class or subclass is
    // neither 0 nor 0xFF.
    if (Setting->NumberOfEndpoints < 3) return STATUS_UNSUCCESSFUL;
    if ((d->bInterfaceClass != 0 && d->bInterfaceClass != 0xFF) ||
        (d->bInterfaceSubClass != 0 && d->bInterfaceSubClass != 0xFF)) {
      return STATUS_UNSUCCESSFUL;
    }
  }
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Extension->ClientState;
  if (state != NULL) {
    PZOLVUSB_PARAMETER protocol = &state->Parameters[ZOLVMODEM_P_KLSI_PROTOCOL];
    // An absent parameter accepts the device; a present one must be exactly 1.
    if (protocol->Present && protocol->Value != 1) return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Copes with a half-built context whose TransmitBuffer is still null, which CreateContext relies
// on when an allocation fails. Clearing the pointer makes a repeated call do nothing. TransmitUrb
// is not touched here.
extern "C" VOID ZOLVKLSI_DeleteContext(PZOLVUSB_DEVICE_EXTENSION Extension) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Extension->ClientState;
  if (state == NULL || state->PersonalityContext == NULL) return;
  PZOLVKLSI_CONTEXT ctx = Context(state);
  if (ctx->TransmitBuffer != NULL) ExFreePool(ctx->TransmitBuffer);
  ExFreePool(ctx);
  state->PersonalityContext = NULL;
}

extern "C" NTSTATUS ZOLVKLSI_CreateContext(PZOLVUSB_DEVICE_EXTENSION Extension, const ZOLVUSB_INTERFACE_DRIVER_ENTRY *Row,
                                           PZOLVUSB_ALTERNATE_SETTING_NODE Setting) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Extension->ClientState;
  if (Setting == NULL || state == NULL) return STATUS_UNSUCCESSFUL;
  // A fresh transmit URB block: the old one is freed, not left behind.
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, ZOLVMODEM_URB_BLOCK_SIZE, KLSI_TAG);
  if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  // The new block is in hand before the old one goes, so a failed allocation leaves the existing
  // TransmitUrb in place.
  RtlZeroMemory(urb, ZOLVMODEM_URB_BLOCK_SIZE);
  if (state->TransmitUrb != NULL) ExFreePool(state->TransmitUrb);
  state->TransmitUrb = urb;
  // Binding again replaces the context, so the earlier one and its buffer are released first. If a
  // later allocation fails, PersonalityContext stays null and Connect refuses.
  ZOLVKLSI_DeleteContext(Extension);
  PZOLVKLSI_CONTEXT ctx = (PZOLVKLSI_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(ZOLVKLSI_CONTEXT), KLSI_TAG);
  if (ctx == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroing also sets ImmediateIrp and ImmediateUrb to null, the idle state that
  // IoctlImmediateChar tests for.
  RtlZeroMemory(ctx, sizeof(*ctx));
  // Attached before its buffer exists, so that DeleteContext can find and free it on the failure
  // path below.
  state->PersonalityContext = ctx;
  ctx->TransmitBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, KLSI_TX_BUFFER, KLSI_TAG);
  if (ctx->TransmitBuffer == NULL) {
    ZOLVKLSI_DeleteContext(Extension);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(ctx->TransmitBuffer, KLSI_TX_BUFFER);
  ctx->Setting = Setting;
  ctx->Protocol = Setting->InterfaceDescriptor->bInterfaceProtocol;
  // Protocol 2 selects the second variant and 4 the third; every other value, 3 included, falls
  // back to the first. Protocol 3 still counts as 2 or above when Open and Close decide about DTR.
  ctx->Variant = ctx->Protocol == 2 ? &ZOLVKLSI_VariantV2 : ctx->Protocol == 4 ? &ZOLVKLSI_VariantV3 : &ZOLVKLSI_VariantV1;
  ctx->Strict = state->Parameters[ZOLVMODEM_P_STRICT_SET_HANDFLOW].Value != 0;
  ctx->SuppressFlow = state->Parameters[ZOLVMODEM_P_SUPPRESS_SET_FLOW_CONTROL].Value != 0;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Chip registers and the UART configuration

// A register read. A short answer is a failure: the fix-up must not write back a value it
// never read.
static NTSTATUS ZOLVKLSI_ReadChipRegister(PZOLVMODEM_SERIAL_STATE State, USHORT Register, PUCHAR Value) {
  ULONG got = 0;
  RtlZeroMemory(Value, 4);
  NTSTATUS status =
      ZOLVMODEM_ControlInSync(State, KLSI_REGISTER, 0x0007, Register, Value, 4, URB_FUNCTION_VENDOR_INTERFACE, &got);
  // A successful transfer may still bring fewer bytes than asked, and the rest of Value would then
  // be the zeros written above.
  if (NT_SUCCESS(status) && got < 4) status = STATUS_DEVICE_DATA_ERROR;
  return status;
}

static NTSTATUS ZOLVKLSI_WriteChipRegisters(PZOLVMODEM_SERIAL_STATE State, PUCHAR Block) {
  return ZOLVMODEM_VendorOutSync(State, KLSI_REGISTER, 0, Block, 11);
}

// Builds the 11-byte write block: five fixed bytes, the register number, then the value, both low
// byte first. For register 0x046A and value 0xC024DFFF the last six bytes are 6A 04 FF DF 24 C0.
static NTSTATUS WriteRegister(PZOLVMODEM_SERIAL_STATE State, USHORT Register, ULONG Value) {
  UCHAR block[11] = {0xB6, 0xC3, 0x04, 0x00, 0x00, (UCHAR)Register, (UCHAR)(Register >> 8), (UCHAR)Value,
                     (UCHAR)(Value >> 8), (UCHAR)(Value >> 16), (UCHAR)(Value >> 24)};
  return ZOLVKLSI_WriteChipRegisters(State, block);
}

// Applies the register fix-up as a chain in which any failure ends the rest. It returns nothing,
// so Connect goes on whatever the outcome.
static VOID ZOLVKLSI_PatchChipRegisters(PZOLVMODEM_SERIAL_STATE State) {
  UCHAR value[4];
  if (!NT_SUCCESS(ZOLVKLSI_ReadChipRegister(State, 0x046A, value))) return;
  ULONG v = ReadUlong(value);
  // Only a chip holding exactly this value is changed; any other is left untouched.
  if (v != 0xC024FFFFu) return;
  // Clears bit 13, turning 0xC024FFFF into 0xC024DFFF. If the chip keeps that, the test above
  // fails at the next connect and the sequence is not repeated.
  if (!NT_SUCCESS(WriteRegister(State, 0x046A, v & ~0x2000u))) return;
  static const USHORT kSetBit13[2] = {0xC024, 0xC028};
  for (ULONG i = 0; i < 2; i++) {
    if (!NT_SUCCESS(ZOLVKLSI_ReadChipRegister(State, kSetBit13[i], value))) return;
    // Writes back the value just read with bit 13 added, so the register's other bits are
    // preserved.
    if (!NT_SUCCESS(WriteRegister(State, kSetBit13[i], ReadUlong(value) | 0x2000u))) return;
  }
}

// The 5-byte configuration block of the port's current settings. Control lock held.
static VOID FillConfiguration(PZOLVMODEM_SERIAL_STATE State, PUCHAR Block) {
  PCZOLVKLSI_VARIANT v = Context(State)->Variant;
  // The search yields the table position used as the rate code. A rate not in the variant's part
  // of the table would leave index equal to BaudCount, which is why IoctlSetBaudRate checks a rate
  // before storing it.
  ULONG index = 0;
  while (index < v->BaudCount && v->BaudTable[index] != State->BaudRate) index++;
  Block[0] = 0x05;
  Block[1] = (UCHAR)index;
  Block[2] = State->WordLength;
  Block[3] = State->Parity;
  Block[4] = State->StopBits;
}

// Takes a snapshot of the settings under the lock and sends it after release, because a
// synchronous request waits and a thread must not wait while holding a spin lock. The caller must
// not hold ControlLock.
static NTSTATUS SendConfigurationSync(PZOLVMODEM_SERIAL_STATE State) {
  UCHAR block[5];
  KIRQL irql;
  KeAcquireSpinLock(&State->ControlLock, &irql);
  FillConfiguration(State, block);
  KeReleaseSpinLock(&State->ControlLock, irql);
  return ZOLVMODEM_VendorOutSync(State, KLSI_CONFIGURE, 0, block, sizeof(block));
}

// The block's last use ends with the transfer, so it is freed here, and null is passed on so that
// the shared mapper never sees the dead pointer.
static NTSTATUS ZOLVKLSI_SendConfigurationDone(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb,
                                               PZOLVMODEM_REQUEST_CONTEXT Request, PVOID Data, ULONG Transferred) {
  if (Data != NULL) ExFreePool(Data);
  return ZOLVMODEM_MapRequestError(State, Irp, Urb, Request, NULL, Transferred);
}

// Sends the configuration of the current settings on the caller's IRP.
static NTSTATUS ZOLVKLSI_SendConfiguration(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PBOOLEAN Complete) {
  // Comes from pool and not the stack because the request is still using it after this function
  // returns. ZOLVKLSI_SendConfigurationDone frees it.
  PUCHAR block = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, 5, KLSI_TAG);
  if (block == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  KIRQL irql;
  KeAcquireSpinLock(&State->ControlLock, &irql);
  FillConfiguration(State, block);
  KeReleaseSpinLock(&State->ControlLock, irql);
  *Complete = FALSE;
  return ZOLVMODEM_SendVendorOutAsync(State, Irp, KLSI_CONFIGURE, 0, block, 5, NULL, ZOLVKLSI_SendConfigurationDone);
}

// Sends the DTR and RTS bits of LineWord in the request's value field, with no data stage. A null
// Irp selects the synchronous form, which leaves Complete alone, so Open and Close may pass null
// for both.
static NTSTATUS SendLineState(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PBOOLEAN Complete) {
  KIRQL irql;
  KeAcquireSpinLock(&State->ControlLock, &irql);
  USHORT lines = (USHORT)(State->LineWord & (ZOLVMODEM_LINE_DTR | ZOLVMODEM_LINE_RTS));
  KeReleaseSpinLock(&State->ControlLock, irql);
  if (Irp == NULL) return ZOLVMODEM_VendorOutSync(State, KLSI_LINE_STATE, lines, NULL, 0);
  *Complete = FALSE;
  return ZOLVMODEM_SendVendorOutAsync(State, Irp, KLSI_LINE_STATE, lines, NULL, 0, NULL, ZOLVMODEM_MapRequestError);
}

// Changes only the remembered LineWord; the chip learns of it when the caller follows with
// SendLineState. The lock keeps simultaneous DTR and RTS changes from losing one another.
static VOID SetLineBits(PZOLVMODEM_SERIAL_STATE State, ULONG Bits, BOOLEAN On) {
  KIRQL irql;
  KeAcquireSpinLock(&State->ControlLock, &irql);
  State->LineWord = On ? (State->LineWord | Bits) : (State->LineWord & ~Bits);
  KeReleaseSpinLock(&State->ControlLock, irql);
}

// ---------------------------------------------------------------------------------------------
// Connect, open, close

static NTSTATUS ZOLVKLSI_Connect(PDEVICE_OBJECT DeviceObject) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  // The other entry points use the context without a check, so a device that lacks one is stopped
  // here.
  if (state->PersonalityContext == NULL) return STATUS_UNSUCCESSFUL;
  ZOLVKLSI_PatchChipRegisters(state);
  state->StartReceiveAfterOpen = TRUE;
  return STATUS_SUCCESS;
}

// Tells the chip the rate twice, first a different one, so that a chip that kept the rate from
// before takes the configuration.
static NTSTATUS ZOLVKLSI_ResyncBaudRate(PZOLVMODEM_SERIAL_STATE State) {
  KIRQL irql;
  KeAcquireSpinLock(&State->ControlLock, &irql);
  // A remembered 1200 is replaced for good: the port opens at 9600 and State->BaudRate says so
  // afterwards.
  if (State->BaudRate == 1200) State->BaudRate = 9600;
  ULONG remembered = State->BaudRate;
  // Any rate but 9600 is preceded by 9600, and 9600 by 19200. A port at 115200 thus sends codes 6
  // then 0, and one at 9600 sends 4 then 6.
  State->BaudRate = remembered == 9600 ? 19200 : 9600;
  // Must be released before the send, since SendConfigurationSync takes the same lock and a spin
  // lock cannot be taken twice by its holder.
  KeReleaseSpinLock(&State->ControlLock, irql);
  NTSTATUS status = SendConfigurationSync(State);
  if (!NT_SUCCESS(status)) return status;
  KeAcquireSpinLock(&State->ControlLock, &irql);
  State->BaudRate = remembered;
  KeReleaseSpinLock(&State->ControlLock, irql);
  return SendConfigurationSync(State);
}

// Makes the receive buffer two pipe packets long, the length PrepareReceiveUrb puts in the URB, so
// the two must change together. No transfer may still be using the old buffer. That one is freed
// only once its replacement exists.
static NTSTATUS ReplaceSideBuffer(PZOLVMODEM_SERIAL_STATE State) {
  // A zero packet size would also make ParseReceivePacket divide by zero.
  if (State->InPipe == NULL || State->InPipe->MaximumPacketSize == 0) return STATUS_INVALID_PARAMETER;
  ULONG size = 2u * State->InPipe->MaximumPacketSize;
  PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, ZOLVUSB_POOL_TAG);
  if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(buffer, size);
  if (State->SideBuffer != NULL) ExFreePool(State->SideBuffer);
  State->SideBuffer = buffer;
  return STATUS_SUCCESS;
}

static NTSTATUS ZOLVKLSI_Open(PDEVICE_OBJECT DeviceObject, ULONG Zero) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PZOLVKLSI_CONTEXT ctx = Context(state);
  BOOLEAN nt = ZOLVMODEM_IsNt(state->Extension);
  // The poll is started only on NT and only when its IRP exists; otherwise the open goes on
  // without one.
  if (nt && state->Poll.Irp != NULL) {
    NTSTATUS status = ZOLVMODEM_StartStatusPoll(state->Extension);
    if (!NT_SUCCESS(status)) return status;
    state->Poll.Started = TRUE;
  }
  NTSTATUS status = ZOLVKLSI_ResyncBaudRate(state);
  // Protocols below 2 get no line-state request at open. For the others DTR is raised after the
  // rate is settled.
  if (NT_SUCCESS(status) && ctx->Protocol >= 2) {
    SetLineBits(state, ZOLVMODEM_LINE_DTR, TRUE);
    status = SendLineState(state, NULL, NULL);
  }
  if (NT_SUCCESS(status)) status = ReplaceSideBuffer(state);
  // The data path closes only an open that succeeded: a failed one stops its own poll.
  if (!NT_SUCCESS(status) && nt) ZOLVMODEM_StopStatusPoll(DeviceObject);
  return status;
}

static VOID ZOLVKLSI_Close(PDEVICE_OBJECT DeviceObject, ULONG Zero) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  // The poll is stopped before the last control request goes out. The result of dropping DTR is
  // ignored, as Close has no status to return.
  if (ZOLVMODEM_IsNt(state->Extension)) ZOLVMODEM_StopStatusPoll(DeviceObject);
  if (Context(state)->Protocol >= 2) {
    SetLineBits(state, ZOLVMODEM_LINE_DTR, FALSE);
    SendLineState(state, NULL, NULL);
  }
}

// ---------------------------------------------------------------------------------------------
// Receive and transmit framing

static BOOLEAN ZOLVKLSI_PrepareReceiveUrb(PZOLVMODEM_SERIAL_STATE State, PURB Urb) {
  // SideBuffer must already exist, which Open ensures through ReplaceSideBuffer.
  Urb->UrbBulkOrInterruptTransfer.TransferBuffer = State->SideBuffer;
  Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 2u * State->InPipe->MaximumPacketSize;
  // Matches the two-packet buffer length and is what ParseReceivePacket compares the received
  // length with.
  State->ExpectedPackets = 2;
  return TRUE;
}

// Each packet of the transfer carries its own count; the data of all of them are gathered at
// the front of the buffer. The bus gives the packet boundaries, so a packet whose count is past
// its bound (or a header cut short) is dropped alone, and the next transfer begins with a pipe
// reset. Reception goes on, so that a read already waiting still gets what the chip sends next.
static NTSTATUS ZOLVKLSI_ParseReceivePacket(PZOLVMODEM_SERIAL_STATE State, PUCHAR Data, ULONG Length, PUCHAR *NewData,
                                            PULONG NewLength, ULONG Zero) {
  ULONG mps = State->InPipe->MaximumPacketSize;
  // With 64-byte packets and two expected, 100 bytes give k = 1 and ask for a resynchronise, as
  // does an empty transfer. Lengths of 30, 64 and 128 give 0, 2 and 3 and do not.
  ULONG k = Length / mps + (Length % mps == 0 ? 1 : 0);
  if (k < State->ExpectedPackets && ((k ^ State->ExpectedPackets) & 1) != 0) State->Resynchronise = TRUE;
  *NewData = Data;
  *NewLength = 0;
  ULONG delivered = 0;
  for (ULONG at = 0; at < Length; at += mps) {
    ULONG packet = Length - at < mps ? Length - at : mps;
    ULONG count = packet >= 2 ? (ULONG)Data[at] | (ULONG)Data[at + 1] << 8 : 0;
    // A full 64-byte packet may claim up to 62 bytes; 63 is refused. The size test comes first
    // because packet - 2 would wrap around for a one-byte remainder.
    if (packet < 2 || count > packet - 2 || count > mps - 2) {
      State->Resynchronise = TRUE;
      continue;
    }
    // Source and destination can overlap, so this must be a move and not a copy. Delivered never
    // passes at, so unread packets are not overwritten. Counts of 62 and 10 in a 128-byte transfer
    // land at offsets 0 and 62, giving a length of 72.
    RtlMoveMemory(Data + delivered, Data + at + 2, count);
    delivered += count;
  }
  *NewLength = delivered;
  return STATUS_SUCCESS;
}

static NTSTATUS ZOLVKLSI_BuildTransmit(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb, PUCHAR Data, ULONG Length) {
  PUCHAR out = Context(State)->TransmitBuffer;
  // A longer write is cut to 3968 bytes, the most TransmitBuffer can frame. CountTransmitted then
  // reports only what was framed and sent.
  if (Length > KLSI_TX_PACKETS * KLSI_PAYLOAD) Length = KLSI_TX_PACKETS * KLSI_PAYLOAD;
  ULONG packets = 0;
  // 100 bytes become two packets with counts 62 and 38, and the transfer length is 128. A zero
  // length produces no packet and a zero-length transfer.
  for (ULONG at = 0; at < Length; at += KLSI_PAYLOAD, packets++) {
    ULONG n = Length - at < KLSI_PAYLOAD ? Length - at : KLSI_PAYLOAD;
    PUCHAR p = out + packets * KLSI_PACKET;
    // The last packet may be partly filled; clearing it keeps bytes of an earlier write out of the
    // padding.
    RtlZeroMemory(p, KLSI_PACKET);
    p[0] = (UCHAR)n;
    p[1] = 0;
    RtlCopyMemory(p + 2, Data + at, n);
  }
  Urb->UrbBulkOrInterruptTransfer.TransferBuffer = out;
  Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = packets * KLSI_PACKET;
  return STATUS_SUCCESS;
}

// Works the data count back from the frames, whose headers are still in the buffer, using the
// transfer length now in the URB. A full 128-byte transfer with counts 62 and 38 gives 100.
static VOID ZOLVKLSI_CountTransmitted(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb) {
  State->LastBulkOutStatus = (ULONG)Urb->UrbHeader.Status;
  PUCHAR buffer = (PUCHAR)Urb->UrbBulkOrInterruptTransfer.TransferBuffer;
  ULONG length = Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  ULONG bytes = 0;
  for (ULONG at = 0; at < length; at += KLSI_PACKET) {
    ULONG packet = length - at < KLSI_PACKET ? length - at : KLSI_PACKET;
    // A fragment of two bytes or fewer holds no data, and skipping it keeps packet - 2 from
    // wrapping around.
    if (packet <= 2) continue;
    ULONG count = (ULONG)buffer[at] | (ULONG)buffer[at + 1] << 8;
    // A packet cut short counts only for what left: if 70 bytes went out, the second packet has 6,
    // so its count of 38 is limited to 4 and the total is 66.
    bytes += count < packet - 2 ? count : packet - 2;
  }
  Irp->IoStatus.Information = bytes;
}

// ---------------------------------------------------------------------------------------------
// Device-control handlers

static PVOID Input(PIRP Irp, ULONG Needed) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
  // Null tells the caller that the input is too short. These requests are buffered, so the same
  // system buffer later receives any output.
  return s->Parameters.DeviceIoControl.InputBufferLength < Needed ? NULL : Irp->AssociatedIrp.SystemBuffer;
}
static BOOLEAN OutputFits(PIRP Irp, ULONG Needed) {
  return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength >= Needed ? TRUE : FALSE;
}

static NTSTATUS ZOLVKLSI_IoctlSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PSERIAL_BAUD_RATE in = (PSERIAL_BAUD_RATE)Input(Irp, sizeof(SERIAL_BAUD_RATE));
  if (in == NULL) return STATUS_BUFFER_TOO_SMALL;
  PCZOLVKLSI_VARIANT v = Context(state)->Variant;
  ULONG i = 0;
  while (i < v->BaudCount && v->BaudTable[i] != in->BaudRate) i++;
  // Only exact table rates pass, so 230400 is refused by the first two variants, whose search ends
  // at 12.
  if (i == v->BaudCount) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  KeAcquireSpinLock(&state->ControlLock, &irql);
  state->BaudRate = in->BaudRate;
  KeReleaseSpinLock(&state->ControlLock, irql);
  return ZOLVKLSI_SendConfiguration(state, Irp, Complete);
}

// Codes 0, 1 and 2 stand for 1, 1.5 and 2 stop bits. Any other code gives an empty mask, which the
// caller's test refuses.
static ULONG StopBitsToMask(ULONG StopBits) { return StopBits == 0 ? 0x0001 : StopBits == 1 ? 0x0002 : StopBits == 2 ? 0x0004 : 0; }

static NTSTATUS ZOLVKLSI_IoctlSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PSERIAL_LINE_CONTROL in = (PSERIAL_LINE_CONTROL)Input(Irp, 3);
  if (in == NULL) return STATUS_BUFFER_TOO_SMALL;
  PSERIAL_COMMPROP t = Template(Context(state));
  ULONG data = ZOLVMODEM_DataBitsToMask(in->WordLength);
  ULONG parity = ZOLVMODEM_ParityToMask(in->Parity);
  ULONG stop = StopBitsToMask(in->StopBits);
  // Each setting must overlap what the variant's template offers, and nothing is stored until all
  // three have passed.
  if ((data & t->SettableData) == 0 || (parity & t->SettableStopParity) == 0 || (stop & t->SettableStopParity) == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  KIRQL irql;
  // The fields change together under the lock, so FillConfiguration cannot send a mixture of old
  // and new settings.
  KeAcquireSpinLock(&state->ControlLock, &irql);
  state->WordLength = in->WordLength;
  state->StopBits = in->StopBits;
  state->Parity = in->Parity;
  // Keeps the low WordLength bits: 7 gives 0x7F and 5 gives 0x1F.
  state->DataMask = in->WordLength >= 8 ? 0xFF : (UCHAR)((1u << in->WordLength) - 1);
  KeReleaseSpinLock(&state->ControlLock, irql);
  return ZOLVKLSI_SendConfiguration(state, Irp, Complete);
}

// Completion of the immediate character. It empties the slot under the lock so that another
// character can start, and works on with its own copy of the URB pointer. STATUS_SUCCESS only lets
// completion continue; the IRP keeps the status of the transfer.
static NTSTATUS ZOLVKLSI_ImmediateCharDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context_) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Context_;
  PZOLVKLSI_CONTEXT ctx = Context(state);
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  KIRQL irql;
  KeAcquireSpinLock(&state->ControlLock, &irql);
  PURB urb = ctx->ImmediateUrb;
  ctx->ImmediateUrb = NULL;
  ctx->ImmediateIrp = NULL;
  KeReleaseSpinLock(&state->ControlLock, irql);
  InterlockedDecrement(&state->ImmediateCharCount);
  // The helper still takes the URB, so it must run before the block is freed.
  ZOLVMODEM_ResetOutPipeAfterImmediateChar(state, Irp, urb);
  if (urb != NULL) ExFreePool(urb);
  Irp->IoStatus.Information = 0;
  return STATUS_SUCCESS;
}

static NTSTATUS ZOLVKLSI_IoctlImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PZOLVKLSI_CONTEXT ctx = Context(state);
  PUCHAR in = (PUCHAR)Input(Irp, 1);
  if (in == NULL) return STATUS_BUFFER_TOO_SMALL;
  // Pipes are forgotten while the device is out of D0; the write path refuses the same way.
  if (state->OutPipe == NULL) return STATUS_INVALID_DEVICE_STATE;
  // Allocated before the lock is taken, hence the separate free when the slot turns out to be
  // occupied.
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, ZOLVMODEM_URB_BLOCK_SIZE, KLSI_TAG);
  if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, ZOLVMODEM_URB_BLOCK_SIZE);
  KIRQL irql;
  KeAcquireSpinLock(&state->ControlLock, &irql);
  // There is one packet and one slot per context, so a second character is refused while the first
  // is in flight.
  if (ctx->ImmediateIrp != NULL) {
    KeReleaseSpinLock(&state->ControlLock, irql);
    ExFreePool(urb);
    return STATUS_INVALID_PARAMETER;
  }
  ctx->ImmediateIrp = Irp;
  ctx->ImmediateUrb = urb;
  RtlZeroMemory(ctx->ImmediatePacket, KLSI_PACKET);
  // The frame is a count of 1 with its high byte left zero, then the character: 0x41 goes out as
  // 01 00 41 followed by zeros.
  ctx->ImmediatePacket[0] = 0x01;
  ctx->ImmediatePacket[2] = in[0];
  KeReleaseSpinLock(&state->ControlLock, irql);
  // Counted before the send, because the completion routine decrements and may run before
  // IoCallDriver returns.
  InterlockedIncrement(&state->ImmediateCharCount);
  urb->UrbHeader.Length = 128;
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbBulkOrInterruptTransfer.PipeHandle = state->OutPipe->PipeHandle;
  urb->UrbBulkOrInterruptTransfer.TransferFlags = 0;
  urb->UrbBulkOrInterruptTransfer.TransferBuffer = ctx->ImmediatePacket;
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = KLSI_PACKET;
  ZOLVMODEM_SetUrbRequest(Irp, state->Extension->LowerDeviceObject, urb, ZOLVKLSI_ImmediateCharDone, state);
  InterlockedIncrement((volatile LONG *)&state->Stats.TransmittedCount);
  *Complete = FALSE;
  // The IRP is pending from here whatever the lower device answers, so its completion is the
  // caller's only news.
  IoMarkIrpPending(Irp);
  IoCallDriver(state->Extension->LowerDeviceObject, Irp);
  return STATUS_PENDING;
}

// Serves both the set and the clear request, told apart by the control code. It refuses while DTR
// is under handshake control, as a manual change would conflict with it.
static NTSTATUS ZOLVKLSI_IoctlSetClrDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if ((state->Handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) return STATUS_INVALID_PARAMETER;
  ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
  SetLineBits(state, ZOLVMODEM_LINE_DTR, code == IOCTL_SERIAL_SET_DTR);
  return SendLineState(state, Irp, Complete);
}

static NTSTATUS ZOLVKLSI_IoctlSetClrRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  ULONG rts = state->Handflow.FlowReplace & SERIAL_RTS_MASK;
  // RTS belongs to the driver in both handshake and transmit-toggle modes, so manual changes are
  // refused in either.
  if (rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE) return STATUS_INVALID_PARAMETER;
  ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
  SetLineBits(state, ZOLVMODEM_LINE_RTS, code == IOCTL_SERIAL_SET_RTS);
  return SendLineState(state, Irp, Complete);
}

static NTSTATUS ZOLVKLSI_IoctlSetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PZOLVKLSI_CONTEXT ctx = Context(state);
  PSERIAL_HANDFLOW in = (PSERIAL_HANDFLOW)Input(Irp, sizeof(SERIAL_HANDFLOW));
  if (in == NULL) return STATUS_BUFFER_TOO_SMALL;
  // Collects what the chip mode cannot fully express: DTR handshake, CTS, DSR or DCD output
  // control, RTS handshake or toggle, and the low five FlowReplace options. Without Strict these
  // are accepted and mapped as closely as possible.
  BOOLEAN unsupported = (in->ControlHandShake & SERIAL_DTR_MASK) > 1 || (in->ControlHandShake & 0x38) != 0 ||
                        (in->FlowReplace & SERIAL_RTS_MASK) > 0x40 || (in->FlowReplace & 0x1F) != 0;
  if (unsupported && ctx->Strict) return STATUS_INVALID_PARAMETER;
  USHORT mode = 0;
  // RTS or CTS control wins over DTR, DSR or DCD: FlowReplace 0x80 with ControlHandShake 0x12
  // gives mode 1. Under Strict each of these bits has already been refused, so the mode sent is 0.
  if ((in->FlowReplace & 0x80) != 0 || (in->ControlHandShake & 0x08) != 0) {
    mode = 1;
  } else if ((in->ControlHandShake & (0x02 | 0x10 | 0x20)) != 0) {
    mode = 2;
  }
  // The shared handler gets its own flag because the IRP is not finished by it; a request to the
  // chip still has to follow on the same IRP.
  BOOLEAN complete = TRUE;
  NTSTATUS status = ZOLVMODEM_IoctlSetHandflow(DeviceObject, Irp, &complete);
  if (!NT_SUCCESS(status)) return status;
  // With flow requests suppressed, the line state is sent in place of the flow mode.
  if (ctx->SuppressFlow) return SendLineState(state, Irp, Complete);
  *Complete = FALSE;
  return ZOLVMODEM_SendVendorOutAsync(state, Irp, KLSI_FLOW, mode, NULL, 0, NULL, ZOLVMODEM_MapRequestError);
}

static NTSTATUS GetModemStatusDone(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb, PZOLVMODEM_REQUEST_CONTEXT Request,
                                   PVOID Data, ULONG Transferred) {
  Irp->IoStatus.Information = 0;
  if (!NT_SUCCESS(Irp->IoStatus.Status)) return Irp->IoStatus.Status;
  // One byte is enough, although two are requested.
  if (Transferred == 0 || Data == NULL) return STATUS_DEVICE_DATA_ERROR;
  // Only the high four bits, the CTS, DSR, RI and DCD levels, are taken from the chip. The
  // returned image is then widened to the ULONG the caller expects.
  UCHAR image = ZOLVMODEM_UpdateModemStatus(State->DeviceObject, (UCHAR)(((PUCHAR)Data)[0] & 0xF0));
  *(PULONG)Irp->AssociatedIrp.SystemBuffer = image;
  Irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

static NTSTATUS ZOLVKLSI_IoctlGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  // Checked before sending, because GetModemStatusDone writes four bytes to the system buffer
  // without looking at its size.
  if (!OutputFits(Irp, sizeof(ULONG))) return STATUS_BUFFER_TOO_SMALL;
  *Complete = FALSE;
  return ZOLVMODEM_SendVendorInAsync(state, Irp, KLSI_LINE_STATUS, 2, GetModemStatusDone);
}

static NTSTATUS ZOLVKLSI_IoctlGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (!OutputFits(Irp, 64)) return STATUS_BUFFER_TOO_SMALL;
  PSERIAL_COMMPROP out = (PSERIAL_COMMPROP)Irp->AssociatedIrp.SystemBuffer;
  // Copies the 60 bytes of fixed fields and the first two characters of the name. The adjustment
  // below then edits the caller's copy, not the shared template.
  RtlCopyMemory(out, Context(state)->Variant->Properties, 64);
  // On NT the third variant's 0x10038400 is reported as plain 0x10000000; the other two lack the
  // user bit and keep 0x00020000.
  if (ZOLVMODEM_IsNt(state->Extension) && (out->MaxBaud & SERIAL_BAUD_USER) != 0) out->MaxBaud = SERIAL_BAUD_USER;
  Irp->IoStatus.Information = 64;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// The personality

#define D(n) ZOLVMODEM_DefaultSlot<n>
// A handler's position is its slot number, so order matters. D(n) fills slot n with the shared
// default, and its number must agree with the place where it stands.
static const ZOLVMODEM_IOCTL_TABLE ZOLVKLSI_IoctlTable = {{
    ZOLVKLSI_IoctlSetBaudRate, D(1), ZOLVKLSI_IoctlSetLineControl, D(3), D(4), ZOLVKLSI_IoctlImmediateChar, D(6), D(7),
    ZOLVKLSI_IoctlSetClrDtr, ZOLVKLSI_IoctlSetClrDtr, D(10), ZOLVKLSI_IoctlSetClrRts, ZOLVKLSI_IoctlSetClrRts, D(13),
    D(14), D(15), D(16), D(17), D(18), D(19), D(20), D(21), D(22), D(23), ZOLVKLSI_IoctlSetHandflow,
    ZOLVKLSI_IoctlGetModemStatus, D(26), D(27), ZOLVKLSI_IoctlGetProperties, D(29), D(30), D(31), D(32), D(33), D(34),
    D(35),
}};
#undef D

// The initialisers are positional and must follow the field order of ZOLVMODEM_PERSONALITY. Shared
// ZOLVMODEM routines fill the hooks that need nothing specific to this chip.
extern "C" const ZOLVMODEM_PERSONALITY ZOLVKLSI_Personality = {
    ZOLVMODEM_PERSONALITY_MAGIC,
    &ZOLVKLSI_IoctlTable,
    ZOLVMODEM_IOCTL_SLOTS,
    NULL,
    ZOLVKLSI_Connect,
    NULL,
    ZOLVKLSI_Open,
    ZOLVKLSI_Close,
    ZOLVKLSI_PrepareReceiveUrb,
    ZOLVKLSI_ParseReceivePacket,
    ZOLVMODEM_NullHook,
    ZOLVKLSI_BuildTransmit,
    ZOLVKLSI_CountTransmitted,
    ZOLVMODEM_BindBulkPipes,
    ZOLVMODEM_AllocReceivePacket,
    ZOLVMODEM_StartReceive,
    ZOLVMODEM_CheckReceiveRoom,
    ZOLVMODEM_RestartReceive,
    ZOLVMODEM_KillRxIrp,
    NULL,
    ZOLVMODEM_PERSONALITY_END_MAGIC,
};
