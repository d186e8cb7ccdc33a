/** @file
  Pool and page allocation. Every allocator returns NULL on failure (and for
  a request of 0 pages). In PEI pool cannot be given back: FreePool does
  nothing there, and ReallocatePool leaves the old buffer in place.
**/
#pragma once
#include <Base.h>

#ifdef __cplusplus
extern "C" {
#endif

// Boot-services data pages, runtime data pages, reserved pages.
VOID *EFIAPI AllocatePages(UINTN Pages);
VOID *EFIAPI AllocateRuntimePages(UINTN Pages);
VOID *EFIAPI AllocateReservedPages(UINTN Pages);
VOID EFIAPI FreePages(VOID *Buffer, UINTN Pages);

VOID *EFIAPI AllocatePool(UINTN AllocationSize);
VOID *EFIAPI AllocateRuntimePool(UINTN AllocationSize);
VOID *EFIAPI AllocateReservedPool(UINTN AllocationSize);
VOID *EFIAPI AllocateZeroPool(UINTN AllocationSize);
VOID *EFIAPI AllocateRuntimeZeroPool(UINTN AllocationSize);
VOID *EFIAPI AllocateReservedZeroPool(UINTN AllocationSize);
// NULL also when Buffer is NULL.
VOID *EFIAPI AllocateCopyPool(UINTN AllocationSize, CONST VOID *Buffer);
VOID *EFIAPI AllocateRuntimeCopyPool(UINTN AllocationSize, CONST VOID *Buffer);
// A new buffer of NewSize holding the first MIN(OldSize, NewSize) bytes of OldBuffer
// (zeros beyond); the old buffer is freed on success and untouched on failure (NULL).
VOID *EFIAPI ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer OPTIONAL);
VOID EFIAPI FreePool(VOID *Buffer);

#ifdef __cplusplus
}
#endif
