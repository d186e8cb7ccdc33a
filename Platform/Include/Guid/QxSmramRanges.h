/** @file
  SMRAM ranges as an SMM configuration table, so SMM code can tell whether a
  buffer handed in from outside lies in SMRAM.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

typedef struct {
  EFI_PHYSICAL_ADDRESS Base;
  UINT64 Size;
} QX_SMRAM_RANGE;

typedef struct {
  UINT32 NumberOfRanges;
  UINT32 Reserved;
  // QX_SMRAM_RANGE Range[NumberOfRanges];
} QX_SMRAM_RANGES;

inline EFI_GUID gQxSmramRangesGuid = {
    0x7e4a1c39, 0x0b5d, 0x4f62, {0x8a, 0x17, 0xc3, 0x5e, 0x90, 0x2b, 0x64, 0xd1}};
