// The KLSI-style adapter model: descriptors, vendor requests, register file, 64-byte framing.
#include "devices/serial_adapters/klsi.h"

namespace sim::usb {

namespace klsi {
// Emulates the adapter by turning vendor control requests into UART settings, keeping a register
// map, and framing bulk data with a two-byte count. The constructor must settle the descriptors
// first, because the baud table depends on the interface protocol they give. Requests then enter
// through OnClassOrVendor, while bulk data pass through Decode and DecodedSize, which share one
// packet walker, and through Encode. Modem-line changes only announce the interrupt endpoint; the
// status packet is formed when that endpoint is polled.
const std::vector<uint32_t>& BaudTable(uint8_t protocol) {
  static const std::vector<uint32_t> v1 = {115200, 57600, 38400, 28800, 19200, 14400,
                                           9600,   7200,  4800,  2400,  1200,  600};
  static const std::vector<uint32_t> v3 = [] {
    std::vector<uint32_t> t = v1;
    t.push_back(230400);
    return t;
  }();
  return protocol == 4 ? v3 : v1;
}
}  // namespace klsi

using namespace klsi;

// The base class is initialized before options_, so the FIFO sizes are read before options is
// moved from.
KlsiAdapter::KlsiAdapter(KlsiOptions options)
    : SerialAdapter(options.tx_fifo, options.rx_fifo), options_(std::move(options)) {
  Describe(options_.descriptor_hex, [this] { BuildDescriptors(); });
  registers_[kRegFixup] = options_.register_fixup;
  registers_[kRegControl] = options_.register_control;
  registers_[kRegControl2] = options_.register_control2;
  // The starting rate comes from baud_index_, 6, which is 9600 in both tables (115200 is index 0).
  // The other settings are 8 data bits, no parity and one stop bit.
  uart().SetLine({BaudTable(interface_protocol())[static_cast<size_t>(baud_index_)], 8, 0, 0});
  uart().on_inputs = [this] { InAvailable(interrupt_in()); };
}

void KlsiAdapter::BuildDescriptors() {
  SetDeviceDescriptor(desc::Device(0x0110, 0x00, 0x00, 0x00, 8, options_.vendor_id, options_.product_id,
                                   options_.revision, 1, 2, 0, 1));
  Bytes body = desc::Interface(0, 0, 3, options_.interface_class, options_.interface_subclass, options_.protocol);
  Bytes interrupt = desc::Endpoint(kInterruptIn, 0x03, 8, 1);
  // Only the position of the interrupt endpoint varies. The interface descriptor states three
  // endpoints either way, so an endpoint added here needs that count raised too.
  if (options_.interrupt_endpoint_first) desc::Append(body, interrupt);
  desc::Append(body, desc::Endpoint(kBulkIn, 0x02, kPacket, 0));
  desc::Append(body, desc::Endpoint(kBulkOut, 0x02, kPacket, 0));
  if (!options_.interrupt_endpoint_first) desc::Append(body, interrupt);
  AddConfiguration(desc::Configuration(1, 0x80, 50, 1, body));
  SetLanguages({0x0409});
  SetString(1, u"ZE88 Serial");
  SetString(2, u"USB-Serial Adapter");
}

uint32_t KlsiAdapter::Register(uint16_t address) const {
  auto it = registers_.find(address);
  return it == registers_.end() ? 0 : it->second;
}

uint8_t KlsiAdapter::LineStatus() const {
  const Uart& u = uart();
  // The lines are read live from the UART. With CTS and DCD on and the others off, the result is
  // 0x10 | 0x80 = 0x90.
  return static_cast<uint8_t>((u.cts() ? 0x10 : 0) | (u.dsr() ? 0x20 : 0) | (u.ri() ? 0x40 : 0) |
                              (u.dcd() ? 0x80 : 0));
}

ControlReply KlsiAdapter::Configure(const Bytes& block) {
  // The block is recorded before it is checked, so the list also holds blocks that are then
  // stalled.
  configurations_received_.push_back(block);
  const std::vector<uint32_t>& table = BaudTable(interface_protocol());
  // The size test comes first because the later tests index the block. The table bound depends on
  // the protocol: index 12 is valid for protocol 4 and stalls for the others.
  if (block.size() != 5 || block[0] != 0x05 || block[1] >= table.size()) return ControlReply::Stall();
  uint8_t word = block[2], parity = block[3], stop = block[4];
  if (word < 5 || word > 8 || parity > 4 || stop > 2) return ControlReply::Stall();
  // Reached only when all five bytes are valid, so a stalled request leaves both the index and the
  // UART line unchanged.
  baud_index_ = block[1];
  uart().SetLine({table[block[1]], word, parity, stop});
  return ControlReply::Ok();
}

ControlReply KlsiAdapter::OnClassOrVendor(const Setup& s, const Bytes& out) {
  if (s.Type() != 2) return ControlReply::Stall();
  switch (s.bRequest) {
    case kConfigure:
      if (s.In()) return ControlReply::Stall();
      return Configure(out);
    case kLineStatus:
      if (!s.In()) return ControlReply::Stall();
      return ControlReply::Ok({LineStatus(), 0x00});
    case kLineState:
      if (s.In()) return ControlReply::Stall();
      // Both outputs are set on each request, with no mask: wValue 1 raises DTR and also drops
      // RTS.
      uart().SetOutputs((s.wValue & 1) != 0, (s.wValue & 2) != 0);
      return ControlReply::Ok();
    case kFlow:
      if (s.In() || s.wValue > 2) return ControlReply::Stall();
      flow_mode_ = static_cast<uint8_t>(s.wValue);
      uart().SetTxFlow(flow_mode_ == 1 ? Uart::TxFlow::Cts : flow_mode_ == 2 ? Uart::TxFlow::Dsr : Uart::TxFlow::None);
      return ControlReply::Ok();
    case kRegister: {
      if (s.In()) {
        if (s.wValue != 0x0007 || s.wLength < 4) return ControlReply::Stall();
        uint32_t v = Register(s.wIndex);
        return ControlReply::Ok({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                 static_cast<uint8_t>(v >> 24)});
      }
      static const uint8_t kMagic[5] = {0xB6, 0xC3, 0x04, 0x00, 0x00};
      // The exact length check guarantees that the address at bytes 5-6 and the value at bytes
      // 7-10 exist. Bytes 28 C0 at offset 5 give address 0xC028.
      if (out.size() != 11 || !std::equal(kMagic, kMagic + 5, out.begin())) return ControlReply::Stall();
      uint16_t address = static_cast<uint16_t>(out[5] | out[6] << 8);
      uint32_t value = Le32(&out[7]);
      // Any address is accepted and created on first write; a later read returns the stored value,
      // with no effect on the UART.
      registers_[address] = value;
      register_writes_.push_back({address, value});
      return ControlReply::Ok();
    }
    default:
      return ControlReply::Stall();
  }
}

void KlsiAdapter::Packets(const Bytes& transfer, const std::function<void(const uint8_t*, size_t)>& take,
                          int* malformed) const {
  for (size_t at = 0; at < transfer.size(); at += kPacket) {
    size_t n = std::min(kPacket, transfer.size() - at);
    size_t count = n >= 2 ? (transfer[at] | transfer[at + 1] << 8) : 0;
    // The count may exceed neither the payload size nor the bytes present: a final piece of 10
    // bytes can carry at most 8. Testing n < 2 first keeps n - 2 from wrapping around.
    if (n < 2 || count > kPayload || count > n - 2) {
      if (malformed) ++*malformed;
      // A bad packet costs only its own 64-byte slot; the walk resumes at the next boundary.
      continue;
    }
    take(&transfer[at + 2], count);
  }
}

size_t KlsiAdapter::DecodedSize(const Bytes& transfer) const {
  size_t n = 0;
  // Passing no counter keeps a size query from raising the malformed count, which Decode raises
  // for the same transfer.
  Packets(transfer, [&](const uint8_t*, size_t count) { n += count; }, nullptr);
  return n;
}

Bytes KlsiAdapter::Decode(const Bytes& transfer) {
  Bytes out;
  Packets(transfer, [&](const uint8_t* data, size_t count) { out.insert(out.end(), data, data + count); },
          &malformed_packets_);
  return out;
}

Bytes KlsiAdapter::Encode(const Bytes& data) {
  // The packet is 64 bytes even for short data, with zeros as filler. Data must be no longer than
  // PayloadPerPacket, 62, or the copy would run past the end.
  Bytes packet(kPacket, 0);
  packet[0] = static_cast<uint8_t>(data.size());
  packet[1] = static_cast<uint8_t>(data.size() >> 8);
  std::copy(data.begin(), data.end(), packet.begin() + 2);
  return packet;
}

void KlsiAdapter::OnInterruptPoll() {
  uint8_t status = LineStatus();
  // Compares with the last status sent, so a line that changes and returns between two polls
  // produces no packet.
  if (status == reported_status_) return;
  reported_status_ = status;
  SendInPacket(interrupt_in(), {status, 0x00});
}

void KlsiAdapter::OnBusReset() {
  SerialAdapter::OnBusReset();
  // No status byte equals -1, so the first poll after a reset reports the lines even if they did
  // not change.
  reported_status_ = -1;
}

}  // namespace sim::usb
