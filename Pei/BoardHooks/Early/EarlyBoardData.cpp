// Board data of BoardHooksEarlyPei. Counts are kept exactly; every row is
// SYNTHETIC (generated, tagged) until the target hardware's rows replace it.
#include "EarlyBoardData.h"

namespace {

// Holds the early board data as constant tables and answers three lookups over them. Each pad
// table is built with a tag and listed in mTables, so board records and hook steps name tables by
// tag and EarlyTable turns the tag into a pointer and row count. Board records start from a family
// builder, are adjusted through With, and land in mBoards, which EarlyBoardRecord searches by
// board id. Lookups are linear and take the first match, so tags and board ids must stay unique.
// The results point into static data, so callers own nothing and free nothing.
#define EARLY_GPIO(Name, Rows, Tag) GPIO_TABLE<Rows> Name = SyntheticGpio<Rows>(1, Tag)

EARLY_GPIO(mCommonE, 61, TagCommonE);
EARLY_GPIO(mCommonF, 61, TagCommonF);
EARLY_GPIO(mCommonA, 24, TagCommonA);
EARLY_GPIO(mCommonB, 24, TagCommonB);
EARLY_GPIO(mC40, 38, TagC40);
EARLY_GPIO(mD40, 38, TagD40);
EARLY_GPIO(mC41, 69, TagC41);
EARLY_GPIO(mD41, 69, TagD41);
EARLY_GPIO(mC42, 56, TagC42);
// The two tables of a pair need not be the same length: board 0x42 has 56 rows in one and 64 in
// the other, so each count is taken from its own table.
EARLY_GPIO(mD42, 64, TagD42);
EARLY_GPIO(mC43, 62, TagC43);
EARLY_GPIO(mD43, 62, TagD43);
EARLY_GPIO(mC46, 67, TagC46);
EARLY_GPIO(mD46, 67, TagD46);
EARLY_GPIO(mC50, 63, TagC50);
EARLY_GPIO(mD50, 63, TagD50);
EARLY_GPIO(mC58, 38, TagC58);
EARLY_GPIO(mD58, 38, TagD58);
EARLY_GPIO(mA02, 24, TagA02);
EARLY_GPIO(mB02, 24, TagB02);
EARLY_GPIO(mA0A, 43, TagA0A);
EARLY_GPIO(mB0A, 40, TagB0A);
EARLY_GPIO(mB20, 23, TagB20);
EARLY_GPIO(mA55, 30, TagA55);
EARLY_GPIO(mB55, 30, TagB55);
// Hook 04 publishes this table and mH by pointer alone, without a count, unlike mI and mJ, whose
// row counts are published too.
EARLY_GPIO(mG, 1, TagG);
EARLY_GPIO(mH, 1, TagH);
EARLY_GPIO(mI, 24, TagI);
EARLY_GPIO(mJ, 16, TagJ);
EARLY_GPIO(mA04, 38, TagA04);
EARLY_GPIO(mB04, 38, TagB04);
EARLY_GPIO(mA14, 38, TagA14);
EARLY_GPIO(mB14, 38, TagB14);
EARLY_GPIO(mA05, 40, TagA05);
EARLY_GPIO(mB05, 38, TagB05);
EARLY_GPIO(mA0B, 40, TagA0B);
EARLY_GPIO(mB0B, 40, TagB0B);
EARLY_GPIO(mA1B, 58, TagA1B);
EARLY_GPIO(mB1B, 40, TagB1B);
EARLY_GPIO(mA0C, 38, TagA0C);
EARLY_GPIO(mB0C, 38, TagB0C);
EARLY_GPIO(mC44, 63, TagC44);
EARLY_GPIO(mD44, 63, TagD44);
EARLY_GPIO(mC45, 63, TagC45);
EARLY_GPIO(mD45, 63, TagD45);
EARLY_GPIO(mExtra45, 1, TagExtra45);
EARLY_GPIO(mC48, 63, TagC48);
EARLY_GPIO(mD48, 63, TagD48);
EARLY_GPIO(mG44, 1, TagG44);
EARLY_GPIO(mH44, 1, TagH44);
EARLY_GPIO(mG48, 1, TagG48);
EARLY_GPIO(mH48, 1, TagH48);
EARLY_GPIO(mI48, 24, TagI48);
EARLY_GPIO(mJ48, 16, TagJ48);

// The count comes from the array type, so changing a size in an EARLY_GPIO line updates it here
// too. Name must be the table object itself, because sizeof on a pointer would give a wrong count.
#define ROW(Name) {Name.Row, sizeof(Name.Row) / sizeof(Name.Row[0])}
struct TAGGED { EARLY_TABLE_TAG Tag; EARLY_TABLE Table; };
// A new table needs an entry here as well as its definition; without one EarlyTable returns NULL
// and 0 for its tag, the same result as for TagNull.
const TAGGED mTables[] = {
    {TagCommonE, ROW(mCommonE)}, {TagCommonF, ROW(mCommonF)}, {TagCommonA, ROW(mCommonA)},
    {TagCommonB, ROW(mCommonB)}, {TagC40, ROW(mC40)}, {TagD40, ROW(mD40)}, {TagC41, ROW(mC41)},
    {TagD41, ROW(mD41)}, {TagC42, ROW(mC42)}, {TagD42, ROW(mD42)}, {TagC43, ROW(mC43)}, {TagD43, ROW(mD43)},
    {TagC46, ROW(mC46)}, {TagD46, ROW(mD46)}, {TagC50, ROW(mC50)}, {TagD50, ROW(mD50)}, {TagC58, ROW(mC58)},
    {TagD58, ROW(mD58)}, {TagA02, ROW(mA02)}, {TagB02, ROW(mB02)}, {TagA0A, ROW(mA0A)}, {TagB0A, ROW(mB0A)},
    {TagB20, ROW(mB20)}, {TagA55, ROW(mA55)}, {TagB55, ROW(mB55)}, {TagG, ROW(mG)}, {TagH, ROW(mH)},
    {TagI, ROW(mI)}, {TagJ, ROW(mJ)}, {TagA04, ROW(mA04)}, {TagB04, ROW(mB04)}, {TagA14, ROW(mA14)},
    {TagB14, ROW(mB14)}, {TagA05, ROW(mA05)}, {TagB05, ROW(mB05)}, {TagA0B, ROW(mA0B)}, {TagB0B, ROW(mB0B)},
    {TagA1B, ROW(mA1B)}, {TagB1B, ROW(mB1B)}, {TagA0C, ROW(mA0C)}, {TagB0C, ROW(mB0C)}, {TagC44, ROW(mC44)},
    {TagD44, ROW(mD44)}, {TagC45, ROW(mC45)}, {TagD45, ROW(mD45)}, {TagExtra45, ROW(mExtra45)},
    {TagC48, ROW(mC48)}, {TagD48, ROW(mD48)}, {TagG44, ROW(mG44)}, {TagH44, ROW(mH44)}, {TagG48, ROW(mG48)},
    {TagH48, ROW(mH48)}, {TagI48, ROW(mI48)}, {TagJ48, ROW(mJ48)},
};

// SYNTHETIC: which board uses which of the named pads on which port.
const PORT_DESCRIPTOR_ROW mPorts[] = {
    {0x04, 0xFFFF, 1, 0x1D, 0x0105000C}, {0x04, 0xFFFF, 2, 0x1D, 0x01010014},
    {0x40, 0xFFFF, 0, 0x1D, 0x01050016}, {0x40, 0xFFFF, 1, 0x1D, 0x01060008},
    {0x41, 0xFFFF, 0, 0x1D, 0x0101000B}, {0x42, 0xFFFF, 0, 0x1D, 0x0101000E},
    {0x42, 0x68, 1, 0x1D, 0x01060015},   {0x43, 0xFFFF, 0, 0x1D, 0x0105000B},
    {0x44, 0xFFFF, 0, 0x1D, 0x0107000C}, {0x44, 0xFFFF, 1, 0x1D, 0x01000012},
    {0x0B, 0xFFFF, 1, 0x1D, 0x0105000C}, {0x0C, 0xFFFF, 1, 0x1D, 0x0105000C},
};

// SYNTHETIC lane bytes of the boards that have their own (values 0-9).
const UINT8 mLanes40[26] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 3, 4, 5, 6, 7};

// The three board families that share most of their early settings (port
// masks SYNTHETIC). A record starts from its family and names what differs.
constexpr EARLY_BOARD_RECORD Class5Board(UINT16 Id, UINT32 PortMask = 0) {
  // Value-initialised, so each field not set below is zero, FALSE, NULL or TagNone. The default
  // PortMask of 0 leaves the port map alone, while 0x3F marks ports 0 to 5 as used.
  EARLY_BOARD_RECORD R{};
  R.BoardId = Id;
  R.BoardClass = 5;
  R.PortMask = PortMask;
  return R;
}

constexpr EARLY_BOARD_RECORD Class1Board(UINT16 Id, EARLY_TABLE_TAG HubA, EARLY_TABLE_TAG HubB) {
  EARLY_BOARD_RECORD R{};
  R.BoardId = Id;
  R.HubTableA = HubA;
  R.HubTableB = HubB;
  R.BoardClass = 1;
  // Replaces class 1 on revision 0x68 only. A record that overrides BoardClass alone would still
  // get 8 on that revision.
  R.BoardClassOnRevision68 = 8;
  R.PortMask = 0x000000FF;
  // Takes precedence over PortMask on revisions 0x67 and 0x69, so a board that changes PortMask
  // must also decide about this field.
  R.PortMaskOnRevision67Or69 = 0x00000FFF;
  R.PortMapCompanion = 0x12;
  // The record keeps only a pointer, so the array must have static storage and hold 26 bytes, one
  // for each of PCDs 169-194.
  R.LaneValues = mLanes40;
  R.BoardValues = TRUE;
  return R;
}

constexpr EARLY_BOARD_RECORD Class7Board(UINT16 Id) {
  EARLY_BOARD_RECORD R{};
  R.BoardId = Id;
  R.BoardClass = 7;
  // Only this family sets the companion; in the other records it stays 0 and PCD 71 is left alone.
  R.BoardClassCompanion = 0x100;
  R.BoardValues = TRUE;
  return R;
}

// R is a copy, so the edit touches only the record being built. Edits run after the family's
// defaults and win over them: for board 0x50, PortMask starts as 0xFF and ends as 0x3FF. Change
// must be usable in a constant expression because mBoards is constexpr.
template <typename Edit>
constexpr EARLY_BOARD_RECORD With(EARLY_BOARD_RECORD R, Edit Change) {
  Change(R);
  return R;
}

// Leaves the class, tables and port map at zero, so only the PCDs that are always written, plus
// the chosen flags, are affected.
constexpr EARLY_BOARD_RECORD OnlyFlags(UINT16 Id, BOOLEAN Flag200, BOOLEAN Flag198Clear) {
  EARLY_BOARD_RECORD R{};
  R.BoardId = Id;
  R.EarlyFlag200 = Flag200;
  R.EarlyFlag198Clear = Flag198Clear;
  return R;
}

constexpr auto BoardTables(EARLY_TABLE_TAG A, EARLY_TABLE_TAG B) {
  // The tags are captured by value because the lambda outlives this call; capturing A and B by
  // reference would leave it with dangling references.
  return [=](EARLY_BOARD_RECORD &R) { R.BoardTableA = A; R.BoardTableB = B; };
}

// Shared by boards 0x0A and 0x1A, so a change here reaches both.
constexpr auto Board0A = [](EARLY_BOARD_RECORD &R) {
  R.BoardTableA = TagA0A;
  R.BoardTableB = TagB0A;
  R.PairedSpdAddresses = TRUE;
  R.PortMask = 0x000003FF;
  R.PortMapCompanion = 0x12;
  R.EarlyFlag15 = TRUE;
};

constexpr EARLY_BOARD_RECORD mBoards[] = {
    With(Class5Board(0x01), [](EARLY_BOARD_RECORD &R) { R.PairedSpdAddresses = TRUE; }),
    With(Class5Board(0x02), BoardTables(TagA02, TagB02)),
    Class5Board(0x08, 0x3F),
    Class5Board(0x09, 0x3F),
    With(Class5Board(0x0A), Board0A),
    With(Class5Board(0x1A), Board0A),
    With(Class5Board(0x20, 0x3F), [](EARLY_BOARD_RECORD &R) {
      // TagNull rather than TagNone: the PCDs are written with NULL and count 0 instead of being
      // left alone.
      R.BoardTableA = TagNull;
      R.BoardTableB = TagB20;
      R.EarlyFlag200 = TRUE;
    }),
    Class5Board(0x21, 0x3F),
    Class5Board(0x23, 0x3F),
    With(Class1Board(0x40, TagC40, TagD40), [](EARLY_BOARD_RECORD &R) { R.EarlyFlag198Clear = TRUE; }),
    Class1Board(0x41, TagC41, TagD41),
    With(Class1Board(0x42, TagC42, TagD42), [](EARLY_BOARD_RECORD &R) {
      // The record still names TagC42; the flag makes HubTableA go out as NULL with count 0 on
      // that hub generation, while HubTableB is unaffected.
      R.NoHubTableAOnSecondHubGeneration = TRUE;
      R.EarlyFlags78And79 = TRUE;
      R.EarlyFlag203 = TRUE;
    }),
    With(Class1Board(0x43, TagC43, TagD43), [](EARLY_BOARD_RECORD &R) {
      R.EarlyFlag199 = TRUE;
      R.EarlyFlag198Clear = TRUE;
    }),
    With(Class1Board(0x46, TagC46, TagD46), [](EARLY_BOARD_RECORD &R) { R.EarlyFlag198Clear = TRUE; }),
    OnlyFlags(0x48, FALSE, TRUE),
    With(Class1Board(0x49, TagNone, TagNone), [](EARLY_BOARD_RECORD &R) { R.EarlyFlag198Clear = TRUE; }),
    With(Class1Board(0x50, TagC50, TagD50), [](EARLY_BOARD_RECORD &R) {
      R.EarlyFlags78And79 = TRUE;
      R.BoardSelector = 1;  // SYNTHETIC board choice
      R.PortMask = 0x000003FF;
      // Zero means "use PortMask", so ports 0 to 9 apply on revisions 0x67 and 0x69 too, instead
      // of the family's 0xFFF.
      R.PortMaskOnRevision67Or69 = 0;
      R.PortMapCompanion = 0x13;
    }),
    With(Class1Board(0x51, TagNone, TagNone), [](EARLY_BOARD_RECORD &R) {
      R.EarlyFlag199 = TRUE;
      R.EarlyFlag198Clear = TRUE;
    }),
    Class5Board(0x54),
    With(Class5Board(0x55), BoardTables(TagA55, TagB55)),
    With(Class5Board(0x56), BoardTables(TagA55, TagB55)),
    Class5Board(0x57),
    With(Class1Board(0x58, TagC58, TagD58), [](EARLY_BOARD_RECORD &R) {
      R.EarlyFlags78And79 = TRUE;
      R.BoardSelector = 1;  // SYNTHETIC board choice
      // Both masks must be cleared to leave the port map alone. With only this one at 0, the
      // family's 0xFFF would still apply on revisions 0x67 and 0x69.
      R.PortMask = 0;
      R.PortMaskOnRevision67Or69 = 0;
      R.PortMapCompanion = 0;
      // NULL does not skip the lane PCDs; it selects 9 on every lane.
      R.LaneValues = nullptr;
      R.BoardValues = FALSE;
    }),
    Class5Board(0x61, 0x3F),
    Class5Board(0x62, 0x3F),
    OnlyFlags(0x64, TRUE, FALSE),
    Class7Board(0x73),
    Class7Board(0x74),
};

// Every other board: the always-written PCDs at their defaults.
constexpr EARLY_BOARD_RECORD mAnyBoard = OnlyFlags(BOARD_ID_ANY, FALSE, FALSE);

}  // namespace

EARLY_TABLE EarlyTable(EARLY_TABLE_TAG Tag) {
  for (const TAGGED &T : mTables) {
    if (T.Tag == Tag) return T.Table;
  }
  // Reached for TagNone, TagNull and any unlisted tag. The caller must tell TagNone from TagNull
  // beforehand, since both give the same result here.
  return {nullptr, 0};
}

// Hands out the rows of all boards, unfiltered. The caller has to match BoardId and Revision
// itself: port 1 of board 0x42, for example, has a row for revision 0x68 only. Count is written
// unconditionally and must not be NULL.
CONST PORT_DESCRIPTOR_ROW *EarlyPortDescriptors(UINTN *Count) {
  *Count = sizeof(mPorts) / sizeof(mPorts[0]);
  return mPorts;
}

CONST EARLY_BOARD_RECORD &EarlyBoardRecord(UINT16 BoardId) {
  for (const EARLY_BOARD_RECORD &R : mBoards) {
    if (R.BoardId == BoardId) return R;
  }
  // The lookup cannot fail: an id without a record, such as 0x04, gets the any-board record, so
  // callers need no missing-record check.
  return mAnyBoard;
}
