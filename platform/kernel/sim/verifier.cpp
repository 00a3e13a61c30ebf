/*
 * Records broken driver rules as violations and answers tests that ask which ones occurred.
 * ReportViolation finds the current machine's verifier and hands over to Report, which adds the
 * running thread, its activity and the virtual time, prints if print is set, and appends to
 * violations_. CheckLockOrder scans the declared pairs and ends in Report too, while Take and
 * TakeRule remove entries from the list that Count only reads.
 */
#include "platform/kernel/sim/verifier.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/kernel/sim/machine.h"
#include "platform/kernel/sim/scheduler.h"

namespace sim {

void Verifier::Report(const char* rule, std::string detail) {
  Thread* t = Scheduler::Current();
  std::string where = t != nullptr ? t->name() : "host";
  if (t != nullptr && !t->activity.empty()) where += " (" + t->activity + ")";
  // Scheduler ticks are 100 ns, so 25,000,000 of them print as t=2.500000 s. Host code, with no
  // current thread, gets no time.
  if (Machine* m = Machine::Current(); m != nullptr && t != nullptr) {
    char at[48];
    std::snprintf(at, sizeof at, ", t=%.6f s", static_cast<double>(m->scheduler().Now()) / 1e7);
    where += at;
  }
  if (print) {
    std::fprintf(stderr, "verifier: %s: %s [thread %s, seed %" PRIu64 "]\n", rule, detail.c_str(),
                 where.c_str(), seed);
  }
  violations_.push_back(Violation{rule, detail + " [thread " + where + "]", seed});
}

void Verifier::DeclareLockOrder(const void* before, const void* after) {
  lock_orders.emplace_back(before, after);
}

void Verifier::CheckLockOrder(const void* lock, const std::vector<const void*>& held_spin_locks,
                              const std::vector<const void*>& held_mutexes) {
  for (const auto& [before, after] : lock_orders) {
    // A pair matters only when its first lock is the one being taken; taking the second while
    // holding the first is the declared order.
    if (before != lock) continue;
    bool held = std::find(held_spin_locks.begin(), held_spin_locks.end(), after) !=
                    held_spin_locks.end() ||
                std::find(held_mutexes.begin(), held_mutexes.end(), after) != held_mutexes.end();
    if (held) {
      char text[160];
      std::snprintf(text, sizeof text, "lock %p acquired while holding %p, declared to follow it",
                    lock, after);
      Report(rule::kLockOrder, text);
    }
  }
}

std::vector<Violation> Verifier::Take() {
  std::vector<Violation> taken;
  taken.swap(violations_);
  return taken;
}

bool Verifier::TakeRule(const char* rule) {
  // v.rule is a std::string, so this compares text, not pointers.
  auto first = std::remove_if(violations_.begin(), violations_.end(),
                              [&](const Violation& v) { return v.rule == rule; });
  bool any = first != violations_.end();
  violations_.erase(first, violations_.end());
  return any;
}

size_t Verifier::Count(const char* rule) const {
  return static_cast<size_t>(std::count_if(violations_.begin(), violations_.end(),
                                           [&](const Violation& v) { return v.rule == rule; }));
}

void ReportViolation(const char* rule, std::string detail) {
  Machine::Require().verifier().Report(rule, std::move(detail));
}

}  // namespace sim
