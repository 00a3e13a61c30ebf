// The composite bus driver as the system runs it: installed for the handset in the PnP
// manager's install table, the handset (or a variant) plugged into the simulated USB bus, the
// system values a real installation holds in the registry. The tests read the function list
// through the driver's own query routine, ZOLVCDCBUS_GetBusContext, and can put a function
// driver of the least kind on a child (the test driver: it passes every request to the child
// and goes with it) to send a child's requests as a function driver would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devices/handset/variants.h"
#include "platform/kernel/sim/exports.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/power.h"
#include "platform/kernel/sim/registry.h"
#include "platform/kernel/sim/system_values.h"
#include "platform/usb/bus.h"
#include "tests/support/sim_test.h"
#include "tools/ze88sim/driverset/install.h"
#include "ze88bus/ze88bus.h"

namespace bustest {

using sim::usb::DriverKeyValue;

// The test function driver for a child: the shared pass-through driver (it passes every request to
// the child and goes with it) that also behaves as the power policy owner of its child would: on
// the test's word it asks for idle (an idle
// notification whose callback powers the child down to D2, or refuses to), waits for wake, and
// asks for a device power state. When its idle request or its wait-wake ends while the child is
// in D2, it brings the child back to D0, as a function driver does.
struct TestFunction {
  PDEVICE_OBJECT lower = nullptr;  // the top of the child's stack below it (first: the shared
                                   // pass-through driver's routines find it there)
  PDEVICE_OBJECT self = nullptr;
  PDEVICE_OBJECT pdo = nullptr;    // the child
  // Idle.
  USB_IDLE_CALLBACK_INFO idle_info{};
  ULONG idle_input_length = sizeof(USB_IDLE_CALLBACK_INFO);
  bool refuse_idle = false;    // the callback leaves the child in D0
  int idle_callbacks = 0;
  bool idle_pending = false;
  NTSTATUS idle_status = STATUS_PENDING;  // of the last idle request, once it completed
  int idle_completions = 0;
  PIRP idle_irp = nullptr;  // while pending
  // Wait-wake.
  bool wake_pending = false;
  NTSTATUS wake_status = STATUS_PENDING;
  int wake_completions = 0;
  PIRP wake_irp = nullptr;  // while pending
  // Device power requests: the last one's result, and how many completed.
  NTSTATUS power_status = STATUS_PENDING;
  int power_completions = 0;
  DEVICE_POWER_STATE state = PowerDeviceD0;  // the child's state as the driver last set it
  bool auto_power_up = true;
  // Its next wait-wake is cancelled on its way down, before the child has it.
  bool cancel_wait_wake_on_the_way = false;
};

// Registers the test function driver and makes it the driver of the children with these device
// IDs (taking any other driver's entries for them out of the install table).
void InstallTestFunctionDriver(sim::PnpManager& pnp, const std::vector<std::u16string>& device_ids);
// The driver's record on a child, or null.
TestFunction* TestFunctionOf(sim::Devnode* child);
// Sends its idle notification to the child; returns what the child's dispatch returned.
NTSTATUS SubmitTestIdle(TestFunction* fn);
// Cancels its pending idle request or wait-wake.
void CancelTestIdle(TestFunction* fn);
void CancelTestWaitWake(TestFunction* fn);
// Asks the power manager for a wait-wake of the child (at `state`, default S3); returns what
// PoRequestPowerIrp returned.
NTSTATUS RequestTestWaitWake(TestFunction* fn, SYSTEM_POWER_STATE state = PowerSystemSleeping3);
// Asks for a device power state of the child; returns at once (the result arrives later).
NTSTATUS RequestTestPower(TestFunction* fn, DEVICE_POWER_STATE state);

// A URB in storage of its own: `room` bytes, zero-filled (an exact size lets the address checker
// catch a read beyond it), the header's Length and Function set.
class TestUrb {
 public:
  TestUrb(USHORT function, USHORT length, size_t room = 0);
  PURB get() { return reinterpret_cast<PURB>(bytes_.data()); }
  PURB operator->() { return get(); }
  size_t room() const { return bytes_.size(); }

 private:
  std::vector<UCHAR> bytes_;
};
// A vendor or class request of the standard 136 bytes, host to device, without data.
TestUrb ControlUrb(USHORT function, UCHAR request, USHORT value, USHORT index);

// One IOCTL_INTERNAL_USB_SUBMIT_URB as a function driver sends it: an IRP of its own whose
// completions are counted; the IRP is freed with the record once it has completed.
struct UrbSubmission {
  UrbSubmission() = default;
  UrbSubmission(const UrbSubmission&) = delete;
  UrbSubmission& operator=(const UrbSubmission&) = delete;
  ~UrbSubmission();
  // Sends Urb to Device; with `cancelled` the IRP is cancelled before it is sent.
  NTSTATUS Send(PDEVICE_OBJECT device, PURB urb, bool cancelled = false);
  // Builds the IRP and leaves it as Device's dispatch routine receives it, without sending it.
  PIRP Prepare(PDEVICE_OBJECT device, PURB urb);
  bool done() const { return completions > 0; }

  PIRP irp = nullptr;
  int completions = 0;
  NTSTATUS status = STATUS_PENDING;    // the IRP's status when it completed
  NTSTATUS returned = STATUS_PENDING;  // what IoCallDriver returned
};

class BusTest : public SimTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  sim::PnpManager& pnp() { return machine().Get<sim::PnpManager>(); }
  sim::Registry& reg() { return machine().Get<sim::Registry>(); }
  sim::usb::Bus& usb() { return machine().Get<sim::usb::Bus>(); }
  void SetVersion(int32_t code) { sim::EmulateSystemVersion(machine(), code); }

  // Values written into the next bus devices' driver keys when the PnP manager makes them.
  std::vector<DriverKeyValue> driver_values;
  // Called with each new bus devnode before AddDevice (when its driver key is made).
  std::function<void(sim::Devnode*)> on_driver_key;

  struct Plugged {
    std::shared_ptr<sim::usb::Handset> handset;
    sim::usb::Port* port = nullptr;
    sim::Devnode* devnode = nullptr;
  };
  // Plugs the variant in (its scenario and driver_values seeded); returns the index.
  Plugged& Plug(const std::string& variant = "handset", sim::usb::HandsetOptions options = {},
                const std::u16string& serial = u"");
  Plugged& Plug(std::shared_ptr<sim::usb::Handset> handset, const std::vector<DriverKeyValue>& scenario = {});
  void Unplug(Plugged& p);
  PDEVICE_OBJECT Fdo(const Plugged& p) const;
  PZOLVCDCBUS_BUS_CONTEXT Context(const Plugged& p) const { return ZOLVCDCBUS_GetBusContext(Fdo(p)); }
  bool Started(const Plugged& p) const { return p.devnode->state == sim::DevnodeState::kStarted; }
  std::u16string DriverKey(const Plugged& p) const { return p.devnode->DriverKeyPath(); }
  sim::PowerManager& power() { return machine().Get<sim::PowerManager>(); }
  // The test function driver on the children, in tree order.
  std::vector<TestFunction*> TestFunctions(const Plugged& p);

  // Takes the children's function drivers out of the install table.
  void RemoveChildDrivers();
  // One request sent down the child's stack from its top (its function driver), waited for;
  // returns the final status. SubmitUrb sends IOCTL_INTERNAL_USB_SUBMIT_URB with the URB.
  NTSTATUS SendInternal(sim::Devnode* child, ULONG code, PVOID argument1, ULONG_PTR* information = nullptr);
  // One internal request to a device object with its output buffer and Argument1, waited for.
  static NTSTATUS SendTo(PDEVICE_OBJECT target, ULONG code, PVOID argument1, PVOID out, ULONG out_length,
                         ULONG_PTR* information = nullptr);
  NTSTATUS SubmitUrb(sim::Devnode* child, PURB urb) {
    return SendInternal(child, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
  }

  // The top-level records, in list order.
  static std::vector<PZOLVCDCBUS_FUNCTION> TopLevel(PZOLVCDCBUS_BUS_CONTEXT context);
  // "00c[01]" style summary of every top-level record: interface number, kind (p plain, c
  // communications, a audio control), absorbed interfaces in brackets, "-" when disabled,
  // "/L.M" for a per-mode record's LINK and MODE.
  static std::string Summary(PZOLVCDCBUS_BUS_CONTEXT context);
  static std::string Text(const UNICODE_STRING& s);  // every character, NULs as '|'

  // The test driver ("ze88testfn", the pass-through driver) for the hardware ID, in place of any
  // other install entry.
  void InstallTestDriver(const std::u16string& id);
  // The test driver's device above a child (its requests go to the child), or nullptr.
  static PDEVICE_OBJECT TestFunctionDevice(const sim::Devnode* child);
  // The bus device's children still in the tree, and the one with a device ID.
  std::vector<sim::Devnode*> Children(const Plugged& p);
  sim::Devnode* ChildWithId(const Plugged& p, const std::u16string& device_id);
  // Nothing of the framework's or the bus's pool tags is left.
  void ExpectNothingLeft();

  std::vector<std::unique_ptr<Plugged>> plugged_;
  std::vector<DriverKeyValue> pending_scenario_;
};

}  // namespace bustest
