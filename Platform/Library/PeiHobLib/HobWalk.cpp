/** @file
  Finding HOBs. The walk is the same in every phase, so the PEI and DXE
  instances of the HOB library both build this file; each supplies its own
  GetHobList.
**/
#include <PiPei.h>
#include <Library/HobLib.h>
#include <Library/BaseMemoryLib.h>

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
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = (UINT8 *)HobStart;
  while ((Hob.Raw = (UINT8 *)GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, Hob.Raw)) != NULL) {
    if (Hob.Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) && CompareGuid(Guid, &Hob.Guid->Name)) {
      return Hob.Raw;
    }
    Hob.Raw = (UINT8 *)GET_NEXT_HOB(Hob);
  }
  return NULL;
}

VOID *EFIAPI GetFirstGuidHob(CONST EFI_GUID *Guid) { return GetNextGuidHob(Guid, GetHobList()); }

EFI_BOOT_MODE EFIAPI GetBootModeHob(VOID) {
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = (UINT8 *)GetHobList();
  if (Hob.Raw == NULL || Hob.Header->HobType != EFI_HOB_TYPE_HANDOFF) {
    return BOOT_WITH_FULL_CONFIGURATION;
  }
  return Hob.HandoffInformationTable->BootMode;
}
