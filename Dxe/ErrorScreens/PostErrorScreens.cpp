/** @file
  The POST error screens: one full-screen message per error (the errors of
  one code group share a screen), its texts from the message providers or the
  driver's own table, the alert beep, and the key handling of the class.
**/
#include "ErrorScreens.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>
#include <Library/HiiLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UiSetupSupport.h>
#include <Library/UiSupportLib.h>
#include <Protocol/AdminPasswordGate.h>
#include <Protocol/PostMessageProvider.h>
#include <Register/RtcRegs.h>

namespace {

// The driver's own codes.
constexpr POST_MESSAGE_TABLE_ENTRY kOwnMessages[] = {
    {POST_MSG_RTC_POWER_LOSS, 5, 6, 7, 0},
    {0xF0858000u, 8, 9, 22, 0},  {0xF0858001u, 8, 10, 22, 0}, {0xF0858002u, 8, 11, 22, 0},
    {0xF0858003u, 8, 12, 22, 0}, {0xF0858004u, 8, 13, 22, 0}, {0xF0858005u, 8, 14, 22, 0},
    {0xF0858006u, 8, 15, 22, 0}, {0xF0858007u, 8, 16, 22, 0}, {0xF0858008u, 8, 17, 22, 0},
    {0xF0858009u, 8, 18, 22, 0}, {0xF085800Au, 8, 19, 22, 0}, {0xF085800Bu, 8, 20, 22, 0},
    {0xF085800Cu, 8, 21, 22, 0},
    {POST_MSG_TEST_TIMEOUT, 23, 24, 7, 0},
    {POST_MSG_TEST_PROMPT, 23, 25, 7, 0},
    {POST_MSG_TEST_HALT, 23, 26, 7, 0},
};
// Stops the build when a row is added or removed without this count being changed too.
static_assert(sizeof(kOwnMessages) / sizeof(kOwnMessages[0]) == 17);

constexpr CHAR16 kLineFeed = u'\n';
constexpr UINT16 kScanF2 = 0x0C;

// Must agree with the test of the same name in MfgErrorLog.cpp, or an error could have text on its
// screen and an empty title in the buffer.
BOOLEAN HasTexts(UINT32 Code) { return (Code & POST_MESSAGE_CODE_TEXT_MASK) == POST_MESSAGE_CODE_WITH_TEXT; }

// With a null Language HiiGetString follows the platform's current language; the screens use that,
// while the log and the titles ask for English. The result is allocated, may be null, and is the
// caller's to free.
CHAR16 *OwnString(EFI_STRING_ID Id, CONST CHAR8 *Language) {
  return HiiGetString(mPostErrorHiiHandle, Id, Language);
}

// A null argument stands for a text the caller does not want. The pointer is reset, not freed.
VOID Clear(CHAR16 **Text) {
  if (Text != nullptr) *Text = nullptr;
}

// The key waits run at TPL_APPLICATION so that the keyboard and timer
// events run underneath, and put the caller's level back before returning.
class ApplicationTpl {
 public:
  ApplicationTpl() {
    // RaiseTPL returns the previous level, so going up to the highest and straight back is a way
    // to learn the current one. The second RestoreTPL then lowers it, for instance from
    // TPL_CALLBACK when the screens run from the notification.
    mOld = gBS->RaiseTPL(TPL_HIGH_LEVEL);
    gBS->RestoreTPL(mOld);
    gBS->RestoreTPL(TPL_APPLICATION);
  }
  // The saved level is never below TPL_APPLICATION, so the way back is a raise.
  ~ApplicationTpl() { gBS->RaiseTPL(mOld); }
  ApplicationTpl(const ApplicationTpl &) = delete;
  ApplicationTpl &operator=(const ApplicationTpl &) = delete;

 private:
  EFI_TPL mOld;
};

[[noreturn]] VOID ResetAndStop(EFI_RESET_TYPE Type) {
  gRT->ResetSystem(Type, EFI_SUCCESS, 0, nullptr);
  // ResetSystem is not expected to return; if it does, the loop keeps the promise of noreturn.
  CpuDeadLoop();
}

VOID SetDiagnosticsRequest() {
  IoWrite8(RtcRegs::kIndexPort, RtcRegs::kDiagnosticsRequest);
  // The byte is read first so that its other bits survive the write.
  UINT8 Value = IoRead8(RtcRegs::kDataPort);
  IoWrite8(RtcRegs::kIndexPort, RtcRegs::kDiagnosticsRequest);
  IoWrite8(RtcRegs::kDataPort, UINT8(Value | RtcRegs::kDiagnosticsRequested));
}

VOID SoundErrorBeep() {
  if (!IsAudioAlertEnabled()) return;
  AUDIO_ALERT_PROTOCOL *Audio = GetAudioAlertProtocol();
  if (Audio != nullptr && Audio->ErrorBeep != nullptr) Audio->ErrorBeep();
}

VOID AskPasswordGate() {
  ADMIN_PASSWORD_GATE_PROTOCOL *Gate = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gAdminPasswordGateProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Gate))) &&
      Gate != nullptr) {
    // The boot goes on whatever the gate answers.
    Gate->CheckAccess();
  }
}

// Runs with the screen still up, and its return lets the next screen follow. A timed shutdown
// returns only after Enter, a cold reset and a halt not at all, and an unknown type at once.
VOID ActOnClass(POST_MESSAGE_TYPE Type) {
  switch (Type) {
    case POST_MESSAGE_TIMED_CONTINUE: WaitEnterWithTimeout(FALSE); break;
    case POST_MESSAGE_ENTER_CONTINUE: WaitEnter(FALSE); break;
    case POST_MESSAGE_DIAGNOSTICS_PROMPT: WaitEnterOrF2(); break;
    case POST_MESSAGE_TIMED_SHUTDOWN: WaitEnterWithTimeout(TRUE); break;
    case POST_MESSAGE_ENTER_PASSWORD_GATE:
      WaitEnter(FALSE);
      AskPasswordGate();
      break;
    // Needs no break, as CpuDeadLoop does not return and so cannot fall through into the cold
    // reset.
    case POST_MESSAGE_HALT: CpuDeadLoop();
    case POST_MESSAGE_ENTER_COLD_RESET: WaitEnter(TRUE); break;
    default: break;
  }
}

}  // namespace

// Callers resume at the result plus one. After a feed at the very end that is the terminator, so
// the next search gives null.
CONST CHAR16 *FindLineBreak(CONST CHAR16 *Text) {
  if (Text == nullptr) return nullptr;
  for (; *Text != 0; Text++) {
    if (*Text == kLineFeed) return Text;
  }
  return nullptr;
}

// Cuts at the line feeds and drops them, keeping empty pieces: "A\n\nB" gives "A", "" and "B", and
// an empty text gives one empty piece. The caller frees the pieces and the array. When memory runs
// out, what was allocated is freed and the outputs stay 0 and null.
EFI_STATUS SplitTextLines(CONST CHAR16 *Text, UINTN *Count, CHAR16 ***Lines) {
  if (Text == nullptr || Count == nullptr || Lines == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  *Lines = nullptr;
  UINTN Pieces = 1;
  for (CONST CHAR16 *Break = FindLineBreak(Text); Break != nullptr; Break = FindLineBreak(Break + 1)) Pieces++;
  auto **Out = static_cast<CHAR16 **>(AllocateZeroPool(Pieces * sizeof(CHAR16 *)));
  if (Out == nullptr) return EFI_OUT_OF_RESOURCES;
  CONST CHAR16 *Start = Text;
  for (UINTN Index = 0; Index < Pieces; Index++) {
    CONST CHAR16 *Break = FindLineBreak(Start);
    UINTN Length = Break != nullptr ? UINTN(Break - Start) : StrLen(Start);
    Out[Index] = static_cast<CHAR16 *>(AllocateZeroPool((Length + 1) * sizeof(CHAR16)));
    if (Out[Index] == nullptr) {
      for (UINTN Done = 0; Done < Index; Done++) FreePool(Out[Done]);
      FreePool(Out);
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(Out[Index], Start, Length * sizeof(CHAR16));
    if (Break != nullptr) Start = Break + 1;
  }
  *Count = Pieces;
  *Lines = Out;
  return EFI_SUCCESS;
}

// Consumes Text whenever Lines is given, even if no line is added, so callers pass an allocated
// string and must not use it again. *Count is both the number of lines and the next free slot.
VOID AddDialogLines(CHAR16 *Text, DIALOG_LINE **Lines, UINTN *Count) {
  if (Lines == nullptr) return;
  if (Text == nullptr) return;
  if (Count == nullptr || *Count >= POST_ERROR_SCREEN_LINES) {
    FreePool(Text);
    return;
  }
  UINTN Pieces = 0;
  CHAR16 **Split = nullptr;
  if (!EFI_ERROR(SplitTextLines(Text, &Pieces, &Split))) {
    for (UINTN Index = 0; Index < Pieces; Index++) {
      DIALOG_LINE *Line = nullptr;
      // Tested for each piece, since a text can fill the screen halfway: with 22 lines used, a
      // text of four pieces adds two.
      if (*Count < POST_ERROR_SCREEN_LINES) {
        Line = static_cast<DIALOG_LINE *>(AllocateZeroPool(sizeof(DIALOG_LINE)));
      }
      if (Line == nullptr) {
        // Past the 24th line, or no record for it: the piece is dropped and
        // the list keeps no gap (a NULL slot would end it early).
        FreePool(Split[Index]);
        continue;
      }
      Line->Text = Split[Index];
      Lines[(*Count)++] = Line;
    }
    // The pieces now belong to their lines or are freed, so just the array is left to release.
    FreePool(Split);
  }
  FreePool(Text);
}

// Frees the lines with their texts and clears the slots; the array itself stays with the caller.
VOID FreeDialogLines(DIALOG_LINE **Lines, UINTN Count) {
  if (Lines == nullptr) return;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Lines[Index] == nullptr) continue;
    if (Lines[Index]->Text != nullptr) FreePool(Lines[Index]->Text);
    FreePool(Lines[Index]);
    Lines[Index] = nullptr;
  }
}

// TRUE means that the code is in the table, not that the strings were found, so a text can still
// be null.
BOOLEAN LookupOwnPostMessage(UINT32 Code, CONST CHAR8 *Language, CHAR16 **Body, CHAR16 **CodeLine,
                             CHAR16 **Prompt) {
  for (CONST POST_MESSAGE_TABLE_ENTRY &Row : kOwnMessages) {
    if (Row.Code != Code) continue;
    if (Body != nullptr) *Body = OwnString(Row.BodyId, Language);
    if (CodeLine != nullptr) *CodeLine = OwnString(Row.CodeLineId, Language);
    if (Prompt != nullptr) *Prompt = OwnString(Row.PromptId, Language);
    return TRUE;
  }
  return FALSE;
}

// Asks the providers first, so one of them can replace a text of the driver's own table. The table
// comes next, and last a generic line that shows the code. The first provider to return
// EFI_SUCCESS ends the search. Callers free the texts they receive.
VOID GetPostErrorText(UINT32 Code, CONST CHAR8 *Language, CHAR16 **Body, CHAR16 **CodeLine, CHAR16 **Prompt) {
  Clear(Body);
  Clear(CodeLine);
  Clear(Prompt);
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gPostMessageProviderProtocolGuid, nullptr, &HandleCount,
                                         &Handles))) {
    for (UINTN Index = 0; Index < HandleCount; Index++) {
      POST_MESSAGE_PROVIDER_PROTOCOL *Provider = nullptr;
      if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gPostMessageProviderProtocolGuid,
                                        reinterpret_cast<VOID **>(&Provider))) ||
          Provider == nullptr || Provider->GetMessageText == nullptr) {
        continue;
      }
      if (Provider->GetMessageText(Code, Language, Body, CodeLine, Prompt) == EFI_SUCCESS) {
        FreePool(Handles);
        return;
      }
      // A provider that does not know the code leaves nothing of its own behind.
      Clear(Body);
      Clear(CodeLine);
      Clear(Prompt);
    }
    FreePool(Handles);
  }
  if (LookupOwnPostMessage(Code, Language, Body, CodeLine, Prompt)) return;
  if (Body != nullptr) *Body = OwnString(POST_ERROR_STR_EMPTY, Language);
  if (Prompt != nullptr) *Prompt = OwnString(POST_ERROR_STR_EMPTY, Language);
  if (CodeLine == nullptr) return;
  CHAR16 *Unknown = OwnString(POST_ERROR_STR_UNKNOWN, Language);
  if (Unknown == nullptr) return;
  // Beyond the text itself, " : ", eight hex digits and the terminator need 12 characters, or 24
  // bytes. For a text of 5 characters Bytes is 36, and 34 are used.
  UINTN Bytes = 2 * StrLen(Unknown) + 26;
  *CodeLine = static_cast<CHAR16 *>(AllocateZeroPool(Bytes));
  if (*CodeLine != nullptr) UnicodeSPrint(*CodeLine, Bytes, u"%s : %08x", Unknown, Code);
  FreePool(Unknown);
}

// Does not wait. A key other than Enter is taken from the queue and lost, and a missing console
// counts as no key.
BOOLEAN IsEnterKeyPressed(VOID) {
  EFI_INPUT_KEY Key = {};
  if (gST->ConIn == nullptr || gST->ConIn->ReadKeyStroke(gST->ConIn, &Key) != EFI_SUCCESS) return FALSE;
  return Key.UnicodeChar == CHAR_CARRIAGE_RETURN;
}

// The inner block ends before the reset, so the caller's level is back when ResetSystem is called.
// Enter ends the wait early and also cancels the shutdown.
VOID WaitEnterWithTimeout(BOOLEAN ShutdownOnTimeout) {
  BOOLEAN Entered = FALSE;
  {
    ApplicationTpl AtApplication;
    for (UINTN Poll = 0; Poll < POST_ERROR_TIMED_POLLS && !Entered; Poll++) {
      Entered = IsEnterKeyPressed();
      if (!Entered) gBS->Stall(POST_ERROR_TIMED_POLL_US);
    }
  }
  if (!Entered && ShutdownOnTimeout) ResetAndStop(EfiResetShutdown);
}

// Has no time limit. As in the timed wait, the level is restored before the reset.
VOID WaitEnter(BOOLEAN ColdResetAfter) {
  {
    ApplicationTpl AtApplication;
    while (!IsEnterKeyPressed()) {
    }
  }
  if (ColdResetAfter) ResetAndStop(EfiResetCold);
}

// Reads the keys itself, because IsEnterKeyPressed would swallow an F2 without reporting it.
VOID WaitEnterOrF2(VOID) {
  ApplicationTpl AtApplication;
  for (;;) {
    EFI_INPUT_KEY Key = {};
    if (gST->ConIn == nullptr || gST->ConIn->ReadKeyStroke(gST->ConIn, &Key) != EFI_SUCCESS) continue;
    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) return;
    // A function key has no character, so it is known by its scan code together with a null
    // character.
    if (Key.UnicodeChar == CHAR_NULL && Key.ScanCode == kScanF2) {
      SetDiagnosticsRequest();
      return;
    }
  }
}

// The first error not yet shown opens a screen and takes along the later ones of its group,
// marking them so that the outer loop passes over them: errors of groups A, B, A give two screens.
// A screen lists the body, the code lines, then the prompt.
VOID ShowPostErrorClass(LIST_ENTRY *List, POST_MESSAGE_TYPE Type) {
  if (List == nullptr) return;
  for (LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    POST_ERROR_NODE *Node = BASE_CR(Link, POST_ERROR_NODE, Link);
    if (Node->Shown) continue;
    DIALOG_SERVICE_PROTOCOL *Dialogs = nullptr;
    // Leaving before Shown is set matters: AnyScreenShown then does not count this error as drawn.
    if (EFI_ERROR(GetDialogService(&Dialogs)) || Dialogs == nullptr) continue;
    // ShowMessage gets no line count; the list ends at the first null slot, which the zeroed array
    // provides.
    auto **Lines = static_cast<DIALOG_LINE **>(AllocateZeroPool(POST_ERROR_LINE_SLOTS * sizeof(DIALOG_LINE *)));
    if (Lines == nullptr) continue;
    UINTN Count = 0;
    CHAR16 *Prompt = nullptr;
    // An error without texts still gets a screen with title and beep. Its prompt stays null, which
    // AddDialogLines ignores.
    if (HasTexts(Node->Code)) {
      CHAR16 *Body = nullptr;
      CHAR16 *CodeLine = nullptr;
      GetPostErrorText(Node->Code, nullptr, &Body, &CodeLine, &Prompt);
      AddDialogLines(Body, Lines, &Count);
      AddDialogLines(CodeLine, Lines, &Count);
    }
    // The later errors of the same group share this screen: their code lines
    // follow, under the first one's body.
    CONST UINT32 Group = Node->Code & POST_MESSAGE_CODE_GROUP_MASK;
    for (LIST_ENTRY *Later = Link->ForwardLink; Later != List; Later = Later->ForwardLink) {
      POST_ERROR_NODE *Other = BASE_CR(Later, POST_ERROR_NODE, Link);
      if ((Other->Code & POST_MESSAGE_CODE_GROUP_MASK) != Group) continue;
      if (HasTexts(Other->Code)) {
        CHAR16 *CodeLine = nullptr;
        // Only the code line is asked for, as the first error's body and prompt serve the whole
        // group.
        GetPostErrorText(Other->Code, nullptr, nullptr, &CodeLine, nullptr);
        AddDialogLines(CodeLine, Lines, &Count);
      }
      Other->Shown = TRUE;
    }
    Node->Shown = TRUE;
    // Added after the loop so that it stands below the code lines of the whole group.
    AddDialogLines(Prompt, Lines, &Count);
    CHAR16 *Title = OwnString(POST_ERROR_STR_TITLE, nullptr);
    SoundErrorBeep();
    Dialogs->ShowMessage(Title, nullptr, Lines, nullptr);
    if (Title != nullptr) FreePool(Title);
    FreeDialogLines(Lines, Count);
    // Acts once per screen, not once per class, so each group waits for its own key. For a halt or
    // a cold reset the first screen is therefore the last.
    ActOnClass(Type);
    FreePool(Lines);
  }
}
