/** @file
  Placeholder for the processor's pre-memory start until it lands.
**/
#include "SiliconInit.h"

EFI_STATUS CpuPreMemInit(VOID *PolicyTable) { return EFI_SUCCESS; }
