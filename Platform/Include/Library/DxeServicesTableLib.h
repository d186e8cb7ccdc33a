/** @file
  The DXE services table of the running image (set by the entry glue from the
  configuration table; NULL when the platform publishes none).
**/
#pragma once
#include <Uefi.h>
#include <Pi/PiDxeCis.h>

extern DXE_SERVICES *gDS;
