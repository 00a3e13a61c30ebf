// The default device: the composite USB handset the driver set is for. One configuration with
//   interface 0  CDC communications, ACM (modem control): Header, Call Management, ACM and Union
//                functional descriptors, interrupt IN 0x81; optionally the MDLM descriptors of
//                the byte-padding model
//   interface 1  CDC data of the modem: alternate 0 without endpoints, alternate 1 bulk 0x82/0x02
//   interface 2  MCPC (subclass 0x88): Header, LINK-0 and LINK-1 mode descriptors, Union,
//                interrupt IN 0x83
//   interface 3  CDC data of the MCPC function: alternate 1 bulk 0x84/0x04
//   interface 4  MDLM channel of the diagnostic build (no Union): alternate 1 bulk 0x85/0x05
//   interface 5  MDLM channel of the high-speed build, Union naming interface 6
//   interface 6  CDC data of that channel: alternate 1 bulk 0x86/0x06
// Its firmware answers the CDC class requests, reports serial state on the interrupt pipe,
// runs an AT-command responder on the modem and MCPC data pipes, echoes on the MDLM channels, answers
// the MCPC vendor requests with vendor notification 0x31, and answers the device start query.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/usb_device.h"

namespace sim::usb {

struct HandsetOptions {
  Speed speed = Speed::Full;
  // The byte-padding variant: the ACM interface carries the padding-model MDLM descriptors and
  // the device answers the padding vendor requests.
  bool padding_model = false;
  // Capability bytes of the padding model's MDLM detail descriptor (control, data).
  uint8_t padding_control_caps = 0x01;
  uint8_t padding_data_caps = 0x11;
  // Answer to the padding query 0xFE; the default is the value the drivers expect.
  std::array<uint8_t, 4> padding_answer{};
  bool padding_answer_set = false;
  // Answer byte to the trailer confirmation 0x81.
  uint8_t trailer_answer = 0x01;
  // bmCapabilities of the ACM functional descriptor.
  uint8_t acm_capabilities = 0x07;
  // Notifications padded with zero bytes to a whole number of interrupt packets.
  bool pad_notifications = false;
  // Delay of the MCPC notification answers; how many answers each request gets (0: never).
  Ticks mcpc_answer_delay = 5 * kMillisecond;
  int mcpc_answers = 1;
  // Device start query (vendor device request 0x11): the answer's third byte is `ready_value`
  // from the `cr6293_ready_after`-th query on (counting from 0), 0 before; `cr6293_length` bytes.
  int cr6293_ready_after = 0;
  uint8_t cr6293_ready_value = 1;
  uint8_t cr6293_length = 3;
  // Configuration bmAttributes (remote wake-up 0x20 by default).
  uint8_t config_attributes = 0xA0;
  // The modem function alone (interfaces 0 and 1) as the device's own configuration, the way a
  // function driver sees it once the bus driver has split the handset.
  bool modem_only = false;
  // Delay before the AT responder answers a command line.
  Ticks at_answer_delay = 2 * kMillisecond;
};

// The vendor and product of the handset, and its strings.
inline constexpr uint16_t kHandsetVendorId = 0x2E88;
inline constexpr uint16_t kHandsetProductId = 0x0A01;
inline constexpr uint16_t kHandsetRevision = 0x0100;
extern const char16_t kHandsetManufacturer[];
extern const char16_t kHandsetProduct[];
extern const char16_t kHandsetSerial[];

// The 4-byte proof a padding-model handset answers to vendor request 0xFE.
inline constexpr std::array<uint8_t, 4> kPaddingAnswer = {0x5A, 0x45, 0x38, 0x38};
// bGUID bytes (descriptor order) of the MDLM descriptors.
extern const uint8_t kPaddingModelGuid[16];
extern const uint8_t kDiagMdlmGuid[16];
extern const uint8_t kHspMdlmGuid[16];

// Endpoints and interfaces.
namespace handset {
inline constexpr uint8_t kModemComm = 0, kModemData = 1, kMcpcComm = 2, kMcpcData = 3, kDiag = 4, kHspComm = 5,
                         kHspData = 6;
inline constexpr uint8_t kModemNotify = 0x81, kModemIn = 0x82, kModemOut = 0x02;
inline constexpr uint8_t kMcpcNotify = 0x83, kMcpcIn = 0x84, kMcpcOut = 0x04;
inline constexpr uint8_t kDiagIn = 0x85, kDiagOut = 0x05, kHspIn = 0x86, kHspOut = 0x06;
// LINK-0 and LINK-1 modes of the MCPC interface.
inline const std::vector<uint8_t> kLink0Modes = {0x01, 0x02};
inline const std::vector<uint8_t> kLink1Modes = {0x03};
}  // namespace handset

class Handset : public Device {
 public:
  explicit Handset(HandsetOptions options = {});

  const HandsetOptions& options() const { return options_; }

  // Line state as the host set it, the line coding last received, the comm feature.
  bool dtr() const { return (control_line_state_ & 1) != 0; }
  bool rts() const { return (control_line_state_ & 2) != 0; }
  const Bytes& line_coding() const { return line_coding_; }
  bool break_on() const { return break_on_; }
  uint16_t abstract_state() const { return abstract_state_; }
  bool padding_active() const { return padding_active_; }
  // MCPC state as the handset sees it.
  bool link_active() const { return link_active_; }
  uint16_t link() const { return link_; }
  uint8_t mode() const { return mode_; }

  // The UART state bitmap (bit 0 DCD, bit 1 DSR, bit 3 RI ...); a change is notified.
  void SetSerialState(uint16_t bits);
  uint16_t serial_state() const { return serial_state_; }
  // Sends a raw notification on the modem's interrupt endpoint.
  void Notify(uint8_t ep, uint8_t request_type, uint8_t code, uint16_t value, uint16_t index, const Bytes& data);
  // Bytes the modem function received (after the AT responder and padding decoding) and the
  // bytes echoed or answered.
  const Bytes& modem_received() const { return modem_received_; }
  const Bytes& received(uint8_t ep) { return received_[ep]; }
  // Puts data on a bulk IN endpoint as the firmware would (padding trailer applied on the modem
  // data pipe while the padding mode is active).
  void SendData(uint8_t ep, const Bytes& data);
  // When set, bulk OUT data on the modem pipes bypass the AT responders (data mode).
  void SetDataMode(bool on) { data_mode_ = on; }
  // Loop-back test mode of the modem's firmware: every byte the host sends on the modem's data
  // pipe (after padding decoding) comes back on its IN pipe, as SendData sends it; the AT
  // responder is bypassed, and neither received() nor modem_received() keeps the bytes.
  void SetLoopback(bool on) { loopback_ = on; }
  // Holds bulk OUT data (NAK) until released.
  void HoldOut(uint8_t ep, bool hold);
  int cr6293_queries() const { return cr6293_queries_; }
  // Firmware: an incoming call rings `count` times, `period` apart, on a firmware thread: the
  // ring indicator in the serial state and "RING" on the modem's data pipe.
  void Ring(int count, Ticks period);
  int rings() const { return rings_; }

 protected:
  ControlReply OnClassOrVendor(const Setup& setup, const Bytes& out) override;
  OutAnswer OnOut(uint8_t ep, const Bytes& data) override;
  void OnConfigured(uint8_t value) override;
  void OnBusReset() override;

 private:
  void BuildDescriptors();
  // One AT-command responder per modem data pipe (the ACM modem's and the MCPC function's).
  struct AtChannel {
    uint8_t in = 0;
    std::string line;
    bool echo = true;
  };
  void AtInput(AtChannel& channel, const Bytes& data);
  void AtCommand(AtChannel& channel, const std::string& line);
  void Reply(uint8_t in, const std::string& text);
  void McpcAnswer(uint8_t request, uint16_t value);

  HandsetOptions options_;
  uint16_t control_line_state_ = 0;
  Bytes line_coding_{0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};  // 115200 8N1
  bool break_on_ = false;
  uint16_t abstract_state_ = 0;
  uint16_t serial_state_ = 0;
  bool padding_active_ = false;
  bool link_active_ = false;
  uint16_t link_ = 0;
  uint8_t mode_ = 0;
  std::map<uint8_t, AtChannel> at_;  // by OUT endpoint
  bool data_mode_ = false;
  bool loopback_ = false;
  Bytes modem_received_;
  std::map<uint8_t, Bytes> received_;
  std::map<uint8_t, bool> hold_;
  int cr6293_queries_ = 0;
  int rings_ = 0;
};

}  // namespace sim::usb
