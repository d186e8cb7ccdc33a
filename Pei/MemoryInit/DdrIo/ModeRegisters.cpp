/** @file
  DDR3 and DDR4 mode-register commands: the per-channel command buffer that
  sends MRS and ZQ commands to chosen ranks (with the address mirroring of odd
  ranks), ZQ calibration for every memory type, the boards' termination
  tables and the builders of every DDR3 (MR0-MR3) and DDR4 (MR0-MR6) value.
**/
#include "Engine/MemoryInitContext.h"

#include <Register/MchBarRegs.h>

using namespace MchBarRegs;

namespace {
// Bound of the command buffer's done poll, in host time-stamp units.
constexpr UINT32 kMrsPollLimit = 10000;

// Termination table rows: {RTT_WR, RTT_NOM, RTT_PARK} in ohms, 0 = off.
struct OdtRow {
  UINT8 Dimm0[3];
  UINT8 Dimm1[3];
};
// Population cases 0-5 (one DIMM of one or two ranks; two DIMMs 1+1, 1+2, 2+1, 2+2).
struct OdtTable {
  BOOLEAN Present;
  BOOLEAN TwoDimms;    // FALSE: cases 0 and 1, DIMM 0 only
  // Indexed by the case number GetOdtEntry derives from the rank counts; empty braces leave a row
  // at 0.
  OdtRow Case[6];
};

// Shared by the board types without a termination table. GetOdtEntry returns NULL for it, which
// makes the builders that need a row fail.
constexpr OdtTable kNone = {FALSE, FALSE, {}};
constexpr OdtTable kDdr4Single120 = {TRUE, FALSE, {{{120, 0, 0}, {}}, {{120, 0, 0}, {}}}};
constexpr OdtTable kDdr4Single80 = {TRUE, FALSE, {{{80, 0, 240}, {}}, {{80, 0, 240}, {}}}};
// The one-DIMM cases repeat the same row for both DIMMs, so a lone DIMM finds its values in either
// slot.
constexpr OdtTable kDdr4Desktop = {TRUE, TRUE,
                                   {{{80, 0, 240}, {80, 0, 240}},
                                    {{80, 0, 240}, {80, 0, 240}},
                                    {{240, 48, 0}, {240, 48, 0}},
                                    {{240, 40, 240}, {240, 48, 240}},
                                    {{240, 48, 120}, {240, 40, 120}},
                                    {{240, 60, 120}, {240, 60, 120}}}};
constexpr OdtTable kDdr3Single = {TRUE, FALSE, {{{120, 0, 0}, {}}, {{120, 0, 0}, {}}}};
constexpr OdtTable kDdr3Desktop = {TRUE, TRUE,
                                   {{{60, 0, 0}, {60, 0, 0}},
                                    {{60, 0, 0}, {60, 0, 0}},
                                    {{60, 30, 0}, {60, 30, 0}},
                                    {{60, 30, 0}, {60, 30, 0}},
                                    {{60, 30, 0}, {60, 30, 0}},
                                    {{60, 30, 0}, {60, 30, 0}}}};
constexpr OdtTable kDdr3Type3 = {TRUE, TRUE,
                                 {{{60, 60, 0}, {60, 60, 0}},
                                  {{60, 60, 0}, {60, 60, 0}},
                                  {{60, 40, 0}, {60, 40, 0}},
                                  {{60, 40, 0}, {60, 40, 0}},
                                  {{60, 40, 0}, {60, 40, 0}},
                                  {{60, 40, 0}, {60, 40, 0}}}};

// By board type 0-8.
constexpr const OdtTable *kDdr4OdtTable[9] = {&kDdr4Single120, &kDdr4Desktop, &kDdr4Single80, &kNone, &kNone,
                                              &kDdr4Single120, &kNone,        &kDdr4Desktop,  &kDdr4Desktop};
// Indexed directly by board type, so it relies on GetOdtEntry rejecting types above 8.
constexpr const OdtTable *kDdr3OdtTable[9] = {&kDdr3Single, &kDdr3Desktop, &kDdr3Single,  &kDdr3Type3,  &kNone,
                                              &kDdr3Single, &kDdr3Single,  &kDdr3Desktop, &kDdr3Desktop};

// Ohms to the DDR4 RTT_NOM / RTT_PARK codes (A10:A8 and A8:A6 take the same code).
UINT16 Ddr4RttCode(UINT8 Ohms) {
  switch (Ohms) {
    case 34: return 7;
    case 40: return 3;
    case 48: return 5;
    case 60: return 1;
    case 80: return 6;
    case 120: return 2;
    case 240: return 4;
    // Any resistance not listed is encoded as off.
    default: return 0;
  }
}

// Compares the whole value, so any extra low bits set in FamilyModel prevent a match.
BOOLEAN IsGroupAModel(UINT32 FamilyModel) { return FamilyModel == 0x406E0 || FamilyModel == 0x806E0; }

UINT16 SelectedTiming(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT32 Word) {
  UINT8 Profile = Cfg8(Context, MEMCFG_TIMING_PROFILE);
  // An out-of-range profile falls back to profile 0 instead of indexing past the timing sets.
  if (Profile >= MRC_PROFILES) Profile = 0;
  return Context->Outputs.Channel[Channel].Timing[Profile][Word];
}

// Swaps bits A and B of Value.
UINT32 SwapBits(UINT32 Value, UINT32 A, UINT32 B) {
  // Both bits are read before either is cleared, otherwise the second would be lost.
  UINT32 BitA = (Value >> A) & 1, BitB = (Value >> B) & 1;
  Value &= ~((1u << A) | (1u << B));
  return Value | (BitA << B) | (BitB << A);
}
}  // namespace

// Odd ranks with mirrored wiring see certain address and bank pins exchanged, so the same exchange
// is made in advance and the device receives the intended value. An MRS to bank 1 is sent as bank
// 2, and address bit 3 as bit 4. Applying it twice restores the input.
VOID MirrorModeRegisterAddress(BOOLEAN Ddr4, BOOLEAN X8, UINT32 *Value, UINT32 *Bank) {
  UINT32 V = *Value, B = *Bank;
  V = SwapBits(SwapBits(SwapBits(V, 3, 4), 5, 6), 7, 8);
  B = SwapBits(B, 0, 1);
  if (Ddr4) {
    V = SwapBits(V, 11, 13);
    // Bits 2 and 3 are the DDR4 bank group pins; x16 devices have no second one, so there is
    // nothing to swap for them.
    if (X8) B = SwapBits(B, 2, 3);
  }
  *Value = V & 0xFFFF;
  *Bank = B & 0xF;
}

// Returns the {RTT_WR, RTT_NOM, RTT_PARK} row for a DIMM, chosen by board, memory type and the
// population of the channel. The pointer refers to constant tables. NULL means there is no row,
// including for LPDDR3, an empty channel or a rank count other than 1 or 2.
CONST UINT8 *GetOdtEntry(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm) {
  if (Channel >= MRC_CHANNELS || Dimm >= MRC_DIMMS || Context->Inputs.BoardType > 8) return NULL;
  CONST MRC_CHANNEL_OUT *Ch = &Context->Outputs.Channel[Channel];
  BOOLEAN Present[MRC_DIMMS];
  UINT8 Ranks[MRC_DIMMS];
  for (UINT8 D = 0; D < MRC_DIMMS; D++) {
    Present[D] = Ch->Dimm[D].Status == 2;
    Ranks[D] = Ch->Dimm[D].Ranks;
  }
  UINT32 Case;
  if (Present[0] && Present[1]) {
    if (Ranks[0] < 1 || Ranks[0] > 2 || Ranks[1] < 1 || Ranks[1] > 2) return NULL;
    // One rank in DIMM 0 and two in DIMM 1 give 2 + 0 + 1 = 3; the reverse gives 4. The rank check
    // above keeps the result within 2 to 5.
    Case = 2 + 2 * (Ranks[0] - 1) + (Ranks[1] - 1);
  } else if (Present[0] || Present[1]) {
    UINT8 R = Present[0] ? Ranks[0] : Ranks[1];
    if (R < 1 || R > 2) return NULL;
    Case = R - 1;
  } else {
    return NULL;
  }
  UINT32 Type = Context->Outputs.MemoryType;
  CONST OdtTable *Table;
  if (Type == MRC_TYPE_DDR4) {
    Table = kDdr4OdtTable[Context->Inputs.BoardType];
  } else if (Type == MRC_TYPE_DDR3) {
    Table = kDdr3OdtTable[Context->Inputs.BoardType];
  } else {
    return NULL;
  }
  if (!Table->Present) return NULL;
  // Single-DIMM tables fill only cases 0 and 1 and only the DIMM 0 rows, so other lookups would
  // return zeros that look like valid settings.
  if (!Table->TwoDimms && (Case > 1 || Dimm != 0)) return NULL;
  return Dimm == 0 ? Table->Case[Case].Dimm0 : Table->Case[Case].Dimm1;
}

// DDR3 scatters the RTT_NOM code over bits 9, 6 and 2, so each value is spelled out instead of
// shifted.
UINT16 EncodeDdr3RttNom(UINT8 Ohms) {
  switch (Ohms) {
    case 0: return 0;
    case 20: return BIT9;
    case 30: return BIT9 | BIT2;
    case 40: return BIT6 | BIT2;
    case 60: return BIT2;
    case 120: return BIT6;
    default: return BIT9 | BIT6 | BIT2;
  }
}

UINT16 EncodeDdr3RttWr(UINT8 Ohms) { return (UINT16)((Ohms == 60 ? 1 : Ohms == 120 ? 2 : 0) << 9); }
UINT16 EncodeDdr4RttNom(UINT8 Ohms) { return (UINT16)(Ddr4RttCode(Ohms) << 8); }
UINT16 EncodeDdr4RttPark(UINT8 Ohms) { return (UINT16)(Ddr4RttCode(Ohms) << 6); }
UINT16 EncodeDdr4RttWr(UINT8 Ohms) {
  // 255 is not a resistance here; it selects code 3, the Hi-Z setting of DDR4 RTT_WR.
  UINT16 Code = Ohms == 80 ? 4 : Ohms == 120 ? 1 : Ohms == 240 ? 2 : Ohms == 255 ? 3 : 0;
  return (UINT16)(Code << 9);
}

// Queues one command per selected and present rank, runs the channel's sequencer once and waits
// for its done bit. Values is indexed by DIMM. Returns 0 on success, 1 when no rank was selected
// or the sequencer flags an error, and MRC_POLL_TIMEOUT when it does not finish.
UINT8 IssueMrsCommand(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT8 CommandPins,
                      UINT8 BankAddress, CONST UINT16 Values[2], UINT8 Spacing) {
  MRC_CHANNEL_OUT *Ch = &Context->Outputs.Channel[Channel];
  BOOLEAN Ddr4 = Context->Outputs.MemoryType == MRC_TYPE_DDR4;
  MchBarWrite32(Context, ChannelRegister(kCommandBufferStart, Channel), 16);
  UINT32 Count = 0;
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if (((Ch->RankPresent & RankMask) & (1u << Rank)) == 0) continue;
    CONST MRC_DIMM_OUT *Dimm = &Ch->Dimm[Rank / 2];
    UINT32 Value = Values[Rank / 2];
    UINT32 Bank = BankAddress & 0xFu;
    // Even ranks are sent as given, even on a DIMM with mirrored addresses.
    if ((Rank & 1) && Dimm->AddressMirror) {
      MirrorModeRegisterAddress(Ddr4, Dimm->DeviceWidth == 8, &Value, &Bank);
    } else {
      Value &= 0x1FFFF;
    }
    // The chip select field is active low: rank 1 gives 0xD, with only its own bit at 0.
    UINT64 Entry = Value | ((UINT64)Bank << kCommandBankShift) |
                   ((UINT64)(0xFu & ~(1u << Rank)) << kCommandChipSelectShift) |
                   ((UINT64)(CommandPins & 0xFu) << kCommandPinsShift) | (0xFull << kCommandMarkerShift);
    MchBarWrite64(Context, ChannelRegister(kCommandBufferEntry, Channel), Entry);
    Count++;
  }
  // Leaves before the sequencer is touched. Callers see a non-zero status, so a rank mask without
  // present ranks counts as a failure.
  if (Count == 0) return 1;
  // The number of commands is stored minus one in bits 18:16, so two ranks store 1. A Spacing of 0
  // selects the default of 3.
  MchBarWrite32(Context, ChannelRegister(kCommandBufferControl, Channel),
                0x30000080u | (((Count - 1) & 7) << 16) | (Spacing != 0 ? Spacing & 7u : 3u));
  // The test control value is saved here and written back at the end, because the mode field is
  // changed twice on the way.
  UINT32 Kept = (UINT32)MchBarRead64(Context, ChannelTestControl(Channel));
  MchBarWrite32(Context, ChannelTestControl(Channel), (Kept & ~kTestControlModeMask) | kTestControlCommandMode);
  MchBarWrite32(Context, ChannelSequencerStart(Channel), kSequencerStop);
  MchBarWrite32(Context, ChannelTestControl(Channel), (Kept & ~kTestControlModeMask) | kTestControlModeRestart);
  MchBarWrite32(Context, ChannelRegister(kCommandBufferGo, Channel), 1);
  MchBarWrite32(Context, ChannelSequencerStart(Channel), kSequencerRunCommands);
  // The done wait is bounded: a sequencer that never finishes must not hold the boot.
  UINT64 Limit = GetTimeStamp(Context) + kMrsPollLimit;
  // Stays in force unless the done bit is seen, so running out of time needs no separate handling.
  UINT8 Error = MRC_POLL_TIMEOUT;
  for (;;) {
    UINT32 Status = MchBarRead32(Context, kSequencerStatus);
    if (Status & (1u << (kSequencerDoneShift + Channel))) {
      Error = (UINT8)((Status >> Channel) & 1);
      break;
    }
    if (GetTimeStamp(Context) > Limit) break;
  }
  // Reached on completion and on timeout alike, so the channel leaves command mode and its
  // sequencer is stopped in both cases.
  MchBarWrite32(Context, ChannelTestControl(Channel), Kept);
  MchBarWrite32(Context, ChannelSequencerStart(Channel), kSequencerStop);
  return Error;
}

// Mr travels as the bank address, which is how an MRS command names its register. Values holds one
// entry per DIMM, and RankMask still limits which ranks are written.
UINT8 WriteModeRegisterAllRanks(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT8 Mr,
                                CONST UINT16 Values[2]) {
  UINT8 Pins = Context->Outputs.MemoryType == MRC_TYPE_DDR4 ? kCommandPinsDdr4 : kCommandPinsMrs;
  return IssueMrsCommand(Context, Channel, RankMask, Pins, Mr, Values, 0);
}

UINT8 WriteModeRegister(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT8 Mr, UINT16 Value) {
  UINT16 Values[2] = {Value, Value};
  RankMask &= Context->Outputs.Channel[Channel].RankPresent;
  return WriteModeRegisterAllRanks(Context, Channel, RankMask, Mr, Values);
}

// Types 0 and 1 request a long calibration and types 2 and 3 a short one on DDR3 and DDR4; on
// LPDDR3 the type picks the value written to mode register 10. Only types 0 and 2 are followed by
// a delay. Unpopulated channels are passed over.
UINT32 RunZqCalibration(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 Type) {
  static CONST UINT8 kLpddrZq[4] = {0xFF, 0xAB, 0x56, 0xC3};
  // Also keeps the kLpddrZq lookup within its four entries.
  if (Type > 3) return MRC_UNSUPPORTED;
  UINT32 Status = MRC_SUCCESS;
  UINT32 MemoryType = Context->Outputs.MemoryType;
  BOOLEAN Long = Type <= 1;
  BOOLEAN PerRank = MemoryType == MRC_TYPE_DDR4 && (Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & BIT10) != 0;
  BOOLEAN Any = FALSE;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ChannelMask & (1u << Channel)) == 0 || !IsChannelPopulated(&Context->Outputs, Channel)) continue;
    MRC_CHANNEL_OUT *Ch = &Context->Outputs.Channel[Channel];
    Any = TRUE;
    if (MemoryType == MRC_TYPE_LPDDR3) {
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        if ((Ch->RankPresent & (1u << Rank)) == 0) continue;
        Status = LpddrWriteModeRegister(Context, Channel, Rank, 10, kLpddrZq[Type], 0, 0);
        // The wait sits inside the rank loop, so one rank's calibration time passes before the
        // next rank is started.
        if (Type == 0) DelayTicks(Context, 6);
        if (Type == 2) DelayTicks(Context, 2);
      }
      continue;
    }
    // Address bit 10 is what distinguishes a long ZQ command from a short one.
    UINT16 Values[2] = {(UINT16)(Long ? BIT10 : 0), (UINT16)(Long ? BIT10 : 0)};
    UINT8 Pins = (UINT8)(kCommandPinsZq | (MemoryType == MRC_TYPE_DDR4 ? kCommandPinsDdr4 : 0));
    if (PerRank) {
      BOOLEAN NextInMask = Channel + 1 < MRC_CHANNELS && (ChannelMask & (1u << (Channel + 1))) != 0;
      // Type 2 gets the largest spacing the three-bit field can hold on the last channel of the
      // mask; otherwise the spacing is 1.
      UINT8 Spacing = (Type == 2 && !NextInMask) ? 7 : 1;
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        if ((Ch->RankPresent & (1u << Rank)) == 0) continue;
        Status = IssueMrsCommand(Context, Channel, (UINT8)(1u << Rank), Pins, 0, Values, Spacing);
        if (Type == 0) DelayTicks(Context, 37);
        if (Type == 2) DelayTicks(Context, 5);
      }
    } else {
      // Asks for all four ranks; IssueMrsCommand narrows this to the ones present.
      Status = IssueMrsCommand(Context, Channel, 0xF, Pins, 0, Values, 0);
    }
  }
  // Here the channels were started without waiting in between, so one delay covers them all. The
  // LPDDR3 and per-rank paths have already waited after each rank.
  if (Any && MemoryType != MRC_TYPE_LPDDR3 && !PerRank) {
    if (Type == 0) DelayTicks(Context, 19);
    if (Type == 2) DelayTicks(Context, 2);
  }
  return Status;
}

// ---- Builders -----------------------------------------------------------------------------
namespace {
// Computes DIMM d's value of channel c into *Value; a non-zero status stops the builder.
typedef UINT32 (*MR_COMPUTE)(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm, UINT32 Option, UINT16 *Value);

// Runs a builder over both populated channels: the saved values when they are
// valid, else the computed ones, kept in both rank slots of each DIMM.
UINT32 RunBuilder(MEMORY_INIT_CONTEXT *Context, UINT8 Mr, MR_COMPUTE Compute, UINT32 Option) {
  UINT32 Status = MRC_SUCCESS;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    MRC_CHANNEL_OUT *Ch = &Context->Outputs.Channel[Channel];
    UINT16 Values[MRC_DIMMS];
    for (UINT8 Dimm = 0; Dimm < MRC_DIMMS; Dimm++) {
      // Saved values are sent unchanged and Compute is not called, so its side effects, such as
      // ProgramMr2Image, do not happen on this path.
      if (Context->Outputs.State.ModeRegistersValid) {
        Values[Dimm] = Ch->ModeRegisters[Dimm][0][Mr];
        continue;
      }
      Values[Dimm] = 0;
      // An absent DIMM keeps the 0 set above, which only fills its slot in Values.
      if (Ch->Dimm[Dimm].Status != 2) continue;
      Status = Compute(Context, Channel, Dimm, Option, &Values[Dimm]);
      // Stops before this channel is written, but an earlier channel has already received its
      // values.
      if (Status != MRC_SUCCESS) return Status;
      // Stored so that a later run with ModeRegistersValid set can replay the value.
      Ch->ModeRegisters[Dimm][0][Mr] = Ch->ModeRegisters[Dimm][1][Mr] = Values[Dimm];
    }
    Status = WriteModeRegisterAllRanks(Context, Channel, 0xF, Mr, Values);
    if (Status != MRC_SUCCESS) return Status;
  }
  return Status;
}

// Combines DLL reset (bit 8), write recovery (bits 11:9) and CAS latency. With tWR 12 and tCL 11
// the parts are 0x100, 0xC00 and 0x70, giving 0xD70 before the power-down bit.
UINT32 ComputeDdr3Mr0(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm, UINT32 Option, UINT16 *Value) {
  static CONST UINT8 kWr[8] = {16, 5, 6, 7, 8, 10, 12, 14};   // code n for tWR kWr[n]
  UINT16 Twr = SelectedTiming(Context, Channel, TIMING_TWR);
  UINT16 Tcl = SelectedTiming(Context, Channel, TIMING_TCL);
  // 8 lies outside the three-bit codes and marks a tWR that is not in the table.
  UINT32 WrCode = 8;
  for (UINT32 Code = 0; Code < 8; Code++) {
    if (kWr[Code] == Twr) WrCode = Code;
  }
  if (WrCode == 8) return MRC_BAD_WRITE_RECOVERY;
  UINT16 V = BIT8 | (UINT16)(WrCode << 9);
  if (Tcl <= 11) {
    V |= (UINT16)(((Tcl - 4) & 7) << 4);
  } else {
    // Latencies from 12 up restart the three-bit code at 0 with bit 2 set: tCL 13 gives 0x14.
    V |= (UINT16)((((Tcl - 12) & 7) << 4) | BIT2);
  }
  UINT8 Pd = Context->Inputs.PowerDownMode;
  // Bit 12 selects the fast power-down exit. It stays clear only on a group A model with a
  // power-down mode other than 0 or 1.
  if (Pd == 0 || Pd == 1 || !IsGroupAModel(Context->Inputs.CpuFamilyModel)) V |= BIT12;
  *Value = V;
  return MRC_SUCCESS;
}

UINT32 ComputeDdr3Mr1(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm, UINT32 OutputOff, UINT16 *Value) {
  CONST UINT8 *Entry = GetOdtEntry(Context, Channel, Dimm);
  if (Entry == NULL) return MRC_FAILURE;
  UINT16 V = OutputOff ? BIT12 : 0;
  // Entry[1] is the RTT_NOM column; without Ddr3Termination it stays off whatever the table says.
  if (Context->Inputs.Ddr3Termination) V |= EncodeDdr3RttNom(Entry[1]);
  *Value = V;
  return MRC_SUCCESS;
}

// Builds write latency, self-refresh mode and RTT_WR. A tCWL of 8 gives 3 << 3, and 60 ohms adds
// 0x200, for 0x218.
UINT32 ComputeDdr3Mr2(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm, UINT32 Option, UINT16 *Value) {
  CONST UINT8 *Entry = GetOdtEntry(Context, Channel, Dimm);
  if (Entry == NULL) return MRC_FAILURE;
  CONST MRC_DIMM_OUT *D = &Context->Outputs.Channel[Channel].Dimm[Dimm];
  UINT16 V = (UINT16)(((SelectedTiming(Context, Channel, TIMING_TCWL) - 5) & 7) << 3) | EncodeDdr3RttWr(Entry[0]);
  BOOLEAN AsrLeftToFlag = (Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & BIT0) && Context->Inputs.AsrOverride == 1 &&
                          Context->Outputs.State.AutoSelfRefresh != 1;
  // DDR3 does not allow automatic self refresh (bit 6) together with the extended temperature
  // setting (bit 7), so at most one is set. A DIMM whose ASR is held back by the flag can still
  // get bit 7.
  if (D->AutoSelfRefresh && !AsrLeftToFlag) {
    V |= BIT6;
  } else if (D->ExtendedTempRange) {
    V |= BIT7;
  }
  ProgramMr2Image(Context, Channel, Dimm, V);
  *Value = V;
  return MRC_SUCCESS;
}

UINT32 ComputeZero(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm, UINT32 Option, UINT16 *Value) {
  *Value = 0;
  return MRC_SUCCESS;
}

// The index in kCl is the CAS latency code, split so that its bit 0 goes to bit 2 and the rest to
// bits 6:4. With tCL 16, tWR 16 and tRTP 8 the result is 0x734.
UINT32 ComputeDdr4Mr0(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm, UINT32 Option, UINT16 *Value) {
  static CONST UINT8 kCl[16] = {9, 10, 11, 12, 13, 14, 15, 16, 18, 20, 22, 24, 0, 17, 19, 21};
  UINT16 Tcl = SelectedTiming(Context, Channel, TIMING_TCL);
  UINT32 Code = 16;
  for (UINT32 J = 0; J < 16; J++) {
    // Code 12 is unused and holds 0; the extra test stops a tCL of 0 from matching it.
    if (kCl[J] != 0 && kCl[J] == Tcl) Code = J;
  }
  if (Code == 16) return MRC_BAD_CAS_LATENCY;
  UINT16 Twr = SelectedTiming(Context, Channel, TIMING_TWR);
  UINT16 Trtp = SelectedTiming(Context, Channel, TIMING_TRTP);
  if (Twr < 10 || Twr > 24 || (Twr & 1) || Twr == 22) return MRC_BAD_WRITE_RECOVERY;
  // One MR0 field sets both write recovery and read-to-precharge, so the device can only be given
  // pairs in this exact ratio.
  if (Twr != 2 * Trtp) return MRC_WRITE_RECOVERY_NOT_TWICE_RTP;
  // The codes rise in steps of 2 from tWR 10, but code 6 means 24. That is why 22, which would
  // compute to the same code, is refused above.
  UINT16 WrCode = Twr == 24 ? 6 : (UINT16)((Twr - 10) / 2);
  *Value = (UINT16)(BIT8 | (Code & 1) << 2 | (Code >> 1) << 4 | WrCode << 9);
  return MRC_SUCCESS;
}

// Bit 0 enables the DLL and bit 12 switches the outputs off. With outputs on, 48 ohms of RTT_NOM
// gives 0x501.
UINT32 ComputeDdr4Mr1(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm, UINT32 OutputOff, UINT16 *Value) {
  CONST UINT8 *Entry = GetOdtEntry(Context, Channel, Dimm);
  if (Entry == NULL) return MRC_FAILURE;
  *Value = (UINT16)(BIT0 | (OutputOff ? BIT12 : 0) | EncodeDdr4RttNom(Entry[1]));
  return MRC_SUCCESS;
}

UINT32 ComputeDdr4Mr2(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm, UINT32 Option, UINT16 *Value) {
  CONST UINT8 *Entry = GetOdtEntry(Context, Channel, Dimm);
  if (Entry == NULL) return MRC_FAILURE;
  UINT16 Tcwl = SelectedTiming(Context, Channel, TIMING_TCWL);
  static CONST UINT8 kCwl[8] = {9, 10, 11, 12, 14, 16, 18, 20};
  UINT16 Code = 0;
  for (UINT16 J = 0; J < 8; J++) {
    if (kCwl[J] == Tcwl) Code = J;
  }
  // Bits 7:6 select automatic self refresh. A tCWL of 14 has code 4, so with 80 ohms of RTT_WR the
  // value is 0x20 + 0xC0 + 0x800 = 0x8E0.
  UINT16 V = (UINT16)(((Code & 7) << 3) | (3u << 6) | EncodeDdr4RttWr(Entry[0]));
  ProgramMr2Image(Context, Channel, Dimm, V);
  *Value = V;
  return MRC_SUCCESS;
}

// Code goes to bits 10:9 and saturates at 3, so it cannot reach bit 11.
UINT32 ComputeDdr4Mr3(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm, UINT32 Code, UINT16 *Value) {
  *Value = (UINT16)((Code < 3 ? Code : 3) << 9);
  return MRC_SUCCESS;
}

// Bit 3 is set only when both ThermalRefresh entries are zero. The channel is not consulted, so
// all DIMMs get the same value.
UINT32 ComputeDdr4Mr4(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm, UINT32 Option, UINT16 *Value) {
  CONST MRC_ENGINE_STATE *S = &Context->Outputs.State;
  *Value = (S->ThermalRefresh[0] || S->ThermalRefresh[1]) ? 0 : BIT3;
  return MRC_SUCCESS;
}

UINT32 ComputeDdr4Mr5(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm, UINT32 Option, UINT16 *Value) {
  CONST UINT8 *Entry = GetOdtEntry(Context, Channel, Dimm);
  if (Entry == NULL) return MRC_FAILURE;
  // Entry[2] is the RTT_PARK column; 120 ohms has code 2 and gives 0x80.
  UINT16 V = Context->Inputs.RttParkDisable ? 0 : EncodeDdr4RttPark(Entry[2]);
  if (IsGroupAModel(Context->Inputs.CpuFamilyModel)) V |= BIT5;
  *Value = V;
  return MRC_SUCCESS;
}
}  // namespace

// The wrappers from here to ProgramDdr4Mr5 fix the register number and its compute function;
// RunBuilder does the saving and sending, and its status is returned as is.
UINT32 ProgramDdr3Mr0(MEMORY_INIT_CONTEXT *Context) { return RunBuilder(Context, 0, ComputeDdr3Mr0, 0); }
UINT32 ProgramDdr3Mr1(MEMORY_INIT_CONTEXT *Context, BOOLEAN OutputOff) {
  return RunBuilder(Context, 1, ComputeDdr3Mr1, OutputOff ? 1 : 0);
}
UINT32 ProgramDdr3Mr2(MEMORY_INIT_CONTEXT *Context) { return RunBuilder(Context, 2, ComputeDdr3Mr2, 0); }
UINT32 ProgramDdr3Mr3(MEMORY_INIT_CONTEXT *Context) { return RunBuilder(Context, 3, ComputeZero, 0); }
UINT32 ProgramDdr4Mr0(MEMORY_INIT_CONTEXT *Context) { return RunBuilder(Context, 0, ComputeDdr4Mr0, 0); }
UINT32 ProgramDdr4Mr1(MEMORY_INIT_CONTEXT *Context, BOOLEAN OutputOff) {
  return RunBuilder(Context, 1, ComputeDdr4Mr1, OutputOff ? 1 : 0);
}
UINT32 ProgramDdr4Mr2(MEMORY_INIT_CONTEXT *Context) { return RunBuilder(Context, 2, ComputeDdr4Mr2, 0); }
UINT32 ProgramDdr4Mr3(MEMORY_INIT_CONTEXT *Context, UINT8 Code) { return RunBuilder(Context, 3, ComputeDdr4Mr3, Code); }
UINT32 ProgramDdr4Mr4(MEMORY_INIT_CONTEXT *Context) { return RunBuilder(Context, 4, ComputeDdr4Mr4, 0); }
UINT32 ProgramDdr4Mr5(MEMORY_INIT_CONTEXT *Context) { return RunBuilder(Context, 5, ComputeDdr4Mr5, 0); }

// Sends MR6 to one DIMM at a time instead of through RunBuilder, because a saved value may need
// its training bit removed first. The status of the first failing write ends the loop.
UINT32 ProgramDdr4Mr6(MEMORY_INIT_CONTEXT *Context, UINT8 TccdCode, BOOLEAN KeepTraining) {
  UINT32 Status = MRC_SUCCESS;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    MRC_CHANNEL_OUT *Ch = &Context->Outputs.Channel[Channel];
    for (UINT8 Dimm = 0; Dimm < MRC_DIMMS; Dimm++) {
      // Skipping is required here: a write to a DIMM without present ranks would return 1 and end
      // the loop as a failure.
      if (Ch->Dimm[Dimm].Status != 2) continue;
      UINT16 Value;
      if (Context->Outputs.State.ModeRegistersValid) {
        Value = Ch->ModeRegisters[Dimm][0][6];
        // Bit 7 is the VrefDQ training enable. Only the value being sent loses it; the saved copy
        // is left as it was.
        if (!KeepTraining) Value &= (UINT16)~BIT7;
      } else {
        Value = (UINT16)((TccdCode < 3 ? TccdCode : 3) << 10);
        Ch->ModeRegisters[Dimm][0][6] = Ch->ModeRegisters[Dimm][1][6] = Value;
      }
      UINT16 Values[2] = {Value, Value};
      // Each DIMM owns two adjacent ranks, so DIMM 0 uses mask 0x3 and DIMM 1 uses 0xC.
      Status = WriteModeRegisterAllRanks(Context, Channel, (UINT8)(3u << (2 * Dimm)), 6, Values);
      if (Status != MRC_SUCCESS) return Status;
    }
  }
  return Status;
}
