/** @file
  The data lanes' receive window and strobe range from the trained per-rank
  timings, and the rank and command timing shifts the turnaround sweeps move
  ranks apart with.
**/
#include "Spd/ChannelTiming.h"
#include "Engine/StepFunctions.h"

#include <Register/MchBarRegs.h>
#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>

using namespace McTimingRegs;

namespace {
INT32 Clamp(INT32 Value, INT32 Low, INT32 High) { return Value < Low ? Low : Value > High ? High : Value; }
}  // namespace

VOID ProgramReceiveWindow(MEMORY_INIT_CONTEXT *Context) {
  UINT32 Ui = GetUnitInterval(Context);
  INT32 Lead = Ui == 0 ? 128 : (INT32)(80000 / Ui);
  if (Lead < 128) Lead = 128;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Ranks = RankPresentMask(Context, Channel);
    if (Ranks == 0) continue;
    CONST MRC_TRAINING_CACHE *T = &Context->Outputs.Channel[Channel].Training;
    TRAINING_CHANNEL_COPIES *Copies = &GetRegisterCopies(Context)->Channel[Channel];
    for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
      INT32 Smallest = 0x7FFF, Largest = 0;
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        if ((Ranks & (1u << Rank)) == 0) continue;
        INT32 Value = T->RcvEnDelay[Rank][Byte];
        if (Value < Smallest) Smallest = Value;
        if (Value > Largest) Largest = Value;
      }
      // Shifts of negative values round down, as the window's start must.
      INT32 Start = Clamp(((Smallest - Lead) >> 6) - 1, -4, 6);
      INT32 Length = Clamp(((Largest >> 6) + 1) - Start, 0, 7);
      UINT32 S = (UINT32)Start & 0xF, L = (UINT32)Length & 7;
      UINT32 Word = (Copies->LaneRxControl[Byte] & ~kRxWindowMask) | S << kRxWindowStartShift |
                    S << kRxWindowStart2Shift | L << kRxWindowLengthShift | L << kRxWindowLength2Shift;
      Copies->LaneRxControl[Byte] = Word;
      MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, kLaneRxControl), Word);
    }
  }
}

VOID ProgramStrobeRange(MEMORY_INIT_CONTEXT *Context) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Ranks = RankPresentMask(Context, Channel);
    if (Ranks == 0) continue;
    CONST MRC_TRAINING_CACHE *T = &Context->Outputs.Channel[Channel].Training;
    TRAINING_CHANNEL_COPIES *Copies = &GetRegisterCopies(Context)->Channel[Channel];
    for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
      UINT32 Largest = 0;
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        if ((Ranks & (1u << Rank)) == 0) continue;
        if (T->ReadStrobeDelayA[Rank][Byte] > Largest) Largest = T->ReadStrobeDelayA[Rank][Byte];
        if (T->ReadStrobeDelayB[Rank][Byte] > Largest) Largest = T->ReadStrobeDelayB[Rank][Byte];
      }
      UINT32 Range = (3u - Largest / 16) & 3;
      UINT32 Word = (Copies->LaneRxControl[Byte] & ~(kRxStrobeRangeMask | kRxStrobeRangeBit7)) |
                    Range << kRxStrobeRangeShift;
      Copies->LaneRxControl[Byte] = Word;
      MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, kLaneRxControl), Word);
    }
  }
}

VOID ShiftRankClockTiming(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask, INT8 Offset) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ChannelMask & (1u << Channel)) == 0) continue;
    UINT8 Ranks = RankPresentMask(Context, Channel) & RankMask;
    if (Ranks == 0) continue;
    // From the trained values, registers only: an offset of 0 puts them back.
    UpdateChannelTimingOffset(Context, Channel, 0, Ranks, 3, Offset, FALSE);
  }
  JedecResetAndInit(Context);
}

VOID ShiftCommandTimings(MEMORY_INIT_CONTEXT *Context, UINT8 RankMask, CONST INT8 Offsets[MRC_CHANNELS]) {
  BOOLEAN Lpddr = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Ranks = RankPresentMask(Context, Channel) & RankMask;
    if (Ranks == 0) continue;
    CONST MRC_TRAINING_CACHE *T = &Context->Outputs.Channel[Channel].Training;
    INT32 G = Offsets[Channel];
    UINT8 Lowest = 0;
    while ((Ranks & (1u << Lowest)) == 0) Lowest++;
    UpdateChannelTimingOffset(Context, Channel, 0, Ranks, 3, G, FALSE);
    if (G != 0) {
      UpdateChannelTimingOffset(Context, Channel, 4, Ranks, 3, G + T->ControlValue[0][Lowest], FALSE);
    } else {
      // The put-back. A trial write sets every moved rank to the lowest one's
      // value, and on LPDDR3 every pin of the second control word to it,
      // whichever rank the board gives the pin: rewriting the lowest rank's
      // own value with its cache rebuilds both words from every rank's.
      UpdateChannelTimingOffset(Context, Channel, 4, (UINT8)(1u << Lowest), 3, T->ControlValue[0][Lowest], TRUE);
    }
    if (Lpddr) {
      // The two sub-channels' halves of the pair go in one word, each from its
      // own trained value: set one at a time, each write would put the other
      // half back at its unshifted copy.
      UINT32 Low = (UINT32)Clamp(G + T->CommandGroup2Pair[0], 0, 127), High = (UINT32)Clamp(G + T->CommandGroup2Pair[1], 0, 127);
      MchBarWrite32(Context, McTestRegs::kCommandTiming2Pair + McTestRegs::kTimingChannelStride * Channel, Low | High << 7);
    } else {
      UpdateChannelTimingOffset(Context, Channel, 2, Ranks, 1, G + T->CommandGroup2[0], FALSE);
    }
    UpdateChannelTimingOffset(Context, Channel, 1, Ranks, 3, G + T->CommandGroup1[0], FALSE);
    // The extra group is LPDDR3's alone: elsewhere its register carries the
    // rank-group control set just above, and its copy was never trained.
    if (Lpddr) UpdateChannelTimingOffset(Context, Channel, 3, Ranks, 3, G + T->CommandGroup3[0], FALSE);
  }
  JedecResetAndInit(Context);
}
