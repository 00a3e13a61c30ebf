/*
 * Plays a client driver on top of the framework and the bus devices under it. ResetClient fills
 * the global client record and descriptor before a test loads the driver. NewBus then plugs a
 * device whose lambdas answer from that bus's settings, and Add attaches the client above it.
 * Requests sent with Pnp or Send enter at the framework device. They end in Handle, in the
 * framework's defaults or, when passed down, in the bus lambdas. TearDown unloads the driver
 * before it unplugs the buses.
 */
#include "tests/usbframework/client_fixture.h"

namespace fwtest {

namespace {

Client g_client;
// Handed by address to both ZOLVUSB_DriverEntry and ZOLVUSB_AddDevice. A test alters it through
// descriptor() after SetUp and before it loads the driver.
ZOLVUSB_CLIENT_DESCRIPTOR g_descriptor;

void Note(const char* hook) { g_client.calls.push_back(hook); }

// The call is noted before the configured status is returned, so a hook told to fail still appears
// in calls.
NTSTATUS HookDriverInit(PDRIVER_OBJECT, PUNICODE_STRING) {
  Note("DriverInit");
  return g_client.driver_init;
}
// The AddDevice signature has no room for a descriptor, so this wrapper supplies the global one.
// It leaves no entry in calls.
NTSTATUS HookAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) { return ZOLVUSB_AddDevice(&g_descriptor, driver, pdo); }
NTSTATUS HookContextCreated(PZOLVUSB_DRIVER_CONTEXT) {
  Note("DriverContextCreated");
  return g_client.context_created;
}
VOID HookContextDeleting(PZOLVUSB_DRIVER_CONTEXT) { Note("DriverContextDeleting"); }
NTSTATUS HookDeviceAdded(PDEVICE_OBJECT) {
  Note("DeviceAdded");
  return g_client.device_added;
}
VOID HookDeviceDeleted(PDEVICE_OBJECT) { Note("DeviceDeleted"); }
VOID HookDeviceRemoving(PDEVICE_OBJECT) { Note("DeviceRemoving"); }
NTSTATUS HookStart(PDEVICE_OBJECT) {
  Note("StartDevice");
  return g_client.start;
}
// The test bus device answers no USB requests: by default the client configures nothing itself.
NTSTATUS HookConfigure(PDEVICE_OBJECT) { return STATUS_SUCCESS; }
NTSTATUS HookStop(PDEVICE_OBJECT) {
  Note("StopDevice");
  return STATUS_SUCCESS;
}

NTSTATUS Handle(PDEVICE_OBJECT device, PIRP irp) {
  // Read before any completion, because the IRP may be freed once it completes.
  UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  g_client.handled.push_back(major);
  // A replacement takes over the whole request: it must complete the IRP, and for create and close
  // also keep OpenHandleCount right if the test depends on it.
  if (g_client.handler[major]) return g_client.handler[major](device, irp);
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(device);
  switch (major) {
    case IRP_MJ_CREATE:
      InterlockedIncrement(&ext->OpenHandleCount);
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE: {
      LONG left = InterlockedDecrement(&ext->OpenHandleCount);
      NTSTATUS status = Complete(irp, STATUS_SUCCESS);
      // The last close carries out a deletion that was put off while handles were open. With two
      // handles open the first close leaves 1 and the device stays; the second leaves 0 and
      // deletes it. This comes last because the extension goes with the device.
      if (left == 0 && ext->DeleteDeferred) ZOLVUSB_DeleteDevice(device);
      return status;
    }
    default:
      return Complete(irp, STATUS_SUCCESS);
  }
}

NTSTATUS ClientEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  return ZOLVUSB_DriverEntry(&g_descriptor, driver, path);
}

}  // namespace

NTSTATUS ClientDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) { return ClientEntry(driver, path); }

Client& client() { return g_client; }
ZOLVUSB_CLIENT_DESCRIPTOR& descriptor() { return g_descriptor; }

void ResetClient() {
  // Assigning a fresh record also drops the handlers a test replaced and sets the configured
  // statuses back to success.
  g_client = Client{};
  ZOLVUSB_CLIENT_DESCRIPTOR d{};
  d.Magic = ZOLVUSB_DESCRIPTOR_MAGIC;
  d.EndMagic = ZOLVUSB_DESCRIPTOR_END_MAGIC;
  d.DriverInit = HookDriverInit;
  d.AddDevice = HookAddDevice;
  d.DriverContextCreated = HookContextCreated;
  d.DriverContextDeleting = HookContextDeleting;
  d.DeviceAdded = HookDeviceAdded;
  d.DeviceDeleted = HookDeviceDeleted;
  d.DeviceRemoving = HookDeviceRemoving;
  d.StartDevice = HookStart;
  d.StopDevice = HookStop;
  d.ConfigureDevice = HookConfigure;
  d.DosNameTemplate = L"\\DosDevices\\ze88mdm###";
  d.DeviceNameTemplate = L"\\Device\\ze88mdm###";
  d.DeviceType = FILE_DEVICE_SERIAL_PORT;
  // One function serves these eight entries and tells them apart by the major in the stack
  // location. PnP, power and system control go to the framework's own defaults instead.
  d.Create = Handle;
  d.Close = Handle;
  d.Cleanup = Handle;
  d.DeviceControl = Handle;
  d.InternalDeviceControl = Handle;
  d.Read = Handle;
  d.Write = Handle;
  d.FlushBuffers = Handle;
  d.Pnp = ZOLVUSB_DefaultPnpHandler;
  d.PnpLegacy = ZOLVUSB_DefaultPnpHandlerLegacy;
  d.Power = ZOLVUSB_DefaultPowerHandler;
  d.PowerLegacy = ZOLVUSB_DefaultPowerHandlerLegacy;
  d.SystemControl = ZOLVUSB_DefaultSystemControlHandler;
  d.One = 1;
  g_descriptor = d;
}

// The status must be in the IRP before IoCompleteRequest, since completion routines read it there.
// The return value comes from the parameter because the IRP may be gone by then.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void FrameworkTest::SetUp() {
  SimTest::SetUp();
  // Overwrites both globals, so a test has to make its changes to client() or descriptor() after
  // this point.
  ResetClient();
  // The buses install for a driver that is not present: the devnodes get their driver keys
  // and stay without a function driver until a test adds the client's device.
  pnp().Install({u"ROOT\\ZE88FWBUS", u"ze88fwbus", sim::kClassGuidModem, u"Modem", {}});
}

void FrameworkTest::MakePowerRoutinesMissing() {
  for (auto routine : {sim::ExportRoutine::kPoStartNextPowerIrp, sim::ExportRoutine::kPoSetPowerState,
                       sim::ExportRoutine::kPoRequestPowerIrp}) {
    exports().MakeMissing(routine);
  }
}

void FrameworkTest::TearDown() {
  // Whatever a test left: its framework devices go with the driver, then the bus devices.
  if (driver_ != nullptr) sim::io::UnloadDriver(driver_);
  // Set before the first Unplug. Otherwise the PnP filter would answer the removal with plain
  // success and the PDO's own removal code would not run.
  unplugging_ = true;
  for (auto& bus : buses_) pnp().Unplug(bus->devnode);
  // Dropping the kept records frees their IRPs while the simulated system is still up.
  kept_.clear();
  SimTest::TearDown();
}

NTSTATUS FrameworkTest::LoadClient() {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // If the loader stores no status, the caller sees the failure set above.
  driver_ = sim::io::LoadDriver(u"ze88test", ClientEntry, &status);
  return status;
}

Bus& FrameworkTest::NewBus() {
  auto bus = std::make_unique<Bus>();
  // The lambdas hold this raw pointer. The bus lives on the heap, so its address stays the same
  // when buses_ grows.
  Bus* b = bus.get();
  sim::RootDevice device;
  device.device_id = u"ROOT\\ZE88FWBUS";
  // The PnP requests the framework passes down, answered as the bus's settings say; the PnP
  // manager's own requests (IDs, the removal at the end) reach the PDO's own answers.
  device.pnp_filter = [this, b](PDEVICE_OBJECT, PIRP irp) -> std::optional<NTSTATUS> {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->MinorFunction == IRP_MN_QUERY_CAPABILITIES) {
      PDEVICE_CAPABILITIES caps = sp->Parameters.DeviceCapabilities.Capabilities;
      // A caller with a shorter structure gets the status alone, as writing the fields could run
      // past its buffer.
      if (caps->Size < sizeof(DEVICE_CAPABILITIES)) return b->capabilities_status;  // legacy record
      caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      // The index s = 0 fills the entry for PowerSystemSleeping1 and s = 2 the one for
      // PowerSystemSleeping3.
      for (int s = 0; s < 3; ++s) caps->DeviceState[PowerSystemSleeping1 + s] = b->sleep_states[s];
      caps->DeviceWake = PowerDeviceD2;
      caps->SystemWake = b->system_wake;
      if (b->removable) caps->Removable = TRUE;
      // The fields above are filled even when the configured status is a failure.
      return b->capabilities_status;
    }
    if (unplugging_) return std::nullopt;
    switch (sp->MinorFunction) {
      case IRP_MN_QUERY_ID:
      case IRP_MN_QUERY_DEVICE_TEXT:
      case IRP_MN_QUERY_DEVICE_RELATIONS:
      case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
      case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
        return std::nullopt;
      default:
        // Start, stop and removal sent down the client's stack: the devnode itself stays.
        return STATUS_SUCCESS;
    }
  };
  device.power_filter = [b](PDEVICE_OBJECT pdo, PIRP irp) -> std::optional<NTSTATUS> {
    // Looked up at each request, so a test can install its power answer after the bus has been
    // plugged.
    if (!b->behaviour.dispatch[IRP_MJ_POWER]) return std::nullopt;
    PoStartNextPowerIrp(irp);  // as a PDO does, before its answer
    return b->behaviour.dispatch[IRP_MJ_POWER](pdo, irp);
  };
  device.dispatch = [b](PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (b->behaviour.dispatch[sp->MajorFunction]) return b->behaviour.dispatch[sp->MajorFunction](pdo, irp);
    // Answered without an entry in passed_down, so port checks do not disturb tests that compare
    // that list.
    if (sp->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
        sp->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
      *static_cast<PULONG>(sp->Parameters.Others.Argument1) = b->port_status;
      return Complete(irp, STATUS_SUCCESS);
    }
    b->passed_down.push_back(sp->MajorFunction);
    return Complete(irp, STATUS_SUCCESS);
  };
  b->devnode = pnp().Plug(std::move(device));
  b->pdo = b->devnode->pdo;
  b->driver_key = b->devnode->DriverKeyPath();
  buses_.push_back(std::move(bus));
  return *b;
}

// Calls the driver's AddDevice directly, so LoadClient must have succeeded first.
NTSTATUS FrameworkTest::Add(Bus& bus) { return driver_->DriverExtension->AddDevice(driver_, bus.pdo); }

namespace {
struct Waited {
  KEVENT done;
};
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(&static_cast<Waited*>(context)->done, IO_NO_INCREMENT, FALSE);
  // Stops the completion here, which leaves the IRP to Pnp to read and free.
  return STATUS_MORE_PROCESSING_REQUIRED;
}
NTSTATUS CaptureSent(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* sent = static_cast<FrameworkTest::Sent*>(context);
  sent->final_status = irp->IoStatus.Status;
  // Counted rather than flagged, so a test can notice an IRP completed twice.
  sent->completions++;
  return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

NTSTATUS FrameworkTest::Pnp(PDEVICE_OBJECT top, UCHAR minor) {
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  // The required starting status for a PnP IRP: a driver that does not know the minor leaves it
  // unchanged.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = minor;
  Waited w;
  KeInitializeEvent(&w.done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalDone, &w, TRUE, TRUE, TRUE);
  // The event lives on this stack frame, so a pending request has to be waited for. Otherwise the
  // routine has already run and the IRP holds its final status.
  if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

std::unique_ptr<FrameworkTest::Sent> FrameworkTest::Send(PDEVICE_OBJECT device, UCHAR major, ULONG ioctl,
                                                         const std::function<void(PIO_STACK_LOCATION)>& setup) {
  // The completion routine keeps a pointer to this record. It must outlive the request, though the
  // unique_ptr itself may be moved, for instance into kept_.
  auto sent = std::make_unique<Sent>();
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  sent->irp = irp;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  if (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
    next->Parameters.DeviceIoControl.IoControlCode = ioctl;
  }
  // Runs after the major and control code are set, so a test can override them as well as add
  // parameters.
  if (setup) setup(next);
  IoSetCompletionRoutine(irp, CaptureSent, sent.get(), TRUE, TRUE, TRUE);
  // Does not wait: for a pending request final_status is filled in later, while for a synchronous
  // one it is set before returned.
  sent->returned = IoCallDriver(device, irp);
  return sent;
}

std::vector<std::u16string> FrameworkTest::ClientDevices() const {
  std::vector<std::u16string> names;
  for (const auto& d : sim::io::Devices()) {
    // A device already marked for deletion can still be listed, so it is left out.
    if (d.driver == u"\\Driver\\ze88test" && !d.delete_pending) names.push_back(d.name);
  }
  return names;
}

std::vector<std::pair<std::u16string, std::u16string>> FrameworkTest::Links() const {
  std::vector<std::pair<std::u16string, std::u16string>> links;
  for (const auto& l : sim::io::Links()) links.emplace_back(l.link, l.target);
  return links;
}

}  // namespace fwtest
