/** @file
  The SMM communication message the operating system sends to the platform's
  command dispatcher.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gPlatformCommandSmmCommGuid = {
    0x46c8a218, 0x67e8, 0x423f, {0x9a, 0xfa, 0x41, 0x6c, 0xda, 0x1e, 0xaf, 0x29}};
