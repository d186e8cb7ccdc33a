/** @file
  The audio-alert setting and the beeps of the dialogs and setup pages.
**/
#include <Library/UiSupportLib.h>

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

namespace {
// Service pointer, kept from the first successful lookup; null until then.
AUDIO_ALERT_PROTOCOL *mAudioAlert = NULL;
UINT8 *mAudioAlertSetting = NULL;
UINTN mAudioAlertSettingSize = 0;
}  // namespace

// Looks up the service, then the variable, and keeps each result by itself. If only the variable
// is missing, the next call repeats just that read.
EFI_STATUS EFIAPI GetAudioAlertSetting(VOID) {
  if (mAudioAlert == NULL) {
    VOID *Interface = NULL;
    EFI_STATUS Status = gBS->LocateProtocol(&gAudioAlertProtocolGuid, NULL, &Interface);
    if (EFI_ERROR(Status)) return Status;
    if (Interface == NULL) return EFI_NOT_FOUND;
    mAudioAlert = (AUDIO_ALERT_PROTOCOL *)Interface;
  }
  if (mAudioAlertSetting != NULL) return EFI_SUCCESS;
  VOID *Value = NULL;
  UINTN Size = 0;
  EFI_STATUS Status = GetVariable2(AUDIO_ALERT_VARIABLE_NAME, &gSetupOptionsVariableGuid, &Value, &Size);
  if (EFI_ERROR(Status)) return Status;
  // GetVariable2 allocated this buffer; it is held from now on, so later changes to the variable
  // are not seen.
  mAudioAlertSetting = (UINT8 *)Value;
  mAudioAlertSettingSize = Size;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI IsAudioAlertEnabled(VOID) {
  if (EFI_ERROR(GetAudioAlertSetting())) return FALSE;
  // Only the bytes the variable really has are read.
  if (mAudioAlertSetting == NULL || mAudioAlertSettingSize < AUDIO_ALERT_SETTING_BYTES) return FALSE;
  return mAudioAlertSetting[0] != 0 && mAudioAlertSetting[1] != 0;
}

// Does no lookup of its own: the result is null until GetAudioAlertSetting has found the service.
AUDIO_ALERT_PROTOCOL *EFIAPI GetAudioAlertProtocol(VOID) { return mAudioAlert; }

EFI_STATUS EFIAPI SoundAudioAlert(BOOLEAN Confirmation) {
  if (!IsAudioAlertEnabled()) return EFI_UNSUPPORTED;
  // mAudioAlert cannot be null here, because an enabled setting implies that the lookup succeeded.
  AUDIO_ALERT_BEEP Beep = Confirmation ? mAudioAlert->ConfirmationBeep : mAudioAlert->AlertBeep;
  return Beep != NULL ? Beep() : EFI_UNSUPPORTED;
}
