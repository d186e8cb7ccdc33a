// The settings setup leaves behind, on a machine that never ran setup: the
// boot lists (the UEFI one over the firmware's own boot options, every
// entry on; the legacy one on and empty) and the boot switches (network,
// CD-ROM and USB boot allowed), as the simulated board has them. Written
// only where the machine has none yet.
#include "OvmfPlatform.h"

#include <Guid/BootManagerVariables.h>
#include <Guid/GlobalVariable.h>
#include <Guid/SetupOptionsVariable.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

BOOLEAN Present(CONST CHAR16 *Name) {
  UINT8 Probe = 0;
  UINTN Size = 0;
  return gRT->GetVariable(const_cast<CHAR16 *>(Name), &gSetupOptionsVariableGuid, nullptr, &Size, &Probe) ==
         EFI_BUFFER_TOO_SMALL;
}

EFI_STATUS PutIfAbsent(CONST CHAR16 *Name, UINTN Size, VOID *Data) {
  if (Present(Name)) return EFI_SUCCESS;
  return gRT->SetVariable(const_cast<CHAR16 *>(Name), &gSetupOptionsVariableGuid, kNvBsRt, Size, Data);
}

// The UEFI list: the firmware's BootOrder as it stands, at most 25 entries.
VOID FillUefiList(QX_BOOT_ORDER *List) {
  ZeroMem(List, sizeof(*List));
  List->ListEnabled = 1;
  UINT16 Order[QX_BOOT_ORDER_MAX_ENTRIES];
  UINTN Size = sizeof(Order);
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(u"BootOrder"), &gEfiGlobalVariableGuid, nullptr, &Size,
                                       Order);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    // Longer than the list holds: its first entries.
    UINT16 *All = (UINT16 *)AllocatePool(Size);
    if (All == nullptr) return;
    if (!EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(u"BootOrder"), &gEfiGlobalVariableGuid, nullptr, &Size,
                                    All))) {
      CopyMem(Order, All, sizeof(Order));
      Size = sizeof(Order);
      Status = EFI_SUCCESS;
    }
    FreePool(All);
  }
  if (EFI_ERROR(Status)) return;
  const UINTN Count = Size / sizeof(UINT16);
  for (UINTN K = 0; K < Count; K++) {
    List->Order[K] = (UINT8)(K + 1);
    List->OptionNumber[K] = Order[K];
    List->EntryEnabled[K] = 1;
  }
  List->Count = (UINT16)Count;
}

}  // namespace

EFI_STATUS WriteSetupSettings(VOID) {
  QX_BOOT_ORDER Uefi;
  FillUefiList(&Uefi);
  QX_BOOT_ORDER Legacy;
  ZeroMem(&Legacy, sizeof(Legacy));
  Legacy.ListEnabled = 1;
  UINT8 Switches[QX_BOOT_OPTIONS_SIZE] = {1, 0, 0, 0, 1, 1};
  EFI_STATUS Status = PutIfAbsent(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, sizeof(Uefi), &Uefi);
  if (!EFI_ERROR(Status)) Status = PutIfAbsent(QX_LEGACY_BOOT_ORDER_VARIABLE_NAME, sizeof(Legacy), &Legacy);
  if (!EFI_ERROR(Status)) Status = PutIfAbsent(QX_BOOT_OPTIONS_VARIABLE_NAME, sizeof(Switches), Switches);
  return Status;
}
