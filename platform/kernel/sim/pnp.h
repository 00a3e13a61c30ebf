// The Plug and Play manager of one simulated machine: the device tree, the install table that
// plays the INFs' part, driver loading and unloading, and the sequences of PnP requests Windows
// sends (enumeration, start, stop, removal, surprise removal, disable, rebalance), plus the
// device interfaces registered on the devnodes.
//
// Model:
//  - Every PnP operation runs on the PnP manager's own thread (a system work item), one at a
//    time, at PASSIVE_LEVEL, so PnP IRPs reach a devnode one at a time. A test's call (Plug,
//    Unplug, Disable ...) queues the operation and waits until the tree has settled, including
//    the re-enumerations that drivers ask for meanwhile with IoInvalidateDeviceRelations.
//  - Devices on the root enumerator are plugged by tests and device models with a RootDevice
//    description; their PDO belongs to the PnP manager's root driver, which answers the PDO's
//    PnP and power requests from the description and hands every other request to the model.
//  - A bus driver's children come from its BusRelations answers, as on Windows.
//  - Left out: resources (QUERY_RESOURCE_REQUIREMENTS and FILTER_RESOURCE_REQUIREMENTS are sent,
//    START gets no resource lists, nothing is arbitrated); filter drivers (one function driver
//    per devnode); the requests Windows sends for things this machine lacks (QUERY_BUS_INFORMATION,
//    QUERY_RESOURCES, QUERY_INTERFACE, DEVICE_USAGE_NOTIFICATION, EJECT, SET_LOCK, removal and
//    ejection relations); PnP notifications to drivers and programs (so no program vetoes a
//    query-remove); hardware profiles (CURRENT_HWPROFILE opens the base key); parallel work on
//    siblings. A duplicate instance path, a bug check on Windows, is a verifier finding.
//    ParentIdPrefix has Windows' shape ("depth&hash&0") but not its hash.
//
// This is the simulation's own C++ interface (tests, tools, devices, the Win32 layer). Driver
// code never includes it.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/sim/machine.h"

namespace sim {

namespace rule {
// A driver still loaded when the machine ends: one of its device objects was never deleted.
inline constexpr const char* kDriverStillLoaded = "driver-still-loaded";
// A device object that is not a PDO of the tree given where the PnP manager needs one (a bug
// check on Windows).
inline constexpr const char* kNotAPdo = "not-a-pdo";
}  // namespace rule

// Where a devnode stands (Windows' devnode states, simplified).
enum class DevnodeState : uint8_t {
  kEnumerated,     // IDs known, no driver yet (or none installed: see problem)
  kDriversAdded,   // AddDevice done, not started
  kStarted,
  kQueryStopped,
  kStopped,        // stopped for a rebalance
  kQueryRemoved,
  kSurpriseRemoved,
  kRemoved,        // REMOVE sent; the PDO is still reported (disabled or failed)
  kDeleted,        // gone from the tree
};
const char* DevnodeStateName(DevnodeState state);

// Problem codes as Device Manager shows them (CM_PROB_*), 0 when none.
inline constexpr uint32_t kProblemNone = 0;
inline constexpr uint32_t kProblemFailedStart = 10;     // CM_PROB_FAILED_START
inline constexpr uint32_t kProblemDisabled = 22;        // CM_PROB_DISABLED
inline constexpr uint32_t kProblemFailedInstall = 28;   // CM_PROB_FAILED_INSTALL (no driver)
inline constexpr uint32_t kProblemFailedAdd = 31;       // CM_PROB_FAILED_ADD
inline constexpr uint32_t kProblemFailedPostStart = 43; // CM_PROB_FAILED_POST_START

struct DriverImage;

// One node of the device tree.
struct Devnode {
  std::u16string instance_path;   // "ROOT\ZE88TEST\0000": device ID, '\', instance ID
  std::u16string device_id;
  std::u16string instance_id;     // as the bus answered it (before any parent prefix)
  std::vector<std::u16string> hardware_ids;
  std::vector<std::u16string> compatible_ids;
  std::u16string description;     // DeviceTextDescription
  std::u16string location;        // DeviceTextLocationInformation
  DEVICE_CAPABILITIES capabilities{};

  Devnode* parent = nullptr;
  std::vector<Devnode*> children;  // in the order the parent reported them
  PDEVICE_OBJECT pdo = nullptr;    // referenced for the devnode's life

  // Installation (from the install table).
  std::u16string service;          // driver name, empty when none matched
  std::u16string matching_id;
  GUID class_guid{};
  std::u16string class_name;
  std::u16string driver_key;       // "{guid}\0000", empty when no driver is installed
  DriverImage* driver = nullptr;   // the loaded function driver, while its stack exists

  DevnodeState state = DevnodeState::kEnumerated;
  uint32_t problem = kProblemNone;
  NTSTATUS problem_status = STATUS_SUCCESS;
  PNP_DEVICE_STATE device_state_bits = 0;  // the last QUERY_PNP_DEVICE_STATE answer
  bool disabled = false;
  bool reported = true;            // still in the parent's last relations answer

  // The registry paths of the devnode's keys.
  std::u16string EnumKeyPath() const;       // \Registry\Machine\SYSTEM\CurrentControlSet\Enum\<path>
  std::u16string HardwareKeyPath() const;   // ...\Enum\<path>\Device Parameters
  std::u16string DriverKeyPath() const;     // ...\Control\Class\{guid}\NNNN (empty if none)
};

// A device on the root enumerator, as a test or a device model describes it.
struct RootDevice {
  std::u16string device_id = u"ROOT\\UNKNOWN";  // the enumerator\\device part of the path
  std::u16string instance_id;                    // empty: the next free "0000", "0001" ...
  std::vector<std::u16string> hardware_ids;      // empty: the device ID alone
  std::vector<std::u16string> compatible_ids;
  std::u16string description;
  std::u16string location;
  // What the PDO answers to QUERY_CAPABILITIES (Size and Version are the asker's). By default
  // S0 -> D0, S1..S3 -> D3, S4/S5 -> D3, no wake, UniqueID set, surprise removal OK.
  std::optional<DEVICE_CAPABILITIES> capabilities;
  PNP_DEVICE_STATE device_state_bits = 0;        // QUERY_PNP_DEVICE_STATE answer
  // Requests to the PDO that are not PnP or power (URBs, IOCTLs of a bus model ...). Without a
  // handler they complete with STATUS_INVALID_DEVICE_REQUEST. The handler completes the IRP.
  std::function<NTSTATUS(PDEVICE_OBJECT pdo, PIRP irp)> dispatch;
  // Optional: sees each PnP IRP before the PDO's own answer; returning a status completes the IRP
  // with it (a model failing START, say), std::nullopt lets the PDO answer.
  std::function<std::optional<NTSTATUS>(PDEVICE_OBJECT pdo, PIRP irp)> pnp_filter;
  // Optional: sees each power IRP first; returning a status means the handler took the IRP
  // (completed or pended it, PoStartNextPowerIrp included), std::nullopt lets the PDO answer.
  std::function<std::optional<NTSTATUS>(PDEVICE_OBJECT pdo, PIRP irp)> power_filter;
};

// One entry of the install table: what an INF's models section says for one ID.
struct InstallEntry {
  std::u16string id;           // a hardware or compatible ID (compared case-insensitively)
  std::u16string service;      // the driver name, as registered with RegisterDriver
  GUID class_guid{};           // the setup class ({4D36E978-...} Ports, {4D36E96D-...} Modem ...)
  std::u16string class_name;   // "Ports", "Modem" ...
  // Runs once when the driver key is made for a devnode (an INF's AddReg): seed parameters in
  // the driver key and the hardware key ("Device Parameters").
  std::function<void(const std::u16string& driver_key_path, const std::u16string& hardware_key_path)>
      add_registry;
};

// A loaded driver.
struct DriverImage {
  std::u16string service;
  PDRIVER_INITIALIZE entry = nullptr;
  PDRIVER_OBJECT object = nullptr;   // while loaded
  int load_count = 0;                // how many times DriverEntry ran
  int unload_count = 0;              // how many times it was unloaded
};

// One registered device interface.
struct DeviceInterface {
  GUID class_guid{};
  std::u16string reference;       // empty when none
  std::u16string link;            // "\??\ROOT#ZE88TEST#0000#{guid}[\ref]"
  Devnode* devnode = nullptr;
  bool enabled = false;
  // The name programs open: "\\?\ROOT#ZE88TEST#0000#{guid}[\ref]".
  std::u16string UserPath() const;
};

class PnpManager : public Component {
 public:
  explicit PnpManager(Machine& machine);
  ~PnpManager() override;
  void Shutdown() override;
  void ReportLeaks() override;

  // ---- Installation -----------------------------------------------------------------------
  void Install(InstallEntry entry);
  // Takes the entries of an ID out of the install table (their INF package was removed);
  // devnodes keep the driver they have until they are installed again.
  void RemoveInstall(std::u16string_view id);
  // Registers a driver's entry point under its service name (the driver image on disk).
  void RegisterDriver(std::u16string_view service, PDRIVER_INITIALIZE entry);
  DriverImage* FindDriver(std::u16string_view service);

  // ---- The tree ---------------------------------------------------------------------------
  Devnode* root() { return root_; }
  Devnode* Find(std::u16string_view instance_path);
  Devnode* FromPdo(PDEVICE_OBJECT pdo);
  // Every devnode still in the tree, parents before children.
  std::vector<Devnode*> Devnodes();
  // The device tree as ze88sim prints it.
  std::string Dump();

  // ---- Operations (each waits until the tree has settled) ---------------------------------
  // Plugs a device into the root enumerator; returns its devnode (nullptr if it could not be
  // made, e.g. a duplicate instance path).
  Devnode* Plug(RootDevice device);
  // A bus model's device (the USB hub's port device, say) joins the root enumerator's children:
  // its PDO, made by the model's own driver, answers the PnP requests itself. Returns the devnode.
  Devnode* PlugPdo(PDEVICE_OBJECT pdo);
  // The device vanishes: surprise removal of its subtree, children first, then REMOVE of each
  // (the PDO's owner deletes a PDO it no longer has at that REMOVE). For devices on the root
  // enumerator, plugged with Plug or PlugPdo; a bus driver's children vanish through its
  // relations answers.
  void Unplug(Devnode* devnode);
  // The same for a model whose device went, without waiting: callable at <= DISPATCH_LEVEL from
  // any thread (a hub's disconnect).
  void PdoGone(PDEVICE_OBJECT pdo);
  // Device Manager's disable and enable. Disable is an orderly removal that keeps the devnode
  // (QUERY_REMOVE of the subtree, children first; a veto cancels and is returned).
  NTSTATUS Disable(Devnode* devnode);
  NTSTATUS Enable(Devnode* devnode);
  // An orderly removal of the device and its subtree, the way an eject or an uninstall asks for
  // it: the devnode goes from the tree unless a driver vetoes (the veto is returned).
  NTSTATUS QueryRemove(Devnode* devnode);
  // A rebalance of one started device: QUERY_STOP, STOP, START (CANCEL_STOP after a veto).
  NTSTATUS Rebalance(Devnode* devnode);
  // IRP_MN_QUERY_DEVICE_RELATIONS(TargetDeviceRelation) to the devnode's stack: the PDO the
  // stack answers (unreferenced; the answer's reference is dropped), nullptr if none.
  PDEVICE_OBJECT QueryTargetRelation(Devnode* devnode);
  // Re-enumerates a devnode's children as IoInvalidateDeviceRelations would, and waits.
  void Reenumerate(Devnode* devnode);
  // Waits until no PnP operation is queued or running.
  void WaitIdle();

  // ---- Handles (the I/O manager tells the PnP manager) ------------------------------------
  // A surprise-removed devnode gets its REMOVE once the last file open on its stack is closed.
  // By default the files are the I/O manager's count per device object; a test may count
  // otherwise. The I/O manager reports each device's last close.
  void set_open_handle_counter(std::function<int(PDEVICE_OBJECT pdo)> counter) {
    open_handles_ = std::move(counter);
  }
  void NotifyHandleClosed(PDEVICE_OBJECT device);
  // Off (the default): a vanished parent's REMOVE waits until each child has had its own.
  // On: a parent whose remaining children only wait for their handles to close is removed
  // first, so its bus driver meets children still surprise-removed ("orphans"), whose REMOVE
  // follows their last close.
  void set_remove_parent_first(bool on) { remove_parent_first_ = on; }

  // ---- Machine behaviour ------------------------------------------------------------------
  // The machine emulates version code 1: no SURPRISE_REMOVAL (a vanished device gets REMOVE
  // only), and system power reaches drivers as IRP_MJ_PNP minors 0x17 (set) and 0x18 (query).
  void set_legacy_code1(bool on) { legacy_code1_ = on; }
  bool legacy_code1() const { return legacy_code1_; }

  // ---- Device interfaces ------------------------------------------------------------------
  // The interfaces of a class, enabled ones only unless include_disabled.
  std::vector<const DeviceInterface*> Interfaces(const GUID& class_guid, bool include_disabled = false);
  std::vector<const DeviceInterface*> InterfacesOf(const Devnode* devnode);

  // ---- For the kernel routines (wdm/pnp.h, wdm/po.h) --------------------------------------
  // Queues an operation for the PnP thread.
  void Queue(std::function<void()> operation);
  void InvalidateRelations(PDEVICE_OBJECT pdo);
  void InvalidateState(PDEVICE_OBJECT pdo);
  void RequestEject(PDEVICE_OBJECT pdo);
  NTSTATUS RegisterInterface(PDEVICE_OBJECT pdo, const GUID& guid, std::u16string_view reference,
                             std::u16string* link);
  NTSTATUS SetInterfaceState(std::u16string_view link, bool enable);
  // Runs on the PnP thread: every devnode in the order power goes down (children first).
  std::vector<Devnode*> PowerOrderDown();
  // Sends a PnP IRP to the top of a devnode's stack and waits for it (PnP thread only).
  NTSTATUS SendPnp(Devnode* devnode, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup,
                   ULONG_PTR* information = nullptr, PDEVICE_OBJECT target = nullptr);
  Machine& machine() { return machine_; }

  struct Impl;

 private:
  Machine& machine_;
  std::unique_ptr<Impl> impl_;
  Devnode* root_ = nullptr;
  std::function<int(PDEVICE_OBJECT)> open_handles_;
  bool legacy_code1_ = false;
  bool remove_parent_first_ = false;
  friend struct Impl;
  friend Impl& PnpImpl(PnpManager& pm);
};

// Setup class GUIDs the system's devices install under.
extern const GUID kClassGuidPorts;    // {4D36E978-E325-11CE-BFC1-08002BE10318}
extern const GUID kClassGuidModem;    // {4D36E96D-E325-11CE-BFC1-08002BE10318}
extern const GUID kClassGuidUsb;      // {36FC9E60-C465-11CF-8056-444553540000}
extern const GUID kClassGuidSystem;   // {4D36E97D-E325-11CE-BFC1-08002BE10318}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in upper case (registry key names) or lower case (link
// names), as Windows writes them.
std::u16string GuidText(const GUID& guid, bool upper = true);

}  // namespace sim
