/** @file
  Access to simulated physical addresses that module code names itself (DRAM
  ranges under test, address 0, the F-segment, flash, fixed save-state
  locations, legacy ROM images). The firmware face makes these plain memory
  operations; the host face sends them to the machine's backing models.
  Memory the platform allocated (pool, pages) is ordinary memory: never pass
  it here.
**/
#pragma once
#include <Base.h>

#ifdef __cplusplus
extern "C" {
#endif

UINT8 EFIAPI PhysRead8(UINT64 Address);
UINT16 EFIAPI PhysRead16(UINT64 Address);
UINT32 EFIAPI PhysRead32(UINT64 Address);
UINT64 EFIAPI PhysRead64(UINT64 Address);
VOID EFIAPI PhysWrite8(UINT64 Address, UINT8 Value);
VOID EFIAPI PhysWrite16(UINT64 Address, UINT16 Value);
VOID EFIAPI PhysWrite32(UINT64 Address, UINT32 Value);
VOID EFIAPI PhysWrite64(UINT64 Address, UINT64 Value);
// Copy between ordinary memory and a simulated physical range.
VOID EFIAPI PhysCopyFrom(VOID *Destination, UINT64 Source, UINTN Length);
VOID EFIAPI PhysCopyTo(UINT64 Destination, CONST VOID *Source, UINTN Length);
VOID EFIAPI PhysSetMem(UINT64 Address, UINTN Length, UINT8 Value);

#ifdef __cplusplus
}
#endif
