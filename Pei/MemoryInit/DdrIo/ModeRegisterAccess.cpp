/** @file
  The per-channel mode-register command register (LPDDR3 mode-register write
  and read, the DDR4 per-device MR6 write and the wait that quiesces it), the
  DDR4 VrefDQ code conversions, and the small tuning routines the training
  steps share: slew-rate targets, the optimizer's grid points, the command
  slew conversion and the channel-averaged command comp. Every wait here is
  bounded by the host time stamp and gives status 18 when it runs out.
**/
#include "Engine/MemoryInitContext.h"

#include <Register/McCompRegs.h>
#include <Register/MchBarRegs.h>

using namespace MchBarRegs;

namespace {
// Applies to a single wait, not a whole operation. A command that waits before and after its write
// can take twice this long.
constexpr UINT32 kModeRegisterPollLimit = 10000;

// Waits for bit Mask of Offset to read clear; FALSE when the limit ran out.
BOOLEAN WaitBitClear(MEMORY_INIT_CONTEXT *Context, UINT32 Offset, UINT32 Mask) {
  UINT64 Limit = GetTimeStamp(Context) + kModeRegisterPollLimit;
  for (;;) {
    if ((MchBarRead32(Context, Offset) & Mask) == 0) return TRUE;
    // The register is sampled before the clock is checked, so a bit that is already clear succeeds
    // at once.
    if (GetTimeStamp(Context) > Limit) return FALSE;
  }
}

// Serves both as the gate before a new command is written and as the completion test after it.
BOOLEAN WaitCommandIdle(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  return WaitBitClear(Context, ChannelRegister(kModeRegisterCommand, Channel), kModeRegisterBusy);
}

INT32 Clamp(INT32 Value, INT32 Low, INT32 High) { return Value < Low ? Low : Value > High ? High : Value; }
}  // namespace

// The division truncates: a 1250000 fs clock gives 625, and 937500 fs gives 468.
UINT16 GetUnitInterval(CONST MEMORY_INIT_CONTEXT *Context) {
  // Half a clock, in picoseconds (the clock period is kept in femtoseconds).
  return (UINT16)(Context->Outputs.ClockPeriod / 2000);
}

// Waits for the command register to go idle, starts the write by setting the busy bit together
// with the operands, then waits for busy to drop. MRC_POLL_TIMEOUT can therefore mean either that
// the command was not issued or that it did not finish.
UINT32 LpddrWriteModeRegister(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Address, UINT8 Data,
                              UINT8 OptionFlag, UINT8 HoldCke) {
  UINT32 Command = ChannelRegister(kModeRegisterCommand, Channel);
  UINT32 Attributes = ChannelRegister(kDimmAttributes, Channel);
  if (!WaitCommandIdle(Context, Channel)) return MRC_POLL_TIMEOUT;
  // Set only after the first wait has succeeded, so the early return above leaves the attribute
  // register untouched.
  if (HoldCke) MchBarWrite32(Context, Attributes, MchBarRead32(Context, Attributes) | kDimmAttributesHoldCke);
  UINT32 Kept = MchBarRead32(Context, Command) & kModeRegisterKeptMask;
  // Data lands in bits 15:8 and Address in bits 7:0, so address 10 with data 0xFF contributes
  // 0xFF0A. Rank is masked so that it cannot spill into neighbouring fields.
  MchBarWrite32(Context, Command,
                Kept | kModeRegisterBusy | (OptionFlag ? kModeRegisterOption : 0) | kModeRegisterWrite |
                    ((UINT32)(Rank & 3) << kModeRegisterRankShift) | ((UINT32)Data << 8) | Address);
  // The result is kept rather than returned here, because the CKE hold has to be released on a
  // timeout as well.
  BOOLEAN Idle = WaitCommandIdle(Context, Channel);
  if (HoldCke) MchBarWrite32(Context, Attributes, MchBarRead32(Context, Attributes) & ~kDimmAttributesHoldCke);
  return Idle ? MRC_SUCCESS : MRC_POLL_TIMEOUT;
}

// Issues the read, then undoes the board's byte and bit routing so that Out holds the bits in
// device order. Out is cleared first, so it reads as zeros when a wait times out.
UINT32 LpddrReadModeRegister(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Address, UINT8 Out[4]) {
  for (UINTN J = 0; J < 4; J++) Out[J] = 0;
  UINT32 Command = ChannelRegister(kModeRegisterCommand, Channel);
  if (!WaitCommandIdle(Context, Channel)) return MRC_POLL_TIMEOUT;
  UINT32 Kept = MchBarRead32(Context, Command) & (0xFFF00000u | kModeRegisterRead);
  MchBarWrite32(Context, Command,
                (Kept & ~kModeRegisterBusy) | kModeRegisterBusy | kModeRegisterRead |
                    ((UINT32)(Rank & 3) << kModeRegisterRankShift) | Address);
  if (!WaitCommandIdle(Context, Channel)) return MRC_POLL_TIMEOUT;
  UINT32 Result = MchBarRead32(Context, ChannelRegister(kModeRegisterReadData, Channel));
  CONST MRC_CHANNEL_IN *In = &Context->Inputs.Channel[Channel];
  for (UINT8 J = 0; J < 4; J++) {
    UINT8 Lane = 0xFF;
    for (UINT8 L = 0; L < 8; L++) {
      if (In->Board8[L] == 2 * J) Lane = L;
    }
    // No lane of this channel maps to result byte J, so Out[J] stays 0.
    if (Lane == 0xFF) continue;
    UINT8 Byte = (UINT8)(Result >> (8 * J));
    for (UINT8 Bit = 0; Bit < 8; Bit++) {
      // The bit map entry is taken relative to 16 * J. For J = 1 an entry of 19 sends the bit to
      // position 3, while an entry of 24 gives 8 and the bit is dropped.
      INT32 Target = (INT32)In->DqBitMap[Lane][Bit] - 16 * J;
      if ((Byte & (1u << Bit)) && Target >= 0 && Target < 8) Out[J] |= (UINT8)(1u << Target);
    }
  }
  // With 32-bit wide devices, bytes 1 and 3 are overwritten with bytes 0 and 2, so both bytes of a
  // pair report the same answer. The width is taken from DIMM 0 alone.
  if (Context->Outputs.Channel[Channel].Dimm[0].DeviceWidth == 32) {
    Out[1] = Out[0];
    Out[3] = Out[2];
  }
  return MRC_SUCCESS;
}

// Sends one MR6 value to the devices chosen in DeviceMask. The value is split around the register
// number: its low byte goes to bits 15:8, its bits 12:8 to bits 7:3, and the 6 sits in bits 2:0.
// For example, 0x0893 becomes 0x9346.
UINT32 WriteModeRegisterPda(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT16 Mr6Value,
                            UINT16 DeviceMask) {
  UINT32 Command = ChannelRegister(kModeRegisterCommand, Channel);
  if (!WaitCommandIdle(Context, Channel)) return MRC_POLL_TIMEOUT;
  // The field is active low over nine devices: a mask of 0x001 is sent as 0x1FE, leaving a 0 only
  // for device 0.
  UINT32 Inverted = (~(UINT32)DeviceMask & 0x1FFu) << kModeRegisterDeviceShift;
  MchBarWrite32(Context, Command,
                kModeRegisterBusy | Inverted | kModeRegisterOption | ((UINT32)(Rank & 3) << kModeRegisterRankShift) |
                    ((UINT32)(Mr6Value & 0xFF) << 8) | (((UINT32)(Mr6Value >> 8) & 0x1F) << 3) | 6);
  return WaitCommandIdle(Context, Channel) ? MRC_SUCCESS : MRC_POLL_TIMEOUT;
}

UINT32 WaitModeRegisterIdle(MEMORY_INIT_CONTEXT *Context) {
  UINT32 Status = RequestMcControlAndWait(Context);
  if (Status != MRC_SUCCESS) return Status;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    if (!WaitCommandIdle(Context, Channel)) return MRC_POLL_TIMEOUT;
    if (!WaitBitClear(Context, ChannelRegister(kModeRegisterPending, Channel), BIT0)) return MRC_POLL_TIMEOUT;
  }
  // The flush is a single write for both channels, so it waits until every populated channel is
  // idle with nothing pending. The pending bits are then polled again before the controller is
  // pulsed.
  MchBarWrite32(Context, kModeRegisterFlush, 1);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    if (!WaitBitClear(Context, ChannelRegister(kModeRegisterPending, Channel), BIT0)) return MRC_POLL_TIMEOUT;
  }
  PulseMcControl(Context);
  return MRC_SUCCESS;
}

// Offsets outside -35 to 36 saturate. The ends of the ranges are -13 to code 0, 36 to code 49, -14
// to 0xD6 and -35 to 0xC1.
UINT8 VrefOffsetToMr6Code(INT8 Offset) {
  INT32 O = Clamp(Offset, -35, 36);
  if (O >= -13) return (UINT8)(O + 13);        // range 1, codes 0-49
  return (UINT8)(O + 228);                      // range 2: bits 7:6 set, offset + 36 in bits 5:0
}

INT8 Mr6CodeToVrefOffset(UINT8 Code) {
  INT32 Value = (Code & (BIT6 | BIT7)) ? (INT32)(Code & 0x3F) - 64 : (INT32)(Code & 0x7F);
  // Only range 2 codes are negative here. 0xD6 gives 22 - 64 = -42, then -1, and the final
  // subtraction of 13 returns the offset -14.
  if (Value < 0) Value += 41;
  return (INT8)(Clamp(Value, -23, 50) - 13);
}

// Divides the unit interval by the target, rounded to nearest, to get a cell count. With 625 ps
// and kind 6, target 70 gives 9 cells and code 0x18. With kind 5, target 40 is below the minimum
// of 46, so its 16 cells are halved to 8 and give code 7.
UINT8 ComputeSlewRateValue(UINT16 UnitInterval, UINT8 Kind, UINT8 Target) {
  static CONST UINT8 kMinimum[4] = {46, 70, 70, 46};   // kinds 5-8
  if (Target == 0 || Kind < 5 || Kind > 8) return 14;
  UINT32 F = (UnitInterval + Target / 2u) / Target;
  BOOLEAN Fast = F <= 16 && Target >= kMinimum[Kind - 5];
  if (!Fast) F /= 2;
  // Halving a count of 1 gives 0, and the unsigned F - 1 below would wrap.
  if (F == 0) return 14;
  // The cell count is capped at 15 cells (code 14); bit 4 selects the fast scale.
  UINT32 Cells = F - 1 > 14 ? 14 : F - 1;
  return (UINT8)(Fast ? (0x10 | Cells) : Cells);
}

UINT32 SetSlewRateTarget(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, UINT8 Target) {
  // ComputeSlewRateValue answers 14 for an unknown kind, so without this test that default would
  // be programmed.
  if (Kind < 5 || Kind > 8) return MRC_FAILURE;
  SetCompControl(Context, Kind, ComputeSlewRateValue(GetUnitInterval(Context), Kind, Target), FALSE, TRUE);
  return MRC_SUCCESS;
}

// Turns a linear index into parameter values; a TRUE return tells the caller to leave the point
// out. With two parameters the first runs fastest: for Count[0] = 5, index 7 is column 2, row 1.
BOOLEAN GetGridPoint(INT8 Values[2], UINT8 ParamCount, UINT8 Mode, UINT16 Index, CONST INT8 Start[2],
                     CONST UINT8 Count[]) {
  BOOLEAN Skip = FALSE;
  if (ParamCount <= 1) {
    Values[0] = (INT8)(Start[0] + Index);
    Skip = Mode == 3 && (Index & 1) != 0;
  } else {
    UINT16 Columns = Count[0] != 0 ? Count[0] : 1;
    UINT16 Col = Index % Columns, Row = Index / Columns;
    Values[0] = (INT8)(Start[0] + Col);
    Values[1] = (INT8)(Start[1] + Row);
    BOOLEAN SameParity = ((Col ^ Row) & 1) == 0;
    // Modes 0 and 1 keep complementary halves of a checkerboard; mode 0 keeps points whose column
    // and row differ in parity.
    if (Mode == 0) Skip = SameParity;
    if (Mode == 1) Skip = !SameParity;
  }
  if (Mode == 5 && Index == 0) Values[0] = -17;
  // Walks the first parameter downwards: with a count of 8, index 0 gives Start + 7 and index 7
  // gives Start.
  if (Mode == 6) Values[0] = (INT8)(Start[0] + Count[0] - Index - 1);
  return Skip;
}

// Picks the fast scale when the cells fit in one unit interval of 70 ps steps, else halves them
// rounding up. At 625 ps the limit is 9, so 8 cells give 0x17 and 12 cells give 5.
UINT8 ConvertCommandSlew(MEMORY_INIT_CONTEXT *Context, UINT8 Cells) {
  UINT16 Ui = GetUnitInterval(Context);
  UINT32 U = Ui == 0 ? 0 : (Ui + 35u) / 70u;
  if (Cells == 0) return 0xFF;
  if (Cells <= 16 && Cells <= U) return (UINT8)(0x10 | (Cells - 1));
  return (UINT8)((Cells + 1) / 2 - 1);
}

// Programs one shared comp value from the average of the selected channels, then gives each
// channel a signed offset that brings it back towards its own code. With a single channel nothing
// is written and the average is returned.
UINT8 ApplyAveragedCommandComp(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, CONST INT32 PerChannel[2],
                               CONST UINT8 Codes[2], UINT8 Param) {
  INT32 Sum = 0, Count = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ChannelMask & (1u << Channel)) == 0 || !IsChannelPopulated(&Context->Outputs, Channel)) continue;
    Sum += PerChannel[Channel];
    Count++;
  }
  if (Count == 0) return 0;
  // Rounded half away from zero.
  INT32 Average = Sum >= 0 ? (2 * Sum + Count) / (2 * Count) : -((-2 * Sum + Count) / (2 * Count));
  if (Count < 2) return (UINT8)Average;
  BOOLEAN Slew = Param == OPT_COMMAND_SLEW;
  // The offsets below are measured from the value SetCompControl returns, not from the average
  // requested.
  UINT8 Global = Slew ? SetCompControl(Context, 6, ConvertCommandSlew(Context, (UINT8)(Average & 0xF)), FALSE, TRUE)
                      : SetCompControl(Context, 2, Average & 0xF, FALSE, TRUE);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    UINT32 Mask, Field;
    if (Slew) {
      // Five-bit two's complement: code 5 against a global of 8 is -3, stored as 0x1D.
      Field = (UINT32)Clamp((INT32)Codes[Channel] - Global, -16, 15) & 0x1F;
      Mask = McCompRegs::kCommandSlewOffsetMask;
    } else {
      UINT32 Offset = (UINT32)Clamp((INT32)Codes[Channel] - Global, -8, 7) & 0xF;
      Field = (Offset << McCompRegs::kCommandDriveUpOffsetShift) | (Offset << McCompRegs::kCommandDriveDownOffsetShift);
      Mask = McCompRegs::kCommandDriveOffsetMask;
    }
    CONST UINT32 Pair[2] = {McCompRegs::CommandCompOffsetsA(Channel), McCompRegs::CommandCompOffsetsB(Channel)};
    for (UINT32 Register : Pair) {
      MchBarWrite32(Context, Register, (MchBarRead32(Context, Register) & ~Mask) | Field);
    }
  }
  // The update is requested once, after all offsets are in place, and the code is read back only
  // after that.
  RequestMcUpdateAndWait(Context);
  return ReadOptimizationCompCode(Context, Param, 0);
}
