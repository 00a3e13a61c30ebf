// The I/O manager's C++ interface for the simulation (PnP manager, Win32, devices, tools, tests):
// loading drivers, listing what the object namespace holds, opening files, and building and
// sending requests as the application side does. Driver code never includes this.
//
// IRP ownership, as on Windows: an IRP from IoAllocateIrp or IoInitializeIrp belongs to its
// allocator, whose completion routine must return STATUS_MORE_PROCESSING_REQUIRED (completion
// that passes the top of such an IRP is a verifier finding). IRPs from IoBuildDeviceIoControl-
// Request, IoBuildSynchronousFsdRequest, SendSynchronous and the application side belong to the
// I/O manager, which finishes them when completion passes their top: buffered copy-back, the
// status block, the event, then the IRP is retired (a later completion of it is caught).
#pragma once

#include <wdm.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {
namespace rule {
// METHOD_BUFFERED: a driver reported more bytes than the caller's output buffer holds.
inline constexpr const char* kInformationExceedsBuffer = "irp-information-exceeds-output-buffer";
}  // namespace rule

namespace io {

// Creates the driver object "\Driver\<name>" and runs its DriverEntry on the calling thread (at
// PASSIVE_LEVEL). On failure the object is deleted and nullptr returned; *status gets
// DriverEntry's status either way. `registry_path` is the service key DriverEntry is given.
PDRIVER_OBJECT LoadDriver(const std::u16string& name, PDRIVER_INITIALIZE entry, NTSTATUS* status,
                          const std::u16string& registry_path = u"");
// Calls DriverUnload (when set) and deletes the driver object. Devices the driver left behind
// are a verifier finding.
void UnloadDriver(PDRIVER_OBJECT driver);
PDRIVER_OBJECT FindDriver(const std::u16string& name);

struct DriverInfo {
  std::u16string name;
  PDRIVER_OBJECT driver;
  std::vector<PDEVICE_OBJECT> devices;
};
struct DeviceInfo {
  std::u16string name;  // "" when unnamed
  PDEVICE_OBJECT device;
  std::u16string driver;
  PDEVICE_OBJECT attached_to;  // the lower device, or nullptr
  LONG_PTR pointer_count;
  bool delete_pending;
};
struct LinkInfo {
  std::u16string link;  // canonical: "\GLOBAL??\NAME" for DOS names
  std::u16string target;
};
std::vector<DriverInfo> Drivers();
std::vector<DeviceInfo> Devices();  // every device object still in memory, oldest first
std::vector<LinkInfo> Links();

// The drivers, device objects and symbolic links, one per line, for ze88sim and failure dumps.
std::string Describe();

std::u16string DeviceName(PDEVICE_OBJECT device);
PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device);
LONG_PTR PointerCount(const void* object);
bool ObjectExists(const void* object);
// IRPs dispatched to `device` and not yet completed past it.
size_t OutstandingIrps(PDEVICE_OBJECT device);
// The priority boost last given to IoCompleteRequest for this IRP.
CCHAR LastBoost(PIRP irp);

// Follows symbolic links from an NT path ("\??\COM3", "\Device\X\Tsp", "\GLOBAL??\...").
NTSTATUS ResolvePath(const std::u16string& path, PDEVICE_OBJECT* device, std::u16string* rest);

// Sends a kernel request to the top of `device`'s stack and waits for its final completion
// (PASSIVE_LEVEL). `setup` fills the first stack location (its parameters); the status starts
// as `initial` (Plug and Play requests start as STATUS_NOT_SUPPORTED). Returns the final status
// block; STATUS_INSUFFICIENT_RESOURCES when no IRP could be built.
IO_STATUS_BLOCK SendSynchronous(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                                const std::function<void(PIO_STACK_LOCATION)>& setup = {},
                                NTSTATUS initial = STATUS_NOT_SUPPORTED);

// --- The application side's requests ---------------------------------------------------------

struct OpenParameters {
  ACCESS_MASK desired_access = GENERIC_READ | GENERIC_WRITE;
  ULONG share_access = 0;
  ULONG disposition = FILE_OPEN;
  ULONG options = 0;            // FILE_SYNCHRONOUS_IO_NONALERT, FILE_DIRECTORY_FILE ...
  bool synchronous = true;      // FO_SYNCHRONOUS_IO: requests are serialised and waited for
};

// Opens a file object on the device an NT path names: the exclusive check, IRP_MJ_CREATE on the
// top of the stack, waited for. On success *file holds the opener's reference.
NTSTATUS OpenFile(const std::u16string& nt_path, const OpenParameters& params, PFILE_OBJECT* file);
// The last handle went: IRP_MJ_CLEANUP now, waited for, then the opener's reference is dropped;
// IRP_MJ_CLOSE follows once no request of the file is outstanding.
void CleanupAndRelease(PFILE_OBJECT file);
bool IsSynchronous(PFILE_OBJECT file);
// Signalled when a request of the file that has no event of its own completes.
PKEVENT FileEvent(PFILE_OBJECT file);
// Waits for the file's synchronous-I/O lock / releases it.
void LockFile(PFILE_OBJECT file);
void UnlockFile(PFILE_OBJECT file);

struct Request {
  UCHAR major = IRP_MJ_READ;
  UCHAR minor = 0;
  ULONG ioctl = 0;  // IRP_MJ_DEVICE_CONTROL / INTERNAL_DEVICE_CONTROL
  void* input = nullptr;
  ULONG input_length = 0;
  void* output = nullptr;  // read buffer, or the ioctl's output buffer
  ULONG output_length = 0;
  LARGE_INTEGER offset{};
  FILE_INFORMATION_CLASS info_class = FileStandardInformation;  // QUERY/SET_INFORMATION
  // Runs once at final completion (at the completing IRQL, up to DISPATCH_LEVEL), after the
  // copy-back, with the final status and the byte count (clipped to the caller's buffer).
  std::function<void(const IO_STATUS_BLOCK&)> done;
  const void* tag = nullptr;  // e.g. the OVERLAPPED, for CancelIoEx
};

// Builds an IRP for `request` on `file` (buffers as the device's flags and the ioctl's method
// say) and sends it to the top of the file's stack. Returns what the dispatch routine returned.
// When no IRP can be built, `done` runs at once with STATUS_INSUFFICIENT_RESOURCES, which is
// also returned: `done` always runs exactly once.
NTSTATUS SendFileRequest(PFILE_OBJECT file, const Request& request);
// IoCancelIrp on each outstanding request of `file`: those of the calling thread only, or every
// one (with tag, only the matching one). Returns how many were found.
size_t CancelFileRequests(PFILE_OBJECT file, bool calling_thread_only, const void* tag);
size_t OutstandingFileRequests(PFILE_OBJECT file, bool calling_thread_only, const void* tag);
// IoCancelIrp on every outstanding application request the calling thread issued (a thread
// that ends cancels its I/O, as Windows does). Returns how many were found.
size_t CancelThreadRequests();

uint64_t CurrentThreadId();

// The characters of a counted string.
std::u16string ToU16(PCUNICODE_STRING s);

// The key object names compare by: upper case, as the object manager compares them.
std::u16string NameKey(const std::u16string& name);

}  // namespace io
}  // namespace sim
