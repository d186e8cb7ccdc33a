/** @file
  Fixed addresses of the platform, in one place: module code, device models and
  tests all name them from here, so a reader meets a word instead of a number
  and a board that moves a window changes one line.

  Registers inside these windows are named in the block headers beside this one.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace AddressMap {

// ---------------------------------------------------------------------------
// Platform-wide windows (decoded by the processor or the hub, used by everyone)
// ---------------------------------------------------------------------------

constexpr UINT32 kPciExpressBase = 0xF8000000u;  // PCI Express configuration window
constexpr UINT32 kHpetBase = 0xFED00000u;        // HPET, default decode (P2SB selects one of four pages)
constexpr UINT32 kTpmBase = 0xFED40000u;         // TPM locality 0

// (end of platform-wide windows)

// ---------------------------------------------------------------------------
// Controller hub: PWRM, sideband, SPI, SMBus and ACPI I/O defaults
// ---------------------------------------------------------------------------

// (end of controller hub)

// ---------------------------------------------------------------------------
// Processor and host bridge: MCHBAR, DMIBAR, local APIC, TXT, flash-mapped ACM
// ---------------------------------------------------------------------------

constexpr UINT32 kMchBarDefault = 0xFED10000u;   // MCHBAR as the board places it (32 KB)
constexpr UINT32 kTxtPublicBase = 0xFED30000u;   // TXT public registers (64 KB)
constexpr UINT32 kLocalApicBase = 0xFEE00000u;   // local APIC, xAPIC mode (4 KB)
// The flash is decoded in the 16 MB below 4 GB; a BIOS ACM is taken only from there.
constexpr UINT32 kAcmWindowBase = 0xFF000000u;
constexpr UINT64 kAcmWindowEnd = 0x100000000ull;  // exclusive

// The legacy configuration mechanism's I/O ports (bus 0 before the PCI Express window is up).
constexpr UINT16 kPciConfigAddressPort = 0xCF8;
constexpr UINT16 kPciConfigDataPort = 0xCFC;

// (end of processor and host bridge)

}  // namespace AddressMap
