// A KLSI-style USB-to-serial adapter. One vendor interface (bInterfaceProtocol 1 to 4 names the
// chip generation) with an interrupt IN endpoint and a 64-byte bulk pair; the UART is set with
// vendor interface requests:
//   0x01 OUT, 5 bytes {0x05, baud index, WordLength, Parity, StopBits}: UART configuration; the
//        index is a position in the generation's baud table (protocol 4 adds 230400 at 12);
//   0x02 IN, 2 bytes: byte 0 the input lines in bits 4-7 (CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80);
//   0x03 OUT, wValue bit 0 DTR, bit 1 RTS: output lines;
//   0x05 OUT, wValue 0 none, 1 RTS/CTS, 2 DTR/DSR: transmit flow control;
//   0xFF IN, wValue 7, wIndex register: the 4-byte register value, little-endian;
//   0xFF OUT, 11 bytes {B6 C3 04 00 00, register LE16, value LE32}: register write.
// Bulk data travel in 64-byte packets {count LE16 (0-62), count bytes, filler} both ways; an OUT
// packet whose count is past its bound is dropped and counted. The interrupt endpoint reports
// the request 0x02 answer when the input lines change. Requests the chip does not know, or
// malformed ones, stall.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "devices/serial_adapters/adapter.h"

namespace sim::usb {

inline constexpr uint16_t kKlsiVendorId = 0x2E8A;
inline constexpr uint16_t kKlsiProductId = 0x1005;
inline constexpr uint16_t kKlsiRevision = 0x0100;

namespace klsi {
inline constexpr uint8_t kConfigure = 0x01, kLineStatus = 0x02, kLineState = 0x03, kFlow = 0x05, kRegister = 0xFF;
inline constexpr uint8_t kInterruptIn = 0x81, kBulkIn = 0x82, kBulkOut = 0x02;
inline constexpr size_t kPacket = 64, kPayload = 62;
// The registers the chip has at power-up (others read as 0).
inline constexpr uint16_t kRegFixup = 0x046A, kRegControl = 0xC024, kRegControl2 = 0xC028;
// The baud table of a generation: 12 rates, and 230400 as index 12 for protocol 4.
const std::vector<uint32_t>& BaudTable(uint8_t protocol);
}  // namespace klsi

struct KlsiOptions {
  uint8_t protocol = 1;                // bInterfaceProtocol
  uint8_t interface_class = 0xFF, interface_subclass = 0x00;
  bool interrupt_endpoint_first = true;  // endpoint order in the interface
  uint16_t vendor_id = kKlsiVendorId, product_id = kKlsiProductId, revision = kKlsiRevision;
  uint32_t register_fixup = 0xC024FFFF;  // power-up value of register 0x046A
  uint32_t register_control = 0x00000000, register_control2 = 0x00000000;
  size_t tx_fifo = 256, rx_fifo = 512;
  // Descriptor hex text (ze88sim's format) replacing the built descriptors; the endpoints and
  // the protocol are read from it.
  std::string descriptor_hex;
};

class KlsiAdapter : public SerialAdapter {
 public:
  explicit KlsiAdapter(KlsiOptions options = {});

  const KlsiOptions& options() const { return options_; }
  uint32_t Register(uint16_t address) const;
  void SetRegister(uint16_t address, uint32_t value) { registers_[address] = value; }
  // Register writes in the order received: (address, value).
  const std::vector<std::pair<uint16_t, uint32_t>>& register_writes() const { return register_writes_; }
  // The last configuration accepted (baud index), and every configuration block received.
  int baud_index() const { return baud_index_; }
  const std::vector<Bytes>& configurations_received() const { return configurations_received_; }
  uint8_t flow_mode() const { return flow_mode_; }
  // OUT packets dropped for a count past their bound.
  int malformed_packets() const { return malformed_packets_; }
  // The line-status byte of request 0x02 (input lines in bits 4-7).
  uint8_t LineStatus() const;

 protected:
  ControlReply OnClassOrVendor(const Setup& setup, const Bytes& out) override;
  Bytes Decode(const Bytes& transfer) override;
  Bytes Encode(const Bytes& data) override;
  size_t PayloadPerPacket() const override { return klsi::kPayload; }
  size_t DecodedSize(const Bytes& transfer) const override;
  void OnInterruptPoll() override;
  void OnBusReset() override;

 private:
  void BuildDescriptors();
  ControlReply Configure(const Bytes& block);
  // Walks the 64-byte packets of an OUT transfer; `take` gets each valid packet's data.
  void Packets(const Bytes& transfer, const std::function<void(const uint8_t*, size_t)>& take,
               int* malformed) const;

  KlsiOptions options_;
  std::map<uint16_t, uint32_t> registers_;
  std::vector<std::pair<uint16_t, uint32_t>> register_writes_;
  std::vector<Bytes> configurations_received_;
  int baud_index_ = 6;  // 9600
  uint8_t flow_mode_ = 0;
  int malformed_packets_ = 0;
  int reported_status_ = -1;  // line status last sent on the interrupt endpoint
};

}  // namespace sim::usb
