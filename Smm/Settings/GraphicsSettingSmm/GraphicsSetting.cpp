/** @file
  GraphicsSettingSmm's entry: the start signal of the graphics services, the
  video-memory provider's notifications, and the cache of the platform's
  graphics SMM service.
**/
#include "GraphicsSetting.h"

#include <Library/SmmServicesTableLib.h>
#include <Library/SmmSettingLib.h>
#include <Protocol/SettingsService.h>
#include <Protocol/SmmReadyToLock.h>

namespace {
VOID *mFixUpRegistration = NULL;
VOID *mRegisterRegistration = NULL;
VOID *mVideoDefaultsRegistration = NULL;
VOID *mGfxInitDefaultsRegistration = NULL;
}  // namespace

EFI_STATUS EFIAPI GraphicsSettingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = GraphicsServicesInit();
  if (EFI_ERROR(Status)) return Status;
  Status = gSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, FixUpVideoMemory, &mFixUpRegistration);
  if (EFI_ERROR(Status)) return Status;
  Status = gSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, RegisterVideoMemorySetting,
                                            &mRegisterRegistration);
  if (EFI_ERROR(Status)) return Status;
  // The defaults tables go to the service as soon as it exists.
  CallOrNotifyOnProtocol(&gSettingsDefaultsProtocolGuid, RegisterVideoMemoryDefaults, &mVideoDefaultsRegistration);
  CallOrNotifyOnProtocol(&gSettingsDefaultsProtocolGuid, RegisterGfxInitDefaults, &mGfxInitDefaultsRegistration);
  return EFI_SUCCESS;
}
