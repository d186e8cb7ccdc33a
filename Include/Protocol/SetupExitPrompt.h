/** @file
  SETUP_EXIT_PROMPT_PROTOCOL: the setup browser's leave-setup prompts.
  ConfirmSaveAndExit offers save / do not save; ConfirmExitWithChoice also
  offers to stay. TRUE: leave setup (saved when the save answer was taken).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gSetupExitPromptProtocolGuid = {
    0x6ca54068, 0x7482, 0x4ad6, {0xa4, 0x57, 0x54, 0x2d, 0x32, 0x7b, 0x48, 0x37}};

typedef BOOLEAN(EFIAPI *SETUP_CONFIRM_SAVE_AND_EXIT)(VOID);
typedef BOOLEAN(EFIAPI *SETUP_CONFIRM_EXIT_WITH_CHOICE)(VOID);

typedef struct {
  SETUP_CONFIRM_SAVE_AND_EXIT ConfirmSaveAndExit;
  SETUP_CONFIRM_EXIT_WITH_CHOICE ConfirmExitWithChoice;
} SETUP_EXIT_PROMPT_PROTOCOL;
