/** @file
  The platform's SMM notification protocol (a marker: no members). GUID: our choice.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gPlatformSmmNotifyProtocolGuid = {
    0x1f9d6b37, 0xe48a, 0x4c51, {0x83, 0xf0, 0x2b, 0x7c, 0x95, 0x0e, 0x6a, 0xd8}};
