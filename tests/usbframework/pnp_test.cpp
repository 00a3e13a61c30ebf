// The Plug and Play state machine over the test bus device: stop and removal queries with and
// without open handles, their cancels, stop, surprise removal and the gone rule, requests in
// flight during a query, and the default information handlers.
#include <algorithm>
#include <vector>

#include "tests/usbframework/client_fixture.h"

namespace {

using fwtest::client;
using fwtest::descriptor;

int Count(const char* hook) { return static_cast<int>(std::count(client().calls.begin(), client().calls.end(), hook)); }

// The client counts its open handles as a serial driver does.
NTSTATUS CountingCreate(PDEVICE_OBJECT device, PIRP irp) {
  InterlockedIncrement(&ZOLVUSB_Extension(device)->OpenHandleCount);
  return fwtest::Complete(irp, STATUS_SUCCESS);
}
NTSTATUS CountingClose(PDEVICE_OBJECT device, PIRP irp) {
  InterlockedDecrement(&ZOLVUSB_Extension(device)->OpenHandleCount);
  return fwtest::Complete(irp, STATUS_SUCCESS);
}
NTSTATUS FailingStop(PDEVICE_OBJECT) { return STATUS_UNSUCCESSFUL; }
NTSTATUS FailingStart(PDEVICE_OBJECT) { return STATUS_UNSUCCESSFUL; }

VOID Record(PDEVICE_OBJECT, PURB, PVOID context, PIO_STATUS_BLOCK iosb, BOOLEAN from_completion) {
  auto* seen = static_cast<std::pair<NTSTATUS, int>*>(context);
  seen->first = iosb->Status;
  seen->second = from_completion ? 1 : 0;
}

class PnpStateTest : public fwtest::FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    client().handler[IRP_MJ_CREATE] = CountingCreate;
    client().handler[IRP_MJ_CLOSE] = CountingClose;
    ASSERT_EQ(LoadClient(), STATUS_SUCCESS);
    bus_ = &NewBus();
    ASSERT_EQ(Add(*bus_), STATUS_SUCCESS);
    fdo_ = Fdo(*bus_);
    ASSERT_EQ(Start(*bus_), STATUS_SUCCESS);
  }
  void Open() { kept_.push_back(Send(fdo_, IRP_MJ_CREATE)); }
  void Close() { kept_.push_back(Send(fdo_, IRP_MJ_CLOSE)); }
  fwtest::Bus* bus_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
};

TEST_F(PnpStateTest, QueriesWithAnOpenHandleAndNoHookAreRefusedBusy) {
  Open();
  EXPECT_EQ(Pnp(fdo_, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_DEVICE_BUSY);
  EXPECT_EQ(Pnp(fdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_DEVICE_BUSY);
  // A refused query keeps the device usable: requests still reach the driver.
  auto read = Send(fdo_, IRP_MJ_READ);
  EXPECT_TRUE(read->completed());
  EXPECT_EQ(Count("StopDevice"), 0);
  Close();
  EXPECT_EQ(Pnp(fdo_, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(Pnp(fdo_, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
  auto again = Send(fdo_, IRP_MJ_READ);
  EXPECT_TRUE(again->completed());
}

TEST_F(PnpStateTest, QueryStopWithoutHandlesStopsTheDriverAndCancelStopStartsItAgain) {
  EXPECT_EQ(Pnp(fdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(Count("StopDevice"), 1);
  // Held while the stop is pending.
  auto read = Send(fdo_, IRP_MJ_READ);
  EXPECT_FALSE(read->completed());
  int starts = Count("StartDevice");
  EXPECT_EQ(Pnp(fdo_, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(Count("StartDevice"), starts + 1);
  EXPECT_TRUE(read->completed());
}

TEST_F(PnpStateTest, CancelStopSucceedsWhenTheStartHookFails) {
  ASSERT_EQ(Pnp(fdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  auto read = Send(fdo_, IRP_MJ_READ);
  descriptor().StartDevice = FailingStart;
  EXPECT_EQ(Pnp(fdo_, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_TRUE(read->completed());  // the gate opened all the same
}

TEST_F(PnpStateTest, StopSucceedsWhenTheDriversStopFails) {
  descriptor().StopDevice = FailingStop;
  // Without a QueryStop hook the stop hook's failure vetoes the query, which reopens the gate.
  EXPECT_EQ(Pnp(fdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_UNSUCCESSFUL);
  auto read = Send(fdo_, IRP_MJ_READ);
  EXPECT_TRUE(read->completed());
  EXPECT_EQ(Pnp(fdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  // Started again from stopped by a new start.
  EXPECT_EQ(Start(*bus_), STATUS_SUCCESS);
}

TEST_F(PnpStateTest, SurpriseRemovalMakesUsbCallsFailBusyWithoutSendingThem) {
  ASSERT_EQ(Pnp(fdo_, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  size_t before = bus_->passed_down.size();
  struct _URB_CONTROL_DESCRIPTOR_REQUEST urb{};
  UCHAR buffer[18];
  UsbBuildGetDescriptorRequest(reinterpret_cast<PURB>(&urb), (USHORT)sizeof(urb), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                               buffer, nullptr, sizeof(buffer), nullptr);
  EXPECT_EQ(ZOLVUSB_CallUSBD(fdo_, reinterpret_cast<PURB>(&urb)), STATUS_DEVICE_BUSY);
  EXPECT_EQ(ZOLVUSB_CallUSBD_UnStall(fdo_, reinterpret_cast<PURB>(&urb)), STATUS_DEVICE_BUSY);
  std::pair<NTSTATUS, int> seen{STATUS_PENDING, -1};
  EXPECT_EQ(ZOLVUSB_SubmitUrbAsyncTimed(fdo_, reinterpret_cast<PURB>(&urb), Record, &seen, 0), STATUS_DEVICE_BUSY);
  EXPECT_EQ(seen.first, STATUS_DEVICE_BUSY);
  EXPECT_EQ(seen.second, 0);  // reported from the submission path
  EXPECT_EQ(urb.Hdr.Status, 0);
  EXPECT_EQ(bus_->passed_down.size(), before);
  ULONG port = 0;
  EXPECT_EQ(ZOLVUSB_GetPortStatus(fdo_, &port), STATUS_DEVICE_BUSY);
  EXPECT_FALSE(ZOLVUSB_GetPortStatus(ZOLVUSB_Extension(fdo_)));
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
  EXPECT_TRUE(ClientDevices().empty());
}

// A device whose lower device has gone (a bus child left behind by its bus) still reaches the
// entries its driver gave it in place of the framework's, which serve the request themselves;
// a framework wrapper, which would pass the request down, refuses it.
NTSTATUS OwnEntry(PDEVICE_OBJECT, PIRP irp) { return fwtest::Complete(irp, STATUS_DELETE_PENDING); }

TEST_F(PnpStateTest, DeviceWithoutALowerDeviceReachesOnlyItsOwnEntries) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(fdo_);
  PDEVICE_OBJECT lower = ext->LowerDeviceObject;
  PDRIVER_DISPATCH wrapper = ext->DispatchTable[IRP_MJ_READ];
  ext->DispatchTable[IRP_MJ_READ] = OwnEntry;
  ext->LowerDeviceObject = nullptr;
  auto own = Send(fdo_, IRP_MJ_READ);
  auto framework = Send(fdo_, IRP_MJ_WRITE);
  ext->LowerDeviceObject = lower;
  ext->DispatchTable[IRP_MJ_READ] = wrapper;
  EXPECT_EQ(own->final_status, STATUS_DELETE_PENDING);
  EXPECT_EQ(framework->final_status, STATUS_INVALID_PARAMETER);
}

TEST_F(PnpStateTest, InvalidSubmissionsReportNothingAndLeakNothing) {
  std::pair<NTSTATUS, int> seen{STATUS_PENDING, -1};
  EXPECT_EQ(ZOLVUSB_SubmitUrbAsyncTimed(fdo_, nullptr, Record, &seen, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(seen.second, -1);
  // The wrappers with recovery finish the call themselves: the waiter is released and the
  // removal below does not wait for a lost reference.
  ZOLVUSB_WAIT_BLOCK wait;
  ZOLVUSB_InitializeWaitBlock(&wait, fdo_);
  EXPECT_EQ(ZOLVUSB_CallUSBD_UnStall_Async(fdo_, nullptr, nullptr, &wait), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wait.Result.Status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZOLVUSB_CallUSBD_UnStall_Async_Timed(fdo_, nullptr, Record, &seen), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(seen.first, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZOLVUSB_CallUSBD_UnStall_Async(fdo_, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
  EXPECT_TRUE(ClientDevices().empty());
}

// A request inside the driver's handler when the removal query arrives: the query returns only
// once it has left.
TEST_F(PnpStateTest, QueryRemoveWaitsForARequestInsideTheDriver) {
  client().handler[IRP_MJ_READ] = [](PDEVICE_OBJECT, PIRP irp) {
    LARGE_INTEGER busy = sim::test::Relative(300 * sim::kMillisecond);
    KeDelayExecutionThread(KernelMode, FALSE, &busy);
    return fwtest::Complete(irp, STATUS_SUCCESS);
  };
  std::unique_ptr<Sent> read;
  scheduler().CreateApplicationThread("reader", [&] { read = Send(fdo_, IRP_MJ_READ); });
  LARGE_INTEGER settle = sim::test::Relative(10 * sim::kMillisecond);
  KeDelayExecutionThread(KernelMode, FALSE, &settle);
  ULONGLONG before = KeQueryInterruptTime();
  EXPECT_EQ(Pnp(fdo_, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_GE(KeQueryInterruptTime() - before, 250 * 10000ULL);
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->completed());
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);
}

TEST_F(PnpStateTest, QueryInformationCopiesUpToTheRequestsLength) {
  struct Query {
    FILE_INFORMATION_CLASS cls;
    ULONG length;
    NTSTATUS status;
    ULONG_PTR information;
  };
  for (Query q : {Query{FileStandardInformation, 10, STATUS_SUCCESS, 10}, Query{FileStandardInformation, 64, STATUS_SUCCESS, 24},
                  Query{FilePositionInformation, 64, STATUS_SUCCESS, 8}, Query{FileBasicInformation, 64, STATUS_INVALID_PARAMETER, 0}}) {
    UCHAR buffer[64];
    memset(buffer, 0xAB, sizeof(buffer));
    PIRP irp = IoAllocateIrp(fdo_->StackSize, FALSE);
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->IoStatus.Information = 99;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_QUERY_INFORMATION;
    next->Parameters.QueryFile.FileInformationClass = q.cls;
    next->Parameters.QueryFile.Length = q.length;
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr, TRUE,
        TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    EXPECT_EQ(ZOLVUSB_DefaultQueryInformationHandler(fdo_, irp), q.status);
    EXPECT_EQ(irp->IoStatus.Status, q.status);
    EXPECT_EQ(irp->IoStatus.Information, q.information);
    for (ULONG i = 0; i < sizeof(buffer); ++i) EXPECT_EQ(buffer[i], i < q.information ? 0 : 0xAB) << i;
    IoFreeIrp(irp);
  }
}

// Capability queries: a record the caller left blank is set up before it goes down; on the way
// back Removable is cleared below version code 12 and SurpriseRemovalOK is set.
struct CapsCase {
  LONG version;
  bool preset;  // the caller filled Size and Version
  BOOLEAN removable;
};
class CapabilitiesTest : public fwtest::FrameworkTest, public ::testing::WithParamInterface<CapsCase> {};
TEST_P(CapabilitiesTest, RemovableAndSurpriseRemovalOk) {
  const CapsCase& c = GetParam();
  exports().SetSystemVersion(c.version);
  ASSERT_EQ(LoadClient(), STATUS_SUCCESS);
  fwtest::Bus& bus = NewBus();
  bus.removable = TRUE;  // the bus reports the device removable
  ASSERT_EQ(Add(bus), STATUS_SUCCESS);
  DEVICE_CAPABILITIES caps{};
  if (c.preset) {
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.Address = 7;
  }
  PDEVICE_OBJECT fdo = Fdo(bus);
  PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
  next->Parameters.DeviceCapabilities.Capabilities = &caps;
  IoSetCompletionRoutine(
      irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr, TRUE, TRUE,
      TRUE);
  EXPECT_EQ(IoCallDriver(fdo, irp), STATUS_SUCCESS);
  IoFreeIrp(irp);
  EXPECT_EQ(caps.Size, sizeof(caps));
  EXPECT_EQ(caps.Address, c.preset ? 7u : 0xFFFFFFFFu);
  EXPECT_EQ(caps.Removable, c.removable);
  EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
}
INSTANTIATE_TEST_SUITE_P(Versions, CapabilitiesTest,
                         ::testing::Values(CapsCase{11, false, FALSE}, CapsCase{12, false, TRUE},
                                           CapsCase{11, true, FALSE}, CapsCase{12, true, TRUE}));

}  // namespace
