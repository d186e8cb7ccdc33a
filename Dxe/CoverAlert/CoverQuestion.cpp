/** @file
  The cover-mode question of setup: the setup-password mode needs an
  administrator password, so without one the edited mode falls back to
  notify before it is saved.
**/
#include "CoverAlert.h"

#include <Guid/SetupOptionsVariable.h>
#include <Library/HiiLib.h>

EFI_STATUS EFIAPI CoverModeQuestionHandler(IN SETUP_CALLBACK_ARGS *Args) {
  if (Args == NULL || Args->QuestionId != COVER_MODE_QUESTION_ID) return EFI_INVALID_PARAMETER;
  SMART_COVER_INFO Info = {};
  if (!HiiGetBrowserData(&gSetupOptionsVariableGuid, SMART_COVER_INFO_VARIABLE_NAME, sizeof(Info),
                         reinterpret_cast<UINT8 *>(&Info))) {
    return EFI_NOT_FOUND;
  }
  UINT8 IsSet = 0;
  EFI_STATUS Status = ReadAdminPasswordFlag(&IsSet);
  if (Status == EFI_NOT_FOUND && Info.Mode == COVER_MODE_SETUP_PASSWORD) {
    Info.Mode = COVER_MODE_NOTIFY;
    HiiSetBrowserData(&gSetupOptionsVariableGuid, SMART_COVER_INFO_VARIABLE_NAME, sizeof(Info),
                      reinterpret_cast<CONST UINT8 *>(&Info), NULL);
  }
  return Status;
}
