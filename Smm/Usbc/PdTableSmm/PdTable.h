// PdTableSmm's routines that tests and fuzzers reach directly.
#pragma once
#include <Uefi/UefiSpec.h>
#include <Library/PdControllerLib.h>
#include <Protocol/PdControllerTable.h>

// Exposes the life cycle of the controller table: PdTableEntry builds it, PdGetTable answers
// EFI_NOT_FOUND until then, and PdRebuildTable reads the board flags again to refill it.
EFI_STATUS EFIAPI PdTableEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI PdGetTable(UINTN *Count, PD_CONTROLLER_RECORD **Table);
EFI_STATUS EFIAPI PdRebuildTable(VOID);
UINTN BuildPdControllerTable(PD_CONTROLLER_RECORD *Table);
EFI_STATUS EFIAPI PdTableCopyHandler(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                     UINTN *CommBufferSize);
