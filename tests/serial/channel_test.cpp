// The private data-channel requests of a port whose personality put the channel in force: the
// identity, and the channel wait that the device's going away ends with 1, the close and a
// cancel with STATUS_CANCELLED; and the telephony-client internal requests.
#include "tests/serial/serial_fixture.h"

#include <cstring>

namespace {

using serialtest::SerialTest;

constexpr DWORD kIdentity = 0x223414, kWaitChannel = 0x222004;

class ChannelTest : public SerialTest {
 protected:
  void SetUp() override {
    SerialTest::SetUp();
    ASSERT_NE(Plug({}, [](sim::Registry& r, const std::u16string& driver, const std::u16string&) {
                r.SeedDword(driver, u"EnableCR1146", 1);
              }),
              nullptr);
    file_ = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  struct Wait {
    OVERLAPPED o{};
    ULONG value = 0;
    Wait() { o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Wait() { CloseHandle(o.hEvent); }
  };
  BOOL StartWait(Wait& w) {
    DWORD n = 0;
    return DeviceIoControl(file_, kWaitChannel, nullptr, 0, &w.value, sizeof(w.value), &n, &w.o);
  }
  // The wait's end: TRUE with its value, or FALSE with the error.
  BOOL End(Wait& w, DWORD* bytes) { return GetOverlappedResult(file_, &w.o, bytes, TRUE); }
};

TEST_F(ChannelTest, IdentityNeedsItsWholeLength) {
  char buffer[64] = {};
  DWORD n = 0;
  OVERLAPPED o{};
  o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(file_, kIdentity, nullptr, 0, buffer, 43, &n, &o));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  BOOL ok = DeviceIoControl(file_, kIdentity, nullptr, 0, buffer, sizeof(buffer), &n, &o);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(file_, &o, &n, TRUE);
  EXPECT_TRUE(ok);
  EXPECT_EQ(n, 44u);
  EXPECT_STREQ(buffer, "{87E5A6EA-D48B-4883-8440-81D8A22508D7}:DATA");
  CloseHandle(o.hEvent);
}

TEST_F(ChannelTest, TheDeviceGoingAwayEndsTheWaitWithOneAndASecondWaitIsRefused) {
  Wait first, second;
  EXPECT_FALSE(StartWait(first));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  BOOL ok = StartWait(second);
  DWORD n = 0;
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = End(second, &n);
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  Unplug();
  EXPECT_TRUE(End(first, &n));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(first.value, 1u);
}

TEST_F(ChannelTest, CloseAndCancelEndTheWaitCancelled) {
  Wait w;
  EXPECT_FALSE(StartWait(w));
  EXPECT_TRUE(CancelIoEx(file_, &w.o));
  DWORD n = 0;
  EXPECT_FALSE(End(w, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  Wait again;
  EXPECT_FALSE(StartWait(again));
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  EXPECT_EQ(WaitForSingleObject(again.o.hEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(static_cast<NTSTATUS>(again.o.Internal), STATUS_CANCELLED);
}

// The telephony client's requests come from a kernel client: they succeed and carry no data.
TEST_F(ChannelTest, TelephonyClientRequestsSucceed) {
  PDEVICE_OBJECT fdo = port_->pdo()->AttachedDevice;
  for (ULONG code : {0x222400u, 0x222404u}) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, fdo, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    NTSTATUS status = IoCallDriver(fdo, irp);
    if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 0u);
  }
}

}  // namespace
