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
constexpr UINT32 kTrainingResultsAddress = 0x5430;  // where the memory engine left its results record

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


// ---- DRAM commands, controller configuration and address decode ----------------------------
// Per-channel registers below take ChannelRegister(Register, Channel).
// Command buffer: a start write, then one 64-bit entry per command, the count
// and spacing in the control word, and the go write before the sequencer runs it.
constexpr UINT32 kCommandBufferStart = 0x41C0;     // 16 resets the fill pointer
constexpr UINT32 kCommandBufferEntry = 0x41C8;     // 64 bits, see the entry layout below
constexpr UINT32 kCommandBufferControl = 0x419C;   // 0x30000080 | (count - 1) << 16 | spacing
constexpr UINT32 kCommandBufferGo = 0x41D0;
// Entry layout.
constexpr UINT32 kCommandBankShift = 24;           // bank address (mode-register number), 4 bits
constexpr UINT32 kCommandChipSelectShift = 32;     // chip selects of ranks 0-3, active low
constexpr UINT32 kCommandPinsShift = 40;           // MRS 0, ZQ 6; DDR4 adds 8
constexpr UINT32 kCommandMarkerShift = 56;         // all four set
constexpr UINT32 kCommandPinsMrs = 0;
constexpr UINT32 kCommandPinsZq = 6;
constexpr UINT32 kCommandPinsDdr4 = 8;
// The sequencer of a channel: 4 stops it, 5 runs the command buffer.
constexpr UINT32 ChannelSequencerStart(UINT32 Channel) { return 0x48B8u + 4u * Channel; }
constexpr UINT32 kSequencerStop = 4;
constexpr UINT32 kSequencerRunCommands = 5;
constexpr UINT32 kTestControlCommandMode = BIT12;   // in ChannelTestControl while the buffer runs
constexpr UINT32 kTestControlModeMask = BIT11 | BIT12 | BIT13;
constexpr UINT32 kTestControlModeRestart = BIT13;
constexpr UINT32 kSequencerStatus = 0x4804;         // bit Channel error, bit 16 + Channel done
constexpr UINT32 kSequencerDoneShift = 16;
// Mode-register command register (LPDDR3 write and read, DDR4 per-device MR6) and its read data.
constexpr UINT32 kModeRegisterCommand = 0x4214;
constexpr UINT32 kModeRegisterBusy = BIT31;
constexpr UINT32 kModeRegisterWrite = BIT18;
constexpr UINT32 kModeRegisterOption = BIT19;       // LPDDR3 write option; set in a per-device write
constexpr UINT32 kModeRegisterRead = BIT8;
constexpr UINT32 kModeRegisterRankShift = 16;
constexpr UINT32 kModeRegisterDeviceShift = 20;     // inverted device mask of a per-device write, 9 bits
constexpr UINT32 kModeRegisterKeptMask = 0x1FF00000u;
constexpr UINT32 kModeRegisterReadData = 0x4218;
constexpr UINT32 kModeRegisterPending = 0x43D0;     // bit 0 while a command is queued
constexpr UINT32 kModeRegisterFlush = 0x4FD0;
// Refresh, ZQ and mode-register shadow.
constexpr UINT32 kRefreshControl = 0x4238;          // bits 31:25 refresh watermark, bit 6 enable
constexpr UINT32 kRefreshTiming = 0x423C;           // tREFI 15:0, tRFC 25:16
constexpr UINT32 kSelfRefreshTiming = 0x4240;       // DLL lock 11:0, tXP 15:12, long ZQ 25:16, tMOD 30:26
constexpr UINT32 kSelfRefreshConfig = 0x4244;
constexpr UINT32 kZqTiming = 0x4248;                // ZQ interval 9:0, short ZQ 19:10
constexpr UINT32 kMr2Shadow = 0x424C;               // MR2 13:0; bit 14 + DIMM: extended range without ASR
constexpr UINT32 kMr2ShadowValueMask = 0x3FFF;
constexpr UINT32 kMr2ShadowExtendedTemp = BIT14;
constexpr UINT32 kDimmAttributes = 0x401C;          // mirroring 8 + DIMM, x8 10 + DIMM, mode 14:12; bit 15 holds CKE
constexpr UINT32 kDimmAttributesHoldCke = BIT15;
constexpr UINT32 kDeviceWidthMap = 0x4210;          // DDR4 and LPDDR3
constexpr UINT32 ChannelBankMap(UINT32 Channel) { return 0x4980u + 8u * Channel; }   // 64 bits
constexpr UINT32 kChannelFeatures = 0x4028;         // the broadcast copy takes the feature word
constexpr UINT32 kChannelOdtConfig = 0x4068;        // 64 bits
constexpr UINT32 kChannelPowerDown = 0x402C;
constexpr UINT32 kChannelPmConfig = 0x403C;
// Address decode.
constexpr UINT32 kMadInterChannel = 0x5000;
constexpr UINT32 MadIntra(UINT32 Channel) { return 0x5004u + 4u * Channel; }
constexpr UINT32 MadDimm(UINT32 Channel) { return 0x500Cu + 4u * Channel; }
constexpr UINT32 kChannelHash = 0x5024;
constexpr UINT32 kMcPowerFlags = 0x5018;            // bits 4:0
constexpr UINT32 kMcConfig = 0x5130;                // 64 bits
constexpr UINT32 kMcPmControl = 0x5138;
// MAD_INTER_CHANNEL fields.
constexpr UINT32 kMadInterTypeMask = 0x3;
constexpr UINT32 kMadInterLargeIsChannel1 = BIT4;
constexpr UINT32 kMadInterStacked = BIT8;
constexpr UINT32 kMadInterSmallSizeShift = 12;      // GB, 7 bits
constexpr UINT32 kMadInterStackSizeShift = 24;      // 3 bits
// MAD_DIMM fields, DIMM L in the low half, DIMM S from bit 16.
constexpr UINT32 kMadDimmSizeMask = 0x3F;           // GB
constexpr UINT32 kMadDimmWidthShift = 8;
constexpr UINT32 kMadDimmTwoRanks = BIT10;
constexpr UINT32 kMadDimm8Gb = BIT11;
constexpr UINT32 kMadDimmSmallShift = 16;
// MAD_INTRA fields.
constexpr UINT32 kMadIntraLargeInSlot1 = BIT0;
constexpr UINT32 kMadIntraRankInterleave = BIT4;
constexpr UINT32 kMadIntraEnhancedInterleave = BIT8;
constexpr UINT32 kMadIntraEcc = BIT12;
// CHANNEL_HASH fields.
constexpr UINT32 kChannelHashMaskShift = 6;         // 14 bits
constexpr UINT32 kChannelHashLowBitShift = 24;
constexpr UINT32 kChannelHashEnable = BIT28;

}  // namespace MchBarRegs
