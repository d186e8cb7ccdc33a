/** @file
  The two centring procedures the training steps share: a sweep of one
  parameter over its whole range that centres every byte lane on its longest
  passing run, and the timing centring that weights the timing eyes seen over
  a fan of Vref points and then deskews each bit lane the same way.
**/
#include "StepFunctions.h"
#include "Training.h"

#include <Register/McTestRegs.h>

using namespace McTestRegs;

namespace {
INT32 Clamp(INT32 Value, INT32 Low, INT32 High) { return Value < Low ? Low : Value > High ? High : Value; }
INT32 Abs(INT32 Value) { return Value < 0 ? -Value : Value; }
// Supplies the direction of the half-divisor added before the rounding divisions below, so that
// results round to nearest with halves going away from zero on both sides.
INT32 Sign(INT64 Value) { return Value < 0 ? -1 : Value > 0 ? 1 : 0; }

// Start to End is the longest passing run found so far, RunStart the beginning of the run in
// progress, and Last the latest value that passed, by which a gap is noticed.
struct RunState {
  INT32 Start, End, Last, RunStart;
};

VOID ClearOffsetCache(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) Context->Outputs.Channel[Channel].Training.OffsetTrainCache[Byte] = 0;
}

// JedecResetAndInit follows each change of the value, so every sweep point of this parameter, and
// the return to 0 at the end, costs a full DRAM reset and initialisation. The second write is for
// DDR4 with channel 1 active.
VOID ApplyCommandVrefAll(MEMORY_INIT_CONTEXT *Context, UINT8 Active, INT32 Value) {
  UpdateRankParameter(Context, 2, FALSE, Value, 0xF, 0, FALSE, FALSE);
  if (Context->Outputs.MemoryType == MRC_TYPE_DDR4 && (Active & 2)) {
    UpdateRankParameter(Context, 3, FALSE, Value, 0xF, 0, FALSE, FALSE);
  }
  JedecResetAndInit(Context);
}

// Low goes to side 0 and High to side 1. Both are magnitudes in tenths of a sweep step, the unit
// the fan centring divides by 10 or 20 again.
VOID SetResult(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, UINT8 Rank, UINT8 Channel, UINT8 Byte, UINT32 Low,
               UINT32 High) {
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  Results[MarginIndex(Kind, Rank, Channel, Byte, 0)] = Low;
  Results[MarginIndex(Kind, Rank, Channel, Byte, 1)] = High;
}

// Adds to a signed six-bit field and saturates instead of wrapping. Field 0x3E is -2, so a Delta
// of 5 gives 3; field 0x1E is 30, so the same Delta stops at 31 (0x1F) rather than turning
// negative.
UINT8 AddSigned6(UINT8 Field, INT32 Delta) {
  INT32 Value = (INT8)SignExtendBitField((UINT8)(Field & 0x3F), 6, 8);
  return (UINT8)(Clamp(Value + Delta, -32, 31) & 0x3F);
}
}  // namespace

// The result is compared with End - Start of a run, in sweep units. The short width wins when it
// is asked for and the timing profile is not 0; otherwise DDR4 at 2400 and above needs 4, and
// slower DDR4 and the other memory types need 8.
UINT8 GetMinimumEyeWidth(MEMORY_INIT_CONTEXT *Context, BOOLEAN ShortWidth) {
  if (ShortWidth && Cfg8(Context, MEMCFG_TIMING_PROFILE) != 0) return 1;
  if (Context->Outputs.MemoryType != MRC_TYPE_DDR4 || Context->Outputs.DataRate < 2400) return 8;
  return 4;
}

namespace {
// What one parameter sweep works with, worked out once before the ranks are swept.
struct SweepSetup {
  UINT8 ParamId;
  UINT8 Kind;
  UINT8 Bytes;
  BOOLEAN Ddr4;
  // The sweep visits -Range to +Range, both ends included.
  INT32 Range;
  INT32 Step;
  // Compared with End - Start, so at step 1 a MinWidth of 4 takes five passing points in a row.
  INT32 MinWidth;
};

// Puts every active lane of the rank at the start of the sweep: timings a fixed step off their centre, Vrefs at zero.
VOID PrepareSweepRank(MEMORY_INIT_CONTEXT *Context, CONST SweepSetup &Sweep, UINT8 Rank, UINT8 Active) {
  UINT8 ParamId = Sweep.ParamId;
  // The receive-enable delay and command Vref match none of the branches below, so their lanes
  // stay where earlier training left them and only the offset cache and the counter select are
  // reset.
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Active & (1u << Channel)) == 0) continue;
    MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
    for (UINT8 Byte = 0; Byte < Sweep.Bytes; Byte++) {
      if (ParamId == MARGIN_READ_TIMING) {
        // 32 is the middle of the 0 to 63 span these delays are clamped to after centring, which
        // leaves room on either side for the sweep.
        C->ReadStrobeDelayA[Rank][Byte] = C->ReadStrobeDelayB[Rank][Byte] = 32;
        WriteRxRankTimingAndSelect(Context, Channel, Rank, Byte, 255, 0);
      } else if (ParamId == MARGIN_WRITE_TIMING) {
        UINT32 Data = C->TxStrobeDelay[Rank][Byte] + 32u;
        // A start of 512 or more does not fit the 0 to 511 span, so the lane starts at 511 - Range
        // instead. With a Range of 31 that is 480, and the last step of +31 lands exactly on 511.
        C->TxDataDelay[Rank][Byte] = (UINT16)(Data >= 512 ? 511 - Sweep.Range : Data);
        WriteTxRankTimingAndSelect(Context, Channel, Rank, Byte, 255, 0);
      } else if (ParamId == MARGIN_READ_VREF) {
        // One read Vref per byte serves all ranks, so each present rank has to be written again
        // after the change, not just the rank being swept.
        C->ReadVref[Byte] = 0;
        for (UINT8 R = 0; R < MRC_RANKS; R++) {
          if (RankPresentMask(Context, Channel) & (1u << R)) WriteRxRankTiming(Context, Channel, R, Byte, 255, 0);
        }
      }
    }
    if (ParamId == MARGIN_WRITE_VREF) {
      if (Sweep.Ddr4) {
        SetRankDramVref(Context, Channel, Rank, 0, TRUE);
      } else {
        UINT32 Offsets = GetRegisterCopies(Context)->GeneratorVrefOffsets;
        // Without DDR4 the write Vref comes from a generator whose present offset is a signed
        // seven-bit field. Its negation is handed on to cancel it: a field of 0x7D is -3, so 3 is
        // passed.
        INT32 Current = (INT8)SignExtendBitField((UINT8)((Offsets >> VrefFieldShift(Channel)) & 0x7F), 7, 8);
        UpdateRankParameter(Context, Channel, TRUE, -Current, 0xF, 0, FALSE, FALSE);
      }
    }
    ClearOffsetCache(Context, Channel);
    MchBarWrite32(Context, ErrorCounterSelect(Channel, 0), 0);
  }
}

// Walks the whole range and keeps, per channel and byte, the longest passing run.
VOID SweepLongestRuns(MEMORY_INIT_CONTEXT *Context, CONST SweepSetup &Sweep, UINT8 Rank, UINT8 Active,
                      RunState Run[MRC_CHANNELS][MRC_BYTES]) {
  static CONST UINT8 kOneLoop[4] = {1, 1, 1, 1};
  INT32 Range = Sweep.Range, Step = Sweep.Step;
  // The last step reaches +Range because 2 * Range is a multiple of Step: the command Vref sweep
  // with Step 2 runs -63, -61 and so on up to 63.
  for (INT32 V = -Range; V <= Range; V += Step) {
    if (Sweep.ParamId == MARGIN_COMMAND_VREF) {
      ApplyCommandVrefAll(Context, Active, V);
    } else {
      // The DDR4 write Vref is addressed by a rank mask, the other parameters by a rank index;
      // rank 2 is passed as 4 in the first case and as 2 in the second.
      UINT8 RankArg = (Sweep.ParamId == MARGIN_WRITE_VREF && Sweep.Ddr4) ? (UINT8)(1u << Rank) : Rank;
      GetSetMarginParameter(Context, Sweep.ParamId, V, 0, TRUE, 0, RankArg, 0, 0, FALSE, 0, 1);
    }
    RunTrainingTest(Context, Active, Context->Outputs.Training.TestKind, kOneLoop, TRUE, 0);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Active & (1u << Channel)) == 0) continue;
      // After the shift, bit N is set when byte N failed at this point; the mask keeps the nine
      // byte lanes, ECC included.
      UINT32 Failing = (UINT32)(MchBarRead64(Context, Ch(kLaneFailEcc, Channel)) >> kByteFailShift) & 0x1FF;
      for (UINT8 Byte = 0; Byte < Sweep.Bytes; Byte++) {
        RunState &S = Run[Channel][Byte];
        BOOLEAN Pass = (Failing & (1u << Byte)) == 0;
        if (V == -Range) {
          // A lane failing at the first point gets a marker below the range, -33 for a Range of
          // 31. It can never equal V - Step at the next point, so the first pass opens a new run,
          // and a lane that never passes keeps Start equal to End.
          INT32 First = Pass ? -Range : -Range - 2;
          S = RunState{First, First, First, First};
        } else if (Pass) {
          // If the previous point did not pass, this one starts a new run.
          if (S.Last != V - Step) S.RunStart = V;
          S.Last = V;
          // The comparison is strict, so of two equally long runs the lower one stays: with passes
          // at -5 to -1 and 2 to 6, the result is -5 to -1. A single isolated pass has length 0
          // and does not replace the marker either.
          if (S.End - S.Start < V - S.RunStart) {
            S.Start = S.RunStart;
            S.End = V;
          }
        }
      }
    }
  }
}

// Moves one byte lane to the centre of its longest run and records the margins either side.
VOID CentreSweptByte(MEMORY_INIT_CONTEXT *Context, CONST SweepSetup &Sweep, UINT8 Rank, UINT8 Channel, UINT8 Byte,
                     CONST RunState &S, INT32 Centre) {
  MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
  UINT8 Kind = Sweep.Kind;
  // Distances from the centre to the ends of the run, in tenths. A run from -10 to 15 has its
  // centre at 2 and gives Low 120 and High 130.
  UINT32 Low = (UINT32)Abs(S.Start - Centre) * 10, High = (UINT32)Abs(S.End - Centre) * 10;
  switch (Sweep.ParamId) {
    case MARGIN_READ_TIMING:
      SetResult(Context, Kind, Rank, Channel, Byte, Low, High);
      C->ReadStrobeDelayA[Rank][Byte] = (UINT8)Clamp(C->ReadStrobeDelayA[Rank][Byte] + Centre, 0, 63);
      C->ReadStrobeDelayB[Rank][Byte] = (UINT8)Clamp(C->ReadStrobeDelayB[Rank][Byte] + Centre, 0, 63);
      WriteRxRankTimingAndSelect(Context, Channel, Rank, Byte, 255, 0);
      break;
    case MARGIN_WRITE_TIMING:
      SetResult(Context, Kind, Rank, Channel, Byte, Low, High);
      C->TxDataDelay[Rank][Byte] = (UINT16)Clamp(C->TxDataDelay[Rank][Byte] + Centre, 0, 511);
      WriteTxRankTimingAndSelect(Context, Channel, Rank, Byte, 255, 0);
      break;
    case MARGIN_READ_VREF:
      // Two sweep steps make one count of the stored field, so a centre anywhere in the ±63 sweep
      // stays within ±31. The division drops the fraction: -5 becomes -2.
      C->ReadVref[Byte] = AddSigned6(C->ReadVref[Byte], Centre / 2);
      for (UINT8 R = 0; R < MRC_RANKS; R++) {
        // The margins are stored for all four ranks, present or not, since one sweep served them
        // together; the register write is limited to present ranks.
        SetResult(Context, Kind, R, Channel, Byte, Low, High);
        if (RankPresentMask(Context, Channel) & (1u << R)) WriteRxRankTiming(Context, Channel, R, Byte, 255, 0);
      }
      break;
    case MARGIN_RCVEN_DELAY:
      for (UINT8 R = 0; R < MRC_RANKS; R++) {
        if ((RankPresentMask(Context, Channel) & (1u << R)) == 0) continue;
        SetResult(Context, Kind, R, Channel, Byte, Low, High);
        // One sweep step equals four counts of the stored delay, so a centre of 5 moves it by 20.
        // Every present rank is shifted by the same amount and keeps its own starting delay.
        C->RcvEnDelay[R][Byte] = (UINT16)Clamp(C->RcvEnDelay[R][Byte] + 4 * Centre, 0, 511);
        WriteRxRankTiming(Context, Channel, R, Byte, 255, 0);
      }
      break;
    case MARGIN_WRITE_VREF:
      if (Sweep.Ddr4) {
        SetResult(Context, Kind, Rank, Channel, Byte, Low, High);
        UINT8 &Device = Context->Outputs.Channel[Channel].DeviceVref[Rank][Byte];
        // The stored MR6 code is decoded to a linear offset, shifted and encoded again, because
        // the centre is an offset and not a code. This changes the cached value; SettleDeviceVref
        // issues the device updates once the ranks are done.
        Device = VrefOffsetToMr6Code((INT8)Clamp(Mr6CodeToVrefOffset(Device) + Centre, -128, 127));
      } else {
        // Nothing is moved here. The two flags tell whether the window misses zero altogether, and
        // the margins are taken from zero instead of the centre: a window from 3 to 20 sets the
        // first flag and stores 30 and 200.
        Context->Outputs.Training.VrefWindowAboveZero[Rank][Channel][Byte] = S.Start > 0;
        Context->Outputs.Training.VrefWindowBelowZero[Rank][Channel][Byte] = S.End < 0;
        SetResult(Context, Kind, Rank, Channel, Byte, (UINT32)Abs(S.Start) * 10, (UINT32)Abs(S.End) * 10);
      }
      break;
    case MARGIN_COMMAND_VREF:
      // Command Vref is measured but not centred: the margins count from zero, and the caller has
      // already put the setting back to 0.
      SetResult(Context, Kind, Rank, Channel, Byte, (UINT32)Abs(S.Start) * 10, (UINT32)Abs(S.End) * 10);
      break;
    default:
      break;
  }
}

// The DRAM's own Vref: each rank's devices averaged and written, per device where the rank trained.
VOID SettleDeviceVref(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, CONST UINT8 FailedRanks[MRC_CHANNELS]) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ChannelMask & (1u << Channel)) == 0) continue;
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      UINT8 Mask = (UINT8)(1u << Rank);
      if ((RankPresentMask(Context, Channel) & Mask) == 0) continue;
      AverageDeviceVref(Context, Mask);
      UpdateRankParameter(Context, Channel, FALSE, 0, Mask, 0, FALSE, TRUE);
      // One lane narrower than MinWidth is enough to mark its rank on this channel. Such a rank
      // gets the rank-wide update above but not the per-device one.
      if ((FailedRanks[Channel] & Mask) == 0) {
        UpdateRankParameter(Context, Channel, TRUE, 0, Mask, MRC_ALL_DEVICES, TRUE, TRUE);
      }
    }
  }
  Context->Outputs.Training.DeviceVrefTrained = 1;
}
}  // namespace

// Each rank is prepared, swept and centred in turn, with the active channels tested at the same
// time. An unknown ParamId returns before any hardware is touched. The lanes are left at their new
// centres and the margins in MarginResults.
UINT32 SweepCenterParameter(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 ParamId, BOOLEAN ResetPerBit,
                            UINT8 LoopExponent, BOOLEAN ShortWidth) {
  SweepSetup Sweep;
  Sweep.ParamId = ParamId;
  Sweep.Ddr4 = Context->Outputs.MemoryType == MRC_TYPE_DDR4;
  switch (ParamId) {
    case 1: case 2: Sweep.Range = 31; break;
    case 4: case 13: Sweep.Range = 63; break;
    case 5: Sweep.Range = Sweep.Ddr4 ? 36 : 63; break;
    case 11: Sweep.Range = 28; break;
    default: return MRC_UNSUPPORTED;
  }
  Sweep.Step = (ParamId == MARGIN_COMMAND_VREF && Cfg8(Context, MEMCFG_TIMING_PROFILE) == 0) ? 2 : 1;
  ChannelMask &= ValidChannelMask(Context);
  if (ParamId == MARGIN_RCVEN_DELAY) {
    // LoopExponent must be at least 3 for this parameter, since the difference is cast to an
    // unsigned byte.
    SetupBasicTest(Context, ChannelMask, (UINT8)(LoopExponent - 3), 0);
    // SweepLongestRuns hands TestKind to each test run, so it is set after the setup call and
    // before the first rank.
    Context->Outputs.Training.TestKind = 15;
  } else if (ParamId == MARGIN_COMMAND_VREF) {
    SetupDefaultTest(Context, ChannelMask, LoopExponent, 0);
  } else {
    SetupBasicTest(Context, ChannelMask, LoopExponent, 0);
  }
  Sweep.MinWidth = GetMinimumEyeWidth(Context, ShortWidth);
  if (ResetPerBit) {
    // The receive bit lanes are reset for a read timing sweep and the transmit bit lanes for any
    // other parameter.
    GetSetMarginParameter(Context, ParamId == MARGIN_READ_TIMING ? MARGIN_RX_PER_BIT : MARGIN_TX_PER_BIT,
                          (INT32)PER_BIT_CENTRE, 0, TRUE, 0, 0, 0, 0, TRUE, 0, 0);
  }
  UINT32 Status = MRC_SUCCESS, Restore = MRC_SUCCESS;
  UINT8 FailedRanks[MRC_CHANNELS] = {0, 0};
  Sweep.Bytes = LaneBytes(Context);
  // Translates ParamId to the kind under which margins are stored: 1 to 1, 2 to 3, 4 to 0, 5 to 2,
  // 11 to 4 and 13 to 7. The other entries are fillers, because the switch above has already
  // turned those ids away.
  UINT8 Kinds[] = {0, 1, 3, 0, 0, 2, 0, 0, 0, 0, 0, 4, 0, 7};
  Sweep.Kind = Kinds[ParamId];
  // These two parameters are centred for all ranks together, so a single pass with every rank in
  // the test map replaces the loop over ranks.
  UINT8 RankCount = (ParamId == MARGIN_READ_VREF || ParamId == MARGIN_RCVEN_DELAY) ? 1 : MRC_RANKS;

  for (UINT8 Rank = 0; Rank < RankCount; Rank++) {
    UINT8 Active = 0;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((ChannelMask & (1u << Channel)) == 0) continue;
      UINT8 Ranks = (UINT8)(1u << Rank);
      if (ParamId == MARGIN_READ_VREF) Ranks = 0xF;
      // A channel joins the receive-enable sweep only if its rank 0 is present.
      if (ParamId == MARGIN_RCVEN_DELAY) Ranks = (RankPresentMask(Context, Channel) & 1) ? 0xF : 0;
      Active |= SetTestRankMap(Context, Channel, Ranks);
    }
    if (Active == 0) continue;
    PrepareSweepRank(Context, Sweep, Rank, Active);

    RunState Run[MRC_CHANNELS][MRC_BYTES];
    SweepLongestRuns(Context, Sweep, Rank, Active, Run);
    if (ParamId == MARGIN_COMMAND_VREF) {
      // The sweep ends at its highest point, so command Vref has to be brought back here;
      // CentreSweptByte writes no setting for it.
      ApplyCommandVrefAll(Context, Active, 0);
    } else {
      Restore = GetSetMarginParameter(Context, ParamId, 0, 0, TRUE, 0, Rank, 0, 0, FALSE, 0, 2);
    }

    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Active & (1u << Channel)) == 0) continue;
      for (UINT8 Byte = 0; Byte < Sweep.Bytes; Byte++) {
        RunState &S = Run[Channel][Byte];
        // A lane with no pass, or with one isolated pass, is treated as an empty window at 0. Its
        // centre is then 0 and it stays at its prepared position; the marker of -33 would
        // otherwise pull it far off.
        if (S.Start == S.End) S.Start = S.End = 0;
        INT32 Centre = S.Start + (S.End - S.Start) / 2;
        // A narrow lane is still centred and the sweep goes on. It becomes an error for the caller
        // only when BIT3 of the training options is set; the rank mark matters later, for the DDR4
        // write Vref.
        if (S.End - S.Start < Sweep.MinWidth) {
          FailedRanks[Channel] |= (UINT8)(1u << Rank);
          if (Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & BIT3) Status = MRC_EYE_TOO_NARROW;
        }
        CentreSweptByte(Context, Sweep, Rank, Channel, Byte, S, Centre);
      }
    }
  }

  if (ParamId == MARGIN_WRITE_VREF && Sweep.Ddr4) SettleDeviceVref(Context, ChannelMask, FailedRanks);
  if (ParamId == MARGIN_RCVEN_DELAY) WaitControllerIdle(Context);
  // A narrow eye takes precedence over the status of putting the swept offset back.
  return Status != MRC_SUCCESS ? Status : Restore;
}

namespace {
// Point 0 is the centre, 1 to 3 step downwards and 4 to 6 upwards. With a half height of 40, the
// entry -6 gives an offset of -10 and 18 gives 30.
constexpr INT32 kFanVref[7] = {0, -6, -12, -18, 6, 12, 18};   // in 24ths of the half eye height
// The weight of a point is the byte's Vref eye width times this table plus its timing width T
// times the next one. The Vref part counts most at the centre and fades to 0 at the outer points,
// while the timing part grows outwards.
constexpr INT32 kFanWidthWeight[7] = {6, 2, 1, 0, 2, 1, 0};
constexpr INT32 kFanTimingWeight[7] = {0, 1, 2, 3, 1, 2, 3};
constexpr UINT8 kFanLanes[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};

// What the fan centring of one timing keeps between its phases; byte entries are channel x 9 + byte.
struct FanCentring {
  UINT32 *Results;
  UINT8 Kind;
  UINT8 TimingId;
  UINT8 VrefId;
  UINT8 PerBitId;
  BOOLEAN DeviceVref;
  UINT8 Points;
  UINT8 Bytes;
  UINT8 TimingKind;
  // Sums of the width and timing weight tables over the points in use: 12 and 12 for the full fan,
  // 6 and 0 for the centre point alone.
  INT64 SumA, SumB;
  // Kept per fan point: the byte results, [point][channel x 9 + byte][side].
  UINT32 Kept[7][18][2];
  UINT32 Width[18], Half[18];
  // The divisor of each byte's weighted sum, set by ShiftByteTimings and used again by
  // DeskewBitsOverFan, which therefore has to run after it.
  INT64 D[18];
  // Timing eye width at the centre point, in whole steps.
  INT64 T[18];
  UINT32 BitResults[MRC_BIT_RESULT_COUNT];
};
static_assert(sizeof(UINT32) * 7 * 18 * 2 < 2048, "the kept results fit the stack");

// The Vref eye of each byte: its height and half height (in 24ths of which the fan steps).
VOID MeasureFanVref(MEMORY_INIT_CONTEXT *Context, FanCentring &F, UINT8 Active, UINT8 Rank, BOOLEAN UseFan) {
  // Without the fan these ones stay: the single point has offset 0 whatever Half is, and a Width
  // of 1 keeps the weight and the divisor at 6 instead of 0.
  for (UINT32 I = 0; I < 18; I++) F.Width[I] = F.Half[I] = 1;
  if (!UseFan) return;
  if (MeasureByteEyeWidths(Context, Active, Rank, F.VrefId, kFanLanes, F.Width, F.Half, NULL) != MRC_SUCCESS) {
    // If the eye cannot be measured, a half height of 24 makes the table entries themselves the
    // offsets, -18 to 18. Width is left as the call set it.
    for (UINT32 I = 0; I < 18; I++) F.Half[I] = 24;
  }
}

VOID SetFanVref(MEMORY_INIT_CONTEXT *Context, CONST FanCentring &F, UINT8 Active, UINT8 VrefRank, UINT8 K) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Active & (1u << Channel)) == 0) continue;
    // A write Vref that is not in the DRAM is set once per channel, using the half height of byte
    // 0; otherwise each byte gets its own offset.
    for (UINT8 Byte = 0; Byte < (F.VrefId == MARGIN_WRITE_VREF && !F.DeviceVref ? 1 : F.Bytes); Byte++) {
      // The cast keeps the product signed for the negative fan points, and multiplying before
      // dividing avoids losing small half heights.
      INT32 Offset = (INT32)F.Half[Channel * 9 + Byte] * kFanVref[K] / 24;
      // The read Vref shares its lane register with the timing the search moves: keep it in the image.
      GetSetMarginParameter(Context, F.VrefId, Offset, 0, FALSE, Channel, VrefRank,
                            F.DeviceVref ? (UINT16)(1u << Byte) : Byte, 0, F.VrefId == MARGIN_READ_VREF, 0, 0);
    }
  }
}

// The byte timings' margins at every fan point, weighed into S.
VOID WeighFanPoints(MEMORY_INIT_CONTEXT *Context, FanCentring &F, UINT8 Active, UINT8 Rank, UINT8 VrefRank,
                    INT64 S[18]) {
  UINT32 *Results = F.Results;
  for (UINT8 K = 0; K < F.Points; K++) {
    SetFanVref(Context, F, Active, VrefRank, K);
    SearchByteMargins(Context, Results, Active, Rank, Rank, F.TimingId, kFanLanes, 31, NULL);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Active & (1u << Channel)) == 0) continue;
      for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
        UINT32 I = Channel * 9u + Byte;
        INT64 L = Results[MarginIndex(F.TimingKind, Rank, Channel, Byte, 0)];
        INT64 U = Results[MarginIndex(F.TimingKind, Rank, Channel, Byte, 1)];
        // Margins are in tenths, so this is the width in steps. Point 0 must be visited first,
        // because T enters the weights of the points after it.
        if (K == 0) F.T[I] = (L + U) / 10;
        // U - L is positive when there is more room above than below, so a positive sum asks for a
        // later timing.
        S[I] += (F.T[I] * kFanTimingWeight[K] + (INT64)F.Width[I] * kFanWidthWeight[K]) * (U - L);
        F.Kept[K][I][0] = (UINT32)L;
        F.Kept[K][I][1] = (UINT32)U;
        // The positive half of the fan starts again from the centre point's results.
        if (K == 3) {
          Results[MarginIndex(F.TimingKind, Rank, Channel, Byte, 0)] = F.Kept[0][I][0];
          Results[MarginIndex(F.TimingKind, Rank, Channel, Byte, 1)] = F.Kept[0][I][1];
        }
      }
    }
  }
}

// Each byte timing moved by its weighed shift, the kept margins with it. MRC_FAILURE on a zero weight.
UINT32 ShiftByteTimings(MEMORY_INIT_CONTEXT *Context, FanCentring &F, UINT8 Active, UINT8 Rank, BOOLEAN LastPass,
                        CONST INT64 S[18]) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Active & (1u << Channel)) == 0) continue;
    MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
    for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
      UINT32 I = Channel * 9u + Byte;
      F.D[I] = F.T[I] * F.SumB + (INT64)F.Width[I] * F.SumA;
      // D is zero when the byte has neither a timing eye nor a Vref width to weigh with. Stopping
      // here prevents the division by zero below.
      if (F.D[I] == 0) return MRC_FAILURE;
      // S / D is the weighted mean of U - L in tenths; half of it is the way to the centre, hence
      // 20, and 10 * D rounds to nearest. At the centre point alone, L 100 and U 160 give S 360
      // and D 6, so the shift is (360 + 60) / 120 = 3.
      INT32 Shift = (INT32)((S[I] + Sign(S[I]) * 10 * F.D[I]) / (20 * F.D[I]));
      if (F.Kind == 1) {
        C->ReadStrobeDelayA[Rank][Byte] = (UINT8)Clamp(C->ReadStrobeDelayA[Rank][Byte] + Shift, 0, 63);
        if (LastPass) {
          C->ReadStrobeDelayB[Rank][Byte] = (UINT8)Clamp(C->ReadStrobeDelayB[Rank][Byte] + Shift, 0, 63);
        }
        WriteRxRankTimingAndSelect(Context, Channel, Rank, Byte, 255, 0);
      } else {
        C->TxDataDelay[Rank][Byte] = (UINT16)Clamp(C->TxDataDelay[Rank][Byte] + Shift, 0, 511);
        WriteTxRankTimingAndSelect(Context, Channel, Rank, Byte, 255, 0);
      }
      for (UINT8 K = 0; K < F.Points; K++) {
        // Moving the timing up by Shift adds room below and takes it away above, in tenths. With
        // margins 100 and 160 and a shift of 3, both become 130. Negative results are held at 0,
        // as the fields are unsigned.
        INT32 Low = (INT32)F.Kept[K][I][0] + 10 * Shift, High = (INT32)F.Kept[K][I][1] - 10 * Shift;
        F.Kept[K][I][0] = (UINT32)(Low < 0 ? 0 : Low);
        F.Kept[K][I][1] = (UINT32)(High < 0 ? 0 : High);
      }
      // The caller's results end up as the shifted margins of the centre point, not those of the
      // last fan point searched.
      F.Results[MarginIndex(F.TimingKind, Rank, Channel, Byte, 0)] = F.Kept[0][I][0];
      F.Results[MarginIndex(F.TimingKind, Rank, Channel, Byte, 1)] = F.Kept[0][I][1];
    }
    ClearOffsetCache(Context, Channel);
  }
  return MRC_SUCCESS;
}

// The bit lanes deskewed the same way, weighed over the fan from each bit's window.
VOID DeskewBitsOverFan(MEMORY_INIT_CONTEXT *Context, FanCentring &F, UINT8 Active, UINT8 Rank, UINT8 VrefRank,
                       BOOLEAN UseFan) {
  MeasureFanVref(Context, F, Active, Rank, UseFan);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (Active & (1u << Channel)) MchBarWrite32(Context, Ch(kStopControl, Channel), 0xFFFF3001u);
  }
  INT64 P[18][8] = {};
  for (UINT8 K = 0; K < F.Points; K++) {
    SetFanVref(Context, F, Active, VrefRank, K);
    for (UINT32 I = 0; I < MRC_BIT_RESULT_COUNT; I++) F.BitResults[I] = 8;
    Context->Outputs.Training.TestLoopExponent = 1;
    SearchBitMargins(Context, Active, Rank, F.BitResults, &F.Kept[K][0][0], F.PerBitId);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Active & (1u << Channel)) == 0) continue;
      for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
        UINT32 I = Channel * 9u + Byte;
        for (UINT8 Bit = 0; Bit < 8; Bit++) {
          // Both sides start from 8, the value that stands for no shift, so Sum is twice the
          // distance of the bit's window centre from 8. Sides of 3 and 15 give 2, which is one
          // step up.
          INT64 Sum = (INT64)F.BitResults[BitResultIndex(Channel, Byte, Bit, 0)] +
                      F.BitResults[BitResultIndex(Channel, Byte, Bit, 1)] - 16;
          P[I][Bit] += (F.T[I] * kFanTimingWeight[K] + (INT64)F.Width[I] * kFanWidthWeight[K]) * Sum;
        }
      }
    }
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Active & (1u << Channel)) == 0) continue;
    MchBarWrite32(Context, Ch(kStopControl, Channel), 0xFFFF0001u);
    MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
    UINT8(*Cache)[9][8] = F.Kind == 1 ? C->RxPerBit : C->TxPerBit;
    for (UINT8 Byte = 0; Byte < F.Bytes; Byte++) {
      UINT32 I = Channel * 9u + Byte;
      // ShiftByteTimings has already refused a zero D for the active lanes; the 1 keeps the
      // division defined in any case.
      INT64 Divisor = F.D[I] == 0 ? 1 : F.D[I];
      UINT32 Word = 0;
      for (UINT8 Bit = 0; Bit < 8; Bit++) {
        // The 2 in the divisor undoes the doubled distance in Sum. With P 12 and D 6 this is (12 +
        // 6) / 12, an adjustment of 1.
        INT32 Adjust = (INT32)((P[I][Bit] + Sign(P[I][Bit]) * Divisor) / (2 * Divisor));
        Cache[Rank][Byte][Bit] = (UINT8)Clamp(Cache[Rank][Byte][Bit] + Adjust, 0, 15);
        // Eight four-bit delays make up the register word, bit lane 0 in the lowest nibble; the
        // clamp to 15 keeps a lane from spilling into its neighbour.
        Word |= (UINT32)Cache[Rank][Byte][Bit] << (4 * Bit);
      }
      GetSetMarginParameter(Context, F.PerBitId, (INT32)Word, 0, FALSE, Channel, Rank, Byte, 0, TRUE, 0, 0);
    }
    ClearOffsetCache(Context, Channel);
    MchBarWrite32(Context, Ch(kStopControl, Channel), 0xFFFF3001u);
    MchBarWrite32(Context, Ch(kStopControl, Channel), 0xFFFF0001u);
  }
}
}  // namespace

// For each rank the timing margins are searched at the fan's Vref points, the byte timings moved
// by the weighted imbalance and, if PerBit is set, the bit lanes deskewed with the same weights.
// Kind 1 is the read timing and 2 the write timing; others are refused before any setup.
UINT32 CenterTimingWithVrefFan(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ChannelMask, UINT8 Kind,
                               BOOLEAN PerBit, BOOLEAN TwoPass, BOOLEAN ResetPerBit, UINT8 LoopExponent,
                               BOOLEAN UseFan) {
  if (Kind != 1 && Kind != 2) return MRC_UNSUPPORTED;
  FanCentring F;
  F.Results = Results;
  F.Kind = Kind;
  F.TimingId = Kind == 1 ? MARGIN_READ_TIMING : MARGIN_WRITE_TIMING;
  F.VrefId = Kind == 1 ? MARGIN_READ_VREF : MARGIN_WRITE_VREF;
  F.PerBitId = Kind == 1 ? MARGIN_RX_PER_BIT : MARGIN_TX_PER_BIT;
  F.DeviceVref = Context->Outputs.MemoryType == MRC_TYPE_DDR4 && Kind == 2;
  ChannelMask &= ValidChannelMask(Context);
  // LoopExponent must be at least 1, because the difference is cast to an unsigned byte.
  SetupBasicTest(Context, ChannelMask, (UINT8)(LoopExponent - 1), 0);
  Context->Outputs.Training.TestKind = 14;
  // The second pass exists for the read timing only; TwoPass has no effect on the write timing.
  UINT8 Passes = (TwoPass && Kind == 1) ? 2 : 1;
  F.Points = UseFan ? 7 : 1;
  F.SumA = F.SumB = 0;
  for (UINT8 K = 0; K < F.Points; K++) {
    F.SumA += kFanWidthWeight[K];
    F.SumB += kFanTimingWeight[K];
  }
  F.Bytes = LaneBytes(Context);
  F.TimingKind = GetMarginResultIndex(F.TimingId);

  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    UINT8 Active = 0;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((ChannelMask & (1u << Channel)) == 0) continue;
      if (SetTestRankMap(Context, Channel, (UINT8)(1u << Rank)) != 0) {
        Active |= (UINT8)(1u << Channel);
        ClearOffsetCache(Context, Channel);
      }
    }
    if (Active == 0) continue;
    if (ResetPerBit) {
      GetSetMarginParameter(Context, F.PerBitId, (INT32)PER_BIT_CENTRE, 0, TRUE, 0, Rank, 0, 0, TRUE, 0, 0);
    }
    // The DRAM's own Vref takes a rank mask, the other Vrefs a rank index.
    UINT8 VrefRank = F.DeviceVref ? (UINT8)(1u << Rank) : Rank;
    MeasureFanVref(Context, F, Active, Rank, UseFan);
    ReduceByteMarginOverRanks(Context, Results, F.TimingId, Rank, (UINT8)(1u << Rank));
    for (UINT8 Pass = 0; Pass < Passes; Pass++) {
      if (Passes == 2) {
        for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
          // The two passes write 0x55 and 0xAA, so each sets exactly the bits the other leaves
          // clear.
          if (Active & (1u << Channel)) MchBarWrite8(Context, Ch(kStopControl, Channel) + 2, (UINT8)(0x55u << Pass));
        }
      }
      INT64 S[18] = {};
      WeighFanPoints(Context, F, Active, Rank, VrefRank, S);
      if (ShiftByteTimings(Context, F, Active, Rank, Pass == Passes - 1, S) != MRC_SUCCESS) return MRC_FAILURE;
    }
    if (PerBit) DeskewBitsOverFan(Context, F, Active, Rank, VrefRank, UseFan);
  }
  if (Kind == 1) WaitControllerIdle(Context);
  UINT32 Status = MRC_SUCCESS;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    // The fan leaves Vref at its last point, three quarters of the half height up, so the offset
    // is put back to 0 on every populated channel. A write Vref needs one call per channel; for
    // DDR4 that call names all ranks and devices.
    for (UINT8 Byte = 0; Byte < (F.VrefId == MARGIN_WRITE_VREF ? 1 : F.Bytes); Byte++) {
      Status = GetSetMarginParameter(Context, F.VrefId, 0, 0, FALSE, Channel, F.DeviceVref ? 0xF : 0,
                                     F.DeviceVref ? (UINT16)MRC_ALL_DEVICES : Byte, 0, FALSE, 0, 0);
    }
  }
  return Status;
}
