/** @file
  The running image's runtime services.
**/
#include <Library/UefiRuntimeServicesTableLib.h>

EFI_RUNTIME_SERVICES *gRT = NULL;
