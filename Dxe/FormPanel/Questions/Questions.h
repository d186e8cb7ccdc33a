/** @file
  FormPanelDxe: the question classes (checkbox, numeric, one-of, date and
  time, ordered list), the box pictures the one-of and the help balloon
  share, and what the modal value editors have in common: the dimmed
  background, hint strips, accept and cancel buttons and one input pass.
**/
#pragma once
#include "Dialog.h"
#include "FormBrowser.h"

// ---------------------------------------------------------------------------
// Records.
// ---------------------------------------------------------------------------
typedef struct {
  STATEMENT Base;
  UINT16 VarStoreId;
  UINT8 *Value;
  STRING_IMAGE Prompt;
  UINT8 HasCallback;
  UINT16 QuestionId;
  UINT32 CurrentSet;  // 0 none yet, 1 checked, 2 unchecked
  BLT_IMAGE UncheckedNormal;
  BLT_IMAGE CheckedNormal;
  BLT_IMAGE UncheckedFocus;
  BLT_IMAGE CheckedFocus;
  BLT_IMAGE UncheckedHover;
  BLT_IMAGE CheckedHover;
  UINT32 MarkerColumn;
  UINT32 MarkerRow;
  UINT16 HelpId;
  CHAR16 *HelpText;
  UINT32 HitId;  // kept for the statement's life
} CHECKBOX_STATEMENT;

#define CHECKBOX_SET_NONE 0
#define CHECKBOX_SET_CHECKED 1
#define CHECKBOX_SET_UNCHECKED 2

typedef struct {
  STATEMENT Base;
  UINT16 VarStoreId;
  UINT8 ValueWidth;  // 1 or 2, from the IFR flags
  UINT8 *Value;
  UINT32 LastValue;  // NUMERIC_NO_VALUE until the looks are first built
  STRING_IMAGE Prompt;
  UINT8 HasCallback;
  UINT16 QuestionId;
  UINT16 Minimum;
  UINT16 Maximum;
  UINT16 Step;
  UINT32 HitId;
} NUMERIC_STATEMENT;

#define NUMERIC_NO_VALUE 0xFFFFFFFFu

typedef struct {
  STATEMENT Base;
  STRING_IMAGE Prompt;
  UINT16 HelpId;
  CHAR16 *HelpText;
  UINT32 MarkerColumn;
  UINT32 MarkerRow;
  UINT16 QuestionId;
  UINT16 VarStoreId;
  UINT8 ValueWidth;
  UINT8 *Value;
  UINT8 OptionCount;
  ONE_OF_OPTION_STATEMENT **Options;
  UINT32 BoxWidth;
  UINT32 HitId;
} ONE_OF_STATEMENT;

typedef struct {
  UINT32 Left;
  UINT32 Right;
  UINT16 Minimum;
  UINT16 Maximum;  // below 100: a one-byte value
  UINT8 *Value;
  UINT8 Editing;
  UINT8 Suppressed;
} DATE_TIME_FIELD;

typedef struct {
  EFI_STATUS (*RefreshFields)(STATEMENT *Statement, UINT32 Look);
  VOID (*FieldChanged)(STATEMENT *Statement);
} FIELD_CALLBACKS;

#define DATE_TIME_FIELDS 3

typedef struct {
  STATEMENT Base;
  STRING_IMAGE Prompt;
  UINT8 LastValue[4];
  UINT8 *Value;  // NULL: the question shows and sets the clock
  UINT8 ClockValue[4];
  UINT8 IfrFlags;
  INT8 LastEditingField;
  DATE_TIME_FIELD Fields[DATE_TIME_FIELDS];
  UINT32 HitId;
} DATE_TIME_STATEMENT;

typedef struct {
  STATEMENT Base;
  STRING_IMAGE Prompt;
  UINT8 MaxContainers;
  UINT16 VarStoreId;
  UINT8 *Value;
  UINT8 OptionCount;
  ONE_OF_OPTION_STATEMENT **Options;
  UINT8 *LastOrder;
  UINT16 QuestionId;
  UINT32 HitId;
} ORDERED_LIST_STATEMENT;

/// Whether the ordered-list editor shows the pointer hints: byte 19 of
/// "FactoryConfigFlags" set and the pointer-mode switch PCD TRUE.
BOOLEAN OrderedListPointerHints(VOID);
/// The offset of the editor's hint text in SETUP_UI_STRINGS_PROTOCOL.
UINTN OrderedListHintOffset(BOOLEAN Move, BOOLEAN PointerHints);
/// The positions an ordered list compares and edits: its options, but never
/// more than the containers its value has room for.
UINT8 OrderedListPositions(ORDERED_LIST_STATEMENT *List);

// ---------------------------------------------------------------------------
// Classes.
// ---------------------------------------------------------------------------
extern STATEMENT_CLASS mCheckboxClass;
extern STATEMENT_CLASS mNumericClass;
extern STATEMENT_CLASS mOneOfClass;
extern STATEMENT_CLASS mDateClass;
extern STATEMENT_CLASS mTimeClass;
extern STATEMENT_CLASS mOrderedListClass;

EFI_STATUS BuildCheckboxLook(BLT_IMAGE *Look, STRING_IMAGE *Prompt, UINT32 *Background, UINT32 *Foreground,
                             FRAME_PIECES *FrameSet);
EFI_STATUS ToggleCheckbox(STATEMENT *Statement);
EFI_STATUS RenderNumeric(STATEMENT *Statement, UINT32 Look);
EFI_STATUS EditNumeric(STATEMENT *Statement);
/// Up (TRUE) or Down from V within the question's limits.
UINT16 StepNumeric(NUMERIC_STATEMENT *Numeric, UINT16 V, BOOLEAN Up);
/// The value right-aligned in 2, 3 or 4 places as Maximum asks (NUL-terminated).
VOID FormatNumericValue(UINT16 Value, UINT16 Maximum, CHAR16 *Out, UINTN OutCount);
EFI_STATUS RenderOneOf(STATEMENT *Statement, UINT32 Look);
EFI_STATUS ChooseOneOf(STATEMENT *Statement);
EFI_STATUS RenderDateTime(STATEMENT *Statement, UINT32 Look, STRING_IMAGE *Prompt, CONST CHAR16 *Separator,
                          DATE_TIME_FIELD *Fields);
VOID AdjustDayLimit(STATEMENT *Statement);
UINT32 EditFields(STATEMENT *Statement, DATE_TIME_FIELD *Fields, FIELD_CALLBACKS *Callbacks);
EFI_STATUS RenderOrderedList(STATEMENT *Statement, UINT32 Look);
EFI_STATUS EditOrderedList(STATEMENT *Statement);
EFI_STATUS EditOrderedListText(STATEMENT *Statement);

/// The help balloon: Title NULL for the general help over the darkened
/// screen; (X, Y) the help marker it hangs from, (0, 0) for none.
EFI_STATUS ShowHelpBalloon(CONST CHAR16 *Title, CONST CHAR16 *Text, UINT32 X, UINT32 Y);

// ---------------------------------------------------------------------------
// Box pictures.
// ---------------------------------------------------------------------------
VOID DrawBox(BLT_IMAGE *Box, BOOLEAN Capped, UINT32 *Fill, UINT32 *Border);
VOID RoundCorners(BLT_IMAGE *Image, BOOLEAN TopLeft, BOOLEAN TopRight, BOOLEAN BottomLeft, BOOLEAN BottomRight,
                  UINT32 *Edge);
VOID StretchBoxBottom(BLT_IMAGE *Box);

// ---------------------------------------------------------------------------
// What the question classes share.
// ---------------------------------------------------------------------------
#define QUESTION_WIDE_PROMPT 300  // a wider prompt puts the value on a second line
#define QUESTION_SECOND_LINE 25
#define QUESTION_HIT_WORD 0x26
#define QUESTION_HELP_HIT_WORD 0x2E

// The hold-off and keys the editors read.
#define EDITOR_SCAN_UP 0x01
#define EDITOR_SCAN_DOWN 0x02
#define EDITOR_SCAN_RIGHT 0x03
#define EDITOR_SCAN_LEFT 0x04
#define EDITOR_SCAN_PAGE_UP 0x09
#define EDITOR_SCAN_PAGE_DOWN 0x0A
#define EDITOR_SCAN_F5 0x0F
#define EDITOR_SCAN_ESC 0x17
#define EDITOR_CHAR_ENTER 0x000D
#define EDITOR_CHAR_TAB 0x0009
#define EDITOR_CHAR_SPACE 0x0020

// Offsets of the editors' texts in SETUP_UI_STRINGS_PROTOCOL.
#define UI_STRING_NUMERIC_HINT 38
#define UI_STRING_ORDER_SELECT_HINT 40
#define UI_STRING_ORDER_TEXT_HINT 42
#define UI_STRING_ORDER_SELECT_ALT_HINT 44
#define UI_STRING_ORDER_MOVE_HINT 46
#define UI_STRING_ORDER_MOVE_ALT_HINT 48
#define UI_STRING_DATE_TIME_HINT1 60
#define UI_STRING_DATE_TIME_HINT2 62
/// The text whose string id lies at Offset of SETUP_UI_STRINGS_PROTOCOL (pool;
/// NULL without the protocol, its package or the string).
CHAR16 *LoadUiString(UINTN Offset);

/// The form area's left column and a statement's screen row.
UINT32 QuestionScreenX(VOID);
UINT32 QuestionScreenY(STATEMENT *Statement);
UINT32 QuestionAreaWidth(VOID);
/// Frees the looks, the hit mask and the text line.
VOID FreeStatementLooks(STATEMENT *Statement);
/// Frees a question record when its form set is freed: its looks, its prompt
/// (text and picture), its help text when it keeps one, then the record.
/// The class frees what else it owns first.
EFI_STATUS FreeQuestionRecord(STATEMENT *Statement, STRING_IMAGE *Prompt, CHAR16 **HelpText);
/// The hit id of a statement, registered once.
UINT32 QuestionHitId(STATEMENT *Statement, UINT32 *HitId);
/// Fills rows [Top, Top + Height) of a new look-sized HitMask with Word.
EFI_STATUS FillQuestionHits(STATEMENT *Statement, UINT32 Height, UINT32 Width, UINT32 Top, UINT32 Rows, UINT32 Word);
/// A pool copy of Source into Copy (Copy's old pixels are freed).
EFI_STATUS CloneImage(BLT_IMAGE *Copy, CONST BLT_IMAGE *Source);
/// The prompt in Look's colours (its picture stays in Prompt->Image).
EFI_STATUS RenderPromptForLook(STRING_IMAGE *Prompt, UINT32 Look);
/// The look's picture of a statement (Bitmap, FocusBitmap or HoverBitmap).
BLT_IMAGE *LookPicture(STATEMENT *Statement, UINT32 Look);
/// Copies the statement's focus look onto the screen and into its form's
/// content after an edit, and presents the whole screen.
VOID ShowQuestionFocus(STATEMENT *Statement);

// The modal editors of the graphics front end.
typedef struct {
  BLT_IMAGE Background;  // what each redraw starts from
  BLT_IMAGE Canvas;      // the screen being shown
  BLT_IMAGE Hint[2];     // hint strips
  UINT32 HintTextWidth[2];
  UINT32 HintRow[2];
  BOOLEAN ButtonsShown;
  UINT32 CancelX, AcceptX, ButtonY;
  BOOLEAN CancelHover, AcceptHover;
} EDITOR_VIEW;

/// The screen dimmed to a grey wash (the numeric and ordered-list editors).
EFI_STATUS BuildDimmedBackground(BLT_IMAGE *Out);
/// Hint strip Index: Text white on the accent colour, Width wide.
EFI_STATUS BuildHintStrip(EDITOR_VIEW *View, UINT32 Index, CONST CHAR16 *Text, UINT32 Width);
/// A strip's row: Below when it Fits above the screen's bottom, else 3 rows
/// above Above.
UINT32 PlaceHintStrip(BOOLEAN Fits, UINT32 Below, UINT32 StripHeight, UINT32 Above);
/// The cancel and accept buttons on a strip (bottoms 2 rows above its bottom
/// when it is below the statement, at its top when above).
VOID PlaceEditorButtons(EDITOR_VIEW *View, UINT32 StripRow, UINT32 StripHeight, BOOLEAN StripBelow, UINT32 CancelX,
                        UINT32 AcceptX);
VOID DrawEditorButtons(EDITOR_VIEW *View);
BOOLEAN OverCancel(EDITOR_VIEW *View, UINT64 X, UINT64 Y);
BOOLEAN OverAccept(EDITOR_VIEW *View, UINT64 X, UINT64 Y);
/// Updates the buttons' highlight from the pointer; TRUE when it changed.
BOOLEAN TrackEditorButtons(EDITOR_VIEW *View);
VOID FreeEditorView(EDITOR_VIEW *View);

typedef enum { EditorInputNone = 0, EditorInputKey, EditorInputPointer } EDITOR_INPUT;
/// One pass of an editor's loop: a pointer event (the hold-off is then set)
/// or, while the hold-off is 0, a key; otherwise a short stall.
EDITOR_INPUT EditorPoll(BLT_IMAGE *Canvas, EFI_INPUT_KEY *Key, BOOLEAN WaitHoldoff);
BOOLEAN IsUpKey(CONST EFI_INPUT_KEY *Key);
BOOLEAN IsDownKey(CONST EFI_INPUT_KEY *Key);

/// Describe of a question with storage: its prompt id and its store's name and GUID.
EFI_STATUS DescribeQuestion(UINT16 PromptIdIn, UINT16 VarStoreId, UINT16 *PromptId, CHAR16 **VarStoreName,
                            EFI_GUID *VarStoreGuid);
/// The minimum IFR length of a question opcode whose flags the classes read.
#define QUESTION_MIN_LENGTH 13
/// An option whose choice runs the question's callback.
#define OPTION_FLAG_INTERACTIVE 0x04
