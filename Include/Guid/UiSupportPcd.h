/** @file
  The dynamic PCDs the user-interface modules and the boot manager library
  share (PcdUsbHostControllersConnected, PcdPostErrorPointerModeSwitch; all
  BOOLEAN, addressed by number alone): their tokens are named in PcdTokens.h.
  PcdFirmwareUiActive lives in a token space of its own.
**/
#pragma once
#include <PcdTokens.h>
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gFirmwareUiPcdTokenSpaceGuid = {
    0x3d91b1e8, 0xae2d, 0x4eb9, {0x89, 0xae, 0x26, 0x89, 0x56, 0x66, 0x45, 0xd1}};
