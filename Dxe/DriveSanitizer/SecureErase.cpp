/** @file
  The erase of one listed drive: confirmation, the drive password, the
  estimate, the erase command with its progress box, the erase log and the
  result. Every copy of a password (the dialog's text, its confirmation and
  the ASCII copy sent to the drive) is wiped before it is freed, on every
  path.
**/
#include "DriveSanitizer.h"

#include <Guid/SecureErase.h>
#include <IndustryStandard/Ata.h>
#include <IndustryStandard/Nvme.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UiSetupSupport.h>
#include <Library/UiSupportLib.h>
#include <Protocol/DialogService.h>
#include <Protocol/PasswordStore.h>

#include <DriveSanitizerStrings.h>

namespace {

// The progress timer's counters.
UINTN mElapsedSeconds = 0;
// Both counters outlive a single call because each tick is a separate call of ShowEraseProgress.
// Its first call for an erase sets them back, so two erases cannot share them at the same time.
UINTN mElapsedMinutes = 0;
// Set once the present erase has its failed entry in the log, so later ticks and the end of
// SecureEraseDrive do not write that entry a second time.
BOOLEAN mFailureLogged = FALSE;

// Shared limit of a STRING_SET and of the arrays handed to the dialogs. The fullest sets here hold
// six strings (four lines and two buttons); the pointer lists get one more slot for the NULL that
// ends them.
constexpr UINTN kMaxLines = 8;

// A typed password: the dialog's pool text and the length it reported.
struct TYPED_PASSWORD {
  // Pool memory owned by whoever holds the struct; WipeTyped is the way to release it, since a
  // bare FreePool would leave the characters in memory.
  CHAR16 *Text = NULL;
  UINT16 Length = 0;
};

VOID WipeTyped(TYPED_PASSWORD &Typed) {
  if (Typed.Text != NULL) {
    // The reported length, and whatever lies before the terminator.
    UINTN Chars = Typed.Length;
    while (Chars <= SECURE_ERASE_PASSWORD_CHARS && Typed.Text[Chars] != 0) Chars++;
    // With a reported length of 4 and the text "abcdefgh", the loop above runs on to 8 and 16
    // bytes are cleared, not 8.
    ZeroMem(Typed.Text, Chars * sizeof(CHAR16));
    FreePool(Typed.Text);
  }
  // Back to the empty state, so wiping twice does nothing. SecureEraseDrive relies on this: it
  // wipes at its end even when a prompt helper has already done so.
  Typed = TYPED_PASSWORD();
}

// A prompt that failed has Text NULL after ReadPassword, so it counts as empty here just like one
// confirmed without typing.
BOOLEAN TypedEmpty(CONST TYPED_PASSWORD &Typed) { return Typed.Text == NULL || Typed.Length == 0 || Typed.Text[0] == 0; }

// Strings of a dialog, freed together.
struct STRING_SET {
  // The set owns these strings and frees them in its destructor. Copying a set would free them
  // twice, so use it as a local and pass Items on.
  CHAR16 *Items[kMaxLines] = {};
  UINTN Count = 0;
  // EFI_NOT_FOUND for a missing string, EFI_OUT_OF_RESOURCES when full.
  EFI_STATUS Add(CHAR16 *Text) {
    // A NULL from EstimateLine or ElapsedLine ends up here too, so a line that could not be
    // allocated is also reported as not found.
    if (Text == NULL) return EFI_NOT_FOUND;
    if (Count == kMaxLines) {
      // Add takes the string over even when it fails, so callers can pass a fresh allocation
      // straight in without keeping a pointer to free.
      FreePool(Text);
      return EFI_OUT_OF_RESOURCES;
    }
    Items[Count++] = Text;
    return EFI_SUCCESS;
  }
  EFI_STATUS AddId(EFI_STRING_ID Id) { return Add(SecureEraseString(Id)); }
  ~STRING_SET() {
    for (UINTN Index = 0; Index < Count; Index++) FreePool(Items[Index]);
  }
};

// "<string A> <number> <string B>": the estimate line.
CHAR16 *EstimateLine(UINT64 Minutes) {
  // Fetches both strings before testing either, so the two frees at the end cover the case where
  // just one was found. The caller owns the returned line; NULL means a string or the memory was
  // missing.
  CHAR16 *Label = SecureEraseString(STR_ESTIMATED_TIME);
  CHAR16 *Unit = SecureEraseString(STR_MINUTES);
  CHAR16 *Line = NULL;
  if (Label != NULL && Unit != NULL) {
    // The 24 extra characters hold two blanks, the number and the terminator. With 32 minutes the
    // result reads "Estimated time : 32 minutes".
    UINTN Size = (StrLen(Label) + StrLen(Unit) + 24) * sizeof(CHAR16);
    Line = (CHAR16 *)AllocateZeroPool(Size);
    if (Line != NULL) UnicodeSPrint(Line, Size, u"%s %d %s", Label, (UINTN)Minutes, Unit);
  }
  if (Label != NULL) FreePool(Label);
  if (Unit != NULL) FreePool(Unit);
  return Line;
}

// The numbers are not padded: 1 minute and 0 seconds gives "1:0", not "1:00". The caller frees the
// line.
CHAR16 *ElapsedLine(UINTN Minutes, UINTN Seconds) {
  CHAR16 *Label = SecureEraseString(STR_ELAPSED_TIME);
  if (Label == NULL) return NULL;
  UINTN Size = (StrLen(Label) + 32) * sizeof(CHAR16);
  CHAR16 *Line = (CHAR16 *)AllocateZeroPool(Size);
  if (Line != NULL) UnicodeSPrint(Line, Size, u"%s %d:%d", Label, Minutes, Seconds);
  FreePool(Label);
  return Line;
}

// A choice box of the dialog service: title string 2, the lines, the
// buttons (values 0, 1, ... in order). *Selected: the chosen value.
EFI_STATUS ChoiceBox(CONST EFI_STRING_ID *LineIds, UINTN LineCount, CONST EFI_STRING_ID *ButtonIds, UINTN ButtonCount,
                     UINT16 DefaultIndex, UINT64 *Selected) {
  DIALOG_SERVICE_PROTOCOL *Dialog = NULL;
  EFI_STATUS Status = GetDialogService(&Dialog);
  if (EFI_ERROR(Status)) return Status;
  STRING_SET Texts;
  CHAR16 *Title = SecureEraseString(STR_SECURE_ERASE);
  if (Title == NULL) return EFI_NOT_FOUND;
  // Lines and buttons go into one set, lines first. With four warning lines and two buttons, the
  // buttons are Items[4] and Items[5]. Together they must fit in kMaxLines, or Add fails and no
  // box is shown.
  for (UINTN Index = 0; Index < LineCount && !EFI_ERROR(Status); Index++) Status = Texts.AddId(LineIds[Index]);
  for (UINTN Index = 0; Index < ButtonCount && !EFI_ERROR(Status); Index++) Status = Texts.AddId(ButtonIds[Index]);
  // After a failed string lookup *Selected keeps the caller's value, so callers must look at the
  // status as well as at the choice.
  if (!EFI_ERROR(Status)) {
    DIALOG_LINE Lines[kMaxLines];
    // The zeroed extra element ends the list; the dialog gets no count for lines or buttons.
    DIALOG_LINE *LineList[kMaxLines + 1] = {};
    DIALOG_ITEM Items[kMaxLines];
    DIALOG_ITEM *ItemList[kMaxLines + 1] = {};
    ZeroMem(Lines, sizeof(Lines));
    for (UINTN Index = 0; Index < LineCount; Index++) {
      Lines[Index].Text = Texts.Items[Index];
      LineList[Index] = &Lines[Index];
    }
    for (UINTN Index = 0; Index < ButtonCount; Index++) {
      Items[Index].Text = Texts.Items[LineCount + Index];
      Items[Index].Value = Index;
      ItemList[Index] = &Items[Index];
    }
    *Selected = DIALOG_VALUE_CANCELLED;
    Status = Dialog->Choose(Title, NULL, LineList, ItemList, TRUE, FALSE, DefaultIndex, Selected, FALSE, 0);
  }
  FreePool(Title);
  return Status;
}

// A box with one button (string 8 or 24) after the lines.
VOID NoticeBox(EFI_STRING_ID LineId, EFI_STRING_ID ButtonId) {
  // The answer and the status are both dropped: the box just informs, and failing to show it must
  // not change the result the caller is about to return.
  UINT64 Selected = 0;
  ChoiceBox(&LineId, 1, &ButtonId, 1, 0, &Selected);
}

EFI_STATUS ReadPassword(PASSWORD_DIALOG_PROTOCOL *Dialog, CONST EFI_STRING_ID *LineIds, UINTN LineCount,
                        TYPED_PASSWORD &Typed) {
  // The old contents are overwritten without being freed, so pass in a fresh or already wiped
  // TYPED_PASSWORD.
  Typed = TYPED_PASSWORD();
  STRING_SET Texts;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < LineCount && !EFI_ERROR(Status); Index++) Status = Texts.AddId(LineIds[Index]);
  CHAR16 *Title = SecureEraseString(STR_SECURE_ERASE);
  // A missing title stops the prompt in the same way as a missing line; the title is not part of
  // the set and is freed separately below.
  if (Title == NULL) Status = EFI_NOT_FOUND;
  if (!EFI_ERROR(Status)) {
    Status = Dialog->ReadPassword(Title, (UINT8)LineCount, Texts.Items, 1, SECURE_ERASE_PASSWORD_CHARS, &Typed.Length,
                                  &Typed.Text);
  }
  if (Title != NULL) FreePool(Title);
  // A failed or cancelled prompt may still have handed out text.
  if (EFI_ERROR(Status)) WipeTyped(Typed);
  return Status;
}

// One prompt with no confirmation: the drive already has this password and will itself reject a
// wrong one.
EFI_STATUS AskDrivePassword(PASSWORD_DIALOG_PROTOCOL *Dialog, TYPED_PASSWORD &Password) {
  static CONST EFI_STRING_ID Lines[] = {STR_ENTER_USER_PASSWORD};
  return ReadPassword(Dialog, Lines, 1, Password);
}

// Asks twice and hands the password over only when both entries are filled and equal. On success
// the caller owns the text in Password; otherwise it has been wiped here.
EFI_STATUS AskNewPassword(PASSWORD_DIALOG_PROTOCOL *Dialog, TYPED_PASSWORD &Password) {
  static CONST EFI_STRING_ID First[] = {STR_NEW_PASSWORD_1, STR_NEW_PASSWORD_2};
  static CONST EFI_STRING_ID Again[] = {STR_NEW_PASSWORD_1, STR_NEW_PASSWORD_2, STR_CONFIRM_PASSWORD};
  TYPED_PASSWORD Confirmation;
  // Neither status is looked at. A prompt that fails leaves its TYPED_PASSWORD empty, and the test
  // below turns that into EFI_SECURITY_VIOLATION, so cancelling the first prompt still brings up
  // the second.
  ReadPassword(Dialog, First, 2, Password);
  ReadPassword(Dialog, Again, 3, Confirmation);
  EFI_STATUS Status = EFI_SUCCESS;
  if (TypedEmpty(Password) || TypedEmpty(Confirmation)) {
    NoticeBox(STR_PASSWORD_EMPTY, STR_OK);
    Status = EFI_SECURITY_VIOLATION;
  } else if (Password.Length != Confirmation.Length ||
             CompareMem(Password.Text, Confirmation.Text, Password.Length * sizeof(CHAR16)) != 0) {
    if (IsAudioAlertEnabled()) {
      AUDIO_ALERT_PROTOCOL *Alert = GetAudioAlertProtocol();
      if (Alert != NULL) Alert->AlertBeep();
    }
    NoticeBox(STR_PASSWORD_MISMATCH, STR_OK);
    Status = EFI_SECURITY_VIOLATION;
  }
  // The confirmation has done its work on either outcome, so it goes first and without a
  // condition.
  WipeTyped(Confirmation);
  if (EFI_ERROR(Status)) WipeTyped(Password);
  return Status;
}

// The typed password as the drive takes it: ASCII in a 33-byte pool block,
// at most 32 characters whatever length the dialog reported.
CHAR8 *AsciiPassword(CONST TYPED_PASSWORD &Typed, UINTN Length, UINTN *AsciiLength) {
  // The block has a fixed size whatever the password length, which lets WipeAscii clear it whole
  // without being told the length. Zero filling also supplies the terminator.
  CHAR8 *Ascii = (CHAR8 *)AllocateZeroPool(SECURE_ERASE_PASSWORD_CHARS + 1);
  if (Ascii == NULL) return NULL;
  if (Length > SECURE_ERASE_PASSWORD_CHARS) Length = SECURE_ERASE_PASSWORD_CHARS;
  UINTN Index = 0;
  for (; Index < Length && Typed.Text[Index] != 0; Index++) {
    // Characters up to 0xFF keep their low byte, and wider ones such as 0x20AC become '?'.
    Ascii[Index] = (CHAR8)(Typed.Text[Index] < 0x100 ? Typed.Text[Index] : '?');
  }
  *AsciiLength = Index;
  return Ascii;
}

// Takes the pointer by reference and sets it to NULL, so a repeated call or one for a password
// that was not built does nothing.
VOID WipeAscii(CHAR8 *&Ascii) {
  if (Ascii != NULL) {
    ZeroMem(Ascii, SECURE_ERASE_PASSWORD_CHARS + 1);
    FreePool(Ascii);
    Ascii = NULL;
  }
}

// The question number is the sole link between a selected form entry and its drive. The returned
// entry stays in the list and belongs to it, so callers must not free it.
SECURE_ERASE_DRIVE *FindDrive(UINT16 QuestionId) {
  for (LIST_ENTRY *Link = GetFirstNode(&mSecureEraseDrives); !IsNull(&mSecureEraseDrives, Link);
       Link = GetNextNode(&mSecureEraseDrives, Link)) {
    SECURE_ERASE_DRIVE *Drive = BASE_CR(Link, SECURE_ERASE_DRIVE, Link);
    if (Drive->QuestionId == QuestionId) return Drive;
  }
  return NULL;
}

// The estimate box: the erase cannot be followed, only waited for.
EFI_STATUS ConfirmEstimate(PASSWORD_DIALOG_PROTOCOL *Dialog, UINT64 Minutes) {
  STRING_SET Texts;
  // The order of these six additions matters: ShowNotice below takes the first four as lines and
  // Items + 4 as the two buttons.
  EFI_STATUS Status = Texts.AddId(STR_NO_PROGRESS);
  if (!EFI_ERROR(Status)) Status = Texts.AddId(STR_DO_NOT_INTERRUPT);
  if (!EFI_ERROR(Status)) Status = Texts.AddId(STR_WAIT_FOR_COMPLETION);
  if (!EFI_ERROR(Status)) Status = Texts.Add(EstimateLine(Minutes));
  if (!EFI_ERROR(Status)) Status = Texts.AddId(STR_CONTINUE);
  if (!EFI_ERROR(Status)) Status = Texts.AddId(STR_ABORT);
  CHAR16 *Title = SecureEraseString(STR_SECURE_ERASE);
  if (Title == NULL && !EFI_ERROR(Status)) Status = EFI_NOT_FOUND;
  if (!EFI_ERROR(Status)) {
    // Starts on button 1, Abort. If the dialog returns success without writing a choice, the erase
    // is still refused, because 0 is the one value that goes on.
    UINT8 Selected = 1;
    Status = Dialog->ShowNotice(Title, 4, Texts.Items, 2, Texts.Items + 4, 1, &Selected);
    if (!EFI_ERROR(Status) && Selected != 0) Status = EFI_ABORTED;
  }
  if (Title != NULL) FreePool(Title);
  return Status;
}

}  // namespace

// Returns a string the caller must free, or NULL when the page has no HII handle or the string is
// not found. The dialog helpers treat NULL as a reason not to show their box.
CHAR16 *SecureEraseString(EFI_STRING_ID Id) {
  if (mSecureEraseHiiHandle == NULL) return NULL;
  return GetStringWithFallback(mSecureEraseHiiHandle, Id);
}

// Updates an existing record and does not create one. Failures along the way, the final write
// included, are dropped, so logging cannot change the outcome of an erase.
VOID WriteSecureEraseLog(BOOLEAN Success, CONST CHAR8 *Model, CONST CHAR8 *Serial) {
  UINTN Size = 0;
  UINT32 Attributes = 0;
  // A query with size 0 and no buffer: EFI_BUFFER_TOO_SMALL is the answer that proves the variable
  // exists and sets Size to its length.
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)SECURE_ERASE_LOG_VARIABLE_NAME, &gSetupOptionsVariableGuid,
                                       &Attributes, &Size, NULL);
  // The record is rewritten in place with its own size; one too short for
  // the status field is not a record this driver can fill.
  if (Status != EFI_BUFFER_TOO_SMALL || Size < sizeof(SECURE_ERASE_LOG)) return;
  UINT8 *Log = (UINT8 *)AllocateZeroPool(Size);
  if (Log == NULL) return;
  // The old contents are read first so that bytes outside the fields set below go back unchanged.
  Status = gRT->GetVariable((CHAR16 *)SECURE_ERASE_LOG_VARIABLE_NAME, &gSetupOptionsVariableGuid, &Attributes, &Size,
                            Log);
  EFI_TIME Now;
  if (!EFI_ERROR(Status)) Status = gRT->GetTime(&Now, NULL);
  if (!EFI_ERROR(Status)) {
    SECURE_ERASE_LOG *Record = (SECURE_ERASE_LOG *)Log;
    CHAR8 Date[SECURE_ERASE_DATE_BYTES + 8];
    AsciiSPrint(Date, sizeof(Date), "%02d%c%02d%c%04d%c%02d%c%02d", (UINTN)Now.Month, '/', (UINTN)Now.Day, '/',
                (UINTN)Now.Year, ' ', (UINTN)Now.Hour, ':', (UINTN)Now.Minute);
    // The text is "MM/DD/YYYY HH:MM", 16 characters. The copy has the field's fixed length, and
    // the next line ends it whatever was printed.
    CopyMem(Record->Date, Date, SECURE_ERASE_DATE_BYTES);
    Record->Date[SECURE_ERASE_DATE_BYTES - 1] = 0;
    ZeroMem(Record->Serial, sizeof(Record->Serial));
    ZeroMem(Record->Model, sizeof(Record->Model));
    // Fixed-length copies: Serial and Model must point to at least SECURE_ERASE_SERIAL_BYTES and
    // SECURE_ERASE_MODEL_BYTES readable bytes, not just to a terminated string.
    if (Serial != NULL) CopyMem(Record->Serial, Serial, SECURE_ERASE_SERIAL_BYTES);
    if (Model != NULL) CopyMem(Record->Model, Model, SECURE_ERASE_MODEL_BYTES);
    // The record knows two outcomes. A time-out or a device error is stored as EFI_ABORTED, not as
    // the status the command returned.
    UINT64 Outcome = Success ? EFI_SUCCESS : EFI_ABORTED;
    CopyMem(&Record->Status, &Outcome, sizeof(Outcome));
    gRT->SetVariable((CHAR16 *)SECURE_ERASE_LOG_VARIABLE_NAME, &gSetupOptionsVariableGuid, SECURE_ERASE_LOG_ATTRIBUTES,
                     Size, Log);
  }
  FreePool(Log);
}

// Serves both as the timer's handler and as a direct call before the command starts.
// Progress->Status steers it: EFI_NOT_STARTED means set up the counters, EFI_SUCCESS means
// running, and an error stops the drawing.
VOID EFIAPI ShowEraseProgress(EFI_EVENT Event, VOID *Context) {
  SECURE_ERASE_PROGRESS *Progress = (SECURE_ERASE_PROGRESS *)Context;
  if (Progress == NULL) return;
  if (Progress->Status == EFI_NOT_STARTED) {
    mElapsedMinutes = 0;
    Progress->Status = EFI_SUCCESS;
    mFailureLogged = FALSE;
    // The first box already shows 0:1. After 59 ticks the count reaches 60 and the box shows 1:0.
    mElapsedSeconds = 1;
  } else {
    // Still running at the first tick: on record as failed until it ends well.
    if (!mFailureLogged) {
      WriteSecureEraseLog(FALSE, Progress->ModelText, Progress->SerialText);
      mFailureLogged = TRUE;
    }
    if (++mElapsedSeconds == 60) {
      mElapsedSeconds = 0;
      mElapsedMinutes++;
    }
  }
  DIALOG_SERVICE_PROTOCOL *Dialog = NULL;
  // SecureEraseDrive stores the final status before it closes the timer, so a tick arriving in
  // between after a failed erase draws no box.
  if (Progress->Status != EFI_SUCCESS || EFI_ERROR(GetDialogService(&Dialog))) return;
  STRING_SET Texts;
  EFI_STATUS Status = Texts.AddId(STR_NO_PROGRESS);
  if (!EFI_ERROR(Status)) Status = Texts.AddId(STR_DO_NOT_INTERRUPT);
  if (!EFI_ERROR(Status)) Status = Texts.AddId(STR_WAIT_FOR_COMPLETION);
  if (!EFI_ERROR(Status)) Status = Texts.Add(EstimateLine(Progress->Minutes));
  if (!EFI_ERROR(Status)) Status = Texts.Add(ElapsedLine(mElapsedMinutes, mElapsedSeconds));
  CHAR16 *Title = SecureEraseString(STR_SECURE_ERASE);
  if (!EFI_ERROR(Status) && Title != NULL) {
    DIALOG_LINE Lines[kMaxLines];
    DIALOG_LINE *LineList[kMaxLines + 1] = {};
    ZeroMem(Lines, sizeof(Lines));
    for (UINTN Index = 0; Index < Texts.Count; Index++) {
      Lines[Index].Text = Texts.Items[Index];
      LineList[Index] = &Lines[Index];
    }
    Dialog->ShowMessage(Title, NULL, LineList, NULL);
  }
  if (Title != NULL) FreePool(Title);
}

// Asks for confirmation, identifies the drive, gets the password for ATA, shows the estimate and
// then sends the erase. From the first allocation on, a failing step sets Status and the later
// steps are skipped, so control reaches the one clean-up block at the end.
EFI_STATUS EFIAPI SecureEraseDrive(SETUP_CALLBACK_ARGS *Args) {
  if (Args == NULL) return EFI_INVALID_PARAMETER;
  SECURE_ERASE_DRIVE *Drive = FindDrive(Args->QuestionId);
  if (Drive == NULL) return EFI_NOT_FOUND;

  static CONST EFI_STRING_ID WarningLines[] = {STR_WARNING_1, STR_WARNING_2, STR_WARNING_3, STR_WARNING_4};
  static CONST EFI_STRING_ID ContinueAbort[] = {STR_CONTINUE, STR_ABORT};
  UINT64 Choice = 1;
  EFI_STATUS Status = ChoiceBox(WarningLines, 4, ContinueAbort, 2, 1, &Choice);
  // Leaving here needs no clean-up, as nothing has been allocated yet. A box that could not be
  // shown also ends as EFI_ABORTED.
  if (EFI_ERROR(Status) || Choice != 0) return EFI_ABORTED;

  PASSWORD_DIALOG_PROTOCOL *PasswordDialog = NULL;
  EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru = NULL;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *NvmePassThru = NULL;
  UINT16 *Identify = NULL;
  UINT8 *NvmeIdentify = NULL;
  TYPED_PASSWORD Typed;
  CHAR8 *Password = NULL;
  UINTN PasswordLength = 0;
  BOOLEAN SetPasswordFirst = FALSE;
  SECURE_ERASE_PROGRESS *Progress = NULL;
  EFI_EVENT Timer = NULL;
  UINT64 Minutes = 0;
  // Zeroed and one byte longer than the log fields, so the text stays terminated even when the
  // drive fills the whole field.
  CHAR8 *Model = (CHAR8 *)AllocateZeroPool(SECURE_ERASE_MODEL_BYTES + 1);
  CHAR8 *Serial = (CHAR8 *)AllocateZeroPool(SECURE_ERASE_SERIAL_BYTES + 1);
  if (Model == NULL || Serial == NULL) Status = EFI_OUT_OF_RESOURCES;
  if (!EFI_ERROR(Status)) {
    Status = gBS->LocateProtocol(&gPasswordDialogProtocolGuid, NULL, (VOID **)&PasswordDialog);
  }

  if (!EFI_ERROR(Status) && Drive->Kind == SECURE_ERASE_KIND_ATA) {
    Status = gBS->HandleProtocol(Drive->ControllerHandle, &gEfiAtaPassThruProtocolGuid, (VOID **)&AtaPassThru);
    if (!EFI_ERROR(Status)) {
      Identify = (UINT16 *)AllocateZeroPool(Ata::kSectorBytes);
      Status = Identify != NULL ? AtaIdentify(AtaPassThru, Drive->Port, Drive->PortMultiplierPort, Identify)
                                : EFI_OUT_OF_RESOURCES;
    }
    if (!EFI_ERROR(Status)) {
      CHAR16 ModelText[SECURE_ERASE_MODEL_CHARS];
      AtaModelText(Identify, ModelText);
      for (UINTN Index = 0; Index < SECURE_ERASE_MODEL_BYTES && ModelText[Index] != 0; Index++)
        Model[Index] = (CHAR8)ModelText[Index];
      AtaSerialAscii(Identify, Serial);
      // The drive is identified anew on selection, so the choice between setting a password and
      // asking for the present one rests on its current state, not on the one at listing time.
      if ((Identify[Ata::kSecurityStatusWord] & Ata::kSecurityEnabled) == 0) {
        // The drive must have a password before it takes an erase.
        Status = AskNewPassword(PasswordDialog, Typed);
        SetPasswordFirst = TRUE;
        if (!EFI_ERROR(Status)) {
          UINTN Typed16 = 0;
          while (Typed16 < SECURE_ERASE_PASSWORD_CHARS && Typed.Text[Typed16] != 0) Typed16++;
          Password = AsciiPassword(Typed, Typed16, &PasswordLength);
        }
      } else {
        Status = AskDrivePassword(PasswordDialog, Typed);
        if (!EFI_ERROR(Status)) Password = AsciiPassword(Typed, Typed.Length, &PasswordLength);
      }
      if (!EFI_ERROR(Status) && Password == NULL) Status = EFI_OUT_OF_RESOURCES;
      // 16 units of two minutes give 32 minutes; a drive that reports no time counts as 255 units
      // and gives 510.
      Minutes = (UINT64)AtaEraseTimeUnits(Identify) * Ata::kEraseTimeUnitMinutes;
    }
  } else if (!EFI_ERROR(Status)) {
    Status = gBS->HandleProtocol(Drive->ControllerHandle, &gEfiNvmExpressPassThruProtocolGuid, (VOID **)&NvmePassThru);
    if (!EFI_ERROR(Status)) {
      NvmeIdentify = (UINT8 *)AllocateZeroPool(Nvme::kIdentifyBytes);
      Status = NvmeIdentify != NULL ? NvmeIdentifyController(NvmePassThru, NvmeIdentify) : EFI_OUT_OF_RESOURCES;
    }
    if (!EFI_ERROR(Status)) {
      // The NVMe texts are copied as the drive pads them, so trailing blanks reach the log, unlike
      // the trimmed ATA texts.
      NvmeDriveText(NvmeIdentify, Model, Serial);
      Minutes = NVME_ERASE_MINUTES;
    }
  }

  // The last point where the user can back out. Up to here the drive has received identify
  // commands and nothing that changes it.
  if (!EFI_ERROR(Status)) Status = ConfirmEstimate(PasswordDialog, Minutes);
  if (!EFI_ERROR(Status)) {
    Progress = (SECURE_ERASE_PROGRESS *)AllocateZeroPool(sizeof(SECURE_ERASE_PROGRESS));
    Status = Progress != NULL ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(Status)) {
    Progress->Minutes = Minutes;
    Progress->ModelText = Model;
    Progress->SerialText = Serial;
    Progress->Status = EFI_NOT_STARTED;
    // Called by hand before the timer exists: this resets the counters and puts the first box on
    // screen before the command blocks.
    ShowEraseProgress(NULL, Progress);
    // The handler writes a variable, so it must not run above TPL_CALLBACK. If the event cannot be
    // created the erase still goes ahead, without the box being refreshed.
    if (!EFI_ERROR(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ShowEraseProgress, Progress, &Timer))) {
      gBS->SetTimer(Timer, TimerPeriodic, SECURE_ERASE_PROGRESS_PERIOD);
    }
    if (Drive->Kind == SECURE_ERASE_KIND_ATA) {
      if (SetPasswordFirst) {
        AtaSecuritySetPassword(AtaPassThru, Drive->Port, Drive->PortMultiplierPort, Password, PasswordLength);
      }
      Status = AtaSecurityErase(AtaPassThru, Drive->Port, Drive->PortMultiplierPort, Identify, Password,
                                PasswordLength);
    } else {
      Status = NvmeFormatNvm(Drive->ControllerHandle, NvmePassThru, Drive->NamespaceId, NVME_FORMAT_TIMEOUT);
    }
    Progress->Status = Status;
    // Must come before the success entry and before Progress is freed: a late tick could otherwise
    // write a failed entry over the good one or read freed memory.
    if (Timer != NULL) gBS->CloseEvent(Timer);
    if (!EFI_ERROR(Status)) {
      WriteSecureEraseLog(TRUE, Model, Serial);
      NoticeBox(STR_ERASE_COMPLETE, STR_CONTINUE);
    } else {
      // A failure before the first tick is on record too, not an older entry.
      if (!mFailureLogged) {
        WriteSecureEraseLog(FALSE, Model, Serial);
        mFailureLogged = TRUE;
      }
      NoticeBox(STR_INCORRECT_PASSWORD, STR_CONTINUE);
    }
  }

  // Reached by success and failure alike, which is why the pointers above start as NULL. The text
  // buffers outlive the progress record that borrows them.
  WipeTyped(Typed);
  WipeAscii(Password);
  if (Progress != NULL) FreePool(Progress);
  if (Identify != NULL) FreePool(Identify);
  if (NvmeIdentify != NULL) FreePool(NvmeIdentify);
  if (Model != NULL) FreePool(Model);
  if (Serial != NULL) FreePool(Serial);
  return Status;
}
