/** @file
  The image's SMST pointer, set by the SMM entry glue.
**/
#include <Library/SmmServicesTableLib.h>

EFI_SMM_SYSTEM_TABLE2 *gSmst = NULL;

BOOLEAN EFIAPI InSmm(VOID) { return gSmst != NULL ? TRUE : FALSE; }
