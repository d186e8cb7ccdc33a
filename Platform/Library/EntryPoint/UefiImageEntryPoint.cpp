/** @file
  Entry glue of a DXE driver or a UEFI application, which start alike: the
  core calls _ModuleEntryPoint with the image handle and the system table; the
  glue publishes them to the library globals (gImageHandle, gST, gBS, gRT, gDS)
  and runs the module's own entry named by its build description.
**/
#include <Uefi.h>
#include <Pi/PiDxeCis.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/DxeServicesTableLib.h>

#ifndef QX_MODULE_ENTRY
#error "QX_MODULE_ENTRY names the module's entry function"
#endif

#if defined(QX_HOST)
#define QX_IMAGE_EXPORT __attribute__((visibility("default")))
#else
#define QX_IMAGE_EXPORT
#endif

EFI_STATUS EFIAPI QX_MODULE_ENTRY(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

static BOOLEAN SameGuid(CONST EFI_GUID *A, CONST EFI_GUID *B) {
  CONST UINT8 *X = (CONST UINT8 *)A;
  CONST UINT8 *Y = (CONST UINT8 *)B;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (X[Index] != Y[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

extern "C" QX_IMAGE_EXPORT EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  gDS = NULL;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (SameGuid(&SystemTable->ConfigurationTable[Index].VendorGuid, &gEfiDxeServicesTableGuid)) {
      gDS = (DXE_SERVICES *)SystemTable->ConfigurationTable[Index].VendorTable;
    }
  }
  return QX_MODULE_ENTRY(ImageHandle, SystemTable);
}
