/** @file
  The training values the engine keeps beside the registers: the per-channel
  caches of the lane timings, per-bit deskews and command timings, the margin
  results and test configuration in the outputs, and the controller register
  copies the pass record carries between the two training passes.
**/
#pragma once
#include <PiPei.h>

#define MRC_MARGIN_KINDS 8
#define MRC_MARGIN_RESULT_COUNT 1152   // [kind 8][rank 4][channel 2][byte 9][side 2]

#pragma pack(push, 1)
// Per channel: what the lane registers were last trained to (the images the
// routines write back from; trial writes during a search go to the registers only).
typedef struct {
  UINT32 OffsetTrainCache[9];          // lane register 0x7C
  UINT16 RcvEnDelay[4][9];             // receive timing bits 0-8
  UINT8 ReadStrobeDelayA[4][9];        // bits 9-14
  UINT8 ReadStrobeDelayB[4][9];        // bits 20-25
  UINT8 RxSetting5[4][9];              // bits 15-19
  UINT8 ReadVref[9];                   // bits 26-31, 6-bit two's complement, shared by the ranks
  UINT16 TxDataDelay[4][9];            // transmit timing bits 0-8
  UINT16 TxStrobeDelay[4][9];          // bits 9-17
  UINT8 TxSetting6[4][9];              // bits 20-25
  UINT8 TxPerBit[4][9][8];             // one nibble value per bit lane
  UINT8 RxPerBit[4][9][8];
  UINT8 PerBit3[4][9][8];
  UINT8 ClockValue[4];                 // group 0: per-rank clock
  UINT8 SubChannelClock[2];            // group 0 on LPDDR3
  UINT8 CommandGroup1[2];              // the two copies each
  UINT8 CommandGroup2[2];
  UINT8 CommandGroup3[2];
  UINT8 CommandGroup2Pair[2];          // low and high sub-channel value
  UINT8 ControlValue[2][4];            // group 4: per-rank control, two copies
  UINT8 RoundTripLatency[4];           // clocks, per rank (register 0x4020)
  UINT8 IoLatency[4];                  // IO units of 64 delay steps, per rank (register 0x4024)
  UINT32 IoCompensation;
  UINT8 RankEnableMask;                // the ranks an LPDDR3 reset drives
  INT8 RoundTripDelta[4];              // what the latency field setter moved each rank by
  // The rank margins in whole steps: per rank command left, right; command Vref
  // right, left; receive enable left, right; write DQ/DQS left, right; and per
  // rank and byte read timing, write timing, read Vref, write Vref left, right
  // (what every bit record of the byte reports).
  UINT8 RankMarginSummary[4][8];
  UINT8 ByteMarginSummary[4][9][8];
  UINT8 Reserved[3945 - 1291 - 17 - 36 - 320];
  UINT32 CompOffsets[9];               // lane register 0x68: drive, termination, TCO and slew offsets
} MRC_TRAINING_CACHE;

// In the outputs: the margin result array and what the test set-up leaves for the searches.
typedef struct {
  UINT8 Align[2];                      // puts the margin array on a 4-byte boundary of the outputs
  UINT32 MarginResults[MRC_MARGIN_RESULT_COUNT];   // tenths of a step
  UINT8 VrefWindowAboveZero[4][2][9];
  UINT8 VrefWindowBelowZero[4][2][9];
  UINT8 DeviceVrefTrained;
  UINT8 TestKind;
  UINT8 TestLoopExponent;
} MRC_TRAINING_STATE;
#define MRC_TRAINING_STATE_SIZE 4757

// In the outputs: the interface power before the optimization (the baseline)
// and at the last measurement; {read, write, third}, the third always 0.
typedef struct {
  UINT8 BaselineTaken;
  UINT16 Baseline[3];
  UINT16 Latest[3];
} MRC_AVERAGE_POWER;
#define MRC_AVERAGE_POWER_SIZE 13

// The pass record's copies of controller registers that later steps change
// field by field and restore.
typedef struct {
  UINT32 LaneTrainControl;             // data-lane 0x80 (written through the channel broadcast)
  UINT32 LaneRxControl[9];             // lane 0x6C
  UINT32 SavedLaneControl[9];          // lane 0x70
  UINT32 PrechargeActivate;            // 0x4000
  UINT32 ActivateSpacing;              // 0x4004
  UINT32 ReadWriteTiming;              // 0x4070
  UINT32 SavedTurnaround[4];           // 0x400C, 0x4010, 0x4014, 0x4018; [0] is the turnaround word
  UINT32 Spare;
} TRAINING_CHANNEL_COPIES;

typedef struct {
  UINT32 CompControl0;                 // 0x3A14
  UINT32 CompControl1;                 // 0x3A18
  UINT32 CompTermination;              // 0x3A28
  UINT32 GeneratorVrefOffsets;         // register 0x84: fields 0-6, 7-13, 14-20
  UINT32 DdrControl;                   // 0x2008
  TRAINING_CHANNEL_COPIES Channel[2];
} TRAINING_REGISTER_COPIES;
#pragma pack(pop)

static_assert(sizeof(MRC_TRAINING_CACHE) == 3945, "the per-channel training area keeps its size");
static_assert(sizeof(MRC_TRAINING_STATE) == MRC_TRAINING_STATE_SIZE, "the training state keeps its size");
static_assert(sizeof(MRC_AVERAGE_POWER) == MRC_AVERAGE_POWER_SIZE, "the average-power record keeps its size");
static_assert(sizeof(TRAINING_CHANNEL_COPIES) == 27 * 4, "27 words per channel");
static_assert(sizeof(TRAINING_REGISTER_COPIES) == 236, "the register copies are 236 bytes");
