// What both board-hook modules' hook rows share: the board revisions a step
// applies to, and a PCD value of any width written by token.
//
// A board hook is a list of steps applied in order by its module's one
// routine; a step says what it writes and on which revisions. The order is
// the order the platform's silicon code sees the PCDs change in.
#pragma once
#include "BoardHookList.h"

// The revisions a step applies to: every one, the listed ones, or all but
// the listed ones.
struct BOARD_REVISIONS {
  enum KIND : UINT8 { Every, OnlyOn, AllBut } Kind;
  UINT8 Count;
  UINT16 Revision[6];

  constexpr bool Match(UINT16 Rev) const {
    if (Kind == Every) return true;
    bool Listed = false;
    for (UINT8 Index = 0; Index < Count; Index++) Listed = Listed || Revision[Index] == Rev;
    return Kind == OnlyOn ? Listed : !Listed;
  }
};

constexpr BOARD_REVISIONS kEveryRevision = {BOARD_REVISIONS::Every, 0, {}};

template <typename... Revs>
constexpr BOARD_REVISIONS OnRevisions(Revs... List) {
  static_assert(sizeof...(List) <= 6, "six revisions at most");
  return {BOARD_REVISIONS::OnlyOn, UINT8(sizeof...(List)), {UINT16(List)...}};
}

template <typename... Revs>
constexpr BOARD_REVISIONS ExceptRevisions(Revs... List) {
  static_assert(sizeof...(List) <= 6, "six revisions at most");
  return {BOARD_REVISIONS::AllBut, UINT8(sizeof...(List)), {UINT16(List)...}};
}

enum class PCD_WIDTH : UINT8 { Bool, U8, U16, U32, U64 };

inline VOID BoardPcdSetValue(UINTN Token, PCD_WIDTH Width, UINT64 Value) {
  switch (Width) {
    case PCD_WIDTH::Bool: BoardPcdSetBool(Token, Value != 0); break;
    case PCD_WIDTH::U8: BoardPcdSet8(Token, UINT8(Value)); break;
    case PCD_WIDTH::U16: BoardPcdSet16(Token, UINT16(Value)); break;
    case PCD_WIDTH::U32: BoardPcdSet32(Token, UINT32(Value)); break;
    case PCD_WIDTH::U64: BoardPcdSet64(Token, Value); break;
  }
}

// What a step that can fail (a hook it builds on, an allocation, a variable
// read) does to its hook when it fails: nothing, the hook's result (the
// other steps still run), or the end of the hook with that result.
enum class STEP_FAILURE : UINT8 { Ignored, Reported, Stops };
