// The OVMF platform fixture's entry: every service it stands in for, each
// on a handle of its own. When one cannot be installed the load fails with
// its status and nothing stays installed; nothing is printed.
#include "OvmfPlatform.h"

EFI_STATUS EFIAPI OvmfPlatformEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = RememberOwnVolume(ImageHandle);
  if (EFI_ERROR(Status)) return Status;
  EFI_STATUS (*const Steps[])(VOID) = {ProvideConsoleGraphics, InstallUiPcdDatabase,   InstallGlyphFont,
                                       InstallUiStrings,       InstallSetupServices,   InstallPasswordServices,
                                       InstallBdsTable,        InstallAppVolume,       WriteSetupSettings};
  for (auto Step : Steps) {
    Status = Step();
    if (EFI_ERROR(Status)) {
      UninstallServices();
      return Status;
    }
  }
  return EFI_SUCCESS;
}
