// The test bus driver and the recording function driver (see test_drivers.h). Written as WDM
// drivers against <wdm.h> only; the log and the control record are the tests' window on them.
#include "tools/ze88sim/testdevices/test_drivers.h"

#include <cstdio>
#include <cstring>

namespace pnptest {

// Written by the entry points, AddDevice, unload, PnP and power handlers of both drivers. A
// handler appends its record before it decides on an answer, so a request that is failed on
// purpose still shows up here, in arrival order.
std::vector<Record> log;
Control control;
const GUID kTestInterface = {0x5A3C6E10, 0x1F2B, 0x4C3D, {0x9E, 0x8F, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};

// The characters are reversed because a little-endian machine stores the low byte first, so the
// tag reads "Test" in a pool dump.
static const ULONG kTag = 'tseT';

// Control also holds the parked power IRPs. Call ReleaseHeldPower first if some are held: this
// drops the list of them, and then nothing here can send them on.
void Reset() {
  log.clear();
  control = Control{};
}

// Filters on the event text, not on the device name. An empty list keeps every record, and a
// record that matches two prefixes comes out once. The prefix "QUERY_REMOVE" keeps {"pdo1",
// "QUERY_REMOVE"} and returns it as "pdo1 QUERY_REMOVE".
std::vector<std::string> Lines(const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const Record& r : log) {
    bool keep = prefixes.empty();
    for (const auto& p : prefixes) {
      if (r.what.compare(0, p.size(), p) == 0) keep = true;
    }
    if (keep) out.push_back(r.who + " " + r.what);
  }
  return out;
}

static const char* PnpName(UCHAR minor) {
  switch (minor) {
    case IRP_MN_START_DEVICE: return "START";
    case IRP_MN_QUERY_REMOVE_DEVICE: return "QUERY_REMOVE";
    case IRP_MN_REMOVE_DEVICE: return "REMOVE";
    case IRP_MN_CANCEL_REMOVE_DEVICE: return "CANCEL_REMOVE";
    case IRP_MN_STOP_DEVICE: return "STOP";
    case IRP_MN_QUERY_STOP_DEVICE: return "QUERY_STOP";
    case IRP_MN_CANCEL_STOP_DEVICE: return "CANCEL_STOP";
    case IRP_MN_QUERY_DEVICE_RELATIONS: return "QUERY_DEVICE_RELATIONS";
    case IRP_MN_QUERY_CAPABILITIES: return "QUERY_CAPABILITIES";
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS: return "QUERY_RESOURCE_REQUIREMENTS";
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS: return "FILTER_RESOURCE_REQUIREMENTS";
    case IRP_MN_QUERY_DEVICE_TEXT: return "QUERY_DEVICE_TEXT";
    case IRP_MN_QUERY_ID: return "QUERY_ID";
    case IRP_MN_QUERY_PNP_DEVICE_STATE: return "QUERY_PNP_DEVICE_STATE";
    case IRP_MN_SURPRISE_REMOVAL: return "SURPRISE_REMOVAL";
    case 0x18: return "PNP_0x18";
    default: return "PNP_OTHER";
  }
}

// Turns a stack location into the stable text that tests compare. It only reads the parameters,
// and it picks the union member by major and minor code, since the same words mean different
// things in different requests.
static std::string Describe(PIO_STACK_LOCATION sl) {
  char text[96];
  if (sl->MajorFunction == IRP_MJ_PNP) {
    std::string name = PnpName(sl->MinorFunction);
    switch (sl->MinorFunction) {
      case IRP_MN_QUERY_ID: {
        static const char* kinds[] = {"device", "hardware", "compatible", "instance", "serial", "container"};
        // The type comes from the caller, so it is checked against the six names before it is used
        // as an index.
        unsigned type = sl->Parameters.QueryId.IdType;
        return name + " " + (type < 6 ? kinds[type] : "?");
      }
      case IRP_MN_QUERY_DEVICE_RELATIONS:
        return name + (sl->Parameters.QueryDeviceRelations.Type == BusRelations ? " bus"
                       : sl->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation ? " target" : " other");
      case IRP_MN_QUERY_DEVICE_TEXT:
        return name + (sl->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription ? " description" : " location");
      case IRP_MN_SURPRISE_REMOVAL:
      case 0x18: {
        // On a code-1 machine these are the legacy power minors: type and state in words 0, 1.
        ULONG_PTR type = reinterpret_cast<ULONG_PTR>(sl->Parameters.Others.Argument1);
        ULONG_PTR state = reinterpret_cast<ULONG_PTR>(sl->Parameters.Others.Argument2);
        // Minor 0x17 is ambiguous: with both words zero it is logged as a surprise removal,
        // otherwise as a legacy set-power. Type 1 with state 4 gives "LEGACY_SET D3", and type 0
        // with state 4 gives "LEGACY_SET S3".
        if (sl->MinorFunction == 0x18 || type != 0 || state != 0) {
          std::snprintf(text, sizeof(text), "%s %c%u", sl->MinorFunction == 0x17 ? "LEGACY_SET" : "LEGACY_QUERY",
                        type == 1 ? 'D' : 'S', static_cast<unsigned>(type == 1 ? state - 1 : state - 1));
          return text;
        }
        return name;
      }
      default:
        return name;
    }
  }
  if (sl->MajorFunction == IRP_MJ_POWER) {
    const char* minor = sl->MinorFunction == IRP_MN_SET_POWER     ? "SET_POWER"
                        : sl->MinorFunction == IRP_MN_QUERY_POWER ? "QUERY_POWER"
                        : sl->MinorFunction == IRP_MN_WAIT_WAKE   ? "WAIT_WAKE"
                                                                   : "POWER_OTHER";
    // A wait/wake request keeps its data in another member of the parameter union, so the type and
    // state read below would be meaningless for it.
    if (sl->MinorFunction == IRP_MN_WAIT_WAKE) return minor;
    // Both state enumerations count from 1 for the working state, hence the minus one:
    // PowerSystemSleeping3 is 4 and prints as S3, PowerDeviceD0 is 1 and prints as D0.
    if (sl->Parameters.Power.Type == SystemPowerState) {
      std::snprintf(text, sizeof(text), "%s S%d", minor, static_cast<int>(sl->Parameters.Power.State.SystemState) - 1);
    } else {
      std::snprintf(text, sizeof(text), "%s D%d", minor, static_cast<int>(sl->Parameters.Power.State.DeviceState) - 1);
    }
    return text;
  }
  std::snprintf(text, sizeof(text), "MJ_%02x", sl->MajorFunction);
  return text;
}

// The status is returned from the parameter because the IRP may be gone once IoCompleteRequest has
// run. IoStatus.Information is left alone, so a handler that returns data must set it before
// calling this.
static NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Stops completion at this driver's stack location. The IRP then belongs to ForwardAndWait's
// caller again, which has to complete it a second time.
static NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP to the lower device and waits until it is back with this driver. PASSIVE_LEVEL.
static NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(lower, irp);
  // The wait is needed only if the lower driver went pending; otherwise SignalEvent has already
  // run. The event sits on this stack frame, and a KernelMode wait keeps that stack in memory
  // while the thread sleeps.
  if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
  // Taken from the IRP, since the value IoCallDriver returned may be just STATUS_PENDING.
  return irp->IoStatus.Status;
}

// Looks up a failure that a test has planned for this device name and PnP minor code. The status
// is written only on a hit, so ChildPnp can pass in the IRP's own status and find it unchanged
// after a miss. Callers complete the IRP at once on a hit, so drivers below do not see it.
static bool Failing(const std::string& who, UCHAR minor, NTSTATUS* status) {
  auto it = control.fail_pnp.find(who);
  if (it == control.fail_pnp.end()) return false;
  auto m = it->second.find(minor);
  if (m == it->second.end()) return false;
  *status = m->second;
  return true;
}

// ---- The bus driver -------------------------------------------------------------------------

enum DeviceKind { kBusFdo = 1, kChildPdo = 2, kFunctionFdo = 3 };

struct BusExtension;

struct ChildExtension {
  // Must stay the first member here and in BusExtension: the bus dispatch routines read the first
  // int of the extension to learn which of the two structures they have.
  int kind;
  int index;
  // Set to NULL when the bus is removed first. From then on the child's REMOVE must delete the PDO
  // without touching the bus.
  BusExtension* bus;
  bool missing;           // no longer reported: deleted at its next REMOVE
  bool surprise_removed;  // awaiting its REMOVE: kept past the bus's own removal (an orphan)
};

struct BusExtension {
  int kind;
  PDEVICE_OBJECT self;
  // The device that IoAttachDeviceToDeviceStack returned. Requests are forwarded to it, and
  // removal detaches from it.
  PDEVICE_OBJECT lower;
  // Kept because IoInvalidateDeviceRelations takes the physical device object, not the one this
  // driver created.
  PDEVICE_OBJECT pdo;
  // The slot number is the child's index and also indexes control.child_present. NULL means that
  // no PDO exists for the slot, and the next bus relations query creates one if the child is
  // present.
  PDEVICE_OBJECT children[4];
};

// Children are created on the bus's own driver object, so their IRPs arrive at the same dispatch
// routines as the bus's. NULL on failure leaves the slot empty, and a later relations query tries
// again.
static PDEVICE_OBJECT CreateChild(BusExtension* bus, int index) {
  PDEVICE_OBJECT child = NULL;
  NTSTATUS status = IoCreateDevice(bus->self->DriverObject, sizeof(ChildExtension), NULL, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &child);
  if (!NT_SUCCESS(status)) return NULL;
  auto* ext = static_cast<ChildExtension*>(child->DeviceExtension);
  ext->kind = kChildPdo;
  ext->index = index;
  ext->bus = bus;
  ext->missing = false;
  ext->surprise_removed = false;
  child->Flags |= DO_POWER_PAGABLE;
  // The I/O manager clears this flag only for devices made during DriverEntry. Left set, it would
  // keep other drivers from attaching to the child. It goes last, when the extension is filled in.
  child->Flags &= ~DO_DEVICE_INITIALIZING;
  return child;
}

// The count is in characters and must include the terminators, because nothing is added here. The
// copy passes to whoever receives the query result, who frees it. Returns NULL if the pool is
// exhausted.
static PWSTR PoolText(const char16_t* text, size_t chars) {
  auto* out = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kTag));
  if (out != NULL) std::memcpy(out, text, chars * sizeof(WCHAR));
  return out;
}

// The PDO is the bottom of its stack, so each path completes the IRP and none forwards it. The
// status starts as the one already in the IRP, which is how a request not handled here goes back
// unchanged.
static NTSTATUS ChildPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<ChildExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  std::string who = "pdo" + std::to_string(ext->index);
  log.push_back({who, Describe(sl)});
  NTSTATUS status = irp->IoStatus.Status;
  if (Failing(who, sl->MinorFunction, &status)) return Complete(irp, status);
  // With children_share_ids set, every child reports digit 0, so their device and instance IDs
  // collide. Otherwise index 2 gives TESTBUS\CHILD_02 with instance "2". The log name and the
  // reported address keep the real index either way.
  char16_t digit = static_cast<char16_t>(u'0' + (control.children_share_ids ? 0 : ext->index));
  switch (sl->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_SURPRISE_REMOVAL:
      // Tells a bus that is removed before this child to leave the PDO in place, since a REMOVE
      // for it is still to come.
      ext->surprise_removed = true;
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE:
      // The PDO is deleted only when the bus no longer reports it or is itself gone. The slot is
      // cleared first so that the bus does not keep a pointer to a deleted device, and a child
      // that comes back gets a new PDO. The extension dies with the device, so nothing may read it
      // after IoDeleteDevice.
      if (ext->missing || ext->bus == NULL) {
        if (ext->bus != NULL) ext->bus->children[ext->index] = NULL;
        Complete(irp, STATUS_SUCCESS);
        IoDeleteDevice(device);
        return STATUS_SUCCESS;
      }
      ext->surprise_removed = false;
      status = STATUS_SUCCESS;  // still on the bus: the PDO stays
      break;
    case IRP_MN_QUERY_ID: {
      PWSTR text = NULL;
      switch (sl->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: {
          char16_t id[] = u"TESTBUS\\CHILD_0?";
          // Position 15 is the question mark: eight characters of "TESTBUS\", then seven of
          // "CHILD_0". The same offset holds for the first hardware ID below.
          id[15] = digit;
          text = PoolText(id, sizeof(id) / 2);
          break;
        }
        case BusQueryHardwareIDs: {
          // A list of strings ends with an empty one. The written \0 ends the last ID and the
          // literal's own terminator ends the list, so the size comes to 17 + 13 + 2 = 32
          // characters. The compatible IDs are built the same way.
          char16_t ids[] = u"TESTBUS\\CHILD_0?\0TESTBUS\\CHILD\0";
          ids[15] = digit;
          text = PoolText(ids, sizeof(ids) / 2);
          break;
        }
        case BusQueryCompatibleIDs: {
          char16_t ids[] = u"TESTBUS\\CLASS\0";
          text = PoolText(ids, sizeof(ids) / 2);
          break;
        }
        case BusQueryInstanceID: {
          char16_t id[] = {digit, 0};
          text = PoolText(id, 2);
          break;
        }
        default:
          break;
      }
      // An ID type without text, or a failed allocation, leaves both the status and Information as
      // they came in.
      if (text != NULL) {
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(text);
        status = STATUS_SUCCESS;
      }
      break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = sl->Parameters.DeviceCapabilities.Capabilities;
      // Zero says that the instance ID is unique only under this bus, so the PnP manager combines
      // it with something of the parent's. The one-digit IDs above depend on that.
      caps->UniqueID = 0;
      caps->SurpriseRemovalOK = 1;
      caps->Removable = 1;
      caps->Address = static_cast<ULONG>(ext->index);
      caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      // Covers each system state from S1 through shutdown; the bound itself is not a state. It
      // agrees with SystemPowerDone, which asks for D3 whenever the system leaves S0.
      for (int s = PowerSystemSleeping1; s < POWER_SYSTEM_MAXIMUM; ++s) caps->DeviceState[s] = PowerDeviceD3;
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
      // Each type other than the description is answered with the location text.
      if (sl->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
        char16_t text[] = u"child?";
        text[5] = digit;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(PoolText(text, sizeof(text) / 2));
      } else {
        char16_t text[] = u"port ?";
        text[5] = digit;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(PoolText(text, sizeof(text) / 2));
      }
      status = irp->IoStatus.Information != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (sl->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
        auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTag));
        // DEVICE_RELATIONS already has room for one object, so this single entry needs no extra
        // space.
        relations->Count = 1;
        relations->Objects[0] = device;
        // The receiver of the list drops one reference per entry, so the driver must take one for
        // it.
        ObReferenceObject(device);
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        status = STATUS_SUCCESS;
      }
      break;
    default:
      break;
  }
  return Complete(irp, status);
}

// Completes each power IRP here, as the bottom of the stack. Set and query always succeed, and
// other minors, such as a wait/wake, go back at once with the status they arrived with.
static NTSTATUS ChildPower(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<ChildExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  log.push_back({"pdo" + std::to_string(ext->index), Describe(sl)});
  NTSTATUS status = irp->IoStatus.Status;
  if (sl->MinorFunction == IRP_MN_SET_POWER || sl->MinorFunction == IRP_MN_QUERY_POWER) status = STATUS_SUCCESS;
  if (sl->MinorFunction == IRP_MN_SET_POWER && sl->Parameters.Power.Type == DevicePowerState) {
    PoSetPowerState(device, DevicePowerState, sl->Parameters.Power.State);
  }
  // Must come before completion, while the IRP still belongs to this driver.
  PoStartNextPowerIrp(irp);
  return Complete(irp, status);
}

// Cases that break out of the switch pass the IRP down with the status set there. Cases that
// return have completed or forwarded it themselves, and must not reach the forwarding at the end.
static NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<BusExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  log.push_back({"bus", Describe(sl)});
  NTSTATUS status;
  if (Failing("bus", sl->MinorFunction, &status)) return Complete(irp, status);
  switch (sl->MinorFunction) {
    case IRP_MN_START_DEVICE:
      // A start runs from the bottom up, so the lower device has to be started before the bus
      // reports its own result.
      status = ForwardAndWait(ext->lower, irp);
      return Complete(irp, status);
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
      if (sl->Parameters.QueryDeviceRelations.Type != BusRelations) break;
      ULONG count = 0;
      bool created = false;
      // The first pass brings the slots in line with control.child_present and counts what to
      // report, so that the list can be sized before the second pass fills it.
      for (int i = 0; i < 4; ++i) {
        if (control.child_present[i] && ext->children[i] == NULL) {
          ext->children[i] = CreateChild(ext, i);
          created = created || ext->children[i] != NULL;
        }
        if (!control.child_present[i] && ext->children[i] != NULL) {
          // Only marked here, because the PnP manager still knows the device. Being left out of
          // the list leads it to remove the child, and ChildPnp deletes the PDO at that REMOVE.
          static_cast<ChildExtension*>(ext->children[i]->DeviceExtension)->missing = true;
        }
        if (control.child_present[i] && ext->children[i] != NULL) ++count;
      }
      // The structure already includes one entry. Three children need two extra pointers, and an
      // empty list must not subtract one from zero.
      SIZE_T size = sizeof(DEVICE_RELATIONS) + (count > 0 ? count - 1 : 0) * sizeof(PDEVICE_OBJECT);
      auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kTag));
      if (relations == NULL) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
      relations->Count = 0;
      for (int i = 0; i < 4; ++i) {
        if (control.child_present[i] && ext->children[i] != NULL) {
          ObReferenceObject(ext->children[i]);
          relations->Objects[relations->Count++] = ext->children[i];
        }
      }
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
      irp->IoStatus.Status = STATUS_SUCCESS;
      // Asks for another relations query from within this one. The repeat finds the slots already
      // filled, so created stays false and the requests do not go on forever.
      if (created && control.invalidate_from_relations) IoInvalidateDeviceRelations(ext->pdo, BusRelations);
      break;
    }
    case IRP_MN_REMOVE_DEVICE: {
      // Children still here go with their bus.
      for (int i = 0; i < 4; ++i) {
        if (ext->children[i] != NULL) {
          auto* child = static_cast<ChildExtension*>(ext->children[i]->DeviceExtension);
          // The bus extension is about to be deleted. An orphan that kept this pointer would
          // follow it into freed memory at its own REMOVE; with NULL it simply deletes itself.
          child->bus = NULL;
          if (!child->surprise_removed) IoDeleteDevice(ext->children[i]);
          ext->children[i] = NULL;
        }
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      // The order matters: the IRP goes down while the bus is still attached, then the device is
      // detached, then deleted. The IRP is not touched after IoCallDriver, so only its returned
      // status is used.
      IoSkipCurrentIrpStackLocation(irp);
      status = IoCallDriver(ext->lower, irp);
      IoDetachDevice(ext->lower);
      IoDeleteDevice(device);
      return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    default:
      break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

static NTSTATUS BusDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  int kind = *static_cast<int*>(device->DeviceExtension);
  return kind == kChildPdo ? ChildPnp(device, irp) : BusPnp(device, irp);
}

static NTSTATUS BusDispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  int kind = *static_cast<int*>(device->DeviceExtension);
  if (kind == kChildPdo) return ChildPower(device, irp);
  auto* ext = static_cast<BusExtension*>(device->DeviceExtension);
  log.push_back({"bus", Describe(IoGetCurrentIrpStackLocation(irp))});
  // Called while the bus still owns the current stack location, that is, before the skip and the
  // call down.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext->lower, irp);
}

// Also the end of the line for requests that the function driver passes down to a child, such as
// device control.
static NTSTATUS BusDispatchOther(PDEVICE_OBJECT device, PIRP irp) { return Complete(irp, STATUS_INVALID_DEVICE_REQUEST); }

static NTSTATUS BusAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  log.push_back({"bus", "AddDevice"});
  PDEVICE_OBJECT fdo = NULL;
  NTSTATUS status = IoCreateDevice(driver, sizeof(BusExtension), NULL, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  auto* ext = static_cast<BusExtension*>(fdo->DeviceExtension);
  // Empties the four child slots too; the first bus relations query relies on NULL there to create
  // the children.
  std::memset(ext, 0, sizeof(*ext));
  ext->kind = kBusFdo;
  ext->self = fdo;
  ext->pdo = pdo;
  ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags |= DO_POWER_PAGABLE;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

static VOID BusUnload(PDRIVER_OBJECT) { log.push_back({"bus", "DriverUnload"}); }

NTSTATUS BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  log.push_back({"bus", "DriverEntry"});
  // Fills the whole table first, so the PnP and power entries must be set after this loop.
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = BusDispatchOther;
  driver->MajorFunction[IRP_MJ_PNP] = BusDispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = BusDispatchPower;
  driver->DriverExtension->AddDevice = BusAddDevice;
  driver->DriverUnload = BusUnload;
  return STATUS_SUCCESS;
}

// ---- The recording function driver ----------------------------------------------------------

struct FunctionExtension {
  int kind;
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
  // The name under which this device logs and is looked up in the control maps. It holds at most
  // 15 characters and a terminator.
  char who[16];
  // Interface link from IoRegisterDeviceInterface. A NULL Buffer means there is none, and each use
  // checks for that.
  UNICODE_STRING link;
  DEVICE_POWER_STATE device_state;
};

static NTSTATUS FunctionDispatchOther(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<FunctionExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  if (sl->MajorFunction == IRP_MJ_CREATE || sl->MajorFunction == IRP_MJ_CLEANUP || sl->MajorFunction == IRP_MJ_CLOSE) {
    // CREATE is 0 and CLOSE is 2, so they index this table directly. CLEANUP has a code far beyond
    // its end and is picked out before the lookup.
    static const char* names[] = {"CREATE", "?", "CLOSE"};
    log.push_back({ext->who, sl->MajorFunction == IRP_MJ_CLEANUP ? "CLEANUP" : names[sl->MajorFunction]});
    return Complete(irp, STATUS_SUCCESS);
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

// Runs when the wait/wake IRP requested at START has finished. The stored pointer is cleared
// because the IRP must not be used, or cancelled, after this.
static VOID WaitWakeDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK status) {
  control.wait_wake_done = true;
  control.wait_wake_status = status->Status;
  control.wait_wake_irp = NULL;
}

static NTSTATUS FunctionPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<FunctionExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  std::string who = ext->who;
  log.push_back({who, Describe(sl)});
  NTSTATUS status;
  if (Failing(who, sl->MinorFunction, &status)) return Complete(irp, status);
  switch (sl->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The interface is enabled only after the stack below has started, since enabling it lets
      // clients open the device.
      status = ForwardAndWait(ext->lower, irp);
      if (NT_SUCCESS(status) && ext->link.Buffer != NULL) IoSetDeviceInterfaceState(&ext->link, TRUE);
      Complete(irp, status);
      if (NT_SUCCESS(status) && control.request_wait_wake[who]) {
        POWER_STATE wake;
        wake.SystemState = PowerSystemSleeping3;
        // The IRP pointer is stored in control, where a test can reach it, and where FunctionPower
        // checks that it was already set when the IRP arrived.
        PoRequestPowerIrp(ext->pdo, IRP_MN_WAIT_WAKE, wake, WaitWakeDone, ext, &control.wait_wake_irp);
      }
      return status;
    }
    case IRP_MN_SURPRISE_REMOVAL:
      if (ext->link.Buffer != NULL) IoSetDeviceInterfaceState(&ext->link, FALSE);
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE: {
      // The link is disabled before its string is freed, because the call needs the name.
      if (ext->link.Buffer != NULL) {
        IoSetDeviceInterfaceState(&ext->link, FALSE);
        RtlFreeUnicodeString(&ext->link);
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      status = IoCallDriver(ext->lower, irp);
      IoDetachDevice(ext->lower);
      IoDeleteDevice(device);
      return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_PNP_DEVICE_STATE: {
      auto bits = control.device_state_bits.find(who);
      if (bits != control.device_state_bits.end()) {
        // Adds bits with OR, because Information is a mask to which several drivers in the stack
        // can contribute. The request still goes down to the others.
        irp->IoStatus.Information |= bits->second;
        irp->IoStatus.Status = STATUS_SUCCESS;
      }
      break;
    }
    default:
      break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

// Second half of the system power sequence: the device IRP is done, so the system IRP that
// SystemPowerDone held back is completed with the device IRP's status.
static VOID DeviceIrpDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
  auto* system_irp = static_cast<PIRP>(context);
  PoStartNextPowerIrp(system_irp);
  system_irp->IoStatus.Status = status->Status;
  IoCompleteRequest(system_irp, IO_NO_INCREMENT);
}

// The lower stack finished a system SET_POWER: ask for the matching device state, and finish
// the system IRP when that is done.
static NTSTATUS SystemPowerDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* ext = static_cast<FunctionExtension*>(context);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  // The lower stack refused, so no device IRP is requested. STATUS_SUCCESS only lets completion go
  // on up; the failure stays in the IRP.
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;
  }
  POWER_STATE d;
  // S0 maps to D0 and any other state to D3, so S1 and S3 both give D3.
  d.DeviceState = sl->Parameters.Power.State.SystemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
  // The system IRP travels as the context, so that DeviceIrpDone can finish it. An accepted
  // request returns STATUS_PENDING, which counts as success in the check below.
  NTSTATUS status = PoRequestPowerIrp(ext->pdo, IRP_MN_SET_POWER, d, DeviceIrpDone, irp, NULL);
  // DeviceIrpDone will not run for a request that was refused, so the system IRP has to be let go
  // here with the error, which is also noted for the test.
  if (!NT_SUCCESS(status)) {
    control.d_irp_status[ext->who] = status;
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    return STATUS_SUCCESS;
  }
  // Keeps the system IRP from completing until DeviceIrpDone completes it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

static NTSTATUS FunctionPower(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<FunctionExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  std::string who = ext->who;
  // A pagable device's power requests are due at PASSIVE_LEVEL.
  log.push_back({who, Describe(sl) + (KeGetCurrentIrql() != PASSIVE_LEVEL ? " above passive" : "")});
  // A planned refusal ends the query here, without passing it to the lower drivers.
  if (sl->MinorFunction == IRP_MN_QUERY_POWER && sl->Parameters.Power.Type == SystemPowerState) {
    auto it = control.fail_query_power.find(who);
    if (it != control.fail_query_power.end()) {
      PoStartNextPowerIrp(irp);
      return Complete(irp, it->second);
    }
  }
  if (sl->MinorFunction == IRP_MN_SET_POWER && sl->Parameters.Power.Type == SystemPowerState && control.power_policy) {
    // Marked before the call down because this path always returns STATUS_PENDING.
    // PoStartNextPowerIrp is left to the completion side, as the system IRP is not finished until
    // the device IRP is.
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SystemPowerDone, ext, TRUE, TRUE, TRUE);
    PoCallDriver(ext->lower, irp);
    return STATUS_PENDING;
  }
  if (sl->MinorFunction == IRP_MN_SET_POWER && sl->Parameters.Power.Type == DevicePowerState) {
    // Parks the IRP until ReleaseHeldPower. If it came from SystemPowerDone, the system IRP waits
    // along with it.
    if (control.hold_device_power[who]) {
      IoMarkIrpPending(irp);
      control.held_power.push_back(irp);
      return STATUS_PENDING;
    }
    ext->device_state = sl->Parameters.Power.State.DeviceState;
    PoSetPowerState(device, DevicePowerState, sl->Parameters.Power.State);
  }
  if (sl->MinorFunction == IRP_MN_WAIT_WAKE && control.wait_wake_irp == irp) control.wait_wake_pointer_seen = true;
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext->lower, irp);
}

// Resumes the parked device SET_POWER requests by doing what FunctionPower skipped: report the
// state, allow the next power IRP, pass this one down.
void ReleaseHeldPower() {
  std::vector<PIRP> held;
  // The list is swapped out first because sending an IRP on can bring new ones in. Those are added
  // to control.held_power and not to the vector being walked, and they wait for another call.
  held.swap(control.held_power);
  for (PIRP irp : held) {
    // The current stack location is still the function driver's, so its DeviceObject leads to the
    // right extension. All of it is read before PoCallDriver gives the IRP away.
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    auto* ext = static_cast<FunctionExtension*>(sl->DeviceObject->DeviceExtension);
    PoSetPowerState(sl->DeviceObject, DevicePowerState, sl->Parameters.Power.State);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    PoCallDriver(ext->lower, irp);
  }
}

// The device's name is taken from its description property. If that can't be read, or doesn't fit
// in 16 wide characters with its terminator, the name stays "?", and devices named so share the
// same control entries.
static NTSTATUS FunctionAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  WCHAR description[16];
  ULONG length = 0;
  char who[16] = "?";
  if (NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyDeviceDescription, sizeof(description), description, &length))) {
    size_t i = 0;
    for (; i + 1 < sizeof(who) && description[i] != 0; ++i) who[i] = static_cast<char>(description[i]);
    who[i] = 0;
  }
  log.push_back({who, "AddDevice"});
  PDEVICE_OBJECT fdo = NULL;
  NTSTATUS status = IoCreateDevice(driver, sizeof(FunctionExtension), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  auto* ext = static_cast<FunctionExtension*>(fdo->DeviceExtension);
  std::memset(ext, 0, sizeof(*ext));
  ext->kind = kFunctionFdo;
  ext->self = fdo;
  ext->pdo = pdo;
  std::memcpy(ext->who, who, sizeof(who));
  ext->device_state = PowerDeviceD0;
  ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  // The hardware key is the place of per-device settings; record that this device was added.
  HANDLE key = NULL;
  // Failing to open the key does not fail the add; the device just goes without the "Added" value.
  if (NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key))) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"Added");
    ULONG one = 1;
    ZwSetValueKey(key, &name, 0, REG_DWORD, &one, sizeof(one));
    ZwClose(key);
  }
  // This only registers the interface. It is switched on at a successful START, so clients do not
  // find the device before it can answer.
  IoRegisterDeviceInterface(pdo, &kTestInterface, NULL, &ext->link);
  fdo->Flags |= DO_POWER_PAGABLE;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// Logged as "fn" because unloading concerns the driver as a whole and has no device name to use.
static VOID FunctionUnload(PDRIVER_OBJECT) { log.push_back({"fn", "DriverUnload"}); }

NTSTATUS FunctionDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  log.push_back({"fn", "DriverEntry"});
  // Unlike the bus, the default here forwards what it does not handle, as a function driver sits
  // above others in the stack.
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = FunctionDispatchOther;
  driver->MajorFunction[IRP_MJ_PNP] = FunctionPnp;
  driver->MajorFunction[IRP_MJ_POWER] = FunctionPower;
  driver->DriverExtension->AddDevice = FunctionAddDevice;
  driver->DriverUnload = FunctionUnload;
  return STATUS_SUCCESS;
}

}  // namespace pnptest
