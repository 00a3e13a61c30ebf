// The programs' heap on the simulated machine: every block HeapAlloc, HeapReAlloc or LocalAlloc
// gives is recorded with the program it belongs to. A block still allocated when its program's
// WinMain returns is a verifier finding ("heap-leak") and goes with the program, as a process's
// heap goes with it on Windows; freeing a block the heap did not give is "heap-bad-free".
//
// Allocations (HeapAlloc, HeapReAlloc, LocalAlloc) can be made to fail through faults(), so that
// a test can fail each allocation of a run in turn.
//
// This is the simulation's own C++ interface (platform, tests); programs use the heap functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "platform/win32/sim/faults.h"

namespace sim::win32 {

class Process;

class ProgramHeap {
 public:
  ProgramHeap() = default;
  ~ProgramHeap();
  ProgramHeap(const ProgramHeap&) = delete;
  ProgramHeap& operator=(const ProgramHeap&) = delete;

  // ---- For tests -------------------------------------------------------------------------
  CallFaults& faults() { return faults_; }
  // The blocks a program holds now.
  size_t BlocksOf(const Process* owner) const;

  // ---- For the platform's heap functions -------------------------------------------------
  // nullptr when the allocation is made to fail (or the host has no memory).
  void* Allocate(const Process* owner, size_t size, bool zero);
  // nullptr, and the block unchanged, when it fails; `*known` false for a block the heap did not
  // give.
  void* Resize(void* block, size_t size, bool zero, bool* known);
  bool Free(void* block);  // false: not a block of this heap
  bool Size(const void* block, size_t* size) const;
  // Frees what `owner` still holds; returns how many blocks and bytes that was.
  size_t Release(const Process* owner, size_t* bytes);

 private:
  struct Block {
    const Process* owner;
    size_t size;
  };
  std::map<const void*, Block> blocks_;
  CallFaults faults_;
};

}  // namespace sim::win32
