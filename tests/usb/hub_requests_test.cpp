// The hub-level internal requests the port device answers: the root hub's PDO, the hub and
// controller names, the bus information; the hub driver's own requests stay unsupported.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel/sim/pnp.h"
#include "tests/usb/usb_client.h"

using namespace sim;
using namespace sim::usb;

namespace {

// Sends internal device-control requests straight to a simulated port's PDO and checks the status
// and the bytes written back. Plug attaches a handset and sets port_, which Send dereferences, so
// a test must call Plug first. Send builds the IRP, passes its inputs either as stack arguments or
// as a buffered output buffer, waits, and returns the final status. The tests fill their records
// with 0xCC beforehand where an untouched field must be told from a written zero.
class HubRequestTest : public SimTest {
 protected:
  void Plug(Speed speed) {
    device_ = std::make_shared<Handset>(HandsetOptions{});
    port_ = &machine().Get<Bus>().Attach(device_, speed);
  }
  // An internal request to the port device with both arguments, or a buffered output buffer
  // when `output` is given; waits for it.
  NTSTATUS Send(ULONG code, PVOID argument1, PVOID argument2, PVOID output = nullptr, ULONG output_length = 0,
                ULONG_PTR* information = nullptr) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, port_->pdo(), nullptr, 0, output, output_length, TRUE, &event,
                                             &iosb);
    // Argument1 and Argument2 share a union with the output and input buffer lengths, so writing
    // them on a buffered request would overwrite the length just set. The control code lies in the
    // third slot and survives.
    if (!output) {
      PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
      next->Parameters.Others.Argument1 = argument1;
      next->Parameters.Others.Argument2 = argument2;
    }
    NTSTATUS status = IoCallDriver(port_->pdo(), irp);
    // The event and iosb live on this stack frame, so returning before a pending request completes
    // would leave the IRP pointing at dead memory. The result is read from iosb because the call
    // itself may only say STATUS_PENDING.
    if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    if (information) *information = iosb.Information;
    return iosb.Status;
  }

  std::shared_ptr<Handset> device_;
  Port* port_ = nullptr;
};

TEST_F(HubRequestTest, RootHubPdoIsTheHubsPdoWithTheHubDriverAboveIt) {
  Plug(Speed::Full);
  PDEVICE_OBJECT pdo = nullptr, top = nullptr;
  ASSERT_EQ(Send(IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO, &pdo, &top), STATUS_SUCCESS);
  Devnode* hub = machine().Get<Bus>().hub();
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(pdo, hub->pdo);
  // This call takes a reference on the top device, which must be dropped once the pointers are
  // compared.
  PDEVICE_OBJECT attached = IoGetAttachedDeviceReference(pdo);
  EXPECT_EQ(top, attached);
  ObDereferenceObject(attached);
  EXPECT_EQ(top->DriverObject, machine().Get<Bus>().driver());
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO, nullptr, &top), STATUS_INVALID_PARAMETER);
}

TEST_F(HubRequestTest, BusInformationGivesTheBandwidthOfTheBusSpeed) {
  for (auto [speed, bandwidth] : {std::pair{Speed::Full, 12000000u}, std::pair{Speed::High, 480000000u}}) {
    Plug(speed);
    USB_BUS_NOTIFICATION info;
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(Send(IOCTL_INTERNAL_USB_GET_BUS_INFO, &info, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(info.NotificationType, AcquireBusInfo);
    EXPECT_EQ(info.TotalBandwidth, bandwidth);
    EXPECT_EQ(info.ConsumedBandwidth, 0u);
    EXPECT_EQ(info.ControllerNameLength, 0u);
    EXPECT_EQ(Send(IOCTL_INTERNAL_USB_GET_BUS_INFO, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  }
}

TEST_F(HubRequestTest, HubAndControllerNamesAreEmptyAndNeedTheWholeRecord) {
  Plug(Speed::Full);
  struct {
    USB_HUB_NAME name;
    UCHAR guard[8];
  } buffer;
  // The record is 6 bytes, so 0, 4 and 5 are too short, 6 fits exactly and 14 spans the record
  // plus its guard. At 14 the guard must still read 0xCC: a larger length does not allow writing
  // past the record.
  for (ULONG length : {0u, 4u, 5u, 6u, 14u}) {
    SCOPED_TRACE(length);
    NTSTATUS expected = length < sizeof(USB_HUB_NAME) ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    std::memset(&buffer, 0xCC, sizeof buffer);
    // The length travels by value in the second pointer argument; it is not an address.
    ASSERT_EQ(Send(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, &buffer.name, reinterpret_cast<PVOID>(ULONG_PTR{length})),
              expected);
    if (expected == STATUS_SUCCESS) {
      EXPECT_EQ(buffer.name.ActualLength, sizeof(USB_HUB_NAME));
      EXPECT_EQ(buffer.name.HubName[0], 0);
    } else {
      EXPECT_EQ(buffer.name.ActualLength, 0xCCCCCCCCu);
    }
    EXPECT_EQ(buffer.guard[0], 0xCC);

    std::memset(&buffer, 0xCC, sizeof buffer);
    ULONG_PTR information = 99;
    // The output pointer is non-null even when length is 0, so Send still takes the buffered path.
    ASSERT_EQ(Send(IOCTL_INTERNAL_USB_GET_HUB_NAME, nullptr, nullptr, &buffer.name, length, &information), expected);
    EXPECT_EQ(information, expected == STATUS_SUCCESS ? sizeof(USB_HUB_NAME) : 0u);
    if (expected == STATUS_SUCCESS) {
      EXPECT_EQ(buffer.name.ActualLength, sizeof(USB_HUB_NAME));
      EXPECT_EQ(buffer.name.HubName[0], 0);
    }
    EXPECT_EQ(buffer.guard[0], 0xCC);
  }
}

TEST_F(HubRequestTest, TheHubDriversOwnRequestsAreNotSupported) {
  Plug(Speed::Full);
  ULONG value = 0;
  for (ULONG code : {IOCTL_INTERNAL_USB_ENABLE_PORT, IOCTL_INTERNAL_USB_GET_BUSGUID_INFO,
                     IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO, IOCTL_INTERNAL_USB_GET_DEVICE_HANDLE}) {
    EXPECT_EQ(Send(code, &value, nullptr), STATUS_NOT_SUPPORTED) << std::hex << code;
  }
}

}  // namespace
