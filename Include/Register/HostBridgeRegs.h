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
constexpr UINT32 kPciExBar = 0x60;        // PCIEXBAR, low half; bit 0 enables, base in bits 31:3
constexpr UINT32 kDmiBar = 0x68;          // DMIBAR, low half; bit 0 enables the window
constexpr UINT32 kDmiBarHigh = 0x6C;      // DMIBAR, upper half
constexpr UINT32 kMeSegBase = 0x70;       // the engine's DRAM segment, 64 bits
constexpr UINT32 kMeSegBaseHigh = 0x74;   // its upper half
constexpr UINT32 kTopOfLowDram = 0xBC;    // bits 20-31: top of DRAM below 4 GB
constexpr UINT32 kCapabilityA = 0xE4;     // fuses: what the memory controller may do
constexpr UINT32 kCapabilityB = 0xE8;
constexpr UINT32 kCapabilityC = 0xEC;

constexpr UINT32 kBarEnable = BIT0;       // in kMchBar, kDmiBar and kEpBar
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

// ---- System agent: windows, graphics control, device enables, link fuses ----------------
constexpr UINT32 kEpBar = 0x40;           // EPBAR, low half; bit 0 enables the window
constexpr UINT32 kEpBarHigh = 0x44;
constexpr UINT32 kGraphicsControl = 0x50; // GGC, 16 bits
constexpr UINT16 kGgcVgaDisable = BIT1;   // legacy VGA decode off for the integrated device
constexpr UINT32 kGgcGttSizeShift = 6;    // bits 7:6: GTT size
constexpr UINT16 kGgcGttSizeMask = 0x00C0;
constexpr UINT32 kGgcStolenShift = 8;     // bits 15:8: pre-allocated graphics memory
constexpr UINT16 kGgcKeepLow = 0x00FF;    // what a new stolen-memory selector leaves
constexpr UINT16 kGgcKeepOnDisable = 0x003D;
constexpr UINT32 kDeviceEnable = 0x54;    // DEVEN: which of the agent's functions answer
constexpr UINT32 kDevenPeg10 = BIT3;      // 0:1.0
constexpr UINT32 kDevenPeg11 = BIT2;      // 0:1.1
constexpr UINT32 kDevenPeg12 = BIT1;      // 0:1.2
constexpr UINT32 kDevenPegMask = 0x0E;
constexpr UINT32 kDevenIgd = BIT4;        // 0:2.0
constexpr UINT32 kDevenErrorCounter = BIT14; // 0:7.0, the PEG link-error counters
// Capability fuses of the DMI link.
constexpr UINT32 kCapADmiGen1Only = BIT22;   // in kCapabilityA
constexpr UINT32 kCapBDmiGen2Max = BIT15;    // in kCapabilityB
constexpr UINT32 kCapBPegGen3Disabled = BIT20;

// ---- Memory map, as the DRAM engine programs it (bytes, 1 MB granular) --------------------
constexpr UINT16 kGgcGraphicsDevice = BIT2;  // in kGraphicsControl
constexpr UINT32 kDpr = 0x5C;               // DMA-protected range
constexpr UINT32 kDprSizeShift = 4;         // MB, 8 bits
constexpr UINT32 kDprSizeMask = 0xFF0;
constexpr UINT32 kDprEnable = BIT2;
constexpr UINT32 kMeSegMask = 0x78;         // 64 bits
constexpr UINT32 kMeSegMaskEnable = BIT11;
constexpr UINT32 kRemapBase = 0x90;         // 64 bits
constexpr UINT32 kRemapLimit = 0x98;        // 64 bits
constexpr UINT32 kTom = 0xA0;               // 64 bits
constexpr UINT32 kTouud = 0xA8;             // 64 bits
constexpr UINT32 kBdsm = 0xB0;
constexpr UINT32 kBgsm = 0xB4;
constexpr UINT32 kTsegmb = 0xB8;
constexpr UINT32 kStolenBaseMask = 0xFFF00000u;    // bits 20-31 of kBdsm, kBgsm and kTsegmb: the base
constexpr UINT64 kHighMapMask = 0x7FFFF00000ull;   // bits 20-38 of kTom, kTouud, kRemapBase, kRemapLimit

// ---- SMRAM control (8 bits) ----------------------------------------------------------------
constexpr UINT32 kSmramControl = 0x88;
constexpr UINT8 kSmramCompatibleBase = 0x02;  // bits 2:0 read 010: the legacy window at 0xA0000
constexpr UINT8 kSmramGlobalEnable = BIT3;    // SMRAM (TSEG and the legacy window) decodes for SMM
constexpr UINT8 kSmramLock = BIT4;            // the register is read-only until reset; open forced off
constexpr UINT8 kSmramClosed = BIT5;          // data accesses to the legacy window go to the bus
constexpr UINT8 kSmramOpen = BIT6;            // the legacy window is visible outside SMM

}  // namespace HostBridgeRegs
