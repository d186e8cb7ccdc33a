/** @file
  Creating and changing the administrator and power-on passwords through the
  platform's password store and password dialog, and the password-policy
  notice. Every typed password is wiped before its buffer is freed, on every
  path.
**/
#include "QuestionHandlers.h"

#include <ConfigPagesStrings.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UiSetupSupport.h>
#include <Protocol/PasswordStore.h>

namespace {

// The limit handed to the dialog's ReadPassword. CheckAdminPassword uses its own constant with the
// same value, so a change here has to be made there too.
constexpr UINT16 kPasswordMaxChars = 32;
constexpr UINTN kPolicyMaxLines = 10;

// What differs between the two passwords, so that one create routine and one change routine serve
// both. Creating uses Title and Prompt; changing uses ChangeTitle and the common old/new prompts
// instead.
struct PASSWORD_KIND {
  CONST CHAR16 *Name;
  EFI_STRING_ID Title;
  EFI_STRING_ID Prompt;
  EFI_STRING_ID ChangeTitle;
};
CONST PASSWORD_KIND kAdmin = {ADMIN_PASSWORD_NAME, STR_ADMIN_PASSWORD, STR_ENTER_ADMIN_PASSWORD,
                              STR_CHANGE_ADMIN_PASSWORD};
CONST PASSWORD_KIND kPowerOn = {POWER_ON_PASSWORD_NAME, STR_POWER_ON_PASSWORD, STR_ENTER_POWER_ON_PASSWORD,
                                STR_CHANGE_POWER_ON_PASSWORD};

// A typed entry: the dialog's pool text and its length.
struct ENTRY {
  // Owned by the entry but not freed by a destructor: every path that may have filled it has to
  // end in Wipe, and a copied ENTRY must not be wiped as well.
  CHAR16 *Text = nullptr;
  UINT16 Length = 0;
  BOOLEAN Empty() const { return Text == nullptr || Length == 0 || Text[0] == 0; }
};

// Clears and frees the text, then resets the entry, so wiping twice or wiping an entry never
// filled does nothing. The scan covers a length that is too small: with Length 0 and the text
// "abc", Chars runs from 0 to 3 and 6 bytes are cleared.
VOID Wipe(ENTRY &Entry) {
  if (Entry.Text != nullptr) {
    // The length the dialog gave, and whatever lies before the terminator.
    UINTN Chars = Entry.Length;
    while (Chars < kPasswordMaxChars + 1 && Entry.Text[Chars] != 0) Chars++;
    ZeroMem(Entry.Text, Chars * sizeof(CHAR16));
    FreePool(Entry.Text);
  }
  Entry = ENTRY();
}

// Lengths are compared first, so CompareMem never runs past the shorter text. Callers rule out
// empty entries beforehand, which keeps null pointers out.
BOOLEAN SameEntry(CONST ENTRY &A, CONST ENTRY &B) {
  return A.Length == B.Length && CompareMem(A.Text, B.Text, A.Length * sizeof(CHAR16)) == 0;
}

struct PROTOCOLS {
  PASSWORD_STORE_PROTOCOL *Store;
  PASSWORD_DIALOG_PROTOCOL *Dialog;
};

// Succeeds only when both protocols exist and the store accepts writes. EFI_ALREADY_STARTED from
// the write query counts as access; any other status but success becomes EFI_WRITE_PROTECTED.
EFI_STATUS LocatePasswordServices(PROTOCOLS &P) {
  EFI_STATUS Status = gBS->LocateProtocol(&gPasswordStoreProtocolGuid, nullptr, reinterpret_cast<VOID **>(&P.Store));
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->LocateProtocol(&gPasswordDialogProtocolGuid, nullptr, reinterpret_cast<VOID **>(&P.Dialog));
  if (EFI_ERROR(Status)) return Status;
  Status = P.Store->QueryWriteAccess();
  return Status == EFI_SUCCESS || Status == EFI_ALREADY_STARTED ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
}

// Entry is reset without being freed, so pass only a fresh or wiped one. On success the caller
// owns the text; on failure the entry comes back empty.
EFI_STATUS ReadEntry(PROTOCOLS &P, CONST CHAR16 *Title, EFI_STRING_ID PromptId, ENTRY &Entry) {
  CHAR16 *Prompt = GetSetupString(PromptId);
  CHAR16 *Lines[1] = {Prompt};
  Entry = ENTRY();
  EFI_STATUS Status = P.Dialog->ReadPassword(Title, 1, Lines, 1, kPasswordMaxChars, &Entry.Length, &Entry.Text);
  if (Prompt != nullptr) FreePool(Prompt);
  if (EFI_ERROR(Status)) Wipe(Entry);  // a failed or cancelled dialog may still have handed out text
  return Status;
}

VOID Message(EFI_STRING_ID Title, EFI_STRING_ID Line) { ShowSetupMessage(Title, FALSE, 0, STR_OK, 1, UINTN(Line)); }

}  // namespace

// Tells the listener, if one is installed, and is otherwise silent. Created is TRUE after a first
// password is set and FALSE after one is cleared; replacing a password does not come through here.
VOID NotifyPasswordChange(CONST CHAR16 *Name, BOOLEAN Created) {
  PASSWORD_CHANGE_NOTIFY_PROTOCOL *Notify = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gPasswordChangeNotifyProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Notify)))) {
    Notify->PasswordChanged(Name, Created);
  }
}

// Builds the notice from the stored security options, not the browser's copy, so unsaved policy
// edits don't show. If the variable can't be read, no notice appears.
VOID ShowPasswordPolicyDialog(PASSWORD_DIALOG_PROTOCOL *Dialog) {
  VOID *Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(ReadVariablePool(QX_SECURITY_OPTIONS_NAME, &gSetupOptionsVariableGuid, &Data, &Size, nullptr))) return;
  // A short variable reads as zeros beyond its end.
  QX_SECURITY_OPTIONS Options = {};
  CopyMem(&Options, Data, Size < sizeof(Options) ? Size : sizeof(Options));
  FreePool(Data);

  CHAR16 *Lines[kPolicyMaxLines] = {};
  UINTN Count = 0;
  auto Add = [&](EFI_STRING_ID Id) {
    if (Count < kPolicyMaxLines) {
      Lines[Count] = GetSetupString(Id);
      // Count moves on only for a string that was found, so a missing one leaves no gap and the
      // next line reuses its slot.
      if (Lines[Count] != nullptr) Count++;
    }
  };
  Add(STR_POLICY_ERROR);
  Add(STR_POLICY_SELECT);
  CHAR16 *Label = GetSetupString(STR_POLICY_MIN_LENGTH);
  if (Label != nullptr && Count < kPolicyMaxLines) {
    // The 32 extra characters hold the fixed text, the number and the terminator. A minimum of 8
    // adds " : 8 characters", 15 characters plus the terminator.
    UINTN Bytes = (StrLen(Label) + 32) * sizeof(CHAR16);
    Lines[Count] = static_cast<CHAR16 *>(AllocateZeroPool(Bytes));
    if (Lines[Count] != nullptr) {
      UnicodeSPrint(Lines[Count], Bytes, u"%s : %d characters", Label, UINTN(Options.MinimumPasswordLength));
      Count++;
    }
  }
  if (Label != nullptr) FreePool(Label);
  if (Options.SymbolRequired != 0) Add(STR_POLICY_SYMBOL);
  if (Options.NumberRequired != 0) Add(STR_POLICY_NUMBER);
  if (Options.UpperCaseRequired != 0) Add(STR_POLICY_UPPER);
  if (Options.LowerCaseRequired != 0) Add(STR_POLICY_LOWER);
  // The sense is reversed here: zero adds the line. A variable too short to reach this field
  // therefore still shows the no-spaces rule.
  if (Options.SpacesAllowed == 0) Add(STR_POLICY_NO_SPACES);
  CHAR16 *Title = GetSetupString(STR_POLICY_TITLE);
  CHAR16 *Button = GetSetupString(STR_OK);
  Dialog->ShowNotice(Title, UINT8(Count), Lines, 1, &Button, 0, nullptr);
  for (UINTN Index = 0; Index < Count; Index++) FreePool(Lines[Index]);
  if (Title != nullptr) FreePool(Title);
  if (Button != nullptr) FreePool(Button);
}

// Sets a first password after it has been typed twice. An empty or mismatched entry shows a
// message but returns success, since Status still holds the result of the last dialog.
EFI_STATUS CreateSetupPassword(CONST PASSWORD_KIND &Kind) {
  PROTOCOLS P = {};
  EFI_STATUS Status = LocatePasswordServices(P);
  if (EFI_ERROR(Status)) return Status;
  UINT8 Record[PASSWORD_RECORD_SIZE] = {};
  UINTN RecordSize = sizeof(Record);
  UINT8 IsSet = 0;
  Status = P.Store->GetPasswordRecord(Kind.Name, u"", &RecordSize, Record, &IsSet);
  ZeroMem(Record, sizeof(Record));
  // Only "not found" together with a clear flag allows creation. Any other lookup result, a read
  // failure included, is reported as EFI_ALREADY_STARTED.
  if (!(Status == EFI_NOT_FOUND && IsSet == 0)) return EFI_ALREADY_STARTED;

  CHAR16 *Title = GetSetupString(Kind.Title);
  ENTRY First, Second;
  Status = ReadEntry(P, Title, Kind.Prompt, First);
  if (!EFI_ERROR(Status)) Status = ReadEntry(P, Title, STR_REENTER_PASSWORD, Second);
  if (!EFI_ERROR(Status)) {
    if (First.Empty() || Second.Empty()) {
      Message(Kind.Title, STR_PASSWORD_EMPTY);
    } else if (!SameEntry(First, Second)) {
      Message(Kind.Title, STR_PASSWORD_MISMATCH);
    } else {
      UINT32 Reserved = 0xFFFFFFFF;
      EFI_STATUS SetStatus = P.Store->SetPassword(Kind.Name, First.Text, &Reserved);
      if (SetStatus == EFI_SECURITY_VIOLATION) {
        ShowPasswordPolicyDialog(P.Dialog);
      } else if (SetStatus == EFI_SUCCESS) {
        mPasswordChangedFlag = TRUE;
        NotifyPasswordChange(Kind.Name, TRUE);
      }
      Status = SetStatus;
    }
  }
  // Reached also when the first dialog failed and Second was never filled; Wipe accepts both
  // cases.
  Wipe(First);
  Wipe(Second);
  if (Title != nullptr) FreePool(Title);
  return Status;
}

// Verifies the old password, then replaces or clears it depending on the new entries. A wrong old
// password or a mismatch shows a message and returns success.
EFI_STATUS ChangeSetupPassword(CONST PASSWORD_KIND &Kind) {
  PROTOCOLS P = {};
  EFI_STATUS Status = LocatePasswordServices(P);
  if (EFI_ERROR(Status)) return Status;
  CHAR16 *Title = GetSetupString(Kind.ChangeTitle);
  ENTRY Old, New, Again;
  UINT8 Record[PASSWORD_RECORD_SIZE] = {};
  Status = ReadEntry(P, Title, STR_OLD_PASSWORD, Old);
  if (!EFI_ERROR(Status)) {
    UINTN RecordSize = sizeof(Record);
    UINT8 IsSet = 0;
    Status = P.Store->GetPasswordRecord(Kind.Name, u"", &RecordSize, Record, &IsSet);
    if (!EFI_ERROR(Status)) {
      // VerifyPassword takes a length in bytes: 8 typed characters are passed as 16. The flag and
      // null checks come first so that it runs only with a set password and real text.
      BOOLEAN Verified = IsSet == 1 && Old.Text != nullptr &&
                         P.Store->VerifyPassword(Record, 1, 0, Old.Text, UINTN(Old.Length) * sizeof(CHAR16));
      if (!Verified) {
        Message(Kind.ChangeTitle, STR_INVALID_PASSWORD);
      } else {
        Status = ReadEntry(P, Title, STR_NEW_PASSWORD, New);
        if (!EFI_ERROR(Status)) Status = ReadEntry(P, Title, STR_REENTER_PASSWORD, Again);
        if (!EFI_ERROR(Status)) {
          // Two empty entries are the request to remove the password; a single empty one falls
          // through to the mismatch message.
          if (New.Empty() && Again.Empty()) {
            if (P.Store->ClearPassword(Record)) {
              mPasswordChangedFlag = TRUE;
              NotifyPasswordChange(Kind.Name, FALSE);
            }
          } else if (New.Empty() || Again.Empty() || !SameEntry(New, Again)) {
            Message(Kind.ChangeTitle, STR_PASSWORD_MISMATCH);
          } else {
            EFI_STATUS ChangeStatus = P.Store->ChangePassword(Record, 1, New.Text);
            if (ChangeStatus == EFI_SECURITY_VIOLATION) {
              ShowPasswordPolicyDialog(P.Dialog);
            } else if (ChangeStatus == EFI_ACCESS_DENIED) {
              Message(Kind.ChangeTitle, STR_INVALID_PASSWORD);
            } else {
              mPasswordChangedFlag = TRUE;
            }
            Status = ChangeStatus;
          }
        }
      }
    }
  }
  // The record is needed until here, because ClearPassword and ChangePassword both take it after
  // verification. All paths past the service lookup meet at this cleanup, so don't add a return
  // above it.
  ZeroMem(Record, sizeof(Record));
  Wipe(Old);
  Wipe(New);
  Wipe(Again);
  if (Title != nullptr) FreePool(Title);
  return Status;
}

// The jumper check comes before any dialog, and its error is returned without a password being
// asked for.
EFI_STATUS EFIAPI CreatePasswordHandler(SETUP_CALLBACK_ARGS *Args) {
  if (Args == nullptr || (Args->QuestionId != 0x2027 && Args->QuestionId != 0x2028)) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = CheckClearPasswordJumper();
  if (EFI_ERROR(Status)) return Status;
  return CreateSetupPassword(Args->QuestionId == 0x2027 ? kAdmin : kPowerOn);
}

// The ids run opposite to those for creation: here the higher one, 0x2015, is the administrator
// password, while there it is the lower, 0x2027.
EFI_STATUS EFIAPI ChangePasswordHandler(SETUP_CALLBACK_ARGS *Args) {
  if (Args == nullptr || (Args->QuestionId != 0x2015 && Args->QuestionId != 0x2014)) return EFI_INVALID_PARAMETER;
  return ChangeSetupPassword(Args->QuestionId == 0x2015 ? kAdmin : kPowerOn);
}
