/** @file
  String lookups with the "en-US" fallback and the dialog service's back item.
**/
#include <Library/UiSupportLib.h>

#include <Library/BaseLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiLib.h>

CHAR16 *EFIAPI GetStringWithFallback(EFI_HII_HANDLE Handle, UINT16 Id) {
  if (Handle == NULL || Id == 0) return NULL;
  CHAR16 *String = NULL;
  CHAR8 *Language = NULL;
  UINTN Size = 0;
  if (!EFI_ERROR(GetEfiGlobalVariable2(u"PlatformLang", (VOID **)&Language, &Size)) && Language != NULL) {
    // The variable is not guaranteed to end in a NUL: use a terminated copy.
    CHAR8 *Terminated = (CHAR8 *)AllocateZeroPool(Size + 1);
    if (Terminated != NULL) {
      for (UINTN I = 0; I < Size; I++) Terminated[I] = Language[I];
      String = HiiGetString(Handle, Id, Terminated);
      FreePool(Terminated);
    }
    FreePool(Language);
  }
  if (String == NULL) String = HiiGetString(Handle, Id, "en-US");
  return String;
}

CHAR16 *EFIAPI GetBrowserEscString(VOID) {
  EFI_HII_HANDLE *Handles = HiiGetHiiHandles(&gFormBrowserStringsPackageListGuid);
  if (Handles == NULL) return NULL;
  EFI_HII_HANDLE First = Handles[0];
  FreePool(Handles);
  if (First == NULL) return NULL;
  return GetStringWithFallback(First, FORM_BROWSER_STRING_ESC);
}

EFI_STATUS EFIAPI AppendEscItem(DIALOG_ITEM **Items, UINTN *Count) {
  if (Items == NULL || Count == NULL) return EFI_INVALID_PARAMETER;
  // The list holds one item: a second append touches nothing.
  if (*Count >= 1) return EFI_OUT_OF_RESOURCES;
  Items[0] = NULL;
  EFI_STATUS Status = AllocateZeroPoolInto((VOID **)&Items[0], sizeof(DIALOG_ITEM));
  if (EFI_ERROR(Status)) return Status;
  Items[0]->Text = GetBrowserEscString();
  if (Items[0]->Text == NULL) {
    // Free only the item this call allocated.
    FreePoolAndNull((VOID **)&Items[0]);
    return EFI_NOT_FOUND;
  }
  Items[0]->Value = 0;
  *Count = 1;
  return EFI_SUCCESS;
}
