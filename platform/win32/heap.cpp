// kernel32's process heap and local memory over the system's program heap (sim/heap.h).
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "platform/win32/sim/heap.h"
#include "platform/win32/sim/system.h"

namespace sim::win32 {

// Hands out C runtime memory and records each block with its size and owning process, so blocks
// can be checked, counted and released by process. The kernel32 functions below all work on this
// one heap: the Heap and Local calls share its table, and a block from one family can be freed by
// the other. A pointer the table does not know is reported and never reaches the C runtime. Blocks
// still recorded at destruction are freed here.
ProgramHeap::~ProgramHeap() {
  for (auto& [block, info] : blocks_) std::free(const_cast<void*>(block));
}

size_t ProgramHeap::BlocksOf(const Process* owner) const {
  size_t n = 0;
  for (const auto& [block, info] : blocks_) n += info.owner == owner;
  return n;
}

// When faults_.Take() returns true, the request fails as if memory had run out. The table keeps
// the size asked for, so a zero-byte block takes one byte but reports 0.
void* ProgramHeap::Allocate(const Process* owner, size_t size, bool zero) {
  if (faults_.Take()) return nullptr;
  // A zero-byte request still gives a distinct block, as HeapAlloc does.
  void* block = zero ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
  if (block != nullptr) blocks_[block] = Block{owner, size};
  return block;
}

// *known separates a foreign pointer from a failed allocation, as both return nullptr. On failure
// the old block and its record stay valid.
void* ProgramHeap::Resize(void* block, size_t size, bool zero, bool* known) {
  auto it = blocks_.find(block);
  *known = it != blocks_.end();
  if (!*known) return nullptr;
  if (faults_.Take()) return nullptr;
  // Copied because the erase below destroys the entry, while its size and owner are still needed.
  Block info = it->second;
  void* moved = std::realloc(block, size ? size : 1);
  if (moved == nullptr) return nullptr;
  // The record is replaced only after realloc succeeded, since the address may have changed.
  blocks_.erase(it);
  // Clears just the added tail: growing from 10 to 16 bytes zeroes bytes 10 to 15.
  if (zero && size > info.size) std::memset(static_cast<char*>(moved) + info.size, 0, size - info.size);
  blocks_[moved] = Block{info.owner, size};
  return moved;
}

bool ProgramHeap::Free(void* block) {
  auto it = blocks_.find(block);
  if (it == blocks_.end()) return false;
  blocks_.erase(it);
  std::free(block);
  return true;
}

bool ProgramHeap::Size(const void* block, size_t* size) const {
  auto it = blocks_.find(block);
  if (it == blocks_.end()) return false;
  *size = it->second.size;
  return true;
}

// Frees all blocks of one owner, returning their number and adding up the sizes asked for. Blocks
// of 10 and 0 bytes give 2 blocks and 10 bytes.
size_t ProgramHeap::Release(const Process* owner, size_t* bytes) {
  size_t n = 0;
  *bytes = 0;
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (it->second.owner != owner) {
      ++it;
      continue;
    }
    ++n;
    *bytes += it->second.size;
    std::free(const_cast<void*>(it->first));
    // erase returns the next entry, so the loop must not advance again.
    it = blocks_.erase(it);
  }
  return n;
}

}  // namespace sim::win32

namespace {

using sim::win32::CurrentSystem;

// The one heap a program has: GetProcessHeap's handle.
HANDLE const kProcessHeap = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x000001F0000ull));

bool IsProcessHeap(HANDLE heap) { return heap == kProcessHeap; }

void BadFree(const char* routine) {
  CurrentSystem().Report("heap-bad-free",
                         std::string(routine) + " of a block the process heap did not give");
}

}  // namespace

extern "C" {

HANDLE WINAPI GetProcessHeap(void) { return kProcessHeap; }

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  if (!IsProcessHeap(hHeap)) return nullptr;
  sim::win32::System& system = CurrentSystem();
  return system.heap().Allocate(&system.CurrentProcess(), dwBytes,
                                (dwFlags & HEAP_ZERO_MEMORY) != 0);
}

// In-place requests are refused because Resize may move the block.
LPVOID WINAPI HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
  // Windows has no "allocate" form of HeapReAlloc: a NULL block fails.
  if (!IsProcessHeap(hHeap) || lpMem == nullptr || (dwFlags & HEAP_REALLOC_IN_PLACE_ONLY))
    return nullptr;
  bool known = false;
  void* moved = CurrentSystem().heap().Resize(lpMem, dwBytes, (dwFlags & HEAP_ZERO_MEMORY) != 0,
                                              &known);
  if (!known) BadFree("HeapReAlloc");
  return moved;
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem) {
  if (!IsProcessHeap(hHeap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Freeing null succeeds and is not reported as a bad free.
  if (lpMem == nullptr) return TRUE;
  if (!CurrentSystem().heap().Free(lpMem)) {
    BadFree("HeapFree");
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

SIZE_T WINAPI HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem) {
  size_t size = 0;
  // Failure is -1 because 0 is a valid size.
  if (!IsProcessHeap(hHeap) || !CurrentSystem().heap().Size(lpMem, &size)) return (SIZE_T)-1;
  return size;
}

// Only fixed memory is offered, so the handle is the block's address and LocalFree can look it up
// directly.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  if (uFlags & LMEM_MOVEABLE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* block = HeapAlloc(kProcessHeap, (uFlags & LMEM_ZEROINIT) ? HEAP_ZERO_MEMORY : 0, uBytes);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

// Null means success and the handle itself means failure, the reverse of HeapFree's result.
HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  if (hMem == nullptr) return nullptr;
  if (!CurrentSystem().heap().Free(hMem)) {
    BadFree("LocalFree");
    SetLastError(ERROR_INVALID_HANDLE);
    return hMem;
  }
  return nullptr;
}

}  // extern "C"
