// PdWmiSmm's routines that tests and fuzzers reach directly.
#pragma once
#include <Uefi/UefiSpec.h>
#include <Library/PdControllerLib.h>

EFI_STATUS EFIAPI PdWmiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI PdControllerStatusCommand(UINT32 Class, UINT32 Id, UINT32 InSize, UINT32 OutSize, UINT8 *Buffer,
                                            UINT32 *Result);
