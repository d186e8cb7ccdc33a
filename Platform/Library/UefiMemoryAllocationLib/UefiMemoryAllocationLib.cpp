/** @file
  Pool and page allocation over the boot services. Boot-services data by
  default; the Runtime and Reserved forms pick their memory types.
**/
#include <Uefi.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

// Every allocator here passes a fixed memory type to one of two helpers, PagesOfType or
// PoolOfType, which turn a firmware error or a missing boot services table into NULL. The Zero and
// Copy forms then run the result through ZeroOf or CopyOf, which hand NULL straight on, so callers
// have one failure value to test. Zero pages give NULL without asking the firmware.
static VOID *PagesOfType(EFI_MEMORY_TYPE Type, UINTN Pages) {
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (Pages == 0 || gBS == NULL) {
    return NULL;
  }
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, Type, Pages, &Memory))) {
    return NULL;
  }
  return (VOID *)(UINTN)Memory;
}

static VOID *PoolOfType(EFI_MEMORY_TYPE Type, UINTN Size) {
  VOID *Buffer = NULL;
  if (gBS == NULL || EFI_ERROR(gBS->AllocatePool(Type, Size, &Buffer))) {
    return NULL;
  }
  return Buffer;
}

// A non-NULL Buffer from PoolOfType means gBS was there, so gBS needs no second check.
static VOID *ZeroOf(VOID *Buffer, UINTN Size) {
  if (Buffer != NULL && Size != 0) {
    gBS->SetMem(Buffer, Size, 0);
  }
  return Buffer;
}

static VOID *CopyOf(VOID *Buffer, CONST VOID *Source, UINTN Size) {
  if (Buffer != NULL && Size != 0) {
    // CopyMem declares its source without const, hence the cast; the source is only read.
    gBS->CopyMem(Buffer, (VOID *)Source, Size);
  }
  return Buffer;
}

VOID *EFIAPI AllocatePages(UINTN Pages) { return PagesOfType(EfiBootServicesData, Pages); }
VOID *EFIAPI AllocateRuntimePages(UINTN Pages) { return PagesOfType(EfiRuntimeServicesData, Pages); }
VOID *EFIAPI AllocateReservedPages(UINTN Pages) { return PagesOfType(EfiReservedMemoryType, Pages); }

VOID EFIAPI FreePages(VOID *Buffer, UINTN Pages) {
  EFI_STATUS Status;
  ASSERT(Pages != 0);
  // The firmware records each page's type, so this one call serves all three page allocators.
  Status = gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, Pages);
  ASSERT_EFI_ERROR(Status);
  (void)Status;
}

VOID *EFIAPI AllocatePool(UINTN AllocationSize) { return PoolOfType(EfiBootServicesData, AllocationSize); }
VOID *EFIAPI AllocateRuntimePool(UINTN AllocationSize) { return PoolOfType(EfiRuntimeServicesData, AllocationSize); }
VOID *EFIAPI AllocateReservedPool(UINTN AllocationSize) { return PoolOfType(EfiReservedMemoryType, AllocationSize); }
VOID *EFIAPI AllocateZeroPool(UINTN AllocationSize) {
  return ZeroOf(PoolOfType(EfiBootServicesData, AllocationSize), AllocationSize);
}
VOID *EFIAPI AllocateRuntimeZeroPool(UINTN AllocationSize) {
  return ZeroOf(PoolOfType(EfiRuntimeServicesData, AllocationSize), AllocationSize);
}
VOID *EFIAPI AllocateReservedZeroPool(UINTN AllocationSize) {
  return ZeroOf(PoolOfType(EfiReservedMemoryType, AllocationSize), AllocationSize);
}
VOID *EFIAPI AllocateCopyPool(UINTN AllocationSize, CONST VOID *Buffer) {
  ASSERT(Buffer != NULL);
  return CopyOf(PoolOfType(EfiBootServicesData, AllocationSize), Buffer, AllocationSize);
}
VOID *EFIAPI AllocateRuntimeCopyPool(UINTN AllocationSize, CONST VOID *Buffer) {
  ASSERT(Buffer != NULL);
  return CopyOf(PoolOfType(EfiRuntimeServicesData, AllocationSize), Buffer, AllocationSize);
}

VOID *EFIAPI ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  // The new buffer is zeroed first, so growing from 16 to 64 bytes copies 16 and leaves 48 zero.
  // If the allocation fails, OldBuffer is neither freed nor changed and still belongs to the
  // caller.
  VOID *NewBuffer = AllocateZeroPool(NewSize);
  if (NewBuffer != NULL && OldBuffer != NULL) {
    CopyOf(NewBuffer, OldBuffer, MIN(OldSize, NewSize));
    FreePool(OldBuffer);
  }
  return NewBuffer;
}

VOID EFIAPI FreePool(VOID *Buffer) {
  EFI_STATUS Status = gBS->FreePool(Buffer);
  ASSERT_EFI_ERROR(Status);
  (void)Status;
}
