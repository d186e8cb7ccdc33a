/** @file
  Private helpers of the legacy (CSM) part of the boot manager library,
  shared by the legacy options and the legacy boot.
**/
#pragma once
#include "BootManagerLibInternal.h"

#include <Protocol/LegacyBios.h>

// The legacy BIOS, located afresh (NULL when absent; *Status the locate status).
EFI_LEGACY_BIOS_PROTOCOL *BmLocateLegacyBios(EFI_STATUS *Status);
// The CSM's BBS table; FALSE (and nothing) when it cannot be had.
BOOLEAN BmGetBbsTable(EFI_LEGACY_BIOS_PROTOCOL *LegacyBios, BBS_TABLE **Table, UINT16 *Count);

// The BBS node that starts the option's path, NULL when the path does not
// start with a whole one.
BBS_BBS_DEVICE_PATH *BmBbsNodeOf(CONST BOOT_OPTION *Option);
UINT16 BmBbsNodeDeviceType(CONST BBS_BBS_DEVICE_PATH *Node);
UINT16 BmBbsNodeStatusFlag(CONST BBS_BBS_DEVICE_PATH *Node);
VOID BmSetBbsNodeStatusFlag(BBS_BBS_DEVICE_PATH *Node, UINT16 StatusFlag);
// The option's BBS index when it names an entry of a table of Count
// entries: the optional data holds at least the UINT16 and it is below Count.
BOOLEAN BmBbsEntryIndexOf(CONST BOOT_OPTION *Option, UINT16 Count, UINT16 *Index);
