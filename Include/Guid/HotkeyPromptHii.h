/** @file
  The HII package list of the hotkey prompts that the boot manager library
  prints while a hotkey is typed. The platform registers it.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gHotkeyPromptHiiGuid = {
    0x2a340805, 0x9fb8, 0x44d6, {0x9a, 0xb0, 0xeb, 0xa3, 0x52, 0x6e, 0x50, 0x7e}};

// String ids of the package.
#define HOTKEY_PROMPT_STR_PRESS_ESC 2
#define HOTKEY_PROMPT_STR_BOOT_MENU 3
#define HOTKEY_PROMPT_STR_NETWORK_BOOT 4
#define HOTKEY_PROMPT_STR_SETUP 5
#define HOTKEY_PROMPT_STR_STARTUP_MENU 6
#define HOTKEY_PROMPT_STR_OPTION_ROM 7
#define HOTKEY_PROMPT_STR_FACTORY_RECOVERY 8
#define HOTKEY_PROMPT_STR_DIAGNOSTICS 9
#define HOTKEY_PROMPT_STR_SYSTEM_INFORMATION 10
#define HOTKEY_PROMPT_STR_BLANK 11
#define HOTKEY_PROMPT_STR_PRESS_VOLUME_DOWN 12
