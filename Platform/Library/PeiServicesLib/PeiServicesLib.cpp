/** @file
  Thin wrappers over the PEI services table. A missing table or service is
  reported as a status rather than called through a NULL pointer.
**/
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/CpuLib.h>

namespace {

// Calls Member of the services table with the table first, or returns the status
// for a missing table (EFI_NOT_READY) or service (EFI_UNSUPPORTED).
template <typename Member, typename... Args>
EFI_STATUS CallService(Member EFI_PEI_SERVICES::*Service, Args... Arguments) {
  // Looked up again on each call, so a table pointer that has been replaced takes effect at once.
  CONST EFI_PEI_SERVICES **PeiServices = GetPeiServicesTablePointer();
  // The outer pointer is NULL when no table has been recorded, and the inner one when the record
  // leads to an empty slot. Both must be tested before the table is read.
  if (PeiServices == NULL || *PeiServices == NULL) {
    return EFI_NOT_READY;
  }
  Member Function = (*PeiServices)->*Service;
  if (Function == NULL) {
    return EFI_UNSUPPORTED;
  }
  // Services take the pointer to the table pointer, not the table itself, as their first argument.
  // The wrappers below therefore leave it out.
  return Function(PeiServices, Arguments...);
}

}  // namespace

// Like the other wrappers, this passes its arguments on unchanged and returns the service's
// status, or one of the two CallService statuses if the service was never reached.
EFI_STATUS EFIAPI PeiServicesInstallPpi(CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  return CallService(&EFI_PEI_SERVICES::InstallPpi, PpiList);
}

EFI_STATUS EFIAPI PeiServicesReInstallPpi(CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi, CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  return CallService(&EFI_PEI_SERVICES::ReInstallPpi, OldPpi, NewPpi);
}

// When CallService gives up early nothing is stored in Ppi or PpiDescriptor, so callers should
// preset their variables and test the status.
EFI_STATUS EFIAPI PeiServicesLocatePpi(CONST EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                                       VOID **Ppi) {
  return CallService(&EFI_PEI_SERVICES::LocatePpi, Guid, Instance, PpiDescriptor, Ppi);
}

EFI_STATUS EFIAPI PeiServicesNotifyPpi(CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  return CallService(&EFI_PEI_SERVICES::NotifyPpi, NotifyList);
}

EFI_STATUS EFIAPI PeiServicesGetBootMode(EFI_BOOT_MODE *BootMode) {
  return CallService(&EFI_PEI_SERVICES::GetBootMode, BootMode);
}

EFI_STATUS EFIAPI PeiServicesSetBootMode(EFI_BOOT_MODE BootMode) {
  return CallService(&EFI_PEI_SERVICES::SetBootMode, BootMode);
}

EFI_STATUS EFIAPI PeiServicesGetHobList(VOID **HobList) { return CallService(&EFI_PEI_SERVICES::GetHobList, HobList); }

// Length is only 16 bits wide, so a caller with a larger type has to check the range before
// narrowing, as the HOB builders do.
EFI_STATUS EFIAPI PeiServicesCreateHob(UINT16 Type, UINT16 Length, VOID **Hob) {
  return CallService(&EFI_PEI_SERVICES::CreateHob, Type, Length, Hob);
}

EFI_STATUS EFIAPI PeiServicesInstallPeiMemory(EFI_PHYSICAL_ADDRESS MemoryBegin, UINT64 MemoryLength) {
  return CallService(&EFI_PEI_SERVICES::InstallPeiMemory, MemoryBegin, MemoryLength);
}

// Pages is a count of pages, not bytes; the address comes back through Memory.
EFI_STATUS EFIAPI PeiServicesAllocatePages(EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  return CallService(&EFI_PEI_SERVICES::AllocatePages, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI PeiServicesFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  return CallService(&EFI_PEI_SERVICES::FreePages, Memory, Pages);
}

EFI_STATUS EFIAPI PeiServicesAllocatePool(UINTN Size, VOID **Buffer) {
  return CallService(&EFI_PEI_SERVICES::AllocatePool, Size, Buffer);
}

// CallerId and Data may be NULL, which is how ReportStatusCode sends a bare code.
EFI_STATUS EFIAPI PeiServicesReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                              UINT32 Instance, CONST EFI_GUID *CallerId,
                                              CONST EFI_STATUS_CODE_DATA *Data) {
  return CallService(&EFI_PEI_SERVICES::ReportStatusCode, Type, Value, Instance, CallerId, Data);
}

// Does not use CallService, because it has to choose between two services and ResetSystem2 takes
// no table pointer. This function does not return.
VOID EFIAPI PeiServicesResetSystem2(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                    VOID *ResetData) {
  CONST EFI_PEI_SERVICES **PeiServices = GetPeiServicesTablePointer();
  if (PeiServices != NULL && *PeiServices != NULL) {
    // ResetSystem2 is preferred since it alone carries the type, status and data. The fallback to
    // ResetSystem loses all three.
    if ((*PeiServices)->ResetSystem2 != NULL) {
      (*PeiServices)->ResetSystem2(ResetType, ResetStatus, DataSize, ResetData);
    } else if ((*PeiServices)->ResetSystem != NULL) {
      (*PeiServices)->ResetSystem(PeiServices);
    }
  }
  // The reset did not happen: nothing sensible can run after a reset request.
  CpuDeadLoop();
}
