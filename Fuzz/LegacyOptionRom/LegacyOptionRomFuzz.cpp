// OptionRomMatches over the legacy option-ROM images the boot flow reads from
// firmware-volume files: the input is the image, in a buffer of exactly its
// size, so any read past it is caught; the device-list walk must end on every
// input. The first four bytes pick the vendor and device asked about.
#include "FuzzTarget.h"

#include "RemoteBoot.h"

#include <cstring>

namespace {

void RunOne(const uint8_t *Data, size_t Size) {
  if (Size < 4) return;
  UINT16 Vendor, Device;
  std::memcpy(&Vendor, Data, 2);
  std::memcpy(&Device, Data + 2, 2);
  std::vector<uint8_t> Image(Data + 4, Data + Size);
  Image.shrink_to_fit();
  (void)OptionRomMatches(Image.empty() ? nullptr : Image.data(), Image.size(), Vendor, Device);
  if (Image.size() > 1) (void)OptionRomMatches(Image.data(), Image.size() / 2, Vendor, Device);
}

// Vendor 0x8086 device 0x15B8 asked; an image with its data structure at 0x40 and a device list.
Fuzz::Bytes Seed(UINT16 ImageDevice, UINT8 Revision, std::vector<UINT16> List, size_t Size) {
  Fuzz::Bytes Out = {0x86, 0x80, 0xB8, 0x15};
  Fuzz::Bytes Rom(Size, 0);
  Rom[0] = 0x55;
  Rom[1] = 0xAA;
  Rom[0x18] = 0x40;
  std::memcpy(&Rom[0x40], "PCIR", 4);
  Rom[0x44] = 0x86;
  Rom[0x45] = 0x80;
  std::memcpy(&Rom[0x46], &ImageDevice, 2);
  Rom[0x4C] = Revision;
  if (!List.empty()) {
    Rom[0x48] = 0x20;
    for (size_t I = 0; I < List.size() && 0x60 + 2 * I + 2 <= Size; I++) std::memcpy(&Rom[0x60 + 2 * I], &List[I], 2);
  }
  Out.insert(Out.end(), Rom.begin(), Rom.end());
  return Out;
}

std::vector<Fuzz::Bytes> Seeds() {
  return {Seed(0x15B8, 3, {}, 0x200), Seed(0x15B7, 3, {0x15B7, 0x15B8, 0}, 0x200),
          Seed(0x15B7, 3, {0x1111, 0x2222}, 0x64), Seed(0x15B7, 2, {0x15B8, 0}, 0x80)};
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"LegacyOptionRom", RunOne, Seeds};
