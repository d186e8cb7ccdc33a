/** @file
  MULTI_LIST_DIALOG_PROTOCOL: a list dialog that does not block. Each call
  draws the dialog once, takes the keys and pointer events pending, and
  returns EFI_NOT_STARTED while nothing is chosen; the caller calls again.
  In the 80x25 text front end the call blocks until Enter or ESC.
  The member does not receive the interface pointer.
**/
#pragma once
#include <Protocol/DialogService.h>

inline EFI_GUID gMultiListDialogProtocolGuid = {
    0xf66b5d32, 0x5d22, 0x4c7f, {0x9b, 0xd0, 0xde, 0xeb, 0x17, 0x48, 0x94, 0x2b}};

// EFI_NOT_STARTED: nothing chosen yet (*Index may have moved); EFI_SUCCESS:
// *Index and *Value are the chosen button; EFI_ABORTED: ESC (*Value all
// ones) or no items in the graphics front end; EFI_OUT_OF_RESOURCES: the
// dialog cannot be shown (*Value all ones).
typedef EFI_STATUS(EFIAPI *MULTI_LIST_SHOW_LIST_DIALOG)(CHAR16 *Title, DIALOG_HEADER *Header, DIALOG_LINE **Lines,
                                                         DIALOG_ITEM **Items, DIALOG_LINE **TrailerLines,
                                                         UINT16 *Index, UINT64 *Value, BOOLEAN ShowCursor);

typedef struct {
  MULTI_LIST_SHOW_LIST_DIALOG ShowListDialog;
} MULTI_LIST_DIALOG_PROTOCOL;
