/** @file
  The PCIe graphics ports' data HOB (GUID HOB, 32 data bytes): what the PEG
  link training found and chose. The platform keeps a copy across boots and
  hands it back through the PCIe link policy.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gPegDataHobGuid = {
    0x440ab2e5, 0xa3ea, 0x466f, {0x84, 0x96, 0xdf, 0xb1, 0x3b, 0x75, 0x29, 0x95}};

#define PEG_PORT_COUNT 3
#define PEG_LANE_COUNT 16
#define PEG_ENDPOINT_NO_LINK 0xFFFFFFFFu

#pragma pack(push, 1)
typedef struct {
  UINT32 EndpointId[PEG_PORT_COUNT];   // vendor and device id behind each port; PEG_ENDPOINT_NO_LINK
  UINT8 LanePreset[PEG_LANE_COUNT];    // endpoint transmitter preset per logical lane
  UINT8 SearchDone;                    // the software preset search ran on the boot that wrote it
  UINT8 PortsWithoutLink;              // bit n: port n had no link (bits 3-7 stay set)
  UINT8 Reserved[2];
} PEG_DATA_HOB_DATA;

typedef struct {
  EFI_HOB_GUID_TYPE Header;
  PEG_DATA_HOB_DATA Data;
} PEG_DATA_HOB;
#pragma pack(pop)
static_assert(sizeof(PEG_DATA_HOB_DATA) == 32, "PEG data is 32 bytes");
static_assert(sizeof(PEG_DATA_HOB) == 56, "PEG data HOB is 56 bytes");
