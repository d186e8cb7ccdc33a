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

// (end of processor and host bridge)

}  // namespace AddressMap
