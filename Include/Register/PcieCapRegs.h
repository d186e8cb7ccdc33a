/** @file
  Standard PCI Express structures as the SMM link programming walks them:
  the PCI Express capability, the L1 PM Substates and LTR extended
  capabilities, and the LTR latency encoding.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace PcieCapRegs {
constexpr UINT8 kCapabilityId = 0x10;
constexpr UINT32 kCapabilityRegister = 0x02;  // bits 4-7 port type
constexpr UINT32 kPortTypeShift = 4;
constexpr UINT32 kPortTypeUpstream = 5;
constexpr UINT32 kPortTypeDownstream = 6;
constexpr UINT32 kDeviceCapabilities = 0x04;  // 0-2 max payload, 6-8 L0s and 9-11 L1 acceptable latency, 15 role based
constexpr UINT32 kDeviceControl = 0x08;       // 5-7 max payload
constexpr UINT32 kLinkCapabilities = 0x0C;    // 10-11 ASPM, 12-14 L0s and 15-17 L1 exit latency, 18 clock PM
constexpr UINT32 kLinkControl = 0x10;         // 0-1 ASPM, 5 retrain, 6 common clock, 8 clock PM
constexpr UINT32 kLinkStatus = 0x12;          // 11 training, 12 slot clock, 13 data link active
constexpr UINT32 kSlotStatus = 0x1A;
constexpr UINT32 kDeviceCapabilities2 = 0x24; // 11 LTR supported
constexpr UINT32 kDeviceControl2 = 0x28;      // 10 LTR enable

constexpr UINT32 kMaxPayloadMask = 0x7;
constexpr UINT32 kMaxPayloadShift = 5;
constexpr UINT32 kRoleBasedError = BIT15;
constexpr UINT32 kAspmShift = 10;
constexpr UINT32 kAspmMask = 0x3;
constexpr UINT32 kAspmL0s = BIT0;
constexpr UINT32 kAspmL1 = BIT1;
constexpr UINT32 kClockPmCapable = BIT18;
constexpr UINT16 kRetrain = BIT5;
constexpr UINT16 kCommonClock = BIT6;
constexpr UINT16 kClockPmEnable = BIT8;
constexpr UINT16 kLinkTraining = BIT11;
constexpr UINT16 kSlotClock = BIT12;
constexpr UINT32 kLtrSupported = BIT11;
constexpr UINT16 kLtrEnable = BIT10;

// Extended capabilities (from 0x100).
constexpr UINT32 kExtendedFirst = 0x100;
constexpr UINT16 kExtendedIdL1Substates = 0x1E;
constexpr UINT16 kExtendedIdLtr = 0x18;
constexpr UINT32 kL1Capabilities = 0x04;      // 0-3 supported, 8-15 restore time, 16-17 T_POWER_ON scale, 19-23 value
constexpr UINT32 kL1Control1 = 0x08;
constexpr UINT32 kL1Control2 = 0x0C;
constexpr UINT32 kLtrMaxSnoop = 0x04;
constexpr UINT32 kLtrMaxNoSnoop = 0x06;
constexpr UINT16 kLtrKeep = 0xE000;           // bits kept when a latency is written
constexpr UINT16 kLtrLatencyMask = 0x1FFF;    // 0-9 value, 10-12 scale

// The port's slot: the capabilities register says whether one is fitted,
// the slot capabilities carry its physical number.
constexpr UINT16 kSlotImplemented = BIT8;     // in kCapabilityRegister
constexpr UINT32 kSlotCapabilities = 0x14;    // 19-31 physical slot number
constexpr UINT32 kPhysicalSlotShift = 19;
}  // namespace PcieCapRegs
