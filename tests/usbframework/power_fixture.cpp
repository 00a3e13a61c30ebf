/*
 * Runs a client device over a scripted bus, with one shared PowerRecord as the meeting point: the
 * client's hooks and the bus handlers log into it, and the test sets switches in it that they
 * read. SetUp renews the record, so switches belong after it. StartDevice installs the bus
 * handlers, then adds and starts the device. SystemPower and DevicePower need that step first,
 * since they send to the fdo_ it fills in.
 */
#include "tests/usbframework/power_fixture.h"

namespace fwtest {
namespace {

PowerRecord g_power;

void HookChanged(PDEVICE_OBJECT, DEVICE_POWER_STATE state) { g_power.changed.push_back(state); }
void HookChosen(PDEVICE_OBJECT, DEVICE_POWER_STATE state) { g_power.chosen.push_back(state); }
NTSTATUS HookDecide(PDEVICE_OBJECT, SYSTEM_POWER_STATE, DEVICE_POWER_STATE) { return g_power.decide; }

}  // namespace

PowerRecord& power() { return g_power; }

void PowerTest::SetUp() {
  FrameworkTest::SetUp();
  // Rebuilding in place returns each field to its default but keeps the address, so the reference
  // power() hands out stays the same.
  g_power.~PowerRecord();
  new (&g_power) PowerRecord();
  descriptor().DevicePowerChanged = HookChanged;
  descriptor().PowerStateChosen = HookChosen;
  ASSERT_EQ(LoadClient(), STATUS_SUCCESS);
}

void PowerTest::StartDevice(const std::function<void(Bus&)>& configure) {
  // Read only here, so has_decide must be set before StartDevice; the decide value is read at each
  // call and can change later.
  if (power().has_decide) descriptor().DecidePowerState = HookDecide;
  Bus& bus = NewBus();
  bus_ = &bus;
  bus.behaviour.dispatch[IRP_MJ_POWER] = [this](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    PowerRecord& p = power();
    if (sp->MinorFunction == IRP_MN_WAIT_WAKE) {
      p.wake_arrivals++;
      if (!p.wake_ignores_cancel) return p.wake.Hold(irp);
      // With no cancel routine set, a cancel only marks the request, which stays pending until
      // someone completes kept_wake.
      p.kept_wake = irp;
      IoMarkIrpPending(irp);
      return STATUS_PENDING;
    }
    if (sp->MinorFunction == IRP_MN_SET_POWER && sp->Parameters.Power.Type == SystemPowerState) {
      p.system_below.push_back(sp->Parameters.Power.State.SystemState);
      p.system_irp = irp;
      if (sp->Parameters.Power.State.SystemState == PowerSystemShutdown) {
        p.stop_calls_before_shutdown =
            static_cast<int>(std::count(client().calls.begin(), client().calls.end(), "StopDevice"));
      }
    }
    if (sp->MinorFunction == IRP_MN_SET_POWER && sp->Parameters.Power.Type == DevicePowerState) {
      DEVICE_POWER_STATE d = sp->Parameters.Power.State.DeviceState;
      p.set_below.push_back(d);
      if (d == PowerDeviceD0) {
        if (p.system_irp != nullptr) {
          // With three stack locations, a request still held by a driver has CurrentLocation 1 to
          // 3; above 3, completion has passed the top one.
          p.system_done_at_d0.push_back(p.system_irp->CurrentLocation > p.system_irp->StackCount);
          p.system_irp = nullptr;
        }
        if (p.fail_d0 != STATUS_SUCCESS) {
          NTSTATUS failure = p.fail_d0;
          // Cleared before completing, so a further D0 succeeds. This path returns early and
          // leaves a pending idle request alone.
          p.fail_d0 = STATUS_SUCCESS;
          return Complete(irp, failure);
        }
        // A USB port ends a pending idle notification when its device is asked for D0.
        if (!p.hold_idle_on_d0) CompleteIdle(STATUS_SUCCESS);
      }
    }
    return Complete(irp, STATUS_SUCCESS);
  };
  bus.behaviour.dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [&bus](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
      *static_cast<PULONG>(sp->Parameters.Others.Argument1) = bus.port_status;
      return Complete(irp, STATUS_SUCCESS);
    }
    if (code == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION) {
      PowerRecord& p = power();
      p.idle_submits++;
      EXPECT_EQ(sp->Parameters.DeviceIoControl.InputBufferLength, 16u);
      p.idle_info = static_cast<PUSB_IDLE_CALLBACK_INFO>(sp->Parameters.DeviceIoControl.Type3InputBuffer);
      p.idle_irp = irp;
      IoMarkIrpPending(irp);
      IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) {
        // A cancel routine is entered holding the cancel spin lock, which must be released before
        // the request is completed.
        IoReleaseCancelSpinLock(cancelled->CancelIrql);
        if (power().idle_irp == cancelled) power().idle_irp = nullptr;
        Complete(cancelled, STATUS_CANCELLED);
      });
      return STATUS_PENDING;
    }
    return Complete(irp, STATUS_SUCCESS);
  };
  // Runs after the default handlers are set, so it can replace them, and before Add, so its
  // settings are there from AddDevice on.
  if (configure) configure(bus);
  ASSERT_EQ(Add(bus), STATUS_SUCCESS);
  fdo_ = Fdo(bus);
  ext_ = Ext(bus);
  ASSERT_EQ(Start(bus), STATUS_SUCCESS);
}

bool PowerTest::CompleteIdle(NTSTATUS status) {
  PIRP irp = power().idle_irp;
  // Taking the cancel routine back decides who completes the request: null means a cancel has
  // already claimed it.
  if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) return false;
  // Cleared first, because completion may submit a new idle request whose pointer must survive.
  power().idle_irp = nullptr;
  Complete(irp, status);
  return true;
}

std::unique_ptr<FrameworkTest::Sent> PowerTest::SystemPower(UCHAR minor, SYSTEM_POWER_STATE state) {
  return Send(fdo_, IRP_MJ_POWER, 0, [=](PIO_STACK_LOCATION sp) {
    sp->MinorFunction = minor;
    sp->Parameters.Power.Type = SystemPowerState;
    sp->Parameters.Power.State.SystemState = state;
  });
}

std::unique_ptr<FrameworkTest::Sent> PowerTest::DevicePower(UCHAR minor, DEVICE_POWER_STATE state) {
  return Send(fdo_, IRP_MJ_POWER, 0, [=](PIO_STACK_LOCATION sp) {
    sp->MinorFunction = minor;
    sp->Parameters.Power.Type = DevicePowerState;
    sp->Parameters.Power.State.DeviceState = state;
  });
}

}  // namespace fwtest
