/*
 * Serves one vendor-class bulk pair: OnOut records each transfer it accepts and, while echoing,
 * queues the same bytes for IN, unless set_nak_out has told it to refuse.
 */
#include "devices/loopback/loopback.h"

namespace sim::usb {

LoopbackDevice::LoopbackDevice(LoopbackOptions options)
    : packet_size_(options.speed == Speed::High ? 512 : 64), echo_(options.echo) {
  SetDeviceDescriptor(desc::Device(options.speed == Speed::High ? 0x0200 : 0x0110, 0, 0, 0, 64, options.vendor,
                                   options.product, 0x0100, 0, 0, 0, 1));
  Bytes body = desc::Interface(0, 0, 2, 0xFF, 0x00, 0x00);
  desc::Append(body, desc::Endpoint(kIn, 0x02, packet_size_, 0));
  desc::Append(body, desc::Endpoint(kOut, 0x02, packet_size_, 0));
  AddConfiguration(desc::Configuration(1, 0x80, 50, 1, body));
}

void LoopbackDevice::set_nak_out(bool nak) {
  nak_out_ = nak;
  // Wakes the host, which may still hold a transfer that was refused earlier.
  if (!nak && host() != nullptr) host()->OutReady(kOut);
}

OutAnswer LoopbackDevice::OnOut(uint8_t ep, const Bytes& data) {
  if (nak_out_) return OutAnswer::Nak;
  received_.insert(received_.end(), data.begin(), data.end());
  out_transfers_.push_back(data.size());
  // An empty transfer is recorded with size 0 but not echoed.
  if (echo_ && !data.empty()) SendIn(kIn, data, true);
  return OutAnswer::Accept;
}

}  // namespace sim::usb
