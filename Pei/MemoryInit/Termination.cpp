/** @file
  DRAM termination training: the write, nominal and park terminations of
  every DIMM are tried one candidate (or combination) at a time, cheapest
  first; after each the processor-side settings are re-optimized or
  re-measured, a channel stops once its margins meet the requirements, and
  the best candidate per channel is applied with what its measurements found.
**/
#include "Optimizer.h"
#include "StepFunctions.h"
#include "VrefCentering.h"

#include <Register/McTestRegs.h>

namespace {
constexpr UINT8 kMaxSweepParams = 3;
constexpr UINT32 kLpddrOdtOff = BIT12;       // register 0x4028: the channel's ODT pin stays off
constexpr UINT32 kOdtControl = 0x4028;

// A view into one of the constant tables below; it owns nothing, and Tail returns a narrower view
// of the same table.
struct CandidateList {
  CONST UINT8 *Values;
  UINT8 Count;
};

// Order matters in these tables: a channel drops out of the sweep at the first candidate that
// meets its requirements, so later values are tried only when earlier ones fall short.
CONST UINT8 kDdr3Wr[] = {0, 2, 1};
CONST UINT8 kDdr3Nom[] = {0, 2, 1, 3, 5, 4};
CONST UINT8 kDdr4Wr[] = {2, 1, 4};
CONST UINT8 kDdr4NomPark[] = {0, 4, 2, 6, 1, 5, 3, 7};
CONST UINT8 kLpddrOdtOffOnly[] = {0};
// The 0 has to stay first, since SweepDimmTermination takes the choice of candidate 0 as the sign
// to switch the ODT pin off.
CONST UINT8 kLpddrOdt[] = {0, 3, 2};

// Params and Lists run in parallel, and their combinations are the candidates. SubSteps names the
// processor-side settings optimised or measured after each candidate is applied.
struct Sweep {
  UINT8 Params[kMaxSweepParams];
  CandidateList Lists[kMaxSweepParams];
  UINT8 ParamCount;
  UINT8 SubSteps[2];
  UINT8 SubStepCount;
  BOOLEAN CapTimings;          // the collected read and write timing tests capped at their targets
};

// One populated channel with two DIMMs makes the answer TRUE for the whole mask, so a board with
// unequal channels is trained as a two-DIMM board.
BOOLEAN TwoDimmChannel(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ChannelMask & (1u << Channel)) && IsChannelPopulated(&Context->Outputs, Channel) &&
        Context->Outputs.Channel[Channel].DimmCount >= 2) {
      return TRUE;
    }
  }
  return FALSE;
}

CandidateList WriteList(MEMORY_INIT_CONTEXT *Context) {
  switch (Context->Outputs.MemoryType) {
    case MRC_TYPE_DDR3: return {kDdr3Wr, 3};
    case MRC_TYPE_LPDDR3: return Context->Outputs.State.LpddrOdtActive ? CandidateList{kLpddrOdt, 3}
                                                                       : CandidateList{kLpddrOdtOffOnly, 1};
    // The modules the SPD step marks with its second workaround flag (8 Gb
    // x8 devices of the one maker and die it names) are not tried with the
    // 240-ohm write termination: the list starts at 120 ohms for them.
    default: return Context->Outputs.DimmWorkaround[1] ? CandidateList{kDdr4Wr + 1, 2} : CandidateList{kDdr4Wr, 3};
  }
}
CandidateList NominalList(MEMORY_INIT_CONTEXT *Context) {
  return Context->Outputs.MemoryType == MRC_TYPE_DDR3 ? CandidateList{kDdr3Nom, 6} : CandidateList{kDdr4NomPark, 8};
}
// Clips both ends: a From beyond the list gives an empty view, and a Count that is too large stops
// at the last entry. From 3 with Count 5 on the DDR4 list gives 6, 1, 5, 3, 7; From 1 with Count 3
// on the DDR3 write list gives just 2, 1.
CandidateList Tail(CandidateList L, UINT8 From, UINT8 Count) {
  if (From > L.Count) From = L.Count;
  UINT8 Left = (UINT8)(L.Count - From);
  return {L.Values + From, Count < Left ? Count : Left};
}

// The sweep of one id for the DIMM slot of RankMask; FALSE for an id outside 9-14.
BOOLEAN BuildSweep(MEMORY_INIT_CONTEXT *Context, UINT8 Id, UINT8 ChannelMask, UINT8 RankMask, BOOLEAN Other,
                   Sweep *S) {
  *S = {};
  S->SubSteps[0] = 4;
  S->SubSteps[1] = 25;
  S->SubStepCount = 2;
  UINT32 Type = Context->Outputs.MemoryType;
  switch (Id) {
    case OptDimmRttWr:
      S->Params[0] = OptDimmRttWr;
      S->Lists[0] = WriteList(Context);
      S->ParamCount = 1;
      // Write termination on its own is judged by the write drive and equalization step, so the
      // read termination step is left out.
      S->SubSteps[0] = 25;
      S->SubStepCount = 1;
      return TRUE;
    case OptDimmRttNom: case OptDimmRttNomOther:
    case OptDimmRttPark: case OptDimmRttParkOther:
      S->Params[0] = Id;
      S->Lists[0] = NominalList(Context);
      S->ParamCount = 1;
      return TRUE;
    case 14: {
      BOOLEAN TwoDimm = TwoDimmChannel(Context, ChannelMask);
      BOOLEAN SlotOne = (RankMask & 0xC) != 0 && (RankMask & 0x3) == 0;
      // Nominal and write termination are combined here. DDR4 has 8 * 3 = 24 candidates, or 16
      // with the shortened write list; DDR3 has 18, or 12 when its first write value is dropped.
      if (Type != MRC_TYPE_DDR4 || (TwoDimm && SlotOne)) {
        S->Params[0] = OptDimmRttNomOther;
        S->Lists[0] = NominalList(Context);
        S->Params[1] = OptDimmRttWr;
        S->Lists[1] = WriteList(Context);
        if (Type == MRC_TYPE_DDR3 && Other) S->Lists[1] = Tail(S->Lists[1], 1, 3);
        S->ParamCount = 2;
      } else if (TwoDimm) {
        // Three parameters would multiply to 8 * 3 * 8 = 192 candidates, so each list is cut and 5
        // * 2 * 5 = 50 remain.
        S->Params[0] = OptDimmRttNomOther;
        S->Lists[0] = Tail(NominalList(Context), 3, 5);
        S->Params[1] = OptDimmRttWr;
        S->Lists[1] = Tail(WriteList(Context), 0, 2);
        S->Params[2] = OptDimmRttPark;
        S->Lists[2] = Tail(NominalList(Context), 3, 5);
        S->ParamCount = 3;
        S->CapTimings = Other;
      } else {
        S->Params[0] = OptDimmRttWr;
        S->Lists[0] = WriteList(Context);
        S->Params[1] = OptDimmRttPark;
        S->Lists[1] = NominalList(Context);
        S->ParamCount = 2;
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Two ranks per slot: slot 0 gives 0x3 and slot 1 gives 0xC.
UINT8 SlotRanks(UINT8 Slot) { return (UINT8)(3u << (2 * Slot)); }

// Params beyond ParamCount are padding. The third test is used by sub-step 4 on LPDDR3; elsewhere
// the first two count. PerRank has the optimizer run once for each rank instead of once for the
// whole mask.
struct SubStepRecipe {
  UINT8 Id;
  UINT8 Params[2];
  UINT8 ParamCount;
  UINT8 GridMode;
  UINT8 Tests[3];
  BOOLEAN PerRank;
  BOOLEAN ReadPattern;
};
CONST SubStepRecipe kSubSteps[] = {
    {0, {OptWriteDrive, 0}, 1, 2, {MARGIN_WRITE_VREF, MARGIN_WRITE_TIMING, 0}, FALSE, FALSE},
    {3, {OptWriteEqualization, 0}, 1, 2, {MARGIN_WRITE_VREF, MARGIN_WRITE_TIMING, 0}, TRUE, FALSE},
    {4, {OptReadTermination, 0}, 1, 2, {MARGIN_READ_VREF, MARGIN_READ_TIMING, MARGIN_RCVEN_DELAY}, FALSE, TRUE},
    {5, {OptReadEqualization, 0}, 1, 2, {MARGIN_READ_VREF, MARGIN_READ_TIMING, 0}, TRUE, TRUE},
    {24, {OptReceiverSetting6, OptReceiverSetting7}, 2, 1, {MARGIN_READ_VREF, MARGIN_READ_TIMING, 0}, FALSE, TRUE},
    {25, {OptWriteEqualization, OptWriteDrive}, 2, 1, {MARGIN_WRITE_VREF, MARGIN_WRITE_TIMING, 0}, FALSE, FALSE},
};
CONST SubStepRecipe *FindSubStep(UINT8 Id) {
  for (CONST SubStepRecipe &R : kSubSteps) {
    if (R.Id == Id) return &R;
  }
  return NULL;
}
}  // namespace

// Sub-steps 0 and 25 share slot 1, so within one record the later of the two overwrites the
// earlier.
UINT8 GetOdtSubStepSlot(UINT8 SubStep) {
  switch (SubStep) {
    case 0: case 25: return 1;
    case 3: return 3;
    case 4: return 4;
    case 5: return 2;
    default: return 0;
  }
}

// Runs the sub-steps in the order given and files their margins by test in Record, for comparison
// between candidates. An unknown sub-step returns 2 and a test whose result index is above 4
// returns 1; in both cases what was measured before stays in the record.
UINT32 MeasureOdtCandidate(MEMORY_INIT_CONTEXT *Context, ODT_CANDIDATE_RECORD *Record, UINT8 ChannelMask,
                           UINT8 RankMask, CONST UINT8 *SubSteps, UINT8 SubStepCount, BOOLEAN OtherProcessor,
                           BOOLEAN MeasureOnly) {
  UINT8 Channels = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    // A channel takes part only if it has at least one rank of the DIMM being trained.
    if ((ChannelMask & (1u << Channel)) && (RankPresentMask(Context, Channel) & RankMask)) Channels |= (UINT8)(1u << Channel);
  }
  if (SubStepCount > 5) SubStepCount = 5;
  Record->SubStepCount = SubStepCount;
  for (UINT8 K = 0; K < SubStepCount; K++) Record->SubStepIds[K] = SubSteps[K];
  BOOLEAN Lpddr = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3;
  UINT8 Power = OtherProcessor ? 0 : 1;
  BOOLEAN Used[5] = {FALSE, FALSE, FALSE, FALSE, FALSE};
  for (UINT8 K = 0; K < SubStepCount; K++) {
    CONST SubStepRecipe *R = FindSubStep(SubSteps[K]);
    if (R == NULL) return 2;
    UINT8 TestCount = 2;
    UINT8 Scales[4] = {1, 2, Power, 0};
    // LPDDR3 adds the receive-enable delay as a third test of the read termination step. Its
    // weight of 2 takes the place that otherwise holds the Power scale.
    if (R->Id == 4 && Lpddr) {
      TestCount = 3;
      Scales[2] = 2;
      Scales[3] = 0;
    }
    UINT8 Loop = R->Id == 25 ? 17 : 16;
    INT8 Guard = 0;
    if (R->Id == 0 || R->Id == 3) Guard = 1;
    if (R->Id == 25 && !OtherProcessor) {
      // The guard is 1 up to 900 mV of I/O supply or up to a data rate of 1600, and 3 when both
      // are higher.
      Guard = (Context->Inputs.IoSupplyMv < 901 || Context->Outputs.DataRate < 1601) ? 1 : 3;
    }
    UINT8 Pattern = R->ReadPattern ? (UINT8)(Lpddr && R->Id == 4 ? 15 : 14) : 0;
    INT8 Start[2], Stop[2];
    for (UINT8 I = 0; I < 2; I++) {
      Start[I] = I < R->ParamCount ? GetOptimizationRange(Context, R->Params[I], 0) : 0;
      Stop[I] = I < R->ParamCount ? GetOptimizationRange(Context, R->Params[I], 1) : 0;
    }
    OPT_RESULT *Slot = &Record->SubStep[GetOdtSubStepSlot(R->Id)];
    // The request points at this iteration's local arrays and at the constant recipe, so it is
    // valid only until the end of the loop body.
    OPT_REQUEST Request = {Channels, RankMask, R->Params, R->ParamCount, R->GridMode, R->Tests, TestCount, Scales,
                           NULL, Start, Stop, Loop, MeasureOnly, Pattern, Guard};
    if (R->PerRank) {
      OPT_RESULT Each;
      UINT16 Smallest[OPT_MAX_TESTS][MRC_CHANNELS];
      // Starting from the largest value lets the first rank's margins replace it.
      for (UINT8 T = 0; T < OPT_MAX_TESTS; T++) Smallest[T][0] = Smallest[T][1] = 0xFFFF;
      BOOLEAN Any = FALSE;
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        UINT8 Bit = (UINT8)(1u << Rank);
        BOOLEAN Present = FALSE;
        for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Present |= (Channels & (1u << Channel)) && (RankPresentMask(Context, Channel) & Bit);
        if ((RankMask & Bit) == 0 || !Present) continue;
        Request.RankMask = Bit;
        OptimizeParameters(Context, &Each, &Request);
        for (UINT8 T = 0; T < OPT_MAX_TESTS; T++) {
          for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
            if (Each.Margin[T][Channel] < Smallest[T][Channel]) Smallest[T][Channel] = Each.Margin[T][Channel];
          }
        }
        *Slot = Each;
        Any = TRUE;
      }
      // Slot holds the last rank's result at this point; its margins are replaced by the smallest
      // over the ranks, so the weakest rank decides. When no rank ran, the 0xFFFF start values
      // must not be taken for margins.
      if (Any) {
        for (UINT8 T = 0; T < OPT_MAX_TESTS; T++) {
          for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Slot->Margin[T][Channel] = Smallest[T][Channel];
        }
      }
    } else {
      OptimizeParameters(Context, Slot, &Request);
    }
    for (UINT8 T = 0; T < TestCount; T++) {
      UINT8 Index = GetMarginResultIndex(R->Tests[T]);
      if (Index > 4) return 1;
      Used[Index] = TRUE;
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        // Margins are filed by result index, so a later sub-step that uses the same test replaces
        // the earlier figure.
        if (Channels & (1u << Channel)) Record->Margins[Index][Channel] = Slot->Margin[T][Channel];
      }
    }
  }
  // The collected tests: indices 0-3 in order (the receive-enable delay is kept but not collected).
  static CONST UINT8 kTestOfIndex[4] = {MARGIN_READ_VREF, MARGIN_READ_TIMING, MARGIN_WRITE_VREF, MARGIN_WRITE_TIMING};
  Record->TestCount = 0;
  for (UINT8 Index = 0; Index < 4; Index++) {
    if (!Used[Index]) continue;
    // The collected rows follow the index order, not the sub-step order. Sub-steps 4 and 25 fill
    // four rows, read Vref, read timing, write Vref and write timing; sub-step 25 alone fills two,
    // with write Vref as row 0.
    UINT8 K = Record->TestCount++;
    Record->TestIds[K] = kTestOfIndex[Index];
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Record->Collected[K][Channel] = Record->Margins[Index][Channel];
  }
  return MRC_SUCCESS;
}

// Writes the record's terminations to the present ranks of the DIMM and, unless SkipCpuSettings is
// set, the best processor settings its sub-steps found. Trials skip the second part, because
// nothing has been measured for the candidate yet.
VOID ApplyOdtCandidate(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 DimmRanks, CONST ODT_CANDIDATE_RECORD *Record,
                       UINT8 ParamCount, BOOLEAN SkipCpuSettings) {
  if (Channel >= MRC_CHANNELS) return;
  UINT8 Present = RankPresentMask(Context, Channel);
  for (UINT8 Slot = 0; Slot < MRC_DIMMS; Slot++) {
    UINT8 Ranks = (UINT8)(SlotRanks(Slot) & DimmRanks & Present);
    if (Ranks == 0) continue;
    for (UINT8 K = 0; K < ParamCount && K < kMaxSweepParams; K++) {
      SetOptimizationParameter(Context, Channel, Ranks, MRC_BYTES, Record->ParamId[Channel][Slot][K],
                               Record->Value[Channel][Slot][K], TRUE);
    }
    if (SkipCpuSettings) continue;
    for (UINT8 S = 0; S < Record->SubStepCount; S++) {
      CONST SubStepRecipe *R = FindSubStep(Record->SubStepIds[S]);
      if (R == NULL) continue;
      CONST OPT_RESULT *Result = &Record->SubStep[GetOdtSubStepSlot(R->Id)];
      for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
        UINT16 Point = Result->BestPoint[Channel][Byte];
        // 0xFFFF marks a lane for which no best point was found; its settings are left as they
        // are.
        if (Point == 0xFFFF) continue;
        INT8 Values[2] = {0, 0};
        // A grid point is a single index; the stored start and size of each parameter turn it back
        // into one value per parameter.
        GetGridPoint(Values, Result->ParamCount, Result->GridMode, Point, Result->Start, Result->Size);
        for (UINT8 I = 0; I < R->ParamCount; I++) {
          SetOptimizationParameter(Context, Channel, Ranks, Byte, R->Params[I], Values[I], TRUE);
        }
      }
    }
  }
}

// For each id the candidates are tried in order, the best one per channel is applied, and Vref and
// timings are centred again around it. Channels are swept together but finish and choose
// separately. A failed measurement returns at once, before a choice is made for that id.
UINT32 SweepDimmTermination(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask, BOOLEAN KeepCpuSettings,
                            CONST UINT8 *Ids, UINT8 IdCount) {
  BOOLEAN Other = !IsPowerTunedProcessor(Context);
  UINT32 Type = Context->Outputs.MemoryType;
  BOOLEAN LpddrOdt = Type == MRC_TYPE_LPDDR3 && Context->Outputs.State.LpddrOdtActive;
  UINT8 Populated = ValidChannelMask(Context);
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  UINT32 Status = MRC_SUCCESS;
  ODT_CANDIDATE_RECORD Records[ODT_MAX_CANDIDATES];
  for (UINT8 IdIndex = 0; IdIndex < IdCount; IdIndex++) {
    UINT8 Id = Ids[IdIndex];
    Sweep S;
    if (!BuildSweep(Context, Id, ChannelMask, RankMask, Other, &S)) return 1;
    UINT32 Combinations = 1;
    for (UINT8 K = 0; K < S.ParamCount; K++) Combinations *= S.Lists[K].Count;
    // Records has a fixed size, so combinations beyond it are not tried.
    if (Combinations > ODT_MAX_CANDIDATES) Combinations = ODT_MAX_CANDIDATES;
    UINT8 Active = 0, Tried[MRC_CHANNELS] = {0, 0};
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((ChannelMask & (1u << Channel)) && (RankPresentMask(Context, Channel) & RankMask)) Active |= (UINT8)(1u << Channel);
    }
    // Active loses channels as they meet their requirements; this copy remembers which ones still
    // need a choice afterwards.
    UINT8 Selected = Active;
    // The records are reused for each id, and the sub-step counts and margins of the previous id
    // must not carry over.
    Context->Inputs.HostServices->SetMem(Records, sizeof Records, 0);
    for (UINT32 C = 0; C < Combinations && Active != 0; C++) {
      ODT_CANDIDATE_RECORD *Record = &Records[C];
      UINT32 Digit = C;
      UINT8 Values[kMaxSweepParams] = {0, 0, 0};
      // The candidate number is read as a mixed-radix number with the first parameter changing
      // fastest. With the full DDR3 lists, candidate 8 gives 8 % 6 = 2, nominal value 1, then 8 /
      // 6 = 1, write value 2.
      for (UINT8 K = 0; K < S.ParamCount; K++) {
        Values[K] = S.Lists[K].Values[Digit % S.Lists[K].Count];
        Digit /= S.Lists[K].Count;
      }
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if ((Active & (1u << Channel)) == 0) continue;
        for (UINT8 Slot = 0; Slot < MRC_DIMMS; Slot++) {
          for (UINT8 K = 0; K < S.ParamCount; K++) {
            Record->Value[Channel][Slot][K] = Values[K];
            Record->ParamId[Channel][Slot][K] = S.Params[K];
          }
        }
        ApplyOdtCandidate(Context, Channel, RankMask, Record, S.ParamCount, TRUE);
      }
      // A new termination shifts the signal levels, so Vref is set up again before measuring;
      // otherwise the candidate would be judged at the previous one's Vref.
      if (Type == MRC_TYPE_DDR4) {
        InitReadVrefFromTermination(Context, FALSE);
        SweepCenterParameter(Context, Populated, MARGIN_WRITE_VREF, FALSE, 10, FALSE);
      } else if (LpddrOdt) {
        CenterWriteVref(Context);
      }
      // KeepCpuSettings becomes MeasureOnly here, and the same flag later stops ApplyOdtCandidate
      // from writing processor settings.
      UINT32 Measured = MeasureOdtCandidate(Context, Record, Active, RankMask, S.SubSteps, S.SubStepCount, Other,
                                            KeepCpuSettings);
      if (Measured != MRC_SUCCESS) return Measured;
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if ((Active & (1u << Channel)) == 0) continue;
        // Candidates are tried without gaps, so this count also marks the valid records of the
        // channel as 0 to Tried - 1.
        Tried[Channel] = (UINT8)(C + 1);
        BOOLEAN Met = TRUE;
        for (UINT8 T = 0; T < Record->TestCount; T++) {
          if (Record->Collected[T][Channel] < GetMarginRequirement(Context, Record->TestIds[T], Other ? 1 : 0)) Met = FALSE;
        }
        // Every collected test has to reach its requirement. The channel then takes no further
        // candidates, and the loop ends early once no channel is left.
        if (Met) Active &= (UINT8)~(1u << Channel);
      }
    }
    // Per channel: the best of the tried candidates by the figure of merit.
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Selected & (1u << Channel)) == 0 || Tried[Channel] == 0) continue;
      MARGIN_GRID Grid;
      Context->Inputs.HostServices->SetMem(Grid, sizeof Grid, 0);
      UINT8 Scales[OPT_MAX_ROWS] = {0, 0, 0, 0, 0}, Caps[OPT_MAX_ROWS] = {0, 0, 0, 0, 0};
      UINT16 Targets[OPT_MAX_ROWS] = {0, 0, 0, 0, 0};
      // All candidates of an id run the same sub-steps, so the first record's test list holds for
      // the others.
      UINT8 Tests = Records[0].TestCount;
      for (UINT8 T = 0; T < Tests; T++) {
        Scales[T] = 1;
        Targets[T] = GetMarginRequirement(Context, Records[0].TestIds[T], 0);
        // CapTimings is set only for a sweep that collects all four tests, where rows 1 and 3 are
        // the read and write timings.
        Caps[T] = S.CapTimings && (T == 1 || T == 3);
        for (UINT8 C = 0; C < Tried[Channel]; C++) Grid[T][C] = Records[C].Collected[T][Channel];
      }
      TRADEOFF_RESULT Choice;
      ChooseBestGridPoint(Context, &Choice, &Grid[0][0], OPT_MAX_POINTS, Tried[Channel], Scales,
                          S.CapTimings ? Caps : NULL, 1, TRUE, Targets, (UINT8)(Other ? 97 : 0), 0);
      // A best point outside the tried candidates falls back to candidate 0.
      UINT16 Chosen = Choice.Best < Tried[Channel] ? Choice.Best : 0;
      ApplyOdtCandidate(Context, Channel, RankMask, &Records[Chosen], S.ParamCount, KeepCpuSettings);
      // Candidate 0 of the active LPDDR list is termination off, so the pin is switched off as
      // well; the read-modify-write keeps the other bits of the register.
      if (LpddrOdt && Chosen == 0) {
        UINT32 Register = McTestRegs::Ch(kOdtControl, Channel);
        MchBarWrite32(Context, Register, MchBarRead32(Context, Register) | kLpddrOdtOff);
      }
    }
    // The chosen candidate need not be the last one tried, so Vref is centred again for the
    // termination now in place.
    if (Type == MRC_TYPE_DDR4) {
      InitReadVrefFromTermination(Context, FALSE);
      SweepCenterParameter(Context, Populated, MARGIN_WRITE_VREF, FALSE, 10, FALSE);
      SweepCenterParameter(Context, Populated, MARGIN_READ_VREF, FALSE, 10, FALSE);
    } else if (LpddrOdt) {
      CenterWriteVref(Context);
    }
    if (Id == OptDimmRttNom || Id == OptDimmRttPark || Id == OptDimmRttParkOther || Id == 14) {
      CenterReadVref2D(Context, Results, Populated, FALSE, FALSE, 15, TRUE);
      Status = CenterTimingWithVrefFan(Context, Results, Populated, MARGIN_READ_TIMING, FALSE, FALSE, FALSE, 15, FALSE);
    }
    // TrainDimmTermination always follows OptDimmRttNomOther with OptDimmRttWr, whose sweep trains
    // the write side, so it is not done twice.
    if (Id != OptDimmRttNomOther) {
      TrainWriteVref2D(Context);
      Status = CenterTimingWithVrefFan(Context, Results, Populated, MARGIN_WRITE_TIMING, FALSE, FALSE, FALSE, 15, FALSE);
    }
  }
  return Status;
}

UINT32 TrainDimmTermination(MEMORY_INIT_CONTEXT *Context) {
  UINT8 Channels = ValidChannelMask(Context);
  BOOLEAN TwoDimm = TwoDimmChannel(Context, Channels);
  BOOLEAN Other = !IsPowerTunedProcessor(Context);
  // The processor settings found for a candidate are applied only on a power-tuned processor with
  // a single DIMM per channel; in the other cases the sweeps just measure.
  BOOLEAN Keep = TwoDimm || Other;
  // One DIMM per channel needs the write termination alone, except for DDR4 on the other
  // processors, which runs the combined sweep 14. With two DIMMs the power-tuned processors sweep
  // OptDimmRttNomOther and then the write termination, while the others start from the combined
  // sweep.
  UINT8 Ids[4] = {OptDimmRttWr, 0, 0, 0};
  UINT8 Count = 1;
  switch (Context->Outputs.MemoryType) {
    case MRC_TYPE_DDR3:
      if (TwoDimm && Other) {
        Ids[0] = 14;
      } else if (TwoDimm) {
        Ids[0] = OptDimmRttNomOther;
        Ids[1] = OptDimmRttWr;
        Count = 2;
      }
      break;
    case MRC_TYPE_LPDDR3:
      break;
    default:
      if (!TwoDimm) {
        Ids[0] = Other ? 14 : OptDimmRttWr;
      } else if (Other) {
        Ids[0] = 14;
        Ids[1] = OptDimmRttParkOther;
        Count = 2;
      } else {
        Ids[0] = OptDimmRttNomOther;
        Ids[1] = OptDimmRttWr;
        Count = 2;
      }
      break;
  }
  // Ranks are merged over the channels, so a slot is trained if any channel has a DIMM in it;
  // SweepDimmTermination then leaves out the channels without one.
  UINT8 Valid = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Valid |= RankPresentMask(Context, Channel);
  UINT32 Status = MRC_SUCCESS;
  for (UINT8 Slot = 0; Slot < MRC_DIMMS; Slot++) {
    UINT8 Ranks = (UINT8)(SlotRanks(Slot) & Valid);
    if (Ranks == 0) continue;
    // The DIMM in slot 1 of a two-DIMM DDR4 channel on the other processors runs only the combined sweep.
    UINT8 SlotCount = (Slot == 1 && Context->Outputs.MemoryType == MRC_TYPE_DDR4 && TwoDimm && Other) ? 1 : Count;
    Status = SweepDimmTermination(Context, Channels, Ranks, Keep, Ids, SlotCount);
    // An error in one slot ends the training, and the slots after it keep their present
    // terminations.
    if (Status != MRC_SUCCESS) break;
  }
  return Status;
}
