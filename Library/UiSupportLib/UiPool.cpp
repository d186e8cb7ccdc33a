/** @file
  Pool helpers and bounded copies.
**/
#include <Library/UiSupportLib.h>

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

// Keeps a caller's pointer in step with its pool buffer: freeing clears it, so a repeated call
// does nothing, and allocating refuses a pointer already set.
VOID EFIAPI FreePoolAndNull(VOID **Buffer) {
  if (Buffer == NULL || *Buffer == NULL) return;
  FreePool(*Buffer);
  *Buffer = NULL;
}

// Sizes are in bytes and the smaller wins: 16 bytes into 10 copies 10. When nothing is copied,
// Source is returned instead of Destination.
VOID *EFIAPI BoundedCopy(VOID *Destination, UINTN DestinationSize, CONST VOID *Source, UINTN SourceSize) {
  const UINTN Count = DestinationSize < SourceSize ? DestinationSize : SourceSize;
  if (Destination == NULL || Source == NULL || Count == 0 || Destination == Source) return (VOID *)Source;
  CopyMem(Destination, Source, Count);
  return Destination;
}

EFI_STATUS EFIAPI AllocateZeroPoolInto(VOID **Buffer, UINTN Size) {
  if (Buffer == NULL || *Buffer != NULL || Size == 0) return EFI_INVALID_PARAMETER;
  *Buffer = AllocateZeroPool(Size);
  return *Buffer != NULL ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
