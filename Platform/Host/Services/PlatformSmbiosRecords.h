/** @file
  The platform's own SMBIOS records, which setup's system information reads:
  the processor (type 4) with its caches (type 7), the memory array (16),
  one memory device per DIMM slot (17) and the array's mapped range (19),
  from the board's processor signature and DIMM SPD images. The desktop
  boards have no portable battery, so no type 22 is added.
**/
#pragma once
#include <Services/Smbios.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace Host {

struct PlatformSmbiosInput {
  uint32_t CpuSignature = 0;
  uint16_t CpuMhz = 3600;
  // DIMMs by SMBus address (0x50-0x53: channel 0/1, DIMM 0/1), 512-byte SPD images.
  std::vector<std::pair<uint8_t, std::array<uint8_t, 512>>> Dimms;
};

// Adds the records (in the order types 7, 4, 16, 17..., 19); returns how many.
size_t AddPlatformSmbiosRecords(SmbiosService &Smbios, const PlatformSmbiosInput &Input);

// A DDR4 SPD image's module size in MB (0 when not DDR4) and its rate in MT/s.
uint32_t SpdModuleMb(const std::array<uint8_t, 512> &Spd);
uint32_t SpdRateMts(const std::array<uint8_t, 512> &Spd);

}  // namespace Host
