// A program opening, reading, controlling, cancelling and closing a device through Win32.
#include <gtest/gtest.h>

#include <vector>

#include "platform/kernel/sim/verifier.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::AppTest;
using iotest::Complete;

// Win32 calls are run here against a scripted device, checking both what the program gets back and
// which requests the driver sees. The fixture's b records opens and major functions, and tests
// replace single dispatch entries to inspect or shape a request. Reads go into the fixture's
// queue, where they stay pending until a timed Finish() supplies data or a cancel removes them.
// Blocking calls advance simulated time, so completions are scheduled before the call that waits
// for them. Handles must be closed before the end, as one left open is reported as a leak.
TEST_F(AppTest, OpensByDosNameInterfaceStylePathAndGlobalRootWithTheRestAsFileName) {
  HANDLE a = CreateFileW(L"\\\\.\\APPDEV", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  // The lower-case name must find the same link, and what follows the device name is handed to the
  // driver as the file name, with its backslash.
  HANDLE c = Open(0, "\\\\?\\appdev\\Tsp");
  ASSERT_NE(c, INVALID_HANDLE_VALUE);
  HANDLE d = Open(0, "\\\\.\\GLOBALROOT\\Device\\AppDev");
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  ASSERT_EQ(b.opened.size(), 3u);
  EXPECT_EQ(b.opened[0], u"");
  EXPECT_EQ(b.opened[1], u"\\Tsp");
  EXPECT_EQ(b.opened[2], u"");
  EXPECT_EQ(Open(0, "\\\\.\\NOSUCH"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_TRUE(CloseHandle(c));
  EXPECT_TRUE(CloseHandle(d));
  // The handle value is no longer valid after the first close, so a second close fails and does
  // not reach the driver.
  EXPECT_FALSE(CloseHandle(d));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(AppTest, CreateCarriesDispositionOptionsAndAccess) {
  ULONG options = 0;
  ACCESS_MASK access = 0;
  b.dispatch[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    options = sp->Parameters.Create.Options;
    access = sp->Parameters.Create.SecurityContext->DesiredAccess;
    return Complete(irp, STATUS_SUCCESS);
  };
  HANDLE h = Open();
  // The create options share one 32-bit value with the disposition, which sits in the top eight
  // bits.
  EXPECT_EQ(options >> 24, ULONG(FILE_OPEN));
  // A handle opened without FILE_FLAG_OVERLAPPED is synchronous: the I/O manager waits for
  // requests on it. The second open below shows that the flag removes this option.
  EXPECT_TRUE(options & FILE_SYNCHRONOUS_IO_NONALERT);
  EXPECT_TRUE(options & FILE_NON_DIRECTORY_FILE);
  EXPECT_FALSE(options & FILE_DIRECTORY_FILE);
  EXPECT_EQ(access, ACCESS_MASK(GENERIC_READ | GENERIC_WRITE));
  CloseHandle(h);
  h = Open(FILE_FLAG_OVERLAPPED);
  EXPECT_FALSE(options & FILE_SYNCHRONOUS_IO_NONALERT);
  CloseHandle(h);
}

TEST_F(AppTest, RefusedCreateGivesTheErrorAndNoCleanupOrClose) {
  b.dispatch[IRP_MJ_CREATE] = [](PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  };
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
  // Running until idle gives a cleanup or close sent late the chance to show up in b.seen before
  // it is compared.
  scheduler().RunUntilIdle();
  EXPECT_EQ(b.seen, std::vector<UCHAR>{IRP_MJ_CREATE});
  // A failed create must give back the reference it took, or the device could not be deleted.
  EXPECT_EQ(device->ReferenceCount, 0);
}

// SetUp() asks exclusive() when it creates the device, after the object is fully built, so the
// override takes effect there.
class ExclusiveAppTest : public AppTest {
  bool exclusive() override { return true; }
};

TEST_F(ExclusiveAppTest, SecondOpenIsDeniedUntilTheFirstIsClosed) {
  HANDLE first = Open();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(CloseHandle(first));
  // Nothing is outstanding on this handle, so the close follows the cleanup at once and the device
  // is free for the next open.
  EXPECT_EQ(b.seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  HANDLE again = Open();
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

// Cleanup goes when the handle does; close waits for the last outstanding request, and the
// exclusive device stays taken until then.
TEST_F(ExclusiveAppTest, CloseFollowsTheLastOutstandingRequest) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  char buffer[8] = {};
  EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  EXPECT_TRUE(CloseHandle(h));
  // The queued read holds the file object, so the close has not been sent although the program's
  // handle is gone.
  EXPECT_EQ(b.seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP}));
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

  FinishReadAfter(sim::Milliseconds(3), "late");
  EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
  // With the handle closed, GetOverlappedResult can no longer be used. The status and the byte
  // count are therefore read from the OVERLAPPED itself, where the completion stores them.
  EXPECT_EQ(NTSTATUS(ov.Internal), STATUS_SUCCESS);
  EXPECT_EQ(ov.InternalHigh, 4u);
  EXPECT_EQ(std::string(buffer, 4), "late");
  scheduler().RunUntilIdle();  // the close is sent at PASSIVE_LEVEL by a work item
  EXPECT_EQ(b.seen.back(), IRP_MJ_CLOSE);
  HANDLE again = Open();
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
  CloseHandle(event);
}

TEST_F(AppTest, OverlappedReadPendsThenCompletesIntoTheCallersBuffer) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);  // signalled: the read resets it
  OVERLAPPED ov{};
  ov.hEvent = event;
  char buffer[16] = {};
  DWORD n = 99;
  EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  // Asked without waiting, the call reports the request as incomplete and returns at once.
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
  EXPECT_FALSE(HasOverlappedIoCompleted(&ov));

  sim::Time before = scheduler().Now();
  FinishReadAfter(sim::Milliseconds(20), "hello");
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // Simulated time makes an exact comparison possible: the wait ends at the completion, neither
  // earlier nor on some later poll.
  EXPECT_EQ(scheduler().Now() - before, sim::Milliseconds(20));
  // A manual-reset event stays signalled after the wait inside GetOverlappedResult has been
  // satisfied.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(h);
  CloseHandle(event);
}

TEST_F(AppTest, BlockingReadWaitsForTheDevice) {
  HANDLE h = Open();
  // The completion has to be scheduled first, because the read blocks this thread until it comes.
  FinishReadAfter(sim::Milliseconds(50), "abc");
  char buffer[3];
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  CloseHandle(h);
}

TEST_F(AppTest, WriteReachesTheDriverInItsSystemBuffer) {
  std::string got;
  b.dispatch[IRP_MJ_WRITE] = [&](PDEVICE_OBJECT, PIRP irp) {
    ULONG len = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    // The data have no terminator, so the length from the request bounds the copy.
    got.assign(static_cast<char*>(irp->AssociatedIrp.SystemBuffer), len);
    return Complete(irp, STATUS_SUCCESS, len);
  };
  HANDLE h = Open();
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "AT\r", 3, &n, nullptr));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(got, "AT\r");
  CloseHandle(h);
}

TEST_F(AppTest, CancelIoEndsThePendingReadAsAborted) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char buffer[4];
  EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &ov));
  // CancelIo reaches the requests issued by the calling thread, which is enough here since this
  // thread issued the read.
  EXPECT_TRUE(CancelIo(h));
  // The starting value of 7 shows that the count is really set to zero for the aborted read.
  DWORD n = 7;
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(reads.cancels, 1);
  EXPECT_FALSE(CancelIoEx(h, &ov));  // nothing left to cancel
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
  CloseHandle(ov.hEvent);
  CloseHandle(h);
}

// CancelIoEx from another thread ends a blocking read on a synchronous handle.
TEST_F(AppTest, CancelIoExFromAnotherThreadEndsABlockingRead) {
  HANDLE h = Open();
  BOOL ok = TRUE;
  DWORD error = 0;
  HANDLE reader = sim::win32::StartThread("reader", [&]() -> DWORD {
    char buffer[4];
    DWORD n;
    ok = ReadFile(h, buffer, sizeof buffer, &n, nullptr);
    // The last error belongs to the thread, so it has to be fetched here and not by the thread
    // that cancels.
    error = GetLastError();
    return 0;
  });
  // The reader needs time to enter its read; a cancel sent before that would find no request.
  Sleep(10);
  // A null OVERLAPPED selects all requests on the handle, whichever thread issued them. CancelIo
  // would not reach the reader's.
  EXPECT_TRUE(CancelIoEx(h, nullptr));
  EXPECT_EQ(WaitForSingleObject(reader, INFINITE), WAIT_OBJECT_0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, DWORD(ERROR_OPERATION_ABORTED));
  CloseHandle(reader);
  CloseHandle(h);
}

// Cancel against completion seen from the program: at the same instant, under many seeds, the
// read ends exactly once, either with its data or aborted.
TEST(AppCancelRace, CancelIoExAgainstCompletionUnderSeeds) {
  int aborted = 0, done = 0;
  // Each seed brings a new machine and its own order of threads. There is no fixture around it, so
  // the body sets up and takes down the system, queue, driver and device itself.
  sim::test::ForEachSeed(40, [&](sim::Machine& machine) {
    machine.Get<sim::win32::System>();
    apptest::ReadQueue reads;
    KeInitializeSpinLock(&reads.lock);
    apptest::ReadQueue::Current() = &reads;
    iotest::DeviceBehaviour b;
    PDRIVER_OBJECT driver = iotest::LoadTestDriver();
    PDEVICE_OBJECT device = iotest::MakeDevice(driver, &b, L"\\Device\\RaceDev");
    b.dispatch[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP irp) { return reads.Queue(irp); };
    HANDLE h = CreateFileA("\\\\.\\GLOBALROOT\\Device\\RaceDev", GENERIC_READ, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buffer[4];
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &ov));
    HANDLE firmware = sim::win32::StartThread("firmware", [&]() -> DWORD {
      // Both threads sleep for the same time, so they become ready at the same instant and the
      // seed decides which goes first.
      Sleep(10);
      KIRQL irql;
      // Completion is done at DISPATCH_LEVEL, as it would be from a hardware event.
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      reads.Finish("data");
      KeLowerIrql(irql);
      return 0;
    });
    HANDLE canceller = sim::win32::StartThread("canceller", [&]() -> DWORD {
      Sleep(10);
      CancelIoEx(h, &ov);
      return 0;
    });
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(h, &ov, &n, TRUE);
    if (ok) {
      EXPECT_EQ(n, 4u);
      EXPECT_EQ(std::string(buffer, 4), "data");
      // The cancel count must agree with the result: 0 if the data won, 1 if the cancel did.
      // Either mismatch would mean that the request had been ended by both or by the wrong side.
      EXPECT_EQ(reads.cancels, 0);
      ++done;
    } else {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
      EXPECT_EQ(reads.cancels, 1);
      ++aborted;
    }
    HANDLE both[2] = {firmware, canceller};
    // The losing thread may still be running when the result is in. Both use h, ov and the queue,
    // so they must end before any of these is taken down.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    CloseHandle(firmware);
    CloseHandle(canceller);
    CloseHandle(ov.hEvent);
    CloseHandle(h);
    iotest::DeleteDevice(device);
    sim::io::UnloadDriver(driver);
  });
  // Both outcomes must turn up over the 40 seeds; otherwise the test would pass without having
  // tried one side of the race.
  EXPECT_GT(aborted, 0);
  EXPECT_GT(done, 0);
}

// --- Device control --------------------------------------------------------------------------

constexpr ULONG kBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// The low two bits of a control code name its transfer method, so these codes differ in how the
// buffers reach the driver.
constexpr ULONG kNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kOutDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);

// A driver's answer to a buffered request and what the program should get from it. The status
// decides whether anything is copied, and out_length limits how much.
struct CopyBackCase {
  const char* name;
  NTSTATUS status;
  ULONG information;  // what the driver reports
  DWORD out_length;
  BOOL result;
  DWORD bytes;  // what the program sees
  DWORD error;
  // Whether the verifier should report that the driver claimed more bytes than the buffer holds.
  bool violation;
};

class CopyBackTest : public AppTest, public ::testing::WithParamInterface<CopyBackCase> {};

// The driver fills its whole system buffer with 'x' and reports `information` bytes; the
// program's buffer has a guard band after it that must survive.
TEST_P(CopyBackTest, CopiesBackAtMostTheOutputLength) {
  CopyBackCase c = GetParam();
  b.dispatch[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(sp->Parameters.DeviceIoControl.IoControlCode, kBuffered);
    // Input and output share one system buffer, so the input must be read before the fill
    // overwrites it.
    EXPECT_EQ(std::string(static_cast<char*>(irp->AssociatedIrp.SystemBuffer), 2), "in");
    // The shared buffer is as long as the larger of the two lengths. With two bytes in and none
    // out it is still two bytes, and the fill stays inside it.
    ULONG size = std::max(sp->Parameters.DeviceIoControl.InputBufferLength,
                          sp->Parameters.DeviceIoControl.OutputBufferLength);
    std::memset(irp->AssociatedIrp.SystemBuffer, 'x', size);
    return Complete(irp, c.status, c.information);
  };
  HANDLE h = Open();
  char in[2] = {'i', 'n'};
  std::vector<char> out(c.out_length + 16, '.');
  // The odd starting value makes it visible that the count is written even when it is zero.
  DWORD bytes = 12345;
  SetLastError(0);
  EXPECT_EQ(DeviceIoControl(h, kBuffered, in, sizeof in, out.data(), c.out_length, &bytes, nullptr),
            c.result);
  if (!c.result) {
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(bytes, c.bytes);
  for (DWORD i = 0; i < out.size(); ++i) {
    // In the overlong case the driver reports 40 bytes for an output of 8: bytes 0 to 7 become 'x'
    // and the 16 guard bytes stay dots. An error status leaves the whole buffer as dots, while the
    // warning copies its 8 bytes although the call fails.
    char expect = i < c.bytes ? 'x' : '.';
    ASSERT_EQ(out[i], expect) << "byte " << i;
  }
  EXPECT_EQ(TakeViolation(sim::rule::kInformationExceedsBuffer), c.violation);
  CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(
    Buffered, CopyBackTest,
    ::testing::Values(
        CopyBackCase{"exact", STATUS_SUCCESS, 8, 8, TRUE, 8, 0, false},
        CopyBackCase{"short", STATUS_SUCCESS, 3, 8, TRUE, 3, 0, false},
        CopyBackCase{"overlong_is_clipped", STATUS_SUCCESS, 40, 8, TRUE, 8, 0, true},
        CopyBackCase{"error_copies_nothing", STATUS_INVALID_PARAMETER, 8, 8, FALSE, 0,
                     ERROR_INVALID_PARAMETER, false},
        CopyBackCase{"warning_copies_and_fails", STATUS_BUFFER_OVERFLOW, 8, 8, FALSE, 8,
                     ERROR_MORE_DATA, false},
        CopyBackCase{"no_output", STATUS_SUCCESS, 0, 0, TRUE, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, NeitherPassesTheCallersPointersAndDirectMapsTheOutput) {
  char in[4] = "abc";
  char out[8] = {};
  b.dispatch[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->Parameters.DeviceIoControl.IoControlCode == kNeither) {
      // With METHOD_NEITHER nothing is copied or mapped: the driver sees the program's own
      // addresses, which are valid because it is called in the program's context.
      EXPECT_EQ(sp->Parameters.DeviceIoControl.Type3InputBuffer, in);
      EXPECT_EQ(irp->UserBuffer, out);
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    EXPECT_NE(irp->MdlAddress, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(irp->MdlAddress), sizeof out);
    auto* p = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    // Seven characters and the terminator fill the 8 bytes exactly. They are written through the
    // mapping of the program's buffer, so no copy back is needed.
    std::memcpy(p, "direct!", 8);
    return Complete(irp, STATUS_SUCCESS, 8);
  };
  HANDLE h = Open();
  DWORD n;
  EXPECT_TRUE(DeviceIoControl(h, kNeither, in, sizeof in, out, sizeof out, &n, nullptr));
  EXPECT_TRUE(DeviceIoControl(h, kOutDirect, in, sizeof in, out, sizeof out, &n, nullptr));
  EXPECT_EQ(n, 8u);
  EXPECT_STREQ(out, "direct!");
  CloseHandle(h);
}

TEST_F(AppTest, HandleLeftOpenIsALeakAtTheEnd) {
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  RemoveDevice();  // a device may go while a handle is open; its memory stays
  // Finishing the machine inside the test runs the leak check now, while the test can still take
  // the expected violation.
  machine().Finish();
  EXPECT_TRUE(TakeViolation(sim::rule::kHandleLeak));
}

}  // namespace

namespace {

TEST_F(AppTest, ReservedDosNamesOpenWithoutAPrefix) {
  UNICODE_STRING link = iotest::Us(L"\\DosDevices\\COM5");
  UNICODE_STRING name = iotest::Us(L"\\Device\\AppDev");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  // A bare COM name, one in lower case with a colon and the prefixed form must all lead to the
  // same link.
  for (const char* path : {"COM5", "com5:", "\\\\.\\COM5"}) {
    HANDLE h = Open(0, path);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    CloseHandle(h);
  }
  EXPECT_EQ(Open(0, "COM6"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // The fixture removes just its own APPDEV link, so this one has to be deleted here.
  IoDeleteSymbolicLink(&link);
}

}  // namespace

namespace {

// A thread that ends with a read outstanding has it cancelled.
TEST_F(AppTest, ThreadThatEndsCancelsItsOutstandingRequests) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char buffer[4];
  HANDLE t = sim::win32::StartThread("short-lived", [&]() -> DWORD {
    // The last error is returned as the exit code, which lets the other thread check that the read
    // was pending when this one ended.
    return ReadFile(h, buffer, sizeof buffer, nullptr, &ov) ? 0 : GetLastError();
  });
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, DWORD(ERROR_IO_PENDING));
  DWORD n;
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  CloseHandle(t);
  CloseHandle(ov.hEvent);
  CloseHandle(h);
}

}  // namespace

namespace {

// Two requests without events share the file's event: the one completing first must not end
// the other's wait.
TEST_F(AppTest, RequestsWithoutEventsWaitOnTheFileEachForItsOwn) {
  std::vector<PIRP> held;
  b.dispatch[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP irp) {
    // A dispatch routine that returns STATUS_PENDING must mark the request pending before it lets
    // go of it.
    IoMarkIrpPending(irp);
    held.push_back(irp);
    return STATUS_PENDING;
  };
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  OVERLAPPED first{}, second{};
  char a[1], c[1];
  EXPECT_FALSE(ReadFile(h, a, 1, nullptr, &first));
  EXPECT_FALSE(ReadFile(h, c, 1, nullptr, &second));
  ASSERT_EQ(held.size(), 2u);
  // The second request completes first and signals the shared file event while the first is still
  // held.
  Complete(held[1], STATUS_SUCCESS, 0);
  scheduler().ScheduleAfter(sim::Milliseconds(30), [&] { Complete(held[0], STATUS_SUCCESS, 1); });
  sim::Time before = scheduler().Now();
  DWORD n = 9;
  EXPECT_TRUE(GetOverlappedResult(h, &first, &n, TRUE));
  EXPECT_EQ(n, 1u);
  // The full 30 ms shows that the wait went on past the other request's signal. The differing
  // counts, 1 and 0, show that each result came from its own request.
  EXPECT_EQ(scheduler().Now() - before, sim::Milliseconds(30));
  EXPECT_TRUE(GetOverlappedResult(h, &second, &n, TRUE));
  EXPECT_EQ(n, 0u);
  CloseHandle(h);
}

}  // namespace

namespace {

// A blocking read the device never completes: the machine finds the deadlock and wakes the
// program, whose read fails; the late cancel at close completes into nothing that has gone.
TEST_F(AppTest, BlockingReadThatNeverCompletesEndsAsADeadlock) {
  HANDLE h = Open();
  char buffer[4];
  DWORD n = 5;
  EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  // The failed read must report no bytes, overwriting the 5 set above.
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(TakeViolation(sim::rule::kDeadlock));
  // The program's read has already returned, so a completion now must not touch anything of that
  // call. Finish() returns false if the queue is empty, and the test accepts either.
  reads.Finish("late");
  CloseHandle(h);
}

TEST_F(AppTest, WaitingForAnOverlappedResultThatNeverComesEndsAsADeadlock) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  OVERLAPPED ov{};
  char buffer[4];
  EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &ov));
  DWORD n;
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_POSSIBLE_DEADLOCK));
  EXPECT_TRUE(TakeViolation(sim::rule::kDeadlock));
  // The failed wait does not end the request itself. It is cancelled here because the driver would
  // otherwise still hold a read into buffer and ov when they go out of scope.
  EXPECT_TRUE(CancelIo(h));
  EXPECT_EQ(NTSTATUS(ov.Internal), STATUS_CANCELLED);
  CloseHandle(h);
}

}  // namespace
