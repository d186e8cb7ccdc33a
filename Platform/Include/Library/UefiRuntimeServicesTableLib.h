/** @file
  The runtime services of the running image (set by the entry glue).
**/
#pragma once
#include <Uefi.h>

extern EFI_RUNTIME_SERVICES *gRT;
