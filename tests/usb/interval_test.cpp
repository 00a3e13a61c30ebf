// Interrupt endpoints on the port device: polled once per period whatever number of transfers
// are queued or resubmitted from the completion routine, at full speed (frames) and high speed
// (microframes), timed on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/usb/usb_client.h"

using namespace sim;
using namespace sim::usb;
using usbtest::Client;
using usbtest::Pending;

namespace {

constexpr UCHAR kNotify = 0x81;
constexpr USHORT kPacket = 8;

// A vendor device with one interrupt IN endpoint of the given bInterval.
class InterruptDevice : public Device {
 public:
  explicit InterruptDevice(uint8_t interval) {
    SetDeviceDescriptor(desc::Device(0x0200, 0xFF, 0, 0, 64, 0x2E88, 0x7F01, 0x0100, 0, 0, 0, 1));
    Bytes body = desc::Interface(0, 0, 1, 0xFF, 0, 0);
    desc::Append(body, desc::Endpoint(kNotify, 0x03, kPacket, interval));
    AddConfiguration(desc::Configuration(1, 0x80, 50, 1, body));
  }
};

struct Case {
  Speed speed;
  uint8_t interval;
  Duration period;
};

const Case kCases[] = {
    {Speed::Full, 1, kMillisecond},       {Speed::Full, 8, 8 * kMillisecond},
    {Speed::Full, 10, 8 * kMillisecond},  {Speed::Full, 255, 32 * kMillisecond},
    {Speed::High, 1, 125 * kMicrosecond}, {Speed::High, 4, kMillisecond},
    {Speed::High, 8, 16 * kMillisecond},
};

std::string Name(const Case& c) {
  return std::string(c.speed == Speed::High ? "high" : "full") + " speed, bInterval " + std::to_string(c.interval);
}

class IntervalTest : public SimTest {
 protected:
  void Plug(const Case& c) {
    client_.reset();
    device_ = std::make_shared<InterruptDevice>(c.interval);
    port_ = &machine().Get<Bus>().Attach(device_, c.speed);
    client_ = std::make_unique<Client>(port_->pdo());
    ASSERT_EQ(client_->SelectConfiguration(), STATUS_SUCCESS);
  }
  void TearDown() override {
    client_.reset();
    SimTest::TearDown();
  }
  // Queues one full packet per transfer to come.
  void Feed(int packets) {
    for (int i = 0; i < packets; ++i) device_->SendInPacket(kNotify, Bytes(kPacket, static_cast<uint8_t>(i)));
  }

  std::shared_ptr<InterruptDevice> device_;
  Port* port_ = nullptr;
  std::unique_ptr<Client> client_;
};

// A notification reader as a driver writes one: one IRP and URB, resubmitted from the
// completion routine until `remaining` transfers are done.
struct Reader {
  PDEVICE_OBJECT target = nullptr;
  USBD_PIPE_HANDLE pipe = nullptr;
  PIRP irp = nullptr;
  URB urb{};
  UCHAR buffer[kPacket] = {};
  int remaining = 0;
  std::vector<Time> completed;
  KEVENT done;

  void Submit() {
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer,
                                           nullptr, kPacket, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                           nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &urb;
    IoSetCompletionRoutine(irp, Done, this, TRUE, TRUE, TRUE);
    IoCallDriver(target, irp);
  }
  static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<Reader*>(context);
    r->completed.push_back(Machine::Require().scheduler().Now());
    if (NT_SUCCESS(irp->IoStatus.Status) && --r->remaining > 0) {
      r->Submit();
    } else {
      KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
};

void ExpectSpacing(const std::vector<Time>& times, Duration period) {
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], period) << "transfer " << i;
}

TEST_F(IntervalTest, QueuedTransfersArePolledOncePerPeriod) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(Name(c));
    Plug(c);
    const int n = 4;
    Feed(n);
    std::vector<Bytes> buffers(n, Bytes(kPacket));
    std::vector<std::unique_ptr<Pending>> pending;
    Time start = scheduler().Now();
    for (int i = 0; i < n; ++i) {
      PURB urb = client_->BulkUrb(kNotify, buffers[i].data(), kPacket, USBD_SHORT_TRANSFER_OK);
      pending.push_back(client_->Start(urb));
    }
    std::vector<Time> times;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(client_->Wait(*pending[i]), STATUS_SUCCESS);
      EXPECT_EQ(buffers[i], Bytes(kPacket, static_cast<uint8_t>(i)));
      times.push_back(pending[i]->completed_at);
      client_->Free(*pending[i]);
    }
    // The first poll comes with the next frame; its transfer completes at that frame's end.
    EXPECT_LE(times[0] - start, 2 * TimingOf(c.speed).frame);
    ExpectSpacing(times, c.period);
    EXPECT_EQ(port_->pending_transfers(), 0u);
  }
}

TEST_F(IntervalTest, TransfersResubmittedFromTheCompletionArePolledOncePerPeriod) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(Name(c));
    Plug(c);
    const int n = 5;
    Feed(n);
    Reader reader;
    reader.target = client_->fdo();
    reader.pipe = client_->PipeOf(kNotify);
    reader.irp = IoAllocateIrp(client_->fdo()->StackSize, FALSE);
    reader.remaining = n;
    KeInitializeEvent(&reader.done, NotificationEvent, FALSE);
    reader.Submit();
    KeWaitForSingleObject(&reader.done, Executive, KernelMode, FALSE, nullptr);
    ASSERT_EQ(reader.completed.size(), static_cast<size_t>(n));
    // A transfer completes at the end of its frame, so its successor cannot make the frame
    // that has just begun: with a one-frame period the reader is polled every other frame.
    ExpectSpacing(reader.completed, std::max(c.period, 2 * TimingOf(c.speed).frame));
    IoFreeIrp(reader.irp);
  }
}

// A poll the device NAKs still takes the period's slot: data that arrives between two polls
// is taken at the next one, not at the next frame.
TEST_F(IntervalTest, DataArrivingBetweenPollsWaitsForTheNextPoll) {
  for (const Case& c : {kCases[1], kCases[6]}) {
    SCOPED_TRACE(Name(c));
    Plug(c);
    Bytes buffer(kPacket);
    auto p = client_->Start(client_->BulkUrb(kNotify, buffer.data(), kPacket, USBD_SHORT_TRANSFER_OK));
    Duration frame = TimingOf(c.speed).frame;
    Time first_poll = (scheduler().Now() / frame + 1) * frame;
    scheduler().Advance(first_poll + c.period / 4 - scheduler().Now());
    EXPECT_FALSE(p->completed);
    device_->SendInPacket(kNotify, Bytes(kPacket, 0x5A));
    EXPECT_EQ(client_->Wait(*p), STATUS_SUCCESS);
    EXPECT_EQ(p->completed_at, first_poll + c.period + frame);
    client_->Free(*p);
  }
}

}  // namespace
