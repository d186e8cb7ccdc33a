/** @file
  The SPI flash controller (0:31.5): BIOS control in configuration space and
  the hardware-sequencing registers behind its BAR (AddressMap::kPchSpiBar).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace SpiRegs {
// Configuration space.
constexpr UINT32 kBar0 = 0x10;
constexpr UINT32 kBarMask = 0xFFFFF000u;
constexpr UINT32 kBarSize = 0x1000;
constexpr UINT32 kBiosControl = 0xDC;
constexpr UINT8 kWriteProtectDisable = BIT0;
constexpr UINT8 kBiosLockEnable = BIT1;           // set once, kept until a reset
constexpr UINT8 kPrefetchEnable = BIT2;
constexpr UINT8 kReadConfig = BIT2 | BIT3;
constexpr UINT8 kSmmWriteOnly = BIT5;            // writes allowed only from SMM; set once, kept until a reset
constexpr UINT8 kBiosInterfaceLockDown = BIT7;   // set once, kept until a reset
constexpr UINT32 kBiosWriteStatusBit = 8;      // bit numbers in the BIOS-control dword
constexpr UINT32 kAsyncSmiStatusBit = 10;
constexpr UINT32 kAsyncSmiEnableBit = 11;

// MMIO.
constexpr UINT32 kHsfsc = 0x04;                // hardware-sequencing status (0-15) and control (16-31)
constexpr UINT32 kFaddr = 0x08;                // flash address, 27 bits
constexpr UINT32 kFaddrMask = 0x07FFFFFF;
constexpr UINT32 kFdata = 0x10;                // 64-byte data window
constexpr UINT32 kFdataSize = 64;
constexpr UINT32 kFreg0 = 0x54;                // region n at + 4 x n: base bits 0-14, limit bits 16-30 (4 KB units)
constexpr UINT32 kRegionCount = 6;
constexpr UINT32 kRegionFieldMask = 0x7FFF;
constexpr UINT32 kRegionAbsent = 0x00007FFF;
constexpr UINT32 kFdoc = 0xB4;                 // descriptor section (bits 12-14) and dword index (bits 2-11)
constexpr UINT32 kFdocMask = 0x7FFC;
constexpr UINT32 kFdod = 0xB8;                 // the selected descriptor dword
constexpr UINT32 kComponent0Caps = 0xC4;       // bit 29: the part supports 64 KB erase
constexpr UINT32 kComponent1Caps = 0xC8;
constexpr UINT32 kCaps64KErase = BIT29;
constexpr UINT32 kStrapLock = 0xF0;            // bit 0
constexpr UINT32 kStrapOverrideControl = 0xF4;  // bit 0: the override value is valid
constexpr UINT32 kStrapOverrideValue = 0xF8;

// Hardware-sequencing status and control bits.
constexpr UINT32 kCycleDone = BIT0;
constexpr UINT32 kCycleError = BIT1;
constexpr UINT32 kCycleInProgress = BIT5;
constexpr UINT32 kLockedDown = BIT11;
constexpr UINT32 kGo = BIT16;
constexpr UINT32 kCycleShift = 17;             // bits 17-20
constexpr UINT32 kCycleMask = 0xF;
constexpr UINT32 kCountShift = 24;             // bits 24-29: bytes - 1
constexpr UINT32 kCountMask = 0x3F;
constexpr UINT32 kControlKeep = 0xC0E1FFFFu;
// Cycle codes.
constexpr UINT8 kCycleRead = 0;
constexpr UINT8 kCycleWrite = 2;
constexpr UINT8 kCycleErase4K = 3;
constexpr UINT8 kCycleErase64K = 4;
constexpr UINT8 kCycleReadSfdp = 5;
constexpr UINT8 kCycleReadJedecId = 6;
constexpr UINT8 kCycleWriteStatus = 7;
constexpr UINT8 kCycleReadStatus = 8;

// Descriptor dwords read through kFdoc/kFdod (section << 12 | index << 2).
constexpr UINT32 kDescriptorFlashMap0 = 0x004;  // bits 8-9: components - 1
constexpr UINT32 kDescriptorFlashMap1 = 0x008;  // bits 16-23 hub strap base / 16, 24-31 its length / 4
constexpr UINT32 kDescriptorFlashMap2 = 0x00C;  // bits 0-7 processor strap base / 16, 8-15 its length / 4
constexpr UINT32 kDescriptorComponents = 0x1000;  // bits 0-3 and 4-7: density of component 0 and 1
constexpr UINT32 kDescriptorSignature = 0x0FF0A55A;
}  // namespace SpiRegs
