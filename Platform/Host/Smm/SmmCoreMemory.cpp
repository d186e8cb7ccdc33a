/** @file
  The SMM core's SMRAM pool and pages and the SMST's configuration tables.
**/
#include "SmmCoreImpl.h"

#include <algorithm>

namespace Host {
namespace SmmCoreDetail {

EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  if (PoolType != EfiRuntimeServicesCode && PoolType != EfiRuntimeServicesData) return EFI_INVALID_PARAMETER;
  if (Size > gCore->Smram().Size()) return EFI_OUT_OF_RESOURCES;
  void *Memory = gCore->Smram().AllocatePool(Size == 0 ? 1 : Size);
  if (Memory == nullptr) return EFI_OUT_OF_RESOURCES;
  *Buffer = Memory;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmFreePool(VOID *Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  size_t Size = gCore->Smram().PoolSize(Buffer);
  if (Size == 0) return EFI_INVALID_PARAMETER;
  // Stale handles into freed SMRAM are recognisable by their fill: the range
  // fills a freed block with 0xAF (and poisons it in the sanitizer build).
  gCore->Smram().FreePool(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                   EFI_PHYSICAL_ADDRESS *Memory) {
  if (Memory == nullptr) return EFI_INVALID_PARAMETER;
  if (Type < AllocateAnyPages || Type >= MaxAllocateType) return EFI_INVALID_PARAMETER;
  if (MemoryType != EfiRuntimeServicesCode && MemoryType != EfiRuntimeServicesData) return EFI_INVALID_PARAMETER;
  if (Pages == 0) return EFI_INVALID_PARAMETER;
  MemoryRange &Smram = gCore->Smram();
  if (Pages > Smram.Size() / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  void *Result = nullptr;
  if (Type == AllocateAddress) {
    if (*Memory & EFI_PAGE_MASK) return EFI_INVALID_PARAMETER;
    if (!Smram.Contains(reinterpret_cast<void *>(uintptr_t(*Memory)), Pages * EFI_PAGE_SIZE)) return EFI_NOT_FOUND;
    Result = Smram.AllocatePagesAt(*Memory, Pages);
    if (Result == nullptr) return EFI_NOT_FOUND;
  } else {
    Result = Smram.AllocatePages(Pages);
    if (Result == nullptr) return EFI_OUT_OF_RESOURCES;
    if (Type == AllocateMaxAddress && uint64_t(uintptr_t(Result)) + Pages * EFI_PAGE_SIZE - 1 > *Memory) {
      Smram.FreePages(Result, Pages);
      return EFI_NOT_FOUND;
    }
  }
  *Memory = uintptr_t(Result);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if ((Memory & EFI_PAGE_MASK) != 0 || Pages == 0) return EFI_INVALID_PARAMETER;
  MemoryRange &Smram = gCore->Smram();
  void *Pointer = reinterpret_cast<void *>(uintptr_t(Memory));
  if (Pages > Smram.Size() / EFI_PAGE_SIZE || !Smram.Contains(Pointer, Pages * EFI_PAGE_SIZE)) return EFI_NOT_FOUND;
  // A wrong run frees nothing and is not clobbered; a freed run is filled with
  // 0xAF by the range itself (and poisoned in the sanitizer build).
  if (!Smram.FreePages(Pointer, Pages)) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmInstallConfigurationTable(CONST EFI_SMM_SYSTEM_TABLE2 *SystemTable, CONST EFI_GUID *Guid,
                                               VOID *Table, UINTN TableSize) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  auto &I = Core();
  auto It = std::find_if(I.ConfigTables.begin(), I.ConfigTables.end(),
                         [&](const EFI_CONFIGURATION_TABLE &T) { return SameGuid(T.VendorGuid, *Guid); });
  if (Table == nullptr) {
    if (It == I.ConfigTables.end()) return EFI_NOT_FOUND;
    I.ConfigTables.erase(It);
  } else if (It != I.ConfigTables.end()) {
    It->VendorTable = Table;
  } else {
    I.ConfigTables.push_back({*Guid, Table});
  }
  // The SMST's array lives in SMRAM, as the real one does.
  EFI_CONFIGURATION_TABLE *Array = nullptr;
  if (!I.ConfigTables.empty()) {
    Array = static_cast<EFI_CONFIGURATION_TABLE *>(
        gCore->Smram().AllocatePool(I.ConfigTables.size() * sizeof(EFI_CONFIGURATION_TABLE)));
    if (Array == nullptr) return EFI_OUT_OF_RESOURCES;
    std::copy(I.ConfigTables.begin(), I.ConfigTables.end(), Array);
  }
  if (I.ConfigArray) SmmFreePool(I.ConfigArray);
  I.ConfigArray = Array;
  gCore->Smst()->SmmConfigurationTable = Array;
  gCore->Smst()->NumberOfTableEntries = I.ConfigTables.size();
  return EFI_SUCCESS;
}

}  // namespace SmmCoreDetail
}  // namespace Host
