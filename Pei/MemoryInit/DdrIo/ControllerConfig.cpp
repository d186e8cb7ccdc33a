/** @file
  The memory controller's configuration: refresh, self-refresh and ZQ timings
  per channel, the fixed controller settings with the DIMM attributes and the
  DDR4 bank map, the channel address decode (MAD_INTER_CHANNEL, CHANNEL_HASH)
  and the DIMM decode of each channel (MAD_DIMM, MAD_INTRA).
**/
#include "Engine/MemoryInitContext.h"

#include <Register/MchBarRegs.h>

using namespace MchBarRegs;

namespace {
UINT32 Min32(UINT32 A, UINT32 B) { return A < B ? A : B; }
// A zero divisor gives 0 instead of a divide fault, so a timing set with no clock period still
// yields defined register fields.
UINT32 CeilDiv(UINT32 A, UINT32 B) { return B == 0 ? 0 : (A + B - 1) / B; }

// A word of the channel's selected timing set (the record is packed: read by value).
UINT32 Timing(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT32 Word) {
  UINT8 Profile = Cfg8(Context, MEMCFG_TIMING_PROFILE);
  // An out-of-range profile number falls back to profile 0, which keeps the index inside the
  // Timing array.
  if (Profile >= MRC_PROFILES) Profile = 0;
  return Context->Outputs.Channel[Channel].Timing[Profile][Word];
}

// Returns the value of the first row whose rate limit is not below Rate, so the rows must stay in
// ascending order. A rate past the last row gets Above. With kTmod, 1866 stops at the 1867 row and
// gives 14, and 3200 gives the caller's fallback of 24.
UINT32 ByRate(UINT32 Rate, CONST UINT32 (*Table)[2], UINTN Count, UINT32 Above) {
  for (UINTN I = 0; I < Count; I++) {
    if (Rate <= Table[I][0]) return Table[I][1];
  }
  return Above;
}

// x8 and any width not named here share code 0, so a result of 0 does not prove that a DIMM is
// present.
UINT32 WidthCode(UINT8 DeviceWidth) { return DeviceWidth == 16 ? 1 : (DeviceWidth == 32 || DeviceWidth == 64) ? 2 : 0; }

BOOLEAN DimmHasRanks(CONST MRC_DIMM_OUT *Dimm) { return Dimm->Status == 2 && Dimm->Ranks != 0; }

VOID WriteDeviceWidthMap(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  UINT32 Type = Context->Outputs.MemoryType;
  if (Type != MRC_TYPE_DDR4 && Type != MRC_TYPE_LPDDR3) return;
  CONST MRC_CHANNEL_OUT *Ch = &Context->Outputs.Channel[Channel];
  // A slot without a usable DIMM counts as code 0, the same as an x8 DIMM.
  UINT32 Slot0 = Ch->Dimm[0].Status == 2 ? WidthCode(Ch->Dimm[0].DeviceWidth) : 0;
  UINT32 Slot1 = Ch->Dimm[1].Status == 2 ? WidthCode(Ch->Dimm[1].DeviceWidth) : 0;
  UINT32 Base = Type == MRC_TYPE_DDR4 ? 0x1200D00u : 0x200D00u;
  // The two codes run from 0 to 2 and are weighted by 5 and 80, so neither slot disturbs the
  // other's bits. DDR4 with x16 devices in both slots gives 0x1200D00 + 80 + 5 = 0x1200D55.
  MchBarWrite32(Context, ChannelRegister(kDeviceWidthMap, Channel), Base + 80 * Slot1 + 5 * Slot0);
}
}  // namespace

VOID ProgramRefreshAndZqTimings(MEMORY_INIT_CONTEXT *Context) {
  // Each row is about 320 ns in clocks of half the data rate: at 1600 the clock is 1.25 ns and 256
  // clocks make 320 ns. A new row has to keep that relation.
  static CONST UINT32 kDdr3LongZq[][2] = {{1600, 256}, {1867, 299}, {2133, 342}, {2400, 384}, {2667, 427}, {2933, 470}};
  // These rows are 15 ns in clocks, rounded up where needed: 12 clocks at 1600, and 22.5 taken as
  // 23 at 3000.
  static CONST UINT32 kTmod[][2] = {{1600, 12}, {1867, 14}, {2133, 16}, {2400, 18}, {2667, 20}, {2800, 21},
                                    {2933, 22}, {3000, 23}};
  UINT32 Type = Context->Outputs.MemoryType;
  UINT32 Rate = Context->Outputs.DataRate;
  UINT32 Ui = GetUnitInterval(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    // The clock period is wider than one 16-bit timing word, so it is stored as two halves. It is
    // in femtoseconds, which makes the 10000000, 80000000 and 90000000 below 10, 80 and 90 ns.
    UINT32 Tck = Timing(Context, Channel, TIMING_TCK_LOW) | (Timing(Context, Channel, TIMING_TCK_HIGH) << 16);
    UINT32 Trefi = Timing(Context, Channel, TIMING_TREFI);
    // Shortens the refresh interval to 97.2 percent, rounded to nearest: 6240 becomes 6065. Both
    // the watermark and the interval field below use the shortened value.
    if (TrainingMode(Context) == 3) Trefi = (Trefi * 972 + 500) / 1000;
    UINT32 Trfc = Timing(Context, Channel, TIMING_TRFC);
    UINT32 Register = ChannelRegister(kRefreshControl, Channel);
    // The watermark has the seven bits from bit 25 up, hence the cap at 127. An interval of 6240
    // gives 6240 * 89 / 10240 = 54. The mask in the write keeps bits 8 to 24 and replaces the
    // rest.
    UINT32 Watermark = Min32(Trefi * 89 / 10240, 127);
    MchBarWrite32(Context, Register, (MchBarRead32(Context, Register) & 0x01FFFF00u) | (Watermark << 25) | BIT6);
    MchBarWrite32(Context, ChannelRegister(kRefreshTiming, Channel), Min32(Trefi, 0xFFFF) | (Min32(Trfc, 1023) << 16));
    // Self-refresh exit and ZQ.
    UINT32 LongZq, Tmod, DllLock;
    UINT32 Txp10 = CeilDiv(10000000u, Tck);
    if (Type == MRC_TYPE_LPDDR3) {
      // 360 ns in clocks, a clock being two unit intervals in picoseconds: an interval of 625
      // gives 360000 / 1250 = 288. A zero interval gives 0.
      LongZq = Ui == 0 ? 0 : 360000u / (2 * Ui);
    } else if (Type == MRC_TYPE_DDR4) {
      LongZq = 512;
    } else {
      LongZq = ByRate(Rate, kDdr3LongZq, 6, 512);
    }
    Tmod = Type == MRC_TYPE_DDR4 ? 24 : ByRate(Rate, kTmod, 8, 24);
    if (Type == MRC_TYPE_DDR3) {
      DllLock = 512;
    } else if (Type == MRC_TYPE_DDR4) {
      DllLock = Rate <= 1867 ? 597 : Rate <= 2400 ? 768 : 1024;
    } else {
      DllLock = Txp10 + Trfc;
    }
    // The field holds the clocks beyond eight, in four bits. With a period of 937500 the 10 ns
    // round up to 11 clocks and the field is 3; eight clocks or fewer give 0.
    UINT32 TxpField = Txp10 > 8 ? Min32(Txp10 - 8, 15) : 0;
    // Each value is clamped to its field width before the shift, because an oversized one would
    // spill into its neighbour.
    MchBarWrite32(Context, ChannelRegister(kSelfRefreshTiming, Channel),
                  Min32(DllLock, 4095) | (TxpField << 12) | (Min32(LongZq, 1023) << 16) | (Min32(Tmod, 31) << 26));
    UINT32 ShortZq;
    if (Type == MRC_TYPE_DDR4) {
      ShortZq = 128;
    } else if (Type == MRC_TYPE_LPDDR3) {
      ShortZq = CeilDiv(90000000u, Tck);
    } else {
      ShortZq = CeilDiv(80000000u, Tck);
      // DDR3 takes the longer of 80 ns and 64 clocks. At a period of 1500000 the 80 ns are 54
      // clocks, so the floor applies.
      if (ShortZq < 64) ShortZq = 64;
    }
    MchBarWrite32(Context, ChannelRegister(kZqTiming, Channel),
                  (Type == MRC_TYPE_LPDDR3 ? 256u : 128u) | ((ShortZq & 0x3FF) << 10));
    MchBarWrite32(Context, ChannelRegister(kSelfRefreshConfig, Channel), 0x4000);
  }
}

VOID ProgramControllerDefaults(MEMORY_INIT_CONTEXT *Context) {
  MchBarWrite32(Context, kClockChangeGuard, MchBarRead32(Context, kClockChangeGuard) & ~(BIT4 | BIT5));
  MchBarWrite32(Context, kMcPowerFlags, (MchBarRead32(Context, kMcPowerFlags) & ~0x1Fu) | 0x13);
  MchBarWrite32(Context, kMcPmControl, MchBarRead32(Context, kMcPmControl) | BIT13 | BIT10);
  UINT32 Type = Context->Outputs.MemoryType;
  UINT32 Feature = (Context->Inputs.CpuFamilyModel == 0x406E0 && Context->Inputs.CpuStepping <= 1) ? 16 : 0;
  // BIT12 starts set and is cleared below when the memory type's own termination setting is on.
  // Each type reads a different source for it.
  Feature |= BIT12;
  if (Type == MRC_TYPE_LPDDR3) {
    Feature |= BIT22;
    if (Context->Outputs.State.LpddrOdtActive) Feature &= ~BIT12;
  } else if (Type == MRC_TYPE_DDR3) {
    if (Context->Inputs.Ddr3Termination) Feature &= ~BIT12;
  } else {
    if (Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & BIT10) Feature |= BIT22;
    if (Context->Inputs.Ddr4Termination) Feature &= ~BIT12;
  }
  MchBarWrite32(Context, kChannelFeatures + kChannelBroadcast, Feature);
  MchBarWrite64(Context, kChannelOdtConfig + kChannelBroadcast, 0x383F2838ull | (0x401010ull << 32));
  MchBarWrite64(Context, kMcConfig, 0xA0B401C2ull | (0xF0B05ull << 32));
  MchBarWrite32(Context, kChannelPowerDown + kChannelBroadcast, 4);
  MchBarWrite32(Context, kChannelPmConfig + kChannelBroadcast, 0x600040);

  UINT32 MinBanks = 16;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    CONST MRC_CHANNEL_OUT *Ch = &Context->Outputs.Channel[Channel];
    UINT32 Word = Type == MRC_TYPE_DDR4 ? 56 : Type == MRC_TYPE_DDR3 ? 57 : 62;
    for (UINT8 Dimm = 0; Dimm < MRC_DIMMS; Dimm++) {
      // Bit 2 * Dimm is the slot's first rank. A slot without it adds no flags and has no say in
      // the bank count.
      if ((Ch->RankPresent & (1u << (2 * Dimm))) == 0) continue;
      CONST MRC_DIMM_OUT *D = &Ch->Dimm[Dimm];
      if (D->AddressMirror) Word |= 1u << (8 + Dimm);
      if (D->DeviceWidth == 8) Word |= 1u << (10 + Dimm);
      // DDR4 banks are counted per group, so 4 groups of 4 make 16 and 2 groups of 4 make 8. A
      // group count of 0 is taken as one group.
      UINT32 Banks = (UINT32)(D->BankGroups != 0 ? D->BankGroups : 1) * D->Banks;
      if (Banks < MinBanks) MinBanks = Banks;
    }
    UINT32 Mode = Type == MRC_TYPE_DDR4 ? 4 : Type == MRC_TYPE_LPDDR3 ? 2 : (Context->Outputs.DataRate < 1867 ? 1 : 2);
    // A DDR4 channel with one unmirrored x8 DIMM in slot 0 has Word 56 + 0x400 = 0x438, and Value
    // becomes 0x4804438.
    UINT32 Value = (Word & ~(0x7000u | 0x3000000u)) | 0x4800000u | (Mode << 12);
    // The image field that blocks the option: none is kept yet, so the option follows the mode.
    if (TrainingMode(Context) == 3) Value |= BIT28;
    MchBarWrite32(Context, ChannelRegister(kDimmAttributes, Channel), Value);
    if (Type == MRC_TYPE_DDR4) {
      // One nibble per bank position. With 16 banks the map is the identity; with fewer, the upper
      // eight positions repeat banks 0 to 7.
      UINT64 Map = 0x76543210ull | ((UINT64)(MinBanks == 16 ? 0xFEDCBA98u : 0x76543210u) << 32);
      MchBarWrite64(Context, ChannelBankMap(Channel), Map);
    }
  }
}

VOID ProgramAddressDecodeRegisters(MEMORY_INIT_CONTEXT *Context) {
  UINT32 Size[MRC_CHANNELS] = {0, 0};
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    MRC_CHANNEL_OUT *Ch = &Context->Outputs.Channel[Channel];
    Ch->SmallChannel = 0;
    for (UINT8 Dimm = 0; Dimm < MRC_DIMMS; Dimm++) {
      if (Ch->Dimm[Dimm].Status == 2) Size[Channel] += Ch->Dimm[Dimm].SizeMb;
    }
  }
  UINT32 Inter = Context->Outputs.MemoryType & kMadInterTypeMask;
  UINT32 Small;
  // Equal sizes take the second branch, so channel 1 is then the small one and the large-channel
  // bit stays clear.
  if (Size[0] < Size[1]) {
    Inter |= kMadInterLargeIsChannel1;
    Context->Outputs.Channel[0].SmallChannel = 1;
    Small = Size[0];
  } else {
    Context->Outputs.Channel[1].SmallChannel = 1;
    Small = Size[1];
  }
  // The size goes in as whole gigabytes in seven bits: 8192 MB becomes 8.
  Inter |= ((Small >> 10) & 0x7F) << kMadInterSmallSizeShift;
  UINT32 Flags = Cfg32(Context, MEMCFG_MEMORY_FLAGS);
  UINT32 Hash = 0;
  if (Flags & BIT13) {
    // The decode reads a two-bit low-bit position: a larger one cannot be honoured.
    UINT32 LowBit = Min32(Context->Inputs.HashLowBit, 3);
    Hash = (Min32(Context->Inputs.HashMask, 0x3FFF) << kChannelHashMaskShift) | (LowBit << kChannelHashLowBitShift) |
           kChannelHashEnable;
  }
  if (Flags & BIT12) {
    // Stacking needs two equal, non-empty channels. The loop finds the highest set bit plus one:
    // 8192 MB has bit 13 set, so High is 14 and the field is (14 - 3) & 7 = 3.
    if (Size[0] == Size[1] && Size[0] != 0) {
      UINT32 High = 0;
      for (UINT32 Bit = 0; Bit < 32; Bit++) {
        if (Size[0] & (1u << Bit)) High = Bit + 1;
      }
      Inter = (Inter & ~BIT9) | kMadInterStacked | (((High - 3) & 7) << kMadInterStackSizeShift);
      // Stacked mode turns the hash on even when BIT13 is clear; its mask and low-bit fields are
      // then 0.
      Hash |= kChannelHashEnable;
    } else {
      // The request cannot be met, so the flag is stored back as off and later readers see the
      // mode really in use.
      SetCfg32(Context, MEMCFG_MEMORY_FLAGS, Flags & ~BIT12);
    }
  }
  MchBarWrite32(Context, kChannelHash, Hash);
  MchBarWrite32(Context, kMadInterChannel, Inter);
}

VOID ProgramDimmDecodeRegisters(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  CONST MRC_CHANNEL_OUT *Ch = &Context->Outputs.Channel[Channel];
  UINT32 Size0 = Ch->Dimm[0].Status == 2 ? Ch->Dimm[0].SizeMb : 0;
  UINT32 Size1 = Ch->Dimm[1].Status == 2 ? Ch->Dimm[1].SizeMb : 0;
  UINT8 Large = Size1 > Size0 ? 1 : 0;
  // The register's low half describes the larger DIMM and the upper half the smaller, whatever
  // their slots. On a tie slot 0 counts as the larger.
  UINT8 Order[2] = {Large, (UINT8)(1 - Large)};
  UINT32 Mad = 0;
  for (UINT32 Half = 0; Half < 2; Half++) {
    CONST MRC_DIMM_OUT *D = &Ch->Dimm[Order[Half]];
    if (!DimmHasRanks(D)) continue;
    UINT32 Field = Min32(D->SizeMb >> 10, 63) | (WidthCode(D->DeviceWidth) << kMadDimmWidthShift);
    if (D->Ranks >= 2) Field |= kMadDimmTwoRanks;
    if (Context->Outputs.MemoryType == MRC_TYPE_DDR3 && D->DensityCode == 5) Field |= kMadDimm8Gb;
    Mad |= Field << (Half * kMadDimmSmallShift);
  }
  MchBarWrite32(Context, MadDimm(Channel), Mad);
  UINT32 Flags = Cfg32(Context, MEMCFG_MEMORY_FLAGS);
  UINT32 Intra = (Large ? kMadIntraLargeInSlot1 : 0) | ((Flags & BIT8) ? kMadIntraRankInterleave : 0) |
                 ((Flags & BIT9) ? kMadIntraEnhancedInterleave : 0);
  if (Context->Outputs.EccEnabled) {
    DelayTicks(Context, 96);
    Intra |= kMadIntraEcc;
  }
  MchBarWrite32(Context, MadIntra(Channel), Intra);
  if (Context->Outputs.MemoryType != MRC_TYPE_DDR3) WriteDeviceWidthMap(Context, Channel);
}

VOID ProgramMr2Image(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm, UINT16 Mr2) {
  UINT32 Register = ChannelRegister(kMr2Shadow, Channel);
  UINT32 Value = MchBarRead32(Context, Register);
  CONST MRC_DIMM_OUT *D = &Context->Outputs.Channel[Channel].Dimm[Dimm];
  // The register is shared by the channel's DIMMs: each has its own temperature bit, which this
  // adds, while the MR2 value field is replaced on each call.
  if (D->ExtendedTempRange && !D->AutoSelfRefresh) Value |= kMr2ShadowExtendedTemp << Dimm;
  MchBarWrite32(Context, Register, (Value & ~kMr2ShadowValueMask) | (Mr2 & kMr2ShadowValueMask));
}
