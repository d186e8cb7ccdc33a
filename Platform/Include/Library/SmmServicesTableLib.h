/** @file
  The SMM system table of an SMM driver image (set by the SMM entry glue).
**/
#pragma once
#include <Pi/PiSmmCis.h>

extern EFI_SMM_SYSTEM_TABLE2 *gSmst;

// TRUE while the caller runs in SMM (the glue found the SMST).
BOOLEAN EFIAPI InSmm(VOID);
