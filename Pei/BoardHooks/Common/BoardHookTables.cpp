#include "BoardHookTables.h"

#include <Library/Addr32Lib.h>
#include <Library/PeiServicesLib.h>

namespace {

// The board ids of the seven tables, shared by both modules; which hook of
// the module's set each entry runs. The tables themselves are built in PEI
// pool at registration: the early module runs in place before memory, where
// its image data is read-only, and hook addresses are run-time values on the
// host face.
enum HOOK_PICK : UINT8 { PickNone, PickAny, Pick04, Pick14, Pick05, Pick0B, Pick1B, Pick0C, Pick44, Pick45, Pick48 };

struct ROW {
  UINT16 BoardId;
  HOOK_PICK Hook;
};

constexpr ROW kTable1[] = {{BOARD_ID_ANY, PickAny}, {0, PickNone}};
constexpr ROW kTable2[] = {{0x04, Pick04}, {0x60, Pick04}, {0x14, Pick14}, {0, PickNone}};
constexpr ROW kTable3[] = {{0x05, Pick05}, {0, PickNone}};
constexpr ROW kTable4[] = {{0x0B, Pick0B}, {0x07, Pick0B}, {0x13, Pick0B}, {0x03, Pick0B}, {0x1B, Pick1B}, {0, PickNone}};
constexpr ROW kTable5[] = {{0x0C, Pick0C}, {0, PickNone}};
constexpr ROW kTable6[] = {{0x44, Pick44}, {0x45, Pick45}, {0, PickNone}};
constexpr ROW kTable7[] = {{0x48, Pick48}, {0, PickNone}};

struct TABLE {
  CONST ROW *Rows;
  UINTN Count;
};

template <UINTN N>
constexpr TABLE Of(const ROW (&Rows)[N]) {
  return {Rows, N};
}

constexpr TABLE kTables[] = {Of(kTable1), Of(kTable2), Of(kTable3), Of(kTable4), Of(kTable5), Of(kTable6), Of(kTable7)};

constexpr UINTN EntryCount() {
  UINTN Total = 0;
  for (const TABLE &T : kTables) Total += T.Count;
  return Total;
}

BOARD_HOOK Picked(CONST BOARD_HOOK_SET *Hooks, HOOK_PICK Pick) {
  switch (Pick) {
    case PickAny: return Hooks->AnyBoard;
    case Pick04: return Hooks->Hook04;
    case Pick14: return Hooks->Hook14;
    case Pick05: return Hooks->Hook05;
    case Pick0B: return Hooks->Hook0B;
    case Pick1B: return Hooks->Hook1B;
    case Pick0C: return Hooks->Hook0C;
    case Pick44: return Hooks->Hook44;
    case Pick45: return Hooks->Hook45;
    case Pick48: return Hooks->Hook48;
    case PickNone: break;
  }
  return nullptr;
}

}  // namespace

VOID RegisterBoardHookTables(CONST BOARD_HOOK_SET *Hooks, UINTN AnyBoardSlot) {
  VOID *Buffer = nullptr;
  // Without pool there are no tables to register; the dispatcher then runs
  // nothing, as with a list that holds none.
  if (EFI_ERROR(PeiServicesAllocatePool(sizeof(BOARD_HOOK_ENTRY) * EntryCount(), &Buffer)) || Buffer == nullptr) {
    return;
  }
  BOARD_HOOK_ENTRY *Entry = static_cast<BOARD_HOOK_ENTRY *>(Buffer);
  BOOLEAN First = TRUE;
  for (const TABLE &T : kTables) {
    BOARD_HOOK_ENTRY *Table = Entry;
    for (UINTN Index = 0; Index < T.Count; Index++, Entry++) {
      BOARD_HOOK Hook = Picked(Hooks, T.Rows[Index].Hook);
      Entry->BoardId = T.Rows[Index].BoardId;
      Entry->Reserved = 0;
      Entry->Hook = Hook == nullptr ? 0 : PtrToAddr32(reinterpret_cast<CONST VOID *>(Hook));
    }
    // Results are not acted on: a table that finds no slot is simply not run.
    (VOID)RegisterBoardHookTable(Table, First ? AnyBoardSlot : BOARD_HOOK_SLOT_APPEND);
    First = FALSE;
  }
}
