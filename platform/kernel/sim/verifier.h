// The verifier: always on, like the kit's driver verifier. A rule broken by driver (or platform)
// code is recorded with the place and the machine's seed, printed at once, and makes the test
// fail unless the test says it expected it. Where carrying on would corrupt the simulation (an
// IRP completed twice), the offending call is refused after the violation is recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Rule names, used to record a violation and by tests that expect one.
namespace rule {
inline constexpr const char* kIrpCompletedTwice = "irp-completed-twice";
inline constexpr const char* kIrpCompletedWithCancelRoutine = "irp-completed-with-cancel-routine";
inline constexpr const char* kIrpNoStackLocation = "irp-no-stack-location";
inline constexpr const char* kPendingNotMarked = "pending-not-marked";
inline constexpr const char* kWaitAtRaisedIrql = "wait-at-raised-irql";
inline constexpr const char* kSpinLockNotOwner = "spin-lock-released-by-non-owner";
inline constexpr const char* kSpinLockHeldAcrossWait = "spin-lock-held-across-wait";
inline constexpr const char* kSpinLockRecursive = "spin-lock-acquired-recursively";
inline constexpr const char* kLockOrder = "lock-order";
inline constexpr const char* kIrqlMismatch = "irql-mismatch";
inline constexpr const char* kPoolLeak = "pool-leak";
inline constexpr const char* kPoolDoubleFree = "pool-double-free";
inline constexpr const char* kIrpsOutstandingAtDelete = "irps-outstanding-at-device-delete";
inline constexpr const char* kHandleLeak = "handle-leak";
inline constexpr const char* kDeadlock = "deadlock";
inline constexpr const char* kBadParameter = "bad-parameter";
inline constexpr const char* kMutexNotOwner = "mutex-released-by-non-owner";
inline constexpr const char* kLockHeldOnReturn = "lock-held-on-return";
inline constexpr const char* kFreedWhileQueued = "freed-while-queued";
inline constexpr const char* kUnhandledException = "unhandled-exception";
}  // namespace rule

struct Violation {
  std::string rule;
  std::string detail;
  uint64_t seed = 0;
};

class Verifier {
 public:
  // Records a violation; prints it with the seed and the running thread.
  void Report(const char* rule, std::string detail);
  // Declared lock order: `before` must never be acquired while `after` is held. Applies to spin
  // locks (KSPIN_LOCK) and mutexes (KMUTEX), by address.
  void DeclareLockOrder(const void* before, const void* after);
  // Checks an acquisition of `lock` against the declared orders and the locks held.
  void CheckLockOrder(const void* lock, const std::vector<const void*>& held_spin_locks,
                      const std::vector<const void*>& held_mutexes);
  // Whether violations are printed as they are recorded (on by default).
  bool print = true;

  const std::vector<Violation>& violations() const { return violations_; }
  // Removes and returns the recorded violations (a test that expected some takes them).
  std::vector<Violation> Take();
  // True and removes them when at least one violation of `rule` was recorded.
  bool TakeRule(const char* rule);
  // How many violations of `rule` are recorded.
  size_t Count(const char* rule) const;

  uint64_t seed = 0;

 private:
  std::vector<Violation> violations_;
  friend class Scheduler;
 public:
  std::vector<std::pair<const void*, const void*>> lock_orders;
};

// Records a violation on the current machine (fatal when there is no machine).
void ReportViolation(const char* rule, std::string detail);

}  // namespace sim
