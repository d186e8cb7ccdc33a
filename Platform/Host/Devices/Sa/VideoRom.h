/** @file
  The legacy video ROM as the graphics device's option ROM leaves it shadowed
  at 0xC0000: the 0x55AA signature, the PCI data structure pointer at 0x18 and
  the structure itself ("PCIR", vendor and device ids); those bytes are
  write-protected.
**/
#pragma once
#include <Machine.h>

#include <cstdint>

namespace Host {

constexpr uint64_t kLegacyVideoRomBase = 0xC0000;
constexpr uint64_t kLegacyVideoRomSize = 0x8000;
constexpr uint16_t kLegacyVideoRomPcirOffset = 0x40;  // where this image keeps its data structure (chosen)

// Claims [0xC0000, +32 KB) with such an image naming VendorId and DeviceId.
RegisterFile &InstallLegacyVideoRom(Machine &M, uint16_t VendorId, uint16_t DeviceId);

}  // namespace Host
