/** @file
  The steps that open the table: the fast flow's proof that the saved record
  still matches the DIMMs and the processor, the restore of the saved DIMM
  data, the power-control unit's memory setting (reset when it had to change),
  the trace buffers and ECC switch, and the cut of the configuration to what
  the host bridge's capability registers allow.
**/
#include "Engine/StepFunctions.h"

#include <Library/BaseMemoryLib.h>
#include <Register/AddressMap.h>
#include <Register/CpuMailboxRegs.h>
#include <Register/HostBridgeRegs.h>

namespace {
// Capability register A.
constexpr UINT32 kCapADdr3 = BIT0;
constexpr UINT32 kCapAMailboxSetting = BIT3;
constexpr UINT32 kCapANoGraphics = BIT11;
constexpr UINT32 kCapAOneChannel = BIT12;
constexpr UINT32 kCapAOneDimm = BIT14;
constexpr UINT32 kCapATwoClockCommands = BIT17;
// Low bit of a two-bit field whose value 0 to 3 picks an entry of kChannelLimit in
// ApplyCapabilityLimits.
constexpr UINT32 kCapAChannelSizeShift = 19;
constexpr UINT32 kCapAEccRequired = BIT24;
constexpr UINT32 kCapANoEcc = BIT25;
// Capability register B.
constexpr UINT32 kCapBLpddr3 = BIT2;
constexpr UINT32 kCapBDdr4 = BIT3;
// Device enables.
constexpr UINT32 kDeviceGraphics = BIT4;
// Debug-trace block registers that may report the buffer sizes.
constexpr UINT32 kTraceSize1 = 0x18, kTraceSize2 = 0x28;
constexpr UINT32 kMailboxTypePcu = 1;

UINT32 HostBridge(MEMORY_INIT_CONTEXT *Context, UINT16 Register) { return PcieRead32(Context, 0, 0, Register); }

// A configured profile outside the table counts as profile 0, so callers can index the timing rows
// with the result without a check of their own.
UINT8 SelectedProfile(MEMORY_INIT_CONTEXT *Context) {
  UINT8 Profile = Cfg8(Context, MEMCFG_TIMING_PROFILE);
  return Profile < MRC_PROFILES ? Profile : 0;
}

// Only DIMMs with status 2 count. The result therefore shrinks once DisableDimm has run on a slot,
// which matters for where a call is placed.
UINT32 ChannelSizeMb(CONST MRC_CHANNEL_OUT *Ch) {
  UINT32 Size = 0;
  for (UINT8 D = 0; D < MRC_DIMMS; D++) {
    if (Ch->Dimm[D].Status == 2) Size += Ch->Dimm[D].SizeMb;
  }
  return Size;
}

// Each DIMM owns two neighbouring rank bits: for DIMM 1 the mask is 3 << 2 = 0x0C, so ranks 2 and
// 3 go. The channel's Status and DimmCount stay as they are and are the caller's to update.
VOID DisableDimm(MRC_CHANNEL_OUT *Ch, UINT8 Dimm) {
  Ch->Dimm[Dimm].Status = 1;
  Ch->RankPresent &= (UINT8)~(3u << (2 * Dimm));
}

// The trace block's own report wins over the configuration byte, but only when its low half is
// zero and its high half is above 1. A value of 0x00400000 gives 64, while 0x00010000 falls back
// to the configuration, as does a trace block address of 0.
UINT8 TraceSize(MEMORY_INIT_CONTEXT *Context, UINT32 Register, UINTN ConfigOffset) {
  if (Context->Inputs.TraceBlock != 0) {
    UINT32 Value = Context->Inputs.HostServices->MmioRead32(Context->Inputs.TraceBlock + Register);
    if ((Value & 0xFFFF) == 0 && (Value >> 16) > 1) return (UINT8)(Value >> 16);
  }
  return Cfg8(Context, ConfigOffset);
}

// A mailbox call can fail in two ways, in the transport (the returned value) or in the command
// (the status bits), and both must be clear.
BOOLEAN MailboxOk(UINT32 Returned, UINT32 Status) { return Returned == 0 && (Status & CpuMailboxRegs::kStatusMask) == 0; }
}  // namespace

// Compares both capability registers and the identity CRC of each DIMM slot with the saved record.
// The first difference ends the check with MRC_SAVED_DATA_UNFIT, and SavedDataVerified is set only
// after everything matched.
UINT32 VerifySavedConfiguration(MEMORY_INIT_CONTEXT *Context) {
  CONST MEMORY_TRAINING_SAVE_DATA *Saved = &Context->SaveData;
  if (HostBridge(Context, HostBridgeRegs::kCapabilityA) != Saved->CapabilityA ||
      HostBridge(Context, HostBridgeRegs::kCapabilityB) != Saved->CapabilityB) {
    return MRC_SAVED_DATA_UNFIT;
  }
  for (UINT8 C = 0; C < MRC_CHANNELS; C++) {
    for (UINT8 D = 0; D < MRC_DIMMS; D++) {
      UINT16 Crc = 0;
      // A slot in state 1 is switched off and keeps CRC 0, as does one without identity bytes. The
      // record must hold 0 there too, so filling or emptying a slot shows up as a mismatch.
      if (Context->Inputs.Channel[C].Dimm[D].State != 1) {
        UINT32 Length = 0;
        CONST UINT8 *Bytes = GetSpdIdentityBytes(Context, 0, C, D, &Length);
        if (Bytes != NULL) ComputeSpdCrc16(Bytes, Length, &Crc);
      }
      UINT16 SavedCrc;
      // The saved DIMM record is a raw byte image of MRC_DIMM_OUT, so the field is copied out by
      // its offset instead of being read through a cast pointer that might be misaligned.
      CopyMem(&SavedCrc, Saved->Channels[C].DimmRecords[D] + offsetof(MRC_DIMM_OUT, IdentityCrc), sizeof SavedCrc);
      if (Crc != SavedCrc) return MRC_SAVED_DATA_UNFIT;
    }
  }
  Context->Outputs.State.SavedDataVerified = 1;
  return MRC_SUCCESS;
}

// Rebuilds the outputs that SPD processing would otherwise provide. The range and type checks come
// before the first write, so a rejected record leaves the outputs untouched.
UINT32 RestoreSavedDimmData(MEMORY_INIT_CONTEXT *Context) {
  CONST MEMORY_TRAINING_SAVE_DATA *Saved = &Context->SaveData;
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  // A record from storage that names more ranges or another memory type than
  // the engine knows does not fit this machine.
  if (Saved->RangeCount > 4 || Saved->MemoryType > MRC_TYPE_LPDDR3) return MRC_SAVED_DATA_UNFIT;
  Out->ControllerStatus = Saved->ControllerStatus;
  for (UINT8 C = 0; C < MRC_CHANNELS; C++) {
    CONST MEMORY_SAVED_CHANNEL *Ch = &Saved->Channels[C];
    MRC_CHANNEL_OUT *Dst = &Out->Channel[C];
    Dst->Status = Ch->Status;
    Dst->RankPresent = Ch->RankPresent;
    CopyMem(Dst->Timing, Ch->Timing, sizeof Dst->Timing);
    UINT8 Dimms = 0;
    for (UINT8 D = 0; D < MRC_DIMMS; D++) {
      CopyMem(&Dst->Dimm[D], Ch->DimmRecords[D], sizeof Dst->Dimm[D]);
      // The DIMM count is derived from the restored records, so it agrees with their status
      // values.
      if (Dst->Dimm[D].Status == 2) Dimms++;
      UINT8 *Spd = Context->Inputs.Channel[C].Dimm[D].Spd;
      CONST MEMORY_SAVED_DIMM_IDENTITY *Id = &Ch->DimmIdentity[D];
      Spd[2] = Id->KeyBytes[0];
      Spd[3] = Id->KeyBytes[1];
      // Bytes 2 and 3 have to be in the buffer before this call, because the layout is judged from
      // the buffer and decides where the rest goes: byte 8 and offset 117 for DDR3, byte 13 and
      // offset 320 otherwise.
      BOOLEAN Ddr3 = IsDdr3Layout(Spd);
      Spd[Ddr3 ? 8 : 13] = Id->KeyBytes[2];
      CopyMem(Spd + (Ddr3 ? 117 : 320), Id->Identity, sizeof Id->Identity);
    }
    Dst->DimmCount = Dimms;
  }
  Out->ProfileTck[0] = Saved->ProfileTck[0];
  Out->ProfileTck[1] = Saved->ProfileTck[1];
  // These three fields are the ones ClassifyProcessor fills in, so the saved classification
  // replaces whatever it stored.
  Context->Inputs.FamilyModelClass = Saved->FamilyModelClass;
  Context->Inputs.SteppingClass = Saved->SteppingClass;
  Context->Inputs.EngineVariant = Saved->EngineVariant;
  Out->EccEnabled = Saved->EccEnabled;
  Out->MemoryType = Saved->MemoryType;
  Out->CommonProfileBits = Saved->CommonProfileBits;
  // The copy names the timing set the saved run ran, as the SPD step named
  // it: an extreme profile the DIMMs do not all carry ran profile 0, and its
  // own set was saved with clock period 0.
  if (!IsProfileSupported(Context, SelectedProfile(Context))) Context->MemoryConfig[MEMCFG_TIMING_PROFILE] = 0;
  Out->DimmWorkaround[0] = Saved->DimmWorkaround[0];
  Out->DimmWorkaround[1] = Saved->DimmWorkaround[1];
  Out->State.LpddrCommandTrained = Saved->LpddrCommandFlag;
  Out->State.LpddrOdtActive = Saved->TerminationFlag;
  ((UINT8 *)&Out->ControllerStatus)[7] = Saved->ControllerByte7;
  Out->RangeCount = Saved->RangeCount;
  CopyMem(Out->Ranges, Saved->Ranges, sizeof Out->Ranges);
  Out->ReferenceSelector = Saved->ReferenceSelector;
  UINT32 Pass = Context->PassRecord != NULL ? Context->PassRecord->Pass : 0;
  BOOLEAN TwoPass = TrainingMode(Context) == 3;
  // Two half-step values are saved. Entry 0 serves the first pass of two-pass training; the second
  // pass and the other training modes use entry 1.
  Out->HalfStep = Saved->HalfStep[(TwoPass && Pass == 0) ? 0 : 1];
  // The first of two passes runs at the safe rate, not at the saved one. A configured rate of 0
  // means 1333 for DDR4 and 1067 for other types. Clock period and ratio are derived from that
  // rate, so MemoryType and ReferenceSelector must already be restored above.
  if (TwoPass && Pass == 0) {
    UINT32 Rate = Cfg16(Context, MEMCFG_SAFE_RATE);
    if (Rate == 0) Rate = Out->MemoryType == MRC_TYPE_DDR4 ? 1333 : 1067;
    Out->DataRate = Rate;
    Out->ClockPeriod = GetTckForRate(Context, Rate);
    Out->RequestedRatio =
        (UINT8)GetRatioForRate(Context, Rate, Out->ReferenceSelector, Cfg32(Context, MEMCFG_REFERENCE_CLOCK_HZ));
  } else {
    Out->DataRate = Saved->DataRate;
    Out->ClockPeriod = Saved->ClockPeriod;
    Out->RequestedRatio = Saved->RequestedRatio;
  }
  return MRC_SUCCESS;
}

// Brings the power-control unit's memory setting in line with the configuration and resets the
// machine if it had to be written. It returns success on every path, so a missing capability or a
// failing mailbox just lets the boot go on with the present setting.
UINT32 SyncPowerMailboxConfig(MEMORY_INIT_CONTEXT *Context) {
  using namespace CpuMailboxRegs;
  if ((HostBridge(Context, HostBridgeRegs::kCapabilityA) & kCapAMailboxSetting) == 0) return MRC_SUCCESS;
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  UINT32 Data = 0, Status = 0;
  if (!MailboxOk(Host->MailboxRead(kMailboxTypePcu, kPcuMemorySettingRead, &Data, &Status), Status)) return MRC_SUCCESS;
  // The configuration's bytes are 3-bit fields; only what the register can hold is compared,
  // so a byte it cannot take does not reset the machine on every boot.
  UINT32 Wanted = 0;
  // Byte n lands at bit 3 x n. Bytes 1, 2, 3 and 4 become 1 + 16 + 192 + 2048 = 0x8D1, and a byte
  // of 9 is cut to 1.
  for (UINTN Field = 0; Field < 4; Field++) Wanted |= (UINT32)(Cfg8(Context, MEMCFG_PCU_MEMORY_SETTING + Field) & 7) << (3 * Field);
  // Once the setting matches, no write and no reset follow, which is what ends the cycle on the
  // boot after a change. The write below carries over the bits outside the mask from the value
  // just read.
  if ((Data & kPcuMemorySettingMask) == Wanted || Host->MailboxWrite == NULL) return MRC_SUCCESS;
  UINT32 WriteStatus = 0, ReadStatus = 0, ReadBack = 0;
  UINT32 Written = Host->MailboxWrite(kMailboxTypePcu, kPcuMemorySettingWrite, (Data & ~kPcuMemorySettingMask) | Wanted,
                                      &WriteStatus);
  UINT32 Read = Host->MailboxRead(kMailboxTypePcu, kPcuMemorySettingRead, &ReadBack, &ReadStatus);
  if (MailboxOk(Written, WriteStatus) && MailboxOk(Read, ReadStatus)) {
    // On the PC reset control port bit 1 selects a hard reset and the change of bit 2 from 0 to 1
    // starts it, hence two writes in this order.
    Host->IoWrite8(AddressMap::kResetControlPort, 0x02);
    Host->IoWrite8(AddressMap::kResetControlPort, 0x06);
  }
  return MRC_SUCCESS;
}

// Run this once the data rate and stepping class are known, since the termination flag depends on
// both, and before ApplyCapabilityLimits, which takes the ECC switch set here as the request and
// may clear it.
UINT32 SelectTraceBuffers(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  Out->EccEnabled = (Cfg32(Context, MEMCFG_MEMORY_FLAGS) & BIT1) ? 1 : 0;
  Out->State.VoltageApplied = 0;
  Out->State.TraceEnable = Cfg8(Context, MEMCFG_TRACE_ENABLE);
  Out->State.TraceSize1 = TraceSize(Context, kTraceSize1, MEMCFG_TRACE_SIZE1);
  Out->State.TraceSize2 = TraceSize(Context, kTraceSize2, MEMCFG_TRACE_SIZE2);
  Out->State.LpddrOdtActive = (Context->Inputs.GroupA && Context->Inputs.SteppingClass >= 10 && Out->DataRate >= 2133) ? 1 : 0;
  return MRC_SUCCESS;
}

// The steps depend on each other: the ECC verdict feeds the byte count, the channel sizes choose
// which channel survives, and the DIMM cuts follow. A refused memory type returns before anything
// changes, but a refused DIMM returns with the earlier steps already applied.
UINT32 ApplyCapabilityLimits(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  MEMORY_INIT_INPUTS *In = &Context->Inputs;
  UINT32 A = HostBridge(Context, HostBridgeRegs::kCapabilityA);
  UINT32 B = HostBridge(Context, HostBridgeRegs::kCapabilityB);
  UINT32 Devices = HostBridge(Context, HostBridgeRegs::kDeviceEnable);
  // 1. The memory type.
  UINT32 Type = Out->MemoryType;
  // The permission bits are spread over both registers, DDR3 in A and the other two in B. A type
  // outside these three is refused.
  BOOLEAN Allowed = (Type == MRC_TYPE_DDR3 && (A & kCapADdr3)) || (Type == MRC_TYPE_DDR4 && (B & kCapBDdr4)) ||
                    (Type == MRC_TYPE_LPDDR3 && (B & kCapBLpddr3));
  if (!Allowed) return MRC_TYPE_NOT_ALLOWED;
  // 2-5. Graphics, channel size, DIMMs per channel, ECC.
  if ((A & kCapANoGraphics) || (Devices & kDeviceGraphics) == 0) {
    In->GraphicsStolenMb = 0;
    In->GttMb = 0;
  }
  static CONST UINT32 kChannelLimit[4] = {32768, 8192, 4096, 2048};
  // With only bit 20 set in A, the field reads 2 and the limit is 4096 MB; a field of 0 gives the
  // largest limit, 32768 MB.
  Out->State.MaxChannelMb = kChannelLimit[(A >> kCapAChannelSizeShift) & 3];
  BOOLEAN OneDimm = (Cfg32(Context, MEMCFG_MEMORY_FLAGS) & BIT30) || In->GroupA || (A & kCapAOneDimm);
  Out->State.OneDimmPerChannel = OneDimm ? 1 : 0;
  BOOLEAN EccRequired = (A & kCapAEccRequired) != 0;
  // The required bit outranks both the no-ECC bit and the configuration switch. Without it, ECC
  // needs the switch on and the no-ECC bit clear.
  BOOLEAN EccPossible = EccRequired || !((A & kCapANoEcc) || !Out->EccEnabled);
  Out->State.EccPossible = EccPossible ? 1 : 0;
  // 6-7. Command rate and ECC per channel and DIMM.
  UINT8 P = SelectedProfile(Context);
  UINT32 Rate = Out->DataRate;
  BOOLEAN TwoClock = FALSE;
  if (!EccPossible) Out->EccEnabled = 0;
  for (UINT8 C = 0; C < MRC_CHANNELS; C++) {
    MRC_CHANNEL_OUT *Ch = &Out->Channel[C];
    if (Ch->Status != 2) continue;
    UINT16 CommandRate = Ch->Timing[P][TIMING_NMODE];
    BOOLEAN Force = (A & kCapATwoClockCommands) != 0;
    // The rate rules apply to profile 0 only; another profile keeps its own command rate unless
    // the capability bit forces it. DDR3 at 1600 is forced to 2 with two DIMMs in the channel but
    // not with one, as 1600 is below the 1867 limit.
    if (P == 0) {
      Force = Force || (Type == MRC_TYPE_DDR4 && Rate > 2133) || (Type == MRC_TYPE_DDR3 && Rate > 1867) ||
              (Type == MRC_TYPE_DDR3 && Ch->DimmCount >= 2 && Rate >= 1333) ||
              (Type == MRC_TYPE_DDR4 && Rate >= 1333 && !In->GroupA);
    }
    if (Force && CommandRate < 2) CommandRate = 2;
    Ch->Timing[P][TIMING_NMODE] = CommandRate;
    if (CommandRate == 2) TwoClock = TRUE;
    for (UINT8 D = 0; D < MRC_DIMMS; D++) {
      MRC_DIMM_OUT *Dimm = &Ch->Dimm[D];
      if (Dimm->Status != 2) continue;
      Dimm->Timing[P][TIMING_NMODE] = CommandRate;
      if (!EccPossible) {
        Dimm->Ecc = 0;
      } else if (!Dimm->Ecc) {
        if (EccRequired) {
          DisableDimm(Ch, D);
          return MRC_UNSUPPORTED_DIMM;
        }
        Out->EccEnabled = 0;
      }
    }
  }
  // The channels share one command rate, so a single channel that needs 2 moves the others to 2 as
  // well.
  for (UINT8 C = 0; C < MRC_CHANNELS; C++) Out->Channel[C].Timing[P][TIMING_NMODE] = TwoClock ? 2 : 1;
  // 8. Bytes, total and the largest channel.
  Out->BytesPerChannel = Out->EccEnabled ? 9 : 8;
  UINT32 Total = 0, Largest = 0;
  UINT8 LargestChannel = 0;
  for (UINT8 C = 0; C < MRC_CHANNELS; C++) {
    if (Out->Channel[C].Status != 2) continue;
    UINT32 Size = ChannelSizeMb(&Out->Channel[C]);
    Total += Size;
    // A tie in one-DIMM mode goes to the channel with the smaller channel
    // value (its DIMM count, as the saved record keeps it).
    BOOLEAN TieWon = OneDimm && Size == Largest && Out->Channel[C].DimmCount < Out->Channel[LargestChannel].DimmCount;
    if (Size > Largest || TieWon) {
      Largest = Size;
      LargestChannel = C;
    }
  }
  Out->State.TotalMemoryMb = Total;
  Out->State.LargestChannel = LargestChannel;
  // 9. One channel only.
  if (A & kCapAOneChannel) {
    for (UINT8 C = 0; C < MRC_CHANNELS; C++) {
      if (C == LargestChannel || Out->Channel[C].Status != 2) continue;
      Out->Channel[C].Status = 1;
      for (UINT8 D = 0; D < MRC_DIMMS; D++) {
        if (Out->Channel[C].Dimm[D].Status == 2) DisableDimm(&Out->Channel[C], D);
      }
    }
  }
  // 10. One DIMM per channel: the largest stays.
  if (OneDimm) {
    for (UINT8 C = 0; C < MRC_CHANNELS; C++) {
      MRC_CHANNEL_OUT *Ch = &Out->Channel[C];
      if (Ch->Dimm[0].Status != 2 || Ch->Dimm[1].Status != 2) continue;
      // On equal sizes DIMM 0 stays. With 8192 MB in slot 0 and 16384 MB in slot 1, slot 0 is
      // disabled.
      DisableDimm(Ch, Ch->Dimm[1].SizeMb > Ch->Dimm[0].SizeMb ? 0 : 1);
      Ch->DimmCount = 1;
    }
  }
  // 11. Auto self-refresh.
  if (Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & BIT0) {
    // One active DIMM without support turns the feature off for all. The vote comes after the cuts
    // above, so DIMMs they disabled have no say. Without the option bit the state field is left
    // alone.
    UINT8 Asr = 1;
    for (UINT8 C = 0; C < MRC_CHANNELS && Out->ControllerStatus == 2; C++) {
      for (UINT8 D = 0; D < MRC_DIMMS; D++) {
        if (Out->Channel[C].Dimm[D].Status == 2 && !Out->Channel[C].Dimm[D].AutoSelfRefresh) Asr = 0;
      }
    }
    Out->State.AutoSelfRefresh = Asr;
  }
  return MRC_SUCCESS;
}
