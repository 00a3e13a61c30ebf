// USB calls against the handset on the simulated bus: stalls and their recovery, device-gone
// answers, time-outs and the time-out/completion race, short answers, the gone rule, and
// removal waiting for a call in flight and its stall recovery.
#include <algorithm>

#include "tests/usbframework/usb_plug.h"

namespace {

using fwtest::descriptor;
using sim::usb::Fault;
using sim::usb::FaultMatch;

constexpr UCHAR kVendorRequest = 0x5A;

NTSTATUS MatchAny(PZOLVUSB_DEVICE_EXTENSION, const ZOLVUSB_INTERFACE_DRIVER_ENTRY*, PZOLVUSB_ALTERNATE_SETTING_NODE) {
  return STATUS_SUCCESS;
}
const ZOLVUSB_INTERFACE_DRIVER_ENTRY kRows[] = {{&ZOLVUSB_GenericInterfaceDriver, nullptr, MatchAny, nullptr, nullptr, {}},
                                                {}};

// What the callbacks of one call saw.
struct Report {
  int calls = 0;
  NTSTATUS status = STATUS_PENDING;
  BOOLEAN from_completion = TRUE;
  ULONGLONG at = 0;
};
VOID Record(PDEVICE_OBJECT, PURB, PVOID context, PIO_STATUS_BLOCK iosb, BOOLEAN from_completion) {
  auto* r = static_cast<Report*>(context);
  r->calls++;
  r->status = iosb->Status;
  r->from_completion = from_completion;
  r->at = KeQueryInterruptTime();
}

struct VendorUrb {
  struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST urb{};
  UCHAR data[8] = {};
  PURB get() { return reinterpret_cast<PURB>(&urb); }
  VendorUrb() {
    UsbBuildVendorRequest(get(), URB_FUNCTION_VENDOR_DEVICE, (USHORT)sizeof(urb), USBD_TRANSFER_DIRECTION_IN, 0,
                          kVendorRequest, 0, 0, data, nullptr, sizeof(data), nullptr);
  }
};

class UsbCallTest : public fwtest::UsbFrameworkTest {
 protected:
  void SetUp() override {
    UsbFrameworkTest::SetUp();
    descriptor().ConfigureDevice = nullptr;
    descriptor().InterfaceDrivers = kRows;
  }
  // The handset, bound; `timeout_ms` goes to "EnableCUSBDTimeout".
  void PlugHandset(int timeout_ms = 0) {
    handset_ = std::make_shared<sim::usb::Handset>();
    ASSERT_NE(Plug(handset_,
                   [this, timeout_ms](const std::u16string& key, const std::u16string&) {
                     if (timeout_ms > 0) reg().SeedDword(key, u"EnableCUSBDTimeout", static_cast<uint32_t>(timeout_ms));
                   }),
              nullptr);
    ASSERT_TRUE(started());
    handset_->ClearLog();
  }
  int FaultOnVendor(Fault fault, int count = 1) {
    FaultMatch m;
    m.on = FaultMatch::On::Control;
    m.bRequest = kVendorRequest;
    m.count = count;
    return handset_->InjectFault(m, fault);
  }
  // CLEAR_FEATURE(ENDPOINT_HALT) requests the handset saw, and their endpoints.
  std::vector<uint16_t> ClearHalts() {
    std::vector<uint16_t> endpoints;
    for (const auto& e : handset_->Requests(0x02, 0x01)) endpoints.push_back(e.setup.wIndex);
    return endpoints;
  }
  std::shared_ptr<sim::usb::Handset> handset_;
};

TEST_F(UsbCallTest, StallIsRecoveredBeforeTheCallerIsReleasedWithTheRequestsOwnError) {
  PlugHandset();
  FaultOnVendor(Fault::Stall());
  VendorUrb v;
  NTSTATUS status = ZOLVUSB_CallUSBD_UnStall(fdo(), v.get());
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_EQ(v.urb.Hdr.Status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(ClearHalts(), std::vector<uint16_t>{0x80});
}

TEST_F(UsbCallTest, PlainCallSendsNoRecovery) {
  PlugHandset();
  FaultOnVendor(Fault::Stall());
  VendorUrb v;
  EXPECT_FALSE(NT_SUCCESS(ZOLVUSB_CallUSBD(fdo(), v.get())));
  EXPECT_TRUE(ClearHalts().empty());
}

TEST_F(UsbCallTest, DeviceGoneAnswerGetsNoRecovery) {
  PlugHandset();
  FaultOnVendor(Fault::Fail(sim::usb::usbd::kDeviceGone));
  VendorUrb v;
  EXPECT_FALSE(NT_SUCCESS(ZOLVUSB_CallUSBD_UnStall(fdo(), v.get())));
  EXPECT_TRUE(ClearHalts().empty());
}

TEST_F(UsbCallTest, TimedCallbackAlwaysGetsFalseAndTheFinalStatusAfterRecovery) {
  PlugHandset();
  FaultOnVendor(Fault::Stall());
  VendorUrb v;
  Report r;
  ZOLVUSB_CallUSBD_UnStall_Async_Timed(fdo(), v.get(), Record, &r);
  pnp().WaitIdle();
  LARGE_INTEGER wait = sim::test::Relative(100 * sim::kMillisecond);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  EXPECT_EQ(r.calls, 1);
  EXPECT_FALSE(NT_SUCCESS(r.status));
  EXPECT_EQ(r.from_completion, FALSE);
  EXPECT_EQ(ClearHalts().size(), 1u);
}

TEST_F(UsbCallTest, CallThatNeverAnswersTimesOutAfterTheDevicesTimeout) {
  PlugHandset(100);
  FaultOnVendor(Fault::Never());
  VendorUrb v;
  ULONGLONG before = KeQueryInterruptTime();
  EXPECT_EQ(ZOLVUSB_CallUSBD(fdo(), v.get()), STATUS_IO_TIMEOUT);
  ULONGLONG took = KeQueryInterruptTime() - before;
  EXPECT_GE(took, 100 * 10000ULL);
  EXPECT_LT(took, 200 * 10000ULL);
  EXPECT_EQ(handset_->QueuedInBytes(0), 0u);
}

TEST_F(UsbCallTest, TimeoutIsAtLeastFiftyMillisecondsAndNoneBelowOne) {
  PlugHandset();
  FaultOnVendor(Fault::Never(), 1);
  VendorUrb v;
  Report r;
  ULONGLONG before = KeQueryInterruptTime();
  ZOLVUSB_SubmitUrbAsyncTimed(fdo(), v.get(), Record, &r, 1);
  LARGE_INTEGER wait = sim::test::Relative(200 * sim::kMillisecond);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  ASSERT_EQ(r.calls, 1);
  EXPECT_EQ(r.status, STATUS_IO_TIMEOUT);
  EXPECT_EQ(r.from_completion, TRUE);
  EXPECT_GE(r.at - before, 50 * 10000ULL);
  EXPECT_LT(r.at - before, 70 * 10000ULL);  // the clock ticks in 15.625 ms

  // Without a time-out the request waits as long as the device does.
  FaultOnVendor(Fault::DelayBy(500 * sim::kMillisecond));
  Report slow;
  ZOLVUSB_SubmitUrbAsyncTimed(fdo(), v.get(), Record, &slow, 0);
  wait = sim::test::Relative(1000 * sim::kMillisecond);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  EXPECT_EQ(slow.calls, 1);
  EXPECT_NE(slow.status, STATUS_IO_TIMEOUT);
}

// The answer arrives before or after the 50 ms timer: completion first keeps the device's
// answer, the timer first cancels the request and reports STATUS_IO_TIMEOUT. Exactly one report
// either way, and the pool verifier sees the request record and IRP freed by the last user.
TEST_F(UsbCallTest, TimeoutAgainstCompletionInBothOrders) {
  PlugHandset();
  struct Order {
    sim::Duration delay;
    bool timeout;
  };
  for (Order o : {Order{10 * sim::kMillisecond, false}, Order{90 * sim::kMillisecond, true}}) {
    FaultOnVendor(Fault::DelayBy(o.delay));
    VendorUrb v;
    Report r;
    ZOLVUSB_SubmitUrbAsyncTimed(fdo(), v.get(), Record, &r, 50 * 10000LL);
    LARGE_INTEGER wait = sim::test::Relative(300 * sim::kMillisecond);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_EQ(r.calls, 1);
    if (o.timeout) {
      EXPECT_EQ(r.status, STATUS_IO_TIMEOUT);
    } else {
      EXPECT_NE(r.status, STATUS_IO_TIMEOUT);
    }
  }
}

class UsbCallRaceTest : public UsbCallTest, public ::testing::WithParamInterface<int> {
 protected:
  sim::MachineOptions Options() override {
    sim::MachineOptions o;
    o.seed = static_cast<uint64_t>(GetParam());
    return o;
  }
};

// Answers spread around the timer's expiry: whichever wins, one report and nothing leaked.
TEST_P(UsbCallRaceTest, AnswerAtTheTimersExpiryIsReportedOnce) {
  PlugHandset();
  for (int delta = -3; delta <= 3; ++delta) {
    FaultOnVendor(Fault::DelayBy(50 * sim::kMillisecond + delta * sim::kMillisecond / 2));
    VendorUrb v;
    Report r;
    ZOLVUSB_SubmitUrbAsyncTimed(fdo(), v.get(), Record, &r, 50 * 10000LL);
    LARGE_INTEGER wait = sim::test::Relative(200 * sim::kMillisecond);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_EQ(r.calls, 1) << delta;
  }
}
INSTANTIATE_TEST_SUITE_P(Seeds, UsbCallRaceTest, ::testing::Range(1, 21));

// An orderly removal drains the device: it waits for the call in flight and for the stall
// recovery that follows, whose CLEAR_FEATURE the handset answers late.
TEST_F(UsbCallTest, RemovalWaitsForTheCallInFlightAndItsStallRecovery) {
  PlugHandset();
  FaultOnVendor(Fault::Stall());
  FaultMatch clear;
  clear.on = FaultMatch::On::Control;
  clear.bmRequestType = 0x02;
  clear.bRequest = 0x01;
  handset_->InjectFault(clear, Fault::DelayBy(300 * sim::kMillisecond));
  // Keep every worker of the critical work queue busy, so that the recovery waits in the queue
  // while the removal runs.
  static WORK_QUEUE_ITEM blockers[64];
  for (auto& b : blockers) {
    ExInitializeWorkItem(
        &b,
        [](PVOID) {
          LARGE_INTEGER busy = sim::test::Relative(500 * sim::kMillisecond);
          KeDelayExecutionThread(KernelMode, FALSE, &busy);
        },
        nullptr);
    ExQueueWorkItem(&b, CriticalWorkQueue);
  }
  VendorUrb v;
  Report r;
  ULONGLONG before = KeQueryInterruptTime();
  ZOLVUSB_CallUSBD_UnStall_Async_Timed(fdo(), v.get(), Record, &r);
  ASSERT_EQ(pnp().QueryRemove(devnode_), STATUS_SUCCESS);
  // The removal ended only after the recovery, queued behind the busy workers, finished the call.
  EXPECT_EQ(r.calls, 1);
  EXPECT_GE(r.at - before, 500 * 10000ULL);
  EXPECT_GE(KeQueryInterruptTime(), r.at);
  EXPECT_EQ(ClearHalts().size(), 1u);
  EXPECT_TRUE(ClientDevices().empty());
  port_ = nullptr;  // removed from the tree
}

// Unplugged with a call in flight and a handle open: the call ends with the device's failure and
// no recovery, new calls are refused at once, and the device object goes with the last close.
TEST_F(UsbCallTest, UnplugWithACallInFlightAndAnOpenHandle) {
  fwtest::client().handler[IRP_MJ_CREATE] = [](PDEVICE_OBJECT d, PIRP irp) {
    InterlockedIncrement(&ZOLVUSB_Extension(d)->OpenHandleCount);
    return fwtest::Complete(irp, STATUS_SUCCESS);
  };
  fwtest::client().handler[IRP_MJ_CLOSE] = [](PDEVICE_OBJECT d, PIRP irp) {
    InterlockedDecrement(&ZOLVUSB_Extension(d)->OpenHandleCount);
    return fwtest::Complete(irp, STATUS_SUCCESS);
  };
  PlugHandset();
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(sim::io::OpenFile(u"\\??\\ze88mdm1", {}, &file), STATUS_SUCCESS);
  FaultOnVendor(Fault::Never());
  VendorUrb v;
  Report r;
  ZOLVUSB_CallUSBD_UnStall_Async_Timed(fdo(), v.get(), Record, &r);
  PDEVICE_OBJECT device = fdo();
  Unplug();
  EXPECT_EQ(r.calls, 1);
  EXPECT_FALSE(NT_SUCCESS(r.status));
  EXPECT_TRUE(ClearHalts().empty());
  VendorUrb later;
  EXPECT_EQ(ZOLVUSB_CallUSBD(device, later.get()), STATUS_DEVICE_BUSY);
  EXPECT_TRUE(Links().empty() || std::none_of(Links().begin(), Links().end(), [](const auto& l) {
    return l.first == u"\\??\\ze88mdm1";
  }));
  EXPECT_EQ(ClientDevices().size(), 1u);  // deletion waits for the last close
  sim::io::CleanupAndRelease(file);
  pnp().WaitIdle();
  EXPECT_TRUE(ClientDevices().empty());
  port_ = nullptr;
}

// The driver's form reports the hub's bits; the bus driver's form only whether the device is
// there, and FALSE when the port says it is not.
TEST_F(UsbCallTest, PortStatusInBothForms) {
  PlugHandset();
  ULONG bits = 0xFFFFFFFF;
  EXPECT_EQ(ZOLVUSB_GetPortStatus(fdo(), &bits), STATUS_SUCCESS);
  EXPECT_EQ(bits, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
  EXPECT_TRUE(ZOLVUSB_GetPortStatus(ext()));
  port_->OverridePortStatus(USBD_PORT_ENABLED);
  EXPECT_FALSE(ZOLVUSB_GetPortStatus(ext()));
  port_->OverridePortStatus(std::nullopt);
  EXPECT_EQ(ZOLVUSB_GetPortStatus(nullptr, &bits), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(bits, 0u);
  EXPECT_FALSE(ZOLVUSB_GetPortStatus(static_cast<PZOLVUSB_DEVICE_EXTENSION>(nullptr)));
}

TEST_F(UsbCallTest, ShortConfigurationAnswerFailsTheStartCleanly) {
  handset_ = std::make_shared<sim::usb::Handset>();
  FaultMatch m;
  m.on = FaultMatch::On::Control;
  m.bRequest = 0x06;  // GET_DESCRIPTOR
  m.skip = 2;         // the device descriptor and the 9-byte configuration header pass
  m.count = 1;
  handset_->InjectFault(m, Fault::ShortBy(20));
  ASSERT_NE(Plug(handset_), nullptr);
  EXPECT_FALSE(started());
  EXPECT_EQ(devnode_->problem, sim::kProblemFailedStart);
  EXPECT_TRUE(ClientDevices().empty());
}

TEST_F(UsbCallTest, ShortDeviceDescriptorFailsTheStart) {
  handset_ = std::make_shared<sim::usb::Handset>();
  FaultMatch m;
  m.on = FaultMatch::On::Control;
  m.bRequest = 0x06;
  m.count = 1;
  handset_->InjectFault(m, Fault::ShortBy(8));
  ASSERT_NE(Plug(handset_), nullptr);
  EXPECT_FALSE(started());
}

}  // namespace

namespace {

std::u16string Text(PVOID descriptor) {
  auto* bytes = static_cast<PUCHAR>(descriptor);
  std::u16string s;
  for (int i = 2; i + 1 < bytes[0]; i += 2) s.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return s;
}

TEST_F(UsbCallTest, StringReadsFallBackToTheDevicesLanguage) {
  PlugHandset();
  struct Read {
    USHORT lang;
    bool ok;
  };
  // 0x0409 is listed; 0x0407 is not, so the first listed language is used; 0 is asked directly,
  // which the handset refuses, and that failure ends the read.
  for (Read r : {Read{0x0409, true}, Read{0x0407, true}, Read{0, false}}) {
    NTSTATUS status = STATUS_PENDING;
    PVOID s = ZOLVUSB_ReadStringDescriptor(&status, fdo(), 2, r.lang);
    EXPECT_EQ(s != nullptr, r.ok) << std::hex << r.lang;
    EXPECT_EQ(NT_SUCCESS(status), r.ok);
    if (s != nullptr) {
      EXPECT_EQ(Text(s), std::u16string(sim::usb::kHandsetProduct));
      ExFreePool(s);
    }
  }
  // A missing string is no valid answer.
  NTSTATUS status;
  EXPECT_EQ(ZOLVUSB_ReadStringDescriptor(&status, fdo(), 9, 0x0409), nullptr);
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
}

TEST_F(UsbCallTest, StringReadNeverWritesPastTheCallersBuffer) {
  PlugHandset();
  UCHAR buffer[8];
  memset(buffer, 0xEE, sizeof(buffer));
  ULONG moved = 99;
  EXPECT_TRUE(NT_SUCCESS(ZOLVUSB_GetStringDescriptor(fdo(), 2, 0x0409, buffer, 6, &moved)));
  EXPECT_LE(moved, 6u);
  EXPECT_EQ(buffer[6], 0xEE);
  EXPECT_EQ(buffer[7], 0xEE);
  EXPECT_EQ(ZOLVUSB_GetStringDescriptor(fdo(), 2, 0x0409, nullptr, 6, &moved), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(moved, 0u);
}

}  // namespace
