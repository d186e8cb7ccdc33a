/** @file
  Write leveling: the JEDEC leveling mode finds where each byte's write strobe
  meets the DRAM clock inside one clock; write/read tests then find the clock
  cycle each byte must launch in, whole clocks move between the ranks' coarse
  write fields and the bytes' transmit delays, and the ranks of a DIMM are
  balanced (command, control and clock timings move with a rank that would
  leave its range; write turnarounds widen where ranks differ).
**/
#include "Spd/ChannelTiming.h"
#include "Engine/StepFunctions.h"

#include <Register/McTestRegs.h>
#include <Register/McTimingRegs.h>
#include <Register/McTrainingRegs.h>
#include <Register/MchBarRegs.h>

namespace Tr = McTrainingRegs;

namespace {
// The sweep covers one clock of 128 steps in 64 samples. It starts a full clock above 0, which
// leaves room to take a clock off an edge later without the delay going negative.
constexpr INT32 kEdgeFirst = 128, kEdgeLast = 254, kEdgeStep = 2;
constexpr INT32 kClock = 128;
constexpr INT32 kMaxDelay = 511;
constexpr UINT16 kMr1Level = BIT7, kMr1Qoff = BIT12;
constexpr UINT16 kDdr3RttNomMask = BIT9 | BIT6 | BIT2;
constexpr UINT16 kDdr4RttParkMask = 7u << 6;
constexpr UINT8 kLpddrMr2Level = 0x80;
constexpr UINT16 kMr0DllReset = 0x100;
constexpr UINT32 kDdr3TerminationOn = 15;
constexpr UINT32 kLpddrTerminationOn = 0x10001;
// Small data shifts tried within each cycle. A byte counts as found as soon as one of them passes,
// so a strobe and data spacing that is not yet trained does not hide the right cycle.
constexpr INT8 kCycleDqOffsets[] = {-15, -10, -5, 0, 5, 10, 15};
constexpr UINT32 kCycleSeeds[3] = {0x00AAAAAA, 0x00CCCCCC, 0x00F0F0F0};
constexpr UINT32 kCyclePatterns[2] = {0xC33C3CC3u, 0x00FFFF00u};
// Together the two masks force the low six bits of both lower bytes to 0x1E: the bits of 0x21 are
// cleared and those of 0x1E set, whatever the fields held before.
constexpr UINT32 kWriteWriteFieldsClear = 0x2121, kWriteWriteFieldsSet = 0x1E1E;
// Accepted length of the high phase, about a quarter to three quarters of a clock. A real clock is
// high for roughly half of it, 64 steps.
constexpr INT32 kLevelingWidthMin = 33, kLevelingWidthMax = 95;
constexpr UINT8 kStatusLevelingFailed = 8;

// Low and High bound the longest run of high samples so far, RunStart and RunEnd the latest run.
// FirstRunEnd follows the run that began at the first sample, which is needed to join it to a run
// at the end of the sweep. StartMarker tells whether the first sample was high.
struct EdgeTracker {
  INT32 Low, High, RunStart, RunEnd, FirstRunEnd, StartMarker;
};

UINT16 SavedMr(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Mr) {
  return Context->Outputs.Channel[Channel].ModeRegisters[Rank / 2][Rank & 1][Mr];
}

UINT8 ValidRankMask(MEMORY_INIT_CONTEXT *Context) {
  UINT8 Mask = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Mask |= RankPresentMask(Context, Channel);
  return Mask;
}

BOOLEAN HasRank(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank) {
  return (RankPresentMask(Context, Channel) >> Rank) & 1;
}

UINT32 LaneBroadcast(UINT8 Channel, UINT32 Register) {
  return MchBarRegs::kDataLaneChannelBroadcast + MchBarRegs::kDataLaneChannelStride * Channel + Register;
}

// The ranks' coarse write fields share this register, two bits apart, with other settings, so
// writers read the word, replace one field and write it back.
UINT32 CoarseRegister(UINT8 Channel) { return Tr::Ch(McTimingRegs::kOdtPattern, Channel); }

UINT8 CoarseField(UINT32 Word, UINT8 Rank) { return (UINT8)((Word >> (2 * Rank)) & Tr::kCoarseWriteMask); }
// The field is masked before the shift, so a value too large cannot spill into the next rank. For
// rank 2, field 1 sets bit 4.
UINT32 WithCoarseField(UINT32 Word, UINT8 Rank, UINT8 Field) {
  return (Word & ~(Tr::kCoarseWriteMask << (2 * Rank))) | (UINT32)(Field & Tr::kCoarseWriteMask) << (2 * Rank);
}

// Transmit delays stay this far inside 0..511 (none with a user timing profile).
INT32 EdgeGuard(MEMORY_INIT_CONTEXT *Context) {
  // A nonzero timing profile removes the guard and leaves the full 0..511 range; otherwise slower
  // data rates keep the wider distance.
  if (Cfg8(Context, MEMCFG_TIMING_PROFILE) != 0) return 0;
  return Context->Outputs.DataRate < 2134 ? 32 : 16;
}

BOOLEAN LongLevelingWait(MEMORY_INIT_CONTEXT *Context) {
  UINT32 Type = Context->Outputs.MemoryType;
  return Type == MRC_TYPE_LPDDR3 || (Type == MRC_TYPE_DDR4 && Context->Outputs.DataRate > 1333);
}

// The leveling wait in ticks: ceil(B x UI / 1 000 000) us.
UINT32 LevelingWaitTicks(MEMORY_INIT_CONTEXT *Context) {
  UINT32 Bursts = LongLevelingWait(Context) ? 2048 : 1024;
  // Adding 999999 rounds up, so the wait is not shorter than required: 2048 x 937 = 1918976
  // becomes 2 us, or 48 ticks at 24 ticks per us.
  UINT32 Us = (Bursts * (UINT32)GetUnitInterval(Context) + 999999u) / 1000000u;
  return Us * 24;
}

// A cycle n as the coarse field (0-2) and the transmit offset that carries the rest.
VOID CycleToField(INT32 Cycle, UINT8 *Field, INT32 *Offset) {
  // The field holds 0 to 2, so cycles outside that are made up in the transmit delays, 128 steps a
  // clock: cycle -1 becomes field 0 with -128, cycle 4 becomes field 2 with +256.
  if (Cycle < 0) {
    *Field = 0;
    *Offset = Cycle * kClock;
  } else if (Cycle <= 2) {
    *Field = (UINT8)Cycle;
    *Offset = 0;
  } else {
    *Field = 2;
    *Offset = (Cycle - 2) * kClock;
  }
}

// Callers store the new delays in the training cache before calling this; no delay value is passed
// along.
VOID WriteRankTransmit(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank) {
  for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) WriteTxRankTiming(Context, Channel, Rank, Byte, 255, 0);
  SelectLaneRank(Context, Channel, TRUE, Rank, 0, 0, FALSE, TRUE);
}

// Sent after a rank's strobe has moved by whole clocks, so its DLL locks again before it is
// tested. The reset bit goes into the written value alone and the saved MR0 stays as it was.
// LPDDR3 returns early because it has no such reset in MR0.
VOID SendDllReset(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 Rank) {
  if (Context->Outputs.MemoryType == MRC_TYPE_LPDDR3) return;
  WaitControllerIdle(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ChannelMask & (1u << Channel)) == 0) continue;
    WriteModeRegister(Context, Channel, (UINT8)(1u << Rank), 0, (UINT16)(SavedMr(Context, Channel, Rank, 0) | kMr0DllReset));
  }
  DelayTicks(Context, 24);
}

// Turns a rank's leveling mode on (its termination set up) or off. Returns 1
// when a DDR3/DDR4 channel has no termination entry.
UINT32 SetLevelingMode(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, BOOLEAN On) {
  UINT32 Type = Context->Outputs.MemoryType;
  UINT8 Mask = (UINT8)(1u << Rank);
  if (Type == MRC_TYPE_LPDDR3) {
    UINT8 Mr2 = (UINT8)SavedMr(Context, Channel, Rank, 2);
    LpddrWriteModeRegister(Context, Channel, Rank, 2, (UINT8)(On ? (Mr2 | kLpddrMr2Level) : Mr2), 0, 0);
    if (On) MchBarWrite32(Context, Tr::Ch(Tr::kLevelingTermination, Channel), kLpddrTerminationOn);
    return MRC_SUCCESS;
  }
  UINT16 Mr1 = SavedMr(Context, Channel, Rank, 1);
  if (!On) {
    // The saved MR1 has no leveling bit, so writing it ends the mode. Qoff stays set so this
    // rank's outputs remain off while the other ranks are leveled; ProgramOutputBuffers turns them
    // on at the end.
    WriteModeRegister(Context, Channel, Mask, 1, (UINT16)(Mr1 | kMr1Qoff));
    if (Type == MRC_TYPE_DDR4) WriteModeRegister(Context, Channel, Mask, 5, SavedMr(Context, Channel, Rank, 5));
    return MRC_SUCCESS;
  }
  CONST UINT8 *Entry = GetOdtEntry(Context, Channel, Rank / 2);
  if (Entry == NULL) return MRC_FAILURE;
  // In leveling the DRAM answers on its data pins, so this rank's outputs must be on (Qoff clear)
  // while the others stay off.
  Mr1 = (UINT16)((Mr1 & ~kMr1Qoff) | kMr1Level);
  if (Type == MRC_TYPE_DDR4) {
    // 255 in the table stands for no parked termination and is encoded as 0. MR5 is written before
    // MR1, so the termination is in place when the rank enters leveling.
    UINT8 Park = Entry[2] == 255 ? 0 : Entry[2];
    UINT16 Mr5 = (UINT16)((SavedMr(Context, Channel, Rank, 5) & ~kDdr4RttParkMask) | EncodeDdr4RttPark(Park));
    WriteModeRegister(Context, Channel, Mask, 5, Mr5);
    WriteModeRegister(Context, Channel, Mask, 1, Mr1);
    return MRC_SUCCESS;
  }
  BOOLEAN TwoDimms = Context->Outputs.Channel[Channel].DimmCount == 2;
  UINT8 Nominal = Entry[1];
  // With one DIMM, values other than 60 and 40 are replaced by 120; with two DIMMs the table value
  // is used as it is.
  if (!TwoDimms && Nominal != 60 && Nominal != 40) Nominal = 120;
  Mr1 = (UINT16)((Mr1 & ~kDdr3RttNomMask) | EncodeDdr3RttNom(Nominal));
  WriteModeRegister(Context, Channel, Mask, 1, Mr1);
  // The rank itself terminates, and on two-DIMM channels the first rank of the other DIMM.
  UINT32 Termination = Mask;
  // The expression gives bit 2 for ranks 0 and 1 and bit 0 for ranks 2 and 3. For rank 1 the mask
  // is 0x2 | 0x4 = 0x6, and the register gets 0x0006000F.
  if (TwoDimms) Termination |= 1u << (2 * (((Rank + 2) / 2) & 1));
  MchBarWrite32(Context, Tr::Ch(Tr::kLevelingTermination, Channel), (Termination << 16) + kDdr3TerminationOn);
  return MRC_SUCCESS;
}

// Has to be called for D from first to last in equal steps, since a run is recognised by its end
// lying exactly one step back. The first call initialises the whole tracker, which the caller
// leaves unset.
VOID TrackEdge(EdgeTracker *T, INT32 D, BOOLEAN High) {
  if (D == kEdgeFirst) {
    // A low first sample stores -2, which is not one step below any later D, so the next high
    // sample opens a new run instead of extending this one.
    INT32 V = High ? kEdgeFirst : -2;
    T->Low = T->High = T->RunStart = T->RunEnd = T->FirstRunEnd = T->StartMarker = V;
    return;
  }
  if (!High) return;
  if (T->FirstRunEnd == D - kEdgeStep) T->FirstRunEnd = D;
  if (T->RunEnd != D - kEdgeStep) T->RunStart = D;
  T->RunEnd = D;
  // A run that reaches the end of the sweep goes on at its start.
  if (D == kEdgeLast && T->StartMarker == kEdgeFirst && T->RunStart != kEdgeFirst) {
    // The clock repeats after 128 steps, so a high phase cut by the sweep's ends is joined here.
    // With highs at 128..140 and 200..254 the end becomes 140 + 126 + 2 = 268, giving a run of 68
    // from 200 instead of pieces of 12 and 54.
    T->RunEnd = T->FirstRunEnd + D - kEdgeFirst + kEdgeStep;
  }
  // The comparison is strict, so of two runs of equal length the earlier one stays. This also
  // discards short glitches before or after the real high phase.
  if (T->RunEnd - T->RunStart > T->High - T->Low) {
    T->High = T->RunEnd;
    T->Low = T->RunStart;
  }
}

// Levels one rank on its channels side by side: enter the mode, sweep the strobe delay over one
// clock while sampling what the DRAMs report, leave the mode, and turn the start of the longest
// high run into transmit delays. Wait comes from LevelingWaitTicks.
UINT32 LevelRank(MEMORY_INIT_CONTEXT *Context, UINT8 Rank, UINT32 Wait) {
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  UINT8 Bytes = LaneBytes(Context);
  UINT8 Mask = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!HasRank(Context, Channel, Rank)) continue;
    Mask |= (UINT8)(1u << Channel);
    UINT32 Status = SetLevelingMode(Context, Channel, Rank, TRUE);
    if (Status != MRC_SUCCESS) return Status;
  }
  EdgeTracker Track[MRC_CHANNELS][MRC_BYTES];
  for (INT32 D = kEdgeFirst; D <= kEdgeLast; D += kEdgeStep) {
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Mask & (1u << Channel)) == 0) continue;
      // Only the strobe delay is stepped here; the data delay is derived from the edge once the
      // sweep is over.
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) WriteTxRankTiming(Context, Channel, Rank, Byte, 1, (UINT32)D);
      UINT32 Train = (Copies->Channel[Channel].LaneTrainControl & Tr::kTrainLevelingKeep) |
                     (UINT32)Rank << Tr::kLevelingRankShift | Tr::kTrainWriteLeveling;
      MchBarWrite32(Context, LaneBroadcast(Channel, MchBarRegs::kDataLaneTrainControl), Train);
    }
    // The first point waits twice as long, since the DRAMs have just entered the mode and the
    // lanes have just been switched to leveling.
    DelayTicks(Context, D == kEdgeFirst ? 2 * Wait : Wait);
    WaitControllerIdle(Context);
    DelayTicks(Context, Wait);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Mask & (1u << Channel)) == 0) continue;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        UINT32 Level = MchBarRead32(Context, MchBarRegs::DataLane(Channel, Byte, Tr::kLaneFeedback)) &
                       Tr::kLaneFeedbackLevelMask;
        TrackEdge(&Track[Channel][Byte], D, Level >= Tr::kLevelingHigh);
      }
    }
  }
  BOOLEAN Check = (Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & BIT3) != 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Mask & (1u << Channel)) == 0) continue;
    // Termination and the DRAMs' leveling mode are switched off before the lanes' training control
    // is restored further down, so the DRAMs leave the mode first.
    MchBarWrite32(Context, Tr::Ch(Tr::kLevelingTermination, Channel), 0);
    SetLevelingMode(Context, Channel, Rank, FALSE);
    INT32 Edge[MRC_BYTES];
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      INT32 Width = Track[Channel][Byte].High - Track[Channel][Byte].Low;
      // The width check is optional, and a width outside the limits means the feedback was not a
      // clean clock phase, so the edge would be meaningless.
      if (Check && (Width < kLevelingWidthMin || Width > kLevelingWidthMax)) return kStatusLevelingFailed;
      // The start of the high run is the strobe position where the DRAM first samples the clock as
      // high, that is, the clock's rising edge.
      Edge[Byte] = Track[Channel][Byte].Low;
    }
    // The two bytes of a x16 device share one strobe path: keep them within half a clock.
    if (Context->Outputs.Channel[Channel].Dimm[Rank / 2].DeviceWidth == 16) {
      for (UINT8 Byte = 0; Byte + 1 < Bytes; Byte += 2) {
        // An edge is known only modulo one clock, so the second byte is moved by a clock toward
        // the first when they lie over 64 steps apart: edges 130 and 250 become 130 and 122. The
        // first byte of the pair is the reference.
        if (Edge[Byte + 1] > Edge[Byte] + 64) Edge[Byte + 1] -= kClock;
        else if (Edge[Byte + 1] < Edge[Byte] - 64) Edge[Byte + 1] += kClock;
      }
    }
    MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      // The strobe is set half a clock past the edge and the data 32 steps, a quarter clock, after
      // the strobe: edge 130 gives 194 and 226. ApplyCycle relies on the same distance of 32.
      C->TxStrobeDelay[Rank][Byte] = (UINT16)(Edge[Byte] + 64);
      C->TxDataDelay[Rank][Byte] = (UINT16)(Edge[Byte] + 96);
    }
    WriteRankTransmit(Context, Channel, Rank);
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Mask & (1u << Channel)) == 0) continue;
    MchBarWrite32(Context, LaneBroadcast(Channel, MchBarRegs::kDataLaneTrainControl),
                  Copies->Channel[Channel].LaneTrainControl);
  }
  WaitControllerIdle(Context);
  return MRC_SUCCESS;
}

UINT32 ProgramOutputBuffers(MEMORY_INIT_CONTEXT *Context, BOOLEAN Off) {
  UINT32 Type = Context->Outputs.MemoryType;
  if (Type == MRC_TYPE_DDR4) return ProgramDdr4Mr1(Context, Off);
  if (Type == MRC_TYPE_DDR3) return ProgramDdr3Mr1(Context, Off);
  return MRC_SUCCESS;
}

// ---- The cycle search ----------------------------------------------------------------

VOID LoadCyclePatterns(MEMORY_INIT_CONTEXT *Context) {
  // Each load takes one byte of both pattern words and inverts it on odd loads, so neighbouring
  // loads differ even where the bytes repeat. For load 1 the bytes 0x3C and 0xFF become 0xC3 and
  // 0x00, placed from entry 2.
  static CONST UINT8 kOrder[2] = {0, 1};
  for (UINT8 Load = 0; Load < 4; Load++) {
    UINT8 Values[2];
    for (UINT8 Word = 0; Word < 2; Word++) {
      UINT8 Byte = (UINT8)(kCyclePatterns[Word] >> (8 * Load));
      Values[Word] = (Load & 1) ? (UINT8)~Byte : Byte;
    }
    LoadPatternBufferFromBytes(Context, Values, kOrder, 2, (UINT16)(2 * Load));
  }
}

// Found has one bit per byte, and Cycle is meaningful just for bytes whose bit is set. Sum adds up
// the found cycles so SettleCycle can take their mean.
struct CycleSearch {
  INT8 Cycle[MRC_CHANNELS][MRC_BYTES];
  UINT16 Found[MRC_CHANNELS];
  INT32 Sum[MRC_CHANNELS];
};

VOID ApplyCycle(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, INT32 Cycle, CONST UINT16 Dqs[MRC_BYTES],
                CONST UINT16 Eq[MRC_BYTES]) {
  UINT8 Field;
  INT32 Offset;
  CycleToField(Cycle, &Field, &Offset);
  for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
    // Works from the leveled delays the caller saved, not from what the previous cycle programmed,
    // so offsets do not pile up as the cycles advance.
    INT32 Strobe = Dqs[Byte] + Offset;
    // The data delay is rebuilt as strobe plus 32 and packed with the strobe and the unchanged
    // TxSetting6 into one word, so the three values are written together.
    UINT32 Raw = (UINT32)(Strobe + 32) & McTestRegs::kTxDelayMask;
    Raw |= ((UINT32)Strobe & McTestRegs::kTxDelayMask) << McTestRegs::kTxStrobeShift;
    Raw |= (UINT32)(Eq[Byte] & McTestRegs::kTxSetting6Mask) << McTestRegs::kTxSetting6Shift;
    WriteTxRankTiming(Context, Channel, Rank, Byte, 3, Raw);
  }
  SelectLaneRank(Context, Channel, TRUE, Rank, 0, 0, FALSE, TRUE);
  UINT32 Word = MchBarRead32(Context, CoarseRegister(Channel));
  MchBarWrite32(Context, CoarseRegister(Channel), WithCoarseField(Word, Rank, Field));
}

// Searches each byte's cycle for one rank. Returns the channels whose bytes all found one.
UINT8 SearchCycles(MEMORY_INIT_CONTEXT *Context, UINT8 Rank, CycleSearch *S) {
  // Steps a rank through whole-clock launch positions, from earliest to latest, and runs a write
  // test at each. The first cycle at which a byte passes is kept. Channels advance together, but
  // one takes part only within its own range.
  UINT8 Bytes = LaneBytes(Context);
  UINT16 AllBytes = (UINT16)((1u << Bytes) - 1);
  // A range of 0 to -1 is empty, so a channel without the rank contributes no cycle. If no channel
  // has it, Low stays above High, the loop does not run and the result is 0.
  INT32 RangeLow[MRC_CHANNELS] = {0, 0}, RangeHigh[MRC_CHANNELS] = {-1, -1};
  INT32 Low = 0x7FFF, High = -0x7FFF;
  UINT16 Dqs[MRC_CHANNELS][MRC_BYTES], Eq[MRC_CHANNELS][MRC_BYTES];
  UINT8 Mask = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    S->Found[Channel] = 0;
    S->Sum[Channel] = 0;
    if (SetTestRankMap(Context, Channel, (UINT8)(1u << Rank)) == 0) continue;
    Mask |= (UINT8)(1u << Channel);
    MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
    INT32 MinDqs = kMaxDelay, MaxDq = 0;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      Dqs[Channel][Byte] = C->TxStrobeDelay[Rank][Byte];
      Eq[Channel][Byte] = C->TxSetting6[Rank][Byte];
      if (C->TxStrobeDelay[Rank][Byte] < MinDqs) MinDqs = C->TxStrobeDelay[Rank][Byte];
      if (C->TxDataDelay[Rank][Byte] > MaxDq) MaxDq = C->TxDataDelay[Rank][Byte];
    }
    // How many whole clocks the smallest strobe delay can give up before it would go below 0: a
    // delay of 192 allows one, so the search starts at cycle -1.
    RangeLow[Channel] = -(MinDqs >> 7);
    // The coarse field covers two clocks and the room above the largest data delay the rest: with
    // a largest delay of 350, (511 - 350) / 128 = 1, so the last cycle is 3.
    RangeHigh[Channel] = (kMaxDelay - MaxDq) / kClock + 2;
    if (RangeLow[Channel] < Low) Low = RangeLow[Channel];
    if (RangeHigh[Channel] > High) High = RangeHigh[Channel];
  }
  static CONST UINT8 kOneLoop[4] = {1, 1, 1, 1};
  for (INT32 Cycle = Low; Cycle <= High; Cycle++) {
    UINT8 Active = 0;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Mask & (1u << Channel)) == 0 || Cycle < RangeLow[Channel] || Cycle > RangeHigh[Channel]) continue;
      Active |= (UINT8)(1u << Channel);
      ApplyCycle(Context, Channel, Rank, Cycle, Dqs[Channel], Eq[Channel]);
    }
    if (Active == 0) continue;
    SendDllReset(Context, Active, Rank);
    for (INT8 Offset : kCycleDqOffsets) {
      GetSetMarginParameter(Context, MARGIN_WRITE_TIMING, Offset, 0, TRUE, 0, Rank, 0, 0, FALSE, 0, 1);
      LoadCyclePatterns(Context);
      RunTrainingTest(Context, Active, Context->Outputs.Training.TestKind, kOneLoop, TRUE, 0);
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if ((Active & (1u << Channel)) == 0) continue;
        UINT32 Errors = MchBarRead32(Context, Tr::Ch(Tr::kWriteTestErrors, Channel));
        for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
          // A byte that has passed is left alone, so a later offset or cycle cannot overwrite its
          // cycle or count it twice in Sum.
          if ((Errors >> Byte) & 1 || (S->Found[Channel] >> Byte) & 1) continue;
          S->Found[Channel] |= (UINT16)(1u << Byte);
          S->Cycle[Channel][Byte] = (INT8)Cycle;
          S->Sum[Channel] += Cycle;
        }
      }
    }
    // The last offset tried is +15. It has to be taken out before the next cycle is applied and
    // before the search returns.
    GetSetMarginParameter(Context, MARGIN_WRITE_TIMING, 0, 0, TRUE, 0, Rank, 0, 0, FALSE, 0, 2);
    BOOLEAN Done = TRUE;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      // The search stops early once each channel's bytes are found; otherwise it runs on to the
      // end of the widest range.
      if ((Mask & (1u << Channel)) && S->Found[Channel] != AllBytes) Done = FALSE;
    }
    if (Done) break;
  }
  // Put back the leveled delays; the chosen cycle is applied by the caller.
  UINT8 Complete = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Mask & (1u << Channel)) == 0) continue;
    if (S->Found[Channel] == AllBytes) Complete |= (UINT8)(1u << Channel);
  }
  return Complete;
}

// Moves a rank to its common cycle: the rounded mean, nudged so every byte stays inside the guard.
UINT32 SettleCycle(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, CONST CycleSearch *S) {
  // A rank has one coarse field but each byte may need its own cycle. The field follows the mean
  // N, and what is left for a byte, (cycle - N) clocks, goes into its transmit delays.
  UINT8 Bytes = LaneBytes(Context);
  INT32 Guard = EdgeGuard(Context);
  INT32 Sum = S->Sum[Channel];
  // Rounds to the nearest cycle with halves away from 0, in the same way for both signs: with 8
  // bytes a sum of 11 gives 1, 12 gives 2 and -12 gives -2.
  INT32 N = Sum >= 0 ? (2 * Sum + Bytes) / (2 * Bytes) : -((-2 * Sum + Bytes) / (2 * Bytes));
  MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
  UINT8 Field = 0;
  INT32 Offset = 0;
  // Four values of N are tried at most. The limit matters because outside 0..2 a change of N no
  // longer alters Move: the offset gains the clock that the remainder loses. One byte too late and
  // another too early could also make N swing back and forth.
  for (UINT8 Attempt = 0;; Attempt++) {
    if (Attempt == 4) return MRC_FAILURE;
    CycleToField(N, &Field, &Offset);
    BOOLEAN TooLate = FALSE, TooEarly = FALSE;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      INT32 Move = Offset + (S->Cycle[Channel][Byte] - N) * kClock;
      // The latest edge is the data delay and the earliest the strobe delay, so checking one
      // against the upper and the other against the lower bound covers both.
      if (C->TxDataDelay[Rank][Byte] + Move > kMaxDelay - Guard) TooLate = TRUE;
      if (C->TxStrobeDelay[Rank][Byte] + Move < Guard) TooEarly = TRUE;
    }
    if (TooLate) {
      N++;
    } else if (TooEarly) {
      N--;
    } else {
      break;
    }
  }
  // The cache is changed only after a fitting N was found, so a failed settlement leaves the
  // leveled delays as they were.
  for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
    INT32 Move = Offset + (S->Cycle[Channel][Byte] - N) * kClock;
    C->TxDataDelay[Rank][Byte] = (UINT16)(C->TxDataDelay[Rank][Byte] + Move);
    C->TxStrobeDelay[Rank][Byte] = (UINT16)(C->TxStrobeDelay[Rank][Byte] + Move);
  }
  WriteRankTransmit(Context, Channel, Rank);
  UINT32 Word = MchBarRead32(Context, CoarseRegister(Channel));
  MchBarWrite32(Context, CoarseRegister(Channel), WithCoarseField(Word, Rank, Field));
  SendDllReset(Context, (UINT8)(1u << Channel), Rank);
  return MRC_SUCCESS;
}

// Whole clocks back from a rank's transmit delays into its coarse field where they fit.
VOID NormaliseCoarseFields(MEMORY_INIT_CONTEXT *Context) {
  INT32 Guard = EdgeGuard(Context);
  UINT8 Bytes = LaneBytes(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if (!HasRank(Context, Channel, Rank)) continue;
      UINT32 Word = MchBarRead32(Context, CoarseRegister(Channel));
      UINT8 Field = CoarseField(Word, Rank);
      MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
      INT32 MinDq = kMaxDelay, MaxDq = 0;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        if (C->TxDataDelay[Rank][Byte] < MinDq) MinDq = C->TxDataDelay[Rank][Byte];
        if (C->TxDataDelay[Rank][Byte] > MaxDq) MaxDq = C->TxDataDelay[Rank][Byte];
      }
      // Nothing moves when the field is already 0, when the smallest data delay holds a full clock
      // or more, or when another clock would pass the upper guard.
      if (Field == 0 || MinDq > 127 || MaxDq + kClock > kMaxDelay - Guard) continue;
      for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
        // One clock is added to the delays and taken from the field, so the launch time stays the
        // same: delays of 100..140 with field 2 become 228..268 with field 1. This leaves later
        // training more room to move the delays down.
        C->TxDataDelay[Rank][Byte] = (UINT16)(C->TxDataDelay[Rank][Byte] + kClock);
        C->TxStrobeDelay[Rank][Byte] = (UINT16)(C->TxStrobeDelay[Rank][Byte] + kClock);
      }
      WriteRankTransmit(Context, Channel, Rank);
      MchBarWrite32(Context, CoarseRegister(Channel), WithCoarseField(Word, Rank, (UINT8)(Field - 1)));
    }
  }
}

// ---- Rank balance ---------------------------------------------------------------------

// Moves every byte of a rank by Delta (transmit DQ and DQS), outputs and registers.
VOID MoveRankTransmit(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, INT32 Delta) {
  MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
  for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
    C->TxDataDelay[Rank][Byte] = (UINT16)(C->TxDataDelay[Rank][Byte] + Delta);
    C->TxStrobeDelay[Rank][Byte] = (UINT16)(C->TxStrobeDelay[Rank][Byte] + Delta);
  }
  WriteRankTransmit(Context, Channel, Rank);
}

// Callers check the present delays against bounds already reduced by the planned move, so a pass
// means that MoveRankTransmit will stay in range for data and strobe alike.
BOOLEAN RankTransmitFits(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, INT32 Low, INT32 High) {
  MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
  for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
    INT32 Values[2] = {C->TxDataDelay[Rank][Byte], C->TxStrobeDelay[Rank][Byte]};
    for (INT32 V : Values) {
      if (V < Low || V > High) return FALSE;
    }
  }
  return TRUE;
}

// TRUE when some byte's transmit DQ or DQS differs by more than half a clock between the two ranks.
BOOLEAN RanksFarApart(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankA, UINT8 RankB) {
  // A missing rank cannot conflict, so the answer is FALSE. A difference of exactly 64 is still
  // accepted.
  if (!HasRank(Context, Channel, RankA) || !HasRank(Context, Channel, RankB)) return FALSE;
  MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
  for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
    INT32 Dq = (INT32)C->TxDataDelay[RankA][Byte] - C->TxDataDelay[RankB][Byte];
    INT32 Dqs = (INT32)C->TxStrobeDelay[RankA][Byte] - C->TxStrobeDelay[RankB][Byte];
    if (Dq > 64 || Dq < -64 || Dqs > 64 || Dqs < -64) return TRUE;
  }
  return FALSE;
}

VOID BalanceChannel(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  INT32 Guard = EdgeGuard(Context);
  BOOLEAN Lpddr3 = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3;
  UINT8 Present = RankPresentMask(Context, Channel);
  BOOLEAN TwoDimms = Context->Outputs.Channel[Channel].DimmCount == 2;
  MRC_TRAINING_CACHE *C = &Context->Outputs.Channel[Channel].Training;
  UINT32 Word = MchBarRead32(Context, CoarseRegister(Channel));
  // D1 collects the extra turnaround needed between DIMMs and D2 that between the ranks of one
  // DIMM, both in clocks. They start from coarse field differences and may gain one more from the
  // delays at the end.
  INT32 D1 = 0, D2 = 0;
  if (TwoDimms) {
    for (UINT8 A = 0; A < 2; A++) {
      for (UINT8 B = 2; B < 4; B++) {
        if (((Present >> A) & 1) == 0 || ((Present >> B) & 1) == 0) continue;
        INT32 K = (INT32)CoarseField(Word, A) - CoarseField(Word, B);
        if (K < 0) K = -K;
        if (K > D1) D1 = K;
      }
    }
  }
  for (UINT8 First = 0; First < MRC_RANKS; First += 2) {
    UINT8 Second = (UINT8)(First + 1);
    if (((Present >> First) & 1) == 0 || ((Present >> Second) & 1) == 0) continue;
    UINT8 FieldA = CoarseField(Word, First), FieldB = CoarseField(Word, Second);
    // Within a DIMM the aim is equal coarse fields, with any difference carried by the delays.
    if (FieldA == FieldB) continue;
    UINT8 Later = FieldA > FieldB ? First : Second, Earlier = FieldA > FieldB ? Second : First;
    INT32 K = FieldA > FieldB ? FieldA - FieldB : FieldB - FieldA;
    // The delays are about to rise by K clocks, so the upper bound is lowered by that amount
    // first: with K = 1 and a guard of 16 they may be at most 367.
    if (RankTransmitFits(Context, Channel, Later, 0, kMaxDelay - Guard - K * kClock)) {
      // The later rank launches k clocks earlier by its coarse field and later by its delays.
      MoveRankTransmit(Context, Channel, Later, K * kClock);
      // Launching from the earlier field and adding K clocks of delay keeps the rank's launch time
      // unchanged.
      Word = WithCoarseField(Word, Later, CoarseField(Word, Earlier));
    } else if (RankTransmitFits(Context, Channel, Earlier, K * kClock, kMaxDelay)) {
      // The other way round: when the later rank has no room upward, the earlier one gives K
      // clocks of delay to its coarse field.
      MoveRankTransmit(Context, Channel, Earlier, -K * kClock);
      Word = WithCoarseField(Word, Earlier, CoarseField(Word, Later));
    } else {
      // Neither rank has room, so the fields stay different and the turnaround between these ranks
      // has to absorb the K clocks.
      if (K > D2) D2 = K;
      continue;
    }
    MchBarWrite32(Context, CoarseRegister(Channel), Word);
  }
  // Keep every rank's timings inside their range by moving its clock (and with it its data).
  BOOLEAN BothFields = (Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & BIT9) != 0 && !Lpddr3;
  INT32 Sum = 0;
  UINT8 Ranks = 0;
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if (((Present >> Rank) & 1) == 0) continue;
    Ranks++;
    UINT16 Min, Max;
    GetRankTimingSpan(Context, Channel, (UINT8)(1u << Rank), &Min, &Max);
    // Lo is the room down to 0 and Hi the room up to 511. The target is at least 64 below and 32
    // above.
    INT32 Lo = Min, Hi = kMaxDelay - Max;
    INT32 Shift = 0;
    if (Lo < 64 && Hi < 32) {
      // With both sides short, the room is shared so that Lo ends 32 above Hi, as the two targets
      // do: 40 and 20 give a shift of 6, leaving 46 and 14.
      Shift = (Hi - Lo + 32) / 2;
    } else if (Lo < 64) {
      // Moves up just as far as needed, but not so far that the upper side drops under its own 32:
      // Lo 50 and Hi 100 give 14. The next case mirrors this, with Lo 200 and Hi 10 giving -22.
      Shift = 64 - Lo < Hi - 32 ? 64 - Lo : Hi - 32;
    } else if (Hi < 32) {
      Shift = -(Lo - 64 < 32 - Hi ? Lo - 64 : 32 - Hi);
    }
    if (Shift == 0) continue;
    UINT8 Mask = (UINT8)(1u << Rank);
    // Adds the even rank of the same DIMM, so for rank 3 the mask is 0xC; for an even rank it adds
    // nothing.
    if (BothFields) Mask = (UINT8)(Mask | (1u << (Rank & ~1u)));
    // The clock call takes the bare shift, whereas the control call below takes the cached value
    // plus the shift.
    UpdateChannelTimingOffset(Context, Channel, 0, Mask, 3, Shift, TRUE);
    UpdateChannelTimingOffset(Context, Channel, 4, (UINT8)(1u << Rank), 1, C->ControlValue[0][Rank] + Shift, TRUE);
    Sum += Shift;
  }
  if (Sum != 0 && Ranks != 0) {
    // Command lines are shared by the ranks, so they follow the mean shift. Ranks that did not
    // move count as 0: shifts of 14 and 0 give 7.
    INT32 Mean = Sum / Ranks;
    UpdateChannelTimingOffset(Context, Channel, 2, Present, 1, C->CommandGroup2[0] + Mean, TRUE);
    if (Lpddr3) {
      UpdateChannelTimingOffset(Context, Channel, 0, Present, 3, Mean, TRUE);
      UpdateChannelTimingOffset(Context, Channel, 3, Present, 1, C->CommandGroup3[0] + Mean, TRUE);
      UpdateChannelTimingOffset(Context, Channel, 2, Present, 2, C->CommandGroup2Pair[1] + Mean, TRUE);
    }
    UpdateChannelTimingOffset(Context, Channel, 1, Present, 1, C->CommandGroup1[0] + Mean, TRUE);
  }
  // Ranks far apart need longer write turnarounds.
  if (TwoDimms) {
    for (UINT8 A = 0; A < 2 && D1 >= 0; A++) {
      if (RanksFarApart(Context, Channel, A, 2) || RanksFarApart(Context, Channel, A, 3)) {
        D1++;
        // One far-apart pair is enough for the extra clock between DIMMs, so D1 grows by at most 1
        // here.
        break;
      }
    }
  }
  if (RanksFarApart(Context, Channel, 0, 1) || RanksFarApart(Context, Channel, 2, 3)) D2++;
  if (D1 == 0 && D2 == 0) return;
  TRAINING_CHANNEL_COPIES *Copy = &GetRegisterCopies(Context)->Channel[Channel];
  // The rank gap sits in bits 16-21 and the DIMM gap in bits 24-29 of both words; the masks keep
  // each sum inside its own six bits. The saved copies are changed along with the registers, so a
  // later restore from them keeps the wider gaps.
  for (UINT8 Index = 2; Index < 4; Index++) {
    UINT32 W = Copy->SavedTurnaround[Index];
    UINT32 Rank = ((W >> 16) & 0x3F) + (UINT32)D2, Dimm = ((W >> 24) & 0x3F) + (UINT32)D1;
    Copy->SavedTurnaround[Index] = (W & ~0x3F3F0000u) | (Rank & 0x3F) << 16 | (Dimm & 0x3F) << 24;
  }
  MchBarWrite32(Context, Tr::Ch(McTestRegs::kTurnaround + 0xC, Channel), Copy->SavedTurnaround[3]);
  MchBarWrite32(Context, Tr::Ch(McTestRegs::kTurnaround + 0x8, Channel), Copy->SavedTurnaround[2]);
}
}  // namespace

// Prepares the lanes and switches the DRAM outputs off, levels rank by rank, puts back what it
// changed and passes on to AlignWriteCycles. Leveling finds the strobe position within one clock,
// so the cycle search has to follow it.
UINT32 TrainWriteLeveling(MEMORY_INIT_CONTEXT *Context) {
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  UINT8 SavedValid = Context->Outputs.State.ModeRegistersValid;
  // Held at 0 while mode registers carry temporary leveling values; the saved value comes back on
  // the failure exit as well as on the normal one.
  Context->Outputs.State.ModeRegistersValid = 0;
  UINT8 Bytes = LaneBytes(Context);
  UINT8 Channels = ValidChannelMask(Context);
  UINT32 LaneExtra = LongLevelingWait(Context) ? Tr::kLaneLevelingFast : 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      UINT32 Word = (Copies->Channel[Channel].SavedLaneControl[Byte] & ~Tr::kLaneSampleStrobe) |
                    Tr::kLaneComparePattern | LaneExtra;
      MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, MchBarRegs::kDataLaneControl), Word);
    }
  }
  MchBarWrite32(Context, Tr::kLevelingControl, Copies->DdrControl | Tr::kLevelingControlOn);
  // All ranks' outputs go off first, so that just the rank being leveled, whose Qoff
  // SetLevelingMode clears, drives the data lines.
  ProgramOutputBuffers(Context, TRUE);
  UINT32 Wait = LevelingWaitTicks(Context);
  UINT8 Ranks = ValidRankMask(Context);
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if ((Ranks & (1u << Rank)) == 0) continue;
    UINT32 Status = LevelRank(Context, Rank, Wait);
    if (Status != MRC_SUCCESS) {
      Context->Outputs.State.ModeRegistersValid = SavedValid;
      return Status;
    }
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    MchBarWrite32(Context, LaneBroadcast(Channel, MchBarRegs::kDataLaneTrainControl),
                  Copies->Channel[Channel].LaneTrainControl);
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, MchBarRegs::kDataLaneControl),
                    Copies->Channel[Channel].SavedLaneControl[Byte]);
    }
  }
  MchBarWrite32(Context, Tr::kLevelingControl, Copies->DdrControl);
  // The outputs come back on after the lane and leveling controls are restored, because the write
  // and read tests that follow need the DRAMs to drive data.
  ProgramOutputBuffers(Context, FALSE);
  Context->Outputs.State.ModeRegistersValid = SavedValid;
  return AlignWriteCycles(Context);
}

UINT32 AlignWriteCycles(MEMORY_INIT_CONTEXT *Context) {
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  UINT8 Channels = ValidChannelMask(Context);
  LoadPatternSeeds(Context, kCycleSeeds);
  SetupBasicTest(Context, Channels, 10, 0);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((Channels & (1u << Channel)) == 0) continue;
    MchBarWrite32(Context, Tr::Ch(Tr::kCycleSearchCommand, Channel), Tr::kCycleSearchCommandValue);
    // Built from the saved copy without changing it, so the original spacing can be written back
    // once the search is over.
    UINT32 WriteWrite = (Copies->Channel[Channel].SavedTurnaround[3] & ~kWriteWriteFieldsClear) | kWriteWriteFieldsSet;
    MchBarWrite32(Context, Tr::Ch(McTestRegs::kTurnaround + 0xC, Channel), WriteWrite);
  }
  UINT8 Ranks = ValidRankMask(Context);
  BOOLEAN Retried = FALSE;
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if ((Ranks & (1u << Rank)) == 0) continue;
    CycleSearch Search;
    // One search covers both channels, but each is judged by its own bit in Complete, so one may
    // settle while the other asks for another round.
    UINT8 Complete = SearchCycles(Context, Rank, &Search);
    BOOLEAN Restart = FALSE;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (!HasRank(Context, Channel, Rank)) continue;
      if (Complete & (1u << Channel)) {
        if (SettleCycle(Context, Channel, Rank, &Search) != MRC_SUCCESS) return MRC_FAILURE;
        continue;
      }
      // No consistent cycle: once more with the two-clock coarse field given up.
      UINT32 Word = MchBarRead32(Context, CoarseRegister(Channel));
      // A retry makes sense only if a late coarse bit is still set, because clearing it is what
      // changes the second attempt. Retried limits this to one restart for the whole step.
      if ((Word & Tr::kCoarseWriteLate) == 0 || Retried) return kStatusLevelingFailed;
      MchBarWrite32(Context, CoarseRegister(Channel), Word & ~Tr::kCoarseWriteLate);
      Restart = TRUE;
    }
    if (Restart) {
      // The ranks already settled keep their cycles; the walk starts again from the first rank.
      Retried = TRUE;
      // The loop's increment wraps 255 to 0, so the walk resumes at rank 0.
      Rank = (UINT8)-1;
    }
  }
  // Runs after each rank has settled, when the coarse fields are final as far as the search is
  // concerned, and before the balance that compares them.
  NormaliseCoarseFields(Context);
  // The search replaced the pattern contents, so the defaults are loaded again before later tests
  // use them.
  LoadPatternBufferEntries(Context, 0, 0x01010101u, 8, 0);
  LoadDefaultPatterns(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (Channels & (1u << Channel)) {
      MchBarWrite32(Context, Tr::Ch(McTestRegs::kTurnaround + 0xC, Channel), Copies->Channel[Channel].SavedTurnaround[3]);
    }
  }
  // Comes after the saved turnaround is written back, since balancing may widen that same
  // register. Its status is not checked because BalanceRankTimings returns success in all cases.
  BalanceRankTimings(Context);
  MchBarWrite32(Context, Tr::kTimingOverride, 0);
  // The clock, command and control timings may have moved, so the DRAMs are reset and initialised
  // again under the final settings, and that status is the result of the whole step.
  return JedecResetAndInit(Context);
}

UINT32 BalanceRankTimings(MEMORY_INIT_CONTEXT *Context) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (IsChannelPopulated(&Context->Outputs, Channel)) BalanceChannel(Context, Channel);
  }
  return MRC_SUCCESS;
}
