// The HOB-list walkers over a damaged list: HOB contents come from modules
// and platform code outside the reader's control.
#include "FuzzTarget.h"

#include <PiPei.h>
#include <Library/HobLib.h>

namespace {

EFI_GUID kGuids[3] = {{0x1C1C1C1C, 0x1C1C, 0x1C1C, {1, 1, 1, 1, 1, 1, 1, 1}},
                      {0x2D2D2D2D, 0x2D2D, 0x2D2D, {2, 2, 2, 2, 2, 2, 2, 2}},
                      {0x3E3E3E3E, 0x3E3E, 0x3E3E, {3, 3, 3, 3, 3, 3, 3, 3}}};

// Walks of at most this many steps; a list that is longer loops.
constexpr size_t kStepLimit = 1u << 16;

void RunOne(const uint8_t *Data, size_t Size) {
  // The list's bytes, then all ones: any HOB length from inside the list lands
  // on an end-of-list header, as the producer's terminator would. The buffer
  // is 8-byte aligned as every HOB list is.
  size_t Total = Size + 0x10000 + 8;
  std::vector<uint64_t> Storage((Total + 7) / 8, ~0ull);
  auto *List = reinterpret_cast<uint8_t *>(Storage.data());
  std::memcpy(List, Data, Size);

  for (const EFI_GUID &Guid : kGuids) {
    size_t Steps = 0;
    for (VOID *Hob = GetNextGuidHob(&Guid, List); Hob != nullptr;
         Hob = GetNextGuidHob(&Guid, GET_NEXT_HOB(Hob))) {
      Fuzz::Expect(++Steps < kStepLimit, "GUID walk does not end");
      auto *H = static_cast<EFI_HOB_GUID_TYPE *>(Hob);
      auto *At = static_cast<uint8_t *>(Hob);
      Fuzz::Expect(At >= List && At + sizeof(EFI_HOB_GUID_TYPE) <= List + Total, "HOB outside the list");
      Fuzz::Expect(H->Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE), "GUID HOB shorter than its header");
      // What callers read: the data and its size.
      size_t DataSize = GET_GUID_HOB_DATA_SIZE(Hob);
      volatile uint8_t Sink = 0;
      auto *Payload = static_cast<uint8_t *>(GET_GUID_HOB_DATA(Hob));
      for (size_t I = 0; I < DataSize; I++) Sink = Sink + Payload[I];
    }
  }
  for (UINT16 Type : {UINT16(EFI_HOB_TYPE_HANDOFF), UINT16(EFI_HOB_TYPE_MEMORY_ALLOCATION),
                      UINT16(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR), UINT16(EFI_HOB_TYPE_CPU)}) {
    size_t Steps = 0;
    for (VOID *Hob = GetNextHob(Type, List); Hob != nullptr; Hob = GetNextHob(Type, GET_NEXT_HOB(Hob))) {
      Fuzz::Expect(++Steps < kStepLimit, "walk does not end");
      Fuzz::Expect(GET_HOB_TYPE(Hob) == Type, "walk returned a HOB of another type");
    }
  }
}

void PutGuidHob(Fuzz::Bytes &B, const EFI_GUID &Guid, size_t DataSize) {
  size_t Length = (sizeof(EFI_HOB_GUID_TYPE) + DataSize + 7) & ~size_t(7);
  Fuzz::Put16(B, EFI_HOB_TYPE_GUID_EXTENSION);
  Fuzz::Put16(B, uint16_t(Length));
  Fuzz::Put32(B, 0);
  Fuzz::PutBytes(B, &Guid, sizeof Guid);
  for (size_t I = sizeof(EFI_HOB_GUID_TYPE); I < Length; I++) Fuzz::Put8(B, uint8_t(I));
}

void PutHob(Fuzz::Bytes &B, uint16_t Type, size_t Length) {
  Fuzz::Put16(B, Type);
  Fuzz::Put16(B, uint16_t(Length));
  Fuzz::Put32(B, 0);
  for (size_t I = 8; I < Length; I++) Fuzz::Put8(B, 0);
}

std::vector<Fuzz::Bytes> Seeds() {
  Fuzz::Bytes A;
  PutHob(A, EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  PutGuidHob(A, kGuids[0], 8);
  PutHob(A, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR));
  PutGuidHob(A, kGuids[1], 13);
  PutGuidHob(A, kGuids[0], 0);
  PutHob(A, EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU));
  PutHob(A, EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  Fuzz::Bytes B;
  PutGuidHob(B, kGuids[2], 100);
  PutHob(B, EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION));
  PutHob(B, EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  return {A, B};
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"HobList", RunOne, Seeds};
