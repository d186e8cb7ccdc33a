// Board data of BoardHooksLatePei, kept in one place (LateBoardData.cpp).
// Counts are those the board firmware uses; GPIO rows and codec verbs are
// SYNTHETIC (see BoardHookTables.h). Verb tables are writable module data:
// their count is patched into the header before publication.
#pragma once
#include "BoardHookTables.h"

struct LATE_TABLE {
  VOID *Rows;    // GPIO rows, or the verb table's header
  UINT16 Count;  // rows, or verbs
  BOOLEAN Verbs;
};

enum LATE_TABLE_TAG : UINT16 {
  LNone = 0,  // in a board record: see the field
  LGpioDefault = 0x201, LGpio08, LGpio09, LGpio0A, LGpio20, LGpio21, LGpio40, LGpio40b, LGpio41, LGpio42,
  LGpio42b, LGpio42r68, LGpio42Other, LGpio49, LGpio50, LGpio58, LGpio61, LGpio62, LGpio73,
  LTable37, LTable52, LGpio04, LGpio04b, LGpio04b60, LTable37_04, LTable37_04r60, LTable296, LSmall54, LSmall56,
  LSmall59, LSmall61, LGpio0B, LGpio0Bb, LGpio07b, LTable37_32, LSmall61_0B, LTable58, LSmall59_0B, LGpio03b,
  LTable37_36, LGpio64b, LGpio44r6, LGpio44,
  // verb tables
  LVerb62, LVerb68, LVerb156, LVerb156b, LVerb72, LVerb244, LVerb780, LVerb60, LVerbFixed62, LVerbFixed68a,
  LVerbFixed68b, LVerbCpuA, LVerbCpuB, LVerb152, LVerb05a, LVerb05b, LVerb68_0B, LVerb0Ca, LVerb0Cb, LVerb164,
  LVerb48a, LVerb48b,
};

LATE_TABLE LateTable(LATE_TABLE_TAG Tag);

// One ACPI wake-pad description as the hooks fill it (PCDs 204-225 or 226-247).
struct WAKE_PAD {
  UINT32 Kind;
  UINT8 Mode;
  UINT8 Count;
  UINT32 Pad;
  UINT32 Pad2;
  UINT32 Method;  // the GPE method name, four ASCII characters little-endian
  UINT16 Device;
  UINT8 Param;
  UINT32 Gpe;
  BOOLEAN Shared;
};

constexpr UINT32 GpeMethod(char A, char B, char C, char D) {
  return UINT32(UINT8(A)) | (UINT32(UINT8(B)) << 8) | (UINT32(UINT8(C)) << 16) | (UINT32(UINT8(D)) << 24);
}

enum LATE_TABLE52_USE : UINT8 { Table52Null, Table52Set, Table52Left };

// What ConfigureBoardLate writes for one board (and revision): the first
// record that matches the board id and revision applies; boards without one
// get LateBoardRecord's any-board record.
constexpr UINT16 kAnyRevision = 0xFFFF;
struct LATE_BOARD_RECORD {
  UINT16 BoardId;
  UINT16 Revision;              // kAnyRevision: every revision
  LATE_TABLE_TAG Gpio;          // PCDs 48/49 (LNone: left alone)
  LATE_TABLE_TAG Gpio2;         // PCDs 50/51 (LNone: left alone)
  LATE_TABLE_TAG Table37;       // PCDs 37/38 (LNone: NULL, count 0)
  LATE_TABLE52_USE Table52;     // PCD 52
  LATE_TABLE_TAG Verbs;         // PCD 41 (LNone: NULL)
  LATE_TABLE_TAG Verbs2;        // PCD 42 (LNone: left alone)
  UINT8 LateFlags;              // bit n: PCD 63 + n TRUE (all seven are written)
  UINT8 Value265;               // with flag 66 or 67: PCD 264 TRUE and PCD 265 = this value
  BOOLEAN LateFlag263;
  CONST WAKE_PAD *WakePad;      // the first description (NULL: none)
  BOOLEAN SetupGpioGates;       // the late callback that applies "Setup"'s GPIO gates
};

CONST LATE_BOARD_RECORD &LateBoardRecord(UINT16 BoardId, UINT16 Revision);

// ---- the board hooks -----------------------------------------------------------
// Each board hook is a list of steps that ApplyLateSteps runs in order on the
// running board's revision. The lists live in LateHookRows.cpp.
#include "BoardHookSteps.h"

enum class LATE_OP : UINT8 {
  Include,           // the steps of List first (the hook this one builds on)
  ReadSetup,         // "Setup" and the boot mode, for the steps that follow
  Value,             // Token := Value
  Gpio,              // pointer Token := table Tag, count Token + 1 := its rows
  Pointer,           // pointer Token := table Tag (LNone: NULL)
  S3GatedPointer,    // Pointer, left out on an S3 resume when "Setup" asks
  Verbs,             // pointer Token := verb table Tag, its count written into its header first
  WakePad,           // the wake-pad description from Token := *Pad
  NoLateCallback,    // the late callback that does nothing
};

struct LATE_STEP {
  LATE_OP Op;
  BOARD_REVISIONS When;
  UINT16 Token;
  PCD_WIDTH Width;
  UINT64 Value;
  LATE_TABLE_TAG Tag;
  CONST WAKE_PAD *Pad;
  STEP_FAILURE Failure;   // Include, ReadSetup
  CONST LATE_STEP *List;  // Include
  UINT8 ListCount;
};

struct LATE_HOOK_ROW {
  CONST LATE_STEP *Steps;
  UINT8 Count;
};

// The board hooks of the module's tables.
extern CONST LATE_HOOK_ROW kLateHook04, kLateHook14, kLateHook05, kLateHook0B, kLateHook1B, kLateHook0C,
    kLateHook44, kLateHook45, kLateHook48;
