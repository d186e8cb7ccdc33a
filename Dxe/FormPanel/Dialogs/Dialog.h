/** @file
  FormPanelDxe: what the dialogs offer the other areas: pointer input with
  the pointer mode and the firmware-UI flag, the dialog service's members,
  the frame (opening steps, the text-screen save, the stack of a dialog's
  pictures), the element builders and the drop-down pictures. Every
  builder returns a new pool BLT_IMAGE record with pool pixels (FreePicture
  frees both), or NULL when there is nothing to draw or its memory could not
  be had: the element is then left out of the dialog.
**/
#pragma once
#include "FormPanel.h"

#include <Library/SynchronizationLib.h>

#include <Protocol/DialogService.h>
#include <Protocol/MultiListDialog.h>
#include <Protocol/PointerMode.h>

// ---------------------------------------------------------------------------
// Pointer input, the pointer mode and the firmware-UI flag.
// ---------------------------------------------------------------------------
extern BOOLEAN mPointerActive;  // set by the first wait loop that starts pointer handling
extern SPIN_LOCK mPointerLock;  // 1 free, 2 taken
/// Frees the pointer lock and sets the pointer-active flag (the wait loops
/// that start pointer handling).
VOID StartPointerHandling(VOID);
EFI_STATUS PollPointer(POINTER_EVENT *Event, BLT_IMAGE *Screen);
VOID PollMouse(VOID);
VOID PollTouch(VOID);
VOID PrimeTouchDevices(VOID);
EFI_STATUS MovePointerCursor(POINTER_EVENT *Event, BLT_IMAGE *Screen);
EFI_STATUS MapTouchPosition(POINTER_EVENT *Event, BLT_IMAGE *Screen);
EFI_STATUS DrawPointerCursor(POINTER_EVENT *Event, BLT_IMAGE *Screen);
VOID ReleasePointerState(VOID);
EFI_STATUS EFIAPI PointerGetMode(UINT32 *Mode);
EFI_STATUS EFIAPI PointerSetMode(UINT32 *Mode);
VOID SaveAndSetFirmwareUiActive(VOID);
VOID RestoreFirmwareUiActive(VOID);
extern POINTER_MODE_PROTOCOL mPointerModeProtocol;
extern BOOLEAN mPointerInputEnabled;

// ---------------------------------------------------------------------------
// The dialog service.
// ---------------------------------------------------------------------------
extern DIALOG_SERVICE_PROTOCOL mDialogServiceProtocol;
extern MULTI_LIST_DIALOG_PROTOCOL mMultiListDialogProtocol;

EFI_STATUS EFIAPI ShowMessage(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, PROGRESS_LINE **Progress);
EFI_STATUS EFIAPI ShowMessageAndWait(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, VOID *Ignored,
                                     DIALOG_LINE **TrailerLines);
EFI_STATUS EFIAPI ChooseWithTimeout(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                                    BOOLEAN Vertical, UINT16 DefaultIndex, UINT64 *Selected, BOOLEAN ShowCountdown,
                                    UINT8 TimeoutSeconds);
EFI_STATUS EFIAPI Choose(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                         BOOLEAN Vertical, BOOLEAN Centered, UINT16 DefaultIndex, UINT64 *Selected,
                         BOOLEAN ShowCountdown, UINT8 TimeoutSeconds);
EFI_STATUS EFIAPI ChooseWithHotkeys(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                                    UINT16 *Hotkeys, BOOLEAN Vertical, BOOLEAN Centered, UINT16 DefaultIndex,
                                    UINT64 *Selected, BOOLEAN ShowCountdown, UINT8 TimeoutSeconds);
EFI_STATUS EFIAPI ChooseEx(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                           UINT16 *Hotkeys, BOOLEAN Vertical, BOOLEAN Centered, UINT16 DefaultIndex, UINT64 *Selected,
                           BOOLEAN ShowCountdown, UINT8 TimeoutSeconds, BOOLEAN BackButton);
EFI_STATUS EFIAPI ShowColumns(CHAR16 *Title, DIALOG_LINE **Lines, DIALOG_LINE **LeftColumn,
                              DIALOG_LINE **RightColumn, DIALOG_LINE **TrailerLines, UINT32 LinesAlign,
                              UINT32 TrailerAlign, UINT16 ColumnGap);
EFI_STATUS EFIAPI ShowListDialog(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                                 DIALOG_LINE **TrailerLines, UINT16 *Index, UINT64 *Value, BOOLEAN ShowCursor);
EFI_STATUS DrawMessage(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, PROGRESS_LINE **Progress,
                       CHAR16 *TypedText, UINT16 TypedLength);
VOID EFIAPI CountdownTick(EFI_EVENT Event, VOID *Context);

// A record of text rows (the 80x25 front end's rows of a form or a dialog).
typedef struct {
  CHAR16 *Rows;
  UINT32 Count;
} TEXT_ROWS_RECORD;
TEXT_ROWS_RECORD *GetFormTextRows(VOID);
/// Where a message-and-wait finds the form it shows between its lines and
/// its trailer, laid out so that its content picture or its text lines are
/// current (NULL: none). The module's entry hands in the browser's; until
/// then a message shows no form.
typedef FORM_RECORD *(*MESSAGE_FORM_SOURCE)(VOID);
VOID SetMessageFormSource(MESSAGE_FORM_SOURCE Source);

// The text input's hidden-character count (asterisks shown on the message
// core's input row); 0 outside a masked text input.
extern UINT16 mHiddenCharacterCount;

// Countdown state: one dialog at a time.
extern volatile UINT8 mCountdownSeconds;
extern BOOLEAN mCountdownActive;
extern EFI_EVENT mCountdownEvent;

// The opening steps of the dialogs, recorded in the order they ran (a test
// reads which steps a member ran): 'U' UI flag, 'K' key drain, 'I' light
// Initialize, 'F' full Initialize, 'S' InitScreen, 'T' TPL to application,
// 'C' countdown timer, 'A' alert, 'B' USB connect.
#define DIALOG_STEP_RECORD_SIZE 16
extern CHAR8 mDialogSteps[DIALOG_STEP_RECORD_SIZE + 1];
VOID ClearDialogSteps(VOID);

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
/// The stack every dialog of lines shares: the title at its place, the
/// content blocks one under the other in the band's free rows, and the
/// header's picture above, below or beside them.
#define DIALOG_STACK_BLOCKS 3
typedef struct {
  BLT_IMAGE *Title;
  BLT_IMAGE *Picture;      // the header's picture (NULL for none)
  UINT32 Placement;        // the header's DIALOG_PLACEMENT_*
  BOOLEAN SideUnderTitle;  // a side picture centred in the rows under the title, not in the whole band
  BLT_IMAGE *Blocks[DIALOG_STACK_BLOCKS];  // top to bottom; NULL ones take no rows
  UINT32 BlockRow[DIALOG_STACK_BLOCKS];    // set by DrawDialogStack: where each block starts
  UINT32 BlockColumn;                      // set by DrawDialogStack: the blocks' column
} DIALOG_STACK;
/// Draws Stack on Canvas (which holds the page background).
VOID DrawDialogStack(BLT_IMAGE *Canvas, DIALOG_STACK *Stack);
/// The row of a picture Height tall beside the content: centred in the band,
/// or in the band's rows under Title when UnderTitle and there is a title.
UINT32 SidePictureRow(CONST BLT_IMAGE *Title, UINT32 Height, BOOLEAN UnderTitle);
/// The item a pointer offset (rows or columns from the list's origin, in the
/// unscrolled list) falls on: leading positions <= Offset, minus 1; -1 for none.
INT32 PointedItem(CONST UINT32 *Positions, UINT32 Offset);

// ---- the 80x25 front end ----
/// One or more rows per line: a line wider than a row wraps between words.
TEXT_ROWS_RECORD *BuildLineRows(DIALOG_LINE **Lines);
/// Rows that do not fit Room give up their blank rows first, from the last
/// one up, as many as needed: they carry no text. Text rows stay.
VOID FitRowsToRoom(TEXT_ROWS_RECORD *Block, UINT32 Room);
/// One row per line, cut at the row's width: the rows of two columns shown
/// side by side, which pair up row by row.
TEXT_ROWS_RECORD *BuildColumnRows(DIALOG_LINE **Lines);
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

// ---- the drop-down pictures (the one-of boxes draw with them too) ----
#define DROP_DOWN_END_WIDTH 5
#define DROP_DOWN_END_HEIGHT 23
#define DROP_DOWN_ARROW_WIDTH 12
#define DROP_DOWN_ARROW_HEIGHT 5
#define DROP_DOWN_BORDER 0xFF606060u
#define DROP_DOWN_ROW_PAD 4   // a row picture is the widest item + 4
#define DROP_DOWN_BOX_PAD 14  // the box is a row + 14
#define DROP_DOWN_ITEM_X 7    // the chosen item inside the box
#define DROP_DOWN_ITEM_Y 1
#define DROP_DOWN_ARROW_Y 2

/// The box ends and the arrow, pixels of the driver (ARGB, rows of Width).
extern CONST UINT32 mDropDownLeftEnd[DROP_DOWN_END_HEIGHT * DROP_DOWN_END_WIDTH];
extern CONST UINT32 mDropDownRightEnd[DROP_DOWN_END_HEIGHT * DROP_DOWN_END_WIDTH];
extern CONST UINT32 mDropDownArrow[DROP_DOWN_ARROW_HEIGHT * DROP_DOWN_ARROW_WIDTH];
/// Records over those pixels, for the blit routines (never freed).
BLT_IMAGE *DropDownLeftEndPicture(VOID);
BLT_IMAGE *DropDownRightEndPicture(VOID);
BLT_IMAGE *DropDownArrowPicture(VOID);

