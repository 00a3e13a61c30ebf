/*
 * Plugs simulated handsets into a simulated USB bus, lets the PnP manager build the driver stacks,
 * and gives tests the means to send requests into them and read the results. SetUp installs the
 * driver set, Plug waits for enumeration to settle, and the children can then carry a small test
 * function driver wrapped around the shared pass-through driver. Completion routines record their
 * outcome in the UrbSubmission or in the TestFunction kept in the device extension, and tests read
 * it there. Because a request can complete inside the call that sends it, state is set before
 * sending.
 */
#include "tests/ze88bus/bus_fixture.h"

#include <cstdio>

#include "tests/support/pass_through_driver.h"

namespace bustest {

// Children enumerated after this find no install under these ids unless a test adds one, for
// example with InstallTestDriver.
void BusTest::RemoveChildDrivers() {
  for (const char16_t* id : driverset::kModemHardwareIds) pnp().RemoveInstall(id);
  for (const char16_t* id : driverset::kDiagHardwareIds) pnp().RemoveInstall(id);
  for (const char16_t* id : driverset::kHspHardwareIds) pnp().RemoveInstall(id);
}

namespace {

constexpr const char16_t* kTestDriverService = u"ze88testfn";

// STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from going on with the IRP, which
// therefore stays valid until the UrbSubmission's destructor frees it.
NTSTATUS CountCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* s = static_cast<UrbSubmission*>(context);
  s->completions++;
  s->status = irp->IoStatus.Status;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// A room of 0 gives 256 zeroed bytes. The length goes into the header alone and does not size the
// buffer, so a test can declare a length that differs from the memory behind it.
TestUrb::TestUrb(USHORT function, USHORT length, size_t room) : bytes_(room != 0 ? room : 256, 0) {
  get()->UrbHeader.Length = length;
  get()->UrbHeader.Function = function;
}

// Fields not set here stay zero from the constructor, so the request has no transfer buffer and a
// transfer length of 0.
TestUrb ControlUrb(USHORT function, UCHAR request, USHORT value, USHORT index) {
  TestUrb urb(function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
  urb->UrbControlVendorClassRequest.Request = request;
  urb->UrbControlVendorClassRequest.Value = value;
  urb->UrbControlVendorClassRequest.Index = index;
  return urb;
}

// An IRP that has not completed still belongs to the driver holding it, so it is freed only after
// CountCompletion has run.
UrbSubmission::~UrbSubmission() {
  if (irp != nullptr && completions > 0) IoFreeIrp(irp);
}

// The request is written to the next stack location because IoCallDriver moves down to it. The
// completion routine is set for success, error and cancel alike, so every outcome is counted.
static PIRP BuildUrbIrp(PDEVICE_OBJECT device, PURB urb, UrbSubmission* s) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (irp == nullptr) return nullptr;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, CountCompletion, s, TRUE, TRUE, TRUE);
  return irp;
}

// With cancelled set, the IRP is cancelled before any driver has it, so it arrives with its cancel
// flag already on. The dispatch result goes into returned, apart from the completion status in
// status.
NTSTATUS UrbSubmission::Send(PDEVICE_OBJECT device, PURB urb, bool cancelled) {
  irp = BuildUrbIrp(device, urb, this);
  if (irp == nullptr) return returned = STATUS_INSUFFICIENT_RESOURCES;
  if (cancelled) IoCancelIrp(irp);
  return returned = IoCallDriver(device, irp);
}

// Does by hand what IoCallDriver does before it dispatches: moves to the next stack location and
// names the device. A test can then pass the IRP straight to a driver routine.
PIRP UrbSubmission::Prepare(PDEVICE_OBJECT device, PURB urb) {
  irp = BuildUrbIrp(device, urb, this);
  if (irp == nullptr) return nullptr;
  IoSetNextIrpStackLocation(irp);
  IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
  return irp;
}

void BusTest::InstallTestDriver(const std::u16string& id) { InstallTestFunctionDriver(pnp(), {id}); }

PDEVICE_OBJECT BusTest::TestFunctionDevice(const sim::Devnode* child) {
  if (child == nullptr || child->pdo == nullptr || child->service != kTestDriverService) return nullptr;
  return child->pdo->AttachedDevice;
}

std::vector<sim::Devnode*> BusTest::Children(const Plugged& p) {
  std::vector<sim::Devnode*> out;
  // Deleted devnodes can still be in the parent's list, so they are filtered out here.
  for (sim::Devnode* c : p.devnode->children)
    if (c->state != sim::DevnodeState::kDeleted) out.push_back(c);
  return out;
}

sim::Devnode* BusTest::ChildWithId(const Plugged& p, const std::u16string& device_id) {
  for (sim::Devnode* c : Children(p))
    if (c->device_id == device_id) return c;
  return nullptr;
}

// Climbs to the top of the child's stack so that the request passes through the attached drivers;
// SendTo enters at exactly the device it is given.
NTSTATUS BusTest::SendInternal(sim::Devnode* child, ULONG code, PVOID argument1, ULONG_PTR* information) {
  PDEVICE_OBJECT top = child->pdo;
  while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
  return SendTo(top, code, argument1, nullptr, 0, information);
}

NTSTATUS BusTest::SendTo(PDEVICE_OBJECT target, ULONG code, PVOID argument1, PVOID out, ULONG out_length,
                         ULONG_PTR* information) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // TRUE makes this an internal device control request, the kind drivers send each other.
  PIRP irp = IoBuildDeviceIoControlRequest(code, target, nullptr, 0, out, out_length, TRUE, &event, &iosb);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Argument1 shares its storage with the output buffer length in the stack location, so setting
  // it replaces out_length. A null argument leaves the length in place.
  if (argument1 != nullptr) IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
  NTSTATUS status = IoCallDriver(target, irp);
  // For a pending request the returned value is not the result; the event is signalled on
  // completion and the final status is in iosb.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  if (information != nullptr) *information = iosb.Information;
  return status;
}

namespace {

TestFunction* Fn(PDEVICE_OBJECT device) { return static_cast<TestFunction*>(device->DeviceExtension); }

// The shared pass-through driver's routines, which these wrap.
PDRIVER_DISPATCH pass_pnp = nullptr;
PDRIVER_DISPATCH pass_power = nullptr;

NTSTATUS TestFnPower(PDEVICE_OBJECT device, PIRP irp) {
  // The flag works once: it is cleared first, and the lower driver then receives a wait-wake that
  // is already cancelled. Later ones pass normally.
  if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_WAIT_WAKE && Fn(device)->cancel_wait_wake_on_the_way) {
    Fn(device)->cancel_wait_wake_on_the_way = false;
    IoCancelIrp(irp);
  }
  return pass_power(device, irp);
}

// Its own requests end before the device goes.
NTSTATUS TestFnPnp(PDEVICE_OBJECT device, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    // The completion routines of both requests write into the device extension, which goes away
    // with the device.
    CancelTestIdle(Fn(device));
    CancelTestWaitWake(Fn(device));
  }
  return pass_pnp(device, irp);
}

NTSTATUS TestFnAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(TestFunction), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  // The extension is raw memory, so the object is constructed in place to get its member defaults.
  TestFunction* fn = new (fdo->DeviceExtension) TestFunction();
  fn->self = fdo;
  fn->pdo = pdo;
  fn->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags |= DO_POWER_PAGABLE;
  // Cleared only once the device is attached and its extension filled in, since from here on it
  // can receive requests.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  sim::test::PassThroughWatched().top = fdo;
  return STATUS_SUCCESS;
}

NTSTATUS TestFnEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  // The pass-through entry has to fill the table first, and its routines must be saved before they
  // are replaced. Saved afterwards, pass_pnp would point to TestFnPnp, which would call itself
  // without end.
  NTSTATUS status = sim::test::PassThroughDriverEntry(driver, path);
  pass_pnp = driver->MajorFunction[IRP_MJ_PNP];
  pass_power = driver->MajorFunction[IRP_MJ_POWER];
  driver->MajorFunction[IRP_MJ_PNP] = TestFnPnp;
  driver->MajorFunction[IRP_MJ_POWER] = TestFnPower;
  driver->DriverExtension->AddDevice = TestFnAddDevice;
  return status;
}

VOID TestPowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK iosb) {
  auto* fn = static_cast<TestFunction*>(context);
  fn->power_status = iosb->Status;
  fn->power_completions++;
  // A failed request leaves the last known state in place.
  if (NT_SUCCESS(iosb->Status)) fn->state = state.DeviceState;
}

// What a function driver does when its idle request or wait-wake ends: a child in D2 comes back.
void PowerUpAfterIdle(TestFunction* fn) {
  if (fn->auto_power_up && fn->state != PowerDeviceD0) RequestTestPower(fn, PowerDeviceD0);
}

// Lives on the idle callback's stack, so the callback may not return while the power request is
// outstanding.
struct DownWait {
  KEVENT done;
  NTSTATUS status;
};

VOID TestPowerDownDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
  auto* wait = static_cast<DownWait*>(context);
  // The status is stored before the event is set, because the waiting callback can return and take
  // this structure with it.
  wait->status = iosb->Status;
  KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
}

// The child's idle callback: the child goes to D2 (and the callback waits for it), or stays.
VOID TestIdleCallback(PVOID context) {
  auto* fn = static_cast<TestFunction*>(context);
  fn->idle_callbacks++;
  // Refusing is simply returning with the child still in its present power state.
  if (fn->refuse_idle) return;
  DownWait wait;
  KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
  POWER_STATE d2;
  d2.DeviceState = PowerDeviceD2;
  // The wait is entered only when the request was accepted; otherwise TestPowerDownDone never runs
  // and nothing would set the event.
  if (NT_SUCCESS(PoRequestPowerIrp(fn->pdo, IRP_MN_SET_POWER, d2, TestPowerDownDone, &wait, nullptr))) {
    KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
    if (NT_SUCCESS(wait.status)) fn->state = PowerDeviceD2;
  }
}

// The record is cleared before the IRP is freed, so CancelTestIdle cannot reach a freed one. The
// power-up follows whatever the status was, unlike after a wait-wake.
NTSTATUS TestIdleDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* fn = static_cast<TestFunction*>(context);
  fn->idle_status = irp->IoStatus.Status;
  fn->idle_completions++;
  fn->idle_pending = false;
  fn->idle_irp = nullptr;
  IoFreeIrp(irp);
  PowerUpAfterIdle(fn);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A wait-wake that failed or was cancelled does not power the child up. The IRP came from
// PoRequestPowerIrp and is not freed here.
VOID TestWakeDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
  auto* fn = static_cast<TestFunction*>(context);
  fn->wake_status = iosb->Status;
  fn->wake_completions++;
  fn->wake_pending = false;
  fn->wake_irp = nullptr;
  if (NT_SUCCESS(iosb->Status)) PowerUpAfterIdle(fn);
}

}  // namespace

// Can be called repeatedly: the driver is registered once, and an id's earlier install is removed
// so that the test driver takes its place.
void InstallTestFunctionDriver(sim::PnpManager& pnp, const std::vector<std::u16string>& device_ids) {
  if (pnp.FindDriver(kTestDriverService) == nullptr) pnp.RegisterDriver(kTestDriverService, TestFnEntry);
  for (const auto& id : device_ids) {
    pnp.RemoveInstall(id);
    pnp.Install({id, kTestDriverService, sim::kClassGuidUsb, u"USB", {}});
  }
}

TestFunction* TestFunctionOf(sim::Devnode* child) {
  if (child == nullptr || child->pdo == nullptr) return nullptr;
  PDEVICE_OBJECT top = child->pdo->AttachedDevice;
  // The PnP routine identifies the driver. Another driver's extension is not a TestFunction and
  // must not be cast to one.
  if (top == nullptr || top->DriverObject->MajorFunction[IRP_MJ_PNP] != TestFnPnp) return nullptr;
  return Fn(top);
}

NTSTATUS SubmitTestIdle(TestFunction* fn) {
  PIRP irp = IoAllocateIrp(fn->lower->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  fn->idle_info.IdleCallback = TestIdleCallback;
  fn->idle_info.IdleContext = fn;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
  next->Parameters.DeviceIoControl.Type3InputBuffer = &fn->idle_info;
  next->Parameters.DeviceIoControl.InputBufferLength = fn->idle_input_length;
  IoSetCompletionRoutine(irp, TestIdleDone, fn, TRUE, TRUE, TRUE);
  // Set before the call, since TestIdleDone may run inside IoCallDriver. Set afterwards, these
  // would mark a finished request as pending and keep a pointer to a freed IRP.
  fn->idle_pending = true;
  fn->idle_status = STATUS_PENDING;
  fn->idle_irp = irp;
  return IoCallDriver(fn->lower, irp);
}

void CancelTestIdle(TestFunction* fn) {
  if (fn->idle_irp != nullptr) IoCancelIrp(fn->idle_irp);
}

void CancelTestWaitWake(TestFunction* fn) {
  if (fn->wake_irp != nullptr) IoCancelIrp(fn->wake_irp);
}

NTSTATUS RequestTestWaitWake(TestFunction* fn, SYSTEM_POWER_STATE state) {
  POWER_STATE s;
  s.SystemState = state;
  fn->wake_pending = true;
  fn->wake_status = STATUS_PENDING;
  PIRP irp = nullptr;
  NTSTATUS status = PoRequestPowerIrp(fn->pdo, IRP_MN_WAIT_WAKE, s, TestWakeDone, fn, &irp);
  if (!NT_SUCCESS(status)) {
    fn->wake_pending = false;
  } else if (fn->wake_pending) {
    // The IRP is kept only while still pending. If TestFnPower cancels it on the way down,
    // TestWakeDone may already have cleared wake_pending, and the returned pointer would refer to
    // a finished IRP.
    fn->wake_irp = irp;
  }
  return status;
}

NTSTATUS RequestTestPower(TestFunction* fn, DEVICE_POWER_STATE state) {
  POWER_STATE s;
  s.DeviceState = state;
  // Set first because TestPowerDone may overwrite it before PoRequestPowerIrp returns.
  fn->power_status = STATUS_PENDING;
  return PoRequestPowerIrp(fn->pdo, IRP_MN_SET_POWER, s, TestPowerDone, fn, nullptr);
}

void BusTest::ExpectNothingLeft() {
  EXPECT_EQ(pool().Stats(ZOLVUSB_POOL_TAG).outstanding, 0u);
  EXPECT_EQ(pool().Stats(ZOLVUSB_STRING_TAG).outstanding, 0u);
}

void BusTest::SetUp() {
  SimTest::SetUp();
  usb();  // every component the PnP manager's shutdown reaches exists from the start
  sim::SeedSystemValues(reg());
  driverset::InstallDriverSet(pnp(), [this](const std::u16string& driver_key, const std::u16string&) {
    // The handset's scenario is seeded first and the test's own driver_values after it. An empty
    // key means the driver key itself; a key "A" means the subkey driver_key\A.
    for (const auto* list : {&pending_scenario_, &driver_values}) {
      for (const auto& v : *list) reg().Seed(v.key.empty() ? driver_key : driver_key + u"\\" + v.key, v.name, v.type, v.data);
    }
    if (on_driver_key) {
      for (sim::Devnode* node : pnp().Devnodes())
        if (node->DriverKeyPath() == driver_key) on_driver_key(node);
    }
  });
}

void BusTest::TearDown() {
  // Ports already given up by Unplug are null and are skipped; the rest are unplugged while the
  // simulation is still up.
  for (auto& p : plugged_)
    if (p->port != nullptr && p->port->connected()) usb().Unplug(*p->port);
  SimTest::TearDown();
}

BusTest::Plugged& BusTest::Plug(const std::string& variant, sim::usb::HandsetOptions options,
                                const std::u16string& serial) {
  const sim::usb::HandsetVariant* v = sim::usb::FindHandsetVariant(variant);
  EXPECT_NE(v, nullptr) << variant;
  auto handset = sim::usb::MakeHandset(*v, options);
  if (!serial.empty()) handset->SetString(3, serial);
  return Plug(handset, v->scenario);
}

BusTest::Plugged& BusTest::Plug(std::shared_ptr<sim::usb::Handset> handset, const std::vector<DriverKeyValue>& scenario) {
  // Enumeration runs the driver key callback from SetUp, which reads this list, so it is set
  // before the plug and cleared only once PnP is idle. A later plug then does not inherit it.
  pending_scenario_ = scenario;
  auto p = std::make_unique<Plugged>();
  p->handset = handset;
  p->port = &usb().Plug(handset);
  pnp().WaitIdle();
  p->devnode = usb().DevnodeOf(*p->port);
  pending_scenario_.clear();
  // Each entry is held by its own pointer, so the returned reference stays valid as the list
  // grows.
  plugged_.push_back(std::move(p));
  return *plugged_.back();
}

void BusTest::Unplug(Plugged& p) {
  usb().Unplug(*p.port);
  pnp().WaitIdle();
  // The bus frees a gone port (and the PnP manager its devnode) once another device is plugged.
  p.port = nullptr;
  p.devnode = nullptr;
}

// Gives the device directly above the port's PDO, or null after an unplug.
PDEVICE_OBJECT BusTest::Fdo(const Plugged& p) const {
  return p.port != nullptr && p.port->pdo() != nullptr ? p.port->pdo()->AttachedDevice : nullptr;
}

std::vector<TestFunction*> BusTest::TestFunctions(const Plugged& p) {
  std::vector<TestFunction*> out;
  for (sim::Devnode* c : Children(p))
    if (TestFunction* fn = TestFunctionOf(c)) out.push_back(fn);
  return out;
}

// The functions form a ring that starts at the root's Absorbed. The test comes after the step
// because start and end are the same element; a ring of one gives one entry.
std::vector<PZOLVCDCBUS_FUNCTION> BusTest::TopLevel(PZOLVCDCBUS_BUS_CONTEXT context) {
  std::vector<PZOLVCDCBUS_FUNCTION> out;
  if (context == nullptr || context->Functions == nullptr || context->Functions->Absorbed == nullptr) return out;
  PZOLVCDCBUS_FUNCTION f = context->Functions->Absorbed;
  do {
    out.push_back(f);
    f = f->Next;
  } while (f != context->Functions->Absorbed);
  return out;
}

// Writes the hex interface number, a kind letter, link and mode if recorded, absorbed functions in
// brackets, and a dash if disabled. Interface 2 of kind 1 with link 1 and mode 3, disabled and
// having absorbed interface 3 of kind 2, gives 02c/1.3[03a]-. A kind of 3 or more prints as p,
// like 0.
static void Describe(PZOLVCDCBUS_FUNCTION f, std::string& out) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02x%c", static_cast<unsigned>(ZOLVCDCBUS_InterfaceNumberOf(f)),
                "pca"[f->Kind < 3 ? f->Kind : 0]);
  out += buffer;
  if (f->PerModeRecord) {
    std::snprintf(buffer, sizeof buffer, "/%u.%u", static_cast<unsigned>(f->Link), static_cast<unsigned>(f->Mode));
    out += buffer;
  }
  if (f->Absorbed != nullptr) {
    out += "[";
    PZOLVCDCBUS_FUNCTION g = f->Absorbed;
    bool first = true;
    do {
      if (!first) out += " ";
      first = false;
      Describe(g, out);
      g = g->Next;
    } while (g != f->Absorbed);
    out += "]";
  }
  if (f->Disabled) out += "-";
}

std::string BusTest::Summary(PZOLVCDCBUS_BUS_CONTEXT context) {
  std::string out;
  for (PZOLVCDCBUS_FUNCTION f : TopLevel(context)) {
    if (!out.empty()) out += " ";
    Describe(f, out);
  }
  return out;
}

// Length is in bytes and embedded zeros count, so each is shown as a bar: a list of A and B, each
// ended by a zero, reads A|B|.
std::string BusTest::Text(const UNICODE_STRING& s) {
  std::string out;
  for (size_t i = 0; i < s.Length / sizeof(WCHAR); ++i) out.push_back(s.Buffer[i] == 0 ? '|' : static_cast<char>(s.Buffer[i]));
  return out;
}

}  // namespace bustest
