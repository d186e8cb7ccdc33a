/** @file
  Turnaround optimization: each command turnaround gap, and the two receive
  window fields of the data lanes, is swept from its safe value towards the
  shorter end; a value is kept while every byte's margins stay at 90 % of
  those measured at the start.
**/
#include "Spd/ChannelTiming.h"
#include "Engine/StepFunctions.h"

#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>
#include <Register/MchBarRegs.h>

namespace {
constexpr UINT32 kTurnaroundSweepFailed = 35;
// Upper bound from which widths and references are lowered by taking minimums. Bytes outside the
// populated lanes keep this value.
constexpr UINT32 kReferenceStart = 1280;
// Floor for a measured width. A byte still at the floor when the reference is taken has no usable
// window, and the sweep fails.
constexpr UINT32 kNoWindowWidth = 20;
// Integer percentage of the reference width that a byte must still reach. A reference of 255 gives
// 255 * 90 / 100 = 229, so 229 keeps the value and 228 does not.
constexpr UINT32 kKeepPercent = 90;
constexpr UINT8 kLoopCount = 12;
constexpr UINT32 kPmHoldBits = 0xFF;

// Bank order (DDR4) while the bank-group turnarounds and the receive window are swept.
constexpr UINT64 kBankOrderGroups16 = 0x00000CC88440C840ull;
constexpr UINT64 kBankOrderGroups = 0x0000044004404040ull;
constexpr UINT64 kBankOrderSameGroup = 0x0000033221103210ull;

// The sweep list passes the lengths of these three arrays as literal counts (6, 3 and 2), so a
// test added here needs its count changed there too. Write-to-read and read-to-write gaps use the
// full set. Read-to-read gaps and the receive window use only read-side tests, and write-to-write
// gaps only write-side ones.
constexpr UINT8 kTestsA[] = {MARGIN_READ_VREF, MARGIN_READ_TIMING, MARGIN_WRITE_VREF, MARGIN_WRITE_TIMING,
                             MARGIN_RCVEN_DELAY, MARGIN_WRITE_BOTH};
constexpr UINT8 kTestsB[] = {MARGIN_READ_VREF, MARGIN_READ_TIMING, MARGIN_RCVEN_DELAY};
constexpr UINT8 kTestsC[] = {MARGIN_WRITE_VREF, MARGIN_WRITE_TIMING};
INT8 gOffsetsNone[] = {0};
// Both signs are tried, so each half of a rank group is once the early one and once the late one.
// A gap has to hold in both cases.
INT8 gOffsetsApart[] = {-7, 7};

// The classification rests on the numbering of the field kinds: up to TIMING_FIELD_WR_DIMM, even
// kinds are between ranks of one slot and odd kinds between slots. Inserting a kind in that range
// would break the parity.
BOOLEAN IsRankKind(UINT8 Kind) { return Kind <= TIMING_FIELD_WR_DIMM && (Kind & 1) == 0; }
BOOLEAN IsDimmKind(UINT8 Kind) { return Kind <= TIMING_FIELD_WR_DIMM && (Kind & 1) == 1; }
BOOLEAN IsCommandKind(UINT8 Kind) { return Kind == TIMING_FIELD_ROUND_TRIP || Kind >= TIMING_FIELD_WR_SAME; }
BOOLEAN IsByteKind(UINT8 Kind) { return Kind == TIMING_FIELD_RX_START || Kind == TIMING_FIELD_RX_LENGTH; }

// Ranks 0 and 1 belong to the first slot, ranks 2 and 3 to the second. Presence masks 0x3 and 0xC
// both qualify, while 0x5 is two single-rank slots and does not.
BOOLEAN HasTwoRankSlot(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  UINT8 Present = RankPresentMask(Context, Channel);
  return (Present & 3) == 3 || (Present & 0xC) == 0xC;
}
BOOLEAN HasTwoDimms(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  UINT8 Present = RankPresentMask(Context, Channel);
  return (Present & 3) != 0 && (Present & 0xC) != 0;
}

// Keeps a channel out of a sweep whose turnaround cannot occur on it. A rank-to-rank gap needs two
// ranks in one slot, and a slot-to-slot gap needs both slots populated.
BOOLEAN KindApplies(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Kind) {
  if (IsRankKind(Kind)) return HasTwoRankSlot(Context, Channel);
  if (IsDimmKind(Kind)) return HasTwoDimms(Context, Channel);
  return TRUE;
}

// The pattern selector and test type of a kind's margin tests.
VOID SetupKindTest(MEMORY_INIT_CONTEXT *Context, UINT8 Channels, UINT8 Kind, UINT8 LoopCount) {
  static CONST TEST_RECORD kRecord = {{0, 0, 0, 0}, {0, 0, 0, 0x3FF}, {0, 0, 0, 0}, {0x20, 0, 0, 0}, {1, 0, 0, 1}};
  static CONST UINT32 kLane[4] = {4, 0, 7, 0};
  // These defaults serve the kinds the switch does not name, among them the read-to-read and
  // write-to-write gaps between ranks and slots.
  UINT8 Selector = 3, Type = 0;
  switch (Kind) {
    case TIMING_FIELD_WR_RANK: case TIMING_FIELD_WR_DIMM: Selector = 8; Type = 4; break;
    case TIMING_FIELD_WR_SAME: Selector = 9; Type = 4; break;
    case TIMING_FIELD_WR_OTHER: Selector = 10; Type = 4; break;
    case TIMING_FIELD_RW_RANK: case TIMING_FIELD_RW_DIMM: Selector = 5; Type = 3; break;
    case TIMING_FIELD_RW_SAME: Selector = 6; Type = 3; break;
    case TIMING_FIELD_RW_OTHER: Selector = 7; Type = 3; break;
    case TIMING_FIELD_RX_START: case TIMING_FIELD_RX_LENGTH: Selector = 11; Type = 5; break;
    case TIMING_FIELD_ROUND_TRIP: Selector = 14; break;
    default: break;
  }
  SetupTrainingTest(Context, Channels, Type, 128, LoopCount, &kRecord, 0, kLane, 0, 0);
  Context->Outputs.Training.TestKind = Selector;
  // The exponent follows the loop count above 8 and is held at 1 otherwise: the 12 used by this
  // file's sweeps gives 5, and 8 gives 1.
  Context->Outputs.Training.TestLoopExponent = (UINT8)(LoopCount > 8 ? LoopCount - 7 : 1);
}

// The smallest product of bank groups and banks over a channel's populated slots.
UINT32 SmallestGeometry(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  UINT32 Smallest = 0xFFFFFFFFu;
  for (UINT8 Dimm = 0; Dimm < MRC_DIMMS; Dimm++) {
    CONST MRC_DIMM_OUT *D = &Context->Outputs.Channel[Channel].Dimm[Dimm];
    if (D->Status != 2) continue;
    UINT32 Product = (UINT32)D->BankGroups * D->Banks;
    if (Product < Smallest) Smallest = Product;
  }
  return Smallest;
}

// The search range of a margin test.
UINT8 SearchRange(MEMORY_INIT_CONTEXT *Context, UINT8 Test) {
  if (Test == MARGIN_WRITE_VREF && Context->Outputs.MemoryType == MRC_TYPE_DDR4) return 36;
  return (Test == MARGIN_READ_VREF || Test == MARGIN_WRITE_VREF) ? 63 : 31;
}

// The rank groups a kind is measured on, as rank masks.
UINT8 RankGroups(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, UINT8 RankMask, UINT8 Groups[2]) {
  UINT8 Present = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Present |= RankPresentMask(Context, Channel);
  Present &= RankMask;
  if (IsRankKind(Kind)) {
    UINT8 Count = 0;
    if ((Present & 3) == 3) Groups[Count++] = 3;
    if ((Present & 0xC) == 0xC) Groups[Count++] = 0xC;
    return Count;
  }
  Groups[0] = Present;
  return Present != 0 ? 1 : 0;
}

// The smallest and largest 7-bit clock timing of the ranks of RankMask (the
// sub-channels' on LPDDR3): a move must keep them in 0..0x7F, or the field
// wraps a whole clock away from the data timings that move with it.
VOID GetRankClockSpan(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, INT32 *Min, INT32 *Max) {
  CONST MRC_TRAINING_CACHE *T = &Context->Outputs.Channel[Channel].Training;
  *Min = 0x7F;
  *Max = 0;
  // An empty selection leaves Min at 0x7F and Max at 0, the values that restrict a later move
  // least. On LPDDR3 the rank mask is ignored and the two sub-channel clocks are used.
  for (UINT8 Index = 0; Index < MRC_RANKS; Index++) {
    BOOLEAN Lpddr = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3;
    if (Lpddr ? Index >= 2 : (RankMask & RankPresentMask(Context, Channel) & (1u << Index)) == 0) continue;
    INT32 V = Lpddr ? T->SubChannelClock[Index] : T->ClockValue[Index];
    if (V < *Min) *Min = V;
    if (V > *Max) *Max = V;
  }
}

// Moves the group's ranks apart by Offset (undone with Offset 0); command kinds move the command timings instead.
VOID ApplyGroupOffset(MEMORY_INIT_CONTEXT *Context, UINT8 Channels, UINT8 Kind, UINT8 Group, INT8 Offset) {
  if (IsCommandKind(Kind)) {
    INT8 Offsets[MRC_CHANNELS] = {0, 0};
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      UINT16 Low, High, Command;
      GetRankTimingSpan(Context, Channel, Group, &Low, &High);
      GetMaxCommandTiming(Context, Channel, Group, &Command);
      // Each channel's shift is cut on its own so that no data, command or clock timing leaves its
      // range. With a highest data timing of 0x1FC, an offset of 7 becomes 0x1FF - 0x1FC = 3; with
      // a lowest of 5, an offset of -7 becomes -5.
      INT32 O = Offset;
      if (O > 0 && O > 0x1FF - (INT32)High) O = 0x1FF - (INT32)High;
      if (O > 0 && O > 0x7F - (INT32)Command) O = 0x7F - (INT32)Command;
      if (O < 0 && O < -(INT32)Low) O = -(INT32)Low;
      INT32 ClockMin, ClockMax;
      GetRankClockSpan(Context, Channel, Group, &ClockMin, &ClockMax);
      if (O > 0 && O > 0x7F - ClockMax) O = 0x7F - ClockMax;
      if (O < 0 && O < -ClockMin) O = -ClockMin;
      Offsets[Channel] = (INT8)O;
    }
    ShiftCommandTimings(Context, Group, Offsets);
    return;
  }
  // With this option bit set, rank kinds are measured without moving the ranks apart, and the DRAM
  // reset at the end is skipped as well.
  if (IsRankKind(Kind) && (Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & BIT9)) return;
  // Splits the group into two halves that move in opposite directions. Slot kinds set ranks 0 and
  // 1 against 2 and 3; the others set ranks 0 and 2 against 1 and 3. For rank group 0x3 that
  // leaves rank 0 against rank 1.
  UINT8 Forward = IsDimmKind(Kind) ? 0x3 : 0x5, Backward = IsDimmKind(Kind) ? 0xC : 0xA;
  Forward &= Group;
  Backward &= Group;
  // One magnitude is shared by both halves and by all channels, so the tightest limit found
  // anywhere applies to everyone. If the half moving down has a lowest data timing of 4, an offset
  // of 7 becomes 4 and the halves end up 8 apart instead of 14. Limits count only for a half that
  // has ranks on the channel.
  INT32 O = Offset < 0 ? -Offset : Offset;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0 || O == 0) continue;
    UINT16 Low, High;
    UINT8 Up = Offset > 0 ? Forward : Backward, Down = Offset > 0 ? Backward : Forward;
    GetRankTimingSpan(Context, Channel, Up, &Low, &High);
    if ((Up & RankPresentMask(Context, Channel)) && O > 0x1FF - (INT32)High) O = 0x1FF - (INT32)High;
    GetRankTimingSpan(Context, Channel, Down, &Low, &High);
    if ((Down & RankPresentMask(Context, Channel)) && O > (INT32)Low) O = Low;
    INT32 ClockMin, ClockMax;
    GetRankClockSpan(Context, Channel, Up, &ClockMin, &ClockMax);
    if ((Up & RankPresentMask(Context, Channel)) && O > 0x7F - ClockMax) O = 0x7F - ClockMax;
    GetRankClockSpan(Context, Channel, Down, &ClockMin, &ClockMax);
    if ((Down & RankPresentMask(Context, Channel)) && O > ClockMin) O = ClockMin;
  }
  // The sign returns only after the limits are settled. From here on the first half moves by O and
  // the second by -O, whichever of them goes up.
  if (Offset < 0) O = -O;
  // Each clock move rebuilds the channel's clock word from the trained values,
  // so the two directions go in together: data first, then one word per channel.
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    UINT8 Present = RankPresentMask(Context, Channel);
    // Unlike in the limit loop above, Up is here simply the first half and Down the second; a
    // negative O reverses their real directions.
    UINT8 Up = Forward & Present, Down = Backward & Present;
    if (Up != 0) UpdateChannelTimingOffset(Context, Channel, 0, Up, 3, O, FALSE);
    if (Down != 0) UpdateChannelTimingOffset(Context, Channel, 0, Down, 3, -O, FALSE);
    CONST MRC_TRAINING_CACHE *T = &Context->Outputs.Channel[Channel].Training;
    UINT32 Word = 0;
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      INT32 Move = (Up >> Rank) & 1 ? O : (Down >> Rank) & 1 ? -O : 0;
      // Each rank has a 7-bit field, rank 0 lowest. A clock of 10 moved by -7 gives 3, which for
      // rank 1 adds 3 << 7 = 384. The limits above keep the sum in range, so the mask should not
      // cut off a carry. Ranks in neither half contribute their trained clock unchanged.
      Word |= (UINT32)((T->ClockValue[Rank] + Move) & 0x7F) << (7 * Rank);
    }
    MchBarWrite32(Context, McTestRegs::kClockTiming + McTestRegs::kTimingChannelStride * Channel, Word);
  }
  // Runs once after all channels have their new clocks, and equally when the offset is undone, so
  // every test starts with DRAMs initialized at the clock then in force.
  JedecResetAndInit(Context);
}

struct SweepState {
  UINT32 Width[MRC_CHANNELS][MRC_BYTES];
};

// Measures every byte's narrowest width at the current value over the groups, offsets and tests.
UINT32 MeasureWidths(MEMORY_INIT_CONTEXT *Context, UINT8 Channels, UINT8 Kind, CONST UINT8 *Tests, UINT8 TestCount,
                     UINT32 *MarginArray, CONST INT8 *Offsets, UINT8 OffsetCount, UINT8 Rank, UINT8 RankMask,
                     SweepState *S) {
  UINT8 Bytes = LaneBytes(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) S->Width[Channel][Byte] = kReferenceStart;
  }
  UINT8 Groups[2];
  UINT8 GroupCount = RankGroups(Context, Kind, RankMask, Groups);
  for (UINT8 G = 0; G < GroupCount; G++) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (Channels & (1u << Channel)) SetTestRankMap(Context, Channel, Groups[G]);
    }
    for (UINT8 O = 0; O < OffsetCount; O++) {
      // An offset of 0 needs no move, which also spares the DRAM reset on both sides of the tests.
      if (Offsets[O] != 0) ApplyGroupOffset(Context, Channels, Kind, Groups[G], Offsets[O]);
      for (UINT8 T = 0; T < TestCount; T++) {
        // The DDR4 write Vref lives in the DRAMs' mode registers, per rank:
        // its search moves the ranks of the sweep's mask, and its result
        // lands at the lowest of them. Every other search moves Rank.
        BOOLEAN DeviceVref = Context->Outputs.MemoryType == MRC_TYPE_DDR4 && Tests[T] == MARGIN_WRITE_VREF;
        UINT8 SearchRank = DeviceVref ? RankMask : Rank;
        UINT8 Valid = (UINT8)(RankPresentMask(Context, 0) | RankPresentMask(Context, 1));
        // The result must be read from the slot the search wrote. With a sweep mask of 0xF and
        // only ranks 2 and 3 populated, the DDR4 write Vref result is read at rank 2, while the
        // other tests use Rank.
        UINT8 ResultRank = DeviceVref ? LowestRank((UINT8)(RankMask & Valid)) : (UINT8)(Rank & 3);
        UINT32 Status = SearchByteMargins(Context, MarginArray, Channels, SearchRank, SearchRank, Tests[T], NULL,
                                          SearchRange(Context, Tests[T]), NULL);
        if (Status != MRC_SUCCESS) {
          // The trained timings go back before the error is returned, so a failed search does not
          // leave the ranks shifted.
          if (Offsets[O] != 0) ApplyGroupOffset(Context, Channels, Kind, Groups[G], 0);
          return Status;
        }
        UINT8 Index = GetMarginResultIndex(Tests[T]);
        for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
          if ((Channels & (1u << Channel)) == 0) continue;
          for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
            UINT32 Low = MarginArray[MarginIndex(Index, ResultRank, Channel, Byte, 0)];
            UINT32 High = MarginArray[MarginIndex(Index, ResultRank, Channel, Byte, 1)];
            UINT32 Spread = High > Low ? High - Low : Low - High;
            // Sum of both sides less half their difference, so a lopsided window counts for less
            // than a centred one of equal total. Sides of 120 and 120 give 240; 100 and 140 give
            // (480 - 40) / 2 = 220. A side of 0 leaves only half of the other.
            UINT32 Width = (2 * (Low + High) - Spread) / 2;
            if (Width < kNoWindowWidth) Width = kNoWindowWidth;
            if (Width < S->Width[Channel][Byte]) S->Width[Channel][Byte] = Width;
          }
        }
      }
      if (Offsets[O] != 0) ApplyGroupOffset(Context, Channels, Kind, Groups[G], 0);
    }
  }
  return MRC_SUCCESS;
}

// Writes a trial value to all bytes of the swept channels, limited to each channel's own ranks.
// The FALSE flag sets these writes apart from the final ones in SweepTimingField, which pass TRUE.
VOID WriteSweepValue(MEMORY_INIT_CONTEXT *Context, UINT8 Channels, UINT8 Kind, INT32 Value, UINT8 RankMask) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    SetTimingField(Context, Channel, MRC_BYTES, Kind, (INT8)Value, FALSE, RankMask & RankPresentMask(Context, Channel));
  }
}
}  // namespace

// Takes a reference at the safe end of the range, steps towards the aggressive end while recording
// a result for each byte, then writes one value per byte or per channel. Start must be below Stop
// for every kind, and at least one channel must have the ranks the kind needs; otherwise it fails
// before touching any register. Guard backs the result off towards the safe end.
UINT32 SweepTimingField(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, UINT8 *Tests, UINT8 TestCount, INT8 Start, INT8 Stop,
                        UINT8 LoopCount, UINT32 *MarginArray, INT8 *Offsets, UINT8 OffsetCount, UINT8 Rank,
                        UINT8 RankMask, UINT8 Guard) {
  UINT8 Channels = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((RankPresentMask(Context, Channel) & RankMask) != 0 && KindApplies(Context, Channel, Kind)) {
      Channels |= (UINT8)(1u << Channel);
    }
  }
  if (Channels == 0 || Stop <= Start || Kind >= TIMING_FIELD_KINDS || TestCount == 0 || OffsetCount == 0) {
    return MRC_FAILURE;
  }
  SetupKindTest(Context, Channels, Kind, LoopCount);
  BOOLEAN Ddr4 = Context->Outputs.MemoryType == MRC_TYPE_DDR4;
  UINT64 SavedOrder[MRC_CHANNELS] = {0, 0};
  // The bank order decides whether consecutive accesses change bank group, which is what separates
  // the same-group gaps from the other-group ones. The old order is saved for every swept channel,
  // because the restore at the end writes it back even for kinds that changed nothing.
  if (Ddr4) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      SavedOrder[Channel] = MchBarRead64(Context, MchBarRegs::ChannelBankMap(Channel));
      if (Kind == TIMING_FIELD_RW_OTHER || Kind == TIMING_FIELD_WR_OTHER || Kind == TIMING_FIELD_ROUND_TRIP ||
          IsByteKind(Kind)) {
        MchBarWrite64(Context, MchBarRegs::ChannelBankMap(Channel),
                      SmallestGeometry(Context, Channel) == 16 ? kBankOrderGroups16 : kBankOrderGroups);
      } else if (Kind == TIMING_FIELD_RW_SAME || Kind == TIMING_FIELD_WR_SAME) {
        MchBarWrite64(Context, MchBarRegs::ChannelBankMap(Channel), kBankOrderSameGroup);
      }
    }
  }
  BOOLEAN Upward = Kind == TIMING_FIELD_RX_START;
  BOOLEAN RoundTrip = Kind == TIMING_FIELD_ROUND_TRIP;
  // "Back" is towards the starting value: up for the downward sweeps and kind 12, down for kind 10.
  INT32 Back = Upward ? -(INT32)Guard : (INT32)Guard;
  INT32 First = Upward ? Start : Stop;
  UINT8 Bytes = LaneBytes(Context);
  INT32 Result[MRC_CHANNELS][MRC_BYTES];
  UINT32 Reference[MRC_CHANNELS][MRC_BYTES];
  BOOLEAN Running[MRC_CHANNELS][MRC_BYTES];
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) {
      // Covers bytes for which no step ever gives a result. For the round trip, if no value holds
      // the margins, this leaves Stop plus the guard.
      Result[Channel][Byte] = First + Back;
      Reference[Channel][Byte] = kReferenceStart;
      Running[Channel][Byte] = TRUE;
    }
  }
  SweepState S;
  UINT32 Status = MRC_SUCCESS;
  // The starting value: measured once (five times for kind 12, which is not rewritten).
  for (UINT8 Pass = 0; Pass < (RoundTrip ? 5 : 1) && Status == MRC_SUCCESS; Pass++) {
    if (!RoundTrip) WriteSweepValue(Context, Channels, Kind, First, RankMask);
    Status = MeasureWidths(Context, Channels, Kind, Tests, TestCount, MarginArray, Offsets, OffsetCount, Rank, RankMask, &S);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS && Status == MRC_SUCCESS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        // Without a real window at the safe value there is nothing to compare against, so the
        // sweep ends here. Over several passes the narrowest width becomes the reference.
        if (S.Width[Channel][Byte] <= kNoWindowWidth) Status = MRC_FAILURE;
        if (S.Width[Channel][Byte] < Reference[Channel][Byte]) Reference[Channel][Byte] = S.Width[Channel][Byte];
      }
    }
  }
  // The reference end is not measured again. With Start 9 and Stop 11, a downward sweep takes its
  // reference at 11 and tries 10, then 9. The receive window start with 0 and 3 takes it at 0 and
  // tries 1, 2, 3. The round trip climbs from Start to Stop - 1.
  INT32 From = RoundTrip ? Start : Upward ? Start + 1 : Stop - 1;
  INT32 To = RoundTrip ? Stop - 1 : Upward ? Stop : Start;
  INT32 Step = (RoundTrip || Upward) ? 1 : -1;
  for (INT32 Value = From; Status == MRC_SUCCESS && (Step > 0 ? Value <= To : Value >= To); Value += Step) {
    WriteSweepValue(Context, Channels, Kind, Value, RankMask);
    Status = MeasureWidths(Context, Channels, Kind, Tests, TestCount, MarginArray, Offsets, OffsetCount, Rank, RankMask, &S);
    if (Status != MRC_SUCCESS) break;
    BOOLEAN AllStopped = TRUE, SomeStoppedEverywhere = TRUE;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      BOOLEAN SomeStopped = FALSE;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        // A byte that has stopped stays stopped, even if a later value happens to measure well
        // again.
        if (Running[Channel][Byte]) {
          BOOLEAN Keeps = S.Width[Channel][Byte] >= Reference[Channel][Byte] * kKeepPercent / 100;
          // The round trip climbs from the short end, so the first value that holds the margins is
          // the answer and ends the search for that byte. The other kinds leave the safe end and
          // stop at the first value that fails.
          if (RoundTrip) {
            if (Keeps) {
              Result[Channel][Byte] = Value + Back;
              Running[Channel][Byte] = FALSE;
            }
          } else if (Keeps) {
            Result[Channel][Byte] = Value + Back;
          } else {
            // Steps back to the last value that held, then adds the guard. Going down, a failure
            // at 9 with guard 0 gives 9 + 1 = 10. For the receive window start, a failure at 3
            // with guard 1 gives 3 - 1 - 1 = 1.
            Result[Channel][Byte] = Value - Step + Back;
            Running[Channel][Byte] = FALSE;
          }
        }
        if (Running[Channel][Byte]) AllStopped = FALSE;
        else SomeStopped = TRUE;
      }
      if (!SomeStopped) SomeStoppedEverywhere = FALSE;
    }
    // A gap is shared by the whole channel and its weakest byte decides, so one stopped byte per
    // channel is enough: bytes still running could only reach shorter values, which the maximum
    // below ignores. Receive window fields are set per byte, and the round trip needs the slowest
    // byte's answer, so these wait for all bytes.
    if ((IsByteKind(Kind) || RoundTrip) ? AllStopped : SomeStoppedEverywhere) break;
  }
  if (Status == MRC_SUCCESS) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      UINT8 Ranks = RankMask & RankPresentMask(Context, Channel);
      if (IsByteKind(Kind)) {
        for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
          SetTimingField(Context, Channel, Byte, Kind, (INT8)Result[Channel][Byte], TRUE, Ranks);
        }
        continue;
      }
      // The channel takes the longest gap any byte asked for. Bytes at 9, 10 and 9 give 10.
      INT32 Chosen = Result[Channel][0];
      for (UINT8 Byte = 1; Byte < Bytes; Byte++) {
        if (Upward ? Result[Channel][Byte] < Chosen : Result[Channel][Byte] > Chosen) Chosen = Result[Channel][Byte];
      }
      if (RoundTrip && Chosen < Start) Chosen = Start;
      SetTimingField(Context, Channel, 0, Kind, (INT8)Chosen, TRUE, Ranks);
    }
  }
  // The bank order is restored on failure too, as the status is returned only after this.
  if (Ddr4) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (Channels & (1u << Channel)) MchBarWrite64(Context, MchBarRegs::ChannelBankMap(Channel), SavedOrder[Channel]);
    }
  }
  return Status;
}

// Sweeps the turnaround gaps first, then programs the receive window and sweeps its start and its
// length. The order matters because each sweep measures with the values chosen by the earlier
// ones, and the first failure ends the sequence.
UINT32 OptimizeTurnarounds(MEMORY_INIT_CONTEXT *Context) {
  BOOLEAN AnyTwoDimms = FALSE, AnyTwoRankSlot = FALSE;
  INT32 Largest[TIMING_FIELD_KINDS] = {};
  UINT32 SavedPm[MRC_CHANNELS] = {0, 0};
  UINT8 Channels = ValidChannelMask(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    AnyTwoDimms = AnyTwoDimms || HasTwoDimms(Context, Channel);
    AnyTwoRankSlot = AnyTwoRankSlot || HasTwoRankSlot(Context, Channel);
    for (UINT8 Kind = 0; Kind < TIMING_FIELD_KINDS; Kind++) {
      if (IsByteKind(Kind) || Kind == TIMING_FIELD_ROUND_TRIP) continue;
      INT32 V = GetTimingField(Context, Channel, Kind);
      // Both channels are swept together over one range, so it is built around the larger of their
      // current values. Starting from the smaller would begin below what the other channel already
      // uses.
      if (V > Largest[Kind]) Largest[Kind] = V;
    }
    UINT32 Register = McTimingRegs::kPmConfig + McTestRegs::kChannelStride * Channel;
    SavedPm[Channel] = MchBarRead32(Context, Register);
    // These bits stay set through all sweeps; the saved register value is written back after the
    // last one succeeds.
    MchBarWrite32(Context, Register, SavedPm[Channel] | kPmHoldBits);
  }
  UINT32 *Margins = Context->Outputs.Training.MarginResults;
  UINT8 *A = (UINT8 *)kTestsA, *B = (UINT8 *)kTestsB, *C = (UINT8 *)kTestsC;
  struct Sweep {
    UINT8 Kind;
    UINT8 *Tests;
    UINT8 Count;
    INT32 Start, Stop;
    INT8 *Offsets;
    UINT8 OffsetCount;
  };
  // The reference is taken one above the largest current gap, then that gap and the shorter ones
  // down to Low are tried. The ranks are not moved apart for these kinds, which are gaps within a
  // rank.
  auto Around = [&](UINT8 Kind, INT32 Low) { return Sweep{Kind, A, 6, Low, Largest[Kind] + 1, gOffsetsNone, 1}; };
  Sweep List[16];
  UINT8 Count = 0;
  List[Count++] = Around(TIMING_FIELD_WR_SAME, Largest[TIMING_FIELD_WR_SAME] - 1);
  List[Count++] = Around(TIMING_FIELD_RW_SAME, Largest[TIMING_FIELD_RW_SAME] - 1);
  // Gaps between different bank groups are swept only on DDR4, since DDR3 and LPDDR3 have no bank
  // groups.
  if (Context->Outputs.MemoryType == MRC_TYPE_DDR4) {
    List[Count++] = Around(TIMING_FIELD_WR_OTHER, Largest[TIMING_FIELD_WR_OTHER] - 1);
    List[Count++] = Around(TIMING_FIELD_RW_OTHER, Largest[TIMING_FIELD_RW_OTHER] - 1);
  }
  // Slot-to-slot gaps come first, then rank-to-rank gaps, each only if some channel has the ranks
  // for it; otherwise SweepTimingField would find no channel and report failure. With the four
  // entries above, the list holds at most 12 of its 16 places.
  for (UINT8 Pass = 0; Pass < 2; Pass++) {
    BOOLEAN Dimm = Pass == 0;
    if (Dimm ? !AnyTwoDimms : !AnyTwoRankSlot) continue;
    UINT8 Rr = Dimm ? TIMING_FIELD_RR_DIMM : TIMING_FIELD_RR_RANK, Ww = Dimm ? TIMING_FIELD_WW_DIMM : TIMING_FIELD_WW_RANK;
    UINT8 Wr = Dimm ? TIMING_FIELD_WR_DIMM : TIMING_FIELD_WR_RANK, Rw = Dimm ? TIMING_FIELD_RW_DIMM : TIMING_FIELD_RW_RANK;
    // The range starts at the current gap itself, so read-to-read is checked at that value and
    // never shortened below it.
    List[Count++] = {Rr, B, 3, Largest[Rr], Largest[Rr] + 1, gOffsetsApart, 2};
    List[Count++] = {Ww, C, 2, Largest[Ww] - 1, Largest[Ww] + 1, gOffsetsApart, 2};
    // The write-to-read gap is not tried below 4: a current value of 5 gives the range 4 to 6, and
    // a value of 4 gives 4 to 5.
    List[Count++] = {Wr, A, 6, Largest[Wr] - 1 > 4 ? Largest[Wr] - 1 : 4, Largest[Wr] + 1, gOffsetsApart, 2};
    List[Count++] = {Rw, A, 6, Largest[Rw] - 1, Largest[Rw] + 1, gOffsetsApart, 2};
  }
  UINT32 Status = MRC_SUCCESS;
  for (UINT8 I = 0; I < Count && Status == MRC_SUCCESS; I++) {
    Status = SweepTimingField(Context, List[I].Kind, List[I].Tests, List[I].Count, (INT8)List[I].Start,
                              (INT8)List[I].Stop, kLoopCount, Margins, List[I].Offsets, List[I].OffsetCount, 0, 0xF, 0);
  }
  if (Status == MRC_SUCCESS) {
    ProgramReceiveWindow(Context);
    // The guard of 1 takes one step off whatever the margins allow: if 3 still holds, 2 is
    // written. The length sweep below does the same from the other side, so a length that holds at
    // -2 is written as -1.
    Status = SweepTimingField(Context, TIMING_FIELD_RX_START, B, 3, 0, 3, kLoopCount, Margins, gOffsetsApart, 2, 0, 0xF, 1);
  }
  if (Status == MRC_SUCCESS) {
    Status = SweepTimingField(Context, TIMING_FIELD_RX_LENGTH, B, 3, -2, 0, kLoopCount, Margins, gOffsetsApart, 2, 0, 0xF, 1);
  }
  // Whatever status a sweep returned, the caller sees this single code.
  if (Status != MRC_SUCCESS) return kTurnaroundSweepFailed;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (Channels & (1u << Channel)) {
      MchBarWrite32(Context, McTimingRegs::kPmConfig + McTestRegs::kChannelStride * Channel, SavedPm[Channel]);
    }
  }
  return MRC_SUCCESS;
}
