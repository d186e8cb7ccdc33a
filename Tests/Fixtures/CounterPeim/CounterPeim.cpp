/** @file
  Counts its own entries in a module global and publishes the count. Two
  copies of the image each count from zero.
**/
#include <PiPei.h>
#include <QxTestFixtures.h>

static UINT32 mEntries;

static UINT32 EFIAPI GetCount(VOID) { return mEntries; }

static QX_TEST_COUNTER_PPI mCounterPpi = {GetCount};
static EFI_PEI_PPI_DESCRIPTOR mCounterDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gQxTestCounterPpiGuid, &mCounterPpi};

EFI_STATUS EFIAPI CounterPeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  ++mEntries;
  if (mEntries > 1) {
    // Running again in the same copy: the PPI is already published.
    return EFI_SUCCESS;
  }
  return (*PeiServices)->InstallPpi(PeiServices, &mCounterDescriptor);
}
