/** @file
  The host bridge's configuration space (bus 0, device 0, function 0): its
  identity, the windows it places (MCHBAR, DMIBAR), the top of low DRAM and
  the capability registers that bound what the memory controller may run.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace HostBridgeRegs {

constexpr UINT32 kDeviceId = 0x02;        // 16 bits: tells the processor SKUs apart
constexpr UINT32 kMchBar = 0x48;          // MCHBAR, low half; bit 0 enables the window
constexpr UINT32 kMchBarHigh = 0x4C;      // MCHBAR, upper half
constexpr UINT32 kDmiBar = 0x68;          // DMIBAR, low half; bit 0 enables the window
constexpr UINT32 kDmiBarHigh = 0x6C;      // DMIBAR, upper half
constexpr UINT32 kMeSegBase = 0x70;       // the engine's DRAM segment, low half
constexpr UINT32 kMeSegBaseHigh = 0x74;   // upper half
constexpr UINT32 kTopOfLowDram = 0xBC;    // bits 20-31: top of DRAM below 4 GB
constexpr UINT32 kCapabilityA = 0xE4;     // fuses: what the memory controller may do
constexpr UINT32 kCapabilityB = 0xE8;
constexpr UINT32 kCapabilityC = 0xEC;
constexpr UINT32 kDeviceEnables = 0x54;     // bit 4: integrated graphics

constexpr UINT32 kBarEnable = BIT0;       // in kMchBar and kDmiBar
constexpr UINT32 kTopOfLowDramMask = 0xFFF00000u;

// The three capability words, read together; the fields the memory engine uses.
struct Capabilities {
  UINT32 A, B, C;
  // Highest data-rate code the fuses allow (0 = no limit given), per memory type.
  UINT32 MaxRateCodeDdr4() const { return (C >> 17) & 7; }
  UINT32 MaxRateCodeLpddr3() const { return (C >> 14) & 7; }
  UINT32 MaxRateCodeDdr3() const { return (B >> 4) & 7; }
  // Non-zero when the 100 MHz reference clock is allowed.
  UINT32 Reference100MHz() const { return (B >> 21) & 7; }
  // The processor takes the power-mailbox memory setting and unlimited rates.
  BOOLEAN UnlimitedRates() const { return (A & BIT3) != 0; }
};

}  // namespace HostBridgeRegs
