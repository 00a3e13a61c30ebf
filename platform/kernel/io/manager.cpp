// The I/O manager's per-machine state: object headers, the object namespace, the IRP records.
#include "platform/kernel/io/io_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/kernel/io/sim_io.h"
#include "platform/kernel/sim/scheduler.h"
#include "platform/kernel/sim/registry.h"
#include "platform/kernel/sim/verifier.h"

namespace sim::io {

// Upcases code unit by code unit, so the key has exactly the length of the name. Resolve depends
// on this when it cuts the original path at an offset found in the key.
std::u16string NameKey(const std::u16string& name) {
  std::u16string key = name;
  for (auto& c : key) c = RegUpcase(c);
  return key;
}

// Length counts bytes, not characters, so a Length of 8 yields 4 characters and no terminator is
// needed. A null string or null Buffer becomes an empty string.
std::u16string ToU16(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(s->Buffer), s->Length / sizeof(WCHAR));
}

// Copies no characters: us points into the storage of s, so s must outlive us and stay unmodified
// while us is in use. MaximumLength leaves no slack for appending or for a terminator.
void SetUnicode(UNICODE_STRING* us, const std::u16string& s) {
  us->Length = USHORT(s.size() * sizeof(WCHAR));
  us->MaximumLength = us->Length;
  us->Buffer = s.empty() ? nullptr : reinterpret_cast<PWSTR>(const_cast<char16_t*>(s.data()));
}

// Meant for readable output, not for round trips: each code unit from 0x80 up becomes one '?', so
// a surrogate pair prints as two.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? char(c) : '?');
  return out;
}

// Returns 0 when no simulated thread is current.
uint64_t CurrentThreadId() {
  Thread* t = Scheduler::Current();
  return t != nullptr ? t->id() : 0;
}

void CheckIrql(const char* routine, KIRQL highest) {
  KIRQL irql = KeGetCurrentIrql();
  // The limit itself is allowed: with highest 1, IRQL 1 passes and IRQL 2 is reported.
  if (irql > highest) {
    ReportViolation(rule::kIrqlMismatch, std::string(routine) + " called at IRQL " +
                                             std::to_string(irql) + " (at most " +
                                             std::to_string(highest) + ")");
  }
}

IoManager::IoManager(Machine& m) : machine(m) {}

IoManager::~IoManager() {
  // Every simulated thread has stopped: release what is still in memory without callbacks.
  for (PIRP irp : quarantine) std::free(irp);
  quarantine.clear();
  for (auto& [irp, rec] : irps) {
    // Only managed IRPs that have not finished are freed here; for the others just the record goes
    // away with the map. ReleaseIrpMemory needs the IRP intact, so it runs before the free.
    if (rec.kind == IrpKind::kManaged && rec.state != IrpState::kFinished) {
      PIRP p = const_cast<PIRP>(irp);
      ReleaseIrpMemory(p);
      std::free(p);
    }
  }
  irps.clear();
  for (auto& [body, header] : objects) {
    if (header->kind == ObjectKind::kDevice) {
      std::free(static_cast<DeviceRecord*>(header)->device);
    } else if (header->kind == ObjectKind::kDriver) {
      auto* d = static_cast<DriverRecord*>(header);
      // The extension list lives in the driver record, so its blocks must be freed before the
      // header is deleted below.
      for (auto& ext : d->client_extensions) std::free(ext.memory);
      delete d->driver;
    }
    delete header;
  }
  objects.clear();
}

IoManager& IoManager::Get() { return Machine::Require().Get<IoManager>(); }

// Looks the address up without dereferencing it, so it can be asked about a pointer that may not
// be an object at all. Device, Driver and File build on it and check the kind before the downcast,
// giving null for an object of another kind.
ObjectHeader* IoManager::FindObject(const void* body) {
  auto it = objects.find(body);
  return it == objects.end() ? nullptr : it->second;
}

DeviceRecord* IoManager::Device(const DEVICE_OBJECT* device) {
  ObjectHeader* h = FindObject(device);
  return h && h->kind == ObjectKind::kDevice ? static_cast<DeviceRecord*>(h) : nullptr;
}

DriverRecord* IoManager::Driver(const DRIVER_OBJECT* driver) {
  ObjectHeader* h = FindObject(driver);
  return h && h->kind == ObjectKind::kDriver ? static_cast<DriverRecord*>(h) : nullptr;
}

FileRecord* IoManager::File(const FILE_OBJECT* file) {
  ObjectHeader* h = FindObject(file);
  return h && h->kind == ObjectKind::kFile ? static_cast<FileRecord*>(h) : nullptr;
}

// The manager takes over the header, which its destructor deletes, so it must come from new. The
// body pointer has to be set beforehand because it is the map key.
void IoManager::Register(ObjectHeader* header) { objects[header->body] = header; }

// --- Namespace ---------------------------------------------------------------------------------

std::u16string IoManager::CanonicalLinkName(const std::u16string& name) {
  static const std::u16string kPrefixes[] = {u"\\DosDevices\\", u"\\??\\", u"\\GLOBAL??\\"};
  std::u16string key = NameKey(name);
  for (const auto& p : kPrefixes) {
    std::u16string pk = NameKey(p);
    if (key.compare(0, pk.size(), pk) == 0) return u"\\GLOBAL??\\" + name.substr(p.size());
  }
  if (key == u"\\DOSDEVICES" || key == u"\\??" || key == u"\\GLOBAL??") return u"\\GLOBAL??";
  return name;
}

NTSTATUS IoManager::InsertName(const std::u16string& name, DeviceRecord* device) {
  std::u16string key = NameKey(name);
  if (names.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  // Devices and links share this one map, so either kind collides with the other. A non-null
  // device pointer is what marks an entry as a device rather than a link.
  names[key] = NameEntry{name, device, {}};
  return STATUS_SUCCESS;
}

void IoManager::RemoveName(const std::u16string& name) { names.erase(NameKey(name)); }

NTSTATUS IoManager::InsertLink(const std::u16string& link, const std::u16string& target) {
  std::u16string canonical = CanonicalLinkName(link);
  if (canonical.empty() || canonical[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
  std::u16string key = NameKey(canonical);
  if (names.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  // The target is not looked up, so a link may be created before the device it names. Storing it
  // in canonical form lets Resolve append the remainder and search again directly.
  names[key] = NameEntry{canonical, nullptr, CanonicalLinkName(target)};
  return STATUS_SUCCESS;
}

NTSTATUS IoManager::RemoveLink(const std::u16string& link) {
  auto it = names.find(NameKey(CanonicalLinkName(link)));
  // A device's name is reported as not found, so this call cannot remove it.
  if (it == names.end() || it->second.device) return STATUS_OBJECT_NAME_NOT_FOUND;
  names.erase(it);
  return STATUS_SUCCESS;
}

NTSTATUS IoManager::Resolve(const std::u16string& path_in, PDEVICE_OBJECT* device,
                            std::u16string* rest) {
  std::u16string path = CanonicalLinkName(path_in);
  for (int depth = 0; depth < 32; ++depth) {
    // The longest prefix, ending at a component boundary, that names an object.
    std::u16string key = NameKey(path);
    size_t end = key.size();
    const NameEntry* found = nullptr;
    while (end > 1) {
      auto it = names.find(key.substr(0, end));
      if (it != names.end()) {
        found = &it->second;
        break;
      }
      // Searching from end - 1 skips the separator at end, so the prefix shrinks on every turn. A
      // slash at 0 ends the search, since only the root would remain.
      size_t slash = key.rfind(u'\\', end - 1);
      if (slash == std::u16string::npos || slash == 0) break;
      end = slash;
    }
    if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::u16string remainder = path.substr(end);
    if (found->device) {
      *device = found->device->device;
      *rest = remainder;
      return STATUS_SUCCESS;
    }
    path = found->target + remainder;
  }
  // Each pass follows one link, so a chain of 31 links ending at a device still resolves, while 32
  // links end here even without a cycle.
  return STATUS_OBJECT_NAME_INVALID;  // a loop of links
}

// --- The simulation's queries ------------------------------------------------------------------

std::vector<DriverInfo> Drivers() {
  IoManager& io = IoManager::Get();
  std::vector<DriverInfo> out;
  for (DriverRecord* d : io.drivers) {
    DriverInfo info{d->name, d->driver, {}};
    // Walks the driver's own NextDevice chain, so the devices come in list order, unlike Devices,
    // which goes through the object table.
    for (PDEVICE_OBJECT dev = d->driver->DeviceObject; dev; dev = dev->NextDevice) {
      info.devices.push_back(dev);
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<DeviceInfo> Devices() {
  IoManager& io = IoManager::Get();
  std::vector<DeviceRecord*> records;
  for (auto& [body, h] : io.objects) {
    if (h->kind == ObjectKind::kDevice) records.push_back(static_cast<DeviceRecord*>(h));
  }
  // The object table is keyed by address, which says nothing about age, so sorting by creation
  // order gives a meaningful listing.
  std::sort(records.begin(), records.end(),
            [](DeviceRecord* a, DeviceRecord* b) { return a->created_order < b->created_order; });
  std::vector<DeviceInfo> out;
  for (DeviceRecord* r : records) {
    // The driver lookup can fail, in which case the device is still listed, with an empty driver
    // name.
    DriverRecord* drv = io.Driver(r->device->DriverObject);
    out.push_back(DeviceInfo{r->name, r->device, drv ? drv->name : u"", r->attached_to,
                             r->pointer_count, r->delete_pending});
  }
  return out;
}

std::vector<LinkInfo> Links() {
  IoManager& io = IoManager::Get();
  std::vector<LinkInfo> out;
  for (auto& [key, entry] : io.names) {
    if (!entry.device) out.push_back(LinkInfo{entry.name, entry.target});
  }
  return out;
}

std::string Describe() {
  std::string out = "drivers:\n";
  for (const DriverInfo& d : Drivers()) {
    out += "  " + Narrow(d.name) + " (" + std::to_string(d.devices.size()) + " device(s))\n";
  }
  out += "devices:\n";
  for (const DeviceInfo& d : Devices()) {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(d.device));
    // Unnamed devices are shown by address so that several of them can be told apart.
    out += "  " + (d.name.empty() ? std::string("(unnamed ") + address + ")" : Narrow(d.name)) +
           "  driver " + Narrow(d.driver) + ", stack " + std::to_string(d.device->StackSize);
    if (d.attached_to) {
      std::u16string lower = DeviceName(d.attached_to);
      out += ", on " + (lower.empty() ? std::string("(unnamed)") : Narrow(lower));
    }
    // These are two separate counts: refs comes from the object header's pointer count, opens from
    // the device object's own ReferenceCount.
    out += ", refs " + std::to_string(d.pointer_count) + ", opens " +
           std::to_string(d.device->ReferenceCount);
    if (d.delete_pending) out += ", deleted";
    out += "\n";
  }
  out += "symbolic links:\n";
  for (const LinkInfo& l : Links()) out += "  " + Narrow(l.link) + " -> " + Narrow(l.target) + "\n";
  return out;
}

std::u16string DeviceName(PDEVICE_OBJECT device) {
  DeviceRecord* r = IoManager::Get().Device(device);
  return r ? r->name : u"";
}

// Null means either that the device is attached to nothing or that it is not a registered device.
PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device) {
  DeviceRecord* r = IoManager::Get().Device(device);
  return r ? r->attached_to : nullptr;
}

// An unregistered object also gives 0; ObjectExists tells the cases apart.
LONG_PTR PointerCount(const void* object) {
  ObjectHeader* h = IoManager::Get().FindObject(object);
  return h ? h->pointer_count : 0;
}

bool ObjectExists(const void* object) { return IoManager::Get().FindObject(object) != nullptr; }

size_t OutstandingIrps(PDEVICE_OBJECT device) { return IoManager::Get().OutstandingAt(device, false); }

// An IRP without a record gives 0, the same as one whose recorded boost is 0.
CCHAR LastBoost(PIRP irp) {
  IrpRecord* r = IoManager::Get().FindIrp(irp);
  return r ? r->boost : 0;
}

NTSTATUS ResolvePath(const std::u16string& path, PDEVICE_OBJECT* device, std::u16string* rest) {
  return IoManager::Get().Resolve(path, device, rest);
}

}  // namespace sim::io
