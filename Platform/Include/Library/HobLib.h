/** @file
  Walking and building the HOB list. The walking functions work on any HOB
  list; the PEI instance (PeiHobLib) finds the list and creates HOBs through
  the PEI services, and a DXE instance can find the list through the system
  configuration table with the same interface (it builds no HOBs).

  Walks stop at the end-of-list HOB and at a HOB whose length is shorter than
  a HOB header (a damaged list), so they always terminate.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Pi/PiBootMode.h>
#include <Pi/PiHob.h>

#ifdef __cplusplus
extern "C" {
#endif

// The first HOB (the hand-off table); NULL when there is no list.
VOID *EFIAPI GetHobList(VOID);
// The first HOB of Type at or after HobStart; NULL when none.
VOID *EFIAPI GetNextHob(UINT16 Type, CONST VOID *HobStart);
VOID *EFIAPI GetFirstHob(UINT16 Type);
// The first GUID-extension HOB named Guid at or after HobStart; NULL when none.
// The data is at GET_GUID_HOB_DATA(Hob), GET_GUID_HOB_DATA_SIZE(Hob) bytes.
VOID *EFIAPI GetNextGuidHob(CONST EFI_GUID *Guid, CONST VOID *HobStart);
VOID *EFIAPI GetFirstGuidHob(CONST EFI_GUID *Guid);
// From the hand-off table; BOOT_WITH_FULL_CONFIGURATION when there is no list.
EFI_BOOT_MODE EFIAPI GetBootModeHob(VOID);

// The builders below create nothing and return (NULL) when the HOB cannot be created.
VOID EFIAPI BuildModuleHob(CONST EFI_GUID *ModuleName, EFI_PHYSICAL_ADDRESS MemoryAllocationModule,
                           UINT64 ModuleLength, EFI_PHYSICAL_ADDRESS EntryPoint);
VOID EFIAPI BuildResourceDescriptorHob(EFI_RESOURCE_TYPE ResourceType,
                                       EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute,
                                       EFI_PHYSICAL_ADDRESS PhysicalStart, UINT64 NumberOfBytes);
VOID EFIAPI BuildResourceDescriptorWithOwnerHob(EFI_RESOURCE_TYPE ResourceType,
                                                EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute,
                                                EFI_PHYSICAL_ADDRESS PhysicalStart, UINT64 NumberOfBytes,
                                                CONST EFI_GUID *OwnerGUID);
// The data area of a new GUID HOB of DataLength bytes (rounded up to 8 in the HOB),
// or NULL when the HOB cannot be created (no list, out of space, or DataLength too
// large for a 16-bit HOB length).
VOID *EFIAPI BuildGuidHob(CONST EFI_GUID *Guid, UINTN DataLength);
// As BuildGuidHob, and copies DataLength bytes of Data into it.
VOID *EFIAPI BuildGuidDataHob(CONST EFI_GUID *Guid, CONST VOID *Data, UINTN DataLength);
VOID EFIAPI BuildFvHob(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
VOID EFIAPI BuildCpuHob(UINT8 SizeOfMemorySpace, UINT8 SizeOfIoSpace);
VOID EFIAPI BuildStackHob(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
VOID EFIAPI BuildMemoryAllocationHob(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, EFI_MEMORY_TYPE MemoryType);

#ifdef __cplusplus
}
#endif
