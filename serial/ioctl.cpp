// The default serial control handlers: the 36 rows every personality's table starts from. They
// keep the port's settings and talk to no device; a personality that must tell its device puts
// its own handler in a row and calls the default one for the bookkeeping. Every handler checks
// the buffer lengths the program gave before it reads or writes the buffer. Caller's IRQL
// (PASSIVE or DISPATCH_LEVEL).
#include "serial/zolvmodem.h"

// Answers the serial control requests from the settings kept in the port's state. A handler
// unpacks the IRP into a REQUEST, checks the lengths, then reads or changes the state, mostly
// under ControlLock, and leaves completion to the dispatcher. Wait-mask and purge requests are the
// exception: they clear Complete and hand the IRP to a queue. The two tables at the end put the
// handlers in function-code order, and the mask helpers translate word length, parity and baud
// rate into the bits of SERIAL_COMMPROP.
typedef struct _REQUEST {
  PZOLVMODEM_SERIAL_STATE State;
  PIO_STACK_LOCATION Stack;
  PVOID Buffer;
  ULONG In;
  ULONG Out;
  ULONG Code;
} REQUEST;

// Collects pointers and lengths without checking them; a handler must test In or Out before it
// touches Buffer. Input and output share that one system buffer, so input is copied out before an
// answer is written.
static REQUEST Request(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  REQUEST r;
  r.State = ZOLVMODEM_State(DeviceObject);
  r.Stack = IoGetCurrentIrpStackLocation(Irp);
  r.Buffer = Irp->AssociatedIrp.SystemBuffer;
  r.In = r.Stack->Parameters.DeviceIoControl.InputBufferLength;
  r.Out = r.Stack->Parameters.DeviceIoControl.OutputBufferLength;
  r.Code = r.Stack->Parameters.DeviceIoControl.IoControlCode;
  return r;
}

// A for loop that runs its body once and releases the lock in its step expression. A return, break
// or goto inside the body would skip that step and leave the lock held, so handlers set a status
// variable and return afterwards. The body runs at DISPATCH_LEVEL and must not wait.
#define LOCKED(state) \
  for (KIRQL _irql = 0, _once = (KeAcquireSpinLock(&(state)->ControlLock, &_irql), 1); _once; \
       _once = 0, KeReleaseSpinLock(&(state)->ControlLock, _irql))

// The caller must have checked that the output buffer holds Length bytes. Information tells the
// I/O manager how many bytes to copy back to the program.
static NTSTATUS Answer(PIRP Irp, const VOID *Data, ULONG Length) {
  RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Data, Length);
  Irp->IoStatus.Information = Length;
  return STATUS_SUCCESS;
}

static NTSTATUS SetBaudRate(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.In < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG rate = *(PULONG)r.Buffer;
  if (rate == 0) return STATUS_INVALID_PARAMETER;
  // With *Complete FALSE the rate is checked but not stored.
  if (*Complete) LOCKED(r.State) r.State->BaudRate = rate;
  return STATUS_SUCCESS;
}

// The requested sizes are checked for length and otherwise ignored; the ring keeps its size.
static NTSTATUS SetQueueSize(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  return Request(D, Irp).In < sizeof(SERIAL_QUEUE_SIZE) ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

BOOLEAN ZOLVMODEM_LineControlSettable(PZOLVMODEM_SERIAL_STATE State, const SERIAL_LINE_CONTROL *Line) {
  SERIAL_COMMPROP prop;
  ZOLVMODEM_FillCommProp(State, &prop);
  // An unknown stop-bit code becomes 0, which matches no settable bit and is refused below.
  ULONG stopMask = Line->StopBits == 0 ? 0x1 : Line->StopBits == 1 ? 0x2 : Line->StopBits == 2 ? 0x4 : 0;
  // Each of the three values must hit a bit in the advertised masks. For 8 data bits, no parity
  // and stop code 0 the bits are 0x8, 0x100 and 0x1, and all are settable; 16 data bits give 0x10,
  // which 0x000F does not contain.
  return (ZOLVMODEM_DataBitsToMask(Line->WordLength) & prop.SettableData) != 0 &&
                 (ZOLVMODEM_ParityToMask(Line->Parity) & prop.SettableStopParity) != 0 &&
                 (stopMask & prop.SettableStopParity) != 0
             ? TRUE
             : FALSE;
}

static NTSTATUS SetLineControl(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.In < sizeof(SERIAL_LINE_CONTROL)) return STATUS_BUFFER_TOO_SMALL;
  SERIAL_LINE_CONTROL lc = *(PSERIAL_LINE_CONTROL)r.Buffer;
  if (!ZOLVMODEM_LineControlSettable(r.State, &lc)) return STATUS_INVALID_PARAMETER;
  LOCKED(r.State) {
    r.State->WordLength = lc.WordLength;
    r.State->StopBits = lc.StopBits;
    r.State->Parity = lc.Parity;
    // Seven data bits give (1 << 7) - 1 = 0x7F, and eight give 0xFF. The check above limits the
    // length to 5 to 8, so the shift stays in range.
    r.State->DataMask = r.State->SuppressDataMasking != 0 ? 0xFF : (UCHAR)((1u << lc.WordLength) - 1);
  }
  return STATUS_SUCCESS;
}

// Serves both break rows and tells them apart by the control code. It changes just the break
// reason, so other reasons to hold the transmitter survive.
NTSTATUS ZOLVMODEM_IoctlSetBreak(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  LOCKED(r.State) {
    if (r.Code == IOCTL_SERIAL_SET_BREAK_ON) {
      r.State->TxHoldReasons |= ZOLVMODEM_TX_HOLD_BREAK;
    } else {
      r.State->TxHoldReasons &= ~ZOLVMODEM_TX_HOLD_BREAK;
    }
  }
  return STATUS_SUCCESS;
}

// The character is counted but not sent or stored. The count also makes an open port look active
// to ZOLVMODEM_IsPortIdle.
static NTSTATUS ImmediateChar(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.In < sizeof(UCHAR)) return STATUS_BUFFER_TOO_SMALL;
  InterlockedIncrement((volatile LONG *)&r.State->Stats.TransmittedCount);
  return STATUS_SUCCESS;
}

static NTSTATUS SetTimeouts(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.In < sizeof(SERIAL_TIMEOUTS)) return STATUS_BUFFER_TOO_SMALL;
  SERIAL_TIMEOUTS t = *(PSERIAL_TIMEOUTS)r.Buffer;
  // The combination is refused when all three values are MAXULONG. Two of them at MAXULONG with a
  // constant of 1000 pass.
  if (t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == MAXULONG &&
      t.ReadTotalTimeoutConstant == MAXULONG) {
    return STATUS_INVALID_PARAMETER;
  }
  LOCKED(r.State) r.State->Timeouts = t;
  return STATUS_SUCCESS;
}

static NTSTATUS GetTimeouts(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.Out < sizeof(SERIAL_TIMEOUTS)) return STATUS_BUFFER_TOO_SMALL;
  SERIAL_TIMEOUTS t;
  // Copied under the lock, so the answer cannot mix old and new values when another thread sets
  // the timeouts.
  LOCKED(r.State) t = r.State->Timeouts;
  return Answer(Irp, &t, sizeof(t));
}

static NTSTATUS SetClrDtr(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  NTSTATUS status = STATUS_SUCCESS;
  LOCKED(r.State) {
    // While DTR belongs to the handshake, a program may not set or clear it by hand.
    if ((r.State->Handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) {
      status = STATUS_INVALID_PARAMETER;
    } else if (r.Code == IOCTL_SERIAL_SET_DTR) {
      r.State->LineWord |= ZOLVMODEM_LINE_DTR;
    } else {
      r.State->LineWord &= ~ZOLVMODEM_LINE_DTR;
    }
  }
  if (!NT_SUCCESS(status)) Irp->IoStatus.Status = status;
  return status;
}

static NTSTATUS SetClrRts(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  NTSTATUS status = STATUS_SUCCESS;
  LOCKED(r.State) {
    ULONG rts = r.State->Handflow.FlowReplace & SERIAL_RTS_MASK;
    // RTS is refused in two modes, handshake and transmit toggle, because in both the line is not
    // the program's to drive.
    if (rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE) {
      status = STATUS_INVALID_PARAMETER;
    } else if (r.Code == IOCTL_SERIAL_SET_RTS) {
      r.State->LineWord |= ZOLVMODEM_LINE_RTS;
    } else {
      r.State->LineWord &= ~ZOLVMODEM_LINE_RTS;
    }
  }
  if (!NT_SUCCESS(status)) Irp->IoStatus.Status = status;
  return status;
}

// Succeeds without changing a setting.
static NTSTATUS ResetDevice(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) { return STATUS_SUCCESS; }

// Serves the XOFF and the XON row. The hold set here shows up in the communication status as
// waiting for XON.
static NTSTATUS SetXoffXon(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  LOCKED(r.State) {
    if (r.Code == IOCTL_SERIAL_SET_XOFF) {
      r.State->TxHoldReasons |= ZOLVMODEM_TX_HOLD_XOFF;
    } else {
      r.State->TxHoldReasons &= ~ZOLVMODEM_TX_HOLD_XOFF;
    }
  }
  return STATUS_SUCCESS;
}

static NTSTATUS GetWaitMask(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.Out < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG mask = r.State->WaitMask;
  return Answer(Irp, &mask, sizeof(mask));
}

static NTSTATUS SetWaitMask(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.In < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  // Just the low 13 bits may be set: 0x1FFF passes and 0x2000 is refused.
  if ((*(PULONG)r.Buffer & 0xFFFFE000u) != 0) return STATUS_INVALID_PARAMETER;
  *Complete = FALSE;
  // Complete is cleared first because the IRP may be finished from the queue, and the dispatcher
  // must not complete it a second time. Setting the mask and waiting on it share one queue and one
  // current slot.
  return ZOLVMODEM_StartOrQueue(r.State, Irp, &r.State->MaskQueue, &r.State->CurrentMask, ZOLVMODEM_StartMaskRequest);
}

static NTSTATUS WaitOnMask(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.Out < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  *Complete = FALSE;
  return ZOLVMODEM_StartOrQueue(r.State, Irp, &r.State->MaskQueue, &r.State->CurrentMask, ZOLVMODEM_StartMaskRequest);
}

static NTSTATUS Purge(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.In < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG flags = *(PULONG)r.Buffer;
  // Accepts 1 to 15. Zero asks for nothing and is refused, as is 0x10 or above.
  if (flags == 0 || (flags & 0xFFFFFFF0u) != 0) return STATUS_INVALID_PARAMETER;
  *Complete = FALSE;
  return ZOLVMODEM_StartOrQueue(r.State, Irp, &r.State->PurgeQueue, &r.State->CurrentPurge, ZOLVMODEM_StartPurge);
}

// Works through the queue in a loop, so a long queue does not deepen the stack.
// ZOLVMODEM_GetNextIrp replaces both CurrentPurge and next, and a null next ends the loop.
NTSTATUS ZOLVMODEM_StartPurge(PZOLVMODEM_SERIAL_STATE State) {
  PIRP next = State->CurrentPurge;
  while (next != NULL) {
    ZOLVMODEM_PerformPurge(State);
    ZOLVMODEM_GetNextIrp(State, &State->CurrentPurge, &State->PurgeQueue, &next, TRUE);
  }
  return STATUS_SUCCESS;
}

static NTSTATUS GetBaudRate(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.Out < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG rate;
  LOCKED(r.State) rate = r.State->BaudRate;
  return Answer(Irp, &rate, sizeof(rate));
}

static NTSTATUS GetLineControl(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.Out < sizeof(SERIAL_LINE_CONTROL)) return STATUS_BUFFER_TOO_SMALL;
  SERIAL_LINE_CONTROL lc;
  // The three fields are taken in one locked step, so they belong to the same setting.
  LOCKED(r.State) {
    lc.StopBits = r.State->StopBits;
    lc.Parity = r.State->Parity;
    lc.WordLength = r.State->WordLength;
  }
  return Answer(Irp, &lc, sizeof(lc));
}

static NTSTATUS GetChars(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.Out < sizeof(SERIAL_CHARS)) return STATUS_BUFFER_TOO_SMALL;
  SERIAL_CHARS c;
  LOCKED(r.State) c = r.State->Chars;
  return Answer(Irp, &c, sizeof(c));
}

static NTSTATUS SetChars(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.In < sizeof(SERIAL_CHARS)) return STATUS_BUFFER_TOO_SMALL;
  SERIAL_CHARS c = *(PSERIAL_CHARS)r.Buffer;
  NTSTATUS status = STATUS_SUCCESS;
  LOCKED(r.State) {
    UCHAR e = r.State->EscapeChar;
    // An escape character of 0 means none is set. With 0x11 as the escape character, an XON
    // character of 0x11 is refused and the old set stays as it was.
    if (e != 0 && (e == c.XonChar || e == c.XoffChar)) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      r.State->Chars = c;
    }
  }
  return status;
}

static NTSTATUS GetHandflow(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.Out < sizeof(SERIAL_HANDFLOW)) return STATUS_BUFFER_TOO_SMALL;
  SERIAL_HANDFLOW h;
  LOCKED(r.State) h = r.State->Handflow;
  return Answer(Irp, &h, sizeof(h));
}

// Checks the whole request before storing it, then works out both modem lines and the handshake
// settings and stores them in one locked step.
NTSTATUS ZOLVMODEM_IoctlSetHandflow(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.In < sizeof(SERIAL_HANDFLOW)) return STATUS_BUFFER_TOO_SMALL;
  SERIAL_HANDFLOW h = *(PSERIAL_HANDFLOW)r.Buffer;
  // This bit lifts the upper bound on both limits. Negative limits are still refused.
  BOOLEAN limitsFree = (r.State->EnableXonXoffProcessingHeuristics & 1) != 0;
  // The sign tests come before the casts to ULONG, where -1 would turn into 0xFFFFFFFF. All bits
  // of the DTR mask together would ask for control and handshake at once, which is refused.
  if ((h.ControlHandShake & SERIAL_CONTROL_INVALID) != 0 || (h.FlowReplace & SERIAL_FLOW_INVALID) != 0 ||
      (h.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK || h.XonLimit < 0 ||
      (!limitsFree && (ULONG)h.XonLimit > r.State->RingSize) || h.XoffLimit < 0 ||
      (!limitsFree && (ULONG)h.XoffLimit > r.State->RingSize)) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG dtr = h.ControlHandShake & SERIAL_DTR_MASK;
  ULONG rts = h.FlowReplace & SERIAL_RTS_MASK;
  ULONG bits = 0;
  // A line is raised if the program controls it or a handshake uses it, and dropped otherwise.
  // With DTR off and RTS under control, just the RTS bit is set.
  if (dtr == SERIAL_DTR_CONTROL || dtr == SERIAL_DTR_HANDSHAKE) bits |= ZOLVMODEM_LINE_DTR;
  if (rts == SERIAL_RTS_CONTROL || rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE) bits |= ZOLVMODEM_LINE_RTS;
  NTSTATUS status = STATUS_SUCCESS;
  LOCKED(r.State) {
    // Replacing bad characters cannot be combined with an escape character, so the request fails
    // and the old settings stay.
    if (r.State->EscapeChar != 0 && (h.FlowReplace & SERIAL_ERROR_CHAR) != 0) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      r.State->LineWord = (r.State->LineWord & ~3u) | bits;
      r.State->Handflow = h;
    }
  }
  return status;
}

static NTSTATUS GetModemStatus(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.Out < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  UCHAR stored;
  LOCKED(r.State) stored = (UCHAR)r.State->ModemStatus;
  // Passes on the upper four bits, so 0x3B becomes 0x30. ZOLVMODEM_UpdateModemStatus is called
  // after the lock is released, as the surprise-removal hook does too.
  ULONG answer = ZOLVMODEM_UpdateModemStatus(D, (UCHAR)(stored & 0xF0));
  return Answer(Irp, &answer, sizeof(answer));
}

// Gathers the status in two locked steps and translates the hold reasons afterwards from copies.
// Asking has a side effect: it clears the errors it reports.
static NTSTATUS GetCommStatus(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.Out < sizeof(SERIAL_STATUS)) return STATUS_BUFFER_TOO_SMALL;
  PZOLVMODEM_SERIAL_STATE s = r.State;
  SERIAL_STATUS st;
  RtlZeroMemory(&st, sizeof(st));
  ULONG tx, rx;
  LOCKED(s) {
    st.Errors = s->ErrorWord;
    // Cleared in the same locked step as the read, so an error is reported once and one that
    // arrives in between is not lost.
    s->ErrorWord = 0;
    st.AmountInInQueue = ZOLVMODEM_RingUsed(s);
    s->LastAmountInInQueue = st.AmountInInQueue;
    tx = s->TxHoldReasons;
    rx = s->RxHoldReasons;
  }
  KIRQL irql;
  // The write counters are read under the cancel spin lock instead of ControlLock. ControlLock is
  // released first, so the two are not nested.
  IoAcquireCancelSpinLock(&irql);
  st.AmountInOutQueue = s->TotalCharsQueued;
  if (s->CurrentWrite != NULL && s->WriteRemaining != 0) {
    // The total includes the current write at full length, so the part already sent is taken off.
    // With 100 queued, a current write of 60 and 20 of it remaining, the answer is 100 + 20 - 60 =
    // 60.
    st.AmountInOutQueue = s->TotalCharsQueued + s->WriteRemaining - s->CurrentWriteLength;
  }
  IoReleaseCancelSpinLock(irql);
  st.EofReceived = FALSE;
  st.WaitForImmediate = s->ImmediateCharCount != 0;
  if (tx & ZOLVMODEM_TX_HOLD_CTS) st.HoldReasons |= SERIAL_TX_WAITING_FOR_CTS;
  if (tx & ZOLVMODEM_TX_HOLD_DSR) st.HoldReasons |= SERIAL_TX_WAITING_FOR_DSR;
  if (tx & ZOLVMODEM_TX_HOLD_DCD) st.HoldReasons |= SERIAL_TX_WAITING_FOR_DCD;
  if (tx & ZOLVMODEM_TX_HOLD_XOFF) st.HoldReasons |= SERIAL_TX_WAITING_FOR_XON;
  if (tx & ZOLVMODEM_TX_HOLD_BREAK) st.HoldReasons |= SERIAL_TX_WAITING_ON_BREAK;
  if (rx & ZOLVMODEM_RX_HOLD_DSR) st.HoldReasons |= SERIAL_RX_WAITING_FOR_DSR;
  if (rx & ZOLVMODEM_RX_HOLD_XOFF_SENT) st.HoldReasons |= SERIAL_TX_WAITING_XOFF_SENT;
  return Answer(Irp, &st, sizeof(st));
}

static NTSTATUS XoffCounter(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.In < sizeof(SERIAL_XOFF_COUNTER)) return STATUS_BUFFER_TOO_SMALL;
  // Just the counter is checked: 0 or less is refused. No counting is started.
  return ((PSERIAL_XOFF_COUNTER)r.Buffer)->Counter <= 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

// Used for the properties request and by ZOLVMODEM_LineControlSettable, so changing a mask here
// also changes which line settings are accepted. A null State is allowed and gives a receive queue
// of 0.
VOID ZOLVMODEM_FillCommProp(PZOLVMODEM_SERIAL_STATE State, PSERIAL_COMMPROP P) {
  RtlZeroMemory(P, sizeof(*P));
  P->PacketLength = sizeof(SERIAL_COMMPROP);
  P->PacketVersion = 2;
  P->ServiceMask = SERIAL_SP_SERIALCOMM;
  P->MaxBaud = SERIAL_BAUD_USER;
  P->ProvSubType = SERIAL_SP_RS232;
  P->ProvCapabilities = 0xFF;
  P->SettableParams = 0x7F;
  // Holds the 19 bits of kBaudBits, together 0x7FFFF, plus SERIAL_BAUD_USER for rates outside that
  // table.
  P->SettableBaud = 0x1007FFFF;
  // The bits of word lengths 5 to 8; the bit for 16 is left out.
  P->SettableData = 0x000F;
  // 0x0007 covers the three stop-bit codes and 0x1F00 the five parities.
  P->SettableStopParity = 0x1F07;
  P->CurrentRxQueue = State != NULL ? State->RingSize : 0;
}

static NTSTATUS GetProperties(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.Out < sizeof(SERIAL_COMMPROP)) return STATUS_BUFFER_TOO_SMALL;
  SERIAL_COMMPROP p;
  ZOLVMODEM_FillCommProp(r.State, &p);
  return Answer(Irp, &p, sizeof(p));
}

static NTSTATUS GetDtrRts(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.Out < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG v;
  LOCKED(r.State) v = r.State->LineWord & 3;
  return Answer(Irp, &v, sizeof(v));
}

// A value of 0 turns the escape character off. Any other value makes SetChars and
// ZOLVMODEM_IoctlSetHandflow refuse settings that clash with it.
static NTSTATUS LsrMstInsert(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.In < sizeof(UCHAR)) return STATUS_BUFFER_TOO_SMALL;
  if (r.Buffer == NULL) return STATUS_INVALID_PARAMETER;
  r.State->EscapeChar = *(PUCHAR)r.Buffer;
  return STATUS_SUCCESS;
}

// Answers 0, meaning there is no configuration data to fetch.
static NTSTATUS ConfigSize(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.Out < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG zero = 0;
  return Answer(Irp, &zero, sizeof(zero));
}

static NTSTATUS NotSupported(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) { return STATUS_NOT_SUPPORTED; }

static NTSTATUS GetStats(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  REQUEST r = Request(D, Irp);
  if (r.Out < sizeof(SERIALPERF_STATS)) return STATUS_BUFFER_TOO_SMALL;
  SERIALPERF_STATS s = r.State->Stats;
  return Answer(Irp, &s, sizeof(s));
}

// Also zeroes the counts that ZOLVMODEM_IsPortIdle compares with its snapshots, so a port with
// earlier traffic can look busy once more.
static NTSTATUS ClearStats(PDEVICE_OBJECT D, PIRP Irp, PBOOLEAN Complete) {
  RtlZeroMemory(&Request(D, Irp).State->Stats, sizeof(SERIALPERF_STATS));
  return STATUS_SUCCESS;
}

// The rows of the default table; a personality's table names its own handlers for some rows and
// takes the rest from here.
#define ZOLVMODEM_TABLE_ROWS(baud, line, breakon, breakoff, immediate, dtr, clrdtr, rts, clrrts, handflow)          \
  {{baud, SetQueueSize, line, breakon, breakoff, immediate, SetTimeouts, GetTimeouts, dtr, clrdtr, ResetDevice, rts, \
    clrrts, SetXoffXon, SetXoffXon, GetWaitMask, SetWaitMask, WaitOnMask, Purge, GetBaudRate, GetLineControl,      \
    GetChars, SetChars, GetHandflow, handflow, GetModemStatus, GetCommStatus, XoffCounter, GetProperties,          \
    GetDtrRts, LsrMstInsert, ConfigSize, NotSupported, NotSupported, GetStats, ClearStats}}

// A row's position is its function code minus 1, so the order must not change. Purge, function 19,
// sits at index 18.
extern "C" const ZOLVMODEM_IOCTL_TABLE ZOLVMODEM_DefaultIoctlTable =
    ZOLVMODEM_TABLE_ROWS(SetBaudRate, SetLineControl, ZOLVMODEM_IoctlSetBreak, ZOLVMODEM_IoctlSetBreak, ImmediateChar,
                         SetClrDtr, SetClrDtr, SetClrRts, SetClrRts, ZOLVMODEM_IoctlSetHandflow);

// Replaces ten rows with its own handlers and shares the rest with the default table.
extern "C" const ZOLVMODEM_IOCTL_TABLE ZOLVACM_IoctlTable =
    ZOLVMODEM_TABLE_ROWS(ZOLVACM_IoctlSetBaudRate, ZOLVACM_IoctlSetLineControl, ZOLVACM_IoctlSetBreakOn,
                         ZOLVACM_IoctlSetBreakOff, ZOLVACM_IoctlImmediateChar, ZOLVACM_IoctlSetClrDtr,
                         ZOLVACM_IoctlSetClrDtr, ZOLVACM_IoctlSetClrRts, ZOLVACM_IoctlSetClrRts,
                         ZOLVACM_IoctlSetHandflow);

// An unknown length gives 0, so a test against any mask fails.
ULONG ZOLVMODEM_DataBitsToMask(ULONG WordLength) {
  switch (WordLength) {
    case 5: return 0x0001;
    case 6: return 0x0002;
    case 7: return 0x0004;
    case 8: return 0x0008;
    case 16: return 0x0010;
    default: return 0;
  }
}

// Shifts one bit per parity code: 0 gives 0x0100, 2 gives 0x0400 and 4 gives 0x1000. Larger codes
// give 0 and are refused by the mask tests.
ULONG ZOLVMODEM_ParityToMask(ULONG Parity) { return Parity <= 4 ? 0x0100u << Parity : 0; }

typedef struct _BAUD_BIT {
  ULONG Rate;
  ULONG Bit;
} BAUD_BIT;
// The bits do not rise with the rates: 57600 has 0x40000 but 115200 has 0x20000. Compare rates,
// not bits, to find the faster one.
static const BAUD_BIT kBaudBits[] = {
    {75, 0x1},       {110, 0x2},      {134, 0x4},      {150, 0x8},       {300, 0x10},      {600, 0x20},
    {1200, 0x40},    {1800, 0x80},    {2400, 0x100},   {4800, 0x200},    {7200, 0x400},    {9600, 0x800},
    {14400, 0x1000}, {19200, 0x2000}, {38400, 0x4000}, {56000, 0x8000},  {57600, 0x40000}, {115200, 0x20000},
    {128000, 0x10000},
};

// A rate outside the table, such as 230400, counts as user-defined.
ULONG ZOLVMODEM_BaudToMask(ULONG Rate) {
  for (ULONG i = 0; i < RTL_NUMBER_OF(kBaudBits); i++) {
    if (kBaudBits[i].Rate == Rate) return kBaudBits[i].Bit;
  }
  return SERIAL_BAUD_USER;
}

// First turns MaxBaud into a rate, then tests Rate against that limit and against the settable
// bits. With MaxBaud 0x20000 the limit is 115200, so 128000 is refused, while 9600 passes if
// SettableBaud contains 0x800.
NTSTATUS ZOLVMODEM_CheckBaudAgainstMask(PVOID Context, ULONG Rate, ULONG MaxBaud, ULONG SettableBaud) {
  ULONG limit = 0;
  for (ULONG i = 0; i < RTL_NUMBER_OF(kBaudBits); i++) {
    if (kBaudBits[i].Bit == MaxBaud) limit = kBaudBits[i].Rate;
  }
  // A limit of 0 means MaxBaud is not in the table, as with SERIAL_BAUD_USER, and then there is no
  // upper bound.
  if (Rate == 0 || (limit != 0 && Rate > limit)) return STATUS_INVALID_PARAMETER;
  return (ZOLVMODEM_BaudToMask(Rate) & SettableBaud) != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
