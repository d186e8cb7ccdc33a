/** @file
  The margin-driven optimizer: walks the grid of one or two electrical
  settings, measures every margin test at every point on the selected
  channels, ranks and bytes, adds the interface power as a margin-like row,
  smooths, picks one point per channel and byte group with the figure of
  merit, writes the choice and leaves the final margins in the margin result
  array. And the margin requirements that shape both the range and the choice.
**/
#include "Optimizer.h"

#include "LpddrTraining.h"
#include "StepFunctions.h"

#include <Register/McCompRegs.h>

using namespace McCompRegs;

namespace {
constexpr UINT8 kCompGuard = 3;

BOOLEAN IsPerChannelParam(UINT8 Param) {
  return Param == 8 || Param == 9 || Param == 15 || Param == OptCmdSlewControl || Param == OptCmdDriveControl ||
         Param == OptCmdPadControl;
}
BOOLEAN IsCompOffsetParam(UINT8 Param) {
  return Param == OptWriteDrive || Param == OptWriteSlewRate || Param == OptWriteTco || Param == OptReadTermination ||
         Param == OptWriteDriveUpCoarse || Param == OptWriteDriveDownCoarse;
}
BOOLEAN IsCommandTest(UINT8 Test) { return Test == MARGIN_COMMAND_TIMING || Test == MARGIN_COMMAND_VREF; }
BOOLEAN UsesReadPower(UINT8 Param) { return (Param >= 4 && Param <= 7) || Param == 15; }

UINT8 SearchRange(MEMORY_INIT_CONTEXT *Context, UINT8 Test, UINT16 Limit) {
  UINT8 Range = 31;
  if (Test == 4 || Test == 16 || Test == 32 || Test == 5 || Test == 17 || Test == 33 || Test == 13) Range = 63;
  if (Context->Outputs.MemoryType == MRC_TYPE_DDR4 && (Test == 5 || Test == 17 || Test == 33)) Range = 36;
  if (Limit / 20 < Range) Range = (UINT8)(Limit / 20);
  return Range;
}

// The working arrays, kept together so one clear covers them.
struct OptimizerWork {
  UINT16 Raw[OPT_MAX_TESTS][MRC_CHANNELS][MRC_BYTES][OPT_MAX_POINTS];
  MARGIN_GRID Grid;
  TRADEOFF_RESULT Choice;
  UINT16 FinalMargin[OPT_MAX_TESTS][MRC_CHANNELS][MRC_BYTES];
  INT32 CmdValue[MRC_CHANNELS];
  UINT8 CmdCode[MRC_CHANNELS];
};

// What the request works out to: the channels and ranks measured, the grid and its rows.
struct OptimizerPlan {
  UINT8 Loops;
  UINT8 Channels;
  UINT8 Ranks[MRC_CHANNELS];
  UINT8 FirstRank[MRC_CHANNELS];
  UINT8 AllRanks;
  UINT8 SearchRank;
  UINT8 Groups;
  BOOLEAN CompUpdate;
  UINT8 CompCode;
  UINT8 PowerRow;
  UINT8 Size[2];
  UINT32 Points;
  UINT8 GridMode;
  INT8 GuardBand;
  UINT8 TestCount;
  BOOLEAN Lpddr;
  UINT32 *Results;
};
}  // namespace

UINT16 GetMarginRequirement(MEMORY_INIT_CONTEXT *Context, UINT8 ParamId, UINT8 Column) {
  CONST MARGIN_REQUIREMENT *Table = gMarginRequirementTable;
  if (Context->PassRecord != NULL && Context->PassRecord->RequirementsPointer != NULL) {
    Table = (CONST MARGIN_REQUIREMENT *)Context->PassRecord->RequirementsPointer;
  }
  if (Column > 2) return 0;
  UINT32 Value = 0;
  for (UINTN Index = 0; Index < MARGIN_REQUIREMENT_COUNT; Index++) {
    if (Table[Index].ParameterId == ParamId) {
      Value = Table[Index].Requirement[Column];
      break;
    }
  }
  UINT32 Type = Context->Outputs.MemoryType;
  if (Column != 2) {
    if (Type == MRC_TYPE_DDR3 && ParamId == MARGIN_WRITE_VREF) {
      BOOLEAN Class5 = FALSE;
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
        for (UINT8 Dimm = 0; Dimm < MRC_DIMMS; Dimm++) {
          CONST MRC_DIMM_OUT *D = &Context->Outputs.Channel[Channel].Dimm[Dimm];
          if (D->Status == 2 && D->ModuleType == 5) Class5 = TRUE;
        }
      }
      if (Class5) Value += 100;
    }
    if (ParamId == MARGIN_WRITE_VREF && Context->Outputs.DataRate > 1867) Value += 160;
    if (Column == 1 && !IsPowerTunedProcessor(Context)) Value += 120;
  }
  if (Type == MRC_TYPE_DDR4 && ParamId == MARGIN_WRITE_VREF) Value = Value * 10 / 25;
  return (UINT16)(Value > 0xFFFF ? 0xFFFF : Value);
}

namespace {
// 1. Test set-up, channels and ranks. FALSE when no selected channel has a selected rank.
BOOLEAN SetUpOptimizerTest(MEMORY_INIT_CONTEXT *Context, CONST OPT_REQUEST &Req, OptimizerPlan &Plan) {
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  Plan.Loops = Req.LoopCount;
  if (Req.PatternSelect == 14) Plan.Loops = (UINT8)(Plan.Loops > 1 ? Plan.Loops - 1 : 1);
  if (Req.PatternSelect == 15) Plan.Loops = (UINT8)(Plan.Loops > 3 ? Plan.Loops - 3 : 1);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Req.ChannelMask & (1u << Channel)) == 0) continue;
    Plan.Ranks[Channel] = (UINT8)(Req.RankMask & RankPresentMask(Context, Channel));
    if (Plan.Ranks[Channel] == 0) continue;
    Plan.Channels |= (UINT8)(1u << Channel);
    Plan.AllRanks |= Plan.Ranks[Channel];
    Plan.FirstRank[Channel] = LowestRank(Plan.Ranks[Channel]);
  }
  if (Plan.Channels == 0) return FALSE;
  SetupBasicTest(Context, Plan.Channels, Plan.Loops, 0);
  // The caller's pattern (the turnaround patterns 14 and 15 of the read-side
  // recipes) replaces the basic test's: every margin search below runs it.
  if (Req.PatternSelect != 0) Context->Outputs.Training.TestKind = Req.PatternSelect;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Plan.Channels & (1u << Channel)) == 0) continue;
    SetTestRankMap(Context, Channel, Plan.Ranks[Channel]);
    Host->SetMem(Context->Outputs.Channel[Channel].Training.OffsetTrainCache, sizeof(UINT32) * LaneBytes(Context), 0);
  }
  Plan.SearchRank = LowestRank(Plan.AllRanks);
  return TRUE;
}

// 2. Parameter pre-checks: comp offsets keep a guard from the ends of the code range.
VOID CheckOptimizerParams(MEMORY_INIT_CONTEXT *Context, CONST OPT_REQUEST &Req, OptimizerPlan &Plan) {
  CONST UINT8 *Params = Req.Params;
  INT8 *Start = Req.Start;
  INT8 *Stop = Req.Stop;
  Plan.Groups = 1;
  for (UINT8 I = 0; I < Req.ParamCount; I++) {
    if (!IsPerChannelParam(Params[I])) Plan.Groups = LaneBytes(Context);
  }
  for (UINT8 I = 0; I < Req.ParamCount; I++) {
    if (IsPerChannelParam(Params[I])) Plan.Groups = 1;
  }
  INT32 Guard = kCompGuard;
  for (UINT8 I = 0; I < Req.ParamCount; I++) {
    UINT8 P = Params[I];
    if (IsCompOffsetParam(P)) {
      INT32 Code = ReadOptimizationCompCode(Context, P, 2);
      if (I == 0) Plan.CompCode = (UINT8)Code;
      INT32 Limit = P == OptWriteSlewRate ? 31 : 63;
      if (P == OptWriteDriveUpCoarse || P == OptWriteDriveDownCoarse) {
        Limit /= 4;
        Guard = (Guard + 2) / 4;
      }
      if (Code + Start[I] < Guard) Start[I] = (INT8)(Guard - Code);
      if (Code + Stop[I] > Limit - Guard) Stop[I] = (INT8)(Limit - Guard - Code);
      if (Stop[I] < Start[I]) Stop[I] = Start[I];
      Plan.CompUpdate = TRUE;
    }
    if (P == OptCmdSlewControl || P == OptCmdDriveControl || P == OptCmdPadControl) Plan.CompUpdate = TRUE;
  }
}

// 3. The power row; 4. the grid.
VOID PlanOptimizerGrid(CONST OPT_REQUEST &Req, OptimizerPlan &Plan, OPT_RESULT *Result) {
  Plan.PowerRow = (Plan.TestCount < 6 && Req.Scales[Plan.TestCount] != 0) ? Plan.TestCount : OPT_POWER_OFF;
  Plan.Size[0] = Plan.Size[1] = 1;
  Plan.Points = 1;
  for (UINT8 I = 0; I < Req.ParamCount; I++) {
    INT32 S = (INT32)Req.Stop[I] - Req.Start[I] + 1;
    Plan.Size[I] = (UINT8)(S < 1 ? 1 : S > OPT_MAX_POINTS ? OPT_MAX_POINTS : S);
    Plan.Points *= Plan.Size[I];
  }
  if (Plan.Points > OPT_MAX_POINTS) Plan.Points = OPT_MAX_POINTS;
  Plan.GridMode = Req.GridMode;
  if (Req.MeasureOnly) {
    Plan.GridMode = 2;
    Plan.Points = 1;
  }
  Plan.GuardBand = Req.GuardBand;
  if (Plan.GuardBand != 0 && Req.ParamCount == 2 && Req.Params[1] == OptWriteDrive) {
    Plan.GuardBand = (INT8)(Plan.GuardBand * Plan.Size[0]);
  }
  Result->GridMode = Plan.GridMode;
  Result->ParamCount = Req.ParamCount;
  for (UINT8 I = 0; I < 2; I++) {
    Result->Start[I] = I < Req.ParamCount ? Req.Start[I] : 0;
    Result->Size[I] = I < Req.ParamCount ? Plan.Size[I] : 0;
  }
}

// One grid point's measurement of one test, stored per channel (and per byte group) in Raw.
VOID StorePointMargins(MEMORY_INIT_CONTEXT *Context, CONST OptimizerPlan &Plan, OptimizerWork &Work, UINT8 T,
                       UINT8 Test, UINT16 Index) {
  UINT32 *Results = Plan.Results;
  UINT8 Kind = GetMarginResultIndex(Test);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Plan.Channels & (1u << Channel)) == 0) continue;
    UINT8 R = Plan.FirstRank[Channel];
    if (Test == MARGIN_COMMAND_TIMING) {
      // The command entry holds the two sides of the window around the stored timing.
      UINT32 Low = Results[MarginIndex(Kind, R, Channel, 0, 0)], High = Results[MarginIndex(Kind, R, Channel, 0, 1)];
      UINT32 Side = Low < High ? Low : High;
      Work.Raw[T][Channel][0][Index] = (UINT16)(2 * Side > 0xFFFF ? 0xFFFF : 2 * Side);
      continue;
    }
    UINT8 Bytes = IsCommandTest(Test) ? 1 : LaneBytes(Context);
    UINT16 Smallest = 0xFFFF;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      UINT32 Sum = Results[MarginIndex(Kind, Plan.SearchRank, Channel, Byte, 0)] +
                   Results[MarginIndex(Kind, Plan.SearchRank, Channel, Byte, 1)];
      UINT16 V = (UINT16)(Sum > 0xFFFF ? 0xFFFF : Sum);
      if (Plan.Groups == 1) {
        if (V < Smallest) Smallest = V;
      } else {
        Work.Raw[T][Channel][Byte][Index] = V;
      }
    }
    if (Plan.Groups == 1) Work.Raw[T][Channel][0][Index] = Smallest;
  }
}

// 5. Measure one test at every point.
VOID MeasureTestOverGrid(MEMORY_INIT_CONTEXT *Context, CONST OPT_REQUEST &Req, CONST OptimizerPlan &Plan,
                         OptimizerWork &Work, UINT8 T, UINT16 Limit) {
  UINT8 Test = Req.Tests[T];
  UINT32 *Results = Plan.Results;
  UINT8 Channels = Plan.Channels;
  if (IsCommandTest(Test)) SetupDefaultTest(Context, Channels, Plan.Loops, 0);
  ReduceByteMarginOverRanks(Context, Results, Test, Plan.SearchRank, Plan.AllRanks);
  UINT8 Range = SearchRange(Context, Test, Limit);
  // Command timing: signed offsets around each rank's stored value (a start above its end), 0x7F without ranks.
  UINT8 CmdLow[2] = {0x7F, 0x7F}, CmdHigh[2] = {0x7F, 0x7F};
  if (Test == MARGIN_COMMAND_TIMING) {
    UINT8 Reach = (UINT8)(Limit / 20 < 64 ? Limit / 20 : 64);
    if (Reach == 0) Reach = 1;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      CmdLow[Channel] = (UINT8)(-(INT32)Reach);
      CmdHigh[Channel] = Reach;
    }
  }
  for (UINT16 Index = 0; Index < Plan.Points; Index++) {
    INT8 Values[2] = {0, 0};
    BOOLEAN Skip =
        Req.MeasureOnly ? FALSE : GetGridPoint(Values, Req.ParamCount, Plan.GridMode, Index, Req.Start, Plan.Size);
    if (Skip) continue;
    if (!Req.MeasureOnly) {
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if ((Channels & (1u << Channel)) == 0) continue;
        for (UINT8 I = 0; I < Req.ParamCount; I++) {
          // A comp offset is merged into the lane's image before it is
          // written: with a second offset of the same register still to
          // come, the first one's trial value goes to the image too, or the
          // second write would put the image's old value back (the chosen
          // values overwrite the image at the end).
          BOOLEAN Shared =
              IsCompOffsetParam(Req.Params[I]) && I + 1 < Req.ParamCount && IsCompOffsetParam(Req.Params[I + 1]);
          SetOptimizationParameter(Context, Channel, Plan.Ranks[Channel], MRC_BYTES, Req.Params[I], Values[I], Shared);
        }
      }
    }
    if (Plan.CompUpdate) RequestMcUpdateAndWait(Context);
    if (IsCommandTest(Test)) TrainCommandGroups(Context, Channels, Req.LoopCount, FALSE, FALSE);
    if (Test == MARGIN_COMMAND_TIMING) {
      if (Plan.Lpddr) {
        MeasureLpddrCommandMargin(Context, Channels, 0xF);
      } else {
        MeasureCommandMargins(Context, Channels, 0xF, 3, CmdLow, CmdHigh, 6, NULL, TRUE, FALSE);
      }
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if (Channels & (1u << Channel)) UpdateChannelTimingOffset(Context, Channel, 0, Plan.Ranks[Channel], 3, 0, FALSE);
      }
      JedecResetAndInit(Context);
    } else if (Test == MARGIN_COMMAND_VREF) {
      SearchRankMargins(Context, Results, Channels, Plan.SearchRank, Plan.SearchRank, Test, FALSE, Range, NULL);
      JedecResetAndInit(Context);
    } else {
      BOOLEAN DeviceVref = Context->Outputs.MemoryType == MRC_TYPE_DDR4 && Test == MARGIN_WRITE_VREF;
      UINT8 Rank = DeviceVref ? Plan.AllRanks : Plan.SearchRank;
      SearchByteMargins(Context, Results, Channels, Rank, Rank, Test, NULL, Range, NULL);
    }
    StorePointMargins(Context, Plan, Work, T, Test, Index);
  }
  if (IsCommandTest(Test)) DisableCommandPattern(Context);
}

// The smoothing window of a one-setting sweep; two settings are weighed point by point.
UINT8 ChoiceWindow(CONST OPT_REQUEST &Req, UINT32 Points) {
  if (Req.ParamCount != 1) return 1;
  UINT8 P0 = Req.Params[0];
  if (P0 == 8 || P0 == 9 || P0 == 15 || P0 == OptCmdSlewControl || P0 == OptReadEqualization) return 1;
  if (P0 == OptReceiverSetting6) return 3;
  return (UINT8)(Points < 7 ? (Points > 1 ? Points - 1 : 1) : 7);
}

// One channel and byte group's rows of the grid: each test's margins, filled and smoothed, and the power.
VOID FillChoiceGrid(MEMORY_INIT_CONTEXT *Context, CONST OPT_REQUEST &Req, CONST OptimizerPlan &Plan,
                    OptimizerWork &Work, UINT8 Channel, UINT8 Group) {
  UINT32 Points = Plan.Points;
  UINT8 P0 = Req.Params[0];
  for (UINT8 T = 0; T < Plan.TestCount; T++) {
    UINT8 Source = IsCommandTest(Req.Tests[T]) ? 0 : Group;
    if (Req.ParamCount == 2 && (Plan.GridMode == 0 || Plan.GridMode == 1)) {
      for (UINT16 P = 0; P < Points; P++) Work.Grid[T][P] = Work.Raw[T][Channel][Source][P];
      FillSkippedGridPoints(&Work.Grid[0][0], T, (UINT8)Points, Plan.Size[0]);
      for (UINT16 P = 0; P < Points; P++) Work.Raw[T][Channel][Source][P] = Work.Grid[T][P];
    } else {
      for (UINT16 P = 0; P < Points; P++) Work.Grid[T][P] = Work.Raw[T][Channel][Source][P];
    }
    if (Req.ParamCount == 2) SmoothMarginGrid(Work.Grid[T], (UINT8)Points, Plan.Size[0], 1);
    // Read equalization: the eight settings past "off" smoothed as two rows of four.
    if (Req.ParamCount == 1 && P0 == OptReadEqualization && Points > 2) {
      SmoothMarginGrid(&Work.Grid[T][1], (UINT8)(Points - 1), 4, T);
    }
  }
  if (Plan.PowerRow != OPT_POWER_OFF) {
    UINT8 Byte = Plan.Groups == 1 ? 0 : Group;
    for (UINT16 P = 0; P < Points; P++) {
      INT8 Values[2] = {0, 0};
      GetGridPoint(Values, Req.ParamCount, Plan.GridMode, P, Req.Start, Plan.Size);
      POWER_ESTIMATE Power = {0, 0, 0};
      EstimateDramIoPower(Context, &Power, Channel, Plan.FirstRank[Channel], Byte, Req.Params, Values, Req.ParamCount,
                          Plan.CompCode);
      Work.Grid[Plan.PowerRow][P] = UsesReadPower(P0) ? Power.ReadPower : Power.WritePower;
    }
    ScorePowerAsMargin(&Work.Grid[0][0], (UINT8)Points, Plan.TestCount);
  }
}

// Writes the chosen point of one channel and byte group; the command comp codes are kept for averaging.
VOID ApplyChosenPoint(MEMORY_INIT_CONTEXT *Context, CONST OPT_REQUEST &Req, CONST OptimizerPlan &Plan,
                      OptimizerWork &Work, UINT8 Channel, UINT8 Group, UINT16 Chosen) {
  INT8 Values[2] = {0, 0};
  GetGridPoint(Values, Req.ParamCount, Plan.GridMode, Chosen, Req.Start, Plan.Size);
  UINT8 Byte = Plan.Groups == 1 ? MRC_BYTES : Group;
  for (UINT8 I = 0; I < Req.ParamCount; I++) {
    SetOptimizationParameter(Context, Channel, Plan.Ranks[Channel], Byte, Req.Params[I], Values[I], TRUE);
  }
  UINT8 P0 = Req.Params[0];
  if (P0 == OptCmdSlewControl) {
    Work.CmdValue[Channel] = Values[0];
    Work.CmdCode[Channel] = (UINT8)(MchBarRead32(Context, kCommandResult) & 0x3F);
  } else if (P0 == OptCmdDriveControl) {
    Work.CmdValue[Channel] = SignedField(MchBarRead32(Context, kCompControl0), 20, 4);
    Work.CmdCode[Channel] = (UINT8)((MchBarRead32(Context, kCommandResult) >> 12) & 0x3F);
  }
}

// 6. Choose per channel and byte group.
VOID ChooseGridPoints(MEMORY_INIT_CONTEXT *Context, CONST OPT_REQUEST &Req, CONST OptimizerPlan &Plan,
                      OptimizerWork &Work, CONST UINT16 *Targets, OPT_RESULT *Result) {
  UINT32 Points = Plan.Points;
  UINT8 Window = ChoiceWindow(Req, Points);
  UINT8 RowScales[OPT_MAX_ROWS] = {0, 0, 0, 0, 0};
  UINT8 RowCaps[OPT_MAX_ROWS] = {0, 0, 0, 0, 0};
  for (UINT8 T = 0; T < Plan.TestCount; T++) {
    RowScales[T] = Req.Scales[T];
    RowCaps[T] = Req.TargetCaps != NULL ? Req.TargetCaps[T] : 0;
  }
  if (Plan.PowerRow != OPT_POWER_OFF) RowScales[Plan.PowerRow] = Req.Scales[Plan.TestCount];
  for (UINT8 T = 0; T < OPT_MAX_TESTS; T++) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Result->Margin[T][Channel] = 0xFFFF;
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Plan.Channels & (1u << Channel)) == 0) continue;
    for (UINT8 Group = 0; Group < Plan.Groups; Group++) {
      FillChoiceGrid(Context, Req, Plan, Work, Channel, Group);
      ChooseBestGridPoint(Context, &Work.Choice, &Work.Grid[0][0], OPT_MAX_POINTS, (UINT8)Points, RowScales,
                          Req.TargetCaps != NULL ? RowCaps : NULL, Window, TRUE, Targets, Plan.PowerRow,
                          Plan.GuardBand);
      UINT16 Chosen = (UINT16)((INT32)Work.Choice.Best + Work.Choice.GuardOffset);
      if (Chosen >= Points) Chosen = (UINT16)(Points - 1);
      for (UINT8 T = 0; T < Plan.TestCount; T++) {
        UINT16 Average = Work.Choice.Average[T][Chosen];
        if (Average < Result->Margin[T][Channel]) Result->Margin[T][Channel] = Average;
        UINT8 Source = IsCommandTest(Req.Tests[T]) ? 0 : Group;
        Work.FinalMargin[T][Channel][Group] = Work.Raw[T][Channel][Source][Chosen];
      }
      if (!Req.MeasureOnly) ApplyChosenPoint(Context, Req, Plan, Work, Channel, Group, Chosen);
      Result->BestPoint[Channel][Group] = Chosen;
    }
  }
}

// 8. The final margins, on rank 0, half of each group's measured sum per side.
VOID StoreFinalMargins(MEMORY_INIT_CONTEXT *Context, CONST OPT_REQUEST &Req, CONST OptimizerPlan &Plan,
                       CONST OptimizerWork &Work) {
  UINT32 *Results = Plan.Results;
  for (UINT8 T = 0; T < Plan.TestCount; T++) {
    UINT8 Kind = GetMarginResultIndex(Req.Tests[T]);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Plan.Channels & (1u << Channel)) == 0) continue;
      UINT8 Bytes = IsCommandTest(Req.Tests[T]) ? 1 : LaneBytes(Context);
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        UINT16 Sum = Work.FinalMargin[T][Channel][Plan.Groups == 1 ? 0 : Byte];
        Results[MarginIndex(Kind, 0, Channel, Byte, 0)] = Sum / 2u;
        Results[MarginIndex(Kind, 0, Channel, Byte, 1)] = Sum / 2u;
      }
    }
    ExpandFanMargins(Context, Results, Req.Tests[T], 0);
  }
}
}  // namespace

VOID OptimizeParameters(MEMORY_INIT_CONTEXT *Context, OPT_RESULT *Result, CONST OPT_REQUEST *Request) {
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  CONST OPT_REQUEST &Req = *Request;
  OptimizerWork Work;
  Host->SetMem(&Work, sizeof Work, 0);
  Host->SetMem(Result, sizeof *Result, 0xFF);
  if (Req.ParamCount == 0 || Req.ParamCount > 2) return;
  OptimizerPlan Plan = {};
  Plan.TestCount = Req.TestCount > OPT_MAX_TESTS ? OPT_MAX_TESTS : Req.TestCount;
  Plan.Results = Context->Outputs.Training.MarginResults;
  Plan.Lpddr = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3;

  if (!SetUpOptimizerTest(Context, Req, Plan)) return;
  CheckOptimizerParams(Context, Req, Plan);
  PlanOptimizerGrid(Req, Plan, Result);

  // 5. Measure every test at every point.
  UINT16 Targets[OPT_MAX_ROWS] = {0, 0, 0, 0, 0};
  for (UINT8 T = 0; T < Plan.TestCount; T++) {
    Targets[T] = GetMarginRequirement(Context, Req.Tests[T], 0);
    MeasureTestOverGrid(Context, Req, Plan, Work, T, GetMarginRequirement(Context, Req.Tests[T], 1));
  }

  ChooseGridPoints(Context, Req, Plan, Work, Targets, Result);

  // 7. The command comp settings are shared: one averaged setting for both channels.
  UINT8 P0 = Req.Params[0];
  if (!Req.MeasureOnly && (P0 == OptCmdSlewControl || P0 == OptCmdDriveControl)) {
    ApplyAveragedCommandComp(Context, Plan.Channels, Work.CmdValue, Work.CmdCode, P0);
  }

  StoreFinalMargins(Context, Req, Plan, Work);

  // 9. The result record.
  Result->ChannelMask = Plan.Channels;
  for (UINT8 T = 0; T < Plan.TestCount; T++) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Result->TestId[T][Channel] = Req.Tests[T];
  }
  if (Plan.CompUpdate) RequestMcUpdateAndWait(Context);
}
