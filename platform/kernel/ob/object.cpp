// Object references: the pointer count behind ObReferenceObject and ObDereferenceObject for the
// I/O manager's objects (driver, device and file objects). An object's memory lives until its
// count reaches zero, so a deleted device stays readable while references remain.
#include "platform/kernel/io/io_manager.h"
#include "platform/kernel/sim/verifier.h"

// The kit leaves object types opaque; here a type is the kind of object it names.
struct _OBJECT_TYPE {
  sim::io::ObjectKind kind;
};

namespace {
_OBJECT_TYPE device_type{sim::io::ObjectKind::kDevice};
_OBJECT_TYPE driver_type{sim::io::ObjectKind::kDriver};
_OBJECT_TYPE file_type{sim::io::ObjectKind::kFile};
POBJECT_TYPE device_type_ptr = &device_type;
POBJECT_TYPE driver_type_ptr = &driver_type;
POBJECT_TYPE file_type_ptr = &file_type;
}  // namespace

extern "C" {
POBJECT_TYPE* IoDeviceObjectType = &device_type_ptr;
POBJECT_TYPE* IoDriverObjectType = &driver_type_ptr;
POBJECT_TYPE* IoFileObjectType = &file_type_ptr;
}

namespace sim::io {

void IoManager::Dereference(ObjectHeader* h) {
  if (h->pointer_count > 0) return;
  switch (h->kind) {
    case ObjectKind::kDevice: {
      auto* d = static_cast<DeviceRecord*>(h);
      if (!d->delete_pending) {
        ReportViolation(rule::kBadParameter,
                        "ObDereferenceObject: device object " + Narrow(d->name) +
                            " dereferenced below zero before IoDeleteDevice");
        h->pointer_count = 1;
        return;
      }
      objects.erase(h->body);
      std::free(d->device);
      delete d;
      return;
    }
    case ObjectKind::kDriver: {
      auto* d = static_cast<DriverRecord*>(h);
      objects.erase(h->body);
      for (auto it = drivers.begin(); it != drivers.end(); ++it) {
        if (*it == d) {
          drivers.erase(it);
          break;
        }
      }
      for (auto& ext : d->client_extensions) std::free(ext.memory);
      delete d->driver;
      delete d;
      return;
    }
    case ObjectKind::kFile:
      FileReachedZero(static_cast<FileRecord*>(h));
      return;
  }
}

}  // namespace sim::io

using sim::io::IoManager;

// Adds a reference. Any IRQL <= DISPATCH_LEVEL. Returns the new count.
extern "C" LONG_PTR FASTCALL ObfReferenceObject(PVOID Object) {
  IoManager& io = IoManager::Get();
  sim::io::ObjectHeader* h = io.FindObject(Object);
  if (!h) {
    sim::ReportViolation(sim::rule::kBadParameter, "ObReferenceObject on an unknown object");
    return 0;
  }
  return ++h->pointer_count;
}

// Drops a reference; at zero the object is deleted (a file object is closed first).
// Any IRQL <= DISPATCH_LEVEL.
extern "C" LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object) {
  IoManager& io = IoManager::Get();
  sim::io::ObjectHeader* h = io.FindObject(Object);
  if (!h) {
    sim::ReportViolation(sim::rule::kBadParameter,
                         "ObDereferenceObject on an unknown or already deleted object");
    return 0;
  }
  if (h->pointer_count <= 0) {
    sim::ReportViolation(sim::rule::kBadParameter, "ObDereferenceObject below zero");
    return 0;
  }
  LONG_PTR count = --h->pointer_count;
  if (count == 0) io.Dereference(h);
  return count;
}

// References an object known by its pointer, checking its type when one is given.
extern "C" NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess,
                                               POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode) {
  IoManager& io = IoManager::Get();
  sim::io::ObjectHeader* h = io.FindObject(Object);
  if (!h) {
    sim::ReportViolation(sim::rule::kBadParameter, "ObReferenceObjectByPointer on an unknown object");
    return STATUS_INVALID_PARAMETER;
  }
  if (ObjectType && ObjectType->kind != h->kind) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  ++h->pointer_count;
  return STATUS_SUCCESS;
}
