/** @file
  The processor side of the DMI link, in the DMIBAR window (its base in host
  bridge register HostBridgeRegs::kDmiBar).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace DmiBarRegs {

// Bits 30-31 both clear: the part offers the low I/O supply voltage.
constexpr UINT32 kIoSupplyOptions = 0xB38;
constexpr UINT32 kIoSupplyOptionsShift = 30;

}  // namespace DmiBarRegs
