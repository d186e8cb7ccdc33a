/** @file
  The message dialogs: ShowMessage (with progress bars) and ShowColumns
  draw and return, leaving their picture on the screen; ShowMessageAndWait
  draws a message around the content of a setup form and waits for Enter
  or ESC. DrawMessage is the message core the text input shares.
**/
#include "Dialog.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UiSupportLib.h>

namespace {

// Every drawing routine here resets the dialog steps, gives up quietly when mScreen is null and
// then takes one of two ways. The text way turns its input into row blocks, writes them between
// SaveTextScreen and RestoreTextScreen and presents once. The graphics way builds one picture per
// part, blends them onto a canvas and presents the canvas pixels. Row blocks and pictures are
// freed by the routine that built them, while the form content shown by ShowMessageAndWait is
// fetched through a registered callback and its text lines stay the form's.
VOID FreeRows(TEXT_ROWS_RECORD **Block) { FreePoolAndNull(reinterpret_cast<VOID **>(Block)); }

// The 80x25 front end's rows of the message core.
VOID DrawMessageText(CHAR16 *Title, DIALOG_LINE **Lines, PROGRESS_LINE **Progress, CHAR16 *TypedText,
                     UINT16 TypedLength) {
  TEXT_ROWS_RECORD *LineRows = BuildLineRows(Lines);
  TEXT_ROWS_RECORD *ProgressRows = BuildProgressRows(Progress);
  // A message taller than the rows the console shows (a POST screen with
  // every code of its group, wrapped) closes up its blank rows so that
  // every line of text stays on the screen.
  UINT32 First = Title != nullptr && Title[0] != 0 ? 2 : 0;
  UINT32 Progressing = ProgressRows != nullptr ? ProgressRows->Count : 0;
  UINT32 Shown = TEXT_LAST_WRITTEN_ROW + 1 - First;
  // The progress rows get their room first and the lines share the rest: with Shown at 22 and 3
  // progress rows the lines are fitted to 19. The test keeps the unsigned subtraction from
  // wrapping when the progress rows alone fill the room.
  FitRowsToRoom(LineRows, Shown > Progressing ? Shown - Progressing : 0);
  TEXT_SCREEN_SAVE Save;
  // The save comes before the first write and the restore after PresentScreen, so the message is
  // in the rows when they are presented and does not stay in them afterwards.
  SaveTextScreen(&Save);
  // The hidden count decides first and does not look at TypedText: while it is above zero only
  // asterisks are written, at most one row of them.
  if (mHiddenCharacterCount > 0) {
    for (UINT32 K = 0; K < mHiddenCharacterCount && K < TEXT_COLUMNS; ++K) {
      TextPut(DIALOG_TEXT_INPUT_ROW, K, u"*", 1);
    }
  } else if (TypedText != nullptr) {
    TextPut(DIALOG_TEXT_INPUT_ROW, 0, TypedText, TypedLength < TEXT_COLUMNS ? TypedLength : TEXT_COLUMNS);
  }
  // The lines go in after the input row, so a long message can run over the typed text; the check
  // below deals with that.
  UINT32 Row = TextPutTitleAndLines(Title, LineRows);
  if (TypedText != nullptr && mHiddenCharacterCount == 0 && TypedLength > 0) {
    // When the lines end early enough the typed text is intact and the progress starts two rows
    // below it. Otherwise the text is written again beneath the lines: from row R it lands on R +
    // 1 and the progress on R + 3, with a blank row on either side.
    if (Row <= DIALOG_TEXT_INPUT_ROW + 1) {
      Row = DIALOG_TEXT_INPUT_ROW + 2;
    } else {
      TextPut(Row + 1, 0, TypedText, TypedLength < DIALOG_ROW_CHARS ? TypedLength : DIALOG_ROW_CHARS);
      Row += 3;
    }
  }
  TextPutRows(ProgressRows, Row, 0, DIALOG_ROW_CHARS);
  PresentScreen(FALSE, nullptr, 0, 0, 0, 0, 0, 0, 0);
  RestoreTextScreen(&Save);
  FreeRows(&LineRows);
  FreeRows(&ProgressRows);
}

// Typed text is not passed to this path. Without a canvas nothing is presented, but the part
// pictures are still freed.
VOID DrawMessageGraphics(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, PROGRESS_LINE **Progress) {
  CONST COLOR_PAIR *Colors = StatementColor(LOOK_NORMAL);
  // The colours are copied because BuildLinesImage takes their addresses, and the shared pair is
  // constant.
  UINT32 Foreground = Colors->Foreground;
  UINT32 Background = Colors->Background;
  BLT_IMAGE *TitleImage = BuildTitleImage(Title);
  BLT_IMAGE *Picture = BuildHeaderImage(Header);
  BLT_IMAGE *LinesImage = BuildLinesImage(Lines, &Foreground, &Background);
  BLT_IMAGE *ProgressImage = BuildProgressImage(Progress);
  BLT_IMAGE *Canvas = NewDialogCanvas();
  if (Canvas != nullptr) {
    DIALOG_STACK Stack = {TitleImage, Picture, Header != nullptr ? Header->Placement : 0, FALSE,
                          {LinesImage, ProgressImage, nullptr}, {}, 0};
    DrawDialogStack(Canvas, &Stack);
    PresentScreen(FALSE, Canvas->Pixels, 0, 0, 0, 0, Canvas->Width, Canvas->Height, 0);
  }
  FreePicture(&TitleImage);
  FreePicture(&Picture);
  FreePicture(&LinesImage);
  FreePicture(&ProgressImage);
  FreePicture(&Canvas);
}

// The column of the lines or the trailer of ShowColumns: 2 the band's
// left edge, 0 the left column's, anything else the right column's.
UINT32 AlignedColumn(UINT32 Align, UINT32 LeftX, UINT32 RightX) {
  return Align == 2 ? DIALOG_BAND_X : Align == 0 ? LeftX : RightX;
}

// The largest index, over a block's rows, of the last non-blank character
// among columns 0 to 76 (0 for blank rows).
UINT32 ColumnWidth(TEXT_ROWS_RECORD *Block) {
  // The result is an index, not a length: a widest row of "abc" gives 2, so ShowColumns starts its
  // right column at 2 + 5 = 7 and columns 3 to 6 stay blank. A null block gives 0.
  UINT32 Width = 0;
  for (UINT32 K = 0; Block != nullptr && K < Block->Count; ++K) {
    CHAR16 *Row = RowOf(Block, K);
    for (UINT32 Column = 0; Column <= DIALOG_LINE_ROW_MAX; ++Column) {
      if (Row[Column] != u' ' && Column > Width) {
        Width = Column;
      }
    }
  }
  return Width;
}

}  // namespace

// EFI_SUCCESS also comes back when there is no screen and nothing was drawn, so the status does
// not tell a caller that the message is visible.
EFI_STATUS DrawMessage(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, PROGRESS_LINE **Progress,
                       CHAR16 *TypedText, UINT16 TypedLength) {
  ClearDialogSteps();
  DialogStepInitialize();
  DialogStepUsb();
  DialogStepInitialize();
  if (mScreen == nullptr) {
    return EFI_SUCCESS;
  }
  if (IsTextFrontEnd()) {
    DrawMessageText(Title, Lines, Progress, TypedText, TypedLength);
  } else {
    DrawMessageGraphics(Title, Header, Lines, Progress);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ShowMessage(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, PROGRESS_LINE **Progress) {
  return DrawMessage(Title, Header, Lines, Progress, nullptr, 0);
}

// The alignments and ColumnGap count only in the graphics path; the text path starts lines and
// trailer at column 0 and spaces the columns by its own rule.
EFI_STATUS EFIAPI ShowColumns(CHAR16 *Title, DIALOG_LINE **Lines, DIALOG_LINE **LeftColumn,
                              DIALOG_LINE **RightColumn, DIALOG_LINE **TrailerLines, UINT32 LinesAlign,
                              UINT32 TrailerAlign, UINT16 ColumnGap) {
  ClearDialogSteps();
  DialogStepInitialize();
  DialogStepInitialize();
  if (mScreen == nullptr) {
    return EFI_SUCCESS;
  }
  if (IsTextFrontEnd()) {
    TEXT_ROWS_RECORD *LineRows = BuildLineRows(Lines);
    TEXT_ROWS_RECORD *LeftRows = BuildColumnRows(LeftColumn);
    TEXT_ROWS_RECORD *RightRows = BuildColumnRows(RightColumn);
    TEXT_ROWS_RECORD *TrailerRows = BuildLineRows(TrailerLines);
    TEXT_SCREEN_SAVE Save;
    SaveTextScreen(&Save);
    UINT32 Row = TextPutTitleAndLines(Title, LineRows);
    // W can reach 76, which would put the right column at 81, past the row's end. The width test
    // below then yields 0 instead of a wrapped unsigned number.
    UINT32 W = ColumnWidth(LeftRows);
    UINT32 AfterLeft = TextPutRows(LeftRows, Row, 0, DIALOG_ROW_CHARS);
    // The right column starts five columns after the left one's widest row
    // and is cut at the row's end.
    UINT32 AfterRight = TextPutRows(RightRows, Row, W + 5, W + 5 < TEXT_COLUMNS ? TEXT_COLUMNS - (W + 5) : 0);
    // Both columns start on the same row, so with a left column the trailer must follow the longer
    // one: ends of 10 and 14 put it on row 14.
    UINT32 TrailerRow = LeftRows != nullptr ? (AfterLeft > AfterRight ? AfterLeft : AfterRight) : Row;
    TextPutRows(TrailerRows, TrailerRow, 0, DIALOG_ROW_CHARS);
    PresentScreen(FALSE, nullptr, 0, 0, 0, 0, 0, 0, 0);
    RestoreTextScreen(&Save);
    FreeRows(&LineRows);
    FreeRows(&LeftRows);
    FreeRows(&RightRows);
    FreeRows(&TrailerRows);
    return EFI_SUCCESS;
  }
  CONST COLOR_PAIR *Colors = StatementColor(LOOK_NORMAL);
  UINT32 Foreground = Colors->Foreground;
  UINT32 Background = Colors->Background;
  BLT_IMAGE *TitleImage = BuildTitleImage(Title);
  BLT_IMAGE *LinesImage = BuildLinesImage(Lines, &Foreground, &Background);
  BLT_IMAGE *Left = BuildLinesImage(LeftColumn, &Foreground, &Background);
  BLT_IMAGE *Right = BuildLinesImage(RightColumn, &Foreground, &Background);
  BLT_IMAGE *Trailer = BuildLinesImage(TrailerLines, &Foreground, &Background);
  BLT_IMAGE *Canvas = NewDialogCanvas();
  if (Canvas != nullptr) {
    if (TitleImage != nullptr) {
      AlphaBlit(Canvas, TitleImage, DIALOG_TITLE_Y, DIALOG_TITLE_X);
    }
    // The columns stand side by side, so only the taller one adds to the height of the stack.
    // Lines of 40, columns of 100 and 160 and a trailer of 20 use 220 rows of the band.
    UINT32 Taller = PictureHeight(Left) > PictureHeight(Right) ? PictureHeight(Left) : PictureHeight(Right);
    // The heights are cast to signed because content taller than the band must give a negative
    // Free, not a huge positive one.
    INT32 Free = DIALOG_BAND_HEIGHT - (INT32)PictureHeight(LinesImage) - (INT32)Taller - (INT32)PictureHeight(Trailer);
    UINT32 Y = FirstContentRow(Free);
    UINT32 LeftX = Left != nullptr ? DIALOG_BAND_X : 0;
    // A left column 200 pixels wide with a gap of 10 puts the right one at DIALOG_BAND_X + 210.
    // Without a left column both positions are 0.
    UINT32 RightX = Left != nullptr ? DIALOG_BAND_X + Left->Width + ColumnGap : 0;
    if (LinesImage != nullptr) {
      AlphaBlit(Canvas, LinesImage, Y, AlignedColumn(LinesAlign, LeftX, RightX));
      // Y moves on only when there are lines; both columns then share it, and the trailer is
      // placed from it by adding Taller.
      Y += LinesImage->Height;
    }
    if (Left != nullptr) {
      AlphaBlit(Canvas, Left, Y, LeftX);
    }
    if (Right != nullptr) {
      AlphaBlit(Canvas, Right, Y, RightX);
    }
    if (Trailer != nullptr) {
      AlphaBlit(Canvas, Trailer, Y + Taller, AlignedColumn(TrailerAlign, LeftX, RightX));
    }
    PresentScreen(FALSE, Canvas->Pixels, 0, 0, 0, 0, Canvas->Width, Canvas->Height, 0);
  }
  FreePicture(&TitleImage);
  FreePicture(&LinesImage);
  FreePicture(&Left);
  FreePicture(&Right);
  FreePicture(&Trailer);
  FreePicture(&Canvas);
  return EFI_SUCCESS;
}

namespace {

// Null until a source is registered, and a form lookup then finds no form. One source is held at a
// time, so a later registration replaces the earlier one.
MESSAGE_FORM_SOURCE mMessageFormSource;

// The source is called on each lookup and its answer is not kept here.
FORM_RECORD *LaidOutMessageForm(VOID) { return mMessageFormSource != nullptr ? mMessageFormSource() : nullptr; }

}  // namespace

VOID SetMessageFormSource(MESSAGE_FORM_SOURCE Source) { mMessageFormSource = Source; }

// The caller frees only the record. Null means that there is no form or no memory for the record.
TEXT_ROWS_RECORD *GetFormTextRows(VOID) {
  FORM_RECORD *Form = LaidOutMessageForm();
  if (Form == nullptr) {
    return nullptr;
  }
  // The record borrows the form's lines, which are row-block shaped
  // (DIALOG_ROW_CHARS characters each) and stay the form's.
  TEXT_ROWS_RECORD *Record = static_cast<TEXT_ROWS_RECORD *>(AllocateZeroPool(sizeof(TEXT_ROWS_RECORD)));
  if (Record != nullptr) {
    Record->Rows = Form->TextLines;
    // The count is forced to 0 without lines, so a reader that loops over Count does not follow
    // the null Rows.
    Record->Count = Form->TextLines != nullptr ? Form->TextLineCount : 0;
  }
  return Record;
}

// Enter, ESC and a click on the ESC button all end the wait with EFI_SUCCESS, so the caller cannot
// tell them apart. There is no time-out.
EFI_STATUS EFIAPI ShowMessageAndWait(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, VOID *Ignored,
                                     DIALOG_LINE **TrailerLines) {
  (void)Ignored;
  ClearDialogSteps();
  NoteDialogStep('F');
  SetupBrowserInitialize(TRUE);
  NoteDialogStep('S');
  InitScreen();
  NoteDialogStep('F');
  SetupBrowserInitialize(TRUE);
  if (mScreen == nullptr) {
    return EFI_SUCCESS;
  }
  // Remembers whether this call started the pointer, so that a session already running in an outer
  // screen is not ended on the way out.
  BOOLEAN StartedPointer = FALSE;
  BLT_IMAGE *Canvas = nullptr;
  if (IsTextFrontEnd()) {
    TEXT_ROWS_RECORD *FormRows = GetFormTextRows();
    TEXT_ROWS_RECORD *LineRows = BuildLineRows(Lines);
    TEXT_ROWS_RECORD *TrailerRows = BuildLineRows(TrailerLines);
    TEXT_SCREEN_SAVE Save;
    SaveTextScreen(&Save);
    UINT32 Row = TextPutTitleAndLines(Title, LineRows);
    Row = TextPutRows(FormRows, Row, 0, DIALOG_ROW_CHARS);
    TextPutRows(TrailerRows, Row, 0, DIALOG_ROW_CHARS);
    PresentScreen(FALSE, nullptr, 0, 0, 0, 0, 0, 0, 0);
    RestoreTextScreen(&Save);
    FreeRows(&FormRows);
    FreeRows(&LineRows);
    FreeRows(&TrailerRows);
  } else {
    CONST COLOR_PAIR *Colors = StatementColor(LOOK_NORMAL);
    UINT32 Foreground = Colors->Foreground;
    UINT32 Background = Colors->Background;
    BLT_IMAGE *TitleImage = BuildTitleImage(Title);
    BLT_IMAGE *Picture = BuildHeaderImage(Header);
    BLT_IMAGE *LinesImage = BuildLinesImage(Lines, &Foreground, &Background);
    BLT_IMAGE *Trailer = BuildLinesImage(TrailerLines, &Foreground, &Background);
    FORM_RECORD *Form = LaidOutMessageForm();
    // Content points into the form and is not a picture of this routine. It is released with
    // FreeImage once the canvas has been drawn, not with FreePicture like the others.
    BLT_IMAGE *Content = Form != nullptr && Form->Content.Pixels != nullptr ? &Form->Content : nullptr;
    Canvas = NewDialogCanvas();
    if (Canvas != nullptr) {
      // The header's picture heads the stack wherever the header places it.
      DIALOG_STACK Stack = {TitleImage, Picture, DIALOG_PLACEMENT_ABOVE, FALSE, {LinesImage, Content, Trailer}, {}, 0};
      DrawDialogStack(Canvas, &Stack);
      DrawEscButton(Canvas);
      PresentScreen(FALSE, Canvas->Pixels, 0, 0, 0, 0, Canvas->Width, Canvas->Height, 0);
    }
    FreePicture(&TitleImage);
    FreePicture(&Picture);
    FreePicture(&LinesImage);
    FreePicture(&Trailer);
    if (Form != nullptr) {
      // The next layout of the form builds it again.
      FreeImage(&Form->Content);
    }
    PrimeTouchDevices();
    if (!mPointerActive) {
      StartPointerHandling();
      StartedPointer = TRUE;
    }
  }
  for (;;) {
    if (!IsTextFrontEnd()) {
      // The status can be ignored: with no input PollPointer leaves the event as it was, and the
      // click test below reads the event itself.
      PollPointer(&mPointerEvent, &mScreen->Screen);
    }
    BOOLEAN EscClicked = mPointerEvent.LeftClick && mPointerEvent.X >= DIALOG_ESC_X &&
                         mPointerEvent.X <= DIALOG_ESC_RIGHT && mPointerEvent.Y >= DIALOG_ESC_Y &&
                         mPointerEvent.Y <= DIALOG_ESC_BOTTOM;
    // A click elsewhere must be forgotten in the same pass. A poll that sees only motion updates X
    // and Y but not LeftClick, so a kept click would fire as soon as the cursor moved over the
    // button.
    mPointerEvent.LeftClick = FALSE;
    if (EscClicked) {
      break;
    }
    EFI_INPUT_KEY Key;
    // Key is not initialised, so its fields are looked at only after a successful read.
    if (!EFI_ERROR(DialogReadKey(&Key)) &&
        (Key.UnicodeChar == DIALOG_CHAR_ENTER || Key.ScanCode == DIALOG_SCAN_ESC)) {
      break;
    }
  }
  if (StartedPointer) {
    ReleasePointerState();
  }
  FreePicture(&Canvas);
  return EFI_SUCCESS;
}
