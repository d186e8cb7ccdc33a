/** @file
  FormPanelDxe: the dialog service's frame (opening steps, the text-screen
  save) and its element builders. Every builder returns a new pool
  BLT_IMAGE record with pool pixels (FreePicture frees both), or NULL when
  there is nothing to draw or its memory could not be had: the element is
  then left out of the dialog.
**/
#pragma once
#include "Browser.h"

// Geometry of the dialogs in the graphics front end (positions are (row, column)).
#define DIALOG_TITLE_Y 70
#define DIALOG_TITLE_X 120
#define DIALOG_BAND_TOP 112
#define DIALOG_BAND_HEIGHT 608
#define DIALOG_BAND_X 133
#define DIALOG_BAND_WIDTH 758
#define DIALOG_SIDE_TEXT_X 384
#define DIALOG_FIXED_START 232
#define DIALOG_ESC_Y 200
#define DIALOG_ESC_X 40
#define DIALOG_ESC_RIGHT 80
#define DIALOG_ESC_BOTTOM 220
#define DIALOG_ITEM_GAP 5
#define DIALOG_MAX_LIST_HEIGHT 607
#define DIALOG_TITLE_COLOR 0xFF0096D6u
#define DIALOG_PROGRESS_BAR 300
#define DIALOG_PROGRESS_EXTRA 365
#define DIALOG_PROGRESS_LABEL_X 310

// Text rows of the 80x25 front end: a row block of 78-character rows.
#define DIALOG_ROW_CHARS 78
#define DIALOG_LINE_ROW_MAX 76
#define DIALOG_PROGRESS_LABEL_MAX 49
#define DIALOG_PROGRESS_OPEN_COLUMN 51
#define DIALOG_PROGRESS_CLOSE_COLUMN 77
#define DIALOG_TEXT_INPUT_ROW 10

// The form of the main form set that ShowMessageAndWait shows.
#define MESSAGE_FORM_ID 2

// Scan codes and characters the dialogs read.
#define DIALOG_SCAN_UP 0x01
#define DIALOG_SCAN_DOWN 0x02
#define DIALOG_SCAN_RIGHT 0x03
#define DIALOG_SCAN_LEFT 0x04
#define DIALOG_SCAN_F1 0x0B
#define DIALOG_SCAN_F12 0x16
#define DIALOG_SCAN_ESC 0x17
#define DIALOG_CHAR_ENTER 0x000D

#define DIALOG_COUNTDOWN_PERIOD 10000000u  // 1 s in 100 ns units

// ---- pictures ----
BLT_IMAGE *NewPicture(UINT32 Height, UINT32 Width);
VOID FreePicture(BLT_IMAGE **Picture);
/// Text rendered with Foreground over Background at Factor; NULL for no text.
BLT_IMAGE *RenderTextPicture(CONST CHAR16 *Text, UINT32 Foreground, UINT32 Background, UINT8 Factor);
UINT32 PictureHeight(CONST BLT_IMAGE *Picture);
UINT32 PictureWidth(CONST BLT_IMAGE *Picture);
/// The first content row for the free rows left in the band.
UINT32 FirstContentRow(INT32 Free);
/// A pool copy of the layout's page background (the dialog canvas).
BLT_IMAGE *NewDialogCanvas(VOID);

BLT_IMAGE *BuildTitleImage(CONST CHAR16 *Title);
BLT_IMAGE *BuildHeaderImage(DIALOG_HEADER *Header);
BLT_IMAGE *BuildLinesImage(DIALOG_LINE **Lines, UINT32 *Foreground, UINT32 *Background);
BLT_IMAGE *BuildProgressImage(PROGRESS_LINE **Progress);
BLT_IMAGE *BuildItemListImage(DIALOG_ITEM **Items, BOOLEAN Vertical, UINT16 SelectedIndex, UINT32 MaxHeight,
                              UINT32 **Positions, UINT32 *WindowStart);
BLT_IMAGE *BuildButtonColumnImage(DIALOG_ITEM **Items, UINT16 SelectedIndex, UINT32 **Positions);
BLT_IMAGE *BuildCountdownImage(UINT16 Seconds, UINT32 *Foreground, UINT32 *Background);
EFI_STATUS BoxInputText(BLT_IMAGE *Text);
EFI_STATUS DrawEscButton(BLT_IMAGE *Canvas);
BLT_IMAGE *StretchImage(BLT_IMAGE *Picture, UINT32 Width);
/// The item a pointer offset (rows or columns from the list's origin, in the
/// unscrolled list) falls on: leading positions <= Offset, minus 1; -1 for none.
INT32 PointedItem(CONST UINT32 *Positions, UINT32 Offset);

// ---- the 80x25 front end ----
TEXT_ROWS_RECORD *BuildLineRows(DIALOG_LINE **Lines);
TEXT_ROWS_RECORD *BuildItemRows(DIALOG_ITEM **Items);
TEXT_ROWS_RECORD *BuildProgressRows(PROGRESS_LINE **Progress);
CHAR16 *RowOf(TEXT_ROWS_RECORD *Block, UINT32 Index);

typedef struct {
  CHAR16 *Rows;        // 25 x 81 characters, the browser's screen
  UINT64 Attributes[TEXT_ROWS];
} TEXT_SCREEN_SAVE;
/// Saves the browser's text screen and attributes, installs the dialog
/// attribute table and blanks all 25 rows.
EFI_STATUS SaveTextScreen(TEXT_SCREEN_SAVE *Save);
/// Copies them back without presenting.
VOID RestoreTextScreen(TEXT_SCREEN_SAVE *Save);
/// Writes Count characters of Text (or up to its NUL) at (Row, Column), cut at the row's end.
VOID TextPut(UINT32 Row, UINT32 Column, CONST CHAR16 *Text, UINTN Count);
/// Writes a row block's rows from Row on (rows past the screen are dropped);
/// returns the row after the last one written.
UINT32 TextPutRows(TEXT_ROWS_RECORD *Block, UINT32 Row, UINT32 Column, UINT32 MaxChars);
// A text dialog's head: the title on row 0 (when there is one, the lines
// start on row 2), then the lines. Returns the row after the last line.
UINT32 TextPutTitleAndLines(CONST CHAR16 *Title, TEXT_ROWS_RECORD *LineRows);

// ---- the opening steps ----
VOID NoteDialogStep(CHAR8 Step);
VOID DialogStepUiFlag(VOID);
VOID DialogStepDrainKeys(VOID);
VOID DialogStepInitialize(VOID);
/// Lowers to TPL_APPLICATION; returns the caller's TPL.
EFI_TPL DialogStepTpl(VOID);
VOID DialogStepAlert(VOID);
VOID DialogStepUsb(VOID);
VOID DialogRestoreTpl(EFI_TPL CallerTpl);
/// One key from the console input; EFI_NOT_READY when none.
EFI_STATUS DialogReadKey(EFI_INPUT_KEY *Key);
EFI_STATUS EFIAPI DialogReserved(VOID);
