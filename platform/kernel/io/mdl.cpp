// Memory descriptor lists. The simulation has one address space and no paging, so an MDL
// describes the caller's buffer directly; locking and mapping only set the flags drivers test.
#include <cstdlib>

#include "platform/kernel/io/io_manager.h"
#include "platform/kernel/sim/verifier.h"

extern "C" {

// An MDL for [VirtualAddress, +Length). With an IRP it becomes Irp->MdlAddress, or is chained
// after it when SecondaryBuffer. <= DISPATCH_LEVEL.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   PIRP Irp) {
  auto* mdl = static_cast<PMDL>(std::calloc(1, sizeof(MDL)));
  if (!mdl) return nullptr;
  mdl->Size = CSHORT(sizeof(MDL));
  mdl->StartVa = PAGE_ALIGN(VirtualAddress);
  mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
  mdl->ByteCount = Length;
  if (Irp) {
    if (SecondaryBuffer && Irp->MdlAddress) {
      PMDL last = Irp->MdlAddress;
      while (last->Next) last = last->Next;
      last->Next = mdl;
    } else {
      Irp->MdlAddress = mdl;
    }
  }
  return mdl;
}

VOID IoFreeMdl(PMDL Mdl) { std::free(Mdl); }

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
  MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                         LOCK_OPERATION Operation) {
  MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
  if (Operation != IoReadAccess) MemoryDescriptorList->MdlFlags |= MDL_WRITE_OPERATION;
}

VOID MmUnlockPages(PMDL MemoryDescriptorList) {
  if (!(MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED)) {
    sim::ReportViolation(sim::rule::kBadParameter, "MmUnlockPages on an MDL that is not locked");
  }
  MemoryDescriptorList->MdlFlags &=
      CSHORT(~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_WRITE_OPERATION));
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority) {
  MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
  MemoryDescriptorList->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  return MemoryDescriptorList->MappedSystemVa;
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
  MemoryDescriptorList->MdlFlags &= CSHORT(~MDL_MAPPED_TO_SYSTEM_VA);
}

SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length) { return sizeof(MDL); }

}  // extern "C"
