// A driver built on the framework, for tests: its client descriptor's hooks record their calls,
// its handlers are callables a test may replace, and it loads through the I/O manager. Below each
// of its devices sits a bus device: a devnode of the root enumerator, installed (so it has a
// driver key) for a driver that is not present, whose PDO answers the requests the framework
// sends down and records the rest.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/sim_test.h"  // GoogleTest first: the I/O test driver uses it
#include "platform/kernel/io/sim_io.h"
#include "platform/kernel/sim/registry.h"
#include "platform/kernel/sim/exports.h"
#include "platform/kernel/sim/pnp.h"
#include "tests/io/test_driver.h"
#include "usbframework/zolvusb.h"

namespace fwtest {

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

struct Client {
  std::vector<std::string> calls;  // hook names in call order
  NTSTATUS driver_init = STATUS_SUCCESS;
  NTSTATUS context_created = STATUS_SUCCESS;
  NTSTATUS device_added = STATUS_SUCCESS;
  NTSTATUS start = STATUS_SUCCESS;
  Handler handler[IRP_MJ_MAXIMUM_FUNCTION + 1];  // replaces the default handler of a major
  std::vector<UCHAR> handled;                     // majors that reached a handler
};

Client& client();
ZOLVUSB_CLIENT_DESCRIPTOR& descriptor();  // mutable copy, reset for each test
void ResetClient();
// The client driver's DriverEntry (ZOLVUSB_DriverEntry with descriptor()), for loading it
// through the PnP manager.
NTSTATUS ClientDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

// One bus device (the physical device object of a framework device).
struct Bus {
  // A test's own answers by major (PnP excluded); a power answer replaces the PDO's own.
  iotest::DeviceBehaviour behaviour;
  sim::Devnode* devnode = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  std::u16string driver_key;
  DEVICE_POWER_STATE sleep_states[3] = {PowerDeviceD3, PowerDeviceD3, PowerDeviceD3};  // S1..S3
  SYSTEM_POWER_STATE system_wake = PowerSystemUnspecified;  // the deepest state it can wake
  NTSTATUS capabilities_status = STATUS_SUCCESS;
  BOOLEAN removable = FALSE;  // the capabilities answer says Removable
  ULONG port_status = USBD_PORT_CONNECTED | USBD_PORT_ENABLED;
  std::vector<UCHAR> passed_down;  // majors that arrived from above, PnP and power excluded
};

class FrameworkTest : public SimTest {
 public:
  // An IRP of `major` sent to a device without a file, its final status captured; the IRP is
  // freed once complete.
  // The IRP stays allocated (its completion routine keeps it) until the record goes.
  struct Sent {
    PIRP irp = nullptr;
    NTSTATUS returned = STATUS_SUCCESS;
    NTSTATUS final_status = STATUS_PENDING;
    int completions = 0;
    bool completed() const { return completions != 0; }
    ~Sent() {
      if (irp != nullptr) IoFreeIrp(irp);
    }
  };

 protected:
  void SetUp() override;
  void TearDown() override;

  sim::Registry& reg() { return machine().Get<sim::Registry>(); }
  sim::PnpManager& pnp() { return machine().Get<sim::PnpManager>(); }
  sim::Exports& exports() { return sim::Exports::Of(machine()); }
  // The system lacks PoStartNextPowerIrp, PoSetPowerState and PoRequestPowerIrp.
  void MakePowerRoutinesMissing();
  // Loads the client driver (its DriverEntry runs ZOLVUSB_DriverEntry).
  NTSTATUS LoadClient();
  // A new bus device (a devnode of the root enumerator) with a driver key of its own.
  Bus& NewBus();
  // AddDevice and the PnP requests below are still sent by hand: the tests look at a device
  // between AddDevice and START, which the PnP manager's operations (add and start in one)
  // do not stop at.
  NTSTATUS Add(Bus& bus);
  // The framework device above a bus device, or nullptr.
  PDEVICE_OBJECT Fdo(const Bus& bus) const { return bus.pdo->AttachedDevice; }
  PZOLVUSB_DEVICE_EXTENSION Ext(const Bus& bus) const { return ZOLVUSB_Extension(Fdo(bus)); }
  // Sends a PnP request to the top of the stack and waits for it.
  NTSTATUS Pnp(PDEVICE_OBJECT top, UCHAR minor);
  NTSTATUS Start(Bus& bus) { return Pnp(Fdo(bus), IRP_MN_START_DEVICE); }
  NTSTATUS Remove(Bus& bus) { return Pnp(Fdo(bus), IRP_MN_REMOVE_DEVICE); }

  std::unique_ptr<Sent> Send(PDEVICE_OBJECT device, UCHAR major, ULONG ioctl = 0,
                             const std::function<void(PIO_STACK_LOCATION)>& setup = {});

  std::vector<std::u16string> ClientDevices() const;  // names of the client's device objects
  std::vector<std::pair<std::u16string, std::u16string>> Links() const;  // DOS link -> target

  PDRIVER_OBJECT driver_ = nullptr;
  bool unplugging_ = false;  // the PnP manager itself removes the buses
  std::vector<std::unique_ptr<Bus>> buses_;
  std::vector<std::unique_ptr<Sent>> kept_;
};

// The same on a machine of each seed a parameterised test is instantiated with.
class SeededFrameworkTest : public FrameworkTest, public ::testing::WithParamInterface<int> {
 protected:
  sim::MachineOptions Options() override {
    sim::MachineOptions o;
    o.seed = static_cast<uint64_t>(GetParam());
    return o;
  }
};

}  // namespace fwtest
