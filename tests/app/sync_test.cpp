// Win32 events, waits, Sleep and threads on the virtual clock; the NTSTATUS to Win32 mapping.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/win32/handles.h"
#include "platform/win32/sim/system.h"
#include "tests/support/sim_test.h"

namespace {

// Drives Win32 event, wait, sleep and thread calls against a simulated machine and checks both
// their results and the virtual time they use. Tests on this fixture read scheduler().Now() around
// a blocking call, so long timeouts can be asserted exactly. Threads made by a test report through
// their exit code or a pointer to its locals, and the test waits on the handle before reading
// either. The status mapping test at the end needs no machine and compares a table with
// RtlNtStatusToDosError.
class SyncTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    machine().Get<sim::win32::System>();
  }
};

TEST_F(SyncTest, LongTimeoutCostsNoRealTimeAndMovesTheClockExactly) {
  // Manual-reset and initially unset; nobody sets it, so both waits can end only by timeout.
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  sim::Time before = scheduler().Now();
  EXPECT_EQ(WaitForSingleObject(e, 120000), DWORD(WAIT_TIMEOUT));
  sim::Duration waited = scheduler().Now() - before;
  EXPECT_GE(waited, sim::Seconds(120));
  EXPECT_LT(waited, sim::Seconds(120) + sim::kTimeIncrement);  // rounded up to a clock tick
  EXPECT_EQ(WaitForSingleObject(e, 0), DWORD(WAIT_TIMEOUT));
  CloseHandle(e);
}

TEST_F(SyncTest, ManualEventStaysSetAutoEventReleasesOneWaiter) {
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE automatic = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  // A second wait succeeds because a satisfied wait does not reset a manual event.
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), DWORD(WAIT_TIMEOUT));
  EXPECT_TRUE(SetEvent(automatic));
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  // The wait before this one consumed the signal, so the auto-reset event is unset again without
  // ResetEvent.
  EXPECT_EQ(WaitForSingleObject(automatic, 0), DWORD(WAIT_TIMEOUT));
  EXPECT_FALSE(SetEvent(reinterpret_cast<HANDLE>(0x1234)));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x1234), 0), WAIT_FAILED);
  CloseHandle(manual);
  CloseHandle(automatic);
}

TEST_F(SyncTest, WaitForMultipleObjectsAnyGivesTheIndexAllWaitsForEvery) {
  HANDLE e[3] = {CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr),
                 CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  // The thread sets e[2] at about 30 ms, then e[0] and e[1] at about 60 ms. It captures e by
  // reference, so the test must wait for it before the array goes out of scope.
  HANDLE setter = sim::win32::StartThread("setter", [&]() -> DWORD {
    Sleep(30);
    SetEvent(e[2]);
    Sleep(30);
    SetEvent(e[0]);
    SetEvent(e[1]);
    return 7;
  });
  sim::Time start = scheduler().Now();
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, INFINITE), WAIT_OBJECT_0 + 2);
  // Runs from about 30 to 40 ms, when e[2] alone is set, so waiting for all three times out. Being
  // manual-reset, e[2] stays set for the next wait.
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 10), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_GE(scheduler().Now() - start, sim::Milliseconds(60));
  EXPECT_EQ(WaitForSingleObject(setter, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(setter, &code));
  EXPECT_EQ(code, 7u);
  for (HANDLE h : e) CloseHandle(h);
  CloseHandle(setter);
}

// The write comes after the sleep, so finding 42 shows that the routine resumed and did not merely
// start.
DWORD WINAPI Worker(LPVOID parameter) {
  Sleep(5);
  *static_cast<int*>(parameter) = 42;
  return 3;
}

TEST_F(SyncTest, CreateThreadRunsTheRoutineAndItsHandleSignalsAtTheEnd) {
  int value = 0;
  HANDLE t = CreateThread(nullptr, 0, Worker, &value, 0, nullptr);
  ASSERT_NE(t, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  // The worker still has its 5 ms sleep ahead, so no real exit code exists yet.
  EXPECT_EQ(code, DWORD(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 3u);
  CloseHandle(t);
}

TEST_F(SyncTest, SleepMovesTheVirtualClock) {
  sim::Time before = scheduler().Now();
  Sleep(250);
  EXPECT_GE(scheduler().Now() - before, sim::Milliseconds(250));
}

TEST_F(SyncTest, LastErrorIsPerThread) {
  SetLastError(ERROR_BUSY);
  HANDLE t = sim::win32::StartThread("other", []() -> DWORD {
    SetLastError(ERROR_CRC);
    // Returning the thread's own last error as its exit code carries it to the test without shared
    // memory.
    return GetLastError();
  });
  WaitForSingleObject(t, INFINITE);
  DWORD code;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, DWORD(ERROR_CRC));
  // Were the value shared between threads, the other thread's ERROR_CRC would show here.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
  CloseHandle(t);
}

// Several statuses share one error, so the mapping cannot be reversed. In 0xC0070057 the low 16
// bits, 0x57 or 87, are the Win32 code itself; 0xC0FFEE01 has no mapping and gets the generic
// error.
TEST(StatusMapping, DriverStatusesBecomeTheirWin32Errors) {
  struct Row {
    NTSTATUS status;
    ULONG error;
  } rows[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {STATUS_PENDING, ERROR_IO_PENDING},
      {STATUS_TIMEOUT, WAIT_TIMEOUT},
      {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
      {STATUS_DEVICE_BUSY, ERROR_BUSY},
      {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
      {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
      {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
      {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
      {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
      {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
      {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
      {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
      {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
      {STATUS_DEVICE_NOT_CONNECTED, ERROR_NOT_READY},
      {STATUS_DEVICE_DATA_ERROR, ERROR_CRC},
      {STATUS_SERIAL_COUNTER_TIMEOUT, ERROR_COUNTER_TIMEOUT},
      {NTSTATUS(0xC0070057), ERROR_INVALID_PARAMETER},  // a Win32 error carried as NTSTATUS
      {NTSTATUS(0xC0FFEE01), ERROR_MR_MID_NOT_FOUND},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(RtlNtStatusToDosError(r.status), r.error) << std::hex << ULONG(r.status);
  }
}

}  // namespace
