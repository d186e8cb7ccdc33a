/** @file
  The platform's own SMBIOS records, which setup's system information reads:
  the processor (type 4) with its caches (type 7), the memory array (16),
  one memory device per DIMM slot (17) sized from its SPD image (DDR4,
  LPDDR3 and DDR3 layouts), the array's mapped range (19), and one portable
  battery record (22) per battery of the board description. The desktop
  boards have no battery, so they get no type 22.
**/
#pragma once
#include <Boards/Board.h>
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
  // The board's portable batteries, in order (none: no type 22 record).
  std::vector<BoardBattery> Batteries;
};

// Adds the records (in the order types 7, 4, 16, 17..., 19, 22...); returns how many.
size_t AddPlatformSmbiosRecords(SmbiosService &Smbios, const PlatformSmbiosInput &Input);

// An SPD image's module size in MB and its rate in MT/s (DDR4, LPDDR3 and
// DDR3 images; 0 for any other kind).
uint32_t SpdModuleMb(const std::array<uint8_t, 512> &Spd);
uint32_t SpdRateMts(const std::array<uint8_t, 512> &Spd);

}  // namespace Host
