/** @file
  HOB access in DXE: the list handed over by PEI is found through the HOB-list
  configuration table. DXE builds no HOBs: the builders do nothing.
**/
#include <Uefi.h>
#include <PiPei.h>
#include <Guid/HobList.h>
#include <Library/HobLib.h>
#include <Library/UefiBootServicesTableLib.h>

static VOID *mHobList = NULL;

static BOOLEAN SameGuid(CONST EFI_GUID *A, CONST EFI_GUID *B) {
  CONST UINT8 *X = (CONST UINT8 *)A;
  CONST UINT8 *Y = (CONST UINT8 *)B;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (X[Index] != Y[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

VOID *EFIAPI GetHobList(VOID) {
  if (mHobList == NULL && gST != NULL) {
    for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
      if (SameGuid(&gST->ConfigurationTable[Index].VendorGuid, &gEfiHobListGuid)) {
        mHobList = gST->ConfigurationTable[Index].VendorTable;
      }
    }
  }
  return mHobList;
}

VOID *EFIAPI GetNextHob(UINT16 Type, CONST VOID *HobStart) {
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = (UINT8 *)HobStart;
  if (Hob.Raw == NULL) {
    return NULL;
  }
  while (!END_OF_HOB_LIST(Hob)) {
    // A HOB shorter than its header would loop for ever, and one whose length is
    // not a multiple of 8 would put the next header out of alignment: either way
    // the list is damaged, stop.
    if (Hob.Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || (Hob.Header->HobLength & 7) != 0) {
      return NULL;
    }
    if (Hob.Header->HobType == Type) {
      return Hob.Raw;
    }
    Hob.Raw = (UINT8 *)GET_NEXT_HOB(Hob);
  }
  return NULL;
}

VOID *EFIAPI GetFirstHob(UINT16 Type) { return GetNextHob(Type, GetHobList()); }

VOID *EFIAPI GetNextGuidHob(CONST EFI_GUID *Guid, CONST VOID *HobStart) {
  EFI_PEI_HOB_POINTERS GuidHob;
  GuidHob.Raw = (UINT8 *)HobStart;
  while ((GuidHob.Raw = (UINT8 *)GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, GuidHob.Raw)) != NULL) {
    if (SameGuid(Guid, &GuidHob.Guid->Name)) {
      return GuidHob.Raw;
    }
    GuidHob.Raw = (UINT8 *)GET_NEXT_HOB(GuidHob);
  }
  return NULL;
}

VOID *EFIAPI GetFirstGuidHob(CONST EFI_GUID *Guid) { return GetNextGuidHob(Guid, GetHobList()); }

EFI_BOOT_MODE EFIAPI GetBootModeHob(VOID) {
  EFI_HOB_HANDOFF_INFO_TABLE *Phit = (EFI_HOB_HANDOFF_INFO_TABLE *)GetHobList();
  return Phit == NULL ? BOOT_WITH_FULL_CONFIGURATION : Phit->BootMode;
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
