/** @file
  The ranges a saved training record must keep before a restore may use it.

  The platform keeps the record in storage the firmware does not control: its
  size and CRC only show that it was not damaged by chance. Every value a
  restore takes from it and computes with (supply voltages, clock periods and
  rates, the ratio and reference, the memory type, indices, counts, flags and
  the decoded DIMM geometry) must lie where the engine itself can put it, since
  the steps after the restore divide by, shift by and index with them. The
  ranges are those the cold flow writes: the speed table, the SPD decoding
  rules and the timing selection. A record with one value outside them is
  dropped as a damaged one is.

  Values the restore only copies on (identities, the extreme profiles' own
  clock periods, the SPD timebases and latency masks, the register images,
  which the controller takes as its own) are not limited here.
**/
#include "Engine/MemoryInitContext.h"

#include <Library/BaseMemoryLib.h>

namespace {

BOOLEAN Within(UINT32 Value, UINT32 Min, UINT32 Max) { return Value >= Min && Value <= Max; }

template <UINTN N> BOOLEAN OneOf(UINT32 Value, CONST UINT32 (&Set)[N]) {
  for (UINT32 Member : Set) {
    if (Value == Member) return TRUE;
  }
  return FALSE;
}

// Supply voltage of a timing profile (mV): profile 0 takes the SPD's 1200,
// 1350 or 1500 (at least 1100); profile 1 the configuration's UINT16 or the
// SPD's; the extreme profiles 1000..2000, or 0 where the DIMMs lack them.
BOOLEAN VoltageInRange(UINT32 Profile, UINT32 Millivolts) {
  if (Profile == 0) return Within(Millivolts, 1100, 1500);
  if (Profile == 1) return Millivolts <= 0xFFFF;
  return Millivolts == 0 || Within(Millivolts, 1000, 2000);
}

// The extreme profile (2 or 3) whose timing set the record must hold: the
// one the configuration selects, when the record's DIMMs all carry it. On
// DIMMs without it the SPD step ran profile 0 and left that set's clock
// period at 0, so a record of such a machine is whole without it. 0: none.
UINT32 NeededExtremeProfile(UINT32 Selected, UINT8 CommonProfileBits) {
  if (Selected == 2 && (CommonProfileBits & BIT0) != 0) return 2;
  if (Selected == 3 && (CommonProfileBits & BIT1) != 0) return 3;
  return 0;
}

// A channel's timing sets: profiles 0 and 1 are always computed, the extreme
// ones only where the DIMMs carry them (clock period 0 otherwise); a selected
// extreme set the DIMMs carry is the one the steps program and divide by.
BOOLEAN ChannelTimingsInRange(CONST MEMORY_SAVED_CHANNEL *Channel, UINT32 Extreme) {
  for (UINT32 Profile = 0; Profile < MRC_PROFILES; Profile++) {
    UINT32 Tck = (UINT32)Channel->Timing[Profile][TIMING_TCK_LOW] | (UINT32)Channel->Timing[Profile][TIMING_TCK_HIGH] << 16;
    BOOLEAN Needed = Profile <= 1 || Profile == Extreme;
    if (Tck == 0 ? Needed : !IsSpeedTableTck(Tck)) return FALSE;
  }
  return TRUE;
}

// A populated DIMM's record as SPD decoding leaves it.
BOOLEAN DimmInRange(CONST MRC_DIMM_OUT *Dimm, UINT32 MemoryType) {
  static CONST UINT32 kModuleTypes[] = {2, 3, 7, 8, 9, 14};
  static CONST UINT32 kDeviceWidths[] = {4, 8, 16, 32};
  static CONST UINT32 kBanks[] = {4, 8};
  static CONST UINT32 kBankGroups[] = {1, 2, 4, 8};
  static CONST UINT32 kColumns[] = {1024, 2048, 4096};
  if (Dimm->MemoryType != MemoryType || !OneOf(Dimm->ModuleType, kModuleTypes) || Dimm->ProfileBits > 3 ||
      !OneOf(Dimm->DeviceWidth, kDeviceWidths) || Dimm->BusWidth != 64 || !Within(Dimm->Ranks, 1, 2) ||
      !OneOf(Dimm->Banks, kBanks) || !OneOf(Dimm->BankGroups, kBankGroups) || Dimm->DensityCode > 12 ||
      !Within(Dimm->SizeMb, 1024, 32768) || !OneOf(Dimm->Columns, kColumns) || Dimm->MaxActivateCode > 8 ||
      Dimm->RawCard > 0x3F || Dimm->RawCardRevision > 3) {
    return FALSE;
  }
  BOOLEAN RowsFit = FALSE;
  for (UINT32 Shift = 0; Shift <= 5; Shift++) RowsFit = RowsFit || Dimm->Rows == (4096u << Shift);
  if (!RowsFit) return FALSE;
  CONST UINT8 Flags[] = {Dimm->Ecc, Dimm->AddressMirror, Dimm->PartialArraySelfRefresh, Dimm->ThermalSensor,
                         Dimm->AutoSelfRefresh, Dimm->ExtendedTemp1xRefresh, Dimm->ExtendedTempRange,
                         Dimm->DoubleRefresh};
  for (UINT8 Flag : Flags) {
    if (Flag > 1) return FALSE;
  }
  for (UINT32 Profile = 0; Profile < MRC_PROFILES; Profile++) {
    if (!VoltageInRange(Profile, Dimm->Voltage[Profile])) return FALSE;
  }
  return TRUE;
}

// The clock period: a speed-table row's (the SPD step's choice), or the
// period the running clock gives at the saved ratio, reference and half step:
// a walk that finds the clock already locked (the one the final margin check
// restarts) takes the period from it, and at 2133 MT/s that is 937.5 ps
// against the table's 938.
BOOLEAN ClockPeriodInRange(MEMORY_INIT_CONTEXT *Context, CONST MEMORY_TRAINING_SAVE_DATA *Saved) {
  if (IsSpeedTableTck(Saved->ClockPeriod)) return TRUE;
  UINT8 HalfStep = Context->Outputs.HalfStep;
  Context->Outputs.HalfStep = Saved->HalfStep[1];
  UINT32 Running = GetTckForRatio(Context, Saved->RequestedRatio, Saved->ReferenceSelector,
                                  Cfg32(Context, MEMCFG_REFERENCE_CLOCK_HZ));
  Context->Outputs.HalfStep = HalfStep;
  return Saved->ClockPeriod == Running;
}

// The address bits a range-list entry may carry (bits 6-38: LoadRangeList clears the others).
constexpr UINT64 kRangeAddressBits = 0x0000007FFFFFFFC0ull;

}  // namespace

BOOLEAN IsSavedRecordInRange(MEMORY_INIT_CONTEXT *Context, CONST MEMORY_TRAINING_SAVE_DATA *Saved) {
  UINT8 Profile = Cfg8(Context, MEMCFG_TIMING_PROFILE);
  UINT32 Selected = Profile < MRC_PROFILES ? Profile : 0;
  // The clock: a speed-table row, the ratio the clock request can carry, one of the two references.
  if (!IsSpeedTableRate(Saved->DataRate) || !Within(Saved->RequestedRatio, 3, 31) || Saved->ReferenceSelector > 1 ||
      Saved->HalfStep[0] > 1 || Saved->HalfStep[1] > 1 || !ClockPeriodInRange(Context, Saved)) {
    return FALSE;
  }
  for (UINT32 P = 0; P < MRC_PROFILES; P++) {
    if (!VoltageInRange(P, Saved->Voltage[P])) return FALSE;
  }
  // Indices and counts.
  if (Saved->MemoryType > MRC_TYPE_LPDDR3 || Saved->EngineVariant > 2 || Saved->RangeCount > 4 ||
      Saved->ControllerStatus > 2 || Saved->CommonProfileBits > 3) {
    return FALSE;
  }
  // No SPD is decoded before a restore: the record's own profile bits, which
  // the restore puts back, tell which extreme profiles the DIMMs carry.
  UINT32 Extreme = NeededExtremeProfile(Selected, Saved->CommonProfileBits);
  for (UINT8 I = 0; I < Saved->RangeCount; I++) {
    if ((Saved->Ranges[I] & ~kRangeAddressBits) != 0) return FALSE;
  }
  CONST UINT8 Flags[] = {Saved->EccEnabled,      Saved->LpddrDensityException, Saved->DimmWorkaround[0],
                         Saved->DimmWorkaround[1], Saved->TerminationFlag,   Saved->LpddrCommandFlag};
  for (UINT8 Flag : Flags) {
    if (Flag > 1) return FALSE;
  }
  // The channels and their DIMMs.
  for (UINT8 C = 0; C < MRC_CHANNELS; C++) {
    CONST MEMORY_SAVED_CHANNEL *Channel = &Saved->Channels[C];
    if (Channel->Status > 2 || Channel->RankPresent > 0xF) return FALSE;
    if (Channel->Status == 2 && !ChannelTimingsInRange(Channel, Extreme)) return FALSE;
    for (UINT8 D = 0; D < MRC_DIMMS; D++) {
      MRC_DIMM_OUT Dimm;
      CopyMem(&Dimm, Channel->DimmRecords[D], sizeof Dimm);
      if (Dimm.Status > 3) return FALSE;
      if (Dimm.Status == 2 && !DimmInRange(&Dimm, Saved->MemoryType)) return FALSE;
    }
  }
  return TRUE;
}
