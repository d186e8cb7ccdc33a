/** @file
  The memory controller's LPDDR3 command/address (CA) training registers, in
  the MCHBAR window: the per-channel training control, the command-bus
  pattern generator and its pattern-select words, the command buffer the
  patterns are loaded into, the two DQ-to-CA map words, and the data-lane
  registers the echo is read from.

  Per-channel registers are at the offset + 0x400 x channel; data-lane
  registers at MchBarRegs::DataLane.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace McCaTrainingRegs {

constexpr UINT32 kChannelStride = 0x400;
constexpr UINT32 Ch(UINT32 Register, UINT32 Channel) { return Register + kChannelStride * Channel; }

// Training control: bits 16+ the LPDDR rank-enable mask while a rank enters or
// leaves the mode, bits 0-3 the termination enables (15 while the mode runs).
constexpr UINT32 kCaTrainingControl = 0x4194;
constexpr UINT32 kCaTrainingEnables = 15;
constexpr UINT32 kCaTrainingRankShift = 16;

// Pattern generator: bits 0, 4, 8 on and 1, 5, 9 off while CA patterns run.
constexpr UINT32 kCaPatternControl = 0x41A0;
constexpr UINT32 kCaPatternOn = BIT0 | BIT4 | BIT8;
constexpr UINT32 kCaPatternOff = BIT1 | BIT5 | BIT9;
// The three pattern-select words: bit n of each is bit 0, 1, 2 of the buffer
// entry driven in cycle n (24 cycles).
constexpr UINT32 kCaSelectA = 0x41A4;
constexpr UINT32 kCaSelectB = 0x41A8;
constexpr UINT32 kCaSelectC = 0x41AC;
// Command buffer: 16 resets the fill pointer, each 64-bit entry write fills the next.
constexpr UINT32 kCaBufferStart = 0x41C0;
constexpr UINT32 kCaBufferReset = 16;
constexpr UINT32 kCaBufferEntry = 0x41C8;
constexpr UINT32 kCaEntryBankShift = 24;        // low word: bank code above the encoded address
constexpr UINT32 kCaEntryPinsShift = 8;         // high word: bank-group code above the chip selects

// The learnt DQ-to-CA map: words A and B (3-bit lane index fields at 24 and
// 28, 3-bit DQ bit fields at 0, 4, 8, 12, 16, 20).
constexpr UINT32 kDqToCaMapA = 0x4230;
constexpr UINT32 kDqToCaMapB = 0x4234;

// Data lanes: the echo (low 8 bits, one per DQ), the lane control whose bits
// 5-6 turn the echo path on, and the channel's training control (channel
// broadcast copy 0x3080 + 0x100 x channel) with its echo bits 3 and 24.
constexpr UINT32 kLaneEcho = 0x60;
constexpr UINT32 kLaneControl = 0x70;
constexpr UINT32 kLaneEchoPath = BIT5 | BIT6;
constexpr UINT32 kLaneTrainControlBroadcast = 0x3080;
constexpr UINT32 kLaneTrainChannelStride = 0x100;
constexpr UINT32 kLaneTrainEcho = BIT3 | BIT24;

}  // namespace McCaTrainingRegs
