/** @file
  The training layer every training step measures with: the controller's
  test engine (set-up and run), the training parameters (where each setting
  lives and how an offset is applied), the margin searches over them, the
  sweep and two-dimensional centring, and the controller-idle wait.
**/
#pragma once
#include "Engine/MemoryInitContext.h"

static_assert(offsetof(MEMORY_INIT_CONTEXT, Outputs) % 4 == 0, "the outputs start on a 4-byte boundary");

// Engine statuses of this layer.
#define MRC_NO_PASSING_WINDOW 6u
#define MRC_EYE_TOO_NARROW 9u

// Memory-configuration bytes of the test timing (register 0x4C40): the UINT16
// value and its mode selector. The mode byte is our choice of a free byte
// (+142 is the LPDDR DQ-byte map, MEMCFG_LPDDR_DQ_BYTE_MAP).
#define MEMCFG_TEST_TIMING 140
#define MEMCFG_TEST_TIMING_MODE 183

// ---- Test engine (TestEngine.cpp) ---------------------------------------------------------
// The row is kept in 32 bits: the register holds 18 row bits, and a device
// of 128K rows (17 bits) must be swept to its last row.
typedef struct {
  UINT16 Rank;                 // rank slot
  UINT16 Bank;
  UINT32 Row;
  UINT16 Column;
} TEST_ADDRESS;

typedef struct {
  TEST_ADDRESS Start;
  TEST_ADDRESS Wrap;
  UINT8 Order[4];
  UINT32 Increment[4];
  UINT16 Limit[4];
} TEST_RECORD;

UINT8 FindHighestSetBit(UINT32 Value);
UINT8 CountSetBits(UINT32 Value);
UINT8 FindByteInList(UINT8 Value, CONST UINT8 *List, UINT8 Count);
VOID SortDescending32(UINT32 *Values, UINT8 Count);
UINT64 EncodeTestAddress(CONST TEST_ADDRESS *Address);

VOID LoadDefaultPatterns(MEMORY_INIT_CONTEXT *Context);
VOID LoadPatternSeeds(MEMORY_INIT_CONTEXT *Context, CONST UINT32 Seeds[3]);
VOID LoadPatternBufferFromBytes(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *Values, CONST UINT8 *Order, UINT8 Count,
                                UINT16 Address);
VOID LoadPatternBufferEntries(MEMORY_INIT_CONTEXT *Context, UINT32 Invert, UINT32 Select, UINT8 Entries,
                              UINT16 Address);
VOID SetupCommandPattern(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Modulo, UINT8 Victim);
VOID ProgramTestAddresses(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, CONST TEST_ADDRESS *Start,
                          CONST TEST_ADDRESS *Wrap, CONST UINT8 *Order, CONST UINT32 *Increment,
                          CONST UINT16 *Limit, CONST UINT8 *FlagsA, CONST UINT8 *FlagsB, CONST UINT8 *FlagsC);
UINT32 SetupTrainingTest(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 CommandKind, UINT16 BurstLength,
                         UINT8 LoopExponent, CONST TEST_RECORD *Record, UINT8 StopMode, CONST UINT32 Lane[4],
                         UINT8 Flags, UINT16 CommandField);
UINT32 SetupDefaultTest(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 LoopExponent, UINT8 StopMode);
UINT32 SetupBasicTest(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 LoopExponent, UINT8 StopMode);
UINT32 SetupCommandTest(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask);
UINT8 SetTestRankMap(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask);
VOID SetupRankSweepTest(MEMORY_INIT_CONTEXT *Context, TEST_RECORD *Record, UINT8 Rank, UINT8 *FirstTime);
VOID StartCommandOnlyTest(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask);
VOID DisableCommandPattern(MEMORY_INIT_CONTEXT *Context);
VOID ProgramRankControlWord(MEMORY_INIT_CONTEXT *Context);
VOID ProgramTestTiming(MEMORY_INIT_CONTEXT *Context);
VOID SplitCommandWord(UINT16 Flags, UINT16 Address, UINT32 *Word, UINT32 *Bank, UINT32 *Select);

// ---- Test run and controller idle (TestRun.cpp) -----------------------------------------
// Bound of the done wait in host time-stamp units; on expiry every channel counts as failing.
#define MRC_TEST_DONE_LIMIT 10000u
UINT8 RunTrainingTest(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 TestKind, CONST UINT8 LoopCounts[4],
                      BOOLEAN ClearErrors, UINT16 Recovery);
// Mode 16 closes the lanes' gate around an idle wait; mode 0 clears the lanes'
// reset fields around a pulse of the DDR control word (Latency.cpp).
UINT32 RunDataLaneReset(MEMORY_INIT_CONTEXT *Context, UINT16 Mode);
// A margin requirement of the pass's working copy, adjusted for the memory and processor (Optimizer.cpp).
UINT16 GetMarginRequirement(MEMORY_INIT_CONTEXT *Context, UINT8 ParamId, UINT8 Column);
// The command-timing window of the ranks of RankMask per channel (command training).
UINT32 MeasureCommandMargins(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask, UINT8 Flags,
                             CONST UINT8 Start[2], CONST UINT8 End[2], UINT8 Step, CONST UINT8 Patterns[2],
                             BOOLEAN SingleTest, BOOLEAN ApplyCentre);
// The DRAM's impedance (ohms, 0xFFFF off) of an impedance kind: 9 write, 10/11
// nominal, 12/13 park termination, 15 driver; from the rank's mode registers
// or, with UseValue, from a table index.
UINT16 GetDimmImpedanceOhms(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Kind, BOOLEAN UseValue,
                            UINT8 Value);

// ---- Training parameters (TrainingParams.cpp) -------------------------------------------
enum {
  MARGIN_RCVEN_OFFSET = 0, MARGIN_READ_TIMING = 1, MARGIN_WRITE_TIMING = 2, MARGIN_WRITE_STROBE = 3,
  MARGIN_READ_VREF = 4, MARGIN_WRITE_VREF = 5, MARGIN_WRITE_BOTH = 6, MARGIN_TX_PER_BIT = 8,
  MARGIN_RX_PER_BIT = 9, MARGIN_PER_BIT3 = 10, MARGIN_RCVEN_DELAY = 11, MARGIN_COMMAND_TIMING = 12,
  MARGIN_COMMAND_VREF = 13, MARGIN_READ_FAN = 16, MARGIN_WRITE_FAN = 17, MARGIN_READ_FAN3 = 32,
  MARGIN_WRITE_FAN3 = 33
};
#define MRC_ALL_DEVICES 0x1FFu
#define MRC_NO_CACHED_BASE 511u
#define PER_BIT_CENTRE 0x88888888u

UINT32 EFIAPI GetSetMarginParameter(MEMORY_INIT_CONTEXT *Context, UINT8 ParamId, INT32 Offset, UINT8 FanIndex,
                                    BOOLEAN AllChannels, UINT8 Channel, UINT8 Rank, UINT16 Byte, UINT32 Unused,
                                    BOOLEAN UpdateCache, UINT8 MoreChannels, UINT8 RankSelect);
VOID SelectLaneRank(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, BOOLEAN AllBytes, UINT8 Rank, UINT8 RankSelect,
                    UINT8 Byte, BOOLEAN Read, BOOLEAN Write);
UINT32 EFIAPI UpdateRankParameter(MEMORY_INIT_CONTEXT *Context, UINT8 Target, BOOLEAN UpdateCache, INT32 Offset,
                                  UINT8 RankMask, UINT16 DeviceMask, BOOLEAN PerDevice, BOOLEAN NoWait);
VOID SetRankDramVref(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, INT8 Offset, BOOLEAN UpdateCache);
UINT32 EFIAPI UpdateChannelTimingOffset(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Group, UINT8 RankMask,
                                        UINT8 SubMask, INT32 Value, BOOLEAN UpdateCache);
UINT8 EFIAPI SignExtendBitField(UINT8 Value, UINT8 FieldBits, UINT8 Width);
VOID WriteRxRankTiming(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Byte, UINT8 Field,
                       UINT16 Value);
VOID WriteTxRankTiming(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Byte, UINT8 Field,
                       UINT32 Value);
VOID WriteRxRankTimingAndSelect(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Byte, UINT8 Field,
                                UINT16 Value);
VOID WriteTxRankTimingAndSelect(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Byte, UINT8 Field,
                                UINT32 Value);
VOID ShiftRankDataTimings(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT16 ByteMask, INT16 Delta,
                          BOOLEAN UpdateCache);
VOID GetRankTimingSpan(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT16 *Min, UINT16 *Max);
VOID GetMaxCommandTiming(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT16 *Max);
UINT32 ReadHostBridgeConfig32(MEMORY_INIT_CONTEXT *Context, UINT32 Register);
// The 7-bit signed write-Vref offset of a rank (its MR6 image) and of one device.
INT8 GetRankWriteVref(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank);
INT8 GetDeviceWriteVref(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Device);
// The pass record's register copies (a context without one gets a zeroed scratch copy).
TRAINING_REGISTER_COPIES *GetRegisterCopies(MEMORY_INIT_CONTEXT *Context);

// ---- Margin and eye search (MarginSearch.cpp) ---------------------------------------------
typedef struct {
  UINT32 SteepCount;
  UINT32 InterpolatedCount;
  UINT32 ExtrapolatedCount;
  UINT32 FlatCount;
} EDGE_ESTIMATE_STATS;

inline UINTN MarginIndex(UINT8 Kind, UINT8 Rank, UINT8 Channel, UINT8 Byte, UINT8 Side) {
  return ((((UINTN)Kind * 4 + Rank) * 2 + Channel) * 9 + Byte) * 2 + Side;
}
inline UINTN BitResultIndex(UINT8 Channel, UINT8 Byte, UINT8 Bit, UINT8 Side) {
  return (((UINTN)Channel * 9 + Byte) * 8 + Bit) * 2 + Side;
}
#define MRC_BIT_RESULT_COUNT (2 * 9 * 8 * 2)

UINT32 SearchByteMargins(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ChannelMask, UINT8 Rank,
                         UINT8 LimitMask, UINT8 ParamId, CONST UINT8 CounterLane[9], UINT8 MaxMargin,
                         EDGE_ESTIMATE_STATS *Stats);
UINT32 SearchRankMargins(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ChannelMask, UINT8 LimitMask,
                         UINT8 Rank, UINT8 ParamId, BOOLEAN Interpolate, UINT8 MaxMargin, EDGE_ESTIMATE_STATS *Stats);
VOID SearchBitMargins(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 Rank, UINT32 *BitResults,
                      UINT32 *ByteResults, UINT8 ParamId);
UINT32 EstimateMarginEdge(UINT8 LastPass, UINT8 LogFirst, UINT8 LogSecond, EDGE_ESTIMATE_STATS *Stats);
UINT32 ErrorCountLog(UINT32 Count);
// One lane of the byte and rank searches: the last passing value (127: none
// yet), the outward and inward probes, the value just tested, the log error
// counts of the steps around the edge and whether each side is found.
typedef struct {
  UINT8 LastPass;
  UINT8 Outer;
  UINT8 Inner;
  UINT8 Cur;
  UINT8 Log[4];
  BOOLEAN PassFound;
  BOOLEAN FailFound;
  BOOLEAN LastResultPass;
} MARGIN_LANE_STATE;
// A lane's step after a test of Lane->Cur that passed or failed with Errors.
VOID UpdateMarginLane(MARGIN_LANE_STATE *Lane, BOOLEAN Pass, UINT32 Errors);
UINT8 GetTimingRoom(MEMORY_INIT_CONTEXT *Context, UINT8 ParamId, UINT8 Channel, UINT8 Rank, UINT8 Byte,
                    UINT8 Direction, UINT8 Max);
UINT8 GetVrefRoom(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT8 ParamId, UINT8 Direction,
                  UINT8 Max);
UINT8 GetMarginResultIndex(UINT8 ParamId);
UINT32 ShiftLeftSigned(UINT32 Value, INT8 Count);
UINT32 ReduceMarginOverRanks(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ParamId, UINT8 RankMask,
                             UINT8 TargetRank);
UINT32 ReduceByteMarginOverRanks(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ParamId, UINT8 TargetRank,
                                 UINT8 RankMask);
UINT32 ExpandFanMargins(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ParamId, UINT8 Rank);
UINT32 ApplyDeviceVrefOffsets(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ParamId, UINT8 RankMask);
VOID AverageDeviceVref(MEMORY_INIT_CONTEXT *Context, UINT8 RankMask);
UINT32 MeasureByteEyeWidths(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 Rank, UINT8 ParamId,
                            CONST UINT8 CounterLane[9], UINT32 *Width, UINT32 *HalfWidth, EDGE_ESTIMATE_STATS *Stats);
BOOLEAN ApplyWideEyeLaneMode(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ParamId);

// ---- Sweep and two-dimensional centring (Sweep.cpp) ---------------------------------------
UINT32 SweepCenterParameter(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 ParamId, BOOLEAN ResetPerBit,
                            UINT8 LoopExponent, BOOLEAN ShortWidth);
UINT32 CenterTimingWithVrefFan(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ChannelMask, UINT8 Kind,
                               BOOLEAN PerBit, BOOLEAN TwoPass, BOOLEAN ResetPerBit, UINT8 LoopExponent,
                               BOOLEAN UseFan);
UINT8 GetMinimumEyeWidth(MEMORY_INIT_CONTEXT *Context, BOOLEAN ShortWidth);
// Steps SweepParamId from Start to Stop (by Step, Stop when on the grid), re-centres
// TimingParamId at each point (Mode 0 the sweep centring, 1 the MPR read training,
// else none) and keeps per channel the point whose narrowest eye is widest.
// Start not below Stop (or Step 0) returns 1 without touching the hardware.
UINT32 SweepForWidestTimingEye(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask, UINT8 TimingParamId,
                               UINT8 SweepParamId, INT8 Start, INT8 Stop, UINT8 Step, UINT8 Mode);
// Centres a channel's receive enables on its IO latency (2 for an unpopulated channel).
UINT32 BalanceIoLatency(MEMORY_INIT_CONTEXT *Context, UINT8 Channel);
// The read-to-read turnaround widened by 8 in both bank-group fields while the
// write side trains, and back from the pass record's copy (ReadTraining.cpp).
VOID WidenReadToRead(MEMORY_INIT_CONTEXT *Context);
VOID RestoreReadToRead(MEMORY_INIT_CONTEXT *Context);

// ---- Small shared helpers -----------------------------------------------------------------
inline UINT8 ValidChannelMask(MEMORY_INIT_CONTEXT *Context) {
  UINT8 Mask = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (IsChannelPopulated(&Context->Outputs, Channel)) Mask |= (UINT8)(1u << Channel);
  }
  return Mask;
}
inline UINT8 RankPresentMask(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  return IsChannelPopulated(&Context->Outputs, Channel) ? Context->Outputs.Channel[Channel].RankPresent : 0;
}
// The lowest rank of a mask (rank 0 for an empty mask).
inline UINT8 LowestRank(UINT8 Mask) {
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if (Mask & (1u << Rank)) return Rank;
  }
  return 0;
}
inline UINT8 LaneBytes(MEMORY_INIT_CONTEXT *Context) {
  UINT8 Bytes = Context->Outputs.BytesPerChannel;
  return Bytes == 0 || Bytes > MRC_BYTES ? 8 : Bytes;
}
