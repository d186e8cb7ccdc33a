/** @file
  The system agent's data HOB (GUID HOB, 8 data bytes): the SMRAM debug-region
  size the SMM processor layer reserves, and two findings of the pre-memory
  step (the PEG preset search's recovery flag, a legacy-only display ROM).
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gSaDataHobGuid = {
    0xe07d0bda, 0xbf90, 0x46a9, {0xb0, 0x0e, 0xb2, 0xc4, 0x4a, 0x0e, 0xd6, 0xd0}};

#pragma pack(push, 1)
typedef struct {
  UINT32 SmramDebugSize;       // bytes; 0 = no debug region
  UINT8 EqRecoveryFlag;        // a link recovery ran during the PEG preset search
  UINT8 LegacyOptionRomFound;  // the primary display's ROM holds a legacy image and no x64/EBC one
  UINT8 Reserved[2];
} SA_DATA_HOB_DATA;

// The HOB as created: the GUID extension header, then the data.
typedef struct {
  EFI_HOB_GUID_TYPE Header;
  SA_DATA_HOB_DATA Data;
} SA_DATA_HOB;
#pragma pack(pop)
static_assert(sizeof(SA_DATA_HOB_DATA) == 8, "system-agent data is 8 bytes");
static_assert(sizeof(SA_DATA_HOB) == 32, "system-agent data HOB is 32 bytes");
