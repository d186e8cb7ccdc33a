/** @file
  The DXE core's pool and page services and the memory map.
**/
#include "DxeCoreInternal.h"

namespace Host {

namespace {
// Serves pool and page requests from the machine's main memory range and records each success in
// mAllocations, keyed by address, with its size, type, owning image and whether it is pages. The
// free calls trust that record and not the caller: pool and pages cannot be freed through each
// other's service. The same records supply the memory map and its key, and the per-image count of
// live allocations. FreePool also checks that buffers marked by MarkSecret were zeroed.
bool ValidPoolType(EFI_MEMORY_TYPE Type) {
  UINT32 T = (UINT32)Type;
  if (T >= 0x70000000u) return true;  // OEM and OS ranges
  // Conventional and persistent memory are refused as types for an allocation.
  return T < EfiMaxMemoryType && T != EfiConventionalMemory && T != EfiPersistentMemory;
}
}  // namespace

EFI_STATUS DxeCore::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr || !ValidPoolType(PoolType)) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  // Consulted only after the arguments pass, so an invalid call never reaches the failure switch.
  if (AllocatePoolFailure.Consume()) return EFI_OUT_OF_RESOURCES;
  // The pool keeps each type on pages of its own, as the memory map shows
  // them to the operating system (nothing is the boot's after the hand-over).
  Arena &Memory = Machine::Get().arena();
  // A zero-byte request still takes one byte, so it gets an address of its own to be recorded
  // under.
  VOID *P = Memory.Main().AllocatePool(Size == 0 ? 1 : Size,
                                       Memory.OsOwnsBootMemory() ? MemoryRange::kUntyped : UINT32(PoolType));
  if (P == nullptr) return EFI_OUT_OF_RESOURCES;
  // The record keeps the size asked for, even 0; FreePool uses it as the end of the buffer.
  mAllocations[(UINT64)(UINTN)P] = Allocation{Size, PoolType, RunningImageName(), false};
  *Buffer = P;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::FreePool(VOID *Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto It = mAllocations.find((UINT64)(UINTN)Buffer);
  if (It == mAllocations.end() || It->second.Pages) return EFI_INVALID_PARAMETER;
  const UINT8 *Begin = (const UINT8 *)Buffer, *End = Begin + It->second.Size;
  for (auto S = mSecrets.begin(); S != mSecrets.end();) {
    // Only secrets lying wholly inside the freed buffer are checked.
    if (S->first >= Begin && S->first + S->second <= End) {
      bool Wiped = true;
      for (UINTN K = 0; K < S->second; ++K) Wiped = Wiped && S->first[K] == 0;
      if (!Wiped) {
        char Text[160];
        std::snprintf(Text, sizeof(Text), "secret of %zu bytes at %p freed without being zeroed (by %s)",
                      (size_t)S->second, (const void *)S->first, RunningImageName().c_str());
        // A secret left unzeroed is recorded and traced, but the free still goes ahead.
        mSecretViolations.push_back(Text);
        HostTraceNote(Text);
      }
      // The mark goes whether or not the bytes were wiped, so it cannot apply to a later buffer at
      // this address.
      S = mSecrets.erase(S);
    } else {
      ++S;
    }
  }
  mAllocations.erase(It);
  Machine::Get().arena().Main().FreePool(Buffer);
  return EFI_SUCCESS;
}

void DxeCore::MarkSecret(const VOID *Buffer, UINTN Size) {
  if (Buffer != nullptr && Size != 0) mSecrets.emplace_back((const UINT8 *)Buffer, Size);
}

UINTN DxeCore::LiveAllocationsOf(const std::string &Owner) const {
  UINTN N = 0;
  for (auto &[A, R] : mAllocations) N += R.Owner == Owner;
  return N;
}

EFI_STATUS DxeCore::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                  EFI_PHYSICAL_ADDRESS *Memory) {
  if (Memory == nullptr || Type >= MaxAllocateType || !ValidPoolType(MemoryType)) return EFI_INVALID_PARAMETER;
  if (Pages == 0) return EFI_INVALID_PARAMETER;
  if (Type == AllocateAddress && (*Memory & EFI_PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  if (AllocatePagesFailure.Consume()) return EFI_OUT_OF_RESOURCES;
  MemoryRange &Main = Machine::Get().arena().Main();
  VOID *P = nullptr;
  if (Type == AllocateAddress) {
    if (!Main.Contains((const void *)(UINTN)*Memory, Pages * EFI_PAGE_SIZE)) return EFI_NOT_FOUND;
    P = Main.AllocatePagesAt(*Memory, Pages);
    if (P == nullptr) return EFI_NOT_FOUND;
  } else {
    P = Main.AllocatePages(Pages);
    if (P == nullptr) return EFI_OUT_OF_RESOURCES;
    // The limit is the highest byte allowed, inclusive: two pages at 0x100000 end at 0x101FFF, so
    // a limit of 0x101FFF passes and 0x101FFE fails.
    if (Type == AllocateMaxAddress && (UINT64)(UINTN)P + Pages * EFI_PAGE_SIZE - 1 > *Memory) {
      Main.FreePages(P, Pages);
      return EFI_NOT_FOUND;
    }
  }
  Machine::Get().arena().SetBootPageType(P, Pages, MemoryType);
  mAllocations[(UINT64)(UINTN)P] = Allocation{Pages * EFI_PAGE_SIZE, MemoryType, RunningImageName(), true};
  *Memory = (UINT64)(UINTN)P;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if ((Memory & EFI_PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  auto It = mAllocations.find(Memory);
  // Pages are freed only as the whole block that was allocated; a part of it, or a pool address,
  // is not found.
  if (It == mAllocations.end() || !It->second.Pages || It->second.Size != Pages * EFI_PAGE_SIZE)
    return EFI_NOT_FOUND;
  if (!Machine::Get().arena().Main().FreePages((VOID *)(UINTN)Memory, Pages)) return EFI_NOT_FOUND;
  mAllocations.erase(It);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::GetMemoryMap(UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *MapKey,
                                 UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  if (MapSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> Out;
  // Only page allocations become descriptors; pool buffers are left out.
  for (auto &[Address, A] : mAllocations)
    if (A.Pages) Out.push_back({(UINT32)A.Type, Address, 0, A.Size / EFI_PAGE_SIZE, EFI_MEMORY_WB});
  UINTN Need = Out.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
  // Set before the size test, so a call made just to learn the size gets these too.
  if (DescriptorSize != nullptr) *DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  if (DescriptorVersion != nullptr) *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*MapSize < Need) {
    *MapSize = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Map == nullptr && Need != 0) return EFI_INVALID_PARAMETER;
  if (Need != 0) std::memcpy(Map, Out.data(), Need);
  *MapSize = Need;
  // Written only on success, and ExitBootServices compares against it. Three allocations, pool
  // included, and a monotonic count of 5 give 3 * 7919 + 5 = 23762.
  if (MapKey != nullptr) *MapKey = mAllocations.size() * 7919 + mImpl->MonotonicCount;
  return EFI_SUCCESS;
}

}  // namespace Host
