/** @file
  BootPriorityDxe: entry, the ASF boot-options notification, the reason
  records and the ReadyToBoot promotion of BootCurrent.
**/
#include "BootPriority.h"

#include <Guid/AttemptUsbFirst.h>
#include <Guid/BoardHookRecords.h>
#include <Guid/GlobalVariable.h>
#include <Guid/MeBootStateHob.h>
#include <Library/BootManagerLib/LoadOption.h>
#include <Protocol/AsfBootOptions.h>
#include <Protocol/FastBootPath.h>

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

// The "Setup" variable as read at entry; kept for the driver's lifetime.
UINT8 *mSetup;
UINTN mSetupSize;
// Set when the remote-management agent sent boot options: no promotion this boot.
BOOLEAN mRemoteBoot;
EFI_EVENT mAsfEvent;
VOID *mAsfRegistration;
EFI_EVENT mReadyToBootEvent;
// One bit per option number: the Boot#### variables stored when the driver
// started. A one-shot boot (a recovery loader, a file picked to boot) is
// written under a free number during the boot and never joins BootOrder.
UINT8 *mStoredAtStart;

BOOLEAN FastBootEnabled(VOID) {
  return mSetup != NULL && mSetupSize > SETUP_OFFSET_FAST_BOOT && mSetup[SETUP_OFFSET_FAST_BOOT] != 0;
}

// A full boot asked for by the management engine at this start. A HOB too
// short for the fields read counts as absent.
BOOLEAN MeAskedForFullBoot(VOID) {
  EFI_HOB_GUID_TYPE *Hob = (EFI_HOB_GUID_TYPE *)GetFirstGuidHob(&gMeBootStateHobGuid);
  if (Hob == NULL || Hob->Header.HobLength < sizeof(*Hob) + ME_BOOT_STATE_MIN_DATA_SIZE) return FALSE;
  CONST UINT8 *Data = (CONST UINT8 *)(Hob + 1);
  UINT32 ModeWord;
  CopyMem(&ModeWord, Data + ME_BOOT_STATE_MODE_OFFSET, sizeof(ModeWord));
  UINT32 Mode = (ModeWord >> ME_BOOT_STATE_MODE_SHIFT) & ME_BOOT_STATE_MODE_MASK;
  return Mode != ME_BOOT_STATE_MODE_NOT_AVAILABLE && Data[ME_BOOT_STATE_FULL_BOOT_REQUEST] == 1 &&
         (Data[ME_BOOT_STATE_FULL_BOOT_FLAGS] & 1) != 0;
}

VOID EFIAPI OnAsfBootOptions(EFI_EVENT Event, VOID *Context) {
  (VOID)Event;
  (VOID)Context;
  ASF_BOOT_OPTIONS_PROTOCOL *Asf = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gAsfBootOptionsProtocolGuid, NULL, (VOID **)&Asf)) || Asf == NULL) return;
  ASF_BOOT_OPTIONS_RECORD *Record = NULL;
  if (Asf->GetBootOptions == NULL || EFI_ERROR(Asf->GetBootOptions(Asf, &Record)) || Record == NULL) return;
  if (Record->SubCommand != ASF_BOOT_OPTIONS_PRESENT) return;
  PublishFastBootPathReason(FAST_BOOT_PATH_REASON_ASF_BOOT_OPTIONS);
  mRemoteBoot = TRUE;
}

// Options that are not plain device boots keep their place.
BOOLEAN IsPromotable(CONST BOOT_OPTION *Option) {
  if ((Option->Attributes & LOAD_OPTION_CATEGORY) != 0) return FALSE;
  if (Option->Description == NULL) return TRUE;
  return StrCmp(Option->Description, BOOT_PRIORITY_WINDOWS_TO_GO_DESCRIPTION) != 0 &&
         StrCmp(Option->Description, BOOT_PRIORITY_INTERNAL_SHELL_DESCRIPTION) != 0;
}

// "Boot" and four upper-case hexadecimal digits: the number, or -1.
INT32 BootOptionNumberOf(CONST CHAR16 *Name) {
  if (StrnCmp(Name, u"Boot", 4) != 0) return -1;
  INT32 Number = 0;
  for (UINTN Index = 4; Index < 8; Index++) {
    CHAR16 C = Name[Index];
    INT32 Digit = (C >= u'0' && C <= u'9') ? C - u'0' : (C >= u'A' && C <= u'F') ? C - u'A' + 10 : -1;
    if (Digit < 0) return -1;
    Number = Number * 16 + Digit;
  }
  return Name[8] == 0 ? Number : -1;
}

VOID RememberStoredOptions(VOID) {
  mStoredAtStart = (UINT8 *)AllocateZeroPool(0x10000 / 8);
  UINTN Room = 64 * sizeof(CHAR16);
  CHAR16 *Name = (CHAR16 *)AllocateZeroPool(Room);
  if (mStoredAtStart == NULL || Name == NULL) {
    if (Name != NULL) FreePool(Name);
    return;
  }
  EFI_GUID Guid;
  for (;;) {
    UINTN Size = Room;
    EFI_STATUS Status = gRT->GetNextVariableName(&Size, Name, &Guid);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      CHAR16 *Bigger = (CHAR16 *)ReallocatePool(Room, Size, Name);
      if (Bigger == NULL) break;
      Name = Bigger;
      Room = Size;
      continue;
    }
    if (EFI_ERROR(Status)) break;
    INT32 Number = BootOptionNumberOf(Name);
    if (Number >= 0 && CompareGuid(&Guid, &gEfiGlobalVariableGuid)) {
      mStoredAtStart[Number / 8] |= (UINT8)(1u << (Number % 8));
    }
  }
  FreePool(Name);
}

// A BootCurrent that BootOrder does not list and that was no stored option
// when the driver started is a one-shot boot's temporary number: promoting
// it would leave BootOrder naming an option that is deleted when the boot
// returns, or a one-shot loader first for every later boot.
BOOLEAN IsTemporaryNumber(UINT16 Current, CONST UINT16 *Order, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Order[Index] == Current) return FALSE;
  }
  return mStoredAtStart == NULL || (mStoredAtStart[Current / 8] & (1u << (Current % 8))) == 0;
}

}  // namespace

EFI_STATUS PublishFastBootPathReason(UINT32 Reason) {
  if (!FastBootEnabled()) return EFI_SUCCESS;
  FAST_BOOT_PATH_INFO *Info = (FAST_BOOT_PATH_INFO *)AllocatePool(sizeof(*Info));
  if (Info == NULL) return EFI_OUT_OF_RESOURCES;
  Info->Reason = Reason;
  Info->Value = FAST_BOOT_PATH_VALUE;
  EFI_HANDLE Handle = NULL;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &gFastBootPathProtocolGuid, EFI_NATIVE_INTERFACE, Info);
  if (EFI_ERROR(Status)) FreePool(Info);
  return Status;
}

UINTN BuildPromotedBootOrder(CONST UINT16 *Order, UINTN Count, UINT16 Current, UINT16 *NewOrder) {
  UINTN Built = 0;
  NewOrder[Built++] = Current;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Order[Index] != Current) NewOrder[Built++] = Order[Index];
  }
  return Built;
}

VOID EFIAPI PromoteBootCurrent(EFI_EVENT Event, VOID *Context) {
  (VOID)Event;
  (VOID)Context;
  if (mRemoteBoot) return;

  UINT8 UsbFirst[ATTEMPT_USB_FIRST_VARIABLE_SIZE] = {0, 0};
  UINTN Size = sizeof(UsbFirst);
  gRT->GetVariable((CHAR16 *)ATTEMPT_USB_FIRST_VARIABLE_NAME, &gAttemptUsbFirstVariableGuid, NULL, &Size, UsbFirst);
  if (UsbFirst[1] != 0) return;

  UINT16 Current = 0;
  Size = sizeof(Current);
  if (EFI_ERROR(gRT->GetVariable((CHAR16 *)u"BootCurrent", &gEfiGlobalVariableGuid, NULL, &Size, &Current)) ||
      Size != sizeof(Current)) {
    return;
  }

  CHAR16 Name[BM_OPTION_NAME_LENGTH];
  BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, Current);
  BOOT_OPTION Option;
  if (EFI_ERROR(EfiBootManagerVariableToLoadOption(Name, &Option, &gEfiGlobalVariableGuid))) return;
  BOOLEAN Promotable = IsPromotable(&Option);
  EfiBootManagerFreeLoadOption(&Option);
  if (!Promotable) return;

  UINT16 *Order = NULL;
  UINTN OrderSize = 0;
  if (EFI_ERROR(GetEfiGlobalVariable2(u"BootOrder", (VOID **)&Order, &OrderSize)) || Order == NULL) return;
  // Whole entries only: a stray odd byte is not an entry.
  UINTN Count = OrderSize / sizeof(UINT16);
  if (Count == 0 || Order[0] == Current || IsTemporaryNumber(Current, Order, Count)) {
    FreePool(Order);
    return;
  }
  // One entry more than BootOrder, for a BootCurrent it does not list: no
  // option falls off the end.
  UINT16 *NewOrder = (UINT16 *)AllocatePool((Count + 1) * sizeof(UINT16));
  if (NewOrder != NULL) {
    UINTN Built = BuildPromotedBootOrder(Order, Count, Current, NewOrder);
    gRT->SetVariable((CHAR16 *)u"BootOrder", &gEfiGlobalVariableGuid,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                     Built * sizeof(UINT16), NewOrder);
    FreePool(NewOrder);
  }
  FreePool(Order);
}

EFI_STATUS EFIAPI FastBootPolicyEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  if (EFI_ERROR(GetVariable2(u"Setup", &gSetupVariableGuid, (VOID **)&mSetup, &mSetupSize))) {
    mSetup = NULL;
    mSetupSize = 0;
  }
  if (!FastBootEnabled()) return EFI_SUCCESS;

  mAsfEvent = EfiCreateProtocolNotifyEvent(&gAsfBootOptionsProtocolGuid, TPL_CALLBACK, OnAsfBootOptions, NULL,
                                           &mAsfRegistration);
  if (MeAskedForFullBoot()) PublishFastBootPathReason(FAST_BOOT_PATH_REASON_ME_FULL_BOOT);
  RememberStoredOptions();

  // Event groups need a 2.0 system table.
  if (SystemTable == NULL || SystemTable->Hdr.Revision < (2u << 16)) return EFI_UNSUPPORTED;
  return EfiCreateEventReadyToBootEx(TPL_CALLBACK, PromoteBootCurrent, NULL, &mReadyToBootEvent);
}
