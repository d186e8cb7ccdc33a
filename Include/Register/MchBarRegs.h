/** @file
  Registers in the MCHBAR window (its base in host bridge register
  HostBridgeRegs::kMchBar): the power-control unit's mailbox and the memory
  controller registers the DRAM-init engine names in code. The saved-record
  register lists stay data in the save step.

  Addressing of the controller:
  - per-channel registers of the 0x4000 block repeat every kChannelStride, and
    the block at kChannelBroadcast writes all channels at once;
  - a data-lane register R of channel C and byte B is at ((C + 2 x B) << 8) | R
    for bytes 0-8 (8 is the ECC byte); the all-bytes copy of a channel is at
    kDataLaneChannelBroadcast + kDataLaneChannelStride x C + R, the all-lanes
    copy of every channel at kDataLaneBroadcast + R.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace MchBarRegs {

// ---- Power-control unit mailbox -------------------------------------------------------
constexpr UINT32 kPcuMailboxData = 0x5DA0;
constexpr UINT32 kPcuMailboxInterface = 0x5DA4;  // command in bits 0-30; status read back here
constexpr UINT32 kPcuMailboxRunBusy = BIT31;     // set to start; the unit clears it when done
constexpr UINT32 kPcuMailboxBytes = 8;           // data and interface

// ---- System agent: bases placed in the window and fixed settings -----------------------
constexpr UINT32 kAuxBase = 0x5420;                // 64 bits; bit 0 enables
constexpr UINT32 kAuxBaseHigh = 0x5424;
constexpr UINT32 kGatedBase = 0x5408;              // 64 bits; only where the processor offers it
constexpr UINT32 kGatedBaseHigh = 0x540C;
constexpr UINT32 kWindowBaseEnable = BIT0;
constexpr UINT32 kSaControlA = 0x6008;             // set once the agent's step is done
constexpr UINT32 kSaControlAValue = 0x800000F8u;
constexpr UINT32 kSaControlB = 0x701C;
constexpr UINT32 kSaControlBValue = 0x00400000u;

// ---- Data lanes ---------------------------------------------------------------------------
constexpr UINT32 kDataLaneBytes = 9;               // bytes 0-7 and the ECC byte
constexpr UINT32 kDataLaneChannelBroadcast = 0x3000;
constexpr UINT32 kDataLaneChannelStride = 0x100;
constexpr UINT32 kDataLaneBroadcast = 0x3600;      // every byte of every channel
constexpr UINT32 kDataLaneRegionEnd = 0x3700;
// Registers of one lane (the low byte of the address).
constexpr UINT32 DataLaneRxPerBit(UINT32 Rank) { return 0x50u + 4u * Rank; }  // receiver offsets per data bit
constexpr UINT32 kDataLaneModeRegisters = 0x60;    // mode-register values handed to the DRAMs
constexpr UINT32 kDataLaneCompOffsets = 0x68;      // drive, termination and slew offsets
constexpr UINT32 kDataLaneRxControl = 0x6C;        // receiver settings
constexpr UINT32 kDataLaneControl = 0x70;          // lane timing and slew control
constexpr UINT32 kDataLaneTrainOffsets = 0x7C;     // training offsets applied to the selected rank
constexpr UINT32 kDataLaneTrainControl = 0x80;     // rank select of the training offsets (bits 20-23)
// Address of lane register Register for Channel and Byte; a Byte past the ECC
// byte selects the all-bytes copy of the channel.
constexpr UINT32 DataLane(UINT32 Channel, UINT32 Byte, UINT32 Register) {
  return Byte >= kDataLaneBytes ? kDataLaneChannelBroadcast + kDataLaneChannelStride * Channel + Register
                                : ((Channel + 2u * Byte) << 8) | Register;
}

// ---- Channel block ------------------------------------------------------------------------
constexpr UINT32 kChannelStride = 0x400;
constexpr UINT32 kChannelBroadcast = 0xC00;        // added to a channel-0 register: all channels
constexpr UINT32 kChannelControl = 0x4028;         // bit 31 held while clocks or refresh change
constexpr UINT32 kChannelControlHold = BIT31;
// Per-lane failure bits of the last test, bytes 0-3; the engine also reads it
// as a short fixed delay (about half a tick per read).
constexpr UINT32 kTestLaneErrors = 0x4340;
constexpr UINT32 ChannelTestControl(UINT32 Channel) { return 0x48A8u + 8u * Channel; }  // 64 bits
constexpr UINT32 kTestControlIdle = 0x1000;        // the value a clock change leaves behind
constexpr UINT32 ChannelRegister(UINT32 Register, UINT32 Channel) { return Register + kChannelStride * Channel; }

// ---- Controller -----------------------------------------------------------------------------
constexpr UINT32 kClockChangeGuard = 0x501C;       // bit 30 held while the second pass moves the clock
constexpr UINT32 kClockChangeGuardOn = BIT30;
constexpr UINT32 kMcInitState = 0x5030;            // reset, self-refresh and normal-operation controls
constexpr UINT32 kMcInitStateOperate = BIT3;       // one of normal operation's bits; off while the clock moves
constexpr UINT32 kMcControl = 0x5060;              // bits 0-15 and 16 from the policy; bit 9 requests
constexpr UINT32 kMcControlRequest = BIT9;
constexpr UINT32 kMcControlOption = BIT16;
constexpr UINT32 kMcStatus = 0x5074;
constexpr UINT32 kMcStatusBusy = BIT8;             // a kMcControl request is still running
constexpr UINT32 kWarmStartMarker = 0x5D10;        // 64 bits; non-zero once DRAM ran in normal operation
constexpr UINT32 kMcUpdate = 0x5F08;
constexpr UINT32 kMcUpdatePending = BIT8;          // set to request; the controller clears it when done

// ---- Memory clock -------------------------------------------------------------------------
// The request: ratio bits 0-3 (ratio bit 4 in bit 5 with the extended ratios),
// the reference selector (1 = 100 MHz), the half-step flag, and the run bit the
// controller clears when the clock has moved.
constexpr UINT32 kClockRequest = 0x5E00;
constexpr UINT32 kClockCurrent = 0x5E04;           // the running clock, in the request's layout
constexpr UINT32 kClockRatioMask = 0xF;
constexpr UINT32 kClockRatioHigh = BIT5;           // ratio bit 4
constexpr UINT32 kClockReferenceShift = 4;
constexpr UINT32 kClockHalfStep = BIT8;            // also the ratio mode read back in kClockCurrent
constexpr UINT32 kClockHalfStepShift = 8;
constexpr UINT32 kClockRun = BIT31;

}  // namespace MchBarRegs
