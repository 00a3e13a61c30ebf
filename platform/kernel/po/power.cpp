// The power manager: power IRPs on request (PoRequestPowerIrp and its callback), the per-device
// one-at-a-time rule (PoCallDriver, PoStartNextPowerIrp), device states (PoSetPowerState),
// system transitions sent down the device tree, wait-wake slots and remote wake.
#include <algorithm>

#include "platform/kernel/pnp/pnp_internal.h"
#include "platform/kernel/sim/verifier.h"

namespace sim {

// One PoRequestPowerIrp in flight: what the callback gets, and the stack top to release.
struct PowerRequest {
  PowerManager* pm;
  PDEVICE_OBJECT device;
  PDEVICE_OBJECT top;
  UCHAR minor;
  POWER_STATE state;
  PREQUEST_POWER_COMPLETE callback;
  PVOID context;
};

// A power IRP waiting for PASSIVE_LEVEL, or for its turn at a device.
struct PowerDispatch {
  WORK_QUEUE_ITEM item;
  PDEVICE_OBJECT device;
  PIRP irp;
};

PowerManager* CurrentPower() {
  Machine* machine = Machine::Current();
  return machine == nullptr ? nullptr : &machine->Get<PowerManager>();
}

PowerManager::PowerManager(Machine& machine) : machine_(machine) { machine.Get<PnpManager>(); }
PowerManager::~PowerManager() = default;

void PowerManager::ReportLeaks() {
  if (outstanding_ != 0) {
    ReportViolation(rule::kPoolLeak, "power: " + std::to_string(outstanding_) +
                                         " power IRP(s) requested with PoRequestPowerIrp never completed");
  }
}

void PowerManager::FailRequests(NTSTATUS status, int count, UCHAR minor) { faults_.push_back({status, count, minor}); }

DEVICE_POWER_STATE PowerManager::device_state(PDEVICE_OBJECT device) const {
  auto it = device_states_.find(device);
  return it == device_states_.end() ? PowerDeviceD0 : it->second;
}

void PowerManager::ForgetDevice(PDEVICE_OBJECT device) {
  device_states_.erase(device);
  for (int kind = 0; kind < 2; ++kind) {
    auto it = slots_.find({device, kind});
    if (it != slots_.end() && it->second.active == nullptr && it->second.waiting.empty()) slots_.erase(it);
  }
}

// The serialisation kind of a power IRP at a location: 0 system, 1 device, -1 not serialised.
static int KindOf(PIO_STACK_LOCATION sl) {
  if (sl->MajorFunction != IRP_MJ_POWER) return -1;
  if (sl->MinorFunction != IRP_MN_SET_POWER && sl->MinorFunction != IRP_MN_QUERY_POWER) return -1;
  return sl->Parameters.Power.Type == SystemPowerState ? 0 : 1;
}

static VOID DispatchRoutine(PVOID context) {
  auto* work = static_cast<PowerDispatch*>(context);
  PDEVICE_OBJECT device = work->device;
  PIRP irp = work->irp;
  delete work;
  IoCallDriver(device, irp);
}

// Sends the IRP on from a system worker at PASSIVE_LEVEL; the location it reaches is marked
// pending, since its caller has already been told STATUS_PENDING.
static void DispatchLater(PDEVICE_OBJECT device, PIRP irp) {
  IoGetNextIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
  auto* work = new PowerDispatch{};
  work->device = device;
  work->irp = irp;
  ExInitializeWorkItem(&work->item, DispatchRoutine, work);
  ExQueueWorkItem(&work->item, DelayedWorkQueue);
}

NTSTATUS PowerManager::CallDriver(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  int kind = KindOf(next);
  if (kind >= 0) {
    Slot& slot = slots_[{device, kind}];
    if (slot.active != nullptr && slot.active != irp) {
      next->Control |= SL_PENDING_RETURNED;
      slot.waiting.push_back(irp);
      return STATUS_PENDING;
    }
    slot.active = irp;
  }
  if ((device->Flags & DO_POWER_PAGABLE) && KeGetCurrentIrql() > PASSIVE_LEVEL) {
    DispatchLater(device, irp);
    return STATUS_PENDING;
  }
  return IoCallDriver(device, irp);
}

// The next waiting IRP of the kind takes the device; it is sent from a worker, since the
// release may come from a completion routine at DISPATCH_LEVEL.
void PowerManager::Release(PDEVICE_OBJECT device, int kind, PIRP irp) {
  auto it = slots_.find({device, kind});
  if (it == slots_.end() || it->second.active != irp) return;
  Slot& slot = it->second;
  slot.active = nullptr;
  if (slot.waiting.empty()) return;
  PIRP next = slot.waiting.front();
  slot.waiting.pop_front();
  slot.active = next;
  auto* work = new PowerDispatch{};
  work->device = device;
  work->irp = next;
  ExInitializeWorkItem(&work->item, DispatchRoutine, work);
  ExQueueWorkItem(&work->item, DelayedWorkQueue);
}

void PowerManager::StartNext(PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PowerEvent event{};
  event.kind = PowerEvent::kStartNext;
  event.device = sl->DeviceObject;
  event.minor = sl->MinorFunction;
  events_.push_back(event);
  int kind = KindOf(sl);
  if (kind >= 0 && sl->DeviceObject != nullptr) Release(sl->DeviceObject, kind, irp);
}

// Releases every device the IRP still holds (drivers of Vista and later may skip
// PoStartNextPowerIrp; the IRP's end frees its devices all the same).
void PowerManager::ReleaseHeldBy(PIRP irp) {
  std::vector<std::pair<PDEVICE_OBJECT, int>> held;
  for (auto& [key, slot] : slots_) {
    if (slot.active == irp) held.push_back(key);
  }
  for (auto& [device, kind] : held) Release(device, kind, irp);
}

POWER_STATE PowerManager::SetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state) {
  PowerEvent event{};
  event.kind = PowerEvent::kSetPowerState;
  event.device = device;
  event.type = type;
  event.state = state;
  events_.push_back(event);
  POWER_STATE previous{};
  if (type == DevicePowerState) {
    previous.DeviceState = device_state(device);
    device_states_[device] = state.DeviceState;
  } else {
    previous.SystemState = system_state_;
  }
  return previous;
}

NTSTATUS PowerManager::RequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* request = static_cast<PowerRequest*>(context);
  PowerManager& pm = *request->pm;
  pm.ReleaseHeldBy(irp);
  if (request->callback != nullptr) {
    request->callback(request->device, request->minor, request->state, request->context, &irp->IoStatus);
  }
  ObDereferenceObject(request->top);
  IoFreeIrp(irp);
  pm.outstanding_--;
  delete request;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS PowerManager::RequestPowerIrp(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state,
                                       PREQUEST_POWER_COMPLETE callback, PVOID context, PIRP* irp_out) {
  PowerEvent event{};
  event.kind = PowerEvent::kRequest;
  event.device = device;
  event.minor = minor;
  event.type = DevicePowerState;
  event.state = state;
  if (device == nullptr) return STATUS_INVALID_PARAMETER_1;
  if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER && minor != IRP_MN_WAIT_WAKE &&
      minor != IRP_MN_POWER_SEQUENCE) {
    return STATUS_INVALID_PARAMETER_2;
  }
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->minor != 0xFF && it->minor != minor) continue;
    event.status = it->status;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    events_.push_back(event);
    return event.status;
  }
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    event.status = STATUS_INSUFFICIENT_RESOURCES;
    events_.push_back(event);
    return event.status;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minor;
  if (minor == IRP_MN_WAIT_WAKE) {
    next->Parameters.WaitWake.PowerState = state.SystemState;
  } else if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) {
    next->Parameters.Power.SystemContext = 0;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = state;
    next->Parameters.Power.ShutdownType = PowerActionNone;
  }
  auto* request = new PowerRequest{this, device, top, minor, state, callback, context};
  IoSetCompletionRoutine(irp, RequestDone, request, TRUE, TRUE, TRUE);
  // The caller may keep the pointer (a WAIT_WAKE it may cancel): it is written before the IRP
  // can complete.
  if (irp_out != nullptr) *irp_out = irp;
  event.status = STATUS_PENDING;
  events_.push_back(event);
  outstanding_++;
  CallDriver(top, irp);
  return STATUS_PENDING;
}

// ---- System transitions -------------------------------------------------------------------

static POWER_ACTION ActionFor(SYSTEM_POWER_STATE state) {
  switch (state) {
    case PowerSystemWorking: return PowerActionNone;
    case PowerSystemHibernate: return PowerActionHibernate;
    case PowerSystemShutdown: return PowerActionShutdown;
    default: return PowerActionSleep;
  }
}

// One system power IRP (or, on code 1, its PnP form) to a devnode's stack, waited for. The
// code-1 set is followed by the matching device set (the system told each device its D-state).
NTSTATUS PowerManager::SendSystemIrp(Devnode* devnode, UCHAR minor, SYSTEM_POWER_STATE state) {
  PnpManager& pnp = machine_.Get<PnpManager>();
  bool legacy = pnp.legacy_code1();
  auto send = [&](bool device_type, ULONG value) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(devnode->pdo);
    NTSTATUS status = SendAndWait(
        top,
        [&](PIO_STACK_LOCATION next) {
          if (legacy) {
            next->MajorFunction = IRP_MJ_PNP;
            next->MinorFunction = minor == IRP_MN_SET_POWER ? 0x17 : 0x18;
            next->Parameters.Others.Argument1 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(device_type ? 1 : 0));
            next->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(value));
          } else {
            next->MajorFunction = IRP_MJ_POWER;
            next->MinorFunction = minor;
            next->Parameters.Power.SystemContext = 0;
            next->Parameters.Power.Type = SystemPowerState;
            next->Parameters.Power.State.SystemState = state;
            next->Parameters.Power.ShutdownType = ActionFor(state);
          }
        },
        [&](PDEVICE_OBJECT device, PIRP irp) { return legacy ? IoCallDriver(device, irp) : CallDriver(device, irp); },
        nullptr,
        [&](PIRP irp) { ReleaseHeldBy(irp); });
    ObDereferenceObject(top);
    PowerEvent event{};
    event.kind = PowerEvent::kSystemIrp;
    event.device = devnode->pdo;
    event.minor = minor;
    event.type = device_type ? DevicePowerState : SystemPowerState;
    event.state.SystemState = static_cast<SYSTEM_POWER_STATE>(value);
    event.status = status;
    events_.push_back(event);
    return status;
  };
  NTSTATUS status = send(false, state);
  if (legacy && minor == IRP_MN_SET_POWER && NT_SUCCESS(status)) {
    DEVICE_POWER_STATE d = state == PowerSystemWorking ? PowerDeviceD0 : devnode->capabilities.DeviceState[state];
    if (d == PowerDeviceUnspecified) d = PowerDeviceD3;
    status = send(true, d);
  }
  return status;
}

NTSTATUS PowerManager::Transition(SYSTEM_POWER_STATE state) {
  PnpManager& pnp = machine_.Get<PnpManager>();
  NTSTATUS result = STATUS_SUCCESS;
  pnp.Queue([&] {
    std::vector<Devnode*> down = pnp.PowerOrderDown();
    if (state == PowerSystemWorking) {
      for (auto it = down.rbegin(); it != down.rend(); ++it) SendSystemIrp(*it, IRP_MN_SET_POWER, PowerSystemWorking);
      system_state_ = PowerSystemWorking;
      return;
    }
    if (state != PowerSystemShutdown) {
      for (Devnode* devnode : down) {
        NTSTATUS status = SendSystemIrp(devnode, IRP_MN_QUERY_POWER, state);
        // The legacy query is a PnP request: a stack that does not know it has no objection.
        if (pnp.legacy_code1() && status == STATUS_NOT_SUPPORTED) status = STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) {
          // A veto: every device hears that the system stays working.
          for (auto it = down.rbegin(); it != down.rend(); ++it) SendSystemIrp(*it, IRP_MN_SET_POWER, PowerSystemWorking);
          result = status;
          return;
        }
      }
    }
    for (Devnode* devnode : down) SendSystemIrp(devnode, IRP_MN_SET_POWER, state);
    system_state_ = state;
  });
  pnp.WaitIdle();
  return result;
}

NTSTATUS PowerManager::Sleep(SYSTEM_POWER_STATE state) {
  if (state < PowerSystemSleeping1 || state > PowerSystemHibernate) return STATUS_INVALID_PARAMETER;
  if (system_state_ != PowerSystemWorking) return STATUS_INVALID_DEVICE_STATE;
  return Transition(state);
}

NTSTATUS PowerManager::Wake() {
  if (system_state_ == PowerSystemWorking) return STATUS_SUCCESS;
  if (system_state_ == PowerSystemShutdown) return STATUS_INVALID_DEVICE_STATE;
  return Transition(PowerSystemWorking);
}

NTSTATUS PowerManager::ShutDownSystem() {
  if (system_state_ == PowerSystemShutdown) return STATUS_SUCCESS;
  return Transition(PowerSystemShutdown);
}

bool PowerManager::SignalRemoteWake(Devnode* devnode) {
  if (devnode == nullptr || devnode->pdo == nullptr) return false;
  auto it = wake_slots_.find(devnode->pdo);
  if (it == wake_slots_.end() || !it->second->Complete(STATUS_SUCCESS)) return false;
  SystemWakeFromDevice();
  return true;
}

void PowerManager::SystemWakeFromDevice() {
  if (system_state_ == PowerSystemWorking || system_state_ == PowerSystemShutdown || wake_queued_) return;
  wake_queued_ = true;
  PnpManager& pnp = machine_.Get<PnpManager>();
  pnp.Queue([this, &pnp] {
    wake_queued_ = false;
    if (system_state_ == PowerSystemWorking || system_state_ == PowerSystemShutdown) return;
    std::vector<Devnode*> down = pnp.PowerOrderDown();
    for (auto it = down.rbegin(); it != down.rend(); ++it) SendSystemIrp(*it, IRP_MN_SET_POWER, PowerSystemWorking);
    system_state_ = PowerSystemWorking;
  });
}

// ---- Wait-wake slots ----------------------------------------------------------------------

// Ends a held WAIT_WAKE: it carries no data back. <= DISPATCH_LEVEL.
static void Finish(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS WaitWakeSlot::Hold(PIRP irp) {
  if (irp_ != nullptr) {
    irp->IoStatus.Status = STATUS_DEVICE_BUSY;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_DEVICE_BUSY;
  }
  irp_ = irp;
  irp->Tail.Overlay.DriverContext[0] = this;
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, Cancel);
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    // Cancelled before it was held: ours to complete.
    irp_ = nullptr;
    Finish(irp, STATUS_CANCELLED);
  }
  return STATUS_PENDING;
}

bool WaitWakeSlot::Complete(NTSTATUS status) {
  PIRP irp = irp_;
  if (irp == nullptr) return false;
  if (IoSetCancelRoutine(irp, nullptr) == nullptr) return false;  // the cancel routine owns it
  irp_ = nullptr;
  Finish(irp, status);
  return true;
}

// Entered with the cancel spin lock held; releases it.
VOID WaitWakeSlot::Cancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* slot = static_cast<WaitWakeSlot*>(irp->Tail.Overlay.DriverContext[0]);
  if (slot->irp_ == irp) slot->irp_ = nullptr;
  Finish(irp, STATUS_CANCELLED);
}

}  // namespace sim

// ---- The kernel routines ------------------------------------------------------------------

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
  return sim::CurrentPower()->RequestPowerIrp(DeviceObject, MinorFunction, PowerState, CompletionFunction, Context, Irp);
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return sim::CurrentPower()->CallDriver(DeviceObject, Irp); }

VOID PoStartNextPowerIrp(PIRP Irp) { sim::CurrentPower()->StartNext(Irp); }

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
  return sim::CurrentPower()->SetPowerState(DeviceObject, Type, State);
}

// Idle detection is registered but the machine's power manager never powers a device down on
// its own: drivers of this system idle their devices themselves (selective suspend).
PULONG PoRegisterDeviceForIdleDetection(PDEVICE_OBJECT DeviceObject, ULONG ConservationIdleTime,
                                        ULONG PerformanceIdleTime, DEVICE_POWER_STATE State) {
  static ULONG idle_counter;  // one counter all registrations share; nothing reads it
  if (DeviceObject == nullptr || (ConservationIdleTime == 0 && PerformanceIdleTime == 0)) return nullptr;
  (void)State;
  return &idle_counter;
}
