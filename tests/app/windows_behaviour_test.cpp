// What a program written for Windows relies on and meets here as on Windows: the I/O manager's
// thread in the IRP, immediate failures of overlapped requests, end of file on a blocking read,
// the error a vanished device gives, GetOverlappedResult after the handle is gone, a flush on an
// overlapped handle, thread ids, the tick and performance counters, and the base macros of
// windows.h.
#include <gtest/gtest.h>

#include <vector>

#include "tests/app/app_fixture.h"

namespace {

using apptest::AppTest;
using iotest::Complete;

TEST_F(AppTest, TheIrpCarriesTheThreadObjectOfItsIssuer) {
  PETHREAD in_irp = nullptr, current = nullptr;
  b.dispatch[IRP_MJ_WRITE] = [&](PDEVICE_OBJECT, PIRP irp) {
    in_irp = irp->Tail.Overlay.Thread;
    current = PsGetCurrentThread();
    return Complete(irp, STATUS_SUCCESS, 1);
  };
  HANDLE h = Open();
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_NE(in_irp, nullptr);
  EXPECT_EQ(in_irp, current);
  CloseHandle(h);
}

// A request the driver fails at once, without pending, reports only through the call: the
// event the request reset stays reset, and the OVERLAPPED is not written.
TEST_F(AppTest, OverlappedRequestFailedAtOnceLeavesTheEventReset) {
  b.dispatch[IRP_MJ_WRITE] = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_INVALID_PARAMETER); };
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  EXPECT_FALSE(WriteFile(h, "x", 1, nullptr, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(NTSTATUS(ov.Internal), STATUS_PENDING);
  // A request that succeeds at once still signals and fills it.
  b.dispatch[IRP_MJ_WRITE] = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 1); };
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "x", 1, &n, &ov));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(NTSTATUS(ov.Internal), STATUS_SUCCESS);
  CloseHandle(h);
  CloseHandle(event);
}

TEST_F(AppTest, EndOfFileEndsABlockingReadWithNothingReadAndAnOverlappedOneWithTheError) {
  b.dispatch[IRP_MJ_READ] = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_END_OF_FILE); };
  HANDLE h = Open();
  char buffer[4];
  DWORD n = 99;
  EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 0u);
  CloseHandle(h);
  h = Open(FILE_FLAG_OVERLAPPED);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_HANDLE_EOF));
  CloseHandle(h);
  CloseHandle(ov.hEvent);
}

// The statuses the drivers return for a port whose device went away, as a program sees them.
TEST_F(AppTest, VanishedDeviceErrorsAreWindowsOnes) {
  struct Row {
    NTSTATUS status;
    DWORD error;
  } rows[] = {
      {STATUS_DEVICE_NOT_CONNECTED, ERROR_NOT_READY}, {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
      {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},  {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
      {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},    {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
  };
  for (const Row& r : rows) EXPECT_EQ(RtlNtStatusToDosError(r.status), r.error) << std::hex << ULONG(r.status);
}

// A request that CloseHandle ended can still be asked about: the OVERLAPPED holds the answer,
// and with its own event nothing needs the handle.
TEST_F(AppTest, GetOverlappedResultAfterTheHandleIsClosed) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char buffer[8];
  EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &ov));
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  FinishReadAfter(sim::Milliseconds(5), "bye");
  EXPECT_TRUE(CloseHandle(h));
  DWORD n = 0;
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(n, 3u);
  scheduler().RunUntilIdle();  // the close follows the last request, from a work item
  CloseHandle(ov.hEvent);
}

// FlushFileBuffers takes no OVERLAPPED, so it waits for the flush on an overlapped handle as on
// a synchronous one, and gives the driver's result.
TEST_F(AppTest, FlushFileBuffersWaitsForTheFlushOnAnOverlappedHandle) {
  struct Case {
    DWORD flags;
    NTSTATUS status;
  };
  for (Case c : {Case{FILE_FLAG_OVERLAPPED, STATUS_SUCCESS},
                 Case{FILE_FLAG_OVERLAPPED, STATUS_DEVICE_NOT_CONNECTED}, Case{0, STATUS_SUCCESS}}) {
    SCOPED_TRACE(c.flags ? "overlapped handle" : "synchronous handle");
    b.dispatch[IRP_MJ_FLUSH_BUFFERS] = [&](PDEVICE_OBJECT, PIRP irp) {
      IoMarkIrpPending(irp);
      scheduler().ScheduleAfter(sim::Milliseconds(10), [irp, c] { Complete(irp, c.status); });
      return STATUS_PENDING;
    };
    HANDLE h = Open(c.flags);
    sim::Time before = scheduler().Now();
    SetLastError(0);
    EXPECT_EQ(FlushFileBuffers(h), NT_SUCCESS(c.status) ? TRUE : FALSE);
    EXPECT_GE(scheduler().Now() - before, sim::Milliseconds(10));
    if (!NT_SUCCESS(c.status)) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
    }
    CloseHandle(h);
  }
}

DWORD WINAPI ReportId(LPVOID parameter) {
  *static_cast<DWORD*>(parameter) = GetCurrentThreadId();
  return 0;
}

TEST_F(AppTest, CreateThreadGivesTheIdTheThreadSeesAndTimeRunsOnTheVirtualClock) {
  DWORD seen = 0, given = 0;
  HANDLE t = CreateThread(nullptr, 0, ReportId, &seen, 0, &given);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_NE(given, 0u);
  EXPECT_EQ(seen, given);
  EXPECT_NE(GetCurrentThreadId(), given);
  CloseHandle(t);

  LARGE_INTEGER frequency, start, end;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_GT(frequency.QuadPart, 0);
  ULONGLONG ticks = GetTickCount64();
  DWORD ticks32 = GetTickCount();
  ASSERT_TRUE(QueryPerformanceCounter(&start));
  Sleep(1000);
  ASSERT_TRUE(QueryPerformanceCounter(&end));
  EXPECT_EQ((end.QuadPart - start.QuadPart) / frequency.QuadPart, 1);
  EXPECT_GE(GetTickCount64() - ticks, 1000u);
  EXPECT_LE(GetTickCount64() - ticks, 1032u);
  EXPECT_GE(GetTickCount() - ticks32, 1000u);
}

TEST(WindowsHeaderTest, BaseMacrosAsTheSdkDefinesThem) {
  BYTE block[4];
  FillMemory(block, sizeof block, 0xAB);
  EXPECT_EQ(block[3], 0xAB);
  ZeroMemory(block, sizeof block);
  EXPECT_EQ(block[0], 0);
  BYTE from[4] = {1, 2, 3, 4};
  CopyMemory(block, from, sizeof block);
  MoveMemory(block + 1, block, 3);
  EXPECT_EQ(block[3], 3);
  EXPECT_EQ(MAKEWORD(0x34, 0x12), 0x1234);
  EXPECT_EQ(LOWORD(0x12345678), 0x5678);
  EXPECT_EQ(HIWORD(0x12345678), 0x1234);
  EXPECT_EQ(LOBYTE(0x1234), 0x34);
  EXPECT_EQ(HIBYTE(0x1234), 0x12);
  EXPECT_EQ(MAKELONG(0x5678, 0x1234), 0x12345678);
  EXPECT_EQ(MAXDWORD, 0xFFFFFFFFu);
  EXPECT_EQ(MAXWORD, 0xFFFFu);
  EXPECT_EQ(ARRAYSIZE(from), 4u);
}

}  // namespace
