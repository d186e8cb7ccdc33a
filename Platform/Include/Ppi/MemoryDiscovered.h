/** @file
  The permanent-memory-installed PPI the PEI core publishes once PEI memory is in.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gEfiPeiMemoryDiscoveredPpiGuid = {
    0xf894643d, 0xc449, 0x42d1, {0x8e, 0xa8, 0x85, 0xbd, 0xd8, 0xc6, 0x5b, 0xde}};
