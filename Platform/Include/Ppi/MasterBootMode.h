/** @file
  Presence marker installed by the module that decides the boot mode. Modules
  that need a final boot mode depend on it.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gEfiPeiMasterBootModePpiGuid = {
    0x7408d748, 0xfc8c, 0x4ee6, {0x92, 0x36, 0x80, 0x8e, 0x2c, 0x6b, 0x2e, 0x7a}};
