// UiSupportLib's audio-alert source built for the fuzz target as module code
// (the library's flags, the sanitizers on), with the accessors of its held
// state the harness needs (AudioAlertAccess.h).
#include "UiAudioAlert.cpp"

#include "AudioAlertAccess.h"

#include <Library/MemoryAllocationLib.h>

VOID ForgetAudioAlertState(VOID) {
  if (mAudioAlertSetting != NULL) FreePool(mAudioAlertSetting);
  mAudioAlertSetting = NULL;
  mAudioAlertSettingSize = 0;
  mAudioAlert = NULL;
}

UINT8 *HeldAudioAlertSetting(UINTN *Size) {
  *Size = mAudioAlertSettingSize;
  return mAudioAlertSetting;
}
