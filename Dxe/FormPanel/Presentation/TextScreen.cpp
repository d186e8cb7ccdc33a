/** @file
  The 80x25 text front end (serial-over-LAN): 25 rows of 80 characters with
  one attribute per row, written through the console output. Row 24 is never
  written, so that the console never scrolls.
**/
#include "FormPanel.h"

#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

constexpr UINT32 kLineColumns = 79;  // the two lines cover columns 0-78

VOID PutAt(SCREEN_LAYOUT *Layout, UINT32 Row, UINT32 Column, CONST CHAR16 *Text) {
  TextScreenPut(Layout, Row, Column, Text, TEXT_COLUMNS);
}

}  // namespace

VOID TextScreenClearRow(SCREEN_LAYOUT *Layout, UINT32 Row) {
  if (Layout == nullptr || Row >= TEXT_ROWS) {
    return;
  }
  for (UINT32 Column = 0; Column < TEXT_COLUMNS; ++Column) {
    Layout->TextRows[Row][Column] = u' ';
  }
  Layout->TextRows[Row][TEXT_COLUMNS] = 0;
}

VOID TextScreenPut(SCREEN_LAYOUT *Layout, UINT32 Row, UINT32 Column, CONST CHAR16 *Text, UINT32 Limit) {
  if (Layout == nullptr || Text == nullptr || Row >= TEXT_ROWS) {
    return;
  }
  if (Limit > TEXT_COLUMNS) {
    Limit = TEXT_COLUMNS;
  }
  for (; Column < Limit && *Text != 0; ++Column, ++Text) {
    // Control characters would move the console's cursor: shown as blanks.
    Layout->TextRows[Row][Column] = *Text < u' ' ? u' ' : *Text;
  }
}

VOID TextScreenFill(SCREEN_LAYOUT *Layout) {
  if (Layout == nullptr) {
    return;
  }
  for (UINT32 Row = 0; Row < TEXT_ROWS; ++Row) {
    TextScreenClearRow(Layout, Row);
    Layout->TextAttributes[Row] = Row == 0 ? TEXT_ATTR_MENU : Row <= 22 ? TEXT_ATTR_WINDOW : TEXT_ATTR_LEGEND;
    Layout->DialogTextAttributes[Row] = Row == 0 ? TEXT_ATTR_DIALOG_TITLE : TEXT_ATTR_DIALOG;
  }
  for (UINT32 Column = 0; Column < kLineColumns; ++Column) {
    Layout->TextRows[1][Column] = TEXT_LINE_CHAR;
    Layout->TextRows[22][Column] = TEXT_LINE_CHAR;
  }
  PutAt(Layout, 23, 1, u"\x2191\x2193");
  PutAt(Layout, 23, 3, u" = Change Items");
  PutAt(Layout, 23, 21, u"\x2190\x2192");
  PutAt(Layout, 23, 23, u" = Change Window");
  PutAt(Layout, 23, 42, u"ENTER = Select Item");
  PutAt(Layout, 23, 64, u"ESC = Back/Exit");
}

EFI_STATUS TextScreenPresent(SCREEN_LAYOUT *Layout) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST != nullptr ? gST->ConOut : nullptr;
  if (Layout == nullptr || Out == nullptr) {
    return EFI_NOT_READY;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT32 Row = 0; Row <= TEXT_LAST_WRITTEN_ROW; ++Row) {
    Layout->TextRows[Row][TEXT_COLUMNS] = 0;
    Out->SetAttribute(Out, (UINTN)Layout->TextAttributes[Row]);
    Out->SetCursorPosition(Out, 0, Row);
    EFI_STATUS RowStatus = Out->OutputString(Out, Layout->TextRows[Row]);
    if (EFI_ERROR(RowStatus)) {
      Status = RowStatus;
    }
  }
  return Status;
}
