/** @file
  The two centring procedures the training steps share: a sweep of one
  parameter over its whole range that centres every byte lane on its longest
  passing run, and the timing centring that weights the timing eyes seen over
  a fan of Vref points and then deskews each bit lane the same way.
**/
#include "Engine/StepFunctions.h"
#include "Training/Training.h"

#include <Register/McTestRegs.h>

using namespace McTestRegs;

namespace {
// Moves a timing or voltage setting to the middle of the range in which test traffic passes.
// SweepCenterParameter steps one parameter over a fixed range for each rank, tracks the passing
// runs per byte, and adds the centre of the longest run to the cached setting.
// CenterTimingWithVrefFan measures timing margins at several Vref points, combines them in a
// weighted mean, and can repeat that per bit. Both work on the training cache and then write the
// registers from it, and they share the margin result table, whose values are in tenths of a step.
INT32 Clamp(INT32 Value, INT32 Low, INT32 High) { return Value < Low ? Low : Value > High ? High : Value; }
INT32 Abs(INT32 Value) { return Value < 0 ? -Value : Value; }
INT32 Sign(INT64 Value) { return Value < 0 ? -1 : Value > 0 ? 1 : 0; }

// Start and End bound the longest passing run so far. RunStart is where the current run began, and
// Last is the latest point that passed.
struct RunState {
  INT32 Start, End, Last, RunStart;
};

VOID ClearOffsetCache(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) Context->Outputs.Channel[Channel].Training.OffsetTrainCache[Byte] = 0;
}

VOID ApplyCommandVrefAll(MEMORY_INIT_CONTEXT *Context, UINT8 Active, INT32 Value) {
  UpdateRankParameter(Context, 2, FALSE, Value, 0xF, 0, FALSE, FALSE);
  if (Context->Outputs.MemoryType == MRC_TYPE_DDR4 && (Active & 2)) {
    UpdateRankParameter(Context, 3, FALSE, Value, 0xF, 0, FALSE, FALSE);
  }
  // DRAMs can misread commands at a bad command Vref, so they are reset and initialised after each
  // change, including the final return to 0.
  JedecResetAndInit(Context);
}

VOID SetResult(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, UINT8 Rank, UINT8 Channel, UINT8 Byte, UINT32 Low,
               UINT32 High) {
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  Results[MarginIndex(Kind, Rank, Channel, Byte, 0)] = Low;
  Results[MarginIndex(Kind, Rank, Channel, Byte, 1)] = High;
}

// Treats the low six bits as a signed number and saturates instead of wrapping: 0x3E is -2, and
// adding 5 gives 3, while 30 plus 5 stays at 31.
UINT8 AddSigned6(UINT8 Field, INT32 Delta) {
  INT32 Value = (INT8)SignExtendBitField((UINT8)(Field & 0x3F), 6, 8);
  return (UINT8)(Clamp(Value + Delta, -32, 31) & 0x3F);
}
}  // namespace

// The width is in sweep steps. The short width is taken only if the caller asks for it and the
// timing profile is not 0; otherwise DDR4 from 2400 up needs 4 and everything else 8.
UINT8 GetMinimumEyeWidth(MEMORY_INIT_CONTEXT *Context, BOOLEAN ShortWidth) {
  if (ShortWidth && Cfg8(Context, MEMCFG_TIMING_PROFILE) != 0) return 1;
  if (Context->Outputs.MemoryType != MRC_TYPE_DDR4 || Context->Outputs.DataRate < 2400) return 8;
  return 4;
}

UINT32 SweepCenterParameter(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 ParamId, BOOLEAN ResetPerBit,
                            UINT8 LoopExponent, BOOLEAN ShortWidth) {
  BOOLEAN Ddr4 = Context->Outputs.MemoryType == MRC_TYPE_DDR4;
  INT32 Range;
  switch (ParamId) {
    case 1: case 2: Range = 31; break;
    case 4: case 13: Range = 63; break;
    case 5: Range = Ddr4 ? 36 : 63; break;
    case 11: Range = 28; break;
    default: return MRC_UNSUPPORTED;
  }
  // Each command Vref point costs a DRAM reset, and the coarser step halves their number under
  // timing profile 0.
  INT32 Step = (ParamId == MARGIN_COMMAND_VREF && Cfg8(Context, MEMCFG_TIMING_PROFILE) == 0) ? 2 : 1;
  ChannelMask &= ValidChannelMask(Context);
  if (ParamId == MARGIN_RCVEN_DELAY) {
    // The receive enable sweep runs a shorter test, so the caller must pass a loop exponent of at
    // least 3. The test kind is set after the setup call so that it is the one the sweep uses.
    SetupBasicTest(Context, ChannelMask, (UINT8)(LoopExponent - 3), 0);
    Context->Outputs.Training.TestKind = 15;
  } else if (ParamId == MARGIN_COMMAND_VREF) {
    SetupDefaultTest(Context, ChannelMask, LoopExponent, 0);
  } else {
    SetupBasicTest(Context, ChannelMask, LoopExponent, 0);
  }
  INT32 MinWidth = GetMinimumEyeWidth(Context, ShortWidth);
  static CONST UINT8 kOneLoop[4] = {1, 1, 1, 1};
  // The bit lanes go to their centre first, so that an earlier deskew does not shift the byte's
  // passing range.
  if (ResetPerBit) {
    GetSetMarginParameter(Context, ParamId == MARGIN_READ_TIMING ? MARGIN_RX_PER_BIT : MARGIN_TX_PER_BIT,
                          (INT32)PER_BIT_CENTRE, 0, TRUE, 0, 0, 0, 0, TRUE, 0, 0);
  }
  UINT32 Status = MRC_SUCCESS, Restore = MRC_SUCCESS;
  UINT8 FailedRanks[MRC_CHANNELS] = {0, 0};
  UINT8 Bytes = LaneBytes(Context);
  // Maps the parameter number to its row in the result table. The switch above has already turned
  // away the numbers that have no row, so the index stays inside the table.
  UINT8 Kinds[] = {0, 1, 3, 0, 0, 2, 0, 0, 0, 0, 0, 4, 0, 7};
  UINT8 Kind = Kinds[ParamId];
  // These two parameters are swept once for all ranks together, so a single turn of the loop
  // covers them.
  UINT8 RankCount = (ParamId == MARGIN_READ_VREF || ParamId == MARGIN_RCVEN_DELAY) ? 1 : MRC_RANKS;

  for (UINT8 Rank = 0; Rank < RankCount; Rank++) {
    UINT8 Active = 0;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((ChannelMask & (1u << Channel)) == 0) continue;
      UINT8 Ranks = (UINT8)(1u << Rank);
      if (ParamId == MARGIN_READ_VREF) Ranks = 0xF;
      if (ParamId == MARGIN_RCVEN_DELAY) Ranks = (RankPresentMask(Context, Channel) & 1) ? 0xF : 0;
      Active |= SetTestRankMap(Context, Channel, Ranks);
    }
    if (Active == 0) continue;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Active & (1u << Channel)) == 0) continue;
      MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        if (ParamId == MARGIN_READ_TIMING) {
          // Starting at 32 keeps the whole sweep of 31 steps either way inside the field, from 1
          // to 63.
          C->ReadStrobeDelayA[Rank][Byte] = C->ReadStrobeDelayB[Rank][Byte] = 32;
          WriteRxRankTimingAndSelect(Context, Channel, Rank, Byte, 255, 0);
        } else if (ParamId == MARGIN_WRITE_TIMING) {
          UINT32 Data = C->TxStrobeDelay[Rank][Byte] + 32u;
          // The data delay starts 32 above the strobe delay: 100 gives 132. A strobe delay of 490
          // would give 522, past the field's end, so the start becomes 480 and the highest step
          // lands on 511.
          C->TxDataDelay[Rank][Byte] = (UINT16)(Data >= 512 ? 511 - Range : Data);
          WriteTxRankTimingAndSelect(Context, Channel, Rank, Byte, 255, 0);
        } else if (ParamId == MARGIN_READ_VREF) {
          C->ReadVref[Byte] = 0;
          for (UINT8 R = 0; R < MRC_RANKS; R++) {
            if (RankPresentMask(Context, Channel) & (1u << R)) WriteRxRankTiming(Context, Channel, R, Byte, 255, 0);
          }
        }
      }
      if (ParamId == MARGIN_WRITE_VREF) {
        if (Ddr4) {
          SetRankDramVref(Context, Channel, Rank, 0, TRUE);
        } else {
          UINT32 Offsets = GetRegisterCopies(Context)->GeneratorVrefOffsets;
          // The present offset is a signed seven-bit field. Applying its negative makes the sweep
          // start from zero.
          INT32 Current = (INT8)SignExtendBitField((UINT8)((Offsets >> VrefFieldShift(Channel)) & 0x7F), 7, 8);
          UpdateRankParameter(Context, Channel, TRUE, -Current, 0xF, 0, FALSE, FALSE);
        }
      }
      ClearOffsetCache(Context, Channel);
      MchBarWrite32(Context, ErrorCounterSelect(Channel, 0), 0);
    }

    RunState Run[MRC_CHANNELS][MRC_BYTES];
    for (INT32 V = -Range; V <= Range; V += Step) {
      if (ParamId == MARGIN_COMMAND_VREF) {
        ApplyCommandVrefAll(Context, Active, V);
      } else {
        // The DDR4 write Vref call takes the rank as a bit mask, the others take its number.
        UINT8 RankArg = (ParamId == MARGIN_WRITE_VREF && Ddr4) ? (UINT8)(1u << Rank) : Rank;
        GetSetMarginParameter(Context, ParamId, V, 0, TRUE, 0, RankArg, 0, 0, FALSE, 0, 1);
      }
      RunTrainingTest(Context, Active, Context->Outputs.Training.TestKind, kOneLoop, TRUE, 0);
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if ((Active & (1u << Channel)) == 0) continue;
        UINT32 Failing = (UINT32)(MchBarRead64(Context, Ch(kLaneFailEcc, Channel)) >> kByteFailShift) & 0x1FF;
        for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
          RunState &S = Run[Channel][Byte];
          BOOLEAN Pass = (Failing & (1u << Byte)) == 0;
          if (V == -Range) {
            // A failing first point is recorded two below the range. The next point then does not
            // look adjacent to it for either step size, and a passing one opens a new run.
            INT32 First = Pass ? -Range : -Range - 2;
            S = RunState{First, First, First, First};
          } else if (Pass) {
            if (S.Last != V - Step) S.RunStart = V;
            S.Last = V;
            // Only a longer run replaces the stored one, so the lower of two equal runs wins. With
            // passes from -10 to -2 and from 3 to 12 the widths are 8 and 9, and 3 to 12 is kept.
            if (S.End - S.Start < V - S.RunStart) {
              S.Start = S.RunStart;
              S.End = V;
            }
          }
        }
      }
    }
    if (ParamId == MARGIN_COMMAND_VREF) {
      ApplyCommandVrefAll(Context, Active, 0);
    } else {
      Restore = GetSetMarginParameter(Context, ParamId, 0, 0, TRUE, 0, Rank, 0, 0, FALSE, 0, 2);
    }

    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Active & (1u << Channel)) == 0) continue;
      MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        RunState &S = Run[Channel][Byte];
        // A lane that never passed, or passed at isolated points only, is treated as an empty
        // window at 0. Its centre is 0, so its setting does not move, and its width of 0 counts as
        // too narrow.
        if (S.Start == S.End) S.Start = S.End = 0;
        // A run from 3 to 12 has its centre at 3 + 9 / 2 = 7, with recorded margins of 40 and 50.
        INT32 Centre = S.Start + (S.End - S.Start) / 2;
        if (S.End - S.Start < MinWidth) {
          FailedRanks[Channel] |= (UINT8)(1u << Rank);
          // A narrow window becomes an error only if the option bit is set. In either case the
          // sweep goes on and the centre is still applied.
          if (Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & BIT3) Status = MRC_EYE_TOO_NARROW;
        }
        UINT32 Low = (UINT32)Abs(S.Start - Centre) * 10, High = (UINT32)Abs(S.End - Centre) * 10;
        switch (ParamId) {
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
            // Two sweep steps count as one step of the field, so a centre of 9 moves it by 4. The
            // field is shared by the ranks, which is why each rank's result entry gets the same
            // margins.
            C->ReadVref[Byte] = AddSigned6(C->ReadVref[Byte], Centre / 2);
            for (UINT8 R = 0; R < MRC_RANKS; R++) {
              SetResult(Context, Kind, R, Channel, Byte, Low, High);
              if (RankPresentMask(Context, Channel) & (1u << R)) WriteRxRankTiming(Context, Channel, R, Byte, 255, 0);
            }
            break;
          case MARGIN_RCVEN_DELAY:
            for (UINT8 R = 0; R < MRC_RANKS; R++) {
              if ((RankPresentMask(Context, Channel) & (1u << R)) == 0) continue;
              SetResult(Context, Kind, R, Channel, Byte, Low, High);
              // One sweep step equals four units of the delay: a centre of 5 adds 20. Each present
              // rank moves from its own delay by the same amount.
              C->RcvEnDelay[R][Byte] = (UINT16)Clamp(C->RcvEnDelay[R][Byte] + 4 * Centre, 0, 511);
              WriteRxRankTiming(Context, Channel, R, Byte, 255, 0);
            }
            break;
          case MARGIN_WRITE_VREF:
            if (Ddr4) {
              SetResult(Context, Kind, Rank, Channel, Byte, Low, High);
              UINT8 &Device = Context->Outputs.Channel[Channel].DeviceVref[Rank][Byte];
              // The centre is added in the linear offset scale, since the device holds an MR6
              // code, and the sum is held to the signed byte the conversion takes.
              Device = VrefOffsetToMr6Code((INT8)Clamp(Mr6CodeToVrefOffset(Device) + Centre, -128, 127));
            } else {
              // Nothing is centred in this case; the window's ends are stored as distances from 0.
              // The distances lose their sign, so the two flags keep the fact that the window
              // misses 0: a window from 4 to 20 stores 40 and 200 and sets the first flag.
              Context->Outputs.Training.VrefWindowAboveZero[Rank][Channel][Byte] = S.Start > 0;
              Context->Outputs.Training.VrefWindowBelowZero[Rank][Channel][Byte] = S.End < 0;
              SetResult(Context, Kind, Rank, Channel, Byte, (UINT32)Abs(S.Start) * 10, (UINT32)Abs(S.End) * 10);
            }
            break;
          case MARGIN_COMMAND_VREF:
            SetResult(Context, Kind, Rank, Channel, Byte, (UINT32)Abs(S.Start) * 10, (UINT32)Abs(S.End) * 10);
            break;
          default:
            break;
        }
      }
    }
  }

  if (ParamId == MARGIN_WRITE_VREF && Ddr4) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((ChannelMask & (1u << Channel)) == 0) continue;
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        UINT8 Mask = (UINT8)(1u << Rank);
        if ((RankPresentMask(Context, Channel) & Mask) == 0) continue;
        AverageDeviceVref(Context, Mask);
        UpdateRankParameter(Context, Channel, FALSE, 0, Mask, 0, FALSE, TRUE);
        // A rank with a byte that was too narrow on this channel does not get this second update.
        if ((FailedRanks[Channel] & Mask) == 0) {
          UpdateRankParameter(Context, Channel, TRUE, 0, Mask, MRC_ALL_DEVICES, TRUE, TRUE);
        }
      }
    }
    Context->Outputs.Training.DeviceVrefTrained = 1;
  }
  if (ParamId == MARGIN_RCVEN_DELAY) WaitControllerIdle(Context);
  // A window that was too narrow takes precedence over the status of the last return to 0.
  return Status != MRC_SUCCESS ? Status : Restore;
}

// At each fan point the timing margins are measured and the offset of the eye's middle is added up
// with a weight, and the sum divided by the total weight gives the shift. Without UseFan only the
// centre point is used and the result is plain centring. LoopExponent must be at least 1.
UINT32 CenterTimingWithVrefFan(MEMORY_INIT_CONTEXT *Context, UINT32 *Results, UINT8 ChannelMask, UINT8 Kind,
                               BOOLEAN PerBit, BOOLEAN TwoPass, BOOLEAN ResetPerBit, UINT8 LoopExponent,
                               BOOLEAN UseFan) {
  // The points are in 24ths of the half height of the Vref eye, so they lie at the centre and at a
  // quarter, a half and three quarters of the way to either edge.
  static CONST INT32 kV[7] = {0, -6, -12, -18, 6, 12, 18};
  // These factors multiply the Vref eye height and those in the next table the timing eye width.
  // The centre point counts by height alone and the outermost points by width alone.
  static CONST INT32 kA[7] = {6, 2, 1, 0, 2, 1, 0};
  static CONST INT32 kB[7] = {0, 1, 2, 3, 1, 2, 3};
  static CONST UINT8 kLanes[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  if (Kind != 1 && Kind != 2) return MRC_UNSUPPORTED;
  UINT8 TimingId = Kind == 1 ? MARGIN_READ_TIMING : MARGIN_WRITE_TIMING;
  UINT8 VrefId = Kind == 1 ? MARGIN_READ_VREF : MARGIN_WRITE_VREF;
  UINT8 PerBitId = Kind == 1 ? MARGIN_RX_PER_BIT : MARGIN_TX_PER_BIT;
  BOOLEAN DeviceVref = Context->Outputs.MemoryType == MRC_TYPE_DDR4 && Kind == 2;
  ChannelMask &= ValidChannelMask(Context);
  SetupBasicTest(Context, ChannelMask, (UINT8)(LoopExponent - 1), 0);
  Context->Outputs.Training.TestKind = 14;
  UINT8 Passes = (TwoPass && Kind == 1) ? 2 : 1;
  UINT8 Points = UseFan ? 7 : 1;
  // The sums cover only the points in use: 12 and 12 with the fan, 6 and 0 without it.
  INT64 SumA = 0, SumB = 0;
  for (UINT8 K = 0; K < Points; K++) {
    SumA += kA[K];
    SumB += kB[K];
  }
  UINT8 Bytes = LaneBytes(Context);
  UINT8 TimingKind = GetMarginResultIndex(TimingId);
  // Kept per fan point: the byte results, [point][channel x 9 + byte][side].
  static_assert(sizeof(UINT32) * 7 * 18 * 2 < 2048, "the kept results fit the stack");
  UINT32 Kept[7][18][2];
  UINT32 Width[18], Half[18];
  UINT32 BitResults[MRC_BIT_RESULT_COUNT];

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
      GetSetMarginParameter(Context, PerBitId, (INT32)PER_BIT_CENTRE, 0, TRUE, 0, Rank, 0, 0, TRUE, 0, 0);
    }
    UINT8 VrefRank = DeviceVref ? (UINT8)(1u << Rank) : Rank;
    // The Vref eye of each byte: its height and half height (in 24ths of which the fan steps).
    auto MeasureVref = [&]() {
      // Without the fan, a height of 1 gives the single point a constant weight, which cancels out
      // in the division.
      for (UINT32 I = 0; I < 18; I++) Width[I] = Half[I] = 1;
      if (!UseFan) return;
      if (MeasureByteEyeWidths(Context, Active, Rank, VrefId, kLanes, Width, Half, NULL) != MRC_SUCCESS) {
        // If the height cannot be measured, a half height of 24 makes the Vref offsets equal to
        // the table values, so the fan still has a spread.
        for (UINT32 I = 0; I < 18; I++) Half[I] = 24;
      }
    };
    auto SetVref = [&](UINT8 K) {
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if ((Active & (1u << Channel)) == 0) continue;
        // Outside DDR4 the write Vref is set once per channel, using the half height of byte 0.
        for (UINT8 Byte = 0; Byte < (VrefId == MARGIN_WRITE_VREF && !DeviceVref ? 1 : Bytes); Byte++) {
          // A half height of 20 and the table value -6 give an offset of -5.
          INT32 Offset = (INT32)Half[Channel * 9 + Byte] * kV[K] / 24;
          // The read Vref shares its lane register with the timing the search moves: keep it in the image.
          GetSetMarginParameter(Context, VrefId, Offset, 0, FALSE, Channel, VrefRank,
                                DeviceVref ? (UINT16)(1u << Byte) : Byte, 0, VrefId == MARGIN_READ_VREF, 0, 0);
        }
      }
    };
    MeasureVref();
    ReduceByteMarginOverRanks(Context, Results, TimingId, Rank, (UINT8)(1u << Rank));
    INT64 D[18];
    INT64 T[18];
    for (UINT8 Pass = 0; Pass < Passes; Pass++) {
      if (Passes == 2) {
        for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
          // The first pass writes 0x55 and the second 0xAA, so between them they cover each bit of
          // the mask once.
          if (Active & (1u << Channel)) MchBarWrite8(Context, Ch(kStopControl, Channel) + 2, (UINT8)(0x55u << Pass));
        }
      }
      INT64 S[18] = {};
      for (UINT8 K = 0; K < Points; K++) {
        SetVref(K);
        SearchByteMargins(Context, Results, Active, Rank, Rank, TimingId, kLanes, 31, NULL);
        for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
          if ((Active & (1u << Channel)) == 0) continue;
          for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
            UINT32 I = Channel * 9u + Byte;
            INT64 L = Results[MarginIndex(TimingKind, Rank, Channel, Byte, 0)];
            INT64 U = Results[MarginIndex(TimingKind, Rank, Channel, Byte, 1)];
            // The width comes from the centre point and is reused as a weight for the others, so
            // that point must be first in the table. Margins of 100 and 140 give 24 steps.
            if (K == 0) T[I] = (L + U) / 10;
            // The difference is positive when the eye reaches further on the high side, which
            // later gives a shift upward.
            S[I] += (T[I] * kB[K] + (INT64)Width[I] * kA[K]) * (U - L);
            Kept[K][I][0] = (UINT32)L;
            Kept[K][I][1] = (UINT32)U;
            // The positive half of the fan starts again from the centre point's results.
            if (K == 3) {
              Results[MarginIndex(TimingKind, Rank, Channel, Byte, 0)] = Kept[0][I][0];
              Results[MarginIndex(TimingKind, Rank, Channel, Byte, 1)] = Kept[0][I][1];
            }
          }
        }
      }
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if ((Active & (1u << Channel)) == 0) continue;
        MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
        for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
          UINT32 I = Channel * 9u + Byte;
          D[I] = T[I] * SumB + (INT64)Width[I] * SumA;
          if (D[I] == 0) return MRC_FAILURE;
          // The divisor of 20 turns tenths into steps and halves the difference, and the added
          // term rounds to the nearest step. At a single point, margins of 100 and 140 give (40 +
          // 10) / 20 = 2.
          INT32 Shift = (INT32)((S[I] + Sign(S[I]) * 10 * D[I]) / (20 * D[I]));
          if (Kind == 1) {
            C->ReadStrobeDelayA[Rank][Byte] = (UINT8)Clamp(C->ReadStrobeDelayA[Rank][Byte] + Shift, 0, 63);
            if (Pass == Passes - 1) {
              C->ReadStrobeDelayB[Rank][Byte] = (UINT8)Clamp(C->ReadStrobeDelayB[Rank][Byte] + Shift, 0, 63);
            }
            WriteRxRankTimingAndSelect(Context, Channel, Rank, Byte, 255, 0);
          } else {
            C->TxDataDelay[Rank][Byte] = (UINT16)Clamp(C->TxDataDelay[Rank][Byte] + Shift, 0, 511);
            WriteTxRankTimingAndSelect(Context, Channel, Rank, Byte, 255, 0);
          }
          for (UINT8 K = 0; K < Points; K++) {
            // The kept margins are restated around the new centre, which saves a new measurement
            // before the bit search: a shift of 2 turns 100 and 140 into 120 and 120. A side
            // cannot go below 0.
            INT32 Low = (INT32)Kept[K][I][0] + 10 * Shift, High = (INT32)Kept[K][I][1] - 10 * Shift;
            Kept[K][I][0] = (UINT32)(Low < 0 ? 0 : Low);
            Kept[K][I][1] = (UINT32)(High < 0 ? 0 : High);
          }
          Results[MarginIndex(TimingKind, Rank, Channel, Byte, 0)] = Kept[0][I][0];
          Results[MarginIndex(TimingKind, Rank, Channel, Byte, 1)] = Kept[0][I][1];
        }
        ClearOffsetCache(Context, Channel);
      }
    }

    if (!PerBit) continue;
    // The byte timing has moved since the first measurement, so the Vref eye is measured again at
    // the new centre.
    MeasureVref();
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (Active & (1u << Channel)) MchBarWrite32(Context, Ch(kStopControl, Channel), 0xFFFF3001u);
    }
    INT64 P[18][8] = {};
    for (UINT8 K = 0; K < Points; K++) {
      SetVref(K);
      for (UINT32 I = 0; I < MRC_BIT_RESULT_COUNT; I++) BitResults[I] = 8;
      Context->Outputs.Training.TestLoopExponent = 1;
      // The bit search gets the byte margins of the same fan point, already moved to the new
      // centre.
      SearchBitMargins(Context, Active, Rank, BitResults, &Kept[K][0][0], PerBitId);
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if ((Active & (1u << Channel)) == 0) continue;
        for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
          UINT32 I = Channel * 9u + Byte;
          for (UINT8 Bit = 0; Bit < 8; Bit++) {
            // Both sides start from 8, so subtracting 16 leaves their combined deviation: results
            // of 10 and 9 give 3.
            INT64 Sum = (INT64)BitResults[BitResultIndex(Channel, Byte, Bit, 0)] +
                        BitResults[BitResultIndex(Channel, Byte, Bit, 1)] - 16;
            P[I][Bit] += (T[I] * kB[K] + (INT64)Width[I] * kA[K]) * Sum;
          }
        }
      }
    }
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Active & (1u << Channel)) == 0) continue;
      MchBarWrite32(Context, Ch(kStopControl, Channel), 0xFFFF0001u);
      MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
      UINT8(*Cache)[9][8] = Kind == 1 ? C->RxPerBit : C->TxPerBit;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        UINT32 I = Channel * 9u + Byte;
        INT64 Divisor = D[I] == 0 ? 1 : D[I];
        UINT32 Word = 0;
        for (UINT8 Bit = 0; Bit < 8; Bit++) {
          // The weighted sum is divided by the weight from the timing stage and halved, with
          // halves rounded away from zero: a sum of 3 gives 2 and -3 gives -2.
          INT32 Adjust = (INT32)((P[I][Bit] + Sign(P[I][Bit]) * Divisor) / (2 * Divisor));
          Cache[Rank][Byte][Bit] = (UINT8)Clamp(Cache[Rank][Byte][Bit] + Adjust, 0, 15);
          // All eight bits are written in one word, four bits each with bit 0 lowest, which is why
          // the cached values are held to 15.
          Word |= (UINT32)Cache[Rank][Byte][Bit] << (4 * Bit);
        }
        GetSetMarginParameter(Context, PerBitId, (INT32)Word, 0, FALSE, Channel, Rank, Byte, 0, TRUE, 0, 0);
      }
      ClearOffsetCache(Context, Channel);
      MchBarWrite32(Context, Ch(kStopControl, Channel), 0xFFFF3001u);
      MchBarWrite32(Context, Ch(kStopControl, Channel), 0xFFFF0001u);
    }
  }
  if (Kind == 1) WaitControllerIdle(Context);
  UINT32 Status = MRC_SUCCESS;
  // The fan leaves the Vref at its last point, so the offset returns to 0 here, on the populated
  // channels rather than just those in the mask. On DDR4 writes a single call per channel
  // addresses all ranks and devices. The returned status is that of the last of these calls.
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    for (UINT8 Byte = 0; Byte < (VrefId == MARGIN_WRITE_VREF ? 1 : Bytes); Byte++) {
      Status = GetSetMarginParameter(Context, VrefId, 0, 0, FALSE, Channel, DeviceVref ? 0xF : 0,
                                     DeviceVref ? (UINT16)MRC_ALL_DEVICES : Byte, 0, FALSE, 0, 0);
    }
  }
  return Status;
}
