/** @file
  The host bridge's (PCI 0:0.0) memory-map registers as the DRAM engine
  programs them: top of memory and of low and upper DRAM, the remap window,
  TSEG, the DMA-protected range, graphics stolen memory and its translation
  table, and the management engine's stolen memory. Addresses are in bytes,
  1 MB granular.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace HostBridgeMapRegs {

constexpr UINT32 kGgc = 0x50;               // graphics control, 16 bits
constexpr UINT32 kGgcGraphicsDevice = BIT2;
constexpr UINT32 kGgcGttShift = 6;          // 2 bits
constexpr UINT32 kGgcStolenShift = 8;       // 8 bits
constexpr UINT32 kDpr = 0x5C;               // DMA-protected range
constexpr UINT32 kDprSizeShift = 4;         // MB, 8 bits
constexpr UINT32 kDprSizeMask = 0xFF0;
constexpr UINT32 kDprEnable = BIT2;
constexpr UINT32 kMesegBase = 0x70;         // 64 bits
constexpr UINT32 kMesegMask = 0x78;         // 64 bits
constexpr UINT32 kMesegMaskEnable = BIT11;
constexpr UINT32 kRemapBase = 0x90;         // 64 bits
constexpr UINT32 kRemapLimit = 0x98;        // 64 bits
constexpr UINT32 kTom = 0xA0;               // 64 bits
constexpr UINT32 kTouud = 0xA8;             // 64 bits
constexpr UINT32 kBdsm = 0xB0;
constexpr UINT32 kBgsm = 0xB4;
constexpr UINT32 kTsegmb = 0xB8;
constexpr UINT32 kTolud = 0xBC;

}  // namespace HostBridgeMapRegs
