// The per-board records ConfigureBoardLate applies. Table contents live in
// LateBoardData.cpp; this file only says which board gets which.
#include "LateBoardData.h"

namespace {

// Builds the per-board records at compile time and picks one for the running board. Board fills in
// the common fields, With applies a small edit to a copy, and the results form mBoards, which
// LateBoardRecord searches from the top before it falls back to mAnyBoard. Because the first match
// wins, a record for one revision must stand before the any-revision record of the same board.
// LateFlags holds one bit per flag PCD, counted from PCD_LATE_FLAG_63, so flag 69 is bit 6, or
// 0x40.
constexpr UINT8 Flag(UINTN Token) { return UINT8(1u << (Token - PCD_LATE_FLAG_63)); }

// The method name _E57 carries the GPE number 0x57 in its last two characters. The two are
// published as separate PCDs and neither is derived from the other.
constexpr WAKE_PAD kWakePad20 = {0x100, 9, 1, 0x02010000, 0x02040017, GpeMethod('_', 'E', '5', '7'), 0x188A, 7, 0x57, TRUE};
// Records keep this object's address, so it must stay at namespace scope, where it lives as long
// as the module.
constexpr WAKE_PAD kWakePad41 = {0x100100, 9, 1, 0x01060010, 0x0106000C, GpeMethod('_', 'E', '0', 'C'), 0x1881, 4, 0x0C,
                                 TRUE};

constexpr LATE_BOARD_RECORD Board(UINT16 Id, LATE_TABLE_TAG Gpio, LATE_TABLE52_USE Table52 = Table52Null,
                                  LATE_TABLE_TAG Verbs = LNone) {
  // Value initialization zeroes the rest, and zero differs in meaning by field: Gpio2 and Verbs2
  // are left alone, Table37 is published as NULL with count 0, and all late flags are written
  // FALSE.
  LATE_BOARD_RECORD R{};
  R.BoardId = Id;
  R.Revision = kAnyRevision;
  R.Gpio = Gpio;
  R.Table52 = Table52;
  R.Verbs = Verbs;
  return R;
}

template <typename Edit>
constexpr LATE_BOARD_RECORD With(LATE_BOARD_RECORD R, Edit Change) {
  // R is a by-value copy, so the edit cannot alter the record passed in, and edits can be nested.
  Change(R);
  return R;
}

// The boards that share board 0x40's tables; revision 0x70 adds a second GPIO table.
constexpr LATE_BOARD_RECORD Board40(UINT16 Id) { return Board(Id, LGpio40, Table52Set, LVerb244); }
// Must precede Board40 of the same id in mBoards, or the any-revision record would hide it.
constexpr LATE_BOARD_RECORD Board40Rev70(UINT16 Id) {
  return With(Board40(Id), [](LATE_BOARD_RECORD &R) {
    R.Revision = 0x70;
    R.Gpio2 = LGpio40b;
  });
}

// Board 0x42 on revisions 0x66, 0x67 and 0x69.
constexpr LATE_BOARD_RECORD Board42(UINT16 Rev) {
  return With(Board(0x42, LGpio42, Table52Set, LVerb780), [=](LATE_BOARD_RECORD &R) {
    R.Revision = Rev;
    R.Gpio2 = LGpio42b;
    R.WakePad = &kWakePad41;
  });
}

// Touches one field, so the revision and second GPIO table set by Board40Rev70 survive the edit.
constexpr auto WithWakePad41 = [](LATE_BOARD_RECORD &R) { R.WakePad = &kWakePad41; };
constexpr auto SecondVerbs68 = [](LATE_BOARD_RECORD &R) { R.Verbs2 = LVerb68; };
constexpr auto Board0A = [](LATE_BOARD_RECORD &R) {
  R.Table37 = LTable37;
  R.LateFlags = Flag(PCD_LATE_FLAG_63);
};

// Order matters here. Board 0x42 at revision 0x68 stops at the LGpio42r68 record, while revision
// 0x65 passes the four specific ones and reaches LGpio42Other.
constexpr LATE_BOARD_RECORD mBoards[] = {
    With(Board(0x01, LNone, Table52Null, LVerb62), SecondVerbs68),
    With(Board(0x02, LNone, Table52Null, LVerb62), SecondVerbs68),
    Board(0x08, LGpio08, Table52Null, LVerb156),
    Board(0x09, LGpio09, Table52Set, LVerb72),
    With(Board(0x0A, LGpio0A, Table52Null, LVerb156), Board0A),
    With(Board(0x1A, LGpio0A, Table52Null, LVerb156), Board0A),
    With(Board(0x20, LGpio20, Table52Set, LVerb156b), [](LATE_BOARD_RECORD &R) {
      R.LateFlags = Flag(PCD_LATE_FLAG_69);
      R.LateFlag263 = TRUE;
      R.WakePad = &kWakePad20;
      // Makes ConfigureBoardLate install ApplySetupGpioGates as the late callback and write 3 to
      // its companion PCD.
      R.SetupGpioGates = TRUE;
    }),
    With(Board(0x21, LGpio21, Table52Set, LVerb72),
         [](LATE_BOARD_RECORD &R) { R.LateFlags = Flag(PCD_LATE_FLAG_69) | Flag(PCD_LATE_FLAG_65); }),
    With(Board(0x23, LGpioDefault, Table52Set), [](LATE_BOARD_RECORD &R) { R.LateFlags = Flag(PCD_LATE_FLAG_64); }),
    Board40Rev70(0x40),
    Board40(0x40),
    With(Board(0x41, LGpio41, Table52Set, LVerb62), [](LATE_BOARD_RECORD &R) {
      R.Verbs2 = LVerb68;
      R.WakePad = &kWakePad41;
    }),
    Board42(0x66),
    Board42(0x67),
    Board42(0x69),
    With(Board(0x42, LGpio42r68, Table52Left, LVerb72), [](LATE_BOARD_RECORD &R) {
      // Table52Left in this record means PCD 52 keeps whatever it held before, unlike Table52Null,
      // which clears it.
      R.Revision = 0x68;
      R.WakePad = &kWakePad41;
    }),
    With(Board(0x42, LGpio42Other, Table52Left, LVerb72), WithWakePad41),
    With(Board40Rev70(0x43), WithWakePad41),
    With(Board40(0x43), WithWakePad41),
    With(Board40Rev70(0x46), WithWakePad41),
    With(Board40(0x46), WithWakePad41),
    With(Board(0x49, LGpio49, Table52Set, LVerb62), [](LATE_BOARD_RECORD &R) {
      R.Verbs2 = LVerb68;
      R.WakePad = &kWakePad41;
    }),
    With(Board(0x50, LGpio50, Table52Set), [](LATE_BOARD_RECORD &R) {
      R.LateFlags = Flag(PCD_LATE_FLAG_68);
      R.WakePad = &kWakePad41;
    }),
    Board40Rev70(0x51),
    Board40(0x51),
    Board(0x58, LGpio58),
    With(Board(0x61, LGpio61, Table52Set, LVerb60),
         [](LATE_BOARD_RECORD &R) { R.LateFlags = Flag(PCD_LATE_FLAG_69) | Flag(PCD_LATE_FLAG_66); }),
    With(Board(0x62, LGpio62, Table52Set), [](LATE_BOARD_RECORD &R) {
      R.LateFlags = Flag(PCD_LATE_FLAG_69) | Flag(PCD_LATE_FLAG_67);
      // Flag 67 copies this value to PCD 265. Board 0x61 sets flag 66 without a value, so its PCD
      // 265 is written as 0.
      R.Value265 = 4;
    }),
    Board(0x73, LGpio73),
    Board(0x74, LGpio73),
};

// Every other board: the default GPIO table, no board tables, no verbs.
constexpr LATE_BOARD_RECORD mAnyBoard = Board(BOARD_ID_ANY, LGpioDefault);

}  // namespace

CONST LATE_BOARD_RECORD &LateBoardRecord(UINT16 BoardId, UINT16 Revision) {
  for (const LATE_BOARD_RECORD &R : mBoards) {
    if (R.BoardId == BoardId && (R.Revision == kAnyRevision || R.Revision == Revision)) return R;
  }
  // Never a failure: an unknown board gets the default record, and the reference stays valid
  // because the record is static.
  return mAnyBoard;
}
