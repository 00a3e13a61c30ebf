// The serial side of the USB-to-serial adapter models: a UART whose characters take their time
// on the wire at the set baud rate and framing (virtual clock), its modem-control lines, and
// what can be plugged into its connector: a loop-back plug or a scripted peer (which may send at
// a framing of its own, and so cause framing and parity errors).
//
// Simulation-only interface (devices, tests, tools).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "devices/usb_device.h"

namespace sim::usb {

// Framing of the line, with the SERIAL_LINE_CONTROL codes for parity and stop bits.
struct LineSettings {
  uint32_t baud = 9600;
  uint8_t data_bits = 8;  // 5 to 8
  uint8_t parity = 0;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t stop_bits = 0;  // 0 one, 1 one and a half, 2 two
  // Bit times of one character: start bit, data bits, parity bit, stop bits.
  double BitsPerCharacter() const;
  // Virtual time of one character on the wire (100-ns units, fractional).
  double CharacterTime() const;
  bool operator==(const LineSettings&) const = default;
};

// Error bits the UART collects (the SERIAL_ERROR_* values).
namespace uart_error {
inline constexpr uint32_t kBreak = 0x01, kFraming = 0x02, kOverrun = 0x04, kQueueOverrun = 0x08, kParity = 0x10;
}

class Uart;

// What sits at the far end of the connector. Called from hardware events of the virtual clock.
class UartPeer {
 public:
  virtual ~UartPeer() = default;
  virtual void OnPlugged(Uart& uart) {}
  // A character sent by the adapter has arrived, at the adapter's framing.
  virtual void OnCharacter(Uart& uart, uint8_t c) = 0;
  // The adapter changed DTR or RTS.
  virtual void OnOutputs(Uart& uart, bool dtr, bool rts) {}
  // The adapter holds its transmit line in the break state, or releases it.
  virtual void OnBreak(Uart& uart, bool on) {}
};

// A loop-back plug: transmit to receive, RTS to CTS, DTR to DSR and DCD (RI open); a break
// comes back as a received break.
class LoopbackPlug : public UartPeer {
 public:
  void OnPlugged(Uart& uart) override;
  void OnCharacter(Uart& uart, uint8_t c) override;
  void OnOutputs(Uart& uart, bool dtr, bool rts) override;
  void OnBreak(Uart& uart, bool on) override;
};

// A peer a test drives: records what arrives (with times), sends at the adapter's line rate,
// sets the adapter's input lines; `on_character` may answer each character.
class ScriptedPeer : public UartPeer {
 public:
  void OnPlugged(Uart& uart) override;
  void OnCharacter(Uart& uart, uint8_t c) override;
  void OnOutputs(Uart& uart, bool dtr, bool rts) override;
  void OnBreak(Uart& uart, bool on) override;

  // Sends bytes towards the adapter; each arrives one character time after the previous.
  void Send(const Bytes& data);
  // The adapter's CTS, DSR, RI and DCD inputs.
  void SetLines(bool cts, bool dsr, bool ri, bool dcd);
  const Bytes& received() const { return received_; }
  const std::vector<Ticks>& received_at() const { return received_at_; }
  void ClearReceived();
  bool dtr() const { return dtr_; }
  bool rts() const { return rts_; }
  bool break_on() const { return break_on_; }
  int breaks() const { return breaks_; }
  std::function<void(ScriptedPeer&, uint8_t)> on_character;

 private:
  Uart* uart_ = nullptr;
  bool cts_ = false, dsr_ = false, ri_ = false, dcd_ = false;
  bool dtr_ = false, rts_ = false, break_on_ = false;
  int breaks_ = 0;
  Bytes received_;
  std::vector<Ticks> received_at_;
};

// The UART of an adapter: a transmit FIFO the adapter fills from bulk OUT data, a receive FIFO
// it empties into bulk IN packets, and the modem lines. Characters move on the adapter's
// DeviceHost clock, so the adapter must be attached to a port for time to pass.
class Uart {
 public:
  Uart(Device& owner, size_t tx_capacity, size_t rx_capacity);
  ~Uart();
  Uart(const Uart&) = delete;
  Uart& operator=(const Uart&) = delete;

  // ---- connector ----
  void Plug(std::shared_ptr<UartPeer> peer);
  UartPeer* peer() const { return peer_.get(); }

  // ---- configuration (adapter side) ----
  void SetLine(const LineSettings& line) { line_ = line; }
  const LineSettings& line() const { return line_; }
  // A disabled UART neither sends nor receives (its FIFOs are dropped).
  void SetEnabled(bool on);
  bool enabled() const { return enabled_; }
  // Transmit flow control by input line, and the XOFF hold of software flow control.
  enum class TxFlow { None, Cts, Dsr };
  void SetTxFlow(TxFlow flow);
  TxFlow tx_flow() const { return tx_flow_; }
  void SetXoffHeld(bool held);
  bool xoff_held() const { return xoff_held_; }
  // Software flow control on transmit: the peer's XON and XOFF characters hold and release the
  // transmitter and are not received as data.
  void SetAutoTransmit(bool on, uint8_t xon, uint8_t xoff);

  // ---- transmit ----
  size_t tx_room() const { return tx_capacity_ > tx_.size() ? tx_capacity_ - tx_.size() : 0; }
  size_t tx_queued() const { return tx_.size() + (tx_busy_ ? 1 : 0); }
  size_t tx_capacity() const { return tx_capacity_; }
  // Queues bytes for the wire. The capacity is the chip's FIFO size, which the adapter checks
  // before it takes a transfer; a transfer taken into an empty FIFO may exceed it.
  void Write(const Bytes& data);
  // Sends `c` ahead of the queued bytes.
  void WriteImmediate(uint8_t c);
  void ClearTransmit();
  void SetBreak(bool on);
  bool break_on() const { return break_; }
  // Why the transmitter waits (SERIAL_TX_WAITING_* bits: CTS 1, DSR 2, XON 8, break 0x20).
  uint32_t HoldReasons() const;

  // ---- receive ----
  size_t rx_available() const { return rx_.size(); }
  // Puts bytes the chip itself generates (status insertions) into the receive FIFO.
  void InjectReceived(const Bytes& bytes);
  Bytes TakeReceived(size_t max);
  void ClearReceive();
  // Collected error bits; Take returns and clears them.
  uint32_t errors() const { return errors_; }
  uint32_t TakeErrors();
  int breaks_received() const { return breaks_received_; }

  // ---- modem lines ----
  void SetOutputs(bool dtr, bool rts);
  bool dtr() const { return dtr_; }
  bool rts() const { return rts_; }
  bool cts() const { return cts_; }
  bool dsr() const { return dsr_; }
  bool ri() const { return ri_; }
  bool dcd() const { return dcd_; }

  // ---- peer side ----
  // A character the peer's transmitter has finished sending arrives now.
  void Receive(uint8_t c);
  void ReceiveBreak(bool on);
  // The peer's transmitter: each byte arrives one character time after the previous.
  void PeerSend(const Bytes& data);
  // The framing the peer's transmitter uses when it is not the adapter's own (a mismatched
  // peer): its characters take their own time, and the receiver at the adapter's framing finds
  // framing and parity errors in them. nullopt: the peer sends at the adapter's framing.
  void SetPeerLine(std::optional<LineSettings> line) { peer_line_ = line; }
  const std::optional<LineSettings>& peer_line() const { return peer_line_; }
  void SetInputs(bool cts, bool dsr, bool ri, bool dcd);

  // ---- adapter hooks ----
  std::function<void()> on_received;  // new bytes or errors in the receive FIFO
  std::function<void()> on_tx_room;   // a character left the transmit FIFO
  std::function<void()> on_inputs;    // CTS, DSR, RI or DCD changed
  // A character about to be received; returns false to swallow it (the adapter's own use).
  std::function<bool(uint8_t)> on_receive_filter;

  Ticks Now() const;

 private:
  void KickTransmit();
  void KickPeer();
  bool TransmitHeld() const;
  // Delay of the next character, carrying the fraction so long streams keep the exact rate.
  Ticks NextCharacterDelay(const LineSettings& line, double* carry) const;
  // What the receiver at the adapter's framing finds in a character sent at `sent`: the error
  // bits, and in *c the byte it samples.
  uint32_t CheckFraming(uint8_t* c, const LineSettings& sent) const;
  uint8_t Mask(uint8_t c) const { return line_.data_bits >= 8 ? c : static_cast<uint8_t>(c & ((1u << line_.data_bits) - 1)); }

  Device& owner_;
  std::shared_ptr<UartPeer> peer_;
  // Shared with the pending clock events so that none outlives the UART.
  std::shared_ptr<bool> alive_;
  LineSettings line_;
  bool enabled_ = true;
  TxFlow tx_flow_ = TxFlow::None;
  bool xoff_held_ = false;
  bool auto_transmit_ = false;
  uint8_t xon_ = 0x11, xoff_ = 0x13;
  size_t tx_capacity_, rx_capacity_;
  std::deque<uint8_t> tx_;
  bool tx_busy_ = false;
  double tx_carry_ = 0;
  std::deque<uint8_t> peer_tx_;
  bool peer_busy_ = false;
  double peer_carry_ = 0;
  std::optional<LineSettings> peer_line_;
  std::deque<uint8_t> rx_;
  uint32_t errors_ = 0;
  int breaks_received_ = 0;
  bool break_ = false;
  bool dtr_ = false, rts_ = false, cts_ = false, dsr_ = false, ri_ = false, dcd_ = false;
};

}  // namespace sim::usb
