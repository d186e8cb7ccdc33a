/** @file
  Where the HOB list is in PEI: the PEI services hold it.
**/
#include <PiPei.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>

VOID *EFIAPI GetHobList(VOID) {
  VOID *HobList = NULL;
  if (EFI_ERROR(PeiServicesGetHobList(&HobList))) {
    return NULL;
  }
  return HobList;
}
