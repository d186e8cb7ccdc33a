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
  TagNone = 0,  // in a board record: the PCDs are left alone
  TagNull,      // in a board record: NULL with count 0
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

// What ConfigureBoardEarly writes for one board: one record per board id, the
// record of BoardId BOARD_ID_ANY for every board without its own. A zero field
// (TagNone for a table) leaves its PCDs alone unless its comment says otherwise.
struct EARLY_BOARD_RECORD {
  UINT16 BoardId;
  EARLY_TABLE_TAG HubTableA, HubTableB;      // PCDs 29-32
  BOOLEAN NoHubTableAOnSecondHubGeneration;  // HubTableA published as NULL, count 0
  EARLY_TABLE_TAG BoardTableA, BoardTableB;  // PCDs 21-24 (TagNull: NULL, count 0)
  BOOLEAN PairedSpdAddresses;                // 0xA2, 0xA0, 0xA2, 0xA0 instead of 0xA0-0xA6
  BOOLEAN EarlyFlags78And79;
  UINT8 BoardSelector;                       // PCD 119
  UINT8 BoardClass;                          // PCD 70
  UINT8 BoardClassOnRevision68;              // PCD 70 on revision 0x68 (0: BoardClass)
  UINT16 BoardClassCompanion;                // PCD 71
  UINT32 PortMask;                           // used ports of the port map (bit n = port n)
  UINT32 PortMaskOnRevision67Or69;           // (0: PortMask)
  UINT64 PortMapCompanion;                   // PCD 152, always written
  CONST UINT8 *LaneValues;                   // PCDs 169-194, always written (NULL: 9 on every lane)
  BOOLEAN BoardValues;                       // PCDs 195-197 = 0x106, 0x103, 0x104 (else 0)
  BOOLEAN EarlyFlag15;
  BOOLEAN EarlyFlag200;                      // set TRUE (revisions 0x07 and 0x13 clear it)
  BOOLEAN EarlyFlag199;
  BOOLEAN EarlyFlag198Clear;                 // PCD 198 FALSE (TRUE otherwise)
  BOOLEAN EarlyFlag203;
};

// The board's record, or the any-board record.
CONST EARLY_BOARD_RECORD &EarlyBoardRecord(UINT16 BoardId);

// ---- the board hooks -----------------------------------------------------------
// Each board hook is a list of steps that ApplyEarlyHook runs in order on the
// running board's revision. The lists live in EarlyHookRows.cpp.
#include "BoardHookSteps.h"

enum class EARLY_OP : UINT8 {
  Include,          // the steps of List first (a hook this one builds on, or a shared part)
  Value,            // Token := Value
  Run,              // Count tokens from Token := Value
  Pointer,          // pointer Token := table Tag
  Table,            // pointer Token := table Tag, count Token + 1 := its rows
  SpdAddresses,     // the four SPD addresses: Value TRUE for the paired set 0xA2, 0xA0, 0xA2, 0xA0
  PortDescriptors,  // the descriptors of board Value's ports (for the revision)
  PortMap,          // the port map: used ports Value, ports written Mask (0: all)
  LaneBytes,        // Count lane bytes from the first: (Index [+ revision]) % Value
};

// A lane-byte or port-map step can depend on a byte of the caller's board
// context: ContextByte names it (kNoContext: none).
constexpr UINT8 kNoContext = 0xFF;
constexpr UINT8 kContextLaneOption = 4;   // zero: the last lane bytes of board hook 04 are 0
constexpr UINT8 kContextPort4Option = 5;  // non-zero: board hook 04 uses port 4

struct EARLY_STEP {
  EARLY_OP Op;
  BOARD_REVISIONS When;
  UINT16 Token;
  PCD_WIDTH Width;
  UINT64 Value;
  UINT32 Mask;                   // PortMap: the ports written (0: all)
  UINT8 Count;                   // Run, LaneBytes
  BOOLEAN AddRevision;           // LaneBytes: (Index + revision) % Value
  UINT8 ContextByte;             // PortMap: the byte that adds ContextPorts when non-zero;
                                 // LaneBytes: the byte that zeroes the bytes from ContextFrom when zero
  UINT32 ContextPorts;
  UINT8 ContextFrom;
  EARLY_TABLE_TAG Tag;           // Pointer, Table
  STEP_FAILURE Failure;          // Include, PortMap
  CONST EARLY_STEP *List;        // Include
  UINT8 ListCount;
};

struct EARLY_HOOK_ROW {
  CONST EARLY_STEP *Steps;
  UINT8 Count;
};

// The board hooks of the module's tables.
extern CONST EARLY_HOOK_ROW kEarlyHook04, kEarlyHook14, kEarlyHook05, kEarlyHook0B, kEarlyHook1B, kEarlyHook0C,
    kEarlyHook44, kEarlyHook45, kEarlyHook48;
