/** @file
  The platform's own SMBIOS records, which setup's system information reads:
  the processor (type 4) with its caches (type 7), the memory array (16),
  one memory device per memory position the board enables (17): a DIMM
  socket, sized from the SPD image of the module in it, or a device soldered
  down (DDR4, LPDDR3 and DDR3 layouts), the array's mapped range (19), and
  one portable battery record (22) per battery of the board description.
  The desktop boards have no battery, so they get no type 22.
**/
#pragma once
#include <Boards/Board.h>
#include <Services/Smbios.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace Host {

struct PlatformSmbiosInput {
  uint32_t CpuSignature = 0;
  uint16_t CpuMhz = 3600;
  // The processor's cores and threads (0: unknown) and whether it has VMX.
  uint8_t CpuCores = 0, CpuThreads = 0;
  bool CpuVmx = false;
  // The memory positions the board enables (channel x 2 + DIMM, 0-3), in
  // order; none given: the four sockets of a desktop.
  std::optional<std::vector<uint8_t>> Positions;
  // Modules in sockets by SMBus address (0x50-0x53: channel 0/1, DIMM 0/1),
  // 512-byte SPD images.
  std::vector<std::pair<uint8_t, std::array<uint8_t, 512>>> Dimms;
  // Devices soldered down, by position, with their SPD images.
  std::vector<std::pair<uint8_t, std::array<uint8_t, 512>>> MemoryDown;
  // The board's portable batteries, in order (none: no type 22 record).
  std::vector<BoardBattery> Batteries;
};

// What a board description gives the records: its processor, the memory
// positions its channels' DIMM-slot settings enable with the modules and
// soldered devices in them, and its batteries.
PlatformSmbiosInput PlatformSmbiosInputOf(const BoardDescription &Board);

// Adds the records (in the order types 7, 4, 16, 17..., 19, 22...); returns how many.
size_t AddPlatformSmbiosRecords(SmbiosService &Smbios, const PlatformSmbiosInput &Input);

// An SPD image's module size in MB and its rate in MT/s (DDR4, LPDDR3 and
// DDR3 images; 0 for any other kind).
uint32_t SpdModuleMb(const std::array<uint8_t, 512> &Spd);
uint32_t SpdRateMts(const std::array<uint8_t, 512> &Spd);

}  // namespace Host
