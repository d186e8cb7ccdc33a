/** @file
  Pool and page allocation of PEI modules, through the PEI services. PEI pool
  lives in HOBs and cannot be freed.
**/
#include <PiPei.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/BaseMemoryLib.h>

namespace {

VOID *Pages(EFI_MEMORY_TYPE MemoryType, UINTN Count) {
  if (Count == 0) {
    return NULL;
  }
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(PeiServicesAllocatePages(MemoryType, Count, &Memory))) {
    return NULL;
  }
  // Page memory is addressable by module code on both faces (below 4 GB).
  return (VOID *)(UINTN)Memory;
}

VOID *Pool(UINTN Size) {
  VOID *Buffer = NULL;
  if (EFI_ERROR(PeiServicesAllocatePool(Size, &Buffer))) {
    return NULL;
  }
  return Buffer;
}

VOID *ZeroPool(UINTN Size) {
  VOID *Buffer = Pool(Size);
  return Buffer == NULL ? NULL : ZeroMem(Buffer, Size);
}

VOID *CopyPool(UINTN Size, CONST VOID *Source) {
  if (Source == NULL) {
    return NULL;
  }
  VOID *Buffer = Pool(Size);
  return Buffer == NULL ? NULL : CopyMem(Buffer, Source, Size);
}

}  // namespace

VOID *EFIAPI AllocatePages(UINTN Pages_) { return Pages(EfiBootServicesData, Pages_); }
VOID *EFIAPI AllocateRuntimePages(UINTN Pages_) { return Pages(EfiRuntimeServicesData, Pages_); }
VOID *EFIAPI AllocateReservedPages(UINTN Pages_) { return Pages(EfiReservedMemoryType, Pages_); }

VOID EFIAPI FreePages(VOID *Buffer, UINTN Pages_) {
  if (Buffer == NULL || Pages_ == 0) {
    return;
  }
  // Nothing can be done about a refused free; the pages simply stay allocated.
  PeiServicesFreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, Pages_);
}

// In PEI the memory type of pool is fixed (boot-services data in HOBs).
VOID *EFIAPI AllocatePool(UINTN AllocationSize) { return Pool(AllocationSize); }
VOID *EFIAPI AllocateRuntimePool(UINTN AllocationSize) { return Pool(AllocationSize); }
VOID *EFIAPI AllocateReservedPool(UINTN AllocationSize) { return Pool(AllocationSize); }
VOID *EFIAPI AllocateZeroPool(UINTN AllocationSize) { return ZeroPool(AllocationSize); }
VOID *EFIAPI AllocateRuntimeZeroPool(UINTN AllocationSize) { return ZeroPool(AllocationSize); }
VOID *EFIAPI AllocateReservedZeroPool(UINTN AllocationSize) { return ZeroPool(AllocationSize); }
VOID *EFIAPI AllocateCopyPool(UINTN AllocationSize, CONST VOID *Buffer) { return CopyPool(AllocationSize, Buffer); }
VOID *EFIAPI AllocateRuntimeCopyPool(UINTN AllocationSize, CONST VOID *Buffer) {
  return CopyPool(AllocationSize, Buffer);
}

VOID *EFIAPI ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  VOID *NewBuffer = ZeroPool(NewSize);
  if (NewBuffer != NULL && OldBuffer != NULL) {
    CopyMem(NewBuffer, OldBuffer, MIN(OldSize, NewSize));
    FreePool(OldBuffer);
  }
  return NewBuffer;
}

VOID EFIAPI FreePool(VOID *Buffer) {
  // PEI pool is part of the HOB list and stays until the list is handed to DXE.
  (VOID) Buffer;
}
