/** @file
  HSIO lanes: the flexible I/O adapter's lane owners (sideband PchPid::kFia)
  and the lane PHY registers (PchPid::kHsioPhy0..4, each lane at
  kLaneStride x its index in the PHY). The HSIO tables' rows stay data.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace HsioRegs {
// FIA: lane L's owner code is the 4-bit field L mod 8 of kLaneOwner + 4 x (L / 8).
constexpr UINT32 kLaneOwner = 0x250;
constexpr UINT32 kLaneOwner1 = 0x254;
constexpr UINT32 kLaneOwner2 = 0x258;
constexpr UINT32 kLaneOwner3 = 0x25C;
constexpr UINT32 kLanesPerOwnerRegister = 8;
constexpr UINT32 kOwnerBits = 4;
constexpr UINT8 kOwnerMask = 0xF;
constexpr UINT8 kOwnerPcie = 0;
constexpr UINT8 kOwnerSata = 2;
constexpr UINT32 kFiaControl = 0x20;           // bit 31 set at the end of the policy pass
constexpr UINT32 kFiaControlDone = BIT31;

// Lane PHY registers, offsets from the lane's block.
constexpr UINT32 kLaneStride = 0x200;
constexpr UINT32 kLaneStatus = 0x00;           // bit 31 read by the lanes 14-17 fix-up
constexpr UINT32 kLaneStatusBit = 31;
constexpr UINT32 kLanePcieFixup = 0x04;        // |= 0xC000 on PCIe lanes
constexpr UINT32 kLanePcieFixupBits = 0xC000;
constexpr UINT32 kLaneTuning94 = 0x94;         // PCIe: bits 8-13, 16-21
constexpr UINT32 kLaneTuning98 = 0x98;         // SATA: bits 0-5, 8-13, 16-21; PCIe: bits 8-13
constexpr UINT32 kLaneTuningA0 = 0xA0;         // bits 8-13, 16-21, 24-29
constexpr UINT32 kLanePcieFixup2 = 0xDC;       // |= 0x02000000 on PCIe lanes
constexpr UINT32 kLanePcieFixup2Bits = 0x02000000u;
constexpr UINT32 kLaneFixup13C = 0x13C;        // bit 29 := NOT lane status bit 31 (lanes 14-17)
constexpr UINT32 kLaneFixup13CBit = BIT29;
constexpr UINT32 kLaneSataTuning150 = 0x150;   // bits 24-29
constexpr UINT32 kLaneSataTuning154 = 0x154;   // bits 0-5, 8-13
constexpr UINT32 kLanePcieTuning164 = 0x164;   // bits 16-20 (and-mask 0xFFE0FFFF)
constexpr UINT32 kLanePcieTuning164Keep = 0xFFE0FFFFu;
constexpr UINT32 kLaneSataTuning168 = 0x168;   // bit 16 set with the 0x150 field
constexpr UINT32 kLaneSataTuning168Bit = BIT16;
// A tuning field is six bits wide.
constexpr UINT32 kTuningFieldMask = 0x3F;

// Common PHY registers.
constexpr UINT32 kPhy3Gen2Probe = 0x38;        // read before the second-generation fix-up
constexpr UINT32 kPhy3Gen2Fixup = 0x8238;
constexpr UINT32 kPhy3Gen2FixupValue = 0x7A;
constexpr UINT32 kPhy0XhciHold = 0x8088;       // bits 3 and 5 cleared while xHCI is set up (high-end)
constexpr UINT32 kPhy0XhciHoldBits = 0x28;
constexpr UINT32 kPhy1PcieScale = 0x8108;      // bit 10 enable, bits 16-23 the scale
constexpr UINT32 kPhy1PcieScaleEnable = BIT10;
constexpr UINT32 kPhy1PcieScaleKeep = 0xFF00FFFFu;
constexpr UINT32 kPhy1PcieScaleShift = 16;
constexpr UINT32 kPhy1PcieScaleApply = 0x810C;  // bit 0
constexpr UINT32 kPhy1PcieScaleApplyBit = BIT0;
}  // namespace HsioRegs
