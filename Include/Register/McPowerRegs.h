/** @file
  The memory controller's power meter and power-management registers (MCHBAR
  offsets): the per-DIMM energy weights of each channel, the common energy
  scale and the channels' power floors, the power-management and thermal
  throttling controls, and the few channel registers the two-DIMM workaround
  for early modules changes.

  Per-channel registers repeat every kChannelStride.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace McPowerRegs {

constexpr UINT32 kChannelStride = 0x400;
constexpr UINT32 Ch(UINT32 Register, UINT32 Channel) { return Register + kChannelStride * Channel; }

// ---- Energy weights (per channel): DIMM 0 in bits 0-7, DIMM 1 in bits 8-15 -----------------
constexpr UINT32 kIdleEnergy = 0x4260;
constexpr UINT32 kPowerDownEnergy = 0x4264;
constexpr UINT32 kActivateEnergy = 0x4268;
constexpr UINT32 kReadEnergy = 0x426C;
constexpr UINT32 kWriteEnergy = 0x4270;
constexpr UINT32 kEnergyWeightMask = 0x3F;         // the 6-bit fields the platform's values fill

// ---- Channel power management (per channel) ------------------------------------------------
constexpr UINT32 kChannelPowerControl = 0x4040;    // bits 16-23 a platform value, bit 24 a platform flag
constexpr UINT32 kChannelPowerValueShift = 16;
constexpr UINT32 kChannelPowerFieldMask = 0x1FFu << 16;
constexpr UINT32 kChannelPowerFlag = BIT24;
constexpr UINT32 kChannelPowerDown = 0x402C;       // the two-DIMM workaround copies channel 0's to all
constexpr UINT32 kChannelPowerDownBroadcast = 0x4C2C;
constexpr UINT32 kChannelPowerDownEnable = BIT0;
constexpr UINT32 kDeviceWidthMap = 0x4210;         // bits 8-24 cleared by the two-DIMM workaround
constexpr UINT32 kDeviceWidthMapWorkaroundMask = 0x1FFFF00u;
constexpr UINT32 kChannelWorkaround = 0x43FC;      // bit 8: the workaround's register form
constexpr UINT32 kChannelWorkaroundBit = BIT8;

// ---- Controller-wide ---------------------------------------------------------------------------
constexpr UINT32 kMcControl = 0x5060;              // bits 0-15 a platform value, bit 16 a platform flag
constexpr UINT32 kMcControlFlag = BIT16;
constexpr UINT32 kPmControl = 0x5880;              // power-down and self-refresh controls
constexpr UINT32 kPmControlFlag16 = BIT0;          // from MemoryFlags bit 16
constexpr UINT32 kPmControlFlag15 = BIT1;          // from MemoryFlags bit 15
constexpr UINT32 kPmControlModeShift = 2;          // bits 2-3 the power-down mode
constexpr UINT32 kPmControlFlag14 = BIT4;          // from MemoryFlags bit 14
constexpr UINT32 kPmControlLowBitsMask = 0x1F;
constexpr UINT32 kPmControlSelfRefreshOption = BIT6;
constexpr UINT32 kPmControlTrainingOption = BIT7;  // set while TrainingOptions bit 5 is clear
constexpr UINT32 kPmControlDdr4Option = BIT8;      // DDR4 without either SPD-derived workaround flag
constexpr UINT32 kEnergyScale = 0x5884;            // the common scale class, 3 bits
constexpr UINT32 kEnergyScaleMask = 0x7;
constexpr UINT32 kPowerFloor = 0x5888;             // channel 0 in bits 0-7, channel 1 in bits 8-15
constexpr UINT32 kPowerBudgetA = 0x5890;           // four registers, 4 apart
constexpr UINT32 kPowerBudgetB = 0x58D0;           // four registers, 4 apart
constexpr UINT32 kThermalLimitB = 0x58E0;          // bits 22-23, 17-21, 0-14 and 15 from the policy
constexpr UINT32 kThermalLimitA = 0x58E4;          // the same layout, bit 31 besides
constexpr UINT32 kThermalModeShift = 22, kThermalModeMask = 0x3;
constexpr UINT32 kThermalWindowShift = 17, kThermalWindowMask = 0x1F;
constexpr UINT32 kThermalLimitMask = 0x7FFF;
constexpr UINT32 kThermalEnable = BIT15;
constexpr UINT32 kThermalLock = BIT31;

}  // namespace McPowerRegs
