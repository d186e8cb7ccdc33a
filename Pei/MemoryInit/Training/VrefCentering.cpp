/** @file
  Vref centring after the timing training: the write Vref into the middle of
  the window one sweep measured, and the read and write Vref into the
  weighted middle of the windows seen from several points inside the timing
  eye (per byte and bit for reads, per channel or per DRAM device for
  writes).
**/
#include "Engine/StepFunctions.h"
#include "Training/VrefCentering.h"

#include <Library/BaseMemoryLib.h>
#include <Register/McTestRegs.h>

namespace {

constexpr UINT8 kMaxHalfWindow = 12;
constexpr UINT8 kPointDivisor = 12;   // the points are twelfths of the half window
constexpr INT32 kReadVrefCodeLimit = 31;
// Bounds both the sweep of the per-device write Vref and the offset finally programmed, so a
// device is not set outside the span the search covered.
constexpr INT32 kDeviceVrefLimit = 36;
constexpr UINT8 kPerBitCodeMax = 15;
constexpr UINT32 kPerBitStopControl = 0xFFFF3001u;
constexpr UINT8 kWriteVrefLoopCount = 10;

// The read points (0, then -8 and +8) and the write points of each memory type; all weights 1.
constexpr INT8 kReadLevels[3] = {0, -8, 8};
constexpr INT8 kWritePointsPerDevice[3] = {0, -8, 8};
constexpr INT8 kWritePointsPerChannel[3] = {-4, 4, 0};
constexpr INT32 kWeight = 1;

INT32 Sign(INT32 Value) { return Value > 0 ? 1 : Value < 0 ? -1 : 0; }
INT32 Clamp(INT32 Value, INT32 Low, INT32 High) { return Value < Low ? Low : Value > High ? High : Value; }
// Margins are unsigned tenths of a step. The sum is taken signed and floored at 0, because a shift
// larger than the margin would otherwise wrap to a huge value: 30 moved by -50 gives 0.
UINT32 MoveMargin(UINT32 Margin, INT32 Tenths) {
  INT32 Moved = (INT32)Margin + Tenths;
  return Moved < 0 ? 0 : (UINT32)Moved;
}

// The margins are in tenths, so dividing their sum by 20 gives half the window in whole steps: 120
// and 100 give 11. A sum below 20 gives 0 and falls back to 12, and a wide window such as 300 and
// 200 (25) is also held at 12, which limits how far the timing points leave the centre.
UINT8 HalfWindow(UINT32 Left, UINT32 Right) {
  UINT32 Half = (Left + Right) / 20;
  return (UINT8)((Half == 0 || Half > kMaxHalfWindow) ? kMaxHalfWindow : Half);
}

// Selects RankMask on each channel of ChannelMask and clears the selected channels' offset caches.
UINT8 SelectRanks(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask) {
  // The result holds just the channels where SetTestRankMap returned a nonzero map, so callers
  // loop over this mask rather than the one they passed in. The cache is cleared here so that
  // offsets from an earlier parameter do not add to the new sweep.
  UINT8 Channels = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ChannelMask & (1u << Channel)) == 0) continue;
    if (SetTestRankMap(Context, Channel, RankMask) == 0) continue;
    Channels |= (UINT8)(1u << Channel);
    ZeroMem(Context->Outputs.Channel[Channel].Training.OffsetTrainCache,
            sizeof Context->Outputs.Channel[Channel].Training.OffsetTrainCache);
  }
  return Channels;
}

VOID ClearOffsetCache(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  ZeroMem(Context->Outputs.Channel[Channel].Training.OffsetTrainCache,
          sizeof Context->Outputs.Channel[Channel].Training.OffsetTrainCache);
}

// Moves the read timing of every byte of Channels to Level twelfths of its half window.
VOID SetReadTimingLevel(MEMORY_INIT_CONTEXT *Context, UINT8 Channels, UINT8 Rank, INT8 Level,
                        CONST UINT8 Half[MRC_CHANNELS][MRC_BYTES]) {
  // The product is divided as a signed integer and truncates toward zero: level -8 with a half
  // window of 11 gives -88 / 12 = -7 steps. Level 0 gives offset 0 whatever the half window is.
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
      // Kept in the offset cache, so the read Vref search that follows keeps the timing where it is.
      GetSetMarginParameter(Context, MARGIN_READ_TIMING, Level * Half[Channel][Byte] / kPointDivisor, 0, FALSE,
                            Channel, Rank, Byte, 0, TRUE, 0, 0);
    }
  }
}

// The per-bit phase of the read centring for one rank: every bit's code over the levels.
VOID CenterReadVrefBits(MEMORY_INIT_CONTEXT *Context, UINT32 *MarginArray, UINT8 Channels, UINT8 Rank, UINT8 Levels,
                        CONST UINT8 Half[MRC_CHANNELS][MRC_BYTES]) {
  // Runs after CenterReadVref2D has moved the byte codes of this rank, with the same levels and
  // half windows. It totals how far each bit's two limits lie from the middle setting 8, then
  // moves the bit's cached code by the rounded mean.
  UINT8 Bytes = LaneBytes(Context);
  INT32 Sum[MRC_CHANNELS][MRC_BYTES][8];
  ZeroMem(Sum, sizeof Sum);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (Channels & (1u << Channel)) {
      MchBarWrite32(Context, McTestRegs::kStopControl + McTestRegs::kChannelStride * Channel, kPerBitStopControl);
    }
  }
  UINT32 BitResults[MRC_BIT_RESULT_COUNT];
  // Points at the first read Vref entry of this rank inside the caller's margin array, so the bit
  // search works with the byte margins the byte phase has just stored there.
  UINT32 *ByteResults = &MarginArray[MarginIndex(GetMarginResultIndex(MARGIN_READ_VREF), Rank, 0, 0, 0)];
  for (UINT8 Level = 0; Level < Levels; Level++) {
    SetReadTimingLevel(Context, Channels, Rank, kReadLevels[Level], Half);
    // Both limits of each bit start again from the middle code 8 at each level; otherwise the
    // limits found at one timing point would be the starting values of the next.
    for (UINTN Index = 0; Index < MRC_BIT_RESULT_COUNT; Index++) BitResults[Index] = 8;
    Context->Outputs.PerBitSearch = 1;
    SearchBitMargins(Context, Channels, Rank, BitResults, ByteResults, MARGIN_PER_BIT3);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        for (UINT8 Bit = 0; Bit < 8; Bit++) {
          INT32 Low = (INT32)BitResults[BitResultIndex(Channel, Byte, Bit, 0)];
          INT32 High = (INT32)BitResults[BitResultIndex(Channel, Byte, Bit, 1)];
          // Both limits are codes around 8, so subtracting 16 leaves twice the distance of their
          // middle from 8: limits 6 and 14 give +4, which is two codes up.
          Sum[Channel][Byte][Bit] += kWeight * (Low + High - 16);
        }
      }
    }
  }
  INT32 Weights = kWeight * Levels;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    MRC_TRAINING_CACHE *Cache = &Context->Outputs.Channel[Channel].Training;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      UINT32 Word = 0;
      for (UINT8 Bit = 0; Bit < 8; Bit++) {
        INT32 S = Sum[Channel][Byte][Bit];
        // Dividing by 2 * Weights undoes the doubled distance and the number of levels, and adding
        // Weights with the sign of S first rounds halves away from 0. With three levels S = 9
        // gives (9 + 3) / 6 = 2 codes. The clamp keeps the code within the four bits it gets in
        // Word.
        INT32 Code = Clamp(Cache->PerBit3[Rank][Byte][Bit] + (S + Sign(S) * Weights) / (2 * Weights), 0,
                           kPerBitCodeMax);
        // Eight codes are packed four bits apart, bit 0 in the lowest nibble, because the
        // parameter is written for a whole byte at once.
        Word |= (UINT32)Code << (4 * Bit);
      }
      GetSetMarginParameter(Context, MARGIN_PER_BIT3, (INT32)Word, 0, FALSE, Channel, Rank, Byte, 0, TRUE, 0, 0);
    }
    // Drops the read timing offset that the last level left in the cache; the per-bit codes were
    // written just above.
    ClearOffsetCache(Context, Channel);
  }
}

// Until a per-device centring has run, every DRAM device holds its rank's
// MR6 value: the per-device codes start from it (they are not kept otherwise).
VOID SeedDeviceVrefFromRanks(MEMORY_INIT_CONTEXT *Context) {
  // Once per-device training has set the flag, the codes differ between devices and must not be
  // replaced by the rank's common value, so calling this again is harmless.
  if (Context->Outputs.Training.DeviceVrefTrained != 0) return;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    MRC_CHANNEL_OUT *Out = &Context->Outputs.Channel[Channel];
    UINT8 Present = RankPresentMask(Context, Channel);
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Present & (1u << Rank)) == 0) continue;
      // The low seven bits of the DDR4 MR6 hold the VrefDQ value and its range bit. Ranks 0 and 1
      // index the first DIMM, 2 and 3 the second.
      UINT8 Code = (UINT8)(Out->ModeRegisters[(Rank / 2) & 1][Rank & 1][6] & 0x7F);
      for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) Out->DeviceVref[Rank][Byte] = Code;
    }
  }
}

}  // namespace

INT32 WeightedCentreShift(INT32 Sum, INT32 Weights) {
  // Guards the division. The 20 combines the halving that turns a difference of two sides into a
  // centre shift with the ten tenths of a step. For a sum of 130 over three points, (130 + 30) /
  // 60 = 2 steps; for -90, (-90 - 30) / 60 = -2.
  if (Weights <= 0) return 0;
  return (Sum + Sign(Sum) * Weights * 10) / (Weights * 20);
}

// ---- Write Vref centring step -------------------------------------------------------------

UINT32 CenterWriteVref(MEMORY_INIT_CONTEXT *Context) {
  // Runs one sweep and centres on it, without moving the timing. DDR4 is done once the sweep
  // returns; LPDDR3 goes on to derive a single offset per channel from the margins and window
  // flags the sweep left in the training state.
  UINT32 Type = Context->Outputs.MemoryType;
  if (Type == MRC_TYPE_DDR3) return MRC_UNSUPPORTED_DIMM;
  UINT8 Valid = ValidChannelMask(Context);
  if (Type == MRC_TYPE_DDR4) {
    // The device codes must hold the ranks' MR6 values before the sweep, which would otherwise
    // start from unset codes on a first run.
    SeedDeviceVrefFromRanks(Context);
    WidenReadToRead(Context);
  }
  UINT32 Status = SweepCenterParameter(Context, Valid, MARGIN_WRITE_VREF, FALSE, kWriteVrefLoopCount, FALSE);
  if (Type == MRC_TYPE_DDR4) {
    // The read-to-read spacing is put back before returning, whatever the status is, so that the
    // widened spacing does not stay in force for later steps.
    RestoreReadToRead(Context);
    return Status;
  }
  // LPDDR3: one write Vref per channel, into the middle of what the ranks and bytes saw.
  CONST MRC_TRAINING_STATE *T = &Context->Outputs.Training;
  UINT8 Kind = GetMarginResultIndex(MARGIN_WRITE_VREF);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Present = RankPresentMask(Context, Channel);
    if (Present == 0) continue;
    // These flags tell whether some byte's window lies wholly on one side of the present Vref, so
    // that 0 is not inside it. The flag for a window above zero changes how the left margin is
    // read, the other flag the right one.
    BOOLEAN LowHit = FALSE, HighHit = FALSE;
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Present & (1u << Rank)) == 0) continue;
      for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
        LowHit = LowHit || T->VrefWindowAboveZero[Rank][Channel][Byte];
        HighHit = HighHit || T->VrefWindowBelowZero[Rank][Channel][Byte];
      }
    }
    UINT32 Side[2];   // left, right
    for (UINT8 S = 0; S < 2; S++) {
      BOOLEAN Hit = S == 0 ? LowHit : HighHit;
      // Picks the limit that suits all bytes. Normally that is the smallest margin, hence the
      // start at the largest value. When a window lies beyond zero, its near edge is what counts
      // and the farthest such edge is wanted, so the search starts from 0 and takes the maximum
      // over the flagged bytes.
      UINT32 Value = Hit ? 0 : 0xFFFFFFFFu;
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        if ((Present & (1u << Rank)) == 0) continue;
        for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
          UINT32 Margin = T->MarginResults[MarginIndex(Kind, Rank, Channel, Byte, S)];
          BOOLEAN Flag = S == 0 ? T->VrefWindowAboveZero[Rank][Channel][Byte] : T->VrefWindowBelowZero[Rank][Channel][Byte];
          if (!Hit && Margin < Value) Value = Margin;
          if (Hit && Flag && Margin > Value) Value = Margin;
        }
      }
      Side[S] = Value;
    }
    INT32 Left = (INT32)Side[0], Right = (INT32)Side[1];
    // With zero inside the window the centre is half the difference: left 80, right 120 gives +20
    // tenths. With a window wholly above zero the left margin is itself a positive edge: 30 and
    // 150 give +90. A window wholly below mirrors this to a negative offset. If both flags are
    // set, the first case wins.
    INT32 Offset = LowHit ? (Right + Left) / 2 : HighHit ? -(Right + Left) / 2 : (Right - Left) / 2;
    // The parameter moves in whole steps, so the tenths are dropped toward zero: an offset of 25
    // becomes 2.
    UpdateRankParameter(Context, Channel, TRUE, Offset / 10, 0, 0, FALSE, FALSE);
  }
  return Status;
}

// ---- Two-dimensional read Vref ------------------------------------------------------------

UINT32 CenterReadVref2D(MEMORY_INIT_CONTEXT *Context, UINT32 *MarginArray, UINT8 ChannelMask, BOOLEAN PerRank,
                        BOOLEAN ResetBits, UINT8 LoopCount, BOOLEAN MultiPoint) {
  UINT8 Levels = MultiPoint ? 3 : 1;
  INT32 Weights = kWeight * Levels;
  UINT8 Bytes = LaneBytes(Context);
  UINT8 ReadKind = GetMarginResultIndex(MARGIN_READ_TIMING), VrefKind = GetMarginResultIndex(MARGIN_READ_VREF);
  SetupBasicTest(Context, ChannelMask, LoopCount, 0);
  // Without PerRank there is a single pass under index 0 with all four ranks selected, so the
  // margins then stand for the ranks together and are stored in the entries of rank 0.
  for (UINT8 Rank = 0; Rank < (PerRank ? MRC_RANKS : 1); Rank++) {
    UINT8 RankMask = PerRank ? (UINT8)(1u << Rank) : 0xF;
    if (ResetBits) {
      GetSetMarginParameter(Context, MARGIN_PER_BIT3, (INT32)PER_BIT_CENTRE, 0, TRUE, 0, Rank, 0, 0, TRUE, 0, 0);
    }
    UINT8 Channels = SelectRanks(Context, ChannelMask, RankMask);
    // A rank that no selected channel has is skipped before any sweep.
    if (Channels == 0) continue;

    // Folds the read timing margins of the ranks into rank 0's entries, which is where the half
    // windows below are taken from, also when a higher rank is being centred.
    ReduceByteMarginOverRanks(Context, MarginArray, MARGIN_READ_TIMING, 0, 0xF);
    UINT8 Half[MRC_CHANNELS][MRC_BYTES];
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) {
        // A single-point run uses just level 0, so the half window has no influence there and 1
        // serves as a filler.
        Half[Channel][Byte] = MultiPoint ? HalfWindow(MarginArray[MarginIndex(ReadKind, 0, Channel, Byte, 0)],
                                                      MarginArray[MarginIndex(ReadKind, 0, Channel, Byte, 1)])
                                         : 1;
      }
    }

    INT32 Sum[MRC_CHANNELS][MRC_BYTES];
    UINT32 Low[3][MRC_CHANNELS][MRC_BYTES], High[3][MRC_CHANNELS][MRC_BYTES];
    ZeroMem(Sum, sizeof Sum);
    for (UINT8 Level = 0; Level < Levels; Level++) {
      SetReadTimingLevel(Context, Channels, Rank, kReadLevels[Level], Half);
      SearchByteMargins(Context, MarginArray, Channels, Rank, Rank, MARGIN_READ_VREF, NULL, 63, NULL);
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if ((Channels & (1u << Channel)) == 0) continue;
        for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
          Low[Level][Channel][Byte] = MarginArray[MarginIndex(VrefKind, Rank, Channel, Byte, 0)];
          High[Level][Channel][Byte] = MarginArray[MarginIndex(VrefKind, Rank, Channel, Byte, 1)];
          // High minus low is twice the distance from the present Vref to the centre at this
          // timing point, in tenths. Adding it up over the levels lets each point pull the common
          // code toward its own centre.
          Sum[Channel][Byte] += kWeight * ((INT32)High[Level][Channel][Byte] - (INT32)Low[Level][Channel][Byte]);
        }
      }
    }

    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      MRC_TRAINING_CACHE *Cache = &Context->Outputs.Channel[Channel].Training;
      UINT8 Present = RankPresentMask(Context, Channel);
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        // S is in search steps, and one step of the register code counts for two of them, hence S
        // / 2. With margins 100 and 160 at one point, S = (60 + 10) / 20 = 3 and the code rises by
        // 1.
        INT32 S = WeightedCentreShift(Sum[Channel][Byte], Weights);
        // The cached code is a six-bit signed number; it has to be sign-extended before the
        // arithmetic, or a negative code would look like a large positive one. The clamp to
        // -31..31 keeps the result inside those six bits.
        INT32 Code = (INT8)SignExtendBitField((UINT8)(Cache->ReadVref[Byte] & McTestRegs::kRxVrefMask), 6, 8);
        Code = Clamp(Code + S / 2, -kReadVrefCodeLimit, kReadVrefCodeLimit);
        Cache->ReadVref[Byte] = (UINT8)((UINT32)Code & McTestRegs::kRxVrefMask);
        // The cache has one read Vref per byte, not per rank, so a new code has to reach each rank
        // present. In a per-rank run a later rank therefore starts from the code the earlier one
        // left.
        for (UINT8 R = 0; R < MRC_RANKS; R++) {
          if (Present & (1u << R)) WriteRxRankTimingAndSelect(Context, Channel, R, Byte, 0xFF, 0);
        }
        for (UINT8 Level = 0; Level < Levels; Level++) {
          // The margins are re-expressed from the new centre instead of being measured again: 100
          // and 160 with S = 3 become 130 and 130.
          Low[Level][Channel][Byte] = MoveMargin(Low[Level][Channel][Byte], 10 * S);
          High[Level][Channel][Byte] = MoveMargin(High[Level][Channel][Byte], -10 * S);
        }
        // Level 0 is the unshifted timing, so what later steps read from the array is the Vref
        // margin at the centre of the eye, not that of an outer point.
        MarginArray[MarginIndex(VrefKind, Rank, Channel, Byte, 0)] = Low[0][Channel][Byte];
        MarginArray[MarginIndex(VrefKind, Rank, Channel, Byte, 1)] = High[0][Channel][Byte];
      }
      // The timing offset of the last level is still cached at this point and would otherwise
      // carry over into the per-bit search or the next rank.
      ClearOffsetCache(Context, Channel);
      SelectLaneRank(Context, Channel, TRUE, Rank, 0, 0, TRUE, FALSE);
    }

    // The bits are trimmed after the byte's Vref has moved, since their codes correct what remains
    // around the byte's new centre.
    if (PerRank) CenterReadVrefBits(Context, MarginArray, Channels, Rank, Levels, Half);
  }
  return GetSetMarginParameter(Context, MARGIN_READ_TIMING, 0, 0, TRUE, 0, 0, 0, 0, TRUE, 0, 1);
}

// The passes go from coarse to fine and build on one another. The first resets the bit codes and
// works rank by rank at one timing point; the later ones cover the ranks together at three points
// and start from the codes already found. Loops are fewer (10) in the extra pass for DDR4 with two
// DIMMs on a channel. A failing pass ends the sequence.
UINT32 TrainReadVref2D(MEMORY_INIT_CONTEXT *Context) {
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  UINT8 Valid = ValidChannelMask(Context);
  UINT32 Status = CenterReadVref2D(Context, Results, Valid, TRUE, TRUE, 15, FALSE);
  if (Status != MRC_SUCCESS) return Status;
  BOOLEAN TwoDimms = FALSE;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    TwoDimms = TwoDimms || (IsChannelPopulated(&Context->Outputs, Channel) && Context->Outputs.Channel[Channel].DimmCount > 1);
  }
  if (Context->Outputs.MemoryType == MRC_TYPE_DDR4 && TwoDimms) {
    Status = CenterReadVref2D(Context, Results, Valid, FALSE, FALSE, 10, TRUE);
    if (Status != MRC_SUCCESS) return Status;
  }
  return CenterReadVref2D(Context, Results, Valid, FALSE, FALSE, 15, TRUE);
}

// ---- Two-dimensional write Vref -----------------------------------------------------------

UINT32 CenterWriteVrefPerChannel(MEMORY_INIT_CONTEXT *Context) {
  // One Vref serves a whole channel here, so the ranks' margins are folded first and the channel's
  // figure is read from rank 0, byte 0. Three timing points then give a mean shift, while the
  // smallest margins of the three are what is kept.
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  UINT8 Valid = ValidChannelMask(Context);
  UINT8 TimingKind = GetMarginResultIndex(MARGIN_WRITE_TIMING), VrefKind = GetMarginResultIndex(MARGIN_WRITE_VREF);
  SetupBasicTest(Context, Valid, 17, 0);
  UINT8 Channels = SelectRanks(Context, Valid, 0xF);
  ReduceMarginOverRanks(Context, Results, MARGIN_WRITE_TIMING, 0xF, 0);
  ReduceMarginOverRanks(Context, Results, MARGIN_WRITE_VREF, 0xF, 0);
  UINT8 Half[MRC_CHANNELS];
  INT32 Sum[MRC_CHANNELS] = {0, 0};
  UINT32 Left[MRC_CHANNELS] = {0xFFFFFFFFu, 0xFFFFFFFFu}, Right[MRC_CHANNELS] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    Half[Channel] = HalfWindow(Results[MarginIndex(TimingKind, 0, Channel, 0, 0)],
                               Results[MarginIndex(TimingKind, 0, Channel, 0, 1)]);
  }
  // The points lie a third of the half window out: a half window of 9 gives -36 / 12 = -3, then
  // +3, then 0. The centre comes last, so the timing is already back there when the sweeps end.
  for (INT8 Point : kWritePointsPerChannel) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
        GetSetMarginParameter(Context, MARGIN_WRITE_TIMING, Point * Half[Channel] / kPointDivisor, 0, FALSE, Channel, 0,
                              Byte, 0, FALSE, 0, 1);
      }
    }
    SearchRankMargins(Context, Results, Channels, 0xF, 0xFF, MARGIN_WRITE_VREF, TRUE, 63, NULL);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      UINT32 L = Results[MarginIndex(VrefKind, 0, Channel, 0, 0)], R = Results[MarginIndex(VrefKind, 0, Channel, 0, 1)];
      Sum[Channel] += kWeight * ((INT32)R - (INT32)L);
      // Unlike the read centring, the worst margin over the three points is recorded. Left 70, 60,
      // 80 and right 100, 110, 120 sum to 120, a shift of 2; the stored margins are 60 + 20 = 80
      // and 100 - 20 = 80.
      if (L < Left[Channel]) Left[Channel] = L;
      if (R < Right[Channel]) Right[Channel] = R;
    }
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    INT32 Offset = WeightedCentreShift(Sum[Channel], kWeight * 3);
    GetSetMarginParameter(Context, MARGIN_WRITE_VREF, Offset, 0, FALSE, Channel, 0xF, 0, 0, TRUE, 0, 2);
    // The result belongs to the channel, so it is copied into each byte's entry and readers may
    // use whichever byte they index.
    for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) {
      Results[MarginIndex(VrefKind, 0, Channel, Byte, 0)] = MoveMargin(Left[Channel], 10 * Offset);
      Results[MarginIndex(VrefKind, 0, Channel, Byte, 1)] = MoveMargin(Right[Channel], -10 * Offset);
    }
    ClearOffsetCache(Context, Channel);
  }
  return GetSetMarginParameter(Context, MARGIN_WRITE_TIMING, 0, 0, TRUE, 0, 0, 0, 0, FALSE, 0, 2);
}

// RankBit is expected to name one rank, whose lowest set bit gives the index for codes and
// margins. The flow is to measure each byte at three write timings, move each device code by the
// weighted shift, then program the rank's common value followed by the individual ones.
UINT32 CenterWriteVrefPerDevice(MEMORY_INIT_CONTEXT *Context, UINT32 *MarginArray, UINT8 ChannelMask, UINT8 RankBit) {
  MRC_TRAINING_STATE *T = &Context->Outputs.Training;
  // Seeding has to come before the flag is set, because SeedDeviceVrefFromRanks returns at once
  // when the flag is nonzero.
  SeedDeviceVrefFromRanks(Context);
  if (T->DeviceVrefTrained == 0) T->DeviceVrefTrained = 1;
  UINT8 Rank = LowestRank(RankBit);
  UINT8 Bytes = LaneBytes(Context);
  UINT8 TimingKind = GetMarginResultIndex(MARGIN_WRITE_TIMING), VrefKind = GetMarginResultIndex(MARGIN_WRITE_VREF);
  SetupBasicTest(Context, ChannelMask, 15, 0);
  UINT8 Channels = SelectRanks(Context, ChannelMask, RankBit);
  ReduceByteMarginOverRanks(Context, MarginArray, MARGIN_WRITE_TIMING, Rank, RankBit);
  UINT8 Half[MRC_CHANNELS][MRC_BYTES];
  UINT8 OldCode[MRC_CHANNELS][MRC_BYTES];
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) {
      Half[Channel][Byte] = HalfWindow(MarginArray[MarginIndex(TimingKind, Rank, Channel, Byte, 0)],
                                       MarginArray[MarginIndex(TimingKind, Rank, Channel, Byte, 1)]);
      // The starting code is saved before the sweeps, so the new code is built from the setting
      // the margins were measured against.
      OldCode[Channel][Byte] = Context->Outputs.Channel[Channel].DeviceVref[Rank][Byte];
    }
  }
  UINT32 MinWindow = (UINT32)GetMinimumEyeWidth(Context, FALSE) * 10;
  INT32 Sum[MRC_CHANNELS][MRC_BYTES];
  UINT32 Left[3][MRC_CHANNELS][MRC_BYTES], Right[3][MRC_CHANNELS][MRC_BYTES];
  BOOLEAN Narrow[MRC_CHANNELS] = {FALSE, FALSE};
  ZeroMem(Sum, sizeof Sum);
  for (UINT8 Point = 0; Point < 3; Point++) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        GetSetMarginParameter(Context, MARGIN_WRITE_TIMING, kWritePointsPerDevice[Point] * Half[Channel][Byte] / kPointDivisor,
                              0, FALSE, Channel, Rank, Byte, 0, FALSE, 0, 0);
      }
    }
    SearchByteMargins(Context, MarginArray, Channels, RankBit, RankBit, MARGIN_WRITE_VREF, NULL, kDeviceVrefLimit, NULL);
    ReduceByteMarginOverRanks(Context, MarginArray, MARGIN_WRITE_VREF, Rank, RankBit);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        UINT32 L = MarginArray[MarginIndex(VrefKind, Rank, Channel, Byte, 0)];
        UINT32 R = MarginArray[MarginIndex(VrefKind, Rank, Channel, Byte, 1)];
        Left[Point][Channel][Byte] = L;
        Right[Point][Channel][Byte] = R;
        Sum[Channel][Byte] += kWeight * ((INT32)R - (INT32)L);
        // A window narrower than the minimum eye width at a single byte and point marks the whole
        // channel, because the common MR6 value is averaged over its devices. Both figures are in
        // tenths.
        if (L + R < MinWindow) Narrow[Channel] = TRUE;
      }
    }
  }

  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    if ((RankPresentMask(Context, Channel) & RankBit) == 0) continue;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      INT32 Offset = WeightedCentreShift(Sum[Channel][Byte], kWeight * 3);
      // An MR6 code has a range bit beside its value and cannot be added to directly. It is turned
      // into a linear offset, shifted, held to the limit and turned back: offset 34 with shift 5
      // is cut from 39 to 36.
      INT32 Linear = Clamp(Mr6CodeToVrefOffset(OldCode[Channel][Byte]) + Offset, -kDeviceVrefLimit, kDeviceVrefLimit);
      Context->Outputs.Channel[Channel].DeviceVref[Rank][Byte] = VrefOffsetToMr6Code((INT8)Linear);
      for (UINT8 Point = 0; Point < 3; Point++) {
        Left[Point][Channel][Byte] = MoveMargin(Left[Point][Channel][Byte], 10 * Offset);
        Right[Point][Channel][Byte] = MoveMargin(Right[Point][Channel][Byte], -10 * Offset);
      }
      // Point 0 is the unshifted write timing, so the array keeps the margins of the eye's centre,
      // as in the read centring.
      MarginArray[MarginIndex(VrefKind, Rank, Channel, Byte, 0)] = Left[0][Channel][Byte];
      MarginArray[MarginIndex(VrefKind, Rank, Channel, Byte, 1)] = Right[0][Channel][Byte];
    }
  }
  // Runs after the new codes of all channels are stored, since the common value must reflect them,
  // and before the updates below that send it.
  AverageDeviceVref(Context, RankBit);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    // The rank's common Vref (its averaged MR6) first, unless a point was too
    // narrow to trust; then every device's own code, which the common write
    // would otherwise overwrite. A narrow channel keeps its common Vref and
    // still gets its devices' codes.
    if (!Narrow[Channel]) UpdateRankParameter(Context, Channel, FALSE, 0, RankBit, 0, FALSE, TRUE);
    UpdateRankParameter(Context, Channel, TRUE, 0, RankBit, MRC_ALL_DEVICES, TRUE, TRUE);
    ClearOffsetCache(Context, Channel);
  }
  return GetSetMarginParameter(Context, MARGIN_WRITE_TIMING, 0, 0, TRUE, 0, 0, 0, 0, FALSE, 0, 0);
}

UINT32 TrainWriteVref2D(MEMORY_INIT_CONTEXT *Context) {
  if (Context->Outputs.MemoryType != MRC_TYPE_DDR4) return CenterWriteVrefPerChannel(Context);
  UINT8 Valid = ValidChannelMask(Context), Ranks = 0;
  // The union over the channels: a rank found on just one channel is still trained, and the other
  // channel drops out inside because SelectRanks or the presence check skips it.
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Ranks |= RankPresentMask(Context, Channel);
  UINT32 Status = MRC_SUCCESS;
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if (Ranks & (1u << Rank)) {
      Status = CenterWriteVrefPerDevice(Context, Context->Outputs.Training.MarginResults, Valid, (UINT8)(1u << Rank));
    }
  }
  return Status;
}
