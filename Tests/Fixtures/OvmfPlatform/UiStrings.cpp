// SETUP_UI_STRINGS_PROTOCOL: the platform's texts of the setup browser in
// a package list of their own.
#include "OvmfPlatform.h"

#include <Guid/SetupUiStringsPackageList.h>
#include <Library/HiiLib.h>
#include <Protocol/SetupUiStrings.h>

#include "OvmfPlatformStrings.h"

namespace {

// Kept at namespace scope so the address given to InstallService stays valid after
// InstallUiStrings returns.
SETUP_UI_STRINGS_PROTOCOL mUiStrings;

}  // namespace

// Registers the texts first, then publishes the HII handle and the string IDs together, since an
// ID means something only within its own package list.
EFI_STATUS InstallUiStrings(VOID) {
  // The second argument ties the list to no device handle; the last nullptr ends the variable
  // argument list.
  EFI_HII_HANDLE Hii = HiiAddPackages(&gSetupUiStringsPackageListGuid, nullptr, OvmfPlatformStrings, nullptr);
  if (Hii == nullptr) return EFI_OUT_OF_RESOURCES;
  mUiStrings.HiiHandle = Hii;
  mUiStrings.SaveAnswer = STR_SAVE_ANSWER;
  mUiStrings.DiscardAnswer = STR_DISCARD_ANSWER;
  mUiStrings.StayAnswer = STR_STAY_ANSWER;
  mUiStrings.SaveExitTitle = STR_SAVE_EXIT_TITLE;
  mUiStrings.ExitChoiceTitle = STR_EXIT_CHOICE_TITLE;
  mUiStrings.HelpCaption = STR_HELP_CAPTION;
  mUiStrings.NumericHint = STR_NUMERIC_HINT;
  mUiStrings.OrderSelectHint = STR_ORDER_SELECT_HINT;
  mUiStrings.OrderTextHint = STR_ORDER_TEXT_HINT;
  mUiStrings.OrderSelectAltHint = STR_ORDER_SELECT_ALT_HINT;
  mUiStrings.OrderMoveHint = STR_ORDER_MOVE_HINT;
  mUiStrings.OrderMoveAltHint = STR_ORDER_MOVE_ALT_HINT;
  mUiStrings.BalloonCaption = STR_BALLOON_CAPTION;
  mUiStrings.GeneralHelp = STR_GENERAL_HELP;
  mUiStrings.DateTimeHint1 = STR_DATE_TIME_HINT_1;
  mUiStrings.DateTimeHint2 = STR_DATE_TIME_HINT_2;
  EFI_STATUS Status = InstallService(&gSetupUiStringsProtocolGuid, &mUiStrings);
  // With no protocol to hand out the handle, the package list is taken back; the caller still gets
  // the install error.
  if (EFI_ERROR(Status)) HiiRemovePackages(Hii);
  return Status;
}
