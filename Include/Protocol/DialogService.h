/** @file
  DIALOG_SERVICE_PROTOCOL: the system's one dialog service (message boxes
  with progress bars, two-column messages, choices with hotkeys and a
  countdown, text, password and drop-down input), and the records callers
  pass to it. No member receives the interface pointer: the first argument
  is the dialog's title. Every record is the caller's; the service reads it
  and keeps no pointer after it returns.

  Results: EFI_SUCCESS (answer taken), EFI_ABORTED (ESC, the Esc button, or
  ChooseWithTimeout running out), EFI_TIMEOUT (the countdown of the other
  choice members ran out: the default item's value is returned). A cancelled
  choice returns DIALOG_VALUE_CANCELLED. A choice that cannot be shown (no
  memory for its screen or pictures) returns EFI_OUT_OF_RESOURCES with
  DIALOG_VALUE_CANCELLED: nothing was asked, so asking again would not help.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiSpec.h>
#include <Protocol/SimpleTextIn.h>

inline EFI_GUID gDialogServiceProtocolGuid = {
    0xb8c7206a, 0x9adc, 0x4d4b, {0x9b, 0x53, 0xcc, 0xaf, 0x64, 0x1a, 0x56, 0x5d}};

// The value of a cancelled choice.
#define DIALOG_VALUE_CANCELLED 0xFFFFFFFFFFFFFFFFull

// One choice: its text and the value the dialog returns for it. Lists are
// NULL-terminated arrays of pointers; an item whose Text is NULL takes no
// room in the graphics list.
typedef struct {
  CHAR16 *Text;
  UINT64 Value;
} DIALOG_ITEM;
static_assert(sizeof(DIALOG_ITEM) == 16, "DIALOG_ITEM is 16 bytes");

#pragma pack(push, 1)
// One line of text. Color 0 is the layout's normal text colour; TAB
// characters in Text split the line into columns. Callers that need neither
// gray nor colour pass five zero bytes before the pointer.
typedef struct {
  UINT8 Grayed;
  UINT32 Color;  // 0xAARRGGBB
  CHAR16 *Text;
} DIALOG_LINE;

// One progress bar of ShowMessage. A Percent above 100 counts as 100 (the
// graphics front end writes 100 back when it draws the bar).
typedef struct {
  UINT8 Reserved;
  CHAR16 *Label;
  UINT8 Percent;
} PROGRESS_LINE;

// A drop-down list under an input field.
typedef struct {
  CHAR16 *Label;
  DIALOG_ITEM **Items;  // NULL-terminated, at least one item
  UINT16 Selected;      // the item shown in the box; updated by the dialog
  VOID(EFIAPI *OnSelect)(UINT64 Value);  // may be NULL (Selected is then not updated)
} LIST_CONTROL;
#pragma pack(pop)

#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__)
static_assert(sizeof(DIALOG_LINE) == 13, "DIALOG_LINE is 13 bytes");
static_assert(sizeof(PROGRESS_LINE) == 10, "PROGRESS_LINE is 10 bytes");
static_assert(sizeof(LIST_CONTROL) == 26, "LIST_CONTROL is 26 bytes");
static_assert(OFFSET_OF(LIST_CONTROL, OnSelect) == 18, "OnSelect at 18");
#endif

#define DIALOG_HEADER_FORMAT_BMP 0u
#define DIALOG_HEADER_FORMAT_BLT 1u
#define DIALOG_PLACEMENT_ABOVE 1u
#define DIALOG_PLACEMENT_BELOW 2u
#define DIALOG_PLACEMENT_LEFT 3u
#define DIALOG_PLACEMENT_RIGHT 4u

// The dialog's picture: Format 0 a BMP file image of ImageSize bytes
// (1, 4, 8 or 24 bits, uncompressed; made opaque), 1 a BLT_IMAGE of the
// browser (alpha kept); any other Format: no picture.
typedef struct {
  UINT32 Format;
  UINT32 Placement;
  VOID *Image;
  UINTN ImageSize;
} DIALOG_HEADER;
#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__)
static_assert(sizeof(DIALOG_HEADER) == 24, "DIALOG_HEADER is 24 bytes");
#endif

// One key that ends a text-input dialog (the Hotkeys argument is the head of a list of these).
typedef struct {
  LIST_ENTRY Link;
  EFI_INPUT_KEY Key;
} INPUT_HOTKEY;

// Members, in slot order.
typedef EFI_STATUS(EFIAPI *DIALOG_SHOW_MESSAGE)(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines,
                                                 PROGRESS_LINE **Progress);
typedef EFI_STATUS(EFIAPI *DIALOG_SHOW_MESSAGE_AND_WAIT)(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines,
                                                          VOID *Ignored, DIALOG_LINE **TrailerLines);
typedef EFI_STATUS(EFIAPI *DIALOG_CHOOSE_WITH_TIMEOUT)(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines,
                                                        DIALOG_ITEM **Items, BOOLEAN Vertical, UINT16 DefaultIndex,
                                                        UINT64 *Selected, BOOLEAN ShowCountdown,
                                                        UINT8 TimeoutSeconds);
typedef EFI_STATUS(EFIAPI *DIALOG_CHOOSE)(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines,
                                           DIALOG_ITEM **Items, BOOLEAN Vertical, BOOLEAN Centered,
                                           UINT16 DefaultIndex, UINT64 *Selected, BOOLEAN ShowCountdown,
                                           UINT8 TimeoutSeconds);
typedef EFI_STATUS(EFIAPI *DIALOG_INPUT_TEXT)(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines,
                                               BOOLEAN Masked, UINT16 MaxLength, UINT16 *Length, CHAR16 **Text);
typedef EFI_STATUS(EFIAPI *DIALOG_RESERVED)(VOID);
typedef EFI_STATUS(EFIAPI *DIALOG_SHOW_COLUMNS)(CHAR16 *Title, DIALOG_LINE **Lines, DIALOG_LINE **LeftColumn,
                                                 DIALOG_LINE **RightColumn, DIALOG_LINE **TrailerLines,
                                                 UINT32 LinesAlign, UINT32 TrailerAlign, UINT16 ColumnGap);
typedef EFI_STATUS(EFIAPI *DIALOG_ENTER_PASSWORD)(CHAR16 *Title, UINT16 MaxLength, UINT16 *Length,
                                                   CHAR16 **Password);
typedef EFI_STATUS(EFIAPI *DIALOG_INPUT_TEXT_WITH_LIST)(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines,
                                                         BOOLEAN Masked, UINT16 MaxLength, LIST_CONTROL **List,
                                                         UINT16 *Length, CHAR16 **Text);
typedef EFI_STATUS(EFIAPI *DIALOG_CHOOSE_WITH_HOTKEYS)(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines,
                                                        DIALOG_ITEM **Items, UINT16 *Hotkeys, BOOLEAN Vertical,
                                                        BOOLEAN Centered, UINT16 DefaultIndex, UINT64 *Selected,
                                                        BOOLEAN ShowCountdown, UINT8 TimeoutSeconds);
typedef EFI_STATUS(EFIAPI *DIALOG_CHOOSE_EX)(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines,
                                              DIALOG_ITEM **Items, UINT16 *Hotkeys, BOOLEAN Vertical,
                                              BOOLEAN Centered, UINT16 DefaultIndex, UINT64 *Selected,
                                              BOOLEAN ShowCountdown, UINT8 TimeoutSeconds, BOOLEAN BackButton);
typedef EFI_STATUS(EFIAPI *DIALOG_INPUT_TEXT_EX)(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines,
                                                  LIST_ENTRY *Hotkeys, EFI_INPUT_KEY *HotkeyPressed, BOOLEAN Masked,
                                                  UINT16 MaxLength, UINT16 *Length, CHAR16 **Text);
typedef EFI_STATUS(EFIAPI *DIALOG_INPUT_TEXT_WITH_LIST_EX)(CHAR16 *Title, DIALOG_HEADER *Header,
                                                            DIALOG_LINE **Lines, LIST_ENTRY *Hotkeys,
                                                            EFI_INPUT_KEY *HotkeyPressed, BOOLEAN Masked,
                                                            UINT16 MaxLength, LIST_CONTROL **List, UINT16 *Length,
                                                            CHAR16 **Text);

typedef struct {
  DIALOG_SHOW_MESSAGE ShowMessage;                  // 0
  DIALOG_SHOW_MESSAGE_AND_WAIT ShowMessageAndWait;  // 1
  DIALOG_CHOOSE_WITH_TIMEOUT ChooseWithTimeout;     // 2
  DIALOG_CHOOSE Choose;                             // 3
  DIALOG_INPUT_TEXT InputText;                      // 4
  DIALOG_RESERVED Reserved;                         // 5: EFI_UNSUPPORTED
  DIALOG_SHOW_COLUMNS ShowColumns;                  // 6
  DIALOG_ENTER_PASSWORD EnterPassword;              // 7
  DIALOG_INPUT_TEXT_WITH_LIST InputTextWithList;    // 8
  DIALOG_CHOOSE_WITH_HOTKEYS ChooseWithHotkeys;     // 9
  DIALOG_CHOOSE_EX ChooseEx;                        // 10
  DIALOG_INPUT_TEXT_EX InputTextEx;                 // 11
  DIALOG_INPUT_TEXT_WITH_LIST_EX InputTextWithListEx;  // 12
} DIALOG_SERVICE_PROTOCOL;
static_assert(sizeof(DIALOG_SERVICE_PROTOCOL) == 13 * sizeof(VOID *), "thirteen slots");
