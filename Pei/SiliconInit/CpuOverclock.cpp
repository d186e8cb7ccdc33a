/** @file
  Processor overclocking of the pre-memory processor step. Not yet built: the
  step changes nothing, so no overclocking reset is ever taken.
**/
#include "SiliconInit.h"
#include "CpuPreMem.h"

EFI_STATUS CpuOverclockPreMemInit(VOID *PolicyTable) { return EFI_SUCCESS; }
