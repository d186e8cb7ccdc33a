// The audio-alert setting UiSupportLib reads once and holds for the rest of
// the boot: every input of the target starts from a library that holds
// nothing, and the harness checks what it holds. The library's source and
// these accessors are module code (AudioAlertAccess.cpp).
#pragma once
#include <Uefi.h>

// Drops the located service and the held setting, as a new boot would find them.
VOID ForgetAudioAlertState(VOID);
// The setting the library holds (NULL when none) and its size.
UINT8 *HeldAudioAlertSetting(UINTN *Size);
