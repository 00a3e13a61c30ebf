// The port device's answers to Plug and Play and power requests, as a bus driver's PDO gives
// them, and the root hub that owns the ports.
#include <usbioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/kernel/io/sim_io.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/usb/bus.h"

namespace sim::usb {

namespace {

constexpr ULONG kHubTag = 0x48425355;  // "USBH" in a pool dump

HubDeviceExtension* ExtensionOf(PDEVICE_OBJECT device) {
  return static_cast<HubDeviceExtension*>(device->DeviceExtension);
}
Port* PortOf(PDEVICE_OBJECT device) { return ExtensionOf(device)->port; }

// A pool copy of a string list: each entry NUL-terminated, the list ending with one more NUL
// when `multi`.
PWCHAR PoolStrings(const std::vector<std::u16string>& entries, bool multi) {
  size_t chars = 0;
  for (const auto& e : entries) chars += e.size() + 1;
  if (multi) chars++;
  auto* out = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kHubTag));
  if (!out) return nullptr;
  size_t at = 0;
  for (const auto& e : entries) {
    for (char16_t c : e) out[at++] = static_cast<WCHAR>(c);
    out[at++] = 0;
  }
  if (multi) out[at++] = 0;
  return out;
}

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Hex(unsigned value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*X", digits, value);
  return buffer;
}

// The text of a string descriptor in US English, or "" when the device has none.
std::u16string StringOf(const Device& device, uint8_t index) {
  if (!index) return u"";
  auto d = device.StringDescriptor(index, 0x0409);
  if (!d || d->size() < 2) return u"";
  size_t length = std::min<size_t>((*d)[0], d->size());
  std::u16string out;
  for (size_t i = 2; i + 1 < length; i += 2) out.push_back(static_cast<char16_t>((*d)[i] | ((*d)[i + 1] << 8)));
  return out;
}

}  // namespace

// PASSIVE_LEVEL.
NTSTATUS Port::DispatchPnp(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  ULONG_PTR information = irp->IoStatus.Information;
  const Bytes& dd = device_->device_descriptor();
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      status = connected_ ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
      removed_ = false;
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_SURPRISE_REMOVAL:
      // On the oldest systems this minor is the set-power request (Argument1: 1 for a device
      // state, 0 for a system state; Argument2: the state), and surprise removal is never sent.
      if (bus_.machine().Get<PnpManager>().legacy_code1()) {
        status = reinterpret_cast<ULONG_PTR>(stack->Parameters.Others.Argument1) == 1
                     ? SetDevicePower(static_cast<DEVICE_POWER_STATE>(
                           reinterpret_cast<ULONG_PTR>(stack->Parameters.Others.Argument2)))
                     : STATUS_SUCCESS;
        break;
      }
      FailAll(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, true);
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:  // the power query on the oldest systems: no objection
      if (bus_.machine().Get<PnpManager>().legacy_code1()) status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE: {
      FailAll(STATUS_DELETE_PENDING, USBD_STATUS_DEVICE_GONE, true);
      removed_ = true;
      if (connected_) {
        // The next driver finds the device unconfigured, as after a fresh enumeration.
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        live_pipes_.clear();
        current_config_ = nullptr;
        selected_config_.clear();
        KeReleaseSpinLock(&lock_, irql);
        Setup unconfigure{0x00, 0x09, 0, 0, 0};
        ControlReply reply = device_->Control(unconfigure, {});
        device_->Log({LogEntry::Kind::Control, 0, 0, unconfigure, {}, reply.status});
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      // A PDO whose device is still on the bus stays until the device goes.
      if (!connected_ && pdo_) {
        PDEVICE_OBJECT pdo = pdo_;
        pdo_ = nullptr;
        IoDeleteDevice(pdo);
      }
      return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES asked = stack->Parameters.DeviceCapabilities.Capabilities;
      // The oldest systems ask with a shorter record (32 bytes): it gets the leading part of the
      // full answer, never more than it has room for.
      USHORT least = bus_.machine().Get<PnpManager>().legacy_code1() ? 32 : sizeof(DEVICE_CAPABILITIES);
      if (!asked || asked->Size < least || asked->Version != 1) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      DEVICE_CAPABILITIES full;
      USHORT size = asked->Size < sizeof(full) ? asked->Size : sizeof(full);
      std::memcpy(&full, asked, size);
      if (size < sizeof(full)) std::memset(reinterpret_cast<uint8_t*>(&full) + size, 0, sizeof(full) - size);
      PDEVICE_CAPABILITIES caps = &full;
      bool wake = !device_->configurations().empty() && device_->configurations()[0].size() >= 9 &&
                  (device_->configurations()[0][7] & USB_CONFIG_REMOTE_WAKEUP);
      caps->DeviceD1 = FALSE;
      caps->DeviceD2 = TRUE;
      caps->LockSupported = FALSE;
      caps->EjectSupported = FALSE;
      caps->Removable = TRUE;
      caps->DockDevice = FALSE;
      caps->UniqueID = dd.size() >= 18 && dd[16] != 0 && !StringOf(*device_, dd[16]).empty();
      caps->SilentInstall = FALSE;
      caps->RawDeviceOK = FALSE;
      caps->SurpriseRemovalOK = FALSE;
      caps->WakeFromD0 = FALSE;
      caps->WakeFromD1 = FALSE;
      caps->WakeFromD2 = wake;
      caps->WakeFromD3 = FALSE;
      caps->Address = static_cast<ULONG>(number_);
      caps->UINumber = static_cast<ULONG>(number_);
      caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
      caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      caps->DeviceState[PowerSystemSleeping1] = wake ? PowerDeviceD2 : PowerDeviceD3;
      caps->DeviceState[PowerSystemSleeping2] = wake ? PowerDeviceD2 : PowerDeviceD3;
      caps->DeviceState[PowerSystemSleeping3] = wake ? PowerDeviceD2 : PowerDeviceD3;
      caps->DeviceState[PowerSystemHibernate] = PowerDeviceD3;
      caps->DeviceState[PowerSystemShutdown] = PowerDeviceD3;
      caps->SystemWake = wake ? PowerSystemSleeping3 : PowerSystemUnspecified;
      caps->DeviceWake = wake ? PowerDeviceD2 : PowerDeviceUnspecified;
      caps->D1Latency = 0;
      caps->D2Latency = 0;
      caps->D3Latency = 0;
      if (capabilities_hook) capabilities_hook(*caps);
      std::memcpy(asked, caps, size);
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_QUERY_ID: {
      std::string vid = Hex(device_->idVendor(), 4), pid = Hex(device_->idProduct(), 4),
                  rev = Hex(device_->bcdDevice(), 4);
      std::string base = "USB\\VID_" + vid + "&PID_" + pid;
      std::vector<std::u16string> ids;
      bool multi = true;
      switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
          ids = {Widen(base)};
          multi = false;
          break;
        case BusQueryHardwareIDs:
          ids = {Widen(base + "&REV_" + rev), Widen(base)};
          break;
        case BusQueryCompatibleIDs: {
          auto interfaces = device_->Interfaces();
          uint8_t cls = dd.size() > 4 ? dd[4] : 0, sub = dd.size() > 5 ? dd[5] : 0, prot = dd.size() > 6 ? dd[6] : 0;
          size_t numbers = 0;
          for (const auto& i : interfaces) numbers += i.alternate == 0;
          if (cls == 0 && numbers > 1) {
            ids = {u"USB\\DevClass_00&SubClass_00&Prot_00", u"USB\\DevClass_00&SubClass_00", u"USB\\DevClass_00",
                   u"USB\\COMPOSITE"};
          } else {
            if (cls == 0 && !interfaces.empty()) {
              cls = interfaces[0].cls;
              sub = interfaces[0].subclass;
              prot = interfaces[0].protocol;
            }
            std::string c = "USB\\Class_" + Hex(cls, 2);
            ids = {Widen(c + "&SubClass_" + Hex(sub, 2) + "&Prot_" + Hex(prot, 2)), Widen(c + "&SubClass_" + Hex(sub, 2)),
                   Widen(c)};
          }
          break;
        }
        case BusQueryInstanceID: {
          std::u16string serial = dd.size() >= 18 ? StringOf(*device_, dd[16]) : u"";
          ids = {serial.empty() ? Widen(std::to_string(number_)) : serial};
          multi = false;
          break;
        }
        default:
          ids.clear();
          break;
      }
      if (ids.empty()) break;
      PWCHAR buffer = PoolStrings(ids, multi);
      status = buffer ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
      information = reinterpret_cast<ULONG_PTR>(buffer);
      break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
      std::u16string text;
      if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
        text = dd.size() >= 18 ? StringOf(*device_, dd[15]) : u"";
        if (text.empty()) text = u"USB Device";
      } else if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation) {
        text = Widen("Port_#" + std::string(4 - std::min<size_t>(4, std::to_string(number_).size()), '0') +
                     std::to_string(number_) + ".Hub_#0001");
      } else {
        break;
      }
      PWCHAR buffer = PoolStrings({text}, false);
      status = buffer ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
      information = reinterpret_cast<ULONG_PTR>(buffer);
      break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
        auto* relations =
            static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kHubTag));
        if (!relations) {
          status = STATUS_INSUFFICIENT_RESOURCES;
          break;
        }
        relations->Count = 1;
        relations->Objects[0] = pdo_;
        ObReferenceObject(pdo_);
        status = STATUS_SUCCESS;
        information = reinterpret_cast<ULONG_PTR>(relations);
      }
      break;
    default:
      break;
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Suspends or resumes the device for a device set-power. IRQL <= DISPATCH_LEVEL.
NTSTATUS Port::SetDevicePower(DEVICE_POWER_STATE state) {
  if (state == PowerDeviceD0) {
    if (power_up_fail_ != STATUS_SUCCESS) {
      NTSTATUS failed = power_up_fail_;
      power_up_fail_ = STATUS_SUCCESS;
      return failed;
    }
    if (power_state_ != PowerDeviceD0 && connected_) {
      device_->Resume();
      device_->Log({LogEntry::Kind::Resume, 0, 0, {}, {}, 0});
    }
  } else if (power_state_ == PowerDeviceD0 && connected_) {
    device_->Suspend();
    device_->Log({LogEntry::Kind::Suspend, 0, 0, {}, {}, 0});
  }
  power_state_ = state;
  POWER_STATE reported;
  reported.DeviceState = state;
  PoSetPowerState(pdo_, DevicePowerState, reported);
  // As the hub does: a request for D0 ends the selective suspend, so the pending idle request
  // completes with success (a wake by a request waits for that completion).
  if (state == PowerDeviceD0) CompleteIdle(STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// IRQL <= DISPATCH_LEVEL.
NTSTATUS Port::DispatchPower(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      status = stack->Parameters.Power.Type == DevicePowerState ? SetDevicePower(stack->Parameters.Power.State.DeviceState)
                                                                : STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_POWER:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_WAIT_WAKE: {
      bool wake = !device_->configurations().empty() && device_->configurations()[0].size() >= 9 &&
                  (device_->configurations()[0][7] & USB_CONFIG_REMOTE_WAKEUP);
      if (irp->Cancel) {
        status = STATUS_CANCELLED;
        break;
      }
      if (!wake) {
        status = STATUS_NOT_SUPPORTED;
        break;
      }
      if (!connected_) {
        status = STATUS_NO_SUCH_DEVICE;
        break;
      }
      if (wait_wake_.pending()) {
        status = STATUS_DEVICE_BUSY;
        break;
      }
      PoStartNextPowerIrp(irp);
      NTSTATUS held = wait_wake_.Hold(irp);
      if (held != STATUS_PENDING || !wait_wake_.pending()) return held;
      // Arming: the hub lets the device signal wake-up.
      Setup s{0x00, 0x03, USB_FEATURE_REMOTE_WAKEUP, 0, 0};
      ControlReply reply = device_->Control(s, {});
      device_->Log({LogEntry::Kind::Control, 0, 0, s, {}, reply.status});
      return STATUS_PENDING;
    }
    default:
      break;
  }
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// ---- the hub driver -------------------------------------------------------------------------

// PASSIVE_LEVEL. The hub's function device on the root enumerator's PDO.
NTSTATUS HubAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  Bus* bus = Machine::Require().Find<Bus>();
  if (!bus) return STATUS_NO_SUCH_DEVICE;
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(HubDeviceExtension), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  HubDeviceExtension* ext = ExtensionOf(fdo);
  ext->kind = HubDeviceExtension::kHub;
  ext->port = nullptr;
  ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags |= DO_POWER_PAGABLE;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  bus->hub_fdo_ = fdo;
  bus->hub_pdo_ = pdo;
  return STATUS_SUCCESS;
}

namespace {

NTSTATUS ForwardDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  if (irp->PendingReturned) KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// PASSIVE_LEVEL. Sends the IRP down and waits for it to come back.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, ForwardDone, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(lower, irp);
  if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS PassDown(PDEVICE_OBJECT fdo, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ExtensionOf(fdo)->lower, irp);
}

}  // namespace

// PASSIVE_LEVEL.
NTSTATUS HubFdoPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  Bus& bus = Machine::Require().Get<Bus>();
  HubDeviceExtension* ext = ExtensionOf(fdo);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      NTSTATUS status = ForwardAndWait(ext->lower, irp);
      irp->IoStatus.Status = status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
      if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) break;
      std::vector<PDEVICE_OBJECT> children;
      for (auto& port : bus.ports_) {
        if (port->reported_ && port->connected_ && port->pdo_) children.push_back(port->pdo_);
      }
      SIZE_T size = sizeof(DEVICE_RELATIONS) + (children.empty() ? 0 : children.size() - 1) * sizeof(PDEVICE_OBJECT);
      auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kHubTag));
      if (!relations) {
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      relations->Count = static_cast<ULONG>(children.size());
      for (size_t i = 0; i < children.size(); ++i) {
        relations->Objects[i] = children[i];
        ObReferenceObject(children[i]);
      }
      if (irp->IoStatus.Information) ExFreePool(reinterpret_cast<PVOID>(irp->IoStatus.Information));
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(fdo, irp);
    }
    case IRP_MN_REMOVE_DEVICE: {
      bus.DeletePorts();
      irp->IoStatus.Status = STATUS_SUCCESS;
      PDEVICE_OBJECT lower = ext->lower;
      IoSkipCurrentIrpStackLocation(irp);
      NTSTATUS status = IoCallDriver(lower, irp);
      IoDetachDevice(lower);
      IoDeleteDevice(fdo);
      bus.hub_fdo_ = nullptr;
      bus.hub_pdo_ = nullptr;
      return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    default:
      break;
  }
  return PassDown(fdo, irp);
}

namespace {

NTSTATUS HubDispatchInternal(PDEVICE_OBJECT device, PIRP irp) {
  if (ExtensionOf(device)->kind == HubDeviceExtension::kHub) return PassDown(device, irp);
  return PortOf(device)->DispatchInternal(irp);
}

NTSTATUS HubDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  if (ExtensionOf(device)->kind == HubDeviceExtension::kHub) return HubFdoPnp(device, irp);
  return PortOf(device)->DispatchPnp(irp);
}

NTSTATUS HubDispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  if (ExtensionOf(device)->kind == HubDeviceExtension::kHub) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ExtensionOf(device)->lower, irp);
  }
  return PortOf(device)->DispatchPower(irp);
}

NTSTATUS HubDispatchOther(PDEVICE_OBJECT device, PIRP irp) {
  if (ExtensionOf(device)->kind == HubDeviceExtension::kHub) return PassDown(device, irp);
  UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  NTSTATUS status = irp->IoStatus.Status;
  if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP) {
    status = STATUS_SUCCESS;
  } else if (major != IRP_MJ_SYSTEM_CONTROL) {
    status = STATUS_INVALID_DEVICE_REQUEST;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = HubDispatchOther;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = HubDispatchInternal;
  driver->MajorFunction[IRP_MJ_PNP] = HubDispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = HubDispatchPower;
  driver->DriverExtension->AddDevice = HubAddDevice;
  if (Bus* bus = Machine::Require().Find<Bus>()) bus->driver_ = driver;
  return STATUS_SUCCESS;
}

// ---- the bus ---------------------------------------------------------------------------------

Bus::Bus(Machine& machine) : machine_(machine) {
  // The managers the bus leans on are made first, so they are still there when the bus shuts
  // down (components end in reverse order of creation).
  machine.Get<PnpManager>();
  machine.Get<PowerManager>();
}

Bus::~Bus() = default;

// PASSIVE_LEVEL. The root hub: a root-enumerated device whose driver is the hub driver.
void Bus::EnsureHub() {
  if (hub_) return;
  PnpManager& pnp = machine_.Get<PnpManager>();
  if (!pnp.FindDriver(u"usbhub")) {
    pnp.RegisterDriver(u"usbhub", HubDriverEntry);
    pnp.Install({u"ROOT\\USBHUB", u"usbhub", kClassGuidUsb, u"USB", {}});
  }
  RootDevice hub;
  hub.device_id = u"ROOT\\USBHUB";
  hub.description = u"USB Root Hub";
  hub_ = pnp.Plug(hub);
}

// Ports that are gone and that nothing in the machine refers to any more leave the bus's list
// and give back what they held (pipes, configuration records, buffers). Their small records
// stay a while, since a test may still ask one whether it is connected; the device model is
// released once kKeptGonePorts later gone ports have followed, the record itself once
// kKeptReleasedPorts have, so a machine that plugs thousands of times keeps a bounded heap.
void Bus::ReleaseGonePorts() {
  for (auto it = ports_.begin(); it != ports_.end();) {
    if ((*it)->Released()) {
      (*it)->ReleaseState();
      released_.push_back(std::move(*it));
      it = ports_.erase(it);
    } else {
      ++it;
    }
  }
  if (released_.size() > kKeptGonePorts) released_[released_.size() - kKeptGonePorts - 1]->device_.reset();
  while (released_.size() > kKeptReleasedPorts) released_.pop_front();
}

Port& Bus::NewPort(std::shared_ptr<Device> device, Speed speed, bool reported) {
  EnsureHub();
  ReleaseGonePorts();
  ports_.push_back(std::make_unique<Port>(*this, std::move(device), speed, next_number_++));
  Port& port = *ports_.back();
  port.reported_ = reported;
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS status = driver_ ? IoCreateDevice(driver_, sizeof(HubDeviceExtension), nullptr, FILE_DEVICE_USB,
                                             FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo)
                            : STATUS_NO_SUCH_DEVICE;
  if (NT_SUCCESS(status)) {
    HubDeviceExtension* ext = ExtensionOf(pdo);
    ext->kind = HubDeviceExtension::kPort;
    ext->port = &port;
    ext->lower = nullptr;
    pdo->Flags |= DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    port.pdo_ = pdo;
  }
  port.device_->Attach(&port);
  return port;
}

Port& Bus::Plug(std::shared_ptr<Device> device, Speed speed) {
  Port& port = NewPort(std::move(device), speed, true);
  Announce(port);
  machine_.Get<PnpManager>().WaitIdle();
  return port;
}

Port& Bus::Attach(std::shared_ptr<Device> device, Speed speed) { return NewPort(std::move(device), speed, false); }

void Bus::Unplug(Port& port) {
  port.Disconnect();
  machine_.Get<PnpManager>().WaitIdle();
}

Devnode* Bus::DevnodeOf(const Port& port) {
  return port.pdo_ ? machine_.Get<PnpManager>().FromPdo(port.pdo_) : nullptr;
}

// Any IRQL <= DISPATCH_LEVEL: the hub's relations changed.
void Bus::Announce(Port& port) {
  if (port.reported_ && hub_pdo_) IoInvalidateDeviceRelations(hub_pdo_, BusRelations);
}

// Any IRQL <= DISPATCH_LEVEL: the PnP manager finds the port missing from the hub's relations
// and sends surprise removal and removal, which deletes the port device. A device that drops
// off in a bus event is reported from the hub's worker, as the hub reports every change.
void Bus::ReportGone(Port& port) {
  ++port.threads_;
  AtPassive([this, &port] {
    if (port.reported_ && hub_pdo_) IoInvalidateDeviceRelations(hub_pdo_, BusRelations);
    --port.threads_;
  });
}

// Any IRQL <= DISPATCH_LEVEL. Runs `work` at PASSIVE_LEVEL: at once when the caller is there,
// else on a hub worker thread of its own, which runs before the clock moves on.
void Bus::AtPassive(std::function<void()> work) {
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    work();
    return;
  }
  Scheduler& scheduler = machine_.scheduler();
  scheduler.Detach(scheduler.CreateThread("usbhub-worker", std::move(work), PASSIVE_LEVEL));
}

// The hub goes: every port device goes with it.
void Bus::DeletePorts() {
  for (auto& port : ports_) {
    if (port->connected_) {
      port->reported_ = false;  // nothing to tell the PnP manager any more
      port->Disconnect();
    }
    if (port->pdo_) {
      PDEVICE_OBJECT pdo = port->pdo_;
      port->pdo_ = nullptr;
      IoDeleteDevice(pdo);
    }
  }
}

void Bus::Shutdown() {
  // Unplug what is reported so drivers above see an orderly surprise removal, then the rest.
  bool any = false;
  for (auto& port : ports_) {
    if (port->reported_ && port->connected_) {
      port->Disconnect();
      any = true;
    }
  }
  if (any) machine_.Get<PnpManager>().WaitIdle();
  for (auto& port : ports_) {
    if (port->connected_) port->Disconnect();
  }
}

}  // namespace sim::usb
