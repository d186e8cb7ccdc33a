/** @file
  Reset service of PEI with a reset type, a status and optional data.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gEfiPeiReset2PpiGuid = {
    0x6cc45765, 0xcce4, 0x42fd, {0xbc, 0x56, 0x01, 0x1a, 0xaa, 0xc6, 0xc9, 0xa8}};

// EFI_PEI_RESET2_SYSTEM (the function type) is the one of the PEI services table.
typedef struct {
  EFI_PEI_RESET2_SYSTEM ResetSystem;
} EFI_PEI_RESET2_PPI;
