/** @file
  Presence marker installed by the PEI core just before it hands off to DXE.
  Modules notify on it to undo temporary settings and lock hardware.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gEfiEndOfPeiSignalPpiGuid = {
    0x605ea650, 0xc65c, 0x42e1, {0xba, 0x80, 0x91, 0xa5, 0x2a, 0xb6, 0x18, 0xc6}};
