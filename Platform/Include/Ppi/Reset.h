/** @file
  The legacy reset PPI: { EFI_PEI_RESET_SYSTEM ResetSystem; }.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gEfiPeiResetPpiGuid = {
    0xef398d58, 0x9dfd, 0x4103, {0xbf, 0x94, 0x78, 0xc6, 0xf4, 0xfe, 0x71, 0x2f}};
