/** @file
  A stand-in of the platform's capsule PPI for flash-update boots. Coalesce
  records the range the memory code offers and answers that the capsule now
  lies at its start (CoalescedBytes long), or fails when told to; CreateState
  records what it is handed.
**/
#pragma once
#include <PiPei.h>
#include <Ppi/Capsule.h>

#include <cstdint>
#include <vector>

namespace Host {

class PeiCore;

class CapsuleStandIn {
public:
  struct Range {
    uint64_t Base, Size;
    bool operator==(const Range &) const = default;
  };
  CapsuleStandIn();
  ~CapsuleStandIn();
  // Installs the PPI in this core (the stand-in must outlive the boot).
  EFI_STATUS Install(PeiCore &Core);

  bool FailCoalesce = false;
  uint64_t CoalescedBytes = 0x100000;
  std::vector<Range> Coalesced;   // the ranges Coalesce was offered
  std::vector<Range> Created;     // the ranges CreateState recorded

private:
  static EFI_STATUS EFIAPI Coalesce(EFI_PEI_SERVICES **, VOID **MemoryBase, UINTN *MemSize);
  static EFI_STATUS EFIAPI CheckCapsuleUpdate(EFI_PEI_SERVICES **);
  static EFI_STATUS EFIAPI CreateState(EFI_PEI_SERVICES **, VOID *CapsuleBase, UINTN CapsuleSize);
  EFI_PEI_CAPSULE_PPI mPpi{};
  EFI_PEI_PPI_DESCRIPTOR mDescriptor{};
};

}  // namespace Host
