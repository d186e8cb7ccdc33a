/** @file
  The browser's pointer-input switch: a protocol whose interface is one
  BOOLEAN (TRUE: pointer input is polled). The browser installs it on a new
  handle the first time it polls the mouse; another module may clear the
  BOOLEAN through it to stop all pointer polling.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gPointerInputSwitchProtocolGuid = {
    0x065d3ca8, 0x80d6, 0x40c9, {0xaa, 0x16, 0x2f, 0x77, 0x51, 0xcc, 0x1d, 0xca}};
