// The seven board-hook tables both modules carry (same board ids, each
// module's own hooks), and the synthetic-row generators of the board data.
#pragma once
#include "BoardHookList.h"

struct BOARD_HOOK_SET {
  BOARD_HOOK AnyBoard;
  BOARD_HOOK Hook04, Hook14, Hook05, Hook0B, Hook1B, Hook0C, Hook44, Hook45, Hook48;
};

// Builds this module's seven tables in PEI pool (the module's own data is
// read-only while it runs in place before memory) and registers them: the
// any-board table in AnyBoardSlot, the six others appended.
VOID RegisterBoardHookTables(CONST BOARD_HOOK_SET *Hooks, UINTN AnyBoardSlot);

// ---- synthetic board data ----------------------------------------------------
// The board rows are data of the target hardware that this project does not
// have. Every generated row is SYNTHETIC: its configuration word 1 (or the
// first verb's payload) carries 0x5E in the top byte and the table's tag, so
// a synthetic table is recognisable wherever it ends up. Real rows replace a
// generator call with a literal array of the same count.
constexpr UINT32 kSyntheticMark = 0x5E000000u;

template <UINT16 Rows>
struct GPIO_TABLE {
  BOARD_GPIO_PAD_ENTRY Row[Rows];
};

template <UINT16 Rows>
constexpr GPIO_TABLE<Rows> SyntheticGpio(UINT8 Series, UINT16 Tag) {
  GPIO_TABLE<Rows> T{};
  for (UINT16 I = 0; I < Rows; I++) {
    T.Row[I].PadId = (UINT32(Series) << 24) | (UINT32(I / 24) << 16) | (I % 24);
    T.Row[I].Dw0 = 0x44000100u;
    T.Row[I].Dw1 = kSyntheticMark | (UINT32(Tag) << 12) | I;
  }
  return T;
}

template <UINT16 Verbs>
struct VERB_TABLE {
  HDA_VERB_TABLE_HEADER Header;
  UINT32 Verb[Verbs];
};

// VerbCount stays 0 as stored; the publishing hook writes it.
template <UINT16 Verbs>
constexpr VERB_TABLE<Verbs> SyntheticVerbs(UINT16 DeviceId, UINT16 Tag) {
  VERB_TABLE<Verbs> T{};
  T.Header = {0x10EC, DeviceId, 0xFFFF, 0};
  for (UINT16 I = 0; I < Verbs; I++) {
    // Codec 0, widget 0x12 + I/4, set-configuration-default byte I%4.
    T.Verb[I] = (UINT32(0x12 + I / 4) << 20) | (UINT32(0x71C + I % 4) << 8) | (I & 0xFF);
  }
  T.Verb[0] = kSyntheticMark | Tag;
  return T;
}
