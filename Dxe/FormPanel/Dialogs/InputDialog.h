/** @file
  FormPanelDxe: the text-input dialogs (InputTextEx and InputText,
  EnterPassword, InputTextWithListEx and InputTextWithList), the 80x25 line
  input they share, their edit buffers, and the drop-down list under an
  input field with its pictures.

  Typed text lives only in the dialog's edit buffers (and, on Enter, in the
  pool copy handed to the caller). The buffers are zeroed before they are
  freed on every exit, hidden input is echoed only as asterisks, and the
  real text is never rendered.
**/
#pragma once
#include "Dialog.h"

// Each edit buffer holds 65,280 characters; a character is appended only
// while the count is below 0xFEFE (and below MaxLength when that is set).
#define INPUT_BUFFER_CHARS 65280u
#define INPUT_BUFFER_BYTES (INPUT_BUFFER_CHARS * sizeof(CHAR16))
#define INPUT_COUNT_LIMIT 0xFEFEu

#define INPUT_CHAR_BACKSPACE 0x0008
#define INPUT_CHAR_TAB 0x0009
#define INPUT_CHAR_BLANK 0x0020
// The scan code that stands for a key that opened the drop-down.
#define INPUT_SCAN_CONSUMED 0xFF

// Geometry of the input dialogs (positions are (row, column)).
#define INPUT_FIELD_GAP 20         // between the lines and the field
#define INPUT_LIST_GAP 15          // between the field and the drop-down row
#define INPUT_LIST_BOX_X 303       // the drop-down box
#define INPUT_LIST_POPUP_X 310     // the opened list
#define INPUT_LIST_BAND_BOTTOM 720
#define INPUT_POPUP_MAX_ROWS 20
#define INPUT_PASSWORD_FIELD 0xFFFFFFFFu  // EnterPassword's opaque white field

// ---- the edit buffers ----
typedef struct {
  CHAR16 *Typed;  // the typed text, NUL-terminated
  CHAR16 *Stars;  // one '*' per typed character, when hidden
  UINT16 Count;
} INPUT_BUFFERS;
/// Zeroed buffers (the asterisk one only when Hidden); EFI_OUT_OF_RESOURCES
/// leaves none allocated.
EFI_STATUS AllocateInputBuffers(INPUT_BUFFERS *Buffers, BOOLEAN Hidden);
/// Appends Char within the limits; FALSE when it was not taken.
BOOLEAN InputBufferAppend(INPUT_BUFFERS *Buffers, CHAR16 Char, UINT16 MaxLength);
/// Removes the last character; FALSE when there was none.
BOOLEAN InputBufferRemove(INPUT_BUFFERS *Buffers);
/// *Length and a pool copy of the text with its NUL (NULL for none).
/// EFI_OUT_OF_RESOURCES (0 and NULL) when the copy cannot be had.
EFI_STATUS InputBufferResult(INPUT_BUFFERS *Buffers, UINT16 *Length, CHAR16 **Text);
/// Zeroes and frees both buffers.
VOID FreeInputBuffers(INPUT_BUFFERS *Buffers);

// ---- the dialog service members ----
EFI_STATUS EFIAPI InputTextEx(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, LIST_ENTRY *Hotkeys,
                              EFI_INPUT_KEY *HotkeyPressed, BOOLEAN Masked, UINT16 MaxLength, UINT16 *Length,
                              CHAR16 **Text);
EFI_STATUS EFIAPI InputText(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, BOOLEAN Masked,
                            UINT16 MaxLength, UINT16 *Length, CHAR16 **Text);
EFI_STATUS EFIAPI EnterPassword(CHAR16 *Title, UINT16 MaxLength, UINT16 *Length, CHAR16 **Password);
EFI_STATUS EFIAPI InputTextWithListEx(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines,
                                      LIST_ENTRY *Hotkeys, EFI_INPUT_KEY *HotkeyPressed, BOOLEAN Masked,
                                      UINT16 MaxLength, LIST_CONTROL **List, UINT16 *Length, CHAR16 **Text);
EFI_STATUS EFIAPI InputTextWithList(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines, BOOLEAN Masked,
                                    UINT16 MaxLength, LIST_CONTROL **List, UINT16 *Length, CHAR16 **Text);
/// The 80x25 line input every input member falls back to.
EFI_STATUS TextFrontEndInput(CHAR16 *Title, DIALOG_LINE **Lines, BOOLEAN Masked, UINT16 MaxLength, UINT16 *Length,
                             CHAR16 **Text);

// ---- the drop-down list ----
EFI_STATUS BuildListControlImages(LIST_CONTROL **List, BLT_IMAGE **Label, BLT_IMAGE **Box, BLT_IMAGE **Popup,
                                  UINT16 *Count);
/// The box picture (NULL for bad input or no memory); *Popup receives the
/// list of rows First to Last with item Highlight selected. Last 0: the
/// whole list.
BLT_IMAGE *BuildDropDownImages(DIALOG_ITEM **Items, BLT_IMAGE **Popup, UINT16 Highlight, UINT16 Count, UINT16 Rows,
                               UINT16 First, UINT16 Last);
/// Two pool arrays of Count row pictures (normal and selected looks), all
/// as wide as the widest item + 4; rows outside First..Last are built too.
/// FreeListRowImages releases them.
EFI_STATUS BuildListRowImages(DIALOG_ITEM **Items, UINT16 Count, UINT16 First, UINT16 Last, BLT_IMAGE **Normal,
                              BLT_IMAGE **Selected);
VOID FreeListRowImages(BLT_IMAGE **Rows, UINT16 Count);
/// Opens the list at (Y, X) over a copy of Canvas; returns the chosen index
/// (the control's Selected when nothing was chosen). Unused1 and Unused2 are
/// not read.
UINT32 DropDownPopup(UINT32 Y, UINT32 X, UINT32 Unused1, UINT32 Unused2, LIST_CONTROL **List, BLT_IMAGE *Canvas,
                     UINT16 Count);
VOID ClampScrollWindow(UINT16 *First, UINT16 *Last, UINT16 *Rows, UINT16 Count, UINT16 Selected);
