// A USB-to-UART bridge. One vendor interface with a bulk pair; data travel raw; the UART is
// run with vendor interface requests:
//   0x00 wValue 1/0: UART enable (at power-up disabled: nothing sent or received);
//   0x01 wValue divisor: baud rate 3686400 / divisor;
//   0x03 wValue WordLength << 8 | Parity << 4 | StopBits (SERIAL_LINE_CONTROL codes);
//   0x05 wValue 1/0: break;            0x06 wValue character: sent ahead of the queue;
//   0x07 wValue: bit 0 DTR, bit 1 RTS, bits 8 and 9 say which of them to change;
//   0x08 IN 1 byte: bit 0 DTR, 1 RTS, 4 CTS, 5 DSR, 6 RI, 7 DCD;
//   0x09 / 0x0A: act as if XON / XOFF had been received;
//   0x0F IN: the properties block (a SERIAL_COMMPROP with MaxBaud a numeric rate);
//   0x10 IN 19 bytes: errors (cleared by the read), hold reasons, in-queue, out-queue, EOF
//        received, waiting for immediate, reserved;
//   0x11: reset (FIFOs, framing, lines, flow);   0x12 wValue SERIAL_PURGE_* mask;
//   0x13 OUT 16 bytes SERIAL_HANDFLOW;   0x15 wValue escape character (line and modem status
//        insertion into the received data; 0 off);   0x19 OUT 6 bytes SERIAL_CHARS.
// The early firmware (the maker's vendor ID with bcdDevice at most 0x0100) knows neither reset,
// line control nor the modem-status read: those stall, and its line stays at 8N1.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "devices/serial_adapters/adapter.h"

namespace sim::usb {

// The bridge maker's vendor ID (the early firmware is recognised by it), product and revisions.
inline constexpr uint16_t kBridgeVendorId = 0x2E8B;
inline constexpr uint16_t kBridgeProductId = 0xEA60;
inline constexpr uint16_t kBridgeRevision = 0x0200;
inline constexpr uint16_t kBridgeQuirkRevision = 0x0100;

namespace bridge {
inline constexpr uint8_t kEnable = 0x00, kBaudDivisor = 0x01, kLineControl = 0x03, kBreak = 0x05,
                         kImmediateChar = 0x06, kHandshake = 0x07, kModemStatus = 0x08, kXon = 0x09, kXoff = 0x0A,
                         kProperties = 0x0F, kCommStatus = 0x10, kReset = 0x11, kPurge = 0x12, kFlow = 0x13,
                         kEscapeChar = 0x15, kChars = 0x19;
inline constexpr uint8_t kBulkIn = 0x81, kBulkOut = 0x01;
inline constexpr uint32_t kBaseClock = 3686400;
inline constexpr size_t kCommStatusLength = 19;
}  // namespace bridge

struct BridgeOptions {
  uint16_t vendor_id = kBridgeVendorId, product_id = kBridgeProductId, revision = kBridgeRevision;
  uint16_t packet_size = 64;
  // Divisors the chip refuses with a stall (besides 0).
  std::function<bool(uint16_t divisor)> refuse_divisor;
  // Bytes of the properties block the chip has (the host may ask for more or fewer).
  size_t properties_length = 66;
  uint32_t max_baud = 921600;
  size_t tx_fifo = 640, rx_fifo = 640;
  std::string descriptor_hex;
  // The early firmware: the maker's vendor ID and bcdDevice 0x0100.
  static BridgeOptions Quirk() {
    BridgeOptions o;
    o.revision = kBridgeQuirkRevision;
    return o;
  }
};

class UartBridge : public SerialAdapter {
 public:
  explicit UartBridge(BridgeOptions options = {});

  const BridgeOptions& options() const { return options_; }
  // The early firmware, known by the device descriptor's vendor ID and bcdDevice.
  bool quirk() const;
  uint16_t divisor() const { return divisor_; }
  // SERIAL_HANDFLOW and SERIAL_CHARS as last set (raw), the escape character.
  const Bytes& handflow() const { return handflow_; }
  const Bytes& chars() const { return chars_; }
  uint8_t escape_char() const { return escape_; }
  int resets() const { return resets_; }
  // Device purges with their virtual time and mask.
  const std::vector<std::pair<Ticks, uint16_t>>& purges() const { return purges_; }
  uint8_t ModemStatus() const;
  Bytes Properties() const;
  Bytes CommStatus();

 protected:
  ControlReply OnClassOrVendor(const Setup& setup, const Bytes& out) override;
  Bytes Decode(const Bytes& transfer) override { return transfer; }
  Bytes Encode(const Bytes& data) override { return data; }
  size_t PayloadPerPacket() const override { return PacketSize(bulk_in()); }
  void OnBusReset() override;

 private:
  void BuildDescriptors();
  void Reset();
  void ApplyHandflow();
  // Line and modem status insertion: a data byte equal to the escape character is doubled,
  // an input-line change inserts the modem status register.
  bool Insert(uint8_t c);
  void InsertModemStatus();

  BridgeOptions options_;
  uint16_t divisor_ = 384;  // 9600
  Bytes handflow_ = Bytes(16, 0);
  Bytes chars_ = Bytes(6, 0);
  uint8_t escape_ = 0;
  bool inserting_ = false;
  uint8_t last_msr_ = 0;
  int resets_ = 0;
  std::vector<std::pair<Ticks, uint16_t>> purges_;
};

}  // namespace sim::usb
