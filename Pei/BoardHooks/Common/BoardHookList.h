// The shared board-hook list, the dispatcher walk and the PCD write helpers
// that both board-hook modules carry a copy of.
#pragma once
#include <PiPei.h>
#include <Guid/BoardConfigPcd.h>
#include <Guid/BoardHookRecords.h>

// Stores Table in Slot (< 16, replacing), or with Slot >= 16 in the first empty
// slot from 2 on. EFI_OUT_OF_RESOURCES when the list can't be allocated or has
// no empty slot (the table is then not stored).
EFI_STATUS EFIAPI RegisterBoardHookTable(BOARD_HOOK_ENTRY *Table, UINTN Slot);

// EFI_NOT_FOUND (outputs untouched) when PcdBoardIdRecord holds no record.
EFI_STATUS EFIAPI GetBoardId(UINT16 *BoardId, UINT16 *BoardRevision);
// GetBoardId with the fallback every caller uses: any board, revision 0.
VOID GetBoardIdOrAny(UINT16 *BoardId, UINT16 *BoardRevision);

// Runs every registered hook that applies to the current board, slots 0-15
// in order; with ClearList the list PCD is set to 0 afterwards.
EFI_STATUS WalkBoardHookList(VOID *BoardContext, BOOLEAN ClearList);

// PCD writes: results are deliberately not acted on (the PCD stand-in logs them).
VOID BoardPcdSet8(UINTN Token, UINT8 Value);
VOID BoardPcdSet16(UINTN Token, UINT16 Value);
VOID BoardPcdSet32(UINTN Token, UINT32 Value);
VOID BoardPcdSet64(UINTN Token, UINT64 Value);
VOID BoardPcdSetBool(UINTN Token, BOOLEAN Value);
// A pointer token: the table's native-size address (NULL allowed).
VOID BoardPcdSetTable(UINTN Token, CONST VOID *Table);
// A pointer token and its UINT16 count token.
VOID BoardPcdSetTableAndCount(UINTN Token, UINTN CountToken, CONST VOID *Table, UINT16 Count);
