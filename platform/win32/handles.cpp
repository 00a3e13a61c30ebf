// Thread handles, and the lookups of the handles the file and synchronisation functions give out.
#include "platform/win32/handles.h"

#include "platform/kernel/io/sim_io.h"
#include "platform/kernel/sim/registry.h"
#include "platform/kernel/sim/scheduler.h"
#include "platform/win32/sim/system.h"

namespace sim::win32 {

// Backs thread, event and file handles with records kept in the current system's handle table.
// StartThread stores a record and starts a simulated thread that signals it at the end;
// CreateThread and GetExitCodeThread put the Win32 form around that. WaitableOf turns a handle of
// any of the three kinds into the object to wait for, and hands out shared ownership so the record
// outlives a handle closed during the wait.
struct AppThread {
  AppThread() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
  KEVENT done;
  DWORD exit_code = STILL_ACTIVE;
};

// A manual event stays set until it is reset; the other kind lets one waiter through and resets
// itself.
struct AppEvent {
  AppEvent(bool manual, bool initial) {
    KeInitializeEvent(&event, manual ? NotificationEvent : SynchronizationEvent, initial);
  }
  KEVENT event;
};

// Holds a plain pointer; the file object is released by the close callback from InsertFileHandle,
// not by this record.
struct AppFile {
  PFILE_OBJECT file;
};

// Copies UTF-16 units one by one, surrogates included. A null string gives an empty one.
std::u16string FromWide(LPCWSTR s) {
  std::u16string out;
  if (s) {
    for (; *s; ++s) out.push_back(char16_t(*s));
  }
  return out;
}

HANDLE StartThread(const std::string& name, std::function<DWORD()> body, const void** started) {
  auto thread = std::make_shared<AppThread>();
  HANDLE handle = CurrentSystem().handles().Insert(kThreadHandle, thread, name);
  // The closure shares the record, so closing the handle early does not pull it away from the
  // running body.
  const void* simulated = Machine::Require().scheduler().CreateApplicationThread(name, [thread, body = std::move(body)] {
    // The exit code is stored and pending requests are cancelled before the event is set, so
    // whoever waited sees the final state.
    thread->exit_code = body();
    io::CancelThreadRequests();
    KeSetEvent(&thread->done, IO_NO_INCREMENT, FALSE);
  });
  if (started) *started = simulated;
  return handle;
}

PFILE_OBJECT FileObjectOf(HANDLE handle) {
  auto f = CurrentSystem().handles().Lookup<AppFile>(handle, kFileHandle);
  return f ? f->file : nullptr;
}

PKEVENT EventOf(HANDLE handle, std::shared_ptr<void>* keep) {
  auto e = CurrentSystem().handles().Lookup<AppEvent>(handle, kEventHandle);
  if (!e) return nullptr;
  if (keep) *keep = e;
  return &e->event;
}

// keep must not be null here, because the thread and file cases write to it unconditionally;
// EventOf alone accepts null.
PVOID WaitableOf(HANDLE handle, std::shared_ptr<void>* keep) {
  HandleTable& handles = CurrentSystem().handles();
  if (PKEVENT e = EventOf(handle, keep)) return e;
  if (auto t = handles.Lookup<AppThread>(handle, kThreadHandle)) {
    *keep = t;
    return &t->done;
  }
  if (auto f = handles.Lookup<AppFile>(handle, kFileHandle)) {
    *keep = f;
    return io::FileEvent(f->file);
  }
  return nullptr;
}

// A handle on a newly opened file object; closing it sends the cleanup.
HANDLE InsertFileHandle(PFILE_OBJECT file, const std::u16string& name) {
  auto f = std::make_shared<AppFile>(AppFile{file});
  return CurrentSystem().handles().Insert(kFileHandle, f, Narrow(name), [file] {
    io::CleanupAndRelease(file);
    return STATUS_SUCCESS;
  });
}

HANDLE InsertEventHandle(bool manual, bool initial, const std::string& name) {
  return CurrentSystem().handles().Insert(kEventHandle, std::make_shared<AppEvent>(manual, initial),
                                          name.empty() ? "event" : "event \"" + name + "\"");
}

}  // namespace sim::win32

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
  // Starting suspended is not supported and is refused, so the caller does not get a thread that
  // already runs.
  if (!lpStartAddress || (dwCreationFlags & CREATE_SUSPENDED)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const void* thread = nullptr;
  HANDLE h = sim::win32::StartThread("app thread", [lpStartAddress, lpParameter] {
    return lpStartAddress(lpParameter);
  }, &thread);
  if (lpThreadId) *lpThreadId = sim::win32::CurrentSystem().ThreadIdOf(thread);
  return h;
}

// Gives STILL_ACTIVE until the body returns, so a body that returns that same value looks as if it
// were still running.
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto t = sim::win32::CurrentSystem().handles().Lookup<sim::win32::AppThread>(
      hThread, sim::win32::kThreadHandle);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *lpExitCode = t->exit_code;
  return TRUE;
}

DWORD WINAPI GetCurrentThreadId(void) { return sim::win32::CurrentSystem().ThreadIdOf(&sim::Scheduler::Require()); }

}  // extern "C"
