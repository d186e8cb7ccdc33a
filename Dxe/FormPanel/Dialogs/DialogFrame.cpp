/** @file
  The dialog service's frame: the protocol tables, the opening steps every
  member runs (UI flag, key drain, light start, TPL, alert, USB), the save
  and restore of the 80x25 text screen around a dialog, and the picture
  helpers the builders share.
**/
#include "Dialog.h"
#include "InputDialog.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UiSupportLib.h>

// Runs the steps that precede a dialog, sets the text screen aside while it is shown and places
// its pictures on a canvas. The step methods add their letters to one shared record, which
// ClearDialogSteps empties. Two pairs belong together: DialogStepTpl returns the level that
// DialogRestoreTpl needs, and SaveTextScreen fills the record that RestoreTextScreen consumes.
// Pictures from NewPicture, RenderTextPicture and NewDialogCanvas are pool records to be released
// with FreePicture.
CHAR8 mDialogSteps[DIALOG_STEP_RECORD_SIZE + 1];
UINT16 mHiddenCharacterCount;

namespace {

UINTN mDialogStepCount;

}  // namespace

// Callers reach the members through their place in this table, so the order must match the
// protocol's declaration. The sixth place is filled by DialogReserved, which just answers
// EFI_UNSUPPORTED.
DIALOG_SERVICE_PROTOCOL mDialogServiceProtocol = {
    ShowMessage,       ShowMessageAndWait, ChooseWithTimeout, Choose,      InputText,
    DialogReserved,    ShowColumns,        EnterPassword,     InputTextWithList,
    ChooseWithHotkeys, ChooseEx,           InputTextEx,       InputTextWithListEx};

MULTI_LIST_DIALOG_PROTOCOL mMultiListDialogProtocol = {ShowListDialog};

EFI_STATUS EFIAPI DialogReserved(VOID) { return EFI_UNSUPPORTED; }

// ---------------------------------------------------------------------------
// Opening steps.
// ---------------------------------------------------------------------------
VOID ClearDialogSteps(VOID) {
  mDialogStepCount = 0;
  SetMem(mDialogSteps, sizeof(mDialogSteps), 0);
}

// Steps beyond DIALOG_STEP_RECORD_SIZE are dropped, so the extra last byte stays zero and the
// record can be read as a string.
VOID NoteDialogStep(CHAR8 Step) {
  if (mDialogStepCount < DIALOG_STEP_RECORD_SIZE) {
    mDialogSteps[mDialogStepCount++] = Step;
  }
}

VOID DialogStepUiFlag(VOID) {
  NoteDialogStep('U');
  SaveAndSetFirmwareUiActive();
}

// Does not wait: EFI_NOT_READY means either no console or no key pressed yet, and the polling
// loops treat both as nothing to read.
EFI_STATUS DialogReadKey(EFI_INPUT_KEY *Key) {
  if (gST == nullptr || gST->ConIn == nullptr) {
    return EFI_NOT_READY;
  }
  return gST->ConIn->ReadKeyStroke(gST->ConIn, Key);
}

VOID DialogStepDrainKeys(VOID) {
  NoteDialogStep('K');
  // Keys pressed before the dialog opened are thrown away here, as they could otherwise answer it
  // at once.
  EFI_INPUT_KEY Key;
  // Bounded: a console that never runs dry must not hold the dialog forever.
  for (UINTN Count = 0; Count < 4096 && !EFI_ERROR(DialogReadKey(&Key)); ++Count) {
  }
}

VOID DialogStepInitialize(VOID) {
  NoteDialogStep('I');
  SetupBrowserInitialize(FALSE);
}

EFI_TPL DialogStepTpl(VOID) {
  NoteDialogStep('T');
  // Boot services have no call that reads the task priority, so it is raised to the top and put
  // back just to learn it. The level is then lowered to TPL_APPLICATION for the dialog.
  EFI_TPL Caller = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Caller);
  gBS->RestoreTPL(TPL_APPLICATION);
  return Caller;
}

VOID DialogRestoreTpl(EFI_TPL CallerTpl) {
  // RaiseTPL must not be given a level below the current one. A caller that came in at
  // TPL_APPLICATION needs nothing.
  if (CallerTpl > TPL_APPLICATION) {
    gBS->RaiseTPL(CallerTpl);
  }
}

VOID DialogStepAlert(VOID) {
  NoteDialogStep('A');
  if (IsAudioAlertEnabled()) {
    AUDIO_ALERT_PROTOCOL *Alert = GetAudioAlertProtocol();
    if (Alert != nullptr && Alert->AlertBeep != nullptr) {
      Alert->AlertBeep();
    }
  }
}

VOID DialogStepUsb(VOID) {
  NoteDialogStep('B');
  if (IsFastBootActive()) {
    ConnectUsbHostControllersOnce();
  }
}

// ---------------------------------------------------------------------------
// The 80x25 screen around a dialog.
// ---------------------------------------------------------------------------
EFI_STATUS SaveTextScreen(TEXT_SCREEN_SAVE *Save) {
  // Cleared first, so that RestoreTextScreen does nothing after a save that failed.
  Save->Rows = nullptr;
  if (mScreen == nullptr) {
    return EFI_NOT_READY;
  }
  Save->Rows = static_cast<CHAR16 *>(AllocatePool(sizeof(mScreen->TextRows)));
  if (Save->Rows == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Save->Rows, mScreen->TextRows, sizeof(mScreen->TextRows));
  CopyMem(Save->Attributes, mScreen->TextAttributes, sizeof(Save->Attributes));
  // The dialog's attributes go in after the current ones have been saved; the other order would
  // lose them.
  CopyMem(mScreen->TextAttributes, mScreen->DialogTextAttributes, sizeof(mScreen->TextAttributes));
  for (UINT32 Row = 0; Row < TEXT_ROWS; ++Row) {
    TextScreenClearRow(mScreen, Row);
  }
  return EFI_SUCCESS;
}

VOID RestoreTextScreen(TEXT_SCREEN_SAVE *Save) {
  if (mScreen == nullptr || Save->Rows == nullptr) {
    return;
  }
  CopyMem(mScreen->TextRows, Save->Rows, sizeof(mScreen->TextRows));
  CopyMem(mScreen->TextAttributes, Save->Attributes, sizeof(Save->Attributes));
  FreePool(Save->Rows);
  Save->Rows = nullptr;
}

VOID TextPut(UINT32 Row, UINT32 Column, CONST CHAR16 *Text, UINTN Count) {
  if (mScreen == nullptr || Text == nullptr || Row >= TEXT_ROWS) {
    return;
  }
  // Writing ends at Count, at the right edge or at the terminator, and the rest of the row is left
  // as it was. A TAB or other control character becomes one blank, so a character takes up one
  // cell.
  for (UINTN K = 0; K < Count && Column < TEXT_COLUMNS && Text[K] != 0; ++K, ++Column) {
    mScreen->TextRows[Row][Column] = Text[K] < u' ' ? u' ' : Text[K];
  }
}

// The block's rows carry no terminator, so MaxChars must not exceed DIALOG_ROW_CHARS or text of
// the next row would follow. Rows below the screen are not drawn but still counted in the result.
UINT32 TextPutRows(TEXT_ROWS_RECORD *Block, UINT32 Row, UINT32 Column, UINT32 MaxChars) {
  if (Block == nullptr) {
    return Row;
  }
  for (UINT32 K = 0; K < Block->Count; ++K, ++Row) {
    if (Row < TEXT_ROWS) {
      TextPut(Row, Column, RowOf(Block, K), MaxChars);
    }
  }
  return Row;
}

UINT32 TextPutTitleAndLines(CONST CHAR16 *Title, TEXT_ROWS_RECORD *LineRows) {
  UINT32 Row = 0;
  if (Title != nullptr && Title[0] != 0) {
    TextPut(0, 0, Title, TEXT_COLUMNS);
    Row = 2;
  }
  return TextPutRows(LineRows, Row, 0, DIALOG_ROW_CHARS);
}

// ---------------------------------------------------------------------------
// Pictures.
// ---------------------------------------------------------------------------
BLT_IMAGE *NewPicture(UINT32 Height, UINT32 Width) {
  BLT_IMAGE *Picture = static_cast<BLT_IMAGE *>(AllocateZeroPool(sizeof(BLT_IMAGE)));
  if (Picture == nullptr) {
    return nullptr;
  }
  // An area of 0 gets no pixels, yet the picture keeps the height and width it was asked for.
  if ((UINTN)Height * Width != 0 && EFI_ERROR(CreateImage(Picture, Height, Width, 0))) {
    FreePool(Picture);
    return nullptr;
  }
  Picture->Height = Height;
  Picture->Width = Width;
  return Picture;
}

VOID FreePicture(BLT_IMAGE **Picture) {
  if (Picture == nullptr || *Picture == nullptr) {
    return;
  }
  FreeImage(*Picture);
  FreePool(*Picture);
  *Picture = nullptr;
}

UINT32 PictureHeight(CONST BLT_IMAGE *Picture) { return Picture != nullptr ? Picture->Height : 0; }
UINT32 PictureWidth(CONST BLT_IMAGE *Picture) { return Picture != nullptr ? Picture->Width : 0; }

BLT_IMAGE *RenderTextPicture(CONST CHAR16 *Text, UINT32 Foreground, UINT32 Background, UINT8 Factor) {
  if (Text == nullptr) {
    return nullptr;
  }
  STRING_IMAGE Image = {};
  Image.Text = const_cast<CHAR16 *>(Text);
  EFI_STATUS Status = RenderStringImage(&Image, &Foreground, &Background, nullptr, FALSE, Factor);
  BLT_IMAGE Rendered = Image.Image;
  // The pixels have moved to Rendered, so the record is emptied first to keep ResetStringImage
  // from releasing them.
  Image.Image = {};
  ResetStringImage(&Image);
  if (EFI_ERROR(Status) || Rendered.Pixels == nullptr) {
    FreeImage(&Rendered);
    return nullptr;
  }
  BLT_IMAGE *Picture = static_cast<BLT_IMAGE *>(AllocatePool(sizeof(BLT_IMAGE)));
  if (Picture == nullptr) {
    FreeImage(&Rendered);
    return nullptr;
  }
  *Picture = Rendered;
  return Picture;
}

// Centres the content in the band while half of the free space is under 120, and uses a fixed row
// from there on. Free 100 gives DIALOG_BAND_TOP + 50, Free -40 gives DIALOG_BAND_TOP and Free 240
// gives DIALOG_FIXED_START.
UINT32 FirstContentRow(INT32 Free) {
  INT32 Half = Free / 2;
  return Half < 120 ? (UINT32)(DIALOG_BAND_TOP + (Half > 0 ? Half : 0)) : DIALOG_FIXED_START;
}

UINT32 SidePictureRow(CONST BLT_IMAGE *Title, UINT32 Height, BOOLEAN UnderTitle) {
  INT32 Row = UnderTitle && Title != nullptr
                  ? (INT32)Title->Height + DIALOG_BAND_TOP + (DIALOG_BAND_HEIGHT - (INT32)Height - (INT32)Title->Height) / 2
                  : (DIALOG_BAND_HEIGHT - (INT32)Height) / 2 + DIALOG_BAND_TOP;
  return Row > 0 ? (UINT32)Row : 0;
}

VOID DrawDialogStack(BLT_IMAGE *Canvas, DIALOG_STACK *Stack) {
  BLT_IMAGE *Picture = Stack->Picture;
  UINT32 Placement = Stack->Placement;
  BOOLEAN Stacked = Placement == DIALOG_PLACEMENT_ABOVE || Placement == DIALOG_PLACEMENT_BELOW;
  if (Stack->Title != nullptr) {
    AlphaBlit(Canvas, Stack->Title, DIALOG_TITLE_Y, DIALOG_TITLE_X);
  }
  // A picture above or below the text takes height from the band; one at the side does not.
  INT32 Free = DIALOG_BAND_HEIGHT - (INT32)(Stacked ? PictureHeight(Picture) : 0);
  for (BLT_IMAGE *Block : Stack->Blocks) {
    Free -= (INT32)PictureHeight(Block);
  }
  UINT32 Y = FirstContentRow(Free);
  if (Placement == DIALOG_PLACEMENT_ABOVE && Picture != nullptr) {
    AlphaBlit(Canvas, Picture, Y, DIALOG_BAND_X);
    Y += Picture->Height;
  }
  UINT32 X = Picture != nullptr && Placement == DIALOG_PLACEMENT_LEFT ? DIALOG_SIDE_TEXT_X : DIALOG_BAND_X;
  Stack->BlockColumn = X;
  for (UINT32 K = 0; K < DIALOG_STACK_BLOCKS; ++K) {
    // The row is recorded for a missing block too; it is then the row where the next block starts.
    Stack->BlockRow[K] = Y;
    if (Stack->Blocks[K] != nullptr) {
      AlphaBlit(Canvas, Stack->Blocks[K], Y, X);
      Y += Stack->Blocks[K]->Height;
    }
  }
  if (Picture == nullptr) {
    return;
  }
  if (Placement == DIALOG_PLACEMENT_BELOW) {
    AlphaBlit(Canvas, Picture, Y, DIALOG_BAND_X);
  } else if (Placement == DIALOG_PLACEMENT_LEFT || Placement == DIALOG_PLACEMENT_RIGHT) {
    AlphaBlit(Canvas, Picture, SidePictureRow(Stack->Title, Picture->Height, Stack->SideUnderTitle),
              Placement == DIALOG_PLACEMENT_LEFT ? DIALOG_BAND_X : DIALOG_SIDE_TEXT_X);
  }
}

BLT_IMAGE *NewDialogCanvas(VOID) {
  if (mScreen == nullptr || mScreen->PageBackground.Pixels == nullptr) {
    return nullptr;
  }
  BLT_IMAGE *Canvas = NewPicture(mScreen->PageBackground.Height, mScreen->PageBackground.Width);
  if (Canvas != nullptr) {
    // Drawing goes to this copy, which leaves the page background intact for the next dialog.
    CopyImage(Canvas, &mScreen->PageBackground, 0, 0);
  }
  return Canvas;
}
