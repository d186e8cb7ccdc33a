/** @file
  Entry glue of an SMM driver: the DXE dispatcher calls _ModuleEntryPoint in
  SMM; the glue finds the SMST through SMM Base2 and runs the module's entry.
  Every SMM driver links SmmServicesTableLib (gSmst).
**/
#include <Uefi/UefiSpec.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/SmmBase2.h>

#if __has_include(<Library/UefiBootServicesTableLib.h>)
#include <Library/UefiBootServicesTableLib.h>
#define QX_SMM_GLUE_SETS_BOOT_SERVICES 1
#endif

#ifndef QX_MODULE_ENTRY
#error "QX_MODULE_ENTRY names the module's entry function"
#endif

#if defined(QX_HOST)
#define QX_IMAGE_EXPORT __attribute__((visibility("default")))
#else
#define QX_IMAGE_EXPORT
#endif

EFI_STATUS EFIAPI QX_MODULE_ENTRY(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

extern "C" QX_IMAGE_EXPORT EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                                               EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == NULL || SystemTable->BootServices == NULL) return EFI_INVALID_PARAMETER;
#if defined(QX_SMM_GLUE_SETS_BOOT_SERVICES)
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
#endif
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = NULL;
  EFI_STATUS Status =
      SystemTable->BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2);
  if (EFI_ERROR(Status) || SmmBase2 == NULL) return EFI_UNSUPPORTED;
  Status = SmmBase2->GetSmstLocation(SmmBase2, &gSmst);
  if (EFI_ERROR(Status) || gSmst == NULL) return EFI_UNSUPPORTED; // not loaded into SMM
  return QX_MODULE_ENTRY(ImageHandle, SystemTable);
}
