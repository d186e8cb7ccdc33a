/** @file
  LPDDR3 command-bus training through the devices' CA echo: the clock and
  control settings at which the echo works, the DQ-to-CA bit map, each rank's
  control timing and the two sub-channels' clocks, the CA timing centred on
  the window every byte of a group shares; and the command-timing margin the
  optimizer and the rank margins measure on LPDDR3 channels.
**/
#include "Training/LpddrTraining.h"
#include "Engine/StepFunctions.h"

#include <Library/BaseMemoryLib.h>
#include <Register/MchBarRegs.h>

namespace {
// Wait between the end of a command test and the read of the echo.
constexpr UINT32 kEchoSettleTicks = 24;
// The same two select words as in CheckCaRanks: they must match the order of entries in
// gCaPatternTable, which EnterRankForSweep loads.
constexpr UINT32 kCheckSelectA[2] = {0x300000, 0x700000};
constexpr UINT32 kCheckSelectB = 0x400000;
// The end of the upward sweeps and also the preset of the upper edges.
constexpr UINT8 kEdgeTop = 127;
constexpr UINT8 kCaGroups = 8;

BOOLEAN HasRank(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank) {
  return (RankPresentMask(Context, Channel) & (1u << Rank)) != 0;
}
UINT8 ValidRankMask(MEMORY_INIT_CONTEXT *Context) {
  UINT8 Mask = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Mask |= RankPresentMask(Context, Channel);
  return Mask;
}
// Sets the widest possible window. The sweeps write an edge only where a byte fails, so a byte
// that passes to the end, or a silent lane, keeps 127 or 0 and does not narrow the window of its
// group.
VOID PresetEdges(CA_EDGES Upper, CA_EDGES Lower) {
  for (UINT8 C = 0; C < MRC_CHANNELS; C++) {
    for (UINT8 R = 0; R < MRC_RANKS; R++) {
      for (UINT8 B = 0; B < MRC_BYTES; B++) {
        Upper[C][R][B] = kEdgeTop;
        Lower[C][R][B] = 0;
      }
    }
  }
}
// Each pass clears the lowest set bit, so the loop runs once per rank present.
UINT8 CountRanks(UINT8 Mask) {
  UINT8 N = 0;
  for (; Mask != 0; Mask &= (UINT8)(Mask - 1)) N++;
  return N;
}

// Puts Rank of every channel that has it into the CA mode with the check
// pattern loaded. *Start is the sweep's start: Cached of the last such channel
// (channel order), 64 before any.
typedef UINT8 (*CACHED_START)(CONST MRC_TRAINING_CACHE *Training, UINT8 Rank);
// One start value serves both channels, because the sweeps move them together. On failure the
// channels handled earlier are already in training mode.
UINT32 EnterRankForSweep(MEMORY_INIT_CONTEXT *Context, UINT8 Rank, CACHED_START Cached, INT32 *Start) {
  CA_PATTERN Pattern = {gCaPatternTable, 4, {kCheckSelectA[0], kCheckSelectB, 0}};
  *Start = 64;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!HasRank(Context, Channel, Rank)) continue;
    *Start = Cached(&Context->Outputs.Channel[Channel].Training, Rank);
    UINT32 Status = SetCaTrainingMode(Context, (UINT8)(1u << Channel), (UINT8)(1u << Rank), 0);
    if (Status != MRC_SUCCESS) return Status;
    LoadCaPatterns(Context, &Pattern, Channel, Rank);
  }
  return MRC_SUCCESS;
}
}  // namespace

// Learns which DQ bit of each byte echoes which CA line. Rank 0 of each channel that has it enters
// training mode, then eight patterns each drive one pair of CA bits on one clock edge, and the
// answering bits go into DqBitMap. Returns 1 when some byte showed several bits for one pattern.
UINT32 LearnDqToCaMap(MEMORY_INIT_CONTEXT *Context) {
  // The pattern-select words from a 24-entry list with entry 1 set: the
  // second command is driven in the last cycle alone.
  UINT8 Bits[24] = {};
  // Entry 1 is shifted in second, moves up 22 places by the end of the list and once more in the
  // rotation after it, so Words[0] becomes 0x800000 and the other two words stay 0.
  Bits[1] = 1;
  UINT32 Words[3] = {0, 0, 0};
  for (UINT8 E = 0; E < 24; E++) {
    for (UINT8 I = 0; I < 3; I++) Words[I] = RotateLeft24(Words[I]) | ((Bits[E] >> I) & 1u);
  }
  for (UINT32 &W : Words) W = RotateLeft24(W);

  EnterCaEchoMode(Context);
  UINT8 Channels = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!HasRank(Context, Channel, 0)) continue;
    // 0xFF marks a bit as unmapped; BuildDqToCaMap ignores that value.
    SetMem(Context->Inputs.Channel[Channel].DqBitMap, sizeof Context->Inputs.Channel[Channel].DqBitMap, 0xFF);
    UINT32 Status = SetCaTrainingMode(Context, (UINT8)(1u << Channel), BIT0, 0);
    if (Status != MRC_SUCCESS) return Status;
    Channels |= (UINT8)(1u << Channel);
  }
  // An ambiguous byte does not stop the loop: the result is held back until the devices have left
  // training mode and the lanes are restored.
  UINT32 Result = MRC_SUCCESS;
  for (UINT8 I = 0; I < kCaGroups; I++) {
    // CA bits I/2 and I/2 + 5, on the rising edge (command) for even I, the falling (address) for odd I.
    UINT32 D = (1u << (I / 2 + 5)) | (1u << (I / 2));
    // For I = 3, D is (1 << 6) | (1 << 1) = 0x42 and goes into the address half. Entry 0 is all
    // zero without chip select, so only entry 1 addresses the rank.
    CA_PATTERN_ENTRY Entries[2] = {{0, 0, 0}, {(I & 1) ? 0 : D, (I & 1) ? D : 0, 1}};
    CA_PATTERN Pattern = {Entries, 2, {Words[0], Words[1], Words[2]}};
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (Channels & (1u << Channel)) LoadCaPatterns(Context, &Pattern, Channel, 0);
    }
    StartCommandOnlyTest(Context, Channels);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      UINT8 Echo[MRC_BYTES] = {};
      for (UINT8 Byte = 0; Byte < LaneBytes(Context) && Byte < 8; Byte++) {
        // A silent lane keeps an echo of 0, which SetDqToCaBit skips.
        if (IsSilentCaLane(Context, Channel, Byte)) continue;
        Echo[Byte] = (UINT8)(MchBarRead32(Context, GetDataLaneReg60(Channel, Byte)) & 0xFF);
      }
      if (SetDqToCaBit(Context, Channel, Echo, I)) Result = 1;
    }
  }
  UINT32 Status = SetCaTrainingMode(Context, Channels, BIT0, 2);
  if (Status != MRC_SUCCESS) return Status;
  LeaveCaEchoMode(Context);
  return Result;
}

// Moves the control timing of one rank from Start to Stop and writes each byte's first failing
// code to Edge. Every point repeats the two-round echo check of CheckCaRanks, but per byte. Bytes
// that do not fail leave Edge as it was, so PresetEdges has to run first. Returns the channels
// that have the rank.
UINT8 SweepCaControlEdge(MEMORY_INIT_CONTEXT *Context, UINT8 Rank, INT32 Start, INT32 Stop, INT32 Step, CA_EDGES Edge) {
  UINT8 Channels = 0;
  UINT16 Resolved[MRC_CHANNELS] = {0, 0};
  UINT16 All = (UINT16)((1u << LaneBytes(Context)) - 1);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!HasRank(Context, Channel, Rank)) {
      // Absent ranks and silent lanes start as resolved, so that the sweep can end as soon as the
      // bytes that can answer have failed.
      Resolved[Channel] = All;
      continue;
    }
    Channels |= (UINT8)(1u << Channel);
    for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
      if (IsSilentCaLane(Context, Channel, Byte)) Resolved[Channel] |= (UINT16)(1u << Byte);
    }
  }
  UINT8 First[MRC_CHANNELS][MRC_BYTES] = {};
  for (INT32 P = Start; (Step > 0 ? P <= Stop : P >= Stop) && (Resolved[0] != All || Resolved[1] != All); P += Step) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      // The trial code is also stored in the cache, so the caller has to put the starting code
      // back after the sweep.
      if (Channels & (1u << Channel)) UpdateChannelTimingOffset(Context, Channel, 4, (UINT8)(1u << Rank), 1, P, TRUE);
    }
    for (UINT8 Phase = 0; Phase < 2; Phase++) {
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if (Channels & (1u << Channel)) SetCaBufferControls(Context, Channel, kCheckSelectA[Phase], kCheckSelectB, 0);
      }
      StartCommandOnlyTest(Context, Channels);
      DelayTicks(Context, kEchoSettleTicks);
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if ((Channels & (1u << Channel)) == 0) continue;
        for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
          if (Resolved[Channel] & (1u << Byte)) continue;
          UINT8 Echo = (UINT8)(MchBarRead32(Context, GetDataLaneReg60(Channel, Byte)) & 0xFF);
          if (Phase == 0) {
            First[Channel][Byte] = Echo;
          } else if (CountSetBits(Echo) != 4 || Echo == First[Channel][Byte]) {
            // Sweeping up from 64 in steps of 2, a byte that passes at 88 and fails at 90 gets the
            // edge 90, which is the first failing code and not the last good one.
            Edge[Channel][Rank][Byte] = (UINT8)P;
            Resolved[Channel] |= (UINT16)(1u << Byte);
          }
        }
      }
    }
    if (Step == 0) break;
  }
  return Channels;
}

// Turns the control edges into one control code per rank and a pair of clock codes per channel.
// The two sub-channels are centred separately; the average difference of their centres becomes the
// clock skew, and the mean of the two centres becomes the rank's control code.
VOID ComputeCaCenters(MEMORY_INIT_CONTEXT *Context, CONST CA_EDGES Lower, CONST CA_EDGES Upper,
                      UINT8 Centers[MRC_CHANNELS][MRC_RANKS], UINT8 SubChannelPair[MRC_CHANNELS][2]) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    CONST UINT8 *Board = Context->Inputs.Channel[Channel].Board12;
    UINT8 SubMask[2] = {Board[LPDDR_BOARD_CLOCK_SUB0], Board[LPDDR_BOARD_CLOCK_SUB1]};
    UINT8 Present = RankPresentMask(Context, Channel);
    INT32 Centre[MRC_RANKS][2] = {};
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((Present & (1u << Rank)) == 0) continue;
      for (UINT8 G = 0; G < 2; G++) {
        // The window shared by the sub-channel's bytes runs from the largest lower edge to the
        // smallest upper edge.
        INT32 Up = kEdgeTop, Low = 0;
        for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
          if ((SubMask[G] & (1u << Byte)) == 0) continue;
          if (Upper[Channel][Rank][Byte] < Up) Up = Upper[Channel][Rank][Byte];
          if (Lower[Channel][Rank][Byte] > Low) Low = Lower[Channel][Rank][Byte];
        }
        Centre[Rank][G] = (Up + Low) / 2;
      }
    }
    INT32 D[2] = {0, 0};
    for (UINT8 Rank = 0; Rank < 2; Rank++) {
      // An absent rank adds 0 here and is left out of the divisor N, so it does not dilute the
      // average.
      if (Present & (1u << Rank)) D[Rank] = Centre[Rank][1] - Centre[Rank][0];
    }
    UINT8 N = CountRanks(Present);
    // Centres of 60 and 70 on rank 0 and of 62 and 68 on rank 1 give differences of 10 and 6, so
    // Skew is 8, the clock pair is 60 and 68, and both ranks get control code 65.
    INT32 Skew = N == 0 ? 0 : (D[0] + D[1]) / N;
    SubChannelPair[Channel][0] = (UINT8)(64 - Skew / 2);
    // Adding Skew to the first value, instead of halving again, keeps the full difference when it
    // is odd: a Skew of 5 gives 62 and 67.
    SubChannelPair[Channel][1] = (UINT8)(64 - Skew / 2 + Skew);
    for (UINT8 Rank = 0; Rank < 2; Rank++) Centers[Channel][Rank] = (UINT8)((Centre[Rank][0] + Centre[Rank][1]) / 2);
  }
}

// Sweeps each rank's control timing both ways from its cached code, then centres it and spreads
// the clocks of the two sub-channels by the measured skew. The CA groups follow their clock by the
// same amount, which keeps the relation found earlier. If a clock moved, the DRAM is reset and the
// status of that reset is returned.
UINT32 AlignCaControlTiming(MEMORY_INIT_CONTEXT *Context) {
  CA_EDGES Upper, Lower;
  PresetEdges(Upper, Lower);
  EnterCaEchoMode(Context);
  UINT8 Valid = ValidRankMask(Context);
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if ((Valid & (1u << Rank)) == 0) continue;
    INT32 Start;
    UINT32 Status = EnterRankForSweep(
        Context, Rank, [](CONST MRC_TRAINING_CACHE *T, UINT8 R) -> UINT8 { return T->ControlValue[0][R]; }, &Start);
    if (Status != MRC_SUCCESS) return Status;
    // Both sweeps begin at the same Start, so it should lie inside the window; the first goes up
    // and the second goes down.
    SweepCaControlEdge(Context, Rank, Start, kEdgeTop, 2, Upper);
    SweepCaControlEdge(Context, Rank, Start, 0, -2, Lower);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (!HasRank(Context, Channel, Rank)) continue;
      // The sweeps leave the control at the last point they tried, often a failing one. It goes
      // back to Start before the command that takes the rank out of training mode.
      UpdateChannelTimingOffset(Context, Channel, 4, BIT0 | BIT1, 1, Start, TRUE);
      Status = SetCaTrainingMode(Context, (UINT8)(1u << Channel), (UINT8)(1u << Rank), 2);
      if (Status != MRC_SUCCESS) return Status;
    }
  }
  LeaveCaEchoMode(Context);
  UINT8 Centers[MRC_CHANNELS][MRC_RANKS] = {};
  UINT8 Pair[MRC_CHANNELS][2] = {};
  ComputeCaCenters(Context, Lower, Upper, Centers, Pair);
  BOOLEAN Moved = FALSE;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    MRC_TRAINING_CACHE *T = &Context->Outputs.Channel[Channel].Training;
    CONST UINT8 *Board = Context->Inputs.Channel[Channel].Board12;
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if (HasRank(Context, Channel, Rank)) UpdateChannelTimingOffset(Context, Channel, 4, (UINT8)(1u << Rank), 1, Centers[Channel][Rank], TRUE);
    }
    for (UINT8 G = 0; G < 2; G++) {
      // The move from the cached clock: a pair value of 60 against a cached 64 gives -4.
      INT32 Difference = (INT32)Pair[Channel][G] - T->SubChannelClock[G];
      if (Difference == 0) continue;
      // Kind 0 takes a move relative to the cached clock, whereas the CA kinds below take a whole
      // code, so Difference is added to their cached values.
      UpdateChannelTimingOffset(Context, Channel, 0, Valid, (UINT8)(1u << G), Difference, TRUE);
      Moved = TRUE;
      UINT8 Lanes = Board[G == 0 ? LPDDR_BOARD_CLOCK_SUB0 : LPDDR_BOARD_CLOCK_SUB1];
      // The board data tells which CA group shares its lanes with this clock. If the lanes match
      // neither group, only the clock moves.
      if (Lanes == Board[LPDDR_BOARD_CA_GROUP0]) {
        UpdateChannelTimingOffset(Context, Channel, 2, Valid, 1, T->CommandGroup2Pair[0] + Difference, TRUE);
        UpdateChannelTimingOffset(Context, Channel, 3, Valid, 1, T->CommandGroup3[0] + Difference, TRUE);
      } else if (Lanes == Board[LPDDR_BOARD_CA_GROUP1]) {
        UpdateChannelTimingOffset(Context, Channel, 2, Valid, 2, T->CommandGroup2Pair[1] + Difference, TRUE);
        UpdateChannelTimingOffset(Context, Channel, 1, Valid, 2, T->CommandGroup1[0] + Difference, TRUE);
      }
    }
  }
  // The devices take the moved clock only through a reset; its failure is the step's.
  if (Moved) return JedecResetAndInit(Context);
  return MRC_SUCCESS;
}

// Centres the CA timing last. Each rank is swept up and down from the cached CA code, which
// AlignCaControlTiming may have moved, and each group then gets one code for all ranks, taken from
// the window shared by its bytes across the ranks.
UINT32 CenterCaTiming(MEMORY_INIT_CONTEXT *Context) {
  CA_EDGES Upper, Lower;
  PresetEdges(Upper, Lower);
  EnterCaEchoMode(Context);
  UINT8 Valid = ValidRankMask(Context);
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if ((Valid & (1u << Rank)) == 0) continue;
    INT32 Start;
    UINT32 Status = EnterRankForSweep(
        Context, Rank, [](CONST MRC_TRAINING_CACHE *T, UINT8) -> UINT8 { return T->CommandGroup2Pair[0]; }, &Start);
    if (Status != MRC_SUCCESS) return Status;
    // The edge array is passed as its first element, because SweepCaTiming computes the channel,
    // rank and byte index itself.
    SweepCaTiming(Context, Rank, Start, kEdgeTop, 2, &Upper[0][0][0]);
    SweepCaTiming(Context, Rank, Start, 0, -2, &Lower[0][0][0]);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (!HasRank(Context, Channel, Rank)) continue;
      UINT8 RankBit = (UINT8)(1u << Rank);
      // The sweep ends with the CA groups at its last trial code, so the starting code is restored
      // before the exit command has to travel over the same CA bus.
      UpdateChannelTimingOffset(Context, Channel, 2, RankBit, 3, Start, TRUE);
      UpdateChannelTimingOffset(Context, Channel, 3, RankBit, 1, Start, TRUE);
      UpdateChannelTimingOffset(Context, Channel, 1, RankBit, 2, Start, TRUE);
      Status = SetCaTrainingMode(Context, (UINT8)(1u << Channel), RankBit, 2);
      if (Status != MRC_SUCCESS) return Status;
    }
  }
  LeaveCaEchoMode(Context);
  // Each group centred on the window all its bytes share: the smallest upper
  // edge (Low) and the largest lower edge (High).
  UINT8 Centre[4] = {64, 64, 64, 64};
  CenterCaGroups(Context, &Lower[0][0][0], &Upper[0][0][0], Centre);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    // The first code of each channel goes to kind 2 of the first sub-channel and to kind 3, the
    // second to kind 2 of the second sub-channel and to kind 1. AlignCaControlTiming uses the same
    // split.
    UpdateChannelTimingOffset(Context, Channel, 2, Valid, 1, Centre[2 * Channel], TRUE);
    UpdateChannelTimingOffset(Context, Channel, 3, Valid, 1, Centre[2 * Channel], TRUE);
    UpdateChannelTimingOffset(Context, Channel, 2, Valid, 2, Centre[2 * Channel + 1], TRUE);
    UpdateChannelTimingOffset(Context, Channel, 1, Valid, 2, Centre[2 * Channel + 1], TRUE);
  }
  return MRC_SUCCESS;
}

// Runs the four phases in order and stops at the first failure. The first phase has to come first,
// as the others read echoes at the codes it stores. The map registers and the trained flag are
// written only after all four have succeeded.
UINT32 TrainLpddrCommandBus(MEMORY_INIT_CONTEXT *Context) {
  UINT32 (*CONST Phases[])(MEMORY_INIT_CONTEXT *) = {TrainCaClockAndControl, LearnDqToCaMap, AlignCaControlTiming,
                                                      CenterCaTiming};
  for (UINT32 (*Phase)(MEMORY_INIT_CONTEXT *) : Phases) {
    UINT32 Status = Phase(Context);
    if (Status != MRC_SUCCESS) return Status;
  }
  ProgramDqToCaMap(Context);
  Context->Outputs.State.LpddrCommandTrained = 1;
  return MRC_SUCCESS;
}

// Moves the clock step by step from its trained value and stores in Margin the size of the last
// offset at which each channel passed. A channel that passes up to 11 and fails at 12 gets 11. One
// that already fails at offset 0 leaves Margin untouched, so the caller presets it to 0.
VOID SweepLpddrCommandMargin(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask, INT16 Stop, INT16 Step,
                             UINT8 Margin[MRC_CHANNELS]) {
  CONST UINT8 Loops[4] = {1, 1, 1, 1};
  UINT8 Failed = 0;
  ChannelMask &= 3;
  for (INT32 Offset = 0;; Offset += Step) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      // A failed channel keeps its last clock offset. It still takes part in the test, but its
      // result is ignored from then on.
      if ((ChannelMask & (1u << Channel)) && !(Failed & (1u << Channel))) {
        UpdateChannelTimingOffset(Context, Channel, 0, RankMask, 3, Offset, FALSE);
      }
    }
    // Each new clock position needs a reset and initialization of the DRAM before the test, so one
    // step costs far more than the test alone.
    JedecResetAndInit(Context);
    UINT8 Failing = RunTrainingTest(Context, ChannelMask, Context->Outputs.Training.TestKind, Loops, TRUE, 0);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((ChannelMask & (1u << Channel)) == 0 || (Failed & (1u << Channel))) continue;
      if (Failing & (1u << Channel)) {
        Failed |= (UINT8)(1u << Channel);
      } else {
        // Offsets are negative in the downward sweep, but the margin is stored as a positive
        // width.
        Margin[Channel] = (UINT8)(Offset < 0 ? -Offset : Offset);
      }
    }
    // Both channels failed (a channel outside the mask never does), or the offset passed its end.
    if (Failed == 3 || Step == 0) break;
    // Checking the next offset before moving keeps the clock within Stop, which is itself still
    // tested.
    INT32 Next = Offset + Step;
    if (Step > 0 ? Next > Stop : Next < Stop) break;
  }
}

// Measures how far the clock can move down and up from its trained value, at most 32 steps each
// way, and stores both widths as command-timing margins. The ranks of RankMask are moved together,
// so each of them gets the same channel-wide result.
VOID MeasureLpddrCommandMargin(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask) {
  UINT8 Up[MRC_CHANNELS] = {0, 0}, Down[MRC_CHANNELS] = {0, 0};
  SweepLpddrCommandMargin(Context, ChannelMask, RankMask, 32, 1, Up);
  SweepLpddrCommandMargin(Context, ChannelMask, RankMask, -32, -1, Down);
  // The sweeps leave the clock moved: it goes back to its trained value, and the DRAM with it.
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (ChannelMask & (1u << Channel)) UpdateChannelTimingOffset(Context, Channel, 0, RankMask, 3, 0, FALSE);
  }
  JedecResetAndInit(Context);
  UINT32 *Results = Context->Outputs.Training.MarginResults;
  UINT8 Kind = GetMarginResultIndex(MARGIN_COMMAND_TIMING);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ChannelMask & (1u << Channel)) == 0) continue;
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((RankMask & (1u << Rank)) == 0) continue;
      // Margins are kept in tenths of a step, so a width of 11 is stored as 110. Side 0 is the
      // downward edge and side 1 the upward one.
      Results[MarginIndex(Kind, Rank, Channel, 0, 0)] = 10u * Down[Channel];
      Results[MarginIndex(Kind, Rank, Channel, 0, 1)] = 10u * Up[Channel];
    }
  }
}
