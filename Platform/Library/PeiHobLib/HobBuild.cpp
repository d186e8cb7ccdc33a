/** @file
  Building HOBs through the PEI services. A HOB that cannot be created is
  simply not built: the builders never write through a failed allocation.
**/
#include <PiPei.h>
#include <Guid/MemoryAllocationHob.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/BaseMemoryLib.h>

namespace {

// HOB lengths are 16-bit and 8-byte multiples.
constexpr UINTN kMaxHobLength = 0xFFF8;

// A new HOB of Type with Length bytes (header included, rounded up to 8), or NULL.
VOID *CreateHob(UINT16 Type, UINTN Length) {
  // Must come before the rounding and the cast: 0xFFF9 would round up to 0x10000 and become 0 as a
  // UINT16. The limit is itself a multiple of 8, so an accepted length still fits after rounding.
  if (Length > kMaxHobLength) {
    return NULL;
  }
  VOID *Hob = NULL;
  // The service receives the rounded size, so a request for 0x2A bytes makes a HOB of 0x30.
  if (EFI_ERROR(PeiServicesCreateHob(Type, (UINT16)ALIGN_VALUE(Length, 8), &Hob))) {
    return NULL;
  }
  return Hob;
}

// Takes the length from T, so Type and T must belong together. No constructor runs; the builders
// below fill in the fields that follow the generic header.
template <typename T>
T *Create(UINT16 Type) {
  return (T *)CreateHob(Type, sizeof(T));
}

// Sets each field of the allocation descriptor, so the builders that use it need to add only what
// follows the descriptor. A NULL Name is stored as a zero GUID.
VOID FillAllocationHeader(EFI_HOB_MEMORY_ALLOCATION_HEADER *Header, CONST EFI_GUID *Name,
                          EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, EFI_MEMORY_TYPE MemoryType) {
  if (Name != NULL) {
    CopyGuid(&Header->Name, Name);
  } else {
    ZeroMem(&Header->Name, sizeof(Header->Name));
  }
  Header->MemoryBaseAddress = BaseAddress;
  Header->MemoryLength = Length;
  Header->MemoryType = (UINT32)MemoryType;
  ZeroMem(Header->Reserved, sizeof(Header->Reserved));
}

}  // namespace

// Module, stack and plain allocation HOBs share one HOB type; the GUID in the descriptor's name is
// what tells them apart.
VOID EFIAPI BuildModuleHob(CONST EFI_GUID *ModuleName, EFI_PHYSICAL_ADDRESS MemoryAllocationModule,
                           UINT64 ModuleLength, EFI_PHYSICAL_ADDRESS EntryPoint) {
  auto *Hob = Create<EFI_HOB_MEMORY_ALLOCATION_MODULE>(EFI_HOB_TYPE_MEMORY_ALLOCATION);
  if (Hob == NULL) {
    return;
  }
  FillAllocationHeader(&Hob->MemoryAllocationHeader, &gEfiHobMemoryAllocModuleGuid, MemoryAllocationModule,
                       ModuleLength, EfiBootServicesCode);
  // ModuleName is optional, and a zero GUID stands for a module without one.
  if (ModuleName != NULL) {
    CopyGuid(&Hob->ModuleName, ModuleName);
  } else {
    ZeroMem(&Hob->ModuleName, sizeof(Hob->ModuleName));
  }
  Hob->EntryPoint = EntryPoint;
}

VOID EFIAPI BuildResourceDescriptorWithOwnerHob(EFI_RESOURCE_TYPE ResourceType,
                                                EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute,
                                                EFI_PHYSICAL_ADDRESS PhysicalStart, UINT64 NumberOfBytes,
                                                CONST EFI_GUID *OwnerGUID) {
  auto *Hob = Create<EFI_HOB_RESOURCE_DESCRIPTOR>(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
  if (Hob == NULL) {
    return;
  }
  // The owner is written in both cases, so a reader finds either the caller's GUID or zeros.
  if (OwnerGUID != NULL) {
    CopyGuid(&Hob->Owner, OwnerGUID);
  } else {
    ZeroMem(&Hob->Owner, sizeof(Hob->Owner));
  }
  Hob->ResourceType = ResourceType;
  Hob->ResourceAttribute = ResourceAttribute;
  Hob->PhysicalStart = PhysicalStart;
  Hob->ResourceLength = NumberOfBytes;
}

VOID EFIAPI BuildResourceDescriptorHob(EFI_RESOURCE_TYPE ResourceType, EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute,
                                       EFI_PHYSICAL_ADDRESS PhysicalStart, UINT64 NumberOfBytes) {
  // The NULL owner ends up as a zero GUID in the HOB.
  BuildResourceDescriptorWithOwnerHob(ResourceType, ResourceAttribute, PhysicalStart, NumberOfBytes, NULL);
}

// Returns the address of the data area for the caller to fill, or NULL. The data bytes are not set
// here.
VOID *EFIAPI BuildGuidHob(CONST EFI_GUID *Guid, UINTN DataLength) {
  // Subtracting from the limit avoids the wrap that adding to a huge DataLength could cause. With
  // the 24-byte GUID header, at most 0xFFE0 data bytes are accepted.
  if (Guid == NULL || DataLength > kMaxHobLength - sizeof(EFI_HOB_GUID_TYPE)) {
    return NULL;
  }
  // The rounding shows in the stored length: 5 data bytes make 29, kept as 32, so a reader that
  // works from the HOB length sees 8 data bytes.
  auto *Hob = (EFI_HOB_GUID_TYPE *)CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + DataLength);
  if (Hob == NULL) {
    return NULL;
  }
  CopyGuid(&Hob->Name, Guid);
  // One whole header past Hob is the first data byte, directly behind the GUID.
  return Hob + 1;
}

VOID *EFIAPI BuildGuidDataHob(CONST EFI_GUID *Guid, CONST VOID *Data, UINTN DataLength) {
  // NULL Data is accepted only with a zero length, which builds a HOB that carries just its GUID.
  // The test comes first so that a refused call leaves no half-filled HOB in the list.
  if (Data == NULL && DataLength != 0) {
    return NULL;
  }
  VOID *HobData = BuildGuidHob(Guid, DataLength);
  if (HobData == NULL) {
    return NULL;
  }
  // CopyMem returns its destination, so the caller gets the data inside the HOB and not its own
  // buffer.
  return CopyMem(HobData, Data, DataLength);
}

// Only records the range; nothing here reads the volume or checks that one is there.
VOID EFIAPI BuildFvHob(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  auto *Hob = Create<EFI_HOB_FIRMWARE_VOLUME>(EFI_HOB_TYPE_FV);
  if (Hob == NULL) {
    return;
  }
  Hob->BaseAddress = BaseAddress;
  Hob->Length = Length;
}

// Both sizes are address widths in bits, not byte counts.
VOID EFIAPI BuildCpuHob(UINT8 SizeOfMemorySpace, UINT8 SizeOfIoSpace) {
  auto *Hob = Create<EFI_HOB_CPU>(EFI_HOB_TYPE_CPU);
  if (Hob == NULL) {
    return;
  }
  Hob->SizeOfMemorySpace = SizeOfMemorySpace;
  Hob->SizeOfIoSpace = SizeOfIoSpace;
  ZeroMem(Hob->Reserved, sizeof(Hob->Reserved));
}

VOID EFIAPI BuildStackHob(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  auto *Hob = Create<EFI_HOB_MEMORY_ALLOCATION_STACK>(EFI_HOB_TYPE_MEMORY_ALLOCATION);
  if (Hob == NULL) {
    return;
  }
  // The stack is recorded as boot-services data, while a module's range is recorded as
  // boot-services code.
  FillAllocationHeader(&Hob->AllocDescriptor, &gEfiHobMemoryAllocStackGuid, BaseAddress, Length,
                       EfiBootServicesData);
}

VOID EFIAPI BuildMemoryAllocationHob(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, EFI_MEMORY_TYPE MemoryType) {
  auto *Hob = Create<EFI_HOB_MEMORY_ALLOCATION>(EFI_HOB_TYPE_MEMORY_ALLOCATION);
  if (Hob == NULL) {
    return;
  }
  // Without a name the HOB says only that the range is taken and with which memory type.
  FillAllocationHeader(&Hob->AllocDescriptor, NULL, BaseAddress, Length, MemoryType);
}
