/** @file
  The cold flow's last configuration steps: the mode-register shadows the
  controller keeps for self-refresh exit and resets, the row-hammer refresh
  mitigation, and the final controller settings (LPDDR3 vendor ids, I/O power
  features, data scrambler, receive window, lane timing, the test-address
  range list).
**/
#include "Spd/ChannelTiming.h"
#include "MemoryMap/FinalSteps.h"
#include "MemoryMap/HandOver.h"
#include "Training/LpddrTraining.h"
#include "Engine/StepFunctions.h"
#include "Training/Training.h"

#include <Library/BaseMemoryLib.h>
#include <Register/McHandOverRegs.h>
#include <Register/McTimingRegs.h>
#include <Register/MchBarRegs.h>

using namespace McHandOverRegs;

namespace {
// An index into the saved ModeRegisters array, not a register number.
constexpr UINT8 kLpddrMr11Slot = 7;
constexpr UINT32 kFlagScrambling = BIT3;
constexpr UINT32 kFlagIoPower = BIT10;
constexpr UINT32 kFlagKeepChannelBit = BIT11;
constexpr UINT32 kFlagTraceLatency = BIT12;
constexpr UINT32 kFlagPlatformEnergy = BIT20;
constexpr UINT32 kOptionRowHammer = BIT0;
constexpr UINT32 kStepEnableTurnarounds = BIT25;
// This and the next three constants are byte offsets into the memory configuration. The byte here
// is a selector as well as a count; LoadRangeList tells how it is read.
constexpr UINTN kCfgRangeCount = 143;
constexpr UINTN kCfgRanges = 144;
constexpr UINTN kCfgUntestedActivate = 195;
constexpr UINTN kCfgRowHammerBits = 196;
// A drawn address outside DRAM is drawn again at most this often before the entry is dropped.
constexpr UINT32 kRangeDraws = 16;

// Turns a channel-wide rank number into DIMM and side: rank 3 is DIMM 1, side 1.
UINT16 Mr(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Register) {
  return Context->Outputs.Channel[Channel].ModeRegisters[(Rank / 2) & 1][Rank & 1][Register];
}

VOID WriteLane60(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Lane, UINT32 Value) {
  MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Lane, MchBarRegs::kDataLaneModeRegisters), Value);
}

UINT32 Random32(MEMORY_INIT_CONTEXT *Context) {
  // The start value keeps the result defined even if the host service stores nothing.
  UINT32 Value = 0;
  Context->Inputs.HostServices->GetRandom32(&Value);
  return Value;
}

// True only in pass 0 of training mode 3, so that work meant for the final pass can be held back.
BOOLEAN TwoPassFirst(MEMORY_INIT_CONTEXT *Context) {
  return TrainingMode(Context) == 3 && Context->PassRecord->Pass == 0;
}

// The DIMM manufacturer of LPDDR3 devices whose SPD image has none: from
// mode register 5 of every present rank.
VOID LookupLpddrVendor(MEMORY_INIT_CONTEXT *Context) {
  // Maps the value read from mode register 5 to the two manufacturer bytes of an SPD image. Bank
  // is stored first and Id after it, so the first entry reads back as 0xCE00 and the second as
  // 0xFE02 when taken as a little-endian word, the form that ConfigureRowHammerRefresh compares.
  static CONST struct {
    UINT8 Mr5;
    UINT8 Bank;
    UINT8 Id;
  } kVendors[] = {{1, 0, 0xCE}, {3, 2, 0xFE}, {6, 0, 0xAD}, {0xFF, 0, 0x2C}};
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((RankPresentMask(Context, Channel) & (1u << Rank)) == 0) continue;
      UINT8 Value[4] = {0, 0, 0, 0};
      // A rank that cannot be read is passed over, and a value not in the table leaves the SPD
      // bytes as they were.
      if (LpddrReadModeRegister(Context, Channel, Rank, 5, Value) != MRC_SUCCESS) continue;
      for (CONST auto &Vendor : kVendors) {
        if (Vendor.Mr5 != Value[0]) continue;
        // Both ranks of a DIMM share one SPD image, so the later matching rank's bytes stand.
        UINT8 *Spd = Context->Inputs.Channel[Channel].Dimm[Rank / 2].Spd;
        BOOLEAN KeyF1 = Spd[2] == 0xF1;
        // The place of the manufacturer bytes depends on the SPD layout, told apart by byte 2: 117
        // and 148 for 0xF1, 320 and 350 otherwise. The module's and the DRAM's fields get the same
        // id.
        UINTN Module = KeyF1 ? 117 : 320, Dram = KeyF1 ? 148 : 350;
        Spd[Module] = Spd[Dram] = Vendor.Bank;
        Spd[Module + 1] = Spd[Dram + 1] = Vendor.Id;
      }
    }
  }
}

VOID EnableIoPowerFeatures(MEMORY_INIT_CONTEXT *Context) {
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) {
      // The bit goes into the saved copy as well as the register, because later steps work from
      // the copies and would otherwise write or judge by an old value. Channels are not checked
      // for being populated here.
      UINT32 Copy = Copies->Channel[Channel].LaneRxControl[Byte] | kLaneRxPowerFeature;
      Copies->Channel[Channel].LaneRxControl[Byte] = Copy;
      MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, MchBarRegs::kDataLaneRxControl), Copy);
    }
  }
  if (Context->Outputs.MemoryType == MRC_TYPE_LPDDR3) {
    MchBarWrite32(Context, kLpddrIoPower, MchBarRead32(Context, kLpddrIoPower) | kIoPowerFeature);
  }
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    static CONST UINT32 kRegisters[] = {kIoPowerA, kIoPowerB, kIoPowerC};
    for (UINT32 Register : kRegisters) {
      UINT32 Offset = Register + kIoPowerStride * Channel;
      MchBarWrite32(Context, Offset, MchBarRead32(Context, Offset) | kIoPowerFeature);
    }
  }
}

// Lane control 0x70 bits 13-17: how long a lane holds its receive window open.
VOID ProgramLaneTiming(MEMORY_INIT_CONTEXT *Context) {
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  UINT16 Ui = GetUnitInterval(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    TRAINING_CHANNEL_COPIES *Ch = &Copies->Channel[Channel];
    // Takes the slowest receive-enable delay over all present ranks and lanes, because the lane
    // field set below is shared by all ranks.
    UINT32 Largest = 0;
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((RankPresentMask(Context, Channel) & (1u << Rank)) == 0) continue;
      for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
        UINT32 Delay = Context->Outputs.Channel[Channel].Training.RcvEnDelay[Rank][Byte];
        if (Delay > Largest) Largest = Delay;
      }
    }
    // The zero test guards the division. An interval above 63 makes the quotient 0, so K is 1 as
    // on the other memory types.
    UINT32 K = (Context->Outputs.MemoryType == MRC_TYPE_LPDDR3 && Ui != 0) ? 1 + 63 / Ui : 1;
    // With K = 1, a largest delay of 300 and the extra-delay bit set, T is 2 + 4 + 15 + 1 = 22.
    // The limit of 31 is the most the five-bit field can hold.
    UINT32 T = 2 * K + Largest / 64 + 15 + ((Ch->LaneRxControl[0] & kLaneRxExtraDelay) ? 1 : 0);
    if (T > 31) T = 31;
    // FinalizeControllerSettings sets this bit in the copy for LPDDR3 just before it calls here;
    // with the calls swapped, the other formula would be used.
    BOOLEAN Window = (Ch->LaneTrainControl & kLaneTrainLpddrWindow) != 0;
    for (UINT8 Byte = 0; Byte < MRC_BYTES; Byte++) {
      UINT32 Rx = Ch->LaneRxControl[Byte];
      // Bits 14-17 are a signed four-bit number and bits 18-20 an unsigned one. Example: 0xE
      // counts as -2, and with 3 in the upper field F is -2 + 14 + 3 = 15, which the choice below
      // raises to 17.
      INT32 F = (INT8)SignExtendBitField((UINT8)((Rx >> 14) & 0xF), 4, 8) + 14 + (INT32)((Rx >> 18) & 7);
      if (F > 31) F = 31;
      UINT32 Copy = Ch->SavedLaneControl[Byte];
      UINT32 Current = (Copy >> 13) & 0x1F;
      // With the LPDDR window on, the field may only grow, so a longer time already set is kept.
      // Without it the lane's own F is used, but at least 17.
      UINT32 Field = Window ? (T > Current ? T : Current) : (UINT32)(F > 17 ? F : 17);
      Copy = (Copy & ~(0x1Fu << 13)) | ((Field & 0x1F) << 13);
      Ch->SavedLaneControl[Byte] = Copy;
      MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, MchBarRegs::kDataLaneControl), Copy);
    }
  }
}

// The debug trace's latency word: per present rank its round-trip latency, a byte each.
VOID ProgramTraceLatency(MEMORY_INIT_CONTEXT *Context) {
  if (Context->Inputs.TraceBlock == 0) return;
  UINT32 Word = 0;
  // Slot counts present ranks across all channels, so absent ranks leave no gap: with only ranks 0
  // and 2 of channel 0 present, their latencies land in bytes 0 and 1. The word has room for four,
  // and the loops stop there.
  UINT8 Slot = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS && Slot < 4; Channel++) {
    UINT32 Latency = MchBarRead32(Context, McTimingRegs::Ch(McTimingRegs::kRoundTripLatency, Channel));
    for (UINT8 Rank = 0; Rank < MRC_RANKS && Slot < 4; Rank++) {
      if ((RankPresentMask(Context, Channel) & (1u << Rank)) == 0) continue;
      Word |= ((Latency >> (8 * Rank)) & 0x7F) << (8 * Slot++);
    }
  }
  // Pass 1 has a word of its own, so it does not overwrite the one from pass 0.
  UINT32 Offset = Context->PassRecord->Pass == 1 ? kTraceLatencyPass1 : kTraceLatency;
  Context->Inputs.HostServices->MmioWrite32(Context->Inputs.TraceBlock + Offset, Word);
}
}  // namespace

// Copies the mode-register values held in the outputs into controller registers, with a separate
// layout for LPDDR3 and for the DDR types. The values must be final by then, since nothing here
// follows later changes.
UINT32 ProgramModeRegisterShadows(MEMORY_INIT_CONTEXT *Context) {
  UINT32 Type = Context->Outputs.MemoryType;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT8 Present = RankPresentMask(Context, Channel);
    if (Type == MRC_TYPE_LPDDR3) {
      // Lanes 0 and 1 get registers 2 and 1 of ranks 0 and 1; lanes 2 and 3 get slot 7 and
      // register 3 of the same ranks. The higher half always holds the first one named.
      for (UINT8 Rank = 0; Rank < 2; Rank++) {
        WriteLane60(Context, Channel, Rank, (UINT32)Mr(Context, Channel, Rank, 2) << 16 | Mr(Context, Channel, Rank, 1));
        WriteLane60(Context, Channel, (UINT8)(2 + Rank),
                    (UINT32)Mr(Context, Channel, Rank, kLpddrMr11Slot) << 16 | Mr(Context, Channel, Rank, 3));
      }
      // One byte per register, from rank 0 only: slot 7 on top, then registers 3, 2 and 1.
      UINT32 Packed = (UINT32)(Mr(Context, Channel, 0, kLpddrMr11Slot) & 0xFF) << 24 |
                      (UINT32)(Mr(Context, Channel, 0, 3) & 0xFF) << 16 | (UINT32)(Mr(Context, Channel, 0, 2) & 0xFF) << 8 |
                      (Mr(Context, Channel, 0, 1) & 0xFF);
      MchBarWrite32(Context, Ch(kShadowLpddr, Channel), Packed);
    } else {
      BOOLEAN Ddr4 = Type == MRC_TYPE_DDR4;
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        WriteLane60(Context, Channel, Rank, (UINT32)Mr(Context, Channel, Rank, 1) << 16 | Mr(Context, Channel, Rank, 0));
        // A pair of ranks shares one lane word, so it is written once, on the odd rank. Rank 1
        // fills lane 4 with its register 2 above that of rank 0 and, on DDR4, lane 6 likewise with
        // register 5.
        if (Rank & 1) {
          UINT8 Even = (UINT8)(Rank - 1);
          WriteLane60(Context, Channel, (UINT8)(4 + Rank / 2),
                      (UINT32)Mr(Context, Channel, Rank, 2) << 16 | Mr(Context, Channel, Even, 2));
          if (Ddr4) {
            WriteLane60(Context, Channel, (UINT8)(6 + Rank / 2),
                        (UINT32)Mr(Context, Channel, Rank, 5) << 16 | Mr(Context, Channel, Even, 5));
          }
        }
        if (Ddr4 && (Present & (1u << Rank))) {
          // Packs eight seven-bit device values, one per byte with device 0 lowest. The widening
          // to 64 bits must come before the shift, or the upper four devices would be lost.
          UINT64 Devices = 0;
          for (UINT8 Device = 0; Device < 8; Device++) {
            Devices |= (UINT64)(Context->Outputs.Channel[Channel].DeviceVref[Rank][Device] & 0x7F) << (8 * Device);
          }
          MchBarWrite64(Context, Ch(ShadowDeviceVref(Rank), Channel), Devices);
        }
      }
      // These registers exist once per channel, so the lowest present rank supplies the values and
      // the break ends the search. A channel without ranks leaves them untouched.
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        if ((Present & (1u << Rank)) == 0) continue;
        auto Pair = [&](UINT8 Low, UINT8 High) {
          return (UINT32)(Mr(Context, Channel, Rank, High) & kShadowValueMask) << 16 |
                 (Mr(Context, Channel, Rank, Low) & kShadowValueMask);
        };
        MchBarWrite32(Context, Ch(kShadowMr0Mr1, Channel), Pair(0, 1));
        MchBarWrite32(Context, Ch(kShadowMr2Mr3, Channel), Pair(2, 3));
        if (Ddr4) {
          MchBarWrite32(Context, Ch(kShadowMr4Mr5, Channel), Pair(4, 5));
          MchBarWrite32(Context, Ch(kShadowMr6, Channel), Mr(Context, Channel, Rank, 6) & kShadowValueMask);
        }
        break;
      }
    }
    if (TrainingMode(Context) == 3) {
      UINT32 Value = 0x100000;
      if (Type == MRC_TYPE_LPDDR3) {
        Value = 0x1F0000;
      } else if (Present != 0 && Type == MRC_TYPE_DDR3) {
        Value = 0x100000 | 0xF;
      } else if (Present != 0 && Type == MRC_TYPE_DDR4) {
        UINT32 Twice = 2u * GetUnitInterval(Context);
        // Rounds 150000 / (2 x unit interval) up to whole cycles: an interval of 536 gives 151071
        // / 1072 = 140. The result goes in from bit 24, so only values up to 255 fit. A zero
        // interval gives 0 instead of a division by zero.
        UINT32 Cycles = Twice != 0 ? (150000 + Twice - 1) / Twice : 0;
        Value = 0x100000 | 0x40047F | (Cycles << 24);
      }
      MchBarWrite32(Context, Ch(kShadowRefreshControl, Channel), Value);
    }
  }
  return MRC_SUCCESS;
}

// Does nothing, yet reports success, when the option is off or the memory is neither DDR3 nor
// LPDDR3. Otherwise each populated channel gets a random seed, a configuration word built from its
// DIMMs and, where needed, the untested mark.
UINT32 ConfigureRowHammerRefresh(MEMORY_INIT_CONTEXT *Context) {
  if ((Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & kOptionRowHammer) == 0) return MRC_SUCCESS;
  UINT32 Type = Context->Outputs.MemoryType;
  if (Type != MRC_TYPE_DDR3 && Type != MRC_TYPE_LPDDR3) return MRC_SUCCESS;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    UINT64 Seed = Random32(Context);
    // The host service yields 32 bits at a time, so the 64-bit seed takes two draws.
    Seed |= (UINT64)Random32(Context) << 32;
    MchBarWrite64(Context, Ch(kRowHammerSeed, Channel), Seed);
    MchBarWrite32(Context, kChannelFeaturesBroadcast,
                  MchBarRead32(Context, MchBarRegs::kChannelFeatures) | kChannelFeaturesHold);
    UINT32 Word = (UINT32)(Cfg8(Context, kCfgRowHammerBits) & 0xF) << 6;
    BOOLEAN Untested = Cfg8(Context, kCfgUntestedActivate) == 1;
    for (UINT8 Dimm = 0; Dimm < MRC_DIMMS; Dimm++) {
      CONST MRC_DIMM_OUT *D = &Context->Outputs.Channel[Channel].Dimm[Dimm];
      if (D->Status != 2) continue;
      // A fitted DIMM sets bit 1 or 3, and its maker can add bits 14 or 15 and 23 or 24. Example:
      // two DIMMs, the first with maker 0xFE02, and configuration bits of 0 give 0x80400A.
      Word |= 1u << (1 + 2 * Dimm);
      CONST UINT8 *Spd = Context->Inputs.Channel[Channel].Dimm[Dimm].Spd;
      UINT16 Maker = (UINT16)(Spd[117] | (Spd[118] << 8));
      if (Maker == 0xCE00 || Maker == 0xFE02) Word |= 1u << (14 + Dimm);
      if (Maker == 0xFE02) Word |= 1u << (23 + Dimm);
      // One DIMM with code 0 is enough to mark the whole channel, whatever the configuration byte
      // says.
      if (D->MaxActivateCode == 0) Untested = TRUE;
    }
    MchBarWrite32(Context, Ch(kRowHammerConfig, Channel), Word);
    if (Untested) {
      UINT32 Offset = Ch(kRowHammerControl, Channel);
      MchBarWrite32(Context, Offset, MchBarRead32(Context, Offset) | kRowHammerUntested);
    }
  }
  return MRC_SUCCESS;
}

// A selector of 0 leaves the list empty, 1 to kRangeCount takes that many addresses from the
// configuration, and a larger value asks for selector minus kRangeCount random ones. Entries are
// stored without gaps, so RangeCount can end below the number asked for.
VOID LoadRangeList(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  UINT8 Selector = Cfg8(Context, kCfgRangeCount);
  Out->RangeCount = 0;
  ZeroMem(Out->Ranges, sizeof Out->Ranges);
  if (Selector == 0) return;
  if (Selector <= kRangeCount) {
    UINT64 Ranges[kRangeCount];
    for (UINT8 I = 0; I < Selector; I++) {
      UINT64 Value = 0;
      CopyMem(&Value, Context->MemoryConfig + kCfgRanges + 8 * I, sizeof Value);
      // Masking comes before the comparison below, so two entries that differ only in masked-off
      // bits count as duplicates.
      Ranges[I] = Value & kRangeAddressMask;
    }
    for (UINT8 I = 0; I < Selector; I++) {
      BOOLEAN Later = FALSE;
      // Of equal addresses the last is kept: A, B, A becomes B, A.
      for (UINT8 J = (UINT8)(I + 1); J < Selector; J++) Later = Later || Ranges[J] == Ranges[I];
      if (Later || IsAddressOutsideDram(Context, Ranges[I])) continue;
      Out->Ranges[Out->RangeCount++] = Ranges[I];
    }
    return;
  }
  UINT8 Wanted = (UINT8)(Selector - kRangeCount);
  if (Wanted > kRangeCount) Wanted = kRangeCount;
  // TotalMemory counts megabytes, so 8192 gives a last address of 0x1FFFFFFFF. ANDing the draws
  // with its two halves can never yield an address above it.
  UINT64 Top = ((UINT64)Out->State.Map.TotalMemory << 20) - 1;
  for (UINT8 I = 0; I < Wanted; I++) {
    for (UINT32 Draw = 0; Draw < kRangeDraws; Draw++) {
      UINT64 High = Random32(Context) & (UINT32)(Top >> 32);
      // Clearing the low six bits aligns the address to 64 bytes.
      UINT64 Low = Random32(Context) & (UINT32)Top & ~0x3Fu;
      UINT64 Address = High << 32 | Low;
      if (IsAddressOutsideDram(Context, Address)) continue;
      Out->Ranges[Out->RangeCount++] = Address;
      break;
    }
  }
}

// The order matters: the power features and the LPDDR3 window bit change register copies that
// ProgramLaneTiming reads, so they must come before it. A failed controller start ends the
// function at once.
UINT32 FinalizeControllerSettings(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  UINT32 Flags = Cfg32(Context, MEMCFG_MEMORY_FLAGS);
  // 1. The platform hears of the step (its answer changes nothing here).
  IsStepSkipped(Context, STEP_ID_FINALIZE_NOTIFY);
  // 2-3.
  if (Out->MemoryType == MRC_TYPE_LPDDR3 && Context->Inputs.BootFlow == MRC_FLOW_COLD && !TwoPassFirst(Context)) {
    LookupLpddrVendor(Context);
  }
  if (Flags & kFlagIoPower) EnableIoPowerFeatures(Context);
  // 4.
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  // The bit is cleared in the copy too, so a later write from the copy does not switch it back on.
  Copies->DdrControl &= ~kDdrControlTrainingOn;
  MchBarWrite32(Context, 0x2008, Copies->DdrControl);
  // 5. Scrambler and ECC per populated channel.
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(Out, Channel)) continue;
    if (Flags & kFlagScrambling) {
      // The draw is cut to 16 bits and doubled, so it fills bits 1 to 16 of the term added to the
      // base. Each populated channel draws its own value.
      MchBarWrite32(Context, Scrambler(Channel), (Random32(Context) & 0xFFFF) * 2 + kScramblerBase);
      if ((Flags & kFlagKeepChannelBit) == 0) {
        UINT32 Offset = Ch(MchBarRegs::kDimmAttributes, Channel);
        MchBarWrite32(Context, Offset, MchBarRead32(Context, Offset) & ~kDimmAttributesKeep);
      }
    }
    if (Out->EccEnabled) {
      UINT32 Offset = MchBarRegs::MadIntra(Channel);
      MchBarWrite32(Context, Offset, MchBarRead32(Context, Offset) | kMadIntraEccBits);
    }
  }
  // 6.
  UINT32 Status = StartRestoredController(Context);
  // On failure none of the steps below run, and the caller gets the status unchanged.
  if (Status != MRC_SUCCESS) return Status;
  // 7. Receive window and strobe range.
  if ((Cfg32(Context, MEMCFG_STEP_ENABLES) & kStepEnableTurnarounds) == 0 || Out->MemoryType == MRC_TYPE_LPDDR3) {
    ProgramReceiveWindow(Context);
    if (Out->MemoryType == MRC_TYPE_LPDDR3) {
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if (!IsChannelPopulated(Out, Channel)) continue;
        UINT32 Copy = Copies->Channel[Channel].LaneTrainControl | kLaneTrainLpddrWindow;
        Copies->Channel[Channel].LaneTrainControl = Copy;
        // MRC_BYTES is one past the last byte lane's index, so this is a single write per channel
        // and not one per lane.
        MchBarWrite32(Context, MchBarRegs::DataLane(Channel, MRC_BYTES, MchBarRegs::kDataLaneTrainControl), Copy);
      }
    }
  }
  ProgramStrobeRange(Context);
  // 8-10.
  ProgramLaneTiming(Context);
  if (Flags & kFlagTraceLatency) ProgramTraceLatency(Context);
  PulseMcControl(Context);
  // 11. Asking about this id applies the platform's turnaround overrides first.
  IsStepSkipped(Context, STEP_ID_TURNAROUND_OVERRIDES);
  UpdateTurnaroundMaxima(Context);
  // 12-13.
  if ((Flags & kFlagPlatformEnergy) == 0) ProgramDimmEnergyValues(Context);
  LoadRangeList(Context);
  return MRC_SUCCESS;
}
