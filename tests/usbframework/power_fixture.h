// A started framework device whose bus device answers power the way a USB port does: it records
// each device set-power, can fail the next D0, keeps a WAIT_WAKE pending until the test signals a
// wake, and keeps an idle notification pending until the device is asked for D0 (or the test
// completes it). The client's power hooks record what the framework told them.
#pragma once

#include <vector>

#include "platform/kernel/sim/power.h"
#include "tests/usbframework/client_fixture.h"

namespace fwtest {

struct PowerRecord {
  std::vector<DEVICE_POWER_STATE> changed;       // DevicePowerChanged
  std::vector<DEVICE_POWER_STATE> chosen;        // PowerStateChosen
  std::vector<DEVICE_POWER_STATE> set_below;     // device SET_POWER states reaching the bus
  std::vector<SYSTEM_POWER_STATE> system_below;  // system SET_POWER states reaching the bus
  NTSTATUS decide = STATUS_SUCCESS;
  bool has_decide = false;
  NTSTATUS fail_d0 = STATUS_SUCCESS;  // the bus fails the next D0 with this
  bool hold_idle_on_d0 = false;       // the bus keeps the idle request across a D0
  int stop_calls_before_shutdown = -1;
  sim::WaitWakeSlot wake;
  bool wake_ignores_cancel = false;  // the bus keeps WAIT_WAKE without a cancel routine
  PIRP kept_wake = nullptr;
  int wake_arrivals = 0;  // WAIT_WAKE requests that reached the bus
  PIRP idle_irp = nullptr;
  PUSB_IDLE_CALLBACK_INFO idle_info = nullptr;
  int idle_submits = 0;
  // At each D0 reaching the bus: whether the last system request seen had completed all the way up.
  std::vector<bool> system_done_at_d0;
  PIRP system_irp = nullptr;
};

PowerRecord& power();

class PowerTest : public FrameworkTest {
 protected:
  void SetUp() override;
  // Adds and starts a device on a bus configured by `configure` (registry values, capabilities).
  void StartDevice(const std::function<void(Bus&)>& configure = {});

  std::unique_ptr<Sent> SystemPower(UCHAR minor, SYSTEM_POWER_STATE state);
  std::unique_ptr<Sent> DevicePower(UCHAR minor, DEVICE_POWER_STATE state);
  // Sends and runs until everything settles.
  std::unique_ptr<Sent> Settle(std::unique_ptr<Sent> sent) {
    scheduler().RunUntilIdle();
    return sent;
  }
  // An open that counts as a handle, as the serial drivers' create does.
  std::unique_ptr<Sent> Open() { return Send(fdo_, IRP_MJ_CREATE); }
  // The bus completes the pending idle request.
  bool CompleteIdle(NTSTATUS status);

  Bus* bus_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
  PZOLVUSB_DEVICE_EXTENSION ext_ = nullptr;
};

class SeededPowerTest : public PowerTest, public ::testing::WithParamInterface<int> {
 protected:
  sim::MachineOptions Options() override {
    sim::MachineOptions o;
    o.seed = static_cast<uint64_t>(GetParam());
    return o;
  }
};

}  // namespace fwtest
