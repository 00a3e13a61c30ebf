// The simulated USB bus: a root hub whose ports take device models. Each attached device gets a
// port device (the hub's PDO of that device), which executes the internal USB requests (URBs,
// port status, cycle port, idle notification) against the model and answers the PnP and power
// requests a bus driver's PDO answers. Transfers take virtual time by bus speed.
//
// The simulation's own C++ interface, for tests and tools; drivers see only the PDO. Use:
//   auto handset = std::make_shared<sim::usb::Handset>(options);
//   sim::usb::Port& port = machine.Get<sim::usb::Bus>().Plug(handset, sim::usb::Speed::High);
//   ... the install table's driver for USB\VID_2E88&PID_0A01 now runs above port.pdo() ...
//   handset->InjectFault({sim::usb::FaultMatch::On::In, 0x82}, sim::usb::Fault::Stall());
//   machine.Get<sim::usb::Bus>().Unplug(port);   // surprise removal
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbioctl.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "devices/usb_device.h"
#include "platform/kernel/sim/machine.h"
#include "platform/kernel/sim/power.h"
#include "platform/kernel/sim/scheduler.h"

namespace sim {
struct Devnode;
}

namespace sim::usb {

class Bus;

// The device extension of every device object of the hub driver: a port device (the PDO of an
// attached device) or the hub's own function device.
struct HubDeviceExtension {
  enum Kind : ULONG { kPort = 1, kHub = 2 } kind;
  class Port* port;       // kPort
  PDEVICE_OBJECT lower;   // kHub: the root enumerator's PDO below it
};

// Bus timing: frame length and packets a bulk endpoint moves per frame.
struct BusTiming {
  Duration frame;
  int bulk_packets_per_frame;
};
BusTiming TimingOf(Speed speed);

class Port : public DeviceHost {
 public:
  Port(Bus& bus, std::shared_ptr<Device> device, Speed speed, int number);
  ~Port() override;

  PDEVICE_OBJECT pdo() const { return pdo_; }
  Device& device() const { return *device_; }
  std::shared_ptr<Device> device_ptr() const { return device_; }
  Speed speed() const { return speed_; }
  int number() const { return number_; }
  // Attached to its device (false once unplugged or cycled away).
  bool connected() const { return connected_; }
  // The port device that replaced this one after a cycle, if any.
  Port* successor() const { return successor_; }

  // ---- test controls ----
  // Every transfer completes inside the submitting call when the device can answer at once.
  void set_synchronous(bool on) { synchronous_ = on; }
  // The hub calls the idle callback by itself shortly after the request arrives (default); off:
  // only TriggerIdle() calls it.
  void set_idle_auto_callback(bool on) { idle_auto_ = on; }
  // Calls the pending idle request's callback on a hub thread at PASSIVE_LEVEL.
  bool TriggerIdle();
  // Completes the pending idle request with `status`.
  bool CompleteIdle(NTSTATUS status);
  // The next idle request fails at once with `status`.
  void FailNextIdle(NTSTATUS status) { idle_fail_ = status; }
  bool idle_pending() const { return idle_irp_ != nullptr; }
  int idle_callbacks() const { return idle_callbacks_; }
  bool wait_wake_pending() const { return wait_wake_.pending(); }
  // Reported to the PnP manager as a child of the hub (Bus::Plug), or only attached for a test
  // that puts its own driver above the port device (Bus::Attach).
  bool reported() const { return reported_; }
  // The next SET_POWER D0 fails with `status`.
  void FailNextPowerUp(NTSTATUS status) { power_up_fail_ = status; }
  DEVICE_POWER_STATE power_state() const { return power_state_; }
  // The interface record ("XFAC") that the current configuration's handle leads to, as the
  // oldest systems' stack keeps it; nullptr with no configuration selected.
  const uint8_t* legacy_interface_record() const;
  // Lets a test change what QUERY_CAPABILITIES answers.
  std::function<void(DEVICE_CAPABILITIES&)> capabilities_hook;
  // What GET_PORT_STATUS answers, whatever the connection (nullopt: the real state).
  void OverridePortStatus(std::optional<ULONG> bits) { port_status_override_ = bits; }
  // Transfers not yet completed, over every pipe.
  size_t pending_transfers() const;
  // Drops the device off the bus: pending and later requests fail with DEVICE_GONE.
  void Disconnect() override;

  // ---- DeviceHost ----
  Ticks Now() const override;
  void After(Ticks delay, std::function<void()> fn) override;
  void StartThread(std::string name, std::function<void()> body) override;
  void Sleep(Ticks duration) override;
  void InReady(uint8_t ep) override;
  void OutReady(uint8_t ep) override;
  void RemoteWake() override;

  // ---- dispatch (from the hub driver's entry points) ----
  NTSTATUS DispatchInternal(PIRP irp);
  NTSTATUS DispatchPnp(PIRP irp);
  NTSTATUS DispatchPower(PIRP irp);
  NTSTATUS SetDevicePower(DEVICE_POWER_STATE state);
  void CancelIrp(PIRP irp);

 private:
  struct Pipe;
  struct Transfer;
  friend class Bus;
  friend NTSTATUS HubFdoPnp(PDEVICE_OBJECT fdo, PIRP irp);

  NTSTATUS SubmitUrb(PIRP irp, PURB urb);
  NTSTATUS SelectConfiguration(PURB urb);
  NTSTATUS SelectInterface(PURB urb);
  NTSTATUS FillInterface(const uint8_t* config, size_t length, PUSBD_INTERFACE_INFORMATION info, size_t room);
  NTSTATUS AbortPipe(PURB urb);
  NTSTATUS ResetPipe(PURB urb);
  NTSTATUS QueueTransfer(PIRP irp, std::unique_ptr<Transfer> t);
  NTSTATUS IdleNotification(PIRP irp);
  // The hub-level requests: root hub PDO, hub and controller names, bus information.
  NTSTATUS HubRequest(PIRP irp);
  NTSTATUS CyclePort();
  enum class StepResult { Finished, Waiting, OutOfPackets };
  void ScheduleService(Pipe* pipe, Time at);
  void ScheduleDone(Pipe* pipe, Transfer* t, Time at);
  void Service(Pipe* pipe);
  StepResult Step(Pipe* pipe, Transfer* t, bool immediate, int* budget, Duration* complete_after);
  int PacketsPerFrame(const Pipe* pipe) const;
  Duration Interval(const Pipe* pipe) const;
  Time NextPoll(const Pipe* pipe, Time earliest) const;
  void CompleteTransfer(Transfer* t);
  void FailAll(NTSTATUS status, int32_t usbd, bool include_power);
  Pipe* FindPipe(USBD_PIPE_HANDLE handle);
  Pipe* PipeOfEndpoint(uint8_t ep);
  Time NextFrame() const;
  void CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
  // Every timed event of the port goes through here, so that a port that is gone is released
  // only once none of its events is left.
  Scheduler::EventId Schedule(Time at, std::function<void()> fn);
  // Unplugged, its port device deleted, and no event, thread or request left that refers to it.
  bool Released() const;
  // Gives back what a released port holds but its record (device() needs the model kept).
  void ReleaseState();

  Bus& bus_;
  std::shared_ptr<Device> device_;
  Speed speed_;
  int number_;
  PDEVICE_OBJECT pdo_ = nullptr;
  KSPIN_LOCK lock_ = 0;
  bool connected_ = true;
  bool removed_ = false;
  bool synchronous_ = false;
  std::optional<ULONG> port_status_override_;
  Port* successor_ = nullptr;

  std::unique_ptr<Pipe> default_pipe_;
  std::vector<std::unique_ptr<Pipe>> all_pipes_;  // kept for the port's life: stale handles stay safe
  std::unordered_set<Pipe*> live_pipes_;
  std::vector<uint8_t> selected_config_;
  struct ConfigRecord;
  std::vector<std::unique_ptr<ConfigRecord>> configs_;
  ConfigRecord* current_config_ = nullptr;

  PIRP idle_irp_ = nullptr;
  USB_IDLE_CALLBACK_INFO idle_info_{};
  bool idle_auto_ = true;
  bool idle_callback_running_ = false;
  int idle_callbacks_ = 0;
  NTSTATUS idle_fail_ = STATUS_SUCCESS;
  WaitWakeSlot wait_wake_;
  bool reported_ = true;
  NTSTATUS power_up_fail_ = STATUS_SUCCESS;
  DEVICE_POWER_STATE power_state_ = PowerDeviceD0;
  std::vector<Scheduler::EventId> events_;  // may hold ids that have run; pruned as it grows
  int threads_ = 0;                         // hub and firmware threads that use the port
  Bytes out_scratch_;                       // an OUT transfer's data as offered to the device
};

class Bus : public Component {
 public:
  explicit Bus(Machine& machine);
  ~Bus() override;

  // Puts the root hub into the device tree, as at boot (Plug does it on first use).
  void Start() { EnsureHub(); }
  // Plugs `device` into a new port at `speed`: the PnP manager enumerates it as a child of the
  // root hub (its driver is chosen by the install table) before this returns.
  Port& Plug(std::shared_ptr<Device> device, Speed speed = Speed::Full);
  // A port device that the PnP manager is not told about, for a test that attaches its own
  // driver above it with IoAttachDeviceToDeviceStack.
  Port& Attach(std::shared_ptr<Device> device, Speed speed = Speed::Full);
  // Pulls the device out: surprise removal of its devnode; returns when the tree has settled.
  // A port that is gone, with nothing left in the machine that refers to it, leaves ports() and
  // gives back its pipes and buffers when the next device is plugged in or attached; the bus's
  // reference to its device model goes once kKeptGonePorts later ones have followed. A Port&
  // stays valid (connected(), pdo(), successor()) until kKeptReleasedPorts later ports have
  // been released; device() of a port released kKeptGonePorts ago is not.
  // (A device that drops off in a bus event, as by a disconnect fault, is reported by the hub's
  // worker at PASSIVE_LEVEL, which runs once the caller waits or lets the clock move.)
  void Unplug(Port& port);
  static constexpr size_t kKeptGonePorts = 16;
  static constexpr size_t kKeptReleasedPorts = 64;
  const std::vector<std::unique_ptr<Port>>& ports() const { return ports_; }
  PDRIVER_OBJECT driver() const { return driver_; }
  Machine& machine() const { return machine_; }
  // The root hub's devnode (nullptr before the first device).
  Devnode* hub() const { return hub_; }
  // The devnode of a reported port, once enumerated.
  Devnode* DevnodeOf(const Port& port);
  // Called when a device signals remote wake-up, before the wait-wake request completes.
  std::function<void(Port&)> on_remote_wake;

  void Shutdown() override;

 private:
  friend class Port;
  friend NTSTATUS HubAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
  friend NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);
  friend NTSTATUS HubFdoPnp(PDEVICE_OBJECT fdo, PIRP irp);
  void EnsureHub();
  Port& NewPort(std::shared_ptr<Device> device, Speed speed, bool reported);
  void Announce(Port& port);
  void ReportGone(Port& port);
  void AtPassive(std::function<void()> work);
  void DeletePorts();
  void ReleaseGonePorts();

  Machine& machine_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT hub_fdo_ = nullptr;
  PDEVICE_OBJECT hub_pdo_ = nullptr;
  Devnode* hub_ = nullptr;
  std::vector<std::unique_ptr<Port>> ports_;
  std::deque<std::unique_ptr<Port>> released_;  // small records of released ports, oldest first
  int next_number_ = 1;
};

}  // namespace sim::usb

namespace sim::usb {
// Reads a descriptor through a port device (or any device above one) with a GET_DESCRIPTOR
// URB, as a client driver would, and waits for it (PASSIVE_LEVEL). Empty on failure.
Bytes ReadDescriptor(PDEVICE_OBJECT device, uint8_t type, uint8_t index, uint16_t lang, uint16_t length);
}  // namespace sim::usb
