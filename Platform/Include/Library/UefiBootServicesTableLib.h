/** @file
  The image handle, system table and boot services of the running image. The
  entry glue of DXE drivers and UEFI applications sets them before the
  module's own entry runs.
**/
#pragma once
#include <Uefi.h>

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
