/** @file
  End-of-DXE marker in the SMM database.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gEfiSmmEndOfDxeProtocolGuid = {
    0x24e70042, 0xd5c5, 0x4260, {0x8c, 0x39, 0x0a, 0xd3, 0xaa, 0x32, 0xe9, 0x3d}};
