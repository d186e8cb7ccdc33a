// PdAccessSmm's routines that tests reach directly.
#pragma once
#include <Uefi/UefiSpec.h>
#include <Library/PdControllerLib.h>
#include <Protocol/PdRegisterAccess.h>

EFI_STATUS EFIAPI PdAccessEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
