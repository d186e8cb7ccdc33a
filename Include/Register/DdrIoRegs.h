/** @file
  The DDR I/O block of the memory controller (MCHBAR offsets): the data-lane
  broadcasts of the per-rank timings and per-bit offsets, the lanes' receive,
  transmit and training controls, the command/control/clock groups of each
  channel, the compensation block, the clock lanes, and the few controller
  words the DDR I/O set-up writes. Only the values the engine writes are
  known; names follow what each value sets up.

  Per-channel group registers (0x1xxx, 0x32xx, 0x34xx) repeat every
  kGroupStride; the 0x36xx registers reach every lane of every channel.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace DdrIoRegs {

constexpr UINT32 kGroupStride = 0x100;
constexpr UINT32 Group(UINT32 Register, UINT32 Channel) { return Register + kGroupStride * Channel; }

// ---- Controller words ----------------------------------------------------------------------
constexpr UINT32 kDdrControl = 0x2008;
constexpr UINT32 kDdrControlFirstClockLanes = BIT10;  // MemoryFlags bit 7 clear: the first clock-lane set
constexpr UINT32 kDdrControlIoPower = BIT22;          // MemoryFlags bit 10: the I/O power features
constexpr UINT32 kDdrControlLpddrMapShift = 12;       // LPDDR3: the DQ-byte map byte, 8 bits
constexpr UINT32 kDdrControlLpddr = BIT11;
constexpr UINT32 kDdrControlDdr4 = BIT20;
constexpr UINT32 kDdrControlLateClear = 0xFFFFFF36u;  // the late form clears bits 0, 3, 6, 7
constexpr UINT32 kDdrControlLateSet = 0x00800316u;    // and sets 1, 2, 4, 8, 9, 23
constexpr UINT32 kDdrControlA = 0x2000;
constexpr UINT32 kDdrControlB = 0x2004;
constexpr UINT32 kEngineVersion = 0x5034;             // first version byte in bits 24-31
constexpr UINT32 kDdrIoStatus = 0x3918;               // read once before the lanes are set up
constexpr UINT32 kCompReference = 0x0074;
constexpr UINT32 kCompReferenceFixed = 0x51C;
constexpr UINT32 kCompReferenceShift = 12;
constexpr UINT32 kMcUpdate = 0x5F08;
constexpr UINT32 kMcUpdateDdrIoInit = 0x15;
constexpr UINT32 kSupplyClass = 0x58A4;               // by the supply voltage

// ---- Rank enables per channel ----------------------------------------------------------
constexpr UINT32 kRankControl = 0x4254;               // 8-bit write, channel stride 0x400
constexpr UINT32 kDataRankEnable = 0x1800;
constexpr UINT32 kLaneRankConfig = 0x1C20;
constexpr UINT32 kCommandRankEnable = 0x1220;

// ---- All-lanes broadcasts -----------------------------------------------------------------
constexpr UINT32 RxRankTimingAll(UINT32 Rank) { return 0x3600 + 4 * Rank; }
constexpr UINT32 RxPerBitAll(UINT32 Rank) { return 0x3610 + 4 * Rank; }
constexpr UINT32 TxRankTimingAll(UINT32 Rank) { return 0x3620 + 4 * Rank; }
constexpr UINT32 TxPerBitAll(UINT32 Rank) { return 0x3630 + 4 * Rank; }
constexpr UINT32 kRxRankTimingDefault = 0x2004040u;   // receive enable 64, read strobes 32 and 32
constexpr UINT32 kTxRankTimingDefault = 0x3F08060u;   // DQ 96, DQS 64, equalization 63
constexpr UINT32 kPerBitCentre = 0x88888888u;
constexpr UINT32 kLane48All = 0x3648;
constexpr UINT32 kCompOffsetsAll = 0x3668;              // lane 0x68
constexpr UINT32 kRxControlAll = 0x366C;              // lane 0x6C
constexpr UINT32 kRxControlDefault = 0xFDF8010u;
constexpr UINT32 kRxControlRateShift = 10;            // 4 bits by the data rate
constexpr UINT32 kRxControlLpddrShift = 28;           // LPDDR3: 3 bits
constexpr UINT32 kLaneVoltageAll = 0x3678;
constexpr UINT32 kTrainOffsetsAll = 0x367C;           // lane 0x7C
constexpr UINT32 kTrainControlAll = 0x3680;           // lane 0x80
constexpr UINT32 kTrainControlHighSupply = BIT19;
constexpr UINT32 kTrainControlLpddr = 0x90000000u;
constexpr UINT32 kTrainControlToggleA = BIT7;
constexpr UINT32 kTrainControlToggleB = BIT6;
constexpr UINT32 kVrefGeneratorAll = 0x3684;          // lane 0x84
constexpr UINT32 kVrefGeneratorDefault = 0x3E00000u;
constexpr UINT32 kVrefGeneratorHighSupply = BIT26;
constexpr UINT32 kLaneMiscAll = 0x3664;
constexpr UINT32 kLaneMiscValue = 0x80000000u;

// ---- Lane control (lane 0x70) ------------------------------------------------------------
constexpr UINT32 kLaneControlFixed = 0x3F000u;
constexpr UINT32 kLaneControlFixedLpddr = 0x3F180u;
constexpr UINT32 kLaneControlDdr4 = BIT20;
constexpr UINT32 kLaneControlSlowRate = BIT29;        // below 1600 MT/s
constexpr UINT32 kLaneControlStaggerMask = 0x1F;

// ---- Compensation block -----------------------------------------------------------------
constexpr UINT32 kCompControlA = 0x3A1C;
constexpr UINT32 kCompControlAFixed = 0xE7C0u;
constexpr UINT32 kCompControlAUpShift = 17;           // 7 bits
constexpr UINT32 kCompControlADownShift = 24;         // 7 bits
constexpr UINT32 kCompControlB = 0x3A20;
constexpr UINT32 kCompControlBTypeShift = 24;         // 3 bits
constexpr UINT32 kCompControlBTypeMask = 7u << 24;
constexpr UINT32 kCompVoltage = 0x3A24;
// The termination comp word, which also keeps the bytes' mean receiver
// setting: bits 0-1 (bit 1 on group A processors, bit 0 for DDR4 on the
// others; the receiver offset training clears both while it runs), bits 8-11
// and 12-16 the two codes of the group A termination compensation, bits
// 17-19 the mean over a channel's bytes of their receiver setting 7 (lane
// 0x70 bits 26-28), which the optimizer writes whenever it keeps a new one.
// The set-up seeds every lane's lane 0x70 from the value it writes here.
constexpr UINT32 kCompTermination = 0x3A28;
constexpr UINT32 kCompTerminationDefault = 0x860000u;
constexpr UINT32 kCompTerminationGroupA = BIT1;
constexpr UINT32 kCompTerminationDdr4 = BIT0;
constexpr UINT32 kCompTerminationMode = BIT1 | BIT0;
constexpr UINT32 kCompTerminationCode1Shift = 8;             // 4 bits
constexpr UINT32 kCompTerminationCode1Mask = 0xF;
constexpr UINT32 kCompTerminationCode2Shift = 12;            // 5 bits
constexpr UINT32 kCompTerminationCode2Mask = 0x1F;
constexpr UINT32 kCompTerminationReceiverAverageShift = 17;  // 3 bits
constexpr UINT32 kCompTerminationReceiverAverageMask = 0x7;

// ---- Command, control and clock groups per channel -----------------------------------
constexpr UINT32 kClockGroupDrive = 0x1810;
constexpr UINT32 kCommandGroupDriveA = 0x320C;
constexpr UINT32 kCommandGroupDriveB = 0x121C;
constexpr UINT32 kControlGroupDrive = 0x1C1C;
constexpr UINT32 kCommandGroupTimingA = 0x3208;
constexpr UINT32 kCommandGroupTimingB = 0x1208;
constexpr UINT32 kRankTimingA = 0x3418;
constexpr UINT32 kClockTiming = 0x180C;
constexpr UINT32 kRankTimingDefault = 0x08102040u;    // four 7-bit fields of 64
constexpr UINT32 kCommandGroupOffsetA = 0x3204;
constexpr UINT32 kCommandGroupOffsetB = 0x3414;
constexpr UINT32 kClockGroupControl = 0x1808;
constexpr UINT32 kClockGroupControlLate = 0x7700;

// ---- Clock lanes and their neighbours ------------------------------------------------
constexpr UINT32 kClockLaneDrive = 0x10000;
constexpr UINT32 kClockLaneTerm = 0x3920;
constexpr UINT32 kClockLane3 = 0x3824, kClockLane4 = 0x3914, kClockLane5 = 0x3724;
constexpr UINT32 kClockLaneReset = 0x2000000u;

}  // namespace DdrIoRegs
