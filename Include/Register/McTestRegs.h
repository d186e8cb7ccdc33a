/** @file
  The memory controller's test engine and the training registers the DRAM
  engine moves (MCHBAR offsets): the engine's patterns, addresses, command
  words, rank map, start and status, its error counters and failure bits; the
  per-rank timing registers of a data lane and its training offsets; the Vref
  generator; the controller's idle request; the channel timing registers.

  Per-channel test registers repeat every kChannelStride (MchBarRegs); the
  few that repeat at another spacing take the channel as an argument here.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace McTestRegs {

constexpr UINT32 kChannelStride = 0x400;
constexpr UINT32 Ch(UINT32 Register, UINT32 Channel) { return Register + kChannelStride * Channel; }

// ---- Patterns and command generator (per channel, stride 0x400) --------------------------
constexpr UINT32 kCommandControl = 0x4100;
constexpr UINT32 kPatternSeedsA = 0x4108;          // three seeds
constexpr UINT32 kPatternSeedsB = 0x4114;          // the same three seeds
constexpr UINT32 kPatternControl = 0x4138;
constexpr UINT32 kPatternControlDefault = 0x0A010102u;
constexpr UINT32 kPatternClear = 0x4144;
constexpr UINT32 kCommandPatternEnable = 0x4198;   // bit 0
constexpr UINT32 kCommandPatternA = 0x41A0;
constexpr UINT32 kCommandPatternB = 0x41A4;
constexpr UINT32 kCommandPatternC = 0x41A8;
constexpr UINT32 kCommandPatternD = 0x41AC;
constexpr UINT32 kCommandPatternE = 0x41BC;
constexpr UINT32 kCommandPatternIndex = 0x41C0;    // written 16 before the eight masks
constexpr UINT32 kCommandPatternMask = 0x41C8;     // 64 bits, eight in turn
constexpr UINT32 kAddressStep = 0x4200;
constexpr UINT32 kPatternBufferAddress = 0x4290;   // min(entry, 4095) + kPatternBufferWrite
constexpr UINT32 kPatternBufferWrite = 0x08000000u;
constexpr UINT32 kPatternBufferMaxEntry = 4095;
constexpr UINT32 kPatternBufferChunk = 0x4294;     // chunk + kPatternBufferChunkLoad; 0 ends loading
constexpr UINT32 kPatternBufferChunkLoad = 0x10000;
constexpr UINT32 kPatternBufferDataLow = 0x429C;
constexpr UINT32 kPatternBufferDataHigh = 0x42A0;

// ---- Errors (per channel) -------------------------------------------------------------------
constexpr UINT32 ErrorCounter(UINT32 Channel, UINT32 N) { return 0x4300 + kChannelStride * Channel + 4 * N; }
constexpr UINT32 kErrorCountMask = 0x7FFFFF;       // 23 bits, saturating
constexpr UINT32 ErrorCounterSelect(UINT32 Channel, UINT32 N) { return 0x4360 + kChannelStride * Channel + 4 * N; }
constexpr UINT32 kErrorSelectLaneOnly = BIT8;      // count only the lane in bits 0-6; 0 = whole channel
constexpr UINT32 kStopControl = 0x4330;            // bits 12-13 stop mode; byte 2 the half-burst select
constexpr UINT32 kStopControlBase = 0xFFFF0001u;
constexpr UINT32 kStopModeShift = 12;
constexpr UINT32 kStopClear8 = 0x4334;
constexpr UINT32 kStopClear64 = 0x4338;
constexpr UINT32 kLaneFailLow = 0x4340;            // bit lanes of bytes 0-3
constexpr UINT32 kLaneFailHigh = 0x4344;           // bytes 4-7
constexpr UINT32 kLaneFailEcc = 0x4348;            // bits 0-7 the ECC byte; read as 64 bits, bits 32-40 bytes failing
constexpr UINT32 kByteFailShift = 32;
constexpr UINT32 ErrorClear(UINT32 N) { return 0x4F60 + 4 * N; }

// ---- Global engine control ----------------------------------------------------------------
constexpr UINT32 kTestStart = 0x4800;
constexpr UINT32 kTestRun = BIT0;
constexpr UINT32 kTestStop = BIT1;
constexpr UINT32 kTestMarker = BIT2;               // written before each search iteration
constexpr UINT32 kTestClearAndRun = kTestRun | kTestMarker;   // 5
constexpr UINT32 kTestStatus = 0x4804;             // bit channel error, bit 16 + channel done
constexpr UINT32 kTestDoneShift = 16;
constexpr UINT32 CommandWord(UINT32 Channel, UINT32 J) { return 0x4808 + 40 * Channel + 4 * J; }
constexpr UINT32 TestControl(UINT32 Channel) { return 0x48A8 + 8 * Channel; }   // 64 bits
constexpr UINT32 kTestControlEnable = BIT11;       // the channel takes part
constexpr UINT32 kTestControlCommandOnly = BIT12;
constexpr UINT32 kTestControlRestart = BIT13;
constexpr UINT32 SequencerStart(UINT32 Channel) { return 0x48B8 + 4 * Channel; }
constexpr UINT32 TestStartAddress(UINT32 Channel) { return 0x48D8 + 8 * Channel; }   // 64 bits; slot in 56-58
constexpr UINT32 TestWrapAddress(UINT32 Channel) { return 0x48E8 + 8 * Channel; }    // 64 bits; slots - 1 in 56-58
constexpr UINT32 TestCurrentAddress(UINT32 Channel) { return 0x48F8 + 8 * Channel; } // 64 bits; slot in 56-58
constexpr UINT32 kRankSlotShift = 56;
constexpr UINT32 TestAddressOrder(UINT32 Channel) { return 0x4908 + 4 * Channel; }
constexpr UINT32 TestIncrements(UINT32 Channel) { return 0x4910 + 8 * Channel; }     // 64 bits
constexpr UINT32 TestRankMap(UINT32 Channel) { return 0x4930 + 4 * Channel; }        // slot n in bits 4n-4n+3
constexpr UINT32 TestLoopCount(UINT32 Channel) { return 0x49A0 + 4 * Channel; }
constexpr UINT32 TestByteMask(UINT32 Channel) { return 0x4958 + 4 * Channel; }      // 8 bits
constexpr UINT32 kCommandOnlyMode = 0x4D98;
constexpr UINT32 kRankControlWord = 0x4080;        // per channel
constexpr UINT32 kDimmAttributes = 0x401C;         // bit 27 set after the rank control word
constexpr UINT32 kTestTiming = 0x4C40;
constexpr UINT32 kTurnaround = 0x400C;             // per channel

// ---- Data lanes: per-rank timing and training registers (low byte of the lane address) ---
constexpr UINT32 RxRankTiming(UINT32 Rank) { return 0x00 + 4 * Rank; }
constexpr UINT32 RxRankPerBit(UINT32 Rank) { return 0x10 + 4 * Rank; }
constexpr UINT32 TxRankTiming(UINT32 Rank) { return 0x20 + 4 * Rank; }
constexpr UINT32 TxRankPerBit(UINT32 Rank) { return 0x30 + 4 * Rank; }
constexpr UINT32 PerBit3(UINT32 Rank) { return 0x50 + 4 * Rank; }
constexpr UINT32 kLaneTrainOffsets = 0x7C;
constexpr UINT32 kLaneTrainControl = 0x80;
constexpr UINT32 kLaneRankSelectShift = 20;        // bit 20 reads, 21 writes, 22-23 the rank
constexpr UINT32 kLaneRankSelectMask = 0xFu << 20;
constexpr UINT32 kAllLanes = 0x3600;               // every byte of every channel
// Receive timing word.
constexpr UINT32 kRxRcvEnShift = 0, kRxRcvEnMask = 0x1FF;
constexpr UINT32 kRxStrobeAShift = 9, kRxStrobeMask = 0x3F;
constexpr UINT32 kRxSetting5Shift = 15, kRxSetting5Mask = 0x1F;
constexpr UINT32 kRxStrobeBShift = 20;
constexpr UINT32 kRxVrefShift = 26, kRxVrefMask = 0x3F;
// Transmit timing word.
constexpr UINT32 kTxDataShift = 0, kTxDelayMask = 0x1FF;
constexpr UINT32 kTxStrobeShift = 9;
constexpr UINT32 kTxSetting6Shift = 20, kTxSetting6Mask = 0x3F;
// Training-offset word (register 0x7C).
constexpr UINT32 kOffRcvEnShift = 0, kOffReadShift = 6, kOffWriteShift = 12, kOffStrobeShift = 18;
constexpr UINT32 kOffTimingMask = 0x3F;
constexpr UINT32 kOffReadVrefShift = 24, kOffReadVrefMask = 0x7F;

// ---- Vref generator -------------------------------------------------------------------
constexpr UINT32 kVrefGenerator = 0x84;            // three 7-bit signed fields with request/completion bits
constexpr UINT32 kVrefFieldMask = 0x7F;
// Target 0 (channel 0 writes): bits 14-20; 1 and 3 (channel 1): bits 7-13; 2 (command): bits 0-6.
constexpr UINT32 VrefFieldShift(UINT32 Target) { return Target == 0 ? 14 : Target == 2 ? 0 : 7; }
constexpr UINT32 VrefRequestBit(UINT32 Target) { return Target == 0 ? BIT23 : Target == 2 ? BIT21 : BIT22; }
constexpr UINT32 VrefDoneBit(UINT32 Target) { return Target == 0 ? BIT30 : Target == 2 ? BIT29 : BIT31; }

// ---- Controller idle request -----------------------------------------------------------
constexpr UINT32 kIdleRequest = 0x5030;
constexpr UINT32 kIdleRequestBit = BIT24;         // the controller clears it once idle

// ---- Channel timing registers (channel stride 0x100) ------------------------------------
constexpr UINT32 kTimingChannelStride = 0x100;
constexpr UINT32 kClockTiming = 0x180C;           // four 7-bit per-rank clock values
constexpr UINT32 kCommandTiming1 = 0x1408;        // two 7-bit copies
constexpr UINT32 kCommandTiming2 = 0x1208;
constexpr UINT32 kCommandTiming2Pair = 0x1A08;
constexpr UINT32 kControlTiming = 0x1C18;         // four 7-bit per-rank values
constexpr UINT32 kControlTimingB = 0x1218;

}  // namespace McTestRegs
