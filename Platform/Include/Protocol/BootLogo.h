/** @file
  Boot Logo: tells the platform which picture is on the screen as the boot
  logo (a NULL picture: no logo is shown any more).
**/
#pragma once
#include <Protocol/GraphicsOutput.h>

inline EFI_GUID gEfiBootLogoProtocolGuid = {
    0xcdea2bd3, 0xfc25, 0x4c1c, {0xb9, 0x7c, 0xb3, 0x11, 0x86, 0x06, 0x49, 0x90}};

typedef struct _EFI_BOOT_LOGO_PROTOCOL EFI_BOOT_LOGO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SET_BOOT_LOGO)(IN EFI_BOOT_LOGO_PROTOCOL *This,
                                                IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer OPTIONAL,
                                                IN UINTN DestinationX, IN UINTN DestinationY, IN UINTN Width,
                                                IN UINTN Height);

struct _EFI_BOOT_LOGO_PROTOCOL {
  EFI_SET_BOOT_LOGO SetBootLogo;
};
