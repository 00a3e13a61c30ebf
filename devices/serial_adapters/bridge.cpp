// The UART-bridge model: descriptors, the vendor request set, raw bulk data, status insertion.
#include "devices/serial_adapters/bridge.h"

namespace sim::usb {

using namespace bridge;

namespace {
// Stores little-endian in place, so the buffer must already reach at + 1.
void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Put16 keeps only the low 16 bits, so the first call writes the lower half and the second the
// upper: 0x1007FF70 becomes 70 FF 07 10.
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v);
  Put16(b, at + 2, v >> 16);
}
// SERIAL_LSRMST_* codes of the status insertion.
constexpr uint8_t kLsrMstEscape = 0x00, kLsrMstMst = 0x03;
}  // namespace

UartBridge::UartBridge(BridgeOptions options)
    : SerialAdapter(options.tx_fifo, options.rx_fifo), options_(std::move(options)) {
  // Has to run here and not in the base constructor, because BuildDescriptors reads options_,
  // which is initialised after the base. For the same reason the FIFO sizes are read from options
  // before it is moved.
  Describe(options_.descriptor_hex, [this] { BuildDescriptors(); });
  // The initial divisor 384 gives 3686400 / 384 = 9600 baud, with 8 data bits, no parity and one
  // stop bit.
  uart().SetLine({kBaseClock / divisor_, 8, 0, 0});
  uart().SetEnabled(false);
  uart().on_receive_filter = [this](uint8_t c) { return Insert(c); };
  uart().on_inputs = [this] { InsertModemStatus(); };
  chars_[4] = 0x11;  // XonChar
  chars_[5] = 0x13;  // XoffChar
}

void UartBridge::BuildDescriptors() {
  SetDeviceDescriptor(desc::Device(0x0110, 0x00, 0x00, 0x00, 64, options_.vendor_id, options_.product_id,
                                   options_.revision, 1, 2, 3, 1));
  Bytes body = desc::Interface(0, 0, 2, 0xFF, 0x00, 0x00, 2);
  desc::Append(body, desc::Endpoint(kBulkIn, 0x02, options_.packet_size, 0));
  desc::Append(body, desc::Endpoint(kBulkOut, 0x02, options_.packet_size, 0));
  AddConfiguration(desc::Configuration(1, 0x80, 50, 1, body));
  SetLanguages({0x0409});
  SetString(1, u"ZE88 Bridge");
  SetString(2, u"USB to UART Bridge");
  SetString(3, u"0001");
}

// Reads the device descriptor and not options_, so descriptors loaded from hex text can select the
// early behaviour as well.
bool UartBridge::quirk() const { return idVendor() == kBridgeVendorId && bcdDevice() <= kBridgeQuirkRevision; }

// Outputs sit in the low two bits and inputs in the high four, which is why the insertion code
// masks the result with 0xF0.
uint8_t UartBridge::ModemStatus() const {
  const Uart& u = uart();
  return static_cast<uint8_t>((u.dtr() ? 0x01 : 0) | (u.rts() ? 0x02 : 0) | (u.cts() ? 0x10 : 0) |
                              (u.dsr() ? 0x20 : 0) | (u.ri() ? 0x40 : 0) | (u.dcd() ? 0x80 : 0));
}

Bytes UartBridge::Properties() const {
  // The buffer has at least 64 bytes so that the fixed fields, which end at offset 52, can be
  // written even for a shorter block. The final resize cuts it: a length of 20 returns the first
  // 20 bytes, with 20 in PacketLength.
  Bytes p(std::max<size_t>(options_.properties_length, 64), 0);
  Put16(p, 0, static_cast<uint32_t>(options_.properties_length));  // PacketLength
  Put16(p, 2, 0x0100);                                              // PacketVersion
  Put32(p, 4, 1);                                                   // ServiceMask: SERIAL_SP_SERIALCOMM
  Put32(p, 12, static_cast<uint32_t>(options_.tx_fifo));            // MaxTxQueue
  Put32(p, 16, static_cast<uint32_t>(options_.rx_fifo));            // MaxRxQueue
  Put32(p, 20, options_.max_baud);                                  // MaxBaud, as a rate
  Put32(p, 24, 1);                                                  // ProvSubType: RS-232
  Put32(p, 28, 0x013F);  // ProvCapabilities: DTR/DSR, RTS/CTS, CD, parity check, XON/XOFF, settable XON/XOFF, special chars
  Put32(p, 32, 0x7F);    // SettableParams
  Put32(p, 36, 0x1007FF70);  // SettableBaud: 300 to 128K and user rates
  Put16(p, 40, 0x000F);      // SettableData: 5 to 8 bits
  Put16(p, 42, 0x1F07);      // SettableStopParity: 1, 1.5, 2 stop bits; none, odd, even, mark, space
  Put32(p, 44, static_cast<uint32_t>(options_.tx_fifo));  // CurrentTxQueue
  Put32(p, 48, static_cast<uint32_t>(options_.rx_fifo));  // CurrentRxQueue
  p.resize(options_.properties_length);
  return p;
}

// Not a plain getter: TakeErrors clears the errors, so a test calling this takes them away from
// the host's next read. Bytes 16 to 18 stay zero.
Bytes UartBridge::CommStatus() {
  Bytes s(kCommStatusLength, 0);
  Put32(s, 0, uart().TakeErrors());
  Put32(s, 4, uart().HoldReasons());
  Put32(s, 8, static_cast<uint32_t>(uart().rx_available()));
  Put32(s, 12, static_cast<uint32_t>(uart().tx_queued()));
  return s;
}

void UartBridge::Reset() {
  resets_++;
  uart().ClearTransmit();
  uart().ClearReceive();
  // Called for its side effect; the returned errors are dropped so that the next status read
  // starts without them.
  uart().TakeErrors();
  uart().SetXoffHeld(false);
  uart().SetBreak(false);
}

void UartBridge::ApplyHandflow() {
  // The 16 bytes are a SERIAL_HANDFLOW, with ControlHandShake at offset 0 and FlowReplace at
  // offset 4.
  uint32_t control = Le32(&handflow_[0]), replace = Le32(&handflow_[4]);
  Uart& u = uart();
  // CTS takes precedence when both the CTS and DSR bits are set.
  u.SetTxFlow((control & 0x08) ? Uart::TxFlow::Cts : (control & 0x10) ? Uart::TxFlow::Dsr : Uart::TxFlow::None);
  uint32_t rts = replace & 0xC0;
  // The control and handshake modes both raise their line; other codes drop it. A control word of
  // 0x09 with a replace word of 0x40 gives CTS flow with DTR and RTS on, overriding what
  // kHandshake set before.
  u.SetOutputs((control & 3) == 1 || (control & 3) == 2, rts == 0x40 || rts == 0x80);
  u.SetAutoTransmit((replace & 0x01) != 0, chars_[4], chars_[5]);
}

// Replaces a received escape character by the pair escape, 0x00, so the reader can tell it from an
// inserted status; returning false drops the original byte. While inserting_ is set bytes pass
// unchanged, so the injected escape cannot be expanded again.
bool UartBridge::Insert(uint8_t c) {
  if (!escape_ || c != escape_ || inserting_) return true;
  inserting_ = true;
  uart().InjectReceived({escape_, kLsrMstEscape});
  inserting_ = false;
  return false;
}

// If CTS rises with the other inputs low, state is 0x10 and the delta bit makes msr 0x11, so
// escape, 0x03, 0x11 enters the received data. For RI only the falling edge sets a delta bit.
void UartBridge::InsertModemStatus() {
  uint8_t state = ModemStatus() & 0xF0;
  uint8_t msr = state;
  uint8_t changed = static_cast<uint8_t>(state ^ last_msr_);
  if (changed & 0x10) msr |= 0x01;                       // delta CTS
  if (changed & 0x20) msr |= 0x02;                       // delta DSR
  if ((changed & 0x40) && !(state & 0x40)) msr |= 0x04;  // RI trailing edge
  if (changed & 0x80) msr |= 0x08;                       // delta DCD
  // Updated even when nothing is inserted, so a later insertion reports changes against the latest
  // inputs.
  last_msr_ = state;
  if (escape_ && uart().enabled()) uart().InjectReceived({escape_, kLsrMstMst, msr});
}

ControlReply UartBridge::OnClassOrVendor(const Setup& s, const Bytes& out) {
  if (s.Type() != 2) return ControlReply::Stall();
  bool in = s.In();
  // Wraps requests that have no IN form: the body does not run for an IN request, so a stall
  // leaves the state unchanged.
  auto out_only = [&](auto&& body) { return in ? ControlReply::Stall() : body(); };
  switch (s.bRequest) {
    case kEnable:
      return out_only([&] {
        uart().SetEnabled(s.wValue != 0);
        // Takes the present inputs as the baseline, so changes from before the enable do not show
        // up as deltas.
        last_msr_ = ModemStatus() & 0xF0;
        return ControlReply::Ok();
      });
    case kBaudDivisor:
      return out_only([&] {
        // Zero is refused before the division below. A refused divisor leaves the old rate in
        // force.
        if (s.wValue == 0 || (options_.refuse_divisor && options_.refuse_divisor(s.wValue))) return ControlReply::Stall();
        divisor_ = s.wValue;
        // Starts from the current line so that only the rate changes. Divisor 32 gives 115200.
        LineSettings line = uart().line();
        line.baud = kBaseClock / divisor_;
        uart().SetLine(line);
        return ControlReply::Ok();
      });
    case kLineControl:
      return out_only([&] {
        // 0x0712 means 7 data bits, parity code 1 (odd) and stop code 2 (two stop bits). The range
        // checks come before SetLine, so a bad value changes nothing.
        uint8_t word = s.wValue >> 8, parity = (s.wValue >> 4) & 0x0F, stop = s.wValue & 0x0F;
        if (quirk() || word < 5 || word > 8 || parity > 4 || stop > 2) return ControlReply::Stall();
        uart().SetLine({uart().line().baud, word, parity, stop});
        return ControlReply::Ok();
      });
    case kBreak:
      return out_only([&] {
        uart().SetBreak(s.wValue != 0);
        return ControlReply::Ok();
      });
    case kImmediateChar:
      return out_only([&] {
        uart().WriteImmediate(static_cast<uint8_t>(s.wValue));
        return ControlReply::Ok();
      });
    case kHandshake:
      return out_only([&] {
        // A line whose mask bit is clear keeps its present level: 0x0101 raises DTR and leaves RTS
        // alone, while 0x0100 drops DTR.
        bool dtr = (s.wValue & 0x0100) ? (s.wValue & 0x01) != 0 : uart().dtr();
        bool rts = (s.wValue & 0x0200) ? (s.wValue & 0x02) != 0 : uart().rts();
        uart().SetOutputs(dtr, rts);
        return ControlReply::Ok();
      });
    case kModemStatus:
      if (!in || quirk()) return ControlReply::Stall();
      return ControlReply::Ok({ModemStatus()});
    case kXon:
    case kXoff:
      return out_only([&] {
        uart().SetXoffHeld(s.bRequest == kXoff);
        return ControlReply::Ok();
      });
    case kProperties:
      if (!in) return ControlReply::Stall();
      return ControlReply::Ok(Properties());
    case kCommStatus:
      if (!in) return ControlReply::Stall();
      return ControlReply::Ok(CommStatus());
    case kReset:
      return out_only([&] {
        if (quirk()) return ControlReply::Stall();
        Reset();
        return ControlReply::Ok();
      });
    case kPurge:
      return out_only([&] {
        // Logged before the mask is examined, so a purge that clears neither FIFO is recorded too.
        purges_.push_back({uart().Now(), s.wValue});
        if (s.wValue & 0x05) uart().ClearTransmit();  // TXABORT, TXCLEAR
        if (s.wValue & 0x0A) uart().ClearReceive();   // RXABORT, RXCLEAR
        return ControlReply::Ok();
      });
    case kFlow:
      return out_only([&] {
        // ApplyHandflow reads eight bytes without checking, so the size must be verified before
        // the block is stored.
        if (out.size() != 16) return ControlReply::Stall();
        handflow_ = out;
        ApplyHandflow();
        return ControlReply::Ok();
      });
    case kEscapeChar:
      return out_only([&] {
        escape_ = static_cast<uint8_t>(s.wValue);
        // Renews the baseline, so the first insertion under the new escape character reports only
        // later changes.
        last_msr_ = ModemStatus() & 0xF0;
        return ControlReply::Ok();
      });
    case kChars:
      return out_only([&] {
        if (out.size() != 6) return ControlReply::Stall();
        chars_ = out;
        // Hands the new XON and XOFF characters to the UART at once. ApplyHandflow passes them as
        // well, so kChars and kFlow may come in either order.
        uart().SetAutoTransmit((Le32(&handflow_[4]) & 0x01) != 0, chars_[4], chars_[5]);
        return ControlReply::Ok();
      });
    default:
      return ControlReply::Stall();
  }
}

void UartBridge::OnBusReset() {
  SerialAdapter::OnBusReset();
  // After a bus reset the host must send kEnable again before data flow. The divisor, handflow and
  // escape character are not reset here.
  uart().SetEnabled(false);
}

}  // namespace sim::usb
