// The memory-type reserve over the memory-type information HOB's data: the
// platform builds that list from a variable of the last boot. No read past
// the data, and the reserve is the pages before the terminator (64-bit sum).
#include "FuzzTarget.h"

#include <Guid/MemoryTypeInformation.h>

#include "Engine/MemoryInitContext.h"

namespace {

void RunOne(const uint8_t *Data, size_t Size) {
  // An exact copy: the sanitizer sees a read past the data.
  std::vector<uint8_t> Copy(Data, Data + Size);
  uint64_t Reserve = MemoryTypeReserveOf(Copy.data(), Copy.size());
  uint64_t Pages = 0;
  for (size_t At = 0; At + sizeof(EFI_MEMORY_TYPE_INFORMATION) <= Size; At += sizeof(EFI_MEMORY_TYPE_INFORMATION)) {
    EFI_MEMORY_TYPE_INFORMATION Entry;
    std::memcpy(&Entry, Data + At, sizeof Entry);
    if (Entry.Type == 15) break;
    Pages += Entry.NumberOfPages;
  }
  Fuzz::Expect(Reserve == (Pages == 0 ? 0 : (Pages + 16) * 4096), "the reserve is not the pages before the terminator");
}

void Put32(Fuzz::Bytes &B, uint32_t V) {
  for (int I = 0; I < 4; I++) B.push_back(uint8_t(V >> (8 * I)));
}

// The simulated board's list, and one without its terminator.
std::vector<Fuzz::Bytes> Seeds() {
  Fuzz::Bytes Board, Open;
  for (auto [Type, Pages] : {std::pair{9u, 0x40u}, {10u, 0x100u}, {0u, 0x100u}, {6u, 0x100u}, {5u, 0x100u}}) {
    Put32(Board, Type);
    Put32(Board, Pages);
  }
  Open = Board;
  Put32(Board, 15);
  Put32(Board, 0);
  Put32(Open, 3);   // a half entry at the end
  return {Board, Open};
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"MemoryTypeReserve", RunOne, Seeds};
