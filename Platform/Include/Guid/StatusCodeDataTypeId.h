/** @file
  Type of the extended data of a status code when the reporter names none.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gEfiStatusCodeSpecificDataGuid = {
    0x335984bd, 0xe805, 0x409a, {0xb8, 0xf8, 0xd2, 0x7e, 0xce, 0x5f, 0xf7, 0xa6}};
