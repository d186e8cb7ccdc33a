/** @file
  The PHY shared by the DMI link (in DMIBAR) and the PCIe graphics ports (in
  the configuration space of 0:1.0, and 0:1.1/0:1.2 for the equalization
  control): per-bundle and per-lane PHY registers, the lane equalization
  control registers holding transmitter presets, and the coefficient override
  window. Offsets count from the port block.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace LinkPhyRegs {

// ---- Bundles (lane pairs) and lanes -------------------------------------------------------
constexpr UINT32 kBundleStride = 32;
constexpr UINT32 kBundle904 = 0x904;
constexpr UINT32 kBundle908 = 0x908;
constexpr UINT32 kBundle90C = 0x90C;
constexpr UINT32 kBundle910 = 0x910;       // bits 9:6: the board's bundle value
constexpr UINT32 kBundleValueShift = 6;
constexpr UINT32 kBundleValueMask = 0xFu << 6;
constexpr UINT32 kBundle91C = 0x91C;
constexpr UINT32 kLaneStride = 16;
constexpr UINT32 kLaneA00 = 0xA00;
constexpr UINT32 kLaneA04 = 0xA04;
constexpr UINT32 kLane70C = 0x70C;
constexpr UINT32 kLane808 = 0x808;
constexpr UINT32 kDmiCommonC04 = 0xC04;    // DMI only
constexpr UINT32 kDmiCommonC08 = 0xC08;

// ---- Equalization -------------------------------------------------------------------------
// Lane equalization control: two lanes per register, lane / 2 selects it.
constexpr UINT32 kLaneEqControl = 0xDA0;
constexpr UINT32 LaneEqControl(UINT32 Lane) { return kLaneEqControl + 4 * (Lane / 2); }
constexpr UINT32 kLaneEqKeep = 0x80F080F0u;      // bits a lane-pair write keeps
constexpr UINT32 kLaneEqDownstreamShift = 0;     // + 16 for the odd lane
constexpr UINT32 kLaneEqUpstreamShift = 8;
constexpr UINT32 kLaneEqHintShift = 12;
constexpr UINT32 kLaneEqOddLaneShift = 16;
constexpr UINT8 kPresetMax = 9;
constexpr UINT8 kHintMax = 6;
constexpr UINT32 kEqControlDD8 = 0xDD8;          // link equalization controls
constexpr UINT32 kEqStaticCoefficients = BIT1;
constexpr UINT32 kEqPhase3Software = BIT14;
constexpr UINT32 kEqPhase2Bypass = BIT15;
constexpr UINT32 kPegEqTableFirst = 0xDC0;       // PEG: seven fixed equalization words from here

// ---- Coefficient override window ------------------------------------------------------------
constexpr UINT32 kCoefficientWindow = 0x384;
constexpr UINT32 kCoefLaneShift = 19;
constexpr UINT32 kCoefLaneMask = 0xFu << 19;
constexpr UINT32 kCoefReadFullSwing = 0x02840000u;  // with the lane: latch the lane's full swing
constexpr UINT32 kCoefWrite = BIT18;                // with lane and values: override the lane
constexpr UINT32 kCoefCursorShift = 12;
constexpr UINT32 kCoefPreShift = 6;
constexpr UINT32 kCoefFieldMask = 0x3F;
constexpr UINT32 kFullSwingShift = 6;               // bits 11:6 of the read-back
constexpr UINT8 kCoefMax = 63;
constexpr UINT32 kDmiCoefInit = 0x000560C7u;        // per DMI lane, bits 20:18 cleared after
constexpr UINT32 kDmiCoefInitClear = 0x7u << 18;

}  // namespace LinkPhyRegs
