// The port device's answers to Plug and Play and power requests, as a bus driver's PDO gives
// them, and the root hub that owns the ports.
#include <usbioctl.h>

#include <cstdio>
#include <cstring>

#include "platform/kernel/io/sim_io.h"
#include "platform/usb/bus.h"

namespace sim::usb {

namespace {

constexpr ULONG kHubTag = 0x48425355;  // "USBH" in a pool dump

struct PortExtension {
  Port* port;
};

Port* PortOf(PDEVICE_OBJECT device) { return static_cast<PortExtension*>(device->DeviceExtension)->port; }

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

NTSTATUS HubDispatchInternal(PDEVICE_OBJECT device, PIRP irp) { return PortOf(device)->DispatchInternal(irp); }
NTSTATUS HubDispatchPnp(PDEVICE_OBJECT device, PIRP irp) { return PortOf(device)->DispatchPnp(irp); }
NTSTATUS HubDispatchPower(PDEVICE_OBJECT device, PIRP irp) { return PortOf(device)->DispatchPower(irp); }
NTSTATUS HubDispatchOther(PDEVICE_OBJECT device, PIRP irp) {
  NTSTATUS status = irp->IoStatus.Status;
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE ||
      IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CLOSE) {
    status = STATUS_SUCCESS;
  } else if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_SYSTEM_CONTROL) {
    status = STATUS_INVALID_DEVICE_REQUEST;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = HubDispatchOther;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = HubDispatchInternal;
  driver->MajorFunction[IRP_MJ_PNP] = HubDispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = HubDispatchPower;
  return STATUS_SUCCESS;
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
      FailAll(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, true);
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE: {
      FailAll(STATUS_DELETE_PENDING, USBD_STATUS_DEVICE_GONE, true);
      removed_ = true;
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
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      if (!caps || caps->Size < sizeof(DEVICE_CAPABILITIES) || caps->Version != 1) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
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
    default:
      break;
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static VOID PortPowerCancel(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  PortOf(device)->CancelIrp(irp);
}

// IRQL <= DISPATCH_LEVEL.
NTSTATUS Port::DispatchPower(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      if (stack->Parameters.Power.Type == DevicePowerState) {
        DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
        if (state == PowerDeviceD0) {
          if (power_up_fail_ != STATUS_SUCCESS) {
            status = power_up_fail_;
            power_up_fail_ = STATUS_SUCCESS;
            break;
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
      }
      status = STATUS_SUCCESS;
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
      KIRQL irql;
      KeAcquireSpinLock(&lock_, &irql);
      if (wait_wake_irp_) {
        KeReleaseSpinLock(&lock_, irql);
        status = STATUS_DEVICE_BUSY;
        break;
      }
      wait_wake_irp_ = irp;
      IoMarkIrpPending(irp);
      IoSetCancelRoutine(irp, PortPowerCancel);
      if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        wait_wake_irp_ = nullptr;
        KeReleaseSpinLock(&lock_, irql);
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
      }
      KeReleaseSpinLock(&lock_, irql);
      // Arming: the hub lets the device signal wake-up.
      Setup s{0x00, 0x03, USB_FEATURE_REMOTE_WAKEUP, 0, 0};
      ControlReply reply = device_->Control(s, {});
      device_->Log({LogEntry::Kind::Control, 0, 0, s, {}, reply.status});
      return STATUS_PENDING;
    }
    default:
      break;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// ---- the bus ---------------------------------------------------------------------------------

Bus::Bus(Machine& machine) : machine_(machine) {
  NTSTATUS status = STATUS_SUCCESS;
  // Loading the hub driver first makes the I/O manager older than the bus, so the bus shuts
  // down (and deletes its port devices) before it.
  driver_ = io::LoadDriver(u"usbhub", HubDriverEntry, &status);
}

Bus::~Bus() = default;

Port& Bus::NewPort(std::shared_ptr<Device> device, Speed speed) {
  ports_.push_back(std::make_unique<Port>(*this, std::move(device), speed, next_number_++));
  Port& port = *ports_.back();
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver_, sizeof(PortExtension), nullptr, FILE_DEVICE_USB,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
  if (NT_SUCCESS(status)) {
    static_cast<PortExtension*>(pdo->DeviceExtension)->port = &port;
    pdo->Flags |= DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    port.pdo_ = pdo;
  }
  port.device_->Attach(&port);
  return port;
}

Port& Bus::Plug(std::shared_ptr<Device> device, Speed speed) {
  Port& port = NewPort(std::move(device), speed);
  Announce(port);
  return port;
}

void Bus::Unplug(Port& port) { port.Disconnect(); }

// Hook to the PnP manager: a new device on the root hub.
void Bus::Announce(Port& port) {}

// Hook to the PnP manager: the device of `port` is gone (surprise removal).
void Bus::ReportGone(Port& port) {}

void Bus::Shutdown() {
  for (auto& port : ports_) {
    if (port->connected_) port->Disconnect();
    if (port->pdo_) {
      PDEVICE_OBJECT pdo = port->pdo_;
      port->pdo_ = nullptr;
      IoDeleteDevice(pdo);
    }
  }
  if (driver_) io::UnloadDriver(driver_);
  driver_ = nullptr;
}

}  // namespace sim::usb
