/** @file
  The memory controller's channel timing registers (MCHBAR offsets): the
  precharge/activate, power-down and turnaround words of a channel, its
  command rate, round-trip and IO latencies; the DRAM reset controls and the
  controller-ready bit; the data-lane receive-window fields.

  Per-channel registers of the 0x4000 block take Ch(Register, Channel)
  (stride 0x400); the 0x1xxx group registers repeat every 0x100.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace McTimingRegs {

constexpr UINT32 kChannelStride = 0x400;
constexpr UINT32 Ch(UINT32 Register, UINT32 Channel) { return Register + kChannelStride * Channel; }

// ---- Precharge/activate timings (0x4000) ----------------------------------------------
constexpr UINT32 kPrechargeActivate = 0x4000;
constexpr UINT32 kTrpShift = 0;                    // 6 bits
constexpr UINT32 kTrpabExtraShift = 6;             // LPDDR3: tRPab - tRP, 2 bits
constexpr UINT32 kTrasShift = 8;                   // 7 bits
constexpr UINT32 kTrtpShift = 16;                  // 4 bits
constexpr UINT32 kWriteToPrechargeShift = 24;      // tCWL + tWR + 4, 7 bits
// ---- Activate spacing (0x4004) ---------------------------------------------------------
constexpr UINT32 kActivateSpacing = 0x4004;
constexpr UINT32 kTfawShift = 0;                   // 6 bits
constexpr UINT32 kTrrdLongShift = 8;               // 4 bits (DDR3, LPDDR3: tRRD)
constexpr UINT32 kTrrdShortShift = 12;             // 4 bits
constexpr UINT32 kActivateSpacingFixed = BIT17;
// ---- Power-down timings (0x4008) -------------------------------------------------------
constexpr UINT32 kPowerDown = 0x4008;
constexpr UINT32 kCkeMinShift = 0;                 // 4 bits
constexpr UINT32 kPowerDownExitShift = 4;          // 4 bits
constexpr UINT32 kPowerDownExitMask = 0xFu << 4;
constexpr UINT32 kDllExitShift = 8;                // 6 bits
constexpr UINT32 kPowerDownEntryShift = 14;        // 2 bits
constexpr UINT32 kReadPowerDownShift = 16;         // 7 bits
constexpr UINT32 kWritePowerDownShift = 24;        // 7 bits
// ---- Turnarounds (0x400C read-to-read, 0x4010 read-to-write, 0x4014 write-to-read, 0x4018 write-to-write)
constexpr UINT32 kTurnaroundBase = 0x400C;
constexpr UINT32 Turnaround(UINT32 Kind) { return kTurnaroundBase + 4 * Kind; }
constexpr UINT32 kReadToRead = 0, kReadToWrite = 1, kWriteToRead = 2, kWriteToWrite = 3;
// Fields of a turnaround word: same bank group (write-to-read: 7 bits), different
// bank group, different rank, different DIMM.
constexpr UINT32 kSameGroupShift = 0, kOtherGroupShift = 8, kOtherRankShift = 16, kOtherDimmShift = 24;
constexpr UINT32 kTurnaroundFieldMask = 0x3F;
constexpr UINT32 kWriteToReadSameGroupMask = 0x7F;
constexpr UINT32 kTurnaroundMax = 54;
constexpr UINT32 kWriteToReadSameGroupMax = 86;
// ---- Command rate and DIMM attributes (0x401C) ---------------------------------------
constexpr UINT32 kDimmAttributes = 0x401C;
constexpr UINT32 kCommandRateShift = 2;            // 2 bits: rate - 1, or 3 for the 1N option
constexpr UINT32 kCommandRateMask = 3u << 2;
constexpr UINT32 kOneNOptionShift = 4;             // 3 bits
constexpr UINT32 kOneNOptionMask = 7u << 4;
// ---- Latencies (0x4020 round trip, 0x4024 IO) -----------------------------------------
constexpr UINT32 kRoundTripLatency = 0x4020;       // 7 bits per rank at 8 x rank
constexpr UINT32 kRoundTripMax = 127;
constexpr UINT32 kIoLatency = 0x4024;              // 4 bits per rank at 4 x rank
constexpr UINT32 kIoLatencyMax = 15;
constexpr UINT32 kIoCompensationShift = 16;        // 7 bits
constexpr UINT32 kIoCompensationMax = 127;
constexpr UINT32 kIoLatencyFixed = BIT25 | BIT26 | BIT27;
// ---- Power management (0x403C) ----------------------------------------------------------
constexpr UINT32 kPmConfig = 0x403C;
// ---- Read/write timing (0x4070) -------------------------------------------------------
constexpr UINT32 kReadWriteTiming = 0x4070;
constexpr UINT32 kReadWriteField8Shift = 0;        // 3 bits, value - 2
constexpr UINT32 kReadWriteField9Shift = 8;        // 3 bits, value - 2 (LPDDR3 read ODT)
constexpr UINT32 kClToCwlShift = 4;                // 3 bits
constexpr UINT32 kWriteOdtShift = 12;              // LPDDR3, 3 bits
constexpr UINT32 kTclShift = 16;                   // 5 bits
constexpr UINT32 kWriteDelayShift = 21;            // 5 bits
constexpr UINT32 kWriteDelayMask = 0x1Fu << 21;
constexpr UINT32 kRefreshGapShift = 26;            // ceil(8.5 ns / tCK), 5 bits
constexpr UINT32 kLpddrOdt = BIT31;
constexpr UINT32 kReadWriteTimingWritable = 0x83FF7F8Fu;   // the bits the register takes
// ---- ODT pattern (0x4278) -------------------------------------------------------------
constexpr UINT32 kOdtPattern = 0x4278;
constexpr UINT32 kOdtPatternLate = 0x800000AAu;    // write delay of 7 clocks or more
constexpr UINT32 kOdtPatternEarly = 0x55;
// ---- Controller controls (0x4254 per channel) -----------------------------------------
constexpr UINT32 kRankControl = 0x4254;
constexpr UINT32 kRankControlResume = BIT4;
constexpr UINT32 kLpddrResumeControl = 0x4224;     // per channel
constexpr UINT32 kLpddrResumeValue = 0x06060606u;
constexpr UINT32 kDdr4ResumeControl = 0x4228;      // per channel
constexpr UINT32 kDdr4ResumeValue = 0x02020202u;

// ---- DRAM reset and controller readiness ----------------------------------------------
constexpr UINT32 kResetControl = 0x4D90;           // written 0xF before every reset sequence
constexpr UINT32 kModeRegisterWindow = 0x4D94;     // 0xF while the mode registers are written
constexpr UINT32 kAllChannelsOn = 0xF;
constexpr UINT32 kInitState = 0x5030;
constexpr UINT32 kInitStateResetReleased = BIT22;
constexpr UINT32 kInitStateLpddrClear = BIT3;
constexpr UINT32 kControllerReadyStatus = 0x5084;
constexpr UINT32 kControllerReady = BIT16;
constexpr UINT32 kRankEnable = 0x4190;             // per channel: bits 16-19 the ranks driven
constexpr UINT32 kRankEnableShift = 16;
constexpr UINT32 kRankEnableMask = 0xFu << 16;
constexpr UINT32 kGroupStride = 0x100;
constexpr UINT32 kLaneRankConfig = 0x1C20;         // per channel at kGroupStride
constexpr UINT32 kLaneRankLpddrOdtOff = BIT4;
constexpr UINT32 kLaneRankLpddrOdtOn = BIT5;

// ---- Data-lane registers (low byte of the lane address) -------------------------------
constexpr UINT32 kLaneResetA = 0x44;               // bits 5:0 cleared during a lane reset
constexpr UINT32 kLaneResetB = 0x68;               // bits 16:12 cleared during a lane reset
constexpr UINT32 kLaneRxControl = 0x6C;
constexpr UINT32 kRxWindowStartShift = 14, kRxWindowStart2Shift = 21;   // 4-bit signed each
constexpr UINT32 kRxWindowLengthShift = 18, kRxWindowLength2Shift = 25; // 3 bits each
constexpr UINT32 kRxWindowMask = 0x3FFFu << 14;    // bits 14-27
constexpr UINT32 kRxStrobeRangeShift = 8;          // 2 bits
constexpr UINT32 kRxStrobeRangeMask = 3u << 8;
constexpr UINT32 kRxStrobeRangeBit7 = BIT7;
constexpr UINT32 kLaneControl = 0x70;
constexpr UINT32 kLaneControlTxEqualization = BIT23;
constexpr UINT32 kLaneTrainControl = 0x80;
constexpr UINT32 kLaneTrainControlGate = BIT24;    // cleared while the lanes are reset
constexpr UINT32 kLaneTrainControlKeep = BIT20;    // set by the resume step
constexpr UINT32 kLaneTrainRankShift = 22;
constexpr UINT32 kDataLaneChannelBroadcast = 0x3000;
constexpr UINT32 kDataLaneChannelStride = 0x100;
// ---- Lane reset control (0x2008) ------------------------------------------------------
constexpr UINT32 kDdrControl = 0x2008;
constexpr UINT32 kDdrControlLaneReset = 0x800020u;

// ---- Bank order (DDR4, 64 bits per channel) -------------------------------------------
constexpr UINT32 BankOrder(UINT32 Channel) { return 0x4980 + 8 * Channel; }

}  // namespace McTimingRegs
