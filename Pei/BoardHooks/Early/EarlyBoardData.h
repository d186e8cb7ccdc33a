// Board data of BoardHooksEarlyPei, kept in one place (EarlyBoardData.cpp).
// Counts are those the board firmware uses; rows are SYNTHETIC (see
// BoardHookTables.h) until the target hardware's rows are dropped in.
#pragma once
#include "BoardHookTables.h"

struct EARLY_TABLE {
  CONST VOID *Rows;
  UINT16 Count;
};

// Tags of the synthetic tables (the golden lists name tables by them).
enum EARLY_TABLE_TAG : UINT16 {
  TagCommonE = 0x101, TagCommonF, TagCommonA, TagCommonB,
  TagC40, TagD40, TagC41, TagD41, TagC42, TagD42, TagC43, TagD43, TagC46, TagD46, TagC50, TagD50, TagC58, TagD58,
  TagA02, TagB02, TagA0A, TagB0A, TagB20, TagA55, TagB55,
  TagG, TagH, TagI, TagJ,
  TagA04, TagB04, TagA14, TagB14, TagA05, TagB05, TagA0B, TagB0B, TagA1B, TagB1B, TagA0C, TagB0C,
  TagC44, TagD44, TagC45, TagD45, TagExtra45, TagC48, TagD48, TagG44, TagH44, TagG48, TagH48, TagI48, TagJ48,
};

EARLY_TABLE EarlyTable(EARLY_TABLE_TAG Tag);

// Port descriptor rows (PCDs 82-111): SYNTHETIC assignment of the pad ids the
// board firmware names to ports.
struct PORT_DESCRIPTOR_ROW {
  UINT16 BoardId;
  UINT16 Revision;  // 0xFFFF: any
  UINT8 Port;       // 0-9
  UINT8 Width;
  UINT32 PadId;
};
CONST PORT_DESCRIPTOR_ROW *EarlyPortDescriptors(UINTN *Count);

// Port-map masks (bit n = port n used) per board: SYNTHETIC.
UINT32 EarlyPortMapMask(UINT16 BoardId, UINT16 Revision);
// Lane bytes (PCDs 169-194) per board; NULL for boards without their own set.
CONST UINT8 *EarlyLaneBytes(UINT16 BoardId);
