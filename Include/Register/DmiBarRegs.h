/** @file
  The processor side of the DMI link, in the DMIBAR window (its base in host
  bridge register HostBridgeRegs::kDmiBar): a PCI Express capability-style
  register set, the three virtual channels and the link's own controls. The
  PHY registers the DMI and PEG links share are in LinkPhyRegs.h.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace DmiBarRegs {

// Bits 30-31 both clear: the part offers the low I/O supply voltage.
constexpr UINT32 kIoSupplyOptions = 0xB38;
constexpr UINT32 kIoSupplyOptionsShift = 30;

// ---- Virtual channels -----------------------------------------------------------------
constexpr UINT32 kVc0Control = 0x14;      // resource control of VC0, VC1 and VCm
constexpr UINT32 kVc1Control = 0x20;
constexpr UINT32 kVcmControl = 0x38;
constexpr UINT32 kVcControlKeep = 0xF8FFFF01u;
constexpr UINT32 kVcControlEnable = BIT31;
constexpr UINT32 kVcIdShift = 24;
constexpr UINT32 kVc0Status = 0x1A;       // 16 bits; bit 1: negotiation pending
constexpr UINT32 kVc1Status = 0x26;
constexpr UINT32 kVcmStatus = 0x3E;
constexpr UINT16 kVcPending = BIT1;

// ---- Link ---------------------------------------------------------------------------------
constexpr UINT32 kDeviceStatus = 0x84;    // written back to clear
constexpr UINT32 kLinkControl = 0x88;     // byte access; bit 5 retrains
constexpr UINT8 kLinkRetrain = BIT5;
constexpr UINT32 kLinkStatus = 0x8A;      // 16 bits
constexpr UINT16 kLinkSpeedMask = 0xF;    // bits 3:0: current speed
constexpr UINT16 kLinkTraining = BIT11;
constexpr UINT32 kLinkControl2 = 0x98;    // 16 bits
constexpr UINT16 kTargetSpeedMask = 0xF;
constexpr UINT16 kSelectableDeemphasis = BIT6;
constexpr UINT32 kLinkStatus2 = 0x9A;     // 16 bits
constexpr UINT16 kEqualizationComplete = BIT1;
constexpr UINT32 kErrorStatus = 0xA4;     // written back to clear; bits 2:0 tell the kind
constexpr UINT32 kErrorKindMask = 0x7;
constexpr UINT32 kErrorControl = 0xA8;    // kind 1: bits 7:6 cleared, bit 5 set
constexpr UINT32 kErrorControlClear = 0xC0;
constexpr UINT32 kErrorControlSet = 0x20;
constexpr UINT32 kLinkState = 0x214;      // bits 19:16: 7 once the link is up
constexpr UINT32 kLinkStateShift = 16;
constexpr UINT32 kLinkStateMask = 0xF;
constexpr UINT32 kLinkStateUp = 7;
constexpr UINT32 kLinkTuning = 0x22C;     // (old & 0xFFFF2020) | 0x2020
constexpr UINT32 kLinkTuningKeep = 0xFFFF2020u;
constexpr UINT32 kLinkTuningValue = 0x2020u;
constexpr UINT32 kPhyControl25C = 0x25C;  // (old & 0xFFFFA7FF) | 0x2000, DMI only
constexpr UINT32 kPhyControl25CKeep = 0xFFFFA7FFu;
constexpr UINT32 kPhyControl25CValue = 0x00002000u;
constexpr UINT32 kUpstreamDecode = 0xA78; // byte; bit 1 set on parts without PEG
constexpr UINT8 kUpstreamDecodeNoPeg = BIT1;
constexpr UINT32 kSpeedTuning = 0xC28;    // bits 31:26 by the speed the link reached
constexpr UINT32 kSpeedTuningKeep = 0x03FFFFFFu;
constexpr UINT32 kSpeedTuningGen3 = 0x40000000u;
constexpr UINT32 kSpeedTuningGen2 = 0x20000000u;
constexpr UINT32 kSpeedTuningGen1 = 0x10000000u;
constexpr UINT32 kLaneReversal = 0xD0C;   // bit 20: lanes reversed
constexpr UINT32 kLaneReversed = BIT20;
constexpr UINT32 kLinkFixedA = 0xD64;     // both written with kLinkFixedValue by the agent's step
constexpr UINT32 kLinkFixedB = 0xD68;
constexpr UINT32 kLinkFixedValue = 0x03010000u;
constexpr UINT32 kEqualizationControl = 0xD98;  // bit 0: take the static coefficients
constexpr UINT32 kEqStaticApply = BIT0;

}  // namespace DmiBarRegs
