/** @file
  The memory controller's compensation (comp) block and the electrical
  controls of the data lanes, in the MCHBAR window: the comp results the
  engine reads, the two comp-control words it writes, the per-lane comp
  offsets and receiver settings, and the register the power report fills.

  The comp engine runs one cycle on every update request (MchBarRegs::kMcUpdate)
  and leaves its codes (0-63) in the result registers.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace McCompRegs {

// ---- Comp results (read only) ------------------------------------------------------------
constexpr UINT32 kDataDriveResult = 0x3A00;        // data drive: up 0-5, down 9-14, slew 20-24, TCO 26-31
constexpr UINT32 kDataTerminationResult = 0x3A04;  // data termination: up 0-5, down 26-31
constexpr UINT32 kCommandResult = 0x3A08;          // command: slew 0-5, drive up 12-17, down 18-23
constexpr UINT32 kControlResult = 0x3A0C;          // control: slew 0-5, drive up 12-17, down 18-23
constexpr UINT32 kClockResult = 0x3A10;            // clock: slew 0-4, drive up 11-16, down 17-22

// ---- Comp control ------------------------------------------------------------------------
constexpr UINT32 kCompControl0 = 0x3A14;
constexpr UINT32 kCompControl1 = 0x3A18;
// Control 0: the termination range bit (mirrored in lane register 0x80 bit 26), the
// termination up/down spread (bits 4-9) with its valid bit 10.
constexpr UINT32 kTerminationRange = BIT3;
constexpr UINT32 kTerminationSpreadShift = 4;
constexpr UINT32 kTerminationSpreadMask = 0x3F;
constexpr UINT32 kTerminationSpreadValid = BIT10;
// Control 1 bits 0-4: the data slew-rate cells (bit 4 the fast scale).
constexpr UINT32 kDataSlewCellsMask = 0xF;
constexpr UINT32 kDataSlewFast = BIT4;

// One comp-control field of a kind (0-8): its word (0 or 1), position and width.
struct CompField {
  UINT8 Word;
  UINT8 Shift;
  UINT8 Bits;
};
// Kind 0 data termination reference, 1 data drive reference, 2 command drive,
// 3 control drive, 4 clock drive, 5-8 the slew-rate targets (data, command,
// control, clock). Kind 9 is the termination range bit.
constexpr CompField kCompFields[9] = {{0, 15, 5}, {0, 11, 4}, {0, 20, 4}, {0, 24, 4}, {0, 28, 4},
                                      {1, 0, 5},  {1, 5, 5},  {1, 10, 5}, {1, 15, 5}};
constexpr UINT32 kRangeCheckClear = BIT10 | BIT14;   // cleared with the termination reference
constexpr UINT8 kRangeKind = 9;
// The data-termination up code the range bit keeps the engine within.
constexpr UINT32 kTerminationCodeLow = 16;
constexpr UINT32 kTerminationCodeHigh = 48;

// ---- Other controller registers of the electrical settings --------------------------------
// The bytes' mean receiver setting 7 lives in the termination comp word
// (DdrIoRegs::kCompTermination, bits 17-19).
constexpr UINT32 kDataControl = 0x2008;            // rewritten with bits 5 and 23 after comp-offset changes
constexpr UINT32 kDataControlCompReload = BIT5 | BIT23;
// Per channel (+ 0x100 x channel), a pair of registers written alike: the
// channel's command comp offsets on the shared codes, slew bits 0-4 and the
// drive's two legs bits 9-12 and 13-16 (two's complement).
constexpr UINT32 CommandCompOffsetsA(UINT32 Channel) { return 0x1404 + 0x100 * Channel; }
constexpr UINT32 CommandCompOffsetsB(UINT32 Channel) { return 0x1A04 + 0x100 * Channel; }
constexpr UINT32 kCommandSlewOffsetShift = 0, kCommandSlewOffsetBits = 5;
constexpr UINT32 kCommandDriveUpOffsetShift = 9, kCommandDriveDownOffsetShift = 13, kCommandDriveOffsetBits = 4;
constexpr UINT32 kCommandSlewOffsetMask = 0x1F;
constexpr UINT32 kCommandDriveOffsetMask = 0x1FE00;
// The command comp result's fields (kCommandResult).
constexpr UINT32 kCommandSlewCodeShift = 0, kCommandDriveUpCodeShift = 12, kCommandDriveDownCodeShift = 18;
constexpr UINT32 kCompCodeMask = 0x3F;
// Per channel (+ 0x100 x channel): the command pad control, bits 13-14.
constexpr UINT32 CommandPadA(UINT32 Channel) { return 0x140C + 0x100 * Channel; }
constexpr UINT32 CommandPadB(UINT32 Channel) { return 0x1A0C + 0x100 * Channel; }
constexpr UINT32 kCommandPadShift = 13;
constexpr UINT32 kCommandPadMask = 0x3;
// The power saving of the optimization: read bits 0-7, write 8-15 and 24-31, third 16-23.
constexpr UINT32 kPowerSavings = 0x59B8;

// ---- Data-lane registers (the lane's low address byte) -------------------------------------
// 0x68 comp offsets: drive up 0-5, drive down 6-11, termination up 12-16,
// termination down 17-21, TCO 22-26, slew rate 27-31 (two's complement).
constexpr UINT32 kDriveUpShift = 0, kDriveDownShift = 6, kDriveBits = 6;
constexpr UINT32 kTermUpShift = 12, kTermDownShift = 17, kTermBits = 5;
constexpr UINT32 kTcoShift = 22, kTcoBits = 5;
constexpr UINT32 kSlewShift = 27, kSlewBits = 5;
// 0x6C receiver control: bits 10-13 receiver setting 6.
constexpr UINT32 kRxSetting6Shift = 10, kRxSetting6Mask = 0xF;
// 0x70 lane control: bits 26-28 receiver setting 7; bit 31 turns the slew-rate control off.
constexpr UINT32 kRxSetting7Shift = 26, kRxSetting7Mask = 0x7;
constexpr UINT32 kSlewRateOff = BIT31;
// 0x80 training control: bit 26 mirrors the termination range bit.
constexpr UINT32 kLaneTerminationRange = BIT26;

}  // namespace McCompRegs
