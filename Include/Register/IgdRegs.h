/** @file
  The integrated graphics device (bus 0, device 2, function 0): its
  configuration registers and the registers the pre-memory step writes in its
  memory-mapped register space (GTTMMADR, placed temporarily).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace IgdRegs {

// ---- Configuration space ---------------------------------------------------------------
constexpr UINT32 kGttMmAdr = 0x10;          // register space BAR (64-bit); bits 31:24 placed by the step
constexpr UINT32 kGttMmAdrPlacedMask = 0xFF000000u;
constexpr UINT32 kGmAdr = 0x18;             // aperture BAR
constexpr UINT32 kAperture = 0x62;          // byte: aperture size selection
constexpr UINT8 kApertureKeepPrepare = 0xE1;
constexpr UINT8 kAperturePrepare = 0x01;
constexpr UINT8 kApertureKeep = 0xE0;
constexpr UINT8 kApertureMask = 0x7F;

// ---- Register space (from GTTMMADR) -------------------------------------------------------
constexpr UINT32 kPowerWellStatus = 0xC7200;   // bits 29:27: any set leaves 0xC7204 alone
constexpr UINT32 kPowerWellStatusMask = 0x38000000u;
constexpr UINT32 kPowerWellControl = 0xC7204;
constexpr UINT32 kPowerWellRequest = BIT3;
constexpr UINT32 kTuning12482C = 0x12482C;
constexpr UINT32 kTuning12482CKeep = 0x0000FEFFu;
constexpr UINT32 kTuning12482CValue = 0x00B40100u;
constexpr UINT32 kTuning1300B4 = 0x1300B4;
constexpr UINT32 kTuning1300B4Keep = 0x0000FFFEu;
constexpr UINT32 kTuning1300B4Value = 0x00B40001u;
constexpr UINT32 kRatioControl = 0xD00;        // from the processor's platform information
constexpr UINT32 kRatioControlKeep = 0xC0000000u;
constexpr UINT32 kRatioControlSet = 0x80000000u;
constexpr UINT32 kDisplayStrap = 0x4F074;      // bits 1:0 from the hub's soft strap on ULX parts
constexpr UINT32 kDisplayStrapMask = 0x3;
constexpr UINT32 kSize = 0x1000000;            // 16 MB of register space

// The hub soft strap read for kDisplayStrap.
constexpr UINT32 kSoftStrapOffset = 0xC4;

}  // namespace IgdRegs
