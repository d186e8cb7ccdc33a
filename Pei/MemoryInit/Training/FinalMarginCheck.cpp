/** @file
  The final margin check: after every training step, the read and write
  margins of each rank against their final-check thresholds. A side that
  misses them raises the optimizer's targets for that side and restarts the
  step walk once, so the power and termination optimizations work again
  against the higher targets.
**/
#include "Engine/StepFunctions.h"
#include "Training/VrefCentering.h"

#include <Library/BaseMemoryLib.h>

namespace {

constexpr UINT8 kLoopCount = 17;
constexpr UINT8 kPatternReadTiming = 14;
constexpr UINT16 kRequirementRaise = 80;
constexpr UINT8 kThresholdColumn = 2;

struct CHECKED_PARAM {
  UINT8 ParamId;
  UINT8 Range;
  UINT8 Group;                // 0 read, 1 write
};
constexpr CHECKED_PARAM kChecked[] = {
    {MARGIN_READ_TIMING, 31, 0},
    {MARGIN_WRITE_TIMING, 31, 1},
    {MARGIN_READ_VREF, 63, 0},
    {MARGIN_WRITE_VREF, 63, 1},
};

UINT32 MeasureCheckedMargins(MEMORY_INIT_CONTEXT *Context) {
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  BOOLEAN Ddr4 = Context->Outputs.MemoryType == MRC_TYPE_DDR4;
  SetupBasicTest(Context, ValidChannelMask(Context), kLoopCount, 0);
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    UINT8 RankBit = (UINT8)(1u << Rank), Channels = 0;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Channels |= SetTestRankMap(Context, Channel, RankBit);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (Channels & (1u << Channel)) {
        ZeroMem(Context->Outputs.Channel[Channel].Training.OffsetTrainCache,
                sizeof Context->Outputs.Channel[Channel].Training.OffsetTrainCache);
      }
    }
    if (Channels == 0) continue;
    for (CONST CHECKED_PARAM &P : kChecked) {
      if (P.ParamId == MARGIN_READ_TIMING) Context->Outputs.Training.TestKind = kPatternReadTiming;
      if (P.ParamId == MARGIN_READ_VREF) Context->Outputs.Training.TestKind = 0;
      // The searched rank selects the result entries; the DDR4 write Vref moves by rank mask.
      BOOLEAN DeviceVref = Ddr4 && P.ParamId == MARGIN_WRITE_VREF;
      UINT32 Status = DeviceVref
                          ? SearchRankMargins(Context, Results, Channels, RankBit, RankBit, P.ParamId, TRUE, 36, NULL)
                          : SearchRankMargins(Context, Results, Channels, 0xFF, Rank, P.ParamId, TRUE, P.Range, NULL);
      if (Status != MRC_SUCCESS) return Status;
    }
  }
  return MRC_SUCCESS;
}

}  // namespace

VOID RaiseMarginRequirement(MEMORY_INIT_CONTEXT *Context, UINT8 ParamId, UINT16 Amount) {
  if (Context->PassRecord == NULL || Context->PassRecord->RequirementsPointer == NULL) return;
  MARGIN_REQUIREMENT *Rows = (MARGIN_REQUIREMENT *)Context->PassRecord->RequirementsPointer;
  for (UINTN Index = 0; Index < MARGIN_REQUIREMENT_COUNT; Index++) {
    if (Rows[Index].ParameterId != ParamId) continue;
    for (UINT8 Column = 0; Column < 2; Column++) {
      UINT32 Raised = (UINT32)Rows[Index].Requirement[Column] + Amount;
      Rows[Index].Requirement[Column] = (UINT16)(Raised > 0xFFFF ? 0xFFFF : Raised);
    }
  }
}

UINT8 FindFailingMarginGroups(MEMORY_INIT_CONTEXT *Context) {
  CONST UINT32 *Results = Context->Outputs.Training.MarginResults;
  UINT32 Threshold[MRC_MARGIN_KINDS] = {0};
  for (CONST CHECKED_PARAM &P : kChecked) {
    Threshold[GetMarginResultIndex(P.ParamId)] = GetMarginRequirement(Context, P.ParamId, kThresholdColumn) / 10u;
  }
  UINT8 Failed = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS && Failed != 3; Channel++) {
    UINT8 Present = RankPresentMask(Context, Channel);
    for (UINT8 Rank = 0; Rank < MRC_RANKS && Failed != 3; Rank++) {
      if ((Present & (1u << Rank)) == 0) continue;
      for (CONST CHECKED_PARAM &P : kChecked) {
        UINT8 Kind = GetMarginResultIndex(P.ParamId);
        for (UINT8 Side = 0; Side < 2; Side++) {
          // Both sides in whole steps: an edge of 99 tenths against a threshold of 90 fails.
          if (Results[MarginIndex(Kind, Rank, Channel, 0, Side)] / 10u <= Threshold[Kind]) {
            Failed |= (UINT8)(1u << P.Group);
          }
        }
      }
    }
  }
  return Failed;
}

UINT32 CheckFinalMargins(MEMORY_INIT_CONTEXT *Context) {
  UINT32 Status = MeasureCheckedMargins(Context);
  if (Status != MRC_SUCCESS) return Status;
  UINT8 Failed = FindFailingMarginGroups(Context);
  if (Failed == 0) return MRC_SUCCESS;
  for (CONST CHECKED_PARAM &P : kChecked) {
    if (Failed & (1u << P.Group)) RaiseMarginRequirement(Context, P.ParamId, kRequirementRaise);
  }
  return MRC_RESTART;
}
