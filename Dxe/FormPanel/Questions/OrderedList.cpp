/** @file
  ORDERED_LIST: the prompt with the options listed below it in the stored
  order, reordered with a cursor and a move mode (graphics) or a full-screen
  list (text). The value holds one option value per position; only as many
  positions as both the options and the value's containers allow are
  compared and edited.
**/
#include "Questions.h"

#include <Guid/FactoryData.h>
#include <Guid/UiSupportPcd.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

// The opcode must be at least 14 bytes long for this byte to be read.
constexpr UINT32 kMaxContainersOffset = 13;
constexpr UINT32 kPromptRow = 11;
constexpr UINT32 kRowPad = 5;
// Equals kListTop + kListBottomMargin (11 + 6). The editor takes those two off the picture height
// to find the row pitch, so the three have to change together.
constexpr UINT32 kLookExtra = 17;
constexpr UINT32 kItemColumn = 40;
constexpr UINT32 kHitBottomMargin = 12;
constexpr UINT32 kListTop = 11;
constexpr UINT32 kListBottomMargin = 6;
constexpr UINT32 kArrowsRight = 25;
constexpr UINT32 kArrowGap = 5;
constexpr UINT32 kCancelOffset = 10;
constexpr UINT32 kAcceptGap = 30;
// The factory byte that, with the pointer-mode PCD, asks for the pointer hints.
constexpr CONST CHAR16 *kFactoryFlagsName = u"FactoryConfigFlags";
// The variable must hold at least 20 bytes for this one to count.
constexpr UINTN kFactoryPointerHintByte = 19;
constexpr UINTN kFactoryFlagsRoom = 256;
// Text front end: rows 2.. hold the list, the hint two rows after it, row 24 stays empty.
constexpr UINT32 kTextListRow = 2;
constexpr UINT32 kTextListRows = TEXT_LAST_WRITTEN_ROW - 4;  // 19: the hint then lands on row 23

// The cast relies on Base being the first member of ORDERED_LIST_STATEMENT.
ORDERED_LIST_STATEMENT *AsList(STATEMENT *Statement) { return reinterpret_cast<ORDERED_LIST_STATEMENT *>(Statement); }

// Finds the option for the byte stored at a position; the first match wins, and null means that no
// option has that value. Position must stay below MaxContainers, the length of the stored value.
ONE_OF_OPTION_STATEMENT *OptionAt(ORDERED_LIST_STATEMENT *List, UINT32 Position) {
  for (UINT32 K = 0; K < List->OptionCount; ++K) {
    if (List->Options[K]->Value == List->Value[Position]) {
      return List->Options[K];
    }
  }
  return nullptr;
}

// Takes the top left pixel of each picture as its background colour and trims the columns by it.
// Pictures without pixels are skipped, as there is no first pixel to read.
VOID TrimOptionPictures(ORDERED_LIST_STATEMENT *List) {
  for (UINT32 K = 0; K < List->OptionCount; ++K) {
    BLT_IMAGE *Pictures[3] = {&List->Options[K]->NormalImage, &List->Options[K]->HoverImage,
                              &List->Options[K]->SelectedImage};
    for (BLT_IMAGE *Picture : Pictures) {
      if (Picture->Pixels != nullptr) {
        UINT32 Background = Picture->Pixels[0];
        TrimImageColumns(Picture, &Background);
      }
    }
  }
}

// Collects the options once, until DestroyList frees the list. Trimming is for the graphics front
// end, which places the pictures by column.
EFI_STATUS EnsureOptions(ORDERED_LIST_STATEMENT *List) {
  if (List->Options != nullptr) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = CollectOptions(&List->Base, &List->OptionCount, &List->Options);
  if (!EFI_ERROR(Status) && !IsTextFrontEnd()) {
    TrimOptionPictures(List);
  }
  return Status;
}

// Works directly on the order it is given; callers check that both positions are within the list.
VOID Swap(UINT8 *Order, UINT32 A, UINT32 B) {
  UINT8 T = Order[A];
  Order[A] = Order[B];
  Order[B] = T;
}

// Accepts the null that OptionAt returns for an unknown byte, and then does nothing.
VOID RunOptionCallback(ORDERED_LIST_STATEMENT *List, ONE_OF_OPTION_STATEMENT *Option) {
  if (Option != nullptr && (Option->OptionFlags & OPTION_FLAG_INTERACTIVE) != 0 && List->Base.Form != nullptr) {
    FormsetCallbackEntry(List->Base.Form->FormSet, List->QuestionId);
  }
}

// Needs both the variable's byte and the PCD; a failed allocation or read counts as no. A variable
// larger than the 256-byte buffer makes GetVariable fail, so it counts as no too.
BOOLEAN UsePointerHints() {
  UINT8 *Flags = static_cast<UINT8 *>(AllocatePool(kFactoryFlagsRoom));
  if (Flags == nullptr) {
    return FALSE;
  }
  UINTN Size = kFactoryFlagsRoom;
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(kFactoryFlagsName), &gFactoryDataVariableGuid, nullptr,
                                       &Size, Flags);
  // Size now holds the number of bytes read, so it has to be tested before the byte is looked at.
  BOOLEAN Asked = !EFI_ERROR(Status) && Size > kFactoryPointerHintByte && Flags[kFactoryPointerHintByte] != 0;
  FreePool(Flags);
  return Asked && PcdGetBool(PcdPostErrorPointerModeSwitch);
}

// As with ONE_OF, an opcode that is too short, has zero containers or has no storage gives success
// with a null statement.
EFI_STATUS CreateOrderedList(STATEMENT **Statement, UINT8 *Opcode, STATEMENT_CLASS **Table) {
  (void)Table;
  if (Statement == nullptr || Opcode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Statement = nullptr;
  if (IFR_LENGTH(Opcode) <= kMaxContainersOffset || Opcode[kMaxContainersOffset] == 0) {
    return EFI_SUCCESS;
  }
  UINT8 MaxContainers = Opcode[kMaxContainersOffset];
  UINT16 VarStoreId = IfrRead16(Opcode, 8);
  // One byte per container. The editors change this storage in place, which is why they keep
  // copies of the order to go back to.
  UINT8 *Value = QuestionValuePointer(VarStoreId, IfrRead16(Opcode, 10), MaxContainers);
  if (Value == nullptr) {
    return EFI_SUCCESS;
  }
  ORDERED_LIST_STATEMENT *List =
      static_cast<ORDERED_LIST_STATEMENT *>(AllocateZeroPool(sizeof(ORDERED_LIST_STATEMENT)));
  if (List == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  List->Base.Opcode = Opcode[0];
  List->Base.Flags = STATEMENT_FLAG_QUESTION;
  List->Prompt.StringId = IfrRead16(Opcode, 2);
  List->MaxContainers = MaxContainers;
  List->QuestionId = IfrRead16(Opcode, 6);
  List->VarStoreId = VarStoreId;
  List->Value = Value;
  *Statement = &List->Base;
  return EFI_SUCCESS;
}

EFI_STATUS RenderListNormal(STATEMENT *Statement) { return RenderOrderedList(Statement, LOOK_NORMAL); }
EFI_STATUS RenderListFocus(STATEMENT *Statement) { return RenderOrderedList(Statement, LOOK_FOCUS); }
EFI_STATUS RenderListHover(STATEMENT *Statement) { return RenderOrderedList(Statement, LOOK_HOVER); }

// Both editors end by bringing back the display themselves, so the caller gets just their status.
EFI_STATUS ActivateList(STATEMENT *Statement) {
  return IsTextFrontEnd() ? EditOrderedListText(Statement) : EditOrderedList(Statement);
}

EFI_STATUS DescribeList(STATEMENT *Statement, UINT16 *PromptId, CHAR16 **VarStoreName, EFI_GUID *VarStoreGuid) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ORDERED_LIST_STATEMENT *List = AsList(Statement);
  return DescribeQuestion(List->Prompt.StringId, List->VarStoreId, PromptId, VarStoreName, VarStoreGuid);
}

// The graphics editor's state and geometry.
struct LIST_EDITOR {
  EDITOR_VIEW View;
  // The statement's left column and top row on the screen, set once when the editor opens.
  UINT32 L, Y;
  // A position in the stored order, not an index into the options.
  UINT32 Cursor;
  BOOLEAN Move;
  // The row of the last plain click, -1 for none; a second click on that row acts as F5.
  INT32 ClickedRow;
  UINT32 MoveCursor;  // where move mode began
  UINT8 *MoveOrder;   // the order when move mode began
  // Worked out by DrawListEditor and read by ListPointer, so a draw has to come before the first
  // pointer event.
  UINT32 Top, Bottom, Pitch, P0, A;
  BOOLEAN PointerHints;
};

// Draws the whole editor anew from the clean background and computes the row geometry that
// ListPointer uses for its hit tests.
VOID DrawListEditor(ORDERED_LIST_STATEMENT *List, LIST_EDITOR *E) {
  STATEMENT *Statement = &List->Base;
  // RenderOrderedList keeps a look that already has pixels, so the looks are freed first to have
  // the present order and option pictures drawn.
  FreeStatementLooks(Statement);
  RenderOrderedList(Statement, LOOK_NORMAL);
  RenderOrderedList(Statement, LOOK_FOCUS);
  BLT_IMAGE *Focus = &Statement->FocusBitmap;
  EDITOR_VIEW *View = &E->View;
  CopyImage(&View->Canvas, &View->Background, 0, 0);
  CopyImage(&View->Canvas, Focus, E->Y, E->L);
  // The hint is loaded at each draw because it changes with the mode.
  CHAR16 *Hint = LoadUiString(OrderedListHintOffset(E->Move, E->PointerHints));
  BuildHintStrip(View, 0, Hint, Focus->Width);
  if (Hint != nullptr) {
    FreePool(Hint);
  }
  UINT32 StripHeight = View->Hint[0].Height;
  // The strip goes below the list if it fits on the screen; PlaceHintStrip gets the answer and
  // picks the row. The sum is 64 bits wide so that it cannot wrap.
  BOOLEAN Below = (UINT64)Focus->Height + StripHeight + E->Y < SCREEN_HEIGHT;
  UINT32 StripRow = PlaceHintStrip(Below, E->Y + Focus->Height, StripHeight, E->Y);
  CopyImage(&View->Canvas, &View->Hint[0], StripRow, E->L);
  View->ButtonsShown = FALSE;
  if (E->Move) {
    // Cancel follows the hint text, and accept follows the cancel picture after a gap of 30.
    UINT32 CancelX = E->L + kCancelOffset + View->HintTextWidth[0];
    PlaceEditorButtons(View, StripRow, StripHeight, Below, CancelX,
                       CancelX + mScreen->CancelButton.Picture.Width + kAcceptGap);
    DrawEditorButtons(View);
  }
  UINT32 N = OrderedListPositions(List);
  BLT_IMAGE *Up = &mScreen->UpArrow;
  BLT_IMAGE *Down = &mScreen->DownArrow;
  E->Top = E->Y + kListTop;
  E->Bottom = E->Y + (Focus->Height > kListBottomMargin ? Focus->Height - kListBottomMargin : 0);
  // The prompt takes one pitch and each position another, hence N + 1. With four positions and a
  // body line of 19 the picture has 24 * 5 + 17 = 137 rows, and (137 - 6 - 11) / 5 gives back 24.
  E->Pitch = E->Bottom > E->Top ? (E->Bottom - E->Top) / (N + 1) : 1;
  // ListPointer divides by the pitch, so it may never be zero.
  if (E->Pitch == 0) {
    E->Pitch = 1;
  }
  // The first option's row, one pitch below the prompt.
  E->P0 = E->Top + E->Pitch;
  UINT32 Lead = Up->Width + Down->Width;
  // The arrows are set to the left of the options; the test keeps the column from going below
  // zero.
  E->A = E->L + kArrowsRight > Lead ? E->L + kArrowsRight - Lead : 0;
  UINT32 CursorRow = E->P0 + E->Pitch * E->Cursor;
  // Move mode shows both arrows on the cursor's row; otherwise a single marker stands where the
  // down arrow would be.
  if (E->Move) {
    AlphaBlit(&View->Canvas, Up, CursorRow, E->A);
    AlphaBlit(&View->Canvas, Down, CursorRow, E->A + Up->Width + kArrowGap);
  } else {
    FRAME_PIECES *Link = &mScreen->FrameSets[FRAME_SET_LINK];
    if (Link->Left != nullptr) {
      AlphaBlit(&View->Canvas, Link->Left, CursorRow, E->A + Up->Width + kArrowGap);
    }
  }
  PresentScreen(TRUE, View->Canvas.Pixels, 0, 0, 0, 0, View->Canvas.Width, View->Canvas.Height, 0);
}

// What a pointer event in the editor stands for: a key, or nothing (Redraw says whether to draw again).
BOOLEAN ListPointer(ORDERED_LIST_STATEMENT *List, LIST_EDITOR *E, EFI_INPUT_KEY *Key, BOOLEAN *Redraw) {
  *Redraw = TrackEditorButtons(&E->View);
  UINT64 X = mPointerEvent.X;
  UINT64 Y = mPointerEvent.Y;
  BOOLEAN Click = mPointerEvent.LeftClick;
  // The click is used up here, so that the next poll does not act on it again.
  mPointerEvent.LeftClick = FALSE;
  UINT32 N = OrderedListPositions(List);
  BLT_IMAGE *Focus = &List->Base.FocusBitmap;
  UINT32 Right = E->L + Focus->Width;
  UINT32 ArrowsEnd = E->A + mScreen->UpArrow.Width + kArrowGap + mScreen->DownArrow.Width;
  // Covers the arrows as well as the option text; the tests on ArrowsEnd below tell the two apart.
  BOOLEAN OverList = N != 0 && X >= E->A && X < Right && Y >= E->P0 && Y < E->Bottom;
  UINT32 Row = OverList ? (UINT32)(Y - E->P0) / E->Pitch : 0;
  // The division that gave the pitch can leave a few rows over at the bottom; they count as the
  // last position.
  if (Row >= N && N != 0) {
    Row = N - 1;
  }
  *Key = {};
  // Outside move mode the cursor follows the pointer, with or without a click.
  if (!E->Move) {
    if (OverList && Row != E->Cursor) {
      E->Cursor = Row;
      *Redraw = TRUE;
    }
    if (!Click) {
      return FALSE;
    }
    *Redraw = TRUE;
    // The first click on an option's text just remembers the row, and the next one on the same row
    // becomes F5. ClickedRow is kept, so further clicks there give F5 again.
    if (OverList && X >= ArrowsEnd) {
      if ((INT32)Row == E->ClickedRow) {
        Key->ScanCode = EDITOR_SCAN_F5;
        return TRUE;
      }
      E->ClickedRow = (INT32)Row;
      return FALSE;
    }
    // What is left of the list area is the arrow column, where a click stands for Enter and so
    // starts move mode.
    if (OverList) {
      Key->UnicodeChar = EDITOR_CHAR_ENTER;
      return TRUE;
    }
    // A click elsewhere in the statement forgets the remembered row; one outside it closes the
    // editor as Esc does.
    BOOLEAN InStatement = X >= E->L && X < Right && Y >= E->Y && Y < (UINT64)E->Y + Focus->Height;
    if (InStatement) {
      E->ClickedRow = -1;
      return FALSE;
    }
    Key->ScanCode = EDITOR_SCAN_ESC;
    return TRUE;
  }
  // In move mode the pointer alone must not shift the cursor, which marks the option being moved.
  if (!Click) {
    return FALSE;
  }
  *Redraw = TRUE;
  UINT32 DownX = E->A + mScreen->UpArrow.Width + kArrowGap;
  // The arrows answer at the height of any position, not just the cursor's row. The gap between
  // them counts as the up arrow.
  if (N != 0 && Y >= E->P0 && Y < E->Bottom && X >= E->A && X < ArrowsEnd) {
    Key->ScanCode = X < DownX ? EDITOR_SCAN_PAGE_UP : EDITOR_SCAN_PAGE_DOWN;
    return TRUE;
  }
  // A click on the text of the option being moved acts as F5; on another row it does nothing.
  if (OverList && X >= ArrowsEnd && Row == E->Cursor) {
    Key->ScanCode = EDITOR_SCAN_F5;
    return TRUE;
  }
  if (OverAccept(&E->View, X, Y)) {
    Key->UnicodeChar = EDITOR_CHAR_ENTER;
    return TRUE;
  }
  if (OverCancel(&E->View, X, Y)) {
    Key->ScanCode = EDITOR_SCAN_ESC;
    return TRUE;
  }
  return FALSE;
}

// Page up and page down count as moves because ListPointer sends them for clicks on the arrows.
BOOLEAN IsMoveUpKey(CONST EFI_INPUT_KEY *Key) { return IsUpKey(Key) || Key->ScanCode == EDITOR_SCAN_PAGE_UP; }
BOOLEAN IsMoveDownKey(CONST EFI_INPUT_KEY *Key) { return IsDownKey(Key) || Key->ScanCode == EDITOR_SCAN_PAGE_DOWN; }

// The options are statements of the form: only the list of them is the question's.
EFI_STATUS DestroyList(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ORDERED_LIST_STATEMENT *List = reinterpret_cast<ORDERED_LIST_STATEMENT *>(Statement);
  if (List->Options != nullptr) {
    FreePool(List->Options);
  }
  // The last drawn order is the question's own allocation, unlike Value, which lies in the
  // varstore and is not freed.
  if (List->LastOrder != nullptr) {
    FreePool(List->LastOrder);
  }
  return FreeQuestionRecord(Statement, &List->Prompt, nullptr);
}

}  // namespace

// The entries are positional; the help slot is null, where ONE_OF has a function.
STATEMENT_CLASS mOrderedListClass = {CreateOrderedList, DestroyList,  nullptr, RenderListNormal, RenderListHover,
                                     RenderListFocus,   ActivateList, nullptr, DescribeList};

UINTN OrderedListHintOffset(BOOLEAN Move, BOOLEAN PointerHints) {
  if (Move) {
    return PointerHints ? UI_STRING_ORDER_MOVE_ALT_HINT : UI_STRING_ORDER_MOVE_HINT;
  }
  return PointerHints ? UI_STRING_ORDER_SELECT_ALT_HINT : UI_STRING_ORDER_SELECT_HINT;
}

BOOLEAN OrderedListPointerHints(VOID) { return UsePointerHints(); }

// The smaller of the two counts: three options in five containers give three positions. It is zero
// until the options are collected.
UINT8 OrderedListPositions(ORDERED_LIST_STATEMENT *List) {
  return List->OptionCount < List->MaxContainers ? List->OptionCount : List->MaxContainers;
}

// Draws a look unless it already has one for the present order. LastOrder holds the order last
// drawn; a difference drops the old pictures, and without that test a reordered list would keep
// its old look.
EFI_STATUS RenderOrderedList(STATEMENT *Statement, UINT32 Look) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ORDERED_LIST_STATEMENT *List = AsList(Statement);
  EFI_STATUS Status = RefreshTextLabel(StatementPackage(Statement), &List->Prompt, Statement);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (List->Options != nullptr) {
    for (UINT32 K = 0; K < List->OptionCount; ++K) {
      RenderOption(List->Options[K], nullptr, &Statement->Bitmap);
    }
    // RenderOption may have drawn the pictures anew, so they are trimmed again, as EnsureOptions
    // did after collecting them.
    if (!IsTextFrontEnd()) {
      TrimOptionPictures(List);
    }
  }
  if (List->LastOrder == nullptr) {
    List->LastOrder = static_cast<UINT8 *>(AllocateZeroPool(List->MaxContainers));
    if (List->LastOrder == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  } else if (CompareMem(List->LastOrder, List->Value, OrderedListPositions(List)) != 0) {
    FreeStatementLooks(Statement);
  }
  if (IsTextFrontEnd()) {
    return PutStatementLines(Statement, List->Prompt.Text, u"[...]");
  }
  BLT_IMAGE *Target = LookPicture(Statement, Look);
  // A look that survived the comparison above is still right and is kept.
  if (Target->Pixels != nullptr) {
    return EFI_SUCCESS;
  }
  // The whole value is copied; the buffer was allocated with MaxContainers bytes for this.
  CopyMem(List->LastOrder, List->Value, List->MaxContainers);
  Status = RenderPromptForLook(&List->Prompt, Look);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = EnsureOptions(List);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 N = OrderedListPositions(List);
  UINT32 U = BodyLineHeight();
  // One row for the prompt and one per position: with a body line of 19 and three positions, 24 *
  // 4 + 17 = 113 rows.
  Status = CreateImage(Target, (U + kRowPad) * (N + 1) + kLookExtra, QuestionAreaWidth(),
                       StatementColor(Look)->Background);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyImage(Target, &List->Prompt.Image, kPromptRow, 0);
  for (UINT32 K = 0; K < N; ++K) {
    ONE_OF_OPTION_STATEMENT *Option = OptionAt(List, K);
    if (Option == nullptr) {
      continue;  // a byte no option has: an empty row
    }
    BLT_IMAGE *Picture = Look == LOOK_FOCUS   ? &Option->SelectedImage
                         : Look == LOOK_HOVER ? &Option->HoverImage
                                              : &Option->NormalImage;
    // Option K sits K + 1 rows below the prompt. With pictures 19 high the first is at row 24 + 11
    // = 35, which is where the editor puts its first cursor row.
    CopyImage(Target, Picture, (Picture->Height + kRowPad) * (K + 1) + kPromptRow, kItemColumn);
  }
  // The hit area is filled once and serves all three looks, which have the same size.
  if (Statement->HitMask.Pixels == nullptr) {
    UINT32 Id = QuestionHitId(Statement, &List->HitId);
    UINT32 Rows = Target->Height > kPromptRow + kHitBottomMargin ? Target->Height - kPromptRow - kHitBottomMargin + 1 : 0;
    FillQuestionHits(Statement, Target->Height, Target->Width, kPromptRow, Rows, HIT_WORD(Id, QUESTION_HIT_WORD));
  }
  return EFI_SUCCESS;
}

// Edits the stored order in place with a text cursor. Enter keeps the result and Esc copies the
// old order back; both leave the loop.
EFI_STATUS EditOrderedListText(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ORDERED_LIST_STATEMENT *List = AsList(Statement);
  RefreshTextLabel(StatementPackage(Statement), &List->Prompt, Statement);
  EFI_STATUS Status = EnsureOptions(List);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINT32 K = 0; K < List->OptionCount; ++K) {
    RenderOption(List->Options[K], nullptr, nullptr);
  }
  UINT32 N = OrderedListPositions(List);
  // At least one byte is copied so that an empty list does not ask for a zero-size pool; the value
  // has at least one container.
  UINT8 *Kept = static_cast<UINT8 *>(AllocateCopyPool(N != 0 ? N : 1, List->Value));
  if (Kept == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  TEXT_SCREEN_SAVE Save;
  // From here on the screen has to be given back with RestoreTextScreen before returning.
  Status = SaveTextScreen(&Save);
  if (EFI_ERROR(Status)) {
    FreePool(Kept);
    return Status;
  }
  CHAR16 *Hint = LoadUiString(UI_STRING_ORDER_TEXT_HINT);
  // The list scrolls with the cursor so that its rows and the hint stay on the screen.
  UINT32 Window = N < kTextListRows ? N : kTextListRows;
  UINT32 First = 0;
  UINT32 Cursor = 0;
  for (BOOLEAN Done = FALSE; !Done;) {
    // Moves the window just far enough to hold the cursor: with 19 rows shown, going to position
    // 19 sets First to 19 - 19 + 1 = 1.
    if (Cursor < First) {
      First = Cursor;
    } else if (Window != 0 && Cursor >= First + Window) {
      First = Cursor - Window + 1;
    }
    // Every row is cleared first, since a shorter line would leave the end of the old one behind.
    for (UINT32 Row = 0; Row < TEXT_ROWS; ++Row) {
      TextScreenClearRow(mScreen, Row);
    }
    TextPut(0, 0, List->Prompt.Text, TEXT_COLUMNS);
    for (UINT32 K = 0; K < Window; ++K) {
      ONE_OF_OPTION_STATEMENT *Option = OptionAt(List, First + K);
      TextPut(kTextListRow + K, 0, First + K == Cursor ? u">" : u" ", 1);
      // A byte that no option has leaves its row empty, but the cursor can still stand on it.
      if (Option != nullptr) {
        TextPut(kTextListRow + K, 1, Option->OptionLine, TEXT_COLUMNS - 1);
      }
    }
    TextPut(Window + 4, 0, Hint, TEXT_COLUMNS);
    TextScreenPresent(mScreen);
    EFI_INPUT_KEY Key = {};
    // Everything but a key is ignored, the pointer included.
    while (EditorPoll(nullptr, &Key, FALSE) != EditorInputKey) {
    }
    if (Key.ScanCode == EDITOR_SCAN_UP) {
      Cursor = Cursor > 0 ? Cursor - 1 : 0;
    } else if (Key.ScanCode == EDITOR_SCAN_DOWN) {
      Cursor = Cursor + 1 < N ? Cursor + 1 : Cursor;
    } else if (Key.UnicodeChar == u'+' || Key.UnicodeChar == u'=' || Key.ScanCode == EDITOR_SCAN_PAGE_UP) {
      if (Cursor > 0) {
        Swap(List->Value, Cursor, Cursor - 1);
        // The cursor goes with the option, so pressing the key again carries the same one further.
        --Cursor;
      }
    } else if (Key.UnicodeChar == u'-' || Key.UnicodeChar == u'_' || Key.ScanCode == EDITOR_SCAN_PAGE_DOWN) {
      if (Cursor + 1 < N) {
        Swap(List->Value, Cursor, Cursor + 1);
        ++Cursor;
      }
    } else if (Key.UnicodeChar == EDITOR_CHAR_ENTER) {
      if (N != 0) {
        // The callback runs for the option under the cursor alone, and just when it is
        // interactive.
        RunOptionCallback(List, OptionAt(List, Cursor));
      }
      Done = TRUE;
    } else if (Key.ScanCode == EDITOR_SCAN_ESC) {
      CopyMem(List->Value, Kept, N);
      Done = TRUE;
    }
  }
  if (Hint != nullptr) {
    FreePool(Hint);
  }
  FreePool(Kept);
  RestoreTextScreen(&Save);
  return EFI_SUCCESS;
}

// Works in two modes. In select mode the cursor moves and Enter picks up an option; in move mode
// the same keys shift that option through the stored order. Esc in move mode undoes that move,
// while Esc in select mode closes the editor and keeps the moves already accepted.
EFI_STATUS EditOrderedList(STATEMENT *Statement) {
  if (Statement == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mScreen == nullptr || mScreen->Screen.Pixels == nullptr) {
    return EFI_NOT_READY;
  }
  ORDERED_LIST_STATEMENT *List = AsList(Statement);
  EFI_STATUS Status = EnsureOptions(List);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 N = OrderedListPositions(List);
  // Zeroed so that FreeEditorView can be called when the view is only partly built.
  LIST_EDITOR E = {};
  E.L = QuestionScreenX();
  E.Y = QuestionScreenY(Statement);
  E.ClickedRow = -1;
  E.PointerHints = UsePointerHints();
  // Allocated once here and filled again each time move mode begins.
  E.MoveOrder = static_cast<UINT8 *>(AllocateCopyPool(N != 0 ? N : 1, List->Value));
  Status = E.MoveOrder == nullptr ? EFI_OUT_OF_RESOURCES : BuildDimmedBackground(&E.View.Background);
  if (!EFI_ERROR(Status)) {
    Status = CreateImage(&E.View.Canvas, E.View.Background.Height, E.View.Background.Width, 0);
  }
  if (EFI_ERROR(Status)) {
    FreeEditorView(&E.View);
    if (E.MoveOrder != nullptr) {
      FreePool(E.MoveOrder);
    }
    return Status;
  }
  BOOLEAN Redraw = TRUE;
  for (BOOLEAN Done = FALSE; !Done;) {
    if (Redraw) {
      DrawListEditor(List, &E);
      Redraw = FALSE;
    }
    EFI_INPUT_KEY Key = {};
    EDITOR_INPUT Input = EditorPoll(&E.View.Canvas, &Key, TRUE);
    // Pointer events are turned into keys, so both kinds of input run through the same code below.
    if (Input == EditorInputPointer) {
      Input = ListPointer(List, &E, &Key, &Redraw) ? EditorInputKey : EditorInputNone;
    }
    if (Input != EditorInputKey) {
      continue;
    }
    Redraw = TRUE;
    // F5 is tested ahead of the modes and works in both: it calls the question's callback with the
    // option's value.
    if (Key.ScanCode == EDITOR_SCAN_F5) {
      ONE_OF_OPTION_STATEMENT *Option = N != 0 ? OptionAt(List, E.Cursor) : nullptr;
      if (Option != nullptr) {
        if ((Option->OptionFlags & OPTION_FLAG_INTERACTIVE) != 0 && Statement->Form != nullptr) {
          EFI_IFR_TYPE_VALUE Value = {};
          Value.u8 = (UINT8)Option->Value;
          InvokeQuestionCallback(Statement->Form->FormSet, List->QuestionId, &Value);
        }
        // Freeing the option's pictures has them drawn anew at the next draw, with whatever the
        // callback has changed.
        FreeImage(&Option->NormalImage);
        FreeImage(&Option->HoverImage);
        FreeImage(&Option->SelectedImage);
      }
    } else if (E.Move) {
      if (IsMoveUpKey(&Key)) {
        if (E.Cursor > 0) {
          Swap(List->Value, E.Cursor, E.Cursor - 1);
          --E.Cursor;
        }
      } else if (IsMoveDownKey(&Key)) {
        if (E.Cursor + 1 < N) {
          Swap(List->Value, E.Cursor, E.Cursor + 1);
          ++E.Cursor;
        }
      } else if (Key.UnicodeChar == EDITOR_CHAR_ENTER || Key.UnicodeChar == EDITOR_CHAR_SPACE) {
        // Ends move mode with the new order in place, after the callback of the option that was
        // moved; the editor stays open.
        RunOptionCallback(List, N != 0 ? OptionAt(List, E.Cursor) : nullptr);
        E.Move = FALSE;
      } else if (Key.ScanCode == EDITOR_SCAN_ESC) {
        // Brings back both the order and the cursor from the moment the option was picked up.
        CopyMem(List->Value, E.MoveOrder, N);
        E.Cursor = E.MoveCursor;
        E.Move = FALSE;
      }
    } else if (Key.ScanCode == EDITOR_SCAN_UP) {
      E.Cursor = E.Cursor > 0 ? E.Cursor - 1 : 0;
    } else if (Key.ScanCode == EDITOR_SCAN_DOWN) {
      E.Cursor = E.Cursor + 1 < N ? E.Cursor + 1 : E.Cursor;
    } else if (Key.UnicodeChar == EDITOR_CHAR_ENTER || Key.UnicodeChar == EDITOR_CHAR_SPACE) {
      // An empty list has nothing to pick up, so move mode is not entered.
      if (N != 0) {
        E.MoveCursor = E.Cursor;
        CopyMem(E.MoveOrder, List->Value, N);
        E.Move = TRUE;
      }
    } else if (Key.ScanCode == EDITOR_SCAN_ESC) {
      // The one way out of the loop; a click outside the statement arrives here as Esc too.
      Done = TRUE;
    }
  }
  FreeEditorView(&E.View);
  FreePool(E.MoveOrder);
  // The looks are dropped first, because RenderOrderedList would otherwise keep them even if F5
  // had changed an option.
  FreeStatementLooks(Statement);
  RenderOrderedList(Statement, LOOK_NORMAL);
  RenderOrderedList(Statement, LOOK_FOCUS);
  ShowQuestionFocus(Statement);
  return EFI_SUCCESS;
}
