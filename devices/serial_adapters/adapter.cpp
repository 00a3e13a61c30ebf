// The shared half of the serial adapter models: endpoints from the descriptors, bulk OUT into the
// UART's transmit FIFO with NAK while it is full, bulk IN packets from its receive FIFO.
#include "devices/serial_adapters/adapter.h"

namespace sim::usb {

SerialAdapter::SerialAdapter(size_t tx_capacity, size_t rx_capacity) : uart_(*this, tx_capacity, rx_capacity) {
  uart_.on_received = [this] { InAvailable(bulk_in_); };
  // The flag is cleared before OutReady because that call may lead straight back into OnOut, whose
  // new NAK would otherwise be forgotten.
  uart_.on_tx_room = [this] {
    if (out_waiting_ && host()) {
      out_waiting_ = false;
      host()->OutReady(bulk_out_);
    }
  };
}

// A failed load returns before FindEndpoints, so the loader's error text survives and the endpoint
// addresses stay 0, which makes usable() false.
void SerialAdapter::Describe(const std::string& hex, const std::function<void()>& build) {
  if (hex.empty()) {
    build();
  } else if (!LoadHexDescriptors(*this, hex, &descriptor_error_)) {
    return;
  }
  FindEndpoints();
}

void SerialAdapter::FindEndpoints() {
  bulk_in_ = bulk_out_ = interrupt_in_ = 0;
  if (configurations().empty()) {
    descriptor_error_ = "no configuration";
    return;
  }
  const Bytes& c = configurations()[0];
  bool in_first_interface = false, seen_interface = false;
  // Stops at a length below 2, which could loop forever, or at a descriptor running past the end;
  // endpoints found before that are kept.
  for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2 && at + c[at] <= c.size(); at += c[at]) {
    uint8_t type = c[at + 1];
    if (type == 4 && c[at] >= 9) {
      // The model serves the first interface's first alternate setting.
      in_first_interface = !seen_interface;
      // Further alternate settings are interface descriptors too, so they also end the search for
      // endpoints.
      seen_interface = true;
      if (in_first_interface) {
        interface_ = c[at + 2];
        protocol_ = c[at + 7];
      }
    } else if (type == 5 && c[at] >= 7 && in_first_interface) {
      // The low two attribute bits give the transfer type, 2 bulk and 3 interrupt, and address bit
      // 7 means IN. The first endpoint of each sort wins.
      uint8_t address = c[at + 2], kind = c[at + 3] & 3;
      if (kind == 2 && (address & 0x80) && !bulk_in_) bulk_in_ = address;
      if (kind == 2 && !(address & 0x80) && !bulk_out_) bulk_out_ = address;
      if (kind == 3 && (address & 0x80) && !interrupt_in_) interrupt_in_ = address;
    }
  }
  if (!usable()) descriptor_error_ = "the first interface has no bulk IN and OUT pair";
}

uint16_t SerialAdapter::PacketSize(uint8_t ep) const {
  uint16_t mps = MaxPacketSize(ep);
  return mps ? mps : 64;
}

void SerialAdapter::InAvailable(uint8_t ep) {
  if (ep && host()) host()->InReady(ep);
}

void SerialAdapter::SendRawInPackets(const std::vector<Bytes>& packets) {
  raw_in_.insert(raw_in_.end(), packets.begin(), packets.end());
  InAvailable(bulk_in_);
}

OutAnswer SerialAdapter::OnOut(uint8_t ep, const Bytes& data) {
  if (ep != bulk_out_ || !usable()) return OutAnswer::Accept;
  // The chip takes a transfer it can buffer whole (any transfer into an empty FIFO).
  size_t n = DecodedSize(data);
  // With 40 bytes of room and data queued, a 64-byte transfer is refused. The tx_queued() test
  // lets an oversized transfer into an empty FIFO, since waiting could not make enough room for
  // it.
  if (uart_.enabled() && n > uart_.tx_room() && uart_.tx_queued() > 0) {
    out_naks_++;
    out_waiting_ = true;
    return OutAnswer::Nak;
  }
  out_transfers_++;
  uart_.Write(Decode(data));
  return OutAnswer::Accept;
}

// Scripted packets go first, then received data, then a due zero-length packet. With none of these
// the poll sends nothing.
void SerialAdapter::OnInPoll(uint8_t ep) {
  if (ep == interrupt_in_) {
    OnInterruptPoll();
    return;
  }
  if (ep != bulk_in_) return;
  if (!raw_in_.empty()) {
    Bytes packet = std::move(raw_in_.front());
    raw_in_.pop_front();
    if (packet.size() > PacketSize(ep)) packet.resize(PacketSize(ep));
    zlp_due_ = !packet.empty() && packet.size() == PacketSize(ep);
    SendInPacket(ep, std::move(packet));
  } else if (uart_.rx_available()) {
    Bytes packet = Encode(uart_.TakeReceived(PayloadPerPacket()));
    // Compares the size after Encode, since framing may add bytes. If more data arrives before the
    // next poll, it is sent instead of the empty packet and this is decided again.
    zlp_due_ = packet.size() == PacketSize(ep);
    SendInPacket(ep, std::move(packet));
  } else if (zlp_due_) {
    zlp_due_ = false;
    SendInPacket(ep, {});
  }
}

void SerialAdapter::OnConfigured(uint8_t) { zlp_due_ = false; }

// Forgets scripted packets and pending handshakes; the UART's FIFOs are not cleared here.
void SerialAdapter::OnBusReset() {
  raw_in_.clear();
  zlp_due_ = false;
  out_waiting_ = false;
}

}  // namespace sim::usb
