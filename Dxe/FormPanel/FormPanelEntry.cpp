/** @file
  FormPanelDxe entry point: adds the browser's own string package. The
  protocols of the browser and of the dialog service join here as they land.
**/
#include <Uefi.h>
#include <Library/HiiLib.h>
#include <Library/UiSupportLib.h>

#include "FormPanel.h"
#include "FormPanelStrings.h"

EFI_STATUS EFIAPI FormPanelEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  // The dialogs' "Esc" and the browser's other own texts, in every language.
  HiiAddPackages(&gFormBrowserStringsPackageListGuid, nullptr, FormPanelStrings, nullptr);
  return EFI_SUCCESS;
}
