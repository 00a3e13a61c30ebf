// The machine's kernel handle table (see sim/registry.h).
#include <cstdio>

#include "platform/kernel/sim/registry.h"
#include "platform/kernel/sim/verifier.h"

namespace sim {

// Keeps open handles in a flat list searched from the front, each entry holding a shared reference
// to its object and an optional close callback. Insert adds an entry, Close takes it out, and
// whatever remains is what ReportLeaks turns into violations, without closing it.
HandleTable::~HandleTable() = default;

HANDLE HandleTable::Insert(const char* kind, std::shared_ptr<void> object, std::string description,
                           std::function<NTSTATUS()> on_close) {
  // Kernel handles have the sign bit set on Windows; keep them recognisable in dumps.
  ++next_;
  // Times 4 keeps the low two bits clear: next_ at 3 gives 0xFFFFFFFF8000000C.
  auto value = static_cast<uintptr_t>(0xFFFFFFFF80000000ull | (next_ * 4));
  HANDLE handle = reinterpret_cast<HANDLE>(value);
  entries_.push_back(Entry{handle, kind, std::move(object), std::move(description),
                           std::move(on_close)});
  return handle;
}

const HandleTable::Entry* HandleTable::FindEntry(HANDLE handle) const {
  for (const auto& entry : entries_) {
    if (entry.handle == handle) return &entry;
  }
  return nullptr;
}

NTSTATUS HandleTable::Close(HANDLE handle) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->handle != handle) continue;
    // Taken out before the callback runs, so on_close may change the table, and closing the same
    // handle again gives STATUS_INVALID_HANDLE.
    Entry entry = std::move(*it);
    entries_.erase(it);
    return entry.on_close ? entry.on_close() : STATUS_SUCCESS;
  }
  return STATUS_INVALID_HANDLE;
}

size_t HandleTable::open_count(const char* kind) const {
  size_t n = 0;
  for (const auto& entry : entries_) {
    // string_view compares the text, not the pointers.
    if (std::string_view(entry.kind) == kind) ++n;
  }
  return n;
}

void HandleTable::ReportLeaks() {
  for (const auto& entry : entries_) {
    char value[32];
    snprintf(value, sizeof value, "%p", entry.handle);
    ReportViolation(rule::kHandleLeak, std::string("handle ") + value + " still open at the end: " +
                                           entry.kind + " " + entry.description);
  }
}

}  // namespace sim
