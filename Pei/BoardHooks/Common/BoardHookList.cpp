// The board-hook list shared by the two board-hook modules through
// PcdBoardHookTableList, and the walk both dispatchers make over it.
#include "BoardHookList.h"

#include <Library/Addr32Lib.h>
#include <Library/PcdLib.h>
#include <Library/PeiServicesLib.h>

namespace {

// A table without its end entry must not send the walk through memory.
constexpr UINTN kMaxEntriesPerTable = 256;

// The PCD stores the list's address in 32 bits, and 0 means that no list exists.
BOARD_HOOK_TABLE_LIST *CurrentList() {
  UINT32 Address = LibPcdGet32(PCD_BOARD_HOOK_TABLE_LIST);
  return Address == 0 ? nullptr : static_cast<BOARD_HOOK_TABLE_LIST *>(Addr32ToPtr(Address));
}

}  // namespace

// The first registration allocates the list. Appending does not look for duplicates: a table
// appended twice is walked twice.
EFI_STATUS EFIAPI RegisterBoardHookTable(BOARD_HOOK_ENTRY *Table, UINTN Slot) {
  if (Table == nullptr) return EFI_INVALID_PARAMETER;
  if (LibPcdGet32(PCD_BOARD_HOOK_TABLE_LIST) == 0) {
    VOID *Buffer = nullptr;
    if (EFI_ERROR(PeiServicesAllocatePool(sizeof(BOARD_HOOK_TABLE_LIST), &Buffer)) || Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    // PEI pool is not zeroed by every core: clear it here.
    UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
    // Zero marks a free slot; leftover bytes would be taken for table addresses.
    for (UINTN Index = 0; Index < sizeof(BOARD_HOOK_TABLE_LIST); Index++) Bytes[Index] = 0;
    BoardPcdSet32(PCD_BOARD_HOOK_TABLE_LIST, PtrToAddr32(Buffer));
  }
  // Read back through the PCD because BoardPcdSet32 drops its status: if the write did not take
  // effect, the address is still 0 and the caller gets an error.
  BOARD_HOOK_TABLE_LIST *List = CurrentList();
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;

  UINT32 Address = PtrToAddr32(Table);
  if (Slot < BOARD_HOOK_TABLE_SLOTS) {
    List->Table[Slot] = Address;
    return EFI_SUCCESS;
  }
  // Slots below the first append slot are reached by explicit number only. On a fresh list with a
  // table put in slot 0, six appended tables take slots 2 to 7 and slot 1 stays empty.
  for (UINTN Index = BOARD_HOOK_FIRST_APPEND_SLOT; Index < BOARD_HOOK_TABLE_SLOTS; Index++) {
    if (List->Table[Index] == 0) {
      List->Table[Index] = Address;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

// Both outputs are written together after the last check, so a failure changes neither.
EFI_STATUS EFIAPI GetBoardId(UINT16 *BoardId, UINT16 *BoardRevision) {
  if (BoardId == nullptr || BoardRevision == nullptr) return EFI_INVALID_PARAMETER;
  // The record comes from outside: with the PCD not yet filled there is no board id.
  if (LibPcdGetSize(PCD_BOARD_ID_RECORD) < sizeof(BOARD_ID_RECORD)) return EFI_NOT_FOUND;
  CONST BOARD_ID_RECORD *Record = static_cast<CONST BOARD_ID_RECORD *>(LibPcdGetPtr(PCD_BOARD_ID_RECORD));
  if (Record == nullptr) return EFI_NOT_FOUND;
  *BoardId = Record->BoardId;
  *BoardRevision = Record->BoardRevision;
  return EFI_SUCCESS;
}

// Both pointers must be valid, since the fallback writes through them.
VOID GetBoardIdOrAny(UINT16 *BoardId, UINT16 *BoardRevision) {
  if (EFI_ERROR(GetBoardId(BoardId, BoardRevision))) {
    *BoardId = BOARD_ID_ANY;
    *BoardRevision = 0;
  }
}

EFI_STATUS WalkBoardHookList(VOID *BoardContext, BOOLEAN ClearList) {
  if (BoardContext == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 BoardId = 0;
  UINT16 Revision = 0;
  // Without a board record BoardId becomes BOARD_ID_ANY, so just the entries marked for any board
  // match below.
  GetBoardIdOrAny(&BoardId, &Revision);

  BOARD_HOOK_TABLE_LIST *List = CurrentList();
  if (List == nullptr) return EFI_SUCCESS;

  // Holds the status of the last hook that ran. A failing hook does not stop the walk, and a later
  // hook replaces its status.
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN Slot = 0; Slot < BOARD_HOOK_TABLE_SLOTS; Slot++) {
    // Re-read the slot each time: a hook may register further tables.
    UINT32 TableAddress = List->Table[Slot];
    // An empty slot is a gap, not the end of the list.
    if (TableAddress == 0) continue;
    CONST BOARD_HOOK_ENTRY *Entry = static_cast<CONST BOARD_HOOK_ENTRY *>(Addr32ToPtr(TableAddress));
    for (UINTN Index = 0; Index < kMaxEntriesPerTable; Index++, Entry++) {
      // Both fields must be zero to end a table. A board id with a zero hook is a row without
      // work, as RegisterBoardHookTables writes for a hook missing from its set, and is skipped.
      if (Entry->BoardId == 0 && Entry->Hook == 0) break;
      if (Entry->Hook == 0) continue;
      if (Entry->BoardId != BoardId && Entry->BoardId != BOARD_ID_ANY) continue;
      BOARD_HOOK Hook = reinterpret_cast<BOARD_HOOK>(Addr32ToPtr(Entry->Hook));
      Result = Hook(BoardContext);
    }
  }
  // Cleared after the walk so that a hook registering a table meanwhile still finds this list.
  // Clearing earlier would make it allocate a new one that this walk never sees.
  if (ClearList) BoardPcdSet32(PCD_BOARD_HOOK_TABLE_LIST, 0);
  return Result;
}

VOID BoardPcdSet8(UINTN Token, UINT8 Value) { (VOID)LibPcdSet8S(Token, Value); }
VOID BoardPcdSet16(UINTN Token, UINT16 Value) { (VOID)LibPcdSet16S(Token, Value); }
VOID BoardPcdSet32(UINTN Token, UINT32 Value) { (VOID)LibPcdSet32S(Token, Value); }
VOID BoardPcdSet64(UINTN Token, UINT64 Value) { (VOID)LibPcdSet64S(Token, Value); }
VOID BoardPcdSetBool(UINTN Token, BOOLEAN Value) { (VOID)LibPcdSetBoolS(Token, Value); }

// The PCD's value is the pointer itself, not the table's contents, so the address of a local copy
// is passed with the pointer's size: 4 bytes in a 32-bit build, 8 in a 64-bit one.
VOID BoardPcdSetTable(UINTN Token, CONST VOID *Table) {
  CONST VOID *Address = Table;
  UINTN Size = sizeof(Address);
  (VOID)LibPcdSetPtrS(Token, &Size, &Address);
}

// Count is in rows, not bytes, and is written after the pointer.
VOID BoardPcdSetTableAndCount(UINTN Token, UINTN CountToken, CONST VOID *Table, UINT16 Count) {
  BoardPcdSetTable(Token, Table);
  BoardPcdSet16(CountToken, Count);
}
