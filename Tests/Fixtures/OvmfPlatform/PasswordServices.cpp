// The password services of a machine without setup passwords: the store
// holds none and takes none (no secret is ever kept here), the dialog asks
// through the system's dialog service, and the change notification has
// nobody to tell.
#include "OvmfPlatform.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DialogService.h>
#include <Protocol/PasswordStore.h>

namespace {

// Publishes three protocols from static tables. The store's entries refuse, do nothing or report
// nothing found. The dialog's two entries turn the caller's counted arrays into null-terminated
// pointer lists on the stack, look up the dialog service and pass the lists on. The two limits
// here size those stack arrays, so a request beyond them is rejected rather than shortened.
constexpr UINTN kMaxLines = 8;
constexpr UINTN kMaxButtons = 8;

// ---- the store
EFI_STATUS EFIAPI SetPassword(CONST CHAR16 *, CONST CHAR16 *, UINT32 *) { return EFI_ACCESS_DENIED; }
EFI_STATUS EFIAPI ChangePassword(UINT8 *, UINT8, CONST CHAR16 *) { return EFI_ACCESS_DENIED; }
BOOLEAN EFIAPI ClearPassword(UINT8 *) { return FALSE; }
BOOLEAN EFIAPI VerifyPassword(UINT8 *, UINT8, UINT8, CONST CHAR16 *, UINTN) { return FALSE; }
EFI_STATUS EFIAPI Unused(VOID) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetCredentialData(VOID **Buffer, UINTN *Size) {
  if (Buffer == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  *Size = 0;
  return EFI_NOT_FOUND;
}
// Size and Record are left untouched, so a caller has to go by the status or by IsSet.
EFI_STATUS EFIAPI GetPasswordRecord(CONST CHAR16 *Name, CONST CHAR16 *, UINTN *Size, UINT8 *Record, UINT8 *IsSet) {
  if (Name == nullptr || IsSet == nullptr) return EFI_INVALID_PARAMETER;
  *IsSet = 0;
  return EFI_NOT_FOUND;
}
// Passwords cannot be changed on this machine.
EFI_STATUS EFIAPI QueryWriteAccess(VOID) { return EFI_ACCESS_DENIED; }
VOID EFIAPI CompleteChanges(BOOLEAN) {}

// Filled by position, so the order must follow the protocol's members; Unused and QueryWriteAccess
// have the same signature, and swapping them would still compile.
PASSWORD_STORE_PROTOCOL mStore = {SetPassword, ChangePassword, ClearPassword,  VerifyPassword,    Unused,
                                  Unused,      GetCredentialData, GetPasswordRecord, Unused,      Unused,
                                  Unused,      Unused,        Unused,         QueryWriteAccess, CompleteChanges};

// Looked up on every call, so the dialog service may be installed after this fixture.
DIALOG_SERVICE_PROTOCOL *DialogService() {
  DIALOG_SERVICE_PROTOCOL *Service = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gDialogServiceProtocolGuid, nullptr, (VOID **)&Service))) return nullptr;
  return Service;
}

// The caller's lines as the dialog service takes them; FALSE when too many.
BOOLEAN DialogLines(UINT8 Count, CHAR16 **Lines, DIALOG_LINE *Records, DIALOG_LINE **List) {
  // The limit also leaves room for the terminator: 8 lines fill List[0] to List[7] and the null
  // goes into List[8], the last slot of the callers' arrays.
  if (Count > kMaxLines || (Count != 0 && Lines == nullptr)) return FALSE;
  for (UINT8 I = 0; I < Count; I++) {
    // Only the pointer is stored, so the caller's strings must stay valid until the dialog
    // returns.
    Records[I] = {0, 0, Lines[I]};
    List[I] = &Records[I];
  }
  List[Count] = nullptr;
  return TRUE;
}

// ---- the dialog: a masked input, and a choice of buttons
EFI_STATUS EFIAPI ReadPassword(CONST CHAR16 *Title, UINT8 LineCount, CHAR16 **Lines, UINT8, UINT16 MaxLength,
                               UINT16 *Length, CHAR16 **Password) {
  // Both outputs are cleared before the later checks, so too many lines or a missing dialog
  // service leaves length 0 and a null password.
  if (Length == nullptr || Password == nullptr) return EFI_INVALID_PARAMETER;
  *Length = 0;
  *Password = nullptr;
  DIALOG_LINE Records[kMaxLines];
  DIALOG_LINE *List[kMaxLines + 1];
  if (!DialogLines(LineCount, Lines, Records, List)) return EFI_INVALID_PARAMETER;
  DIALOG_SERVICE_PROTOCOL *Service = DialogService();
  if (Service == nullptr) return EFI_NOT_READY;
  return Service->InputText(const_cast<CHAR16 *>(Title), nullptr, List, TRUE, MaxLength, Length, Password);
}

EFI_STATUS EFIAPI ShowNotice(CONST CHAR16 *Title, UINT8 LineCount, CHAR16 **Lines, UINT8 ButtonCount,
                             CHAR16 **Buttons, UINT8 DefaultIndex, UINT8 *Selected) {
  DIALOG_LINE Records[kMaxLines];
  DIALOG_LINE *List[kMaxLines + 1];
  if (!DialogLines(LineCount, Lines, Records, List) || ButtonCount == 0 || ButtonCount > kMaxButtons ||
      Buttons == nullptr || DefaultIndex >= ButtonCount) {
    return EFI_INVALID_PARAMETER;
  }
  DIALOG_ITEM Items[kMaxButtons];
  DIALOG_ITEM *ItemList[kMaxButtons + 1];
  for (UINT8 I = 0; I < ButtonCount; I++) {
    // A button's value is its index, which lets the returned Value serve directly as the
    // selection.
    Items[I] = {Buttons[I], I};
    ItemList[I] = &Items[I];
  }
  ItemList[ButtonCount] = nullptr;
  DIALOG_SERVICE_PROTOCOL *Service = DialogService();
  if (Service == nullptr) return EFI_NOT_READY;
  // Preset so that Value is defined even if Choose returns without storing one.
  UINT64 Value = DIALOG_VALUE_CANCELLED;
  EFI_STATUS Status =
      Service->Choose(const_cast<CHAR16 *>(Title), nullptr, List, ItemList, FALSE, TRUE, DefaultIndex, &Value, FALSE, 0);
  // Cancelling the box leaves its default.
  if (Selected != nullptr) *Selected = EFI_ERROR(Status) || Value >= ButtonCount ? DefaultIndex : (UINT8)Value;
  // An abort counts as an answer: with three buttons and default 1, EFI_ABORTED yields Selected 1
  // and EFI_SUCCESS. Other errors also store the default but return their own status.
  return EFI_ERROR(Status) && Status != EFI_ABORTED ? Status : EFI_SUCCESS;
}

PASSWORD_DIALOG_PROTOCOL mDialog = {ReadPassword, ShowNotice};

VOID EFIAPI PasswordChanged(CONST CHAR16 *, BOOLEAN) {}
PASSWORD_CHANGE_NOTIFY_PROTOCOL mNotify = {PasswordChanged};

}  // namespace

// Stops at the first failure and leaves earlier installs in place; the entry point removes them
// through UninstallServices.
EFI_STATUS InstallPasswordServices(VOID) {
  EFI_STATUS Status = InstallService(&gPasswordStoreProtocolGuid, &mStore);
  if (!EFI_ERROR(Status)) Status = InstallService(&gPasswordDialogProtocolGuid, &mDialog);
  if (!EFI_ERROR(Status)) Status = InstallService(&gPasswordChangeNotifyProtocolGuid, &mNotify);
  return Status;
}
