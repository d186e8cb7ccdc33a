/** @file
  FormPanelDxe's presentation: the screen layout every area draws on (the
  composed screen, tabs, help strip and buttons), its presentation in the
  graphics front end or on the 80x25 text screen, the hit table, the UI
  texts and the pictures built into the module.
**/
#pragma once
#include "FormPanel.h"

// ---------------------------------------------------------------------------
// The hit table.
// ---------------------------------------------------------------------------
/// Registers Object and returns its id (1, 2, ...); 0 when the table is full
/// or a page cannot be allocated.
UINT32 RegisterHitObject(VOID *Object);
/// The object of a hit word, NULL for an empty word or an id never given.
VOID *LookupHitObject(UINT32 HitWord);
/// Zeroes a rectangle of a hit plane, cut at its right and bottom edges.
VOID ClearHitRect(BLT_IMAGE *HitPlane, UINT32 X, UINT32 Y, UINT32 Width, UINT32 Height);
/// Fills Band (reallocated to Bottom - Top rows) with HitWord and copies it
/// into the hit plane at (X, Top).
EFI_STATUS FillHitBand(BLT_IMAGE *HitPlane, BLT_IMAGE *Band, UINT32 HitWord, UINT32 X, UINT32 Top, UINT32 Bottom);
/// Frees every page of the table (the next registration starts again at 1).
VOID FreeHitTable(VOID);

// ---------------------------------------------------------------------------
// The screen and the state it keeps.
// ---------------------------------------------------------------------------
/// The colour pair of a look (the layout keeps them as normal, hover, focus).
CONST COLOR_PAIR *StatementColor(UINT32 Look);
extern SCREEN_LAYOUT *mScreen;                 // NULL until InitScreen
extern EFI_GRAPHICS_OUTPUT_PROTOCOL *mGop;     // the console-out handle's, once found
extern POINTER_EVENT mPointerEvent;
extern BOOLEAN mPresentInProgress;             // the pointer polls skip while set
extern UI_TEXTS mUiTexts;
extern FORMSET_RECORD **mFormsets;             // form-set array
extern UINT16 mFormsetCount;
extern FORMSET_RECORD **mTabFormsets;          // the tab form sets, in form-set order
extern UINT16 mTabCount;

// The front end is chosen once per boot: graphics, or the 80x25 text screen
// when serial-over-LAN is active.
BOOLEAN IsTextFrontEnd(VOID);
VOID SetTextFrontEnd(BOOLEAN Text);

// ---------------------------------------------------------------------------
// Presentation.
// ---------------------------------------------------------------------------
/// Makes sure the console-out handle's Graphics Output is cached; NULL when none.
EFI_GRAPHICS_OUTPUT_PROTOCOL *CacheGraphicsOutput(VOID);
/// What the screen's buttons do: the browser's navigation, handed to the
/// screen by the module's entry before the screen is first built. A button
/// whose handler is NULL does nothing when clicked.
typedef struct {
  SCREEN_BUTTON_HANDLER Help;
  SCREEN_BUTTON_HANDLER Back;
  SCREEN_BUTTON_HANDLER ScrollUp;
  SCREEN_BUTTON_HANDLER ScrollDown;
  SCREEN_BUTTON_HANDLER ScrollDrag;
} SCREEN_HANDLERS;
/// Keeps Handlers (not copied; NULL: none) for the screens built from now on.
VOID SetScreenHandlers(CONST SCREEN_HANDLERS *Handlers);
/// The handlers the screen binds (all NULL until SetScreenHandlers).
CONST SCREEN_HANDLERS *ScreenHandlers(VOID);
EFI_STATUS InitScreen(VOID);
/// Frees the layout with every picture and buffer it owns.
VOID FreeScreen(VOID);
EFI_STATUS PresentScreen(BOOLEAN WithCursor, UINT32 *Pixels, UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                         UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
/// The whole composed screen, with the cursor when it is shown.
EFI_STATUS PresentWholeScreen(VOID);
VOID DrawTabBar(FORMSET_RECORD *Current, FORMSET_RECORD *Hovered);
EFI_STATUS BuildTabPictures(VOID);
EFI_STATUS DrawHelpStrip(VOID);
/// Frees the help button's caption picture.
VOID FreeHelpStripCaption(VOID);
EFI_STATUS MakeButtonHitPicture(SCREEN_BUTTON *Button);
/// Draws a button's picture (or its hover picture) on the screen at its place.
VOID DrawButton(SCREEN_BUTTON *Button, BOOLEAN Hovered);
EFI_STATUS RefreshTextLabel(EFI_HII_HANDLE PackageList, STRING_IMAGE *Label, STATEMENT *Looks);
EFI_STATUS RefreshString(EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, CHAR16 **String);
VOID DrawStatementMarker(STATEMENT *Statement, CONST CHAR16 *Text, UINT32 Type, UINT32 HitWord, UINT32 X, UINT32 Y);
/// Reads the UI texts of SETUP_UI_STRINGS_PROTOCOL (none when it is absent).
EFI_STATUS LoadUiStrings(VOID);
/// Frees the UI texts (all NULL afterwards).
VOID FreeUiStrings(VOID);

// The 80x25 text screen.
VOID TextScreenFill(SCREEN_LAYOUT *Layout);
EFI_STATUS TextScreenPresent(SCREEN_LAYOUT *Layout);
VOID TextScreenClearRow(SCREEN_LAYOUT *Layout, UINT32 Row);
/// Writes Text at (Column, Row), cut at column Limit (exclusive).
VOID TextScreenPut(SCREEN_LAYOUT *Layout, UINT32 Row, UINT32 Column, CONST CHAR16 *Text, UINT32 Limit);
/// One row of Text wrapped at Width columns: *Shown gets the number of
/// characters the row shows from Text; the result is where the next row's
/// text starts, NULL when this row is the last. A row breaks at the last
/// blank that fits (the blanks are dropped), else after the last hyphen
/// inside a word; only a word wider than the row without one is cut.
CONST CHAR16 *TextWrapRow(CONST CHAR16 *Text, UINT32 Width, UINT32 *Shown);
/// Writes Text wrapped at Width columns into rows of Stride characters, the
/// first row from Column, the rows after it Indent further in, at most
/// RowCount rows (with Rows NULL it only counts); returns the rows the text
/// takes (an empty text takes one). Control characters become blanks.
UINT32 TextWrapInto(CHAR16 *Rows, UINT32 Stride, UINT32 RowCount, UINT32 Column, UINT32 Width, UINT32 Indent,
                    CONST CHAR16 *Text);

// ---------------------------------------------------------------------------
// Pictures.
// ---------------------------------------------------------------------------
/// A BMP of at least 54 bytes converted, every alpha byte 0xFF.
EFI_STATUS LoadBmpPicture(CONST UINT8 *Bmp, UINTN Size, BLT_IMAGE *Picture);
/// A 1- or 4-bit BMP whose intensity (each converted pixel's red byte)
/// becomes the alpha of Color.
EFI_STATUS LoadBmpMask(CONST UINT8 *Bmp, UINTN Size, UINT32 Color, BLT_IMAGE *Picture);
/// A picture whose alpha comes from a mask BMP of the same size.
EFI_STATUS LoadMaskedPicture(CONST UINT8 *Bmp, UINTN Size, CONST UINT8 *MaskBmp, UINTN MaskSize,
                             BLT_IMAGE *Picture);
/// Reallocates Picture to Height rows, old rows centred (or at the bottom),
/// new rows transparent. Nothing happens when it is already that tall.
EFI_STATUS GrowPictureCentred(BLT_IMAGE *Picture, UINT32 Height);
EFI_STATUS GrowPictureBottom(BLT_IMAGE *Picture, UINT32 Height);
/// A new picture holding the rectangle (X, Y, Width, Height) of Source.
EFI_STATUS CutPicture(BLT_IMAGE *Source, UINT32 X, UINT32 Y, UINT32 Width, UINT32 Height, BLT_IMAGE *Piece);
/// The 12 x 24 mouse cursor.
BLT_IMAGE *CursorPicture(VOID);
/// Line height of the body text (a quarter of the font's Height, rounded up).
UINT32 BodyLineHeight(VOID);
/// Frees every picture of the layout's picture table.
VOID FreeLayoutPictures(SCREEN_LAYOUT *Layout);
EFI_STATUS LoadLayoutPictures(SCREEN_LAYOUT *Layout);

// The BMP pictures built into the module.
typedef struct {
  CONST UINT8 *Data;
  UINTN Size;
} PICTURE_ASSET;
typedef enum {
  PICTURE_BACKGROUND = 0,
  PICTURE_BUTTONS,
  PICTURE_TAB,
  PICTURE_INPUT_BOX,
  PICTURE_BAR_FILL,
  PICTURE_BAR_TRACK,
  PICTURE_MARKERS,
  PICTURE_MARKERS_ALPHA,
  PICTURE_LINK,
  PICTURE_LINK_HIGHLIGHT,
  PICTURE_ARROWS,
  PICTURE_ARROWS_MASK,
  PICTURE_CHECK_BOXES,
  PICTURE_SMALL_BUTTONS,
  PICTURE_COUNT
} PICTURE_ID;
/// The asset of Id; a test can replace it (NULL data: the picture is absent).
PICTURE_ASSET GetPictureAsset(PICTURE_ID Id);
VOID SetPictureAsset(PICTURE_ID Id, CONST UINT8 *Data, UINTN Size);
