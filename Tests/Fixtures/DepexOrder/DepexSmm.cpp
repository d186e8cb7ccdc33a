// Two SMM drivers from one source: the producer installs an SMM protocol,
// the consumer is declared to depend on it and reports whether it found it.
#include <QxTestDxeFixtures.h>

#include <Library/SmmServicesTableLib.h>

static UINT32 mDepexProtocol;

EFI_STATUS EFIAPI DepexProducerSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_HANDLE Handle = NULL;
  return gSmst->SmmInstallProtocolInterface(&Handle, &gQxTestDepexSmmProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &mDepexProtocol);
}

EFI_STATUS EFIAPI DepexConsumerSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  VOID *Interface = NULL;
  return gSmst->SmmLocateProtocol(&gQxTestDepexSmmProtocolGuid, NULL, &Interface);
}
