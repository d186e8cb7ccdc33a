/** @file
  SETUP_UI_STRINGS_PROTOCOL: the platform's texts for the setup browser and
  its editors. The interface is an HII handle followed by string ids of that
  package list at fixed byte offsets; the browser reads each text in the
  platform language with "en-US" as fallback. A NULL handle means no texts.
**/
#pragma once
#include <Uefi.h>
#include <Uefi/UefiHii.h>

inline EFI_GUID gSetupUiStringsProtocolGuid = {
    0xc99e2939, 0xac59, 0x4d05, {0xb8, 0x8f, 0xa5, 0x22, 0x5a, 0x53, 0xb7, 0x0a}};

typedef struct {
  EFI_HII_HANDLE HiiHandle;      // 0
  EFI_STRING_ID SaveAnswer;      // 8: exit prompt answer "save" (value 1)
  EFI_STRING_ID DiscardAnswer;   // 10: answer "do not save" (value 0)
  EFI_STRING_ID StayAnswer;      // 12: answer "stay in setup"
  EFI_STRING_ID SaveExitTitle;   // 14: title of the save-and-exit prompt
  EFI_STRING_ID ExitChoiceTitle; // 16: title of the three-way exit prompt
  EFI_STRING_ID Reserved18[2];   // 18, 20
  EFI_STRING_ID HelpCaption;     // 22: caption of the screen's help button
  EFI_STRING_ID Reserved24[7];   // 24 .. 36
  EFI_STRING_ID NumericHint;     // 38: hint strip of the numeric editor
  EFI_STRING_ID OrderSelectHint; // 40: ordered list, select mode
  EFI_STRING_ID OrderTextHint;   // 42: ordered list, text front end
  EFI_STRING_ID OrderSelectAltHint; // 44: select mode, factory pointer case
  EFI_STRING_ID OrderMoveHint;   // 46: ordered list, move mode
  EFI_STRING_ID OrderMoveAltHint;   // 48: move mode, factory pointer case
  EFI_STRING_ID BalloonCaption;  // 50: caption of the help balloon's button
  EFI_STRING_ID GeneralHelp;     // 52: the general help text (F1, help button)
  EFI_STRING_ID Reserved54[3];   // 54 .. 58
  EFI_STRING_ID DateTimeHint1;   // 60: first hint strip of the date and time editor
  EFI_STRING_ID DateTimeHint2;   // 62: second hint strip
} SETUP_UI_STRINGS_PROTOCOL;

static_assert(OFFSET_OF(SETUP_UI_STRINGS_PROTOCOL, SaveAnswer) == 8, "ids start at byte 8");
static_assert(OFFSET_OF(SETUP_UI_STRINGS_PROTOCOL, HelpCaption) == 22, "help caption at 22");
static_assert(OFFSET_OF(SETUP_UI_STRINGS_PROTOCOL, NumericHint) == 38, "numeric hint at 38");
static_assert(OFFSET_OF(SETUP_UI_STRINGS_PROTOCOL, BalloonCaption) == 50, "balloon caption at 50");
static_assert(OFFSET_OF(SETUP_UI_STRINGS_PROTOCOL, GeneralHelp) == 52, "general help at 52");
static_assert(OFFSET_OF(SETUP_UI_STRINGS_PROTOCOL, DateTimeHint2) == 62, "date/time hint at 62");
