// The PnP manager's own state, shared by its source files (tree, root enumerator, registry keys,
// interfaces, kernel routines). Not for use outside platform/kernel/pnp and platform/kernel/po.
#pragma once

#include <wdm.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel/io/sim_io.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/power.h"

namespace sim {

// A device on the root enumerator: the description and the PDO's own state.
struct RootPdo {
  RootDevice described;
  DEVICE_CAPABILITIES caps{};
  PDEVICE_OBJECT pdo = nullptr;
  bool present = true;  // false once unplugged or ejected: REMOVE deletes the PDO
  WaitWakeSlot wake;
};

struct PnpManager::Impl {
  explicit Impl(PnpManager& owner) : pm(owner) {}

  PnpManager& pm;
  std::vector<std::unique_ptr<Devnode>> nodes;    // in the tree (searched)
  // Deleted devnodes stay allocated for a while, so that a Devnode* a test holds stays readable,
  // but out of every search: plug cycles cost the same however many went before. The most recent
  // kKeptDeleted are kept, and any that a device interface or a devnode in the tree still names.
  std::vector<std::unique_ptr<Devnode>> deleted;
  static constexpr size_t kKeptDeleted = 64;
  void ForgetDeleted();
  std::vector<InstallEntry> installs;
  std::vector<std::unique_ptr<DriverImage>> drivers;
  std::vector<std::unique_ptr<DeviceInterface>> interfaces;  // in order of registration
  std::unordered_map<std::u16string, DeviceInterface*> interface_by_link;  // by RegUpcased link
  std::unordered_map<const Devnode*, int> interfaces_naming;  // how many name each devnode
  void NameInterface(DeviceInterface* item, Devnode* devnode);

  // The operation queue and the PnP thread (one system work item at a time).
  std::deque<std::function<void()>> queue;
  bool worker_running = false;
  bool idle_event_ready = false;
  KEVENT idle_event;
  WORK_QUEUE_ITEM work_item;
  bool shut_down = false;

  // The root enumerator.
  PDRIVER_OBJECT root_driver = nullptr;
  std::vector<PDEVICE_OBJECT> root_reported;  // the root's relations, in plug order
  std::map<PDEVICE_OBJECT, std::unique_ptr<RootPdo>> root_pdos;

  // Devnodes whose REMOVE waits for handles to close (surprise-removed) or for children.
  std::vector<Devnode*> pending_removal;

  // ---- PnP thread ---------------------------------------------------------------------------
  void EnsureIdleEvent();
  static VOID WorkerRoutine(PVOID context);
  void RunQueue();

  // Tree.
  Devnode* NewDevnode(Devnode* parent, PDEVICE_OBJECT pdo);
  void Enumerate(Devnode* devnode);
  bool IdentifyNew(Devnode* devnode);
  void InstallAndStart(Devnode* devnode);
  bool MatchDriver(Devnode* devnode);
  bool AddDriver(Devnode* devnode);
  void StartDevnode(Devnode* devnode);
  void QueryDeviceState(Devnode* devnode);
  void QueryCapabilities(Devnode* devnode, PDEVICE_OBJECT target);
  std::vector<Devnode*> Subtree(Devnode* devnode);  // children first, the devnode last
  bool HasStack(const Devnode* devnode) const;
  void SurpriseRemoveSubtree(Devnode* devnode);
  void Vanish(Devnode* devnode);
  void ProcessPendingRemovals();
  int OpenHandles(PDEVICE_OBJECT pdo);
  void SendRemove(Devnode* devnode);
  void DeleteDevnode(Devnode* devnode);
  bool IsPendingRemoval(const Devnode* devnode) const;
  NTSTATUS OrderlyRemove(Devnode* devnode, bool keep_devnode);
  NTSTATUS RebalanceDevnode(Devnode* devnode);
  void FailStarted(Devnode* devnode, uint32_t problem);
  void CheckUnloads();
  std::u16string ParentPrefix(const Devnode* parent) const;

  // Strings the drivers answer (pool memory, freed here with ExFreePool).
  bool QueryIdString(Devnode* devnode, BUS_QUERY_ID_TYPE type, std::vector<std::u16string>* out,
                     bool multi, NTSTATUS* status_out = nullptr);
  std::u16string QueryText(Devnode* devnode, DEVICE_TEXT_TYPE type);

  // Registry.
  void WriteEnumKey(Devnode* devnode);
  void MakeDriverKey(Devnode* devnode, const InstallEntry& entry);
  void SetConfigFlags(Devnode* devnode);

  // Interfaces.
  void DisableInterfaces(Devnode* devnode);
  DeviceInterface* FindInterface(std::u16string_view link);

  // Root enumerator.
  void CreateRootDriver();
  PDEVICE_OBJECT CreateRootPdo(RootDevice device);
  static NTSTATUS RootDispatch(PDEVICE_OBJECT device, PIRP irp);
};

// The machine's PnP manager, for the kernel routines (nullptr outside a machine).
PnpManager* CurrentPnp();
PowerManager* CurrentPower();

// Helpers shared by the PnP and power sources.
NTSTATUS SendAndWait(PDEVICE_OBJECT top, const std::function<void(PIO_STACK_LOCATION)>& setup,
                     const std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>& call, ULONG_PTR* information,
                     const std::function<void(PIRP)>& finished);
std::u16string ToU16(PCWSTR text);
std::u16string ToU16(const UNICODE_STRING& text);
bool IdsEqual(std::u16string_view a, std::u16string_view b);
// A pool copy of a string (NUL-terminated), or of a list as REG_MULTI_SZ.
PWSTR PoolString(const std::u16string& text, ULONG tag);
PWSTR PoolMultiString(const std::vector<std::u16string>& list, ULONG tag);

// The pool tag of the PnP manager's own allocations handed to drivers.
inline constexpr ULONG kPnpTag = 0x20506E50;  // "PnP "

}  // namespace sim
