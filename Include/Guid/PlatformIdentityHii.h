/** @file
  The string package list of PlatformIdentityDxe (string 1 the language name,
  string 2 the vendor).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gPlatformIdentityHiiGuid = {
    0x67fa951e, 0x4fa2, 0x9f4e, {0xa6, 0x58, 0x4d, 0xbd, 0x95, 0x4a, 0xc2, 0x2e}};
