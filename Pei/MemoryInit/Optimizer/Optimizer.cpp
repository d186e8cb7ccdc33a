/** @file
  The margin-driven optimizer: walks the grid of one or two electrical
  settings, measures every margin test at every point on the selected
  channels, ranks and bytes, adds the interface power as a margin-like row,
  smooths, picks one point per channel and byte group with the figure of
  merit, writes the choice and leaves the final margins in the margin result
  array. And the margin requirements that shape both the range and the choice.
**/
#include "Optimizer/Optimizer.h"

#include "Training/LpddrTraining.h"
#include "Engine/StepFunctions.h"

#include <Register/McCompRegs.h>

using namespace McCompRegs;

namespace {
// Codes kept free at both ends of a comp range. With a 6-bit code of 60 the upper trial offset is
// cut to 63 - 3 - 60 = 0.
constexpr UINT8 kCompGuard = 3;

// A single one of these in a pair is enough to make OptimizeParameters choose one point for the
// whole channel instead of one per byte.
BOOLEAN IsPerChannelParam(UINT8 Param) {
  return Param == 8 || Param == 9 || Param == 15 || Param == OptCmdSlewControl || Param == OptCmdDriveControl ||
         Param == OptCmdPadControl;
}
// These are offsets added to a live comp code, so their range has to be clamped against that code
// and a trial value needs a controller update before it can be measured.
BOOLEAN IsCompOffsetParam(UINT8 Param) {
  return Param == OptWriteDrive || Param == OptWriteSlewRate || Param == OptWriteTco || Param == OptReadTermination ||
         Param == OptWriteDriveUpCoarse || Param == OptWriteDriveDownCoarse;
}
BOOLEAN IsCommandTest(UINT8 Test) { return Test == MARGIN_COMMAND_TIMING || Test == MARGIN_COMMAND_VREF; }
// Decides which half of the power estimate fills the power row. OptimizeParameters asks this for
// the first parameter only, even when two are swept.
BOOLEAN UsesReadPower(UINT8 Param) { return (Param >= 4 && Param <= 7) || Param == 15; }

// The order of the cuts matters: the DDR4 figure replaces the 63 set just before it, and the
// requirement limit is applied last, so it can only shrink the range. With Limit 800 the cap is
// 40, so test 4 searches 40 steps, while test 5 on DDR4 stays at 36. A Limit below 20 gives a
// range of 0.
UINT8 SearchRange(MEMORY_INIT_CONTEXT *Context, UINT8 Test, UINT16 Limit) {
  UINT8 Range = 31;
  if (Test == 4 || Test == 16 || Test == 32 || Test == 5 || Test == 17 || Test == 33 || Test == 13) Range = 63;
  if (Context->Outputs.MemoryType == MRC_TYPE_DDR4 && (Test == 5 || Test == 17 || Test == 33)) Range = 36;
  if (Limit / 20 < Range) Range = (UINT8)(Limit / 20);
  return Range;
}

// The working arrays, kept together so one clear covers them.
struct OptimizerWork {
  // Holds the sum of both margin sides, indexed by test, channel, byte group and point. Only byte
  // 0 is used when the channel is one group or the test is a command test. A point the grid skips
  // keeps its 0, which FillSkippedGridPoints takes as a gap.
  UINT16 Raw[OPT_MAX_TESTS][MRC_CHANNELS][MRC_BYTES][OPT_MAX_POINTS];
  // Scratch for one channel and group at a time, refilled from Raw before each choice, so
  // smoothing here never alters the measured values. The power row, when used, sits right after
  // the test rows.
  MARGIN_GRID Grid;
  TRADEOFF_RESULT Choice;
};
}  // namespace

// Looks the test up in the pass record's table if there is one, else in the built-in table, then
// adjusts the value for the memory type, data rate and processor. Columns 0 and 1 serve
// OptimizeParameters as the target and the search limit. An unknown id starts from 0 but still
// gets the adjustments, so column 1 can return 120 for it.
UINT16 GetMarginRequirement(MEMORY_INIT_CONTEXT *Context, UINT8 ParamId, UINT8 Column) {
  CONST MARGIN_REQUIREMENT *Table = gMarginRequirementTable;
  if (Context->PassRecord != NULL && Context->PassRecord->RequirementsPointer != NULL) {
    Table = (CONST MARGIN_REQUIREMENT *)Context->PassRecord->RequirementsPointer;
  }
  // Must come before the lookup, because Column indexes the requirement array directly.
  if (Column > 2) return 0;
  UINT32 Value = 0;
  for (UINTN Index = 0; Index < MARGIN_REQUIREMENT_COUNT; Index++) {
    if (Table[Index].ParameterId == ParamId) {
      Value = Table[Index].Requirement[Column];
      break;
    }
  }
  UINT32 Type = Context->Outputs.MemoryType;
  // Column 2 gets none of the additions below, only the DDR4 scaling at the end.
  if (Column != 2) {
    if (Type == MRC_TYPE_DDR3 && ParamId == MARGIN_WRITE_VREF) {
      // One matching module on either populated channel raises the requirement for the whole
      // system, since the value returned is not per channel.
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
    // The comparison is strict, so a data rate of exactly 1867 gets no addition.
    if (ParamId == MARGIN_WRITE_VREF && Context->Outputs.DataRate > 1867) Value += 160;
    if (Column == 1 && !IsPowerTunedProcessor(Context)) Value += 120;
  }
  // Scaling comes after the additions, so they shrink as well: a table value of 800 with the 160
  // added gives 960 * 10 / 25 = 384.
  if (Type == MRC_TYPE_DDR4 && ParamId == MARGIN_WRITE_VREF) Value = Value * 10 / 25;
  return (UINT16)(Value > 0xFFFF ? 0xFFFF : Value);
}

// Measures first and chooses afterwards: Raw is filled for all tests before any group is decided.
// Start and Stop are in-out, as comp offset ranges are narrowed in the caller's arrays. Scales
// needs one entry more than there are tests, the extra one being the weight of the power row. With
// MeasureOnly no setting is written and a single point is measured.
VOID OptimizeParameters(MEMORY_INIT_CONTEXT *Context, OPT_RESULT *Result, UINT8 ChannelMask, UINT8 RankMask,
                        CONST UINT8 *Params, UINT8 ParamCount, UINT8 GridMode, CONST UINT8 *Tests, UINT8 TestCount,
                        CONST UINT8 *Scales, CONST UINT8 *TargetCaps, INT8 *Start, INT8 *Stop, UINT8 LoopCount,
                        BOOLEAN MeasureOnly, UINT8 PatternSelect, INT8 GuardBand) {
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  OptimizerWork Work;
  // The clearing is needed by the gap filling, which recognises an unmeasured point by its value
  // of 0.
  Host->SetMem(&Work, sizeof Work, 0);
  // The early returns below leave the record filled with 0xFF, so a caller sees that pattern when
  // nothing was optimized.
  Host->SetMem(Result, sizeof *Result, 0xFF);
  if (ParamCount == 0 || ParamCount > 2) return;
  if (TestCount > OPT_MAX_TESTS) TestCount = OPT_MAX_TESTS;
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  BOOLEAN Lpddr = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3;

  // 1. Test set-up, channels and ranks.
  UINT8 Loops = LoopCount;
  // Only Loops is shortened, never below 1; LoopCount keeps the caller's value for the command
  // group training further down. A LoopCount of 10 runs as 9 with pattern 14 and as 7 with pattern
  // 15.
  if (PatternSelect == 14) Loops = (UINT8)(Loops > 1 ? Loops - 1 : 1);
  if (PatternSelect == 15) Loops = (UINT8)(Loops > 3 ? Loops - 3 : 1);
  UINT8 Channels = 0, Ranks[MRC_CHANNELS] = {0, 0}, FirstRank[MRC_CHANNELS] = {0, 0}, AllRanks = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ChannelMask & (1u << Channel)) == 0) continue;
    Ranks[Channel] = (UINT8)(RankMask & RankPresentMask(Context, Channel));
    // A channel without a selected rank never enters Channels, and the later loops test that mask,
    // not the caller's ChannelMask.
    if (Ranks[Channel] == 0) continue;
    Channels |= (UINT8)(1u << Channel);
    AllRanks |= Ranks[Channel];
    FirstRank[Channel] = LowestRank(Ranks[Channel]);
  }
  if (Channels == 0) return;
  SetupBasicTest(Context, Channels, Loops, 0);
  // The caller's pattern (the turnaround patterns 14 and 15 of the read-side
  // recipes) replaces the basic test's: every margin search below runs it.
  if (PatternSelect != 0) Context->Outputs.Training.TestKind = PatternSelect;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    SetTestRankMap(Context, Channel, Ranks[Channel]);
    Host->SetMem(Context->Outputs.Channel[Channel].Training.OffsetTrainCache, sizeof(UINT32) * LaneBytes(Context), 0);
  }
  // One result rank serves both channels, taken from the union of their ranks. Byte margins and
  // command Vref are read back under this rank, command timing under each channel's own first
  // rank.
  UINT8 SearchRank = LowestRank(AllRanks);

  // 2. Parameter pre-checks: comp offsets keep a guard from the ends of the code range.
  UINT8 Groups = 1;
  // Two passes so that the order of the parameters does not matter: a per-byte parameter asks for
  // one group per byte, then a per-channel one overrules it and brings Groups back to 1.
  for (UINT8 I = 0; I < ParamCount; I++) {
    if (!IsPerChannelParam(Params[I])) Groups = LaneBytes(Context);
  }
  for (UINT8 I = 0; I < ParamCount; I++) {
    if (IsPerChannelParam(Params[I])) Groups = 1;
  }
  BOOLEAN CompUpdate = FALSE;
  UINT8 CompCode = 0;
  INT32 Guard = kCompGuard;
  for (UINT8 I = 0; I < ParamCount; I++) {
    UINT8 P = Params[I];
    if (IsCompOffsetParam(P)) {
      INT32 Code = ReadOptimizationCompCode(Context, P, 2);
      // The power estimate takes a single comp code, that of the first parameter.
      if (I == 0) CompCode = (UINT8)Code;
      INT32 Limit = P == OptWriteSlewRate ? 31 : 63;
      if (P == OptWriteDriveUpCoarse || P == OptWriteDriveDownCoarse) {
        Limit /= 4;
        Guard = (Guard + 2) / 4;
      }
      // Start and Stop are offsets from the present code, so the code is added before comparing
      // with the ends. With Code 5, Start -4 would reach 1, below the guard of 3, and becomes -2.
      if (Code + Start[I] < Guard) Start[I] = (INT8)(Guard - Code);
      if (Code + Stop[I] > Limit - Guard) Stop[I] = (INT8)(Limit - Guard - Code);
      // When the present code already lies inside the guard zone the range can turn inside out.
      // Code 62 with offsets 0 to 4 gets Stop = 60 - 62 = -2, which is raised to 0 and leaves one
      // point.
      if (Stop[I] < Start[I]) Stop[I] = Start[I];
      CompUpdate = TRUE;
    }
    // These need the controller update too, but their range is taken as the caller gave it.
    if (P == OptCmdSlewControl || P == OptCmdDriveControl || P == OptCmdPadControl) CompUpdate = TRUE;
  }

  // 3. The power row.
  UINT8 PowerRow = (TestCount < 6 && Scales[TestCount] != 0) ? TestCount : OPT_POWER_OFF;

  // 4. The grid.
  UINT8 Size[2] = {1, 1};
  UINT32 Points = 1;
  for (UINT8 I = 0; I < ParamCount; I++) {
    // Both ends are included: -2 to 3 makes 6 points. The wider type keeps the difference of two
    // INT8 values from wrapping.
    INT32 S = (INT32)Stop[I] - Start[I] + 1;
    Size[I] = (UINT8)(S < 1 ? 1 : S > OPT_MAX_POINTS ? OPT_MAX_POINTS : S);
    Points *= Size[I];
  }
  // Each axis is limited on its own, so the product of two axes can still exceed the arrays;
  // points past the cap are not measured.
  if (Points > OPT_MAX_POINTS) Points = OPT_MAX_POINTS;
  if (MeasureOnly) {
    // Mode 2 keeps the single measured point out of the gap filling, which runs for modes 0 and 1.
    GridMode = 2;
    Points = 1;
  }
  // Points are numbered along the first parameter, so one step of the second is Size[0] points
  // apart. A guard band of 1 on a grid 5 wide becomes an index distance of 5.
  if (GuardBand != 0 && ParamCount == 2 && Params[1] == OptWriteDrive) GuardBand = (INT8)(GuardBand * Size[0]);
  Result->GridMode = GridMode;
  Result->ParamCount = ParamCount;
  for (UINT8 I = 0; I < 2; I++) {
    Result->Start[I] = I < ParamCount ? Start[I] : 0;
    Result->Size[I] = I < ParamCount ? Size[I] : 0;
  }

  // 5. Measure every test at every point.
  UINT16 Targets[OPT_MAX_ROWS] = {0, 0, 0, 0, 0};
  for (UINT8 T = 0; T < TestCount; T++) {
    UINT8 Test = Tests[T];
    Targets[T] = GetMarginRequirement(Context, Test, 0);
    UINT16 Limit = GetMarginRequirement(Context, Test, 1);
    UINT8 Kind = GetMarginResultIndex(Test);
    if (IsCommandTest(Test)) SetupDefaultTest(Context, Channels, Loops, 0);
    ReduceByteMarginOverRanks(Context, Results, Test, SearchRank, AllRanks);
    UINT8 Range = SearchRange(Context, Test, Limit);
    // Command timing: signed offsets around each rank's stored value (a start above its end), 0x7F without ranks.
    UINT8 CmdLow[2] = {0x7F, 0x7F}, CmdHigh[2] = {0x7F, 0x7F};
    if (Test == MARGIN_COMMAND_TIMING) {
      // The reach is held between 1 and 64, and the low end is stored as a two's complement byte:
      // Limit 1200 gives 60, so the window runs from 0xC4 (-60) to 60.
      UINT8 Reach = (UINT8)(Limit / 20 < 64 ? Limit / 20 : 64);
      if (Reach == 0) Reach = 1;
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if ((Channels & (1u << Channel)) == 0) continue;
        CmdLow[Channel] = (UINT8)(-(INT32)Reach);
        CmdHigh[Channel] = Reach;
      }
    }
    for (UINT16 Index = 0; Index < Points; Index++) {
      INT8 Values[2] = {0, 0};
      BOOLEAN Skip = MeasureOnly ? FALSE : GetGridPoint(Values, ParamCount, GridMode, Index, Start, Size);
      // The raw value stays 0 here and is filled in before the choice.
      if (Skip) continue;
      if (!MeasureOnly) {
        for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
          if ((Channels & (1u << Channel)) == 0) continue;
          for (UINT8 I = 0; I < ParamCount; I++) {
            // A comp offset is merged into the lane's image before it is
            // written: with a second offset of the same register still to
            // come, the first one's trial value goes to the image too, or the
            // second write would put the image's old value back (the chosen
            // values overwrite the image at the end).
            BOOLEAN Shared = IsCompOffsetParam(Params[I]) && I + 1 < ParamCount && IsCompOffsetParam(Params[I + 1]);
            SetOptimizationParameter(Context, Channel, Ranks[Channel], MRC_BYTES, Params[I], Values[I], Shared);
          }
        }
      }
      // A new comp offset has to be applied by the controller before the margins are taken, or
      // they would belong to the previous point's setting.
      if (CompUpdate) RequestMcUpdateAndWait(Context);
      // Command groups are retrained at each point, so a setting is judged with timings fitted to
      // it and not with those of the point before.
      if (IsCommandTest(Test)) TrainCommandGroups(Context, Channels, LoopCount, FALSE, FALSE);
      if (Test == MARGIN_COMMAND_TIMING) {
        if (Lpddr) {
          MeasureLpddrCommandMargin(Context, Channels, 0xF);
        } else {
          MeasureCommandMargins(Context, Channels, 0xF, 3, CmdLow, CmdHigh, 6, NULL, TRUE, FALSE);
        }
        for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
          if (Channels & (1u << Channel)) UpdateChannelTimingOffset(Context, Channel, 0, Ranks[Channel], 3, 0, FALSE);
        }
        // Command timing and command Vref searches both end with a DRAM reset and init, so the
        // next point does not start from whatever state a failing command left behind.
        JedecResetAndInit(Context);
      } else if (Test == MARGIN_COMMAND_VREF) {
        SearchRankMargins(Context, Results, Channels, SearchRank, SearchRank, Test, FALSE, Range, NULL);
        JedecResetAndInit(Context);
      } else {
        BOOLEAN DeviceVref = Context->Outputs.MemoryType == MRC_TYPE_DDR4 && Test == MARGIN_WRITE_VREF;
        UINT8 Rank = DeviceVref ? AllRanks : SearchRank;
        SearchByteMargins(Context, Results, Channels, Rank, Rank, Test, NULL, Range, NULL);
      }
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if ((Channels & (1u << Channel)) == 0) continue;
        UINT8 R = FirstRank[Channel];
        if (Test == MARGIN_COMMAND_TIMING) {
          // The command entry holds the two sides of the window around the stored timing.
          UINT32 Low = Results[MarginIndex(Kind, R, Channel, 0, 0)], High = Results[MarginIndex(Kind, R, Channel, 0, 1)];
          // Twice the smaller side makes the figure comparable with the two-sided sums of the
          // other tests without rewarding an off-centre window: sides of 30 and 40 count as 60,
          // not 70.
          UINT32 Side = Low < High ? Low : High;
          Work.Raw[T][Channel][0][Index] = (UINT16)(2 * Side > 0xFFFF ? 0xFFFF : 2 * Side);
          continue;
        }
        UINT8 Bytes = IsCommandTest(Test) ? 1 : LaneBytes(Context);
        // A setting shared by the channel is only as good as its weakest byte: sums of 80, 72 and
        // 90 are stored as 72.
        UINT16 Smallest = 0xFFFF;
        for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
          UINT32 Sum = Results[MarginIndex(Kind, SearchRank, Channel, Byte, 0)] +
                       Results[MarginIndex(Kind, SearchRank, Channel, Byte, 1)];
          UINT16 V = (UINT16)(Sum > 0xFFFF ? 0xFFFF : Sum);
          if (Groups == 1) {
            if (V < Smallest) Smallest = V;
          } else {
            Work.Raw[T][Channel][Byte][Index] = V;
          }
        }
        if (Groups == 1) Work.Raw[T][Channel][0][Index] = Smallest;
      }
    }
    if (IsCommandTest(Test)) DisableCommandPattern(Context);
  }

  // 6. Choose per channel and byte group.
  UINT8 Window = 1;
  UINT8 P0 = Params[0];
  if (ParamCount == 1) {
    if (P0 == 8 || P0 == 9 || P0 == 15 || P0 == OptCmdSlewControl || P0 == OptReadEqualization) {
      Window = 1;
    } else if (P0 == OptReceiverSetting6) {
      Window = 3;
    } else {
      Window = (UINT8)(Points < 7 ? (Points > 1 ? Points - 1 : 1) : 7);
    }
  }
  UINT8 RowScales[OPT_MAX_ROWS] = {0, 0, 0, 0, 0};
  // The power row's cap flag stays 0, so its score is not cut back to a target.
  UINT8 RowCaps[OPT_MAX_ROWS] = {0, 0, 0, 0, 0};
  for (UINT8 T = 0; T < TestCount; T++) {
    RowScales[T] = Scales[T];
    RowCaps[T] = TargetCaps != NULL ? TargetCaps[T] : 0;
  }
  if (PowerRow != OPT_POWER_OFF) RowScales[PowerRow] = Scales[TestCount];
  INT32 CmdValue[MRC_CHANNELS] = {0, 0};
  UINT8 CmdCode[MRC_CHANNELS] = {0, 0};
  UINT16 FinalMargin[OPT_MAX_TESTS][MRC_CHANNELS][MRC_BYTES];
  Host->SetMem(FinalMargin, sizeof FinalMargin, 0);
  for (UINT8 T = 0; T < OPT_MAX_TESTS; T++) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Result->Margin[T][Channel] = 0xFFFF;
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    for (UINT8 Group = 0; Group < Groups; Group++) {
      for (UINT8 T = 0; T < TestCount; T++) {
        // Command tests have one value per channel, so each byte group weighs the same command
        // margin against its own data margins.
        UINT8 Source = IsCommandTest(Tests[T]) ? 0 : Group;
        if (ParamCount == 2 && (GridMode == 0 || GridMode == 1)) {
          for (UINT16 P = 0; P < Points; P++) Work.Grid[T][P] = Work.Raw[T][Channel][Source][P];
          FillSkippedGridPoints(&Work.Grid[0][0], T, (UINT8)Points, Size[0]);
          // Filled values go back to Raw because the final margin is read from there; otherwise a
          // chosen point that had been skipped would report 0.
          for (UINT16 P = 0; P < Points; P++) Work.Raw[T][Channel][Source][P] = Work.Grid[T][P];
        } else {
          for (UINT16 P = 0; P < Points; P++) Work.Grid[T][P] = Work.Raw[T][Channel][Source][P];
        }
        if (ParamCount == 2) SmoothMarginGrid(Work.Grid[T], (UINT8)Points, Size[0], 1);
        // Read equalization: the eight settings past "off" smoothed as two rows of four.
        if (ParamCount == 1 && P0 == OptReadEqualization && Points > 2) {
          SmoothMarginGrid(&Work.Grid[T][1], (UINT8)(Points - 1), 4, T);
        }
      }
      if (PowerRow != OPT_POWER_OFF) {
        UINT8 Byte = Groups == 1 ? 0 : Group;
        for (UINT16 P = 0; P < Points; P++) {
          INT8 Values[2] = {0, 0};
          // The skip answer is ignored on purpose of the estimate: power is calculated, not
          // measured, so each point gets a value and needs no gap filling.
          GetGridPoint(Values, ParamCount, GridMode, P, Start, Size);
          POWER_ESTIMATE Power = {0, 0, 0};
          EstimateDramIoPower(Context, &Power, Channel, FirstRank[Channel], Byte, Params, Values, ParamCount, CompCode);
          Work.Grid[PowerRow][P] = UsesReadPower(P0) ? Power.ReadPower : Power.WritePower;
        }
        // Has to follow the loop over the tests, since the score is scaled by the largest values
        // in their finished rows.
        ScorePowerAsMargin(&Work.Grid[0][0], (UINT8)Points, TestCount);
      }
      // PowerRow also steers the choice. With power on, a row number from 1 to 4 picks the best
      // power score among the points that meet the targets; with it off, the figure of merit alone
      // decides.
      ChooseBestGridPoint(Context, &Work.Choice, &Work.Grid[0][0], OPT_MAX_POINTS, (UINT8)Points, RowScales,
                          TargetCaps != NULL ? RowCaps : NULL, Window, TRUE, Targets, PowerRow, GuardBand);
      UINT16 Chosen = (UINT16)((INT32)Work.Choice.Best + Work.Choice.GuardOffset);
      if (Chosen >= Points) Chosen = (UINT16)(Points - 1);
      for (UINT8 T = 0; T < TestCount; T++) {
        // The record gets the averaged margin, which may be cut to its target, and keeps the
        // smallest over the groups. FinalMargin takes the unaveraged value at the same point.
        UINT16 Average = Work.Choice.Average[T][Chosen];
        if (Average < Result->Margin[T][Channel]) Result->Margin[T][Channel] = Average;
        UINT8 Source = IsCommandTest(Tests[T]) ? 0 : Group;
        FinalMargin[T][Channel][Group] = Work.Raw[T][Channel][Source][Chosen];
      }
      if (!MeasureOnly) {
        INT8 Values[2] = {0, 0};
        GetGridPoint(Values, ParamCount, GridMode, Chosen, Start, Size);
        // MRC_BYTES in place of a byte number is used for a setting shared by the channel, as in
        // the measuring loop.
        UINT8 Byte = Groups == 1 ? MRC_BYTES : Group;
        for (UINT8 I = 0; I < ParamCount; I++) {
          SetOptimizationParameter(Context, Channel, Ranks[Channel], Byte, Params[I], Values[I], TRUE);
        }
        // Collects each channel's choice and the resulting code for the averaging after the loop,
        // because the next channel's write goes to settings both share. The slew code is read from
        // bits 0 to 5, the drive code from bits 12 to 17.
        if (P0 == OptCmdSlewControl) {
          CmdValue[Channel] = Values[0];
          CmdCode[Channel] = (UINT8)(MchBarRead32(Context, kCommandResult) & 0x3F);
        } else if (P0 == OptCmdDriveControl) {
          CmdValue[Channel] = SignedField(MchBarRead32(Context, kCompControl0), 20, 4);
          CmdCode[Channel] = (UINT8)((MchBarRead32(Context, kCommandResult) >> 12) & 0x3F);
        }
      }
      Result->BestPoint[Channel][Group] = Chosen;
    }
  }

  // 7. The command comp settings are shared: one averaged setting for both channels.
  if (!MeasureOnly && (P0 == OptCmdSlewControl || P0 == OptCmdDriveControl)) {
    ApplyAveragedCommandComp(Context, Channels, CmdValue, CmdCode, P0);
  }

  // 8. The final margins, on rank 0, half of each group's measured sum per side.
  for (UINT8 T = 0; T < TestCount; T++) {
    UINT8 Kind = GetMarginResultIndex(Tests[T]);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      UINT8 Bytes = IsCommandTest(Tests[T]) ? 1 : LaneBytes(Context);
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        // With a single group the bytes share the channel's value. Halving drops an odd unit: 61
        // is stored as 30 and 30.
        UINT16 Sum = FinalMargin[T][Channel][Groups == 1 ? 0 : Byte];
        Results[MarginIndex(Kind, 0, Channel, Byte, 0)] = Sum / 2u;
        Results[MarginIndex(Kind, 0, Channel, Byte, 1)] = Sum / 2u;
      }
    }
    ExpandFanMargins(Context, Results, Tests[T], 0);
  }

  // 9. The result record.
  Result->ChannelMask = Channels;
  // Test ids are written for unselected channels too; ChannelMask tells which channels hold
  // results.
  for (UINT8 T = 0; T < TestCount; T++) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Result->TestId[T][Channel] = Tests[T];
  }
  // The chosen offsets were written after the last measured point's update, so they need one of
  // their own to take effect.
  if (CompUpdate) RequestMcUpdateAndWait(Context);
}
