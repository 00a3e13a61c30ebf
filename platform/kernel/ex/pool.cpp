// Pool routines over the machine's pool, and the interlocked list routines.
#include <wdm/ex.h>

#include "platform/kernel/ke/kernel.h"
#include "platform/kernel/sim/pool.h"

using namespace ke;

namespace {
constexpr ULONG kNoTag = 0x656E6F4E;  // "None", the tag of ExAllocatePool
}  // namespace

extern "C" {

// IRQL <= DISPATCH_LEVEL; paged pool at IRQL <= APC_LEVEL.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  if (!CheckIrqlAtMost("ExAllocatePoolWithTag", DISPATCH_LEVEL)) return NULL;
  bool paged = PoolType < MaxPoolType && (PoolType & 1) != 0;
  if (paged) CheckIrqlAtMost("ExAllocatePoolWithTag of paged pool", APC_LEVEL);
  return M().pool().Allocate(static_cast<int>(PoolType), NumberOfBytes, Tag);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return ExAllocatePoolWithTag(PoolType, NumberOfBytes, kNoTag);
}

VOID ExFreePool(PVOID P) {
  CheckIrqlAtMost("ExFreePool", DISPATCH_LEVEL);
  M().pool().Free(P, 0);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
  CheckIrqlAtMost("ExFreePoolWithTag", DISPATCH_LEVEL);
  M().pool().Free(P, Tag);
}

// ---- Interlocked lists: any IRQL up to DISPATCH_LEVEL; the lock is not held by the caller ----

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock) {
  KIRQL irql;
  KeAcquireSpinLock(Lock, &irql);
  PLIST_ENTRY first = IsListEmpty(ListHead) ? NULL : ListHead->Flink;
  InsertHeadList(ListHead, ListEntry);
  KeReleaseSpinLock(Lock, irql);
  return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock) {
  KIRQL irql;
  KeAcquireSpinLock(Lock, &irql);
  PLIST_ENTRY last = IsListEmpty(ListHead) ? NULL : ListHead->Blink;
  InsertTailList(ListHead, ListEntry);
  KeReleaseSpinLock(Lock, irql);
  return last;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
  KIRQL irql;
  KeAcquireSpinLock(Lock, &irql);
  PLIST_ENTRY first = IsListEmpty(ListHead) ? NULL : RemoveHeadList(ListHead);
  KeReleaseSpinLock(Lock, irql);
  return first;
}

}  // extern "C"
