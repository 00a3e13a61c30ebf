// A serial test device: one vendor-class interface with one bulk pair (IN 0x81, OUT 0x01), 64-byte
// packets at full speed and 512-byte packets at high speed. Its firmware echoes every OUT
// transfer back on the IN endpoint (loop-back), or, with echo off, keeps what it was sent and
// sends what the test scripts. Each echo or scripted send is one IN transfer. It can be told to NAK OUT data (a device that never takes it).
#pragma once

#include <cstdint>
#include <vector>

#include "devices/usb_device.h"

namespace sim::usb {

struct LoopbackOptions {
  Speed speed = Speed::Full;
  bool echo = true;
  uint16_t vendor = 0x2E88;
  uint16_t product = 0x0B01;
};

class LoopbackDevice : public Device {
 public:
  static constexpr uint8_t kIn = 0x81;
  static constexpr uint8_t kOut = 0x01;
  explicit LoopbackDevice(LoopbackOptions options = {});

  uint16_t packet_size() const { return packet_size_; }
  // Every byte the host sent, in order, and the size of each OUT transfer.
  const Bytes& received() const { return received_; }
  const std::vector<size_t>& out_transfers() const { return out_transfers_; }
  // Queues bytes on the IN endpoint as one transfer (a zero-length packet ends one that fills
  // whole packets, so the host sees where it ends).
  void Send(const Bytes& data) { SendIn(kIn, data, true); }
  void set_echo(bool echo) { echo_ = echo; }
  // While set, OUT data is NAKed.
  void set_nak_out(bool nak);

 protected:
  OutAnswer OnOut(uint8_t ep, const Bytes& data) override;

 private:
  uint16_t packet_size_;
  bool echo_;
  bool nak_out_ = false;
  Bytes received_;
  std::vector<size_t> out_transfers_;
};

}  // namespace sim::usb
