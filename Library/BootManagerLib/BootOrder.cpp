/** @file
  The order variables (BootOrder, DriverOrder), option numbering, and the
  list of boot options in boot order (BootNext first). BootOrder deletions
  are mirrored into QX_UefiBootOrder.
**/
#include "BootManagerLibInternal.h"

namespace {

// An order variable read whole: Count UINT16 numbers (a stray odd byte at the
// end is not a number and is dropped).
struct OrderList {
  UINT16 *Numbers = NULL;
  UINTN Count = 0;
};

// EFI_NOT_FOUND only when the variable does not exist; a variable that exists
// but cannot be read now is an error, never an empty list (writing that back
// would lose every option).
EFI_STATUS ReadOrder(CONST CHAR16 *Name, OrderList &List) {
  UINTN Size = 0;
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)Name, &gEfiGlobalVariableGuid, NULL, &Size, NULL);
  if (Status == EFI_NOT_FOUND) return EFI_NOT_FOUND;
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  List.Numbers = (UINT16 *)GetGlobalVariableAlloc(Name, &gEfiGlobalVariableGuid, &Size);
  List.Count = Size / sizeof(UINT16);
  return List.Numbers != NULL ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

VOID FreeOrder(OrderList &List) {
  if (List.Numbers != NULL) FreePool(List.Numbers);
  List.Numbers = NULL;
  List.Count = 0;
}

// BootNext when it holds exactly one option number.
BOOLEAN ReadBootNext(UINT16 *BootNext) {
  UINT16 Value = 0;
  UINTN Size = sizeof(Value);
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)EFI_BOOT_NEXT_VARIABLE_NAME, &gEfiGlobalVariableGuid, NULL, &Size,
                                       &Value);
  if (EFI_ERROR(Status) || Size != sizeof(Value)) return FALSE;
  *BootNext = Value;
  return TRUE;
}

BOOLEAN IsBootOrderName(CONST CHAR16 *Name) { return StrCmp(Name, EFI_BOOT_ORDER_VARIABLE_NAME) == 0; }

BOOLEAN VariableExists(CONST CHAR16 *Name) {
  UINTN Size = 0;
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)Name, &gEfiGlobalVariableGuid, NULL, &Size, NULL);
  return Status == EFI_BUFFER_TOO_SMALL || Status == EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI GetFreeOptionNumber(CONST CHAR16 *OrderVariableName, UINTN *FreeNumber) {
  if (OrderVariableName == NULL || FreeNumber == NULL) return EFI_INVALID_PARAMETER;
  BOOLEAN Boot = OrderVariableName[0] == u'B';
  // One bit per number: 8 KB.
  UINT8 *Taken = (UINT8 *)AllocateZeroPool(0x10000 / 8);
  if (Taken == NULL) return EFI_OUT_OF_RESOURCES;
  OrderList Order;
  EFI_STATUS Status = ReadOrder(OrderVariableName, Order);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    FreePool(Taken);
    return Status;
  }
  for (UINTN Index = 0; Index < Order.Count; Index++) {
    UINT16 N = ReadUnaligned16(&Order.Numbers[Index]);
    Taken[N / 8] |= (UINT8)(1u << (N % 8));
  }
  FreeOrder(Order);
  UINT16 BootNext;
  if (Boot && ReadBootNext(&BootNext)) Taken[BootNext / 8] |= (UINT8)(1u << (BootNext % 8));

  Status = EFI_OUT_OF_RESOURCES;
  for (UINTN Number = 0; Number <= 0xFFFF; Number++) {
    if (Taken[Number / 8] & (1u << (Number % 8))) continue;
    // A number whose variable exists is not free either, even when no order
    // lists it: writing there would overwrite an option that someone keeps.
    CHAR16 Name[BM_OPTION_NAME_LENGTH];
    BmMakeOptionName(Name, sizeof(Name), Boot ? LOAD_OPTION_TYPE_BOOT : LOAD_OPTION_TYPE_DRIVER, Number);
    if (VariableExists(Name)) continue;
    *FreeNumber = Number;
    Status = EFI_SUCCESS;
    break;
  }
  FreePool(Taken);
  return Status;
}

EFI_STATUS EFIAPI AppendToOrderVariable(CONST CHAR16 *OrderVariableName, UINT16 OptionNumber) {
  if (OrderVariableName == NULL) return EFI_INVALID_PARAMETER;
  OrderList Order;
  EFI_STATUS ReadStatus = ReadOrder(OrderVariableName, Order);
  if (EFI_ERROR(ReadStatus) && ReadStatus != EFI_NOT_FOUND) return ReadStatus;
  for (UINTN Index = 0; Index < Order.Count; Index++) {
    if (ReadUnaligned16(&Order.Numbers[Index]) == OptionNumber) {
      FreeOrder(Order);
      return EFI_ALREADY_STARTED;
    }
  }
  UINT16 *NewOrder = (UINT16 *)AllocatePool((Order.Count + 1) * sizeof(UINT16));
  if (NewOrder == NULL) {
    FreeOrder(Order);
    return EFI_OUT_OF_RESOURCES;
  }
  if (Order.Count != 0) CopyMem(NewOrder, Order.Numbers, Order.Count * sizeof(UINT16));
  NewOrder[Order.Count] = OptionNumber;
  EFI_STATUS Status = gRT->SetVariable((CHAR16 *)OrderVariableName, &gEfiGlobalVariableGuid, BM_VARIABLE_NV_BS_RT,
                                       (Order.Count + 1) * sizeof(UINT16), NewOrder);
  FreePool(NewOrder);
  FreeOrder(Order);
  return Status;
}

EFI_STATUS EFIAPI EfiBootManagerAddLoadOptionVariable(BOOT_OPTION *Option) {
  if (Option == NULL || Option->OptionType > LOAD_OPTION_TYPE_DRIVER) return EFI_INVALID_PARAMETER;
  CONST CHAR16 *OrderName =
      Option->OptionType == LOAD_OPTION_TYPE_DRIVER ? u"DriverOrder" : EFI_BOOT_ORDER_VARIABLE_NAME;
  EFI_STATUS Status;
  if (Option->OptionNumber == LOAD_OPTION_NUMBER_UNASSIGNED) {
    UINTN Free;
    Status = GetFreeOptionNumber(OrderName, &Free);
    if (EFI_ERROR(Status)) return Status;
    Option->OptionNumber = Free;
  }
  if (Option->OptionNumber > 0xFFFF) return EFI_INVALID_PARAMETER;
  Status = AppendToOrderVariable(OrderName, (UINT16)Option->OptionNumber);
  if (EFI_ERROR(Status)) return Status;
  Status = EfiBootManagerLoadOptionToVariable(Option);
  if (EFI_ERROR(Status)) {
    // Never leave a number listed whose option was not written.
    EfiBootManagerDeleteLoadOptionVariable(Option->OptionNumber, Option->OptionType);
  }
  return Status;
}

EFI_STATUS EFIAPI DeleteFromOrderVariable(CONST CHAR16 *OrderVariableName, UINT16 OptionNumber) {
  if (OrderVariableName == NULL) return EFI_INVALID_PARAMETER;
  OrderList Order;
  EFI_STATUS ReadStatus = ReadOrder(OrderVariableName, Order);
  if (EFI_ERROR(ReadStatus)) return ReadStatus;
  UINTN Found = Order.Count;
  for (UINTN Index = 0; Index < Order.Count; Index++) {
    if (ReadUnaligned16(&Order.Numbers[Index]) == OptionNumber) {
      Found = Index;
      break;
    }
  }
  if (Found == Order.Count) {
    FreeOrder(Order);
    return EFI_NOT_FOUND;
  }
  CopyMem(&Order.Numbers[Found], &Order.Numbers[Found + 1], (Order.Count - Found - 1) * sizeof(UINT16));
  EFI_STATUS Status = gRT->SetVariable((CHAR16 *)OrderVariableName, &gEfiGlobalVariableGuid, BM_VARIABLE_NV_BS_RT,
                                       (Order.Count - 1) * sizeof(UINT16), Order.Numbers);
  FreeOrder(Order);
  if (IsBootOrderName(OrderVariableName)) {
    QxBootOrderDeleteOption(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, OptionNumber);
  }
  return Status;
}

EFI_STATUS EFIAPI EfiBootManagerDeleteLoadOptionVariable(UINTN OptionNumber, UINT32 OptionType) {
  if (OptionNumber >= LOAD_OPTION_NUMBER_UNASSIGNED) return EFI_INVALID_PARAMETER;
  return DeleteFromOrderVariable(OptionType != LOAD_OPTION_TYPE_BOOT ? u"DriverOrder" : EFI_BOOT_ORDER_VARIABLE_NAME,
                                 (UINT16)OptionNumber);
}

BOOT_OPTION *EFIAPI GetBootOptionList(UINTN *Count) {
  if (Count == NULL) return NULL;
  *Count = 0;
  UINT16 BootNext = 0;
  BOOLEAN HasBootNext = ReadBootNext(&BootNext);
  OrderList Order;
  EFI_STATUS OrderStatus = ReadOrder(EFI_BOOT_ORDER_VARIABLE_NAME, Order);
  // A BootOrder that cannot be read now lists nothing (and nothing is dropped from it).
  BOOLEAN HasOrder = !EFI_ERROR(OrderStatus);
  if (!HasBootNext && !HasOrder) return NULL;

  UINTN Total = Order.Count + (HasBootNext ? 1 : 0);
  BOOT_OPTION *List = Total != 0 ? (BOOT_OPTION *)AllocateZeroPool(Total * sizeof(BOOT_OPTION)) : NULL;
  if (List == NULL) {
    FreeOrder(Order);
    return NULL;
  }
  UINTN Kept = 0;
  for (UINTN Index = 0; Index < Total; Index++) {
    UINT16 Number;
    if (HasBootNext && Index == 0) {
      Number = BootNext;
    } else {
      Number = ReadUnaligned16(&Order.Numbers[Index - (HasBootNext ? 1 : 0)]);
    }
    EFI_STATUS Status = LoadBootOptionByNumber(Number, &List[Kept]);
    if (EFI_ERROR(Status)) {
      // Only an option that is gone or broken leaves BootOrder; a failure to
      // read it now (no memory, a store error) must not lose it for good.
      if (Status == EFI_NOT_FOUND || Status == EFI_INVALID_PARAMETER) {
        DeleteFromOrderVariable(EFI_BOOT_ORDER_VARIABLE_NAME, Number);
      }
      ZeroMem(&List[Kept], sizeof(BOOT_OPTION));
      continue;
    }
    List[Kept].IsBootNext = HasBootNext && BootNext == Number;
    Kept++;
  }
  FreeOrder(Order);
  if (Kept == 0) {
    FreePool(List);
    return NULL;
  }
  *Count = Kept;
  return List;
}

UINTN EFIAPI FindBootOptionNumber(CONST BOOT_OPTION *Option) {
  if (Option == NULL) return LOAD_OPTION_NUMBER_UNASSIGNED;
  if (Option->OptionNumber <= 0xFFFF) {
    BOOT_OPTION Stored;
    if (!EFI_ERROR(LoadBootOptionByNumber((UINT16)Option->OptionNumber, &Stored))) {
      BOOT_OPTION Key = *Option;
      Key.OptionType = Stored.OptionType;
      BOOLEAN Same = EfiBootManagerFindLoadOption(&Key, &Stored, 1, FALSE) == 0;
      EfiBootManagerFreeLoadOption(&Stored);
      if (Same) return Option->OptionNumber;
    }
  }
  UINTN Count = 0;
  BOOT_OPTION *List = GetBootOptionList(&Count);
  UINTN Number = LOAD_OPTION_NUMBER_UNASSIGNED;
  if (List != NULL) {
    INTN Index = EfiBootManagerFindLoadOption(Option, List, Count, FALSE);
    if (Index >= 0) Number = List[Index].OptionNumber;
    EfiBootManagerFreeLoadOptions(List, Count);
  }
  return Number;
}
