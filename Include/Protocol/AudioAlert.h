/** @file
  The platform's audio alert (outside the firmware's own modules): an alert
  beep, a confirmation beep and the POST error beep. Whether the user wants them is the setting
  "QX_AudioAlert" under gSetupOptionsVariableGuid: beeps sound only when its
  bytes 0 and 1 are both non-zero.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Guid/SetupOptionsVariable.h>

inline EFI_GUID gAudioAlertProtocolGuid = {
    0xb4e3e727, 0xa140, 0x4f8e, {0xbc, 0xd5, 0x2d, 0x71, 0xd3, 0xdd, 0x52, 0x41}};

#define AUDIO_ALERT_VARIABLE_NAME u"QX_AudioAlert"
// The setting's bytes that must both be non-zero for a beep.
#define AUDIO_ALERT_SETTING_BYTES 2u

typedef EFI_STATUS(EFIAPI *AUDIO_ALERT_BEEP)(VOID);

typedef struct {
  AUDIO_ALERT_BEEP AlertBeep;         // member 0: something went wrong
  AUDIO_ALERT_BEEP ConfirmationBeep;  // member 1: accepted
  AUDIO_ALERT_BEEP ErrorBeep;         // member 2: a POST error is on the screen
} AUDIO_ALERT_PROTOCOL;
