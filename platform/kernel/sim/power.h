// The power manager of one simulated machine: system sleep, wake and shutdown on request, the
// power IRPs drivers ask for with PoRequestPowerIrp, the one-at-a-time rule of power IRPs per
// device, the device states drivers report with PoSetPowerState, and remote wake.
//
// Model:
//  - A system transition runs on the PnP thread (the tree does not change under it). Going to
//    S1..S4: QUERY_POWER(Sx) to every started devnode, children before parents; a failure (a
//    veto) is answered by SET_POWER(S0) to every devnode and the transition fails with it;
//    otherwise SET_POWER(Sx) in the same order. Waking: SET_POWER(S0), parents first. Shutdown:
//    SET_POWER(S5) without a query, children first. Each system IRP is waited for before the
//    next devnode gets its own (Windows overlaps siblings; the order between them is not
//    something drivers can rely on).
//  - On a machine emulating version code 1 the same transition reaches drivers as IRP_MJ_PNP
//    minor 0x18 (query) and 0x17 (set) with the power type in the first parameter word
//    (Parameters.Others.Argument1) and the state in the second, the system state first and then
//    the device state DeviceState[S] for the set.
//  - SET_POWER and QUERY_POWER are serialised per device object and kind (system, device): one
//    active until PoStartNextPowerIrp, others wait in PoCallDriver (pre-Vista rule). WAIT_WAKE
//    and POWER_SEQUENCE are not serialised.
//  - Power IRPs to a DO_POWER_PAGABLE device sent above PASSIVE_LEVEL are dispatched from a
//    system worker at PASSIVE_LEVEL.
//  - Left out: device IRPs of the power manager's own (only power policy owners ask for them);
//    idle detection (PoRegisterDeviceForIdleDetection registers nothing); inrush devices; power
//    relations; wake timers (the system wakes on request or on a device's remote wake).
//
// This is the simulation's own C++ interface. Driver code never includes it.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/kernel/sim/machine.h"

namespace sim {

struct Devnode;

// One PoRequestPowerIrp, PoSetPowerState or system IRP, as the power manager saw it.
struct PowerEvent {
  enum Kind : uint8_t { kRequest, kSetPowerState, kSystemIrp, kStartNext } kind;
  PDEVICE_OBJECT device = nullptr;
  UCHAR minor = 0;
  POWER_STATE_TYPE type = SystemPowerState;
  POWER_STATE state{};
  NTSTATUS status = STATUS_SUCCESS;  // the request's result (kRequest: as PoRequestPowerIrp returned)
};

// A WAIT_WAKE kept pending by a PDO until its device signals remote wake, the IRP is cancelled or
// the device goes. For bus models (the root enumerator, the USB hub's port PDOs).
class WaitWakeSlot {
 public:
  // Takes the IRP (the PDO's dispatch routine calls it for IRP_MN_WAIT_WAKE): STATUS_PENDING and
  // kept, or completed at once with STATUS_CANCELLED (already cancelled) or STATUS_DEVICE_BUSY
  // (one is already pending). Returns the status to return from dispatch.
  NTSTATUS Hold(PIRP irp);
  // Completes the held IRP with the status; false when none was held.
  bool Complete(NTSTATUS status);
  bool pending() const { return irp_ != nullptr; }

 private:
  static VOID Cancel(PDEVICE_OBJECT device, PIRP irp);
  PIRP irp_ = nullptr;
};

class PowerManager : public Component {
 public:
  explicit PowerManager(Machine& machine);
  ~PowerManager() override;
  void ReportLeaks() override;

  // ---- System transitions (each waits until it is done) ------------------------------------
  // S1..S4 from S0: the veto status when a driver refuses, else STATUS_SUCCESS.
  NTSTATUS Sleep(SYSTEM_POWER_STATE state);
  // Back to S0.
  NTSTATUS Wake();
  // S5: SET_POWER(PowerSystemShutdown) to every devnode.
  NTSTATUS ShutDownSystem();
  SYSTEM_POWER_STATE system_state() const { return system_state_; }

  // ---- Remote wake ------------------------------------------------------------------------
  // The device signals remote wake: the WAIT_WAKE its PDO keeps completes with STATUS_SUCCESS
  // and, if the system sleeps, the system wakes. False when no WAIT_WAKE was pending. Root
  // devices' PDOs are known here; a bus model (the USB hub's port PDOs) registers the slot of
  // each of its PDOs.
  bool SignalRemoteWake(Devnode* devnode);
  void RegisterWakeSlot(PDEVICE_OBJECT pdo, WaitWakeSlot* slot) { wake_slots_[pdo] = slot; }
  void UnregisterWakeSlot(PDEVICE_OBJECT pdo) { wake_slots_.erase(pdo); }
  // A wake event from a device while the system sleeps: S0 is restored (queued; returns at once).
  void SystemWakeFromDevice();

  // ---- Faults -----------------------------------------------------------------------------
  // The next `count` PoRequestPowerIrp calls (of `minor`, or any when minor is 0xFF) fail with
  // `status` before any IRP is made.
  void FailRequests(NTSTATUS status, int count = 1, UCHAR minor = 0xFF);

  // ---- What drivers did -------------------------------------------------------------------
  const std::vector<PowerEvent>& events() const { return events_; }
  void ClearEvents() { events_.clear(); }
  // The state a device last reported with PoSetPowerState (D0 until it reports one).
  DEVICE_POWER_STATE device_state(PDEVICE_OBJECT device) const;

  // ---- For the kernel routines ------------------------------------------------------------
  NTSTATUS RequestPowerIrp(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE callback, PVOID context, PIRP* irp_out);
  NTSTATUS CallDriver(PDEVICE_OBJECT device, PIRP irp);
  void StartNext(PIRP irp);
  POWER_STATE SetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);
  // Sends a system power IRP (or its code-1 form) to a devnode's stack and waits (PnP thread).
  NTSTATUS SendSystemIrp(Devnode* devnode, UCHAR minor, SYSTEM_POWER_STATE state);
  // The device object is going: forget its slots and states.
  void ForgetDevice(PDEVICE_OBJECT device);

  struct Slot {
    PIRP active = nullptr;
    std::deque<PIRP> waiting;
  };

 private:
  NTSTATUS Transition(SYSTEM_POWER_STATE state);
  void Dispatch(PDEVICE_OBJECT device, PIRP irp);
  void Release(PDEVICE_OBJECT device, int kind, PIRP irp);
  void ReleaseHeldBy(PIRP irp);
  static NTSTATUS RequestDone(PDEVICE_OBJECT device, PIRP irp, PVOID context);

  Machine& machine_;
  SYSTEM_POWER_STATE system_state_ = PowerSystemWorking;
  std::vector<PowerEvent> events_;
  std::map<PDEVICE_OBJECT, DEVICE_POWER_STATE> device_states_;
  std::map<PDEVICE_OBJECT, WaitWakeSlot*> wake_slots_;
  std::map<std::pair<PDEVICE_OBJECT, int>, Slot> slots_;
  struct Fault {
    NTSTATUS status;
    int count;
    UCHAR minor;
  };
  std::vector<Fault> faults_;
  int outstanding_ = 0;  // power IRPs made here and not yet freed
  bool wake_queued_ = false;
  friend struct PowerRequest;
};

}  // namespace sim
