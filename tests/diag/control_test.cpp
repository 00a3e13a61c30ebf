// The serial library's USB control requests, through a test personality on a bulk-pair device
// that answers vendor requests: SET_BAUD_RATE sends a vendor OUT request on the caller's IRP,
// SET_QUEUE_SIZE a vendor IN request, each with the request callback the test chooses; the
// personality's open sends a synchronous vendor IN request. Stalls, time-outs, vanished
// devices and the port check after an error are driven by the device's fault injection.
#include <windows.h>
#include <ntddser.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "devices/loopback/loopback.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/registry.h"
#include "platform/usb/bus.h"
#include "platform/win32/sim/system.h"
#include "tests/support/sim_test.h"
#include "ze88mdm/ze88mdm.h"

namespace {

using sim::usb::Bytes;
using sim::usb::Fault;
using sim::usb::FaultMatch;

constexpr UCHAR kOutRequest = 0x01, kInRequest = 0x02, kSyncRequest = 0x05;

// A bulk-pair device whose firmware takes every vendor request and answers IN ones with
// 1, 2, 3 ... up to wLength bytes.
class VendorDevice : public sim::usb::LoopbackDevice {
 public:
  using LoopbackDevice::LoopbackDevice;

 protected:
  sim::usb::ControlReply OnClassOrVendor(const sim::usb::Setup& setup, const Bytes& out) override {
    if (setup.Type() != 2) return sim::usb::ControlReply::Stall();
    Bytes data;
    if (setup.In()) {
      for (uint16_t i = 0; i < setup.wLength; i++) data.push_back((uint8_t)(i + 1));
    }
    return sim::usb::ControlReply::Ok(data);
  }
};

ZOLVMODEM_REQUEST_CALLBACK g_callback = nullptr;
ULONG g_in_length = 0;
NTSTATUS g_sync_status = STATUS_PENDING;
ULONG g_sync_length = 0;
LONGLONG g_sync_began = 0, g_sync_ended = 0;
int g_callback_calls = 0;
bool g_callback_saw_urb = false;

NTSTATUS CountingCallback(PZOLVMODEM_SERIAL_STATE state, PIRP irp, PURB urb, PZOLVMODEM_REQUEST_CONTEXT context,
                          PVOID data, ULONG transferred) {
  g_callback_calls++;
  g_callback_saw_urb = urb != nullptr;
  return g_callback != nullptr ? g_callback(state, irp, urb, context, data, transferred) : irp->IoStatus.Status;
}

NTSTATUS SendOut(PDEVICE_OBJECT device, PIRP irp, PBOOLEAN complete) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  *complete = FALSE;
  USHORT value = (USHORT)*static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer);
  return ZOLVMODEM_SendVendorOutAsync(ZOLVMODEM_State(device), irp, kOutRequest, value, nullptr, 0, nullptr,
                                      CountingCallback);
}

NTSTATUS SendIn(PDEVICE_OBJECT device, PIRP irp, PBOOLEAN complete) {
  *complete = FALSE;
  return ZOLVMODEM_SendVendorInAsync(ZOLVMODEM_State(device), irp, kInRequest, g_in_length, CountingCallback);
}

NTSTATUS SyncOpen(PDEVICE_OBJECT device, ULONG) {
  UCHAR buffer[8] = {};
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  g_sync_began = now.QuadPart;
  g_sync_status = ZOLVMODEM_ControlInSync(ZOLVMODEM_State(device), kSyncRequest, 0, 0, buffer, 4,
                                          URB_FUNCTION_VENDOR_DEVICE, &g_sync_length);
  KeQuerySystemTime(&now);
  g_sync_ended = now.QuadPart;
  return STATUS_SUCCESS;
}

// Close sends the three kinds of synchronous request when asked to, and keeps their statuses.
bool g_close_sends = false;
NTSTATUS g_close_status[3] = {};

VOID SyncClose(PDEVICE_OBJECT device, ULONG) {
  if (!g_close_sends) return;
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(device);
  UCHAR buffer[4] = {};
  ULONG got = 0;
  g_close_status[0] =
      ZOLVMODEM_ControlInSync(state, kSyncRequest, 0, 0, buffer, 4, URB_FUNCTION_VENDOR_DEVICE, &got);
  g_close_status[1] = ZOLVMODEM_VendorOutSync(state, kOutRequest, 0, nullptr, 0);
  g_close_status[2] = ZOLVMODEM_ClassOutSync(state, 0x02, 0, buffer, 2);
}

NTSTATUS MatchAny(PZOLVUSB_DEVICE_EXTENSION, const ZOLVUSB_INTERFACE_DRIVER_ENTRY*, PZOLVUSB_ALTERNATE_SETTING_NODE) {
  return STATUS_SUCCESS;
}

const ZOLVMODEM_IOCTL_TABLE kTable = {{SendOut, SendIn}};
const ZOLVMODEM_PERSONALITY kPersonality = {
    ZOLVMODEM_PERSONALITY_MAGIC, &kTable, ZOLVMODEM_IOCTL_SLOTS, nullptr, nullptr, nullptr, SyncOpen, SyncClose,
    nullptr, nullptr, ZOLVMODEM_NullHook, nullptr, nullptr, ZOLVMODEM_BindBulkPipes, ZOLVMODEM_AllocReceivePacket,
    ZOLVMODEM_StartReceive, ZOLVMODEM_CheckReceiveRoom, ZOLVMODEM_RestartReceive, ZOLVMODEM_KillRxIrp, nullptr,
    ZOLVMODEM_PERSONALITY_END_MAGIC,
};
const ZOLVUSB_INTERFACE_DRIVER_ENTRY kRows[] = {
    {&ZOLVUSB_GenericInterfaceDriver, &kPersonality, MatchAny, nullptr, nullptr, {}},
    {},
};
ZOLVUSB_CLIENT_DESCRIPTOR g_descriptor;
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) { return ZOLVUSB_AddDevice(&g_descriptor, driver, pdo); }
NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  g_descriptor = ZOLVMODEM_ClientDescriptor;
  g_descriptor.InterfaceDrivers = kRows;
  g_descriptor.AddDevice = AddDevice;
  return ZOLVUSB_DriverEntry(&g_descriptor, driver, path);
}

class ControlTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    machine().Get<sim::win32::System>();
    machine().Get<sim::PnpManager>().RegisterDriver(u"ze88ctl", Entry);
    g_callback = nullptr;
    g_in_length = 0;
    g_sync_status = STATUS_PENDING;
    g_sync_length = 0;
    g_callback_calls = 0;
    g_close_sends = false;
  }
  void TearDown() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    if (port_ != nullptr && port_->connected()) {
      usb().Unplug(*port_);
      scheduler().RunUntilIdle();
    }
    SimTest::TearDown();
  }
  sim::usb::Bus& usb() { return machine().Get<sim::usb::Bus>(); }
  // Plugs the device with the heuristics and call time-out given, opens COM8.
  void PlugAndOpen(ULONG heuristics = 0, ULONG call_timeout_ms = 0, DWORD flags = 0) {
    device_ = std::make_shared<VendorDevice>();
    sim::Registry& reg = machine().Get<sim::Registry>();
    machine().Get<sim::PnpManager>().Install(
        {u"USB\\VID_2E88&PID_0B01", u"ze88ctl", sim::kClassGuidPorts, u"Ports",
         [&reg, heuristics, call_timeout_ms](const std::u16string& driver_key, const std::u16string& hardware_key) {
           reg.SeedString(hardware_key, u"PortName", u"COM8");
           reg.SeedDword(driver_key, u"EnableSurpriseRemovalHeuristics", heuristics);
           if (call_timeout_ms != 0) reg.SeedDword(driver_key, u"EnableCUSBDTimeout", call_timeout_ms);
         }});
    port_ = &usb().Plug(device_, sim::usb::Speed::Full);
    scheduler().RunUntilIdle();
    file_ = CreateFileA("\\\\.\\COM8", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  // The Win32 error of a vendor OUT request with `value` (0 for success).
  DWORD SendOutRequest(ULONG value = 0x1234) {
    DWORD n = 0;
    SetLastError(0);
    BOOL ok = DeviceIoControl(file_, IOCTL_SERIAL_SET_BAUD_RATE, &value, sizeof(value), nullptr, 0, &n, nullptr);
    return ok ? 0 : GetLastError();
  }
  // Closes the port and opens it again, the open's synchronous request meeting `fault` once.
  void Reopen(const Fault* fault = nullptr) {
    CloseHandle(file_);
    g_sync_status = STATUS_PENDING;
    if (fault != nullptr) {
      FaultMatch m;
      m.on = FaultMatch::On::Control;
      m.bRequest = kSyncRequest;
      m.count = 1;
      device_->InjectFault(m, *fault);
    }
    file_ = CreateFileA("\\\\.\\COM8", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  FaultMatch OutRequest() {
    FaultMatch m;
    m.on = FaultMatch::On::Control;
    m.bRequest = kOutRequest;
    return m;
  }

  std::shared_ptr<VendorDevice> device_;
  sim::usb::Port* port_ = nullptr;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST_F(ControlTest, VendorRequestsCarryTheirSetupOnTheCallersRequest) {
  PlugAndOpen();
  g_callback = ZOLVMODEM_MapRequestError;
  EXPECT_EQ(SendOutRequest(0x1234), 0u);
  auto out = device_->Requests(0x41, kOutRequest);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].setup.wValue, 0x1234);
  EXPECT_EQ(out[0].setup.wIndex, 0);
  EXPECT_EQ(out[0].setup.wLength, 0);

  for (ULONG length : {0u, 4u}) {
    g_in_length = length;
    DWORD n = 0;
    SERIAL_QUEUE_SIZE q = {};
    EXPECT_TRUE(DeviceIoControl(file_, IOCTL_SERIAL_SET_QUEUE_SIZE, &q, sizeof(q), nullptr, 0, &n, nullptr));
    auto in = device_->Requests(0xC1, kInRequest);
    ASSERT_FALSE(in.empty());
    EXPECT_EQ(in.back().setup.wLength, length);
  }
}

struct StatusCase {
  const char* name;
  Fault fault;
  ZOLVMODEM_REQUEST_CALLBACK callback;
  ULONG heuristics;
  DWORD error;  // what the program sees; 0 for success
  bool at_once = false;  // the stack fails the request inside the call that submits it
};

class ControlStatusTest : public ControlTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ControlStatusTest, TheCallbackDecidesAndAVanishedDeviceIsNoFailure) {
  const StatusCase& c = GetParam();
  PlugAndOpen(c.heuristics);
  g_callback = c.callback;
  FaultMatch m = OutRequest();
  m.count = 1;
  if (c.at_once) device_->InjectFault(m, Fault::Synchronous());
  device_->InjectFault(m, c.fault);
  EXPECT_EQ(SendOutRequest(), c.error);
  EXPECT_EQ(g_callback_calls, 1);
  EXPECT_TRUE(g_callback_saw_urb);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlStatusTest,
    ::testing::Values(
        StatusCase{"StallMapped", Fault::Stall(), ZOLVMODEM_MapRequestError, 0, ERROR_INVALID_PARAMETER},
        StatusCase{"StallIgnored", Fault::Stall(), ZOLVMODEM_IgnoreRequestError, 0, 0},
        StatusCase{"StallFreeBuffer", Fault::Stall(), ZOLVMODEM_FreeRequestBuffer, 0, 0},
        StatusCase{"GoneMapped", Fault::Fail(sim::usb::usbd::kDeviceGone), ZOLVMODEM_MapRequestError, 0, 0},
        StatusCase{"StallMappedWithPortCheck", Fault::Stall(), ZOLVMODEM_MapRequestError, 2, ERROR_INVALID_PARAMETER},
        StatusCase{"GoneWithPortCheck", Fault::Fail(sim::usb::usbd::kDeviceGone), ZOLVMODEM_MapRequestError, 2, 0},
        StatusCase{"StallMappedAtOnce", Fault::Stall(), ZOLVMODEM_MapRequestError, 0, ERROR_INVALID_PARAMETER, true},
        StatusCase{"StallIgnoredAtOnce", Fault::Stall(), ZOLVMODEM_IgnoreRequestError, 0, 0, true},
        StatusCase{"GoneMappedAtOnce", Fault::Fail(sim::usb::usbd::kDeviceGone), ZOLVMODEM_MapRequestError, 0, 0, true},
        StatusCase{"StallMappedAtOnceWithPortCheck", Fault::Stall(), ZOLVMODEM_MapRequestError, 2,
                   ERROR_INVALID_PARAMETER, true}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST_F(ControlTest, AnUnpluggedHandsetsRequestSucceedsAfterThePortCheck) {
  for (ULONG heuristics : {2u, 6u}) {
    SCOPED_TRACE(heuristics);
    PlugAndOpen(heuristics);
    g_callback = ZOLVMODEM_MapRequestError;
    device_->InjectFault(OutRequest(), Fault::Disconnect());
    EXPECT_EQ(SendOutRequest(), 0u);
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    scheduler().RunUntilIdle();
    port_ = nullptr;
  }
}

// The asynchronous requests travel on the caller's own request and have no time-out of their
// own: one the handset never answers waits until the program cancels it, and its callback then
// sees the cancelled request, once, with its URB (the error mapping makes it STATUS_DELETE_PENDING,
// as it does every failure but a stall).
TEST_F(ControlTest, AnUnansweredRequestWaitsUntilTheProgramCancelsIt) {
  PlugAndOpen(0, 0, FILE_FLAG_OVERLAPPED);
  for (ZOLVMODEM_REQUEST_CALLBACK callback : {ZOLVMODEM_MapRequestError, ZOLVMODEM_FreeRequestBuffer}) {
    g_callback = callback;
    g_callback_calls = 0;
    FaultMatch m = OutRequest();
    m.count = 1;
    device_->InjectFault(m, Fault::Never());
    OVERLAPPED o{};
    o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ULONG value = 7;
    DWORD n = 0;
    EXPECT_FALSE(DeviceIoControl(file_, IOCTL_SERIAL_SET_BAUD_RATE, &value, sizeof(value), nullptr, 0, &n, &o));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    scheduler().Advance(10 * sim::kSecond);
    scheduler().RunUntilIdle();
    EXPECT_EQ(g_callback_calls, 0);
    EXPECT_TRUE(CancelIo(file_));
    BOOL ok = GetOverlappedResult(file_, &o, &n, TRUE);
    EXPECT_EQ(g_callback_calls, 1);
    EXPECT_TRUE(g_callback_saw_urb);
    if (callback == ZOLVMODEM_FreeRequestBuffer) {
      EXPECT_TRUE(ok);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    CloseHandle(o.hEvent);
  }
  // The handset answers the next one.
  g_callback = ZOLVMODEM_MapRequestError;
  OVERLAPPED o{};
  o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ULONG value = 8;
  DWORD n = 0;
  BOOL ok = DeviceIoControl(file_, IOCTL_SERIAL_SET_BAUD_RATE, &value, sizeof(value), nullptr, 0, &n, &o);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(file_, &o, &n, TRUE);
  EXPECT_TRUE(ok);
  CloseHandle(o.hEvent);
}

// Once the handset is surprise-removed the helpers send nothing: the synchronous ones of the
// close return STATUS_CANCELLED, and a program's request is refused before it reaches one.
TEST_F(ControlTest, AGoneHandsetGetsNoRequests) {
  PlugAndOpen();
  g_callback = ZOLVMODEM_MapRequestError;
  g_close_sends = true;
  size_t seen = device_->log().size();
  usb().Unplug(*port_);
  scheduler().RunUntilIdle();
  EXPECT_NE(SendOutRequest(), 0u);
  EXPECT_EQ(g_callback_calls, 0);
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  scheduler().RunUntilIdle();
  for (NTSTATUS status : g_close_status) EXPECT_EQ(status, STATUS_CANCELLED) << std::hex << status;
  EXPECT_EQ(device_->log().size(), seen);
}

TEST_F(ControlTest, SynchronousRequestReturnsTheAnswerAndItsLength) {
  struct Case { const char* name; bool inject; Fault fault; bool ok; ULONG length; } cases[] = {
      {"Answered", false, Fault::Stall(), true, 4},
      {"Short", true, Fault::ShortBy(2), true, 2},
      {"Stalled", true, Fault::Stall(), false, 0},
      {"DeviceGone", true, Fault::Fail(sim::usb::usbd::kDeviceGone), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = nullptr;
    PlugAndOpen();
    Reopen(c.inject ? &c.fault : nullptr);
    EXPECT_EQ(NT_SUCCESS(g_sync_status), c.ok) << std::hex << g_sync_status;
    EXPECT_EQ(g_sync_length, c.length);
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    usb().Unplug(*port_);
    scheduler().RunUntilIdle();
    port_ = nullptr;
  }
}

// "EnableCUSBDTimeout" cuts a synchronous request off after its milliseconds: an answer that
// comes first is the request's result, one that comes later is not waited for, and a device
// that never answers costs the caller the time-out and no more.
struct TimeOutCase {
  const char* name;
  Fault fault;
  NTSTATUS status;
  ULONG length;
  LONGLONG at_most_ms;  // how long the caller waited, at most
};

class SyncTimeOutTest : public ControlTest, public ::testing::WithParamInterface<TimeOutCase> {};

TEST_P(SyncTimeOutTest, TheTimeOutCutsTheRequestOff) {
  const TimeOutCase& c = GetParam();
  PlugAndOpen(0, 50);
  Reopen(&c.fault);
  EXPECT_EQ(g_sync_status, c.status) << std::hex << g_sync_status;
  EXPECT_EQ(g_sync_length, c.length);
  EXPECT_LE((g_sync_ended - g_sync_began) / 10000, c.at_most_ms);
  // The handset still answers the next request at once.
  Reopen();
  EXPECT_EQ(g_sync_status, STATUS_SUCCESS);
  EXPECT_EQ(g_sync_length, 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncTimeOutTest,
    ::testing::Values(TimeOutCase{"AnswerFirst", Fault::DelayBy(40 * sim::kMillisecond), STATUS_SUCCESS, 4, 50},
                      TimeOutCase{"TimeOutFirst", Fault::DelayBy(60 * sim::kMillisecond), STATUS_IO_TIMEOUT, 0, 65},
                      TimeOutCase{"NeverAnswered", Fault::Never(), STATUS_IO_TIMEOUT, 0, 65}),
    [](const ::testing::TestParamInfo<TimeOutCase>& info) { return std::string(info.param.name); });

// An answer due when the time-out falls, under seeds: either the answer or the time-out is the
// result, whole, and the next request is answered.
class SeededSyncTimeOutTest : public ControlTest, public ::testing::WithParamInterface<int> {
 protected:
  sim::MachineOptions Options() override {
    sim::MachineOptions o;
    o.seed = static_cast<uint64_t>(GetParam());
    return o;
  }
};

TEST_P(SeededSyncTimeOutTest, AnswerAgainstTheTimeOut) {
  PlugAndOpen(0, 50);
  for (int delay_ms = 52; delay_ms <= 55; delay_ms++) {
    SCOPED_TRACE(delay_ms);
    Fault late = Fault::DelayBy(delay_ms * sim::kMillisecond);
    Reopen(&late);
    if (g_sync_status == STATUS_SUCCESS) {
      EXPECT_EQ(g_sync_length, 4u);
    } else {
      EXPECT_EQ(g_sync_status, STATUS_IO_TIMEOUT) << std::hex << g_sync_status;
      EXPECT_EQ(g_sync_length, 0u);
    }
  }
  Reopen();
  EXPECT_EQ(g_sync_status, STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededSyncTimeOutTest, ::testing::Range(1, 13));

}  // namespace
