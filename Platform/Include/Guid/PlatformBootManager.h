/** @file
  The platform's boot manager image (outside the system): the firmware-volume
  file the boot-device selection starts once the options may be processed.
  Its file GUID is also the caller id of the status codes of its boots.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gPlatformBootManagerFileGuid = {
    0xbff189d8, 0x7c5f, 0x4134, {0x87, 0x70, 0xb3, 0xc9, 0x34, 0x76, 0xc2, 0xa5}};
