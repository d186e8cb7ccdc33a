/** @file
  Ready-to-lock markers: installed (NULL interface) when SMM is about to be
  locked, in the SMM database (SMM drivers) and in the DXE database.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gEfiSmmReadyToLockProtocolGuid = {
    0x47b7fa8c, 0xf4bd, 0x4af6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xf0, 0xd2, 0xc8}};
inline EFI_GUID gEfiDxeSmmReadyToLockProtocolGuid = {
    0x60ff8964, 0xe906, 0x41d0, {0xaf, 0xed, 0xf2, 0x41, 0xe9, 0x74, 0xe0, 0x8e}};
