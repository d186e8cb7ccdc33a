// The setup application on OVMF (a firmware-volume application of the
// platform, outside the system): one ASCII byte of load options, "2" opens
// the setup browser, whose Run ends in a cold reset. System information
// ("1") is not part of this fixture.
#include <Uefi.h>

#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SetupBrowser.h>

EFI_STATUS EFIAPI OvmfSetupAppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) return Status;
  if (Loaded->LoadOptions == nullptr || Loaded->LoadOptionsSize != 1 || *(CONST CHAR8 *)Loaded->LoadOptions != '2')
    return EFI_UNSUPPORTED;
  SETUP_BROWSER_PROTOCOL *Browser = nullptr;
  Status = gBS->LocateProtocol(&gSetupBrowserProtocolGuid, nullptr, (VOID **)&Browser);
  if (EFI_ERROR(Status)) return Status;
  return Browser->Run();
}
