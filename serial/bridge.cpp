// The UART-bridge personality: USB-to-UART bridges with one vendor interface and a raw bulk
// pair, whose UART, lines, flow control and special characters are all set with vendor
// requests. It keeps a cache of rates the device refused, limits how often a purge reaches the
// device, and polls the input lines on the NT family (not on the quirk model).
#include "serial/vendor.h"

#define BRIDGE_TAG ZOLVUSB_POOL_TAG
// The refused-rate list holds this many entries; Reject drops the oldest to make room for one
// more.
#define BRIDGE_REJECTED_MAX 8
// Ceiling for the configured purge interval, so a larger parameter value cannot keep purges from
// the device for longer than a second at a time.
#define BRIDGE_PURGE_LIMIT_MAX_MS 1000

// Request codes for the vendor helpers. Settings that fit in 16 bits travel in the request value
// with no data stage; BRIDGE_FLOW and BRIDGE_CHARS carry a structure as data, and the two status
// codes read data back.
enum {
  BRIDGE_ENABLE = 0x00,
  BRIDGE_BAUD_DIVISOR = 0x01,
  BRIDGE_LINE_CONTROL = 0x03,
  BRIDGE_BREAK = 0x05,
  BRIDGE_IMMEDIATE = 0x06,
  BRIDGE_HANDSHAKE = 0x07,
  BRIDGE_MODEM_STATUS = 0x08,
  BRIDGE_XON = 0x09,
  BRIDGE_XOFF = 0x0A,
  BRIDGE_COMM_STATUS = 0x10,
  BRIDGE_RESET = 0x11,
  BRIDGE_PURGE = 0x12,
  BRIDGE_FLOW = 0x13,
  BRIDGE_EMBED_EVENTS = 0x15,
  BRIDGE_CHARS = 0x19,
};
// Exact length of a usable answer. ZOLVBRIDGE_GetCommStatusDone reads errors at offset 0, hold
// reasons at 4, the output count at 12 and two flag bytes at 16 and 17; an answer of another
// length is not merged.
#define BRIDGE_COMM_STATUS_SIZE 19
// The divisor base: twice the 3 686 400 Hz clock, so that the rounding keeps one more bit.
#define BRIDGE_CLOCK_X2 7372800u

// Per-device state, held in nonpaged pool because the refused-rate fields are used with a spin
// lock held. CreateContext zeroes it, Connect fills the purge and parameter fields, and Open fills
// Properties.
typedef struct _ZOLVBRIDGE_CONTEXT {
  // In milliseconds, at most BRIDGE_PURGE_LIMIT_MAX_MS; 0 turns the limit off, and then the three
  // time fields below stay unused.
  ULONG PurgeLimitMs;
  // Length of one clock tick in 100 ns units; multiplying the tick count by it gives the time
  // scale of Now and NextPurge.
  ULONG TimeIncrement;
  LONGLONG Now;
  // Earliest time, in 100 ns units, at which the device may be sent another purge.
  LONGLONG NextPurge;
  // One bit per RateHash value, guarded by the control lock with the two fields below. A clear bit
  // proves that a rate is not in the list; a set bit only says that it may be.
  ULONG RejectedMask;
  ULONG RejectedCount;
  // Oldest refusal first; entries from RejectedCount on have no meaning.
  ULONG Rejected[BRIDGE_REJECTED_MAX];
  // Read through DeviceProperties as a SERIAL_COMMPROP, hence the alignment. The settable masks in
  // it decide which rates and framings the handlers accept, so it has to be filled by Open before
  // they run.
  alignas(8) UCHAR Properties[ZOLVMODEM_VENDOR_BLOCK_SIZE];
  // Nonzero keeps purges inside the driver, whatever the rate limit says.
  ULONG SuppressDevicePurge;
  ULONG SendRequestForCommStatus;
  // Set for one vendor ID up to a certain revision. Such a device gets no reset, line control or
  // modem status request, and its lines are not polled.
  BOOLEAN Quirk;
} ZOLVBRIDGE_CONTEXT, *PZOLVBRIDGE_CONTEXT;

// Gives NULL until ZOLVBRIDGE_CreateContext has run and again after ZOLVBRIDGE_DeleteContext.
// Connect tests for that; the later handlers use the result without a test.
static PZOLVBRIDGE_CONTEXT Context(PZOLVMODEM_SERIAL_STATE State) { return (PZOLVBRIDGE_CONTEXT)State->PersonalityContext; }
static PSERIAL_COMMPROP DeviceProperties(PZOLVBRIDGE_CONTEXT Ctx) { return (PSERIAL_COMMPROP)(PVOID)Ctx->Properties; }
static ULONG Param(PZOLVMODEM_SERIAL_STATE State, ULONG Row) { return State->Parameters[Row].Value; }

// ---------------------------------------------------------------------------------------------
// Binding

extern "C" NTSTATUS ZOLVBRIDGE_MatchInterface(PZOLVUSB_DEVICE_EXTENSION Extension,
                                              const ZOLVUSB_INTERFACE_DRIVER_ENTRY *Row,
                                              PZOLVUSB_ALTERNATE_SETTING_NODE Setting) {
  // Without a setting there are no descriptors to judge, so the match is not refused here.
  if (Setting == NULL) return STATUS_SUCCESS;
  PUSB_INTERFACE_DESCRIPTOR d = Setting->InterfaceDescriptor;
  // The raw bulk pair and nothing more: an interface with an extra endpoint, such as an interrupt
  // pipe, belongs to another kind of device.
  if (Setting->NumberOfEndpoints != 2) return STATUS_UNSUCCESSFUL;
  // Class and subclass must each be 0 or 0xFF, in any mix. Class 0xFF with subclass 0 passes;
  // class 2 with subclass 0xFF fails.
  if ((d->bInterfaceClass != 0 && d->bInterfaceClass != 0xFF) ||
      (d->bInterfaceSubClass != 0 && d->bInterfaceSubClass != 0xFF)) {
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// May run more than once: the pointer is cleared after the free, so a second call returns early.
extern "C" VOID ZOLVBRIDGE_DeleteContext(PZOLVUSB_DEVICE_EXTENSION Extension) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Extension->ClientState;
  if (state == NULL || state->PersonalityContext == NULL) return;
  ExFreePool(state->PersonalityContext);
  state->PersonalityContext = NULL;
}

extern "C" NTSTATUS ZOLVBRIDGE_CreateContext(PZOLVUSB_DEVICE_EXTENSION Extension,
                                             const ZOLVUSB_INTERFACE_DRIVER_ENTRY *Row,
                                             PZOLVUSB_ALTERNATE_SETTING_NODE Setting) {
  PZOLVMODEM_SERIAL_STATE state = (PZOLVMODEM_SERIAL_STATE)Extension->ClientState;
  if (Setting == NULL || state == NULL) return STATUS_UNSUCCESSFUL;
  // Binding again replaces the context, and the old one would leak without this. Its list of
  // refused rates goes with it.
  ZOLVBRIDGE_DeleteContext(Extension);
  PZOLVBRIDGE_CONTEXT ctx =
      (PZOLVBRIDGE_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(ZOLVBRIDGE_CONTEXT), BRIDGE_TAG);
  if (ctx == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  // The refused-rate fields rely on this: a zero count and mask mean an empty list.
  RtlZeroMemory(ctx, sizeof(*ctx));
  PUSB_DEVICE_DESCRIPTOR device = Extension->DeviceDescriptor;
  // A device without a cached device descriptor is treated as an ordinary one.
  ctx->Quirk = device != NULL && device->idVendor == ZOLVBRIDGE_QUIRK_VENDOR_ID &&
               device->bcdDevice <= ZOLVBRIDGE_QUIRK_MAX_REVISION;
  state->PersonalityContext = ctx;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Connect, open, close

static NTSTATUS ZOLVBRIDGE_Connect(PDEVICE_OBJECT DeviceObject) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PZOLVBRIDGE_CONTEXT ctx = Context(state);
  if (ctx == NULL) return STATUS_UNSUCCESSFUL;
  ctx->SuppressDevicePurge = Param(state, ZOLVMODEM_P_SUPPRESS_DEVICE_PURGE);
  ctx->SendRequestForCommStatus = Param(state, ZOLVMODEM_P_SEND_REQUEST_FOR_COMM_STATUS);
  ULONG limit = Param(state, ZOLVMODEM_P_RATE_LIMIT_PURGE_MS);
  // For example, a parameter of 5000 becomes 1000, while 0 stays 0 and leaves the limit off.
  ctx->PurgeLimitMs = limit > BRIDGE_PURGE_LIMIT_MAX_MS ? BRIDGE_PURGE_LIMIT_MAX_MS : limit;
  if (ctx->PurgeLimitMs != 0) {
    LARGE_INTEGER ticks;
    ctx->TimeIncrement = KeQueryTimeIncrement();
    KeQueryTickCount(&ticks);
    // The increment is widened to 64 bits before the multiplication. With an increment of 156250,
    // a count of 1000 ticks gives 156 250 000 units, or 15.625 s.
    ctx->Now = (LONGLONG)ctx->TimeIncrement * ticks.QuadPart;
    // One millisecond is 10000 units of 100 ns, so a limit of 500 adds 5 000 000. The first window
    // starts at connect: a purge that comes sooner than that stays off the wire.
    ctx->NextPurge = ctx->Now + (LONGLONG)ctx->PurgeLimitMs * 10000;
  }
  KIRQL irql;
  KeAcquireSpinLock(&state->ControlLock, &irql);
  // Keeps DTR and RTS (bits 0 and 1), assumes CTS and DSR (0x10 and 0x20) to be on, and drops ring
  // and carrier. A word of 0xC1 becomes 0x31. This is the starting state until the device reports
  // its real lines.
  state->LineWord = (state->LineWord & 3) | 0x30;
  state->ModemStatus = state->LineWord;
  KeReleaseSpinLock(&state->ControlLock, irql);
  return STATUS_SUCCESS;
}

// Brings the UART up in a fixed order: reset, enable, flow control, read the properties, start
// polling. Of the setup requests, a cancelled one ends the sequence; another failure lets the next
// step go ahead. Polling comes last, once Properties is settled.
static NTSTATUS ZOLVBRIDGE_Open(PDEVICE_OBJECT DeviceObject, ULONG Zero) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PZOLVBRIDGE_CONTEXT ctx = Context(state);
  // Polling needs the NT family, a device that is not the quirk model, and a poll IRP that has
  // been allocated.
  BOOLEAN poll = ZOLVMODEM_IsNt(state->Extension) && !ctx->Quirk && state->Poll.Irp != NULL;
  NTSTATUS status = STATUS_SUCCESS;
  if (!ctx->Quirk) status = ZOLVMODEM_VendorOutSync(state, BRIDGE_RESET, 0, NULL, 0);
  if (status != STATUS_CANCELLED) status = ZOLVMODEM_VendorOutSync(state, BRIDGE_ENABLE, 1, NULL, 0);
  if (status != STATUS_CANCELLED) {
    // Both lines simply held on: no handshaking in either direction and both Xon and Xoff limits
    // 0.
    SERIAL_HANDFLOW flow = {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0};
    status = ZOLVMODEM_VendorOutSync(state, BRIDGE_FLOW, 0, &flow, sizeof(flow));
  }
  // A device gone during the sequence fails the open: there is nothing to poll.
  if (status == STATUS_CANCELLED) return status;
  ULONG got = 0;
  // Clears what an earlier open left, so that a short answer is not completed by old bytes.
  RtlZeroMemory(ctx->Properties, sizeof(ctx->Properties));
  status = ZOLVMODEM_VendorReadBlockSync(state, ctx->Properties, &got);
  // An answer too short for a SERIAL_COMMPROP leaves settable masks of 0 that would refuse
  // every rate and framing: it counts as a failed read.
  if (NT_SUCCESS(status) && got < sizeof(SERIAL_COMMPROP) - sizeof(WCHAR)) status = STATUS_DEVICE_DATA_ERROR;
  if (!NT_SUCCESS(status)) {
    // A failed or short read may have written part of the block; it is wiped before the driver's
    // own properties take its place.
    RtlZeroMemory(ctx->Properties, sizeof(ctx->Properties));
    ZOLVMODEM_FillCommProp(state, DeviceProperties(ctx));
  }
  if (poll) {
    status = ZOLVMODEM_StartStatusPoll(state->Extension);
    // Pending is the normal result of a poll request now under way, so the opener is told of
    // success.
    if (status == STATUS_PENDING) status = STATUS_SUCCESS;
    if (NT_SUCCESS(status)) state->Poll.Started = TRUE;
  }
  return status;
}

static VOID ZOLVBRIDGE_Close(PDEVICE_OBJECT DeviceObject, ULONG Zero) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  // The poll ends before the UART is switched off, so that no line request is outstanding against
  // a disabled port.
  if (ZOLVMODEM_IsNt(state->Extension)) ZOLVMODEM_StopStatusPoll(DeviceObject);
  // The result is dropped: a close has no way to fail, and the device may already be gone.
  ZOLVMODEM_VendorOutSync(state, BRIDGE_ENABLE, 0, NULL, 0);
}

// ---------------------------------------------------------------------------------------------
// Helpers of the handlers

static PVOID Input(PIRP Irp, ULONG Needed) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
  // NULL stands for a buffer that is too short, which the callers turn into
  // STATUS_BUFFER_TOO_SMALL before reading a field.
  return s->Parameters.DeviceIoControl.InputBufferLength < Needed ? NULL : Irp->AssociatedIrp.SystemBuffer;
}
static ULONG OutputLength(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength; }
static ULONG Code(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode; }

// A vendor OUT request without data on the caller's IRP.
static NTSTATUS SendOut(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PBOOLEAN Complete, UCHAR Request, USHORT Value,
                        ZOLVMODEM_REQUEST_CALLBACK Callback, PVOID CallerData = NULL) {
  *Complete = FALSE;
  // The callback ends the IRP's work, so a handler must not touch the IRP after this call.
  // CallerData comes back to the callback in Request->CallerData, which is how a setting reaches
  // the code that stores it once the device has answered.
  return ZOLVMODEM_SendVendorOutAsync(State, Irp, Request, Value, NULL, 0, CallerData, Callback);
}

// ---------------------------------------------------------------------------------------------
// Baud rate and the rejected-rate cache

static ULONG RateHash(ULONG Rate) { return ((Rate * 31413u) & 0xFFFF) >> 11; }

// Control lock held.
static BOOLEAN IsRejected(PZOLVBRIDGE_CONTEXT Ctx, ULONG Rate) {
  // RateHash keeps the top 5 bits of a 16-bit product, so it gives 0 to 31 and fits the mask. For
  // a rate of 1000, 31 413 000 leaves 21256 in the low 16 bits, and shifting by 11 gives bit 10.
  if ((Ctx->RejectedMask & (1u << RateHash(Rate))) == 0) return FALSE;
  // Different rates can share a bit, so a set bit still needs an exact match in the list.
  for (ULONG i = 0; i < Ctx->RejectedCount; i++) {
    if (Ctx->Rejected[i] == Rate) return TRUE;
  }
  return FALSE;
}

// Control lock held.
static VOID Reject(PZOLVBRIDGE_CONTEXT Ctx, ULONG Rate) {
  // While there is room the new rate is appended and its bit added; nothing has to be rebuilt.
  if (Ctx->RejectedCount < BRIDGE_REJECTED_MAX) {
    Ctx->Rejected[Ctx->RejectedCount++] = Rate;
    Ctx->RejectedMask |= 1u << RateHash(Rate);
    return;
  }
  // When the list is full the mask is rebuilt from the entries that stay. Clearing the dropped
  // rate's bit alone could hide another entry with the same hash.
  Ctx->RejectedMask = 0;
  // Seven moves shift the entries down by one, overwriting the oldest in slot 0; the count stays
  // at 8.
  for (ULONG i = 0; i + 1 < BRIDGE_REJECTED_MAX; i++) {
    Ctx->Rejected[i] = Ctx->Rejected[i + 1];
    Ctx->RejectedMask |= 1u << RateHash(Ctx->Rejected[i]);
  }
  Ctx->Rejected[BRIDGE_REJECTED_MAX - 1] = Rate;
  Ctx->RejectedMask |= 1u << RateHash(Rate);
}

static NTSTATUS ZOLVBRIDGE_SetBaudRateDone(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb,
                                           PZOLVMODEM_REQUEST_CONTEXT Request, PVOID Data, ULONG Transferred) {
  ULONG rate = (ULONG)(ULONG_PTR)Request->CallerData;
  BOOLEAN ok = NT_SUCCESS(Irp->IoStatus.Status);
  // Only the device's refusal (a stall) is remembered: a rate lost to a passing failure may be
  // tried again.
  BOOLEAN refused = !ok && Urb != NULL && ZOLVMODEM_IsStall((ULONG)Urb->UrbHeader.Status);
  KIRQL irql;
  KeAcquireSpinLock(&State->ControlLock, &irql);
  // The stored rate changes only after the device has accepted it, so a failed request leaves the
  // old one in place.
  if (ok) State->BaudRate = rate;
  if (refused) Reject(Context(State), rate);
  KeReleaseSpinLock(&State->ControlLock, irql);
  return ZOLVMODEM_MapRequestError(State, Irp, Urb, Request, Data, Transferred);
}

// Checks a rate in rising order of cost: buffer size, the device's masks, the list of refused
// rates, the divisor. What passes goes to the device, and ZOLVBRIDGE_SetBaudRateDone records the
// outcome.
static NTSTATUS ZOLVBRIDGE_IoctlSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PZOLVBRIDGE_CONTEXT ctx = Context(state);
  PSERIAL_BAUD_RATE in = (PSERIAL_BAUD_RATE)Input(Irp, sizeof(SERIAL_BAUD_RATE));
  if (in == NULL) return STATUS_BUFFER_TOO_SMALL;
  ULONG rate = in->BaudRate;
  PSERIAL_COMMPROP props = DeviceProperties(ctx);
  // The device gives its highest rate as a number; the check takes a SERIAL_BAUD_ bit.
  NTSTATUS status = ZOLVMODEM_CheckBaudAgainstMask(state, rate, ZOLVMODEM_BaudToMask(props->MaxBaud), props->SettableBaud);
  if (!NT_SUCCESS(status)) return status;
  // Only rates without a SERIAL_BAUD_ bit of their own are looked up; a standard rate goes to the
  // device again even after a refusal.
  if (ZOLVMODEM_BaudToMask(rate) == SERIAL_BAUD_USER) {
    KIRQL irql;
    KeAcquireSpinLock(&state->ControlLock, &irql);
    BOOLEAN rejected = IsRejected(ctx, rate);
    KeReleaseSpinLock(&state->ControlLock, irql);
    if (rejected) return STATUS_INVALID_PARAMETER;
  }
  // Division rounded to nearest. 115200 gives 64, then 65 >> 1 = 32; 1 000 000 gives 7, then 8 >>
  // 1 = 4, where plain division of the clock would give 3. At the slow end, 50 gives 73728, which
  // does not fit the 16-bit request value and is refused below.
  ULONG divisor = (BRIDGE_CLOCK_X2 / rate + 1) >> 1;
  // Past the clock's reach the divisor rounds to 0, which the chip would take as 65536.
  if (divisor == 0 || divisor > 0xFFFF) return STATUS_INVALID_PARAMETER;
  // The rate asked for travels along, not the divisor, so that the stored rate is the caller's
  // number and not the rounded one.
  return SendOut(state, Irp, Complete, BRIDGE_BAUD_DIVISOR, (USHORT)divisor, ZOLVBRIDGE_SetBaudRateDone,
                 (PVOID)(ULONG_PTR)rate);
}

// ---------------------------------------------------------------------------------------------
// Line control, lines, break, flow

static VOID ZOLVBRIDGE_StoreLineControl(PZOLVMODEM_SERIAL_STATE State, UCHAR WordLength, UCHAR Parity, UCHAR StopBits) {
  KIRQL irql;
  // The framing and the mask derived from it change under one lock, so that another holder of the
  // lock cannot see the new word length with the old mask.
  KeAcquireSpinLock(&State->ControlLock, &irql);
  State->WordLength = WordLength;
  State->StopBits = StopBits;
  State->Parity = Parity;
  // A 7-bit word gives 0x7F and a 5-bit word 0x1F. Words of 8 bits or more, or masking switched
  // off, give 0xFF, which leaves data bytes as they are.
  State->DataMask = State->SuppressDataMasking != 0 || WordLength >= 8 ? 0xFF : (UCHAR)((1u << WordLength) - 1);
  KeReleaseSpinLock(&State->ControlLock, irql);
}

// Unpacks the value that ZOLVBRIDGE_IoctlSetLineControl built and stores it if the device took it;
// 0x0720 comes apart as word length 7, parity 2, stop bits 0. The two layouts have to change
// together.
static NTSTATUS SetLineControlDone(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb, PZOLVMODEM_REQUEST_CONTEXT Request,
                                   PVOID Data, ULONG Transferred) {
  ULONG v = (ULONG)(ULONG_PTR)Request->CallerData;
  if (NT_SUCCESS(Irp->IoStatus.Status)) {
    ZOLVBRIDGE_StoreLineControl(State, (UCHAR)(v >> 8), (UCHAR)((v >> 4) & 0x0F), (UCHAR)(v & 0x0F));
  }
  return ZOLVMODEM_MapRequestError(State, Irp, Urb, Request, Data, Transferred);
}

static NTSTATUS ZOLVBRIDGE_IoctlSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PZOLVBRIDGE_CONTEXT ctx = Context(state);
  // SERIAL_LINE_CONTROL is three single bytes: stop bits, parity and word length.
  PSERIAL_LINE_CONTROL in = (PSERIAL_LINE_CONTROL)Input(Irp, 3);
  if (in == NULL) return STATUS_BUFFER_TOO_SMALL;
  PSERIAL_COMMPROP props = DeviceProperties(ctx);
  // Codes 0, 1 and 2 stand for 1, 1.5 and 2 stop bits and become one mask bit each. Another code
  // becomes 0, which matches no device mask and is refused below.
  ULONG stop = in->StopBits == 0 ? 0x0001 : in->StopBits == 1 ? 0x0002 : in->StopBits == 2 ? 0x0004 : 0;
  // Each of the three settings must have its bit in what the device says it can do. Parity and
  // stop bits share one mask field, so they are tested separately.
  if ((ZOLVMODEM_DataBitsToMask(in->WordLength) & props->SettableData) == 0 ||
      (ZOLVMODEM_ParityToMask(in->Parity) & props->SettableStopParity) == 0 || (stop & props->SettableStopParity) == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  // The quirk model is sent no request; the framing is recorded in the port state and the IRP
  // completes at once.
  if (ctx->Quirk) {
    ZOLVBRIDGE_StoreLineControl(state, in->WordLength, in->Parity, in->StopBits);
    return STATUS_SUCCESS;
  }
  // Word length in the high byte, parity in bits 4 to 7, stop bits in bits 0 to 3: 8 data bits, no
  // parity and one stop bit give 0x0800. The same number is the request value and the callback's
  // data.
  ULONG value = (ULONG)in->WordLength << 8 | (ULONG)(in->Parity & 0x0F) << 4 | (ULONG)(in->StopBits & 0x0F);
  return SendOut(state, Irp, Complete, BRIDGE_LINE_CONTROL, (USHORT)value, SetLineControlDone, (PVOID)(ULONG_PTR)value);
}

// The line word follows what the device took, so that GET_DTRRTS tells the truth.
static NTSTATUS HandshakeDone(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb, PZOLVMODEM_REQUEST_CONTEXT Request,
                              PVOID Data, ULONG Transferred) {
  ULONG v = (ULONG)(ULONG_PTR)Request->CallerData;
  if (NT_SUCCESS(Irp->IoStatus.Status) && Urb != NULL) {
    // The high byte of the value selects the line, 0x01 for DTR and 0x02 for RTS, and a nonzero
    // low byte raises it. So 0x0202 sets the RTS bit and 0x0100 clears the DTR bit.
    ULONG bit = (v & 0x0100) != 0 ? ZOLVMODEM_LINE_DTR : ZOLVMODEM_LINE_RTS;
    KIRQL irql;
    KeAcquireSpinLock(&State->ControlLock, &irql);
    State->LineWord = (v & 0xFF) != 0 ? (State->LineWord | bit) : (State->LineWord & ~bit);
    KeReleaseSpinLock(&State->ControlLock, irql);
  }
  return ZOLVMODEM_MapRequestError(State, Irp, Urb, Request, Data, Transferred);
}

// Serves both the set and the clear code, told apart by the IRP's control code. It is refused
// while DTR is used for handshaking, since the line then follows the receive buffer and not the
// caller.
static NTSTATUS ZOLVBRIDGE_IoctlSetClrDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if ((state->Handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) return STATUS_INVALID_PARAMETER;
  ULONG v = Code(Irp) == IOCTL_SERIAL_SET_DTR ? 0x0101 : 0x0100;
  return SendOut(state, Irp, Complete, BRIDGE_HANDSHAKE, (USHORT)v, HandshakeDone, (PVOID)(ULONG_PTR)v);
}

static NTSTATUS ZOLVBRIDGE_IoctlSetClrRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  // RTS has two automatic modes, handshake and transmit toggle, and manual control is refused in
  // both.
  ULONG rts = state->Handflow.FlowReplace & SERIAL_RTS_MASK;
  if (rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE) return STATUS_INVALID_PARAMETER;
  ULONG v = Code(Irp) == IOCTL_SERIAL_SET_RTS ? 0x0202 : 0x0200;
  return SendOut(state, Irp, Complete, BRIDGE_HANDSHAKE, (USHORT)v, HandshakeDone, (PVOID)(ULONG_PTR)v);
}

static NTSTATUS ZOLVBRIDGE_IoctlSetBreakOn(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  return SendOut(ZOLVMODEM_State(DeviceObject), Irp, Complete, BRIDGE_BREAK, 1, ZOLVMODEM_MapRequestError);
}
static NTSTATUS ZOLVBRIDGE_IoctlSetBreakOff(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  return SendOut(ZOLVMODEM_State(DeviceObject), Irp, Complete, BRIDGE_BREAK, 0, ZOLVMODEM_MapRequestError);
}
// Xoff and Xon are left to the device; neither handler changes the port's own state.
static NTSTATUS ZOLVBRIDGE_IoctlSetXoff(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  return SendOut(ZOLVMODEM_State(DeviceObject), Irp, Complete, BRIDGE_XOFF, 0, ZOLVMODEM_MapRequestError);
}
static NTSTATUS ZOLVBRIDGE_IoctlSetXon(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  return SendOut(ZOLVMODEM_State(DeviceObject), Irp, Complete, BRIDGE_XON, 0, ZOLVMODEM_MapRequestError);
}

static NTSTATUS ZOLVBRIDGE_IoctlResetDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  // The quirk model is not sent a reset, here as in Open, but the caller still sees success.
  if (Context(state)->Quirk) return STATUS_SUCCESS;
  return SendOut(state, Irp, Complete, BRIDGE_RESET, 0, ZOLVMODEM_IgnoreRequestError);
}

static NTSTATUS ZOLVBRIDGE_ImmediateCharDone(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb,
                                             PZOLVMODEM_REQUEST_CONTEXT Request, PVOID Data, ULONG Transferred) {
  // Balances the increment in ZOLVBRIDGE_IoctlImmediateChar whether or not the request succeeded,
  // and comes before the transmit-empty check so that this character no longer counts as
  // outstanding.
  InterlockedDecrement(&State->ImmediateCharCount);
  KIRQL irql;
  // Lock order: the cancel lock outside, SyncLock inside. Taking them the other way round
  // elsewhere could deadlock.
  IoAcquireCancelSpinLock(&irql);
  ZOLVUSB_CallUnderSpinLock(&State->SyncLock, ZOLVMODEM_CheckTxEmpty, State);
  IoReleaseCancelSpinLock(irql);
  NTSTATUS status = ZOLVMODEM_MapRequestError(State, Irp, Urb, Request, Data, Transferred);
  // This control code returns no data, so a transfer length must not be reported to the caller; it
  // is set last to overrule what the mapping left.
  Irp->IoStatus.Information = 0;
  return status;
}

static NTSTATUS ZOLVBRIDGE_IoctlImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength < 1) return STATUS_BUFFER_TOO_SMALL;
  PUCHAR in = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
  if (in == NULL) return STATUS_INVALID_PARAMETER;
  // Counted before the send, because the completion may run before SendOut returns and would
  // otherwise decrement first.
  InterlockedIncrement(&state->ImmediateCharCount);
  return SendOut(state, Irp, Complete, BRIDGE_IMMEDIATE, in[0], ZOLVBRIDGE_ImmediateCharDone);
}

static NTSTATUS ZOLVBRIDGE_IoctlSetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  // A local flag, so that the shared handler cannot alter the caller's. The shared handler goes
  // first and a setting it refuses is not sent; on that path *Complete is left as it was and the
  // IRP ends with the error.
  BOOLEAN complete = TRUE;
  NTSTATUS status = ZOLVMODEM_IoctlSetHandflow(DeviceObject, Irp, &complete);
  if (!NT_SUCCESS(status)) return status;
  *Complete = FALSE;
  return ZOLVMODEM_SendVendorOutAsync(state, Irp, BRIDGE_FLOW, 0, Irp->AssociatedIrp.SystemBuffer,
                                      sizeof(SERIAL_HANDFLOW), NULL, ZOLVMODEM_IgnoreRequestError);
}

// ---------------------------------------------------------------------------------------------
// Purge

// Each purge empties the port's own buffers; the device hears of it unless suppressed or within
// the rate limit of the last purge it was sent.
static NTSTATUS ZOLVBRIDGE_StartPurge(PZOLVMODEM_SERIAL_STATE State) {
  PZOLVBRIDGE_CONTEXT ctx = Context(State);
  PIRP irp = State->CurrentPurge;
  // Works through the current purge and then those queued behind it, until the queue gives no next
  // request.
  while (irp != NULL) {
    ULONG mask = ZOLVMODEM_PerformPurge(State);
    BOOLEAN send = ctx->SuppressDevicePurge == 0;
    if (send && ctx->PurgeLimitMs != 0) {
      LARGE_INTEGER ticks;
      KeQueryTickCount(&ticks);
      ctx->Now = (LONGLONG)ctx->TimeIncrement * ticks.QuadPart;
      // With a limit of 500 ms, a purge sent at 0 holds back one at 300 ms, and one at 600 ms goes
      // out. A purge held back does not move NextPurge, so a steady stream of them cannot keep the
      // device waiting for good.
      if (ctx->Now < ctx->NextPurge) {
        send = FALSE;
      } else {
        ctx->NextPurge = ctx->Now + (LONGLONG)ctx->PurgeLimitMs * 10000;
      }
    }
    // Set before the slot is given up, since a purge that is not sent is completed there and must
    // not be touched afterwards.
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    PIRP next;
    // The request leaves the purge slot before it goes to the device: its completion is the
    // device request's.
    ZOLVMODEM_GetNextIrp(State, &State->CurrentPurge, &State->PurgeQueue, &next, send ? FALSE : TRUE);
    if (send) {
      ZOLVMODEM_SendVendorOutAsync(State, irp, BRIDGE_PURGE, (USHORT)mask, NULL, 0, NULL, ZOLVMODEM_IgnoreRequestError);
    }
    // The next request was fetched before this one was sent, so the loop does not depend on an IRP
    // that may already be finished.
    irp = next;
  }
  return STATUS_SUCCESS;
}

static NTSTATUS ZOLVBRIDGE_IoctlPurge(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PULONG in = (PULONG)Input(Irp, sizeof(ULONG));
  if (in == NULL) return STATUS_BUFFER_TOO_SMALL;
  // The low four bits are the abort and clear flags for transmit and receive. A purge with none of
  // them, or with an unknown bit, is refused.
  if (*in == 0 || (*in & ~0x0Fu) != 0) return STATUS_INVALID_PARAMETER;
  *Complete = FALSE;
  // One purge is current at a time; a later one waits in PurgeQueue until ZOLVBRIDGE_StartPurge
  // reaches it.
  return ZOLVMODEM_StartOrQueue(state, Irp, &state->PurgeQueue, &state->CurrentPurge, ZOLVBRIDGE_StartPurge);
}

// ---------------------------------------------------------------------------------------------
// Status and properties

// The alternative line layout: bit 0 RTS, 1 CTS, 2 DTR, 3 DSR, 4 RI, 5 DCD.
static UCHAR RemapEntry(ULONG i) {
  // Moves each bit to its place in the standard modem status word. CTS and DSR on give 0x0A, which
  // becomes 0x10 | 0x20 = 0x30; with carrier as well, 0x2A becomes 0xB0.
  return (UCHAR)(((i & 0x01) ? 0x02 : 0) | ((i & 0x02) ? 0x10 : 0) | ((i & 0x04) ? 0x01 : 0) | ((i & 0x08) ? 0x20 : 0) |
                 ((i & 0x10) ? 0x40 : 0) | ((i & 0x20) ? 0x80 : 0));
}
static UCHAR ZOLVBRIDGE_ModemStatusRemap(UCHAR Byte) { return RemapEntry(Byte & 0x3F); }

static NTSTATUS ZOLVBRIDGE_GetModemStatusDone(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb,
                                              PZOLVMODEM_REQUEST_CONTEXT Request, PVOID Data, ULONG Transferred) {
  // Every failure path below returns no data, so the length is cleared first and set again once
  // the result is written.
  Irp->IoStatus.Information = 0;
  if (!NT_SUCCESS(Irp->IoStatus.Status)) return Irp->IoStatus.Status;
  if (Transferred == 0 || Data == NULL) return STATUS_DEVICE_DATA_ERROR;
  UCHAR byte = *(PUCHAR)Data;
  if (State->AltModemStatus) byte = ZOLVBRIDGE_ModemStatusRemap(byte);
  // Bit 0 of the setting reports carrier (0x80) as on and bit 1 does the same for DSR (0x20). This
  // follows the remap because both values belong to the standard layout.
  if ((State->EnableMdmStatusHeuristics & 1) != 0) byte |= 0x80;
  if ((State->EnableMdmStatusHeuristics & 2) != 0) byte |= 0x20;
  *(PULONG)Irp->AssociatedIrp.SystemBuffer = ZOLVMODEM_UpdateModemStatus(State->DeviceObject, byte);
  Irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

static NTSTATUS ZOLVBRIDGE_IoctlGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (OutputLength(Irp) < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  if (Context(state)->Quirk) return STATUS_SUCCESS;
  *Complete = FALSE;
  return ZOLVMODEM_SendVendorInAsync(state, Irp, BRIDGE_MODEM_STATUS, 1, ZOLVBRIDGE_GetModemStatusDone);
}

// Built byte by byte, so neither alignment nor the host's byte order matters: 78 56 34 12 reads as
// 0x12345678.
static ULONG Le32(const UCHAR *p) { return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24; }

static NTSTATUS ZOLVBRIDGE_GetCommStatusDone(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb,
                                             PZOLVMODEM_REQUEST_CONTEXT Request, PVOID Data, ULONG Transferred) {
  // Decided first, because the default handler below works on the same IRP and may change its
  // status. A failed request or an answer of the wrong length falls back to the driver's own
  // figures.
  BOOLEAN merge = NT_SUCCESS(Irp->IoStatus.Status) && Transferred == BRIDGE_COMM_STATUS_SIZE && Data != NULL;
  BOOLEAN complete = TRUE;
  // Slot 26 is the default for this same control code. It fills the SERIAL_STATUS that the
  // device's figures are then merged into, and its completion flag is ignored because this
  // callback already ends the request.
  NTSTATUS status = ZOLVMODEM_DefaultIoctlTable.Slot[26](State->DeviceObject, Irp, &complete);
  if (!NT_SUCCESS(status) || !merge) return status;
  const UCHAR *d = (const UCHAR *)Data;
  PSERIAL_STATUS st = (PSERIAL_STATUS)Irp->AssociatedIrp.SystemBuffer;
  // Errors and hold reasons are combined, so one known to either side is reported.
  st->Errors |= Le32(d);
  st->HoldReasons |= Le32(d + 4);
  ULONG out = Le32(d + 12);
  // The larger count wins: 10 bytes in the driver and 64 in the device report 64, not 74. The
  // input count at offset 8 is not taken over.
  if (out > st->AmountInOutQueue) st->AmountInOutQueue = out;
  if (d[16] != 0) st->EofReceived = TRUE;
  if (d[17] != 0) st->WaitForImmediate = TRUE;
  return status;
}

static NTSTATUS ZOLVBRIDGE_IoctlGetCommStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (OutputLength(Irp) < sizeof(SERIAL_STATUS)) return STATUS_BUFFER_TOO_SMALL;
  // Unless the parameter asks for the device's view, the driver answers from its own state with no
  // USB traffic.
  if (Context(state)->SendRequestForCommStatus == 0) return ZOLVMODEM_DefaultIoctlTable.Slot[26](DeviceObject, Irp, Complete);
  *Complete = FALSE;
  return ZOLVMODEM_SendVendorInAsync(state, Irp, BRIDGE_COMM_STATUS, BRIDGE_COMM_STATUS_SIZE,
                                     ZOLVBRIDGE_GetCommStatusDone);
}

static NTSTATUS ZOLVBRIDGE_GetPropertiesDone(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb,
                                             PZOLVMODEM_REQUEST_CONTEXT Request, PVOID Data, ULONG Transferred) {
  Irp->IoStatus.Information = 0;
  if (!NT_SUCCESS(Irp->IoStatus.Status)) return Irp->IoStatus.Status;
  // 64 bytes is the size of SERIAL_COMMPROP; a shorter answer would leave the fields edited below
  // partly unfilled.
  if (Transferred < 64 || Data == NULL) return STATUS_DEVICE_DATA_ERROR;
  // Bounded by both sides: neither more than arrived nor more than the caller's buffer holds.
  ULONG n = Transferred < OutputLength(Irp) ? Transferred : OutputLength(Irp);
  RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Data, n);
  PSERIAL_COMMPROP p = (PSERIAL_COMMPROP)Irp->AssociatedIrp.SystemBuffer;
  // The device's receive queue size is reported as the current size, so it must be copied before
  // MaxRxQueue is cleared. A maximum of 0 means that no limit is stated.
  p->CurrentRxQueue = p->MaxRxQueue;
  p->MaxTxQueue = 0;
  p->MaxRxQueue = 0;
  p->CurrentTxQueue = 0;
  // The device gives a number, while callers expect a SERIAL_BAUD_ bit: 115200 becomes
  // SERIAL_BAUD_115200.
  p->MaxBaud = ZOLVMODEM_BaudToMask(p->MaxBaud);
  // The total and interval timeout bits are added to whatever capabilities the device lists.
  p->ProvCapabilities |= SERIAL_PCF_TOTALTIMEOUTS | SERIAL_PCF_INTTIMEOUTS;
  p->ProvSubType = SERIAL_SP_RS232;
  Irp->IoStatus.Information = n;
  return STATUS_SUCCESS;
}

static NTSTATUS ZOLVBRIDGE_IoctlGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  ULONG length = OutputLength(Irp);
  if (length < 64) return STATUS_BUFFER_TOO_SMALL;
  // The request's length field is 16 bits and the device's block is at most this long.
  if (length > ZOLVMODEM_VENDOR_BLOCK_SIZE) length = ZOLVMODEM_VENDOR_BLOCK_SIZE;
  *Complete = FALSE;
  return ZOLVMODEM_SendVendorInAsync(state, Irp, ZOLVMODEM_VENDOR_BLOCK_REQUEST, length, ZOLVBRIDGE_GetPropertiesDone);
}

static NTSTATUS ZOLVBRIDGE_IoctlLsrMstInsert(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength < 1) return STATUS_BUFFER_TOO_SMALL;
  PUCHAR in = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
  if (in == NULL) return STATUS_INVALID_PARAMETER;
  // The first input byte goes out as the request value; the port state is not changed here.
  return SendOut(ZOLVMODEM_State(DeviceObject), Irp, Complete, BRIDGE_EMBED_EVENTS, in[0], ZOLVMODEM_MapRequestError);
}

static NTSTATUS SetCharsDone(PZOLVMODEM_SERIAL_STATE State, PIRP Irp, PURB Urb, PZOLVMODEM_REQUEST_CONTEXT Request,
                             PVOID Data, ULONG Transferred) {
  // Data holds the characters that were sent. They become the port's own only once the device has
  // accepted them, so both sides keep using the same set.
  if (NT_SUCCESS(Irp->IoStatus.Status) && Urb != NULL && Data != NULL) {
    KIRQL irql;
    KeAcquireSpinLock(&State->ControlLock, &irql);
    RtlCopyMemory(&State->Chars, Data, sizeof(SERIAL_CHARS));
    KeReleaseSpinLock(&State->ControlLock, irql);
  }
  return ZOLVMODEM_MapRequestError(State, Irp, Urb, Request, Data, Transferred);
}

static NTSTATUS ZOLVBRIDGE_IoctlSetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PSERIAL_CHARS in = (PSERIAL_CHARS)Input(Irp, sizeof(SERIAL_CHARS));
  if (in == NULL) return STATUS_BUFFER_TOO_SMALL;
  // The escape character marks events embedded in the data, so it must not double as Xon or Xoff.
  // An escape character of 0 means that none is set and skips the check.
  if (state->EscapeChar != 0 && (state->EscapeChar == in->XonChar || state->EscapeChar == in->XoffChar)) {
    return STATUS_INVALID_PARAMETER;
  }
  *Complete = FALSE;
  return ZOLVMODEM_SendVendorOutAsync(state, Irp, BRIDGE_CHARS, 0, in, sizeof(SERIAL_CHARS), NULL, SetCharsDone);
}

// ---------------------------------------------------------------------------------------------
// The personality

#define D(n) ZOLVMODEM_DefaultSlot<n>
// Position decides which control code a handler serves. D(n) repeats its own slot number, so a row
// that has slipped shows at once. Slots 8 and 9 share the DTR handler, and 11 and 12 the RTS
// handler.
static const ZOLVMODEM_IOCTL_TABLE ZOLVBRIDGE_IoctlTable = {{
    ZOLVBRIDGE_IoctlSetBaudRate,   D(1),
    ZOLVBRIDGE_IoctlSetLineControl, ZOLVBRIDGE_IoctlSetBreakOn,
    ZOLVBRIDGE_IoctlSetBreakOff,   ZOLVBRIDGE_IoctlImmediateChar,
    D(6),                          D(7),
    ZOLVBRIDGE_IoctlSetClrDtr,     ZOLVBRIDGE_IoctlSetClrDtr,
    ZOLVBRIDGE_IoctlResetDevice,   ZOLVBRIDGE_IoctlSetClrRts,
    ZOLVBRIDGE_IoctlSetClrRts,     ZOLVBRIDGE_IoctlSetXoff,
    ZOLVBRIDGE_IoctlSetXon,        D(15),
    D(16),                         D(17),
    ZOLVBRIDGE_IoctlPurge,         D(19),
    D(20),                         D(21),
    ZOLVBRIDGE_IoctlSetChars,      D(23),
    ZOLVBRIDGE_IoctlSetHandflow,   ZOLVBRIDGE_IoctlGetModemStatus,
    ZOLVBRIDGE_IoctlGetCommStatus, D(27),
    ZOLVBRIDGE_IoctlGetProperties, D(29),
    ZOLVBRIDGE_IoctlLsrMstInsert,  D(31),
    D(32),                         D(33),
    D(34),                         D(35),
}};
#undef D

// Initialised by position, so the order must follow ZOLVMODEM_PERSONALITY, and the magic values at
// both ends bracket the hooks. Connect, open, close and the control codes are this personality's
// own; pipe binding and the receive path are the shared bulk routines.
extern "C" const ZOLVMODEM_PERSONALITY ZOLVBRIDGE_Personality = {
    ZOLVMODEM_PERSONALITY_MAGIC,
    &ZOLVBRIDGE_IoctlTable,
    ZOLVMODEM_IOCTL_SLOTS,
    NULL,
    ZOLVBRIDGE_Connect,
    NULL,
    ZOLVBRIDGE_Open,
    ZOLVBRIDGE_Close,
    NULL,
    NULL,
    ZOLVMODEM_NullHook,
    NULL,
    NULL,
    ZOLVMODEM_BindBulkPipes,
    ZOLVMODEM_AllocReceivePacket,
    ZOLVMODEM_StartReceive,
    ZOLVMODEM_CheckReceiveRoom,
    ZOLVMODEM_RestartReceive,
    ZOLVMODEM_KillRxIrp,
    NULL,
    ZOLVMODEM_PERSONALITY_END_MAGIC,
};
