/** @file
  The steps that tune one electrical setting each with the optimizer: write
  equalization and drive (early and late), the DRAM driver, the coarse drive
  up/down pair, read termination, write slew rate, read equalization per rank
  and the receiver settings. Each is a fixed recipe; the margins they leave
  are judged later by the post-step and final checks.
**/
#include "Optimizer.h"
#include "StepFunctions.h"
#include "VrefCentering.h"

#include <Register/McCompRegs.h>
#include <Register/McTestRegs.h>

namespace {
constexpr UINT8 kAllRanks = 0xF;
constexpr UINT8 kBothChannels = 3;

struct Recipe {
  UINT8 Params[2];
  UINT8 ParamCount;
  UINT8 GridMode;
  UINT8 Tests[4];
  UINT8 TestCount;
  UINT8 Scales[5];            // per test, then the power weight
  CONST UINT8 *Caps;
  UINT8 LoopCount;
  UINT8 PatternSelect;
  INT8 GuardBand;
};

// The power weight of the recipes: on only where the power model is tuned.
UINT8 PowerWeight(MEMORY_INIT_CONTEXT *Context) { return IsPowerTunedProcessor(Context) ? 1 : 0; }

VOID RunRecipe(MEMORY_INIT_CONTEXT *Context, CONST Recipe &R, INT8 *Start, INT8 *Stop, UINT8 RankMask) {
  OPT_RESULT Result;
  OPT_REQUEST Request = {kBothChannels, RankMask, R.Params, R.ParamCount, R.GridMode, R.Tests, R.TestCount, R.Scales,
                         R.Caps, Start, Stop, R.LoopCount, FALSE, R.PatternSelect, R.GuardBand};
  OptimizeParameters(Context, &Result, &Request);
}

VOID RangeOf(MEMORY_INIT_CONTEXT *Context, CONST Recipe &R, INT8 Start[2], INT8 Stop[2]) {
  for (UINT8 I = 0; I < 2; I++) {
    Start[I] = I < R.ParamCount ? GetOptimizationRange(Context, R.Params[I], 0) : 0;
    Stop[I] = I < R.ParamCount ? GetOptimizationRange(Context, R.Params[I], 1) : 0;
  }
}

VOID RunWithTableRange(MEMORY_INIT_CONTEXT *Context, CONST Recipe &R) {
  INT8 Start[2], Stop[2];
  RangeOf(Context, R, Start, Stop);
  RunRecipe(Context, R, Start, Stop, kAllRanks);
}

UINT32 CenterTiming(MEMORY_INIT_CONTEXT *Context, UINT8 Channels, UINT8 Kind, UINT8 LoopCount) {
  return CenterTimingWithVrefFan(Context, Context->Outputs.Training.MarginResults, Channels, Kind, FALSE, FALSE, FALSE,
                                 LoopCount, FALSE);
}
}  // namespace

// The range of the read termination the comp codes leave room for (the read
// termination step narrows its grid with it).
VOID NarrowReadTerminationRange(MEMORY_INIT_CONTEXT *Context, INT8 *Start, INT8 *Stop) {
  UINT32 Word = MchBarRead32(Context, McCompRegs::kDataTerminationResult);
  INT32 Up = (INT32)(Word & 0x3F), Down = (INT32)((Word >> 26) & 0x3F);
  INT32 Low = Up < Down ? Up : Down, High = Up < Down ? Down : Up;
  if (Low + *Start < 0) *Start = (INT8)(-Low);
  if (High + *Stop > 63) *Stop = (INT8)(63 - High);
}

UINT32 OptimizeWriteEqualizationAndDrive(MEMORY_INIT_CONTEXT *Context, BOOLEAN Early) {
  Recipe R = {{OptWriteEqualization, OptWriteDrive}, 2, 0, {MARGIN_WRITE_VREF, MARGIN_WRITE_TIMING}, 2,
              {1, 2, PowerWeight(Context)}, NULL, (UINT8)(Early ? 13 : 16), 0, 0};
  RunWithTableRange(Context, R);
  if (!Early) return MRC_SUCCESS;
  TrainWriteVref2D(Context);
  return CenterTiming(Context, ValidChannelMask(Context), MARGIN_WRITE_TIMING, 13);
}

UINT32 OptimizeWriteEqualizationEarly(MEMORY_INIT_CONTEXT *Context) {
  // The write steps run with the read-to-read turnaround widened by 8 in both
  // bank-group fields; the image keeps the trained value and is written back.
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    UINT32 Image = Copies->Channel[Channel].SavedTurnaround[0];
    UINT32 Same = ((Image & 0x3F) + 8) & 0x3F, Different = (((Image >> 8) & 0x3F) + 8) & 0x3F;
    MchBarWrite32(Context, McTestRegs::Ch(McTestRegs::kTurnaround, Channel),
                  (Image & ~0x3F3Fu) | Same | (Different << 8));
  }
  UINT32 Status = OptimizeWriteEqualizationAndDrive(Context, TRUE);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    MchBarWrite32(Context, McTestRegs::Ch(McTestRegs::kTurnaround, Channel), Copies->Channel[Channel].SavedTurnaround[0]);
  }
  return Status;
}

UINT32 OptimizeDimmDrive(MEMORY_INIT_CONTEXT *Context) {
  Recipe R = {{OptDimmDrive, 0}, 1, 6, {MARGIN_READ_VREF, MARGIN_READ_TIMING}, 2, {1, 2, PowerWeight(Context)},
              NULL, 15, 0, 0};
  INT8 Start[2] = {0, 0};
  INT8 Stop[2] = {(INT8)(Context->Outputs.MemoryType == MRC_TYPE_DDR4 ? 1 : 2), 0};
  RunRecipe(Context, R, Start, Stop, kAllRanks);
  return MRC_SUCCESS;
}

UINT32 OptimizeWriteEqualization(MEMORY_INIT_CONTEXT *Context) {
  return OptimizeWriteEqualizationAndDrive(Context, FALSE);
}

UINT32 OptimizeWriteDriveUpDown(MEMORY_INIT_CONTEXT *Context) {
  static CONST UINT8 kCapWriteTiming[4] = {0, 1, 0, 0};
  Recipe R = {{OptWriteDriveUpCoarse, OptWriteDriveDownCoarse}, 2, 0, {MARGIN_WRITE_VREF, MARGIN_WRITE_TIMING}, 2,
              {1, 1, 0}, kCapWriteTiming, 16, 0, 0};
  RunWithTableRange(Context, R);
  TrainWriteVref2D(Context);
  return MRC_SUCCESS;
}

UINT32 OptimizeReadTermination(MEMORY_INIT_CONTEXT *Context) {
  BOOLEAN Lpddr = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3;
  Recipe R = {{OptReadTermination, 0}, 1, 2, {MARGIN_READ_VREF, MARGIN_READ_TIMING, MARGIN_RCVEN_DELAY}, 2,
              {1, 2, 0, 0}, NULL, 17, (UINT8)(Lpddr ? 15 : 14), 0};
  if (Lpddr) {
    R.TestCount = 3;
    R.Scales[2] = 2;
  }
  INT8 Start[2], Stop[2];
  RangeOf(Context, R, Start, Stop);
  NarrowReadTerminationRange(Context, &Start[0], &Stop[0]);
  RunRecipe(Context, R, Start, Stop, kAllRanks);
  CenterReadVref2D(Context, Context->Outputs.Training.MarginResults, ValidChannelMask(Context), FALSE, FALSE, 15, TRUE);
  return CenterTiming(Context, kBothChannels, MARGIN_READ_TIMING, 15);
}

UINT32 OptimizeWriteSlewRate(MEMORY_INIT_CONTEXT *Context) {
  Recipe R = {{OptWriteSlewRate, 0}, 1, 5, {MARGIN_WRITE_VREF, MARGIN_WRITE_TIMING}, 2, {1, 2, 0}, NULL, 15, 0, 0};
  RunWithTableRange(Context, R);
  return MRC_SUCCESS;
}

UINT32 OptimizeReadEqualization(MEMORY_INIT_CONTEXT *Context) {
  Recipe R = {{OptReadEqualization, 0}, 1, 2, {MARGIN_READ_VREF, MARGIN_READ_TIMING}, 2, {1, 2, 0}, NULL, 15, 0, 0};
  INT8 Start[2], Stop[2];
  RangeOf(Context, R, Start, Stop);
  UINT8 Valid = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Valid |= RankPresentMask(Context, Channel);
  // One optimization per rank; the ranks share the (narrowed) range.
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if (Valid & (1u << Rank)) RunRecipe(Context, R, Start, Stop, (UINT8)(1u << Rank));
  }
  return MRC_SUCCESS;
}

UINT32 OptimizeReceiverSettings(MEMORY_INIT_CONTEXT *Context) {
  Recipe R = {{OptReceiverSetting6, OptReceiverSetting7}, 2, 2,
              {MARGIN_READ_VREF, MARGIN_READ_TIMING, MARGIN_RCVEN_DELAY}, 3, {1, 2, 1, PowerWeight(Context)}, NULL,
              15, 0, 1};
  RunWithTableRange(Context, R);
  return CenterTiming(Context, kBothChannels, MARGIN_READ_TIMING, 15);
}
