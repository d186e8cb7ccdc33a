/** @file
  The memory controller registers of the last steps of DRAM init (MCHBAR
  offsets): the mode-register shadows, the data scrambler seeds, the
  row-hammer refresh mitigation, the self-refresh and normal-operation
  controls, the test-address range registers and the lock of the memory
  configuration.

  Per-channel registers of the 0x4000 block take Ch(Register, Channel)
  (stride 0x400); the block at 0x4C00 writes both channels at once.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace McHandOverRegs {

constexpr UINT32 kChannelStride = 0x400;
constexpr UINT32 Ch(UINT32 Register, UINT32 Channel) { return Register + kChannelStride * Channel; }

// ---- Mode-register shadows (per channel) -------------------------------------------------
constexpr UINT32 kShadowMr0Mr1 = 0x43A0;            // MR1 << 16 | MR0, 14 bits each
constexpr UINT32 kShadowMr2Mr3 = 0x43A4;            // MR3 << 16 | MR2
constexpr UINT32 kShadowMr4Mr5 = 0x43A8;            // DDR4: MR5 << 16 | MR4
constexpr UINT32 kShadowMr6 = 0x43AC;               // DDR4: MR6
constexpr UINT32 ShadowDeviceVref(UINT32 Rank) { return 0x43B8u + 8u * Rank; }   // 64 bits, a byte per device
constexpr UINT32 kShadowLpddr = 0x43C8;             // MR11, MR3, MR2, MR1 from bit 31 down
constexpr UINT32 kShadowMr2Shift = 8;               // MR2 in kShadowLpddr
constexpr UINT32 kShadowRefreshControl = 0x43CC;    // two-pass mode's self-refresh settings
constexpr UINT32 kShadowValueMask = 0x3FFF;
constexpr UINT32 kLaneMr2SetB = BIT6;               // LPDDR3 MR2: write-latency set B

// ---- Data scrambler and power features -----------------------------------------------------
constexpr UINT32 Scrambler(UINT32 Channel) { return 0x2000u + 4u * Channel; }
constexpr UINT32 kScramblerBase = 0x3E0001;         // + seed x 2
constexpr UINT32 kDimmAttributesKeep = BIT23;       // in the channel's 0x401C, kept with MemoryFlags bit 11
constexpr UINT32 kMadIntraEccBits = BIT12 | BIT13;  // in MAD_INTRA with ECC
constexpr UINT32 kLaneRxPowerFeature = BIT6;        // in data-lane 0x6C
constexpr UINT32 kIoPowerFeature = BIT28;           // in the registers below
constexpr UINT32 kLpddrIoPower = 0x1810;
constexpr UINT32 kIoPowerA = 0x320C, kIoPowerB = 0x1C1C, kIoPowerC = 0x121C;   // + 0x100 per channel
constexpr UINT32 kIoPowerStride = 0x100;
constexpr UINT32 kDdrControlTrainingOn = BIT23;     // of 0x2008: set for training, cleared in its copy at the end
constexpr UINT32 kLaneTrainLpddrWindow = BIT30;     // in the channel's data-lane 0x80
constexpr UINT32 kLaneRxExtraDelay = BIT31;         // in lane 0's 0x6C copy
constexpr UINT32 kTraceLatency = 0xC04;             // debug-trace block; pass 1 at kTraceLatencyPass1
constexpr UINT32 kTraceLatencyPass1 = 0xC94;

// ---- Row-hammer refresh mitigation -------------------------------------------------------------
constexpr UINT32 kRowHammerSeed = 0x42B8;           // 64 bits
constexpr UINT32 kRowHammerConfig = 0x42C0;
constexpr UINT32 kRowHammerControl = 0x43FC;
constexpr UINT32 kRowHammerUntested = BIT8;         // in kRowHammerControl
constexpr UINT32 kChannelFeaturesBroadcast = 0x4C28;
constexpr UINT32 kChannelFeaturesHold = BIT31;

// ---- Restart of a restored controller ----------------------------------------------------------
constexpr UINT32 kPowerDownBroadcast = 0x4C2C;      // both channels' 0x402C
constexpr UINT32 kPowerDownRestart = BIT0 | BIT7;
constexpr UINT32 kDeviceWidthMapHold = 0x01FFFF00;  // bits 8-24 of 0x4210, cleared while it restarts
constexpr UINT32 kTestControlRestart = 0x3000;      // both channels' 0x48A8 / 0x48B0

// ---- Self-refresh and normal operation (0x5030, 0x5074) -----------------------------------------
constexpr UINT32 kInitState = 0x5030;
constexpr UINT32 kInitStateNormal = BIT0 | BIT3 | BIT7;   // written to hand the memory over
constexpr UINT32 kInitStateNormalDone = BIT5;             // set by the controller once it runs normally
constexpr UINT32 kInitStateOperate = BIT3;
constexpr UINT32 kSelfRefreshEntry = BIT11;               // self-clearing
constexpr UINT32 kSelfRefreshExit = BIT12;                // self-clearing
constexpr UINT32 kStatus = 0x5074;
constexpr UINT32 kStatusSelfRefresh = BIT8;               // from entry until exit or a DRAM reset

// ---- Test-address ranges and the lock ------------------------------------------------------------
constexpr UINT32 RangeRegister(UINT32 Index) { return 0x50B0u + 8u * Index; }   // 64 bits
constexpr UINT32 kRangeCount = 4;
constexpr UINT64 kRangeValid = 1ull << 63;
constexpr UINT64 kRangeRemapped = 1ull << 62;
constexpr UINT64 kRangeAddressMask = 0x0000007FFFFFFFC0ull;   // bits 6-38
constexpr UINT32 kConfigLock = 0x50FC;
constexpr UINT32 kConfigLockValue = 0x8F;
constexpr UINT32 kPowerControl = 0x5880;
constexpr UINT32 kPowerControlFlag19 = BIT5;              // MemoryFlags bit 19
constexpr UINT32 kUpdateDone = 0x14;                      // the last value of 0x5F08

}  // namespace McHandOverRegs
