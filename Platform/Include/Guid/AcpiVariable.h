/** @file
  The S3 resume record of the SMM processor driver: one SMRAM descriptor (the
  4 KB block the memory code carved from the start of the last SMRAM region).
  The GUID is the one the SMM processor driver and the S3 resume code look for.
**/
#pragma once
#include <Guid/SmramMemoryReserve.h>

inline EFI_GUID gEfiAcpiVariableGuid = {
    0xaf9ffd67, 0xec10, 0x488a, {0x9d, 0xfc, 0x6c, 0xbf, 0x5e, 0xe2, 0x2c, 0x2e}};
