// The outside export drivers ze88cm and ze88wh on one machine: the system version they report,
// how each routine look-up answers, and the serial-device registrations of ze88cm with a log
// of every call. For tests, tools and devices; driver code sees only <ze88cm.h> and <ze88wh.h>.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ntstatus.h"
#include "platform/kernel/sim/machine.h"

struct _DEVICE_OBJECT;

namespace sim {

// The routines the ZOLVWH_Find* exports look up.
enum class ExportRoutine {
  kPoCallDriver,
  kPoStartNextPowerIrp,
  kPoSetPowerState,
  kPoRequestPowerIrp,
  kIoRegisterDeviceInterface,
  kIoSetDeviceInterfaceState,
  kIoOpenDeviceRegistryKey,
  kIoGetAttachedDeviceReference,
  kCount
};
const char* ExportRoutineName(ExportRoutine routine);

// How one look-up answers. By default: STATUS_SUCCESS and the platform's routine.
struct ExportLookup {
  NTSTATUS status = STATUS_SUCCESS;
  bool supplied = true;          // false: the slot receives NULL
  void* substitute = nullptr;    // non-null: handed out instead of the platform's routine
};

// One call into ze88cm's registration routines, in call order.
struct SerialDeviceCall {
  enum class Kind { kAdd, kRemove, kReestablish };
  Kind kind;
  uintptr_t handle = 0;                // returned by Add, passed to Remove and Reestablish
  _DEVICE_OBJECT* device = nullptr;    // Add only
  _DEVICE_OBJECT* pdo = nullptr;       // Add only
  NTSTATUS status = STATUS_SUCCESS;    // Reestablish only
  unsigned irql = 0;                   // the caller's IRQL
};

struct SerialDeviceRegistration {
  uintptr_t handle = 0;
  _DEVICE_OBJECT* device = nullptr;
  _DEVICE_OBJECT* pdo = nullptr;
  unsigned reestablished = 0;
};

class Exports : public Component {
 public:
  explicit Exports(Machine& machine);
  static Exports& Of(Machine& machine) { return machine.Get<Exports>(); }

  // The version code ZOLVWH_QuerySystemVersion writes (default kDefaultSystemVersion), or a
  // failure it returns instead.
  static constexpr int32_t kDefaultSystemVersion = 12;
  void SetSystemVersion(int32_t code) { version_code_ = code; }
  int32_t system_version() const { return version_code_; }
  void FailSystemVersion(NTSTATUS status) { version_status_ = status; }
  // ZOLVWH_QuerySystem98Gold succeeds only when set (default: not the first Windows 98).
  void SetWindows98Gold(bool gold) { win98_gold_ = gold; }
  // How often ZOLVWH_QuerySystemVersion was called.
  unsigned version_queries() const { return version_queries_; }

  // Look-up behaviour, per routine.
  void SetLookup(ExportRoutine routine, ExportLookup lookup);
  // The system has no such routine: STATUS_PROCEDURE_NOT_FOUND and NULL.
  void MakeMissing(ExportRoutine routine);
  // The look-up fails with `status` (negative) and NULL.
  void MakeLookupFail(ExportRoutine routine, NTSTATUS status = STATUS_UNSUCCESSFUL);
  // Hands `routine_address` out instead of the platform's routine (to watch a driver's calls).
  void Substitute(ExportRoutine routine, void* routine_address);
  const ExportLookup& lookup(ExportRoutine routine) const;
  unsigned lookup_count(ExportRoutine routine) const;

  // ze88cm failure modes. The next `count` calls (-1: every call) fail as given.
  void FailAddSerialDevice(int count = 1) { add_failures_ = count; }
  void FailReestablish(NTSTATUS status, int count = 1) {
    reestablish_status_ = status;
    reestablish_failures_ = count;
  }

  const std::vector<SerialDeviceCall>& serial_calls() const { return calls_; }
  const std::vector<SerialDeviceRegistration>& registrations() const { return registered_; }
  bool IsRegistered(uintptr_t handle) const;
  // Check at the machine's end that every registration was removed (default on).
  void set_check_registrations(bool check) { check_registrations_ = check; }

  // The export routines' bodies, called from their C entry points.
  NTSTATUS QuerySystemVersion(LONG* code);
  NTSTATUS QuerySystem98Gold();
  NTSTATUS Find(ExportRoutine routine, void* platform_routine, void** slot);
  uintptr_t AddSerialDevice(_DEVICE_OBJECT* device, _DEVICE_OBJECT* pdo);
  void RemoveSerialDevice(uintptr_t handle);
  NTSTATUS ReestablishSerialConnection(uintptr_t handle);

  void ReportLeaks() override;

 private:
  SerialDeviceRegistration* Registration(uintptr_t handle);

  int32_t version_code_ = kDefaultSystemVersion;
  NTSTATUS version_status_ = STATUS_SUCCESS;
  bool win98_gold_ = false;
  unsigned version_queries_ = 0;
  ExportLookup lookups_[static_cast<int>(ExportRoutine::kCount)];
  unsigned lookup_counts_[static_cast<int>(ExportRoutine::kCount)] = {};
  int add_failures_ = 0;
  int reestablish_failures_ = 0;
  NTSTATUS reestablish_status_ = STATUS_UNSUCCESSFUL;
  uintptr_t next_handle_ = 0x5E410000;
  bool check_registrations_ = true;
  std::vector<SerialDeviceCall> calls_;
  std::vector<SerialDeviceRegistration> registered_;
};

// The whole machine runs as the system of `code`: the exports report it, and on code 1 the PnP
// manager sends that system's legacy Plug and Play and power minors (and no surprise removal).
void EmulateSystemVersion(Machine& machine, int32_t code);

}  // namespace sim
