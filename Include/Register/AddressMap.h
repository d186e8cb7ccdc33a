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

constexpr UINT32 kPchSidebandBase = 0xFD000000u;     // sideband window (P2SB BAR): port id x 64 KB + offset
constexpr UINT32 kPchSidebandSize = 0x01800000u;     // what the firmware reports for it
constexpr UINT32 kPchSidebandDecoded = 0x01000000u;  // 256 port ids x 64 KB decoded
constexpr UINT32 kPchSidebandPortStride = 0x10000u;
constexpr UINT32 kPchPwrmBase = 0xFE000000u;         // PMC power-management MMIO
constexpr UINT32 kPchSpiBar = 0xFE010000u;           // SPI controller BAR 0
constexpr UINT32 kPchDevice31Function7TempBar = 0xFE100000u;  // 0:31.7 BAR while it is set up
constexpr UINT32 kPchXhciTempBar = 0xFE600000u;      // xHCI BAR during the pre-memory table
constexpr UINT32 kPchXhciMmioSize = 0x10000u;
constexpr UINT32 kPchSataAbar = 0xFE200000u;         // SATA AHCI registers (0:23.0 BAR 5, 2 KB) as the platform places them
constexpr UINT32 kHpetPageSize = 0x1000u;            // the HPET decode: one of four pages from kHpetBase
constexpr UINT32 kHpetPageCount = 4;
constexpr UINT32 HpetPage(UINT32 Page) { return kHpetBase + Page * kHpetPageSize; }
constexpr UINT16 kPchAcpiBaseDefault = 0x1800;       // ACPI I/O block at power-on on the simulated boards
constexpr UINT16 kPchTcoBaseDefault = 0x400;         // TCO I/O block the DMI side reports
constexpr UINT16 kResetControlPort = 0xCF9;
constexpr UINT16 kApmControlPort = 0xB2;             // software SMI command
constexpr UINT16 kApmStatusPort = 0xB3;
constexpr UINT16 kPostCodePort = 0x80;               // and 0x81: the high byte of a 16-bit post code
constexpr UINT16 kPostCodeHighPort = 0x81;
constexpr UINT16 kPostCodeDecodeLength = 0x10;       // the LPC range opened at kPostCodePort
constexpr UINT16 kNmiStatusControlPort = 0x61;       // bit 4: the refresh toggle old software times with
constexpr UINT16 kPciConfigAddressPort = 0xCF8;
constexpr UINT16 kPciConfigDataPort = 0xCFC;

// (end of controller hub)

// ---------------------------------------------------------------------------
// Processor and host bridge: MCHBAR, DMIBAR, local APIC, TXT, flash-mapped ACM
// ---------------------------------------------------------------------------

constexpr UINT32 kMchBarDefault = 0xFED10000u;   // MCHBAR as the board places it (32 KB)
constexpr UINT32 kTxtPublicBase = 0xFED30000u;   // TXT public registers (64 KB)
constexpr UINT32 kPegErrorCounterBase = 0xFED85000u;  // PEG link-error counters (0:7.0 BAR 0) during the preset search
constexpr UINT32 kLocalApicBase = 0xFEE00000u;   // local APIC, xAPIC mode (4 KB)
// The flash is decoded in the 16 MB below 4 GB; a BIOS ACM is taken only from there.
constexpr UINT32 kAcmWindowBase = 0xFF000000u;
constexpr UINT64 kAcmWindowEnd = 0x100000000ull;  // exclusive

// (end of processor and host bridge)

// ---------------------------------------------------------------------------
// Legacy BIOS F-segment: the OS-recovery mailbox its recovery code reads
// ---------------------------------------------------------------------------

constexpr UINT32 kLegacyRecoveryRegionBase = 0xF8000u;     // unlocked around a mailbox write
constexpr UINT32 kLegacyRecoveryRegionLength = 133;
constexpr UINT32 kLegacyRecoveryRequest = 0xF807Au;        // UINT8: 1 = boot the recovery partition
constexpr UINT32 kLegacyRecoveryStartLba = 0xF807Bu;       // UINT32: its start LBA, 0xFFFFFFFF = none

// (end of legacy BIOS F-segment)

}  // namespace AddressMap
