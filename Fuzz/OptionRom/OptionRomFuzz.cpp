// IsLegacyOnlyOptionRom over option-ROM images from a display card: the
// input is the ROM, in a buffer of exactly its size, so any read past the
// size is caught; the walk must end on every input.
#include "FuzzTarget.h"

#include <Devices/Sa/PciFunctionModel.h>

#include "SaPreMem.h"

namespace {

void RunOne(const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> Rom(Data, Data + Size);
  Rom.shrink_to_fit();
  (void)IsLegacyOnlyOptionRom(UINT32(Rom.size()), Rom.empty() ? nullptr : Rom.data());
  // The same bytes judged as a shorter ROM never look past the shorter size.
  if (Rom.size() > 1) (void)IsLegacyOnlyOptionRom(UINT32(Rom.size() / 2), Rom.data());
}

std::vector<Fuzz::Bytes> Seeds() {
  using Host::BuildOptionRom;
  std::vector<Fuzz::Bytes> Out = {
      BuildOptionRom({{0, 0, 2}}),
      BuildOptionRom({{0, 0, 2}, {3, 0x8664, 2}}),
      BuildOptionRom({{0, 0, 2}, {3, 0x014C, 2}}),
      BuildOptionRom({{3, 0x0EBC, 2}}),
      BuildOptionRom({{0, 0, 0}, {3, 0x8664, 1}}),
  };
  Fuzz::Bytes ZeroLength = BuildOptionRom({{0, 0, 0}});
  ZeroLength[0x1C + 0x15] = 0;   // not the last image, length 0
  Out.push_back(ZeroLength);
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"OptionRom", RunOne, Seeds};
