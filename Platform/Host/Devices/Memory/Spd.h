/** @file
  SPD EEPROMs of the simulated DIMMs: 512-byte images for DDR4, DDR3L
  (1.35 V) and LPDDR3 modules, and the EEPROM as a slave of the SMBus model.
  Images carry valid JEDEC CRC-16 checksums so that outside decoders accept them.
**/
#pragma once
#include "../Hub/Smbus.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Host {

using SpdImage = std::array<uint8_t, 512>;

struct Ddr4SpdSettings {
  uint32_t Rate = 2400;             // 2133, 2400 or 2666 MT/s
  uint8_t DensityCode = 5;          // 8 Gb
  uint8_t WidthCode = 1;            // x8
  uint8_t Ranks = 2;
  bool Ecc = false;
  uint8_t ModuleType = 2;           // unbuffered
  std::string PartNumber = "QX4U8G24-A";
  // Extreme memory profiles: bit 0 profile 1 (3200 MT/s at 1.35 V), bit 1 profile 2 (2667 MT/s).
  uint8_t XmpProfiles = 0;
  uint8_t XmpTckMtb = 5;            // profile 1's tCK in 125 ps units
};
struct Ddr3SpdSettings {
  uint8_t DensityCode = 3;          // 2 Gb
  uint8_t Ranks = 2;
  uint8_t ModuleType = 2;
  bool LowVoltage = true;           // declares 1.35 V operation
  std::string PartNumber = "QX3L4G16-B";
  bool Xmp = false;                 // extreme memory profile 1: 2000 MT/s at 1.5 V
};
// The 512-byte LPDDR3 layout: tRCD at 26, tRPab 27, tRPpb 28, tRFCab 29-30, tRFCpb 31-32.
struct Lpddr3SpdSettings {
  uint8_t ModuleType = 14;
  std::string PartNumber = "QXLP8G18-C";
  uint32_t Rate = 1867;             // 1867 or 2133 MT/s
};

SpdImage MakeDdr4Spd(const Ddr4SpdSettings &S = {});
SpdImage MakeDdr3lSpd(const Ddr3SpdSettings &S = {});
SpdImage MakeLpddr3Spd(const Lpddr3SpdSettings &S = {});
// Rewrites the JEDEC CRC-16 of the image's first block (and the second for the 512-byte layout).
void FixSpdCrc(SpdImage &Image);
// The JEDEC SPD CRC-16 (polynomial 0x1021, initial 0).
uint16_t SpdCrc16(const uint8_t *Data, size_t Length);
// A hex dump (16 bytes a line, "offset: xx xx ...") of Count bytes.
std::string SpdHexDump(const SpdImage &Image, size_t Count);

// A DIMM's EEPROM on the SMBus. The page of 512-byte devices is chosen by the
// page-select addresses 0x36/0x37, which every EEPROM on the bus shares.
class SpdEeprom : public SmbusSlave {
public:
  explicit SpdEeprom(const SpdImage &Image, uint8_t *SharedPage) : mImage(Image), mPage(SharedPage) {}
  bool ReadByte(uint8_t Command, uint8_t &Value) override {
    Value = mImage[(*mPage ? 256u : 0u) + Command];
    return true;
  }
  SpdImage &Image() { return mImage; }

private:
  SpdImage mImage;
  uint8_t *mPage;
};

class SpdPageSelect : public SmbusSlave {
public:
  SpdPageSelect(uint8_t *SharedPage, uint8_t Page) : mPage(SharedPage), mValue(Page) {}
  bool Quick(bool Read) override { *mPage = mValue; return true; }
  bool SendByte(uint8_t) override { *mPage = mValue; return true; }
  bool WriteByte(uint8_t, uint8_t) override { *mPage = mValue; return true; }

private:
  uint8_t *mPage;
  uint8_t mValue;
};

}  // namespace Host
