/** @file
  The DDR I/O step: the memory clock moved to its target, then the data
  lanes, the command/control/clock groups, the compensation block and the
  controller's basic configuration put in their pre-training state, every
  per-rank timing in the middle of its range. Every training step starts
  from what this step leaves.

  Supply-voltage divisions: a profile voltage at or above Vin + 950 mV makes a
  drive divisor zero or negative; that field then takes its cap. A zero
  divisor elsewhere counts as 1.
**/
#include "Spd/ChannelTiming.h"
#include "Optimizer/Electrical.h"
#include "Engine/StepFunctions.h"

#include <Register/DdrIoRegs.h>
#include <Register/MchBarRegs.h>
#include <Register/McTimingRegs.h>

using namespace DdrIoRegs;

namespace {
constexpr UINT32 kMemoryFlagSecondClockLanes = BIT7, kMemoryFlagIoPower = BIT10, kMemoryFlagSingleRank = BIT31;
constexpr UINT32 kTrainingOption9 = BIT9;
constexpr UINTN kLpddrValue = 180;           // memory configuration: a 3-bit LPDDR3 lane setting
constexpr UINT32 kToggleRepeats = 254;

INT32 Div(INT32 A, INT32 B) { return A / (B == 0 ? 1 : B); }
UINT32 Min32(UINT32 A, UINT32 B) { return A < B ? A : B; }

UINT32 Vdd(MEMORY_INIT_CONTEXT *Context) {
  UINT8 Profile = Cfg8(Context, MEMCFG_TIMING_PROFILE);
  // An invalid profile gives 0 here, not profile 0's voltage. Code that divides by the supply
  // therefore goes through Div.
  return Profile < MRC_PROFILES ? Context->SaveData.Voltage[Profile] : 0;
}
UINT16 Board16Word(MEMORY_INIT_CONTEXT *Context, UINTN Offset) {
  // The board words are stored low byte first and read bytewise, so Offset counts bytes and not
  // words.
  return (UINT16)(Context->Inputs.Board16[Offset] | (Context->Inputs.Board16[Offset + 1] << 8));
}
VOID SetSelectedTiming(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT32 Word, UINT16 Value) {
  UINT8 Profile = Cfg8(Context, MEMCFG_TIMING_PROFILE);
  // The same fallback to profile 0 as the reading side in ControllerConfig.cpp, so both work on
  // one timing set.
  if (Profile >= MRC_PROFILES) Profile = 0;
  Context->Outputs.Channel[Channel].Timing[Profile][Word] = Value;
}
BOOLEAN IsGroupBFamily(MEMORY_INIT_CONTEXT *Context) {
  return Context->Inputs.CpuFamilyModel == 0x506E0 || Context->Inputs.CpuFamilyModel == 0x906E0;
}
BOOLEAN IsGroupA(MEMORY_INIT_CONTEXT *Context) {
  return Context->Inputs.CpuFamilyModel == 0x406E0 || Context->Inputs.CpuFamilyModel == 0x806E0;
}

// The ranks an LPDDR3 channel drives: from the board's DQ-byte map nibble of
// the channel, the byte groups that carry each present rank.
UINT8 LpddrRankEnables(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  // Channel 0 uses the low nibble of the map byte and channel 1 the high one.
  UINT8 Nibble = (UINT8)((Cfg8(Context, MEMCFG_LPDDR_DQ_BYTE_MAP) >> (4 * Channel)) & 0xF);
  UINT8 Ranks = Context->Outputs.Channel[Channel].RankPresent;
  UINT8 Mask = 0;
  for (UINT8 K = 0; K < 2; K++) {
    if ((Ranks & (1u << K)) == 0) continue;
    for (UINT8 M = 0; M < 4; M++) {
      // Bit M of the nibble names the rank that byte group M carries. For nibble 0xA with both
      // ranks present, rank 0 adds bits 0 and 2 and rank 1 adds bits 1 and 3, giving 0xF; with
      // rank 0 alone the result is 0x5.
      if (((Nibble >> M) & 1) == K) Mask |= (UINT8)(1u << M);
    }
  }
  if (Cfg32(Context, MEMCFG_MEMORY_FLAGS) & kMemoryFlagSingleRank) Mask |= BIT1;
  return Mask;
}

VOID ProgramRankEnables(MEMORY_INIT_CONTEXT *Context) {
  BOOLEAN Lpddr = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    MRC_CHANNEL_OUT *Out = &Context->Outputs.Channel[Channel];
    // Written before the populated check, so an empty channel's rank control is set too and does
    // not keep an older value.
    MchBarWrite8(Context, McTimingRegs::Ch(kRankControl, Channel), Out->RankPresent);
    if (!IsChannelPopulated(&Context->Outputs, Channel)) {
      MchBarWrite32(Context, Group(kDataRankEnable, Channel), 0);
      MchBarWrite32(Context, Group(kLaneRankConfig, Channel), 0);
      MchBarWrite32(Context, Group(kCommandRankEnable, Channel), 0);
      continue;
    }
    UINT32 Data = Out->RankPresent & 0xFu;
    if (Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & kTrainingOption9) Data &= ~BIT1;
    if (Lpddr) {
      // On LPDDR3 the board data decides: the mask is rebuilt from the first two Board12 entries,
      // and what the rank mask and training option 9 gave above is dropped.
      Data = 0;
      for (UINT8 M = 0; M < 2; M++) {
        if (Context->Inputs.Channel[Channel].Board12[M] != 0) Data |= 1u << M;
      }
    }
    // The mask is kept as well as written, because WriteRankEnables in DramReset.cpp takes it from
    // here for LPDDR3. This step must therefore come before the first DRAM reset.
    Out->Training.RankEnableMask = Lpddr ? LpddrRankEnables(Context, Channel) : (UINT8)(Out->RankPresent & 0xF);
    MchBarWrite32(Context, Group(kDataRankEnable, Channel), Data);
    MchBarWrite32(Context, Group(kLaneRankConfig, Channel), Out->RankPresent & 0xFu);
    MchBarWrite32(Context, Group(kCommandRankEnable, Channel), Out->Training.RankEnableMask);
  }
}

// Every rank of either channel starts with its timings in the middle of their ranges.
VOID SetRankDefaults(MEMORY_INIT_CONTEXT *Context, UINT8 ValidRanks) {
  // ValidRanks joins both channels, so a rank present in just one of them is set up in both.
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if ((ValidRanks & (1u << Rank)) == 0) continue;
    MchBarWrite32(Context, RxRankTimingAll(Rank), kRxRankTimingDefault);
    MchBarWrite32(Context, RxPerBitAll(Rank), kPerBitCentre);
    MchBarWrite32(Context, TxRankTimingAll(Rank), kTxRankTimingDefault);
    MchBarWrite32(Context, TxPerBitAll(Rank), kPerBitCentre);
    // The register addresses above take no channel, so the cached values are stored for both
    // channels, populated or not. Training reads positions from this cache: a changed register
    // default needs the matching change here.
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      MRC_TRAINING_CACHE *T = &Context->Outputs.Channel[Channel].Training;
      for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) {
        T->RcvEnDelay[Rank][Byte] = 64;
        T->TxDataDelay[Rank][Byte] = 96;
        T->TxStrobeDelay[Rank][Byte] = 64;
        T->ReadStrobeDelayA[Rank][Byte] = 32;
        T->ReadStrobeDelayB[Rank][Byte] = 32;
        T->RxSetting5[Rank][Byte] = 0;
        T->TxSetting6[Rank][Byte] = 63;
      }
    }
  }
}

// Lane 0x70 of every byte: the fixed bits from the termination word, the
// type and rate bits, and a per-byte stagger over the channel's read latency.
VOID ProgramLaneControls(MEMORY_INIT_CONTEXT *Context, UINT32 Termination, UINT32 TrainControl, UINT32 RxControl) {
  // The position of each byte in the stagger. Neighbouring bytes get distant positions, for
  // example 0, 4, 1 and 5 for bytes 0 to 3.
  static CONST UINT8 kOrder[MRC_BYTES] = {0, 4, 1, 5, 2, 6, 3, 7, 8};
  UINT32 Type = Context->Outputs.MemoryType;
  UINT32 A = Termination;
  // Moves termination bits to their places in the lane word: bits 0 and 1 go to 21 and 22, bit 1
  // is repeated at 25, and bits 17 to 19 go to 26 to 28. A termination of 0x20002 gives 0x6400000.
  UINT32 Base = ((((A & 2) << 3) | (A & 3)) << 12 | (A & 0xE0000)) << 9;
  Base |= Type == MRC_TYPE_LPDDR3 ? kLaneControlFixedLpddr : kLaneControlFixed;
  if (Type == MRC_TYPE_DDR4) Base |= kLaneControlDdr4;
  if (Context->Outputs.DataRate < 1600) Base |= kLaneControlSlowRate;
  UINT8 Bytes = LaneBytes(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    // Group A processors get their lanes programmed even on an empty channel.
    if (!IsChannelPopulated(&Context->Outputs, Channel) && !IsGroupA(Context)) continue;
    TRAINING_CHANNEL_COPIES *Copies = &GetRegisterCopies(Context)->Channel[Channel];
    Copies->LaneTrainControl = TrainControl;
    // The spread grows with the read latency. For tCL 15 the span is 24; with eight bytes, byte 1
    // at position 4 gets 4 * 24 / 8 = 12 and byte 2 at position 1 gets 3, before the mask.
    INT32 Span = 2 * (INT32)SelectedTiming(Context, Channel, TIMING_TCL) - 6;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      Copies->LaneRxControl[Byte] = RxControl;
      UINT32 Stagger = (UINT32)(Div((INT32)kOrder[Byte] * Span, Bytes)) & kLaneControlStaggerMask;
      UINT32 Word = Base | Stagger;
      Context->Outputs.Channel[Channel].Training.OffsetTrainCache[Byte] = 0;
      MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, McTimingRegs::kLaneControl), Word);
      // The word is kept so that a later step can change single bits without reading the lane
      // back; InitTxEqualization does that.
      Copies->SavedLaneControl[Byte] = Word;
    }
  }
}

VOID ProgramClockLanes(MEMORY_INIT_CONTEXT *Context, UINT32 Supply) {
  struct Write { UINT32 Register, Value; };
  // Both lists must keep eight entries, since the loop below counts to a fixed 8. They overlap in
  // some registers but give several of them other values.
  static CONST Write kFirstClockLanes[] = {{0x0D8C, 0xC0}, {0x0C8C, 0xC0}, {0x058C, 0x80}, {0x048C, 0x80}, {0x078C, 0x80},
                                     {0x068C, 0x80}, {0x038C, kClockLaneDrive}, {0x088C, kClockLaneDrive}};
  static CONST Write kSecondClockLanes[] = {{0x0D8C, 0xC0}, {0x058C, 0xC0}, {0x098C, 0x80}, {0x018C, 0x80}, {0x0B8C, 0x80},
                                   {0x038C, 0x80}, {0x0A8C, kClockLaneDrive}, {0x048C, kClockLaneDrive}};
  BOOLEAN SecondClockLanes = (Cfg32(Context, MEMCFG_MEMORY_FLAGS) & kMemoryFlagSecondClockLanes) != 0;
  CONST Write *List = SecondClockLanes ? kSecondClockLanes : kFirstClockLanes;
  for (UINTN I = 0; I < 8; I++) MchBarWrite32(Context, List[I].Register, List[I].Value);
  MchBarWrite32(Context, kClockLaneTerm, kClockLaneDrive);
  UINT32 Class = 0;
  // The match is exact: a supply of 1250 or 1500 mV falls through to class 0. At 1200 mV the class
  // also depends on the type, 7 for DDR4 and 3 for the others.
  if (Supply == 1200) {
    Class = Context->Outputs.MemoryType == MRC_TYPE_DDR4 ? 7 : 3;
  } else if (Supply == 1350) {
    Class = 1;
  }
  MchBarWrite32(Context, kSupplyClass, Class);
}
}  // namespace

// Finds the pair of table steps whose sum lies closest to X by trying all 64 pairs, and packs the
// two indexes as I * 8 + J, so the code is at most 63. The strict comparison keeps the first pair
// on a tie. For X = 200 the nearest sum is -62 + 250 = 188, found first at I = 2 and J = 4, which
// gives code 20. An X that is 1000 or more from every sum gives code 0.
UINT8 ComputeCompensationCode(INT32 X) {
  static CONST INT16 kTable[8] = {0, -125, -62, -31, 250, 125, 62, 31};
  INT32 Best = 1000;
  UINT8 Code = 0;
  for (UINT8 I = 0; I < 8; I++) {
    for (UINT8 J = 0; J < 8; J++) {
      INT32 D = X - kTable[J] - kTable[I];
      if (D < 0) D = -D;
      if (D < Best) {
        Best = D;
        Code = (UINT8)(I * 8 + J);
      }
    }
  }
  return Code;
}

VOID ApplyTerminationCompensation(MEMORY_INIT_CONTEXT *Context) {
  INT32 Supply = (INT32)Vdd(Context);
  INT32 R = GetCpuImpedanceOhms(Context, 0, 0, 0, 4, FALSE, 0, FALSE, 0, 0);
  INT32 Sum = 0, Count = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Ranks = RankPresentMask(Context, Channel);
    // Steps by two so that each DIMM counts once, through its first rank.
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank += 2) {
      if (Ranks & (1u << Rank)) {
        // The DRAM drives into the processor's termination: its driver impedance.
        Sum += GetDimmImpedanceOhms(Context, Channel, Rank, OptDimmDrive, FALSE, 0);
        Count++;
      }
    }
  }
  INT32 D = Count == 0 ? 0 : Sum / Count;
  // Keeps the sum R + D above zero when neither side reports an impedance, as on a system with no
  // ranks found.
  if (R == 0 && D == 0) D = 1;
  INT32 E = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3 ? 160 : 5 * (INT32)Board16Word(Context, 10);
  INT32 F = Div((Supply / 2) * 1000, 2 * E);
  INT32 Ui = (INT32)GetUnitInterval(Context);
  // Two current-like terms are added and scaled down by 32. With Supply 1200, Ui 625, R 50 and D
  // 34 they are 298000 and 457142, so G is 755142 >> 5 = 23598.
  INT32 G = (Div(Supply * 29800, Ui * 192) * 1000 + Div(Supply * 64000, 2 * (R + D))) >> 5;
  // Continuing with LPDDR3, where E is 160: F is 600000 / 320 = 1875 and Field1 is 23598 / 1875 =
  // 12.
  INT32 Field1 = Div(G, F);
  // With an I/O supply of 950 mV the divisor is 350000 / 160 = 2187, so Field2 is 10. An I/O
  // supply below half the memory supply makes it negative, and the code below then becomes 0.
  INT32 Field2 = Div(G, Div(((INT32)Context->Inputs.IoSupplyMv - Supply / 2) * 1000, E));
  // Codes are twice the field, held to four and five bits: Field1 = 12 is past the limit and gives
  // 15, and Field2 = 10 gives 20. Without the clamps an outlier would spill into the neighbouring
  // bits.
  UINT32 Code1 = Field1 >= 8 ? 15 : Field1 < 0 ? 0 : (UINT32)Field1 * 2;
  UINT32 Code2 = Field2 >= 16 ? 31 : Field2 < 0 ? 0 : (UINT32)Field2 * 2;
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  UINT32 Word = (Copies->CompTermination & ~(kCompTerminationCode1Mask << kCompTerminationCode1Shift |
                                             kCompTerminationCode2Mask << kCompTerminationCode2Shift)) |
                Code1 << kCompTerminationCode1Shift | Code2 << kCompTerminationCode2Shift;
  // The copy has to follow the register, because the next change starts from the copy and not from
  // a read.
  Copies->CompTermination = Word;
  MchBarWrite32(Context, kCompTermination, Word);
  RequestMcUpdateAndWait(Context);
}

namespace {
// 4-7: controller words, rank enables, per-rank defaults.
VOID ProgramControllerWords(MEMORY_INIT_CONTEXT *Context, UINT32 MemoryFlags) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  // The same flag selects the register list in ProgramClockLanes, so the control word and the
  // clock lane values describe one layout.
  UINT32 Control = (MemoryFlags & kMemoryFlagSecondClockLanes) ? 0 : kDdrControlFirstClockLanes;
  if (MemoryFlags & kMemoryFlagIoPower) Control |= kDdrControlIoPower;
  if (Out->MemoryType == MRC_TYPE_LPDDR3) {
    Control |= (UINT32)Cfg8(Context, MEMCFG_LPDDR_DQ_BYTE_MAP) << kDdrControlLpddrMapShift | kDdrControlLpddr;
  }
  if (Out->MemoryType == MRC_TYPE_DDR4) Control |= kDdrControlDdr4;
  MchBarWrite32(Context, kDdrControl, Control);
  MchBarWrite32(Context, kEngineVersion, (UINT32)Out->EngineVersion[0] << 24 | (UINT32)Out->EngineVersion[1] << 16 |
                                             (UINT32)Out->EngineVersion[2] << 8 | Out->EngineVersion[3]);
  MchBarRead32(Context, kDdrIoStatus);
  ProgramRankEnables(Context);
  // The union over both channels, since the defaults are written by rank without naming a channel.
  UINT8 ValidRanks = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) ValidRanks |= RankPresentMask(Context, Channel);
  SetRankDefaults(Context, ValidRanks);
}

// 8-9: lane defaults. Returns the lanes' training-control word.
UINT32 ProgramLaneDefaults(MEMORY_INIT_CONTEXT *Context, UINT32 Supply) {
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  BOOLEAN Lpddr = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3, Ddr4 = Context->Outputs.MemoryType == MRC_TYPE_DDR4;
  // Strictly above 1350 mV: 1350 itself counts as low supply, 1500 as high.
  BOOLEAN HighSupply = Supply > 1350;
  if (Ddr4) InitReadVrefFromTermination(Context, TRUE);
  MchBarWrite32(Context, kLane48All, 0);
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) BroadcastRankPerBitReg3(Context, Rank, kPerBitCentre);
  MchBarWrite32(Context, kTrainOffsetsAll, 0);
  MchBarWrite32(Context, kCompOffsetsAll, 0);
  // The group A bits take precedence over the DDR4 bits. The finished word is needed again below,
  // where ProgramLaneControls derives lane bits from it.
  UINT32 Termination = kCompTerminationDefault | (IsGroupA(Context) ? kCompTerminationGroupA
                                                                     : (Ddr4 ? kCompTerminationDdr4 : 0));
  Copies->CompTermination = Termination;
  MchBarWrite32(Context, kCompTermination, Termination);
  UINT32 TrainControl = (HighSupply ? kTrainControlHighSupply : 0) | (Lpddr ? kTrainControlLpddr : 0);
  MchBarWrite32(Context, kTrainControlAll, TrainControl);
  UINT32 Rate = Context->Outputs.DataRate;
  // Slower rates get larger codes: 1333 gives 13, 1600 gives 10, and 1867 or more gives 8.
  UINT32 RateCode = Rate < 1333 ? 15 : Rate < 1600 ? 13 : Rate < 1867 ? 10 : 8;
  UINT32 RxControl = kRxControlDefault | RateCode << kRxControlRateShift;
  if (Lpddr) RxControl |= (UINT32)(Cfg8(Context, kLpddrValue) & 7) << kRxControlLpddrShift;
  MchBarWrite32(Context, kRxControlAll, RxControl);
  ProgramLaneControls(Context, Termination, TrainControl, RxControl);
  return TrainControl;
}

// 10-11: lane and compensation reference voltages. Returns the lane voltage word.
UINT32 ProgramReferenceVoltages(MEMORY_INIT_CONTEXT *Context, UINT32 Supply) {
  INT32 SupplyMv = (INT32)Supply;
  // For a 1200 mV supply the first term is 250 * 192 / 1200 - 20 = 20 and the second is 5208 /
  // 1200 = 4, so P is 0x418140 + 0x14 + 0x100000 = 0x518154. ProgramCompTargets later reuses the
  // low six bits, here 20.
  UINT32 P = ((UINT32)(Div((SupplyMv - 950) * 192, SupplyMv) - 20) & 0xFFFF) +
             (UINT32)Div(SupplyMv / 2 + 4608, SupplyMv) * 0x40000u + 0x418140u;
  MchBarWrite32(Context, kLaneVoltageAll, P);
  MchBarWrite32(Context, kCompVoltage, P);
  INT32 Vin = (INT32)Context->Inputs.IoSupplyMv;
  // The I/O to memory supply ratio times 1500, less 1000. For 950 and 1200 mV that is 1187 - 1000
  // = 187, which the table meets exactly as 125 + 62, code 46. The write below adds 2880 / 1200 =
  // 2 in steps of 64, making 174.
  INT32 X = Div(Vin * 192000, SupplyMv * 128) - 1000;
  UINT32 Code = ComputeCompensationCode(X);
  MchBarWrite32(Context, kCompReference, (Code + (UINT32)Div(2880, SupplyMv) * 64) << kCompReferenceShift |
                                             kCompReferenceFixed);
  return P;
}

// 12: Vref generator and the command, control and clock groups.
VOID ProgramCommandGroups(MEMORY_INIT_CONTEXT *Context, BOOLEAN HighSupply) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  BOOLEAN Lpddr = Out->MemoryType == MRC_TYPE_LPDDR3;
  UINT32 Generator = kVrefGeneratorDefault | (HighSupply ? kVrefGeneratorHighSupply : 0);
  MchBarWrite32(Context, kVrefGeneratorAll, Generator);
  GetRegisterCopies(Context)->GeneratorVrefOffsets = Generator;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(Out, Channel)) continue;
    // A common word for the four groups; each write below adds the fixed bits of its own group.
    UINT32 U = (HighSupply ? 1u << 27 : 0) | 0x10 | (Lpddr ? 0x20000000u : 0);
    if (Context->Inputs.EngineVariant == 1 && Out->DataRate <= 1333) U |= 7;
    MchBarWrite32(Context, Group(kClockGroupDrive, Channel), U);
    MchBarWrite32(Context, Group(kCommandGroupDriveA, Channel), U | 0x1A000);
    MchBarWrite32(Context, Group(kCommandGroupDriveB, Channel), U | 0x13A000);
    MchBarWrite32(Context, Group(kControlGroupDrive, Channel), U | 0x120000);
    UINT8 Drive = Lpddr ? 0x60 : 0x40;
    // Both seven-bit fields of the timing register take the same value: 0x40 becomes 0x2040, and
    // the LPDDR3 value 0x60 becomes 0x3060.
    UINT32 Pair = (UINT32)Drive | (UINT32)Drive << 7;
    MchBarWrite32(Context, Group(kCommandGroupTimingA, Channel), Pair);
    MchBarWrite32(Context, Group(kCommandGroupTimingB, Channel), Pair);
    MRC_TRAINING_CACHE *T = &Out->Channel[Channel].Training;
    // The cached group positions must equal what was just written, since training moves them from
    // the cached values.
    T->CommandGroup1[0] = T->CommandGroup1[1] = Drive;
    T->CommandGroup2[0] = T->CommandGroup2[1] = Drive;
    T->CommandGroup3[0] = T->CommandGroup3[1] = Drive;
    MchBarWrite32(Context, Group(kRankTimingA, Channel), kRankTimingDefault);
    MchBarWrite32(Context, Group(kClockTiming, Channel), kRankTimingDefault);
    // The clock images follow the register's fields: the ranks', and on LPDDR3 the two sub-channels'.
    T->SubChannelClock[0] = T->SubChannelClock[1] = 64;
    // Every rank slot is filled, present or not, so the cache holds no stale positions.
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      T->ClockValue[Rank] = 64;
      T->ControlValue[0][Rank] = T->ControlValue[1][Rank] = 64;
    }
    MchBarWrite32(Context, Group(kCommandGroupOffsetA, Channel), 0);
    MchBarWrite32(Context, Group(kCommandGroupOffsetB, Channel), 0);
    MchBarWrite32(Context, Group(kClockGroupControl, Channel), IsGroupBFamily(Context) ? kClockGroupControlLate : 0);
  }
}

// 14: slew rates, comp targets and the drive word; LaneVoltage is the word of 10-11.
VOID ProgramCompTargets(MEMORY_INIT_CONTEXT *Context, UINT32 Supply, UINT32 LaneVoltage) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  BOOLEAN Lpddr = Out->MemoryType == MRC_TYPE_LPDDR3;
  BOOLEAN AnyTwoN = FALSE;
  // One populated channel in 2N mode is enough to change the target below, because the slew
  // setting is not made per channel.
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (IsChannelPopulated(Out, Channel) && SelectedTiming(Context, Channel, TIMING_NMODE) == 2) AnyTwoN = TRUE;
  }
  SetSlewRateTarget(Context, 5, 59);
  SetSlewRateTarget(Context, 6, Lpddr ? 63 : AnyTwoN ? 89 : 53);
  SetSlewRateTarget(Context, 7, 53);
  SetSlewRateTarget(Context, 8, 53);
  for (UINT8 Target = 0; Target < 5; Target++) {
    // The five targets read board words at byte offsets 6, 8, 10, 12 and 14. The word at 10 also
    // feeds ApplyTerminationCompensation.
    SetCompVrefForTarget(Context, Target, Board16Word(Context, 6 + 2 * Target));
  }
  INT32 SupplyMv = (INT32)Supply;
  INT32 Vin = (INT32)Context->Inputs.IoSupplyMv;
  UINT32 Ui = GetUnitInterval(Context);
  // A zero unit interval makes W zero instead of faulting. With an interval of 625 and a board
  // word of 40, W is 80 * 40 = 3200.
  UINT32 W = (Ui == 0 ? 0 : 50000 / Ui) * Board16Word(Context, 4);
  // The drop over the pull-up side. For supplies of 1200 and 950 mV V is 250, so Up is 3200 / 250
  // = 12 and Down is 3200 / 700 = 4. A drop of zero or less takes the cap of 127, which is also
  // the largest value of each field.
  INT32 V = (INT16)(UINT16)(SupplyMv - 950);
  UINT32 Up = V <= 0 ? 127 : Min32(W / (UINT32)V, 127);
  UINT32 Down = Vin - V <= 0 ? 127 : Min32(W / (UINT32)(Vin - V), 127);
  MchBarWrite32(Context, kCompControlA, Up << kCompControlAUpShift | Down << kCompControlADownShift |
                                            (LaneVoltage & 0x3F) | kCompControlAFixed);
}

// 15: the late controller word, comp type and the remaining lane words.
VOID ProgramLateWords(MEMORY_INIT_CONTEXT *Context) {
  // Starts from the control word that ProgramControllerWords wrote, so this has to run after it.
  // The result is also stored as the copy for later steps.
  UINT32 Late = (MchBarRead32(Context, kDdrControl) & kDdrControlLateClear) | kDdrControlLateSet;
  MchBarWrite32(Context, kDdrControl, Late);
  GetRegisterCopies(Context)->DdrControl = Late;
  MchBarWrite32(Context, kDdrControlA, 0);
  MchBarWrite32(Context, kDdrControlB, 0);
  UINT32 CompType = (MchBarRead32(Context, kCompControlB) & ~kCompControlBTypeMask) |
                    (Context->Outputs.MemoryType == MRC_TYPE_DDR3 ? 3u : 6u) << kCompControlBTypeShift;
  MchBarWrite32(Context, kCompControlB, CompType);
  MchBarWrite32(Context, kLaneMiscAll, kLaneMiscValue);
  MchBarWrite32(Context, kClockLane3, kClockLaneReset);
  MchBarWrite32(Context, kClockLane4, kClockLaneReset);
  MchBarWrite32(Context, kClockLane5, kClockLaneReset);
}
}  // namespace

UINT32 InitDdrIo(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  BOOLEAN Ddr4 = Out->MemoryType == MRC_TYPE_DDR4;
  UINT32 MemoryFlags = Cfg32(Context, MEMCFG_MEMORY_FLAGS);

  // 1-3: the host bridge's identity; two-DIMM channels keep tCWL within 4 of tCL; the clock.
  UINT32 Id = ReadHostBridgeConfig32(Context, 0x00);
  // In PCI configuration space the upper half of the first dword is the device ID, and the low
  // byte at offset 8 is the revision.
  Out->HostBridgeDeviceId = (UINT16)(Id >> 16);
  Out->HostBridgeRevision = (UINT8)ReadHostBridgeConfig32(Context, 0x08);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(Out, Channel) || Out->Channel[Channel].DimmCount != 2) continue;
    UINT32 Tcl = SelectedTiming(Context, Channel, TIMING_TCL), Tcwl = SelectedTiming(Context, Channel, TIMING_TCWL);
    // Raises tCWL when the gap is too wide: tCL 16 with tCWL 11 becomes 12, while 12 to 16 stay.
    // This edits the stored timing set, so it must come before ProgramChannelTimings uses it.
    if ((INT32)Tcl - (INT32)Tcwl > 4) SetSelectedTiming(Context, Channel, TIMING_TCWL, (UINT16)(Tcl - 4));
  }
  if (!IsStepSkipped(Context, STEP_ID_CHANGE_MEMORY_CLOCK)) {
    UINT32 Status = ChangeMemoryFrequency(Context);
    // A failed clock change ends the step before any I/O register is programmed, as the rates used
    // below would not match the real clock.
    if (Status != MRC_SUCCESS) return Status;
  }
  IsStepSkipped(Context, STEP_ID_AFTER_MEMORY_CLOCK);

  ProgramControllerWords(Context, MemoryFlags);
  UINT32 Supply = Vdd(Context);
  BOOLEAN HighSupply = Supply > 1350;
  UINT32 TrainControl = ProgramLaneDefaults(Context, Supply);
  UINT32 LaneVoltage = ProgramReferenceVoltages(Context, Supply);
  ProgramCommandGroups(Context, HighSupply);

  // 13: the update request, and the command comp word kept for later.
  MchBarWrite32(Context, kMcUpdate, kMcUpdateDdrIoInit);
  // Sets bits 27 and 28, plus bit 25 on a high supply. Group B then loses bits 27 and 28, and a
  // supply of 1200 mV or less adds bit 26.
  UINT32 CompControl1Word = ((HighSupply ? 1u : 0) | 0xC) << 25;
  if (IsGroupBFamily(Context)) CompControl1Word &= ~(BIT27 | BIT28);
  if (Supply <= 1200) CompControl1Word |= BIT26;
  Copies->CompControl1 = CompControl1Word;

  // Needs the lane voltage word returned above, so it cannot move ahead of
  // ProgramReferenceVoltages.
  ProgramCompTargets(Context, Supply, LaneVoltage);
  ProgramLateWords(Context);

  // 16-19: termination compensation, clock lanes, channel timings and configuration.
  if (IsGroupA(Context)) ApplyTerminationCompensation(Context);
  ProgramClockLanes(Context, Supply);
  ProgramChannelTimings(Context);
  ProgramRefreshAndZqTimings(Context);
  ProgramControllerDefaults(Context);
  ProgramAddressDecodeRegisters(Context);
  // Runs after the channel decode and just for populated channels; an empty channel's DIMM
  // registers are left alone.
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (IsChannelPopulated(Out, Channel)) ProgramDimmDecodeRegisters(Context, Channel);
  }
  if (Ddr4) ProgramRankControlWord(Context);
  RequestMcUpdateAndWait(Context);

  // 20: early steppings cycle the training control's two bits.
  UINT32 FamilyModel = Context->Inputs.CpuFamilyModel;
  UINT8 Stepping = Context->Inputs.CpuStepping;
  if ((FamilyModel == 0x406E0 && Stepping <= 1) || (FamilyModel == 0x506E0 && Stepping == 0)) {
    // Each pass pulses the two bits one after the other and goes back to the plain word, so the
    // lanes end with the value ProgramLaneDefaults set.
    for (UINT32 I = 0; I < kToggleRepeats; I++) {
      MchBarWrite32(Context, kTrainControlAll, TrainControl | kTrainControlToggleA);
      MchBarWrite32(Context, kTrainControlAll, TrainControl);
      MchBarWrite32(Context, kTrainControlAll, TrainControl | kTrainControlToggleB);
      MchBarWrite32(Context, kTrainControlAll, TrainControl);
      WaitControllerIdle(Context);
    }
  }
  return MRC_SUCCESS;
}
