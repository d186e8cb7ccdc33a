/** @file
  Read training on the DRAM's fixed MPR pattern, the sweep that steps a
  voltage through a range and keeps the point with the widest timing eye, and
  the thin training steps built on the shared searches (read and write timing,
  read and write Vref, the two-dimensional timing passes).
**/
#include "Spd/ChannelTiming.h"
#include "Engine/StepFunctions.h"

#include <Register/McTestRegs.h>
#include <Register/McTrainingRegs.h>
#include <Register/MchBarRegs.h>

using namespace McTestRegs;
namespace Tr = McTrainingRegs;

namespace {
// Added to the start value of 32, these offsets cover delays 1 to 63, so a centre found in the
// sweep is stored as a positive UINT8 without clamping.
constexpr INT32 kMprOffsetFirst = -31, kMprOffsetLast = 31;
constexpr UINT8 kTimingCentre = 32;
constexpr UINT8 kMr3MprOn = 4;

// Tracks passing offsets for one byte lane. End and Start bound the run now being followed, High
// and Low the widest run so far. Both ends are passing points, so a single pass has width 0 and
// two adjacent passes have width 1.
struct RunTracker {
  INT32 End, Start, High, Low;
};

// Mode registers are cached by rank pair and then by rank within the pair: rank 3 is found at
// [1][1].
UINT16 SavedMr(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Mr) {
  return Context->Outputs.Channel[Channel].ModeRegisters[Rank / 2][Rank & 1][Mr];
}

VOID ClearOffsetCache(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) Context->Outputs.Channel[Channel].Training.OffsetTrainCache[Byte] = 0;
}

// Union of the ranks over both channels. A rank in this mask can be absent on one of them, so
// users must still test each channel with RankPresentMask or the result of SetTestRankMap.
UINT8 ValidRankMask(MEMORY_INIT_CONTEXT *Context) {
  UINT8 Mask = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Mask |= RankPresentMask(Context, Channel);
  return Mask;
}

UINT32 LaneBroadcast(UINT8 Channel, UINT32 Register) {
  return MchBarRegs::kDataLaneChannelBroadcast + MchBarRegs::kDataLaneChannelStride * Channel + Register;
}

// The MPR mode of a rank: DDR3 MR3 = 4, DDR4 its saved MR3 with the MPR bit, LPDDR3 nothing.
VOID SetMprMode(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, BOOLEAN On) {
  UINT32 Type = Context->Outputs.MemoryType;
  if (Type == MRC_TYPE_LPDDR3) return;
  // On DDR4 the MPR bit is added to the saved MR3, so switching off writes the saved word back and
  // the other fields of the register survive. DDR3 has the whole register written, as 4 or 0.
  UINT16 Value = Type == MRC_TYPE_DDR4 ? (UINT16)(SavedMr(Context, Channel, Rank, 3) | (On ? kMr3MprOn : 0))
                                       : (UINT16)(On ? kMr3MprOn : 0);
  WriteModeRegister(Context, Channel, (UINT8)(1u << Rank), 3, Value);
}

// Controller half of MPR mode; SetMprMode is the DRAM half. The register is read and rewritten so
// that its other bits stay as they are.
VOID SetChannelMprRead(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, BOOLEAN On) {
  UINT32 Register = Tr::Ch(Tr::kMprControl, Channel);
  UINT32 Value = MchBarRead32(Context, Register);
  MchBarWrite32(Context, Register, On ? (Value | Tr::kMprMode) : (Value & ~Tr::kMprMode));
}

}  // namespace

// One MPR read test on the channels of Mask; Pass gets per channel the bytes whose feedback read 1.
VOID RunMprTest(MEMORY_INIT_CONTEXT *Context, UINT8 Mask, UINT32 Start, UINT16 Pass[MRC_CHANNELS]) {
  // The lane words are built from the register copies and the copies themselves are not modified,
  // because the same copies put the lanes back after the test.
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  UINT8 Bytes = LaneBytes(Context);
  BOOLEAN Lpddr3 = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Mask & (1u << Channel)) == 0) continue;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      UINT32 Word = Copies->Channel[Channel].SavedLaneControl[Byte];
      // A run-only start must not clear the lanes' MPR state, so the clear bit is taken out even
      // if the saved word carries it. The train control word below follows the same rule with its
      // own clear bit.
      if (Start == Tr::kTestRunOnly) Word &= ~Tr::kLaneMprClear;
      MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, MchBarRegs::kDataLaneControl),
                    Word | Tr::kLaneSampleStrobe | Tr::kLaneComparePattern);
    }
    // The copy carries no rank select: keep the one the offset write just made,
    // or the offset would not reach the rank under test.
    UINT32 Select = MchBarRead32(Context, MchBarRegs::DataLane(Channel, 0, MchBarRegs::kDataLaneTrainControl)) &
                    kLaneRankSelectMask;
    UINT32 Train = (Copies->Channel[Channel].LaneTrainControl & ~kLaneRankSelectMask) | Select;
    Train = Start == Tr::kTestRunOnly
                ? ((Train | (Lpddr3 ? Tr::kTrainMprReadLpddr : Tr::kTrainMprRead)) & ~Tr::kTrainMprClear) | Tr::kTrainMprSet
                : Train | Tr::kTrainMprRead | Tr::kTrainMprSet;
    MchBarWrite32(Context, LaneBroadcast(Channel, MchBarRegs::kDataLaneTrainControl), Train);
  }
  // The lane setup has to be in place and the controller idle before the start is written. The
  // second wait lets the run finish before the stop, and the feedback is read only after that.
  WaitControllerIdle(Context);
  MchBarWrite32(Context, Tr::kTestStart, Start);
  DelayTicks(Context, 2);
  WaitControllerIdle(Context);
  DelayTicks(Context, 2);
  MchBarWrite32(Context, Tr::kTestStart, Tr::kTestStopOnly);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    // Cleared before the mask test, so a channel outside Mask reports no passing bytes instead of
    // leaving the caller's array unset.
    Pass[Channel] = 0;
    if ((Mask & (1u << Channel)) == 0) continue;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      // Only a feedback value of exactly 1 is a pass. With bytes 0 and 2 passing, the channel's
      // result is 0x0005.
      if (MchBarRead32(Context, MchBarRegs::DataLane(Channel, Byte, Tr::kLaneFeedback)) == 1) {
        Pass[Channel] |= (UINT16)(1u << Byte);
      }
    }
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Mask & (1u << Channel)) == 0) continue;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, MchBarRegs::kDataLaneControl),
                    Copies->Channel[Channel].SavedLaneControl[Byte]);
    }
  }
  WaitControllerIdle(Context);
  // This also removes the rank select kept for the run, so a caller must write its offset again
  // before the next test, as the sweep in TrainReadMpr does for each point.
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Mask & (1u << Channel)) == 0) continue;
    MchBarWrite32(Context, LaneBroadcast(Channel, MchBarRegs::kDataLaneTrainControl),
                  Copies->Channel[Channel].LaneTrainControl);
  }
}

namespace {
// Applies one point of the swept parameter to the channel's ranks in Ranks.
VOID ApplySweepPoint(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Ranks, UINT8 SweepParamId, INT8 Value,
                     BOOLEAN UpdateCache) {
  // Read Vref goes through the cache even when UpdateCache is FALSE: the value is stored for each
  // byte and the ranks in Ranks are then rewritten. During a sweep the cache therefore holds the
  // point under test, and the caller must apply the chosen point at the end.
  if (SweepParamId == MARGIN_READ_VREF) {
    MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
    for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) C->ReadVref[Byte] = (UINT8)(Value & kRxVrefMask);
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Ranks & (1u << Rank)) == 0) continue;
      for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) WriteRxRankTiming(Context, Channel, Rank, Byte, 255, 0);
      SelectLaneRank(Context, Channel, TRUE, Rank, 0, 0, TRUE, FALSE);
    }
    return;
  }
  // DDR4 DRAMs hold their write Vref in their own mode registers, so the point is addressed to the
  // ranks being swept. Other parameters and memory types pass 0xFF.
  UINT8 RankArg = (SweepParamId == MARGIN_WRITE_VREF && Context->Outputs.MemoryType == MRC_TYPE_DDR4) ? Ranks : 0xFF;
  GetSetMarginParameter(Context, SweepParamId, Value, 0, FALSE, Channel, RankArg, 0, 0, UpdateCache, 0, 2);
}

// Finds the timing centre again after the swept voltage has moved and leaves fresh margins for the
// caller to read. Mode 0 uses the shared centring sweep, mode 1 the MPR training, and other values
// do nothing and report success. Final adds an idle wait for mode 0 only, since TrainReadMpr ends
// with its own.
UINT32 RecentreTiming(MEMORY_INIT_CONTEXT *Context, UINT8 TimingParamId, UINT8 Mode, BOOLEAN Final) {
  if (Mode == 0) {
    UINT32 Status = SweepCenterParameter(Context, ValidChannelMask(Context), TimingParamId, FALSE, 10, TRUE);
    if (Final) WaitControllerIdle(Context);
    return Status;
  }
  if (Mode == 1) return TrainReadMpr(Context);
  return MRC_SUCCESS;
}

}  // namespace

// The read-to-read turnaround widened by 8 clocks in both bank-group fields
// while the write side trains; the copy keeps the trained word.
VOID WidenReadToRead(MEMORY_INIT_CONTEXT *Context) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    // Starting from the saved word and not from the register means that a second call does not
    // widen the turnaround twice.
    UINT32 Word = GetRegisterCopies(Context)->Channel[Channel].SavedTurnaround[0];
    // The two fields are 6 bits wide, at bits 0 and 8. Fields of 12 and 10 (0x0A0C) become 20 and
    // 18 (0x1214). The masks keep a sum out of the neighbouring bits, so the widening relies on
    // trained values of 55 or less.
    UINT32 Same = ((Word & 0x3F) + 8) & 0x3F, Other = (((Word >> 8) & 0x3F) + 8) & 0x3F;
    Word = (Word & ~0x3F3Fu) | Same | Other << 8;
    MchBarWrite32(Context, Ch(kTurnaround, Channel), Word);
  }
}

// Undoes WidenReadToRead from the same saved word. Write training steps call it after their sweeps
// and before returning, whether or not the sweep succeeded.
VOID RestoreReadToRead(MEMORY_INIT_CONTEXT *Context) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    MchBarWrite32(Context, Ch(kTurnaround, Channel), GetRegisterCopies(Context)->Channel[Channel].SavedTurnaround[0]);
  }
}

namespace {
// Only DDR4 without GroupA gets the long read Vref range in TrainReadVref; all other cases get the
// short one.
BOOLEAN ShortWindows(MEMORY_INIT_CONTEXT *Context) {
  return Context->Outputs.MemoryType != MRC_TYPE_DDR4 || Context->Inputs.GroupA;
}
}  // namespace

// Centres the read strobe per rank and byte. For one rank at a time, on all channels that have it,
// the timing offset is stepped from -31 to 31 with an MPR test at each point. The middle of each
// byte's widest passing run becomes its strobe delay, and the distances to the two edges go to the
// margin array. The lanes receive the new delays only after all ranks have passed.
UINT32 TrainReadMpr(MEMORY_INIT_CONTEXT *Context) {
  UINT32 Type = Context->Outputs.MemoryType;
  BOOLEAN Ddr4 = Type == MRC_TYPE_DDR4;
  UINT8 Bytes = LaneBytes(Context);
  UINT8 ValidChannels = ValidChannelMask(Context);
  UINT64 SavedBankOrder[MRC_CHANNELS] = {0, 0};
  UINT32 Feature = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ValidChannels & (1u << Channel)) == 0) continue;
    UINT8 Present = RankPresentMask(Context, Channel);
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Present & (1u << Rank)) == 0) continue;
      // Each byte starts from delay 32, the base on which the offsets are counted and to which the
      // found centre is added below.
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) WriteRxRankTiming(Context, Channel, Rank, Byte, 5, kTimingCentre);
      SelectLaneRank(Context, Channel, TRUE, Rank, 0, 0, TRUE, FALSE);
    }
    ClearOffsetCache(Context, Channel);
    Feature = MchBarRead32(Context, Tr::Ch(Tr::kChannelFeatureWord, Channel));
    if (Ddr4) {
      // The bank map is replaced for the MPR reads on DDR4 only. The saved value is written back
      // after the rank loop, ahead of the error return, so a failed training does not leave the
      // test map behind.
      SavedBankOrder[Channel] = MchBarRead64(Context, MchBarRegs::ChannelBankMap(Channel));
      MchBarWrite64(Context, MchBarRegs::ChannelBankMap(Channel), Tr::kBankOrderMprRead);
    }
  }
  if (Ddr4) MchBarWrite32(Context, Tr::kReadTestControl, Feature | Tr::kReadTestMpr);
  SetupCommandTest(Context, ValidChannels);
  MchBarWrite32(Context, Tr::kTestLoopsA, 0);
  MchBarWrite32(Context, Tr::kTestLoopsB, 0);

  UINT32 Status = MRC_SUCCESS;
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  UINT8 Kind = GetMarginResultIndex(MARGIN_READ_TIMING);
  UINT8 Ranks = ValidRankMask(Context);
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if ((Ranks & (1u << Rank)) == 0) continue;
    UINT8 Mask = 0;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      // A channel for which this returns 0 stays out of Mask and so gets no MPR mode, no test and
      // no results for this rank.
      if (SetTestRankMap(Context, Channel, (UINT8)(1u << Rank)) == 0) continue;
      Mask |= (UINT8)(1u << Channel);
      // The DRAM enters MPR mode before the controller expects MPR data; on the way out the
      // controller leaves first.
      SetMprMode(Context, Channel, Rank, TRUE);
      SetChannelMprRead(Context, Channel, TRUE);
    }
    RunTracker Track[MRC_CHANNELS][MRC_BYTES];
    for (INT32 Offset = kMprOffsetFirst; Offset <= kMprOffsetLast; Offset++) {
      GetSetMarginParameter(Context, MARGIN_READ_TIMING, Offset, 0, TRUE, 0, Rank, 0, 0, FALSE, 0, 1);
      UINT16 Pass[MRC_CHANNELS];
      RunMprTest(Context, Mask, Tr::kTestRunOnly, Pass);
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if ((Mask & (1u << Channel)) == 0) continue;
        for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
          RunTracker *T = &Track[Channel][Byte];
          BOOLEAN Passed = (Pass[Channel] >> Byte) & 1;
          if (Offset == kMprOffsetFirst) {
            // The first point fills all four fields, which have no value before it. A fail stores
            // -33, which is not adjacent to the next offset, so a pass at -30 opens a new run
            // instead of extending a failed point.
            T->End = T->Start = T->High = T->Low = Passed ? Offset : Offset - 2;
            continue;
          }
          if (!Passed) continue;
          // A gap since the last pass starts a new run; adjacent passes only move End.
          if (T->End != Offset - 1) T->Start = Offset;
          T->End = Offset;
          // Strictly wider, so of two equally wide runs the one at the lower offsets is kept.
          if (T->End - T->Start > T->High - T->Low) {
            T->High = T->End;
            T->Low = T->Start;
          }
        }
      }
    }
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Mask & (1u << Channel)) == 0) continue;
      SetChannelMprRead(Context, Channel, FALSE);
      // DDR3 gets MR3 back as 0 and DDR4 its saved MR3. LPDDR3 had no mode register written on
      // entry and needs none here.
      if (Type == MRC_TYPE_DDR3) WriteModeRegister(Context, Channel, (UINT8)(1u << Rank), 3, 0);
      if (Ddr4) SetMprMode(Context, Channel, Rank, FALSE);
      ClearOffsetCache(Context, Channel);
      MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        RunTracker *T = &Track[Channel][Byte];
        INT32 Low = T->Low, High = T->High;
        // Equal ends mean no two adjacent offsets passed. The byte falls back to delay 32 with
        // zero margins, and the loop goes on so that the remaining bytes and ranks still get
        // results and leave MPR mode.
        if (High == Low) {
          Status = MRC_NO_PASSING_WINDOW;
          Low = High = 0;
        }
        // A run from -10 to 11 gives -10 + 21 / 2 = 0, so the delay is 32 and the margins are 100
        // and 110. Margins are kept in tenths of a step, and with an odd width the right side is
        // the larger one.
        INT32 Centre = Low + (High - Low) / 2;
        C->ReadStrobeDelayA[Rank][Byte] = C->ReadStrobeDelayB[Rank][Byte] = (UINT8)(Centre + kTimingCentre);
        INT32 Left = Low - Centre, Right = High - Centre;
        Results[MarginIndex(Kind, Rank, Channel, Byte, 0)] = (UINT32)((Left < 0 ? -Left : Left) * 10);
        Results[MarginIndex(Kind, Rank, Channel, Byte, 1)] = (UINT32)((Right < 0 ? -Right : Right) * 10);
      }
    }
  }

  if (Ddr4) {
    MchBarWrite32(Context, Tr::kReadTestControl, Feature & ~Tr::kReadTestMpr);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (ValidChannels & (1u << Channel)) MchBarWrite64(Context, MchBarRegs::ChannelBankMap(Channel), SavedBankOrder[Channel]);
    }
  }
  // The failure is reported only here, after the MPR setup has been undone. The cache already
  // holds the new delays at this point, but they have not been written to the lanes.
  if (Status != MRC_SUCCESS) return MRC_NO_PASSING_WINDOW;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ValidChannels & (1u << Channel)) == 0) continue;
    UINT8 Present = RankPresentMask(Context, Channel);
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Present & (1u << Rank)) == 0) continue;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) WriteRxRankTiming(Context, Channel, Rank, Byte, 255, 0);
      SelectLaneRank(Context, Channel, TRUE, Rank, 0, 0, TRUE, FALSE);
    }
  }
  // The sweep left the last offset, 31, in place. Setting it to 0 makes the trained delays take
  // effect alone.
  GetSetMarginParameter(Context, MARGIN_READ_TIMING, 0, 0, TRUE, 0, 0, 0, 0, FALSE, 0, 2);
  return WaitControllerIdle(Context);
}

// Steps SweepParamId from Start to Stop, recentres the timing at each point and keeps, per
// channel, the point whose narrowest eye is widest. Start and Stop are signed steps and Stop is
// included when Step divides the range.
UINT32 SweepForWidestTimingEye(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask, UINT8 TimingParamId,
                               UINT8 SweepParamId, INT8 Start, INT8 Stop, UINT8 Step, UINT8 Mode) {
  // A range that does not run upwards (or a zero step) would never finish.
  if (Start >= Stop || Step == 0) return MRC_FAILURE;
  UINT16 BestWidth[MRC_CHANNELS] = {0, 0};
  // If no point gives an eye wider than 0, the channel ends up at Start.
  INT8 BestValue[MRC_CHANNELS] = {Start, Start};
  UINT8 Limiting[MRC_CHANNELS] = {0, 0};
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  ReduceByteMarginOverRanks(Context, Results, TimingParamId, 0, RankMask);
  UINT8 Kind = GetMarginResultIndex(TimingParamId);
  UINT8 Bytes = LaneBytes(Context);
  UINT8 ValidRanks = ValidRankMask(Context);
  // Counting points avoids stepping an INT8 past its range. From -32 to 24 in steps of 8 this is
  // 56 / 8 = 7, and the inclusive loop runs 8 points.
  UINT32 Points = (UINT32)((INT32)Stop - Start) / Step;
  for (UINT32 Index = 0; Index <= Points; Index++) {
    INT8 Value = (INT8)(Start + (INT32)(Index * Step));
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      UINT8 Ranks = RankPresentMask(Context, Channel) & RankMask;
      if ((ChannelMask & (1u << Channel)) == 0 || Ranks == 0) continue;
      ApplySweepPoint(Context, Channel, Ranks, SweepParamId, Value, FALSE);
    }
    // Only the last centring's status counts.
    RecentreTiming(Context, TimingParamId, Mode, FALSE);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      UINT8 Ranks = RankPresentMask(Context, Channel) & RankMask & ValidRanks;
      if ((ChannelMask & (1u << Channel)) == 0 || Ranks == 0) continue;
      // A point is only as good as its worst rank and byte: widths of 220, 180 and 240 count as
      // 180. In the MPR mode a byte without a window has zero margins, so a point with a failed
      // centring cannot win.
      UINT16 Eye = 0xFFFF;
      UINT8 Lane = 0;
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        if ((Ranks & (1u << Rank)) == 0) continue;
        for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
          UINT16 Width = (UINT16)(Results[MarginIndex(Kind, Rank, Channel, Byte, 0)] +
                                  Results[MarginIndex(Kind, Rank, Channel, Byte, 1)]);
          if (Width < Eye) {
            Eye = Width;
            Lane = Byte;
          }
        }
      }
      // On a tie the earlier, lower value stays. Eyes of 160 at -4, 180 at 0 and 180 at 4 select
      // 0.
      if (Eye > BestWidth[Channel]) {
        BestWidth[Channel] = Eye;
        BestValue[Channel] = Value;
        Limiting[Channel] = Lane;
      }
    }
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Ranks = RankPresentMask(Context, Channel) & RankMask;
    if ((ChannelMask & (1u << Channel)) == 0 || Ranks == 0) continue;
    // The hardware still stands at the last point of the sweep, so the winner is applied again,
    // this time with the cache updated.
    ApplySweepPoint(Context, Channel, Ranks, SweepParamId, BestValue[Channel], TRUE);
    ClearOffsetCache(Context, Channel);
  }
  (void)Limiting;
  // The timing and margins also belong to the last point swept. This run recentres them for the
  // chosen value, and its status is the result of the whole sweep.
  return RecentreTiming(Context, TimingParamId, Mode, TRUE);
}

// ---- The thin steps -------------------------------------------------------------------

UINT32 TrainReadVrefMpr(MEMORY_INIT_CONTEXT *Context) {
  BOOLEAN GroupA = Context->Inputs.GroupA;
  // From -32 to 24, step 1 means 57 full MPR trainings and step 4 means 15, so the profile setting
  // has a large effect on training time.
  UINT8 Step = Cfg8(Context, MEMCFG_TIMING_PROFILE) != 0 ? 1 : 4;
  return SweepForWidestTimingEye(Context, ValidChannelMask(Context), ValidRankMask(Context), MARGIN_READ_TIMING,
                                 MARGIN_READ_VREF, GroupA ? -12 : -32, GroupA ? 12 : 24, Step, 1);
}

UINT32 TrainReadVref(MEMORY_INIT_CONTEXT *Context) {
  BOOLEAN Short = ShortWindows(Context);
  UINT8 Step = Cfg8(Context, MEMCFG_TIMING_PROFILE) != 0 ? 1 : Short ? 4 : 8;
  return SweepForWidestTimingEye(Context, ValidChannelMask(Context), ValidRankMask(Context), MARGIN_READ_TIMING,
                                 MARGIN_READ_VREF, Short ? -12 : -32, Short ? 12 : 24, Step, 0);
}

UINT32 TrainReadTiming(MEMORY_INIT_CONTEXT *Context) {
  UINT32 Status = SweepCenterParameter(Context, ValidChannelMask(Context), MARGIN_READ_TIMING, TRUE, 10, FALSE);
  WaitControllerIdle(Context);
  return Status;
}

UINT32 TrainWriteTiming(MEMORY_INIT_CONTEXT *Context) {
  // The wider turnaround must cover the whole sweep, and the status is held until the trained
  // value is back.
  WidenReadToRead(Context);
  UINT32 Status = SweepCenterParameter(Context, ValidChannelMask(Context), MARGIN_WRITE_TIMING, TRUE, 10, FALSE);
  RestoreReadToRead(Context);
  return Status;
}

UINT32 TrainWriteVref(MEMORY_INIT_CONTEXT *Context) {
  WidenReadToRead(Context);
  BOOLEAN Ddr4 = Context->Outputs.MemoryType == MRC_TYPE_DDR4;
  BOOLEAN Profile = Cfg8(Context, MEMCFG_TIMING_PROFILE) != 0;
  INT8 Limit = Ddr4 ? 12 : 24;
  // Either profile setting gives the same number of points on both ranges: 9 with steps 3 and 6,
  // 25 with steps 1 and 2.
  UINT8 Step = Ddr4 ? (Profile ? 1 : 3) : (Profile ? 2 : 6);
  UINT8 Ranks = ValidRankMask(Context);
  UINT32 Status = MRC_SUCCESS;
  for (UINT8 Pair = 0; Pair < 2; Pair++) {
    // Ranks are swept in pairs, mask 0x3 and then 0xC, so a point is judged only by the pair it is
    // chosen for. A pair with no rank on either channel is skipped.
    UINT8 PairRanks = (UINT8)(Ranks & (3u << (2 * Pair)));
    if (PairRanks == 0) continue;
    Status = SweepForWidestTimingEye(Context, ValidChannelMask(Context), PairRanks, MARGIN_WRITE_TIMING,
                                     MARGIN_WRITE_VREF, (INT8)-Limit, Limit, Step, 0);
  }
  RestoreReadToRead(Context);
  return Status;
}

// Centres write timing in two passes. The DDR3 lane mode change sits between them because it uses
// the first pass's margins and the second pass then centres with the new mode in force. A failed
// first pass returns before anything is changed on the strength of its margins.
UINT32 TrainWriteTiming2D(MEMORY_INIT_CONTEXT *Context) {
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  UINT8 Channels = ValidChannelMask(Context);
  UINT32 Status = CenterTimingWithVrefFan(Context, Results, Channels, MARGIN_WRITE_TIMING, TRUE, FALSE, TRUE, 15, FALSE);
  if (Status != MRC_SUCCESS) return Status;
  if (Context->Outputs.MemoryType == MRC_TYPE_DDR3) ApplyWideEyeLaneMode(Context, Results, MARGIN_WRITE_TIMING);
  return CenterTimingWithVrefFan(Context, Results, Channels, MARGIN_WRITE_TIMING, FALSE, FALSE, FALSE, 15, TRUE);
}

UINT32 TrainReadTiming2D(MEMORY_INIT_CONTEXT *Context) {
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  UINT8 Channels = ValidChannelMask(Context);
  UINT32 Status = CenterTimingWithVrefFan(Context, Results, Channels, MARGIN_READ_TIMING, TRUE, FALSE, TRUE, 15, FALSE);
  if (Status != MRC_SUCCESS) return Status;
  // One threshold for the full eye width, the mean of the two requirement values, compared below
  // with the sum of both edge margins.
  UINT32 Required = ((UINT32)GetMarginRequirement(Context, MARGIN_READ_TIMING, 1) +
                     GetMarginRequirement(Context, MARGIN_READ_TIMING, 0)) / 2;
  UINT8 Kind = GetMarginResultIndex(MARGIN_READ_TIMING);
  UINT8 Bytes = LaneBytes(Context);
  BOOLEAN Changed = FALSE;
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    UINT8 Present = RankPresentMask(Context, Channel);
    MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      // The lane control word is held per byte and shared by the ranks, so the narrowest rank
      // decides. The start value remains when no rank is present, and such a byte is skipped.
      UINT32 Narrowest = 0xFFFFFFFFu;
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        if ((Present & (1u << Rank)) == 0) continue;
        UINT32 Width = Results[MarginIndex(Kind, Rank, Channel, Byte, 0)] + Results[MarginIndex(Kind, Rank, Channel, Byte, 1)];
        if (Width < Narrowest) Narrowest = Width;
      }
      if (Narrowest == 0xFFFFFFFFu || Narrowest <= Required) continue;
      // A wide read eye needs no per-bit deskew: drop it and pull the strobe in.
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        if ((Present & (1u << Rank)) == 0) continue;
        GetSetMarginParameter(Context, MARGIN_RX_PER_BIT, 0, 0, FALSE, Channel, Rank, Byte, 0, TRUE, 0, 0);
      }
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        if ((Present & (1u << Rank)) == 0) continue;
        // The delay is pulled in by 8 and stops at 0 instead of wrapping: 30 becomes 22 and 5
        // becomes 0.
        C->ReadStrobeDelayA[Rank][Byte] = (UINT8)(C->ReadStrobeDelayA[Rank][Byte] >= 8 ? C->ReadStrobeDelayA[Rank][Byte] - 8 : 0);
        C->ReadStrobeDelayB[Rank][Byte] = (UINT8)(C->ReadStrobeDelayB[Rank][Byte] >= 8 ? C->ReadStrobeDelayB[Rank][Byte] - 8 : 0);
        WriteRxRankTimingAndSelect(Context, Channel, Rank, Byte, 255, 0);
      }
      // The bit goes into the register copy, which is written to the lanes after the loop.
      // RunMprTest restores lanes from this same copy, so a change made only in the register would
      // be lost there.
      Copies->Channel[Channel].SavedLaneControl[Byte] |= BIT30;
      Changed = TRUE;
    }
  }
  if (Changed) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, MchBarRegs::kDataLaneControl),
                      Copies->Channel[Channel].SavedLaneControl[Byte]);
      }
    }
  }
  // The strobe moves and lane mode changes above make the first pass's centres and margins out of
  // date for those bytes, so the timing is centred once more.
  return CenterTimingWithVrefFan(Context, Results, Channels, MARGIN_READ_TIMING, FALSE, TRUE, FALSE, 15, TRUE);
}
