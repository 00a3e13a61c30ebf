// The adapters' UART: characters paced on the virtual clock, FIFOs, modem lines, and the loop-back
// plug and scripted peer.
#include "devices/serial_adapters/uart.h"

#include <cmath>

namespace sim::usb {

// Simulates a serial port in virtual time. Transmit and peer bytes wait in separate queues, each
// with at most one character on the wire, whose clock event delivers it and starts the next. State
// changes that could release the transmitter call KickTransmit, which does nothing while a
// character is in flight or a hold applies. Arriving bytes pass framing checks, software flow
// control and the adapter's filter before they reach the receive FIFO. Peers and adapter hooks are
// called synchronously, so state is updated before they run.
double LineSettings::BitsPerCharacter() const {
  double stop = stop_bits == 1 ? 1.5 : stop_bits == 2 ? 2.0 : 1.0;
  return 1.0 + data_bits + (parity != 0 ? 1.0 : 0.0) + stop;
}

double LineSettings::CharacterTime() const {
  // At 9600 baud with 8 data bits, no parity and one stop bit, 10 bits take about 10416.67 ticks.
  // A rate of 0 is treated as 1 to avoid dividing by zero.
  return BitsPerCharacter() * static_cast<double>(kSecond) / static_cast<double>(baud ? baud : 1);
}

// ---- loop-back plug --------------------------------------------------------------------------

void LoopbackPlug::OnPlugged(Uart& uart) { OnOutputs(uart, uart.dtr(), uart.rts()); }
void LoopbackPlug::OnCharacter(Uart& uart, uint8_t c) { uart.Receive(c); }
// Under CTS flow control the plug lets the UART hold itself: dropping RTS drops CTS, and raising
// it again restarts the transmitter through SetInputs.
void LoopbackPlug::OnOutputs(Uart& uart, bool dtr, bool rts) { uart.SetInputs(rts, dtr, false, dtr); }
void LoopbackPlug::OnBreak(Uart& uart, bool on) { uart.ReceiveBreak(on); }

// ---- scripted peer ---------------------------------------------------------------------------

void ScriptedPeer::OnPlugged(Uart& uart) {
  uart_ = &uart;
  dtr_ = uart.dtr();
  rts_ = uart.rts();
  // Applies lines chosen with SetLines before the peer was plugged in.
  uart.SetInputs(cts_, dsr_, ri_, dcd_);
}

void ScriptedPeer::OnCharacter(Uart& uart, uint8_t c) {
  received_.push_back(c);
  received_at_.push_back(uart.Now());
  // Runs after the character is recorded, so the callback finds it in received() and may answer
  // with Send.
  if (on_character) on_character(*this, c);
}

void ScriptedPeer::OnOutputs(Uart&, bool dtr, bool rts) {
  dtr_ = dtr;
  rts_ = rts;
}

void ScriptedPeer::OnBreak(Uart&, bool on) {
  // Counts only the change from off to on, so a repeated "on" is still one break.
  if (on && !break_on_) breaks_++;
  break_on_ = on;
}

void ScriptedPeer::Send(const Bytes& data) {
  // Before the peer is plugged in there is no queue to hold the data, and the bytes are dropped.
  if (uart_) uart_->PeerSend(data);
}

void ScriptedPeer::SetLines(bool cts, bool dsr, bool ri, bool dcd) {
  cts_ = cts;
  dsr_ = dsr;
  ri_ = ri;
  dcd_ = dcd;
  if (uart_) uart_->SetInputs(cts, dsr, ri, dcd);
}

void ScriptedPeer::ClearReceived() {
  received_.clear();
  received_at_.clear();
}

// ---- UART ------------------------------------------------------------------------------------

Uart::Uart(Device& owner, size_t tx_capacity, size_t rx_capacity)
    : owner_(owner), alive_(std::make_shared<bool>(true)), tx_capacity_(tx_capacity), rx_capacity_(rx_capacity) {}

// Clock events keep their own reference to this flag, so they can still read it after the UART is
// gone and return without touching it.
Uart::~Uart() { *alive_ = false; }

Ticks Uart::Now() const { return owner_.host() ? owner_.host()->Now() : 0; }

void Uart::Plug(std::shared_ptr<UartPeer> peer) {
  // A null peer unplugs the connector; the input lines then keep their last levels.
  peer_ = std::move(peer);
  if (peer_) peer_->OnPlugged(*this);
}

void Uart::SetEnabled(bool on) {
  enabled_ = on;
  if (!on) {
    // Clears only the queues. A character already on the wire keeps its event, which frees the
    // transmitter but delivers nothing if the UART is still disabled by then.
    tx_.clear();
    rx_.clear();
  }
  KickTransmit();
}

void Uart::SetTxFlow(TxFlow flow) {
  tx_flow_ = flow;
  KickTransmit();
}

void Uart::SetXoffHeld(bool held) {
  xoff_held_ = held;
  KickTransmit();
}

void Uart::SetAutoTransmit(bool on, uint8_t xon, uint8_t xoff) {
  bool was = auto_transmit_;
  auto_transmit_ = on;
  xon_ = xon;
  xoff_ = xoff;
  // Turning software flow off releases a hold that an XOFF character had set.
  if (was && !on) SetXoffHeld(false);
}

void Uart::Write(const Bytes& data) {
  if (!enabled_) return;  // a disabled UART takes and drops what it is given
  tx_.insert(tx_.end(), data.begin(), data.end());
  KickTransmit();
}

void Uart::WriteImmediate(uint8_t c) {
  if (!enabled_) return;
  // Overtakes the queue but not the character in flight, and waits for the same holds as other
  // data. Of two bytes given while the transmitter is busy, the later one goes first.
  tx_.push_front(c);
  KickTransmit();
}

void Uart::ClearTransmit() { tx_.clear(); }

void Uart::SetBreak(bool on) {
  if (on == break_) return;
  break_ = on;
  // The peer learns of the break at once, even if a character is still in flight.
  if (peer_) peer_->OnBreak(*this, on);
  KickTransmit();
}

bool Uart::TransmitHeld() const { return HoldReasons() != 0; }

uint32_t Uart::HoldReasons() const {
  // Worked out afresh from the current lines, so several reasons can combine: CTS flow with CTS
  // off during a break gives 0x01 | 0x20 = 0x21.
  uint32_t reasons = 0;
  if (tx_flow_ == TxFlow::Cts && !cts_) reasons |= 0x01;
  if (tx_flow_ == TxFlow::Dsr && !dsr_) reasons |= 0x02;
  if (xoff_held_) reasons |= 0x08;
  if (break_) reasons |= 0x20;
  return reasons;
}

Ticks Uart::NextCharacterDelay(const LineSettings& line, double* carry) const {
  *carry += line.CharacterTime();
  // The clock takes whole ticks, so the fraction moves to the next call. At 10416.67 ticks a
  // character, delays run 10416, 10417, 10417, and three characters take 31250 ticks.
  auto delay = static_cast<Ticks>(std::floor(*carry));
  *carry -= static_cast<double>(delay);
  return delay;
}

void Uart::KickTransmit() {
  DeviceHost* host = owner_.host();
  // Makes the call harmless at any time. Without a host the bytes stay queued until a later kick.
  if (tx_busy_ || tx_.empty() || !enabled_ || TransmitHeld() || !host) return;
  uint8_t c = Mask(tx_.front());
  tx_.pop_front();
  // Set before the event is scheduled, so no second character can start. The delay uses the
  // framing of this moment; a SetLine during the character affects the next one.
  tx_busy_ = true;
  host->After(NextCharacterDelay(line_, &tx_carry_), [this, alive = alive_, c] {
    if (!*alive) return;
    // Cleared before the callbacks, since a peer or on_tx_room may write more and so start the
    // next character. The last kick then finds the transmitter busy and returns.
    tx_busy_ = false;
    if (peer_ && enabled_) peer_->OnCharacter(*this, c);
    if (on_tx_room) on_tx_room();
    KickTransmit();
  });
}

Bytes Uart::TakeReceived(size_t max) {
  size_t n = std::min(max, rx_.size());
  Bytes out(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

void Uart::ClearReceive() { rx_.clear(); }

void Uart::InjectReceived(const Bytes& bytes) {
  if (!enabled_) return;
  // These bytes skip the data-bit mask, XON/XOFF handling and the receive filter. At the first one
  // that does not fit, the rest are dropped.
  for (uint8_t b : bytes) {
    if (rx_.size() >= rx_capacity_) {
      errors_ |= uart_error::kOverrun;
      break;
    }
    rx_.push_back(b);
  }
  if (on_received) on_received();
}

uint32_t Uart::TakeErrors() {
  uint32_t e = errors_;
  errors_ = 0;
  return e;
}

void Uart::SetOutputs(bool dtr, bool rts) {
  if (dtr == dtr_ && rts == rts_) return;
  dtr_ = dtr;
  rts_ = rts;
  // The stored outputs are already new here, so a peer that reads dtr() or rts() sees the same
  // values as its arguments.
  if (peer_) peer_->OnOutputs(*this, dtr, rts);
}

void Uart::Receive(uint8_t c) {
  if (!enabled_) return;
  // Masking must precede the comparison: with 7 data bits, 0x91 becomes 0x11 and matches the
  // default XON.
  c = Mask(c);
  if (auto_transmit_ && (c == xon_ || c == xoff_)) {
    SetXoffHeld(c == xoff_);
    return;
  }
  if (on_receive_filter && !on_receive_filter(c)) return;
  if (rx_.size() >= rx_capacity_) {
    // On overrun the new character is lost and the older ones stay. The hook still runs, so the
    // adapter can notice the error.
    errors_ |= uart_error::kOverrun;
  } else {
    rx_.push_back(c);
  }
  if (on_received) on_received();
}

void Uart::ReceiveBreak(bool on) {
  // Only the start of a break counts. It sets an error bit but puts no byte in the FIFO.
  if (!on || !enabled_) return;
  breaks_received_++;
  errors_ |= uart_error::kBreak;
  if (on_received) on_received();
}

void Uart::PeerSend(const Bytes& data) {
  peer_tx_.insert(peer_tx_.end(), data.begin(), data.end());
  KickPeer();
}

void Uart::KickPeer() {
  DeviceHost* host = owner_.host();
  if (peer_busy_ || peer_tx_.empty() || !host) return;
  uint8_t c = peer_tx_.front();
  peer_tx_.pop_front();
  peer_busy_ = true;
  // The sender's framing is fixed when the character starts, while CheckFraming compares it with
  // the receiver's framing on arrival.
  const LineSettings sent = peer_line_.value_or(line_);
  host->After(NextCharacterDelay(sent, &peer_carry_), [this, alive = alive_, c, sent]() mutable {
    if (!*alive) return;
    peer_busy_ = false;
    uint32_t errors = enabled_ ? CheckFraming(&c, sent) : 0;
    // Errors are stored before Receive so that on_received sees them along with the character.
    errors_ |= errors;
    Receive(c);
    KickPeer();
  });
}

namespace {
// The parity bit a sender at `line` puts after the data bits of c.
bool ParityBit(uint8_t c, const LineSettings& line) {
  // Bits above the data width are not sent and must not count. 0x41 has two ones, so odd parity
  // adds 1 and even parity adds 0.
  unsigned data = line.data_bits >= 8 ? c : c & ((1u << line.data_bits) - 1);
  bool odd_ones = (__builtin_popcount(data) & 1) != 0;
  switch (line.parity) {
    case 1: return !odd_ones;  // odd: the bit makes the count of ones odd
    case 2: return odd_ones;   // even
    case 3: return true;       // mark
    default: return false;     // space
  }
}
}  // namespace

uint32_t Uart::CheckFraming(uint8_t* c, const LineSettings& sent) const {
  // A rate more than 4 % off puts the last sampling points outside their bit cells; other data
  // bits put a data or parity bit where the stop bit belongs. Either way the byte sampled is not
  // the one sent.
  double ratio = static_cast<double>(sent.baud) / static_cast<double>(line_.baud ? line_.baud : 1);
  if (std::fabs(ratio - 1.0) > 0.04 || sent.data_bits != line_.data_bits) {
    *c = static_cast<uint8_t>(~*c);
    return uart_error::kFraming;
  }
  // The bit after the data: the sender's parity bit, or its first stop bit (1).
  bool next = sent.parity == 0 ? true : ParityBit(*c, sent);
  // A receiver without parity expects a stop bit here. 0x41 sent with even parity puts a 0 there,
  // a framing error; with odd parity the 1 passes unnoticed.
  if (line_.parity == 0) return next ? 0 : uart_error::kFraming;
  // A sender without parity has its stop bit, 1, read as parity. For 0x41 an even-parity receiver
  // expects 0 and reports a parity error.
  return next == ParityBit(*c, line_) ? 0 : uart_error::kParity;
}

void Uart::SetInputs(bool cts, bool dsr, bool ri, bool dcd) {
  bool changed = cts != cts_ || dsr != dsr_ || ri != ri_ || dcd != dcd_;
  cts_ = cts;
  dsr_ = dsr;
  ri_ = ri;
  dcd_ = dcd;
  // Repeated levels cause no hook call. All four lines are stored before on_inputs, so a status
  // read inside it is consistent.
  if (!changed) return;
  if (on_inputs) on_inputs();
  KickTransmit();
}

}  // namespace sim::usb
