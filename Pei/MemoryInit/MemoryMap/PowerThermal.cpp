/** @file
  The DRAM power and thermal management registers from the memory
  configuration (the platform calls this as engine export 8), and the
  two-DIMM workaround for early modules of one maker, which changes those
  settings before they are written.
**/
#include "MemoryMap/FinalSteps.h"
#include "Engine/StepFunctions.h"

#include <Register/McPowerRegs.h>

using namespace McPowerRegs;

namespace {
// Turns bytes and flags of the memory configuration into register fields for power and thermal
// management. ApplyEarlyHynixWorkaround looks for early modules by their SPD and edits the
// configuration in place, so it has to run before ProgramPowerThermalRegisters, which reads that
// configuration and writes the registers. The two also meet in the training options word, where a
// cleared bit switches a power management option on. The small helpers at the top join byte pairs,
// move flag bits and pack thermal limits.
UINT32 Pair(MEMORY_INIT_CONTEXT *Context, UINTN Offset) {
  return (UINT32)Cfg8(Context, Offset + 1) << 8 | Cfg8(Context, Offset);
}
// Moves a flag from its place in the configuration word to an unrelated register position: To is
// the finished register mask, not a shift count.
UINT32 Bit(UINT32 Flags, UINT32 Mask, UINT32 To) { return (Flags & Mask) != 0 ? To : 0; }
// The three parameters are configuration offsets, not values. Each field is masked before it is
// shifted, so an oversized setting cannot spill into its neighbour.
UINT32 ThermalLimit(MEMORY_INIT_CONTEXT *Context, UINTN Mode, UINTN Window, UINTN Limit) {
  return ((UINT32)Cfg8(Context, Mode) & kThermalModeMask) << kThermalModeShift |
         ((UINT32)Cfg8(Context, Window) & kThermalWindowMask) << kThermalWindowShift |
         (Cfg16(Context, Limit) & kThermalLimitMask);
}

// The JEDEC code of the maker whose early modules need the workaround.
constexpr UINT8 kMakerBank = 0x80, kMakerId = 0xAD;
// DDR4 SPD bytes: module maker, manufacturing year and week (BCD), DRAM maker.
constexpr UINTN kSpdModuleMaker = 320, kSpdYear = 323, kSpdWeek = 324, kSpdDramMaker = 350;
// Modules dated before week 45 of 2015 (year << 8 | week, BCD).
constexpr UINT16 kFirstFixedDate = 0x1545;

// Either the module maker or the DRAM maker is enough to match. The BCD year sits above the week,
// so a plain comparison orders dates: 0x1544 is early, while 0x1545 and 0x1601 are not.
BOOLEAN IsEarlyModule(CONST UINT8 *Spd) {
  BOOLEAN Maker = (Spd[kSpdModuleMaker] == kMakerBank && Spd[kSpdModuleMaker + 1] == kMakerId) ||
                  (Spd[kSpdDramMaker] == kMakerBank && Spd[kSpdDramMaker + 1] == kMakerId);
  return Maker && (UINT16)(Spd[kSpdYear] << 8 | Spd[kSpdWeek]) < kFirstFixedDate;
}
}  // namespace

// Platform-wide registers come first, then those of each populated channel, then the controller
// and power management words. Registers with fields owned elsewhere are read, masked and written
// back; the rest are overwritten whole.
VOID EFIAPI ProgramPowerThermalRegisters(MEMORY_INIT_CONTEXT *Context) {
  UINT32 F = Cfg32(Context, MEMCFG_MEMORY_FLAGS);
  UINT32 Type = Context->Outputs.MemoryType;
  BOOLEAN Lpddr3 = Type == MRC_TYPE_LPDDR3;
  BOOLEAN PlatformEnergy = (F & MEMFLAG_PLATFORM_ENERGY) != 0;
  // Without this flag the energy scale, the power floor and the per-channel energy weights are not
  // written at all and keep the values they hold.
  if (PlatformEnergy) {
    MchBarWrite32(Context, kEnergyScale, Cfg8(Context, MEMCFG_ENERGY_SCALE) & kEnergyScaleMask);
    MchBarWrite32(Context, kPowerFloor,
                  (UINT32)Cfg8(Context, MEMCFG_POWER_FLOOR_HIGH) << 8 | Cfg8(Context, MEMCFG_POWER_FLOOR_LOW));
  }
  MchBarWrite32(Context, kThermalLimitB,
                ThermalLimit(Context, MEMCFG_THERMAL_B_MODE, MEMCFG_THERMAL_B_WINDOW, MEMCFG_THERMAL_B_LIMIT) |
                    Bit(F, MEMFLAG_THERMAL_B_ENABLE, kThermalEnable));
  MchBarWrite32(Context, kThermalLimitA,
                ThermalLimit(Context, MEMCFG_THERMAL_A_MODE, MEMCFG_THERMAL_A_WINDOW, MEMCFG_THERMAL_A_LIMIT) |
                    Bit(F, MEMFLAG_THERMAL_A_ENABLE, kThermalEnable) | Bit(F, MEMFLAG_THERMAL_A_LOCK, kThermalLock));
  // Each register takes two adjacent configuration bytes, low byte first: I = 1 reads offsets 2
  // and 3 of the group and writes the register 4 bytes above the first.
  for (UINT32 I = 0; I < 4; I++) MchBarWrite32(Context, kPowerBudgetA + 4 * I, Pair(Context, MEMCFG_POWER_BUDGET_A + 2 * I));
  for (UINT32 I = 0; I < 4; I++) MchBarWrite32(Context, kPowerBudgetB + 4 * I, Pair(Context, MEMCFG_POWER_BUDGET_B + 2 * I));

  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    if (PlatformEnergy) {
      // The energy tables hold two bytes per channel, so channel 1 starts at byte 2 of each table.
      UINTN Two = 2u * Channel;
      auto Sixes = [&](UINTN Offset) {
        return ((UINT32)Cfg8(Context, Offset + Two + 1) & kEnergyWeightMask) << 8 |
               ((UINT32)Cfg8(Context, Offset + Two) & kEnergyWeightMask);
      };
      MchBarWrite32(Context, Ch(kIdleEnergy, Channel), Sixes(MEMCFG_IDLE_ENERGY));
      MchBarWrite32(Context, Ch(kPowerDownEnergy, Channel), Sixes(MEMCFG_POWER_DOWN_ENERGY));
      MchBarWrite32(Context, Ch(kActivateEnergy, Channel), Cfg16(Context, MEMCFG_ACTIVATE_ENERGY + Two));
      MchBarWrite32(Context, Ch(kReadEnergy, Channel), Cfg16(Context, MEMCFG_READ_ENERGY + Two));
      MchBarWrite32(Context, Ch(kWriteEnergy, Channel), Cfg16(Context, MEMCFG_WRITE_ENERGY + Two));
    }
    UINT32 Value = (UINT32)Cfg8(Context, Lpddr3 ? MEMCFG_CHANNEL_POWER_LPDDR3 : MEMCFG_CHANNEL_POWER)
                       << kChannelPowerValueShift |
                   Bit(F, Lpddr3 ? MEMFLAG_CHANNEL_FLAG_LPDDR3 : MEMFLAG_CHANNEL_FLAG, kChannelPowerFlag);
    // Only the bits under kChannelPowerFieldMask are replaced; the other bits of the register
    // survive.
    UINT32 Was = MchBarRead32(Context, Ch(kChannelPowerControl, Channel));
    MchBarWrite32(Context, Ch(kChannelPowerControl, Channel), (Was & ~kChannelPowerFieldMask) | Value);
  }

  MchBarWrite32(Context, kMcControl, Bit(F, MEMFLAG_CONTROLLER_FLAG, kMcControlFlag) | Cfg16(Context, MEMCFG_CONTROLLER_POWER));

  UINT32 Pm = MchBarRead32(Context, kPmControl) & ~kPmControlLowBitsMask;
  Pm |= Bit(F, MEMFLAG_PM_BIT0, kPmControlFlag16) | Bit(F, MEMFLAG_PM_BIT1, kPmControlFlag15) |
        ((UINT32)Cfg8(Context, MEMCFG_POWER_DOWN_MODE) & 3) << kPmControlModeShift | Bit(F, MEMFLAG_PM_BIT4, kPmControlFlag14);
  // The sense is inverted: a clear configuration bit turns the option on.
  // ApplyEarlyHynixWorkaround relies on this when it clears the bit.
  BOOLEAN TrainingOption = (Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & TRAINING_OPTION_PM_BIT5) == 0;
  if (Type == MRC_TYPE_DDR4) {
    // One DIMM marked for a workaround in either entry is enough to keep the DDR4 option off.
    BOOLEAN NoWorkaround = Context->Outputs.DimmWorkaround[0] == 0 && Context->Outputs.DimmWorkaround[1] == 0;
    Pm = (Pm & ~(kPmControlDdr4Option | kPmControlTrainingOption)) | (NoWorkaround ? kPmControlDdr4Option : 0) |
         (TrainingOption ? kPmControlTrainingOption : 0);
  } else if (Lpddr3) {
    Pm = (Pm & ~(kPmControlTrainingOption | kPmControlSelfRefreshOption)) |
         (TrainingOption ? kPmControlTrainingOption : 0) |
         Bit(F, MEMFLAG_SELF_REFRESH_OPTION_LPDDR3, kPmControlSelfRefreshOption);
  } else {
    Pm = (Pm & ~kPmControlSelfRefreshOption) | Bit(F, MEMFLAG_SELF_REFRESH_OPTION, kPmControlSelfRefreshOption);
  }
  MchBarWrite32(Context, kPmControl, Pm);
}

// Acts only when a populated channel carries two DIMMs and at least one of them is an early
// module; otherwise nothing is changed. Both outcomes return success, so the caller cannot tell
// from the status whether the workaround was applied.
UINT32 ApplyEarlyHynixWorkaround(MEMORY_INIT_CONTEXT *Context) {
  BOOLEAN Match = FALSE;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS && !Match; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel) || Context->Outputs.Channel[Channel].DimmCount != 2) continue;
    for (UINT8 Dimm = 0; Dimm < MRC_DIMMS; Dimm++) {
      if (IsEarlyModule(Context->Inputs.Channel[Channel].Dimm[Dimm].Spd)) Match = TRUE;
    }
  }
  if (!Match) return MRC_SUCCESS;
  // Mode 0 edits the power settings and mode 1 sets an extra bit in each channel's workaround
  // register. Any other mode gets just the steps common to all.
  BOOLEAN RegistersOnly = Cfg8(Context, MEMCFG_EARLY_MODULE_MODE) == 1;
  if (Cfg8(Context, MEMCFG_EARLY_MODULE_MODE) == 0) {
    // These edits take effect once ProgramPowerThermalRegisters runs: it puts the mode in the
    // power management register, and with MEMFLAG_PLATFORM_ENERGY cleared it skips the energy
    // registers.
    Context->MemoryConfig[MEMCFG_POWER_DOWN_MODE] = 2;
    UINT32 F = Cfg32(Context, MEMCFG_MEMORY_FLAGS);
    SetCfg32(Context, MEMCFG_MEMORY_FLAGS, (F & ~(MEMFLAG_PM_BIT1 | MEMFLAG_PLATFORM_ENERGY)) | MEMFLAG_PM_BIT0);
  }
  SetCfg32(Context, MEMCFG_TRAINING_OPTIONS, Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & ~TRAINING_OPTION_PM_BIT5);
  // The current value is read at one offset and written at another, so the two names are not
  // interchangeable here.
  MchBarWrite32(Context, kChannelPowerDownBroadcast,
                MchBarRead32(Context, kChannelPowerDown) | kChannelPowerDownEnable);
  // There is no population check in this loop, so empty channels receive the same register
  // changes.
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    MchBarWrite32(Context, Ch(kDeviceWidthMap, Channel),
                  MchBarRead32(Context, Ch(kDeviceWidthMap, Channel)) & ~kDeviceWidthMapWorkaroundMask);
    if (RegistersOnly) {
      MchBarWrite32(Context, Ch(kChannelWorkaround, Channel),
                    MchBarRead32(Context, Ch(kChannelWorkaround, Channel)) | kChannelWorkaroundBit);
    }
  }
  return MRC_SUCCESS;
}
