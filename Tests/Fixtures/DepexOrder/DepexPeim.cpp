/** @file
  Two PEIMs from one source: the producer installs a PPI, the consumer is
  declared to depend on it and reports whether it found it.
**/
#include <PiPei.h>
#include <QxTestFixtures.h>

static EFI_PEI_PPI_DESCRIPTOR mDepexPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                           &gQxTestDepexPpiGuid, NULL};

EFI_STATUS EFIAPI DepexProducerPeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  return (*PeiServices)->InstallPpi(PeiServices, &mDepexPpi);
}

EFI_STATUS EFIAPI DepexConsumerPeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  VOID *Ppi = NULL;
  return (*PeiServices)->LocatePpi(PeiServices, &gQxTestDepexPpiGuid, 0, NULL, &Ppi);
}
