#include "platform/kernel/sim/fiber.h"

#include <cxxabi.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define ZE88_FIBER_ASAN 1
#endif

#if !defined(__x86_64__)
#error "the fiber switch is written for x86-64"
#endif

// Saves the callee-saved registers, the SSE and x87 control words and the stack pointer of the
// running context into *save_sp and continues on next_sp, as saved by an earlier switch or laid
// out by Fiber's constructor. A new fiber's first `ret` lands in the trampoline, which calls
// r12 with a 16-byte aligned stack and marks the end of the call chain for unwinders.
extern "C" void ze88_fiber_switch(void** save_sp, void* next_sp);
extern "C" void ze88_fiber_trampoline();
asm(R"(
  .text
  .globl ze88_fiber_switch
  .hidden ze88_fiber_switch
  .type ze88_fiber_switch, @function
ze88_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size ze88_fiber_switch, .-ze88_fiber_switch

  .globl ze88_fiber_trampoline
  .hidden ze88_fiber_trampoline
  .type ze88_fiber_trampoline, @function
ze88_fiber_trampoline:
  .cfi_startproc
  .cfi_undefined rip
  xorl %ebp, %ebp
  callq *%r12
  ud2
  .cfi_endproc
  .size ze88_fiber_trampoline, .-ze88_fiber_trampoline
)");

namespace sim {
namespace {

// The context running on this host thread (nullptr before its first switch) and the one that
// switched to it last.
thread_local Fiber* t_current = nullptr;
thread_local Fiber* t_from = nullptr;

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Stacks of ended fibers, kept for the next ones: a machine starts and ends many threads.
std::mutex g_stacks_mu;
std::vector<char*> g_free_stacks;
constexpr size_t kKeptStacks = 64;

// The guard page and the stack of the running fiber, checked by the fault handler.
struct GuardInfo {
  const char* low = nullptr;
  const char* high = nullptr;
  const char* name = nullptr;
};
thread_local GuardInfo t_guard;
struct sigaction g_previous_segv;

void OnSegv(int signal, siginfo_t* info, void* context) {
  const char* address = static_cast<const char*>(info->si_addr);
  if (t_guard.low != nullptr && address >= t_guard.low && address < t_guard.high) {
    char text[256];
    int n = std::snprintf(text, sizeof text,
                          "fatal: simulated thread '%s' overflowed its stack (%zu KiB)\n",
                          t_guard.name, Fiber::kStackSize / 1024);
    if (n > 0) {
      ssize_t written = write(STDERR_FILENO, text, static_cast<size_t>(n));
      (void)written;
    }
    std::abort();
  }
  // Not a stack overflow of a fiber: whoever handled the fault before handles it.
  if ((g_previous_segv.sa_flags & SA_SIGINFO) != 0 && g_previous_segv.sa_sigaction != nullptr) {
    g_previous_segv.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous_segv.sa_handler != SIG_DFL && g_previous_segv.sa_handler != SIG_IGN) {
    g_previous_segv.sa_handler(signal);
    return;
  }
  ::signal(SIGSEGV, SIG_DFL);  // the fault repeats and ends the process as usual
}

// An overflow faults with the stack exhausted, so the handler runs on a stack of its own (one
// per host thread) and is installed once per process.
void InstallOverflowReport() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnSegv;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &g_previous_segv);
  });
  thread_local bool alternate_stack = false;
  if (alternate_stack) return;
  alternate_stack = true;
  constexpr size_t kSignalStack = 64 * 1024;
  void* memory = mmap(nullptr, kSignalStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack;
  std::memset(&stack, 0, sizeof stack);
  stack.ss_sp = memory;
  stack.ss_size = kSignalStack;
  sigaltstack(&stack, nullptr);
}

char* TakeStack(size_t mapping_size) {
  {
    std::lock_guard<std::mutex> lock(g_stacks_mu);
    if (mapping_size == PageSize() + Fiber::kStackSize && !g_free_stacks.empty()) {
      char* kept = g_free_stacks.back();
      g_free_stacks.pop_back();
      return kept;
    }
  }
  void* memory = mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) {
    std::fprintf(stderr, "fatal: no memory for a simulated thread's stack\n");
    std::abort();
  }
  char* mapping = static_cast<char*>(memory);
  mprotect(mapping, PageSize(), PROT_NONE);
  return mapping;
}

void GiveBackStack(char* mapping, size_t mapping_size) {
#if defined(ZE88_FIBER_ASAN)
  // An ended fiber leaves its last frames poisoned; the next user starts clean.
  ASAN_UNPOISON_MEMORY_REGION(mapping + PageSize(), mapping_size - PageSize());
#endif
  {
    std::lock_guard<std::mutex> lock(g_stacks_mu);
    if (mapping_size == PageSize() + Fiber::kStackSize && g_free_stacks.size() < kKeptStacks) {
      g_free_stacks.push_back(mapping);
      return;
    }
  }
  munmap(mapping, mapping_size);
}

}  // namespace

Fiber::Fiber() = default;

Fiber::Fiber(void (*entry)(void*), void* argument, const char* name, size_t stack_size)
    : entry_(entry), argument_(argument), name_(name) {
  InstallOverflowReport();
  size_t page = PageSize();
  stack_size = (stack_size + page - 1) / page * page;
  mapping_size_ = page + stack_size;
  mapping_ = TakeStack(mapping_size_);
  stack_bottom_ = mapping_ + page;
  stack_size_ = stack_size;
  // The first switch to this fiber pops the frame laid out here: the control words, six
  // callee-saved registers (r12 holds the first function to call) and the trampoline as the
  // return address, leaving the stack 16-byte aligned for the trampoline's call.
  auto top = reinterpret_cast<uintptr_t>(mapping_ + mapping_size_) & ~uintptr_t{15};
  auto* frame = reinterpret_cast<uint64_t*>(top) - 8;
  uint32_t mxcsr = 0;
  uint16_t fpu_control = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpu_control));
  frame[0] = uint64_t{mxcsr} | (uint64_t{fpu_control} << 32);
  frame[1] = 0;                                           // r15
  frame[2] = 0;                                           // r14
  frame[3] = 0;                                           // r13
  frame[4] = reinterpret_cast<uint64_t>(&Fiber::Start);   // r12
  frame[5] = 0;                                           // rbx
  frame[6] = 0;                                           // rbp
  frame[7] = reinterpret_cast<uint64_t>(&ze88_fiber_trampoline);
  sp_ = frame;
}

Fiber::~Fiber() {
  if (mapping_ != nullptr) GiveBackStack(mapping_, mapping_size_);
}

void Fiber::SaveExceptionState() {
  std::memcpy(static_cast<void*>(&exceptions_), static_cast<const void*>(abi::__cxa_get_globals()),
              sizeof exceptions_);
}

void Fiber::RestoreExceptionState() {
  std::memcpy(static_cast<void*>(abi::__cxa_get_globals()), static_cast<const void*>(&exceptions_),
              sizeof exceptions_);
}

// Runs in the context just resumed.
void Fiber::AfterSwitch() {
#if defined(ZE88_FIBER_ASAN)
  const void* from_bottom = nullptr;
  size_t from_size = 0;
  __sanitizer_finish_switch_fiber(fake_stack_, &from_bottom, &from_size);
  // A context without a stack of its own learns its bounds when it first leaves.
  if (t_from != nullptr && t_from->mapping_ == nullptr) {
    t_from->stack_bottom_ = from_bottom;
    t_from->stack_size_ = from_size;
  }
#endif
  RestoreExceptionState();
  if (mapping_ != nullptr) {
    t_guard = GuardInfo{mapping_, mapping_ + PageSize(), name_};
  } else {
    t_guard = GuardInfo{};
  }
}

void Fiber::Start() {
  Fiber* self = t_current;
  self->exceptions_ = ExceptionState{};
  self->AfterSwitch();
  self->entry_(self->argument_);
  std::fprintf(stderr, "fatal: a fiber's entry returned\n");
  std::abort();
}

void Fiber::SwitchTo(Fiber& to) {
  SaveExceptionState();
  t_from = this;
  t_current = &to;
#if defined(ZE88_FIBER_ASAN)
  __sanitizer_start_switch_fiber(&fake_stack_, to.stack_bottom_, to.stack_size_);
#endif
  ze88_fiber_switch(&sp_, to.sp_);
  AfterSwitch();
}

void Fiber::ExitTo(Fiber& to) {
  t_from = this;
  t_current = &to;
#if defined(ZE88_FIBER_ASAN)
  __sanitizer_start_switch_fiber(nullptr, to.stack_bottom_, to.stack_size_);
#endif
  // Saved into the fiber itself: with the fake stack gone, no local of this frame may be written.
  ze88_fiber_switch(&sp_, to.sp_);
  __builtin_unreachable();
}

}  // namespace sim
