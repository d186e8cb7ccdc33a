/** @file
  HOB access in DXE: the list handed over by PEI is found through the HOB-list
  configuration table (the walk itself is the PEI library's HobWalk.cpp).
  DXE builds no HOBs: the builders do nothing.
**/
#include <Uefi.h>
#include <PiPei.h>
#include <Guid/HobList.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/UefiBootServicesTableLib.h>

static VOID *mHobList = NULL;

VOID *EFIAPI GetHobList(VOID) {
  if (mHobList == NULL && gST != NULL) {
    for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
      if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &gEfiHobListGuid)) {
        mHobList = gST->ConfigurationTable[Index].VendorTable;
      }
    }
  }
  return mHobList;
}

VOID EFIAPI BuildModuleHob(CONST EFI_GUID *, EFI_PHYSICAL_ADDRESS, UINT64, EFI_PHYSICAL_ADDRESS) {}
VOID EFIAPI BuildResourceDescriptorHob(EFI_RESOURCE_TYPE, EFI_RESOURCE_ATTRIBUTE_TYPE, EFI_PHYSICAL_ADDRESS, UINT64) {}
VOID EFIAPI BuildResourceDescriptorWithOwnerHob(EFI_RESOURCE_TYPE, EFI_RESOURCE_ATTRIBUTE_TYPE, EFI_PHYSICAL_ADDRESS,
                                                UINT64, CONST EFI_GUID *) {}
VOID *EFIAPI BuildGuidHob(CONST EFI_GUID *, UINTN) { return NULL; }
VOID *EFIAPI BuildGuidDataHob(CONST EFI_GUID *, CONST VOID *, UINTN) { return NULL; }
VOID EFIAPI BuildFvHob(EFI_PHYSICAL_ADDRESS, UINT64) {}
VOID EFIAPI BuildCpuHob(UINT8, UINT8) {}
VOID EFIAPI BuildStackHob(EFI_PHYSICAL_ADDRESS, UINT64) {}
VOID EFIAPI BuildMemoryAllocationHob(EFI_PHYSICAL_ADDRESS, UINT64, EFI_MEMORY_TYPE) {}
