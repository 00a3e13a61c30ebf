// Win32 events, waits and Sleep over the kernel's dispatcher objects and virtual clock.
#include <vector>

#include "platform/win32/handles.h"
#include "platform/win32/sim/system.h"

namespace sim::win32 {
// Puts the Win32 event, wait, sleep and clock calls on top of the kernel's Ke routines. Event
// creation goes through one helper to InsertEventHandle, and the other event and wait calls turn
// the handle back into a kernel object before acting on it. Waits convert their milliseconds to
// kernel time, block in the kernel, then map the NTSTATUS to a WAIT_ value or to WAIT_FAILED with
// a last error.
HANDLE InsertEventHandle(bool manual, bool initial, const std::string& name);

namespace {

// The relative time-out of a Win32 wait, in the kernel's form (NULL for INFINITE).
PLARGE_INTEGER Timeout(DWORD ms, LARGE_INTEGER* storage) {
  if (ms == INFINITE) return nullptr;
  // Negative means relative to now, in units of 100 ns: 250 ms becomes -2,500,000. Zero
  // milliseconds gives a zero time-out, which polls, unlike the null pointer, which waits forever.
  // The result points into the caller's storage, so that must outlive the wait.
  storage->QuadPart = -10000LL * LONGLONG(ms);
  return storage;
}

// Named events are not shared between programs here: each name gives a new event. (No part of
// the system opens an event by name.)
HANDLE CreateEventCommon(BOOL manual, BOOL initial, const std::string& name) {
  // Clears any earlier error, since callers test for ERROR_ALREADY_EXISTS after a successful
  // create.
  SetLastError(ERROR_SUCCESS);
  return InsertEventHandle(manual != FALSE, initial != FALSE, name);
}

}  // namespace
}  // namespace sim::win32



extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName) {
  return sim::win32::CreateEventCommon(bManualReset, bInitialState, sim::win32::Narrow(sim::win32::FromWide(lpName)));
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName) {
  // A std::string cannot be built from a null pointer, so an unnamed event passes an empty name.
  return sim::win32::CreateEventCommon(bManualReset, bInitialState, lpName ? lpName : "");
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  PKEVENT e = sim::win32::EventOf(hEvent, nullptr);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  KeSetEvent(e, IO_NO_INCREMENT, FALSE);
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  PKEVENT e = sim::win32::EventOf(hEvent, nullptr);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  KeClearEvent(e);
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  // Holds a reference to the object until the wait has returned.
  std::shared_ptr<void> keep;
  PVOID waitable = sim::win32::WaitableOf(hHandle, &keep);
  if (!waitable) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  LARGE_INTEGER storage;
  NTSTATUS status = KeWaitForSingleObject(waitable, UserRequest, UserMode, FALSE,
                                          sim::win32::Timeout(dwMilliseconds, &storage));
  if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
  if (status == STATUS_ABANDONED) return WAIT_ABANDONED;
  if (status == STATUS_SUCCESS) return WAIT_OBJECT_0;
  SetLastError(RtlNtStatusToDosError(status));
  return WAIT_FAILED;
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
  // Checked before the array is read; the count may be 1 to 64.
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<void>> keep;
  std::vector<PVOID> objects;
  // One bad handle fails the whole call before anything is waited on. Objects stay in handle
  // order, because the wait status reports an index into them.
  for (DWORD i = 0; i < nCount; ++i) {
    std::shared_ptr<void> object;
    PVOID waitable = sim::win32::WaitableOf(lpHandles[i], &object);
    if (!waitable) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    keep.push_back(object);
    objects.push_back(waitable);
  }
  // The kernel's built-in wait blocks cover just three objects, so larger waits need an array from
  // the caller.
  std::vector<KWAIT_BLOCK> blocks(nCount);
  LARGE_INTEGER storage;
  NTSTATUS status = KeWaitForMultipleObjects(nCount, objects.data(), bWaitAll ? WaitAll : WaitAny,
                                             UserRequest, UserMode, FALSE,
                                             sim::win32::Timeout(dwMilliseconds, &storage),
                                             blocks.data());
  if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
  if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + LONG(nCount)) {
    return WAIT_OBJECT_0 + DWORD(status - STATUS_WAIT_0);
  }
  // With three handles, status 0x82 lies in 0x80 to 0x82 and reports index 2 as an abandoned
  // mutex.
  if (status >= STATUS_ABANDONED_WAIT_0 && status < STATUS_ABANDONED_WAIT_0 + LONG(nCount)) {
    return WAIT_ABANDONED_0 + DWORD(status - STATUS_ABANDONED_WAIT_0);
  }
  SetLastError(RtlNtStatusToDosError(status));
  return WAIT_FAILED;
}

// The virtual clock's tick count, as Windows counts it: whole clock ticks since boot, in
// milliseconds.
ULONGLONG WINAPI GetTickCount64(void) {
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  // Multiplying before dividing keeps fractions of a millisecond: at 156,250 units a tick, 3 ticks
  // give 46 ms, not 45.
  return ULONGLONG(ticks.QuadPart) * KeQueryTimeIncrement() / 10000;
}

// Keeps the low 32 bits, so it wraps to zero after about 49.7 days.
DWORD WINAPI GetTickCount(void) { return DWORD(GetTickCount64()); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount) {
  *lpPerformanceCount = KeQueryPerformanceCounter(nullptr);
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency) {
  KeQueryPerformanceCounter(lpFrequency);
  return TRUE;
}

void WINAPI Sleep(DWORD dwMilliseconds) {
  LARGE_INTEGER interval;
  interval.QuadPart = -10000LL * LONGLONG(dwMilliseconds);
  KeDelayExecutionThread(UserMode, FALSE, &interval);
}

}  // extern "C"
