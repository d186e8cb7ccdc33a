/** @file
  FormPanelDxe entry point.
**/
#include <Uefi.h>

EFI_STATUS EFIAPI FormPanelEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  return EFI_SUCCESS;
}
