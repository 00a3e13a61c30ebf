// The I/O manager's state on one machine: the object headers behind driver, device and file
// objects, the object namespace (device names and symbolic links), and a record of every IRP the
// I/O manager knows, which the verifier's IRP rules read.
//
// Private to platform/kernel/io and platform/kernel/ob; other code uses sim_io.h.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel/io/sim_io.h"
#include "platform/kernel/sim/machine.h"

namespace sim::io {

// A pool tag spelled as it reads in memory ("Irp " -> 'I','r','p',' ').
constexpr ULONG Tag(const char (&s)[5]) {
  return ULONG(uint8_t(s[0])) | ULONG(uint8_t(s[1])) << 8 | ULONG(uint8_t(s[2])) << 16 |
         ULONG(uint8_t(s[3])) << 24;
}

// The pool tag of the IRPs and small records the I/O manager allocates for drivers.
constexpr ULONG kIoIrpTag = Tag("IoIr");

// Points a counted string at `s`'s characters (which must outlive it).
void SetUnicode(UNICODE_STRING* us, const std::u16string& s);
std::string Narrow(const std::u16string& s);

enum class ObjectKind { kDriver, kDevice, kFile };

// The header every object of the I/O manager has: the pointer count ObReferenceObject moves.
struct ObjectHeader {
  ObjectKind kind;
  void* body = nullptr;
  LONG_PTR pointer_count = 1;
  virtual ~ObjectHeader() = default;
};

struct DriverRecord;
struct FileRecord;

struct DeviceRecord : ObjectHeader {
  DEVICE_OBJECT* device = nullptr;
  DEVOBJ_EXTENSION devobj_extension{};
  std::u16string name;             // "" when unnamed
  PDEVICE_OBJECT attached_to = nullptr;  // the device this one is attached on top of
  bool delete_pending = false;
  uint64_t created_order = 0;
};

struct DriverRecord : ObjectHeader {
  DRIVER_OBJECT* driver = nullptr;
  DRIVER_EXTENSION extension{};
  std::u16string name;  // "\Driver\NAME"
  std::u16string registry_path;
  std::u16string service_name;  // DriverExtension->ServiceKeyName: the last part of the name
  struct ClientExtension {
    PVOID id;
    void* memory;
  };
  std::vector<ClientExtension> client_extensions;
};

struct FileRecord : ObjectHeader {
  FILE_OBJECT file{};
  PDEVICE_OBJECT named_device = nullptr;  // the device the name led to (FILE_OBJECT.DeviceObject)
  std::u16string file_name;               // storage of FILE_OBJECT.FileName
  bool opened = false;                    // the create succeeded: a close is owed
  bool cleanup_sent = false;
  IO_SECURITY_CONTEXT security{};  // what the create request carries
  KEVENT event{};  // signalled when an I/O of this file without its own event completes
  KEVENT lock{};   // serialises the I/O of a synchronous file, as Windows does
};

enum class IrpKind {
  kAllocated,    // IoAllocateIrp: pool memory, freed by IoFreeIrp
  kInitialized,  // IoInitializeIrp on the driver's own memory
  kManaged,      // built by the I/O manager (IoBuild*, applications): finished at completion
};

enum class IrpState { kIdle, kInFlight, kFinished };

struct IrpRecord {
  IrpKind kind = IrpKind::kInitialized;
  IrpState state = IrpState::kIdle;
  uint64_t sequence = 0;  // order of (re)initialisation: walks over IRPs go in this order
  bool guard = false;  // a spare location sits below the first one (our own allocations)
  CCHAR boost = 0;     // the last priority boost given to IoCompleteRequest
  bool kept = false;   // a completion routine at the top returned MORE_PROCESSING_REQUIRED
  // (device, location) for each IoCallDriver not yet unwound by completion.
  std::vector<std::pair<PDEVICE_OBJECT, int>> outstanding;
  // Managed IRPs: what completion hands back to the requester, and where.
  std::function<void(const IO_STATUS_BLOCK&)> on_finish;
  const void* tag = nullptr;  // the requester's mark (an OVERLAPPED), for cancelling one request
  PFILE_OBJECT file = nullptr;  // referenced while the IRP is outstanding
  uint64_t thread = 0;          // the issuing thread
  void* user_buffer = nullptr;  // buffered copy-back target
  ULONG user_length = 0;
  bool copy_back = false;
};

// One active IoCallDriver: lets the pending rule see the location's pending bit even when the
// IRP has been completed (and its location cleared) before the dispatch routine returned.
struct DispatchFrame {
  PIRP irp;
  int location;
  PDEVICE_OBJECT device;
  uint64_t thread;
  bool unwound = false;
  bool pending_marked = false;
};

// A dispatch routine returned STATUS_PENDING before marking the IRP, while the IRP was still
// below it: its completion routine may yet mark it. Checked when completion passes the location.
struct PendingCheck {
  PIRP irp;
  int location;
  PDEVICE_OBJECT device;
  UCHAR major;
};

class IoManager : public Component {
 public:
  explicit IoManager(Machine& machine);
  ~IoManager() override;

  static IoManager& Get();

  // Objects.
  ObjectHeader* FindObject(const void* body);
  DeviceRecord* Device(const DEVICE_OBJECT* device);
  DriverRecord* Driver(const DRIVER_OBJECT* driver);
  FileRecord* File(const FILE_OBJECT* file);
  void Register(ObjectHeader* header);
  void Dereference(ObjectHeader* header);  // the pointer count reached zero: delete the object

  // Namespace.
  NTSTATUS InsertName(const std::u16string& name, DeviceRecord* device);
  void RemoveName(const std::u16string& name);
  NTSTATUS InsertLink(const std::u16string& link, const std::u16string& target);
  NTSTATUS RemoveLink(const std::u16string& link);
  static std::u16string CanonicalLinkName(const std::u16string& name);
  // Follows links from `path` to a device; `rest` receives what follows the device's name.
  NTSTATUS Resolve(const std::u16string& path, PDEVICE_OBJECT* device, std::u16string* rest);

  // IRPs.
  IrpRecord* FindIrp(const IRP* irp);
  IrpRecord& TrackIrp(PIRP irp, IrpKind kind);
  void InitIrp(PIRP irp, USHORT size, CCHAR stack_size, bool guard);
  void Unwound(PIRP irp, int location, bool pending);  // completion moved past `location`
  void ForgetFrames(PIRP irp);                          // the IRP is freed or reinitialised
  void FinishIrp(PIRP irp);                             // final completion of a managed IRP
  void ReleaseIrpMemory(PIRP irp);
  void DiscardIrp(PIRP irp);  // a managed IRP that could not be set up: never sent
  PIRP AllocateManagedIrp(CCHAR stack_size);
  // The outstanding requests the application side issued that `match` selects, oldest first
  // (a stable order, so that a seed replays the same run).
  std::vector<PIRP> ManagedRequests(const std::function<bool(const IrpRecord&)>& match);
  size_t OutstandingAt(PDEVICE_OBJECT device, bool exclude_current_dispatch);

  Machine& machine;
  uint64_t next_device_number = 1;
  uint64_t next_irp_sequence = 1;
  uint64_t device_order = 0;
  std::unordered_map<const void*, ObjectHeader*> objects;
  std::vector<DriverRecord*> drivers;  // in creation order
  struct NameEntry {
    std::u16string name;  // as created
    DeviceRecord* device = nullptr;
    std::u16string target;  // a symbolic link's target when device is null
  };
  std::map<std::u16string, NameEntry> names;  // keyed by NameKey
  std::unordered_map<const IRP*, IrpRecord> irps;
  std::list<DispatchFrame*> frames;
  std::vector<PendingCheck> pending_checks;
  std::deque<PIRP> quarantine;  // finished managed IRPs, kept so a second completion is caught
  // Non-zero while final completion drops an IRP's file reference: a close owed then is sent
  // from a work item, never from inside the completing driver's call.
  int completing = 0;
};

uint64_t CurrentThreadId();

// Buffers of a device-control request as its transfer method says; of a read or write as the
// device's DO_BUFFERED_IO / DO_DIRECT_IO flags say. False when memory ran out.
bool SetupIoctlBuffers(PIRP irp, IrpRecord& rec, ULONG code, PVOID in, ULONG in_len, PVOID out,
                       ULONG out_len);
bool SetupTransferBuffers(PIRP irp, IrpRecord& rec, PDEVICE_OBJECT device, UCHAR major, PVOID buffer,
                          ULONG length);

// A verifier finding when the caller's IRQL is above what `routine` allows.
void CheckIrql(const char* routine, KIRQL highest);

// The last reference to a file object went: IRP_MJ_CLOSE when it was opened, then deletion.
void FileReachedZero(FileRecord* file);

}  // namespace sim::io
