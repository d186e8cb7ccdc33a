/** @file
  PLATFORM_FLAG_BYTE_PROTOCOL (boot-services database): a platform flag byte
  kept by another module. The protocol interface is the address of the one
  UINT8 flag itself.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

typedef UINT8 PLATFORM_FLAG_BYTE_PROTOCOL;

inline EFI_GUID gPlatformFlagByteProtocolGuid = {
    0x4f88b2d5, 0xbe90, 0x4c26, {0x91, 0xcc, 0x77, 0xbe, 0x7d, 0xe8, 0xdf, 0x8b}};
