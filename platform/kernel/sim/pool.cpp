/*
 * Backs a simulated machine's pool with the host's malloc and free while keeping a record of each
 * live block. A request passes the injected failures and the size limit before memory is taken;
 * the block then sits in the live map until it is freed. A free looks the address up there, moves
 * it to the recent-frees ring, and asks the scheduler and the registered checks whether the kernel
 * still uses the memory. Misuse goes to the machine's verifier, and the per-tag counters feed the
 * leak reports.
 */
#include "platform/kernel/sim/pool.h"

#include <wdm/ke.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/kernel/sim/machine.h"
#include "platform/kernel/sim/scheduler.h"
#include "platform/kernel/sim/verifier.h"

namespace sim {

uint32_t PoolTag(const char (&four)[5]) {
  // The first character lands in the lowest byte, so "Vqhz" gives 0x7A687156. Going through
  // unsigned char keeps a character of 0x80 or above from sign-extending into the other bytes.
  return static_cast<uint32_t>(static_cast<unsigned char>(four[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(four[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(four[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(four[3])) << 24;
}

std::string PoolTagName(uint32_t tag) {
  std::string name;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xff);
    name += (c >= 0x20 && c < 0x7f) ? c : '.';
  }
  return name;
}

Pool::Pool(Machine& machine) : machine_(machine) { freed_.reserve(kFreedHistory); }

Pool::~Pool() {
  // Free takes a block out of the live map before it can enter quarantine, so the two loops never
  // release the same address.
  for (auto& [p, block] : live_) std::free(const_cast<void*>(p));
  for (void* p : quarantine_) std::free(p);
}

void* Pool::Allocate(int pool_type, size_t size, uint32_t tag) {
  // Failed requests use up a sequence number too, which is what FailNth counts on.
  PoolRequest request{pool_type, size, tag, ++sequence_};
  bool fail = request.sequence == fail_at_ || failing_tags_.count(tag) != 0 ||
              (fail_if_ && fail_if_(request));
  if (fail) {
    ++failures_injected_;
    return nullptr;
  }
  if (size > kMaxAllocation) return nullptr;
  // malloc(0) may return null, which would look like a failure, so an empty request takes one
  // byte; its recorded size stays 0.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  std::memset(p, kAllocatedFill, size);
  live_[p] = Block{size, tag, pool_type, request.sequence};
  TagStats& stats = stats_[tag];
  ++stats.allocations;
  ++stats.outstanding;
  stats.outstanding_bytes += size;
  return p;
}

void Pool::Free(void* p, uint32_t tag) {
  Verifier& verifier = machine_.verifier();
  char text[200];
  if (p == nullptr) {
    verifier.Report(rule::kBadParameter, "ExFreePool of a NULL pointer");
    return;
  }
  auto it = live_.find(p);
  if (it == live_.end()) {
    if (FreedLately(p)) {
      std::snprintf(text, sizeof text, "pool block %p freed twice", p);
      verifier.Report(rule::kPoolDoubleFree, text);
    } else {
      std::snprintf(text, sizeof text,
                    "ExFreePool of %p, which is not a pool block (or was freed long ago)", p);
      verifier.Report(rule::kBadParameter, text);
    }
    return;
  }
  // Copied because the erase below invalidates the iterator. A wrong tag is reported, yet the free
  // goes on and is booked under the block's own tag.
  Block block = it->second;
  if (tag != 0 && tag != block.tag) {
    std::snprintf(text, sizeof text, "pool block %p of tag '%s' freed with tag '%s'", p,
                  PoolTagName(block.tag).c_str(), PoolTagName(tag).c_str());
    verifier.Report(rule::kBadParameter, text);
  }
  live_.erase(it);
  RememberFreed(p);
  TagStats& stats = stats_[block.tag];
  ++stats.frees;
  --stats.outstanding;
  stats.outstanding_bytes -= block.size;
  // The checks must run before the fill below, while the block's contents are intact. The first
  // non-empty answer ends the search.
  std::string queued = machine_.scheduler().QueuedObjectIn(p, block.size);
  for (const auto& [id, check] : free_checks_) {
    if (!queued.empty()) break;
    queued = check(p, block.size);
  }
  if (!queued.empty()) {
    // Releasing the memory would let the kernel use it after the free: it is kept (unused)
    // until the machine ends.
    std::snprintf(text, sizeof text, "pool block %p of tag '%s' freed while it holds %s", p,
                  PoolTagName(block.tag).c_str(), queued.c_str());
    verifier.Report(rule::kFreedWhileQueued, text);
    // The block already counts as freed, so it appears in no leak report, and freeing it again
    // soon is named a double free.
    quarantine_.push_back(p);
    return;
  }
  std::memset(p, kFreedFill, block.size);
  std::free(p);
}

void Pool::RememberFreed(const void* p) {
  if (freed_.size() < kFreedHistory) {
    freed_.push_back(p);
  } else {
    // Once the ring is full, frees_ modulo its size is the oldest slot: with 1024 frees recorded,
    // the next overwrites slot 0.
    freed_[frees_ % kFreedHistory] = p;
  }
  ++frees_;
}

bool Pool::FreedLately(const void* p) const {
  return std::find(freed_.begin(), freed_.end(), p) != freed_.end();
}

uint64_t Pool::AddFreeCheck(FreeCheck check) {
  uint64_t id = next_check_++;
  free_checks_[id] = std::move(check);
  return id;
}

void Pool::RemoveFreeCheck(uint64_t id) { free_checks_.erase(id); }

// After 5 requests, FailNth(1) stores 6, the next request's number. Zero disarms it, since
// numbering starts at 1.
void Pool::FailNth(uint64_t n) { fail_at_ = n == 0 ? 0 : sequence_ + n; }

void Pool::FailTag(uint32_t tag, bool fail) {
  if (fail) {
    failing_tags_.insert(tag);
  } else {
    failing_tags_.erase(tag);
  }
}

void Pool::FailIf(std::function<bool(const PoolRequest&)> predicate) {
  fail_if_ = std::move(predicate);
}

void Pool::ClearFailures() {
  fail_at_ = 0;
  failing_tags_.clear();
  fail_if_ = nullptr;
}

Pool::TagStats Pool::Stats(uint32_t tag) const {
  auto it = stats_.find(tag);
  return it == stats_.end() ? TagStats{} : it->second;
}

uint64_t Pool::OutstandingBytes() const {
  uint64_t total = 0;
  for (const auto& [p, block] : live_) total += block.size;
  return total;
}

size_t Pool::SizeOf(const void* p) const {
  auto it = live_.find(p);
  return it == live_.end() ? 0 : it->second.size;
}

std::string Pool::LeakReport() const {
  std::ostringstream out;
  for (const auto& [tag, stats] : stats_) {
    if (stats.outstanding == 0) continue;
    out << "tag '" << PoolTagName(tag) << "': " << stats.outstanding << " block(s), "
        << stats.outstanding_bytes << " bytes still allocated\n";
  }
  return out.str();
}

void Pool::ReportLeaks() {
  for (const auto& [tag, stats] : stats_) {
    if (stats.outstanding == 0) continue;
    std::ostringstream detail;
    detail << "tag '" << PoolTagName(tag) << "': " << stats.outstanding << " block(s), "
           << stats.outstanding_bytes << " bytes still allocated (first at allocation #";
    // The lowest sequence among the tag's live blocks: with numbers 12 and 7 left, the report says
    // #7.
    uint64_t first = UINT64_MAX;
    for (const auto& [p, block] : live_) {
      if (block.tag == tag && block.sequence < first) first = block.sequence;
    }
    detail << first << ")";
    machine_.verifier().Report(rule::kPoolLeak, detail.str());
  }
}

}  // namespace sim
