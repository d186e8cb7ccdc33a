/** @file
  The PCIe graphics ports 0:1.0-0:1.2: their configuration space (each port's
  own registers and its PCI Express capability), the registers of 0:1.0 that
  serve all three ports and the shared PHY (bifurcation, lane reversal, port
  power states, bundle controls, the lane offset and analog-code fields used
  by the margin probes), and the link-error counter device 0:7.0.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace PegPortRegs {

constexpr UINT8 kPegDevice = 1;
constexpr UINT8 kPortCount = 3;
constexpr UINT8 kLaneCount = 16;
constexpr UINT8 kBundleCount = 8;
constexpr UINT32 kPortStride = 0x1000;        // 0:1.p configuration space = 0:1.0 + p x 4 KB

// ---- Standard header and the PCI Express capability (fixed at 0xA0 on these ports) ----------
constexpr UINT32 kVendorId = 0x00;
constexpr UINT32 kCommand = 0x04;
constexpr UINT16 kCommandMemory = BIT1;
constexpr UINT32 kBar0 = 0x10;
constexpr UINT32 kBar0High = 0x14;
constexpr UINT32 kBusNumbers = 0x18;          // primary, secondary, subordinate
constexpr UINT32 kBusNumbersKeep = 0xFF0101FFu;
constexpr UINT32 kBusNumbersBus1 = 0x00010100u;  // secondary and subordinate bus 1
constexpr UINT32 kBusNumbersClear = 0xFF0000FFu;
constexpr UINT32 kCapabilityPointer = 0x34;
constexpr UINT8 kCapOffset = 0xA0;
constexpr UINT8 kPcieCapabilityId = 0x10;
// Offsets inside the PCI Express capability.
constexpr UINT32 kCapLinkCapabilities = 0x0C;  // bits 3:0 speed, 9:4 width
constexpr UINT32 kCapLinkControl = 0x10;
constexpr UINT16 kLinkDisable = BIT4;
constexpr UINT16 kLinkRetrain = BIT5;
constexpr UINT32 kCapLinkStatus = 0x12;        // bits 3:0 speed, 9:4 width, 11 training
constexpr UINT16 kLinkSpeedMask = 0xF;
constexpr UINT32 kLinkWidthShift = 4;
constexpr UINT16 kLinkWidthMask = 0x3F;
constexpr UINT16 kLinkTraining = BIT11;
constexpr UINT32 kCapSlotStatus = 0x1A;
constexpr UINT16 kPresenceDetected = BIT6;
constexpr UINT32 kCapLinkControl2 = 0x30;      // bits 3:0 target speed
constexpr UINT32 kCapLinkStatus2 = 0x32;
constexpr UINT16 kEqualizationComplete = BIT1;
// The same registers at their fixed places in the port.
constexpr UINT32 kLinkCapabilities = kCapOffset + kCapLinkCapabilities;  // 0xAC
constexpr UINT32 kLinkControl = kCapOffset + kCapLinkControl;            // 0xB0
constexpr UINT32 kLinkStatus = kCapOffset + kCapLinkStatus;              // 0xB2
constexpr UINT32 kSlotStatus = kCapOffset + kCapSlotStatus;              // 0xBA
constexpr UINT32 kLinkControl2 = kCapOffset + kCapLinkControl2;          // 0xD0
constexpr UINT32 kLinkStatus2 = kCapOffset + kCapLinkStatus2;            // 0xD2
constexpr UINT32 kLinkCapsKeep = 0xFFFFFC00u;

// ---- Per-port registers --------------------------------------------------------------------
constexpr UINT32 kLinkInactive = 0x11A;        // bit 1 set while the data link is down
constexpr UINT16 kLinkInactiveBit = BIT1;
constexpr UINT32 kPortTrainingMode = 0x208;    // bits 31:30 := 1 before training
constexpr UINT32 kLinkState = 0x214;           // bits 19:16: 7 = up
constexpr UINT32 kLinkStateShift = 16;
constexpr UINT32 kLinkStateMask = 0xFu << 16;
constexpr UINT32 kLinkStateUp = 7;
constexpr UINT32 kLaneEnableMask = 0x224;      // bits 4:0: which lane groups may train
constexpr UINT32 kLaneEnableAll = 0x1F;
constexpr UINT32 kFinalizeControl = 0x22C;     // written as a port is finalized
constexpr UINT32 kFinalizeEnable = 0x258;      // bit 29 set as a port is finalized
constexpr UINT32 kPortControl = 0x25C;         // bit 9: the presence retry's control bit
constexpr UINT32 kPortControlBit = BIT9;
constexpr UINT32 kWrittenBack[] = {0x308, 0x314, 0x32C, 0x330};
constexpr UINT32 kSearchOverride = 0x444;      // 0:1.0 bit 13: set while the preset search runs
constexpr UINT32 kSearchOverrideBit = BIT13;
constexpr UINT32 kLaneSelectPortKeep = ~0x200u;   // 0x444 on each port for the lane select
constexpr UINT32 kLaneSelectPortSet = 0x500u;
constexpr UINT32 kPortPowerState = 0x464;      // 0:1.0: byte p, bits 5:0: power state of port p
constexpr UINT32 kPortPowerStateMask = 0x3F;
constexpr UINT32 kControllerTrainingSetup = 0x490;  // 0:1.0: bit 28 cleared before training
constexpr UINT32 kControllerTrainingSetupClear = BIT28;
constexpr UINT32 kBifurcation = 0x504;         // 0:1.0 bits 17:16
constexpr UINT32 kBifurcationShift = 16;
constexpr UINT32 kBifurcationMask = 0x3;
constexpr UINT32 kPortDisable = 0xC20;         // byte: |= 0x30 once the port's link is down
constexpr UINT8 kPortDisableBits = 0x30;
constexpr UINT32 kPortEnable = 0xC24;          // bit 16 clear: the port may train
constexpr UINT32 kPortEnableHold = BIT16;
constexpr UINT32 kPortTrainingSetup = 0xCD4;   // bits 29:24 preset before training
constexpr UINT32 kLaneSelectControl = 0xD0C;   // 0:1.0: bits 19:16 lane select, bit 20 lanes reversed
constexpr UINT32 kLaneSelectShift = 16;
constexpr UINT32 kLaneSelectMask = 0xFu << 16;
constexpr UINT32 kLaneReversed = BIT20;
constexpr UINT32 kPortPowerDown = 0xD20;
constexpr UINT32 kPortPowerDownBit = BIT30;
constexpr UINT32 kPortLock = 0xD2C;            // bit 31 set as a port is finalized
constexpr UINT32 kEqRequest = 0xD98;           // bit 0: redo equalization at the next retrain
constexpr UINT32 kBundleControl = 0xE04;       // 0:1.0 + 32 x bundle, bit 17
constexpr UINT32 kBundleControlBit = BIT17;

// ---- Shared PHY (0:1.0), per bundle (32 bytes apart) and per lane (16 bytes apart) -----------
constexpr UINT32 kBundleStride = 32;
constexpr UINT32 kLaneStride = 16;
constexpr UINT32 kLaneOffsetAC = 0x900;        // C in bit 28, A in bits 17:10
constexpr UINT32 kLaneOffsetACKeep = 0xEFFC03FFu;
constexpr UINT32 kLaneOffsetAShift = 10;
constexpr UINT32 kLaneOffsetCShift = 28;
constexpr UINT32 kLaneOffsetB = 0x90C;         // B in bits 16:11
constexpr UINT32 kLaneOffsetBKeep = 0xFFFE07FFu;
constexpr UINT32 kLaneOffsetBShift = 11;
constexpr UINT32 kAnalogCodes = 0x914;         // command/answer register of the analog codes
constexpr UINT32 kBundleTrainingSetup = 0x918; // bits 3:2 cleared before training
constexpr UINT32 kBundleTrainingSetupClear = 0xCu;
constexpr UINT32 kBundlePower = 0x91C;
constexpr UINT32 kBundlePowerDown = BIT31;
constexpr UINT32 kLaneOffsetControl = 0xA00;      // bit 9 lane not selected, bit 10 offset applied
constexpr UINT32 kLaneNotSelected = BIT9;
constexpr UINT32 kLaneOffsetEnable = BIT10;
// Analog-code commands (lane bit: odd lane BIT20, even lane BIT19).
constexpr UINT32 kAnalogRead = 0x68008000u;
constexpr UINT32 kAnalogSelectShift = 21;
constexpr UINT32 kAnalogSelectMask = 0x3F;
constexpr UINT32 kAnalogKeep = 0x7FFE;
constexpr UINT32 kAnalogOddLane = 0x100000u;
constexpr UINT32 kAnalogEvenLane = 0x80000u;
constexpr UINT32 kAnalogWriteA = 0x3B100000u;  // shifted left by one with the code
constexpr UINT32 kAnalogWriteB = 0x3B200000u;
constexpr UINT8 kAnalogSelectA = 0x31;
constexpr UINT8 kAnalogSelectB = 0x32;
constexpr UINT32 kAnalogCodeMask = 0xFFF;

// ---- Link-error counter device 0:7.0 ---------------------------------------------------------
constexpr UINT8 kErrorCounterDevice = 7;
constexpr UINT32 kErrorCounterStride = 16;      // four counters, one per port function (3 used)
constexpr UINT32 kErrorCounterCount = 4;
constexpr UINT32 kCounterControl = 0;
constexpr UINT32 kCounterEvent = 4;
constexpr UINT32 kCounterLimit = 8;
constexpr UINT32 kCounterValue = 12;
constexpr UINT32 kCounterControlReset = 0x40000u;
constexpr UINT32 kCounterLimitReset = 0xFF000000u;
constexpr UINT32 kCounterEventBase = 0xA100u;   // + counter
constexpr UINT32 kCounterGlobalStart = 0x110000u;
constexpr UINT32 kCounterControlRun = 0x22100u; // + counter

}  // namespace PegPortRegs
