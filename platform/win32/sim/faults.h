// Calls of one kind (heap allocations, registry calls) made to fail in turn, so that a test can
// fail each call of a run once: FailAfter(skip, count) lets `skip` more calls succeed and then
// fails `count` of them (-1: every one after). calls() counts every call, the failed ones too.
//
// This is the simulation's own C++ interface (platform, tests).
#pragma once

#include <cstdint>

namespace sim::win32 {

class CallFaults {
 public:
  void FailAfter(int skip, int count = 1) {
    skip_ = skip;
    fail_ = count;
  }
  void Clear() { fail_ = 0; }
  uint64_t calls() const { return calls_; }
  uint64_t failures() const { return failures_; }

  // Counts a call; true when it is to fail.
  bool Take() {
    ++calls_;
    if (fail_ == 0) return false;
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    if (fail_ > 0) --fail_;
    ++failures_;
    return true;
  }

 private:
  uint64_t calls_ = 0;
  uint64_t failures_ = 0;
  int skip_ = 0;
  int fail_ = 0;
};

}  // namespace sim::win32
