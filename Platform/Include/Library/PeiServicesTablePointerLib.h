/** @file
  Where a PEI module finds the PEI services table: the 32-bit word just below
  the IDT base holds its address (the PEI core keeps the table below 4 GB).
**/
#pragma once
#include <PiPei.h>

#ifdef __cplusplus
extern "C" {
#endif

// NULL when no IDT (or no table) has been set up yet.
CONST EFI_PEI_SERVICES **EFIAPI GetPeiServicesTablePointer(VOID);
// The pointer must lie below 4 GB; the IDT must be set up (its base above 4).
VOID EFIAPI SetPeiServicesTablePointer(CONST EFI_PEI_SERVICES **PeiServicesTablePointer);

#ifdef __cplusplus
}
#endif
