// What the chipset driver keeps between its trap SMIs for the rest of the
// boot: whether the links were programmed since the last S3 entry, the
// processors' port-0x61 toggle bits and the port-0x61 trap (which stays
// paused once the NVS asks for it). Each input of the target starts from a
// state it chooses. The driver and these accessors are module code
// (ChipsetInitAccess.cpp).
#pragma once
#include <Uefi.h>

EFI_STATUS EFIAPI ChipsetInitEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
BOOLEAN ChipsetInitLinksProgrammed(VOID);
VOID SetChipsetInitLinksProgrammed(BOOLEAN Programmed);
UINT64 ChipsetInitPort61Mask(VOID);
// Resumes the port-0x61 trap if it is paused; FALSE when the driver registered none.
BOOLEAN ResumeChipsetInitPort61Trap(VOID);
