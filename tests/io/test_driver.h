// A small driver for I/O manager tests: each device's dispatch routines are C++ callables the
// test sets, and every request it sees is recorded (major function, file name of a create).
#pragma once

#include <wdm.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/kernel/io/sim_io.h"

namespace iotest {

using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

struct DeviceBehaviour {
  Dispatch dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1];
  std::vector<UCHAR> seen;             // major functions in arrival order
  std::vector<std::u16string> opened;  // FileObject->FileName of each create
};

// Completes the IRP with `status` and `information`, returning `status`.
inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline std::map<PDEVICE_OBJECT, DeviceBehaviour*>& Behaviours() {
  static std::map<PDEVICE_OBJECT, DeviceBehaviour*> map;
  return map;
}

inline NTSTATUS DispatchAny(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  DeviceBehaviour* b = Behaviours()[device];
  b->seen.push_back(sp->MajorFunction);
  if (sp->MajorFunction == IRP_MJ_CREATE && sp->FileObject) {
    b->opened.push_back(sim::io::ToU16(&sp->FileObject->FileName));
  }
  if (b->dispatch[sp->MajorFunction]) return b->dispatch[sp->MajorFunction](device, irp);
  // Create, cleanup and close succeed; everything else is not supported.
  switch (sp->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
      return Complete(irp, STATUS_SUCCESS);
    default:
      return Complete(irp, STATUS_NOT_SUPPORTED);
  }
}

inline NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& mj : driver->MajorFunction) mj = DispatchAny;
  return STATUS_SUCCESS;
}

inline PDRIVER_OBJECT LoadTestDriver(const std::u16string& name = u"iotest") {
  NTSTATUS status;
  PDRIVER_OBJECT d = sim::io::LoadDriver(name, Entry, &status);
  EXPECT_EQ(status, STATUS_SUCCESS);
  return d;
}

// A device of the test driver, its behaviour kept in `b` (which must outlive the device).
inline PDEVICE_OBJECT MakeDevice(PDRIVER_OBJECT driver, DeviceBehaviour* b, const wchar_t* name = nullptr,
                                 bool exclusive = false, ULONG flags = DO_BUFFERED_IO,
                                 ULONG extension = 16) {
  UNICODE_STRING us{};
  if (name) {
    us.Buffer = const_cast<PWSTR>(name);
    while (name[us.Length / 2]) us.Length += 2;
    us.MaximumLength = us.Length;
  }
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, extension, name ? &us : nullptr, FILE_DEVICE_UNKNOWN, 0,
                                   exclusive, &device);
  EXPECT_EQ(status, STATUS_SUCCESS);
  if (!device) return nullptr;
  device->Flags |= flags;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  Behaviours()[device] = b;
  return device;
}

inline void DeleteDevice(PDEVICE_OBJECT device) {
  Behaviours().erase(device);
  IoDeleteDevice(device);
}

inline UNICODE_STRING Us(const wchar_t* s) {
  UNICODE_STRING us{};
  us.Buffer = const_cast<PWSTR>(s);
  while (s[us.Length / 2]) us.Length += 2;
  us.MaximumLength = us.Length;
  return us;
}

}  // namespace iotest
