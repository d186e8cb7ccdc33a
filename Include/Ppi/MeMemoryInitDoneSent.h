/** @file
  Marker PPI (no interface): the management engine has been told that memory
  is ready, so a global reset must be asked of it as well.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gMeMemoryInitDoneSentPpiGuid = {
    0x45dc3106, 0xef67, 0x4c71, {0xb0, 0xf0, 0x97, 0x15, 0x9c, 0x7d, 0xbb, 0x7c}};
