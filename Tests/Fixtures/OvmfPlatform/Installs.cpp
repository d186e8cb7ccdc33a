// Every interface the fixture installs, kept so that a failed entry takes
// them all away again: an image whose entry fails is unloaded, and an
// interface left behind would point into freed memory.
#include "OvmfPlatform.h"

#include <Library/UefiBootServicesTableLib.h>

namespace {

constexpr UINTN kMaxInstalls = 32;
struct Installed {
  EFI_HANDLE Handle;
  EFI_GUID *Guid;
  VOID *Interface;
};
Installed mInstalled[kMaxInstalls];
UINTN mInstalledCount = 0;

}  // namespace

EFI_STATUS InstallService(EFI_GUID *Guid, VOID *Interface) {
  EFI_HANDLE Handle = nullptr;
  return InstallServiceOn(&Handle, Guid, Interface);
}

EFI_STATUS InstallServiceOn(EFI_HANDLE *Handle, EFI_GUID *Guid, VOID *Interface) {
  if (mInstalledCount == kMaxInstalls) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = gBS->InstallProtocolInterface(Handle, Guid, EFI_NATIVE_INTERFACE, Interface);
  if (!EFI_ERROR(Status)) mInstalled[mInstalledCount++] = {*Handle, Guid, Interface};
  return Status;
}

VOID UninstallServices(VOID) {
  while (mInstalledCount != 0) {
    Installed &I = mInstalled[--mInstalledCount];
    gBS->UninstallProtocolInterface(I.Handle, I.Guid, I.Interface);
  }
}
