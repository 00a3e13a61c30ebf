// What the two USB-to-serial adapter models share: a vendor interface with a bulk pair (and an
// interrupt IN endpoint on the KLSI-style chip) in front of a UART. The bulk OUT side takes a
// transfer when the transmit FIFO has room (NAK otherwise) and hands the decoded bytes to the
// UART; the bulk IN side answers each poll with one packet of what the UART received, and with
// a zero-length packet after a full one when the FIFO has run dry, so a transfer ends; the chip
// framing in between is the model's. Descriptors are built by the model or read from a
// descriptor hex file in ze88sim's format, the endpoints being found in them.
//
// Simulation-only interface (devices, tests, tools).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/serial_adapters/uart.h"
#include "devices/usb_device.h"

namespace sim::usb {

// Little-endian 32-bit value at p (the chips' register and status blocks).
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

class SerialAdapter : public Device {
 public:
  Uart& uart() { return uart_; }
  const Uart& uart() const { return uart_; }
  // Plugs a loop-back plug or a peer into the serial connector.
  void PlugSerial(std::shared_ptr<UartPeer> peer) { uart_.Plug(std::move(peer)); }

  // Endpoints found in the descriptors (0 when absent).
  uint8_t bulk_in() const { return bulk_in_; }
  uint8_t bulk_out() const { return bulk_out_; }
  uint8_t interrupt_in() const { return interrupt_in_; }
  uint8_t interface_number() const { return interface_; }
  uint8_t interface_protocol() const { return protocol_; }
  // Bulk OUT transfers taken, and those refused with a NAK because the FIFO was full.
  int out_transfers() const { return out_transfers_; }
  int out_naks() const { return out_naks_; }
  // Bulk IN packets sent as given, ahead of what the UART received, one per IN poll: the shapes
  // a chip or a faulty one can put on the wire (any count, any length up to the packet size, a
  // zero-length packet). A short or empty packet ends the host's transfer, as on the bus.
  void SendRawInPackets(const std::vector<Bytes>& packets);
  size_t raw_in_pending() const { return raw_in_.size(); }
  // Whether the descriptors held the bulk pair the model needs; `descriptor_error` says why not.
  bool usable() const { return bulk_in_ && bulk_out_; }
  const std::string& descriptor_error() const { return descriptor_error_; }

 protected:
  SerialAdapter(size_t tx_capacity, size_t rx_capacity);
  // Takes the descriptors from `hex` (device, configuration and string sections) or, without
  // hex text, from `build`; then finds the endpoints. A malformed text leaves the model unusable
  // with descriptor_error() saying why.
  void Describe(const std::string& hex, const std::function<void()>& build);
  // Finds the interface and its endpoints in the first configuration.
  void FindEndpoints();

  // The chip framing. Decode turns one bulk OUT transfer into bytes for the UART; Encode makes
  // one IN packet from received bytes (at most PayloadPerPacket of them).
  virtual Bytes Decode(const Bytes& transfer) = 0;
  virtual Bytes Encode(const Bytes& data) = 0;
  virtual size_t PayloadPerPacket() const = 0;
  // Bytes one OUT transfer will put into the transmit FIFO.
  virtual size_t DecodedSize(const Bytes& transfer) const { return transfer.size(); }
  // An interrupt IN poll (the KLSI-style chip reports line status there).
  virtual void OnInterruptPoll() {}

  // Wakes the host's polling of the bulk IN or interrupt endpoint.
  void InAvailable(uint8_t ep);
  uint16_t PacketSize(uint8_t ep) const;

  OutAnswer OnOut(uint8_t ep, const Bytes& data) override;
  void OnInPoll(uint8_t ep) override;
  void OnConfigured(uint8_t value) override;
  void OnBusReset() override;

 private:
  Uart uart_;
  uint8_t bulk_in_ = 0, bulk_out_ = 0, interrupt_in_ = 0, interface_ = 0, protocol_ = 0;
  std::deque<Bytes> raw_in_;
  bool zlp_due_ = false;
  bool out_waiting_ = false;
  int out_transfers_ = 0, out_naks_ = 0;
  std::string descriptor_error_;
};

}  // namespace sim::usb
