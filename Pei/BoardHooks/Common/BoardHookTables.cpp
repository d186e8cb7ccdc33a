#include "BoardHookTables.h"

#include <Library/Addr32Lib.h>

namespace {

// Board ids of the seven tables (shared by both modules). Hooks are filled in
// at registration.
BOARD_HOOK_ENTRY mTable1[2];
BOARD_HOOK_ENTRY mTable2[4];
BOARD_HOOK_ENTRY mTable3[2];
BOARD_HOOK_ENTRY mTable4[6];
BOARD_HOOK_ENTRY mTable5[2];
BOARD_HOOK_ENTRY mTable6[3];
BOARD_HOOK_ENTRY mTable7[2];

VOID Set(BOARD_HOOK_ENTRY *Entry, UINT16 BoardId, BOARD_HOOK Hook) {
  Entry->BoardId = BoardId;
  Entry->Reserved = 0;
  Entry->Hook = Hook == nullptr ? 0 : PtrToAddr32(reinterpret_cast<CONST VOID *>(Hook));
}

}  // namespace

VOID RegisterBoardHookTables(CONST BOARD_HOOK_SET *Hooks, UINTN AnyBoardSlot) {
  Set(&mTable1[0], BOARD_ID_ANY, Hooks->AnyBoard);
  Set(&mTable1[1], 0, nullptr);
  Set(&mTable2[0], 0x04, Hooks->Hook04);
  Set(&mTable2[1], 0x60, Hooks->Hook04);
  Set(&mTable2[2], 0x14, Hooks->Hook14);
  Set(&mTable2[3], 0, nullptr);
  Set(&mTable3[0], 0x05, Hooks->Hook05);
  Set(&mTable3[1], 0, nullptr);
  Set(&mTable4[0], 0x0B, Hooks->Hook0B);
  Set(&mTable4[1], 0x07, Hooks->Hook0B);
  Set(&mTable4[2], 0x13, Hooks->Hook0B);
  Set(&mTable4[3], 0x03, Hooks->Hook0B);
  Set(&mTable4[4], 0x1B, Hooks->Hook1B);
  Set(&mTable4[5], 0, nullptr);
  Set(&mTable5[0], 0x0C, Hooks->Hook0C);
  Set(&mTable5[1], 0, nullptr);
  Set(&mTable6[0], 0x44, Hooks->Hook44);
  Set(&mTable6[1], 0x45, Hooks->Hook45);
  Set(&mTable6[2], 0, nullptr);
  Set(&mTable7[0], 0x48, Hooks->Hook48);
  Set(&mTable7[1], 0, nullptr);

  // Results are not acted on: a table that finds no slot is simply not run.
  (VOID)RegisterBoardHookTable(mTable1, AnyBoardSlot);
  BOARD_HOOK_ENTRY *Others[] = {mTable2, mTable3, mTable4, mTable5, mTable6, mTable7};
  for (BOARD_HOOK_ENTRY *Table : Others) (VOID)RegisterBoardHookTable(Table, BOARD_HOOK_SLOT_APPEND);
}
