/** @file
  The SMRAM the memory code reserved, handed from PEI to the SMM core: a
  count, four bytes, then one descriptor per region. The GUID and the layout
  are the ones the PI SMM core looks for.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gEfiSmmPeiSmramMemoryReserveGuid = {
    0x6dadf1d1, 0xd4cc, 0x4910, {0xbb, 0x6e, 0x82, 0xb1, 0xfd, 0x80, 0xff, 0x3d}};

// Region states.
#define EFI_SMRAM_OPEN 0x00000001ull
#define EFI_SMRAM_CLOSED 0x00000002ull
#define EFI_SMRAM_LOCKED 0x00000004ull
#define EFI_CACHEABLE 0x00000008ull
#define EFI_ALLOCATED 0x00000010ull

typedef struct {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
} EFI_SMRAM_DESCRIPTOR;

typedef struct {
  UINT32 NumberOfSmmReservedRegions;
  EFI_SMRAM_DESCRIPTOR Descriptor[1];   // NumberOfSmmReservedRegions of them
} EFI_SMRAM_HOB_DESCRIPTOR_BLOCK;

static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32, "an SMRAM descriptor is 32 bytes");
static_assert(offsetof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor) == 8, "descriptors follow the count and 4 bytes");
