/** @file
  The SMM communication region as the platform's SMM handlers check what the
  DXE phase hands them: a message, or a buffer a message names, must lie
  whole within one descriptor of the region table the SMM core published.
**/
#pragma once
#include <Guid/PiSmmCommunicationRegionTable.h>
#include <SmmCore.h>

#include <cstdint>

namespace Host {

// The region descriptor that holds [Address, +Size) whole, or NULL (also
// when the core has no region table).
inline const EFI_MEMORY_DESCRIPTOR *CommRegionHolding(SmmCore &Core, uint64_t Address, uint64_t Size) {
  auto *Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(Core.CommunicationRegionTable());
  if (Table == nullptr) return nullptr;
  for (UINT32 I = 0; I < Table->NumberOfEntries; I++) {
    auto *D = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<const UINT8 *>(Table + 1) +
                                                              I * Table->DescriptorSize);
    uint64_t Start = D->PhysicalStart, End = Start + D->NumberOfPages * EFI_PAGE_SIZE;
    if (Address >= Start && Address <= End && Size <= End - Address) return D;
  }
  return nullptr;
}

}  // namespace Host
