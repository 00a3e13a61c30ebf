// The hub's port device: executes the internal USB requests of one attached device against its
// model. Transfers queue per pipe and are serviced by hardware events on the virtual clock,
// frame by frame; they complete from that event context (DISPATCH_LEVEL), never inside the
// submitting call unless the port or the request is set to complete synchronously.
//
// Locking: the port's spin lock guards the pipes, their queues, the idle and wait-wake IRPs.
// It is never held while an IRP is completed or a callback of a driver runs.
#include "platform/usb/bus.h"
#include "platform/kernel/sim/pnp.h"

#include <usbdlib.h>
#include <usbioctl.h>

#include <algorithm>
#include <cstring>

namespace sim::usb {

namespace {

constexpr uint8_t kGetStatus = 0x00, kClearFeature = 0x01, kSetFeature = 0x03, kGetDescriptor = 0x06,
                  kSetDescriptor = 0x07, kGetConfiguration = 0x08, kSetConfiguration = 0x09,
                  kGetInterface = 0x0A, kSetInterface = 0x0B;

// Meant for port devices only: the hub's own function device uses the same extension type, but its
// port field does not apply.
Port* PortOf(PDEVICE_OBJECT device) { return static_cast<HubDeviceExtension*>(device->DeviceExtension)->port; }

// Maps a USBD status to the NTSTATUS that the IRP completes with. The unsigned cast lets codes
// with the top bit set match the case labels. A code that is not listed, such as a stall or a data
// underrun, becomes STATUS_UNSUCCESSFUL, so a client has to read the URB status to tell these
// apart.
NTSTATUS NtStatusOf(int32_t usbd) {
  switch (static_cast<uint32_t>(usbd)) {
    case 0: return STATUS_SUCCESS;
    case 0xC0010000u: return STATUS_CANCELLED;
    case 0xC0007000u: return STATUS_DEVICE_NOT_CONNECTED;
    case 0xC0006000u: return STATUS_IO_TIMEOUT;
    case 0x80000200u:
    case 0x80000300u:
    case 0x80000600u:
    case 0xC0000F00u: return STATUS_INVALID_PARAMETER;
    case 0xC0000E00u: return STATUS_NOT_SUPPORTED;
    case 0xC0001000u: return STATUS_INSUFFICIENT_RESOURCES;
    default: return STATUS_UNSUCCESSFUL;
  }
}

// The data buffer of a transfer URB: TransferBuffer, else the MDL's mapping.
PUCHAR BufferOf(PVOID buffer, PMDL mdl) {
  // TransferBuffer wins when both are given. A null result means the URB named no buffer, which
  // SubmitUrb accepts only for a length of 0.
  if (buffer) return static_cast<PUCHAR>(buffer);
  if (!mdl) return nullptr;
  if (mdl->MappedSystemVa) return static_cast<PUCHAR>(mdl->MappedSystemVa);
  // With no system mapping, the data starts ByteOffset bytes into the MDL's first page.
  return static_cast<PUCHAR>(mdl->StartVa) + mdl->ByteOffset;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// At high speed a frame here is a 125 microsecond microframe: 13 bulk packets of 512 bytes make
// 6656 bytes in each. Every other speed gets the full-speed figures: 19 packets of 64 bytes make
// 1216 bytes per millisecond.
BusTiming TimingOf(Speed speed) {
  if (speed == Speed::High) return {125 * kMicrosecond, 13};
  return {kMillisecond, 19};
}

// One endpoint's queue and its host-side state, guarded by the port lock. The address of a Pipe is
// the USBD_PIPE_HANDLE given to clients, so the object must neither move nor be freed while a
// client may still present the handle.
struct Port::Pipe {
  uint8_t endpoint = 0;
  USBD_PIPE_TYPE type = UsbdPipeTypeControl;
  uint16_t mps = 64;
  uint8_t interval = 0;
  uint8_t interface = 0;
  // Set by a stall, an overrun, an underrun or a halting fault. SubmitUrb then refuses new
  // transfers until ResetPipe, or an accepted CLEAR_FEATURE(ENDPOINT_HALT), clears it.
  bool halted = false;
  bool waiting = false;  // the head transfer waits for the device (NAK)
  Time last_poll = -1;   // interrupt pipes: when the host last polled the endpoint (-1: never)
  // The pending service event, 0 when there is none. QueueTransfer and InReady schedule a service
  // only when this is 0, so that a pipe is not serviced twice in one frame.
  Scheduler::EventId event = 0;
  // Oldest first. The pointers are owning in effect: a transfer is deleted by CompleteTransfer,
  // after it has been taken off this queue.
  std::deque<Transfer*> queue;
  bool in() const { return (endpoint & 0x80) != 0; }
};

// The state of one transfer URB between QueueTransfer and CompleteTransfer. Whoever gets a
// non-null result from IoSetCancelRoutine(irp, nullptr) owns its completion; if the cancel routine
// was already taken, CancelIrp completes it instead. This rule is what keeps an IRP from being
// completed twice.
struct Port::Transfer {
  PIRP irp = nullptr;
  PURB urb = nullptr;
  Pipe* pipe = nullptr;
  bool control = false;
  Setup setup;
  bool in = false;
  PUCHAR buffer = nullptr;
  ULONG length = 0;
  // Bytes transferred so far. It survives from one service to the next and is what the client
  // finally reads as the transfer length.
  ULONG moved = 0;
  bool short_ok = false;
  bool started = false;
  // The device will not answer: the transfer stays queued until it is cancelled, aborted or failed
  // by a disconnect.
  bool never = false;
  bool offered = false;   // OUT data taken by the device
  bool finishing = false; // done; waits for its completion time
  // Set by FailAll when a cancel routine already owns the IRP; Step, Service and the completion
  // event then leave the transfer alone.
  bool cancelling = false;
  // OUT only: packets still to be sent over the bus after the device has accepted the data.
  int64_t packets_left = 0;
  // The event that will complete a finished transfer. It holds a raw pointer to this object, so it
  // must be cancelled before the transfer is deleted by any other path.
  Scheduler::EventId done_event = 0;
  // Length limit set by a Short fault. While it has a value, ending early does not count as a data
  // underrun.
  std::optional<uint32_t> cap;
  NTSTATUS status = STATUS_SUCCESS;
  int32_t usbd = 0;
};

// What the configuration handle points at: a record that starts "CONF" and holds, at +16, a
// pointer to an "XFAC" record, which legacy code of the oldest systems reads and patches. On
// code 1 the XFAC record keeps, at +8 (8 bytes) and +16 (the ninth), the leading bytes of the
// first interface descriptor that has endpoints, and is blank when none has.
struct Port::ConfigRecord {
  char signature[8] = {'C', 'O', 'N', 'F', 0, 0, 0, 0};
  uint8_t reserved[8] = {};
  // Its place at +16 comes from the two 8-byte arrays in front; adding or resizing a field before
  // it moves what legacy code reads.
  void* xfac = nullptr;
  uint8_t room[64] = {};
  struct Xfac {
    char signature[8] = {'X', 'F', 'A', 'C', 0, 0, 0, 0};
    uint8_t data[64] = {};
  } xfac_record;
  // Only the addresses are used, as interface handles. An interface number is one byte, so 256
  // entries cover every index.
  uint8_t interface_handles[256] = {};
  ConfigRecord() { xfac = &xfac_record; }
};

Port::Port(Bus& bus, std::shared_ptr<Device> device, Speed speed, int number)
    : bus_(bus), device_(std::move(device)), speed_(speed), number_(number) {
  KeInitializeSpinLock(&lock_);
  default_pipe_ = std::make_unique<Pipe>();
  // Control transfers use the default pipe, which exists for the whole life of the port and is not
  // in live_pipes_. A model that reports 0 for endpoint 0 gets 64.
  default_pipe_->mps = device_->MaxPacketSize(0);
  if (default_pipe_->mps == 0) default_pipe_->mps = 64;
}

Port::~Port() = default;

Ticks Port::Now() const { return bus_.machine().scheduler().Now(); }

// Device code that runs later on the bus clock. A negative delay counts as 0, and the connection
// is tested when the event fires, so a callback set before an unplug does nothing after it.
void Port::After(Ticks delay, std::function<void()> fn) {
  Schedule(Now() + std::max<Ticks>(delay, 0), [this, fn = std::move(fn)] {
    if (connected_) fn();
  });
}

// The thread is detached, so nobody joins it; threads_ is what tells Released() that its body may
// still use the port.
void Port::StartThread(std::string name, std::function<void()> body) {
  ++threads_;
  Scheduler& scheduler = bus_.machine().scheduler();
  scheduler.Detach(scheduler.CreateThread(
      std::move(name),
      [this, body = std::move(body)] {
        body();
        --threads_;
      },
      PASSIVE_LEVEL, ThreadKind::Firmware));
}

// Records the id of each event so that Released() can ask whether one is still pending. Ids of
// events that have run are dropped only once 32 have gathered, which keeps the list short without
// a search on each call.
Scheduler::EventId Port::Schedule(Time at, std::function<void()> fn) {
  Scheduler& scheduler = bus_.machine().scheduler();
  if (events_.size() >= 32) {
    events_.erase(std::remove_if(events_.begin(), events_.end(),
                                 [&](Scheduler::EventId id) { return !scheduler.Pending(id); }),
                  events_.end());
  }
  Scheduler::EventId id = scheduler.ScheduleAt(at, std::move(fn));
  events_.push_back(id);
  return id;
}

// Call only when Released() is true, since it destroys the pipes that events and queued transfers
// point to. live_pipes_ goes before all_pipes_, which owns the objects. Assigning fresh containers
// gives back memory that clear() alone would keep. default_pipe_ stays because pending_transfers()
// reads it.
void Port::ReleaseState() {
  default_pipe_->queue.clear();
  live_pipes_ = std::unordered_set<Pipe*>();
  all_pipes_.clear();
  all_pipes_.shrink_to_fit();
  current_config_ = nullptr;
  configs_.clear();
  configs_.shrink_to_fit();
  selected_config_ = std::vector<uint8_t>();
  events_ = std::vector<Scheduler::EventId>();
  out_scratch_ = Bytes();
}

// Each condition stands for something that still holds a pointer to this port: a live connection,
// the device object, a thread, an idle or wait-wake request, a queued transfer or a scheduled
// event.
bool Port::Released() const {
  if (connected_ || pdo_ != nullptr || threads_ != 0 || idle_irp_ != nullptr || idle_callback_running_ ||
      wait_wake_.pending() || pending_transfers() != 0) {
    return false;
  }
  Scheduler& scheduler = bus_.machine().scheduler();
  for (Scheduler::EventId id : events_) {
    if (scheduler.Pending(id)) return false;
  }
  return true;
}

void Port::Sleep(Ticks duration) { bus_.machine().scheduler().Advance(duration); }

// The next frame boundary, strictly after now: with 1 ms frames, both 3.0 ms and 3.4 ms give 4 ms.
// A transfer queued exactly on a boundary therefore waits a full frame.
Time Port::NextFrame() const {
  Duration frame = TimingOf(speed_).frame;
  return (Now() / frame + 1) * frame;
}

// Counts the default pipe separately because it is not a member of live_pipes_.
size_t Port::pending_transfers() const {
  size_t n = default_pipe_->queue.size();
  for (Pipe* p : live_pipes_) n += p->queue.size();
  return n;
}

// Once IoCompleteRequest is called the IRP belongs to its sender again, so nothing may read or
// write it afterwards.
void Port::CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Checks a handle by looking it up as a pointer value, without reading through it. A handle from
// an earlier selection, or an arbitrary value, gives nullptr.
Port::Pipe* Port::FindPipe(USBD_PIPE_HANDLE handle) {
  auto* p = static_cast<Pipe*>(handle);
  return live_pipes_.count(p) ? p : nullptr;
}

// The endpoint address includes the direction bit, so 0x02 and 0x82 are different pipes. Replaced
// pipes are not searched.
Port::Pipe* Port::PipeOfEndpoint(uint8_t ep) {
  for (Pipe* p : live_pipes_) {
    if (p->endpoint == ep) return p;
  }
  return nullptr;
}

// ---- IRP_MJ_INTERNAL_DEVICE_CONTROL ----------------------------------------------------------

// IRQL <= DISPATCH_LEVEL.
NTSTATUS Port::DispatchInternal(PIRP irp) {
  // Each branch either completes the IRP itself or hands it to a method that completes or queues
  // it. The value returned must agree with that: STATUS_PENDING for a queued request, otherwise
  // the completion status.
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  switch (code) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
      return SubmitUrb(irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    // A status set through OverridePortStatus wins over the real state, even after an unplug;
    // without one, a disconnected port reports 0.
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
      auto* status = static_cast<PULONG>(stack->Parameters.Others.Argument1);
      if (!status) {
        CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
      }
      *status = port_status_override_ ? *port_status_override_
                                      : connected_ ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
      CompleteIrp(irp, STATUS_SUCCESS);
      return STATUS_SUCCESS;
    }
    case IOCTL_INTERNAL_USB_CYCLE_PORT: {
      // CyclePort disconnects first, so the queued transfers and the idle request are failed
      // before this IRP completes.
      NTSTATUS status = CyclePort();
      CompleteIrp(irp, status);
      return status;
    }
    case IOCTL_INTERNAL_USB_RESET_PORT: {
      // Only the connection is reported; pipes and queued transfers are left as they are.
      NTSTATUS status = connected_ ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
      CompleteIrp(irp, status);
      return status;
    }
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
      return IdleNotification(irp);
    case IOCTL_INTERNAL_USB_GET_HUB_COUNT: {
      auto* count = static_cast<PULONG>(stack->Parameters.Others.Argument1);
      if (count) *count = 1;
      NTSTATUS status = count ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
      CompleteIrp(irp, status);
      return status;
    }
    default:
      return HubRequest(irp);
  }
}

NTSTATUS Port::SubmitUrb(PIRP irp, PURB urb) {
  // Without a URB there is nowhere to write a USBD status, so this test comes before the fail
  // helper is used.
  if (!urb) {
    CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  // Sets the URB status before completing the IRP, because the sender may free or reuse the URB as
  // soon as completion runs. It also serves for a success that needs no transfer, as with the
  // frame number.
  auto fail = [&](NTSTATUS status, int32_t usbd) {
    urb->UrbHeader.Status = usbd;
    CompleteIrp(irp, status);
    return status;
  };
  // Disconnect clears connected_ before it fails the queues, so a client that resubmits from its
  // completion routine is turned away here and does not refill a dead pipe.
  if (!connected_) return fail(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
  if (irp->Cancel) return fail(STATUS_CANCELLED, USBD_STATUS_CANCELED);

  USHORT function = urb->UrbHeader.Function;
  // Builds a transfer for the default pipe from the fields of a control URB. The different URB
  // functions are all reduced to a setup packet here, and QueueTransfer takes over the IRP. On a
  // failed check the unique_ptr frees the transfer and the IRP is completed.
  auto control = [&](UCHAR request_type, UCHAR request, USHORT value, USHORT index, PVOID buffer, PMDL mdl,
                     ULONG length, bool in) {
    auto t = std::make_unique<Transfer>();
    t->control = true;
    t->pipe = default_pipe_.get();
    t->setup = {request_type, request, value, index, static_cast<uint16_t>(length)};
    t->in = in;
    t->buffer = BufferOf(buffer, mdl);
    t->length = length;
    if (length && !t->buffer) return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    // wLength has only 16 bits, so 0x10000 would turn into 0 in the setup packet while the
    // transfer still carried the full length.
    if (length > 0xFFFF) return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    return QueueTransfer(irp, std::move(t));
  };

  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
    case URB_FUNCTION_SELECT_INTERFACE: {
      // Selections finish within this call. Both methods write the URB status and leave it to this
      // point to complete the IRP.
      NTSTATUS status = function == URB_FUNCTION_SELECT_CONFIGURATION ? SelectConfiguration(urb) : SelectInterface(urb);
      CompleteIrp(irp, status);
      return status;
    }
    case URB_FUNCTION_ABORT_PIPE: {
      NTSTATUS status = AbortPipe(urb);
      CompleteIrp(irp, status);
      return status;
    }
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: {
      NTSTATUS status = ResetPipe(urb);
      CompleteIrp(irp, status);
      return status;
    }
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      // Frame numbers count whole milliseconds of virtual time, at high speed too: 2.7 ms gives
      // frame 2.
      urb->UrbGetCurrentFrameNumber.FrameNumber = static_cast<ULONG>(Now() / kMillisecond);
      return fail(STATUS_SUCCESS, USBD_STATUS_SUCCESS);

    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT: {
      auto& r = urb->UrbControlDescriptorRequest;
      bool get = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ||
                 function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ||
                 function == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
      // Recipient codes of a USB setup packet: 0 device, 1 interface, 2 endpoint. The branches
      // further down add 3 for other.
      UCHAR recipient = (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ||
                         function == URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE)
                            ? 0
                            : (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ||
                               function == URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE)
                                  ? 1
                                  : 2;
      // wValue holds the descriptor type in the high byte and the index in the low one:
      // configuration descriptor (type 2) number 0 from the device becomes request type 0x80,
      // request 0x06, wValue 0x0200.
      return control(static_cast<UCHAR>((get ? 0x80 : 0) | recipient), get ? kGetDescriptor : kSetDescriptor,
                     static_cast<USHORT>(r.DescriptorType << 8 | r.Index), r.LanguageId, r.TransferBuffer,
                     r.TransferBufferMDL, r.TransferBufferLength, get);
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: {
      auto& r = urb->UrbControlGetStatusRequest;
      UCHAR recipient = function == URB_FUNCTION_GET_STATUS_FROM_DEVICE      ? 0
                        : function == URB_FUNCTION_GET_STATUS_FROM_INTERFACE ? 1
                        : function == URB_FUNCTION_GET_STATUS_FROM_ENDPOINT  ? 2
                                                                             : 3;
      // A status answer is two bytes. A larger buffer is accepted, but only two bytes are
      // requested below.
      if (r.TransferBufferLength < 2) return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      return control(static_cast<UCHAR>(0x80 | recipient), kGetStatus, 0, r.Index, r.TransferBuffer,
                     r.TransferBufferMDL, 2, true);
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: {
      auto& r = urb->UrbControlFeatureRequest;
      // The device, interface and endpoint codes of SET_FEATURE are consecutive; the code for
      // other lies apart from them and is tested on its own.
      bool set = function >= URB_FUNCTION_SET_FEATURE_TO_DEVICE && function <= URB_FUNCTION_SET_FEATURE_TO_ENDPOINT;
      set = set || function == URB_FUNCTION_SET_FEATURE_TO_OTHER;
      UCHAR recipient;
      switch (function) {
        case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE: recipient = 0; break;
        case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE: recipient = 1; break;
        case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
        case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: recipient = 2; break;
        default: recipient = 3; break;
      }
      // Feature requests have no data stage, hence the null buffer and the length of 0.
      return control(recipient, set ? kSetFeature : kClearFeature, r.FeatureSelector, r.Index, nullptr, nullptr, 0,
                     false);
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
      auto& r = urb->UrbControlVendorClassRequest;
      bool vendor = function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                    function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
      UCHAR recipient;
      switch (function) {
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_CLASS_DEVICE: recipient = 0; break;
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_CLASS_INTERFACE: recipient = 1; break;
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_CLASS_ENDPOINT: recipient = 2; break;
        default: recipient = 3; break;
      }
      bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
      // Direction is bit 7 and the type is bits 5 and 6: a vendor read from an interface gives
      // 0x80 | 0x40 | 1 = 0xC1, a class write to an interface 0x20 | 1 = 0x21. The client's
      // reserved bits can only add to the low five bits.
      UCHAR type = static_cast<UCHAR>((in ? 0x80 : 0) | (vendor ? 0x40 : 0x20) | recipient |
                                      (r.RequestTypeReservedBits & 0x1F));
      return control(type, r.Request, r.Value, r.Index, r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength,
                     in);
    }
    case URB_FUNCTION_GET_CONFIGURATION: {
      auto& r = urb->UrbControlGetConfigurationRequest;
      if (r.TransferBufferLength < 1) return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      return control(0x80, kGetConfiguration, 0, 0, r.TransferBuffer, r.TransferBufferMDL, 1, true);
    }
    case URB_FUNCTION_GET_INTERFACE: {
      auto& r = urb->UrbControlGetInterfaceRequest;
      if (r.TransferBufferLength < 1) return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      return control(0x81, kGetInterface, 0, r.Interface, r.TransferBuffer, r.TransferBufferMDL, 1, true);
    }
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX: {
      auto& r = urb->UrbControlTransfer;
      // A null handle or the default-pipe flag means endpoint 0. Any other handle must belong to
      // the current selection, yet the transfer itself still runs on the default pipe.
      if (r.PipeHandle && !(r.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER) && !FindPipe(r.PipeHandle)) {
        return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
      }
      const UCHAR* s = r.SetupPacket;
      bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
      // Only the first six setup bytes are used: wLength comes from TransferBufferLength, and the
      // data direction from TransferFlags.
      return control(s[0], s[1], Le16(s + 2), Le16(s + 4), r.TransferBuffer, r.TransferBufferMDL,
                     r.TransferBufferLength, in);
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      auto& r = urb->UrbBulkOrInterruptTransfer;
      KIRQL irql;
      KeAcquireSpinLock(&lock_, &irql);
      // The pointer may be used after the lock is released because all_pipes_ keeps a replaced
      // pipe in memory.
      Pipe* pipe = FindPipe(r.PipeHandle);
      bool halted = pipe && pipe->halted;
      KeReleaseSpinLock(&lock_, irql);
      if (!pipe || (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt)) {
        return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
      }
      // A halted endpoint refuses transfers until the pipe is reset.
      if (halted) return fail(STATUS_UNSUCCESSFUL, USBD_STATUS_ENDPOINT_HALTED);
      auto t = std::make_unique<Transfer>();
      t->pipe = pipe;
      t->in = pipe->in();
      t->buffer = BufferOf(r.TransferBuffer, r.TransferBufferMDL);
      t->length = r.TransferBufferLength;
      t->short_ok = (r.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
      // A transfer of length 0 needs no buffer: it sends or receives an empty packet.
      if (t->length && !t->buffer) return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      return QueueTransfer(irp, std::move(t));
    }
    case URB_FUNCTION_ISOCH_TRANSFER:
      return fail(STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED);
    default:
      return fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION);
  }
}

// Fills one interface record of a selection from the configuration descriptor the client
// passed (which may differ from the device's own) and makes its pipes.
NTSTATUS Port::FillInterface(const uint8_t* config, size_t length, PUSBD_INTERFACE_INFORMATION info, size_t room) {
  // Runs with the port lock held and returns a USBD status despite the NTSTATUS return type. The
  // endpoints are collected and checked first; the old pipes are removed only after that, so a
  // refused record leaves this interface's pipes in place.
  auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(const_cast<uint8_t*>(config));
  PUSB_INTERFACE_DESCRIPTOR id = USBD_ParseConfigurationDescriptorEx(cd, cd, info->InterfaceNumber,
                                                                     info->AlternateSetting, -1, -1, -1);
  if (!id) return USBD_STATUS_INTERFACE_NOT_FOUND;
  // The record must have room for one pipe entry per endpoint, both by its own Length and by what
  // is left of the URB. Otherwise the loop that fills Pipes would write past the client's buffer.
  if (room < GET_USBD_INTERFACE_SIZE(id->bNumEndpoints) || info->Length < GET_USBD_INTERFACE_SIZE(id->bNumEndpoints)) {
    return USBD_STATUS_BUFFER_TOO_SMALL;
  }
  // Endpoints of this alternate setting: the endpoint descriptors up to the next interface.
  std::vector<PUSB_ENDPOINT_DESCRIPTOR> endpoints;
  PUCHAR end = const_cast<uint8_t*>(config) + length;
  PUCHAR at = reinterpret_cast<PUCHAR>(id) + id->bLength;
  while (endpoints.size() < id->bNumEndpoints) {
    // Finds the next endpoint descriptor from `at` on, stepping over class-specific ones. The
    // search knows nothing of interfaces, so the loop below checks what was passed on the way.
    auto* d = USBD_ParseDescriptors(const_cast<uint8_t*>(config), static_cast<ULONG>(length), at, USB_ENDPOINT_DESCRIPTOR_TYPE);
    if (!d) break;
    // Stop at the next interface descriptor.
    for (PUCHAR p = at; p < reinterpret_cast<PUCHAR>(d);) {
      auto* c = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
      // A length below 2 cannot be a descriptor, and 0 would keep this walk from ever advancing.
      if (c->bLength < 2) break;
      if (c->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) {
        d = nullptr;
        break;
      }
      p += c->bLength;
    }
    // The descriptor must be complete within the buffer, because its fields are read later when
    // the pipes are made.
    if (!d || d->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR) || reinterpret_cast<PUCHAR>(d) + sizeof(USB_ENDPOINT_DESCRIPTOR) > end) break;
    endpoints.push_back(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(d));
    at = reinterpret_cast<PUCHAR>(d) + d->bLength;
  }
  // The interface promised more endpoints than follow it. NumberOfPipes is taken from that
  // promise, so going on would index past the end of endpoints.
  if (endpoints.size() < id->bNumEndpoints) return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;

  // Old pipes of this interface go; their transfers are cancelled by the caller beforehand.
  for (auto it = live_pipes_.begin(); it != live_pipes_.end();) {
    if ((*it)->interface == info->InterfaceNumber) {
      // Removing a pipe from the live set is enough to make its handle invalid, since FindPipe
      // looks nowhere else; the object itself stays in all_pipes_.
      it = live_pipes_.erase(it);
    } else {
      ++it;
    }
  }
  info->Class = id->bInterfaceClass;
  info->SubClass = id->bInterfaceSubClass;
  info->Protocol = id->bInterfaceProtocol;
  // One distinct address per interface number, taken from the current configuration's record.
  info->InterfaceHandle = current_config_ ? &current_config_->interface_handles[info->InterfaceNumber] : nullptr;
  info->NumberOfPipes = id->bNumEndpoints;
  for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
    PUSB_ENDPOINT_DESCRIPTOR e = endpoints[i];
    auto pipe = std::make_unique<Pipe>();
    pipe->endpoint = e->bEndpointAddress;
    pipe->type = static_cast<USBD_PIPE_TYPE>(e->bmAttributes & USB_ENDPOINT_TYPE_MASK);
    // Bits 0 to 10 are the packet size; higher bits tell of extra transactions per microframe. A
    // value of 0x1400 gives 0x400, or 1024 bytes.
    pipe->mps = e->wMaxPacketSize & 0x7FF;
    pipe->interval = e->bInterval;
    pipe->interface = info->InterfaceNumber;
    PUSBD_PIPE_INFORMATION p = &info->Pipes[i];
    p->MaximumPacketSize = pipe->mps;
    p->EndpointAddress = pipe->endpoint;
    p->Interval = pipe->interval;
    p->PipeType = pipe->type;
    p->PipeHandle = pipe.get();
    // A size chosen by the client is kept; 0 asks for the default.
    if (p->MaximumTransferSize == 0) p->MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    // Both containers need the pointer: the live set takes its copy before the move, which leaves
    // the local unique_ptr empty.
    live_pipes_.insert(pipe.get());
    all_pipes_.push_back(std::move(pipe));
  }
  return USBD_STATUS_SUCCESS;
}

// PASSIVE_LEVEL (completes in the caller's context). Cancels what is queued on pipes that the
// selection replaces.
NTSTATUS Port::SelectConfiguration(PURB urb) {
  // The order matters: check the URB, ask the device, swap the pipes under the lock, then complete
  // the cancelled transfers without it. If the device refuses, the previous configuration is still
  // in force.
  auto& r = urb->UrbSelectConfiguration;
  std::vector<Transfer*> cancelled;
  // Lock held. Claims the queued transfers of the pipes of one interface, or of all live pipes for
  // a negative number, and stops their service events. Transfers are only collected here, since an
  // IRP must not be completed under the lock.
  auto drop_pipes = [&](int interface) {
    for (Pipe* p : live_pipes_) {
      if (interface >= 0 && p->interface != interface) continue;
      for (Transfer* t : p->queue) {
        // A null result means that the cancel routine is already on its way. That transfer stays
        // in the queue, where CancelIrp will find it and complete it.
        if (IoSetCancelRoutine(t->irp, nullptr)) cancelled.push_back(t);
      }
      p->queue.erase(std::remove_if(p->queue.begin(), p->queue.end(),
                                    [&](Transfer* t) {
                                      return std::find(cancelled.begin(), cancelled.end(), t) != cancelled.end();
                                    }),
                     p->queue.end());
      if (p->event) bus_.machine().scheduler().Cancel(p->event);
      p->event = 0;
    }
  };
  auto finish_cancelled = [&]() {
    for (Transfer* t : cancelled) {
      // A transfer that had finished but was still waiting for its completion time has an event
      // that refers to it; this must go before CompleteTransfer deletes the object.
      if (t->done_event) bus_.machine().scheduler().Cancel(t->done_event);
      t->status = STATUS_CANCELLED;
      t->usbd = USBD_STATUS_CANCELED;
      CompleteTransfer(t);
    }
  };

  Setup setup{0x00, kSetConfiguration, 0, 0, 0};
  // No descriptor means deconfigure. The pipes are dropped whatever the device answers, and
  // SET_CONFIGURATION goes out with value 0.
  if (!r.ConfigurationDescriptor) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    drop_pipes(-1);
    live_pipes_.clear();
    current_config_ = nullptr;
    selected_config_.clear();
    KeReleaseSpinLock(&lock_, irql);
    finish_cancelled();
    ControlReply reply = device_->Control(setup, {});
    device_->Log({LogEntry::Kind::Control, 0, 0, setup, {}, reply.status});
    r.ConfigurationHandle = nullptr;
    urb->UrbHeader.Status = reply.status;
    return NtStatusOf(reply.status);
  }

  PUSB_CONFIGURATION_DESCRIPTOR cd = r.ConfigurationDescriptor;
  if (cd->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || cd->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
      cd->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    urb->UrbHeader.Status = USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    return STATUS_INVALID_PARAMETER;
  }
  size_t header = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  // The URB must at least hold the fixed part of one interface record, since the loop below reads
  // its Length.
  if (urb->UrbHeader.Length < header + offsetof(USBD_INTERFACE_INFORMATION, Pipes)) {
    urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
    return STATUS_INVALID_PARAMETER;
  }

  setup.wValue = cd->bConfigurationValue;
  ControlReply reply = device_->Control(setup, {});
  device_->Log({LogEntry::Kind::Control, 0, 0, setup, {}, reply.status});
  if (!USBD_SUCCESS(reply.status)) {
    urb->UrbHeader.Status = USBD_STATUS_SET_CONFIG_FAILED;
    return STATUS_UNSUCCESSFUL;
  }

  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  drop_pipes(-1);
  live_pipes_.clear();
  // A copy of our own, because SelectInterface parses the descriptor again later, when the client
  // may have freed its buffer.
  selected_config_.assign(reinterpret_cast<uint8_t*>(cd), reinterpret_cast<uint8_t*>(cd) + cd->wTotalLength);
  // Earlier records stay in configs_, so an old configuration handle still points at valid memory,
  // but SelectInterface no longer accepts it.
  configs_.push_back(std::make_unique<ConfigRecord>());
  current_config_ = configs_.back().get();
  // The interface records follow one another by Length, at most one per interface of the
  // configuration, within the URB; a zero Length ends the list.
  int32_t usbd = USBD_STATUS_SUCCESS;
  std::vector<std::pair<uint8_t, uint8_t>> alternates;
  size_t offset = header;
  for (int i = 0; i < cd->bNumInterfaces; ++i) {
    // Tested before Length is read: the fixed part of the next record has to lie inside the URB.
    if (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > urb->UrbHeader.Length) break;
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(urb) + offset);
    if (info->Length == 0) break;
    // A record shorter than its fixed part would make the next one overlap it.
    if (info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes)) {
      usbd = USBD_STATUS_INVALID_PARAMETER;
      break;
    }
    usbd = FillInterface(selected_config_.data(), selected_config_.size(), info, urb->UrbHeader.Length - offset);
    if (!USBD_SUCCESS(usbd)) break;
    // Setting 0 is what a device uses after SET_CONFIGURATION, so only other settings need a
    // SET_INTERFACE request. The requests are sent after the lock is released.
    if (info->AlternateSetting) alternates.push_back({info->InterfaceNumber, info->AlternateSetting});
    offset += info->Length;
  }
  // Nothing was consumed, so the URB selected no interface at all, which is refused.
  if (offset == header && USBD_SUCCESS(usbd)) usbd = USBD_STATUS_INVALID_PARAMETER;
  if (!USBD_SUCCESS(usbd)) {
    // No half-made selection remains: pipes already built for earlier records become invalid too.
    // The previous configuration is not restored, because its pipes were dropped above.
    live_pipes_.clear();
    current_config_ = nullptr;
  } else if (bus_.machine().Get<PnpManager>().legacy_code1()) {
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(selected_config_.data());
    // The -1 arguments match anything, so this gives the first interface descriptor. The loop then
    // restarts the search just behind the current one until an interface with endpoints turns up;
    // the bLength test keeps a zero length from repeating the same position.
    PUSB_INTERFACE_DESCRIPTOR id = USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, -1, -1, -1);
    while (id != nullptr && id->bNumEndpoints == 0 && id->bLength != 0) {
      id = USBD_ParseConfigurationDescriptorEx(config, reinterpret_cast<PUCHAR>(id) + id->bLength, -1, -1, -1, -1, -1);
    }
    if (id != nullptr && id->bNumEndpoints != 0) {
      std::memcpy(current_config_->xfac_record.data, id, 8);
      // The ninth byte, at +16 of the record because data starts at +8.
      current_config_->xfac_record.data[8] = reinterpret_cast<const uint8_t*>(id)[8];
    }
  }
  KeReleaseSpinLock(&lock_, irql);
  finish_cancelled();
  urb->UrbHeader.Status = usbd;
  if (!USBD_SUCCESS(usbd)) return usbd == USBD_STATUS_INVALID_PARAMETER ? STATUS_INVALID_PARAMETER : STATUS_UNSUCCESSFUL;
  for (auto [interface, alternate] : alternates) {
    Setup s{0x01, kSetInterface, alternate, interface, 0};
    ControlReply rr = device_->Control(s, {});
    device_->Log({LogEntry::Kind::Control, 0, 0, s, {}, rr.status});
  }
  // The handle is the record's address, which is what SelectInterface compares and what legacy
  // code follows.
  r.ConfigurationHandle = current_config_;
  return STATUS_SUCCESS;
}

const uint8_t* Port::legacy_interface_record() const {
  return current_config_ != nullptr ? reinterpret_cast<const uint8_t*>(&current_config_->xfac_record) : nullptr;
}

// PASSIVE_LEVEL. Selecting an alternate setting replaces the interface's pipes: the earlier
// handles become invalid and what was queued on them is cancelled.
NTSTATUS Port::SelectInterface(PURB urb) {
  auto& r = urb->UrbSelectInterface;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // Only the handle of the current configuration will do; one from an earlier selection is refused
  // although its record still exists.
  if (!current_config_ || r.ConfigurationHandle != current_config_) {
    KeReleaseSpinLock(&lock_, irql);
    urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
    return STATUS_INVALID_PARAMETER;
  }
  size_t header = offsetof(struct _URB_SELECT_INTERFACE, Interface);
  if (urb->UrbHeader.Length < header + offsetof(USBD_INTERFACE_INFORMATION, Pipes)) {
    KeReleaseSpinLock(&lock_, irql);
    urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
    return STATUS_INVALID_PARAMETER;
  }
  auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(selected_config_.data());
  // Looked up before anything is cancelled, so that a request for a setting that does not exist
  // leaves the interface working.
  if (!USBD_ParseConfigurationDescriptorEx(cd, cd, r.Interface.InterfaceNumber, r.Interface.AlternateSetting, -1, -1,
                                           -1)) {
    KeReleaseSpinLock(&lock_, irql);
    urb->UrbHeader.Status = USBD_STATUS_INTERFACE_NOT_FOUND;
    return STATUS_UNSUCCESSFUL;
  }
  std::vector<Transfer*> cancelled;
  for (Pipe* p : live_pipes_) {
    if (p->interface != r.Interface.InterfaceNumber) continue;
    for (Transfer* t : p->queue) {
      if (IoSetCancelRoutine(t->irp, nullptr)) cancelled.push_back(t);
    }
    // The list grows over several pipes; transfers that belong to another pipe's queue are simply
    // not found here.
    for (Transfer* t : cancelled) p->queue.erase(std::remove(p->queue.begin(), p->queue.end(), t), p->queue.end());
    if (p->event) bus_.machine().scheduler().Cancel(p->event);
    p->event = 0;
  }
  // Completion routines may submit new URBs, which take this lock, so it has to be free before
  // CompleteTransfer runs.
  KeReleaseSpinLock(&lock_, irql);
  for (Transfer* t : cancelled) {
    if (t->done_event) bus_.machine().scheduler().Cancel(t->done_event);
    t->status = STATUS_CANCELLED;
    t->usbd = USBD_STATUS_CANCELED;
    CompleteTransfer(t);
  }

  Setup s{0x01, kSetInterface, r.Interface.AlternateSetting, r.Interface.InterfaceNumber, 0};
  ControlReply reply = device_->Control(s, {});
  device_->Log({LogEntry::Kind::Control, 0, 0, s, {}, reply.status});
  // A refusal keeps the old pipes live, but the transfers that were queued on them have already
  // been cancelled.
  if (!USBD_SUCCESS(reply.status)) {
    urb->UrbHeader.Status = reply.status;
    return STATUS_UNSUCCESSFUL;
  }
  KeAcquireSpinLock(&lock_, &irql);
  // Removes the interface's old pipes and enters the new ones, under the lock so that no lookup
  // sees the change half done.
  int32_t usbd = FillInterface(selected_config_.data(), selected_config_.size(), &r.Interface,
                               urb->UrbHeader.Length - header);
  KeReleaseSpinLock(&lock_, irql);
  urb->UrbHeader.Status = usbd;
  return USBD_SUCCESS(usbd) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// IRQL <= DISPATCH_LEVEL. Completes every transfer queued on the pipe as cancelled, then itself.
NTSTATUS Port::AbortPipe(PURB urb) {
  std::vector<Transfer*> cancelled;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
  if (!pipe) {
    KeReleaseSpinLock(&lock_, irql);
    urb->UrbHeader.Status = USBD_STATUS_INVALID_PIPE_HANDLE;
    return STATUS_INVALID_PARAMETER;
  }
  // Takes only the IRPs whose cancel routine can still be withdrawn; the rest are completed by
  // that routine.
  for (Transfer* t : pipe->queue) {
    if (IoSetCancelRoutine(t->irp, nullptr)) cancelled.push_back(t);
  }
  for (Transfer* t : cancelled) pipe->queue.erase(std::remove(pipe->queue.begin(), pipe->queue.end(), t), pipe->queue.end());
  if (pipe->event) bus_.machine().scheduler().Cancel(pipe->event);
  pipe->event = 0;
  // The head that waited for the device is gone. Left set, this flag would keep QueueTransfer from
  // scheduling the next transfer.
  pipe->waiting = false;
  KeReleaseSpinLock(&lock_, irql);
  for (Transfer* t : cancelled) {
    if (t->done_event) bus_.machine().scheduler().Cancel(t->done_event);
    t->status = STATUS_CANCELLED;
    t->usbd = USBD_STATUS_CANCELED;
    CompleteTransfer(t);
  }
  urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL. Clears the host's halt and, unless only the pipe is reset, the device's stall
// with CLEAR_FEATURE(ENDPOINT_HALT).
NTSTATUS Port::ResetPipe(PURB urb) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // The pointer outlives the lock, as all_pipes_ does not give up pipes while the port is in use.
  Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
  KeReleaseSpinLock(&lock_, irql);
  if (!pipe) {
    urb->UrbHeader.Status = USBD_STATUS_INVALID_PIPE_HANDLE;
    return STATUS_INVALID_PARAMETER;
  }
  int32_t usbd = USBD_STATUS_SUCCESS;
  // A reset fails as a test chooses through a fault on CLEAR_FEATURE(ENDPOINT_HALT) of the pipe.
  Setup s{0x02, kClearFeature, 0, pipe->endpoint, 0};
  // Taken for all three functions, so a matching fault can also fail a reset that sends nothing to
  // the device.
  std::optional<Fault> fault = device_->TakeFault(FaultMatch::On::Control, 0, &s);
  if (urb->UrbHeader.Function == URB_FUNCTION_SYNC_RESET_PIPE) {
    if (fault && fault->kind == Fault::Kind::Fail) usbd = fault->status;
  } else {
    if (fault && fault->kind == Fault::Kind::Fail) {
      usbd = fault->status;
    } else if (fault && fault->kind == Fault::Kind::Stall) {
      usbd = USBD_STATUS_STALL_PID;
    } else {
      usbd = device_->Control(s, {}).status;
    }
    device_->Log({LogEntry::Kind::ClearHalt, 0, pipe->endpoint, s, {}, usbd});
  }
  // Clearing the stall alone leaves the host side halted: after SYNC_CLEAR_STALL a client still
  // needs a pipe reset before SubmitUrb accepts transfers again.
  if (USBD_SUCCESS(usbd) && urb->UrbHeader.Function != URB_FUNCTION_SYNC_CLEAR_STALL) {
    KeAcquireSpinLock(&lock_, &irql);
    pipe->halted = false;
    KeReleaseSpinLock(&lock_, irql);
  }
  urb->UrbHeader.Status = usbd;
  return NtStatusOf(usbd);
}

// ---- transfers -------------------------------------------------------------------------------

static VOID PortCancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
  // A cancel routine is entered with the system cancel lock held and must release it at the saved
  // IRQL. Doing so first means the port lock is not taken inside it.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  PortOf(device)->CancelIrp(irp);
}

// IRQL <= DISPATCH_LEVEL.
NTSTATUS Port::QueueTransfer(PIRP irp, std::unique_ptr<Transfer> owned) {
  // From here the queue holds the transfer as a raw pointer, and CompleteTransfer deletes it.
  Transfer* t = owned.release();
  t->irp = irp;
  t->urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  Pipe* pipe = t->pipe;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  bool immediate = synchronous_;
  if (!immediate) {
    FaultMatch::On on = t->control ? FaultMatch::On::Control : (t->in ? FaultMatch::On::In : FaultMatch::On::Out);
    // A match here lets this one transfer try to finish within the call, as synchronous_ does for
    // all of them.
    immediate = device_->TakeFault(on, t->control ? 0 : pipe->endpoint, t->control ? &t->setup : nullptr, true)
                    .has_value();
  }
  pipe->queue.push_back(t);
  // Only an empty queue allows this; otherwise the new transfer would overtake older ones on the
  // same pipe.
  if (immediate && pipe->queue.size() == 1) {
    // Completion inside the submitting call, when the device can answer at once.
    Duration after = 0;
    int budget = 0;
    // Step has already taken a finished transfer off the queue. The IRP was not marked pending, so
    // the final status is returned. It is copied first because CompleteTransfer frees t.
    if (Step(pipe, t, true, &budget, &after) == StepResult::Finished) {
      KeReleaseSpinLock(&lock_, irql);
      NTSTATUS status = t->status;
      CompleteTransfer(t);
      return status;
    }
  }
  // Marked before the lock is released, since an event may complete the IRP from then on. After
  // this mark every path must return STATUS_PENDING, even the cancelled one below.
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, PortCancelRoutine);
  // Covers a cancel that arrived before the routine was set, which nobody would otherwise act on.
  // If the routine has already been taken, it runs CancelIrp, which waits for the lock and then
  // finds the transfer in the queue.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    pipe->queue.erase(std::remove(pipe->queue.begin(), pipe->queue.end(), t), pipe->queue.end());
    KeReleaseSpinLock(&lock_, irql);
    t->status = STATUS_CANCELLED;
    t->usbd = USBD_STATUS_CANCELED;
    CompleteTransfer(t);
    return STATUS_PENDING;
  }
  // Starts an idle pipe only. With an event pending the transfer gets its turn in Service, and a
  // pipe that waits for the device is restarted by InReady.
  if (!pipe->event && !pipe->waiting && !t->never) ScheduleService(pipe, NextPoll(pipe, NextFrame()));
  KeReleaseSpinLock(&lock_, irql);
  return STATUS_PENDING;
}

// Port lock held. The event keeps a raw pipe pointer, which is valid because pipes are freed only
// when no event of the port is pending.
void Port::ScheduleService(Pipe* pipe, Time at) {
  pipe->event = Schedule(at, [this, pipe] { Service(pipe); });
}

// Port lock held. Delivers a finished transfer at `at`: its completion event takes it off the
// queue, unless a cancel routine already owns it.
void Port::ScheduleDone(Pipe* pipe, Transfer* t, Time at) {
  t->done_event = Schedule(at, [this, pipe, t] {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // The event is running, so the id must not be cancelled later.
    t->done_event = 0;
    bool ours = !t->cancelling && IoSetCancelRoutine(t->irp, nullptr) != nullptr;
    if (ours) pipe->queue.erase(std::remove(pipe->queue.begin(), pipe->queue.end(), t), pipe->queue.end());
    KeReleaseSpinLock(&lock_, irql);
    // Outside the lock. If a cancel routine owns the IRP, the transfer may already be on its way
    // to deletion, so it is not touched again.
    if (ours) CompleteTransfer(t);
  });
}

// Hardware event, DISPATCH_LEVEL: one frame of the pipe. Transfers queued back to back share
// the frame's packets; each finished one completes at the end of the frame it finished in.
void Port::Service(Pipe* pipe) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // Cleared first, as Step or the code below may set a new event for this pipe.
  pipe->event = 0;
  BusTiming timing = TimingOf(speed_);
  // End of the running frame: at high speed, a service at 300 microseconds gives (300 / 125 + 1) *
  // 125 = 375.
  Time frame_end = (Now() / timing.frame + 1) * timing.frame;
  int budget = PacketsPerFrame(pipe);
  // Step leaves finished transfers in the queue when it is not immediate, so the index stays right
  // while the loop moves on.
  for (size_t i = 0; i < pipe->queue.size(); ++i) {
    Transfer* t = pipe->queue[i];
    if (t->finishing || t->cancelling) continue;
    Duration after = 0;
    // Noted even if the device then has no data: a poll that gets a NAK uses up its period like
    // any other.
    if (pipe->type == UsbdPipeTypeInterrupt) pipe->last_poll = Now();
    StepResult r = Step(pipe, t, false, &budget, &after);
    if (r == StepResult::Finished) {
      ScheduleDone(pipe, t, after ? Now() + after : frame_end);
      // Bulk transfers may share a frame. If three full-speed transfers take 8, 8 and 3 packets,
      // all 19 go now and complete at the same frame end. Control transfers run one after another.
      if (budget > 0 && !t->control) continue;
      // The next transfer starts with the next frame, or an interrupt pipe's next poll.
      if (i + 1 < pipe->queue.size()) ScheduleService(pipe, NextPoll(pipe, after ? Now() + after : frame_end));
      break;
    }
    // The frame's packets are used up and the transfer goes on at the next service; the ones
    // behind it wait, which keeps the pipe in order.
    if (r == StepResult::OutOfPackets) ScheduleService(pipe, Now() + Interval(pipe));
    break;  // waiting for the device, delayed, or never answered
  }
  KeReleaseSpinLock(&lock_, irql);
}

int Port::PacketsPerFrame(const Pipe* pipe) const {
  // An interrupt or control pipe gets one packet per service, so a 150-byte interrupt transfer
  // with 64-byte packets needs three polls.
  return pipe->type == UsbdPipeTypeBulk ? TimingOf(speed_).bulk_packets_per_frame : 1;
}

// Time between two services of a pipe: a frame, or the polling period of an interrupt pipe:
// 2^(bInterval-1) microframes at high speed; at full speed the host schedules bInterval frames
// rounded down to a power of two, at most 32.
Duration Port::Interval(const Pipe* pipe) const {
  Duration frame = TimingOf(speed_).frame;
  if (pipe->type != UsbdPipeTypeInterrupt) return frame;
  // An interval of 0 counts as 1, which keeps the shift below from going negative.
  int interval = std::max<int>(1, pipe->interval);
  // An interval of 4 gives 2^3 = 8 microframes of 125 microseconds, or 1 ms.
  if (speed_ == Speed::High) return frame * (1LL << (std::min(interval, 16) - 1));
  // Doubles while it still fits: an interval of 10 gives 8 frames, one of 255 stops at 32.
  int period = 1;
  while (period < 32 && period * 2 <= interval) period *= 2;
  return frame * period;
}

// The first time from `earliest` on at which the pipe may be serviced. The host polls an
// interrupt endpoint once per period on a fixed schedule (its phase set by the first poll), however
// many transfers are queued or resubmitted; other pipes take `earliest`.
Time Port::NextPoll(const Pipe* pipe, Time earliest) const {
  // Before the first poll there is no schedule to keep, so the first service sets it.
  if (pipe->type != UsbdPipeTypeInterrupt || pipe->last_poll < 0) return earliest;
  Duration period = Interval(pipe);
  Time next = pipe->last_poll + period;
  // Rounds up to a whole number of periods. With a last poll at 0, a period of 8 and an earliest
  // time of 20, next starts at 8, (20 - 8 + 7) / 8 gives 2 periods, and the result is 24.
  if (next < earliest) next += (earliest - next + period - 1) / period * period;
  return next;
}

// Port lock held. Moves transfer `t` on by at most *budget packets (all of it when
// `immediate`). Finished: t->status/usbd/moved hold the result; a control transfer or an
// error sets *complete_after to its own duration (0: the end of the frame).
Port::StepResult Port::Step(Pipe* pipe, Transfer* t, bool immediate, int* budget, Duration* complete_after) {
  // Nothing to do for a transfer that is claimed by a cancel, already done, or never to be
  // answered.
  if (t->cancelling || t->finishing || t->never) return StepResult::Waiting;
  Duration frame = TimingOf(speed_).frame;
  auto finish = [&](NTSTATUS status, int32_t usbd, Duration after) {
    t->status = status;
    t->usbd = usbd;
    t->finishing = true;
    *complete_after = immediate ? 0 : after;
    // An immediate caller completes the transfer at once, so it leaves the queue here; otherwise
    // the event made by ScheduleDone removes it.
    if (immediate) pipe->queue.erase(std::remove(pipe->queue.begin(), pipe->queue.end(), t), pipe->queue.end());
    return StepResult::Finished;
  };
  LogEntry::Kind kind = t->control ? LogEntry::Kind::Control : (t->in ? LogEntry::Kind::In : LogEntry::Kind::Out);
  FaultMatch::On on = t->control ? FaultMatch::On::Control : (t->in ? FaultMatch::On::In : FaultMatch::On::Out);
  uint8_t ep = t->control ? 0 : pipe->endpoint;
  // A fault is looked up once per transfer. After a Delay, the second call skips this block and
  // carries on with the normal exchange instead of taking another fault.
  if (!t->started) {
    t->started = true;
    std::optional<Fault> fault = device_->TakeFault(on, ep, t->control ? &t->setup : nullptr);
    if (fault) {
      switch (fault->kind) {
        case Fault::Kind::Stall:
          // A control stall is not remembered: the next setup packet clears it, so the default
          // pipe is never marked halted here.
          if (!t->control) pipe->halted = true;
          device_->Log({kind, 0, ep, t->setup, {}, USBD_STATUS_STALL_PID});
          return finish(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0);
        case Fault::Kind::Fail:
          if (!t->control && USBD_HALTED(fault->status) && fault->status != USBD_STATUS_CANCELED) pipe->halted = true;
          device_->Log({kind, 0, ep, t->setup, {}, fault->status});
          return finish(NtStatusOf(fault->status), fault->status, 0);
        case Fault::Kind::Delay:
          if (!immediate) {
            // The delay is a service event of the pipe, so abort and cancel can stop it. An
            // immediate transfer ignores the delay and goes on below.
            pipe->event = Schedule(Now() + std::max<Ticks>(fault->delay, 0), [this, pipe] { Service(pipe); });
            return StepResult::Waiting;
          }
          break;
        case Fault::Kind::Never:
          t->never = true;
          return StepResult::Waiting;
        case Fault::Kind::Short:
          t->cap = fault->length;
          break;
        case Fault::Kind::Disconnect:
          // The device is gone before it answers; the port fails everything from an event.
          Schedule(Now(), [this] { Disconnect(); });
          t->never = true;
          return StepResult::Waiting;
        // QueueTransfer has already acted on this kind; the transfer proceeds as usual.
        case Fault::Kind::Synchronous:
          break;
      }
    }
  }

  if (t->control) {
    Bytes out;
    if (!t->in && t->length) out.assign(t->buffer, t->buffer + t->length);
    ControlReply reply = device_->Control(t->setup, out);
    ULONG n = 0;
    if (USBD_SUCCESS(reply.status)) {
      if (t->in) {
        // The smallest of what the device sent, what the client has room for and the fault's
        // limit: an 18-byte reply to a request for 8 bytes moves 8.
        n = static_cast<ULONG>(std::min<size_t>(reply.data.size(), t->length));
        if (t->cap) n = std::min<ULONG>(n, *t->cap);
        if (n) std::memcpy(t->buffer, reply.data.data(), n);
      } else {
        // An accepted OUT request counts as fully sent; a refused one reports 0 bytes.
        n = t->length;
      }
    }
    t->moved = n;
    device_->LogTransfer(kind, 0, t->setup, t->in ? t->buffer : out.data(), t->in ? n : out.size(),
                         reply.status);
    // CLEAR_FEATURE(ENDPOINT_HALT) that the device accepts lets the host's pipe run again too.
    if (USBD_SUCCESS(reply.status) && t->setup.bmRequestType == 0x02 && t->setup.bRequest == kClearFeature &&
        t->setup.wValue == USB_FEATURE_ENDPOINT_STALL) {
      // wIndex holds the endpoint address, direction bit included. Only live pipes are looked up,
      // and an unknown address changes nothing.
      if (Pipe* halted = PipeOfEndpoint(static_cast<uint8_t>(t->setup.wIndex))) halted->halted = false;
    }
    // Setup, data and status stages: a frame, and one more per kilobyte of data.
    return finish(NtStatusOf(reply.status), reply.status, frame * (1 + static_cast<Duration>(t->length) / 1024));
  }

  ULONG limit = t->cap ? std::min<ULONG>(*t->cap, t->length) : t->length;
  if (t->in) {
    while (immediate || *budget > 0) {
      // Space left in the client's buffer, or up to the fault's limit. moved keeps its value
      // between services, so each packet lands behind the one before.
      size_t room = limit - t->moved;
      size_t packet_size = 0;
      if (!device_->TakeInPacket(pipe->endpoint, pipe->mps, t->buffer + t->moved, room, &packet_size)) {
        // NAK: the pipe waits until the device has data.
        pipe->waiting = !immediate;
        return StepResult::Waiting;
      }
      if (!immediate) --*budget;
      t->moved += static_cast<ULONG>(std::min(room, packet_size));
      // With 64-byte packets and a 100-byte buffer, the second full packet finds room for 36
      // bytes: 100 bytes are reported as moved, along with the overrun.
      if (packet_size > room) {
        // More than the buffer holds: babble; the endpoint halts.
        device_->LogTransfer(kind, ep, {}, t->buffer, t->moved, USBD_STATUS_DATA_OVERRUN);
        pipe->halted = true;
        return finish(STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_OVERRUN, 0);
      }
      bool short_packet = packet_size < pipe->mps;
      // A transfer ends when it is full or when a packet is shorter than the maximum. A 512-byte
      // request filled by one 512-byte packet ends at once, without waiting for an empty packet.
      if (t->moved == limit || short_packet) {
        int32_t usbd = USBD_STATUS_SUCCESS;
        // Only a client that did not set USBD_SHORT_TRANSFER_OK gets the error. The bytes received
        // are still in its buffer and counted in moved.
        if (short_packet && t->moved < t->length && !t->short_ok && !t->cap) {
          // A short packet ends the transfer early: data underrun, and the endpoint halts.
          usbd = USBD_STATUS_DATA_UNDERRUN;
          pipe->halted = true;
        }
        device_->LogTransfer(kind, ep, {}, t->buffer, t->moved, usbd);
        return finish(NtStatusOf(usbd), usbd, 0);
      }
    }
    return StepResult::OutOfPackets;
  }

  // OUT: the device takes the whole transfer or NAKs it; its packets then go frame by frame.
  if (!t->offered) {
    Bytes& data = out_scratch_;  // reused: no allocation per transfer
    data.assign(t->buffer, t->buffer + limit);
    OutAnswer answer = device_->Out(pipe->endpoint, data);
    if (answer == OutAnswer::Nak) {
      // Since offered is still false, the same data is presented again from the start once
      // OutReady restarts the pipe.
      pipe->waiting = !immediate;
      return StepResult::Waiting;
    }
    if (answer == OutAnswer::Stall) {
      pipe->halted = true;
      device_->LogTransfer(kind, ep, {}, t->buffer, limit, USBD_STATUS_STALL_PID);
      return finish(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0);
    }
    t->offered = true;
    t->moved = limit;
    // Rounds up, with at least one packet for an empty transfer. For 16384 bytes in 512-byte
    // packets this gives 32, which at 13 per high-speed microframe go out as 13, 13 and 6 over
    // three services.
    t->packets_left = std::max<int64_t>(1, (limit + pipe->mps - 1) / pipe->mps);
    device_->LogTransfer(kind, ep, {}, t->buffer, limit, USBD_STATUS_SUCCESS);
  }
  if (immediate) {
    t->packets_left = 0;
  } else {
    // What is left of the budget after this transfer is available to the next one in the same
    // frame.
    int64_t n = std::min<int64_t>(*budget, t->packets_left);
    t->packets_left -= n;
    *budget -= static_cast<int>(n);
  }
  if (t->packets_left == 0) return finish(STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0);
  return StepResult::OutOfPackets;
}

// Fills the URB's results and completes the IRP; no lock held.
void Port::CompleteTransfer(Transfer* t) {
  // The count goes through UrbControlTransfer for every control URB: the request types keep
  // TransferBufferLength at the same place, which is how ReadDescriptor finds it in its own URB.
  PURB urb = t->urb;
  urb->UrbHeader.Status = t->usbd;
  if (t->control) {
    urb->UrbControlTransfer.TransferBufferLength = t->moved;
  } else {
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = t->moved;
  }
  PIRP irp = t->irp;
  NTSTATUS status = t->status;
  // All that is needed has been copied out, and the transfer must already be off its queue. It is
  // freed before the IRP completes, because completion may run client code that submits again.
  delete t;
  CompleteIrp(irp, status);
}

// The cancel routine's work; the cancel spin lock is already released. IRQL <= DISPATCH_LEVEL.
void Port::CancelIrp(PIRP irp) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // The idle request shares this cancel routine but is held in idle_irp_, not in a pipe's queue.
  if (irp == idle_irp_) {
    idle_irp_ = nullptr;
    KeReleaseSpinLock(&lock_, irql);
    CompleteIrp(irp, STATUS_CANCELLED);
    return;
  }
  // Replaced pipes are searched too: a selection leaves behind transfers whose cancel routine had
  // already been taken, and those are completed here.
  std::vector<Pipe*> pipes(live_pipes_.begin(), live_pipes_.end());
  pipes.push_back(default_pipe_.get());
  for (auto& p : all_pipes_) {
    if (!live_pipes_.count(p.get())) pipes.push_back(p.get());
  }
  for (Pipe* pipe : pipes) {
    for (auto it = pipe->queue.begin(); it != pipe->queue.end(); ++it) {
      Transfer* t = *it;
      if (t->irp != irp) continue;
      pipe->queue.erase(it);
      // The completion event refers to the transfer by pointer and must not fire after it has been
      // deleted.
      if (t->done_event) bus_.machine().scheduler().Cancel(t->done_event);
      t->done_event = 0;
      // The pipe moves on to what follows.
      if (!t->finishing) {
        // The pending service, perhaps a fault's delay, may have been meant for the cancelled
        // transfer. It is dropped and a new one planned for whatever remains.
        if (pipe->event) bus_.machine().scheduler().Cancel(pipe->event);
        pipe->event = 0;
        pipe->waiting = false;
        if (!pipe->queue.empty()) ScheduleService(pipe, NextPoll(pipe, NextFrame()));
      }
      KeReleaseSpinLock(&lock_, irql);
      // A transfer that already finished keeps its result; otherwise what moved so far counts.
      if (!t->finishing) {
        t->status = STATUS_CANCELLED;
        t->usbd = USBD_STATUS_CANCELED;
      }
      CompleteTransfer(t);
      // An IRP belongs to one transfer at most, and the erase has invalidated the iterator, so the
      // search ends here.
      return;
    }
  }
  KeReleaseSpinLock(&lock_, irql);
}

// The device model says it has data. The work is put off to the next frame boundary, and the pipe
// is looked up then, because a selection may replace it in the meantime.
void Port::InReady(uint8_t ep) {
  // Called from device code, possibly under the port lock: only schedule.
  Schedule(NextFrame(), [this, ep] {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    Pipe* pipe = PipeOfEndpoint(ep);
    // Does nothing unless the pipe is stopped on a NAK with work queued, so repeated or early
    // calls do no harm; a transfer queued later asks the device itself.
    if (pipe && pipe->waiting && !pipe->event && !pipe->queue.empty()) {
      pipe->waiting = false;
      ScheduleService(pipe, NextPoll(pipe, Now()));
    }
    KeReleaseSpinLock(&lock_, irql);
  });
}

// Works for both directions, because ep carries the direction bit and the waiting flag is the same
// for IN and OUT pipes.
void Port::OutReady(uint8_t ep) { InReady(ep); }

// ---- device gone, cycle ----------------------------------------------------------------------

void Port::FailAll(NTSTATUS status, int32_t usbd, bool include_power) {
  std::vector<Transfer*> failed;
  PIRP idle = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  std::vector<Pipe*> pipes{default_pipe_.get()};
  for (auto& p : all_pipes_) pipes.push_back(p.get());
  for (Pipe* pipe : pipes) {
    if (pipe->event) bus_.machine().scheduler().Cancel(pipe->event);
    pipe->event = 0;
    for (Transfer* t : pipe->queue) {
      if (IoSetCancelRoutine(t->irp, nullptr)) failed.push_back(t);
    }
    for (Transfer* t : failed) pipe->queue.erase(std::remove(pipe->queue.begin(), pipe->queue.end(), t), pipe->queue.end());
    // Whatever remains is owned by a cancel routine. The mark keeps a completion event from
    // claiming it before CancelIrp arrives.
    for (Transfer* t : pipe->queue) t->cancelling = true;
  }
  if (include_power) {
    // If the idle IRP's cancel routine is already running, idle_irp_ is left set so that CancelIrp
    // can recognise it.
    if (idle_irp_ && IoSetCancelRoutine(idle_irp_, nullptr)) idle = idle_irp_;
    if (idle) idle_irp_ = nullptr;
  }
  KeReleaseSpinLock(&lock_, irql);
  for (Transfer* t : failed) {
    if (t->done_event) bus_.machine().scheduler().Cancel(t->done_event);
    t->status = status;
    t->usbd = usbd;
    CompleteTransfer(t);
  }
  if (idle) CompleteIrp(idle, STATUS_NO_SUCH_DEVICE);
  if (include_power) wait_wake_.Complete(STATUS_NO_SUCH_DEVICE);
}

// Any IRQL <= DISPATCH_LEVEL: the device is gone from this port.
void Port::Disconnect() {
  // A second call does nothing, so the failure and the report to the bus happen once. connected_
  // is cleared before FailAll so that resubmitted requests are refused.
  if (!connected_) return;
  connected_ = false;
  device_->Detach();
  FailAll(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, true);
  bus_.ReportGone(*this);
}

// The device re-enumerates: this port device goes as if unplugged, and a new one comes for the
// same device after the bus reset.
NTSTATUS Port::CyclePort() {
  if (!connected_) return STATUS_DEVICE_NOT_CONNECTED;
  // A reference of its own keeps the model alive for the new port, whatever happens to this one in
  // the 100 ms until then.
  auto device = device_;
  Speed speed = speed_;
  Disconnect();
  device->BusReset();
  device->Log({LogEntry::Kind::Reset, 0, 0, {}, {}, 0});
  Bus& bus = bus_;
  Port* self = this;
  bool reported = reported_;
  // The reset ends on the bus clock (DISPATCH_LEVEL); the new port device is made by the hub's
  // worker at PASSIVE_LEVEL, as device objects are.
  Schedule(Now() + 100 * kMillisecond, [&bus, self, device, speed, reported] {
    // Taken over from the event: once the event has run, only this count keeps Released() false
    // until the worker has written successor_.
    ++self->threads_;
    bus.AtPassive([&bus, self, device, speed, reported] {
      Port& next = bus.NewPort(device, speed, reported);
      self->successor_ = &next;
      --self->threads_;
      bus.Announce(next);
    });
  });
  return STATUS_SUCCESS;
}

// ---- idle notification -----------------------------------------------------------------------

NTSTATUS Port::IdleNotification(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
  // The callback record is checked for size and for a function pointer before anything is stored,
  // since a hub thread will call it later.
  if (!info || stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(USB_IDLE_CALLBACK_INFO) ||
      !info->IdleCallback) {
    CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  if (!connected_) {
    CompleteIrp(irp, STATUS_DEVICE_NOT_CONNECTED);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  // Armed by FailNextIdle and used up by one request; STATUS_SUCCESS means that no failure is
  // armed.
  if (idle_fail_ != STATUS_SUCCESS) {
    NTSTATUS status = idle_fail_;
    idle_fail_ = STATUS_SUCCESS;
    CompleteIrp(irp, status);
    return status;
  }
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // A port holds one idle request at a time; a second one fails and leaves the first untouched.
  if (idle_irp_) {
    KeReleaseSpinLock(&lock_, irql);
    CompleteIrp(irp, STATUS_DEVICE_BUSY);
    return STATUS_DEVICE_BUSY;
  }
  if (irp->Cancel) {
    KeReleaseSpinLock(&lock_, irql);
    CompleteIrp(irp, STATUS_CANCELLED);
    return STATUS_CANCELLED;
  }
  // Copied, so the hub thread does not depend on the client's record later.
  idle_info_ = *info;
  idle_irp_ = irp;
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, PortCancelRoutine);
  // The same late check as in QueueTransfer: a cancel that came before the routine was set is
  // handled here, and otherwise CancelIrp does it.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    idle_irp_ = nullptr;
    KeReleaseSpinLock(&lock_, irql);
    CompleteIrp(irp, STATUS_CANCELLED);
    return STATUS_PENDING;
  }
  bool autocall = idle_auto_;
  KeReleaseSpinLock(&lock_, irql);
  // Called after the lock is released; the callback itself runs on a new thread, so the submitting
  // call returns without waiting for it.
  if (autocall) TriggerIdle();
  return STATUS_PENDING;
}

bool Port::TriggerIdle() {
  // Returns false when there is nothing to call back or a callback is still running, so two
  // callbacks of one port do not overlap.
  if (!idle_irp_ || idle_callback_running_) return false;
  idle_callback_running_ = true;  // also keeps the port while the thread runs
  // The callback runs on a hub thread of its own at PASSIVE_LEVEL, never on a work-queue worker.
  Scheduler& scheduler = bus_.machine().scheduler();
  scheduler.Detach(scheduler.CreateThread("usbhub-idle", [this] {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Read again on the thread, because the request may have been cancelled or completed since the
    // thread was created. The callback is then made from this copy, without the lock.
    USB_IDLE_CALLBACK_INFO info = idle_info_;
    bool pending = idle_irp_ != nullptr;
    KeReleaseSpinLock(&lock_, irql);
    if (pending && info.IdleCallback) {
      idle_callbacks_++;
      info.IdleCallback(info.IdleContext);
    }
    idle_callback_running_ = false;
  }));
  return true;
}

bool Port::CompleteIdle(NTSTATUS status) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  PIRP irp = idle_irp_;
  // If the cancel routine has been taken, the IRP belongs to CancelIrp: idle_irp_ stays set for it
  // and the caller gets false.
  if (irp && !IoSetCancelRoutine(irp, nullptr)) irp = nullptr;
  if (irp) idle_irp_ = nullptr;
  KeReleaseSpinLock(&lock_, irql);
  if (!irp) return false;
  CompleteIrp(irp, status);
  return true;
}

// ---- remote wake -----------------------------------------------------------------------------

// Wake signalling resumes the port, completes the armed wait-wake request and, while the
// system sleeps, wakes it.
void Port::RemoteWake() {
  device_->Resume();
  device_->Log({LogEntry::Kind::Resume, 0, 0, {}, {}, 0});
  // The hook runs while the wait-wake request is still pending, so a test can look at the state
  // before the driver hears of the wake.
  if (bus_.on_remote_wake) bus_.on_remote_wake(*this);
  wait_wake_.Complete(STATUS_SUCCESS);
  PowerManager& power = bus_.machine().Get<PowerManager>();
  if (power.system_state() != PowerSystemWorking) power.SystemWakeFromDevice();
}

}  // namespace sim::usb
