/** @file
  Installed with a NULL interface on a new handle once the platform identity
  records (SMBIOS types 0, 1, 2, 3, 11 and 13) are in the table; drivers that
  edit those records wait for it.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gSmbiosIdentityDoneProtocolGuid = {
    0xda9961ba, 0xdfda, 0x440b, {0x9b, 0x9f, 0xb6, 0xe7, 0xd9, 0xa0, 0xe9, 0x6e}};
