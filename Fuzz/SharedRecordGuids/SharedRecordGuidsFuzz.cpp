// The GUID list of the memory engine's shared HOB: the HOB may come from
// another producer, so its count is outside input. An entry is added only
// where it fits the data; nothing is written past it, and a refused add
// leaves the data as it was.
#include "FuzzTarget.h"

#include <Guid/MemoryTrainingData.h>

#include "MemoryMap/FinalSteps.h"

namespace {

void RunOne(const uint8_t *Data, size_t Size) {
  // An exact copy: the sanitizer sees a write past the data.
  std::vector<uint8_t> Copy(Data, Data + Size);
  const std::vector<uint8_t> Before = Copy;
  BOOLEAN Added = AddSharedRecordGuid(Copy.data(), Copy.size(), &gMemoryInitWorkHobGuid);
  size_t Count = Size >= 2 ? size_t(Data[0] | Data[1] << 8) : 0;
  bool Fits = Size >= 4 && 4 + 16 * (Count + 1) <= Size;
  Fuzz::Expect(bool(Added) == Fits, "an entry was added where it does not fit, or refused where it does");
  if (!Added) {
    Fuzz::Expect(Copy == Before, "a refused entry changed the data");
    return;
  }
  Fuzz::Expect(size_t(Copy[0] | Copy[1] << 8) == Count + 1, "the count was not raised by one");
  Fuzz::Expect(std::memcmp(Copy.data() + 4 + 16 * Count, &gMemoryInitWorkHobGuid, 16) == 0, "the GUID is not at 4 + 16n");
  Fuzz::Expect(std::memcmp(Copy.data() + 2, Before.data() + 2, 2 + 16 * Count) == 0, "earlier entries changed");
}

// The engine's own HOB (164 data bytes): empty, with two entries, and full.
std::vector<Fuzz::Bytes> Seeds() {
  Fuzz::Bytes Empty(164, 0), Two(164, 0), Full(164, 0);
  Two[0] = 2;
  Full[0] = 10;
  return {Empty, Two, Full, Fuzz::Bytes{1, 0, 0}};
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"SharedRecordGuids", RunOne, Seeds};
