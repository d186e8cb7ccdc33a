// The EC value module's flag byte, which its entry finds once and keeps for
// the rest of the boot: each input of the target chooses it anew. The module
// and these accessors are module code (EcValueAccess.cpp).
#pragma once
#include <Protocol/PlatformFlagByte.h>

EFI_STATUS EFIAPI EcValueEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
PLATFORM_FLAG_BYTE_PROTOCOL *EcValueFlagByte(VOID);
VOID SetEcValueFlagByte(PLATFORM_FLAG_BYTE_PROTOCOL *FlagByte);
