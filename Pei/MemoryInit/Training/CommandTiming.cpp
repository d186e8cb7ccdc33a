/** @file
  Early command timing: before any read or write timing is trained, each
  rank's command timing code is swept over its circular range; at every code
  the DRAM is reset and initialized, and a coarse read-timing sweep of MPR
  reads tells whether every byte answers. The widest run of good codes (one
  run may wrap from the end of the range to its start) gives each rank's code.
  LPDDR3 trains its command bus with its own CA training instead.
**/
#include "Spd/ChannelTiming.h"
#include "Training/LpddrTraining.h"
#include "Engine/StepFunctions.h"

#include <Register/McTrainingRegs.h>
#include <Register/MchBarRegs.h>

namespace Tr = McTrainingRegs;

namespace {
constexpr INT32 kCodeLast = 126, kCodeStep = 2, kCodePoints = 64;
constexpr INT32 kOffsetFirst = -32, kOffsetLast = 24, kOffsetStep = 8;
constexpr INT8 kNotFound = 32;
constexpr INT32 kNotGood = -2;
// A run whose first passing read offset jumps this far from the previous code's is not trusted.
constexpr INT32 kOffsetJump = 17;
constexpr INT32 kNarrowWindow = 17;
constexpr UINT8 kDefaultCode = 64;
constexpr UINT16 kMr3MprOn = 4;

struct CodeWindow {
  INT32 Low, High, RunStart, RunEnd, ZeroRunEnd, StartPassed;
};

UINT8 ValidRankMask(MEMORY_INIT_CONTEXT *Context) {
  UINT8 Mask = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Mask |= RankPresentMask(Context, Channel);
  return Mask;
}

VOID ClearOffsetCache(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) Context->Outputs.Channel[Channel].Training.OffsetTrainCache[Byte] = 0;
}

VOID SetChannelMprRead(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, BOOLEAN On) {
  UINT32 Register = Tr::Ch(Tr::kMprControl, Channel);
  UINT32 Value = MchBarRead32(Context, Register);
  MchBarWrite32(Context, Register, On ? (Value | Tr::kMprMode) : (Value & ~Tr::kMprMode));
}

VOID TrackCode(CodeWindow *W, INT32 Code, BOOLEAN Good) {
  if (Code == 0) {
    INT32 V = Good ? 0 : kNotGood;
    W->Low = W->High = W->RunStart = W->RunEnd = W->ZeroRunEnd = W->StartPassed = V;
    return;
  }
  if (!Good) return;
  if (W->ZeroRunEnd == Code - kCodeStep) W->ZeroRunEnd = Code;
  if (W->RunEnd != Code - kCodeStep) W->RunStart = Code;
  W->RunEnd = Code;
  // The run at the end of the range goes on with the one that started at code 0.
  if (Code == kCodeLast && W->StartPassed == 0 && W->ZeroRunEnd != kCodeLast) {
    W->RunEnd = W->ZeroRunEnd + kCodeStep + kCodeLast;
  }
  if (W->RunEnd - W->RunStart > W->High - W->Low) {
    W->High = W->RunEnd;
    W->Low = W->RunStart;
  }
}
}  // namespace

UINT32 TrainEarlyCommandTiming(MEMORY_INIT_CONTEXT *Context) {
  // The first read offset at which every byte of a channel passed, per code, channel and rank.
  INT8 FirstPass[kCodePoints][MRC_CHANNELS][MRC_RANKS];
  for (INT32 P = 0; P < kCodePoints; P++) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) FirstPass[P][Channel][Rank] = kNotFound;
    }
  }
  if (Context->Outputs.MemoryType == MRC_TYPE_LPDDR3) return TrainLpddrCommandBus(Context);

  UINT8 Channels = ValidChannelMask(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (Channels & (1u << Channel)) ClearOffsetCache(Context, Channel);
  }
  SetupCommandTest(Context, Channels);
  MchBarWrite32(Context, Tr::kTestLoopsA, 0);
  MchBarWrite32(Context, Tr::kTestLoopsB, 0);

  UINT8 Bytes = LaneBytes(Context);
  UINT16 AllBytes = (UINT16)((1u << Bytes) - 1);
  UINT8 Ranks = ValidRankMask(Context);
  CodeWindow Window[MRC_CHANNELS][MRC_RANKS] = {};
  for (INT32 Code = 0; Code <= kCodeLast; Code += kCodeStep) {
    INT32 Point = Code / kCodeStep;
    MchBarWrite32(Context, Tr::kCommandSweepCodes, (UINT32)Code * Tr::kCommandCodesEveryRank);
    JedecResetAndInit(Context);
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Ranks & (1u << Rank)) == 0) continue;
      UINT16 PassMask[MRC_CHANNELS] = {0, 0};
      UINT8 Mask = 0;
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if (SetTestRankMap(Context, Channel, (UINT8)(1u << Rank)) == 0) continue;
        Mask |= (UINT8)(1u << Channel);
        WriteModeRegister(Context, Channel, (UINT8)(1u << Rank), 3, kMr3MprOn);
        SetChannelMprRead(Context, Channel, TRUE);
      }
      for (INT32 Offset = kOffsetFirst; Offset <= kOffsetLast; Offset += kOffsetStep) {
        GetSetMarginParameter(Context, MARGIN_READ_TIMING, Offset, 0, TRUE, 0, Rank, 0, 0, FALSE, 0, 1);
        UINT16 Pass[MRC_CHANNELS];
        RunMprTest(Context, Mask, Tr::kTestClearRun, Pass);
        BOOLEAN AllSeen = TRUE;
        for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
          if ((Mask & (1u << Channel)) == 0) continue;
          PassMask[Channel] |= Pass[Channel];
          if (PassMask[Channel] == AllBytes && FirstPass[Point][Channel][Rank] == kNotFound) {
            FirstPass[Point][Channel][Rank] = (INT8)Offset;
          }
          if (PassMask[Channel] != AllBytes) AllSeen = FALSE;
        }
        if (AllSeen) break;
      }
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if ((Mask & (1u << Channel)) == 0) continue;
        BOOLEAN Good = PassMask[Channel] == AllBytes;
        if (Good && Point > 0 && FirstPass[Point][Channel][Rank] - FirstPass[Point - 1][Channel][Rank] >= kOffsetJump) {
          Good = FALSE;
        }
        TrackCode(&Window[Channel][Rank], Code, Good);
        SetChannelMprRead(Context, Channel, FALSE);
      }
    }
  }

  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    UINT8 Present = RankPresentMask(Context, Channel);
    MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Present & (1u << Rank)) == 0) continue;
      INT32 Width = Window[Channel][Rank].High - Window[Channel][Rank].Low;
      if (Width == 0) return MRC_NO_PASSING_WINDOW;
      INT32 Code = Width < kNarrowWindow ? kDefaultCode : Window[Channel][Rank].Low + Width / 2;
      // The clock cache holds the trained codes, so later clock moves start from them.
      C->ClockValue[Rank] = (UINT8)(Code & 0x7F);
    }
    UINT32 Word = 0;
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) Word |= (UINT32)(C->ClockValue[Rank] & 0x7F) << (7 * Rank);
    MchBarWrite32(Context, Tr::kCommandCodeResult + Tr::kCommandCodeStride * Channel, Word);
    ClearOffsetCache(Context, Channel);
  }
  GetSetMarginParameter(Context, MARGIN_READ_TIMING, 0, 0, TRUE, 0, 0, 0, 0, FALSE, 0, 2);
  return JedecResetAndInit(Context);
}
