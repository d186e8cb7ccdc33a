// A library with a constructor: it marks, before the entry of the image that
// links it, that it ran (the DXE fixture refuses to start without the mark).
#include <QxTestDxeFixtures.h>

#include <Library/UefiBootServicesTableLib.h>

extern "C" EFI_STATUS EFIAPI QxTestConstructorLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_HANDLE Handle = NULL;
  return gBS->InstallProtocolInterface(&Handle, &gQxTestConstructorMarkGuid, EFI_NATIVE_INTERFACE, NULL);
}
