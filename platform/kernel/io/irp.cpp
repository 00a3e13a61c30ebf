// IRPs: allocation and initialisation, IoCallDriver, completion that unwinds the stack through
// the completion routines, cancellation, and the requests the I/O manager builds itself. The
// verifier's IRP rules are checked here.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/kernel/io/io_manager.h"
#include "platform/kernel/io/sim_io.h"
#include "platform/kernel/sim/verifier.h"

namespace sim::io {

namespace {

// Runs a request from its set-up through a stack of drivers and back. InitIrp and TrackIrp prepare
// the packet and its record, IofCallDriver moves down one location per driver, and
// IofCompleteRequest moves back up through the completion routines. At the top a managed IRP goes
// to FinishIrp, while a driver's own IRP must have been kept by a completion routine. The records,
// dispatch frames and pending checks are shared by these steps and are keyed by the packet's
// address, so they must be dropped or reset whenever that memory is freed or initialised again.
constexpr size_t kQuarantine = 256;

// The record is looked up first, so `device` is dereferenced only when it is a known device
// object; a freed pointer yields just the placeholder text.
std::string DeviceLabel(IoManager& io, PDEVICE_OBJECT device) {
  DeviceRecord* d = io.Device(device);
  if (!d) return "(unknown device)";
  if (!d->name.empty()) return Narrow(d->name);
  DriverRecord* drv = io.Driver(device->DriverObject);
  return "unnamed device of " + (drv ? Narrow(drv->name) : std::string("?"));
}

// Reached from two places: IofCallDriver, when the IRP was completed before the dispatch routine
// returned, and Unwound, when completion passes the location later. It takes the device and major
// function rather than the IRP, which may be gone by then.
void ReportPendingNotMarked(IoManager& io, PDEVICE_OBJECT device, UCHAR major) {
  ReportViolation(rule::kPendingNotMarked,
                  "dispatch routine of " + DeviceLabel(io, device) +
                      " returned STATUS_PENDING for major " + std::to_string(major) +
                      " without IoMarkIrpPending");
}

// Clears what completion clears of a location it has passed (not the routine or the device).
void ZeroIrpStackLocation(PIO_STACK_LOCATION sp) {
  sp->MinorFunction = 0;
  sp->Flags = 0;
  // Drops the pending and invoke bits, so a location used again after a resend does not inherit
  // them from the earlier trip.
  sp->Control = 0;
  std::memset(&sp->Parameters, 0, sizeof sp->Parameters);
  sp->FileObject = nullptr;
}

}  // namespace

IrpRecord* IoManager::FindIrp(const IRP* irp) {
  auto it = irps.find(irp);
  return it == irps.end() ? nullptr : &it->second;
}

// Gives the packet a blank record, new or not: state idle, nothing outstanding, `guard` and `kept`
// false. Callers that need an old value, as IoReuseIrp does, must copy it before the call and set
// it again after. The new sequence number is unique, which ManagedRequests relies on for its
// order.
IrpRecord& IoManager::TrackIrp(PIRP irp, IrpKind kind) {
  ForgetFrames(irp);
  IrpRecord& rec = irps[irp];
  rec = IrpRecord{};
  rec.kind = kind;
  rec.sequence = next_irp_sequence++;
  return rec;
}

// Zeroes the whole packet, so anything to be preserved must be saved by the caller. `size` must
// cover the header, `stack_size` locations and the spare one when `guard` is set.
void IoManager::InitIrp(PIRP irp, USHORT size, CCHAR stack_size, bool guard) {
  std::memset(irp, 0, size);
  irp->Type = IO_TYPE_IRP;
  irp->Size = size;
  irp->StackCount = stack_size;
  // An unsent IRP stands one above its highest location. With stack_size 2 it starts at 3, the
  // first IoCallDriver moves it to 2, the second to 1, and a third has nowhere to go.
  irp->CurrentLocation = CHAR(stack_size + 1);
  irp->ThreadListEntry.Flink = irp->ThreadListEntry.Blink = &irp->ThreadListEntry;
  // The guard shifts the locations up by one slot, so asking for the next location while at
  // location 1 still lands inside the packet instead of on the IRP header.
  PIO_STACK_LOCATION base = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (guard ? 1 : 0);
  irp->Tail.Overlay.CurrentStackLocation = base + stack_size;
}

// Called by IofCompleteRequest for each location it passes, before that location is cleared.
// `pending` is the location's pending bit at that moment, the last time it can be read.
void IoManager::Unwound(PIRP irp, int location, bool pending) {
  if (IrpRecord* rec = FindIrp(irp)) {
    auto& o = rec->outstanding;
    o.erase(std::remove_if(o.begin(), o.end(), [&](auto& e) { return e.second == location; }), o.end());
  }
  for (DispatchFrame* f : frames) {
    // A frame already unwound keeps its first answer: the same IRP may be sent to this location
    // again while the older dispatch routine has not returned yet.
    if (f->irp == irp && f->location == location && !f->unwound) {
      f->unwound = true;
      f->pending_marked = pending;
    }
  }
  for (auto it = pending_checks.begin(); it != pending_checks.end();) {
    if (it->irp == irp && it->location == location) {
      // This is the final verdict on a postponed check. A completion routine run for the location
      // below has had its chance to mark this one, so a clear bit now means nobody did.
      if (!pending) ReportPendingNotMarked(*this, it->device, it->major);
      it = pending_checks.erase(it);
    } else {
      ++it;
    }
  }
}

// Must run while the packet's memory is still valid, because it reads the stack locations of
// frames that are still active.
void IoManager::ForgetFrames(PIRP irp) {
  pending_checks.erase(std::remove_if(pending_checks.begin(), pending_checks.end(),
                                      [irp](const PendingCheck& c) { return c.irp == irp; }),
                       pending_checks.end());
  for (DispatchFrame* f : frames) {
    if (f->irp == irp && !f->unwound) {
      // Finds the frame's location relative to the current one: a frame at location 2 of an IRP
      // now at 3 is one slot lower. The bit is saved in the frame because IofCallDriver cannot
      // look at the IRP once it is gone.
      PIO_STACK_LOCATION sp = irp->Tail.Overlay.CurrentStackLocation + (f->location - irp->CurrentLocation);
      f->unwound = true;
      f->pending_marked = (sp->Control & SL_PENDING_RETURNED) != 0;
    }
  }
}

PIRP IoManager::AllocateManagedIrp(CCHAR stack_size) {
  if (stack_size < 1) stack_size = 1;
  // One location more than asked for, to hold the guard: a stack of 2 gets room for 3.
  size_t size = sizeof(IRP) + (size_t(stack_size) + 1) * sizeof(IO_STACK_LOCATION);
  // This memory comes from the C heap, not the machine's pool, so it must go back through
  // std::free in DiscardIrp or FinishIrp and never through IoFreeIrp, which refuses managed IRPs.
  auto* irp = static_cast<PIRP>(std::calloc(1, size));
  if (!irp) return nullptr;
  InitIrp(irp, USHORT(size), stack_size, true);
  IrpRecord& rec = TrackIrp(irp, IrpKind::kManaged);
  rec.guard = true;
  // The per-thread cancel and count functions compare this value to pick out the calling thread's
  // own requests.
  rec.thread = CurrentThreadId();
  irp->Tail.Overlay.Thread = PsGetCurrentThread();  // the issuing thread's object, as on Windows
  return irp;
}

// Requests built but not yet sent are candidates too, since only finished ones are filtered out.
// The result holds bare pointers, so a caller that acts on one request must look up the next again
// before touching it.
std::vector<PIRP> IoManager::ManagedRequests(const std::function<bool(const IrpRecord&)>& match) {
  std::vector<std::pair<uint64_t, PIRP>> found;
  for (auto& [irp, rec] : irps) {
    if (rec.kind == IrpKind::kManaged && rec.state != IrpState::kFinished && match(rec)) {
      found.emplace_back(rec.sequence, const_cast<PIRP>(irp));
    }
  }
  // The hash map's order depends on addresses. Sorting on the sequence number removes that, and as
  // the numbers are unique the pointer in the pair never decides.
  std::sort(found.begin(), found.end());
  std::vector<PIRP> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

// Counts IRPs, not visits: one with several entries for the device still adds one.
size_t IoManager::OutstandingAt(PDEVICE_OBJECT device, bool exclude_current_dispatch) {
  uint64_t me = CurrentThreadId();
  size_t n = 0;
  for (auto& [irp, rec] : irps) {
    if (rec.state != IrpState::kInFlight) continue;
    bool at_device = std::any_of(rec.outstanding.begin(), rec.outstanding.end(),
                                 [&](auto& e) { return e.first == device; });
    if (!at_device) continue;
    // Leaves out IRPs whose dispatch routine is active on this thread, so a routine asking about
    // its own device does not count the request it is handling.
    if (exclude_current_dispatch &&
        std::any_of(frames.begin(), frames.end(),
                    [&](DispatchFrame* f) { return f->irp == irp && f->thread == me; })) {
      continue;
    }
    ++n;
  }
  return n;
}

void IoManager::ReleaseIrpMemory(PIRP irp) {
  // The flag marks the system buffer as owned by the IRP. It is cleared with the pointer, so a
  // second call frees nothing twice.
  if (irp->Flags & IRP_DEALLOCATE_BUFFER) {
    std::free(irp->AssociatedIrp.SystemBuffer);
    irp->AssociatedIrp.SystemBuffer = nullptr;
    irp->Flags &= ~IRP_DEALLOCATE_BUFFER;
  }
  // Each MDL is unlinked before it is freed, so the IRP never points at a freed one.
  while (PMDL mdl = irp->MdlAddress) {
    irp->MdlAddress = mdl->Next;
    mdl->Next = nullptr;
    IoFreeMdl(mdl);
  }
}

// Signals no event, fills no status block and calls no on_finish; the caller has to report the
// failure itself. It also frees buffers attached before a later set-up step failed.
void IoManager::DiscardIrp(PIRP irp) {
  ReleaseIrpMemory(irp);
  irps.erase(irp);
  std::free(irp);
}

// Final completion of an IRP the I/O manager built: buffered copy-back clipped to the caller's
// buffer, the status block and event, the requester's callback, then the IRP is retired.
void IoManager::FinishIrp(PIRP irp) {
  IrpRecord* rec = FindIrp(irp);
  // Set before anything the requester can observe, so code run by the event or the callback
  // already sees the IRP as finished and does not try to cancel it.
  rec->state = IrpState::kFinished;
  IO_STATUS_BLOCK status = irp->IoStatus;
  // NT_ERROR lets warnings through, so a request that ends with STATUS_BUFFER_OVERFLOW still
  // delivers its partial data. A true error copies nothing.
  if (rec->copy_back && (irp->Flags & IRP_BUFFERED_IO) && !NT_ERROR(status.Status)) {
    if (status.Information > rec->user_length) {
      ReportViolation(rule::kInformationExceedsBuffer,
                      "IRP completed with Information " + std::to_string(status.Information) +
                          " for an output buffer of " + std::to_string(rec->user_length) +
                          " bytes; copy-back clipped");
      // Only the local copy is clipped, and that copy is what the requester gets: Information 100
      // for a 64-byte buffer copies 64 bytes and returns 64.
      status.Information = rec->user_length;
    }
    if (status.Information && rec->user_buffer && irp->AssociatedIrp.SystemBuffer) {
      std::memcpy(rec->user_buffer, irp->AssociatedIrp.SystemBuffer, status.Information);
    }
  } else if (rec->copy_back && status.Information > rec->user_length) {
    status.Information = rec->user_length;
  }
  if (irp->UserIosb) *irp->UserIosb = status;
  PFILE_OBJECT file = rec->file;
  rec->file = nullptr;
  // Moved to a local that lives to the end of this function. SendAndWait's callback owns the very
  // event and status block used here, so releasing it before KeSetEvent could free the event
  // first.
  auto done = std::move(rec->on_finish);
  rec->on_finish = nullptr;
  // Buffers go only after the copy-back above, and before the waiter is woken.
  ReleaseIrpMemory(irp);
  if (irp->UserEvent) KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
  if (done) done(status);
  if (file) {
    // FileReachedZero tests this counter if the dereference below turns out to be the last one.
    ++completing;
    ObDereferenceObject(file);
    --completing;
  }
  // While a packet sits here its record stays marked finished and its address cannot be handed out
  // again, so a late call on it is recognised. The 257th entry pushes out the oldest, whose record
  // and memory go together.
  quarantine.push_back(irp);
  while (quarantine.size() > kQuarantine) {
    PIRP old = quarantine.front();
    quarantine.pop_front();
    irps.erase(old);
    std::free(old);
  }
}

// Sets up the buffers of a device-control request as its transfer method says.
bool SetupIoctlBuffers(PIRP irp, IrpRecord& rec, ULONG code, PVOID in, ULONG in_len, PVOID out,
                       ULONG out_len) {
  // Buffers are hung on the IRP as soon as they exist, so after a false return DiscardIrp can free
  // whatever was already attached.
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->Parameters.DeviceIoControl.OutputBufferLength = out_len;
  sp->Parameters.DeviceIoControl.InputBufferLength = in_len;
  sp->Parameters.DeviceIoControl.IoControlCode = code;
  switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED:
      if (in_len || out_len) {
        // Input and output share one buffer of the larger size. With 16 bytes in and 64 out, 64
        // are allocated, the first 16 hold the input and the rest read as zero.
        void* buffer = std::calloc(1, std::max(in_len, out_len));
        if (!buffer) return false;
        if (in && in_len) std::memcpy(buffer, in, in_len);
        irp->AssociatedIrp.SystemBuffer = buffer;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        // Copy-back is arranged only when there is somewhere to copy to; otherwise FinishIrp
        // leaves Information as the driver set it.
        if (out && out_len) {
          irp->Flags |= IRP_INPUT_OPERATION;
          rec.copy_back = true;
          rec.user_buffer = out;
          rec.user_length = out_len;
        }
      }
      irp->UserBuffer = out;
      return true;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      // For the direct methods only the input is copied. copy_back stays false because the driver
      // writes the output straight into the caller's pages through the MDL, so FinishIrp neither
      // copies nor clips.
      if (in && in_len) {
        void* buffer = std::calloc(1, in_len);
        if (!buffer) return false;
        std::memcpy(buffer, in, in_len);
        irp->AssociatedIrp.SystemBuffer = buffer;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      }
      if (out && out_len) {
        // Passing the IRP makes IoAllocateMdl store the MDL in MdlAddress, where the next call and
        // ReleaseIrpMemory find it.
        if (!IoAllocateMdl(out, out_len, FALSE, FALSE, irp)) return false;
        MmProbeAndLockPages(irp->MdlAddress, KernelMode,
                            METHOD_FROM_CTL_CODE(code) == METHOD_IN_DIRECT ? IoReadAccess
                                                                           : IoWriteAccess);
      }
      irp->UserBuffer = out;
      return true;
    // The driver receives the caller's raw pointers; nothing is copied, locked or checked here.
    default:  // METHOD_NEITHER
      sp->Parameters.DeviceIoControl.Type3InputBuffer = in;
      irp->UserBuffer = out;
      return true;
  }
}

// Sets up a read or write as the device's buffering flags say.
bool SetupTransferBuffers(PIRP irp, IrpRecord& rec, PDEVICE_OBJECT device, UCHAR major, PVOID buffer,
                          ULONG length) {
  irp->UserBuffer = buffer;
  // A zero-length transfer gets no system buffer and no MDL, whatever the device's flags say.
  if (!length) return true;
  // Buffered wins if a device has both flags. With neither, the driver has only UserBuffer to work
  // with.
  if (device->Flags & DO_BUFFERED_IO) {
    void* system = std::calloc(1, length);
    if (!system) return false;
    irp->AssociatedIrp.SystemBuffer = system;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    if (major == IRP_MJ_WRITE) {
      std::memcpy(system, buffer, length);
    } else {
      irp->Flags |= IRP_INPUT_OPERATION;
      rec.copy_back = true;
      rec.user_buffer = buffer;
      rec.user_length = length;
    }
  } else if (device->Flags & DO_DIRECT_IO) {
    // The access is named from the device's side: a write request reads the caller's memory and a
    // read request writes to it.
    if (!IoAllocateMdl(buffer, length, FALSE, FALSE, irp)) return false;
    MmProbeAndLockPages(irp->MdlAddress, KernelMode,
                        major == IRP_MJ_WRITE ? IoReadAccess : IoWriteAccess);
  }
  return true;
}

}  // namespace sim::io

using sim::io::DispatchFrame;
using sim::io::IoManager;
using sim::io::IrpKind;
using sim::io::IrpRecord;
using sim::io::IrpState;

extern "C" {

// A new IRP with StackSize locations from the pool; the caller frees it with IoFreeIrp.
// <= DISPATCH_LEVEL. NULL when the pool has no memory.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  sim::io::CheckIrql("IoAllocateIrp", DISPATCH_LEVEL);
  IoManager& io = IoManager::Get();
  if (StackSize < 1) {
    sim::ReportViolation(sim::rule::kBadParameter, "IoAllocateIrp with no stack location");
    return nullptr;
  }
  size_t size = sizeof(IRP) + (size_t(StackSize) + 1) * sizeof(IO_STACK_LOCATION);
  auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, sim::io::kIoIrpTag));
  if (!irp) return nullptr;
  // The packet is formatted before it is tracked. The guard has to be recorded as well, because
  // IoReuseIrp needs it to lay the packet out the same way.
  io.InitIrp(irp, USHORT(size), StackSize, true);
  IrpRecord& rec = io.TrackIrp(irp, IrpKind::kAllocated);
  rec.guard = true;
  return irp;
}

// Initialises an IRP in memory the driver owns (IoSizeOfIrp(StackSize) bytes at least).
VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  IoManager& io = IoManager::Get();
  if (PacketSize < IoSizeOfIrp(StackSize)) {
    sim::ReportViolation(sim::rule::kBadParameter,
                         "IoInitializeIrp: packet of " + std::to_string(PacketSize) +
                             " bytes is too small for " + std::to_string(StackSize) + " locations");
    return;
  }
  IrpRecord* old = io.FindIrp(Irp);
  // An IRP that came from IoAllocateIrp keeps that kind, so IoFreeIrp will still accept it
  // afterwards.
  IrpKind kind = old ? old->kind : IrpKind::kInitialized;
  if (old && !old->outstanding.empty()) {
    sim::ReportViolation(sim::rule::kBadParameter, "IoInitializeIrp on an IRP still outstanding");
  }
  if (kind == IrpKind::kManaged) {
    sim::ReportViolation(sim::rule::kBadParameter, "IoInitializeIrp on an IRP the I/O manager owns");
    return;
  }
  // No guard here: the caller is only required to provide room for StackSize locations, and a
  // shift by one would run past the end.
  io.InitIrp(Irp, PacketSize, StackSize, false);
  io.TrackIrp(Irp, kind);
}

// Frees an IRP from IoAllocateIrp. <= DISPATCH_LEVEL.
VOID IoFreeIrp(PIRP Irp) {
  sim::io::CheckIrql("IoFreeIrp", DISPATCH_LEVEL);
  IoManager& io = IoManager::Get();
  IrpRecord* rec = io.FindIrp(Irp);
  // A second free is caught here, since the first one erased the record.
  if (!rec || rec->kind != IrpKind::kAllocated) {
    sim::ReportViolation(sim::rule::kBadParameter,
                         rec ? "IoFreeIrp on an IRP not from IoAllocateIrp"
                             : "IoFreeIrp on an unknown or already freed IRP");
    return;
  }
  if (!rec->outstanding.empty()) {
    sim::ReportViolation(sim::rule::kBadParameter, "IoFreeIrp on an IRP still outstanding at a device");
  }
  // Comes before the memory is released because it may read stack locations, and a dispatch
  // routine still running on this IRP needs its pending bit saved.
  io.ForgetFrames(Irp);
  io.irps.erase(Irp);
  ExFreePoolWithTag(Irp, sim::io::kIoIrpTag);
}

// Makes a completed IRP from IoAllocateIrp (or IoInitializeIrp) ready to be sent again.
VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  IoManager& io = IoManager::Get();
  IrpRecord* rec = io.FindIrp(Irp);
  if (!rec || rec->kind == IrpKind::kManaged) {
    sim::ReportViolation(sim::rule::kBadParameter, "IoReuseIrp on an IRP the driver does not own");
    return;
  }
  if (!rec->outstanding.empty()) {
    sim::ReportViolation(sim::rule::kBadParameter, "IoReuseIrp on an IRP still outstanding");
  }
  // The guard, kind and allocation flags are copied out because InitIrp zeroes the packet and
  // TrackIrp resets the record. Without the old guard the locations would start one slot off.
  bool guard = rec->guard;
  IrpKind kind = rec->kind;
  UCHAR flags = Irp->AllocationFlags;
  io.InitIrp(Irp, Irp->Size, Irp->StackCount, guard);
  Irp->AllocationFlags = flags;
  Irp->IoStatus.Status = Iostatus;
  // The blank record also clears `kept`, so the next round trip is judged afresh.
  IrpRecord& fresh = io.TrackIrp(Irp, kind);
  fresh.guard = guard;
}

// Sends the IRP to DeviceObject's dispatch routine for the next location's major function.
// <= DISPATCH_LEVEL. Returns what the dispatch routine returns.
NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  sim::io::CheckIrql("IoCallDriver", DISPATCH_LEVEL);
  IoManager& io = IoManager::Get();
  IrpRecord* rec = io.FindIrp(Irp);
  if (!rec) {
    sim::ReportViolation(sim::rule::kBadParameter,
                         "IoCallDriver with an IRP not from IoAllocateIrp or IoInitializeIrp");
    return STATUS_INVALID_PARAMETER;
  }
  if (rec->state == IrpState::kFinished) {
    sim::ReportViolation(sim::rule::kIrpCompletedTwice, "IoCallDriver on an IRP already completed");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (!io.Device(DeviceObject)) {
    sim::ReportViolation(sim::rule::kBadParameter, "IoCallDriver to an unknown or freed device object");
    return STATUS_INVALID_PARAMETER;
  }
  // Location 1 is the last. A driver given an IRP with StackCount 1 already stands there and
  // cannot forward it.
  if (Irp->CurrentLocation <= 1) {
    sim::ReportViolation(sim::rule::kIrpNoStackLocation,
                         "IRP passed to " + sim::io::DeviceLabel(io, DeviceObject) +
                             " with no stack location left (StackCount " +
                             std::to_string(Irp->StackCount) + ")");
    // Refused: the request fails as if the lower driver had completed it.
    if (Irp->CurrentLocation == 1) {
      // Completing from location 1 runs the completion routines of the drivers above, so a sender
      // waiting for one of them is not left hanging.
      Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
      Irp->IoStatus.Information = 0;
      IofCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  IoSetNextIrpStackLocation(Irp);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
  // Completion and cancellation later read the device from the location to pass it to the driver's
  // routine.
  sp->DeviceObject = DeviceObject;
  int location = Irp->CurrentLocation;
  rec->state = IrpState::kInFlight;
  // Recorded before the dispatch routine can be refused or called, because either path may
  // complete the IRP, and Unwound must find this entry to remove it.
  rec->outstanding.emplace_back(DeviceObject, location);
  UCHAR major = sp->MajorFunction;
  if (major > IRP_MJ_MAXIMUM_FUNCTION || !DeviceObject->DriverObject->MajorFunction[major]) {
    sim::ReportViolation(sim::rule::kBadParameter,
                         "IoCallDriver: major function " + std::to_string(major) +
                             " out of range or without a dispatch routine");
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // The frame lives on this call's own stack, and the list only points to it, so it has to be
  // unlinked before returning. Erasing by iterator is needed because nested calls and other
  // threads may have added frames since.
  DispatchFrame frame{Irp, location, DeviceObject, sim::io::CurrentThreadId()};
  auto it = io.frames.insert(io.frames.end(), &frame);
  NTSTATUS status = DeviceObject->DriverObject->MajorFunction[major](DeviceObject, Irp);
  io.frames.erase(it);
  // The IRP may already be freed here. `unwound` tells: when set, only the bit saved in the frame
  // is used; when clear, completion has not passed this location and `sp` can still be read.
  if (status == STATUS_PENDING) {
    if (frame.unwound) {
      if (!frame.pending_marked) sim::io::ReportPendingNotMarked(io, DeviceObject, major);
    } else if (!(sp->Control & SL_PENDING_RETURNED)) {
      // Not yet an error: a driver that forwarded the IRP may mark it in its completion routine.
      // Unwound settles the matter.
      io.pending_checks.push_back({Irp, location, DeviceObject, major});
    }
  }
  return status;
}

// Completes the IRP: walks back up its stack calling each completion routine whose invoke flags
// match, stops when one returns STATUS_MORE_PROCESSING_REQUIRED (a later IoCompleteRequest
// resumes from there), and finishes the request when it passes the top. <= DISPATCH_LEVEL.
VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  sim::io::CheckIrql("IoCompleteRequest", DISPATCH_LEVEL);
  IoManager& io = IoManager::Get();
  IrpRecord* rec = io.FindIrp(Irp);
  if (!rec) {
    sim::ReportViolation(sim::rule::kBadParameter, "IoCompleteRequest on an unknown or freed IRP");
    return;
  }
  // A full walk leaves CurrentLocation at StackCount + 2, so this also catches a driver's own IRP,
  // which is never set to finished.
  if (rec->state == IrpState::kFinished || Irp->CurrentLocation > Irp->StackCount + 1) {
    sim::ReportViolation(sim::rule::kIrpCompletedTwice, "IRP completed a second time; refused");
    return;
  }
  rec->boost = PriorityBoost;
  if (Irp->CancelRoutine) {
    sim::ReportViolation(sim::rule::kIrpCompletedWithCancelRoutine,
                         "IRP completed with its cancel routine still set");
    // Removed so that a later IoCancelIrp cannot call it for a request that is already done.
    IoSetCancelRoutine(Irp, nullptr);
  }
  if (Irp->IoStatus.Status == STATUS_PENDING) {
    sim::ReportViolation(sim::rule::kBadParameter, "IRP completed with status STATUS_PENDING");
  }

  // `sp` stays one step behind CurrentLocation: it is the location being left, while the IRP
  // already stands at the one above. With StackCount 2 and both used, the passes leave location 1
  // at CurrentLocation 2, then location 2 at 3, and the loop ends at 4.
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
  for (IoSkipCurrentIrpStackLocation(Irp); Irp->CurrentLocation <= Irp->StackCount + 1;
       ++sp, IoSkipCurrentIrpStackLocation(Irp)) {
    Irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) != 0;
    io.Unwound(Irp, Irp->CurrentLocation - 1, Irp->PendingReturned);
    NTSTATUS status = Irp->IoStatus.Status;
    // Anything that fails NT_SUCCESS counts as an error here, warnings included. A cancelled IRP
    // can qualify through the cancel flag alone, whatever its status.
    bool invoke = (NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_SUCCESS)) ||
                  (!NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_ERROR)) ||
                  (Irp->Cancel && (sp->Control & SL_INVOKE_ON_CANCEL));
    if (invoke && sp->CompletionRoutine) {
      PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
      PVOID context = sp->Context;
      sim::io::ZeroIrpStackLocation(sp);
      // The routine was set by the driver one level up, so it gets that driver's device. Above the
      // top location there is no driver, and the originator's routine gets null.
      PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                  ? nullptr
                                  : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
      // Worked out before the call, as the routine may free the IRP.
      bool at_top = Irp->CurrentLocation == Irp->StackCount + 1;
      if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) {
        // The IRP is its owner's now and may be gone: only the record is looked at.
        if (IrpRecord* kept = io.FindIrp(Irp); kept && at_top) kept->kept = true;
        return;
      }
      // Looked up again because the routine may have freed or completed the IRP; the walk may go
      // on only if the record is still there and unfinished.
      rec = io.FindIrp(Irp);
      if (!rec || rec->state == IrpState::kFinished) {
        sim::ReportViolation(sim::rule::kIrpCompletedTwice,
                             "a completion routine completed or freed its IRP but did not return "
                             "STATUS_MORE_PROCESSING_REQUIRED");
        return;
      }
    } else {
      // With no routine to do it, the pending bit is carried to the location above, so that
      // driver's returned STATUS_PENDING is judged correctly. At the top there is no location to
      // mark.
      if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) IoMarkIrpPending(Irp);
      sim::io::ZeroIrpStackLocation(sp);
    }
  }

  // Reached only when the walk passed the top. An owner that kept its IRP there left it at
  // StackCount + 1, so completing it again skips the loop and lands here with `kept` set.
  rec = io.FindIrp(Irp);
  if (rec->kind == IrpKind::kManaged) {
    io.FinishIrp(Irp);
  } else if (rec->kept) {
    sim::ReportViolation(sim::rule::kIrpCompletedTwice,
                         "a driver's own IRP was completed again after its owner's completion "
                         "routine kept it");
  } else {
    sim::ReportViolation(sim::rule::kBadParameter,
                         "a driver's own IRP was completed with no completion routine keeping it "
                         "(STATUS_MORE_PROCESSING_REQUIRED)");
  }
}

// Sets Cancel and calls the IRP's cancel routine, if any, with the cancel spin lock held (the
// routine releases it). Harmless on an IRP completed but still owned by its sender.
// <= DISPATCH_LEVEL. TRUE when a cancel routine was called.
BOOLEAN IoCancelIrp(PIRP Irp) {
  sim::io::CheckIrql("IoCancelIrp", DISPATCH_LEVEL);
  IoManager& io = IoManager::Get();
  IrpRecord* rec = io.FindIrp(Irp);
  if (!rec || rec->state == IrpState::kFinished) {
    sim::ReportViolation(sim::rule::kBadParameter,
                         "IoCancelIrp on an IRP that has been completed and retired or freed");
    return FALSE;
  }
  KIRQL irql;
  // Cancel is set and the routine taken under the same lock. Exchanging the routine for null means
  // it is called at most once, even if a driver clears it at the same time.
  IoAcquireCancelSpinLock(&irql);
  Irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (routine) {
    if (Irp->CurrentLocation > Irp->StackCount + 1) {
      sim::ReportViolation(sim::rule::kIrpCompletedWithCancelRoutine,
                           "IoCancelIrp found a cancel routine on a completed IRP");
      IoReleaseCancelSpinLock(irql);
      return FALSE;
    }
    // The cancel routine must release the lock at this IRQL, so it is stored before the call. The
    // IRP is not touched afterwards, since the routine may complete it.
    Irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
  }
  // With no routine set, cancelling leaves only the Cancel flag, which the driver holding the IRP
  // may check for itself.
  IoReleaseCancelSpinLock(irql);
  return FALSE;
}

namespace {
// What the trampoline needs to call the driver's real routine; one pool block per
// IoSetCompletionRoutineEx call, travelling as the completion context.
struct CompletionEx {
  PIO_COMPLETION_ROUTINE routine;
  PVOID context;
  PDEVICE_OBJECT device;
};

NTSTATUS CompletionExTrampoline(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  auto* c = static_cast<CompletionEx*>(Context);
  // Copied to the stack so the block can be freed first, whatever the routine then does with the
  // IRP.
  CompletionEx copy = *c;
  ExFreePoolWithTag(c, sim::io::kIoIrpTag);
  NTSTATUS status = copy.routine(DeviceObject, Irp, copy.context);
  // Uses the saved device, as the DeviceObject argument is null when the routine was set by the
  // IRP's originator. The reference is dropped only after the driver's code has returned.
  ObDereferenceObject(copy.device);
  return status;
}
}  // namespace

// As IoSetCompletionRoutine, holding a reference on DeviceObject until the routine has run, so
// the driver cannot be unloaded under it.
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                  PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                  BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel) {
  auto* c = static_cast<CompletionEx*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(CompletionEx), sim::io::kIoIrpTag));
  // On failure the IRP is left unchanged and no routine is set, so the caller must check the
  // result before sending it.
  if (!c) return STATUS_INSUFFICIENT_RESOURCES;
  *c = CompletionEx{CompletionRoutine, Context, DeviceObject};
  // Taken before the routine is installed, to be balanced by the dereference in
  // CompletionExTrampoline.
  ObReferenceObject(DeviceObject);
  IoSetCompletionRoutine(Irp, CompletionExTrampoline, c, InvokeOnSuccess, InvokeOnError,
                         InvokeOnCancel);
  return STATUS_SUCCESS;
}

namespace {
// A kernel-mode request for DeviceObject's stack that the I/O manager finishes: *Iosb filled and
// *Event set at completion.
PIRP ThreadQueuedIrp(PDEVICE_OBJECT device, UCHAR major, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  // Sized for the stack of the device passed in, so the request should be sent to that device and
  // not to one attached above it. `event` and `iosb` must stay valid until completion, when
  // FinishIrp writes to them; either may be null.
  PIRP irp = IoManager::Get().AllocateManagedIrp(device->StackSize);
  if (!irp) return nullptr;
  irp->RequestorMode = KernelMode;
  irp->UserIosb = iosb;
  irp->UserEvent = event;
  IoGetNextIrpStackLocation(irp)->MajorFunction = major;
  return irp;
}
}  // namespace

// A device-control request queued to the calling thread: the I/O manager frees it at completion,
// after copying back buffered output (never beyond OutputBufferLength), filling *IoStatusBlock
// and setting *Event. PASSIVE_LEVEL.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  IoManager& io = IoManager::Get();
  PIRP irp = ThreadQueuedIrp(
      DeviceObject, InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL,
      Event, IoStatusBlock);
  if (!irp) return nullptr;
  // The record exists because AllocateManagedIrp has just created it.
  IrpRecord& rec = *io.FindIrp(irp);
  if (!sim::io::SetupIoctlBuffers(irp, rec, IoControlCode, InputBuffer, InputBufferLength,
                                  OutputBuffer, OutputBufferLength)) {
    io.DiscardIrp(irp);
    return nullptr;
  }
  return irp;
}

// A read, write, flush, shutdown, PnP or power request queued to the calling thread, finished
// by the I/O manager as IoBuildDeviceIoControlRequest's are. PASSIVE_LEVEL.
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                  ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock) {
  IoManager& io = IoManager::Get();
  PIRP irp = ThreadQueuedIrp(DeviceObject, UCHAR(MajorFunction), Event, IoStatusBlock);
  if (!irp) return nullptr;
  IrpRecord& rec = *io.FindIrp(irp);
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  // Other major functions ignore Buffer, Length and StartingOffset, and the caller fills in the
  // rest of the next location itself.
  if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
    // The Read fields serve writes as well, which relies on both parameter layouts being the same.
    // A null StartingOffset leaves the offset at the zero InitIrp gave it.
    sp->Parameters.Read.Length = Length;
    if (StartingOffset) sp->Parameters.Read.ByteOffset = *StartingOffset;
    if (!sim::io::SetupTransferBuffers(irp, rec, DeviceObject, UCHAR(MajorFunction), Buffer, Length)) {
      io.DiscardIrp(irp);
      return nullptr;
    }
  }
  return irp;
}

}  // extern "C"
