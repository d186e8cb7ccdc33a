/** @file
  Entry glue of a PEI module: the PEI core calls _ModuleEntryPoint, which runs
  the module's own entry named by its build description.
**/
#include <PiPei.h>

#ifndef QX_MODULE_ENTRY
#error "QX_MODULE_ENTRY names the module's entry function"
#endif

#if defined(QX_HOST)
#define QX_IMAGE_EXPORT __attribute__((visibility("default")))
#else
#define QX_IMAGE_EXPORT
#endif

EFI_STATUS EFIAPI QX_MODULE_ENTRY(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices);

extern "C" QX_IMAGE_EXPORT EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                               CONST EFI_PEI_SERVICES **PeiServices) {
  return QX_MODULE_ENTRY(FileHandle, PeiServices);
}
