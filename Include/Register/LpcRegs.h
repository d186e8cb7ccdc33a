/** @file
  LPC/eSPI bridge (0:31.0): identity, generic I/O decode ranges and BIOS
  control; the eSPI controller's SMI registers (sideband PchPid::kEspi).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace LpcRegs {
constexpr UINT32 kDeviceId = 0x02;
constexpr UINT32 kRevision = 0x08;
// Generic I/O decode range i at kGenericDecode + 4 x i: base bits 2-15,
// (length - 1) bits 18-23 (0xFC << 16), enable bit 0.
constexpr UINT32 kGenericDecode = 0x84;
constexpr UINT32 kGenericDecodeCount = 4;
constexpr UINT32 kDecodeBaseMask = 0xFFFC;
constexpr UINT32 kDecodeLengthShift = 16;
constexpr UINT32 kDecodeLengthMask = 0xFC;
constexpr UINT32 kDecodeEnable = BIT0;
// Bits 0-3 and 5 cleared as the operating system takes over the ACPI events.
constexpr UINT32 kAcpiEnableFixup = 0x94;
constexpr UINT32 kAcpiEnableFixupKeep = 0xFFFFFFD0u;
constexpr UINT32 kBiosControl = 0xDC;          // bit 0 write enable, bit 1 lock enable, bit 8 BIOS-write status (write one to clear)
constexpr UINT32 kBiosWriteEnable = BIT0;       // the BIOS region writable
constexpr UINT32 kBiosLockEnable = BIT1;        // set once, kept until a reset
constexpr UINT32 kSmmWriteOnly = BIT5;          // BIOS writes only from SMM; set once, kept until a reset
constexpr UINT32 kBiosWriteStatus = BIT8;
constexpr UINT32 kBiosControlWriteOneToClear = BIT8 | BIT10;
}  // namespace LpcRegs

namespace EspiRegs {
constexpr UINT32 kSlaveStatus = 0xC00C;        // the eSPI slave's error SMI status
constexpr UINT32 kPeripheralChannel0 = 0x4020;  // SMI enable/status of the channels, per slave
constexpr UINT32 kPeripheralChannel1 = 0x4030;
constexpr UINT32 kPeripheralChannel2 = 0x4040;
constexpr UINT32 kPeripheralChannel3 = 0x4050;
}  // namespace EspiRegs
