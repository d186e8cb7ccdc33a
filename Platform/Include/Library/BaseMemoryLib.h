/** @file
  Memory copy, fill, compare and scan on ordinary memory (pool, pages, stack,
  globals), and GUID helpers. Hardware and simulated physical addresses go
  through IoLib and PhysMemLib instead.
**/
#pragma once
#include <Base.h>

#ifdef __cplusplus
extern "C" {
#endif

// Overlapping ranges are copied as if through a temporary buffer. Returns Destination.
VOID *EFIAPI CopyMem(VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length);
VOID *EFIAPI SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
// Length is in bytes and a multiple of the element size; Buffer is aligned to it.
VOID *EFIAPI SetMem16(VOID *Buffer, UINTN Length, UINT16 Value);
VOID *EFIAPI SetMem32(VOID *Buffer, UINTN Length, UINT32 Value);
VOID *EFIAPI SetMem64(VOID *Buffer, UINTN Length, UINT64 Value);
VOID *EFIAPI ZeroMem(VOID *Buffer, UINTN Length);
// Difference of the first differing bytes (as unsigned values); 0 when equal or Length is 0.
INTN EFIAPI CompareMem(CONST VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length);
// First element equal to Value, or NULL. Length in bytes.
VOID *EFIAPI ScanMem8(CONST VOID *Buffer, UINTN Length, UINT8 Value);
VOID *EFIAPI ScanMem16(CONST VOID *Buffer, UINTN Length, UINT16 Value);
VOID *EFIAPI ScanMem32(CONST VOID *Buffer, UINTN Length, UINT32 Value);
VOID *EFIAPI ScanMem64(CONST VOID *Buffer, UINTN Length, UINT64 Value);
GUID *EFIAPI CopyGuid(GUID *DestinationGuid, CONST GUID *SourceGuid);
// FALSE when either is NULL.
BOOLEAN EFIAPI CompareGuid(CONST GUID *Guid1, CONST GUID *Guid2);
BOOLEAN EFIAPI IsZeroGuid(CONST GUID *Guid);
// TRUE for Length 0.
BOOLEAN EFIAPI IsZeroBuffer(CONST VOID *Buffer, UINTN Length);

#ifdef __cplusplus
}
#endif
