/** @file
  Breaks, on purpose, the rules code running before memory must keep (or
  keeps them, when dispatched after memory is installed): it writes a module
  global, reads a HOB through a pointer kept across the switch to permanent
  memory, or asks for more memory than temporary RAM has. The test's mode PPI
  says which.
**/
#include <PiPei.h>
#include <QxTestFixtures.h>

#include <Pi/PiHob.h>
#include <Ppi/MemoryDiscovered.h>

static UINT32 mEntries;

// A notify descriptor carrying the kept pointer: the core moves the
// descriptor with temporary RAM, but not the pointer inside it.
typedef struct {
  EFI_PEI_NOTIFY_DESCRIPTOR Notify;
  UINT32 *KeptHobData;
  QX_TEST_PRE_MEMORY_MODE_PPI *Mode;
} KEPT_POINTER_NOTIFY;

static EFI_STATUS EFIAPI OnMemoryDiscovered(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                                            VOID *Ppi) {
  KEPT_POINTER_NOTIFY *Kept = (KEPT_POINTER_NOTIFY *)Descriptor;
  Kept->Mode->HobValue = *Kept->KeptHobData;
  return EFI_SUCCESS;
}

static EFI_STATUS KeepHobPointer(CONST EFI_PEI_SERVICES **PeiServices, QX_TEST_PRE_MEMORY_MODE_PPI *Mode) {
  EFI_HOB_GUID_TYPE *Hob = NULL;
  EFI_STATUS Status = (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION,
                                                (UINT16)(sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT32)), (VOID **)&Hob);
  if (EFI_ERROR(Status)) return Status;
  Hob->Name = gQxTestKeptHobGuid;
  UINT32 *Data = (UINT32 *)(Hob + 1);
  *Data = 0x600DCAFE;
  KEPT_POINTER_NOTIFY *Kept = NULL;
  Status = (*PeiServices)->AllocatePool(PeiServices, sizeof(KEPT_POINTER_NOTIFY), (VOID **)&Kept);
  if (EFI_ERROR(Status)) return Status;
  Kept->Notify.Flags = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Kept->Notify.Guid = &gEfiPeiMemoryDiscoveredPpiGuid;
  Kept->Notify.Notify = OnMemoryDiscovered;
  Kept->KeptHobData = Data;
  Kept->Mode = Mode;
  return (*PeiServices)->NotifyPpi(PeiServices, &Kept->Notify);
}

static EFI_STATUS AllocateTooMuch(CONST EFI_PEI_SERVICES **PeiServices, QX_TEST_PRE_MEMORY_MODE_PPI *Mode) {
  EFI_PHYSICAL_ADDRESS Pages = 0;
  EFI_STATUS Status = (*PeiServices)->AllocatePages(PeiServices, EfiBootServicesData, Mode->Pages, &Pages);
  if (EFI_ERROR(Status)) return Status;
  // The pages are there: touch both ends.
  UINT8 *Bytes = (UINT8 *)(UINTN)Pages;
  Bytes[0] = 1;
  Bytes[Mode->Pages * 4096 - 1] = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PreMemoryPeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  QX_TEST_PRE_MEMORY_MODE_PPI *Mode = NULL;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gQxTestPreMemoryModePpiGuid, 0, NULL, (VOID **)&Mode);
  if (EFI_ERROR(Status)) return Status;
  switch (Mode->Mode) {
    case QxTestWriteGlobal:
      ++mEntries;
      return mEntries == 1 ? EFI_SUCCESS : EFI_ABORTED;
    case QxTestKeepHobPointer:
      return KeepHobPointer(PeiServices, Mode);
    case QxTestAllocateTooMuch:
      return AllocateTooMuch(PeiServices, Mode);
    default:
      return EFI_INVALID_PARAMETER;
  }
}
