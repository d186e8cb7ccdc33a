/** @file
  Chipset reset by type code: 0 cold, 1 warm, 2 shutdown, 4 global
  (the codes of PreResetNotify.h).
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gChipsetResetPpiGuid = {
    0x433e0f9f, 0x05ae, 0x410a, {0xa0, 0xc3, 0xbf, 0x29, 0x8e, 0xcb, 0x25, 0xac}};

typedef struct _CHIPSET_RESET_PPI CHIPSET_RESET_PPI;
typedef EFI_STATUS(EFIAPI *CHIPSET_RESET_BY_TYPE)(IN CHIPSET_RESET_PPI *This, IN UINT32 ResetType);

struct _CHIPSET_RESET_PPI {
  CHIPSET_RESET_BY_TYPE ResetByType;
};
