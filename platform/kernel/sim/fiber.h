// User-level execution contexts (fibers) for simulated threads: every simulated thread of a
// machine runs on the one host thread that runs the machine, each on a stack of its own, and a
// hand-over is a switch of the callee-saved registers and the stack pointer.
//
// Each stack is mapped with an inaccessible guard page below it, so that a simulated thread that
// overflows its stack is reported by name instead of corrupting its neighbour. The sanitizer
// build tells AddressSanitizer about every switch, and every fiber keeps its own exception state
// (the caught-exception chain and std::uncaught_exceptions()), which the C++ runtime otherwise
// keeps per host thread.
#pragma once

#include <cstddef>

namespace sim {

class Fiber {
 public:
  // The context that is running now (a host thread's own stack, or a fiber it was created on):
  // it gets no stack of its own and is saved on its first SwitchTo.
  Fiber();
  // A context that, on its first resumption, calls entry(argument) on a fresh stack of
  // `stack_size` bytes. `entry` must never return: it ends with ExitTo. `name` (kept, not
  // copied) names the thread in a stack-overflow report.
  Fiber(void (*entry)(void*), void* argument, const char* name, size_t stack_size = kStackSize);
  ~Fiber();  // releases the stack; the fiber must not be running
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Saves the running context (which must be this fiber) and resumes `to`; returns when another
  // context switches back to this one.
  void SwitchTo(Fiber& to);
  // The last switch of a fiber whose entry has finished: resumes `to` and never comes back. The
  // stack can be released once another context runs.
  [[noreturn]] void ExitTo(Fiber& to);

  // Generous, since sanitizer frames are large; untouched pages cost nothing.
  static constexpr size_t kStackSize = size_t{1} << 20;

 private:
  struct ExceptionState {
    void* caught = nullptr;
    unsigned int uncaught = 0;
  };
  static void Start();  // first code of a new fiber
  void SaveExceptionState();
  void RestoreExceptionState();
  void AfterSwitch();

  void* sp_ = nullptr;        // saved stack pointer while not running
  char* mapping_ = nullptr;   // guard page + stack, nullptr for an adopted context
  size_t mapping_size_ = 0;
  void (*entry_)(void*) = nullptr;
  void* argument_ = nullptr;
  const char* name_ = "";
  ExceptionState exceptions_;
  // AddressSanitizer's view of the stack and the fake stack saved while switched away.
  const void* stack_bottom_ = nullptr;
  size_t stack_size_ = 0;
  void* fake_stack_ = nullptr;
};

}  // namespace sim
