/** @file
  FormPanelDxe: the form browser proper. The form sets of the HII database
  cut into forms with the browser's own end markers, the variable-store
  buffers, the statement classes with their records, statement visibility
  and conditions, the question callbacks, the page of a form and the
  navigation state of the main loop.
**/
#pragma once
#include "FormPanel.h"

#include <Protocol/StatementFilter.h>
#include <Uefi/UefiInternalFormRepresentation.h>

// ---------------------------------------------------------------------------
// The re-encoded form stream: the form's opcodes with the form set's own
// records left out and three end markers of the browser's.
// ---------------------------------------------------------------------------
#define STREAM_OPTIONS_END EFI_IFR_NO_SUBMIT_IF_OP  // {0x10, 0x02}: end of a question's option list
#define STREAM_CONDITION_END EFI_IFR_RULE_OP        // {0x18, 0x02}: end of a condition's statements
#define STREAM_MARKER_LENGTH 2
#define STREAM_FORM_END EFI_IFR_LOCKED_OP           // 0x0B: the form's last byte

#define IFR_LENGTH(Opcode) ((UINT8)((Opcode)[1] & 0x7F))
#define IFR_SCOPE(Opcode) (((Opcode)[1] & 0x80) != 0)

#define MAX_FORMS_PER_FORMSET 128
#define QUESTION_TABLE_ENTRIES 65536u
#define FORMSET_RECORD_ALLOCATION 192
#define FORM_RECORD_ALLOCATION 216

/// A 16-bit field of an opcode (IFR fields are unaligned).
static inline UINT16 IfrRead16(CONST UINT8 *Opcode, UINTN Offset) {
  return (UINT16)(Opcode[Offset] | ((UINT16)Opcode[Offset + 1] << 8));
}

BOOLEAN IsTabClass(UINT16 Class);

// ---------------------------------------------------------------------------
// Form sets (loader, parser, variable stores).
// ---------------------------------------------------------------------------
typedef struct {
  EFI_STATUS (*Parse)(FORMSET_RECORD *FormSet);
  EFI_STATUS (*Reserved1)(FORMSET_RECORD *FormSet);
  EFI_STATUS (*Reserved2)(FORMSET_RECORD *FormSet);
  EFI_STATUS (*CallbackEntry)(FORMSET_RECORD *FormSet, UINT16 QuestionId);
  EFI_STATUS (*InvokeCallback)(FORMSET_RECORD *FormSet, UINT16 QuestionId, EFI_IFR_TYPE_VALUE *Value);
} FORMSET_CLASS;
extern FORMSET_CLASS mFormsetClass;

/// Frees every form set with its forms and statements, and the variable
/// stores (the next LoadAllFormsets reads the database again).
VOID FreeAllFormsets(VOID);
EFI_STATUS DiscoverFormsets(FORMSET_RECORD *Room, UINT16 *Count);
EFI_STATUS ParseFormset(FORMSET_RECORD *FormSet);
EFI_STATUS SplitForms(FORMSET_RECORD *FormSet, FORM_RECORD *Room, UINT16 *FormCount);
EFI_STATUS AddVarStore(FORMSET_RECORD *FormSet, CONST UINT8 *Opcode);
UINT8 *GetVarStoreBuffer(UINT16 VarStoreId);
EFI_STATUS GetVarStoreNameAndGuid(UINT16 VarStoreId, CHAR16 **Name, EFI_GUID *Guid);
/// The entry that GetVarStoreBuffer takes its buffer from (NULL when none).
VARSTORE_LIST_ENTRY *FindVarStoreById(UINT16 VarStoreId);
/// The question's entry in its form set's Questions (NULL when not listed).
QUESTION_ENTRY *FindQuestion(FORMSET_RECORD *FormSet, UINT16 QuestionId);
/// Where a question of Width bytes keeps its value: NULL when its store has
/// no buffer or the value does not lie wholly inside it.
UINT8 *QuestionValuePointer(UINT16 VarStoreId, UINT16 VarOffset, UINT32 Width);
/// A question's value (width from its ValueFlags); 0 for a question not
/// listed or a value outside its store.
UINT64 ReadQuestionValue(FORMSET_RECORD *FormSet, UINT16 QuestionId);

// ---------------------------------------------------------------------------
// Statement classes and records.
// ---------------------------------------------------------------------------
#define STATEMENT_CLASS_ENTRIES 39  // opcodes 0x00-0x26
/// One class per opcode: the browser's own classes and the question
/// classes, put together by the main loop.
extern STATEMENT_CLASS *StatementClassTable[STATEMENT_CLASS_ENTRIES];
/// The browser's own classes: none (the opcode yields no statement), a plain
/// record (also the stream's end markers), a one-of option.
extern STATEMENT_CLASS mEmptyClass;
extern STATEMENT_CLASS mPlainClass;
extern STATEMENT_CLASS mOptionClass;

typedef struct _ONE_OF_OPTION_STATEMENT ONE_OF_OPTION_STATEMENT;
typedef struct {
  EFI_STATUS (*RenderOption)(ONE_OF_OPTION_STATEMENT *Option, FRAME_PIECES *Frame, BLT_IMAGE *OwnerLooks);
} OPTION_CLASS;
extern OPTION_CLASS *OptionClassTable[STATEMENT_CLASS_ENTRIES];

/// The class of an opcode (NULL above 0x26 and for the classes of none).
STATEMENT_CLASS *ClassOf(UINT8 Opcode);

// A text-front-end line: 80 characters and a NUL, of which the page shows
// the first 78. A statement's TextLine holds TextLineCount such lines one
// after the other.
#define TEXT_LINE_CHARS 80
#define TEXT_LINE_STRIDE (TEXT_LINE_CHARS + 1)
#define TEXT_LINE_SHOWN 78
#define TEXT_VALUE_COLUMN 44
/// Makes *Line (allocated once) hold Text at Column over blanks, cut at 80
/// characters; Column 0 starts the line afresh.
EFI_STATUS PutTextLine(CHAR16 **Line, UINT32 Column, CONST CHAR16 *Text);
/// "[" Text "]" cut at 80 characters, blanks after.
EFI_STATUS PutBracketedLine(CHAR16 **Line, CONST CHAR16 *Text);
/// Makes Statement's TextLine hold Prompt and, when Value is not empty,
/// Value from the value column, on as many lines as they need: nothing a
/// user must read is cut. A prompt with a value wraps before the value
/// column, a value wider than its field continues below it (a bracketed
/// value inside its bracket), a prompt alone wraps at the shown width; an
/// indented text keeps its indent on every line.
EFI_STATUS PutStatementLines(STATEMENT *Statement, CONST CHAR16 *Prompt, CONST CHAR16 *Value);
/// "[" Text "]" as a new pool string (NULL when it cannot be allocated).
CHAR16 *BracketedText(CONST CHAR16 *Text);

struct _ONE_OF_OPTION_STATEMENT {
  STATEMENT Base;
  STRING_IMAGE Option;
  UINT16 Value;
  UINT8 OptionFlags;
  BLT_IMAGE NormalImage;
  BLT_IMAGE SelectedImage;
  BLT_IMAGE HoverImage;
  CHAR16 *OptionLine;
};

typedef struct {
  STATEMENT Base;
  UINT8 *Expression;  // the condition opcode and its expression opcodes
  UINT32 ExpressionLength;
} CONDITION_STATEMENT;

typedef struct {
  STATEMENT Base;
  UINT16 FormId;  // 0xFFFF for an ACTION
  STRING_IMAGE Prompt;
  UINT8 HasCallback;
  UINT16 QuestionId;
  UINT16 HelpId;
  CHAR16 *HelpText;
  UINT16 TargetQuestionId;
  EFI_GUID TargetFormSetGuid;
  UINT32 MarkerColumn;
  UINT32 MarkerRow;
} REF_STATEMENT;

typedef struct {
  STATEMENT Base;
  STRING_IMAGE Prompt;
} SUBTITLE_STATEMENT;

typedef struct {
  STATEMENT Base;
  STRING_IMAGE Prompt;
  STRING_IMAGE TextTwo;
} TEXT_STATEMENT;

#define REF_NO_FORM 0xFFFF

EFI_STATUS CreatePlainRecord(STATEMENT **Statement, UINT8 *Opcode, STATEMENT_CLASS **Table);
EFI_STATUS CollectOptions(STATEMENT *Question, UINT8 *Count, ONE_OF_OPTION_STATEMENT ***Options);
EFI_STATUS RenderOption(ONE_OF_OPTION_STATEMENT *Option, FRAME_PIECES *Frame, BLT_IMAGE *OwnerLooks);
VOID DrawHelpMarker(BLT_IMAGE *Look, CHAR16 *HelpText, UINT32 *Background, BLT_IMAGE *Marker, STATEMENT *Statement,
                    UINT32 HitValue, UINT32 *MarkerColumn, UINT32 *MarkerRow);
/// The help balloon of a statement, anchored at its help marker.
EFI_STATUS ShowStatementHelp(STATEMENT *Statement, CHAR16 *Prompt, CHAR16 *HelpText, UINT32 MarkerColumn,
                             UINT32 MarkerRow);
/// What the statements with a help text share, for any record that keeps a
/// Prompt, HelpId, HelpText and the help marker's MarkerColumn and MarkerRow:
/// the text read again from the package, and the balloon shown from the marker.
template <typename RECORD>
VOID RefreshStatementHelp(EFI_HII_HANDLE Package, RECORD *Record) {
  if (Record->HelpId != 0) {
    RefreshString(Package, Record->HelpId, &Record->HelpText);
  }
}
template <typename RECORD>
EFI_STATUS ShowRecordHelp(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  RECORD *Record = reinterpret_cast<RECORD *>(Statement);
  return ShowStatementHelp(Statement, Record->Prompt.Text, Record->HelpText, Record->MarkerColumn, Record->MarkerRow);
}
/// The package list of a statement's form set (NULL without one).
EFI_HII_HANDLE StatementPackage(STATEMENT *Statement);

// The value-less classes.
extern STATEMENT_CLASS mRefClass;
extern STATEMENT_CLASS mActionClass;
extern STATEMENT_CLASS mSubtitleClass;
extern STATEMENT_CLASS mTextClass;
EFI_STATUS CreateRef(STATEMENT **Statement, UINT8 *Opcode, STATEMENT_CLASS **Table);
EFI_STATUS FollowRef(STATEMENT *Statement);

// ---------------------------------------------------------------------------
// Visibility, conditions and callbacks.
// ---------------------------------------------------------------------------
EFI_STATUS GetStatementState(STATEMENT *Statement, STATEMENT_STATE *State);
BOOLEAN IsStatementSelectable(STATEMENT *Statement);
VOID LoadStatementFilters(VOID);
EFI_STATUS EFIAPI GetStatementInfo(VOID *Statement, STATEMENT_INFO *Info);
extern STATEMENT_CLASS mConditionClass;
EFI_STATUS CreateConditionStatement(STATEMENT **Statement, UINT8 *Opcode, STATEMENT_CLASS **Table);
EFI_STATUS DestroyConditionStatement(STATEMENT *Statement);
EFI_STATUS EvaluateCondition(STATEMENT *Statement);
EFI_STATUS InvokeQuestionCallback(FORMSET_RECORD *FormSet, UINT16 QuestionId, EFI_IFR_TYPE_VALUE *Value);
EFI_STATUS FormsetCallbackEntry(FORMSET_RECORD *FormSet, UINT16 QuestionId);
/// Forgets the filter table (a test's fresh start).
VOID ResetStatementFilters(VOID);

// ---------------------------------------------------------------------------
// Pages and navigation.
// ---------------------------------------------------------------------------
typedef struct {
  EFI_STATUS (*Create)(FORM_RECORD *Form);
  EFI_STATUS (*Reserved)(FORM_RECORD *Form);
  EFI_STATUS (*Layout)(FORM_RECORD *Form);
} PAGE_CLASS;
extern PAGE_CLASS mPageClass;

EFI_STATUS CreatePage(FORM_RECORD *Form);
EFI_STATUS LayoutPage(FORM_RECORD *Form);

// The form of the main form set that a message-and-wait shows.
#define MESSAGE_FORM_ID 2
/// That form of the first main form set, laid out (NULL when there is none).
FORM_RECORD *LayOutMessageForm(VOID);
VOID DrawFormPage(FORM_RECORD *Form, UINT32 Offset);
/// The height of the form's content (graphics rows, or text lines).
UINT32 ContentHeight(FORM_RECORD *Form);
/// The visible height of the form area (graphics rows, or 20 text lines).
UINT32 AreaHeight(VOID);
/// A statement's height on the page (its look, or 1 text line).
UINT32 StatementHeight(STATEMENT *Statement);

#define NO_FOCUS 0xFFFFu
#define SCROLL_STEP 40u
#define TEXT_WINDOW_FIRST_ROW 2
#define TEXT_WINDOW_ROWS 20

typedef struct {
  UINT16 FormSetIndex;
  FORM_RECORD *Form;
  UINT32 Focus;
  UINT32 Offset;
  BOOLEAN FollowFocus;
  UINT32 Step;
  BOOLEAN DragUp;
  UINT32 DragCarry;
  VOID *Hovered;
  UINT32 HoveredWord;
  UINT32 LatchedWord;
  UINT8 LastMinute;
} BROWSER_NAV;
extern BROWSER_NAV mNav;

/// The focused statement (NULL without a focus).
STATEMENT *FocusedStatement(VOID);
/// Index of the nearest selectable statement before (Forward FALSE) or
/// after From; NO_FOCUS when there is none.
UINT32 NearestSelectable(FORM_RECORD *Form, UINT32 From, BOOLEAN Forward);
/// Asks the main loop to show form set Index (from its first form).
VOID RequestFormSet(UINT16 Index);
/// Asks the main loop to show Form of the current form set.
VOID RequestForm(FORM_RECORD *Form);

// The form sets of the HII database, read once at the full start, and the
// interactive part of setup.
EFI_STATUS LoadAllFormsets(VOID);
VOID BrowserMainLoop(VOID);

// Handlers of the screen buttons (the screen binds them when it is built).
EFI_STATUS ShowGeneralHelp(VOID);
EFI_STATUS ScrollUp(VOID);
EFI_STATUS ScrollDown(VOID);
EFI_STATUS ScrollDrag(VOID);
EFI_STATUS GoToFirstForm(VOID);
