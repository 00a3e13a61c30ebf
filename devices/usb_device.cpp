// The device-model base: standard requests, endpoint queues, faults and the request log.
#include "devices/usb_device.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace sim::usb {

namespace {
// Provides the behaviour that device models share, working on raw descriptor bytes. Control splits
// requests between the standard handler and the subclass hook, while IN data go through
// per-endpoint packet queues that SendIn fills and TakeInPacket drains. Descriptor lookups walk
// the stored bytes on each call, so truncated or odd descriptors can be served unchanged.
// Configuration, alternate settings, halts and queues form one state that a bus reset clears,
// while fault rules and the log survive it. Descriptors come from the desc builders or from the
// hex text loader at the end.
constexpr uint8_t kGetStatus = 0x00, kClearFeature = 0x01, kSetFeature = 0x03, kSetAddress = 0x05,
                  kGetDescriptor = 0x06, kGetConfiguration = 0x08, kSetConfiguration = 0x09,
                  kGetInterface = 0x0A, kSetInterface = 0x0B;

uint16_t Le16(const Bytes& b, size_t at) {
  // A field that runs past the end of a truncated descriptor reads as 0.
  return at + 1 < b.size() ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}

// Walks the descriptors of a configuration within the bytes actually present, stopping at a
// descriptor that claims fewer than 2 bytes (the walk could never end) or runs past the end.
template <class F>
void Walk(const Bytes& config, F&& visit) {
  size_t at = 0;
  while (at + 2 <= config.size()) {
    uint8_t length = config[at];
    if (length < 2 || at + length > config.size()) break;
    // Visitors can read the type byte at at + 1, as length is at least 2; for later fields they
    // must check length themselves.
    visit(at, length);
    at += length;
  }
}
}  // namespace

Bytes Setup::ToBytes() const {
  // Multi-byte fields go low byte first, as on the wire: a wLength of 0x0112 ends the packet with
  // 12 01.
  return {bmRequestType, bRequest, static_cast<uint8_t>(wValue), static_cast<uint8_t>(wValue >> 8),
          static_cast<uint8_t>(wIndex), static_cast<uint8_t>(wIndex >> 8), static_cast<uint8_t>(wLength),
          static_cast<uint8_t>(wLength >> 8)};
}

Device::Device() = default;
Device::~Device() = default;

void Device::SetLanguages(std::vector<uint16_t> langs) {
  languages_ = std::move(langs);
  // String 0 lists the language codes: 0x0409 alone gives 04 03 09 04. The length is a single
  // byte, so at most 126 codes fit.
  Bytes d{static_cast<uint8_t>(2 + 2 * languages_.size()), 3};
  for (uint16_t l : languages_) {
    d.push_back(static_cast<uint8_t>(l));
    d.push_back(static_cast<uint8_t>(l >> 8));
  }
  strings_[{0, 0}] = d;
}

void Device::SetString(uint8_t index, const std::u16string& text, uint16_t lang) {
  // Characters are stored as UTF-16, low byte first, so "AB" becomes 06 03 41 00 42 00. More than
  // 126 code units would overflow the length byte.
  Bytes d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
  for (char16_t c : text) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(static_cast<uint8_t>(c >> 8));
  }
  strings_[{index, lang}] = d;
  // A new language is added to string 0 as well, so the host can find the text by reading the
  // language list.
  if (std::find(languages_.begin(), languages_.end(), lang) == languages_.end()) {
    auto langs = languages_;
    langs.push_back(lang);
    SetLanguages(langs);
  }
}

// Stores the bytes unchecked and leaves the language list alone, so a malformed string descriptor
// is possible.
void Device::SetRawString(uint8_t index, uint16_t lang, Bytes raw) { strings_[{index, lang}] = std::move(raw); }

std::optional<Bytes> Device::StringDescriptor(uint8_t index, uint16_t lang) const {
  // Index 0 is the language list and has no language of its own, so the lang argument is ignored.
  if (index == 0) {
    auto it = strings_.find({0, 0});
    if (it == strings_.end()) return std::nullopt;
    return it->second;
  }
  auto it = strings_.find({index, lang});
  if (it == strings_.end()) return std::nullopt;
  return it->second;
}

// These three read fixed offsets in the device descriptor and give 0 when it is missing or too
// short.
uint16_t Device::idVendor() const { return Le16(device_descriptor_, 8); }
uint16_t Device::idProduct() const { return Le16(device_descriptor_, 10); }
uint16_t Device::bcdDevice() const { return Le16(device_descriptor_, 12); }

std::vector<Device::InterfaceInfo> Device::Interfaces(size_t configuration) const {
  std::vector<InterfaceInfo> out;
  if (configuration >= configurations_.size()) return out;
  const Bytes& c = configurations_[configuration];
  Walk(c, [&](size_t at, uint8_t length) {
    // Type 4 is an interface descriptor. Each alternate setting has its own, so an interface with
    // two settings appears twice.
    if (c[at + 1] == 4 && length >= 9) {
      out.push_back({c[at + 2], c[at + 3], c[at + 5], c[at + 6], c[at + 7], c[at + 4]});
    }
  });
  return out;
}

uint16_t Device::MaxPacketSize(uint8_t ep) const {
  // Endpoint 0 has no endpoint descriptor; its size is byte 7 of the device descriptor, or 8 if
  // that is absent.
  if ((ep & 0x7F) == 0) return device_descriptor_.size() > 7 ? device_descriptor_[7] : 8;
  for (const Bytes& c : configurations_) {
    uint16_t found = 0;
    Walk(c, [&](size_t at, uint8_t length) {
      // The low 11 bits are the packet size and the bits above count extra transactions: 0x1400
      // gives 0x400, 1024 bytes. The address includes the direction bit, so 0x82 and 0x02 are
      // different endpoints.
      if (!found && c[at + 1] == 5 && length >= 7 && c[at + 2] == ep) found = Le16(c, at + 4) & 0x7FF;
    });
    // All configurations are searched, not just the active one, and the first non-zero size wins.
    // A result of 0 means no such endpoint.
    if (found) return found;
  }
  return 0;
}

int Device::EndpointType(uint8_t ep) const {
  if ((ep & 0x7F) == 0) return 0;
  for (const Bytes& c : configurations_) {
    int found = -1;
    Walk(c, [&](size_t at, uint8_t length) {
      // The low two bits of the attributes give the type: 0 control, 1 isochronous, 2 bulk, 3
      // interrupt. -1 marks "not found", since 0 is a real type.
      if (found < 0 && c[at + 1] == 5 && length >= 7 && c[at + 2] == ep) found = c[at + 3] & 3;
    });
    if (found >= 0) return found;
  }
  return -1;
}

// The host is not owned. While it is null, packets are still queued and entries logged, but nobody
// is notified and the log gets no clock time.
void Device::Attach(DeviceHost* host) { host_ = host; }
void Device::Detach() { host_ = nullptr; }

uint8_t Device::alternate_setting(uint8_t interface) const {
  auto it = alternates_.find(interface);
  // Interfaces the host has not switched are absent from the map and count as setting 0.
  return it == alternates_.end() ? 0 : it->second;
}

bool Device::endpoint_halted(uint8_t ep) const {
  auto it = halted_.find(ep);
  return it != halted_.end() && it->second;
}

bool Device::HasConfigurationValue(uint8_t value) const {
  for (const Bytes& c : configurations_) {
    // Byte 5 is the configuration's own value, which need not match its position in the list.
    // GET_DESCRIPTOR selects by position, SET_CONFIGURATION by this value.
    if (c.size() >= 9 && c[5] == value) return true;
  }
  return false;
}

bool Device::HasAlternate(uint8_t interface, uint8_t alternate) const {
  for (const Bytes& c : configurations_) {
    // Only the active configuration counts, since the same interface number may have other
    // settings elsewhere.
    if (c.size() < 9 || c[5] != configuration_value_) continue;
    bool found = false;
    Walk(c, [&](size_t at, uint8_t length) {
      if (c[at + 1] == 4 && length >= 9 && c[at + 2] == interface && c[at + 3] == alternate) found = true;
    });
    return found;
  }
  return false;
}

ControlReply Device::Control(const Setup& setup, const Bytes& out) {
  if (setup.Type() == 0) return Standard(setup, out);
  // Type 3 is reserved in the USB request format; only class (1) and vendor (2) requests reach the
  // hook.
  if (setup.Type() == 3) return ControlReply::Stall();
  return OnClassOrVendor(setup, out);
}

ControlReply Device::Standard(const Setup& s, const Bytes& out) {
  switch (s.bRequest) {
    case kGetDescriptor: {
      if (!s.In() || s.Recipient() != 0) return ControlReply::Stall();
      // The high byte of wValue is the descriptor type and the low byte its index: 0x0302 asks for
      // string 2. The reply holds the whole descriptor; wLength is not applied here.
      uint8_t type = s.wValue >> 8, index = s.wValue & 0xFF;
      if (type == 1 && !device_descriptor_.empty()) return ControlReply::Ok(device_descriptor_);
      if (type == 2 && index < configurations_.size()) return ControlReply::Ok(configurations_[index]);
      if (type == 3) {
        auto d = StringDescriptor(index, s.wIndex);
        if (d) return ControlReply::Ok(*d);
      }
      return ControlReply::Stall();
    }
    case kGetConfiguration:
      return ControlReply::Ok({configuration_value_});
    case kSetConfiguration: {
      uint8_t value = s.wValue & 0xFF;
      // Value 0 is accepted without a match, because it returns the device to the unconfigured
      // state.
      if (value != 0 && !HasConfigurationValue(value)) return ControlReply::Stall();
      configuration_value_ = value;
      // Selecting a configuration, even the current one, starts afresh. The clearing comes before
      // OnConfigured so that packets the hook queues are kept.
      alternates_.clear();
      halted_.clear();
      in_queues_.clear();
      OnConfigured(value);
      return ControlReply::Ok();
    }
    case kGetInterface:
      if (configuration_value_ == 0) return ControlReply::Stall();
      return ControlReply::Ok({alternate_setting(static_cast<uint8_t>(s.wIndex))});
    case kSetInterface: {
      uint8_t interface = static_cast<uint8_t>(s.wIndex), alternate = static_cast<uint8_t>(s.wValue);
      if (configuration_value_ == 0 || !HasAlternate(interface, alternate)) return ControlReply::Stall();
      // Stored before the hook runs, so alternate_setting() already gives the new value there.
      alternates_[interface] = alternate;
      OnInterfaceSelected(interface, alternate);
      return ControlReply::Ok();
    }
    case kGetStatus: {
      uint16_t status = 0;
      // Bit 1 reports remote wake-up. Bit 0, self-powered, stays 0, and an interface has status 0.
      if (s.Recipient() == 0) status = remote_wake_enabled_ ? 2 : 0;
      if (s.Recipient() == 2) status = endpoint_halted(static_cast<uint8_t>(s.wIndex)) ? 1 : 0;
      return ControlReply::Ok({static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)});
    }
    case kClearFeature:
    case kSetFeature: {
      bool set = s.bRequest == kSetFeature;
      // Feature 1 on the device is remote wake-up, which SignalRemoteWake needs. Feature 0 on an
      // endpoint, tested below, is its halt.
      if (s.Recipient() == 0 && s.wValue == 1) {
        remote_wake_enabled_ = set;
        return ControlReply::Ok();
      }
      if (s.Recipient() == 2 && s.wValue == 0) {
        halted_[static_cast<uint8_t>(s.wIndex)] = set;
        return ControlReply::Ok();
      }
      // Interface features are acknowledged but have no effect.
      if (s.Recipient() == 1) return ControlReply::Ok();
      return ControlReply::Stall();
    }
    case kSetAddress:
      // The address is acknowledged but not stored, as nothing in the model depends on it.
      return ControlReply::Ok();
    default:
      (void)out;
      return ControlReply::Stall();
  }
}

ControlReply Device::OnClassOrVendor(const Setup&, const Bytes&) { return ControlReply::Stall(); }
// Without an override, OUT data are accepted and discarded.
OutAnswer Device::OnOut(uint8_t, const Bytes&) { return OutAnswer::Accept; }

std::optional<Bytes> Device::TakeInPacket(uint8_t ep, uint16_t mps) {
  auto& q = in_queues_[ep];
  // The hook runs only when the queue is empty, giving a model the chance to produce data on
  // demand, as the adapter does for its line status.
  if (q.empty()) OnInPoll(ep);
  // No value means there is nothing to send now, unlike an empty packet, which is a real
  // zero-length packet.
  if (q.empty()) return std::nullopt;
  Bytes p = std::move(q.front());
  q.pop_front();
  if (mps && p.size() > mps) {
    // A packet larger than the endpoint allows: the rest stays queued as the next packet.
    Bytes rest(p.begin() + mps, p.end());
    // The rest goes back to the front to keep the byte order. With mps 64, a 150-byte packet
    // leaves as 64, 64 and 22. An mps of 0 means no limit.
    p.resize(mps);
    q.push_front(std::move(rest));
  }
  return p;
}

OutAnswer Device::Out(uint8_t ep, const Bytes& data) { return OnOut(ep, data); }

void Device::BusReset() {
  configuration_value_ = 0;
  alternates_.clear();
  halted_.clear();
  in_queues_.clear();
  remote_wake_enabled_ = false;
  suspended_ = false;
  // The hook runs after the shared state is cleared, so anything it queues survives the reset.
  OnBusReset();
}

void Device::Suspend() {
  // The flag changes before the hook, both here and in Resume, so a model's OnSuspend can already
  // signal remote wake-up.
  suspended_ = true;
  OnSuspend();
}

void Device::Resume() {
  suspended_ = false;
  OnResume();
}

void Device::SendIn(uint8_t ep, const Bytes& data, bool terminate) {
  uint16_t mps = MaxPacketSize(ep);
  // An endpoint without a descriptor gets 64, which also keeps the loop below advancing and the
  // modulo valid.
  if (mps == 0) mps = 64;
  auto& q = in_queues_[ep];
  size_t at = 0;
  while (at < data.size()) {
    size_t n = std::min<size_t>(mps, data.size() - at);
    q.emplace_back(data.begin() + at, data.begin() + at + n);
    at += n;
  }
  // A transfer that ends on a full packet needs an empty one to mark its end: at mps 64, 128 bytes
  // give 64, 64, 0, while 100 bytes give 64, 36. Empty data give one empty packet.
  if (terminate && (data.empty() || data.size() % mps == 0)) q.emplace_back();
  if (host_) host_->InReady(ep);
}

void Device::SendInPacket(uint8_t ep, Bytes packet) {
  // Queued as a single packet whatever its size; TakeInPacket splits it if it exceeds the
  // endpoint's limit.
  in_queues_[ep].push_back(std::move(packet));
  if (host_) host_->InReady(ep);
}

size_t Device::QueuedInBytes(uint8_t ep) const {
  auto it = in_queues_.find(ep);
  size_t n = 0;
  if (it != in_queues_.end()) {
    // Zero-length packets add nothing, so a result of 0 does not prove the queue is empty.
    for (const Bytes& p : it->second) n += p.size();
  }
  return n;
}

bool Device::SignalRemoteWake() {
  // A wake-up needs a host, the host's permission through the remote wake-up feature, and a
  // suspended bus. False means no signal was sent.
  if (!host_ || !remote_wake_enabled_ || !suspended_) return false;
  host_->RemoteWake();
  return true;
}

void Device::Unplug() {
  if (host_) host_->Disconnect();
}

int Device::InjectFault(FaultMatch match, Fault fault) {
  rules_.push_back({next_rule_, match, fault});
  // Ids only count up and are not reused after removal, so an old id cannot remove a newer rule.
  return next_rule_++;
}

void Device::RemoveFault(int id) {
  rules_.erase(std::remove_if(rules_.begin(), rules_.end(), [id](const Rule& r) { return r.id == id; }),
               rules_.end());
}

void Device::ClearFaults() { rules_.clear(); }

std::optional<Fault> Device::TakeFault(FaultMatch::On on, uint8_t ep, const Setup* setup, bool synchronous) {
  for (Rule& r : rules_) {
    const FaultMatch& m = r.match;
    // Synchronous faults are asked for separately. Skipping the other kind here keeps the wrong
    // query from using up a rule's counters.
    if ((r.fault.kind == Fault::Kind::Synchronous) != synchronous) continue;
    if (m.on != FaultMatch::On::Any && m.on != on) continue;
    if (m.endpoint >= 0 && m.endpoint != ep) continue;
    // A rule that names a request field cannot match a transfer without a setup packet. Negative
    // fields match anything.
    if (m.bmRequestType >= 0 && (!setup || setup->bmRequestType != m.bmRequestType)) continue;
    if (m.bRequest >= 0 && (!setup || setup->bRequest != m.bRequest)) continue;
    if (m.count >= 0 && r.applied >= m.count) continue;
    // This test comes last so that only full matches are counted. With skip 1 and count 2, the
    // first match passes, the second and third fail, and later ones pass again.
    if (r.seen++ < m.skip) continue;
    r.applied++;
    // The first rule that applies wins, in the order of injection. Later rules do not count this
    // transfer.
    return r.fault;
  }
  return std::nullopt;
}

void Device::Log(LogEntry entry) {
  if (host_) entry.time = host_->Now();
  // The length must be taken before the data are dropped below, or the entry would lose its size.
  if (entry.length == 0) entry.length = static_cast<uint32_t>(entry.data.size());
  if (!log_data_ && entry.kind != LogEntry::Kind::Control) entry.data = Bytes();
  log_.push_back(std::move(entry));
}

void Device::LogTransfer(LogEntry::Kind kind, uint8_t ep, const Setup& setup, const uint8_t* data,
                         size_t length, int32_t status) {
  // The length is stored explicitly, so a bulk entry shows its size even when its bytes are not
  // kept.
  LogEntry entry{kind, 0, ep, setup, {}, status, static_cast<uint32_t>(length)};
  // Control data is a request's few protocol bytes, always worth keeping; stream data only on ask.
  if ((log_data_ || kind == LogEntry::Kind::Control) && length != 0) entry.data.assign(data, data + length);
  Log(std::move(entry));
}

std::vector<LogEntry> Device::Requests(int bmRequestType, int bRequest) const {
  std::vector<LogEntry> out;
  for (const LogEntry& e : log_) {
    if (e.kind != LogEntry::Kind::Control) continue;
    // A negative argument matches any value. Matches are returned as copies, in the order they
    // were logged.
    if (bmRequestType >= 0 && e.setup.bmRequestType != bmRequestType) continue;
    if (bRequest >= 0 && e.setup.bRequest != bRequest) continue;
    out.push_back(e);
  }
  return out;
}

namespace desc {
Bytes Device(uint16_t bcdUSB, uint8_t cls, uint8_t subclass, uint8_t protocol, uint8_t mps0, uint16_t vid,
             uint16_t pid, uint16_t bcdDevice, uint8_t iManufacturer, uint8_t iProduct, uint8_t iSerial,
             uint8_t configurations) {
  // The first byte is the descriptor's length, 18, and the second its type. A bcdUSB of 0x0110 is
  // stored as 10 01.
  return {18, 1, static_cast<uint8_t>(bcdUSB), static_cast<uint8_t>(bcdUSB >> 8), cls, subclass, protocol, mps0,
          static_cast<uint8_t>(vid), static_cast<uint8_t>(vid >> 8), static_cast<uint8_t>(pid),
          static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(bcdDevice), static_cast<uint8_t>(bcdDevice >> 8),
          iManufacturer, iProduct, iSerial, configurations};
}
Bytes Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls, uint8_t subclass,
                uint8_t protocol, uint8_t iInterface) {
  return {9, 4, number, alternate, endpoints, cls, subclass, protocol, iInterface};
}
Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t mps, uint8_t interval) {
  // The low two bits of the attributes are the transfer type that EndpointType reads back, and bit
  // 7 of the address marks an IN endpoint.
  return {7, 5, address, attributes, static_cast<uint8_t>(mps), static_cast<uint8_t>(mps >> 8), interval};
}
Bytes Configuration(uint8_t value, uint8_t attributes, uint8_t max_power, uint8_t interfaces, const Bytes& body) {
  // The total covers this 9-byte header and the whole body. One interface with three endpoints
  // gives 9 + 9 + 3 * 7 = 39, stored as 27 00. max_power counts units of 2 mA, so 50 means 100 mA.
  size_t total = 9 + body.size();
  Bytes c{9, 2, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), interfaces, value, 0, attributes,
          max_power};
  c.insert(c.end(), body.begin(), body.end());
  return c;
}
void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }
}  // namespace desc

namespace {
bool ParseHexBytes(const std::string& line, Bytes& out, std::string* error) {
  // Holds the first digit of a pair, or -1 between bytes. "8" then "0" gives 8 << 4 | 0 = 0x80.
  int nibble = -1;
  for (char ch : line) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) {
      int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (std::tolower(ch) - 'a' + 10);
      if (nibble < 0) {
        nibble = v;
      } else {
        out.push_back(static_cast<uint8_t>(nibble << 4 | v));
        nibble = -1;
      }
    } else if (ch == ' ' || ch == '\t' || ch == ',' || ch == '\r') {
      // A separator may not split a byte: "12 01" and "1201" give the same two bytes, but "1 2" is
      // an error. Accepting '\r' allows files with CRLF line ends.
      if (nibble >= 0) {
        if (error) *error = "odd hex digit in: " + line;
        return false;
      }
    } else {
      if (error) *error = std::string("unexpected character '") + ch + "' in: " + line;
      return false;
    }
  }
  // Each byte must be complete within its line; a lone digit does not carry over to the next.
  if (nibble >= 0) {
    if (error) *error = "odd hex digit in: " + line;
    return false;
  }
  return true;
}
}  // namespace

std::unique_ptr<Device> LoadHexDevice(const std::string& text, std::string* error) {
  auto device = std::make_unique<Device>();
  std::istringstream in(text);
  std::string line;
  enum class Section { Stream, Device, Configuration, String } section = Section::Stream;
  Bytes current, stream;
  uint8_t string_index = 0;
  uint16_t string_lang = 0x0409;
  bool any_section = false;
  // Hands the collected bytes to the device according to the section that is ending, so it must
  // run before section changes.
  auto flush = [&]() {
    switch (section) {
      case Section::Device: device->SetDeviceDescriptor(current); break;
      case Section::Configuration: device->AddConfiguration(current); break;
      case Section::String: device->SetRawString(string_index, string_lang, current); break;
      case Section::Stream: break;
    }
    current.clear();
  };
  while (std::getline(in, line)) {
    // Removes the comment first, so a line with nothing else counts as blank.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    std::string lower = first;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // None of these words is valid hex, so a heading cannot be mistaken for data.
    if (lower == "device" || lower == "configuration" || lower == "string") {
      flush();
      any_section = true;
      if (lower == "device") section = Section::Device;
      if (lower == "configuration") section = Section::Configuration;
      if (lower == "string") {
        section = Section::String;
        unsigned index = 0, lang = 0x0409;
        if (!(words >> index)) {
          if (error) *error = "string section needs an index";
          return nullptr;
        }
        std::string lang_text;
        if (words >> lang_text) lang = static_cast<unsigned>(std::stoul(lang_text, nullptr, 16));
        string_index = static_cast<uint8_t>(index);
        // Index 0 is stored under language 0, the key StringDescriptor looks up for the language
        // list.
        string_lang = static_cast<uint16_t>(index == 0 ? 0 : lang);
      }
      continue;
    }
    // Bytes before the first heading go to stream, which is used only if the text has no headings
    // at all.
    if (!ParseHexBytes(line, section == Section::Stream ? stream : current, error)) return nullptr;
  }
  // The last section has no heading after it to trigger its flush.
  flush();
  if (!any_section) {
    // One stream: the device descriptor by its bLength, then configurations by wTotalLength.
    if (stream.size() < 2 || stream[0] < 2 || stream[0] > stream.size()) {
      if (error) *error = "no device descriptor";
      return nullptr;
    }
    device->SetDeviceDescriptor(Bytes(stream.begin(), stream.begin() + stream[0]));
    size_t at = stream[0];
    while (at + 4 <= stream.size()) {
      size_t total = stream[at + 2] | (stream[at + 3] << 8);
      // A total below 4 could stall the loop, so the rest of the stream is taken as one
      // configuration.
      if (total < 4) total = stream.size() - at;
      // A total longer than the data is cut to what is present, so a truncated configuration still
      // loads with its stated length unchanged.
      total = std::min(total, stream.size() - at);
      device->AddConfiguration(Bytes(stream.begin() + at, stream.begin() + at + total));
      at += total;
    }
  }
  // Catches a text that has sections but no device bytes, which the stream check above does not
  // cover.
  if (device->device_descriptor().empty()) {
    if (error) *error = "no device descriptor";
    return nullptr;
  }
  // Adds a language list only if the text gave none, so a string 0 from the text is kept as
  // written.
  if (device->StringDescriptor(0, 0) == std::nullopt) device->SetLanguages({0x0409});
  return device;
}

std::unique_ptr<Device> LoadHexDeviceFile(const std::string& path, std::string* error) {
  std::ifstream f(path);
  if (!f) {
    if (error) *error = "cannot open " + path;
    return nullptr;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  // The whole file is read first, so parse errors are reported by LoadHexDevice just as for text
  // in memory.
  return LoadHexDevice(ss.str(), error);
}

}  // namespace sim::usb
