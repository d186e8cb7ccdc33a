// Two DXE drivers from one source: the producer installs a protocol, the
// consumer is declared to depend on it and reports whether it found it.
#include <QxTestDxeFixtures.h>

#include <Library/UefiBootServicesTableLib.h>

static UINT32 mDepexProtocol;

EFI_STATUS EFIAPI DepexProducerDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_HANDLE Handle = NULL;
  return gBS->InstallProtocolInterface(&Handle, &gQxTestDepexProtocolGuid, EFI_NATIVE_INTERFACE, &mDepexProtocol);
}

EFI_STATUS EFIAPI DepexConsumerDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  VOID *Interface = NULL;
  return gBS->LocateProtocol(&gQxTestDepexProtocolGuid, NULL, &Interface);
}
