/** @file
  The string package list of the platform's setup UI strings.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gSetupUiStringsPackageListGuid = {
    0x14afca17, 0xaf86, 0x4330, {0xbe, 0x3d, 0x02, 0x6d, 0xb8, 0x9a, 0x04, 0x1f}};
