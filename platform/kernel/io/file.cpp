// File objects and the requests the application side sends on them: open (with the exclusive
// check), cleanup when the last handle goes, close when the last reference goes, reads, writes,
// device controls and their cancellation.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/kernel/io/io_manager.h"
#include "platform/kernel/io/sim_io.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/verifier.h"

namespace sim::io {

namespace {

// Sends a request the I/O manager built and waits for its final completion. PASSIVE_LEVEL.
// Returns the dispatch routine's status, or the final one when it pended; *final gets the
// final status block.
NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp, IO_STATUS_BLOCK* final = nullptr) {
  // The event and status block live as long as the IRP does (its finish keeps them), so that a
  // wait the machine ends (a deadlock) leaves nothing for a late completion to write into.
  struct WaitState {
    KEVENT done;
    IO_STATUS_BLOCK iosb;
  };
  auto state = std::make_shared<WaitState>();
  KeInitializeEvent(&state->done, NotificationEvent, FALSE);
  irp->UserIosb = &state->iosb;
  irp->UserEvent = &state->done;
  IoManager::Get().FindIrp(irp)->on_finish = [state](const IO_STATUS_BLOCK&) {};
  NTSTATUS status = IoCallDriver(device, irp);
  // Waited for even when the dispatch routine did not pend: a late completion must find the
  // caller still there.
  NTSTATUS waited = KeWaitForSingleObject(&state->done, Executive, KernelMode, FALSE, nullptr);
  if (waited != STATUS_SUCCESS) return waited;
  if (final) *final = state->iosb;
  return status == STATUS_PENDING ? state->iosb.Status : status;
}

PIRP FileIrp(IoManager& io, FileRecord* f, UCHAR major) {
  PDEVICE_OBJECT top = IoGetAttachedDevice(f->file.DeviceObject);
  PIRP irp = io.AllocateManagedIrp(top->StackSize);
  if (!irp) return nullptr;
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = &f->file;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = major;
  sp->FileObject = &f->file;
  return irp;
}

void Finalize(FileRecord* f) {
  IoManager& io = IoManager::Get();
  PDEVICE_OBJECT named = f->named_device;
  io.objects.erase(&f->file);
  delete f;
  named->ReferenceCount--;
  // A surprise-removed device waits for its last close before the PnP manager removes it.
  if (named->ReferenceCount == 0) {
    if (PnpManager* pnp = Machine::Require().Find<PnpManager>()) pnp->NotifyHandleClosed(named);
  }
  ObDereferenceObject(named);
}

// IRP_MJ_CLOSE, then the file object goes. PASSIVE_LEVEL.
void CloseAndFinalize(FileRecord* f) {
  IoManager& io = IoManager::Get();
  if (PIRP irp = FileIrp(io, f, IRP_MJ_CLOSE)) {
    irp->Flags |= IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
    SendAndWait(IoGetAttachedDevice(f->file.DeviceObject), irp);
  }
  Finalize(f);
}

struct DeferredClose {
  WORK_QUEUE_ITEM item;
  FileRecord* file;
};

VOID DeferredCloseRoutine(PVOID parameter) {
  auto* d = static_cast<DeferredClose*>(parameter);
  FileRecord* f = d->file;
  std::free(d);
  CloseAndFinalize(f);
}

}  // namespace

// The last reference went. The close is sent at PASSIVE_LEVEL on a thread of its own when the
// last reference was the last request's (its completion may be inside the driver, under its
// locks, or at a raised IRQL): a delayed work item sends it, as Windows defers the deletion.
void FileReachedZero(FileRecord* f) {
  if (!f->opened) {
    Finalize(f);
    return;
  }
  if (IoManager::Get().completing > 0 || KeGetCurrentIrql() > PASSIVE_LEVEL) {
    auto* d = static_cast<DeferredClose*>(std::calloc(1, sizeof(DeferredClose)));
    d->file = f;
    ExInitializeWorkItem(&d->item, DeferredCloseRoutine, d);
    ExQueueWorkItem(&d->item, DelayedWorkQueue);
    return;
  }
  CloseAndFinalize(f);
}

IO_STATUS_BLOCK SendSynchronous(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                                const std::function<void(PIO_STACK_LOCATION)>& setup,
                                NTSTATUS initial) {
  IoManager& io = IoManager::Get();
  PDEVICE_OBJECT top = IoGetAttachedDevice(device);
  IO_STATUS_BLOCK result{};
  PIRP irp = io.AllocateManagedIrp(top->StackSize);
  if (!irp) {
    result.Status = STATUS_INSUFFICIENT_RESOURCES;
    return result;
  }
  result.Status = STATUS_UNSUCCESSFUL;  // unless completion says otherwise
  irp->RequestorMode = KernelMode;
  irp->IoStatus.Status = initial;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = major;
  sp->MinorFunction = minor;
  if (setup) setup(sp);
  NTSTATUS waited = SendAndWait(top, irp, &result);
  if (result.Status == STATUS_UNSUCCESSFUL && waited != STATUS_UNSUCCESSFUL) result.Status = waited;
  return result;
}

NTSTATUS OpenFile(const std::u16string& nt_path, const OpenParameters& params, PFILE_OBJECT* file) {
  IoManager& io = IoManager::Get();
  *file = nullptr;
  PDEVICE_OBJECT named = nullptr;
  std::u16string rest;
  NTSTATUS status = io.Resolve(nt_path, &named, &rest);
  if (!NT_SUCCESS(status)) return status;
  if (named->Flags & DO_DEVICE_INITIALIZING) return STATUS_NO_SUCH_DEVICE;
  if ((named->Flags & DO_EXCLUSIVE) && named->ReferenceCount != 0) return STATUS_ACCESS_DENIED;

  auto* f = new FileRecord;
  f->kind = ObjectKind::kFile;
  f->body = &f->file;
  f->named_device = named;
  f->file_name = rest;
  FILE_OBJECT& fo = f->file;
  fo.Type = IO_TYPE_FILE;
  fo.Size = sizeof(FILE_OBJECT);
  fo.DeviceObject = named;
  SetUnicode(&fo.FileName, f->file_name);
  if (params.synchronous) fo.Flags |= FO_SYNCHRONOUS_IO;
  fo.ReadAccess = (params.desired_access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  fo.WriteAccess = (params.desired_access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
  fo.SharedRead = (params.share_access & FILE_SHARE_READ) != 0;
  fo.SharedWrite = (params.share_access & FILE_SHARE_WRITE) != 0;
  KeInitializeEvent(&f->event, NotificationEvent, FALSE);
  KeInitializeEvent(&f->lock, SynchronizationEvent, TRUE);
  io.Register(f);
  named->ReferenceCount++;
  ObReferenceObject(named);

  PIRP irp = FileIrp(io, f, IRP_MJ_CREATE);
  if (!irp) {
    ObDereferenceObject(&fo);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->Flags |= IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->Parameters.Create.Options = (params.disposition << 24) | (params.options & 0x00FFFFFF);
  f->security.DesiredAccess = params.desired_access;
  f->security.FullCreateOptions = params.options;
  sp->Parameters.Create.SecurityContext = &f->security;
  sp->Parameters.Create.ShareAccess = USHORT(params.share_access);
  IrpRecord& rec = *io.FindIrp(irp);
  rec.file = &fo;
  ObReferenceObject(&fo);
  status = SendAndWait(IoGetAttachedDevice(named), irp);
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(&fo);  // never opened: no cleanup or close is owed
    return status;
  }
  f->opened = true;
  fo.Flags |= FO_HANDLE_CREATED;
  *file = &fo;
  return status;
}

void CleanupAndRelease(PFILE_OBJECT file) {
  IoManager& io = IoManager::Get();
  FileRecord* f = io.File(file);
  if (!f) {
    ReportViolation(rule::kBadParameter, "CleanupAndRelease: not a file object");
    return;
  }
  if (f->opened && !f->cleanup_sent) {
    f->cleanup_sent = true;
    if (PIRP irp = FileIrp(io, f, IRP_MJ_CLEANUP)) {
      irp->Flags |= IRP_SYNCHRONOUS_API;
      io.FindIrp(irp)->file = file;
      ObReferenceObject(file);
      SendAndWait(IoGetAttachedDevice(file->DeviceObject), irp);
    }
    file->Flags |= FO_CLEANUP_COMPLETE;
  }
  ObDereferenceObject(file);
}

bool IsSynchronous(PFILE_OBJECT file) { return (file->Flags & FO_SYNCHRONOUS_IO) != 0; }

PKEVENT FileEvent(PFILE_OBJECT file) {
  FileRecord* f = IoManager::Get().File(file);
  return f ? &f->event : nullptr;
}

void LockFile(PFILE_OBJECT file) {
  if (FileRecord* f = IoManager::Get().File(file)) {
    KeWaitForSingleObject(&f->lock, Executive, UserMode, FALSE, nullptr);
  }
}

void UnlockFile(PFILE_OBJECT file) {
  if (FileRecord* f = IoManager::Get().File(file)) KeSetEvent(&f->lock, IO_NO_INCREMENT, FALSE);
}

NTSTATUS SendFileRequest(PFILE_OBJECT file, const Request& request) {
  IoManager& io = IoManager::Get();
  FileRecord* f = io.File(file);
  auto fail = [&](NTSTATUS status) {
    if (request.done) request.done(IO_STATUS_BLOCK{{status}, 0});
    return status;
  };
  if (!f) return fail(STATUS_INVALID_HANDLE);
  PIRP irp = FileIrp(io, f, request.major);
  if (!irp) return fail(STATUS_INSUFFICIENT_RESOURCES);
  IrpRecord& rec = *io.FindIrp(irp);
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MinorFunction = request.minor;
  PDEVICE_OBJECT top = IoGetAttachedDevice(file->DeviceObject);
  bool ok = true;
  switch (request.major) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
      bool write = request.major == IRP_MJ_WRITE;
      ULONG length = write ? request.input_length : request.output_length;
      sp->Parameters.Read.Length = length;
      sp->Parameters.Read.ByteOffset = request.offset;
      irp->Flags |= write ? IRP_WRITE_OPERATION : IRP_READ_OPERATION;
      ok = SetupTransferBuffers(irp, rec, top, request.major, write ? request.input : request.output,
                                length);
      break;
    }
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      ok = SetupIoctlBuffers(irp, rec, request.ioctl, request.input, request.input_length,
                             request.output, request.output_length);
      break;
    case IRP_MJ_QUERY_INFORMATION:
    case IRP_MJ_SET_INFORMATION: {
      bool query = request.major == IRP_MJ_QUERY_INFORMATION;
      ULONG length = query ? request.output_length : request.input_length;
      sp->Parameters.QueryFile.Length = length;
      sp->Parameters.QueryFile.FileInformationClass = request.info_class;
      if (length) {
        void* buffer = std::calloc(1, length);
        ok = buffer != nullptr;
        if (ok) {
          if (!query && request.input) std::memcpy(buffer, request.input, length);
          irp->AssociatedIrp.SystemBuffer = buffer;
          irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
          if (query) {
            irp->Flags |= IRP_INPUT_OPERATION;
            rec.copy_back = true;
            rec.user_buffer = request.output;
            rec.user_length = length;
          }
        }
      }
      break;
    }
    default:
      break;
  }
  if (!ok) {
    io.DiscardIrp(irp);
    return fail(STATUS_INSUFFICIENT_RESOURCES);
  }
  rec.file = file;
  ObReferenceObject(file);
  rec.tag = request.tag;
  rec.on_finish = request.done;
  return IoCallDriver(top, irp);
}

namespace {
std::vector<PIRP> FileRequests(PFILE_OBJECT file, bool calling_thread_only, const void* tag) {
  uint64_t me = CurrentThreadId();
  return IoManager::Get().ManagedRequests([&](const IrpRecord& rec) {
    return rec.file == file && (!calling_thread_only || rec.thread == me) && (!tag || rec.tag == tag);
  });
}
}  // namespace

size_t CancelFileRequests(PFILE_OBJECT file, bool calling_thread_only, const void* tag) {
  IoManager& io = IoManager::Get();
  std::vector<PIRP> found = FileRequests(file, calling_thread_only, tag);
  for (PIRP irp : found) {
    // An earlier cancel may have completed this one already.
    IrpRecord* rec = io.FindIrp(irp);
    if (rec && rec->state != IrpState::kFinished && rec->file == file) IoCancelIrp(irp);
  }
  return found.size();
}

size_t CancelThreadRequests() {
  IoManager& io = IoManager::Get();
  uint64_t me = CurrentThreadId();
  std::vector<PIRP> found =
      io.ManagedRequests([&](const IrpRecord& rec) { return rec.file && rec.thread == me; });
  for (PIRP irp : found) {
    IrpRecord* rec = io.FindIrp(irp);
    if (rec && rec->state != IrpState::kFinished) IoCancelIrp(irp);
  }
  return found.size();
}

size_t OutstandingFileRequests(PFILE_OBJECT file, bool calling_thread_only, const void* tag) {
  return FileRequests(file, calling_thread_only, tag).size();
}

}  // namespace sim::io
