/** @file
  FormPanelDxe's public header: the records the module's areas share
  (screen layout, buttons, tabs, hit table, form sets and forms, statements,
  the pointer state), the driver's own services (setup run, exit prompts,
  saving, the browser tick) and the variable stores it keeps. Each area's
  routines are in its own header: Graphics/, Text/ and Presentation/ come
  with this one; Dialogs/, Browser/ and Questions/ are included where used.

  Everything here is module state: one instance per loaded image.
**/
#pragma once
#include <Uefi.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/SetupBrowser.h>
#include <Protocol/SetupExitPrompt.h>
#include <Protocol/SimpleTextOut.h>

#include "Graphics.h"
#include "TextRender.h"

// ---------------------------------------------------------------------------
// Screen geometry of the graphics front end (1024x768).
// ---------------------------------------------------------------------------
#define SCREEN_WIDTH 1024
#define SCREEN_HEIGHT 768

#define PAGE_WHITE_FIRST_ROW 115  // rows whitened in the page background
#define PAGE_WHITE_LAST_ROW 721

#define FORM_AREA_X 118
#define FORM_AREA_Y 185
#define FORM_AREA_WIDTH 754
#define FORM_AREA_HEIGHT 462

#define MENU_BAR_X 10
#define MENU_BAR_Y 1
#define MENU_BAR_WIDTH 1022
#define MENU_BAR_HEIGHT 109

#define SCROLL_BAR_X 873
#define SCROLL_BAR_Y 185
#define SCROLL_BUTTON_WIDTH 33
#define SCROLL_BUTTON_HEIGHT 17
#define SCROLL_DOWN_Y 631
#define SCROLL_TRACK_Y 202
#define SCROLL_TRACK_LENGTH 429
#define SCROLL_COLUMN_HEIGHT 463
#define SCROLL_BAND_WIDTH 17
#define SCROLL_BAND_X (SCROLL_BAR_X + 7)
#define SCROLL_THUMB_COLOR 0x30000000u

#define BACK_BUTTON_X 46
#define BACK_BUTTON_Y 198
#define BACK_BUTTON_WIDTH 38
#define BACK_BUTTON_HEIGHT 32

#define HELP_STRIP_FIRST_ROW 654
#define HELP_STRIP_LAST_ROW 709  // painted white up to here
#define HELP_STRIP_HIT_LAST_ROW 719
#define HELP_STRIP_LEFT 116
#define HELP_STRIP_RIGHT 906
#define HELP_BUTTON_Y 655
#define HELP_BUTTON_HEIGHT 23
#define HELP_BUTTON_MIN_WIDTH 80
#define BUTTON_SLICE_WIDTH 11

#define TAB_HEIGHT 41
#define TAB_FIRST_X_OFFSET 110
#define TAB_GAP 5
#define TAB_PLACEMENT 0x1C
#define TAB_LINE_GRAY 0xFF767676u

#define CURSOR_WIDTH 12
#define CURSOR_HEIGHT 24

// Colours.
#define COLOR_BLACK 0xFF000000u
#define COLOR_WHITE 0xFFFFFFFFu
#define COLOR_ACCENT 0xFF0096D6u
#define COLOR_HOVER_GRAY 0xFFC8C8C8u
#define COLOR_CLEAR 0x00000000u
#define COLOR_CLEAR_WHITE 0x00FFFFFFu

// ---------------------------------------------------------------------------
// Hit words: bits 8-31 object id, bits 5-7 kind, bits 0-4 flags.
// ---------------------------------------------------------------------------
#define HIT_KIND_STATEMENT 0x20
#define HIT_KIND_TAB 0x40
#define HIT_KIND_BUTTON 0x80
#define HIT_KIND_MASK 0xE0
#define HIT_FLAG_HOVER 0x02
#define HIT_FLAG_CLICK 0x04
#define HIT_FLAG_HELP 0x08
#define HIT_FLAG_DRAG 0x10
#define HIT_WORD_TAB 0x47
#define HIT_WORD_BUTTON 0x84
#define HIT_WORD_BUTTON_HOVER 0x86
#define HIT_WORD_THUMB 0x90
#define HIT_ID_LIMIT 0xFFFFFFu
#define HIT_WORD(Id, Bits) (((UINT32)(Id) << 8) | (UINT32)(Bits))
#define HIT_WORD_ID(Word) ((UINT32)(Word) >> 8)

// The three-level id table: root -> level-2 page -> leaf page of objects.
typedef struct {
  VOID **Pages[256];  // level-2 pages, each 256 pointers to leaf pages
  UINT32 NextId;
} HIT_TABLE;
static_assert(sizeof(VOID *) != 8 || sizeof(HIT_TABLE) == 2056, "hit table root is 2056 bytes on X64");

// ---------------------------------------------------------------------------
// Form sets, forms and questions (filled by the form-set loader).
// ---------------------------------------------------------------------------
typedef struct _FORM_RECORD FORM_RECORD;
typedef struct _STATEMENT STATEMENT;

#pragma pack(push, 1)
typedef struct {
  UINT16 QuestionId;
  UINT16 VarStoreId;
  UINT16 VarOffset;
  UINT8 Reserved;
  UINT8 ValueFlags;
} QUESTION_ENTRY;
#pragma pack(pop)
static_assert(sizeof(QUESTION_ENTRY) == 8, "question entry is 8 bytes");

typedef struct {
  VOID *FormsPackage;
  UINT32 FormsPackageLength;
  EFI_HII_HANDLE HiiHandle;
  UINT16 Class;
  EFI_HANDLE DriverHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *ConfigAccess;
  STRING_IMAGE Title;
  UINT16 FormCount;
  FORM_RECORD **Forms;
  QUESTION_ENTRY *Questions;
  UINT32 QuestionCount;
  EFI_GUID FormSetGuid;
  BOOLEAN IsTab;
  VOID *ExportedList;  // the package list FormsPackage lies in (the browser's copy)
} FORMSET_RECORD;
static_assert(sizeof(FORMSET_RECORD) <= 192, "a form set fits its 192-byte allocation");

struct _FORM_RECORD {
  UINT8 *Opcodes;
  UINT32 OpcodesLength;
  UINT16 FormId;
  UINT16 FormInfoWord;
  CHAR16 *Title;
  FORMSET_RECORD *FormSet;
  BLT_IMAGE Content;
  BLT_IMAGE ContentHits;
  CHAR16 *TextLines;
  UINT64 *LineAttributes;
  UINT32 TextLineCount;
  STATEMENT **Statements;
  UINT32 StatementCount;
};
static_assert(sizeof(FORM_RECORD) <= 216, "a form fits its 216-byte allocation");

#define FORMSET_CLASS_MAIN 193
#define FORMSET_CLASS_SECOND 194
#define FORMSET_CLASS_THIRD 200
#define FORMSET_CLASS_FOURTH 201
#define MAX_FORMSETS 128

// ---------------------------------------------------------------------------
// Statements and their classes.
// ---------------------------------------------------------------------------
#define STATEMENT_FLAG_QUESTION 0x01
#define STATEMENT_FLAG_SUPPRESSED 0x02
#define STATEMENT_FLAG_GRAYED 0x04

struct _STATEMENT {
  UINT8 Opcode;
  UINT8 Flags;
  BLT_IMAGE Bitmap;       // normal look
  BLT_IMAGE FocusBitmap;  // keyboard focus
  BLT_IMAGE HoverBitmap;  // pointer hover
  BLT_IMAGE GrayBitmap;   // grayed, from Bitmap (MakeGrayImage takes &Bitmap)
  BLT_IMAGE HitMask;
  CHAR16 *TextLine;  // the text front end's lines: TextLineCount of 80 columns and a NUL each
  UINT32 TextLineCount;
  UINT32 Row;
  FORM_RECORD *Form;
};

typedef struct _STATEMENT_CLASS STATEMENT_CLASS;
struct _STATEMENT_CLASS {
  EFI_STATUS (*Create)(STATEMENT **Statement, UINT8 *Opcode, STATEMENT_CLASS **Table);
  EFI_STATUS (*Destroy)(STATEMENT *Statement);
  VOID *Reserved;
  EFI_STATUS (*Render)(STATEMENT *Statement);
  EFI_STATUS (*RenderHover)(STATEMENT *Statement);
  EFI_STATUS (*RenderFocus)(STATEMENT *Statement);
  EFI_STATUS (*Activate)(STATEMENT *Statement);
  EFI_STATUS (*ShowHelp)(STATEMENT *Statement);
  EFI_STATUS (*Describe)(STATEMENT *Statement, UINT16 *PromptId, CHAR16 **VarStoreName, EFI_GUID *VarStoreGuid);
  // DATE and TIME only: the pair their field editor receives.
  EFI_STATUS (*RefreshFields)(STATEMENT *Statement, UINT32 Look);
  VOID (*FieldChanged)(STATEMENT *Statement);
};

#define STATEMENT_IS_SELECTABLE(S) (((S)->Flags & 7) == STATEMENT_FLAG_QUESTION)

// ---------------------------------------------------------------------------
// Pointer state shared by the main loop and the dialogs.
// ---------------------------------------------------------------------------
typedef struct {
  UINT64 X;
  UINT64 Y;
  BOOLEAN LeftDown;
  BOOLEAN LeftClick;
  BOOLEAN RightDown;
  BOOLEAN RightClick;
  BOOLEAN IsTouch;
  BOOLEAN CursorShown;
  BOOLEAN Dragging;
  INT32 ScrollDelta;
} POINTER_EVENT;
static_assert(sizeof(POINTER_EVENT) == 32, "pointer event is 32 bytes");

// ---------------------------------------------------------------------------
// Buttons, tabs and the screen layout.
// ---------------------------------------------------------------------------
typedef EFI_STATUS (*SCREEN_BUTTON_HANDLER)(VOID);

typedef struct {
  BLT_IMAGE Picture;
  BLT_IMAGE Unused;
  BLT_IMAGE Hover;  // a non-zero height: the button reacts to hovering
  BLT_IMAGE Blank;  // the back button's hidden look (white)
  BLT_IMAGE Hit;    // filled with HitWord
  UINT32 HitWord;
  SCREEN_BUTTON_HANDLER Handler;
  UINT32 X;
  UINT32 Y;
} SCREEN_BUTTON;

typedef struct {
  UINT32 X;
  UINT32 Y;
  FORMSET_RECORD *FormSet;
  BLT_IMAGE Normal;
  BLT_IMAGE Selected;
  BLT_IMAGE Hover;
  BLT_IMAGE Hit;
  UINT32 HitWord;
} TAB_RECORD;

typedef struct {
  INT32 X;
  INT32 Y;
  UINT32 Width;
  UINT32 Height;
} SCREEN_AREA;

typedef struct {
  UINT32 Foreground;
  UINT32 Background;
} COLOR_PAIR;

// The text front end's screen: 25 rows of 80 characters and a NUL.
#define TEXT_COLUMNS 80
#define TEXT_ROWS 25
#define TEXT_LAST_WRITTEN_ROW 23  // row 24 is never written: the console would scroll
#define TEXT_ATTR_MENU 0x1F
#define TEXT_ATTR_WINDOW 0x70
#define TEXT_ATTR_LEGEND 0x78
#define TEXT_ATTR_CLEAR 0x0F
#define TEXT_ATTR_DIALOG_TITLE 0x1F  // a dialog's row 0
#define TEXT_ATTR_DIALOG 0x70        // a dialog's rows 1-24
#define TEXT_LINE_CHAR 0x2500

// Frame-piece sets of the statement classes, in this order.
enum {
  FRAME_SET_LINK = 0,
  FRAME_SET_LINK_HIGHLIGHT,
  FRAME_SET_UP_ARROW,
  FRAME_SET_DOWN_ARROW,
  FRAME_SET_CHECK_OFF,
  FRAME_SET_CHECK_ON,
  FRAME_SET_COUNT
};

typedef struct {
  // 1. the screen and its hit plane
  BLT_IMAGE Screen;
  BLT_IMAGE HitPlane;
  // 2. background and page background
  BLT_IMAGE Background;
  BLT_IMAGE PageBackground;
  // 3. form area
  SCREEN_AREA FormArea;
  BLT_IMAGE *FormFrame[8];
  BLT_IMAGE FormAreaSaved;
  COLOR_PAIR StatementColors[3];  // normal, hover, focus (index by look with StatementColor())
  // 4. menu bar
  SCREEN_AREA MenuBar;
  BLT_IMAGE *MenuFrame[8];
  BLT_IMAGE MenuBarSaved;
  // 5. tabs and button text
  COLOR_PAIR TabNormal;
  COLOR_PAIR TabHover;
  COLOR_PAIR TabSelected;
  UINT8 TabPlacement;
  UINT16 TabCount;
  TAB_RECORD *Tabs;
  COLOR_PAIR ButtonText[3];
  // 6. buttons
  SCREEN_BUTTON HelpButton;
  SCREEN_BUTTON ScrollUpButton;
  SCREEN_BUTTON ScrollDownButton;
  SCREEN_BUTTON BackButton;
  SCREEN_BUTTON AcceptButton;  // value editors' small buttons (normal and hover)
  SCREEN_BUTTON CancelButton;
  // 7. scroll bar
  SCREEN_BUTTON TrackAbove;
  SCREEN_BUTTON Thumb;
  SCREEN_BUTTON TrackBelow;
  UINT32 ScrollBarX;
  UINT32 ScrollBarY;
  UINT32 ScrollButtonHeight;
  UINT32 TrackLength;
  BLT_IMAGE ScrollColumnSaved;
  BLT_IMAGE TrackSaved;
  BLT_IMAGE ThumbRow;
  // 8. frame pieces and the dialog service's pictures
  FRAME_PIECES FrameSets[FRAME_SET_COUNT];
  BLT_IMAGE LinkLeft[2];
  BLT_IMAGE LinkCorner[2];
  BLT_IMAGE LinkBottom[2];
  BLT_IMAGE UpArrow;
  BLT_IMAGE DownArrow;
  BLT_IMAGE CheckOff;
  BLT_IMAGE CheckOn;
  BLT_IMAGE ButtonPicture;          // 11 x 23, normal
  BLT_IMAGE ButtonSelectedPicture;  // 11 x 23, selected
  BLT_IMAGE InputBox;
  BLT_IMAGE BarFill;
  BLT_IMAGE BarTrack;
  BLT_IMAGE Markers[3];
  UINT32 TabHeight;
  // the text front end
  CHAR16 TextRows[TEXT_ROWS][TEXT_COLUMNS + 1];
  UINT64 TextAttributes[TEXT_ROWS];
  UINT64 DialogTextAttributes[TEXT_ROWS];  // installed while a dialog is shown
} SCREEN_LAYOUT;

// Statement looks: 0 normal, 1 focus, 2 hover.
#define LOOK_NORMAL 0
#define LOOK_FOCUS 1
#define LOOK_HOVER 2

// ---------------------------------------------------------------------------
// Module-wide state.
// ---------------------------------------------------------------------------
typedef struct {
  CHAR16 *SaveAnswer;
  CHAR16 *DiscardAnswer;
  CHAR16 *StayAnswer;
  CHAR16 *SaveExitTitle;
  CHAR16 *ExitChoiceTitle;
  CHAR16 *HelpCaption;
  CHAR16 *BalloonCaption;
  CHAR16 *GeneralHelp;
} UI_TEXTS;

// ---------------------------------------------------------------------------
// Variable stores the browser keeps a buffer of (one per distinct store).
// ---------------------------------------------------------------------------
#define VARSTORE_LIST_SIGNATURE SIGNATURE_32('V', 'L', 'S', 'T')
#define VARSTORE_ID_LINK_SIGNATURE SIGNATURE_32('F', 'V', 'I', 'D')

typedef struct {
  UINT32 Signature;  // "VLST"
  LIST_ENTRY Link;
  EFI_GUID Guid;
  CHAR16 *Name;
  UINTN Size;
  UINT8 *Buffer;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *ConfigAccess;  // of the form set that declared it first
  CHAR16 *ConfigRequest;                         // "<ConfigHdr>&OFFSET=0&WIDTH=<Size>"
  CHAR16 *ConfigHdr;
  LIST_ENTRY VarStoreIds;  // VARSTORE_ID_LINK records
} VARSTORE_LIST_ENTRY;
#if defined(__x86_64__) || defined(_M_X64)
static_assert(sizeof(VARSTORE_LIST_ENTRY) == 104, "VARSTORE_LIST_ENTRY is 104 bytes");
#endif

typedef struct {
  UINT32 Signature;  // "FVID"
  LIST_ENTRY Link;
  UINT16 FormSetClass;
  UINT16 VarStoreId;
} VARSTORE_ID_LINK;

#define VARSTORE_FROM_LINK(L) BASE_CR(L, VARSTORE_LIST_ENTRY, Link)

extern LIST_ENTRY mVarStoreList;  // empty until the first Initialize

// ---------------------------------------------------------------------------
// The setup browser (driver entry, setup run, exit prompts, saving).
// ---------------------------------------------------------------------------
EFI_STATUS EFIAPI SetupBrowserEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI SetupBrowserInitialize(BOOLEAN Full);
EFI_STATUS EFIAPI SetupBrowserRun(VOID);
EFI_STATUS EFIAPI RestoreFormBrowser(VOID);
EFI_STATUS TakeOverFormBrowser(BOOLEAN Own);
EFI_STATUS EFIAPI SendForm(CONST EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle, UINTN HandleCount,
                           EFI_GUID *FormSetGuid, EFI_FORM_ID FormId, CONST EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest);
EFI_STATUS EFIAPI BrowserCallback(CONST EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                  EFI_STRING ResultsData, BOOLEAN RetrieveData, CONST EFI_GUID *VariableGuid,
                                  CONST CHAR16 *VariableName);
BOOLEAN EFIAPI ConfirmSaveAndExit(VOID);
BOOLEAN EFIAPI ConfirmExitWithChoice(VOID);
VOID SaveAllStorages(VOID);
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *Context);
/// Installs Guid with a NULL interface on a new handle and uninstalls it at once.
VOID SignalNamedEvent(EFI_GUID *Guid);
/// <ConfigResp> into Buffer through the routing protocol.
EFI_STATUS ConfigToBlockHelper(UINT8 *Buffer, UINTN Size, CONST CHAR16 *ConfigResp);


extern SETUP_BROWSER_PROTOCOL mSetupBrowserProtocol;
extern BOOLEAN mReadyToBoot;
extern BOOLEAN mFormBrowserOwned;
extern BOOLEAN mFullyInitialized;

// ---------------------------------------------------------------------------
// The 66 ms tick: it only counts the key hold-off after pointer input down.
// ---------------------------------------------------------------------------
#define BROWSER_TICK_PERIOD 663333u  // 100 ns units
#define BROWSER_HOLDOFF_TICKS 3u
extern volatile UINT8 BrowserInputHoldoff;
extern EFI_EVENT mBrowserTickEvent;
VOID StartBrowserTick(VOID);
VOID EFIAPI BrowserTickNotify(EFI_EVENT Event, VOID *Context);
/// Closes the tick's event (if any).
VOID StopBrowserTick(VOID);

// The screen every area draws on.
#include "Presentation.h"
