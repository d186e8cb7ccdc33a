// The console-out handle's Graphics Output. On the firmware the user
// interface is made for, the boot flow's console-out handle carries the
// display's Graphics Output, and that is where the browser and the menus
// look for it. The UEFI shell puts a console handle of its own in the
// system table, one without graphics: the display's Graphics Output is
// added to it, so that images started from the shell find what the boot
// flow would give them.
#include "OvmfPlatform.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/GraphicsOutput.h>

EFI_STATUS ProvideConsoleGraphics(VOID) {
  if (gST->ConsoleOutHandle == nullptr) return EFI_NOT_FOUND;
  VOID *Present = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(gST->ConsoleOutHandle, &gEfiGraphicsOutputProtocolGuid, &Present))) {
    return EFI_SUCCESS;
  }
  VOID *Display = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiGraphicsOutputProtocolGuid, nullptr, &Display);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Handle = gST->ConsoleOutHandle;
  return InstallServiceOn(&Handle, &gEfiGraphicsOutputProtocolGuid, Display);
}
