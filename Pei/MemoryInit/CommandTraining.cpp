/** @file
  Command, control and clock training: the command-timing window search, the
  binary edge search per signal group and the group trainer built on it, the
  clock/control placement that widens the command window, the command Vref,
  the command drive and slew optimizations, and the step that pulls a
  channel's timings as early as its data timings allow.

  Kind 0 (the per-rank timing that carries the data timings with it) takes an
  offset from its stored value; kinds 1-4 take absolute values 0-127.
**/
#include "ChannelTiming.h"
#include "LpddrTraining.h"
#include "Optimizer.h"
#include "StepFunctions.h"

#include <Register/McCompRegs.h>
#include <Register/McTestRegs.h>

using namespace McTestRegs;

namespace {
// Each trial timing of the edge search is tested at this much below and this much above the
// centred command voltage, so an accepted edge holds at both.
constexpr INT32 kEdgeVrefOffset = 8;
constexpr UINT8 kAllRanks = 0xF;
// Ascending order matters: CenterClockAndControl remembers the first and last placement of equal
// width and takes the middle between them.
constexpr UINT8 kClockPlacements[5] = {32, 48, 64, 80, 96};

// When this option bit is clear, a window that is too narrow does not end a training step; the
// callers carry on with the next group.
BOOLEAN StopOnFailure(MEMORY_INIT_CONTEXT *Context) { return (Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & BIT3) != 0; }
// Union over the channels: a rank that is fitted in just one channel still counts, so users of
// this mask must drop the channel that lacks it, as ChannelsWithRanks does.
UINT8 ValidRanks(MEMORY_INIT_CONTEXT *Context) {
  UINT8 Mask = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Mask |= RankPresentMask(Context, Channel);
  return Mask;
}
BOOLEAN IsLpddr(MEMORY_INIT_CONTEXT *Context) { return Context->Outputs.MemoryType == MRC_TYPE_LPDDR3; }
MRC_TRAINING_CACHE *Cache(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  return &Context->Outputs.Channel[Channel].Training;
}
// Keeps a channel only when it is requested and has at least one of the requested ranks, so the
// searches never wait on a channel with nothing to test.
UINT8 ChannelsWithRanks(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask) {
  UINT8 Mask = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ChannelMask & (1u << Channel)) && (RankPresentMask(Context, Channel) & RankMask)) Mask |= (UINT8)(1u << Channel);
  }
  return Mask;
}
// Only DDR4 with a nonzero setting gives each channel its own command voltage; in every other case
// one value has to suit both channels.
BOOLEAN SharedCommandVref(MEMORY_INIT_CONTEXT *Context) {
  return !(Context->Outputs.MemoryType == MRC_TYPE_DDR4 && Cfg8(Context, MEMCFG_DDR4_ONLY) != 0);
}

// Returns one bit per failing channel, limited to the channels asked for, so 0 means that all of
// them passed and a result equal to the mask means that all failed.
UINT8 RunCommandTest(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask) {
  static CONST UINT8 kLoops[4] = {1, 1, 1, 1};
  return (UINT8)(RunTrainingTest(Context, ChannelMask, Context->Outputs.Training.TestKind, kLoops, TRUE, 0) &
                 ChannelMask);
}

// Channels outside the mask get an empty rank map rather than keeping their old one, so a
// selection left by an earlier step cannot leak into this test.
VOID SelectRanks(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    SetTestRankMap(Context, Channel, (ChannelMask & (1u << Channel)) ? RankMask : 0);
  }
}

// Moves the command voltage (both selectors when the channels have their own and mode 2 asks for it).
VOID MoveCommandVref(MEMORY_INIT_CONTEXT *Context, INT32 Offset) {
  UpdateRankParameter(Context, 2, FALSE, Offset, kAllRanks, 0, FALSE, FALSE);
  if (Cfg8(Context, MEMCFG_DDR4_ONLY) == 2) UpdateRankParameter(Context, 3, FALSE, Offset, kAllRanks, 0, FALSE, FALSE);
}

// Kind 0 of the selected ranks at t: an offset from each rank's stored value
// (Relative) or the absolute value t.
VOID SetCommandTiming(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, INT32 T, BOOLEAN Relative,
                      UINT8 Flags, BOOLEAN Store) {
  // Collects the 7-bit codes of all four ranks, rank 0 in bits 0-6 up to rank 3 in bits 21-27, for
  // the combined write at the end.
  UINT32 Word = 0;
  UINT8 Moved = 0;
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    UINT8 Value = Cache(Context, Channel)->ClockValue[Rank];
    if ((RankMask & RankPresentMask(Context, Channel) & (1u << Rank)) != 0) {
      Moved++;
      // Kind 0 only accepts offsets, so an absolute target is turned into the distance from the
      // stored value: target 40 with 52 stored gives -12.
      INT32 Offset = Relative ? T : T - (INT32)Value;
      UpdateChannelTimingOffset(Context, Channel, 0, (UINT8)(1u << Rank), Flags, Offset, Store);
      // Read again because a storing call may have changed the cached value. For a trial move the
      // cache still holds the old value, so the next line works out the trial code itself,
      // wrapping at 128: 120 stored plus 20 gives 12.
      Value = Cache(Context, Channel)->ClockValue[Rank];
      if (!Store) Value = (UINT8)((Value + Offset) & 0x7F);
    }
    Word |= (UINT32)(Value & 0x7F) << (7 * Rank);
  }
  // A move that is not stored writes the other ranks' stored values with it:
  // each rank's call put the rank moved before it back on its stored value, so
  // the word with every selected rank at its trial value goes in last.
  if (!Store && Moved > 1 && !IsLpddr(Context)) MchBarWrite32(Context, kClockTiming + kTimingChannelStride * Channel, Word);
}

// Both ends are inclusive sweep positions. Open means that the last position tested passed and the
// run may still grow.
struct Run {
  INT32 Low, High;
  BOOLEAN Open;
};

// The widest passing run of a sweep (ties keep the earlier); the first run
// joins the last one when the sweep started at 0 and wraps at 127.
struct WindowTracker {
  // Best is copied on every pass, so it is valid even when the sweep ends inside a passing run.
  // First is filled only when a failure closes a run; a sweep that never fails leaves FirstClosed
  // false, and nothing is joined to it.
  Run Current, Best, First;
  BOOLEAN Seen, FirstClosed;
  VOID Add(INT32 T, BOOLEAN Pass, INT32 Step) {
    if (Pass) {
      if (!Current.Open) Current = {T, T, TRUE};
      Current.High = T;
      // The strict comparison is what keeps the earlier of two equal runs. Without the Seen test a
      // first run of a single point, width 0, would not replace the empty Best.
      if (!Seen || Current.High - Current.Low > Best.High - Best.Low) Best = Current;
      Seen = TRUE;
    } else if (Current.Open) {
      Current.Open = FALSE;
      if (!FirstClosed) {
        First = Current;
        FirstClosed = TRUE;
      }
    }
    (VOID)Step;
  }
};
}  // namespace

// Sweeps kind 0 on both channels at once, each inside its own bounds, and tracks the widest
// passing run per channel. The window ends go to MarginResults in tenths, the same pair for every
// requested rank. Trial moves are never stored, so the cached values stay the reference for the
// whole sweep; only ApplyCentre changes them. The memory is initialised again before every test
// and once more at the end.
UINT32 MeasureCommandMargins(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask, UINT8 Flags,
                             CONST UINT8 Start[2], CONST UINT8 End[2], UINT8 Step, CONST UINT8 Patterns[2],
                             BOOLEAN SingleTest, BOOLEAN ApplyCentre) {
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  UINT8 Kind = GetMarginResultIndex(MARGIN_COMMAND_TIMING);
  // LPDDR3 is swept in steps of 2 whatever the caller asked for, which also lowers the minimum
  // window width below, since that is counted in steps.
  if (IsLpddr(Context)) Step = 2;
  if (Step == 0) Step = 1;
  UINT8 Channels = ChannelsWithRanks(Context, ChannelMask, RankMask);
  // A start above its end (0xC0 .. 0x40) is a pair of signed offsets from each rank's stored value.
  BOOLEAN Relative[MRC_CHANNELS];
  INT32 Lo[MRC_CHANNELS], Hi[MRC_CHANNELS], Base[MRC_CHANNELS];
  // Inverted limits: if no channel contributes bounds, the low end stays above the high end and
  // the sweep loop does not run at all.
  INT32 SweepLow = 0x7FFF, SweepHigh = -0x7FFF;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    // With 0xC0 and 0x40 the start is the larger byte, so both are read as signed and the sweep
    // runs from -64 to +64 around each rank's own value. With 40 and 100 the same loop uses
    // absolute codes.
    Relative[Channel] = Start[Channel] > End[Channel];
    Lo[Channel] = Relative[Channel] ? (INT32)(INT8)Start[Channel] : Start[Channel];
    Hi[Channel] = Relative[Channel] ? (INT32)(INT8)End[Channel] : End[Channel];
    // The reference that the centre is later compared with: 0 for a relative sweep, where the
    // centre already is an offset, and the lowest selected rank's stored code for an absolute one.
    Base[Channel] = Relative[Channel] ? 0 : Cache(Context, Channel)->ClockValue[LowestRank(RankMask & RankPresentMask(Context, Channel))];
    // A start of 0x7F marks a channel that has nothing to sweep, the value CenterClockAndControl
    // leaves for a channel without ranks. It must not widen the common sweep range.
    if ((Channels & (1u << Channel)) == 0 || Start[Channel] == 0x7F) continue;
    if (Lo[Channel] < SweepLow) SweepLow = Lo[Channel];
    if (Hi[Channel] > SweepHigh) SweepHigh = Hi[Channel];
  }
  WindowTracker Tracker[MRC_CHANNELS];
  for (WindowTracker &W : Tracker) W = {{0, 0, FALSE}, {0, 0, FALSE}, {0, 0, FALSE}, FALSE, FALSE};
  BOOLEAN FirstPassed[MRC_CHANNELS] = {FALSE, FALSE};
  INT32 Last = SweepLow;
  for (INT32 T = SweepLow; T <= SweepHigh; T += Step) {
    UINT8 Active = 0;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      // The loop covers the union of both channels' ranges, so a channel sits out the positions
      // beyond its own bounds.
      if ((Channels & (1u << Channel)) == 0 || T < Lo[Channel] || T > Hi[Channel]) continue;
      Active |= (UINT8)(1u << Channel);
      SetCommandTiming(Context, Channel, RankMask, T, Relative[Channel], Flags, FALSE);
    }
    if (Active == 0) continue;
    // The command timing has just moved, possibly away from a position where commands were
    // misread, so the memory is brought back to a known state before the test can say anything
    // about the new position.
    JedecResetAndInit(Context);
    UINT8 Failing = 0;
    if (SingleTest || Patterns == NULL) {
      Failing = RunCommandTest(Context, Active);
    } else {
      // A channel has to pass both patterns, so failures accumulate; the second pattern is skipped
      // once every active channel has failed.
      for (UINT8 P = 0; P < 2 && Failing != Active; P++) {
        for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
          if (Active & (1u << Channel)) SetupCommandPattern(Context, Channel, Patterns[P], 0);
        }
        Failing |= RunCommandTest(Context, Active);
      }
    }
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Active & (1u << Channel)) == 0) continue;
      BOOLEAN Pass = (Failing & (1u << Channel)) == 0;
      // Remembers whether the very first position passed, because the wrap-around join below is
      // only valid if the first run really began at 0.
      if (T == Lo[Channel]) FirstPassed[Channel] = Pass;
      Tracker[Channel].Add(T, Pass, Step);
    }
    Last = T;
  }
  (VOID)Last;
  UINT32 Status = MRC_SUCCESS;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0 || Start[Channel] == 0x7F) continue;
    WindowTracker &W = Tracker[Channel];
    INT32 Low = W.Best.Low, High = W.Best.High;
    // A window that runs through 127 continues in the one that began at 0.
    if (!Relative[Channel] && Lo[Channel] == 0 && FirstPassed[Channel] && W.Current.Open && W.FirstClosed &&
        W.Current.High >= 127 - Step) {
      // Expresses the wrapped end as a code beyond 127. With step 4, a run from 100 to 124 and a
      // first run from 0 to 12 give 124 + 4 + 12 = 140, so the window is 40 wide, and it is used
      // only if it beats the best unwrapped run.
      INT32 JoinedHigh = W.Current.High + Step + W.First.High;
      if (JoinedHigh - W.Current.Low > High - Low) {
        Low = W.Current.Low;
        High = JoinedHigh;
      }
    }
    // A window must span at least three steps, 12 codes at step 4. A narrower one becomes an error
    // only with the stop option set; its centre is still applied, while a channel with no passing
    // position reports 0 for both ends and is not moved.
    if (!W.Seen || High - Low < 3 * (INT32)Step) {
      if (!W.Seen) Low = High = 0;
      if (StopOnFailure(Context)) Status = MRC_WINDOW_TOO_NARROW;
    }
    INT32 Centre = (Low + High) / 2;
    if (ApplyCentre && W.Seen) {
      // All selected ranks get the same stored move. In a relative sweep a window of -20 to 24
      // moves each rank by 2 from its own value.
      INT32 Move = Centre - Base[Channel];
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        if ((RankMask & RankPresentMask(Context, Channel) & (1u << Rank)) == 0) continue;
        UpdateChannelTimingOffset(Context, Channel, 0, (UINT8)(1u << Rank), Flags, Move, TRUE);
      }
    }
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((RankMask & (1u << Rank)) == 0) continue;
      // The sign is dropped: -20 to 24 is reported as 200 and 240, distances from the middle,
      // whereas an absolute window of 40 to 100 is reported as 400 and 1000. A reader must know
      // which sweep was run before combining the two numbers.
      Results[MarginIndex(Kind, Rank, Channel, 0, 0)] = (UINT32)(Low < 0 ? -Low : Low) * 10u;
      Results[MarginIndex(Kind, Rank, Channel, 0, 1)] = (UINT32)(High < 0 ? -High : High) * 10u;
    }
  }
  // Kind 0 of the unmoved ranks goes back to its stored value.
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    // An unstored offset of 0 writes the cached value back to the hardware; after ApplyCentre that
    // is already the newly centred value.
    if (Channels & (1u << Channel)) SetCommandTiming(Context, Channel, RankMask, 0, TRUE, Flags, FALSE);
  }
  if (!SingleTest && Patterns != NULL) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (Channels & (1u << Channel)) SetupCommandPattern(Context, Channel, 0, 0);
    }
  }
  UINT32 Reset = JedecResetAndInit(Context);
  // A narrow window takes precedence over the status of the final initialisation, which is
  // returned only when the sweep itself had no error.
  return Status != MRC_SUCCESS ? Status : Reset;
}

// Binary search for one edge of the passing window, run on both channels in parallel. Low and High
// are narrowed in place until they meet on the edge. The end the search starts from (Low when
// FindHigh, otherwise High) is assumed to pass and is never tested, so PassSeen reports whether
// any tested midpoint passed. Trial timings are not undone on return; the caller has to write the
// final value.
static UINT32 FindCommandEdgeSeen(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, UINT8 ChannelMask, UINT8 RankMask, UINT8 Flags,
                           UINT8 Low[2], UINT8 High[2], BOOLEAN FindHigh, BOOLEAN PassSeen[2]) {
  ChannelMask = ChannelsWithRanks(Context, ChannelMask, RankMask);
  // Each round at least halves the range, so the 128 codes from 0 to 127 need seven rounds; the
  // loop normally leaves early once no channel is active.
  for (UINT8 Round = 0; Round < 8; Round++) {
    UINT8 Active = 0, Mid[MRC_CHANNELS] = {0, 0};
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((ChannelMask & (1u << Channel)) == 0 || Low[Channel] >= High[Channel]) continue;
      Active |= (UINT8)(1u << Channel);
      // Rounds towards the end being searched, otherwise the search could stall. With 63 and 64
      // left, the high search must try 64: trying 63 and passing would leave Low at 63 unchanged.
      // The rounding also keeps Mid - 1 and Mid + 1 inside the range, so the bytes cannot wrap.
      Mid[Channel] = (UINT8)((Low[Channel] + High[Channel] + (FindHigh ? 1 : 0)) / 2);
      if (Kind == 0) {
        SetCommandTiming(Context, Channel, RankMask, Mid[Channel], FALSE, Flags, FALSE);
      } else {
        UpdateChannelTimingOffset(Context, Channel, Kind, RankMask, Flags, Mid[Channel], FALSE);
      }
    }
    if (Active == 0) break;
    UINT8 Failing = 0;
    MoveCommandVref(Context, -kEdgeVrefOffset);
    Failing |= RunCommandTest(Context, Active);
    // A timing counts as passing only if it passes at both voltages, so the second run can be
    // skipped when every active channel has already failed at the lower one.
    if (Failing != Active) {
      MoveCommandVref(Context, kEdgeVrefOffset);
      Failing |= RunCommandTest(Context, Active);
    }
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Active & (1u << Channel)) == 0) continue;
      BOOLEAN Pass = (Failing & (1u << Channel)) == 0;
      if (Pass && PassSeen != NULL) PassSeen[Channel] = TRUE;
      if (FindHigh) {
        if (Pass) Low[Channel] = Mid[Channel]; else High[Channel] = (UINT8)(Mid[Channel] - 1);
      } else {
        if (Pass) High[Channel] = Mid[Channel]; else Low[Channel] = (UINT8)(Mid[Channel] + 1);
      }
    }
    // Failed commands may have left the memory in a bad state that would spoil the next trial. A
    // round in which every active channel passed goes straight on.
    if (Failing != 0) JedecResetAndInit(Context);
  }
  // Puts the command voltage back to its centre before the final initialisation, so that no caller
  // inherits the lowered or raised level.
  MoveCommandVref(Context, 0);
  return JedecResetAndInit(Context);
}

// This form gives no pass record: when no midpoint passes, both bounds end on the untested end the
// search started from.
UINT32 FindCommandEdge(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, UINT8 ChannelMask, UINT8 RankMask, UINT8 Flags,
                       UINT8 Low[2], UINT8 High[2], BOOLEAN FindHigh) {
  return FindCommandEdgeSeen(Context, Kind, ChannelMask, RankMask, Flags, Low, High, FindHigh, NULL);
}

// Trains one signal group by searching down from Start for the low edge and up from Start for the
// high edge, then writing the middle. A narrow window is still centred and reported through the
// status, so the caller decides whether to stop. Store selects whether the centre is kept in the
// cache or only written as a trial.
static UINT32 TrainCommandGroupOn(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 Kind, UINT8 RankMask,
                                  UINT8 Flags, CONST UINT8 Start[2], BOOLEAN Store) {
  BOOLEAN Narrow = IsLpddr(Context) && Kind >= 1 && Kind <= 4;
  INT32 MinWidth = Narrow ? 12 : 18;
  UINT8 Channels = ChannelsWithRanks(Context, ChannelMask, RankMask);
  UINT8 RangeLow[MRC_CHANNELS], RangeHigh[MRC_CHANNELS];
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    INT32 S = Start[Channel] & 0x7F;
    // The LPDDR3 groups are searched only 32 codes to each side of their start, clipped to the
    // legal range: a start of 20 searches 0 to 52, a start of 110 searches 78 to 127.
    RangeLow[Channel] = (UINT8)(Narrow ? (S - 32 < 0 ? 0 : S - 32) : 0);
    RangeHigh[Channel] = (UINT8)(Narrow ? (S + 32 > 127 ? 127 : S + 32) : 127);
  }
  SelectRanks(Context, Channels, RankMask);
  // The search overwrites the bounds it is given, so each of the two searches gets fresh arrays.
  // Afterwards Low holds the low edge and HighStart the high edge.
  UINT8 Low[MRC_CHANNELS] = {RangeLow[0], RangeLow[1]}, LowEnd[MRC_CHANNELS] = {Start[0], Start[1]};
  // Shared by both searches, so one passing midpoint on either side of the start is enough to
  // accept the result.
  BOOLEAN Seen[MRC_CHANNELS] = {FALSE, FALSE};
  UINT32 Status = FindCommandEdgeSeen(Context, Kind, Channels, RankMask, Flags, Low, LowEnd, FALSE, Seen);
  UINT8 HighStart[MRC_CHANNELS] = {Start[0], Start[1]}, High[MRC_CHANNELS] = {RangeHigh[0], RangeHigh[1]};
  UINT32 Second = FindCommandEdgeSeen(Context, Kind, Channels, RankMask, Flags, HighStart, High, TRUE, Seen);
  if (Status == MRC_SUCCESS) Status = Second;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    INT32 Centre = Start[Channel];
    // No passing point anywhere: the group keeps where it was.
    if (Seen[Channel]) {
      INT32 L = Low[Channel], H = HighStart[Channel];
      // The middle is rounded up: edges at 30 and 91 give 61.
      Centre = (L + H + 1) / 2;
      // Only the first error is kept, so a failure reported by one of the edge searches is not
      // replaced by the narrow-window status.
      if (H - L < MinWidth && Status == MRC_SUCCESS) Status = MRC_WINDOW_TOO_NARROW;
    }
    // Kind 0 would read the absolute centre as an offset, so it has to go through
    // SetCommandTiming, which converts it for each rank.
    if (Kind == 0) {
      SetCommandTiming(Context, Channel, RankMask, Centre, FALSE, Flags, Store);
    } else {
      UpdateChannelTimingOffset(Context, Channel, Kind, RankMask, Flags, Centre, Store);
    }
  }
  return Status;
}

UINT32 TrainCommandGroup(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, UINT8 RankMask, UINT8 Flags, CONST UINT8 Start[2],
                         BOOLEAN Store) {
  return TrainCommandGroupOn(Context, ValidChannelMask(Context), Kind, RankMask, Flags, Start, Store);
}

// Builds the list of groups for the memory type and trains them one after another. With SetUpTest
// false the caller must already have the command test running, and it stays enabled afterwards;
// TrainCommandTiming relies on that to go on with the control signals.
UINT32 TrainCommandGroups(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 LoopCount, BOOLEAN SetUpTest,
                          BOOLEAN Store) {
  ChannelMask &= ValidChannelMask(Context);
  SelectRanks(Context, ChannelMask, kAllRanks);
  if (SetUpTest) SetupDefaultTest(Context, ChannelMask, LoopCount, 0);
  struct Pass {
    UINT8 Kind, Flags;
    UINT8 Start[MRC_CHANNELS];
  } Passes[4];
  UINT8 Count = 0;
  // Start values are copied for both channels before any group is trained, so no pass depends on
  // codes that an earlier pass has stored.
  auto Saved = [&](UINT8 Kind, UINT8 Flags, UINT8 (*Of)(CONST MRC_TRAINING_CACHE *)) {
    Passes[Count] = {Kind, Flags, {Of(Cache(Context, 0)), Of(Cache(Context, 1))}};
    Count++;
  };
  if (IsLpddr(Context)) {
    // Kind 2 takes two passes here because its two halves, selected by flags 1 and 2, have
    // separate stored codes and are centred separately.
    Saved(3, 1, [](CONST MRC_TRAINING_CACHE *T) -> UINT8 { return T->CommandGroup3[0]; });
    Saved(2, 1, [](CONST MRC_TRAINING_CACHE *T) -> UINT8 { return T->CommandGroup2Pair[0]; });
    Saved(2, 2, [](CONST MRC_TRAINING_CACHE *T) -> UINT8 { return T->CommandGroup2Pair[1]; });
    Saved(1, 2, [](CONST MRC_TRAINING_CACHE *T) -> UINT8 { return T->CommandGroup1[1]; });
  } else {
    Saved(2, 1, [](CONST MRC_TRAINING_CACHE *T) -> UINT8 { return T->CommandGroup2[0]; });
    Saved(1, 1, [](CONST MRC_TRAINING_CACHE *T) -> UINT8 { return T->CommandGroup1[0]; });
  }
  for (UINT8 P = 0; P < Count; P++) {
    UINT32 Status = TrainCommandGroupOn(Context, ChannelMask, Passes[P].Kind, kAllRanks, Passes[P].Flags,
                                        Passes[P].Start, Store);
    // Without the stop option the failure is dropped here and the next group is trained, so the
    // function's result is then that of the final initialisation.
    if (Status != MRC_SUCCESS && StopOnFailure(Context)) return Status;
  }
  if (SetUpTest) DisableCommandPattern(Context);
  return JedecResetAndInit(Context);
}

// Tries several common codes for the control and command groups, measures the kind 0 window each
// one allows, keeps the middle of the widest placements and finally centres kind 0 in the window
// found there. Kind 0 is only swept later than its present value, which TrainCommandTiming has
// first pulled as early as it can.
UINT32 CenterClockAndControl(MEMORY_INIT_CONTEXT *Context) {
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  UINT8 Kind = GetMarginResultIndex(MARGIN_COMMAND_TIMING);
  UINT8 Start[MRC_CHANNELS] = {127, 127}, End[MRC_CHANNELS] = {0, 0};
  UINT8 Channels = ValidChannelMask(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Ranks = RankPresentMask(Context, Channel);
    if (Ranks == 0) continue;
    // The sweep starts at the latest stored rank code, so no rank is moved below the value it
    // holds now.
    UINT8 Largest = 0;
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Ranks & (1u << Rank)) && Cache(Context, Channel)->ClockValue[Rank] > Largest) {
        Largest = Cache(Context, Channel)->ClockValue[Rank];
      }
    }
    UINT16 Min = 0, Max = 0;
    GetRankTimingSpan(Context, Channel, Ranks, &Min, &Max);
    // Kind 0 carries the data timings along, and their largest value must not pass 511. Up to 383
    // the full 127 codes fit. With a maximum of 450 only 61 remain, so a start of 30 ends at 91.
    INT32 Headroom = Max > 383 ? 511 - Max : 127;
    Start[Channel] = Largest;
    End[Channel] = (UINT8)(Largest + Headroom > 127 ? 127 : Largest + Headroom);
  }
  // Starting at -1 lets the first placement win even if it shows no window, width 0.
  INT32 Widest[MRC_CHANNELS] = {-1, -1};
  UINT8 First[MRC_CHANNELS] = {64, 64}, Last[MRC_CHANNELS] = {64, 64};
  // Control and both command groups get the same code, so only their common position against kind
  // 0 changes between placements.
  auto Place = [&](UINT8 Channel, UINT8 P) {
    UpdateChannelTimingOffset(Context, Channel, 4, RankPresentMask(Context, Channel), 3, P, TRUE);
    UpdateChannelTimingOffset(Context, Channel, 1, kAllRanks, 3, P, TRUE);
    UpdateChannelTimingOffset(Context, Channel, 2, kAllRanks, 3, P, TRUE);
  };
  for (UINT8 P : kClockPlacements) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (Channels & (1u << Channel)) Place(Channel, P);
    }
    // A coarse sweep with step 6 that leaves kind 0 unmoved, as only the widths are compared at
    // this point.
    MeasureCommandMargins(Context, Channels, kAllRanks, 3, Start, End, 6, NULL, TRUE, FALSE);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      UINT8 R = LowestRank(RankPresentMask(Context, Channel));
      // Subtracting the two results gives a width only because this sweep is absolute. One rank is
      // enough, since the measurement writes the same pair for every rank.
      INT32 Width = ((INT32)Results[MarginIndex(Kind, R, Channel, 0, 1)] - (INT32)Results[MarginIndex(Kind, R, Channel, 0, 0)]) / 10;
      if (Width > Widest[Channel]) {
        Widest[Channel] = Width;
        // A new maximum restarts the span and an equal width extends it. Widths 30, 36, 36, 36, 30
        // leave 48 and 80, so the final placement is 64.
        First[Channel] = Last[Channel] = P;
      } else if (Width == Widest[Channel]) {
        Last[Channel] = P;
      }
    }
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (Channels & (1u << Channel)) Place(Channel, (UINT8)((First[Channel] + Last[Channel]) / 2));
  }
  // The chosen placement is measured again with the finer step 4, and this time the centre is
  // stored.
  return MeasureCommandMargins(Context, Channels, kAllRanks, 3, Start, End, 4, NULL, TRUE, TRUE);
}

// Moves kind 0, the control codes and the command groups of one channel by the same amount, so
// their trained positions relative to each other are kept. Kind 0 is passed the offset itself; the
// other kinds take absolute codes and get their cached value plus the offset. A negative offset
// makes the channel earlier.
VOID ShiftChannelTimings(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, INT8 Offset) {
  if (Channel >= MRC_CHANNELS) return;
  MRC_TRAINING_CACHE *T = Cache(Context, Channel);
  UINT8 Ranks = RankPresentMask(Context, Channel);
  BOOLEAN Paired = (Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & BIT9) != 0;
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if ((Ranks & (1u << Rank)) == 0) continue;
    // With pairing on, the even rank's call also moves its odd neighbour, so the odd rank must be
    // skipped or it would move twice. LPDDR3 moves kind 0 once for the whole channel further down.
    if (!IsLpddr(Context) && !(Paired && (Rank & 1))) {
      UINT8 Mask = (UINT8)(1u << Rank);
      if (Paired) Mask |= (UINT8)(Ranks & (1u << (Rank + 1)));
      UpdateChannelTimingOffset(Context, Channel, 0, Mask, 3, Offset, TRUE);
    }
    // Control codes are kept per rank and are moved one by one, even when kind 0 is paired.
    UpdateChannelTimingOffset(Context, Channel, 4, (UINT8)(1u << Rank), 3, T->ControlValue[0][Rank] + Offset, TRUE);
  }
  if (IsLpddr(Context)) {
    UpdateChannelTimingOffset(Context, Channel, 2, Ranks, 1, T->CommandGroup2Pair[0] + Offset, TRUE);
    UpdateChannelTimingOffset(Context, Channel, 0, Ranks, 3, Offset, TRUE);
    UpdateChannelTimingOffset(Context, Channel, 3, Ranks, 3, T->CommandGroup3[0] + Offset, TRUE);
    UpdateChannelTimingOffset(Context, Channel, 2, Ranks, 2, T->CommandGroup2Pair[1] + Offset, TRUE);
    UpdateChannelTimingOffset(Context, Channel, 1, Ranks, 2, T->CommandGroup1[1] + Offset, TRUE);
  } else {
    UpdateChannelTimingOffset(Context, Channel, 2, Ranks, 3, T->CommandGroup2[0] + Offset, TRUE);
    UpdateChannelTimingOffset(Context, Channel, 1, Ranks, 3, T->CommandGroup1[0] + Offset, TRUE);
  }
}

// ---- Steps ------------------------------------------------------------------------------------

UINT32 TrainCommandTiming(MEMORY_INIT_CONTEXT *Context) {
  // The order of this step matters: kind 0 is pulled early, clock and control are placed, the
  // command groups are centred against that placement, and the control signals come last. LPDDR3
  // skips the first two stages and starts from its stored codes.
  UINT8 Channels = ValidChannelMask(Context);
  BOOLEAN Stop = StopOnFailure(Context);
  SelectRanks(Context, Channels, kAllRanks);
  SetupDefaultTest(Context, Channels, 14, 0);
  // Start points for the control search at the end. LPDDR3 uses these stored codes; the other
  // types replace them once the placement has been chosen.
  UINT8 ControlStart[MRC_CHANNELS][MRC_RANKS];
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) ControlStart[Channel][Rank] = Cache(Context, Channel)->ControlValue[0][Rank];
  }
  if (!IsLpddr(Context)) {
    // A single channel in 2N mode decides the starting code for both.
    BOOLEAN TwoN = FALSE;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) && SelectedTiming(Context, Channel, TIMING_NMODE) == 2) TwoN = TRUE;
    }
    UINT8 Clock = TwoN ? 85 : 64;
    BOOLEAN Paired = (Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & BIT9) != 0;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      UINT8 Ranks = RankPresentMask(Context, Channel);
      INT32 Shift[MRC_RANKS] = {0, 0, 0, 0};
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        if ((Ranks & (1u << Rank)) == 0) continue;
        UINT16 Min = 0, Max = 0;
        GetRankTimingSpan(Context, Channel, (UINT8)(1u << Rank), &Min, &Max);
        INT32 Value = Cache(Context, Channel)->ClockValue[Rank];
        // Pulls the rank as early as possible without taking its kind 0 code or its smallest data
        // timing below 0. With a smallest timing of 40 and a code of 64 the shift is -40, leaving
        // 24 and 0.
        Shift[Rank] = -(Min < Value ? (INT32)Min : Value);
      }
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        if ((Ranks & (1u << Rank)) == 0) continue;
        if (Paired && (Rank & 1) == 0 && (Ranks & (1u << (Rank + 1)))) {
          // A pair moves together, so the smaller of the two moves is used: -40 and -25 give -25,
          // which keeps both ranks at or above 0. The extra increment then skips the odd rank.
          INT32 Both = Shift[Rank] > Shift[Rank + 1] ? Shift[Rank] : Shift[Rank + 1];
          UpdateChannelTimingOffset(Context, Channel, 0, (UINT8)(3u << Rank), 3, Both, TRUE);
          Rank++;
          continue;
        }
        UpdateChannelTimingOffset(Context, Channel, 0, (UINT8)(1u << Rank), 3, Shift[Rank], TRUE);
      }
      UpdateChannelTimingOffset(Context, Channel, 2, kAllRanks, 3, Clock, TRUE);
      UpdateChannelTimingOffset(Context, Channel, 1, kAllRanks, 3, Clock, TRUE);
      UpdateChannelTimingOffset(Context, Channel, 4, Ranks, 3, 64, TRUE);
    }
    UINT32 Status = CenterClockAndControl(Context);
    if (Status != MRC_SUCCESS && Stop) return Status;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) ControlStart[Channel][Rank] = Cache(Context, Channel)->ControlValue[0][0];
    }
  }
  // The test set up at the top of this step is still active and is needed again for the control
  // signals, hence no setup here.
  UINT32 Status = TrainCommandGroups(Context, Channels, 14, FALSE, TRUE);
  if (Status != MRC_SUCCESS && Stop) return Status;
  if (IsLpddr(Context)) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      // The control test walks every rank's address space with its own order.
      MchBarWrite32(Context, TestAddressOrder(Channel), 0);
      MchBarWrite64(Context, TestIncrements(Channel), 0x8008002000080008ull);
      MchBarWrite32(Context, Ch(kCommandPatternEnable, Channel), 0x2C08);
      MchBarWrite8(Context, TestByteMask(Channel), 0xFF);
      MchBarWrite64(Context, TestStartAddress(Channel), 0);
      MchBarWrite64(Context, TestWrapAddress(Channel), 0x3F8);
    }
    // One rank at a time on both channels. A channel without this rank is dropped inside the
    // trainer, so the rank is skipped only if neither channel has it.
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      UINT8 Start[MRC_CHANNELS] = {ControlStart[0][Rank], ControlStart[1][Rank]};
      if ((ValidRanks(Context) & (1u << Rank)) == 0) continue;
      Status = TrainCommandGroup(Context, 4, (UINT8)(1u << Rank), 1, Start, TRUE);
      if (Status != MRC_SUCCESS && Stop) return Status;
    }
  } else {
    // Ranks 2 and 3 are trained in a single pass and therefore receive a common centre; the search
    // starts from the code of the lowest rank that is present.
    static CONST UINT8 kControlRanks[3] = {BIT0, BIT1, BIT2 | BIT3};
    for (UINT8 Ranks : kControlRanks) {
      UINT8 Mask = (UINT8)(Ranks & ValidRanks(Context));
      if (Mask == 0) continue;
      UINT8 Start[MRC_CHANNELS] = {ControlStart[0][LowestRank(Mask)], ControlStart[1][LowestRank(Mask)]};
      Status = TrainCommandGroup(Context, 4, Mask, 1, Start, TRUE);
      if (Status != MRC_SUCCESS && Stop) return Status;
    }
  }
  DisableCommandPattern(Context);
  return JedecResetAndInit(Context);
}

// Measures the command voltage margins, finds the tightest margin on each side, moves the voltage
// to the middle and corrects the recorded margins by the same amount instead of measuring again.
UINT32 TrainCommandVref(MEMORY_INIT_CONTEXT *Context) {
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  UINT8 Kind = GetMarginResultIndex(MARGIN_COMMAND_VREF);
  UINT8 Channels = ValidChannelMask(Context);
  UINT32 Status;
  if (IsLpddr(Context)) {
    SetupDefaultTest(Context, Channels, 10, 0);
    SelectRanks(Context, Channels, kAllRanks);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) Cache(Context, Channel)->OffsetTrainCache[Byte] = 0;
    }
    Status = SearchRankMargins(Context, Results, Channels, kAllRanks, 0, MARGIN_COMMAND_VREF, FALSE, 63, NULL);
    JedecResetAndInit(Context);
  } else {
    Status = SweepCenterParameter(Context, Channels, MARGIN_COMMAND_VREF, FALSE, 10, FALSE);
  }
  // Large start values keep a channel without ranks from ever supplying the minimum when the two
  // channels are combined.
  INT32 Left[MRC_CHANNELS] = {0x7FFF, 0x7FFF}, Right[MRC_CHANNELS] = {0x7FFF, 0x7FFF};
  // For LPDDR3 only the byte 0 entry of each rank is read.
  UINT8 Bytes = IsLpddr(Context) ? 1 : LaneBytes(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Ranks = RankPresentMask(Context, Channel);
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Ranks & (1u << Rank)) == 0) continue;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        INT32 L = (INT32)Results[MarginIndex(Kind, Rank, Channel, Byte, 0)];
        INT32 R = (INT32)Results[MarginIndex(Kind, Rank, Channel, Byte, 1)];
        if (L < Left[Channel]) Left[Channel] = L;
        if (R < Right[Channel]) Right[Channel] = R;
      }
    }
  }
  BOOLEAN Shared = SharedCommandVref(Context);
  INT32 Offset[MRC_CHANNELS] = {0, 0};
  if (Shared) {
    // One voltage serves both channels, so the smallest left and right margins of either one
    // count. Margins of 200 and 260 tenths give an offset of 30 tenths, which is 3 steps.
    INT32 L = Left[0] < Left[1] ? Left[0] : Left[1], R = Right[0] < Right[1] ? Right[0] : Right[1];
    Left[0] = Left[1] = L;
    Right[0] = Right[1] = R;
    Offset[0] = Offset[1] = (R - L) / 2;
    UpdateRankParameter(Context, 2, TRUE, Offset[0] / 10, kAllRanks, 0, FALSE, FALSE);
  } else {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      Offset[Channel] = (Right[Channel] - Left[Channel]) / 2;
      // Each channel has its own selector: 2 for channel 0 and 3 for channel 1.
      UpdateRankParameter(Context, (UINT8)(2 + Channel), TRUE, Offset[Channel] / 10, kAllRanks, 0, FALSE, FALSE);
    }
  }
  JedecResetAndInit(Context);
  // The sum of both sides is compared, and centring does not change that sum, so the margins
  // measured before the move can be used.
  UINT32 Required = GetMarginRequirement(Context, MARGIN_WRITE_VREF, 0) / 2u;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    if ((UINT32)(Left[Channel] + Right[Channel]) < Required && StopOnFailure(Context)) return MRC_WINDOW_TOO_NARROW;
    // With a shared voltage both channels hold the same combined margins, so one check covers
    // them.
    if (Shared) break;
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) {
        UINT32 *L = &Results[MarginIndex(Kind, Rank, Channel, Byte, 0)], *R = &Results[MarginIndex(Kind, Rank, Channel, Byte, 1)];
        // Moving the voltage by the offset lengthens the left side and shortens the right one: 200
        // and 260 with an offset of 30 both become 230. Results are unsigned, so a side that would
        // turn negative is recorded as 0.
        INT32 NewL = (INT32)*L + Offset[Channel], NewR = (INT32)*R - Offset[Channel];
        *L = (UINT32)(NewL < 0 ? 0 : NewL);
        *R = (UINT32)(NewR < 0 ? 0 : NewR);
      }
    }
  }
  DisableCommandPattern(Context);
  return Status;
}

// Narrows the slew range to settings whose compensation code is usable, lets the optimizer choose
// within it using the voltage and timing margins, and then trains the command groups and voltage
// again, because both were centred for the old setting.
UINT32 OptimizeCommandDrive(MEMORY_INIT_CONTEXT *Context) {
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  INT32 Start = GetOptimizationRange(Context, OptCmdSlewControl, 0), End = GetOptimizationRange(Context, OptCmdSlewControl, 1);
  if (IsLpddr(Context)) {
    // LPDDR3 derives its range from the current register value. A field of 4 with bit 9 clear
    // counts as 8, so the range ends at 14. The unit interval is divided by 70 with rounding: 625
    // gives 9, and the start is the smaller of 9 and 9, less 1, which is 8.
    UINT32 G = (Copies->Copy3A18 >> 5) & 0xF;
    if ((Copies->Copy3A18 & BIT9) == 0) G *= 2;
    End = (INT32)G + 6;
    INT32 Cells = (GetUnitInterval(Context) + 35) / 70;
    Start = ((INT32)G + 1 < Cells ? (INT32)G + 1 : Cells) - 1;
  }
  // Both scans expect the code to fall as the setting rises. The low end is placed one setting
  // before the first code of 61 or less, but never before Start: if 6 is the first to qualify, Low
  // is 5. If none qualifies, the range is not trimmed.
  INT32 Low = Start;
  for (INT32 P = Start; P <= End; P++) {
    if (SetCompControl(Context, 6, ConvertCommandSlew(Context, (UINT8)P), FALSE, FALSE) <= 61) {
      Low = P - 1 < Start ? Start : P - 1;
      break;
    }
  }
  INT32 High = End;
  // The first setting from Low upwards with a code of 2 or less becomes the upper end and is
  // itself included.
  for (INT32 P = Low; P <= End; P++) {
    if (SetCompControl(Context, 6, ConvertCommandSlew(Context, (UINT8)P), FALSE, FALSE) <= 2) {
      High = P;
      break;
    }
  }
  // Writes the saved register copy back after the probing, so the optimizer does not begin from
  // the last probed setting.
  MchBarWrite32(Context, McCompRegs::kCompControl1, Copies->Copy3A18);
  RequestMcUpdateAndWait(Context);
  static CONST UINT8 kParams[1] = {OptCmdSlewControl};
  static CONST UINT8 kTests[2] = {MARGIN_COMMAND_VREF, MARGIN_COMMAND_TIMING};
  static CONST UINT8 kScales[3] = {1, 2, 0};
  INT8 S[2] = {(INT8)Low, 0}, E[2] = {(INT8)High, 0};
  OPT_RESULT Result;
  OPT_REQUEST Request = {3, kAllRanks, kParams, 1, 2, kTests, 2, kScales, NULL, S, E, 10, FALSE, 0, 0};
  OptimizeParameters(Context, &Result, &Request);
  UINT32 Status = TrainCommandGroups(Context, ValidChannelMask(Context), 10, TRUE, TRUE);
  // The voltage is trained only after the timing succeeded, since its margins are measured at the
  // newly centred command timing.
  return Status == MRC_SUCCESS ? TrainCommandVref(Context) : Status;
}

// Works like OptimizeCommandDrive but searches two parameters together. Index 0 of the ranges is
// the drive control and index 1 the pad control; only index 0 is trimmed by compensation code.
UINT32 OptimizeCommandSlew(MEMORY_INIT_CONTEXT *Context) {
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  INT8 Start[2] = {GetOptimizationRange(Context, OptCmdDriveControl, 0), GetOptimizationRange(Context, OptCmdPadControl, 0)};
  INT8 Stop[2] = {GetOptimizationRange(Context, OptCmdDriveControl, 1), GetOptimizationRange(Context, OptCmdPadControl, 1)};
  // A setting fits when its code lies from 3 to 60. The two loops below trim the range from each
  // end and stop when the ends meet, so at least one setting is left even if none fits.
  auto Fits = [&](INT32 V) {
    UINT8 Code = SetCompControl(Context, 2, V, FALSE, FALSE);
    return Code >= 3 && Code <= 60;
  };
  while (Start[0] < Stop[0] && !Fits(Start[0])) Start[0]++;
  while (Stop[0] > Start[0] && !Fits(Stop[0])) Stop[0]--;
  MchBarWrite32(Context, McCompRegs::kCompControl0, Copies->Copy3A14);
  RequestMcUpdateAndWait(Context);
  static CONST UINT8 kParams[2] = {OptCmdDriveControl, OptCmdPadControl};
  static CONST UINT8 kTests[2] = {MARGIN_COMMAND_VREF, MARGIN_COMMAND_TIMING};
  static CONST UINT8 kScales[3] = {1, 2, 0};
  OPT_RESULT Result;
  OPT_REQUEST Request = {3, kAllRanks, kParams, 2, 2, kTests, 2, kScales, NULL, Start, Stop, 10, FALSE, 0, 0};
  OptimizeParameters(Context, &Result, &Request);
  UINT32 Status = TrainCommandGroups(Context, ValidChannelMask(Context), 10, TRUE, TRUE);
  return Status == MRC_SUCCESS ? TrainCommandVref(Context) : Status;
}

// Removes delay that all timings of a channel have in common. The shift is limited by the smallest
// code that would move, so that none falls below 0, and by the smallest transmit data delay, which
// must stay at 128 or more.
UINT32 ReduceCommandLatency(MEMORY_INIT_CONTEXT *Context) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    MRC_TRAINING_CACHE *T = Cache(Context, Channel);
    INT32 L = T->CommandGroup3[0];
    auto Lower = [&](INT32 V) {
      if (V < L) L = V;
    };
    Lower(T->CommandGroup2[0]);
    Lower(T->CommandGroup1[0]);
    if (IsLpddr(Context)) {
      Lower(T->CommandGroup2Pair[1]);
      Lower(T->CommandGroup1[1]);
      // LPDDR3 keeps its command timing per sub-channel: those codes are what
      // the shift moves, so they bound it as the per-rank codes do elsewhere.
      Lower(T->SubChannelClock[0]);
      Lower(T->SubChannelClock[1]);
    }
    // Tracks the smallest transmit data delay separately, because it is held to the limit of 128
    // as well as to 0.
    INT32 D = 0x7FFF;
    UINT8 Ranks = RankPresentMask(Context, Channel);
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Ranks & (1u << Rank)) == 0) continue;
      if (!IsLpddr(Context)) Lower(T->ClockValue[Rank]);
      Lower(T->ControlValue[0][Rank]);
      // The data timings travel with kind 0, so the strobe, data and receive enable delays of
      // every byte in use limit the shift too.
      for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
        Lower(T->TxStrobeDelay[Rank][Byte]);
        Lower(T->TxDataDelay[Rank][Byte]);
        Lower(T->RcvEnDelay[Rank][Byte]);
        if (T->TxDataDelay[Rank][Byte] < D) D = T->TxDataDelay[Rank][Byte];
      }
    }
    // With a smallest code of 50, a data delay of 200 allows the full 50, a delay of 150 allows
    // only 22, and a delay of 100 allows no shift.
    INT32 Shift = D < 128 ? 0 : (L < D - 128 ? L : D - 128);
    if (Shift != 0) ShiftChannelTimings(Context, Channel, (INT8)-Shift);
  }
  // One initialisation after both channels have moved brings the memory up on the new timings.
  JedecResetAndInit(Context);
  return MRC_SUCCESS;
}
