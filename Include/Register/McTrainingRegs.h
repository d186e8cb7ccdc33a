/** @file
  The registers the basic training steps drive (MCHBAR offsets): the lanes'
  training feedback and test bits, the channel's multi-purpose-register read
  mode, the DDR4 bank order and read-test control, the early command codes.
  Per-channel registers repeat every kChannelStride; the data-lane registers
  are the low byte of a lane address (MchBarRegs::DataLane).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace McTrainingRegs {

constexpr UINT32 kChannelStride = 0x400;
constexpr UINT32 Ch(UINT32 Register, UINT32 Channel) { return Register + kChannelStride * Channel; }

// ---- Data lanes -------------------------------------------------------------------------
// Lane 0x60 read back: what the byte saw during a training test (MPR: 1 when
// the pattern came back; receive enable: 32 or more when the strobe was high;
// leveling: bits 0-8, 16 or more when the clock was high at the strobe).
constexpr UINT32 kLaneFeedback = 0x60;
constexpr UINT32 kLaneFeedbackLevelMask = 0x1FF;
constexpr UINT32 kFeedbackHigh = 32;              // receive enable: the strobe sampled high
constexpr UINT32 kLevelingHigh = 16;              // write leveling: the clock sampled high
// Lane 0x70 test bits: bit 6 alone samples the read strobe, bits 5 and 6 compare
// the MPR pattern; bits 7-8 cleared for the MPR comparison.
constexpr UINT32 kLaneSampleStrobe = BIT6;
constexpr UINT32 kLaneComparePattern = BIT5;
constexpr UINT32 kLaneMprClear = BIT7 | BIT8;
// Lane 0x80 through the channel broadcast: the bits a strobe-sampling or MPR test sets.
constexpr UINT32 kTrainStrobeSample = 0x1000004u;  // receive enable
constexpr UINT32 kTrainMprRead = 0x1000000u;       // MPR (DDR3/DDR4), with bit 0 set and bit 29 cleared
constexpr UINT32 kTrainMprReadLpddr = 0x40000000u;
constexpr UINT32 kTrainMprSet = BIT0;
constexpr UINT32 kTrainMprClear = BIT29;
// Receiver offset sampling. Lane 0x70 with bits 5-6 set (21, 22 and 25 clear)
// puts the receivers into sampling mode; its bits 9-12 hold the strobe
// receiver's offset. A lane 0x80 write with bits 3 and 20 (and 24, the rank in
// bits 22-23) takes one sample into lane 0x60: bits 0-7 the data receivers,
// bit 8 the strobe. Lane 0x6C bits 28-30 are cleared on LPDDR3 while sampling.
constexpr UINT32 kLaneSamplingMode = BIT5 | BIT6;
constexpr UINT32 kLaneSamplingKeep = 0xFD9FFFFFu;
constexpr UINT32 kLaneStrobeOffsetShift = 9;
constexpr UINT32 kLaneStrobeOffsetMask = 0xFu << 9;
constexpr UINT32 kSampleKeep = 0xFF1FFFFFu;
constexpr UINT32 kSampleRankShift = 22;
constexpr UINT32 kSampleEnable = BIT24;
constexpr UINT32 kSampleRead = BIT20;
constexpr UINT32 kSampleTrigger = BIT3;
constexpr UINT32 kSampleFeedbackStrobe = BIT8;
constexpr UINT32 kLaneRxControlSampleKeep = 0x8FFFFFFFu;

// ---- Channel ---------------------------------------------------------------------------
constexpr UINT32 kMprControl = 0x4194;            // bit 31: the channel's reads return the MPR pattern
constexpr UINT32 kMprMode = BIT31;
constexpr UINT32 kReadTestControl = 0x4C28;       // DDR4: bit 6 during the MPR read training
constexpr UINT32 kReadTestMpr = BIT6;
constexpr UINT32 kChannelFeatureWord = 0x4028;    // read for the value 0x4C28 takes
// DDR4 bank order (64 bits per channel at 8 x channel) while MPR pages are read.
constexpr UINT64 kBankOrderMprRead = 0x7654321076543240ull;
// The test engine's start register: 1 runs, 5 runs after clearing, 2 stops.
constexpr UINT32 kTestStart = 0x4800;
constexpr UINT32 kTestRunOnly = 1, kTestStopOnly = 2, kTestClearRun = 5;
constexpr UINT32 kTestLoopsA = 0x49A0, kTestLoopsB = 0x49A4;

// ---- Early command timing ---------------------------------------------------------------
constexpr UINT32 kCommandSweepCodes = 0x390C;     // four 7-bit rank fields, every channel
constexpr UINT32 kCommandCodesEveryRank = 0x204081u;   // a code times this fills the four fields

// The channel's code results: the sweep register is the broadcast of both
// channels' clock timing registers (0x180C + 0x100 x channel).
constexpr UINT32 kCommandCodeResult = 0x180C;
constexpr UINT32 kCommandCodeStride = 0x100;

// ---- Write leveling -------------------------------------------------------------------
// Lane 0x80 through the channel broadcast while a rank levels: the rank in
// bits 22-23, bits 1, 7 and 21 set, bits 20, 22 and 23 cleared first.
constexpr UINT32 kTrainLevelingKeep = 0xFF2FFFFFu;
constexpr UINT32 kTrainWriteLeveling = 0x200082u;
constexpr UINT32 kLevelingRankShift = 22;
// Lane 0x70 while leveling: bit 5 set, bit 6 cleared; bit 18 for LPDDR3 and fast DDR4.
constexpr UINT32 kLaneLevelingFast = BIT18;
constexpr UINT32 kLevelingControl = 0x2008;      // its copy OR bit 23 while leveling
constexpr UINT32 kLevelingControlOn = BIT23;
constexpr UINT32 kLevelingTermination = 0x4194;  // the ranks whose termination is on, DDR3/LPDDR3
constexpr UINT32 kWriteTestErrors = 0x434C;      // bits 0-8: bytes with an error in the last test
constexpr UINT32 kCycleSearchCommand = 0x4100;   // 0x8049 during the write-cycle search
constexpr UINT32 kCycleSearchCommandValue = 0x8049;
constexpr UINT32 kTimingOverride = 0x367C;       // cleared after the write-cycle alignment
// Coarse write delay of a rank (whole clocks) in 0x4278 bits 2r..2r+1; bit 31 allows two.
constexpr UINT32 kCoarseWriteMask = 3;
constexpr UINT32 kCoarseWriteLate = BIT31;

}  // namespace McTrainingRegs
