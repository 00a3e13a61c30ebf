// The device-model interface of the simulated USB bus: what a peripheral looks like from the
// hub's port device. A model holds its descriptors and strings as raw bytes (malformed ones
// included), answers control requests, and keeps per-endpoint IN packet queues and OUT
// handlers. Its firmware runs on the virtual clock through the DeviceHost it is attached to
// (timed callbacks, simulated threads). Tests inject faults per device, endpoint or request, and
// read the log of every request the device saw.
//
// This is the simulation's own C++ interface (devices, platform/usb, tests, tools); driver code
// never sees it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/sim/clock.h"

namespace sim::usb {

using Bytes = std::vector<uint8_t>;
// Virtual time in 100-nanosecond units, as the kernel clock counts it.
using Ticks = Duration;

enum class Speed { Full, High };

// USBD status values the models answer with (same numbers as <usb.h>).
namespace usbd {
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kStallPid = static_cast<int32_t>(0xC0000004u);
inline constexpr int32_t kDevNotResponding = static_cast<int32_t>(0xC0000005u);
inline constexpr int32_t kDataOverrun = static_cast<int32_t>(0xC0000008u);
inline constexpr int32_t kDataUnderrun = static_cast<int32_t>(0xC0000009u);
inline constexpr int32_t kXactError = static_cast<int32_t>(0xC0000011u);
inline constexpr int32_t kDeviceGone = static_cast<int32_t>(0xC0007000u);
inline constexpr int32_t kCanceled = static_cast<int32_t>(0xC0010000u);
}  // namespace usbd

struct Setup {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  bool In() const { return (bmRequestType & 0x80) != 0; }
  uint8_t Type() const { return (bmRequestType >> 5) & 3; }       // 0 standard, 1 class, 2 vendor
  uint8_t Recipient() const { return bmRequestType & 0x1F; }      // 0 device, 1 interface, 2 endpoint
  Bytes ToBytes() const;
};

// A control request's answer: a USBD status and, for an IN request, the data (at most wLength
// bytes are delivered; fewer is a short answer).
struct ControlReply {
  int32_t status = usbd::kSuccess;
  Bytes data;
  static ControlReply Ok(Bytes data = {}) { return {usbd::kSuccess, std::move(data)}; }
  static ControlReply Stall() { return {usbd::kStallPid, {}}; }
};

// What the device does with one OUT transfer.
enum class OutAnswer { Accept, Nak, Stall };

// The hub side a model is attached to. Times are virtual.
class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  virtual Ticks Now() const = 0;
  // Runs fn after delay on the virtual clock (DISPATCH_LEVEL, in the hardware-event context).
  virtual void After(Ticks delay, std::function<void()> fn) = 0;
  // Starts a firmware thread (a simulated thread at PASSIVE_LEVEL).
  virtual void StartThread(std::string name, std::function<void()> body) = 0;
  // Called on a firmware thread: sleeps for `duration` of virtual time.
  virtual void Sleep(Ticks duration) = 0;
  // The firmware queued IN data on ep, or stopped NAKing OUT data on ep.
  virtual void InReady(uint8_t ep) = 0;
  virtual void OutReady(uint8_t ep) = 0;
  // The device signals remote wake-up on the bus.
  virtual void RemoteWake() = 0;
  // The device drops off the bus (surprise removal).
  virtual void Disconnect() = 0;
};

// Fault injection: which requests a rule applies to, and what happens to them.
struct FaultMatch {
  enum class On { Any, Control, In, Out } on = On::Any;
  int endpoint = -1;       // endpoint address; -1 any (control requests are endpoint 0)
  int bmRequestType = -1;  // control requests only; -1 any
  int bRequest = -1;       // control requests only; -1 any
  int skip = 0;            // let this many matching requests pass untouched first
  int count = -1;          // then apply to this many; -1 for ever
};

struct Fault {
  enum class Kind {
    Stall,       // the endpoint answers STALL: USBD_STATUS_STALL_PID, the pipe halts
    Fail,        // the request fails with `status`
    Delay,       // the request is answered `delay` later than it would be
    Never,       // the request is never answered (NAK for ever) until cancelled
    Short,       // at most `length` bytes are moved, then the transfer ends short
    Disconnect,  // the device drops off the bus when the request arrives
    Synchronous, // the request completes inside the submitting call
  } kind = Kind::Stall;
  int32_t status = usbd::kXactError;
  Ticks delay = 0;
  uint32_t length = 0;
  static Fault Stall() { return {Kind::Stall}; }
  static Fault Fail(int32_t s) { return {Kind::Fail, s}; }
  static Fault DelayBy(Ticks d) { return {Kind::Delay, 0, d}; }
  static Fault Never() { return {Kind::Never}; }
  static Fault ShortBy(uint32_t n) { return {Kind::Short, 0, 0, n}; }
  static Fault Disconnect() { return {Kind::Disconnect}; }
  static Fault Synchronous() { return {Kind::Synchronous}; }
};

// One request as the device saw it.
struct LogEntry {
  enum class Kind { Control, In, Out, ClearHalt, Reset, Suspend, Resume } kind = Kind::Control;
  Ticks time = 0;
  uint8_t endpoint = 0;
  Setup setup;        // Control
  Bytes data;         // OUT data sent, or IN data delivered (bulk and interrupt: only with set_log_data)
  int32_t status = 0; // the outcome reported to the host
  uint32_t length = 0;  // bytes of data moved, always kept
};

class Device {
 public:
  Device();
  virtual ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // ---- descriptors, as raw bytes ----
  void SetDeviceDescriptor(Bytes d) { device_descriptor_ = std::move(d); }
  void AddConfiguration(Bytes c) { configurations_.push_back(std::move(c)); }
  void SetConfiguration(size_t index, Bytes c) { configurations_.at(index) = std::move(c); }
  // String index 0 is the LANGID list; SetString builds a well-formed descriptor, SetRawString
  // stores the bytes as given.
  void SetLanguages(std::vector<uint16_t> langs);
  void SetString(uint8_t index, const std::u16string& text, uint16_t lang = 0x0409);
  void SetRawString(uint8_t index, uint16_t lang, Bytes raw);
  const Bytes& device_descriptor() const { return device_descriptor_; }
  const std::vector<Bytes>& configurations() const { return configurations_; }
  std::optional<Bytes> StringDescriptor(uint8_t index, uint16_t lang) const;
  uint16_t idVendor() const;
  uint16_t idProduct() const;
  uint16_t bcdDevice() const;
  // Class triple of the device descriptor and of every interface (first alternate setting) of
  // the first configuration, for identifiers.
  struct InterfaceInfo { uint8_t number, alternate, cls, subclass, protocol, endpoints; };
  std::vector<InterfaceInfo> Interfaces(size_t configuration = 0) const;
  // wMaxPacketSize of an endpoint in any configuration (0 when unknown).
  uint16_t MaxPacketSize(uint8_t ep) const;
  // bmAttributes & 3 of an endpoint, or -1 when the device has no such endpoint.
  int EndpointType(uint8_t ep) const;

  // ---- the bus side, called by the port device ----
  void Attach(DeviceHost* host);
  void Detach();
  DeviceHost* host() const { return host_; }
  bool attached() const { return host_ != nullptr; }
  // A control transfer on the default pipe. Standard requests are answered here; class and
  // vendor requests go to OnClassOrVendor.
  ControlReply Control(const Setup& setup, const Bytes& out);
  // Takes the next IN packet of ep (at most `mps` bytes; an empty packet is a ZLP), or nothing
  // while the endpoint NAKs.
  std::optional<Bytes> TakeInPacket(uint8_t ep, uint16_t mps);
  // Offers one OUT transfer on ep.
  OutAnswer Out(uint8_t ep, const Bytes& data);
  // The port device reports a bus reset, suspend and resume.
  void BusReset();
  void Suspend();
  void Resume();
  bool suspended() const { return suspended_; }
  uint8_t configuration_value() const { return configuration_value_; }
  uint8_t alternate_setting(uint8_t interface) const;
  bool remote_wake_enabled() const { return remote_wake_enabled_; }
  bool endpoint_halted(uint8_t ep) const;

  // ---- firmware helpers ----
  // Queues data on IN endpoint ep split into packets; `terminate` ends the transfer after it (a
  // ZLP follows when the data fill whole packets).
  void SendIn(uint8_t ep, const Bytes& data, bool terminate = true);
  // Queues one raw packet (tests shape packet boundaries with it).
  void SendInPacket(uint8_t ep, Bytes packet);
  size_t QueuedInBytes(uint8_t ep) const;
  // Signals remote wake-up when the host armed it (SET_FEATURE DEVICE_REMOTE_WAKEUP) and the
  // device is suspended; returns whether it was signalled.
  bool SignalRemoteWake();
  // Drops off the bus.
  void Unplug();

  // ---- faults and log ----
  int InjectFault(FaultMatch match, Fault fault);
  void RemoveFault(int id);
  void ClearFaults();
  // The fault for one request, consuming one use of the rule; the port device calls it.
  // `synchronous` asks only for Synchronous rules (at submission), otherwise they are skipped.
  std::optional<Fault> TakeFault(FaultMatch::On on, uint8_t ep, const Setup* setup, bool synchronous = false);
  void Log(LogEntry entry);
  // A transfer's entry: its length always, its data only when the log keeps data.
  void LogTransfer(LogEntry::Kind kind, uint8_t ep, const Setup& setup, const uint8_t* data,
                   size_t length, int32_t status);
  // The log keeps bulk and interrupt data too (off by default: lengths and statuses only;
  // control data is always kept).
  void set_log_data(bool on) { log_data_ = on; }
  bool log_data() const { return log_data_; }
  const std::vector<LogEntry>& log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // Control entries matching a request type and code (-1 any).
  std::vector<LogEntry> Requests(int bmRequestType, int bRequest = -1) const;

 protected:
  // Class and vendor requests; the default stalls them.
  virtual ControlReply OnClassOrVendor(const Setup& setup, const Bytes& out);
  // OUT data; the default accepts and drops it.
  virtual OutAnswer OnOut(uint8_t ep, const Bytes& data);
  // Called when the host polls an IN endpoint with nothing queued; the firmware may queue data.
  virtual void OnInPoll(uint8_t ep) {}
  virtual void OnConfigured(uint8_t value) {}
  virtual void OnInterfaceSelected(uint8_t interface, uint8_t alternate) {}
  virtual void OnBusReset() {}
  virtual void OnSuspend() {}
  virtual void OnResume() {}

 private:
  ControlReply Standard(const Setup& setup, const Bytes& out);
  bool HasConfigurationValue(uint8_t value) const;
  bool HasAlternate(uint8_t interface, uint8_t alternate) const;

  struct Rule { int id; FaultMatch match; Fault fault; int seen = 0; int applied = 0; };

  DeviceHost* host_ = nullptr;
  Bytes device_descriptor_;
  std::vector<Bytes> configurations_;
  std::map<std::pair<uint8_t, uint16_t>, Bytes> strings_;
  std::vector<uint16_t> languages_;
  std::map<uint8_t, std::deque<Bytes>> in_queues_;
  std::map<uint8_t, bool> halted_;
  std::map<uint8_t, uint8_t> alternates_;
  uint8_t configuration_value_ = 0;
  bool remote_wake_enabled_ = false;
  bool suspended_ = false;
  std::vector<Rule> rules_;
  int next_rule_ = 1;
  std::vector<LogEntry> log_;
  bool log_data_ = false;
};

// Descriptor building helpers for models.
namespace desc {
Bytes Device(uint16_t bcdUSB, uint8_t cls, uint8_t subclass, uint8_t protocol, uint8_t mps0, uint16_t vid,
             uint16_t pid, uint16_t bcdDevice, uint8_t iManufacturer, uint8_t iProduct, uint8_t iSerial,
             uint8_t configurations);
Bytes Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls, uint8_t subclass,
                uint8_t protocol, uint8_t iInterface = 0);
Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t mps, uint8_t interval);
// A configuration descriptor header followed by `body`, with wTotalLength and bNumInterfaces
// filled in.
Bytes Configuration(uint8_t value, uint8_t attributes, uint8_t max_power, uint8_t interfaces, const Bytes& body);
void Append(Bytes& to, const Bytes& from);
}  // namespace desc

// A device described by a text file of raw descriptor bytes in hex. Sections start with a line
// "device", "configuration" or "string <index> [<langid hex>]"; bytes are hexadecimal pairs
// separated by spaces, commas or nothing; '#' starts a comment. Without section lines the bytes
// are one stream: the device descriptor, then every configuration by its wTotalLength.
// Returns nullptr and sets *error on malformed text.
std::unique_ptr<Device> LoadHexDevice(const std::string& text, std::string* error = nullptr);
std::unique_ptr<Device> LoadHexDeviceFile(const std::string& path, std::string* error = nullptr);

}  // namespace sim::usb
