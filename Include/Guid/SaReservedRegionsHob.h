/** @file
  The system agent's reserved regions (GUID HOB data, 102 bytes): the
  system agent fills types and sizes, the memory engine the bases.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gSaReservedRegionsHobGuid = {
    0x762fa2e6, 0xea3b, 0x41c8, {0x8c, 0x52, 0x63, 0x76, 0x6d, 0x70, 0x39, 0xe0}};

#define SA_RESERVED_REGION_DPR 1
#define SA_RESERVED_REGION_PRMRR 2

#pragma pack(push, 1)
typedef struct {
  UINT8 Type;
  UINT8 SizeMb;
  UINT32 Base;  // unaligned
  UINT8 Reserved[2];
} SA_RESERVED_REGION;

typedef struct {
  SA_RESERVED_REGION Regions[12];
  UINT8 PegPowerDownUnused[3];
  UINT8 Reserved[3];
} SA_RESERVED_REGIONS_DATA;

typedef struct {
  EFI_HOB_GUID_TYPE Header;
  SA_RESERVED_REGIONS_DATA Data;
} SA_RESERVED_REGIONS_HOB;
#pragma pack(pop)
static_assert(sizeof(SA_RESERVED_REGIONS_HOB) == 126, "reserved regions HOB is 126 bytes");
static_assert(sizeof(SA_RESERVED_REGION) == 8, "region record is 8 bytes");
static_assert(offsetof(SA_RESERVED_REGION, Base) == 2, "base at byte 2");
static_assert(sizeof(SA_RESERVED_REGIONS_DATA) == 102, "reserved regions data is 102 bytes");
