/** @file
  The hub's fuse-disable register in the PWRM window and the PWRM registers
  written next to it early in every boot. Each set fuse bit reports a
  function that this part of the hub does not have; the pre-memory hub code
  hides the matching functions from the fabric.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace PwrmFuseRegs {

constexpr UINT32 kEarlyControl = 0x10;          // written 0x10 early in every boot
constexpr UINT32 kHighEndFixup = 0x624;         // bits 4-5 set on high-end hubs
constexpr UINT32 kFuseDisable = 0x644;          // read only: functions fused off

// Fields of kFuseDisable.
constexpr UINT32 kFuseFunctionA = BIT0;         // PSF1 0x21C (low-power) or PSF3 0x171C (high-end)
constexpr UINT32 kFuseFunctionB = BIT1;         // PSF3 0x81C
constexpr UINT32 kFuseFunctionC = BIT2;         // PSF1 0x31C (low-power)
constexpr UINT32 kFusePsf2Group = BIT4;         // PSF2 functions 0-2 (low-power)
constexpr UINT32 kFusePsf3Group = BIT6;         // PSF3 functions 0-10
constexpr UINT32 kFuseFixedPsf1 = BIT15;        // the fixed PSF1 function
constexpr UINT32 kFusePsf2Fixed = BIT19;        // PSF2 0x61C (low-power) or 0x21C (high-end)

}  // namespace PwrmFuseRegs
