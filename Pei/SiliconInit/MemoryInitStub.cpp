/** @file
  Placeholder for the registration of memory initialization until the DRAM
  engine lands.
**/
#include "SiliconInit.h"

EFI_STATUS RegisterMemoryInit(VOID) { return EFI_SUCCESS; }
