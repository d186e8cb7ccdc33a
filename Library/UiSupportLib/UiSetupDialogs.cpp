/** @file
  Message and text-input dialogs built from the setup strings, the dialog
  service lookup and the "SmcInProgress" flag.
**/
#include <Library/UiSetupSupport.h>
#include <Library/UiSupportLib.h>

#include <Guid/SetupDisplayFlags.h>
#include <Guid/SetupFormsets.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

// Builds dialogs from setup strings: texts are fetched by id, wrapped in pool-allocated line and
// item records, passed to the dialog service in arrays that end with a NULL entry, and freed once
// the dialog returns. Both dialogs get the service first, so nothing is built when it is absent;
// this pointer keeps it after the first successful lookup. EditTextField also writes the answer
// back into the caller's fixed-width field.
DIALOG_SERVICE_PROTOCOL *mDialogService;

// Value lines of EditTextField: a value this long or longer goes below its label.
constexpr UINTN kLongLine = 91;
constexpr UINTN kValueLineChars = 90;
// Title, blank, label, blank and note take five lines, which leaves four for the value: 4 * 90 =
// 360 characters.
constexpr UINTN kMaxEditLines = 9;

EFI_HII_HANDLE SetupStringsHandle() {
  EFI_HII_HANDLE *Handles = HiiGetHiiHandles(&gSetupStringsPackageListGuid);
  if (Handles == nullptr) return nullptr;
  // Only the first handle is used. It stays valid after the array is freed, since it belongs to
  // the HII database.
  EFI_HII_HANDLE Handle = Handles[0];
  FreePool(Handles);
  return Handle;
}

// Takes over Text only on success; after a NULL return the caller still has to free it.
DIALOG_LINE *NewLine(CHAR16 *Text, UINT8 Grayed = 0) {
  auto *Line = static_cast<DIALOG_LINE *>(AllocateZeroPool(sizeof(DIALOG_LINE)));
  if (Line == nullptr) return nullptr;
  Line->Grayed = Grayed;
  Line->Text = Text;
  return Line;
}

// FreeLines frees every text, so even a blank line needs a pool string of its own and not a
// literal.
CHAR16 *EmptyText() { return static_cast<CHAR16 *>(AllocateZeroPool(sizeof(CHAR16))); }

// A pool copy of Count characters of Source after Prefix characters of ' '.
CHAR16 *CopyRun(CONST CHAR16 *Source, UINTN Count, UINTN Prefix) {
  // The extra zeroed character is the terminator: 90 characters behind one blank take 92, or 184
  // bytes.
  auto *Text = static_cast<CHAR16 *>(AllocateZeroPool((Prefix + Count + 1) * sizeof(CHAR16)));
  if (Text == nullptr) return nullptr;
  for (UINTN Index = 0; Index < Prefix; Index++) Text[Index] = u' ';
  CopyMem(Text + Prefix, Source, Count * sizeof(CHAR16));
  return Text;
}

VOID FreeLines(DIALOG_LINE **Lines, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Lines[Index] == nullptr) continue;
    if (Lines[Index]->Text != nullptr) FreePool(Lines[Index]->Text);
    FreePool(Lines[Index]);
    Lines[Index] = nullptr;
  }
}

}  // namespace

CHAR16 *EFIAPI GetSetupString(EFI_STRING_ID Id) {
  EFI_HII_HANDLE Handle = SetupStringsHandle();
  return Handle == nullptr ? nullptr : GetStringWithFallback(Handle, Id);
}

CHAR16 *EFIAPI GetSetupStringNoFallback(EFI_STRING_ID Id) {
  EFI_HII_HANDLE Handle = SetupStringsHandle();
  // HiiGetString with a NULL language picks the platform's language itself and returns NULL when
  // the string is missing.
  return Handle == nullptr ? nullptr : HiiGetString(Handle, Id, nullptr);
}

EFI_STATUS EFIAPI GetDialogService(DIALOG_SERVICE_PROTOCOL **Service) {
  if (Service == nullptr) return EFI_INVALID_PARAMETER;
  // A failed lookup leaves the pointer NULL, so a later call searches again.
  if (mDialogService == nullptr) {
    if (EFI_ERROR(gBS->LocateProtocol(&gDialogServiceProtocolGuid, nullptr,
                                      reinterpret_cast<VOID **>(&mDialogService)))) {
      mDialogService = nullptr;
      return EFI_NOT_FOUND;
    }
  }
  *Service = mDialogService;
  return EFI_SUCCESS;
}

// Here Lines holds bare strings, not DIALOG_LINE records. The caller owns each one, and *Count
// moves only when a string was stored.
EFI_STATUS EFIAPI AddSetupStringLine(CHAR16 **Lines, UINTN *Count, EFI_STRING_ID Id) {
  if (Lines == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  if (*Count >= SETUP_MESSAGE_MAX_LINES) return EFI_OUT_OF_RESOURCES;
  Lines[*Count] = GetSetupString(Id);
  if (Lines[*Count] == nullptr) return EFI_NOT_FOUND;
  (*Count)++;
  return EFI_SUCCESS;
}

// Fills a list of one button. The text is fetched before the item is allocated, so a stored item
// has a text, and ShowSetupMessage can free it unchecked.
EFI_STATUS EFIAPI AddButtonItem(DIALOG_ITEM **Items, UINTN *Count, EFI_STRING_ID Id, UINT64 Value) {
  if (Items == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  if (*Count >= 1) return EFI_OUT_OF_RESOURCES;
  CHAR16 *Text = GetSetupString(Id);
  if (Text == nullptr) return EFI_NOT_FOUND;
  auto *Item = static_cast<DIALOG_ITEM *>(AllocateZeroPool(sizeof(DIALOG_ITEM)));
  if (Item == nullptr) {
    FreePool(Text);
    return EFI_OUT_OF_RESOURCES;
  }
  Item->Text = Text;
  Item->Value = Value;
  Items[0] = Item;
  *Count = 1;
  return EFI_SUCCESS;
}

// The variable arguments are LineCount string ids, each read as a UINTN, so callers must pass them
// in that width. The result is the status of the first failed step or of the dialog itself.
EFI_STATUS EFIAPI ShowSetupMessage(EFI_STRING_ID TitleId, BOOLEAN ShowCountdown, UINT8 TimeoutSeconds,
                                   EFI_STRING_ID ButtonId, UINTN LineCount, ...) {
  if (LineCount == 0) return EFI_INVALID_PARAMETER;
  DIALOG_SERVICE_PROTOCOL *Service = nullptr;
  EFI_STATUS Status = GetDialogService(&Service);
  if (EFI_ERROR(Status)) return Status;
  // The extra zeroed entry stays NULL and ends the list; the item array's second entry does the
  // same.
  auto **Lines = static_cast<DIALOG_LINE **>(AllocateZeroPool((LineCount + 1) * sizeof(DIALOG_LINE *)));
  auto **Items = static_cast<DIALOG_ITEM **>(AllocateZeroPool(2 * sizeof(DIALOG_ITEM *)));
  // A missing title is no error: the dialog is then shown with a NULL one.
  CHAR16 *Title = GetSetupString(TitleId);
  if (Lines == nullptr || Items == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    VA_LIST Marker;
    VA_START(Marker, LineCount);
    for (UINTN Index = 0; Index < LineCount && !EFI_ERROR(Status); Index++) {
      CHAR16 *Text = GetSetupString(EFI_STRING_ID(VA_ARG(Marker, UINTN)));
      if (Text == nullptr) {
        Status = EFI_NOT_FOUND;
      } else if ((Lines[Index] = NewLine(Text)) == nullptr) {
        // NewLine did not take the text over, and no line points to it for the clean-up to find.
        FreePool(Text);
        Status = EFI_OUT_OF_RESOURCES;
      }
    }
    VA_END(Marker);
    UINTN ItemCount = 0;
    if (!EFI_ERROR(Status)) Status = AddButtonItem(Items, &ItemCount, ButtonId, 0);
    if (!EFI_ERROR(Status)) {
      // The service needs somewhere to put the choice, but with a single button it tells nothing
      // and is not read.
      UINT64 Selected = 0;
      Status = Service->Choose(Title, nullptr, Lines, Items, TRUE, FALSE, 0, &Selected, ShowCountdown,
                               TimeoutSeconds);
    }
  }
  if (Lines != nullptr) {
    // Passing the full LineCount works after a partial build too, because entries not reached are
    // still NULL.
    FreeLines(Lines, LineCount);
    FreePool(Lines);
  }
  if (Items != nullptr) {
    if (Items[0] != nullptr) {
      FreePool(Items[0]->Text);
      FreePool(Items[0]);
    }
    FreePool(Items);
  }
  if (Title != nullptr) FreePool(Title);
  return Status;
}

// Edits Field in place; MaxChars is its whole width in characters, terminator included. An empty
// answer keeps the old text and a single blank clears it.
EFI_STATUS EFIAPI EditTextField(CHAR16 *Field, UINT16 MaxChars, CONST CHAR16 *Title, BOOLEAN ShowClearNote) {
  if (Title == nullptr) return EFI_BAD_BUFFER_SIZE;
  // Fewer than two characters could not hold one character and its terminator.
  if (Field == nullptr || MaxChars < 2) return EFI_INVALID_PARAMETER;
  DIALOG_SERVICE_PROTOCOL *Service = nullptr;
  EFI_STATUS Status = GetDialogService(&Service);
  if (EFI_ERROR(Status)) return Status;

  // The field may fill its whole width without a terminator: never read past it.
  UINTN Length = 0;
  while (Length < MaxChars && Field[Length] != 0) Length++;
  // Two leading blanks mark the field as blank. It is rewritten to a single blank here, before the
  // dialog, so this change remains even if the user then cancels.
  if (Length >= 2 && Field[0] == u' ' && Field[1] == u' ') {
    ZeroMem(Field, MaxChars * sizeof(CHAR16));
    Field[0] = u' ';
    Length = 1;
  }
  UINTN Shown = Length > UINTN(MaxChars) ? UINTN(MaxChars) - 1 : Length;
  BOOLEAN AllSpaces = TRUE;
  for (UINTN Index = 0; Index < Shown; Index++) AllSpaces = AllSpaces && Field[Index] == u' ';
  // An empty field also ends up here, since the loop above never ran and AllSpaces kept its TRUE.
  if (AllSpaces) Shown = 0;

  DIALOG_LINE *Lines[kMaxEditLines + 1] = {};
  UINTN Count = 0;
  BOOLEAN Built = TRUE;
  // Add frees the text when no line can be made for it and notes the failure in Built. The steps
  // below can therefore run on without checks, and Built is tested once before the dialog.
  auto Add = [&](CHAR16 *Text, UINT8 Grayed = 0) {
    DIALOG_LINE *Line = Text != nullptr ? NewLine(Text, Grayed) : nullptr;
    if (Line == nullptr) {
      if (Text != nullptr) FreePool(Text);
      Built = FALSE;
      return;
    }
    if (Count < kMaxEditLines) Lines[Count++] = Line;
  };
  Add(CopyRun(Title, StrLen(Title), 0));
  Add(EmptyText());
  CHAR16 *Label = GetSetupString(SETUP_STR_CURRENT_SETTING);
  UINTN LabelLength = Label != nullptr ? StrLen(Label) : 0;
  // Label, blank and value share a line up to 90 characters: a label of 16 with a value of 73
  // makes 90 and fits, while a value of 74 makes 91 and goes below.
  if (LabelLength + 1 + Shown < kLongLine) {
    // The 2 covers the blank between label and value and the terminator.
    CHAR16 *Text = static_cast<CHAR16 *>(AllocateZeroPool((LabelLength + Shown + 2) * sizeof(CHAR16)));
    if (Text != nullptr) {
      CopyMem(Text, Label, LabelLength * sizeof(CHAR16));
      Text[LabelLength] = u' ';
      CopyMem(Text + LabelLength + 1, Field, Shown * sizeof(CHAR16));
    }
    Add(Text);
  } else {
    Add(CopyRun(Label != nullptr ? Label : u"", LabelLength, 0));
    // ceil(len / 90) lines of nearly equal length, the first len mod n one longer.
    UINTN Parts = (Shown + kValueLineChars - 1) / kValueLineChars;
    UINTN At = 0;
    // An empty value gives Parts = 0, so the loop does not run and the divisions inside it never
    // see a zero.
    for (UINTN Part = 0; Part < Parts; Part++) {
      // 200 characters make 3 lines: 200 / 3 is 66 with 2 left over, so they are 67, 67 and 66
      // long.
      UINTN Size = Shown / Parts + (Part < Shown % Parts ? 1 : 0);
      Add(CopyRun(Field + At, Size, 1));
      At += Size;
    }
  }
  if (Label != nullptr) FreePool(Label);
  Add(EmptyText());
  if (ShowClearNote) {
    Add(GetSetupString(SETUP_STR_CLEAR_NOTE), 1);
  } else {
    Add(EmptyText());
  }

  if (!Built) {
    // A string that could not be fetched also ends here, not only a failed allocation.
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    UINT16 NewLength = 0;
    CHAR16 *NewText = nullptr;
    // The input limit is one below the field's width, which leaves room for the terminator.
    Status = Service->InputText(const_cast<CHAR16 *>(Title), nullptr, Lines, FALSE, UINT16(MaxChars - 1),
                                &NewLength, &NewText);
    if (!EFI_ERROR(Status) && NewLength != 0 && NewText != nullptr) {
      // Clearing the whole field first removes the tail of a longer old text and provides the
      // terminator for the new one.
      ZeroMem(Field, MaxChars * sizeof(CHAR16));
      // A lone blank means "clear": nothing is copied and the field stays zeroed.
      if (!(NewLength == 1 && NewText[0] == u' ')) {
        UINTN Copy = 0;
        while (Copy < UINTN(MaxChars) - 1 && Copy < NewLength && NewText[Copy] != 0) Copy++;
        CopyMem(Field, NewText, Copy * sizeof(CHAR16));
      }
    }
    // The returned text is freed whatever the status, as a failed call may have set it too.
    if (NewText != nullptr) FreePool(NewText);
  }
  FreeLines(Lines, Count);
  return Status;
}

// A missing variable sets *Value to 0 but still returns EFI_NOT_FOUND, so callers can tell it from
// a stored 0. Any other error leaves *Value untouched.
EFI_STATUS EFIAPI ReadSmcInProgress(UINT8 *Value) {
  if (Value == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 Byte = 0;
  UINTN Size = sizeof(Byte);
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(SMC_IN_PROGRESS_NAME), &gSetupOptionsVariableGuid,
                                       nullptr, &Size, &Byte);
  if (Status == EFI_NOT_FOUND) {
    *Value = 0;
    return Status;
  }
  if (!EFI_ERROR(Status)) *Value = Byte;
  return Status;
}
