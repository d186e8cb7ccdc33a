/** @file
  Placeholder for the system agent's pre-memory sequence until it lands.
**/
#include "SiliconInit.h"

EFI_STATUS SaPreMemInit(VOID) { return EFI_SUCCESS; }
