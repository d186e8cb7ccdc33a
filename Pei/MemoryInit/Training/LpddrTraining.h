/** @file
  LPDDR3 command/address (CA) training: the devices' CA training mode and
  echo helpers, the training phases that find the clock, control and CA
  timings and learn which DQ bit echoes which CA bit, the command-timing
  margin of LPDDR3 channels, and the write-latency set step.

  Board data of the channel input record this layer reads (the table at the
  platform block's +244, twelve bytes per channel): byte 0 and byte 1 are the
  byte lanes of clock sub-channels 0 and 1, byte 4 and byte 5 those of CA
  groups 0 and 1 (bit b for lane b; byte 6 repeats byte 4 and byte 3 byte 5).
  The table at +248 gives each lane's DQ-byte type; on x32 devices a type with
  bit 1 carries no CA feedback.
**/
#pragma once
#include "Spd/ChannelTiming.h"

// Board bytes of the twelve (our reading of the masks the training names).
#define LPDDR_BOARD_CLOCK_SUB0 0
#define LPDDR_BOARD_CLOCK_SUB1 1
#define LPDDR_BOARD_CA_GROUP0 4
#define LPDDR_BOARD_CA_GROUP1 5
// A DQ-byte type without CA feedback on x32 devices.
#define LPDDR_BYTE_NO_FEEDBACK BIT1

// One command of a CA pattern: command code, address (10 bits each) and
// whether it selects the rank.
typedef struct {
  UINT32 Command;
  UINT32 Address;
  UINT32 ChipSelect;
} CA_PATTERN_ENTRY;

// A pattern: its commands and the three pattern-select words.
typedef struct {
  CONST CA_PATTERN_ENTRY *Entries;
  UINT8 Count;
  UINT32 Control[3];
} CA_PATTERN;

// Edge arrays of the sweeps: [channel][rank][byte].
typedef UINT8 CA_EDGES[MRC_CHANNELS][MRC_RANKS][MRC_BYTES];

extern CONST CA_PATTERN_ENTRY gCaPatternTable[4];
extern CONST UINT8 gCaClockSweep[8];
extern CONST UINT8 gCaControlSweep[8];

// ---- CA training helpers (LpddrCaHelpers.cpp) ----------------------------------------------
// Mode 0 enters the mode (MR41, first mapping), 1 switches to the second
// mapping (MR48), 2 leaves it (MR42); another mode returns 1.
UINT32 SetCaTrainingMode(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask, UINT8 Mode);
VOID SetCaBufferControls(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT32 A, UINT32 B, UINT32 C);
// Loads the pattern for Rank (the rank whose chip select the entries' flag drives).
VOID LoadCaPatterns(MEMORY_INIT_CONTEXT *Context, CONST CA_PATTERN *Pattern, UINT8 Channel, UINT8 Rank);
// The two map words of a channel from its learnt per-bit map (what ProgramDqToCaMap writes).
VOID BuildDqToCaMap(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT32 *WordA, UINT32 *WordB);
VOID ProgramDqToCaMap(MEMORY_INIT_CONTEXT *Context);
VOID EnterCaEchoMode(MEMORY_INIT_CONTEXT *Context);
VOID LeaveCaEchoMode(MEMORY_INIT_CONTEXT *Context);
// The ranks whose CA echo works on every channel that has them; a CA-mode
// entry or exit failure ends it with its status in *Status (0 otherwise).
UINT8 CheckCaRanks(MEMORY_INIT_CONTEXT *Context, UINT32 *Status);
UINT32 TrainCaClockAndControl(MEMORY_INIT_CONTEXT *Context);
// Result is [channel][rank][byte] flattened (36 entries a channel).
UINT8 SweepCaTiming(MEMORY_INIT_CONTEXT *Context, UINT8 Rank, INT32 Start, INT32 End, INT32 Step, UINT8 *Result);
UINT32 CenterCaGroups(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *High, CONST UINT8 *Low, UINT8 Centre[4]);
BOOLEAN SetDqToCaBit(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, CONST UINT8 ByteMasks[MRC_BYTES], UINT8 Group);
UINT32 RotateLeft24(UINT32 Value);
// TRUE for a lane of x32 devices that never echoes (its type has bit 1).
BOOLEAN IsSilentCaLane(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Byte);

// ---- CA training and the command-timing margin (LpddrCommandTraining.cpp) ----------------
UINT32 TrainLpddrCommandBus(MEMORY_INIT_CONTEXT *Context);
UINT32 LearnDqToCaMap(MEMORY_INIT_CONTEXT *Context);
UINT32 AlignCaControlTiming(MEMORY_INIT_CONTEXT *Context);
UINT32 CenterCaTiming(MEMORY_INIT_CONTEXT *Context);
UINT8 SweepCaControlEdge(MEMORY_INIT_CONTEXT *Context, UINT8 Rank, INT32 Start, INT32 Stop, INT32 Step, CA_EDGES Edge);
VOID ComputeCaCenters(MEMORY_INIT_CONTEXT *Context, CONST CA_EDGES Lower, CONST CA_EDGES Upper,
                      UINT8 Centers[MRC_CHANNELS][MRC_RANKS], UINT8 SubChannelPair[MRC_CHANNELS][2]);
VOID MeasureLpddrCommandMargin(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask);
VOID SweepLpddrCommandMargin(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask, INT16 Stop, INT16 Step,
                             UINT8 Margin[MRC_CHANNELS]);
