/** @file
  The pointer/touch mode word that the browser owns and other modules switch:
  1 = touch input on (a stored 0 reads as 1), 2 = touch input off (the mouse
  keeps working). Neither member receives the interface pointer.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gPointerModeProtocolGuid = {
    0x1759f9a6, 0x8b86, 0x42fb, {0xbc, 0xbf, 0xea, 0x98, 0x71, 0xbf, 0xae, 0x49}};

#define POINTER_MODE_TOUCH_ON 1u
#define POINTER_MODE_TOUCH_OFF 2u

// EFI_INVALID_PARAMETER for NULL; a stored 0 becomes 1 first; *Mode receives the word.
typedef EFI_STATUS(EFIAPI *POINTER_MODE_GET)(UINT32 *Mode);
// EFI_INVALID_PARAMETER for NULL; the word becomes *Mode.
typedef EFI_STATUS(EFIAPI *POINTER_MODE_SET)(UINT32 *Mode);

typedef struct {
  POINTER_MODE_GET GetMode;
  POINTER_MODE_SET SetMode;
} POINTER_MODE_PROTOCOL;
