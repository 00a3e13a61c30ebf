// The device tree and its sequences: the PnP thread's queue, enumeration of a bus's children,
// driver matching, loading and unloading, start, and the removal orders (surprise, orderly,
// disable), rebalance. Every routine here named as a step runs on the PnP thread at
// PASSIVE_LEVEL, so the tree needs no lock: the simulation hands over only at waits.
#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "platform/kernel/io/io_manager.h"
#include "platform/kernel/pnp/pnp_internal.h"
#include "platform/kernel/sim/registry.h"
#include "platform/kernel/sim/verifier.h"

namespace sim {

const GUID kClassGuidPorts = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kClassGuidModem = {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kClassGuidUsb = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID kClassGuidSystem = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

const char* DevnodeStateName(DevnodeState state) {
  switch (state) {
    case DevnodeState::kEnumerated: return "enumerated";
    case DevnodeState::kDriversAdded: return "drivers-added";
    case DevnodeState::kStarted: return "started";
    case DevnodeState::kQueryStopped: return "query-stopped";
    case DevnodeState::kStopped: return "stopped";
    case DevnodeState::kQueryRemoved: return "query-removed";
    case DevnodeState::kSurpriseRemoved: return "surprise-removed";
    case DevnodeState::kRemoved: return "removed";
    case DevnodeState::kDeleted: return "deleted";
  }
  // Reached only by a value outside the enumerators above. The switch has no default, so a
  // compiler that checks enum switches can point out a state added without a name.
  return "?";
}

// ---- Small helpers ------------------------------------------------------------------------

std::u16string ToU16(PCWSTR text) {
  std::u16string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) out.push_back(static_cast<char16_t>(*text));
  return out;
}

// Length counts bytes without a terminator, so a Length of 10 gives five characters. The text is
// copied by that count, not up to a NUL, and Buffer need not be terminated.
std::u16string ToU16(const UNICODE_STRING& text) {
  std::u16string out;
  if (text.Buffer == nullptr) return out;
  for (USHORT i = 0; i < text.Length / sizeof(WCHAR); ++i) out.push_back(static_cast<char16_t>(text.Buffer[i]));
  return out;
}

// IDs, service names and instance paths are compared by the rule used for registry names, so two
// spellings that name the same key also count as the same device or driver.
bool IdsEqual(std::u16string_view a, std::u16string_view b) { return RegNamesEqual(a, b); }

// The caller owns the returned buffer and frees it with ExFreePool; null means the pool had no
// room. The copy goes by size and not to the first NUL, which PoolMultiString depends on. Paged
// pool, so not for callers at DISPATCH_LEVEL.
PWSTR PoolString(const std::u16string& text, ULONG tag) {
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (text.size() + 1) * sizeof(WCHAR), tag));
  if (buffer == nullptr) return nullptr;
  for (size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<WCHAR>(text[i]);
  buffer[text.size()] = 0;
  return buffer;
}

PWSTR PoolMultiString(const std::vector<std::u16string>& list, ULONG tag) {
  std::u16string joined;
  for (const auto& item : list) {
    joined += item;
    joined.push_back(0);
  }
  // A multi-string ends in two NULs. {"A","B"} becomes A 0 B 0 here and PoolString adds the last
  // 0. An empty list has no item to bring the first NUL, so it is added by hand.
  if (list.empty()) joined.push_back(0);
  return PoolString(joined, tag);  // adds the closing NUL
}

std::u16string GuidText(const GUID& guid, bool upper) {
  // The text form is 38 characters: 32 digits, four hyphens and two braces. With the NUL that is
  // 39, so 40 is enough.
  char text[40];
  std::snprintf(text, sizeof(text),
                upper ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                      : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  // Widening byte by byte is correct because the format yields ASCII only.
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

static std::u16string U16(const char* text) { return std::u16string(text, text + std::char_traits<char>::length(text)); }

std::u16string Devnode::EnumKeyPath() const { return std::u16string(kRegistryEnum) + u"\\" + instance_path; }
std::u16string Devnode::HardwareKeyPath() const { return EnumKeyPath() + u"\\Device Parameters"; }
std::u16string Devnode::DriverKeyPath() const {
  // No driver key means no path, and the result is empty. Callers have to test for that, since
  // joining an empty key would name the Class key itself.
  if (driver_key.empty()) return {};
  return std::u16string(kRegistryControl) + u"\\Class\\" + driver_key;
}

// ---- The manager --------------------------------------------------------------------------

PnpManager::PnpManager(Machine& machine) : machine_(machine), impl_(std::make_unique<Impl>(*this)) {
  // The managers the tree's removal at shutdown uses exist first, so they shut down after it.
  machine.Get<Registry>();
  machine.Get<HandleTable>();
  machine.Get<io::IoManager>();
  // The root stands for no device. It gets no PDO here and goes straight to kStarted, and
  // Enumerate takes its children from root_reported instead of sending it an IRP.
  auto root = std::make_unique<Devnode>();
  root->instance_path = u"HTREE\\ROOT\\0";
  root->device_id = u"HTREE\\ROOT";
  root->instance_id = u"0";
  root->state = DevnodeState::kStarted;
  // root_ only borrows; the nodes list owns every live devnode. Moving the unique_ptr into the
  // list leaves the devnode's address unchanged.
  root_ = root.get();
  impl_->nodes.push_back(std::move(root));
}

// Defined here and not in the class, because deleting Impl through its unique_ptr needs the
// complete type.
PnpManager::~PnpManager() = default;

PnpManager::Impl& PnpImpl(PnpManager& pm) { return *pm.impl_; }

// Null when no machine is current, which the driver-facing requests take as nothing to do.
PnpManager* CurrentPnp() {
  Machine* machine = Machine::Current();
  return machine == nullptr ? nullptr : &machine->Get<PnpManager>();
}

// Entries are not checked for duplicates. MatchDriver takes the first entry that fits an ID, so of
// two installs for the same ID the earlier one wins.
void PnpManager::Install(InstallEntry entry) { impl_->installs.push_back(std::move(entry)); }

// Drops every entry for the ID. A devnode already matched keeps its driver, since MatchDriver
// copied the service name and InstallAndStart does not match again while that name is set.
void PnpManager::RemoveInstall(std::u16string_view id) {
  auto& list = impl_->installs;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const InstallEntry& entry) { return IdsEqual(entry.id, id); }),
             list.end());
}

void PnpManager::RegisterDriver(std::u16string_view service, PDRIVER_INITIALIZE entry) {
  // Registering a known service again only swaps its entry point. A driver object already loaded
  // is left alone, and the new entry is first called at the next load.
  if (DriverImage* image = FindDriver(service)) {
    image->entry = entry;
    return;
  }
  auto image = std::make_unique<DriverImage>();
  image->service = std::u16string(service);
  image->entry = entry;
  impl_->drivers.push_back(std::move(image));
}

DriverImage* PnpManager::FindDriver(std::u16string_view service) {
  for (auto& image : impl_->drivers) {
    if (IdsEqual(image->service, service)) return image.get();
  }
  return nullptr;
}

Devnode* PnpManager::Find(std::u16string_view instance_path) {
  for (auto& node : impl_->nodes) {
    if (node->state != DevnodeState::kDeleted && IdsEqual(node->instance_path, instance_path)) return node.get();
  }
  return nullptr;
}

Devnode* PnpManager::FromPdo(PDEVICE_OBJECT pdo) {
  if (pdo == nullptr) return nullptr;
  for (auto& node : impl_->nodes) {
    if (node->pdo == pdo && node->state != DevnodeState::kDeleted) return node.get();
  }
  return nullptr;
}

std::vector<Devnode*> PnpManager::Devnodes() {
  std::vector<Devnode*> out;
  // Parents come before their children, with the root first: the opposite of Subtree's order. Only
  // devnodes reachable through children lists appear, so one left without its parent while it
  // waits for removal is not in the result.
  std::function<void(Devnode*)> walk = [&](Devnode* node) {
    out.push_back(node);
    for (Devnode* child : node->children) walk(child);
  };
  walk(root_);
  return out;
}

// ---- The queue and the PnP thread ---------------------------------------------------------

void PnpManager::Impl::EnsureIdleEvent() {
  if (idle_event_ready) return;
  // Starts signalled, so that WaitIdle returns at once when nothing has ever been queued. A
  // notification event stays set and releases every waiter.
  KeInitializeEvent(&idle_event, NotificationEvent, TRUE);
  idle_event_ready = true;
}

// Queues an operation; callable at <= DISPATCH_LEVEL from any thread.
void PnpManager::Queue(std::function<void()> operation) {
  Impl& impl = *impl_;
  impl.EnsureIdleEvent();
  impl.queue.push_back(std::move(operation));
  KeClearEvent(&impl.idle_event);
  // One work item serves all operations. While the worker runs, a new operation is just picked up
  // by its loop; initialising the work item again while it is still queued would corrupt the
  // system's work queue.
  if (!impl.worker_running) {
    impl.worker_running = true;
    ExInitializeWorkItem(&impl.work_item, &Impl::WorkerRoutine, &impl);
    ExQueueWorkItem(&impl.work_item, DelayedWorkQueue);
  }
}

// The PnP thread: a system worker at PASSIVE_LEVEL running the queued operations in order.
VOID PnpManager::Impl::WorkerRoutine(PVOID context) { static_cast<Impl*>(context)->RunQueue(); }

void PnpManager::Impl::RunQueue() {
  while (!queue.empty()) {
    // Taken off the queue before it runs, so an operation may queue another, which then runs later
    // in this same loop.
    std::function<void()> operation = std::move(queue.front());
    queue.pop_front();
    operation();
    // Removals are retried after each operation, since it may have closed handles or removed
    // children they waited for. The unload check comes after them, because a removal can take away
    // a driver's last device.
    ProcessPendingRemovals();
    CheckUnloads();
  }
  // Cleared before the event is set, so a thread woken by the event that queues more work starts a
  // new worker. There is no wait between the empty test and this line, so no operation can slip in
  // unseen.
  worker_running = false;
  KeSetEvent(&idle_event, IO_NO_INCREMENT, FALSE);
}

// Waits at PASSIVE_LEVEL on a thread that is not the PnP thread.
void PnpManager::WaitIdle() {
  // This waits for the whole queue to drain, not for one operation. On the PnP thread it would
  // never return, because the event is set only after the running operation has returned.
  impl_->EnsureIdleEvent();
  KeWaitForSingleObject(&impl_->idle_event, Executive, KernelMode, FALSE, nullptr);
}

// ---- Sending PnP IRPs ---------------------------------------------------------------------

static NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  // Once the event is set, the waiter may return and its stack-based event is gone, so nothing may
  // touch the context afterwards. STATUS_MORE_PROCESSING_REQUIRED stops the completion here and
  // leaves the IRP to SendAndWait, which still reads and frees it.
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// One IRP of the system's own to the top of a stack, preset to STATUS_NOT_SUPPORTED with no
// information, sent with `call` and waited for; `finished` sees it before it is freed.
// PASSIVE_LEVEL.
NTSTATUS SendAndWait(PDEVICE_OBJECT top, const std::function<void(PIO_STACK_LOCATION)>& setup,
                     const std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>& call, ULONG_PTR* information,
                     const std::function<void(PIRP)>& finished) {
  if (information != nullptr) *information = 0;
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  // On this path `finished` is not called, and the information has already been set to zero.
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // A driver that does not know a PnP request passes it down with the status untouched. If nobody
  // handles it, this value comes back and callers see a failure instead of a false success.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  setup(IoGetNextIrpStackLocation(irp));
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // Set after `setup`, since both write to the same stack location and a setup that filled the
  // whole location would wipe out the routine.
  IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = call(top, irp);
  if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  // The return value of `call` may be just STATUS_PENDING. The final result is in the IRP, which
  // is still valid because the completion routine kept it back.
  status = irp->IoStatus.Status;
  if (information != nullptr) *information = irp->IoStatus.Information;
  if (finished) finished(irp);
  IoFreeIrp(irp);
  return status;
}

// Sends one PnP IRP to the top of the devnode's stack (or to `target`) and waits for it.
// PASSIVE_LEVEL, PnP thread.
NTSTATUS PnpManager::SendPnp(Devnode* devnode, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup,
                             ULONG_PTR* information, PDEVICE_OBJECT target) {
  // Either way the top device carries one reference for the length of the send, which matches the
  // single dereference below. It keeps the device object in memory even when the request is a
  // REMOVE that makes its driver delete it.
  PDEVICE_OBJECT top = target != nullptr ? target : IoGetAttachedDeviceReference(devnode->pdo);
  if (target != nullptr) ObReferenceObject(top);
  NTSTATUS status = SendAndWait(
      top,
      [&](PIO_STACK_LOCATION next) {
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = minor;
        if (setup) setup(next);
      },
      [](PDEVICE_OBJECT device, PIRP irp) { return IoCallDriver(device, irp); }, information, {});
  ObDereferenceObject(top);
  return status;
}

// The answer is a pool string that passes to this function, which frees it on failure as well.
// True means only that an answer came: the list may still be empty if the first string was, so
// callers who need an ID test both.
bool PnpManager::Impl::QueryIdString(Devnode* devnode, BUS_QUERY_ID_TYPE type, std::vector<std::u16string>* out,
                                     bool multi, NTSTATUS* status_out) {
  ULONG_PTR info = 0;
  NTSTATUS status = pm.SendPnp(devnode, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION sl) { sl->Parameters.QueryId.IdType = type; },
                               &info);
  if (status_out != nullptr) *status_out = status;
  auto* text = reinterpret_cast<PWSTR>(info);
  out->clear();
  if (!NT_SUCCESS(status) || text == nullptr) {
    if (text != nullptr) ExFreePool(text);
    return false;
  }
  PWSTR p = text;
  do {
    std::u16string item = ToU16(p);
    // Steps over the string and its NUL. For a multi-string, A 0 B 0 0 gives "A", then "B", then
    // an empty item that ends the loop. For a single string the loop ends after one pass, so
    // nothing beyond its NUL is read.
    p += item.size() + 1;
    if (item.empty()) break;
    out->push_back(std::move(item));
  } while (multi);
  ExFreePool(text);
  return true;
}

std::u16string PnpManager::Impl::QueryText(Devnode* devnode, DEVICE_TEXT_TYPE type) {
  ULONG_PTR info = 0;
  NTSTATUS status = pm.SendPnp(devnode, IRP_MN_QUERY_DEVICE_TEXT, [&](PIO_STACK_LOCATION sl) {
    sl->Parameters.QueryDeviceText.DeviceTextType = type;
    sl->Parameters.QueryDeviceText.LocaleId = 0x409;
  }, &info);
  auto* text = reinterpret_cast<PWSTR>(info);
  // A failed or missing answer gives an empty string; text is optional and stops nothing.
  std::u16string out;
  if (NT_SUCCESS(status) && text != nullptr) out = ToU16(text);
  if (text != nullptr) ExFreePool(text);
  return out;
}

void PnpManager::Impl::QueryCapabilities(Devnode* devnode, PDEVICE_OBJECT target) {
  DEVICE_CAPABILITIES caps;
  RtlZeroMemory(&caps, sizeof(caps));
  caps.Size = sizeof(DEVICE_CAPABILITIES);
  caps.Version = 1;
  // By the WDM convention all ones means "unknown". It must be set before sending, since a driver
  // fills in only the fields it knows and a zero would read as a real address or number.
  caps.Address = 0xFFFFFFFF;
  caps.UINumber = 0xFFFFFFFF;
  NTSTATUS status = pm.SendPnp(devnode, IRP_MN_QUERY_CAPABILITIES,
                               [&](PIO_STACK_LOCATION sl) { sl->Parameters.DeviceCapabilities.Capabilities = &caps; },
                               nullptr, target);
  // A failure keeps the earlier values. IdentifyNew asks the PDO alone, StartDevnode asks the
  // finished stack, whose drivers may have changed the answer.
  if (NT_SUCCESS(status)) devnode->capabilities = caps;
}

// ---- Enumeration --------------------------------------------------------------------------

Devnode* PnpManager::Impl::NewDevnode(Devnode* parent, PDEVICE_OBJECT pdo) {
  // The devnode takes over the caller's reference on the PDO and DeleteDevnode gives it back. The
  // nodes list owns the devnode; the parent's children list only points to it.
  auto node = std::make_unique<Devnode>();
  node->parent = parent;
  node->pdo = pdo;
  Devnode* raw = node.get();
  nodes.push_back(std::move(node));
  parent->children.push_back(raw);
  return raw;
}

// A bus's children: BusRelations to a started devnode (the root's list is kept here), then the
// vanished children removed and the new ones identified, installed and started.
void PnpManager::Impl::Enumerate(Devnode* devnode) {
  std::vector<PDEVICE_OBJECT> reported;
  if (devnode == pm.root_) {
    for (PDEVICE_OBJECT pdo : root_reported) {
      // A bus returns its PDOs already referenced. The root's list gets the same here, so the code
      // below can treat both sources alike.
      ObReferenceObject(pdo);
      reported.push_back(pdo);
    }
  } else {
    if (devnode->state != DevnodeState::kStarted) return;
    ULONG_PTR info = 0;
    NTSTATUS status = pm.SendPnp(devnode, IRP_MN_QUERY_DEVICE_RELATIONS,
                                 [](PIO_STACK_LOCATION sl) { sl->Parameters.QueryDeviceRelations.Type = BusRelations; },
                                 &info);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
    if (!NT_SUCCESS(status)) {
      // A failed answer leaves the children as they are; a list that came with it is dropped.
      if (relations != nullptr) {
        for (ULONG i = 0; i < relations->Count; ++i) ObDereferenceObject(relations->Objects[i]);
        ExFreePool(relations);
      }
      return;
    }
    // Success with no list means the bus has no children, so all those it reported before now
    // vanish. The references in a list move on to `reported`; only the list itself is freed.
    if (relations != nullptr) {
      for (ULONG i = 0; i < relations->Count; ++i) reported.push_back(relations->Objects[i]);
      ExFreePool(relations);
    }
  }

  // Keep one reference per child: a PDO already known, or listed twice, gives its extra back.
  std::vector<Devnode*> fresh;
  std::vector<Devnode*> seen;
  for (PDEVICE_OBJECT pdo : reported) {
    Devnode* known = nullptr;
    for (Devnode* child : devnode->children) {
      if (child->pdo == pdo) known = child;
    }
    if (known != nullptr) {
      ObDereferenceObject(pdo);
      if (std::find(seen.begin(), seen.end(), known) == seen.end()) seen.push_back(known);
      continue;
    }
    // The new devnode joins the parent's children at once, so a PDO listed twice is found as known
    // the second time. With child A present and A, B, B reported, A and the second B give back a
    // reference and only one devnode is made.
    Devnode* child = NewDevnode(devnode, pdo);
    seen.push_back(child);
    fresh.push_back(child);
  }
  std::vector<Devnode*> vanished;
  for (Devnode* child : devnode->children) {
    // A child whose flag is already cleared is on its way out, perhaps waiting for a handle to
    // close, and must not be surprise-removed again. The vanished are gathered first because
    // Vanish changes the list being walked.
    if (std::find(seen.begin(), seen.end(), child) == seen.end() && child->reported) vanished.push_back(child);
  }
  for (Devnode* child : vanished) Vanish(child);
  // Every new child is identified before any of them gets its driver, as Windows does.
  std::vector<Devnode*> identified;
  for (Devnode* child : fresh) {
    if (IdentifyNew(child)) identified.push_back(child);
  }
  for (Devnode* child : identified) {
    if (child->state != DevnodeState::kDeleted) InstallAndStart(child);
  }
}

std::u16string PnpManager::Impl::ParentPrefix(const Devnode* parent) const {
  // Windows' ParentIdPrefix: depth, a hash of the parent's instance path, a counter.
  uint32_t hash = 0;
  // Case is folded before hashing, so the prefix does not depend on how the path was spelled. For
  // a parent path "AB" the hash is 65 * 31 + 66 = 2081, hex 821; at depth 2 the prefix is
  // "2&821&0". Long paths simply wrap around in 32 bits.
  for (char16_t c : parent->instance_path) hash = hash * 31 + RegUpcase(c);
  // The parent itself is counted, so a child of the root gets depth 1.
  int depth = 0;
  for (const Devnode* p = parent; p != nullptr; p = p->parent) ++depth;
  char text[32];
  std::snprintf(text, sizeof(text), "%x&%x&0", depth, hash);
  return U16(text);
}

// A new child's identity: QUERY_ID (device, hardware, compatible, instance), QUERY_CAPABILITIES
// to the PDO, QUERY_DEVICE_TEXT (description, location). False when the child cannot join the
// tree (no device ID, or an instance path a sibling already has).
bool PnpManager::Impl::IdentifyNew(Devnode* devnode) {
  std::vector<std::u16string> ids;
  NTSTATUS status = STATUS_SUCCESS;
  if (!QueryIdString(devnode, BusQueryDeviceID, &ids, false, &status) || ids.empty()) {
    // A bus driver short of memory may fail the question; any other missing answer is a fault.
    if (status != STATUS_INSUFFICIENT_RESOURCES)
      ReportViolation(rule::kBadParameter, "PnP: a reported PDO answered no device ID; it is ignored");
    // The child is taken back out of the tree, and DeleteDevnode drops the PDO reference it held.
    // Identification of its siblings goes on.
    devnode->reported = false;
    DeleteDevnode(devnode);
    return false;
  }
  devnode->device_id = ids[0];
  QueryIdString(devnode, BusQueryHardwareIDs, &devnode->hardware_ids, true);
  QueryIdString(devnode, BusQueryCompatibleIDs, &devnode->compatible_ids, true);
  if (QueryIdString(devnode, BusQueryInstanceID, &ids, false) && !ids.empty()) devnode->instance_id = ids[0];
  // Sent to the PDO because no driver is attached yet. The answer is needed now: UniqueID decides
  // how the instance path is built.
  QueryCapabilities(devnode, devnode->pdo);

  std::u16string instance = devnode->instance_id;
  // An ID unique only on its bus gets the parent's prefix, so equal devices on two buses keep
  // separate keys: "5" under prefix "2&821&0" becomes "2&821&0&5". Without an ID the child's
  // position is used, so the third child gets "&2" and its path depends on the order of arrival.
  if (!devnode->capabilities.UniqueID) {
    size_t index = 0;
    for (; index < devnode->parent->children.size(); ++index) {
      if (devnode->parent->children[index] == devnode) break;
    }
    instance = ParentPrefix(devnode->parent) + u"&" + (instance.empty() ? U16(std::to_string(index).c_str()) : instance);
  } else if (instance.empty()) {
    // Two such devices with the same device ID would both end in "0", and the second is refused by
    // the check below.
    instance = u"0";
  }
  devnode->instance_path = devnode->device_id + u"\\" + instance;
  // The search covers every live devnode of the tree, not just the siblings, because the path
  // names one registry key for the whole machine.
  for (auto& other : nodes) {
    if (other.get() != devnode && other->state != DevnodeState::kDeleted &&
        IdsEqual(other->instance_path, devnode->instance_path)) {
      ReportViolation(rule::kBadParameter,
                      "PnP: duplicate device instance path " + RegNarrow(devnode->instance_path));
      // The path belongs to the other devnode, so this one gives it up before it is taken down.
      devnode->instance_path.clear();
      devnode->reported = false;
      DeleteDevnode(devnode);
      return false;
    }
  }
  devnode->description = QueryText(devnode, DeviceTextDescription);
  devnode->location = QueryText(devnode, DeviceTextLocationInformation);
  // Comes last, once the path is known to be free, so a refused child leaves no key behind.
  WriteEnumKey(devnode);
  return true;
}

bool PnpManager::Impl::MatchDriver(Devnode* devnode) {
  auto match = [&](const std::vector<std::u16string>& ids) -> const InstallEntry* {
    // The device's own order of IDs outranks the order of installs. With IDs A, B and installs for
    // B then A, the entry for A is taken. Compatible IDs are tried only when no hardware ID fits.
    for (const auto& id : ids) {
      for (const auto& entry : installs) {
        if (IdsEqual(entry.id, id)) return &entry;
      }
    }
    return nullptr;
  };
  const InstallEntry* entry = match(devnode->hardware_ids);
  if (entry == nullptr) entry = match(devnode->compatible_ids);
  if (entry == nullptr) return false;
  devnode->service = entry->service;
  devnode->matching_id = entry->id;
  devnode->class_guid = entry->class_guid;
  devnode->class_name = entry->class_name;
  MakeDriverKey(devnode, *entry);
  return true;
}

// The devnode's driver: matched and installed once (the driver key), loaded with its first
// device (DriverEntry), then AddDevice with the PDO.
bool PnpManager::Impl::AddDriver(Devnode* devnode) {
  DriverImage* image = pm.FindDriver(devnode->service);
  if (image == nullptr || image->entry == nullptr) {
    devnode->problem = kProblemFailedInstall;
    return false;
  }
  // The driver object is shared: a second device of the same service skips DriverEntry and goes
  // straight to AddDevice.
  if (image->object == nullptr) {
    std::u16string path = std::u16string(kRegistryServices) + u"\\" + image->service;
    // The service key is created before the load, so that the path handed to DriverEntry exists.
    pm.machine().Get<Registry>().CreatePath(path);
    NTSTATUS status = STATUS_SUCCESS;
    PDRIVER_OBJECT object = io::LoadDriver(image->service, image->entry, &status, path);
    if (object == nullptr) {
      devnode->problem = kProblemFailedAdd;
      devnode->problem_status = status;
      return false;
    }
    image->object = object;
    image->load_count++;
  }
  PDRIVER_ADD_DEVICE add = image->object->DriverExtension->AddDevice;
  // A driver that set no AddDevice routine cannot take a device and ends in the same failure path
  // as one that refused it.
  NTSTATUS status = add != nullptr ? add(image->object, devnode->pdo) : STATUS_NOT_SUPPORTED;
  if (!NT_SUCCESS(status)) {
    devnode->problem = kProblemFailedAdd;
    devnode->problem_status = status;
    return false;
  }
  // Set only after AddDevice succeeded. From here HasStack is true and CheckUnloads counts the
  // driver as used; after a failure neither holds, so a driver loaded just for this device can go
  // at the end of the operation.
  devnode->driver = image;
  devnode->state = DevnodeState::kDriversAdded;
  return true;
}

void PnpManager::Impl::InstallAndStart(Devnode* devnode) {
  if (devnode->disabled) {
    devnode->problem = kProblemDisabled;
    return;
  }
  // A new attempt starts without the problem of the last one, for example when Enable brings back
  // a disabled device.
  devnode->problem = kProblemNone;
  devnode->problem_status = STATUS_SUCCESS;
  // A service name from an earlier match is kept, so starting the device again does not choose a
  // driver anew.
  if (devnode->service.empty() && !MatchDriver(devnode)) {
    devnode->problem = kProblemFailedInstall;
    return;
  }
  if (!AddDriver(devnode)) return;
  StartDevnode(devnode);
}

// The start sequence: resource requirements (none in this machine), START_DEVICE, the stack's
// capabilities, QUERY_PNP_DEVICE_STATE, then the BusRelations of the started device.
void PnpManager::Impl::StartDevnode(Devnode* devnode) {
  ULONG_PTR info = 0;
  pm.SendPnp(devnode, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, {}, &info);
  // The answers are not used, but a list that came back is pool memory handed to this routine and
  // has to be freed. The same goes for the filtered list below.
  if (info != 0) ExFreePool(reinterpret_cast<PVOID>(info));
  pm.SendPnp(devnode, IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
             [](PIO_STACK_LOCATION sl) { sl->Parameters.FilterResourceRequirements.IoResourceRequirementList = nullptr; },
             &info);
  if (info != 0) ExFreePool(reinterpret_cast<PVOID>(info));
  NTSTATUS status = pm.SendPnp(devnode, IRP_MN_START_DEVICE, [](PIO_STACK_LOCATION sl) {
    sl->Parameters.StartDevice.AllocatedResources = nullptr;
    sl->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
  });
  if (!NT_SUCCESS(status)) {
    // A failed start is followed by REMOVE of the stack; the PDO stays with its problem.
    devnode->problem = kProblemFailedStart;
    devnode->problem_status = status;
    // SendRemove leaves the devnode in kRemoved with its PDO, and from that state Enable can try
    // again.
    SendRemove(devnode);
    return;
  }
  devnode->state = DevnodeState::kStarted;
  QueryCapabilities(devnode, nullptr);
  QueryDeviceState(devnode);
  // QueryDeviceState may just have torn the device down. If it is still started, enumeration
  // starts its children through this same routine, so the whole subtree comes up within one queued
  // operation.
  if (devnode->state == DevnodeState::kStarted) Enumerate(devnode);
}

void PnpManager::Impl::QueryDeviceState(Devnode* devnode) {
  if (devnode->state != DevnodeState::kStarted) return;
  ULONG_PTR info = 0;
  NTSTATUS status = pm.SendPnp(devnode, IRP_MN_QUERY_PNP_DEVICE_STATE, {}, &info);
  // A stack that does not answer keeps the state bits it had.
  if (!NT_SUCCESS(status)) return;
  devnode->device_state_bits = static_cast<PNP_DEVICE_STATE>(info);
  if (info & (PNP_DEVICE_FAILED | PNP_DEVICE_REMOVED)) FailStarted(devnode, kProblemFailedPostStart);
}

// A started device that reports itself failed: its subtree is surprise-removed and removed; the
// devnode stays with the problem (Windows XP's handling of PNP_DEVICE_FAILED).
void PnpManager::Impl::FailStarted(Devnode* devnode, uint32_t problem) {
  SurpriseRemoveSubtree(devnode);
  std::vector<Devnode*> order = Subtree(devnode);
  // Every stack is removed before any devnode is deleted. Unlike Vanish, this does not wait for
  // open handles.
  for (Devnode* node : order) SendRemove(node);
  for (Devnode* node : order) {
    if (node != devnode) DeleteDevnode(node);
  }
  devnode->problem = problem;
}

// ---- Removal ------------------------------------------------------------------------------

std::vector<Devnode*> PnpManager::Impl::Subtree(Devnode* devnode) {
  std::vector<Devnode*> out;
  std::function<void(Devnode*)> walk = [&](Devnode* node) {
    // Children are added before their parent: if A has children B and C and B has child D, the
    // result is D, B, C, A. It is a copy, so callers may change the tree while they go through it.
    for (Devnode* child : node->children) walk(child);
    out.push_back(node);
  };
  walk(devnode);
  return out;
}

// True from a successful AddDevice until REMOVE is sent. In the other states there is at most a
// bare PDO, which gets no query or surprise removal.
bool PnpManager::Impl::HasStack(const Devnode* devnode) const {
  switch (devnode->state) {
    case DevnodeState::kDriversAdded:
    case DevnodeState::kStarted:
    case DevnodeState::kQueryStopped:
    case DevnodeState::kStopped:
    case DevnodeState::kQueryRemoved:
    case DevnodeState::kSurpriseRemoved:
      return true;
    default:
      return false;
  }
}

// SURPRISE_REMOVAL to every started devnode of the subtree, children first. A machine of
// version code 1 has no surprise removal: its devices get REMOVE only.
void PnpManager::Impl::SurpriseRemoveSubtree(Devnode* devnode) {
  for (Devnode* node : Subtree(devnode)) {
    // Devnodes below lose their flag because their bus is going. The top one keeps its own: Vanish
    // has cleared it already, while after FailStarted the device is still reported by its bus.
    node->reported = node == devnode ? node->reported : false;
    // A device that was never started gets no SURPRISE_REMOVAL under the WDM rules; REMOVE alone
    // takes it down.
    if (!HasStack(node) || node->state == DevnodeState::kDriversAdded ||
        node->state == DevnodeState::kSurpriseRemoved) {
      continue;
    }
    if (!pm.legacy_code1_) pm.SendPnp(node, IRP_MN_SURPRISE_REMOVAL, {});
    node->state = DevnodeState::kSurpriseRemoved;
    DisableInterfaces(node);
  }
}

// A devnode its parent no longer reports: surprise removal of its subtree, then REMOVE of each
// devnode once no handle is open on it and its children are gone.
void PnpManager::Impl::Vanish(Devnode* devnode) {
  devnode->reported = false;
  SurpriseRemoveSubtree(devnode);
  for (Devnode* node : Subtree(devnode)) {
    // An earlier Vanish may have put a devnode on the list already, and it must not be there
    // twice.
    if (std::find(pending_removal.begin(), pending_removal.end(), node) == pending_removal.end()) {
      pending_removal.push_back(node);
    }
  }
  // Tried at once, so a device without open handles is gone when this returns. The others stay on
  // the list and are retried after each later operation.
  ProcessPendingRemovals();
}

// Files open on any device of the stack (the I/O manager counts them per device object).
int PnpManager::Impl::OpenHandles(PDEVICE_OBJECT pdo) {
  // When a replacement count is installed, it alone decides.
  if (pm.open_handles_) return pm.open_handles_(pdo);
  int open = 0;
  for (PDEVICE_OBJECT device = pdo; device != nullptr; device = device->AttachedDevice) open += device->ReferenceCount;
  return open;
}

void PnpManager::Impl::ProcessPendingRemovals() {
  // Each removal restarts the scan, since erasing shifts the list and a removed child can free its
  // parent. If child C has an open handle, both C and its parent P are passed over; once it
  // closes, C goes in one round and P in the next.
  bool progress = true;
  while (progress) {
    progress = false;
    for (size_t i = 0; i < pending_removal.size(); ++i) {
      Devnode* node = pending_removal[i];
      bool children_gone = true;
      for (Devnode* child : node->children) {
        // With remove_parent_first_ set, a childless child still waiting on the list no longer
        // holds its parent back.
        bool waits_for_handles = pm.remove_parent_first_ && IsPendingRemoval(child) && child->children.empty();
        if (child->state != DevnodeState::kDeleted && !waits_for_handles) children_gone = false;
      }
      if (!children_gone) continue;
      if (node->pdo != nullptr && OpenHandles(node->pdo) > 0) continue;
      pending_removal.erase(pending_removal.begin() + static_cast<long>(i));
      SendRemove(node);
      DeleteDevnode(node);
      progress = true;
      break;
    }
  }
}

// IRP_MN_REMOVE_DEVICE to the devnode's stack (to the PDO alone when no driver is loaded on it,
// so the bus can delete a PDO it no longer reports). The function driver's stack is gone after.
void PnpManager::Impl::SendRemove(Devnode* devnode) {
  if (devnode->pdo == nullptr) return;
  std::vector<PDEVICE_OBJECT> stack;
  // Gathered before sending, because the drivers detach their devices on REMOVE and the chain can
  // no longer be walked afterwards.
  for (PDEVICE_OBJECT device = devnode->pdo; device != nullptr; device = device->AttachedDevice) stack.push_back(device);
  // A PDO its bus has already deleted (a bus model that went first at the machine's end) gets
  // nothing more.
  bool deleted = false;
  for (const auto& info : io::Devices()) {
    if (info.device == devnode->pdo) deleted = info.delete_pending;
  }
  if (!deleted) pm.SendPnp(devnode, IRP_MN_REMOVE_DEVICE, {});
  // The status of REMOVE is not looked at: drivers may not refuse it, so the devnode counts as
  // removed in any case.
  devnode->driver = nullptr;
  devnode->state = DevnodeState::kRemoved;
  DisableInterfaces(devnode);
  if (PowerManager* power = pm.machine().Find<PowerManager>()) {
    for (PDEVICE_OBJECT device : stack) power->ForgetDevice(device);
  }
}

bool PnpManager::Impl::IsPendingRemoval(const Devnode* devnode) const {
  return std::find(pending_removal.begin(), pending_removal.end(), devnode) != pending_removal.end();
}

// The devnode leaves the tree with its children, except orphans still waiting for their REMOVE.
void PnpManager::Impl::ForgetDeleted() {
  // Deleted devnodes are kept for a while, so that pointers to recent ones can still be read. This
  // trims the list from the oldest end.
  if (deleted.size() <= kKeptDeleted) return;
  // What names a deleted devnode does not change while deleted ones go.
  std::unordered_set<const Devnode*> parents;  // of a child still waiting for its removal
  for (const auto& live : nodes) parents.insert(live->parent);
  auto named = [&](const Devnode* node) {
    return interfaces_naming.count(node) != 0 || parents.count(node) != 0;
  };
  while (deleted.size() > kKeptDeleted) {
    auto oldest = std::find_if(deleted.begin(), deleted.end(),
                               [&](const std::unique_ptr<Devnode>& node) { return !named(node.get()); });
    // With a limit of 2 and a, b, c, d deleted in that order, a being still named, b is freed
    // first. The next candidate is c, but it is among the newest two, so the trimming stops with
    // a, c and d.
    if (oldest == deleted.end() || deleted.end() - oldest <= static_cast<std::ptrdiff_t>(kKeptDeleted)) return;
    Devnode* gone = oldest->get();
    // Clears the links other deleted devnodes have to this one. Live ones need no such step: the
    // parents set shows that none has it as parent.
    for (const auto& node : deleted) {
      if (node->parent == gone) node->parent = nullptr;
      auto& children = node->children;
      children.erase(std::remove(children.begin(), children.end(), gone), children.end());
    }
    deleted.erase(oldest);
  }
}

void PnpManager::Impl::DeleteDevnode(Devnode* devnode) {
  DisableInterfaces(devnode);
  // Works on a copy, because each child that is deleted removes itself from this list.
  for (Devnode* child : std::vector<Devnode*>(devnode->children)) {
    // A child waiting for its removal stays alive without its parent in the tree. Its parent
    // pointer still names this devnode, which is why ForgetDeleted checks for that.
    if (child->state != DevnodeState::kDeleted && !IsPendingRemoval(child)) DeleteDevnode(child);
  }
  if (devnode->parent != nullptr) {
    auto& siblings = devnode->parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), devnode), siblings.end());
  }
  pending_removal.erase(std::remove(pending_removal.begin(), pending_removal.end(), devnode), pending_removal.end());
  devnode->state = DevnodeState::kDeleted;
  devnode->driver = nullptr;
  auto owned = std::find_if(nodes.begin(), nodes.end(),
                            [&](const std::unique_ptr<Devnode>& node) { return node.get() == devnode; });
  if (owned != nodes.end()) {
    // Ownership moves to the deleted list instead of ending here. ForgetDeleted spares the newest
    // entry as long as kKeptDeleted is at least 1, and the code below relies on it when it reads
    // devnode again.
    deleted.push_back(std::move(*owned));
    nodes.erase(owned);
    ForgetDeleted();
  }
  if (devnode->pdo != nullptr) {
    PDEVICE_OBJECT pdo = devnode->pdo;
    // The field is cleared first, as giving back the last reference may free the device object.
    devnode->pdo = nullptr;
    ObDereferenceObject(pdo);
  }
}

// An orderly removal of a subtree: QUERY_REMOVE children first (a veto gets CANCEL_REMOVE to
// each devnode already queried, in reverse order, and is returned), then REMOVE children first.
// The children go from the tree once their parent's stack is removed; the devnode itself stays
// (disabled) when keep_devnode.
NTSTATUS PnpManager::Impl::OrderlyRemove(Devnode* devnode, bool keep_devnode) {
  std::vector<Devnode*> order = Subtree(devnode);
  std::vector<std::pair<Devnode*, DevnodeState>> queried;
  for (Devnode* node : order) {
    if (!HasStack(node)) continue;
    NTSTATUS status = pm.SendPnp(node, IRP_MN_QUERY_REMOVE_DEVICE, {});
    if (!NT_SUCCESS(status)) {
      // The one that refused is not in `queried`. With order C, B, A and a veto from A, the cancel
      // goes to B and then C, parents before children, and each gets back the state it had before
      // the query.
      for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
        pm.SendPnp(it->first, IRP_MN_CANCEL_REMOVE_DEVICE, {});
        it->first->state = it->second;
      }
      return status;
    }
    queried.emplace_back(node, node->state);
    node->state = DevnodeState::kQueryRemoved;
  }
  // Past this point nothing can refuse. Devnodes that were skipped above for lack of a stack still
  // get their REMOVE, sent to the PDO.
  for (Devnode* node : order) SendRemove(node);
  for (Devnode* node : order) {
    if (node != devnode) DeleteDevnode(node);
  }
  if (!keep_devnode) {
    devnode->reported = false;
    DeleteDevnode(devnode);
  }
  return STATUS_SUCCESS;
}

NTSTATUS PnpManager::Impl::RebalanceDevnode(Devnode* devnode) {
  if (devnode->state != DevnodeState::kStarted) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = pm.SendPnp(devnode, IRP_MN_QUERY_STOP_DEVICE, {});
  if (!NT_SUCCESS(status)) {
    // The state was never changed from kStarted, so after the cancel the device simply carries on.
    pm.SendPnp(devnode, IRP_MN_CANCEL_STOP_DEVICE, {});
    return status;
  }
  devnode->state = DevnodeState::kQueryStopped;
  pm.SendPnp(devnode, IRP_MN_STOP_DEVICE, {});
  devnode->state = DevnodeState::kStopped;
  status = pm.SendPnp(devnode, IRP_MN_START_DEVICE, [](PIO_STACK_LOCATION sl) {
    sl->Parameters.StartDevice.AllocatedResources = nullptr;
    sl->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
  });
  if (!NT_SUCCESS(status)) {
    // A device that stopped but will not start again cannot be left half way, so its whole subtree
    // is taken down. The status is stored after that, next to the problem.
    FailStarted(devnode, kProblemFailedStart);
    devnode->problem_status = status;
    return status;
  }
  devnode->state = DevnodeState::kStarted;
  QueryDeviceState(devnode);
  if (devnode->state == DevnodeState::kStarted) Enumerate(devnode);
  return STATUS_SUCCESS;
}

// Drivers with no device left are unloaded (DriverUnload, then the driver object goes).
void PnpManager::Impl::CheckUnloads() {
  for (auto& image : drivers) {
    if (image->object == nullptr) continue;
    bool used = false;
    for (auto& node : nodes) {
      if (node->driver == image.get() && node->state != DevnodeState::kDeleted) used = true;
    }
    // A device object still in existence keeps the driver loaded even when no devnode uses it,
    // since unloading would leave that object pointing to code that is gone. ReportLeaks names
    // such a driver at the end.
    if (used || image->object->DeviceObject != nullptr) continue;
    PDRIVER_OBJECT object = image->object;
    // Cleared before the unload, so that the image counts as not loaded and AddDriver loads it
    // afresh next time.
    image->object = nullptr;
    io::UnloadDriver(object);
    image->unload_count++;
  }
}

// ---- Test and tool operations -------------------------------------------------------------

Devnode* PnpManager::Plug(RootDevice device) {
  Devnode* result = nullptr;
  // The lambda writes to a local of this function, which works only because WaitIdle does not
  // return before it has run. The result stays null if no PDO could be made or the device was
  // refused.
  Queue([this, &result, device = std::move(device)]() mutable {
    PDEVICE_OBJECT pdo = impl_->CreateRootPdo(std::move(device));
    if (pdo == nullptr) return;
    impl_->root_reported.push_back(pdo);
    impl_->Enumerate(root_);
    result = FromPdo(pdo);
  });
  WaitIdle();
  return result;
}

Devnode* PnpManager::PlugPdo(PDEVICE_OBJECT pdo) {
  Devnode* result = nullptr;
  Queue([this, &result, pdo] {
    // A PDO already in the tree is not plugged again, and the caller gets null.
    if (pdo == nullptr || FromPdo(pdo) != nullptr) return;
    impl_->root_reported.push_back(pdo);
    impl_->Enumerate(root_);
    result = FromPdo(pdo);
    if (result == nullptr) {
      auto& list = impl_->root_reported;
      // A refused PDO must leave the root's list, or every later enumeration of the root would
      // bring it up again.
      list.erase(std::remove(list.begin(), list.end(), pdo), list.end());
    }
  });
  WaitIdle();
  return result;
}

void PnpManager::PdoGone(PDEVICE_OBJECT pdo) {
  Queue([this, pdo] {
    Devnode* devnode = FromPdo(pdo);
    // Only direct children of the root are handled here; deeper devices go when their own bus
    // stops reporting them.
    if (devnode == nullptr || devnode->parent != root_) return;
    auto it = impl_->root_pdos.find(pdo);
    if (it != impl_->root_pdos.end()) it->second->present = false;
    auto& list = impl_->root_reported;
    // Taking the PDO off the list is what removes the device: the enumeration that follows finds
    // its child no longer reported and sends it through Vanish.
    list.erase(std::remove(list.begin(), list.end(), pdo), list.end());
    impl_->Enumerate(root_);
  });
}

void PnpManager::Unplug(Devnode* devnode) {
  if (devnode == nullptr || devnode->state == DevnodeState::kDeleted || devnode->pdo == nullptr) return;
  PdoGone(devnode->pdo);
  // The removal has been tried when this returns, but a device with open handles is still waiting
  // for them to close.
  WaitIdle();
}

NTSTATUS PnpManager::Disable(Devnode* devnode) {
  NTSTATUS result = STATUS_SUCCESS;
  Queue([&] {
    if (devnode->disabled) return;
    // The devnode stays in the tree with its PDO. The disabled flag is set only after this
    // succeeded, so a veto leaves the device running and enabled.
    result = impl_->OrderlyRemove(devnode, true);
    if (!NT_SUCCESS(result)) return;
    devnode->disabled = true;
    devnode->problem = kProblemDisabled;
    impl_->SetConfigFlags(devnode);
  });
  WaitIdle();
  return result;
}

NTSTATUS PnpManager::Enable(Devnode* devnode) {
  NTSTATUS result = STATUS_SUCCESS;
  Queue([&] {
    devnode->disabled = false;
    impl_->SetConfigFlags(devnode);
    // Only a devnode without a stack is started again. One that is already started is left alone
    // and reported as a success.
    if (devnode->state == DevnodeState::kRemoved || devnode->state == DevnodeState::kEnumerated) {
      devnode->state = DevnodeState::kEnumerated;
      impl_->InstallAndStart(devnode);
    }
    if (devnode->state != DevnodeState::kStarted) result = STATUS_UNSUCCESSFUL;
  });
  WaitIdle();
  return result;
}

NTSTATUS PnpManager::QueryRemove(Devnode* devnode) {
  NTSTATUS result = STATUS_SUCCESS;
  Queue([&] {
    auto it = impl_->root_pdos.find(devnode->pdo);
    bool root_device = devnode->parent == root_ && it != impl_->root_pdos.end();
    // Cleared ahead of the sequence and put back if a driver vetoes it. A device that is not the
    // root's own keeps its devnode after the removal, since its bus still reports it.
    if (root_device) it->second->present = false;
    result = impl_->OrderlyRemove(devnode, !root_device);
    if (!NT_SUCCESS(result)) {
      if (root_device) it->second->present = true;
      return;
    }
    if (root_device) {
      auto& list = impl_->root_reported;
      list.erase(std::remove(list.begin(), list.end(), devnode->pdo), list.end());
    }
  });
  WaitIdle();
  return result;
}

NTSTATUS PnpManager::Rebalance(Devnode* devnode) {
  NTSTATUS result = STATUS_SUCCESS;
  Queue([&] { result = impl_->RebalanceDevnode(devnode); });
  WaitIdle();
  return result;
}

PDEVICE_OBJECT PnpManager::QueryTargetRelation(Devnode* devnode) {
  PDEVICE_OBJECT result = nullptr;
  Queue([&] {
    if (!impl_->HasStack(devnode) && devnode->pdo == nullptr) return;
    ULONG_PTR info = 0;
    NTSTATUS status = SendPnp(devnode, IRP_MN_QUERY_DEVICE_RELATIONS,
                              [](PIO_STACK_LOCATION sl) { sl->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; },
                              &info);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
    if (relations == nullptr) return;
    if (NT_SUCCESS(status) && relations->Count >= 1) result = relations->Objects[0];
    // The reference on the target is dropped with the others, so the caller gets a bare pointer,
    // good for comparing but not for keeping the device alive.
    for (ULONG i = 0; i < relations->Count; ++i) ObDereferenceObject(relations->Objects[i]);
    ExFreePool(relations);
  });
  WaitIdle();
  return result;
}

void PnpManager::Reenumerate(Devnode* devnode) {
  Queue([this, devnode] {
    // Tested on the PnP thread and not by the caller, because an operation queued earlier may
    // delete the devnode first.
    if (devnode->state != DevnodeState::kDeleted) impl_->Enumerate(devnode);
  });
  WaitIdle();
}

void PnpManager::InvalidateRelations(PDEVICE_OBJECT pdo) {
  Queue([this, pdo] {
    // The PDO is looked up only when the request runs. FromPdo compares pointers and does not read
    // the object, so a device that has left the tree meanwhile ends in the report below.
    Devnode* devnode = FromPdo(pdo);
    if (devnode == nullptr) {
      ReportViolation(rule::kNotAPdo, "IoInvalidateDeviceRelations: the device object is not a PDO of the tree");
      return;
    }
    impl_->Enumerate(devnode);
  });
}

void PnpManager::InvalidateState(PDEVICE_OBJECT pdo) {
  Queue([this, pdo] {
    Devnode* devnode = FromPdo(pdo);
    if (devnode == nullptr) {
      ReportViolation(rule::kNotAPdo, "IoInvalidateDeviceState: the device object is not a PDO of the tree");
      return;
    }
    impl_->QueryDeviceState(devnode);
  });
}

void PnpManager::RequestEject(PDEVICE_OBJECT pdo) {
  Queue([this, pdo] {
    Devnode* devnode = FromPdo(pdo);
    // An unknown PDO is passed over without a report, unlike in the two requests above.
    if (devnode == nullptr) return;
    auto it = impl_->root_pdos.find(pdo);
    bool root_device = devnode->parent == root_ && it != impl_->root_pdos.end();
    if (root_device) it->second->present = false;
    if (NT_SUCCESS(impl_->OrderlyRemove(devnode, !root_device))) {
      if (root_device) {
        auto& list = impl_->root_reported;
        // Searched by the captured pointer, as deleting the devnode has already cleared its own
        // pdo field.
        list.erase(std::remove(list.begin(), list.end(), pdo), list.end());
      }
    } else if (root_device) {
      it->second->present = true;
    }
  });
}

void PnpManager::NotifyHandleClosed(PDEVICE_OBJECT) {
  if (impl_->pending_removal.empty()) return;
  Queue([] {});  // the PnP thread retries the pending removals after every operation
}

std::vector<Devnode*> PnpManager::PowerOrderDown() {
  std::vector<Devnode*> out;
  // Subtree gives children before parents, so a device is powered down before the bus it depends
  // on. The root is left out because it has no stack to send to.
  for (Devnode* node : impl_->Subtree(root_)) {
    if (node != root_ && node->state == DevnodeState::kStarted) out.push_back(node);
  }
  return out;
}

// The machine ends: every device leaves the tree as at a full removal, children first, so every
// driver unloads and what it left in the pool is reported by its tag.
void PnpManager::Shutdown() {
  if (impl_->shut_down) return;
  impl_->shut_down = true;
  Queue([this] {
    // DeleteDevnode leaves pending children alone, so the list is emptied first to let every
    // devnode go. Open handles no longer delay a removal from here on.
    impl_->pending_removal.clear();
    impl_->root_reported.clear();
    // A copy, since each deletion takes the child out of the root's own list.
    for (Devnode* child : std::vector<Devnode*>(root_->children)) {
      auto it = impl_->root_pdos.find(child->pdo);
      if (it != impl_->root_pdos.end()) it->second->present = false;
      for (Devnode* node : impl_->Subtree(child)) impl_->SendRemove(node);
      impl_->DeleteDevnode(child);
    }
  });
  WaitIdle();
  // Done after the wait, when the queue has drained and the root's children have been taken down.
  // The root driver is unloaded only if none of its device objects is left.
  if (impl_->root_driver != nullptr && impl_->root_driver->DeviceObject == nullptr) {
    io::UnloadDriver(impl_->root_driver);
    impl_->root_driver = nullptr;
  }
}

void PnpManager::ReportLeaks() {
  for (auto& image : impl_->drivers) {
    // Meaningful after Shutdown: CheckUnloads has then had its last run, and a driver object still
    // set means that a device object kept it loaded.
    if (image->object != nullptr) {
      ReportViolation(rule::kDriverStillLoaded, "PnP: driver " + RegNarrow(image->service) +
                                                    " still loaded at the end (a device object was never deleted)");
    }
  }
}

}  // namespace sim
