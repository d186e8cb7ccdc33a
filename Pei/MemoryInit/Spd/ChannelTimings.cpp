/** @file
  The channel timing registers from the selected timing set: precharge and
  activate timings, power-down timings, the four turnaround words and the ODT
  pattern; the turnaround overrides and maxima; and the timing-field writer
  that later steps adjust single fields with.

  Differences of two timings (tCWL - tCL and the like) are taken signed and a
  negative result clamps to the field's lower bound (0 where the field has
  none): in unsigned arithmetic a tCL above tCWL would wrap to the upper clamp.
**/
#include "Spd/ChannelTiming.h"

#include <Register/MchBarRegs.h>
#include <Register/McTimingRegs.h>

using namespace McTimingRegs;

namespace {
INT32 Clamp(INT32 Value, INT32 Low, INT32 High) { return Value < Low ? Low : Value > High ? High : Value; }
INT32 Min(INT32 A, INT32 B) { return A < B ? A : B; }
INT32 Max(INT32 A, INT32 B) { return A > B ? A : B; }
// A divisor of 0 gives 0 instead of a divide fault, so a clock period of 0 becomes zero clocks and
// the caller's bounds decide what reaches the register.
UINT32 CeilDiv(UINT32 A, UINT32 B) { return B == 0 ? 0 : (A + B - 1) / B; }

INT32 Timing(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT32 Word) { return SelectedTiming(Context, Channel, Word); }
// ceil(Picoseconds / (2 x UI)): a time in clocks at the unit interval the engine uses.
INT32 ClocksOf(MEMORY_INIT_CONTEXT *Context, UINT32 Picoseconds) {
  // Two unit intervals make one clock: at a unit interval of 625 ps, 5500 ps is 4.4 clocks and
  // rounds up to 5.
  return (INT32)CeilDiv(Picoseconds, 2u * GetUnitInterval(Context));
}
BOOLEAN IsLpddr3(MEMORY_INIT_CONTEXT *Context) { return Context->Outputs.MemoryType == MRC_TYPE_LPDDR3; }
BOOLEAN IsDdr4(MEMORY_INIT_CONTEXT *Context) { return Context->Outputs.MemoryType == MRC_TYPE_DDR4; }
BOOLEAN IsGroupBFamily(MEMORY_INIT_CONTEXT *Context) {
  return Context->Inputs.CpuFamilyModel == 0x506E0 || Context->Inputs.CpuFamilyModel == 0x906E0;
}

// Mask is the field mask before shifting. A negative Value keeps its low two's complement bits,
// which the signed receive-window start relies on: -3 under mask 0xF is stored as 0xD.
UINT32 PutField(UINT32 Word, UINT32 Shift, UINT32 Mask, INT32 Value) {
  return (Word & ~(Mask << Shift)) | (((UINT32)Value & Mask) << Shift);
}
UINT32 GetField(UINT32 Word, UINT32 Shift, UINT32 Mask) { return (Word >> Shift) & Mask; }

// Where a per-channel field kind lives: the turnaround word (or 0x4070 for
// kinds 8 and 9), the field's position and width, and a second position that
// takes the same value (0xFF: none).
struct FieldPlace {
  UINT8 Word;        // 0-3 turnaround words, 4 the 0x4070 word
  UINT8 Shift;
  UINT8 Mask;
  UINT8 Shift2;
};
constexpr UINT8 kNoShift = 0xFF;
constexpr UINT8 kReadWriteWord = 4;

// Returns FALSE and leaves Place unwritten for kinds that have no single place in these words (the
// receive-window kinds, the round trip and unknown numbers), so a caller must test the result
// before using Place.
BOOLEAN GetFieldPlace(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, FieldPlace *Place) {
  // Without bank groups the different-bank-group field follows the same-bank-group one.
  UINT8 Twin = IsDdr4(Context) ? kNoShift : (UINT8)kOtherGroupShift;
  switch (Kind) {
    case TIMING_FIELD_RR_RANK: *Place = {kReadToRead, kOtherRankShift, 0x3F, kNoShift}; return TRUE;
    case TIMING_FIELD_RR_DIMM: *Place = {kReadToRead, kOtherDimmShift, 0x3F, kNoShift}; return TRUE;
    case TIMING_FIELD_WW_RANK: *Place = {kWriteToWrite, kOtherRankShift, 0x3F, kNoShift}; return TRUE;
    case TIMING_FIELD_WW_DIMM: *Place = {kWriteToWrite, kOtherDimmShift, 0x3F, kNoShift}; return TRUE;
    case TIMING_FIELD_RW_RANK: *Place = {kReadToWrite, kOtherRankShift, 0x3F, kNoShift}; return TRUE;
    case TIMING_FIELD_RW_DIMM: *Place = {kReadToWrite, kOtherDimmShift, 0x3F, kNoShift}; return TRUE;
    case TIMING_FIELD_WR_RANK: *Place = {kWriteToRead, kOtherRankShift, 0x3F, kNoShift}; return TRUE;
    case TIMING_FIELD_WR_DIMM: *Place = {kWriteToRead, kOtherDimmShift, 0x3F, kNoShift}; return TRUE;
    // The two gap kinds are three bits wide and stored two below their value; SetTimingField and
    // GetTimingField apply that bias, not this table.
    case TIMING_FIELD_RW_GAP: *Place = {kReadWriteWord, kReadWriteField8Shift, 7, kNoShift}; return TRUE;
    case TIMING_FIELD_ODT_GAP: *Place = {kReadWriteWord, kReadWriteField9Shift, 7, kNoShift}; return TRUE;
    // This kind fills both bank-group fields on every memory type, unlike the WR_SAME and RW_SAME
    // kinds, whose second position depends on Twin.
    case TIMING_FIELD_RR_GROUP: *Place = {kReadToRead, kSameGroupShift, 0x3F, (UINT8)kOtherGroupShift}; return TRUE;
    case TIMING_FIELD_WR_SAME: *Place = {kWriteToRead, kSameGroupShift, 0x7F, Twin}; return TRUE;
    case TIMING_FIELD_WR_OTHER: *Place = {kWriteToRead, kOtherGroupShift, 0x3F, kNoShift}; return TRUE;
    case TIMING_FIELD_RW_SAME: *Place = {kReadToWrite, kSameGroupShift, 0x3F, Twin}; return TRUE;
    case TIMING_FIELD_RW_OTHER: *Place = {kReadToWrite, kOtherGroupShift, 0x3F, kNoShift}; return TRUE;
    default: return FALSE;
  }
}

// The copies sit in a packed record: read and write them by value.
UINT32 ReadCopy(CONST TRAINING_CHANNEL_COPIES *Copies, UINT8 Word) {
  return Word == kReadWriteWord ? Copies->ReadWriteTiming : Copies->SavedTurnaround[Word];
}
// Word must be 0 to 4: anything other than kReadWriteWord is used directly as an index into
// SavedTurnaround.
VOID WriteCopy(TRAINING_CHANNEL_COPIES *Copies, UINT8 Word, UINT32 Value) {
  if (Word == kReadWriteWord) {
    Copies->ReadWriteTiming = Value;
  } else {
    Copies->SavedTurnaround[Word] = Value;
  }
}
UINT32 RegisterOf(UINT8 Channel, UINT8 Word) {
  return Word == kReadWriteWord ? Ch(kReadWriteTiming, Channel) : Ch(Turnaround(Word), Channel);
}

// Field i (0-15) of the turnaround words in the overrides' order: kind i / 4, field i % 4.
constexpr UINT8 kFieldShift[4] = {kSameGroupShift, kOtherGroupShift, kOtherRankShift, kOtherDimmShift};
// The same-group field of the write-to-read word is the one turnaround field with a mask of its
// own; the other fifteen share kTurnaroundFieldMask.
UINT32 FieldMask(UINT32 Index) { return Index == 4 * kWriteToRead ? kWriteToReadSameGroupMask : kTurnaroundFieldMask; }

// Rank-timing kind: every selected rank's round trip set to Value with its IO
// latency moved by the same amount from where the delta started, so the
// receive point stays put while the read pipeline shortens.
VOID SetRoundTripField(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, INT8 Value, BOOLEAN UpdateImage, UINT8 RankMask) {
  MRC_TRAINING_CACHE *T = &Context->Outputs.Channel[Channel].Training;
  // The latency writers take their values from the training cache and not from arguments, so a
  // register-only change has to pass through the cache. These snapshots let it be put back
  // afterwards.
  UINT8 SavedRtl[MRC_RANKS], SavedIol[MRC_RANKS];
  INT8 SavedDelta[MRC_RANKS];
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    SavedRtl[Rank] = T->RoundTripLatency[Rank];
    SavedIol[Rank] = T->IoLatency[Rank];
    SavedDelta[Rank] = T->RoundTripDelta[Rank];
  }
  UINT8 Present = RankPresentMask(Context, Channel) & RankMask;
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if ((Present & (1u << Rank)) == 0) continue;
    // Taking the old delta off recovers the latency the delta started from, so repeated calls do
    // not add up. With a round trip of 50, a delta of -2 and an IO latency of 6, Value 46 gives
    // Base 52, Delta -6 and an IO latency of 6 + 2 - 6 = 2. A second call with 46 finds Base 52
    // again and changes nothing.
    INT32 Base = (INT32)T->RoundTripLatency[Rank] - T->RoundTripDelta[Rank];
    INT32 Delta = Clamp((INT32)Value - Base, -128, 127);
    T->IoLatency[Rank] = (UINT8)Clamp((INT32)T->IoLatency[Rank] - T->RoundTripDelta[Rank] + Delta, 0, kIoLatencyMax);
    T->RoundTripDelta[Rank] = (INT8)Delta;
    T->RoundTripLatency[Rank] = (UINT8)Clamp(Value, 0, kRoundTripMax);
  }
  // Both registers hold one field per rank and are rewritten whole, so ranks outside the mask are
  // written again with their cached values.
  ProgramRoundTripLatency(Context, Channel);
  ProgramIoLatency(Context, Channel);
  if (!UpdateImage) {
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      T->RoundTripLatency[Rank] = SavedRtl[Rank];
      T->IoLatency[Rank] = SavedIol[Rank];
      T->RoundTripDelta[Rank] = SavedDelta[Rank];
    }
  }
}

// Receive-window kinds: the byte's start (4-bit signed, -4..6) or length (0..7)
// moved by Delta from its copy; both copies of the field in the lane register take it.
VOID SetReceiveWindowField(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Byte, UINT8 Kind, INT8 Delta,
                           BOOLEAN UpdateImage) {
  TRAINING_CHANNEL_COPIES *Copies = &GetRegisterCopies(Context)->Channel[Channel];
  // One byte gives a loop of a single pass; a Byte of MRC_BYTES or more covers bytes 0 to
  // LaneBytes - 1.
  UINT8 First = Byte < MRC_BYTES ? Byte : 0, Last = Byte < MRC_BYTES ? Byte : (UINT8)(LaneBytes(Context) - 1);
  for (UINT8 Each = First; Each <= Last; Each++) {
    UINT32 Word = Copies->LaneRxControl[Each];
    if (Kind == TIMING_FIELD_RX_START) {
      INT32 Current = (INT32)GetField(Word, kRxWindowStartShift, 0xF);
      // Sign-extends the 4-bit field before the addition. A stored 0xD is 13, becomes -3, and with
      // a Delta of 2 ends as -1, which goes back as 0xF in both positions.
      if (Current & 8) Current -= 16;
      INT32 Start = Clamp(Current + Delta, -4, 6);
      Word = PutField(PutField(Word, kRxWindowStartShift, 0xF, Start), kRxWindowStart2Shift, 0xF, Start);
    } else {
      INT32 Length = Clamp((INT32)GetField(Word, kRxWindowLengthShift, 7) + Delta, 0, 7);
      Word = PutField(PutField(Word, kRxWindowLengthShift, 7, Length), kRxWindowLength2Shift, 7, Length);
    }
    // The new word was derived from the copy, not from the register. While UpdateImage is FALSE,
    // successive calls therefore all measure Delta from the same starting point and do not
    // accumulate.
    MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Each, kLaneRxControl), Word);
    if (UpdateImage) Copies->LaneRxControl[Each] = Word;
  }
}
}  // namespace

// Value is a clock count for the turnaround, gap and round-trip kinds but a signed step for the
// two receive-window kinds. An out-of-range channel or an unknown kind returns without writing
// anything.
VOID SetTimingField(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Byte, UINT8 Kind, INT8 Value,
                    BOOLEAN UpdateImage, UINT8 RankMask) {
  if (Channel >= MRC_CHANNELS) return;
  if (Kind == TIMING_FIELD_RX_START || Kind == TIMING_FIELD_RX_LENGTH) {
    SetReceiveWindowField(Context, Channel, Byte, Kind, Value, UpdateImage);
    return;
  }
  if (Kind == TIMING_FIELD_ROUND_TRIP) {
    SetRoundTripField(Context, Channel, Value, UpdateImage, RankMask);
    return;
  }
  FieldPlace Place;
  if (!GetFieldPlace(Context, Kind, &Place)) return;
  // The gap fields hold the value less two: 6 is stored as 4, and the three bits cover values from
  // 2 to 9. Anything outside that range is clamped on the next line, not wrapped.
  INT32 Field = Place.Word == kReadWriteWord ? (INT32)Value - 2 : (INT32)Value;
  Field = Clamp(Field, 0, Place.Mask);
  TRAINING_CHANNEL_COPIES *Copies = &GetRegisterCopies(Context)->Channel[Channel];
  // The word is built from the copy, so its other fields go out as the copy has them. An earlier
  // register-only change to a different field of the same word is undone by this write.
  UINT32 Word = PutField(ReadCopy(Copies, Place.Word), Place.Shift, Place.Mask, Field);
  // The second position is six bits wide even where the first has seven. A same-group
  // write-to-read value of 70 is stored as 70 in the first and 63 in the second.
  if (Place.Shift2 != kNoShift) Word = PutField(Word, Place.Shift2, kTurnaroundFieldMask, Min(Field, 0x3F));
  if (Place.Word == kReadWriteWord) Word &= kReadWriteTimingWritable;
  MchBarWrite32(Context, RegisterOf(Channel, Place.Word), Word);
  if (UpdateImage) WriteCopy(Copies, Place.Word, Word);
}

// Reads the copy, so a value set with UpdateImage FALSE does not show here. An invalid channel or
// a kind without a place returns 0, which a caller cannot tell from a turnaround field that holds
// 0.
INT8 GetTimingField(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Kind) {
  FieldPlace Place;
  if (Channel >= MRC_CHANNELS || !GetFieldPlace(Context, Kind, &Place)) return 0;
  INT32 Field = (INT32)GetField(ReadCopy(&GetRegisterCopies(Context)->Channel[Channel], Place.Word), Place.Shift,
                                Place.Mask);
  return (INT8)(Place.Word == kReadWriteWord ? Field + 2 : Field);
}

// DDR4 ignores Value, and the other types use it up to 1867 only. At 1600, ProgramPowerDownTimings
// passes 3 and gets 7 clocks, while SetChannelCommandRate passes the command rate and gets 5 for
// 1N or 6 for 2N.
UINT8 GetPowerDownExitClocks(UINT32 MemoryType, UINT32 DataRate, UINT8 Value) {
  if (MemoryType == MRC_TYPE_DDR4) return DataRate <= 1600 ? 5 : DataRate <= 1867 ? 6 : DataRate <= 2133 ? 7 : 8;
  if (DataRate <= 1600) return (UINT8)(Value + 4);
  if (DataRate <= 1867) return Value <= 2 ? 6 : 7;
  return DataRate <= 2133 ? 7 : 8;
}

VOID ProgramPrechargeActivateTimings(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  BOOLEAN Lpddr3 = IsLpddr3(Context);
  INT32 Tcl = Timing(Context, Channel, TIMING_TCL), Tcwl = Timing(Context, Channel, TIMING_TCWL);
  INT32 Trp = Timing(Context, Channel, TIMING_TRCD_TRP), Twr = Timing(Context, Channel, TIMING_TWR);
  // The word starts at zero and its fields are ORed in unmasked, so the clamps also keep a large
  // timing from spilling into the neighbouring field.
  UINT32 Word = (UINT32)Clamp(Trp, 8, 63) << kTrpShift;
  // LPDDR3 precharges all banks more slowly than a single one, and the register takes the
  // difference: 17 clocks against 15 is stored as 2, with 3 as the most it can express.
  if (Lpddr3) Word |= (UINT32)Clamp(Timing(Context, Channel, TIMING_TRPAB) - Trp, 0, 3) << kTrpabExtraShift;
  Word |= (UINT32)Clamp(Timing(Context, Channel, TIMING_TRAS), 28, 64) << kTrasShift;
  Word |= (UINT32)Clamp(Timing(Context, Channel, TIMING_TRTP), 6, 15) << kTrtpShift;
  // With tCWL 14 and tWR 16 this stores 34; sums below 23 are raised to 23.
  Word |= (UINT32)Clamp(Tcwl + Twr + 4, 23, 96) << kWriteToPrechargeShift;
  TRAINING_CHANNEL_COPIES *Copies = &GetRegisterCopies(Context)->Channel[Channel];
  MchBarWrite32(Context, Ch(kPrechargeActivate, Channel), Word);
  Copies->PrechargeActivate = Word;

  Word = (UINT32)Clamp(Timing(Context, Channel, TIMING_TFAW), 16, 63) << kTfawShift;
  // DDR4 separates activates within a bank group from those across groups. The other types have a
  // single tRRD, which feeds both fields.
  INT32 Long = IsDdr4(Context) ? Timing(Context, Channel, TIMING_TRRD_L) : Timing(Context, Channel, TIMING_TRRD);
  INT32 Short = IsDdr4(Context) ? Timing(Context, Channel, TIMING_TRRD_S) : Long;
  Word |= (UINT32)Clamp(Long, 4, 15) << kTrrdLongShift | (UINT32)Clamp(Short, 4, 15) << kTrrdShortShift;
  Word |= kActivateSpacingFixed;
  MchBarWrite32(Context, Ch(kActivateSpacing, Channel), Word);
  Copies->ActivateSpacing = Word;

  UINT32 TckFs = SelectedTck(Context, Channel);
  Word = (UINT32)Clamp(Tcl - Tcwl, 0, 7) << kClToCwlShift;
  Word |= (UINT32)Clamp(Tcl, 5, 31) << kTclShift;
  // ProgramChannelTimings reads this field back from the copy to choose the ODT pattern, so a
  // change to the offset or the clamp also moves that choice.
  Word |= (UINT32)Clamp(Lpddr3 ? Tcwl - 2 : Tcwl - 1, 4, 20) << kWriteDelayShift;
  // 8.5 ns in femtoseconds over the clock period: at 1250000 fs it is 6.8 and rounds up to 7.
  // There is an upper cap of 31 but no lower one.
  Word |= (UINT32)Min((INT32)CeilDiv(8500000u, TckFs), 31) << kRefreshGapShift;
  if (Lpddr3) {
    if (Context->Outputs.State.LpddrOdtActive) {
      // Stored without the bias of two that SetTimingField uses. At a unit interval of 625 ps,
      // 1750 ps takes 2 clocks, the field becomes 3 and GetTimingField reports it as 5.
      Word |= (UINT32)Min(ClocksOf(Context, 1750) + 1, 7) << kReadWriteField9Shift;
      Word |= kLpddrOdt;
    }
    Word |= (UINT32)Clamp(Tcwl - ClocksOf(Context, 3500) - 1, 0, 7) << kWriteOdtShift;
  } else if (IsDdr4(Context) && Context->Inputs.CpuFamilyModel == 0x906E0) {
    Word |= 1u << kReadWriteField9Shift;
  }
  // The register takes only some of the bits; the copy is the word as written,
  // so a field writer that rewrites the word puts back what the register holds.
  Word &= kReadWriteTimingWritable;
  MchBarWrite32(Context, Ch(kReadWriteTiming, Channel), Word);
  Copies->ReadWriteTiming = Word;
}

// Computes the starting values of the four words and replaces their copies completely. Overrides,
// DIMM adjustments and field changes made earlier are lost, so those steps have to come after this
// one.
VOID ProgramTurnarounds(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  BOOLEAN Lpddr3 = IsLpddr3(Context), Ddr4 = IsDdr4(Context);
  UINT32 Rate = Context->Outputs.DataRate;
  INT32 Tcl = Timing(Context, Channel, TIMING_TCL), Tcwl = Timing(Context, Channel, TIMING_TCWL);
  // On DDR4 the column spacing within a bank group grows with the data rate while the spacing
  // across groups stays at 4 clocks. The other types have no bank groups and use 4 for both.
  INT32 Same = (!Ddr4 || Rate < 1334) ? 4 : Rate <= 1867 ? 5 : Rate <= 2400 ? 6 : 7;

  // The comparisons add one clock each. A DDR4 channel at 2133 with tCL 15 and tCWL 11 gets 15 -
  // 11 + 7 + 1 + 1 = 13.
  INT32 R = Lpddr3 ? Tcl + ClocksOf(Context, 5500) - Tcwl + 6 : Tcl - Tcwl + 7 + (Rate > 1067) + (Rate >= 1601);
  R = Max(R, 0);
  UINT32 ReadToWrite = (UINT32)Min(R, 54) << kSameGroupShift | (UINT32)Min(R, 54) << kOtherGroupShift |
                       (UINT32)Min(R, 54) << kOtherRankShift | (UINT32)Min(R + 1, 54) << kOtherDimmShift;

  INT32 WtrLong = Ddr4 ? Timing(Context, Channel, TIMING_TWTR_L) : Timing(Context, Channel, TIMING_TWTR);
  INT32 WtrShort = Ddr4 ? Timing(Context, Channel, TIMING_TWTR_S) : WtrLong;
  // tWTR binds a read to a write on the same rank, so it is left out here. With tCL 15 and tCWL 11
  // the sum is 3 and rises to the floor of 4.
  INT32 OtherRank = Lpddr3 ? 8 : Clamp(Tcwl - Tcl + 7, 4, 54);
  // With tCWL 14 and a tWTR_L of 9 the same-group field is 29; a tWTR_S of 3 makes the other-group
  // field 23. The higher cap of 86 fits because the same-group field is the wider one.
  UINT32 WriteToRead = (UINT32)Clamp(Tcwl + WtrLong + 6, 0, 86) << kSameGroupShift |
                       (UINT32)Clamp(Tcwl + WtrShort + 6, 0, 54) << kOtherGroupShift |
                       (UINT32)OtherRank << kOtherRankShift | (UINT32)OtherRank << kOtherDimmShift;

  UINT32 ReadToRead = (UINT32)Same << kSameGroupShift | 4u << kOtherGroupShift |
                      (Lpddr3 ? 7u : 6u) << kOtherRankShift | (Lpddr3 ? 8u : 7u) << kOtherDimmShift;
  // Active LPDDR3 termination costs two more clocks between writes to different ranks or DIMMs.
  UINT32 WriteOther = (Lpddr3 && Context->Outputs.State.LpddrOdtActive) ? 9u : 7u;
  UINT32 WriteToWrite = (UINT32)Same << kSameGroupShift | 4u << kOtherGroupShift | WriteOther << kOtherRankShift |
                        WriteOther << kOtherDimmShift;

  TRAINING_CHANNEL_COPIES *Copies = &GetRegisterCopies(Context)->Channel[Channel];
  Copies->SavedTurnaround[kReadToRead] = ReadToRead;
  Copies->SavedTurnaround[kReadToWrite] = ReadToWrite;
  Copies->SavedTurnaround[kWriteToRead] = WriteToRead;
  Copies->SavedTurnaround[kWriteToWrite] = WriteToWrite;
  // Has to follow the four stores above, since the registers are loaded from the copies.
  WriteTurnarounds(Context, Channel);
}

// Kind indexes both the register and its copy, so the order of SavedTurnaround must match
// Turnaround(). The call also drops any register-only change to these four words.
VOID WriteTurnarounds(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  CONST TRAINING_CHANNEL_COPIES *Copies = &GetRegisterCopies(Context)->Channel[Channel];
  for (UINT32 Kind = 0; Kind < 4; Kind++) {
    MchBarWrite32(Context, Ch(Turnaround(Kind), Channel), Copies->SavedTurnaround[Kind]);
  }
}

// Unlike the other timing words, this one gets no copy here. SetChannelCommandRate later changes
// the exit field by reading the register back, so this routine has to run before it.
VOID ProgramPowerDownTimings(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  BOOLEAN Lpddr3 = IsLpddr3(Context);
  UINT32 Rate = Context->Outputs.DataRate, TckFs = SelectedTck(Context, Channel);
  INT32 Tcl = Timing(Context, Channel, TIMING_TCL), Tcwl = Timing(Context, Channel, TIMING_TCWL);
  INT32 Lpddr3Clocks = (INT32)CeilDiv(7500000u, TckFs);
  // The 3 clocks for the lowest rates never reach the register: the clamp below raises them to 4.
  INT32 G = Lpddr3 ? Lpddr3Clocks
                   : Rate <= 1067 ? 3 : Rate <= 1600 ? 4 : Rate <= 1867 ? 5 : Rate <= 2400 ? 6 : Rate <= 2800 ? 7 : 8;
  INT32 H = Lpddr3 ? Lpddr3Clocks : GetPowerDownExitClocks(Context->Outputs.MemoryType, Rate, 3);
  UINT32 Word = (UINT32)Clamp(G, 4, 15) << kCkeMinShift | (UINT32)Clamp(H, 5, 15) << kPowerDownExitShift;
  // 24 ns over the clock period: 1250000 fs gives 19.2, rounded up to 20.
  Word |= (UINT32)Clamp((INT32)CeilDiv(24000000u, TckFs), 4, 63) << kDllExitShift;
  Word |= (Rate < 2133 ? 1u : 2u) << kPowerDownEntryShift;
  Word |= (UINT32)Clamp(Tcl + 5 + (Lpddr3 ? ClocksOf(Context, 5500) : 0), 4, 95) << kReadPowerDownShift;
  Word |= (UINT32)Clamp(Tcwl + Timing(Context, Channel, TIMING_TWR) + 4, 0, 95) << kWritePowerDownShift;
  MchBarWrite32(Context, Ch(kPowerDown, Channel), Word);
}

// Each call adds to the values in the copies and stores the result there, so a second call with
// the same arguments lengthens the turnarounds again.
VOID AdjustTurnaroundsForDimm(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Kind, UINT8 Adder) {
  // The field for the other bank group must stay last in both tables, because Count leaves out the
  // last entry on memory without bank groups.
  static CONST UINT8 kRead[] = {TIMING_FIELD_RR_RANK, TIMING_FIELD_RR_DIMM, TIMING_FIELD_RW_RANK,
                                TIMING_FIELD_RW_DIMM, TIMING_FIELD_RW_SAME, TIMING_FIELD_RW_OTHER};
  static CONST UINT8 kWrite[] = {TIMING_FIELD_WW_RANK, TIMING_FIELD_WW_DIMM, TIMING_FIELD_WR_RANK,
                                 TIMING_FIELD_WR_DIMM, TIMING_FIELD_WR_SAME, TIMING_FIELD_WR_OTHER};
  CONST UINT8 *Fields = Kind == 8 ? kRead : Kind == 9 ? kWrite : NULL;
  if (Fields == NULL) return;
  // Without bank groups the same-bank-group write also sets the other group's field.
  UINT8 Count = IsDdr4(Context) ? 6 : 5;
  UINT8 Ranks = RankPresentMask(Context, Channel);
  for (UINT8 I = 0; I < Count; I++) {
    // The cap at 127 keeps a large Adder from turning negative in the INT8 cast, which
    // SetTimingField would then clamp to 0.
    INT32 Value = (INT32)GetTimingField(Context, Channel, Fields[I]) + Adder;
    SetTimingField(Context, Channel, 0, Fields[I], (INT8)Min(Value, 127), TRUE, Ranks);
  }
}

VOID ProgramChannelTimings(MEMORY_INIT_CONTEXT *Context) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    ProgramPrechargeActivateTimings(Context, Channel);
    ProgramTurnarounds(Context, Channel);
    ProgramPowerDownTimings(Context, Channel);
    // Depends on ProgramPrechargeActivateTimings having filled the copy just before. Outside
    // LPDDR3 the field is tCWL - 1, so a tCWL of 8 gives 7 and selects the late pattern.
    UINT32 WriteDelay = GetField(GetRegisterCopies(Context)->Channel[Channel].ReadWriteTiming, kWriteDelayShift, 0x1F);
    MchBarWrite32(Context, Ch(kOdtPattern, Channel), WriteDelay >= 7 ? kOdtPatternLate : kOdtPatternEarly);
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    CONST MRC_CHANNEL_OUT *Out = &Context->Outputs.Channel[Channel];
    // Channels with a single DIMM keep the computed values; what follows adjusts the words the
    // first loop has already stored.
    if (RankPresentMask(Context, Channel) == 0 || Out->DimmCount != 2) continue;
    BOOLEAN Marked = FALSE;
    for (UINT8 Dimm = 0; Dimm < MRC_DIMMS; Dimm++) {
      if (Out->Dimm[Dimm].ModuleType == 3 || Out->Dimm[Dimm].ModuleType == 8) Marked = TRUE;
    }
    UINT8 RawCard0 = Out->Dimm[0].RawCard, RawCard1 = Out->Dimm[1].RawCard;
    UINT8 V = 6;
    // 7 needs a marked module and raw card 5 on exactly one of the two DIMMs: cards 5 and 2 give
    // 7, cards 5 and 5 give 6.
    if (Marked && (RawCard0 == 5 || RawCard1 == 5)) V = RawCard0 == RawCard1 ? 6 : 7;
    UINT8 Ranks = RankPresentMask(Context, Channel);
    SetTimingField(Context, Channel, 0, TIMING_FIELD_RW_GAP, (INT8)V, TRUE, Ranks);
    if (V == 7) {
      AdjustTurnaroundsForDimm(Context, Channel, 8, 1);
    } else if (IsGroupBFamily(Context)) {
      // Replaces the 6 written above. A channel that got 7 does not come here and keeps it,
      // together with the longer read turnarounds.
      SetTimingField(Context, Channel, 0, TIMING_FIELD_RW_GAP, 8, TRUE, Ranks);
    }
  }
}

VOID ApplyTurnaroundOverrides(MEMORY_INIT_CONTEXT *Context) {
  // A local copy: the configuration's bytes stay as the platform gave them.
  UINT8 Override[16];
  for (UINT32 I = 0; I < 16; I++) Override[I] = Cfg8(Context, MEMCFG_TURNAROUND_OVERRIDES + I);
  if (!IsDdr4(Context)) {
    // Without bank groups the other-group override is replaced by the same-group one, whatever the
    // platform gave for it. A same-group byte of 0 therefore clears both.
    for (UINT32 Kind = 0; Kind < 4; Kind++) Override[4 * Kind + 1] = Override[4 * Kind];
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    TRAINING_CHANNEL_COPIES *Copies = &GetRegisterCopies(Context)->Channel[Channel];
    for (UINT32 I = 0; I < 16; I++) {
      // 0 means no override: the field keeps its computed value.
      if (Override[I] == 0) continue;
      UINT32 Limit = I == 4 * kWriteToRead ? kWriteToReadSameGroupMax : kTurnaroundMax;
      Copies->SavedTurnaround[I / 4] =
          PutField(Copies->SavedTurnaround[I / 4], kFieldShift[I % 4], FieldMask(I), Min(Override[I], (INT32)Limit));
    }
    WriteTurnarounds(Context, Channel);
  }
  UpdateTurnaroundMaxima(Context);
}

// The maxima are shared by the populated channels and are only ever raised here. A turnaround
// shortened after an earlier call leaves the old, larger maximum in place.
VOID UpdateTurnaroundMaxima(MEMORY_INIT_CONTEXT *Context) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    CONST TRAINING_CHANNEL_COPIES *Copies = &GetRegisterCopies(Context)->Channel[Channel];
    for (UINT32 I = 0; I < 16; I++) {
      UINT8 Value = (UINT8)GetField(Copies->SavedTurnaround[I / 4], kFieldShift[I % 4], FieldMask(I));
      if (Value > Context->Outputs.TurnaroundMax[I]) Context->Outputs.TurnaroundMax[I] = Value;
    }
  }
}
