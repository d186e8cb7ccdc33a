/** @file
  The PEI services, called through the table that GetPeiServicesTablePointer
  finds. Without a table, or when the table lacks a service, the wrappers
  return EFI_NOT_READY / EFI_UNSUPPORTED instead of faulting.
**/
#pragma once
#include <PiPei.h>

#ifdef __cplusplus
extern "C" {
#endif

EFI_STATUS EFIAPI PeiServicesInstallPpi(CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
EFI_STATUS EFIAPI PeiServicesReInstallPpi(CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi, CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
EFI_STATUS EFIAPI PeiServicesLocatePpi(CONST EFI_GUID *Guid, UINTN Instance,
                                       EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor OPTIONAL, VOID **Ppi);
EFI_STATUS EFIAPI PeiServicesNotifyPpi(CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
EFI_STATUS EFIAPI PeiServicesGetBootMode(EFI_BOOT_MODE *BootMode);
EFI_STATUS EFIAPI PeiServicesSetBootMode(EFI_BOOT_MODE BootMode);
EFI_STATUS EFIAPI PeiServicesGetHobList(VOID **HobList);
EFI_STATUS EFIAPI PeiServicesCreateHob(UINT16 Type, UINT16 Length, VOID **Hob);
EFI_STATUS EFIAPI PeiServicesInstallPeiMemory(EFI_PHYSICAL_ADDRESS MemoryBegin, UINT64 MemoryLength);
EFI_STATUS EFIAPI PeiServicesAllocatePages(EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS EFIAPI PeiServicesFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
EFI_STATUS EFIAPI PeiServicesAllocatePool(UINTN Size, VOID **Buffer);
EFI_STATUS EFIAPI PeiServicesReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                              UINT32 Instance, CONST EFI_GUID *CallerId OPTIONAL,
                                              CONST EFI_STATUS_CODE_DATA *Data OPTIONAL);
// Resets through ResetSystem2 (or, in a table without it, ResetSystem). A reset that
// comes back is a dead platform: the processor then stays in CpuDeadLoop.
[[noreturn]] VOID EFIAPI PeiServicesResetSystem2(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                                  UINTN DataSize, VOID *ResetData OPTIONAL);

#ifdef __cplusplus
}
#endif
