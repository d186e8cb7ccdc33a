/** @file
  Pool and pages from SMRAM through the SMST. Every kind of pool is SMRAM
  runtime data: SMM has no boot-services or reserved memory of its own.
**/
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>

// Serves the page and pool allocation calls from the SMM system table, with two helpers doing the
// work behind the many public names. The runtime and reserved variants therefore return the same
// kind of memory as the plain ones. Failure, including a missing system table, is reported as
// NULL. Pages go back through FreePages and pool through FreePool, since the two use different
// SMST services.
static VOID *SmmPages(UINTN Pages) {
  if (Pages == 0 || gSmst == NULL) return NULL;
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(gSmst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, Pages, &Memory))) return NULL;
  return (VOID *)(UINTN)Memory;
}

static VOID *SmmPool(UINTN Size) {
  if (gSmst == NULL) return NULL;
  VOID *Buffer = NULL;
  if (EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer))) return NULL;
  return Buffer;
}

VOID *EFIAPI AllocatePages(UINTN Pages) { return SmmPages(Pages); }
VOID *EFIAPI AllocateRuntimePages(UINTN Pages) { return SmmPages(Pages); }
VOID *EFIAPI AllocateReservedPages(UINTN Pages) { return SmmPages(Pages); }

VOID EFIAPI FreePages(VOID *Buffer, UINTN Pages) {
  // ASSERT can be compiled out, so the NULL test is repeated below it.
  ASSERT(Buffer != NULL && Pages != 0);
  if (gSmst != NULL && Buffer != NULL) gSmst->SmmFreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, Pages);
}

VOID *EFIAPI AllocatePool(UINTN AllocationSize) { return SmmPool(AllocationSize); }
VOID *EFIAPI AllocateRuntimePool(UINTN AllocationSize) { return SmmPool(AllocationSize); }
VOID *EFIAPI AllocateReservedPool(UINTN AllocationSize) { return SmmPool(AllocationSize); }

VOID *EFIAPI AllocateZeroPool(UINTN AllocationSize) {
  VOID *Buffer = SmmPool(AllocationSize);
  // The memory is cleared only after a successful allocation, because ZeroMem must not be given
  // NULL.
  if (Buffer != NULL) ZeroMem(Buffer, AllocationSize);
  return Buffer;
}
VOID *EFIAPI AllocateRuntimeZeroPool(UINTN AllocationSize) { return AllocateZeroPool(AllocationSize); }
VOID *EFIAPI AllocateReservedZeroPool(UINTN AllocationSize) { return AllocateZeroPool(AllocationSize); }

VOID *EFIAPI AllocateCopyPool(UINTN AllocationSize, CONST VOID *Buffer) {
  // Testing the source first means no pool is allocated that would then have nothing to hold.
  if (Buffer == NULL) return NULL;
  VOID *Copy = SmmPool(AllocationSize);
  if (Copy != NULL) CopyMem(Copy, Buffer, AllocationSize);
  return Copy;
}
VOID *EFIAPI AllocateRuntimeCopyPool(UINTN AllocationSize, CONST VOID *Buffer) {
  return AllocateCopyPool(AllocationSize, Buffer);
}

// Grows or shrinks by allocating, copying and freeing. If the allocation fails, NULL is returned
// and OldBuffer stays valid and owned by the caller, so its pointer must not be overwritten before
// the result is tested. A NULL OldBuffer makes this a plain zeroed allocation.
VOID *EFIAPI ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  VOID *NewBuffer = AllocateZeroPool(NewSize);
  if (NewBuffer != NULL && OldBuffer != NULL) {
    // The smaller size keeps the copy inside both buffers. Growing from 4 to 16 bytes copies 4 and
    // leaves 12 zero.
    CopyMem(NewBuffer, OldBuffer, MIN(OldSize, NewSize));
    FreePool(OldBuffer);
  }
  return NewBuffer;
}

VOID EFIAPI FreePool(VOID *Buffer) {
  ASSERT(Buffer != NULL);
  if (gSmst != NULL && Buffer != NULL) gSmst->SmmFreePool(Buffer);
}
