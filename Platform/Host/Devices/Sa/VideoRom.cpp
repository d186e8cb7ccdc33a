/** @file
  The shadowed legacy video ROM (see VideoRom.h).
**/
#include "VideoRom.h"

namespace Host {

RegisterFile &InstallLegacyVideoRom(Machine &M, uint16_t VendorId, uint16_t DeviceId) {
  auto &Rom = M.AddDevice<RegisterFile>("legacy-video-rom", kLegacyVideoRomSize);
  Rom.SetResetValue(0x00, 2, 0xAA55);
  Rom.SetResetValue(0x02, 1, kLegacyVideoRomSize / 512);
  Rom.SetResetValue(0x18, 2, kLegacyVideoRomPcirOffset);
  Rom.SetResetValue(kLegacyVideoRomPcirOffset + 0, 4, 0x52494350);  // "PCIR"
  Rom.SetResetValue(kLegacyVideoRomPcirOffset + 4, 2, VendorId);
  Rom.SetResetValue(kLegacyVideoRomPcirOffset + 6, 2, DeviceId);
  // Shadowed and write-protected: the header and the data structure keep their bytes.
  for (uint64_t Offset = 0; Offset < kLegacyVideoRomPcirOffset + 8; Offset += 4) Rom.SetReadOnlyMask(Offset, 4, 0xFFFFFFFFu);
  M.router().ClaimMmio(kLegacyVideoRomBase, kLegacyVideoRomSize, &Rom);
  return Rom;
}

}  // namespace Host
