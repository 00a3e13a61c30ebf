// Support routines on a framework device: the deferred send of a prepared request, cancelling
// under the cancel spin lock, the port check with its work timer, and the event history.
#include <vector>

#include "tests/usbframework/client_fixture.h"

namespace {

using fwtest::client;

// Each test begins with the client loaded and one device added but not started; those that need a
// started device call Start themselves. The cached fdo_ is not to be used after a test removes the
// device.
class ClientSupportTest : public fwtest::FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    ASSERT_EQ(LoadClient(), STATUS_SUCCESS);
    bus_ = &NewBus();
    ASSERT_EQ(Add(*bus_), STATUS_SUCCESS);
    fdo_ = Fdo(*bus_);
  }
  fwtest::Bus* bus_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
};

// The starting values show when the routine has not run: no calls and a pending status. The
// default result makes DeferredDone hold on to the IRP, so the test frees it.
struct DeferredOutcome {
  int calls = 0;
  NTSTATUS status = STATUS_PENDING;
  KIRQL irql = HIGH_LEVEL;
  NTSTATUS result = STATUS_MORE_PROCESSING_REQUIRED;
  int released = 0;
};

NTSTATUS DeferredDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* o = static_cast<DeferredOutcome*>(context);
  o->calls++;
  o->status = irp->IoStatus.Status;
  o->irql = KeGetCurrentIrql();
  return o->result;
}

struct OwnRecord {
  // Must stay the first member, because ReleaseOwn casts a pointer to it back to the whole
  // OwnRecord.
  ZOLVUSB_DEFERRED_SEND send;
  DeferredOutcome* outcome;
};
VOID ReleaseOwn(PZOLVUSB_DEFERRED_SEND record) { reinterpret_cast<OwnRecord*>(record)->outcome->released++; }

// Queues a deferred send of a driver-built read on the critical work queue.
PIRP QueueDeferredRead(PDEVICE_OBJECT fdo, DeferredOutcome* outcome, OwnRecord* own) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(fdo);
  // Sized for the lower device alone: the client is the sender here and takes no stack location of
  // its own.
  PIRP irp = IoAllocateIrp(ext->LowerDeviceObject->StackSize, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_READ;
  IoSetCompletionRoutine(irp, DeferredDone, outcome, TRUE, TRUE, TRUE);
  PZOLVUSB_DEFERRED_SEND record;
  if (own != nullptr) {
    // Set before the item is queued, since the release routine reaches the counter through it.
    own->outcome = outcome;
    record = &own->send;
    record->Release = ReleaseOwn;
  } else {
    // Nonpaged, because the record is queued at DISPATCH_LEVEL. A caller's own record may sit on
    // its stack, which is why that branch supplies a release routine.
    record = static_cast<PZOLVUSB_DEFERRED_SEND>(ExAllocatePoolWithTag(NonPagedPool, sizeof(*record), ZOLVUSB_POOL_TAG));
    record->Release = nullptr;
  }
  ExInitializeWorkItem(&record->WorkItem, ZOLVUSB_SendDeferredIrp, record);
  record->DeviceObject = fdo;
  record->Irp = irp;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // why it is deferred: the client runs above PASSIVE_LEVEL
  // The caller must run the scheduler until idle while outcome and own are still in scope, as the
  // queued work uses both.
  ExQueueWorkItem(&record->WorkItem, CriticalWorkQueue);
  KeLowerIrql(old);
  return irp;
}

// The device was added but never started, so the send has to end in the client's completion
// routine with a busy status and nothing may reach the bus.
TEST_F(ClientSupportTest, DeferredSendBeforeStartFailsThroughTheClientsRoutine) {
  DeferredOutcome outcome;
  PIRP irp = QueueDeferredRead(fdo_, &outcome, nullptr);
  scheduler().RunUntilIdle();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(irp->IoStatus.Information, 0u);
  EXPECT_TRUE(bus_->passed_down.empty());
  IoFreeIrp(irp);  // the routine kept it
}

TEST_F(ClientSupportTest, DeferredSendOfAStartedDeviceReachesTheLowerDeviceAtPassiveLevel) {
  ASSERT_EQ(Start(*bus_), STATUS_SUCCESS);
  DeferredOutcome outcome;
  OwnRecord own;
  PIRP irp = QueueDeferredRead(fdo_, &outcome, &own);
  scheduler().RunUntilIdle();
  EXPECT_EQ(own.outcome->released, 1);  // the client's release routine, not a pool free
  // An exact match works because the bus does not record the PnP start, and HookConfigure sends
  // nothing down.
  EXPECT_EQ(bus_->passed_down, std::vector<UCHAR>{IRP_MJ_READ});
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.status, STATUS_SUCCESS);
  IoFreeIrp(irp);
}

struct CancelSeen {
  int calls = 0;
  PDEVICE_OBJECT device = nullptr;
  KIRQL cancel_irql = 0;
};
// Global because a cancel routine receives no context pointer.
CancelSeen g_cancel;
VOID RecordCancel(PDEVICE_OBJECT device, PIRP irp) {
  g_cancel.calls++;
  g_cancel.device = device;
  g_cancel.cancel_irql = irp->CancelIrql;
  // A cancel routine is entered with the cancel spin lock held and has to release it to the level
  // saved in the IRP.
  IoReleaseCancelSpinLock(irp->CancelIrql);
}

TEST_F(ClientSupportTest, CancelIrpLockedRunsTheRoutineAndRetakesTheLock) {
  g_cancel = {};
  PIRP irp = IoAllocateIrp(fdo_->StackSize, FALSE);
  // A newly allocated IRP has no current stack location. One is needed here to hold the device
  // that the cancel routine is expected to receive.
  IoSetNextIrpStackLocation(irp);
  IoGetCurrentIrpStackLocation(irp)->DeviceObject = fdo_;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  EXPECT_FALSE(ZOLVUSB_CancelIrpLocked(irp, &irql));  // no routine: lock still held
  EXPECT_TRUE(irp->Cancel);
  (void)IoSetCancelRoutine(irp, RecordCancel);
  // Cancel is already TRUE from the call above, yet the routine must still run now that one is
  // set.
  EXPECT_TRUE(ZOLVUSB_CancelIrpLocked(irp, &irql));
  EXPECT_EQ(g_cancel.calls, 1);
  EXPECT_EQ(g_cancel.device, fdo_);
  // The lock was taken at PASSIVE_LEVEL, so that is the level the routine must be given to
  // restore.
  EXPECT_EQ(g_cancel.cancel_irql, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);  // held again
  IoReleaseCancelSpinLock(irql);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  irp->Cancel = FALSE;
  IoFreeIrp(irp);
}

int g_disconnects = 0;
VOID CountDisconnect(PZOLVUSB_DEVICE_EXTENSION) { g_disconnects++; }

// The bus reports a connected port at first, so the count stays 0. Losing the connected bit raises
// it to 1, and a later status of 0, which is still not connected, must not raise it again.
TEST_F(ClientSupportTest, PortCheckCallsTheDisconnectHookOnceWhenThePortEmpties) {
  g_disconnects = 0;
  PZOLVUSB_DEVICE_EXTENSION ext = Ext(*bus_);
  ext->DisconnectHook = CountDisconnect;
  ZOLVUSB_StartWorkTimer(&ext->PortCheckTimer, TRUE, 100);
  scheduler().Advance(sim::Milliseconds(350));
  EXPECT_EQ(g_disconnects, 0);
  // The enabled bit stays set, so the missing connected bit alone has to trigger the hook.
  bus_->port_status = USBD_PORT_ENABLED;  // no longer connected
  scheduler().Advance(sim::Milliseconds(350));
  EXPECT_EQ(g_disconnects, 1);
  bus_->port_status = 0;
  scheduler().Advance(sim::Milliseconds(350));
  EXPECT_EQ(g_disconnects, 1);
  ASSERT_EQ(Remove(*bus_), STATUS_SUCCESS);  // deletion stops the timer
  // Nothing is compared here: a timer still running would work on the extension of a deleted
  // device.
  scheduler().Advance(sim::Milliseconds(350));
}

TEST_F(ClientSupportTest, HistoryRingKeepsTheLast128EventsWithTheirCopies) {
  PZOLVUSB_DEVICE_EXTENSION ext = Ext(*bus_);
  PZOLVUSB_HISTORY history = &ext->History;
  // Adding the device may have logged events already, so slots are counted from here instead of
  // from zero.
  ULONG start = history->Index;
  PIRP irp = IoAllocateIrp(2, FALSE);
  IoSetNextIrpStackLocation(irp);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  sp->MajorFunction = IRP_MJ_POWER;
  sp->MinorFunction = IRP_MN_SET_POWER;
  sp->Parameters.Power.Type = DevicePowerState;
  sp->Parameters.Power.State.DeviceState = PowerDeviceD3;
  // Two more than the ring holds. If start is 5, event 0 goes to slot 5 and event 128 lands there
  // again; after 130 events Index is 7.
  for (ULONG i = 0; i < 130; ++i) {
    switch (i % 3) {
      case 0: ZOLVUSB_LogIrp(history, irp, i, i * 10, 1000 + i); break;
      // Odd values pass the IRP and even ones pass none: event 7 has an IRP, event 4 does not.
      case 1: ZOLVUSB_LogEvent(history, i, (i % 2) ? irp : nullptr, i, 1000 + i); break;
      default: ZOLVUSB_LogPowerRequest(history, fdo_, bus_->pdo, DevicePowerState, IRP_MN_SET_POWER, PowerDeviceD2, i, 1000 + i);
    }
  }
  EXPECT_EQ(history->Index, (start + 130) % 128);
  PZOLVUSB_HISTORY_RING ring = history->Ring;
  for (ULONG i = 2; i < 130; ++i) {  // the first two were overwritten
    ULONG slot = (start + i) % 128;
    const ZOLVUSB_HISTORY_RECORD& r = ring->Records[slot];
    EXPECT_EQ(r.Code, 1000 + i);
    if (i % 3 == 0) {
      EXPECT_EQ(r.Kind, (ULONG)ZOLVUSB_HISTORY_IRP);
      EXPECT_EQ(r.Irp.MinorFunction, IRP_MN_SET_POWER);
      // The second and third power parameters of the stack location are the state type and the
      // state, as set above.
      EXPECT_EQ(r.Irp.Parameter2, (ULONG)DevicePowerState);
      EXPECT_EQ(r.Irp.Parameter3, (ULONG)PowerDeviceD3);
      EXPECT_EQ(r.Irp.Irp, irp);
      EXPECT_EQ(ring->Stacks[slot].MajorFunction, IRP_MJ_POWER);
      EXPECT_EQ(ring->Irps[slot].StackCount, irp->StackCount);
    } else if (i % 3 == 1) {
      EXPECT_EQ(r.Kind, (ULONG)ZOLVUSB_HISTORY_EVENT);
      EXPECT_EQ(ring->Irps[slot].StackCount, (i % 2) ? irp->StackCount : 0);
      // An event copies the IRP at most, so the stack copy must be zero even when an IRP was
      // given.
      EXPECT_EQ(ring->Stacks[slot].MajorFunction, 0);
    } else {
      EXPECT_EQ(r.Kind, (ULONG)ZOLVUSB_HISTORY_POWER);
      EXPECT_EQ(r.Power.DeviceObject, fdo_);
      EXPECT_EQ(r.Power.PowerState, (ULONG)PowerDeviceD2);
      // Event 128 is a power request in the slot where event 0 had stored an IRP, so the old copy
      // has to be cleared.
      EXPECT_EQ(ring->Irps[slot].StackCount, 0);
    }
  }
  IoFreeIrp(irp);
}

TEST_F(ClientSupportTest, StreamObjectOfNoneOrAnotherDeviceIsRefused) {
  EXPECT_EQ(ZOLVUSB_DestroyStreamObject(fdo_, nullptr), STATUS_INVALID_PARAMETER);
  ZOLVUSB_STREAM_OBJECT foreign{};
  // Names the bus's PDO as owner instead of fdo_. The object is on the stack and has no IRP, so
  // the call must refuse it before trying to free anything.
  foreign.DeviceObject = bus_->pdo;
  EXPECT_EQ(ZOLVUSB_DestroyStreamObject(fdo_, &foreign), STATUS_INVALID_PARAMETER);
}

TEST_F(ClientSupportTest, StreamObjectAbortIsRetriedWhileTheLowerDeviceIsBusy) {
  ASSERT_EQ(Start(*bus_), STATUS_SUCCESS);
  int aborts = 0;
  bus_->behaviour.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(sp->Parameters.DeviceIoControl.IoControlCode, IOCTL_INTERNAL_USB_SUBMIT_URB);
    auto* urb = static_cast<struct _URB_PIPE_REQUEST*>(sp->Parameters.Others.Argument1);
    EXPECT_EQ(urb->Hdr.Function, URB_FUNCTION_ABORT_PIPE);
    // The first two aborts answer busy and the third succeeds, which gives three calls in all.
    return fwtest::Complete(irp, ++aborts < 3 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS);
  };
  // Allocated from pool because a successful destroy takes the object over; the test frees neither
  // it nor its IRP.
  auto* stream = static_cast<PZOLVUSB_STREAM_OBJECT>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(ZOLVUSB_STREAM_OBJECT), ZOLVUSB_POOL_TAG));
  RtlZeroMemory(stream, sizeof(*stream));
  stream->DeviceObject = fdo_;
  stream->Irp = IoAllocateIrp(fdo_->StackSize, FALSE);
  // Starts signaled, as no transfers are outstanding and a wait on it should end at once.
  KeInitializeEvent(&stream->TransfersDoneEvent, NotificationEvent, TRUE);
  LARGE_INTEGER before;
  KeQuerySystemTime(&before);
  EXPECT_EQ(ZOLVUSB_DestroyStreamObject(fdo_, stream), STATUS_SUCCESS);
  LARGE_INTEGER after;
  KeQuerySystemTime(&after);
  EXPECT_EQ(aborts, 3);
  // System time counts units of 100 ns, so 400 ms is 4,000,000 units.
  EXPECT_GE(after.QuadPart - before.QuadPart, 400LL * 10000);  // two 200 ms retries
}

TEST_F(ClientSupportTest, TimeOfDayIsMillisecondsSinceUtcMidnight) {
  ULONG ms = 0;
  ZOLVUSB_GetTimeOfDayMs(&ms);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  // Dividing by 10000 turns 100 ns units into milliseconds, and the remainder by the 86400000 in a
  // day is the time since midnight: 10:00 gives 36000000. The match is exact, so both clock reads
  // must fall in the same millisecond.
  EXPECT_EQ(ms, (ULONG)((now.QuadPart / 10000) % 86400000));
  EXPECT_LT(ms, 86400000u);
}

}  // namespace
