/** @file
  BOOT_DESCRIPTION_PROVIDER_PROTOCOL: a driver that knows a better name for
  a device than the device itself reports attaches it to the device's handle.
  The interface pointer is the description: a CHAR16 string owned by the
  producer, valid while the protocol is installed.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gBootDescriptionProviderProtocolGuid = {
    0xd5937f45, 0x40a6, 0x4a0e, {0x88, 0xe3, 0xf6, 0xf2, 0x43, 0x22, 0x83, 0xe6}};
