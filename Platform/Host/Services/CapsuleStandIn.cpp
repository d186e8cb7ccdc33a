#include "CapsuleStandIn.h"

#include <PeiCore.h>

namespace Host {

namespace {
CapsuleStandIn *gCurrent = nullptr;
}  // namespace

CapsuleStandIn::CapsuleStandIn() {
  mPpi.Coalesce = Coalesce;
  mPpi.CheckCapsuleUpdate = CheckCapsuleUpdate;
  mPpi.CapsuleCreateState = CreateState;
  mDescriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  mDescriptor.Guid = &gEfiPeiCapsulePpiGuid;
  mDescriptor.Ppi = &mPpi;
  gCurrent = this;
}

CapsuleStandIn::~CapsuleStandIn() {
  // A newer instance may have taken the pointer over, so it is cleared only when it still names
  // this one.
  if (gCurrent == this) gCurrent = nullptr;
}

EFI_STATUS CapsuleStandIn::Install(PeiCore &Core) { return Core.InstallPpi(&mDescriptor); }

EFI_STATUS EFIAPI CapsuleStandIn::Coalesce(EFI_PEI_SERVICES **, VOID **MemoryBase, UINTN *MemSize) {
  if (gCurrent == nullptr || MemoryBase == nullptr || MemSize == nullptr) return EFI_INVALID_PARAMETER;
  // Logged ahead of both failure returns, so refused and too-small offers are recorded too.
  gCurrent->Coalesced.push_back({uint64_t(reinterpret_cast<uintptr_t>(*MemoryBase)), uint64_t(*MemSize)});
  if (gCurrent->FailCoalesce) return EFI_NOT_FOUND;
  if (*MemSize < gCurrent->CoalescedBytes) return EFI_BUFFER_TOO_SMALL;
  *MemSize = UINTN(gCurrent->CoalescedBytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CapsuleStandIn::CheckCapsuleUpdate(EFI_PEI_SERVICES **) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI CapsuleStandIn::CreateState(EFI_PEI_SERVICES **, VOID *CapsuleBase, UINTN CapsuleSize) {
  if (gCurrent == nullptr) return EFI_NOT_READY;
  gCurrent->Created.push_back({uint64_t(reinterpret_cast<uintptr_t>(CapsuleBase)), uint64_t(CapsuleSize)});
  return EFI_SUCCESS;
}

}  // namespace Host
