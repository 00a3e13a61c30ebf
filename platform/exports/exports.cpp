// ze88cm and ze88wh: the system version, the look-up of optional kernel routines, and ze88cm's
// registration of serial devices. Each export forwards to the machine's sim::Exports, which
// tests configure and read.
#include <wdm.h>
#include <ze88cm.h>
#include <ze88wh.h>

#include <cstdio>

#include "platform/kernel/sim/exports.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/verifier.h"

namespace sim {

namespace {

// Indexed by the numeric value of ExportRoutine, so the entries must stay in the enum's order. The
// assertion below checks only the number of entries; two swapped names would still compile and be
// reported for the wrong routine.
constexpr const char* kRoutineNames[] = {
    "PoCallDriver",
    "PoStartNextPowerIrp",
    "PoSetPowerState",
    "PoRequestPowerIrp",
    "IoRegisterDeviceInterface",
    "IoSetDeviceInterfaceState",
    "IoOpenDeviceRegistryKey",
    "IoGetAttachedDeviceReference",
};
static_assert(sizeof(kRoutineNames) / sizeof(kRoutineNames[0]) ==
              static_cast<size_t>(ExportRoutine::kCount));

int Index(ExportRoutine routine) { return static_cast<int>(routine); }

// Gives handles in violation texts as lower-case hex, so 16 becomes "0x10". The widest 64-bit
// value takes 18 characters and a terminator, which fits the buffer.
std::string HandleText(uintptr_t handle) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(handle));
  return text;
}

// A failure count: -1 fails for ever, n > 0 fails n more times.
bool TakeFailure(int& count) {
  if (count == 0) return false;
  // Only positive counts are used up: a count of 2 goes 2, 1, 0, giving two failures and then
  // successes. A negative count is left alone, so it never reaches the zero that ends the
  // failures.
  if (count > 0) --count;
  return true;
}

}  // namespace

const char* ExportRoutineName(ExportRoutine routine) {
  int index = Index(routine);
  // The range check comes before the table access, so kCount itself or a stray cast value yields
  // "?" and not a read past the end.
  if (index < 0 || index >= Index(ExportRoutine::kCount)) return "?";
  return kRoutineNames[index];
}

Exports::Exports(Machine&) {}

// Replaces the whole answer for the routine, so the last of MakeMissing, MakeLookupFail and
// Substitute to run decides what Find returns.
void Exports::SetLookup(ExportRoutine routine, ExportLookup lookup) {
  lookups_[Index(routine)] = lookup;
}

void Exports::MakeMissing(ExportRoutine routine) {
  SetLookup(routine, ExportLookup{STATUS_PROCEDURE_NOT_FOUND, false, nullptr});
}

// The status is independent of the pointer: since supplied is false, Find stores null even when
// the status given here is a success code. A test can thus produce a look-up that succeeds without
// a routine.
void Exports::MakeLookupFail(ExportRoutine routine, NTSTATUS status) {
  SetLookup(routine, ExportLookup{status, false, nullptr});
}

// A null address does not make the routine missing; Find then falls back to the platform's own
// routine.
void Exports::Substitute(ExportRoutine routine, void* routine_address) {
  SetLookup(routine, ExportLookup{STATUS_SUCCESS, true, routine_address});
}

const ExportLookup& Exports::lookup(ExportRoutine routine) const {
  return lookups_[Index(routine)];
}

unsigned Exports::lookup_count(ExportRoutine routine) const {
  return lookup_counts_[Index(routine)];
}

bool Exports::IsRegistered(uintptr_t handle) const {
  for (const auto& registration : registered_) {
    if (registration.handle == handle) return true;
  }
  return false;
}

// The pointer refers to an element inside registered_, so don't hold it across an add or a remove.
// An unknown handle gives nullptr.
SerialDeviceRegistration* Exports::Registration(uintptr_t handle) {
  for (auto& registration : registered_) {
    if (registration.handle == handle) return &registration;
  }
  return nullptr;
}

NTSTATUS Exports::QuerySystemVersion(LONG* code) {
  ++version_queries_;
  // A configured failure takes precedence over the null check and leaves *code unwritten. The
  // query has been counted by then in either case.
  if (!NT_SUCCESS(version_status_)) return version_status_;
  if (code == nullptr) return STATUS_INVALID_PARAMETER;
  *code = version_code_;
  return version_status_;
}

NTSTATUS Exports::QuerySystem98Gold() { return win98_gold_ ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; }

NTSTATUS Exports::Find(ExportRoutine routine, void* platform_routine, void** slot) {
  // Counted before the argument check, so a call with a null slot still shows in lookup_count.
  ++lookup_counts_[Index(routine)];
  if (slot == nullptr) return STATUS_INVALID_PARAMETER;
  const ExportLookup& answer = lookups_[Index(routine)];
  // The slot is written on both paths, so the caller never keeps an old pointer after a failed
  // look-up. The status is returned separately and unchanged.
  if (!answer.supplied || !NT_SUCCESS(answer.status)) {
    *slot = nullptr;
  } else {
    *slot = answer.substitute != nullptr ? answer.substitute : platform_routine;
  }
  return answer.status;
}

uintptr_t Exports::AddSerialDevice(_DEVICE_OBJECT* device, _DEVICE_OBJECT* pdo) {
  SerialDeviceCall call{SerialDeviceCall::Kind::kAdd};
  call.device = device;
  call.pdo = pdo;
  call.irql = KeGetCurrentIrql();
  // An injected failure registers nothing and uses up no handle value, but the call is still
  // recorded below.
  if (!TakeFailure(add_failures_)) {
    call.handle = next_handle_;
    // Values only move forward and a removed one isn't handed out again, so a stale handle does
    // not match a later registration.
    next_handle_ += 0x10;
    registered_.push_back(SerialDeviceRegistration{call.handle, device, pdo, 0});
  }
  calls_.push_back(call);
  return call.handle;
}

void Exports::RemoveSerialDevice(uintptr_t handle) {
  SerialDeviceCall call{SerialDeviceCall::Kind::kRemove};
  call.handle = handle;
  call.irql = KeGetCurrentIrql();
  // Recorded before the search, so that a removal with an unknown handle appears in the call list
  // too.
  calls_.push_back(call);
  for (auto it = registered_.begin(); it != registered_.end(); ++it) {
    if (it->handle == handle) {
      registered_.erase(it);
      // The erase invalidates the loop's iterator, so the function must leave here.
      return;
    }
  }
  // A handle never handed out, or one removed already: the caller keeps a stale handle.
  ReportViolation(rule::kBadParameter,
                  "ZOLVCM_RemoveSerialDevice: handle " + HandleText(handle) + " is not registered");
}

NTSTATUS Exports::ReestablishSerialConnection(uintptr_t handle) {
  SerialDeviceCall call{SerialDeviceCall::Kind::kReestablish};
  call.handle = handle;
  call.irql = KeGetCurrentIrql();
  // A zero handle skips the search and fails with STATUS_INVALID_HANDLE without a violation; a
  // nonzero handle that isn't registered gets the same status and is also reported.
  SerialDeviceRegistration* registration = handle != 0 ? Registration(handle) : nullptr;
  if (handle != 0 && registration == nullptr) {
    ReportViolation(rule::kBadParameter, "ZOLVCM_ReestablishSerialConnection: handle " +
                                             HandleText(handle) + " is not registered");
  }
  // Tested before TakeFailure, so a call with a bad handle doesn't use up an injected failure
  // meant for a registered device.
  if (registration == nullptr) {
    call.status = STATUS_INVALID_HANDLE;
  } else if (TakeFailure(reestablish_failures_)) {
    call.status = reestablish_status_;
  } else {
    ++registration->reestablished;
    call.status = STATUS_SUCCESS;
  }
  // Recorded last because the entry carries the status chosen above.
  calls_.push_back(call);
  return call.status;
}

// Sets the reported version and the PnP manager's flag together so they agree. Code 1 turns the
// flag on; any other code turns it off again.
void EmulateSystemVersion(Machine& machine, int32_t code) {
  Exports::Of(machine).SetSystemVersion(code);
  machine.Get<PnpManager>().set_legacy_code1(code == 1);
}

void Exports::ReportLeaks() {
  // Lets a test that leaves devices registered on purpose end without violations; otherwise each
  // remaining handle is reported separately.
  if (!check_registrations_) return;
  for (const auto& registration : registered_) {
    ReportViolation(rule::kHandleLeak, "ze88cm serial device " + HandleText(registration.handle) +
                                           " still registered at the end");
  }
}

}  // namespace sim

namespace {

// Looks up the machine on each call and keeps no reference, so an export acts on the machine that
// is current at that moment.
sim::Exports& Current() { return sim::Exports::Of(sim::Machine::Require()); }

template <class Routine>
NTSTATUS FindRoutine(sim::ExportRoutine which, Routine platform_routine, Routine* slot) {
  // Find writes to this untyped local, and the result is cast back to the caller's routine type
  // afterwards. A null slot is passed on as null, so Find does the counting and the rejection.
  void* found = nullptr;
  NTSTATUS status = Current().Find(which, reinterpret_cast<void*>(platform_routine),
                                   slot != nullptr ? &found : nullptr);
  if (slot != nullptr) *slot = reinterpret_cast<Routine>(found);
  return status;
}

}  // namespace

// Any IRQL.
extern "C" NTSTATUS ZOLVWH_QuerySystemVersion(PLONG Code) {
  return Current().QuerySystemVersion(Code);
}

// Any IRQL.
extern "C" NTSTATUS ZOLVWH_QuerySystem98Gold(VOID) { return Current().QuerySystem98Gold(); }

// The look-ups run at PASSIVE_LEVEL in DriverEntry and AddDevice.
extern "C" NTSTATUS ZOLVWH_FindPoCallDriver(ZOLVWH_PO_CALL_DRIVER* Routine) {
  return FindRoutine<ZOLVWH_PO_CALL_DRIVER>(sim::ExportRoutine::kPoCallDriver, &PoCallDriver,
                                            Routine);
}

// In each of these wrappers the enum value, the platform routine and the pointer type must name
// the same routine: the enum value picks the configured answer and the counter, while the address
// is what the caller receives when no substitute is set.
extern "C" NTSTATUS ZOLVWH_FindPoStartNextPowerIrp(ZOLVWH_PO_START_NEXT_POWER_IRP* Routine) {
  return FindRoutine<ZOLVWH_PO_START_NEXT_POWER_IRP>(sim::ExportRoutine::kPoStartNextPowerIrp,
                                                     &PoStartNextPowerIrp, Routine);
}

extern "C" NTSTATUS ZOLVWH_FindPoSetPowerState(ZOLVWH_PO_SET_POWER_STATE* Routine) {
  return FindRoutine<ZOLVWH_PO_SET_POWER_STATE>(sim::ExportRoutine::kPoSetPowerState,
                                                &PoSetPowerState, Routine);
}

extern "C" NTSTATUS ZOLVWH_FindPoRequestPowerIrp(ZOLVWH_PO_REQUEST_POWER_IRP* Routine) {
  return FindRoutine<ZOLVWH_PO_REQUEST_POWER_IRP>(sim::ExportRoutine::kPoRequestPowerIrp,
                                                  &PoRequestPowerIrp, Routine);
}

extern "C" NTSTATUS ZOLVWH_FindIoRegisterDeviceInterface(
    ZOLVWH_IO_REGISTER_DEVICE_INTERFACE* Routine) {
  return FindRoutine<ZOLVWH_IO_REGISTER_DEVICE_INTERFACE>(
      sim::ExportRoutine::kIoRegisterDeviceInterface, &IoRegisterDeviceInterface, Routine);
}

extern "C" NTSTATUS ZOLVWH_FindIoSetDeviceInterfaceState(
    ZOLVWH_IO_SET_DEVICE_INTERFACE_STATE* Routine) {
  return FindRoutine<ZOLVWH_IO_SET_DEVICE_INTERFACE_STATE>(
      sim::ExportRoutine::kIoSetDeviceInterfaceState, &IoSetDeviceInterfaceState, Routine);
}

extern "C" NTSTATUS ZOLVWH_FindIoOpenDeviceRegistryKey(
    ZOLVWH_IO_OPEN_DEVICE_REGISTRY_KEY* Routine) {
  return FindRoutine<ZOLVWH_IO_OPEN_DEVICE_REGISTRY_KEY>(
      sim::ExportRoutine::kIoOpenDeviceRegistryKey, &IoOpenDeviceRegistryKey, Routine);
}

extern "C" NTSTATUS ZOLVWH_FindIoGetAttachedDeviceReference(
    ZOLVWH_IO_GET_ATTACHED_DEVICE_REFERENCE* Routine) {
  return FindRoutine<ZOLVWH_IO_GET_ATTACHED_DEVICE_REFERENCE>(
      sim::ExportRoutine::kIoGetAttachedDeviceReference, &IoGetAttachedDeviceReference, Routine);
}

// PASSIVE_LEVEL (the serial start hook).
extern "C" HANDLE ZOLVCM_AddSerialDevice(PDEVICE_OBJECT DeviceObject,
                                         PDEVICE_OBJECT PhysicalDeviceObject) {
  // The handle is a number from a counter cast to HANDLE, not an address or a kernel object; it is
  // only good for passing back to the two calls below.
  return reinterpret_cast<HANDLE>(Current().AddSerialDevice(DeviceObject, PhysicalDeviceObject));
}

// PASSIVE_LEVEL (stop, and the freeing of the serial state).
extern "C" VOID ZOLVCM_RemoveSerialDevice(HANDLE Handle) {
  Current().RemoveSerialDevice(reinterpret_cast<uintptr_t>(Handle));
}

// PASSIVE_LEVEL (the return to D0).
extern "C" NTSTATUS ZOLVCM_ReestablishSerialConnection(HANDLE Handle) {
  return Current().ReestablishSerialConnection(reinterpret_cast<uintptr_t>(Handle));
}
