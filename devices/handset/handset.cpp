// The handset model: descriptors built once from the options, and its firmware.
#include "devices/handset/handset.h"

#include <algorithm>
#include <cctype>

namespace sim::usb {

const char16_t kHandsetManufacturer[] = u"ZE88 Mobile";
const char16_t kHandsetProduct[] = u"ZE88 Handset";
const char16_t kHandsetSerial[] = u"ZE880000000001";

const uint8_t kPaddingModelGuid[16] = {0x98, 0xB0, 0x6A, 0x49, 0xB0, 0x9E, 0x48, 0x96,
                                       0x94, 0x46, 0xD9, 0x9A, 0x28, 0xCA, 0x4E, 0x5D};
const uint8_t kDiagMdlmGuid[16] = {0x9C, 0x63, 0x31, 0x98, 0xF8, 0x60, 0x46, 0xD7,
                                   0x97, 0x1E, 0xD7, 0x30, 0xEB, 0xDB, 0x02, 0xC3};
const uint8_t kHspMdlmGuid[16] = {0xC2, 0x29, 0x9F, 0xCC, 0xD4, 0x89, 0x40, 0x66,
                                  0x89, 0x2B, 0x10, 0xC3, 0x41, 0xDD, 0x98, 0xA9};

namespace {
using namespace handset;

constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kMcpcDescriptorType = 0x44;
// The string literal's terminating zero is part of this array, and the AT responder relies on it
// when it reads the array as a C string.
constexpr uint8_t kModelRevision[] = "ZE88 FW 1.00";

// CDC class requests.
constexpr uint8_t kSetCommFeature = 0x02, kGetCommFeature = 0x03, kClearCommFeature = 0x04,
                  kSetLineCoding = 0x20, kGetLineCoding = 0x21, kSetControlLineState = 0x22, kSendBreak = 0x23;
// Vendor requests: MCPC (interface), padding negotiation and the start query (device).
constexpr uint8_t kMcpcModeSelect = 0x60, kMcpcLinkActivate = 0x62, kMcpcLinkRelease = 0x63;
constexpr uint8_t kPaddingQuery = 0xFE, kPaddingEnd = 0xFF, kTrailerConfirm = 0x81, kStartQuery = 0x11;
constexpr uint8_t kSerialState = 0x20, kMcpcAnswer = 0x31;

// The length byte 21 is the 5 bytes written here plus the 16 GUID bytes, which are copied in table
// order without swapping.
Bytes Mdlm(const uint8_t guid[16]) {
  Bytes d{21, kCsInterface, 0x12, 0x00, 0x01};
  d.insert(d.end(), guid, guid + 16);
  return d;
}

Bytes Header() { return {5, kCsInterface, 0x00, 0x10, 0x01}; }
Bytes Union(uint8_t control, uint8_t subordinate) { return {5, kCsInterface, 0x06, control, subordinate}; }

// The length byte covers the 4 fixed bytes and one byte per mode: modes {0x01, 0x02} give 06 44
// subtype 01 01 02. More than 251 modes would overflow it.
Bytes Modes(uint8_t subtype, const std::vector<uint8_t>& modes) {
  Bytes d{static_cast<uint8_t>(4 + modes.size()), kMcpcDescriptorType, subtype, 0x01};
  d.insert(d.end(), modes.begin(), modes.end());
  return d;
}

// A data interface: alternate 0 without endpoints, alternate 1 with a bulk pair.
Bytes DataInterface(uint8_t number, uint8_t in, uint8_t out, uint16_t mps) {
  Bytes b = desc::Interface(number, 0, 0, 0x0A, 0x00, 0x00);
  // The 2 is the endpoint count of this alternate and has to match the two endpoint descriptors
  // appended after it.
  desc::Append(b, desc::Interface(number, 1, 2, 0x0A, 0x00, 0x00));
  desc::Append(b, desc::Endpoint(in, 0x02, mps, 0));
  desc::Append(b, desc::Endpoint(out, 0x02, mps, 0));
  return b;
}

std::string Upper(std::string s) {
  // The cast to unsigned char matters because toupper is undefined for negative values, which a
  // plain char can hold for bytes from 0x80 up.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Keeps the low byte of each UTF-16 unit up to the terminating zero, which is exact for the ASCII
// strings of this handset.
std::string Narrow(const char16_t* s) {
  std::string out;
  for (; *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}
}  // namespace

Handset::Handset(HandsetOptions options) : options_(options) {
  if (!options_.padding_answer_set) options_.padding_answer = kPaddingAnswer;
  // A default AtChannel answers on endpoint 0, so each responder gets its IN endpoint here before
  // any data can arrive; OnBusReset repeats this.
  at_[kModemOut].in = kModemIn;
  at_[kMcpcOut].in = kMcpcIn;
  BuildDescriptors();
}

// Builds the configuration body as one byte run. Position carries meaning in it: functional and
// endpoint descriptors belong to the interface descriptor before them, so the order of the appends
// must stay.
void Handset::BuildDescriptors() {
  bool high = options_.speed == Speed::High;
  uint16_t bulk = high ? 512 : 64;
  uint8_t interval = high ? 8 : 16;  // 16 ms either way (2^(8-1) microframes at high speed)

  // The 1, 2, 3 are the string indexes for manufacturer, product and serial, and must match the
  // SetString calls on both paths below.
  SetDeviceDescriptor(desc::Device(0x0200, 0x00, 0x00, 0x00, 64, kHandsetVendorId, kHandsetProductId,
                                   kHandsetRevision, 1, 2, 3, 1));
  Bytes body;
  // Modem control.
  desc::Append(body, desc::Interface(kModemComm, 0, 1, 0x02, 0x02, 0x01));
  desc::Append(body, Header());
  desc::Append(body, {5, kCsInterface, 0x01, 0x03, kModemData});
  desc::Append(body, {4, kCsInterface, 0x02, options_.acm_capabilities});
  desc::Append(body, Union(kModemComm, kModemData));
  if (options_.padding_model) {
    desc::Append(body, Mdlm(kPaddingModelGuid));
    desc::Append(body, {6, kCsInterface, 0x13, 0x00, options_.padding_control_caps, options_.padding_data_caps});
  }
  desc::Append(body, desc::Endpoint(kModemNotify, 0x03, 16, interval));
  desc::Append(body, DataInterface(kModemData, kModemIn, kModemOut, bulk));
  // The modem-only configuration ends here with 2 interfaces. This path returns early, so it has
  // to set the languages and strings itself.
  if (options_.modem_only) {
    AddConfiguration(desc::Configuration(1, options_.config_attributes, 250, 2, body));
    SetLanguages({0x0409});
    SetString(1, kHandsetManufacturer);
    SetString(2, kHandsetProduct);
    SetString(3, kHandsetSerial);
    return;
  }
  // MCPC.
  desc::Append(body, desc::Interface(kMcpcComm, 0, 1, 0x02, 0x88, 0x00));
  desc::Append(body, Header());
  desc::Append(body, Modes(0x11, kLink0Modes));
  desc::Append(body, Modes(0x12, kLink1Modes));
  desc::Append(body, Union(kMcpcComm, kMcpcData));
  desc::Append(body, desc::Endpoint(kMcpcNotify, 0x03, 16, interval));
  desc::Append(body, DataInterface(kMcpcData, kMcpcIn, kMcpcOut, bulk));
  // Diagnostic channel: data on its own second alternate setting.
  desc::Append(body, desc::Interface(kDiag, 0, 0, 0x02, 0x0A, 0x00));
  desc::Append(body, Header());
  desc::Append(body, Mdlm(kDiagMdlmGuid));
  desc::Append(body, desc::Interface(kDiag, 1, 2, 0x02, 0x0A, 0x00));
  desc::Append(body, desc::Endpoint(kDiagIn, 0x02, bulk, 0));
  desc::Append(body, desc::Endpoint(kDiagOut, 0x02, bulk, 0));
  // High-speed channel: data on the interface its Union names.
  desc::Append(body, desc::Interface(kHspComm, 0, 0, 0x02, 0x0A, 0x00));
  desc::Append(body, Header());
  desc::Append(body, Mdlm(kHspMdlmGuid));
  desc::Append(body, Union(kHspComm, kHspData));
  desc::Append(body, DataInterface(kHspData, kHspIn, kHspOut, bulk));

  // 7 counts interface numbers 0 to 6; alternate settings do not add to it.
  AddConfiguration(desc::Configuration(1, options_.config_attributes, 250, 7, body));
  SetLanguages({0x0409});
  SetString(1, kHandsetManufacturer);
  SetString(2, kHandsetProduct);
  SetString(3, kHandsetSerial);
}

// Setting the same bits again sends nothing. The new state is stored even when Notify drops the
// message for lack of a configuration, so repeating the call after configuration does not announce
// it.
void Handset::SetSerialState(uint16_t bits) {
  if (bits == serial_state_) return;
  serial_state_ = bits;
  Notify(kModemNotify, 0xA1, kSerialState, 0, kModemComm,
         {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8)});
}

// Lays out the 8-byte USB notification header, with value, index and length low byte first, then
// the data. Serial state 0x0002 becomes A1 20 00 00 00 00 02 00 02 00. While the device is
// unconfigured the notification is dropped, not queued.
void Handset::Notify(uint8_t ep, uint8_t request_type, uint8_t code, uint16_t value, uint16_t index,
                     const Bytes& data) {
  if (configuration_value() == 0) return;
  Bytes n{request_type,
          code,
          static_cast<uint8_t>(value),
          static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(index),
          static_cast<uint8_t>(index >> 8),
          static_cast<uint8_t>(data.size()),
          static_cast<uint8_t>(data.size() >> 8)};
  n.insert(n.end(), data.begin(), data.end());
  uint16_t mps = MaxPacketSize(ep);
  // Rounds up to whole packets: 10 bytes with a 16-byte packet size grow to 16. The length field
  // was written before and still gives the unpadded data size. The test for 0 keeps the modulo
  // from dividing by zero.
  if (options_.pad_notifications && mps != 0 && n.size() % mps != 0) n.resize(n.size() + mps - n.size() % mps, 0);
  SendIn(ep, n);
}

void Handset::SendData(uint8_t ep, const Bytes& data) {
  Bytes d = data;
  uint16_t mps = MaxPacketSize(ep);
  // The padding model marks transfers that would end one or two bytes into a packet with a
  // 4-byte trailer, which the host strips.
  if (ep == kModemIn && padding_active_ && mps && (d.size() % mps == 1 || d.size() % mps == 2)) {
    d.insert(d.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  }
  SendIn(ep, d);
}

void Handset::HoldOut(uint8_t ep, bool hold) {
  // The flag changes before OutReady is called, so data offered again from within that call is no
  // longer refused by OnOut.
  hold_[ep] = hold;
  if (!hold && host()) host()->OutReady(ep);
}

// Sorts requests by type (1 class, 2 vendor) and recipient (0 device, 1 interface). Each branch
// answers or stalls what it matches; the rest reaches the two lines at the end, which accept
// host-to-device requests to the device and stall everything else.
ControlReply Handset::OnClassOrVendor(const Setup& s, const Bytes& out) {
  if (s.Type() == 1 && s.Recipient() == 1) {
    // The low byte of wIndex is the interface number. Class requests to other interfaces get the
    // same replies, but the set requests then leave the modem's state alone.
    bool modem = (s.wIndex & 0xFF) == kModemComm;
    switch (s.bRequest) {
      case kSetLineCoding:
        // A line coding is 7 bytes: a 4-byte rate, low byte first, then stop bits, parity and data
        // bits. Shorter data stalls and leaves the old coding; extra bytes are ignored.
        if (out.size() < 7) return ControlReply::Stall();
        if (modem) line_coding_ = Bytes(out.begin(), out.begin() + 7);
        return ControlReply::Ok();
      case kGetLineCoding:
        return ControlReply::Ok(line_coding_);
      case kSetControlLineState:
        if (modem) {
          // Bit 0 is DTR and bit 1 RTS. This must be stored before the serial state is worked out,
          // because dtr() reads it.
          control_line_state_ = s.wValue & 3;
          // The handset is ready (DSR) while the host holds DTR.
          SetSerialState(static_cast<uint16_t>((serial_state_ & ~2u) | (dtr() ? 2u : 0u)));
        }
        return ControlReply::Ok();
      case kSendBreak:
        // Any non-zero duration turns the break on; it stays on until a request with 0 or a bus
        // reset.
        if (modem) break_on_ = s.wValue != 0;
        return ControlReply::Ok();
      case kSetCommFeature:
        if (out.size() < 2) return ControlReply::Stall();
        if (modem) abstract_state_ = static_cast<uint16_t>(out[0] | (out[1] << 8));
        return ControlReply::Ok();
      case kGetCommFeature:
        return ControlReply::Ok({static_cast<uint8_t>(abstract_state_), static_cast<uint8_t>(abstract_state_ >> 8)});
      case kClearCommFeature:
        if (modem) abstract_state_ = 0;
        return ControlReply::Ok();
      default:
        return ControlReply::Stall();
    }
  }
  if (s.Type() == 2 && s.Recipient() == 1 && (s.wIndex & 0xFF) == kMcpcComm) {
    switch (s.bRequest) {
      case kMcpcModeSelect:
        // The mode is the low byte of wValue, while the answer carries the full 16 bits.
        mode_ = static_cast<uint8_t>(s.wValue);
        McpcAnswer(s.bRequest, s.wValue);
        return ControlReply::Ok();
      case kMcpcLinkActivate:
        link_active_ = true;
        link_ = s.wValue;
        // The mode is the second data byte; with fewer than 2 bytes the link still becomes active
        // and the earlier mode stays.
        if (out.size() >= 2) mode_ = out[1];
        McpcAnswer(s.bRequest, s.wValue);
        return ControlReply::Ok();
      case kMcpcLinkRelease:
        // Only the active flag drops; link_ and mode_ keep their last values.
        link_active_ = false;
        McpcAnswer(s.bRequest, s.wValue);
        return ControlReply::Ok();
      default:
        return ControlReply::Stall();
    }
  }
  if (s.Type() == 2 && s.Recipient() == 0 && s.In()) {
    if (s.bRequest == kStartQuery) {
      Bytes answer(options_.cr6293_length, 0);
      // The count is compared before it is raised. With cr6293_ready_after at 2, the first two
      // queries answer 0 in the third byte and the third query gives the ready value. An answer
      // shorter than 3 bytes has no room for it, but its query still counts.
      if (answer.size() >= 3 && cr6293_queries_ >= options_.cr6293_ready_after) answer[2] = options_.cr6293_ready_value;
      cr6293_queries_++;
      return ControlReply::Ok(answer);
    }
    if (options_.padding_model) {
      if (s.bRequest == kPaddingQuery) {
        // The query itself switches padding on, whatever answer is configured. From here SendData
        // adds trailers and OnOut decodes groups, until the end request, deconfiguration or a bus
        // reset.
        padding_active_ = true;
        return ControlReply::Ok(Bytes(options_.padding_answer.begin(), options_.padding_answer.end()));
      }
      if (s.bRequest == kPaddingEnd) {
        padding_active_ = false;
        return ControlReply::Ok(Bytes(4, 0));
      }
      if (s.bRequest == kTrailerConfirm) return ControlReply::Ok({options_.trailer_answer});
    }
    return ControlReply::Stall();
  }
  // Host-to-device class and vendor requests to the device (start commands) are accepted.
  if (!s.In() && s.Recipient() == 0) return ControlReply::Ok();
  return ControlReply::Stall();
}

void Handset::McpcAnswer(uint8_t request, uint16_t value) {
  if (!host()) return;
  for (int i = 0; i < options_.mcpc_answers; ++i) {
    // Answers are spaced one delay apart: with 5 ms and two answers they are due 5 and 10 ms after
    // the request. Request and value are captured by copy because the lambda runs after this call
    // has returned. Notify checks the configuration at that later time.
    host()->After(options_.mcpc_answer_delay * (i + 1), [this, request, value] {
      Notify(kMcpcNotify, 0xC1, kMcpcAnswer, value, kMcpcComm, {request});
    });
  }
}

OutAnswer Handset::OnOut(uint8_t ep, const Bytes& data) {
  // Refusing before anything is recorded keeps held data from being stored twice when the host
  // sends it again.
  if (hold_[ep]) return OutAnswer::Nak;
  // In loop-back mode the echo is the record of what came.
  if (!(loopback_ && ep == kModemOut)) {
    // This record holds the bytes as they came, padding included; modem_received_ gets the decoded
    // ones.
    Bytes& got = received_[ep];
    got.insert(got.end(), data.begin(), data.end());
  }
  switch (ep) {
    case kModemOut: {
      Bytes plain;
      plain.reserve(data.size());
      if (padding_active_) {
        // Groups of FF FF d0 d1 (a final FF FF d0 for an odd byte).
        size_t at = 0;
        while (at < data.size()) {
          // FF FF 41 42 FF FF 43 decodes to 41 42 43. The bound asks for at least one data byte
          // after the marker; anything that is not such a group passes through byte by byte.
          if (at + 2 < data.size() && data[at] == 0xFF && data[at + 1] == 0xFF) {
            plain.push_back(data[at + 2]);
            if (at + 3 < data.size()) plain.push_back(data[at + 3]);
            // After a final three-byte group this steps one past the end, which the loop condition
            // allows for.
            at += 4;
          } else {
            plain.push_back(data[at++]);
          }
        }
      } else {
        plain = data;
      }
      if (loopback_) {
        // Without the test, an empty transfer from the host would be answered with an empty one.
        if (!plain.empty()) SendData(kModemIn, plain);
        break;
      }
      // Decoded bytes are kept in data mode too; that mode only skips the responder.
      modem_received_.insert(modem_received_.end(), plain.begin(), plain.end());
      if (!data_mode_) AtInput(at_[ep], plain);
      break;
    }
    case kMcpcOut:
      // MCPC data goes to the responder undecoded, as padding applies to the modem pipe alone.
      if (!data_mode_) AtInput(at_[ep], data);
      break;
    case kDiagOut:
      SendData(kDiagIn, data);
      break;
    case kHspOut:
      SendData(kHspIn, data);
      break;
    default:
      break;
  }
  return OutAnswer::Accept;
}

void Handset::AtInput(AtChannel& channel, const Bytes& data) {
  // The whole chunk is echoed before it is parsed, so the echo comes ahead of the answers, and a
  // chunk holding ATE0 is itself still echoed.
  if (channel.echo && !data.empty()) SendData(channel.in, data);
  for (uint8_t c : data) {
    if (c == '\r') {
      // A command may arrive over several transfers, as the line lives in the channel until a
      // carriage return. It is copied and cleared first, so the next command starts from an empty
      // buffer.
      std::string line = channel.line;
      channel.line.clear();
      AtCommand(channel, line);
    } else if (c == '\n') {
      continue;
    } else if (c == 8 && !channel.line.empty()) {
      channel.line.pop_back();
    } else if (channel.line.size() < 256) {
      // While the line holds 256 characters further ones are dropped, which bounds the memory an
      // unterminated line can take.
      channel.line.push_back(static_cast<char>(c));
    }
  }
}

void Handset::AtCommand(AtChannel& channel, const std::string& raw) {
  std::string line = Upper(raw);
  // For a line of blanks only, find_first_not_of returns npos and erase removes everything, so the
  // line counts as empty and gets no answer at all.
  line.erase(0, line.find_first_not_of(' '));
  if (line.empty()) return;
  std::string ok = "\r\nOK\r\n", error = "\r\nERROR\r\n";
  auto info = [&](const std::string& text) { return "\r\n" + text + "\r\n" + ok; };
  std::string answer;
  if (line.rfind("AT", 0) != 0) {
    answer = error;
  } else {
    // The rest is compared as one whole command, already in upper case: "at+cgmi" is matched as
    // "+CGMI".
    std::string cmd = line.substr(2);
    if (cmd.empty()) {
      answer = ok;
    } else if (cmd == "I" || cmd == "I0") {
      answer = info(Narrow(kHandsetProduct));
    } else if (cmd == "Z" || cmd == "Z0" || cmd == "&F") {
      channel.echo = true;
      answer = ok;
    } else if (cmd == "E0" || cmd == "E") {
      channel.echo = false;
      answer = ok;
    } else if (cmd == "E1") {
      channel.echo = true;
      answer = ok;
    } else if (cmd == "+CGMI" || cmd == "+GMI") {
      answer = info(Narrow(kHandsetManufacturer));
    } else if (cmd == "+CGMM" || cmd == "+GMM") {
      answer = info(Narrow(kHandsetProduct));
    } else if (cmd == "+CGMR" || cmd == "+GMR") {
      answer = info(reinterpret_cast<const char*>(kModelRevision));
    } else if (cmd == "+CGSN" || cmd == "+GSN") {
      answer = info(Narrow(kHandsetSerial));
    } else if (cmd[0] == '&' || cmd[0] == 'S' || cmd[0] == 'V' || cmd[0] == 'Q' || cmd[0] == 'X') {
      // These settings are acknowledged without effect. "&F" has to be matched earlier, or the
      // test for '&' would take it and echo would not be restored.
      answer = ok;
    } else {
      answer = error;
    }
  }
  Reply(channel.in, answer);
}

void Handset::Reply(uint8_t in, const std::string& text) {
  Bytes bytes(text.begin(), text.end());
  if (!host()) {
    SendData(in, bytes);
    return;
  }
  // The bytes and endpoint are captured by value because the caller's text is gone by the time the
  // delay ends.
  host()->After(options_.at_answer_delay, [this, in, bytes] { SendData(in, bytes); });
}

void Handset::Ring(int count, Ticks period) {
  if (!host()) return;
  host()->StartThread("handset-ring", [this, count, period] {
    // host() is tested again after each sleep, since the device may have lost its host meanwhile.
    // A count of 0 or less rings not at all.
    for (int i = 0; i < count && host(); ++i) {
      SetSerialState(static_cast<uint16_t>(serial_state_ | 0x08));
      SendData(kModemIn, Bytes{'\r', '\n', 'R', 'I', 'N', 'G', '\r', '\n'});
      rings_++;
      host()->Sleep(period / 2);
      if (!host()) break;
      // The ring bit must drop between rings: SetSerialState ignores an unchanged value, so
      // otherwise only the first ring would be notified. The other bits are kept.
      SetSerialState(static_cast<uint16_t>(serial_state_ & ~0x08u));
      // Subtracting the first half keeps the full period even when the division rounds down.
      host()->Sleep(period - period / 2);
    }
  });
}

void Handset::OnConfigured(uint8_t value) {
  // Only a return to the unconfigured state ends the link and padding mode; choosing a
  // configuration changes nothing here.
  if (value == 0) {
    link_active_ = false;
    padding_active_ = false;
  }
}

void Handset::OnBusReset() {
  control_line_state_ = 0;
  // Cleared directly, without SetSerialState, so the reset sends no notification.
  serial_state_ = 0;
  break_on_ = false;
  padding_active_ = false;
  link_active_ = false;
  // Drops half-typed lines and turns echo back on, but also loses the IN endpoints, hence the two
  // lines below. Line coding, comm feature, recorded data, holds and counters outlast the reset.
  at_.clear();
  at_[kModemOut].in = kModemIn;
  at_[kMcpcOut].in = kMcpcIn;
}

}  // namespace sim::usb
