/** @file
  KEYBOARD_LAYOUT_PROTOCOL: the platform's language and keyboard-layout
  switch (outside the system). Indexes 0-14 are the user-interface
  languages in the order of the Startup Menu's language dialog: English,
  Deutsch, Español, Italiano, Français, Japanese, Português, Dansk, Svenska,
  Nederlands, Norsk, Suomi, Simplified Chinese, Traditional Chinese,
  Russian. No member takes an interface pointer.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gKeyboardLayoutProtocolGuid = {
    0x009cee77, 0x47f5, 0x17e7, {0x56, 0x7d, 0x5d, 0xb9, 0xab, 0x02, 0xf7, 0x1c}};

#define KEYBOARD_LAYOUT_COUNT 15

// The current language/layout index.
typedef EFI_STATUS(EFIAPI *KEYBOARD_LAYOUT_GET)(OUT UINT8 *Index);
// Changes language and layout to Index; EFI_SUCCESS when they changed.
typedef EFI_STATUS(EFIAPI *KEYBOARD_LAYOUT_SET)(IN UINT8 Index, IN BOOLEAN ChangeLanguage);

typedef struct {
  KEYBOARD_LAYOUT_GET GetLayout;  // member 0
  KEYBOARD_LAYOUT_SET SetLayout;  // member 1
} KEYBOARD_LAYOUT_PROTOCOL;
