// The pool of a simulated machine: every ExAllocatePool* allocation, accounted by tag, with
// failure injection for tests and a leak report when the machine ends.
//
// New memory is filled with kAllocatedFill and freed memory with kFreedFill before it goes back,
// so that a caller that forgets to zero, or reads after freeing, sees garbage and not zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sim {

class Machine;

// A tag as the kit writes it: the multi-character constant 'zhqV' is the tag "Vqhz".
uint32_t PoolTag(const char (&four)[5]);
// The tag's four characters in memory order ("Vqhz"); unprintable characters as '.'.
std::string PoolTagName(uint32_t tag);

struct PoolRequest {
  int pool_type = 0;
  size_t size = 0;
  uint32_t tag = 0;
  uint64_t sequence = 0;  // 1 for the machine's first allocation
};

class Pool {
 public:
  static constexpr unsigned char kAllocatedFill = 0xA5;
  static constexpr unsigned char kFreedFill = 0xDD;
  // Larger requests fail as on a machine whose pool cannot hold them (a size taken from a
  // device or a program must not exhaust the host).
  static constexpr size_t kMaxAllocation = size_t{256} << 20;
  // A second free of one of the blocks of the last this many frees is named a double free;
  // older frees are forgotten (a second free is then reported as a free of a block not from the
  // pool), so that a long run keeps no record per address ever freed.
  static constexpr size_t kFreedHistory = 1024;

  explicit Pool(Machine& machine);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // nullptr when an injected failure says so.
  void* Allocate(int pool_type, size_t size, uint32_t tag);
  // Frees a block; `tag` (when not 0) must be the block's tag. A block not from the pool or
  // already freed is reported to the verifier and left alone.
  void Free(void* p, uint32_t tag = 0);

  // ---- Failure injection --------------------------------------------------------------------
  // The nth allocation from now fails (1 = the next one).
  void FailNth(uint64_t n);
  // Every allocation of `tag` fails (until cleared).
  void FailTag(uint32_t tag, bool fail = true);
  // Every allocation for which `predicate` returns true fails.
  void FailIf(std::function<bool(const PoolRequest&)> predicate);
  void ClearFailures();
  uint64_t failures_injected() const { return failures_injected_; }

  // ---- Use after free ----------------------------------------------------------------------
  // A check run on every free: given the block, it returns a description of something the
  // system still uses inside it (a queued timer, a queued work item, an IRP in flight), or "".
  // A non-empty answer is a verifier finding (freed-while-queued) and the memory is kept.
  using FreeCheck = std::function<std::string(const void* p, size_t size)>;
  uint64_t AddFreeCheck(FreeCheck check);
  void RemoveFreeCheck(uint64_t id);

  // ---- Accounting ---------------------------------------------------------------------------
  struct TagStats {
    uint64_t allocations = 0;  // successful, ever
    uint64_t frees = 0;
    uint64_t outstanding = 0;  // blocks still allocated
    uint64_t outstanding_bytes = 0;
  };
  TagStats Stats(uint32_t tag) const;
  uint64_t Outstanding() const { return live_.size(); }
  uint64_t OutstandingBytes() const;
  bool IsAllocated(const void* p) const { return live_.count(p) != 0; }
  // The size of a live block, 0 when p is not one.
  size_t SizeOf(const void* p) const;
  // One line per tag with blocks still allocated.
  std::string LeakReport() const;
  // Reports every tag with blocks still allocated to the verifier (rule pool-leak).
  void ReportLeaks();

 private:
  struct Block {
    size_t size;
    uint32_t tag;
    int pool_type;
    uint64_t sequence;
  };
  void RememberFreed(const void* p);
  bool FreedLately(const void* p) const;

  Machine& machine_;
  uint64_t sequence_ = 0;
  uint64_t fail_at_ = 0;  // sequence number of an allocation to fail, 0 for none
  std::unordered_set<uint32_t> failing_tags_;
  std::function<bool(const PoolRequest&)> fail_if_;
  uint64_t failures_injected_ = 0;
  std::unordered_map<const void*, Block> live_;
  // The addresses of the last kFreedHistory frees, a ring. A block freed again that is not live
  // was not handed out since its last free (it would be live or freed later), so finding it
  // here names a double free; only that error path searches the ring.
  std::vector<const void*> freed_;
  uint64_t frees_ = 0;
  std::map<uint32_t, TagStats> stats_;
  std::vector<void*> quarantine_;
  std::map<uint64_t, FreeCheck> free_checks_;
  uint64_t next_check_ = 1;  // freed while still in use by the kernel: never released
};

}  // namespace sim
