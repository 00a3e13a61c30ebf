// Win32 file I/O on devices, as kernel32 does it over the I/O manager: CreateFile, ReadFile,
// WriteFile, DeviceIoControl (blocking on a synchronous handle, overlapped otherwise),
// GetOverlappedResult, CancelIo, and the file handle whose closing sends cleanup.
#include "platform/kernel/io/sim_io.h"
#include "platform/win32/handles.h"
#include "platform/win32/sim/system.h"

namespace sim::win32 {
HANDLE InsertFileHandle(PFILE_OBJECT file, const std::u16string& name);

namespace {

BOOL Fail(NTSTATUS status) {
  SetLastError(RtlNtStatusToDosError(status));
  return FALSE;
}

// "\\.\NAME" and "\\?\NAME" are DOS names (\??\NAME); "\\.\GLOBALROOT\X" is the NT path \X;
// a path already in NT form (\Device\..., \??\..., \GLOBAL??\...) is taken as it is.
bool NtPath(const std::u16string& win32, std::u16string* nt) {
  auto starts = [&](const std::u16string& p) {
    return io::NameKey(win32.substr(0, p.size())) == io::NameKey(p);
  };
  if (starts(u"\\\\.\\GLOBALROOT\\") || starts(u"\\\\?\\GLOBALROOT\\")) {
    *nt = win32.substr(14);  // keeps the backslash that starts the NT path
    return true;
  }
  if (starts(u"\\\\.\\") || starts(u"\\\\?\\")) {
    *nt = u"\\??\\" + win32.substr(4);
    return true;
  }
  if (starts(u"\\Device\\") || starts(u"\\??\\") || starts(u"\\GLOBAL??\\") ||
      starts(u"\\DosDevices\\")) {
    *nt = win32;
    return true;
  }
  // The reserved DOS device names open the device without a prefix: "COM3", "LPT1:".
  std::u16string name = io::NameKey(win32);
  if (!name.empty() && name.back() == u':') name.pop_back();
  bool numbered = name.size() == 4 && (name.compare(0, 3, u"COM") == 0 || name.compare(0, 3, u"LPT") == 0) &&
                  name[3] >= u'1' && name[3] <= u'9';
  if (numbered || name == u"NUL" || name == u"CON" || name == u"AUX" || name == u"PRN") {
    *nt = u"\\??\\" + name;
    return true;
  }
  return false;
}

HANDLE Open(const std::u16string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  std::u16string nt;
  if (!NtPath(name, &nt)) {
    SetLastError(name.empty() ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  io::OpenParameters p;
  switch (disposition) {
    case CREATE_NEW: p.disposition = FILE_CREATE; break;
    case CREATE_ALWAYS: p.disposition = FILE_OVERWRITE_IF; break;
    case OPEN_EXISTING: p.disposition = FILE_OPEN; break;
    case OPEN_ALWAYS: p.disposition = FILE_OPEN_IF; break;
    case TRUNCATE_EXISTING: p.disposition = FILE_OVERWRITE; break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  p.desired_access = access;
  p.share_access = share;
  p.synchronous = !(flags & FILE_FLAG_OVERLAPPED);
  if (p.synchronous) p.options |= FILE_SYNCHRONOUS_IO_NONALERT;
  if (!(flags & FILE_FLAG_BACKUP_SEMANTICS)) p.options |= FILE_NON_DIRECTORY_FILE;
  if (flags & FILE_FLAG_WRITE_THROUGH) p.options |= FILE_WRITE_THROUGH;
  if (flags & FILE_FLAG_NO_BUFFERING) p.options |= FILE_NO_INTERMEDIATE_BUFFERING;
  PFILE_OBJECT file = nullptr;
  NTSTATUS status = io::OpenFile(nt, p, &file);
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return InsertFileHandle(file, name);
}

// One request on a file handle. A synchronous handle serialises its requests and waits for each;
// an overlapped one returns ERROR_IO_PENDING while the request is outstanding, and completion
// fills the OVERLAPPED and sets its event (or the file's). As on Windows, the event is reset when
// the request starts, and a request the driver fails at once, without pending, reports only
// through the call's result: the OVERLAPPED keeps STATUS_PENDING and the event stays reset.
// A flush has no OVERLAPPED: it is waited for on either kind of handle (on an overlapped one
// without the synchronous handle's serialisation).
BOOL Issue(HANDLE h, io::Request request, LPDWORD bytes, LPOVERLAPPED ov) {
  PFILE_OBJECT file = FileObjectOf(h);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (bytes) *bytes = 0;
  if (ov) {
    request.offset.LowPart = ov->Offset;
    request.offset.HighPart = LONG(ov->OffsetHigh);
    request.tag = ov;
  }
  bool synchronous = io::IsSynchronous(file);
  if (!synchronous && request.major != IRP_MJ_FLUSH_BUFFERS) {
    if (!ov) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // The low bit of hEvent only asks not to post to a completion port.
    HANDLE event_handle = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(ov->hEvent) & ~ULONG_PTR(1));
    std::shared_ptr<void> keep;
    PKEVENT event = event_handle ? EventOf(event_handle, &keep) : nullptr;
    if (event_handle && !event) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    PKEVENT file_event = io::FileEvent(file);
    if (event) KeClearEvent(event);
    KeClearEvent(file_event);
    ov->Internal = ULONG_PTR(STATUS_PENDING);
    ov->InternalHigh = 0;
    // A completion during the dispatch routine is published once its result is known.
    struct Completion {
      bool dispatched = false;
      bool completed = false;
      IO_STATUS_BLOCK iosb{};
    };
    auto completion = std::make_shared<Completion>();
    auto publish = [ov, event, keep, file_event](const IO_STATUS_BLOCK& iosb) {
      ov->InternalHigh = iosb.Information;
      ov->Internal = ULONG_PTR(LONG_PTR(iosb.Status));
      KeSetEvent(event ? event : file_event, IO_NO_INCREMENT, FALSE);
    };
    request.done = [completion, publish](const IO_STATUS_BLOCK& iosb) {
      if (completion->dispatched) {
        publish(iosb);
        return;
      }
      completion->completed = true;
      completion->iosb = iosb;
    };
    NTSTATUS status = io::SendFileRequest(file, request);
    completion->dispatched = true;
    if (completion->completed && (status == STATUS_PENDING || !NT_ERROR(status))) publish(completion->iosb);
    if (status == STATUS_PENDING) {
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    if (NT_SUCCESS(status)) {
      if (bytes) *bytes = DWORD(ov->InternalHigh);
      return TRUE;
    }
    if (!NT_ERROR(status) && bytes) *bytes = DWORD(ov->InternalHigh);
    return Fail(status);
  }

  // Kept alive by the request too: a wait the machine ends (a deadlock) leaves nothing on this
  // stack for a late completion to write into.
  struct Outcome {
    KEVENT done;
    IO_STATUS_BLOCK iosb;
  };
  auto outcome = std::make_shared<Outcome>();
  KeInitializeEvent(&outcome->done, NotificationEvent, FALSE);
  request.done = [outcome](const IO_STATUS_BLOCK& iosb) {
    outcome->iosb = iosb;
    KeSetEvent(&outcome->done, IO_NO_INCREMENT, FALSE);
  };
  if (synchronous) io::LockFile(file);
  NTSTATUS status = io::SendFileRequest(file, request);
  // Waited for even when the dispatch routine did not pend: the status block is written at
  // completion.
  NTSTATUS waited = KeWaitForSingleObject(&outcome->done, Executive, UserMode, FALSE, nullptr);
  if (synchronous) io::UnlockFile(file);
  if (waited != STATUS_SUCCESS) return Fail(waited);
  if (status == STATUS_PENDING) status = outcome->iosb.Status;
  if (ov) {
    ov->Internal = ULONG_PTR(LONG_PTR(outcome->iosb.Status));
    ov->InternalHigh = outcome->iosb.Information;
  }
  if (bytes && !NT_ERROR(status)) *bytes = DWORD(outcome->iosb.Information);
  if (NT_SUCCESS(status)) return TRUE;
  // A synchronous read at the end of the data succeeds with nothing read.
  if (status == STATUS_END_OF_FILE && request.major == IRP_MJ_READ && !ov) {
    if (bytes) *bytes = 0;
    return TRUE;
  }
  return Fail(status);
}

}  // namespace

}  // namespace sim::win32

using sim::win32::FileObjectOf;

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  return sim::win32::Open(sim::win32::FromWide(lpFileName), dwDesiredAccess, dwShareMode,
                          dwCreationDisposition, dwFlagsAndAttributes);
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  return sim::win32::Open(sim::win32::Widen(lpFileName ? lpFileName : ""), dwDesiredAccess, dwShareMode,
                          dwCreationDisposition, dwFlagsAndAttributes);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
  sim::io::Request r;
  r.major = IRP_MJ_READ;
  r.output = lpBuffer;
  r.output_length = nNumberOfBytesToRead;
  return sim::win32::Issue(hFile, r, lpNumberOfBytesRead, lpOverlapped);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  sim::io::Request r;
  r.major = IRP_MJ_WRITE;
  r.input = const_cast<LPVOID>(lpBuffer);
  r.input_length = nNumberOfBytesToWrite;
  return sim::win32::Issue(hFile, r, lpNumberOfBytesWritten, lpOverlapped);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
  sim::io::Request r;
  r.major = IRP_MJ_DEVICE_CONTROL;
  r.ioctl = dwIoControlCode;
  r.input = lpInBuffer;
  r.input_length = lpInBuffer ? nInBufferSize : 0;
  r.output = lpOutBuffer;
  r.output_length = lpOutBuffer ? nOutBufferSize : 0;
  return sim::win32::Issue(hDevice, r, lpBytesReturned, lpOverlapped);
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  sim::io::Request r;
  r.major = IRP_MJ_FLUSH_BUFFERS;
  return sim::win32::Issue(hFile, r, nullptr, nullptr);
}

// Cancels the calling thread's requests on the handle and waits (on the virtual clock) for
// them to complete, as NtCancelIoFile does.
BOOL WINAPI CancelIo(HANDLE hFile) {
  PFILE_OBJECT file = FileObjectOf(hFile);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  sim::io::CancelFileRequests(file, true, nullptr);
  for (int i = 0; i < 1000 && sim::io::OutstandingFileRequests(file, true, nullptr); ++i) {
    LARGE_INTEGER ten_ms;
    ten_ms.QuadPart = -100000;
    KeDelayExecutionThread(UserMode, FALSE, &ten_ms);
  }
  return TRUE;
}

// Cancels every request on the handle (or the one of lpOverlapped), from any thread; does not
// wait for them.
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  PFILE_OBJECT file = FileObjectOf(hFile);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (sim::io::CancelFileRequests(file, false, lpOverlapped) == 0) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

// Reads the OVERLAPPED; only a wait for a request still pending needs its event, or the file
// handle's own when it has none. So a request that CloseHandle ended can still be asked.
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                         BOOL bWait) {
  if (!lpOverlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (NTSTATUS(lpOverlapped->Internal) == STATUS_PENDING) {
    if (!bWait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    HANDLE event_handle = reinterpret_cast<HANDLE>(
        reinterpret_cast<ULONG_PTR>(lpOverlapped->hEvent) & ~ULONG_PTR(1));
    std::shared_ptr<void> keep;
    PFILE_OBJECT file = event_handle ? nullptr : FileObjectOf(hFile);
    PKEVENT event = event_handle ? sim::win32::EventOf(event_handle, &keep) : (file ? sim::io::FileEvent(file) : nullptr);
    if (!event) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    NTSTATUS waited = KeWaitForSingleObject(event, UserRequest, UserMode, FALSE, nullptr);
    // The file's own event is shared by every request without an event: another one may have
    // set it. A program's event is the program's to share.
    while (waited == STATUS_SUCCESS && NTSTATUS(lpOverlapped->Internal) == STATUS_PENDING &&
           !event_handle) {
      KeClearEvent(event);
      if (NTSTATUS(lpOverlapped->Internal) != STATUS_PENDING) break;
      waited = KeWaitForSingleObject(event, UserRequest, UserMode, FALSE, nullptr);
    }
    if (waited != STATUS_SUCCESS) return sim::win32::Fail(waited);
    if (NTSTATUS(lpOverlapped->Internal) == STATUS_PENDING) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
  }
  if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = DWORD(lpOverlapped->InternalHigh);
  NTSTATUS status = NTSTATUS(lpOverlapped->Internal);
  if (NT_SUCCESS(status)) return TRUE;
  SetLastError(RtlNtStatusToDosError(status));
  return FALSE;
}

}  // extern "C"
