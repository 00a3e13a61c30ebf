// The comm functions: each is one or a few IOCTL_SERIAL requests to the port's driver, with the
// records translated as kernel32 translates them. The port's driver does all checking of values
// beyond what these functions check themselves.
#include <windows.h>
#include <ntddser.h>
#include <winerror.h>

#include <cstring>
#include <string>

namespace {

// Sends one serial request and waits for its end. The request gets an OVERLAPPED of its own, so
// that it also works on a handle opened for overlapped I/O and never signals a caller's event.
BOOL SerialRequest(HANDLE file, DWORD code, const void* in, DWORD in_length, void* out,
                   DWORD out_length, DWORD* returned = nullptr) {
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  // Manual-reset and initially unsignalled: once the request ends the event stays set, so the wait
  // below sees it even if the end came first.
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return FALSE;
  DWORD transferred = 0;
  BOOL ok = DeviceIoControl(file, code, const_cast<void*>(in), in_length, out, out_length,
                            &transferred, &overlapped);
  // Pending is not a failure. The wait has to finish before this function returns, because the
  // OVERLAPPED and the buffers of most callers are on the stack.
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    ok = GetOverlappedResult(file, &overlapped, &transferred, TRUE);
  }
  // The error is taken before CloseHandle, which may set a last error of its own, and put back
  // afterwards.
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(overlapped.hEvent);
  // Written on failure too, so the count means something only when the result is TRUE.
  if (returned != nullptr) *returned = transferred;
  if (!ok) SetLastError(error);
  return ok;
}

// For requests that carry no data in either direction.
BOOL SerialCommand(HANDLE file, DWORD code) {
  return SerialRequest(file, code, nullptr, 0, nullptr, 0);
}

// The type of the argument fixes the input length, so a caller must pass exactly the record or
// integer type the request expects.
template <class In>
BOOL SerialSet(HANDLE file, DWORD code, const In& in) {
  return SerialRequest(file, code, &in, sizeof(In), nullptr, 0);
}

// The type of the target fixes the output length, as in SerialSet; out must point to one whole
// record.
template <class Out>
BOOL SerialGet(HANDLE file, DWORD code, Out* out) {
  return SerialRequest(file, code, nullptr, 0, out, sizeof(Out));
}

// Lets a check set the last error and return in one statement.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The four records a DCB stands for.
struct LineSettings {
  SERIAL_BAUD_RATE baud;
  SERIAL_LINE_CONTROL line;
  SERIAL_CHARS chars;
  SERIAL_HANDFLOW handflow;
};

// Stops at the first request that fails and leaves its last error in place. The later records are
// then unset, so the caller must not use settings after FALSE.
BOOL ReadLineSettings(HANDLE file, LineSettings* settings) {
  return SerialGet(file, IOCTL_SERIAL_GET_BAUD_RATE, &settings->baud) &&
         SerialGet(file, IOCTL_SERIAL_GET_LINE_CONTROL, &settings->line) &&
         SerialGet(file, IOCTL_SERIAL_GET_CHARS, &settings->chars) &&
         SerialGet(file, IOCTL_SERIAL_GET_HANDFLOW, &settings->handflow);
}

// The handflow bits a DCB speaks for; others (DCD handshake, break-char replacement) are kept.
constexpr ULONG kDcbControlBits = SERIAL_DTR_MASK | SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE |
                                  SERIAL_DSR_SENSITIVITY | SERIAL_ERROR_ABORT;
// SERIAL_RTS_MASK covers a field of two bits, not a single flag, so the whole field is cleared
// before a new RTS mode goes in.
constexpr ULONG kDcbFlowBits = SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE | SERIAL_ERROR_CHAR |
                               SERIAL_NULL_STRIPPING | SERIAL_RTS_MASK | SERIAL_XOFF_CONTINUE;

// Starts from a copy of the current settings, so whatever the DCB cannot express passes through
// unchanged. No request is sent here; SetCommState does that.
LineSettings SettingsFromDcb(const DCB& dcb, const LineSettings& current) {
  LineSettings next = current;
  next.baud.BaudRate = dcb.BaudRate;
  next.line.StopBits = dcb.StopBits;
  next.line.Parity = dcb.Parity;
  next.line.WordLength = dcb.ByteSize;

  next.chars.EofChar = static_cast<UCHAR>(dcb.EofChar);
  next.chars.ErrorChar = static_cast<UCHAR>(dcb.ErrorChar);
  next.chars.EventChar = static_cast<UCHAR>(dcb.EvtChar);
  next.chars.XonChar = static_cast<UCHAR>(dcb.XonChar);
  next.chars.XoffChar = static_cast<UCHAR>(dcb.XoffChar);

  // Old bits are cleared before new ones are added; otherwise a port going from DTR handshake to
  // plain DTR would end up with both bits. DTR_CONTROL_DISABLE adds nothing and leaves the field
  // at 0.
  ULONG control = current.handflow.ControlHandShake & ~kDcbControlBits;
  if (dcb.fDtrControl == DTR_CONTROL_ENABLE) control |= SERIAL_DTR_CONTROL;
  if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) control |= SERIAL_DTR_HANDSHAKE;
  if (dcb.fOutxCtsFlow) control |= SERIAL_CTS_HANDSHAKE;
  if (dcb.fOutxDsrFlow) control |= SERIAL_DSR_HANDSHAKE;
  if (dcb.fDsrSensitivity) control |= SERIAL_DSR_SENSITIVITY;
  if (dcb.fAbortOnError) control |= SERIAL_ERROR_ABORT;

  // The same clear-then-set for the second word, so a flag that is off in the DCB is really
  // switched off.
  ULONG flow = current.handflow.FlowReplace & ~kDcbFlowBits;
  if (dcb.fOutX) flow |= SERIAL_AUTO_TRANSMIT;
  if (dcb.fInX) flow |= SERIAL_AUTO_RECEIVE;
  if (dcb.fErrorChar) flow |= SERIAL_ERROR_CHAR;
  if (dcb.fNull) flow |= SERIAL_NULL_STRIPPING;
  if (dcb.fTXContinueOnXoff) flow |= SERIAL_XOFF_CONTINUE;
  switch (dcb.fRtsControl) {
    case RTS_CONTROL_ENABLE: flow |= SERIAL_RTS_CONTROL; break;
    case RTS_CONTROL_HANDSHAKE: flow |= SERIAL_RTS_HANDSHAKE; break;
    case RTS_CONTROL_TOGGLE: flow |= SERIAL_TRANSMIT_TOGGLE; break;
    // RTS_CONTROL_DISABLE comes here: the field was cleared above, and zero stands for RTS held
    // off.
    default: break;
  }

  next.handflow.ControlHandShake = control;
  next.handflow.FlowReplace = flow;
  next.handflow.XonLimit = dcb.XonLim;
  next.handflow.XoffLimit = dcb.XoffLim;
  return next;
}

// Puts earlier settings back after a refused change: each record on its own, so that one the
// driver refuses again does not keep the others from going back.
void RestoreLineSettings(HANDLE file, const LineSettings& settings) {
  SerialSet(file, IOCTL_SERIAL_SET_BAUD_RATE, settings.baud);
  SerialSet(file, IOCTL_SERIAL_SET_LINE_CONTROL, settings.line);
  SerialSet(file, IOCTL_SERIAL_SET_CHARS, settings.chars);
  SerialSet(file, IOCTL_SERIAL_SET_HANDFLOW, settings.handflow);
}

}  // namespace

extern "C" {

BOOL WINAPI SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
  // Filled by position: the input queue size comes first in SERIAL_QUEUE_SIZE, then the output
  // size.
  SERIAL_QUEUE_SIZE size = {dwInQueue, dwOutQueue};
  return SerialSet(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, size);
}

// The reverse of SettingsFromDcb; a flag added to one must be added to the other, or a get
// followed by a set would lose it. The result is built in a local DCB, so the caller's record is
// unchanged on failure.
BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB) {
  if (lpDCB == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  LineSettings settings;
  if (!ReadLineSettings(hFile, &settings)) return FALSE;

  DCB dcb;
  // Zero also gives fDtrControl its DTR_CONTROL_DISABLE value, which stays when neither DTR bit is
  // set below.
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = settings.baud.BaudRate;
  dcb.ByteSize = settings.line.WordLength;
  dcb.Parity = settings.line.Parity;
  dcb.StopBits = settings.line.StopBits;
  // Win32 supports only binary mode, so this is a constant and not read from the driver.
  dcb.fBinary = TRUE;
  // Derived from the parity mode. SettingsFromDcb does not read it back: Parity alone decides what
  // is set.
  dcb.fParity = settings.line.Parity != NOPARITY;

  ULONG control = settings.handflow.ControlHandShake;
  if (control & SERIAL_DTR_CONTROL) dcb.fDtrControl = DTR_CONTROL_ENABLE;
  // Tested second, so handshake wins should the driver report both bits.
  if (control & SERIAL_DTR_HANDSHAKE) dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  // The comparison with 0 matters because the target is a one-bit field: assigning the masked
  // value 0x08 directly would keep only its low bit, which is 0.
  dcb.fOutxCtsFlow = (control & SERIAL_CTS_HANDSHAKE) != 0;
  dcb.fOutxDsrFlow = (control & SERIAL_DSR_HANDSHAKE) != 0;
  dcb.fDsrSensitivity = (control & SERIAL_DSR_SENSITIVITY) != 0;
  dcb.fAbortOnError = (control & SERIAL_ERROR_ABORT) != 0;

  ULONG flow = settings.handflow.FlowReplace;
  dcb.fOutX = (flow & SERIAL_AUTO_TRANSMIT) != 0;
  dcb.fInX = (flow & SERIAL_AUTO_RECEIVE) != 0;
  dcb.fErrorChar = (flow & SERIAL_ERROR_CHAR) != 0;
  dcb.fNull = (flow & SERIAL_NULL_STRIPPING) != 0;
  dcb.fTXContinueOnXoff = (flow & SERIAL_XOFF_CONTINUE) != 0;
  // Compares the whole two-bit field. SERIAL_TRANSMIT_TOGGLE is both bits together, so separate
  // bit tests would take toggle for enable or handshake.
  switch (flow & SERIAL_RTS_MASK) {
    case SERIAL_RTS_CONTROL: dcb.fRtsControl = RTS_CONTROL_ENABLE; break;
    case SERIAL_RTS_HANDSHAKE: dcb.fRtsControl = RTS_CONTROL_HANDSHAKE; break;
    case SERIAL_TRANSMIT_TOGGLE: dcb.fRtsControl = RTS_CONTROL_TOGGLE; break;
    default: dcb.fRtsControl = RTS_CONTROL_DISABLE; break;
  }
  dcb.XonLim = static_cast<WORD>(settings.handflow.XonLimit);
  dcb.XoffLim = static_cast<WORD>(settings.handflow.XoffLimit);

  dcb.XonChar = static_cast<char>(settings.chars.XonChar);
  dcb.XoffChar = static_cast<char>(settings.chars.XoffChar);
  dcb.ErrorChar = static_cast<char>(settings.chars.ErrorChar);
  dcb.EofChar = static_cast<char>(settings.chars.EofChar);
  dcb.EvtChar = static_cast<char>(settings.chars.EventChar);
  *lpDCB = dcb;
  return TRUE;
}

// Reads the settings in force first: the DCB does not speak for every bit of them, and a
// request the driver refuses puts the old settings back, so the port is never left half set.
BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB) {
  if (lpDCB == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Refused before any request is sent, and whether or not XON/XOFF flow is on. A DCB that was
  // only zeroed has both characters at 0 and fails here.
  if (lpDCB->XonChar == lpDCB->XoffChar) return Fail(ERROR_INVALID_PARAMETER);
  LineSettings current;
  // This snapshot serves twice: as the base for the merged settings and as what goes back if a
  // later request is refused.
  if (!ReadLineSettings(hFile, &current)) return FALSE;
  LineSettings next = SettingsFromDcb(*lpDCB, current);

  // The first change to the port; if it is refused nothing has been altered yet, so there is
  // nothing to restore.
  if (!SerialSet(hFile, IOCTL_SERIAL_SET_BAUD_RATE, next.baud)) return FALSE;
  // The lines go to their fixed state at once; under handshake the handflow request decides.
  // A driver that refuses them while the old handflow still drives the line is not an error.
  if (lpDCB->fRtsControl == RTS_CONTROL_ENABLE) SerialCommand(hFile, IOCTL_SERIAL_SET_RTS);
  if (lpDCB->fRtsControl == RTS_CONTROL_DISABLE) SerialCommand(hFile, IOCTL_SERIAL_CLR_RTS);
  if (lpDCB->fDtrControl == DTR_CONTROL_ENABLE) SerialCommand(hFile, IOCTL_SERIAL_SET_DTR);
  if (lpDCB->fDtrControl == DTR_CONTROL_DISABLE) SerialCommand(hFile, IOCTL_SERIAL_CLR_DTR);
  // The chain ends at the first refusal, so the records after it are not sent and the last error
  // is that of the refused request.
  if (SerialSet(hFile, IOCTL_SERIAL_SET_LINE_CONTROL, next.line) &&
      SerialSet(hFile, IOCTL_SERIAL_SET_CHARS, next.chars) &&
      SerialSet(hFile, IOCTL_SERIAL_SET_HANDFLOW, next.handflow)) {
    return TRUE;
  }
  // Saved before the restore, whose own requests may fail and replace the error the caller needs
  // to see.
  DWORD error = GetLastError();
  RestoreLineSettings(hFile, current);
  return Fail(error);
}

// The two records have the same five members in the same units, so the values are copied without
// conversion. On failure the caller's record is not touched.
BOOL WINAPI GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
  if (lpCommTimeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  SERIAL_TIMEOUTS timeouts;
  if (!SerialGet(hFile, IOCTL_SERIAL_GET_TIMEOUTS, &timeouts)) return FALSE;
  lpCommTimeouts->ReadIntervalTimeout = timeouts.ReadIntervalTimeout;
  lpCommTimeouts->ReadTotalTimeoutMultiplier = timeouts.ReadTotalTimeoutMultiplier;
  lpCommTimeouts->ReadTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
  lpCommTimeouts->WriteTotalTimeoutMultiplier = timeouts.WriteTotalTimeoutMultiplier;
  lpCommTimeouts->WriteTotalTimeoutConstant = timeouts.WriteTotalTimeoutConstant;
  return TRUE;
}

BOOL WINAPI SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
  if (lpCommTimeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Filled by position, so the order here must stay that of SERIAL_TIMEOUTS: interval, read
  // multiplier, read constant, write multiplier, write constant.
  SERIAL_TIMEOUTS timeouts = {
      lpCommTimeouts->ReadIntervalTimeout,       lpCommTimeouts->ReadTotalTimeoutMultiplier,
      lpCommTimeouts->ReadTotalTimeoutConstant,  lpCommTimeouts->WriteTotalTimeoutMultiplier,
      lpCommTimeouts->WriteTotalTimeoutConstant,
  };
  return SerialSet(hFile, IOCTL_SERIAL_SET_TIMEOUTS, timeouts);
}

BOOL WINAPI SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
  // The EV_ event bits have the same values as the driver's wait-mask bits, so no translation is
  // needed.
  ULONG mask = dwEvtMask;
  return SerialSet(hFile, IOCTL_SERIAL_SET_WAIT_MASK, mask);
}

BOOL WINAPI GetCommMask(HANDLE hFile, LPDWORD lpEvtMask) {
  if (lpEvtMask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // A local takes the answer, so the caller's DWORD is written only when the request succeeds.
  ULONG mask = 0;
  if (!SerialGet(hFile, IOCTL_SERIAL_GET_WAIT_MASK, &mask)) return FALSE;
  *lpEvtMask = mask;
  return TRUE;
}

// Has two modes. Without an OVERLAPPED it blocks until the wait ends; with one it may return FALSE
// with ERROR_IO_PENDING, and then lpEvtMask and the OVERLAPPED must stay valid until the wait
// completes.
BOOL WINAPI WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, struct _OVERLAPPED* lpOverlapped) {
  if (lpEvtMask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (lpOverlapped == nullptr) {
    ULONG mask = 0;
    // SerialRequest supplies its own event and waits on it, so this call works as a plain blocking
    // one even on a handle opened for overlapped I/O.
    if (!SerialGet(hFile, IOCTL_SERIAL_WAIT_ON_MASK, &mask)) return FALSE;
    *lpEvtMask = mask;
    return TRUE;
  }
  // The driver writes the events into the caller's DWORD when the wait ends.
  return DeviceIoControl(hFile, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask, sizeof(DWORD),
                         nullptr, lpOverlapped);
}

BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags) {
  // The PURGE_ flags have the driver's own values and go through unchanged; a bad combination is
  // left for the driver to refuse.
  ULONG flags = dwFlags;
  return SerialSet(hFile, IOCTL_SERIAL_PURGE, flags);
}

// Either output pointer may be null. The status request is sent even when both are.
BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
  SERIAL_STATUS status;
  // Starts from zero, so a member the driver does not fill reads as no error, no hold and an empty
  // queue.
  std::memset(&status, 0, sizeof status);
  if (!SerialGet(hFile, IOCTL_SERIAL_GET_COMMSTATUS, &status)) return FALSE;
  if (lpErrors != nullptr) {
    DWORD errors = 0;
    // The two sets of bits are numbered differently, so each is mapped by itself: driver value
    // 0x09, break with queue overrun, becomes 0x11, CE_BREAK with CE_RXOVER.
    if (status.Errors & SERIAL_ERROR_QUEUEOVERRUN) errors |= CE_RXOVER;
    if (status.Errors & SERIAL_ERROR_OVERRUN) errors |= CE_OVERRUN;
    if (status.Errors & SERIAL_ERROR_PARITY) errors |= CE_RXPARITY;
    if (status.Errors & SERIAL_ERROR_FRAMING) errors |= CE_FRAME;
    if (status.Errors & SERIAL_ERROR_BREAK) errors |= CE_BREAK;
    *lpErrors = errors;
  }
  if (lpStat != nullptr) {
    // Clears the reserved bits of the COMSTAT as well, which none of the lines below set.
    std::memset(lpStat, 0, sizeof *lpStat);
    // Several hold reasons can be set at once. These are one-bit fields too, so each masked value
    // has to be turned into 0 or 1 first.
    lpStat->fCtsHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_CTS) != 0;
    lpStat->fDsrHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_DSR) != 0;
    lpStat->fRlsdHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_DCD) != 0;
    lpStat->fXoffHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_XON) != 0;
    lpStat->fXoffSent = (status.HoldReasons & SERIAL_TX_WAITING_XOFF_SENT) != 0;
    lpStat->fEof = status.EofReceived != 0;
    lpStat->fTxim = status.WaitForImmediate != 0;
    lpStat->cbInQue = status.AmountInInQueue;
    lpStat->cbOutQue = status.AmountInOutQueue;
  }
  return TRUE;
}

// Maps each function code to one request without data. The break codes send the same requests as
// SetCommBreak and ClearCommBreak.
BOOL WINAPI EscapeCommFunction(HANDLE hFile, DWORD dwFunc) {
  DWORD code;
  switch (dwFunc) {
    case SETXOFF: code = IOCTL_SERIAL_SET_XOFF; break;
    case SETXON: code = IOCTL_SERIAL_SET_XON; break;
    case SETRTS: code = IOCTL_SERIAL_SET_RTS; break;
    case CLRRTS: code = IOCTL_SERIAL_CLR_RTS; break;
    case SETDTR: code = IOCTL_SERIAL_SET_DTR; break;
    case CLRDTR: code = IOCTL_SERIAL_CLR_DTR; break;
    case RESETDEV: code = IOCTL_SERIAL_RESET_DEVICE; break;
    case SETBREAK: code = IOCTL_SERIAL_SET_BREAK_ON; break;
    case CLRBREAK: code = IOCTL_SERIAL_SET_BREAK_OFF; break;
    // An unknown code fails here without reaching the driver, and code is never used unset.
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  return SerialCommand(hFile, code);
}

// The MS_ bits match the driver's modem status bits, so the value is passed on as it is.
BOOL WINAPI GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat) {
  if (lpModemStat == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ULONG status = 0;
  if (!SerialGet(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, &status)) return FALSE;
  *lpModemStat = status;
  return TRUE;
}

// The driver fills at most the caller's buffer: sizeof(COMMPROP), or wPacketLength when the
// caller marked it valid (a provider with a longer ProvChar).
BOOL WINAPI GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp) {
  if (lpCommProp == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD length = sizeof(COMMPROP);
  // Both members are inputs here and must be read before the request, which writes over the same
  // record. The length only grows: a wPacketLength below sizeof(COMMPROP) is ignored. A caller
  // that sets the marker must own wPacketLength bytes.
  if (lpCommProp->dwProvSpec1 == COMMPROP_INITIALIZED && lpCommProp->wPacketLength > length) {
    length = lpCommProp->wPacketLength;
  }
  return SerialRequest(hFile, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, lpCommProp, length);
}

BOOL WINAPI TransmitCommChar(HANDLE hFile, char cChar) {
  // The request takes exactly one byte, which SerialSet derives from the UCHAR type; a wider local
  // would change the length sent.
  UCHAR character = static_cast<UCHAR>(cChar);
  return SerialSet(hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, character);
}

// Only starts the break; it is ended by a separate call, ClearCommBreak.
BOOL WINAPI SetCommBreak(HANDLE hFile) { return SerialCommand(hFile, IOCTL_SERIAL_SET_BREAK_ON); }

BOOL WINAPI ClearCommBreak(HANDLE hFile) {
  return SerialCommand(hFile, IOCTL_SERIAL_SET_BREAK_OFF);
}

}  // extern "C"

// ---- BuildCommDCB --------------------------------------------------------------------------

namespace {

// Folds ASCII letters only and does not depend on the locale. The parsers below compare with
// lower-case words, so the text must pass through here first.
std::string Lower(const char* text) {
  std::string out;
  for (; *text != '\0'; ++text) {
    char c = *text;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  // Text that is empty or all blanks gives an empty string; without this test substr would be
  // called with npos and throw.
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t");
  // Both positions are inclusive, hence the + 1: " a b " has begin 1 and end 3, which gives the
  // three characters "a b".
  return text.substr(begin, end - begin + 1);
}

bool ParseNumber(const std::string& text, DWORD* value) {
  // Nine digits reach at most 999999999, which fits a DWORD, so the sum below cannot overflow; ten
  // digits could. Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9) return false;
  DWORD number = 0;
  for (char c : text) {
    // No sign, blank or decimal point is accepted, and value is left alone on failure.
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<DWORD>(c - '0');
  }
  *value = number;
  return true;
}

// The mode command's two-digit baud rates ("96" is 9600), then any rate in full.
bool ParseBaud(const std::string& text, DWORD* baud) {
  static const struct {
    const char* abbreviation;
    DWORD rate;
  } kShort[] = {{"11", 110},  {"15", 150},  {"30", 300},  {"60", 600},  {"12", 1200},
                {"24", 2400}, {"48", 4800}, {"96", 9600}, {"19", 19200}};
  // The table must be searched before the text is read as a number, or "96" would give 96 baud.
  // Only exact matches count, so "960" is taken as 960.
  for (const auto& entry : kShort) {
    if (text == entry.abbreviation) {
      *baud = entry.rate;
      return true;
    }
  }
  // A rate of 0 is refused although it has been stored in baud by then; the callers pass a local
  // and copy it to the DCB only on success.
  return ParseNumber(text, baud) && *baud != 0;
}

bool ParseParity(const std::string& text, BYTE* parity) {
  // Takes the single letter only: "even" is refused, and so is an empty value.
  if (text.size() != 1) return false;
  switch (text[0]) {
    case 'n': *parity = NOPARITY; return true;
    case 'o': *parity = ODDPARITY; return true;
    case 'e': *parity = EVENPARITY; return true;
    case 'm': *parity = MARKPARITY; return true;
    case 's': *parity = SPACEPARITY; return true;
    default: return false;
  }
}

bool ParseData(const std::string& text, BYTE* size) {
  DWORD bits = 0;
  // The range is checked before the narrowing cast, so size receives only 5, 6, 7 or 8.
  if (!ParseNumber(text, &bits) || bits < 5 || bits > 8) return false;
  *size = static_cast<BYTE>(bits);
  return true;
}

// Compares text because "1.5" is not a whole number. The stored constants are codes and not
// counts: "1" is stored as 0, "1.5" as 1 and "2" as 2.
bool ParseStop(const std::string& text, BYTE* stop) {
  if (text == "1")
    *stop = ONESTOPBIT;
  else if (text == "1.5")
    *stop = ONE5STOPBITS;
  else if (text == "2")
    *stop = TWOSTOPBITS;
  else
    return false;
  return true;
}

// Leaves on as it was when the text is neither word.
bool ParseOnOff(const std::string& text, bool* on) {
  if (text == "on")
    *on = true;
  else if (text == "off")
    *on = false;
  else
    return false;
  return true;
}

// What the text named, for the mode command's rule on 110 baud.
struct Given {
  // Needed because the DCB comes in with the caller's values: a BaudRate of 110 already there must
  // not trigger the stop-bit rule, only one named in the text.
  bool baud = false;
  bool stop = false;
};

// "baud=9600 parity=n data=8 stop=1 xon=off odsr=off octs=off dtr=on rts=on idsr=off to=off"
bool ParseKeywordForm(const std::string& text, DCB* dcb, Given* given) {
  // Takes blank-separated tokens in any order; when a key is repeated the last one wins. It may
  // return false after changing dcb, so the caller passes a scratch copy.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t begin = text.find_first_not_of(" \t", pos);
    if (begin == std::string::npos) break;
    size_t end = text.find_first_of(" \t", begin);
    if (end == std::string::npos) end = text.size();
    std::string token = text.substr(begin, end - begin);
    pos = end;
    size_t equals = token.find('=');
    // Each token must hold its own '=', so "baud = 9600" with blanks around the sign is refused at
    // the token "baud".
    if (equals == std::string::npos) return false;
    std::string key = token.substr(0, equals);
    std::string value = token.substr(equals + 1);
    bool on = false;
    DWORD baud = 0;
    if (key == "baud") {
      if (!ParseBaud(value, &baud)) return false;
      dcb->BaudRate = baud;
      given->baud = true;
    } else if (key == "parity") {
      if (!ParseParity(value, &dcb->Parity)) return false;
    } else if (key == "data") {
      if (!ParseData(value, &dcb->ByteSize)) return false;
    } else if (key == "stop") {
      if (!ParseStop(value, &dcb->StopBits)) return false;
      given->stop = true;
    } else if (key == "to") {
      if (!ParseOnOff(value, &on)) return false;  // a time-out choice: not a DCB member
    } else if (key == "xon") {
      if (!ParseOnOff(value, &on)) return false;
      // One keyword sets both directions of XON/XOFF flow.
      dcb->fInX = dcb->fOutX = on;
    } else if (key == "odsr") {
      if (!ParseOnOff(value, &on)) return false;
      dcb->fOutxDsrFlow = on;
    } else if (key == "octs") {
      if (!ParseOnOff(value, &on)) return false;
      dcb->fOutxCtsFlow = on;
    } else if (key == "idsr") {
      if (!ParseOnOff(value, &on)) return false;
      dcb->fDsrSensitivity = on;
    } else if (key == "dtr") {
      // The handshake word is tested before on and off, since ParseOnOff refuses it.
      if (value == "hs")
        dcb->fDtrControl = DTR_CONTROL_HANDSHAKE;
      else if (ParseOnOff(value, &on))
        dcb->fDtrControl = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
      else
        return false;
    } else if (key == "rts") {
      // RTS has one mode more than DTR, "tg" for toggle.
      if (value == "hs")
        dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
      else if (value == "tg")
        dcb->fRtsControl = RTS_CONTROL_TOGGLE;
      else if (ParseOnOff(value, &on))
        dcb->fRtsControl = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
      else
        return false;
    } else {
      // An unknown key makes the whole text invalid rather than being skipped.
      return false;
    }
  }
  return true;
}

// "9600,n,8,1" with an optional fifth field: "x" for XON/XOFF, "p" for hardware handshake.
bool ParseCommaForm(const std::string& text, DCB* dcb, Given* given) {
  // Fields that the text does not reach stay empty and are treated like fields left blank, so
  // "9600,n" is complete.
  std::string fields[5];
  int count = 0;
  size_t begin = 0;
  while (true) {
    // Reached with 5 only when a comma follows the fifth field, so "9600,n,8,1,x," is refused even
    // though nothing comes after the comma.
    if (count == 5) return false;
    size_t comma = text.find(',', begin);
    fields[count++] =
        Trim(text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  DWORD baud = 0;
  // A blank field keeps the value already in the DCB: ",,7" changes the data bits alone.
  if (!fields[0].empty()) {
    if (!ParseBaud(fields[0], &baud)) return false;
    dcb->BaudRate = baud;
    given->baud = true;
  }
  if (!fields[1].empty() && !ParseParity(fields[1], &dcb->Parity)) return false;
  if (!fields[2].empty() && !ParseData(fields[2], &dcb->ByteSize)) return false;
  if (!fields[3].empty()) {
    if (!ParseStop(fields[3], &dcb->StopBits)) return false;
    given->stop = true;
  }
  // With no fifth field the flow-control members stay as BuildCommDCBA set them before the call.
  if (fields[4] == "x") {
    dcb->fInX = dcb->fOutX = TRUE;
  } else if (fields[4] == "p") {
    // Switches on both handshakes: output waits for CTS and DSR, while DTR and RTS follow the
    // driver's input buffer.
    dcb->fOutxCtsFlow = dcb->fOutxDsrFlow = TRUE;
    dcb->fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
  } else if (!fields[4].empty()) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" BOOL WINAPI BuildCommDCBA(LPCSTR lpDef, LPDCB lpDCB) {
  if (lpDef == nullptr || lpDCB == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Lower case first, so that the device name, keywords and parity letters match however the
  // caller wrote them.
  std::string text = Trim(Lower(lpDef));
  // An optional device name: "com1" or "com1:".
  if (text.compare(0, 3, "com") == 0) {
    size_t end = 3;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // The name is cut off only when a digit follows "com": "COM1: 9600,n,8,1" leaves "9600,n,8,1",
    // while "com:9600" stays whole and the parser refuses it.
    if (end > 3) {
      if (end < text.size() && text[end] == ':') ++end;
      text = Trim(text.substr(end));
    }
  }

  // Works on a copy: members the text does not name keep the caller's values, and a parse that
  // fails halfway leaves the caller's DCB untouched.
  DCB dcb = *lpDCB;
  // Flow control does not carry over from the caller's DCB. It starts with no handshake and with
  // DTR and RTS on, and the text may change that.
  dcb.fInX = dcb.fOutX = FALSE;
  dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  Given given;
  // A single '=' anywhere selects the keyword form. Empty text goes to the comma form, where all
  // fields are blank, and so succeeds with just the flow-control defaults applied.
  bool parsed = text.find('=') != std::string::npos ? ParseKeywordForm(text, &dcb, &given)
                                                    : ParseCommaForm(text, &dcb, &given);
  if (!parsed) return Fail(ERROR_INVALID_PARAMETER);
  // As the mode command does: 110 baud runs with two stop bits unless told otherwise.
  if (given.baud && dcb.BaudRate == 110 && !given.stop) dcb.StopBits = TWOSTOPBITS;
  *lpDCB = dcb;
  return TRUE;
}
