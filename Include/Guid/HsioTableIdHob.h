/** @file
  GUID HOB recording the high-speed I/O table id the management engine reported
  and the one chosen for this hub.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gHsioTableIdHobGuid = {
    0xc1392859, 0x1f65, 0x446e, {0xb3, 0xf5, 0x84, 0x35, 0xfc, 0xc7, 0xd1, 0xc4}};

#pragma pack(push, 1)
typedef struct {
  UINT8 Version;       // 1
  UINT8 Reserved0;
  UINT16 Reserved1;
  UINT16 MeTableId;
  UINT16 HubTableId;
} HSIO_TABLE_ID_HOB_DATA;
#pragma pack(pop)
static_assert(sizeof(HSIO_TABLE_ID_HOB_DATA) == 8, "HSIO table id HOB data is 8 bytes");
