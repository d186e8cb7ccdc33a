// A DXE driver that shows the dialog service's dialogs in turn, for the
// simulator's input script to answer and capture: a message with a header
// picture and two progress bars, a two-column message, then, when a key
// asks for it, a message around a form of its own main form set; a choice
// with hotkeys and a 5-second countdown, a non-blocking list dialog, then,
// when a key asks for them, the text inputs: plain with a header picture,
// hidden, a password, and an input with a 30-item drop-down. The answers
// are kept in the variable QxTestDialogResults (hidden input by its length
// only, its text wiped). Every wait is bounded, so a run without a script
// goes through on its own (the dialogs that wait for Enter are skipped).
// Its last message stays until a key (or the wait's end); then the driver
// gives the console back, cleared all over, so the boot's text does not
// land on its page. On a machine without a screen yet (serial-over-LAN only)
// the dialogs start when the boot-device selection says prompts may be shown.
#include <QxTestDxeFixtures.h>
#include <QxTestFixtures.h>

#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/BootFlowMarkers.h>
#include <Protocol/DialogService.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/MultiListDialog.h>
#include <Protocol/SimpleTextOut.h>

#include <DialogDriverForms.h>
#include <DialogDriverStrings.h>
#include <QxDialogForms.h>

namespace {

constexpr UINTN kWaitStepUs = 10000;       // 10 ms between polls
constexpr UINTN kWaitLimitSteps = 1000;    // 10 s at most for a key
constexpr UINT8 kCountdownSeconds = 5;

// A 24-bit bottom-up BMP: 96 x 64 pixels of a blue-to-teal gradient with a
// white bar across, built at run time (the dialog service converts it).
constexpr UINT32 kBmpWidth = 96;
constexpr UINT32 kBmpHeight = 64;
constexpr UINT32 kBmpRow = kBmpWidth * 3;  // a multiple of 4
constexpr UINT32 kBmpSize = 54 + kBmpRow * kBmpHeight;
UINT8 mBmp[kBmpSize];

VOID Put16(UINT8 *At, UINT16 Value) {
  At[0] = (UINT8)Value;
  At[1] = (UINT8)(Value >> 8);
}
VOID Put32(UINT8 *At, UINT32 Value) {
  for (UINTN K = 0; K < 4; ++K) At[K] = (UINT8)(Value >> (8 * K));
}

VOID BuildPicture() {
  ZeroMem(mBmp, sizeof(mBmp));
  mBmp[0] = 'B';
  mBmp[1] = 'M';
  Put32(mBmp + 2, kBmpSize);
  Put32(mBmp + 10, 54);
  Put32(mBmp + 14, 40);
  Put32(mBmp + 18, kBmpWidth);
  Put32(mBmp + 22, kBmpHeight);
  Put16(mBmp + 26, 1);
  Put16(mBmp + 28, 24);
  Put32(mBmp + 34, kBmpRow * kBmpHeight);
  for (UINT32 Y = 0; Y < kBmpHeight; ++Y) {
    for (UINT32 X = 0; X < kBmpWidth; ++X) {
      UINT8 *Pixel = mBmp + 54 + Y * kBmpRow + X * 3;
      BOOLEAN Bar = Y >= 28 && Y < 36;
      Pixel[0] = Bar ? 0x50 : (UINT8)(0xC0 + X / 2);  // blue
      Pixel[1] = Bar ? 0x20 : (UINT8)(0x60 + Y * 2);  // green
      Pixel[2] = Bar ? 0x20 : 0x10;                   // red
    }
  }
}

// Waits (bounded) for any key, the script's answer to a message; TRUE when one came.
BOOLEAN KeyCame() {
  EFI_INPUT_KEY Key;
  for (UINTN Step = 0; Step < kWaitLimitSteps; ++Step) {
    if (!EFI_ERROR(gST->ConIn->ReadKeyStroke(gST->ConIn, &Key))) {
      return TRUE;
    }
    gBS->Stall(kWaitStepUs);
  }
  return FALSE;
}

DIALOG_LINE MakeLine(CONST CHAR16 *Text) { return {0, 0, const_cast<CHAR16 *>(Text)}; }

// Wipes and frees a returned text.
VOID Discard(CHAR16 *Text, UINT16 Length) {
  if (Text != nullptr) {
    ZeroMem(Text, ((UINTN)Length + 1) * sizeof(CHAR16));
    gBS->FreePool(Text);
  }
}

BOOLEAN SameText(CONST CHAR16 *A, CONST CHAR16 *B) {
  if (A == nullptr || B == nullptr) {
    return FALSE;
  }
  for (; *A != 0 && *A == *B; ++A, ++B) {
  }
  return *A == *B;
}

UINT64 mListChosen;
VOID EFIAPI OnLayoutChosen(UINT64 Value) { mListChosen = Value; }

// The text inputs, each answered by the script.
VOID RunInputs(DIALOG_SERVICE_PROTOCOL *Dialogs, DIALOG_HEADER *Header, QX_TEST_DIALOG_RESULTS *Results) {
  UINT16 Length = 0;
  CHAR16 *Text = nullptr;
  DIALOG_LINE Ask = MakeLine(u"Enter the asset tag of this computer.");
  DIALOG_LINE Limit = MakeLine(u"Up to 16 characters.");
  DIALOG_LINE *AskLines[] = {&Ask, &Limit, nullptr};
  Results->Input = Dialogs->InputText(const_cast<CHAR16 *>(u"Asset Tag"), Header, AskLines, FALSE, 16, &Length, &Text);
  Results->InputLength = Length;
  Results->InputMatched = SameText(Text, QX_TEST_DIALOG_INPUT_TEXT);
  Discard(Text, Length);

  DIALOG_LINE Secret = MakeLine(u"Enter the setup password.");
  DIALOG_LINE *SecretLines[] = {&Secret, nullptr};
  Text = nullptr;
  Results->Masked =
      Dialogs->InputText(const_cast<CHAR16 *>(u"Setup Password"), nullptr, SecretLines, TRUE, 32, &Length, &Text);
  Results->MaskedLength = Length;
  Discard(Text, Length);

  Text = nullptr;
  Results->Password = Dialogs->EnterPassword(const_cast<CHAR16 *>(u"Enter Power-On Password"), 32, &Length, &Text);
  Results->PasswordLength = Length;
  Discard(Text, Length);

  // Thirty keyboard layouts "Layout 1" .. "Layout 30".
  static CHAR16 Names[QX_TEST_DIALOG_LIST_ITEMS][10];
  static DIALOG_ITEM Items[QX_TEST_DIALOG_LIST_ITEMS];
  static DIALOG_ITEM *ItemList[QX_TEST_DIALOG_LIST_ITEMS + 1];
  for (UINTN K = 0; K < QX_TEST_DIALOG_LIST_ITEMS; ++K) {
    CONST CHAR16 Prefix[] = u"Layout ";
    UINTN At = 0;
    for (; Prefix[At] != 0; ++At) {
      Names[K][At] = Prefix[At];
    }
    UINTN Number = K + 1;
    if (Number >= 10) {
      Names[K][At++] = (CHAR16)(u'0' + Number / 10);
    }
    Names[K][At++] = (CHAR16)(u'0' + Number % 10);
    Names[K][At] = 0;
    Items[K] = {Names[K], 1000 + K};
    ItemList[K] = &Items[K];
  }
  ItemList[QX_TEST_DIALOG_LIST_ITEMS] = nullptr;
  LIST_CONTROL Control = {const_cast<CHAR16 *>(u"Keyboard layout"), ItemList, 0, OnLayoutChosen};
  LIST_CONTROL *ControlPointer = &Control;
  DIALOG_LINE Pick = MakeLine(u"Name the profile and choose its keyboard layout (TAB opens the list).");
  DIALOG_LINE *PickLines[] = {&Pick, nullptr};
  mListChosen = ~0ull;
  Text = nullptr;
  Results->ListInput = Dialogs->InputTextWithList(const_cast<CHAR16 *>(u"New Profile"), nullptr, PickLines, FALSE,
                                                  0, &ControlPointer, &Length, &Text);
  Results->ListInputLength = Length;
  Results->ListSelected = Control.Selected;
  Results->ListChosen = mListChosen;
  Discard(Text, Length);
}

// The dialogs set the display's mode through Graphics Output themselves,
// behind the text console's back: a console that keeps the geometry of the
// mode it set up (its grid centred on a screen of another size) clears only
// that grid, and the last page would stay around it. Setting a text mode
// makes the console set its display up again and clear all of it; the same
// mode may be taken as nothing to do, so another one first, then the
// console's own again.
VOID GiveConsoleBack() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
  const INT32 Own = Out->Mode->Mode;
  for (INT32 Other = 0; Other < Out->Mode->MaxMode; ++Other) {
    UINTN Columns = 0, Rows = 0;
    if (Other != Own && !EFI_ERROR(Out->QueryMode(Out, (UINTN)Other, &Columns, &Rows)) &&
        !EFI_ERROR(Out->SetMode(Out, (UINTN)Other))) {
      break;
    }
  }
  if (EFI_ERROR(Out->SetMode(Out, (UINTN)Own))) {
    Out->ClearScreen(Out);
  }
}

VOID RunDialogs(DIALOG_SERVICE_PROTOCOL *Dialogs, MULTI_LIST_DIALOG_PROTOCOL *List);

DIALOG_SERVICE_PROTOCOL *mDialogs;
MULTI_LIST_DIALOG_PROTOCOL *mList;

VOID EFIAPI RunDialogsWhenPromptsAreReady(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  VOID *Ready = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gPreBootPromptReadyProtocolGuid, nullptr, &Ready))) return;
  gBS->CloseEvent(Event);
  RunDialogs(mDialogs, mList);
}

// A screen the dialogs can be drawn on: Graphics Output, or the serial-over-LAN
// console whose marker sends the dialog service to its text front end.
BOOLEAN HasScreen() {
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBS->LocateProtocol(&gEfiGraphicsOutputProtocolGuid, nullptr, &Interface)) ||
         !EFI_ERROR(gBS->LocateProtocol(&gSolConsoleActiveProtocolGuid, nullptr, &Interface));
}

}  // namespace

// The dialogs show at once when there is a screen for them. A machine whose
// only console is serial-over-LAN has none until the boot-device selection
// brings its consoles up (the remote-boot service installs the marker then):
// the dialogs wait until it says prompts may be shown, as the POST screens do.
EFI_STATUS EFIAPI DialogDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  if (EFI_ERROR(gBS->LocateProtocol(&gDialogServiceProtocolGuid, nullptr, reinterpret_cast<VOID **>(&mDialogs))) ||
      EFI_ERROR(gBS->LocateProtocol(&gMultiListDialogProtocolGuid, nullptr, reinterpret_cast<VOID **>(&mList))) ||
      gST->ConIn == nullptr) {
    return EFI_NOT_FOUND;
  }
  VOID *Ready = nullptr;
  if (HasScreen() || !EFI_ERROR(gBS->LocateProtocol(&gPreBootPromptReadyProtocolGuid, nullptr, &Ready))) {
    RunDialogs(mDialogs, mList);
    return EFI_SUCCESS;
  }
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RunDialogsWhenPromptsAreReady, nullptr, &Event);
  if (EFI_ERROR(Status)) return Status;
  VOID *Registration = nullptr;
  Status = gBS->RegisterProtocolNotify(&gPreBootPromptReadyProtocolGuid, Event, &Registration);
  if (EFI_ERROR(Status)) gBS->CloseEvent(Event);
  return Status;
}

namespace {

VOID RunDialogs(DIALOG_SERVICE_PROTOCOL *Dialogs, MULTI_LIST_DIALOG_PROTOCOL *List) {
  QX_TEST_DIALOG_RESULTS Results;
  SetMem(&Results, sizeof(Results), 0xFF);

  // 1. A message with a picture above the text and two progress bars.
  BuildPicture();
  DIALOG_HEADER Header = {DIALOG_HEADER_FORMAT_BMP, DIALOG_PLACEMENT_ABOVE, mBmp, sizeof(mBmp)};
  DIALOG_LINE Erase = MakeLine(u"The drives are being erased.");
  DIALOG_LINE Warn = {0, 0xFFC00000u, const_cast<CHAR16 *>(u"Do not turn the computer off.")};
  DIALOG_LINE *MessageLines[] = {&Erase, &Warn, nullptr};
  PROGRESS_LINE Drive0 = {0, const_cast<CHAR16 *>(u"Drive 0"), 50};
  PROGRESS_LINE Drive1 = {0, const_cast<CHAR16 *>(u"Drive 1"), 100};
  PROGRESS_LINE *Bars[] = {&Drive0, &Drive1, nullptr};
  Results.Message = Dialogs->ShowMessage(const_cast<CHAR16 *>(u"Secure Erase"), &Header, MessageLines, Bars);
  KeyCame();

  // 2. Two columns.
  DIALOG_LINE Intro = MakeLine(u"This computer:");
  DIALOG_LINE *ColumnLines[] = {&Intro, nullptr};
  DIALOG_LINE L1 = MakeLine(u"Product name"), L2 = MakeLine(u"Serial number"), L3 = MakeLine(u"Memory");
  DIALOG_LINE R1 = MakeLine(u"Business Desktop"), R2 = MakeLine(u"CZC0000001"), R3 = MakeLine(u"16 GB");
  DIALOG_LINE *Left[] = {&L1, &L2, &L3, nullptr};
  DIALOG_LINE *Right[] = {&R1, &R2, &R3, nullptr};
  DIALOG_LINE Trailer = MakeLine(u"Press any key to continue.");
  DIALOG_LINE *Trailers[] = {&Trailer, nullptr};
  Results.Columns = Dialogs->ShowColumns(const_cast<CHAR16 *>(u"System Information"), ColumnLines, Left, Right,
                                         Trailers, 2, 2, 40);

  // 3. The message around form 2 of the first main form set: this driver's,
  // added last. It waits for Enter without limit, so only a key asks for it.
  if (KeyCame() &&
      HiiAddPackages(&gQxDialogFormsListGuid, nullptr, QxDialogForms, DialogDriverStrings, nullptr) != nullptr) {
    DIALOG_LINE About = MakeLine(u"The details of this computer, from its setup form:");
    DIALOG_LINE *AboutLines[] = {&About, nullptr};
    DIALOG_LINE Go = MakeLine(u"Press ENTER to continue.");
    DIALOG_LINE *GoLines[] = {&Go, nullptr};
    Results.MessageForm =
        Dialogs->ShowMessageAndWait(const_cast<CHAR16 *>(u"System Details"), nullptr, AboutLines, nullptr, GoLines);
  }

  // 4. A choice with hotkeys and a countdown.
  DIALOG_ITEM Continue = {const_cast<CHAR16 *>(u"Continue Startup (ENTER)"), 0};
  DIALOG_ITEM Info = {const_cast<CHAR16 *>(u"System Information (F1)"), 1};
  DIALOG_ITEM Diagnostics = {const_cast<CHAR16 *>(u"System Diagnostics (F2)"), 2};
  DIALOG_ITEM BootMenu = {const_cast<CHAR16 *>(u"Boot Menu (F9)"), 9};
  DIALOG_ITEM Setup = {const_cast<CHAR16 *>(u"BIOS Setup (F10)"), 10};
  DIALOG_ITEM Network = {const_cast<CHAR16 *>(u"Network Boot (F12)"), 12};
  DIALOG_ITEM *Items[] = {&Continue, &Info, &Diagnostics, &BootMenu, &Setup, &Network, nullptr};
  UINT16 Hotkeys[] = {0, SCAN_F1, SCAN_F2, SCAN_F9, SCAN_F10, SCAN_F12};
  DIALOG_LINE Press = MakeLine(u"Press the ESC key for Startup Menu options, or wait.");
  DIALOG_LINE *ChoiceLines[] = {&Press, nullptr};
  UINT64 Chosen = 0;
  Results.Choice = Dialogs->ChooseWithHotkeys(const_cast<CHAR16 *>(u"Startup Menu"), nullptr, ChoiceLines, Items,
                                              Hotkeys, TRUE, TRUE, 0, &Chosen, TRUE, kCountdownSeconds);
  Results.ChoiceValue = Chosen;

  // 5. The list dialog, called until the user chooses or cancels.
  DIALOG_ITEM D0 = {const_cast<CHAR16 *>(u"SATA 0: Drive A"), 100};
  DIALOG_ITEM D1 = {const_cast<CHAR16 *>(u"SATA 1: Drive B"), 101};
  DIALOG_ITEM D2 = {const_cast<CHAR16 *>(u"NVMe 0: Drive C"), 102};
  DIALOG_ITEM *Disks[] = {&D0, &D1, &D2, nullptr};
  DIALOG_LINE Pick = MakeLine(u"Select the drive to erase.");
  DIALOG_LINE *ListLines[] = {&Pick, nullptr};
  DIALOG_LINE Hint = MakeLine(u"ENTER selects, ESC cancels.");
  DIALOG_LINE *ListTrailer[] = {&Hint, nullptr};
  UINT16 Index = 0;
  UINT64 Value = 0;
  EFI_STATUS Status = EFI_NOT_STARTED;
  for (UINTN Step = 0; Step < kWaitLimitSteps && Status == EFI_NOT_STARTED; ++Step) {
    Status = List->ShowListDialog(const_cast<CHAR16 *>(u"Drives"), nullptr, ListLines, Disks, ListTrailer, &Index,
                                  &Value, TRUE);
    if (Status == EFI_NOT_STARTED) {
      gBS->Stall(kWaitStepUs);
    }
  }
  Results.List = Status;
  Results.ListValue = Value;

  // 6. The text inputs, when the script asks for them with a key.
  DIALOG_LINE Ready = MakeLine(u"Press a key for the input dialogs.");
  DIALOG_LINE *ReadyLines[] = {&Ready, nullptr};
  Dialogs->ShowMessage(const_cast<CHAR16 *>(u"Input dialogs"), nullptr, ReadyLines, nullptr);
  if (KeyCame()) {
    RunInputs(Dialogs, &Header, &Results);
  }

  // What was answered, on the screen and in a variable.
  DIALOG_LINE Done = MakeLine(u"All dialogs answered.");
  DIALOG_LINE *DoneLines[] = {&Done, nullptr};
  Dialogs->ShowMessage(const_cast<CHAR16 *>(u"Dialog fixture"), nullptr, DoneLines, nullptr);
  gRT->SetVariable(const_cast<CHAR16 *>(QX_TEST_DIALOG_RESULTS_NAME), &gQxTestVariableGuid,
                   EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Results), &Results);
  // The page ends: the console is given back for the boot's text.
  KeyCame();
  GiveConsoleBack();
}

}  // namespace
