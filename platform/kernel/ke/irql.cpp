// IRQL, spin locks, the cancel spin lock, processor stalls and the current thread.
#include <cstdio>

#include "platform/kernel/ke/kernel.h"

namespace ke {

// Keeps each thread's IRQL and models spin locks as words holding the owner's thread address, or
// zero when free. Acquiring raises the IRQL and then takes the lock; releasing frees the lock,
// wakes waiters and then sets the IRQL. The thread's held_spin_locks follows the lock words, and
// the checks on waits, lock order and IRQL changes depend on it. Broken rules go to the verifier,
// and many routines then carry on with the requested change.
std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// The callers here ignore the result and continue, so a call from too high an IRQL is reported but
// still takes effect.
bool CheckIrqlAtMost(const char* what, KIRQL highest) {
  KIRQL irql = T().irql;
  if (irql <= highest) return true;
  M().verifier().Report(sim::rule::kIrqlMismatch, std::string(what) + " called at IRQL " +
                                                      std::to_string(irql) + ", above " +
                                                      std::to_string(highest));
  return false;
}

namespace {

// A spin lock as something to wait on: free when zero; taking it stores the owner.
class SpinLockWaitable final : public sim::Waitable {
 public:
  explicit SpinLockWaitable(PKSPIN_LOCK lock) : lock_(lock) {}
  bool Signalled(const sim::Thread&) const override { return *lock_ == 0; }
  void Acquire(sim::Thread& waiter) override {
    *lock_ = reinterpret_cast<KSPIN_LOCK>(&waiter);
  }
  // DropSpinLock notifies with this same address.
  const void* Key() const override { return lock_; }
  std::string Describe() const override {
    // Stays in place when the lock word matches no thread the scheduler lists, for example after
    // the word was overwritten.
    std::string owner = "an unknown owner";
    for (const auto& t : S().threads()) {
      if (reinterpret_cast<KSPIN_LOCK>(t.get()) == *lock_) owner = "thread '" + t->name() + "'";
    }
    return "spin lock " + Hex(lock_) + " held by " + owner;
  }

 private:
  PKSPIN_LOCK lock_;
};

void TakeSpinLock(PKSPIN_LOCK lock) {
  sim::Thread& self = T();
  sim::Scheduler& s = S();
  // Returns without adding a second entry to held_spin_locks, so a lock appears there once and a
  // single release clears it.
  if (*lock == reinterpret_cast<KSPIN_LOCK>(&self)) {
    M().verifier().Report(sim::rule::kSpinLockRecursive,
                          "spin lock " + Hex(lock) + " acquired again by its owner");
    return;
  }
  // Comes before any blocking, so that an order that ends in deadlock is still reported.
  M().verifier().CheckLockOrder(lock, self.held_spin_locks, self.held_mutexes);
  // Other threads may run here, so the lock word is looked at only afterwards.
  s.SpinPoint();
  SpinLockWaitable waitable(lock);
  // Another processor holds it: this one spins, which the simulation models as blocking until
  // the owner lets go.
  while (*lock != reinterpret_cast<KSPIN_LOCK>(&self)) {
    // A free lock is taken directly, with no wait. Otherwise Acquire stores this thread in the
    // word when the wait is satisfied, which ends the loop; if the word holds anything else, the
    // loop tests again.
    if (*lock == 0) {
      *lock = reinterpret_cast<KSPIN_LOCK>(&self);
      break;
    }
    s.Wait(waitable);
  }
  self.held_spin_locks.push_back(lock);
}

bool DropSpinLock(PKSPIN_LOCK lock, const char* what) {
  sim::Thread& self = T();
  // A failed release changes neither the lock word nor the list, so the real owner keeps its lock.
  if (*lock != reinterpret_cast<KSPIN_LOCK>(&self)) {
    M().verifier().Report(sim::rule::kSpinLockNotOwner,
                          std::string(what) + " of spin lock " + Hex(lock) +
                              (*lock == 0 ? ", which is not held" : ", held by another thread"));
    return false;
  }
  *lock = 0;
  // Locks may be released in a different order from their acquisition. With A then B held,
  // releasing A leaves B, and back() still names the latest lock.
  for (auto it = self.held_spin_locks.rbegin(); it != self.held_spin_locks.rend(); ++it) {
    if (*it == lock) {
      self.held_spin_locks.erase(std::next(it).base());
      break;
    }
  }
  // The word is already zero here, so a waiter that is tested sees the lock free.
  S().Notify(lock);
  return true;
}

// The level is set even after a report. Going from DISPATCH_LEVEL to DISPATCH_LEVEL with an outer
// lock still held is fine; going to PASSIVE_LEVEL is not.
void SetIrql(KIRQL irql, const char* what) {
  sim::Thread& self = T();
  if (irql < DISPATCH_LEVEL && !self.held_spin_locks.empty()) {
    M().verifier().Report(sim::rule::kIrqlMismatch,
                          std::string(what) + " lowered the IRQL below DISPATCH_LEVEL while "
                                              "holding spin lock " +
                              Hex(self.held_spin_locks.back()));
  }
  self.irql = irql;
}

}  // namespace
}  // namespace ke

using namespace ke;

extern "C" {

KIRQL KeGetCurrentIrql(VOID) { return T().irql; }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  sim::Thread& self = T();
  KIRQL old = self.irql;
  // Raising to the current level is allowed; only a lower target is reported.
  if (NewIrql < old) {
    M().verifier().Report(sim::rule::kIrqlMismatch, "KeRaiseIrql to " + std::to_string(NewIrql) +
                                                        " from the higher " +
                                                        std::to_string(old));
  }
  self.irql = NewIrql;
  if (OldIrql != NULL) *OldIrql = old;
}

VOID KeLowerIrql(KIRQL NewIrql) {
  sim::Thread& self = T();
  if (NewIrql > self.irql) {
    M().verifier().Report(sim::rule::kIrqlMismatch, "KeLowerIrql to " + std::to_string(NewIrql) +
                                                        " from the lower " +
                                                        std::to_string(self.irql));
  }
  SetIrql(NewIrql, "KeLowerIrql");
}

KIRQL KeRaiseIrqlToDpcLevel(VOID) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  sim::Thread& self = T();
  CheckIrqlAtMost("KeAcquireSpinLock", DISPATCH_LEVEL);
  // Saved before the raise, so the caller can hand it back on release: from PASSIVE_LEVEL this
  // returns 0 and the thread runs at 2. A thread already at or above DISPATCH_LEVEL keeps its
  // level.
  KIRQL old = self.irql;
  if (self.irql < DISPATCH_LEVEL) self.irql = DISPATCH_LEVEL;
  TakeSpinLock(SpinLock);
  return old;
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  *OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock);
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  // The lock has to leave held_spin_locks before SetIrql runs, or an ordinary release to
  // PASSIVE_LEVEL would be reported as lowering the IRQL with a lock held. The IRQL is set even if
  // the release was refused.
  DropSpinLock(SpinLock, "KeReleaseSpinLock");
  sim::Thread& self = T();
  if (NewIrql > self.irql) {
    M().verifier().Report(sim::rule::kIrqlMismatch,
                          "KeReleaseSpinLock to IRQL " + std::to_string(NewIrql) +
                              ", above the current " + std::to_string(self.irql));
  }
  SetIrql(NewIrql, "KeReleaseSpinLock");
}

// Leaves the IRQL alone, so it is paired with KeReleaseSpinLockFromDpcLevel, which does not lower
// it either.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  if (T().irql < DISPATCH_LEVEL) {
    M().verifier().Report(sim::rule::kIrqlMismatch,
                          "KeAcquireSpinLockAtDpcLevel called at IRQL " +
                              std::to_string(T().irql) + ", below DISPATCH_LEVEL");
  }
  TakeSpinLock(SpinLock);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  DropSpinLock(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) {
  // The word is read again after yielding, because the owner may have let go meanwhile. A TRUE
  // result does not take the lock.
  if (*SpinLock != 0) S().Yield();  // a spinning processor lets the others on
  return *SpinLock == 0;
}

// Goes through the ordinary lock path, so the cancel lock takes part in the order, recursion and
// wait checks like any other.
VOID IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(S().cancel_spin_lock(), Irql); }

VOID IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(S().cancel_spin_lock(), Irql); }

// The busy-wait model: the stalling processor gives the others the stall's time (the clock
// moves by exactly that much once nothing else can run), keeping its IRQL and its locks.
VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
  if (MicroSeconds == 0) return;
  sim::Scheduler& s = S();
  // Calls the scheduler directly and not through CheckWait, since stalling at raised IRQL or with
  // a spin lock held is allowed where waiting is not.
  s.Wait(nullptr, 0, WaitAny, s.Now() + sim::Microseconds(MicroSeconds));
}

// The same address that lock words and a mutex's OwnerThread hold, so the pointers compare equal.
PKTHREAD KeGetCurrentThread(VOID) { return reinterpret_cast<PKTHREAD>(&T()); }

PETHREAD PsGetCurrentThread(VOID) { return reinterpret_cast<PETHREAD>(&T()); }

}  // extern "C"
