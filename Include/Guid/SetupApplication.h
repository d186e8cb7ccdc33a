/** @file
  The setup application's file in its firmware volume: started with one
  ASCII byte of load options, "1" (system information) or "2" (setup).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gSetupAppFileGuid = {0x96d0626b, 0x71d5, 0x4001, {0xac, 0x71, 0xe0, 0x5b, 0x10, 0x3b, 0xd4, 0x5d}};
