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

// A blank, or a control character (a line's CR), where a row may break.
BOOLEAN IsWrapBlank(CHAR16 Character) { return Character <= u' '; }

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

CONST CHAR16 *TextWrapRow(CONST CHAR16 *Text, UINT32 Width, UINT32 *Shown) {
  *Shown = 0;
  if (Text == nullptr || Width == 0) {
    return nullptr;
  }
  // Blanks and line-end controls at the end take no room.
  UINTN Length = 0;
  for (UINTN K = 0; Text[K] != 0; ++K) {
    if (!IsWrapBlank(Text[K])) {
      Length = K + 1;
    }
  }
  UINTN Take = Length;
  if (Length > Width) {
    // The last blank that fits ends the row and is dropped; without one, a
    // hyphen inside a word (a long identifier's) ends it and stays with its
    // first part; only a word wider than the row without either is cut.
    Take = 0;
    for (UINTN K = Width; K > 0 && Take == 0; --K) {
      if (IsWrapBlank(Text[K])) {
        Take = K;
      }
    }
    for (UINTN K = Width; K >= 2 && Take == 0; --K) {
      if (Text[K - 1] == u'-' && !IsWrapBlank(Text[K - 2])) {
        Take = K;
      }
    }
    while (Take > 0 && IsWrapBlank(Text[Take - 1])) {
      --Take;
    }
    if (Take == 0) {
      Take = Width;
    }
  }
  *Shown = (UINT32)Take;
  UINTN Next = Take;
  while (Next < Length && IsWrapBlank(Text[Next])) {
    ++Next;
  }
  return Next < Length ? Text + Next : nullptr;
}

UINT32 TextWrapInto(CHAR16 *Rows, UINT32 Stride, UINT32 RowCount, UINT32 Column, UINT32 Width, UINT32 Indent,
                    CONST CHAR16 *Text) {
  if (Indent >= Width) {
    Indent = 0;
  }
  UINT32 Row = 0;
  CONST CHAR16 *Rest = Text != nullptr ? Text : u"";
  do {
    UINT32 At = Row == 0 ? Column : Column + Indent;
    UINT32 Shown;
    CONST CHAR16 *Next = TextWrapRow(Rest, Row == 0 ? Width : Width - Indent, &Shown);
    if (Rows != nullptr && Row < RowCount) {
      CHAR16 *Line = Rows + (UINTN)Row * Stride;
      for (UINT32 K = 0; K < Shown && At + K < Stride; ++K) {
        // Control characters would move the console's cursor: shown as blanks.
        Line[At + K] = Rest[K] < u' ' ? u' ' : Rest[K];
      }
    }
    Rest = Next;
    ++Row;
  } while (Rest != nullptr);
  return Row;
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
