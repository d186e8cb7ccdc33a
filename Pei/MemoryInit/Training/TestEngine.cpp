/** @file
  Programming of the controller's test engine: the data patterns, the
  command-bus aggressor pattern, the address range and its increments, the
  command sequence, the rank map, and the three ready-made test set-ups the
  steps and margin searches measure with.
**/
#include "Training/Training.h"

#include <Register/McTestRegs.h>

using namespace McTestRegs;

namespace {
// Set-ups record their test for the run and the margin searches.
constexpr TEST_RECORD kDefaultDdr4Record = {{0, 0, 0, 0}, {0, 15, 0x3FFF, 0x3FF}, {0, 0, 0, 0}, {0x20, 3, 3, 0},
                                            {1, 1, 0x49, 0x35}};
constexpr TEST_RECORD kDefaultRecord = {{0, 0, 0, 0}, {0, 7, 0x7FF, 0x3FF}, {0, 0, 0, 0}, {0x20, 3, 3, 0},
                                        {1, 1, 0x49, 0x35}};
constexpr TEST_RECORD kBasicRecord = {{0, 0, 0, 0}, {0, 0, 0, 0x3FF}, {0, 0, 0, 0}, {0x20, 0, 0, 0}, {1, 0, 0, 1}};
constexpr TEST_RECORD kCommandLpddrRecord = {{0, 4, 0, 0}, {0, 4, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
constexpr TEST_RECORD kCommandRecord = {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 0}};
constexpr UINT32 kTestRowMask = 0x3FFFF;   // bits 24-41 of the address registers
// The three flag groups of the address-order register; no test sets any.
constexpr UINT8 kNoFlags[4] = {0, 0, 0, 0};

constexpr UINT32 kDefaultSeeds[3] = {0xA10CA1, 0xEF0D08, 0xAD0A1E};
constexpr UINT32 kDefaultInvert[9] = {0x86186186, 0x18618618, 0x30C30C30, 0xA28A28A2, 0x8A28A28A,
                                      0x14514514, 0x28A28A28, 0x92492492, 0x24924924};

BOOLEAN Present(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  return IsChannelPopulated(&Context->Outputs, Channel);
}

UINT32 BufferAddress(UINT16 Address) {
  return (Address > kPatternBufferMaxEntry ? kPatternBufferMaxEntry : Address) + kPatternBufferWrite;
}

// One chunk (bit n of every lane) of a pattern-buffer entry to every present channel.
VOID WriteChunk(MEMORY_INIT_CONTEXT *Context, UINT32 Chunk, UINT32 Low, UINT32 High, UINT16 Address) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!Present(Context, Channel)) continue;
    MchBarWrite32(Context, Ch(kPatternBufferDataLow, Channel), Low);
    MchBarWrite32(Context, Ch(kPatternBufferDataHigh, Channel), High);
    MchBarWrite32(Context, Ch(kPatternBufferChunk, Channel), Chunk + kPatternBufferChunkLoad);
    MchBarWrite32(Context, Ch(kPatternBufferAddress, Channel), BufferAddress(Address));
  }
}

VOID EndPatternLoad(MEMORY_INIT_CONTEXT *Context) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (Present(Context, Channel)) MchBarWrite32(Context, Ch(kPatternBufferChunk, Channel), 0);
  }
}

// Small counts are written linearly with a flag bit, larger ones as a power of two.
UINT32 EncodeCount(UINT32 Value, UINT32 LinearLimit, UINT32 Flag) {
  return Value <= LinearLimit ? Value + Flag : FindHighestSetBit(Value - 1);
}

UINT64 ReadModifyWrite64(MEMORY_INIT_CONTEXT *Context, UINT32 Offset, UINT64 Clear, UINT64 Set) {
  return MchBarWrite64(Context, Offset, (MchBarRead64(Context, Offset) & ~Clear) | Set);
}

CONST TEST_RECORD *DefaultRecord(MEMORY_INIT_CONTEXT *Context) {
  return Context->Outputs.MemoryType == MRC_TYPE_DDR4 ? &kDefaultDdr4Record : &kDefaultRecord;
}
}  // namespace

UINT8 FindHighestSetBit(UINT32 Value) {
  if (Value == 0 || Value == 0xFFFFFFFFu) return 0;
  UINT8 Position = 0;
  while (Value != 0) {
    Position++;
    Value >>= 1;
  }
  return Position;
}

UINT8 CountSetBits(UINT32 Value) {
  UINT8 Count = 0;
  for (; Value != 0; Value &= Value - 1) Count++;
  return Count;
}

UINT8 FindByteInList(UINT8 Value, CONST UINT8 *List, UINT8 Count) {
  for (UINT8 Index = 0; Index < Count; Index++) {
    if (List[Index] == Value) return (UINT8)(Index + 1);
  }
  return 0;
}

VOID SortDescending32(UINT32 *Values, UINT8 Count) {
  for (UINT8 Pass = 0; Pass + 1 < Count; Pass++) {
    for (UINT8 Index = 0; Index + 1 < Count - Pass; Index++) {
      if (Values[Index] < Values[Index + 1]) {
        UINT32 Swap = Values[Index];
        Values[Index] = Values[Index + 1];
        Values[Index + 1] = Swap;
      }
    }
  }
}

UINT64 EncodeTestAddress(CONST TEST_ADDRESS *Address) {
  return (UINT64)(Address->Column & 0xFF8) | ((UINT64)(Address->Row & kTestRowMask) << 24) |
         ((((UINT64)Address->Rank << 8) + Address->Bank) << 48);
}

VOID LoadPatternSeeds(MEMORY_INIT_CONTEXT *Context, CONST UINT32 Seeds[3]) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!Present(Context, Channel)) continue;
    for (UINT32 Seed = 0; Seed < 3; Seed++) MchBarWrite32(Context, Ch(kPatternSeedsB + 4 * Seed, Channel), Seeds[Seed]);
    for (UINT32 Seed = 0; Seed < 3; Seed++) MchBarWrite32(Context, Ch(kPatternSeedsA + 4 * Seed, Channel), Seeds[Seed]);
  }
}

VOID LoadPatternBufferFromBytes(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *Values, CONST UINT8 *Order, UINT8 Count,
                                UINT16 Address) {
  if (Count == 0) return;
  for (UINT32 Chunk = 0; Chunk < 8; Chunk++) {
    UINT32 Word[2] = {0, 0};
    for (UINT32 Lane = 0; Lane < 64; Lane++) {
      if ((Values[Order[Lane % Count]] >> Chunk) & 1) Word[Lane / 32] |= 1u << (Lane % 32);
    }
    WriteChunk(Context, Chunk, Word[0], Word[1], Address);
  }
  EndPatternLoad(Context);
}

VOID LoadPatternBufferEntries(MEMORY_INIT_CONTEXT *Context, UINT32 Invert, UINT32 Select, UINT8 Entries,
                              UINT16 Address) {
  for (UINT8 Entry = 0; Entry < Entries; Entry++) {
    UINT8 LaneByte[32];
    for (UINT32 Lane = 0; Lane < 32; Lane++) {
      BOOLEAN S = (Select >> Lane) & 1, I = (Invert >> Lane) & 1;
      LaneByte[Lane] = S && I ? 0xC0 : S ? 0xAA : I ? 0xCC : 0xF0;
    }
    for (UINT32 Chunk = 0; Chunk < 8; Chunk++) {
      UINT32 Word = 0;
      for (UINT32 Lane = 0; Lane < 32; Lane++) Word |= (UINT32)((LaneByte[Lane] >> Chunk) & 1) << Lane;
      WriteChunk(Context, Chunk, Word, Word, Address);
    }
    Invert = (Invert << 1) | (Invert >> 31);
    Select = (Select << 1) | (Select >> 31);
    Address++;
  }
  EndPatternLoad(Context);
}

VOID LoadDefaultPatterns(MEMORY_INIT_CONTEXT *Context) {
  LoadPatternBufferEntries(Context, 0, 0x01010101u, 8, 0);
  for (UINT32 Index = 0; Index < 9; Index++) {
    LoadPatternBufferEntries(Context, kDefaultInvert[Index], 0x41041041u, 6, (UINT16)(8 + 6 * Index));
  }
  LoadPatternSeeds(Context, kDefaultSeeds);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (Present(Context, Channel)) MchBarWrite32(Context, Ch(kPatternControl, Channel), kPatternControlDefault);
  }
}

VOID SetupCommandPattern(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Modulo, UINT8 Victim) {
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  BOOLEAN Ddr4 = Context->Outputs.MemoryType == MRC_TYPE_DDR4;
  UINT32 Pins = Ddr4 ? 25 : 22;
  MchBarWrite32(Context, Ch(kCommandPatternIndex, Channel), 16);
  // Entry bit 0 drives the victim pins, bit 1 the others: the masks of the two
  // sets of pins make every entry.
  UINT64 Victims = 0, Others = 0;
  for (UINT32 Pin = 0; Pin < Pins; Pin++) {
    UINT32 Bit = Pin;
    if (Ddr4) {
      if (Pin >= 17 && Pin <= 20) Bit = 24 + (Pin - 17);
      if (Pin >= 21) Bit = 40 + (Pin - 21);
    } else {
      if (Pin >= 16 && Pin <= 18) Bit = 24 + (Pin - 16);
      if (Pin >= 19) Bit = 40 + (Pin - 19);
    }
    BOOLEAN IsVictim = Modulo != 0 && (Pin % Modulo) == Victim;
    UINT64 PinBit = Host->LShiftU64(1, Bit);
    if (IsVictim) {
      Victims |= PinBit;
    } else {
      Others |= PinBit;
    }
  }
  for (UINT32 Entry = 0; Entry < 8; Entry++) {
    UINT64 Mask = ((Entry & 1) ? Victims : 0) | ((Entry & 2) ? Others : 0);
    MchBarWrite64(Context, Ch(kCommandPatternMask, Channel), Mask);
  }
  MchBarWrite32(Context, Ch(kCommandPatternA, Channel), 0x30000222u);
  MchBarWrite32(Context, Ch(kCommandPatternE, Channel), 0x06010102u);
  MchBarWrite32(Context, Ch(kCommandPatternB, Channel), 0x00096EA1u);
  MchBarWrite32(Context, Ch(kCommandPatternC, Channel), 0x00CABEEFu);
  MchBarWrite32(Context, Ch(kCommandPatternD, Channel), 0x0053DEADu);
}

VOID ProgramTestAddresses(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, CONST TEST_ADDRESS *Start,
                          CONST TEST_ADDRESS *Wrap, CONST UINT8 *Order, CONST UINT32 *Increment,
                          CONST UINT16 *Limit, CONST UINT8 *FlagsA, CONST UINT8 *FlagsB, CONST UINT8 *FlagsC) {
  if (Start != NULL) MchBarWrite64(Context, TestStartAddress(Channel), EncodeTestAddress(Start));
  if (Wrap != NULL) MchBarWrite64(Context, TestWrapAddress(Channel), EncodeTestAddress(Wrap));
  if (Order != NULL || FlagsA != NULL || FlagsB != NULL || FlagsC != NULL) {
    UINT32 Word = 0;
    if (Order != NULL) {
      for (UINT32 K = 0; K < 4; K++) Word |= (UINT32)(Order[K] & 3) << (6 - 2 * K);
    }
    for (UINT32 K = 0; K < 4; K++) {
      if (FlagsA != NULL) Word |= (UINT32)(FlagsA[K] & 1) << (24 + K);
      if (FlagsB != NULL) Word |= (UINT32)(FlagsB[K] & 1) << (28 + K);
      if (FlagsC != NULL) Word |= (UINT32)(FlagsC[K] & 1) << (20 + K);
    }
    MchBarWrite32(Context, TestAddressOrder(Channel), Word);
  }
  if (Increment == NULL && Limit == NULL) return;
  UINT64 Value = (Increment != NULL && Limit != NULL) ? 0 : MchBarRead64(Context, TestIncrements(Channel));
  UINT32 Low = (UINT32)Value, High = (UINT32)(Value >> 32);
  if (Increment != NULL) {
    High &= ~((0x1Fu << 24) | BIT31 | (0x1Fu << 12) | BIT19 | 0xFu | BIT5);
    Low &= ~((0x1Fu << 12) | BIT19);
    High |= EncodeCount(Increment[0], 31, 0x80) << 24;
    High |= EncodeCount(Increment[1], 31, 0x80) << 12;
    High |= EncodeCount(Increment[2], 15, 0x20);
    Low |= EncodeCount(Increment[3], 31, 0x80) << 12;
  }
  if (Limit != NULL) {
    High &= ~((7u << 20) | (0xFu << 6));
    Low &= ~((0xFFu << 3) | (0xFFFu << 20));
    High |= (UINT32)(Limit[0] & 7) << 20 | (UINT32)(Limit[1] & 15) << 6;
    Low |= (UINT32)(Limit[3] & 0xFF) << 3 | (UINT32)(Limit[2] & 0xFFF) << 20;
  }
  MchBarWrite64(Context, TestIncrements(Channel), ((UINT64)High << 32) | Low);
}

UINT32 SetupTrainingTest(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 CommandKind, UINT16 BurstLength,
                         UINT8 LoopExponent, CONST TEST_RECORD *Record, UINT8 StopMode, CONST UINT32 Lane[4],
                         UINT8 Flags, UINT16 CommandField) {
  UINT32 M = FindHighestSetBit((UINT32)BurstLength - 1);
  INT32 Loops = (INT32)LoopExponent - (INT32)M + 1;
  if (Loops <= 0 || CommandKind == 4 || CommandKind == 5) Loops = 1;
  UINT32 Double = 2u * BurstLength;
  UINT32 T = Double >= 128 ? FindHighestSetBit(Double - 1) : (Double | 0x80);
  UINT32 U = Lane[0] < 64 ? (Lane[0] | 0x40) : FindHighestSetBit(Lane[0] - 1);

  UINT32 Code = 0, SubCode = 0;
  switch (CommandKind) {
    case 0: Code = 1; break;
    case 2: Code = 1; SubCode = 1; break;
    case 4: Code = 7; break;
    case 5: Code = 3; break;
    default: break;
  }
  UINT32 ControlLow = 0x1800 | Code << 28 | SubCode << 24 | (CommandKind == 6 ? BIT5 : 0);
  UINT32 CommandControl = 0x8690 | ((Lane[3] == 2 || Lane[3] == 4) ? 0 : 2);
  if (CommandKind == 4 || CommandKind == 5) {
    CommandControl |= BIT16 | (M + 1 > 7 ? 7 : M + 1) << 24;
  }
  UINT32 F = ((UINT32)(CommandField > 255 ? 255 : CommandField) + 0x80000) << 8;
  UINT32 I = F | (BurstLength >= 128 ? M : (BurstLength | 0x80u));
  UINT32 J = I | 0x400000, W = F | T | 0x800000;
  UINT32 Words[8];
  UINT32 Count = 0;
  switch (CommandKind) {
    case 3: Words[Count++] = F | T | 0xC00000; break;
    case 4:
      Words[Count++] = J;
      for (UINT32 K = 0; K < 6; K++) Words[Count++] = W;
      Words[Count++] = I;
      break;
    case 5: Words[0] = J; Words[1] = W; Words[2] = I; Words[3] = F | T | 0xC00000; Count = 4; break;
    default: Words[0] = J; Words[1] = I; Count = 2; break;
  }

  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ChannelMask & (1u << Channel)) == 0) {
      MchBarWrite32(Context, TestControl(Channel), 0);
      continue;
    }
    MchBarWrite32(Context, Ch(kCommandPatternEnable, Channel), Flags & 1);
    if (Flags & 1) SetupCommandPattern(Context, Channel, 7, 8);
    MchBarWrite32(Context, TestLoopCount(Channel), 1u << (Loops - 1));
    MchBarWrite64(Context, TestControl(Channel), ((UINT64)2 << 32) | ControlLow);
    MchBarWrite8(Context, SequencerStart(Channel), 4);
    for (UINT32 K = 0; K < Count; K++) MchBarWrite32(Context, CommandWord(Channel, K), Words[K]);
    ProgramTestAddresses(Context, Channel, &Record->Start, &Record->Wrap, Record->Order, Record->Increment,
                         Record->Limit, kNoFlags, kNoFlags, kNoFlags);
    MchBarWrite32(Context, Ch(kAddressStep, Channel),
                  ((Lane[2] << 8) & 0x3FFF) | (U & 0x7F) | ((Lane[3] << 16) & 0x3FFFFF));
    MchBarWrite32(Context, Ch(kCommandControl, Channel), CommandControl);
    MchBarWrite32(Context, Ch(kPatternClear, Channel), 0);
    MchBarWrite32(Context, Ch(kStopControl, Channel), kStopControlBase + (UINT32)(StopMode & 3) * 0x1000);
    MchBarWrite64(Context, Ch(kStopClear64, Channel), 0);
    MchBarWrite8(Context, Ch(kStopClear8, Channel), 0);
  }
  return RunZqCalibration(Context, ChannelMask, 2);
}

namespace {
UINT8 AtLeastOne(INT32 Value) { return (UINT8)(Value < 1 ? 1 : Value); }
}  // namespace

UINT32 SetupDefaultTest(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 LoopExponent, UINT8 StopMode) {
  static CONST UINT32 Lane[4] = {4, 0, 9, 2};
  Context->Outputs.Training.TestKind = 2;
  Context->Outputs.Training.TestLoopExponent = AtLeastOne((INT32)LoopExponent - 4);
  return SetupTrainingTest(Context, ChannelMask, 0, 128, LoopExponent, DefaultRecord(Context), StopMode, Lane, 1, 0);
}

UINT32 SetupBasicTest(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 LoopExponent, UINT8 StopMode) {
  static CONST UINT32 Lane[4] = {4, 0, 7, 0};
  Context->Outputs.Training.TestKind = 0;
  Context->Outputs.Training.TestLoopExponent = AtLeastOne((INT32)LoopExponent - 7);
  return SetupTrainingTest(Context, ChannelMask, 0, 128, LoopExponent, &kBasicRecord, StopMode, Lane, 0, 0);
}

UINT32 SetupCommandTest(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask) {
  static CONST UINT32 Lane[4] = {1, 0, 3, 0};
  UINT32 Type = Context->Outputs.MemoryType;
  CONST TEST_RECORD *Record = Type == MRC_TYPE_DDR3 ? &kBasicRecord
                              : Type == MRC_TYPE_LPDDR3 ? &kCommandLpddrRecord
                                                        : &kCommandRecord;
  Context->Outputs.Training.TestKind = 0;
  Context->Outputs.Training.TestLoopExponent = 1;
  return SetupTrainingTest(Context, ChannelMask, 2, 128, 10, Record, 0, Lane, 0, 0);
}

UINT8 SetTestRankMap(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask) {
  RankMask &= RankPresentMask(Context, Channel);
  if (RankMask == 0) {
    MchBarWrite32(Context, TestRankMap(Channel), 0);
    MchBarWrite32(Context, TestControl(Channel), MchBarRead32(Context, TestControl(Channel)) & ~kTestControlEnable);
    return 0;
  }
  UINT32 Map = 0, Slots = 0;
  for (UINT32 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if (RankMask & (1u << Rank)) Map |= Rank << (4 * Slots++);
  }
  MchBarWrite32(Context, TestRankMap(Channel), Map);
  UINT64 SlotField = Context->Inputs.HostServices->LShiftU64(Slots - 1, kRankSlotShift);
  UINT64 SlotMask = Context->Inputs.HostServices->LShiftU64(7, kRankSlotShift);
  ReadModifyWrite64(Context, TestWrapAddress(Channel), SlotMask, SlotField);
  MchBarWrite32(Context, TestControl(Channel), MchBarRead32(Context, TestControl(Channel)) | kTestControlEnable);
  return (UINT8)(1u << Channel);
}

VOID SetupRankSweepTest(MEMORY_INIT_CONTEXT *Context, TEST_RECORD *Record, UINT8 Rank, UINT8 *FirstTime) {
  if (*FirstTime == 1) {
    Record->Limit[3] = 32;
    Record->Limit[2] = 1024;
    Record->Increment[2] = 3;
    Record->Wrap.Column = 24;
    Record->Start.Bank = 1;
    Record->Wrap.Bank = 1;
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (!Present(Context, Channel)) continue;
      ProgramTestAddresses(Context, Channel, &Record->Start, NULL, Record->Order, Record->Increment, Record->Limit,
                           kNoFlags, kNoFlags, kNoFlags);
      UINT32 Was = MchBarRead32(Context, TestControl(Channel));
      UINT32 Low = (Was & kTestControlEnable) ? 0x10001800u : 0x10001000u;
      MchBarWrite64(Context, TestControl(Channel), ((UINT64)2 << 32) | Low);
      MchBarWrite32(Context, TestLoopCount(Channel), 1);
      MchBarWrite32(Context, Ch(kAddressStep, Channel), 64);
      MchBarWrite32(Context, Ch(kCommandControl, Channel), 0x8392);
    }
    *FirstTime = 0;
  }
  if (Rank >= MRC_RANKS) return;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((RankPresentMask(Context, Channel) & (1u << Rank)) == 0) continue;
    CONST MRC_DIMM_OUT *Dimm = &Context->Outputs.Channel[Channel].Dimm[Rank / 2];
    UINT32 Rows = Dimm->Rows, Columns = Dimm->Columns;
    UINT32 Group = Record->Limit[3] != 0 ? Columns / (8u * Record->Limit[3]) : 0;
    Record->Wrap.Row = Rows - 1;
    Record->Wrap.Column = (UINT16)(Columns - 8u * Record->Limit[3]);
    Record->Increment[2] = Group - 1;
    ProgramTestAddresses(Context, Channel, NULL, &Record->Wrap, NULL, Record->Increment, Record->Limit, NULL, NULL,
                         NULL);
    UINT32 D = FindHighestSetBit(Group * (Rows >> 10) - 1) & 0x7F;
    MchBarWrite32(Context, CommandWord(Channel, 0), D | 0x400000);
    MchBarWrite32(Context, CommandWord(Channel, 1), D | 0x08000000);
  }
}

VOID StartCommandOnlyTest(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (ChannelMask & (1u << Channel)) {
      ReadModifyWrite64(Context, TestControl(Channel), kTestControlRestart,
                        kTestControlEnable | kTestControlCommandOnly);
    } else {
      ReadModifyWrite64(Context, TestControl(Channel), kTestControlEnable, 0);
    }
  }
  MchBarWrite32(Context, kCommandOnlyMode, 2);
  MchBarWrite32(Context, kTestStart, kTestRun);
  UINT32 Value = MchBarRead32(Context, kTestStart);
  MchBarWrite32(Context, kCommandOnlyMode, 0);
  MchBarWrite32(Context, kTestStart, (Value & ~kTestRun) | kTestStop);
  MchBarRead32(Context, kTestStart);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (ChannelMask & (1u << Channel)) ReadModifyWrite64(Context, TestControl(Channel), kTestControlEnable, 0);
  }
}

VOID DisableCommandPattern(MEMORY_INIT_CONTEXT *Context) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (Present(Context, Channel)) MchBarWrite32(Context, Ch(kCommandPatternEnable, Channel), 0);
  }
}

VOID ProgramRankControlWord(MEMORY_INIT_CONTEXT *Context) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!Present(Context, Channel)) continue;
    CONST MRC_CHANNEL_OUT *Out = &Context->Outputs.Channel[Channel];
    UINT32 Value = 0x11441144u;
    if (Out->DimmCount != 2) {
      Value = 0;
      if (Out->Dimm[0].Ranks > 1) Value |= 0x21u << 16;
      if (Out->Dimm[1].Ranks > 1) Value |= 0x84u << 24;
    }
    MchBarWrite32(Context, Ch(kRankControlWord, Channel), Value);
    MchBarWrite32(Context, Ch(kDimmAttributes, Channel), MchBarRead32(Context, Ch(kDimmAttributes, Channel)) | BIT27);
  }
}

VOID ProgramTestTiming(MEMORY_INIT_CONTEXT *Context) {
  UINT32 FamilyModel = Context->Inputs.CpuFamilyModel & 0x0FFF0FF0u;
  BOOLEAN GroupA = FamilyModel == 0x406E0 || FamilyModel == 0x806E0;
  UINT32 C = Cfg16(Context, MEMCFG_TEST_TIMING);
  if (C == 0) C = GroupA ? 64 : 128;
  switch (Cfg8(Context, MEMCFG_TEST_TIMING_MODE)) {
    case 1: C |= 0x1000; break;
    case 6: C |= 0x6000; break;
    case 255: C |= (Context->Outputs.MemoryType == MRC_TYPE_LPDDR3 || !GroupA) ? 0x2000 : 0x6000; break;
    default: break;
  }
  MchBarWrite32(Context, kTestTiming, C);
}

VOID SplitCommandWord(UINT16 Flags, UINT16 Address, UINT32 *Word, UINT32 *Bank, UINT32 *Select) {
  *Word = (UINT32)((Flags >> 3) & 7) << 11 | (UINT32)((Flags >> 6) & 1) << 10 | (Address & 0x3FF);
  *Bank = (Flags >> 7) & 7;
  UINT32 S = Flags & 7;
  *Select = (S & 2) | ((S & 1) << 2) | ((S >> 2) & 1);
}
