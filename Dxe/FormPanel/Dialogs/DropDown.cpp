/** @file
  The drop-down list under an input field: its pictures (the box with its
  rounded ends and arrow, one row picture per item in a normal and a
  selected look, the opened list), the scroll window of at most 20 rows,
  and the loop of the opened list.
**/
#include "InputDialog.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UiSupportLib.h>

namespace {

// Draws a drop-down control and runs its opened list. BuildListRowImages renders the items in both
// looks, BuildDropDownImages joins the rows of a window into the list picture and puts the
// highlighted item into the closed box, and BuildListControlImages does this for a control at
// rest. DropDownPopup rebuilds the list when the highlight moves and returns the chosen index
// without storing it in the control. First, Last and Rows describe one scroll window and have to
// be kept in step.
constexpr UINT32 kClear = 0x00000000u;
constexpr UINT32 kBorder = DROP_DOWN_BORDER;
constexpr UINT32 kWhite = 0xFFFFFFFFu;
constexpr UINT32 kShadeF8 = 0xFFF8F8F8u;
constexpr UINT32 kShadeF0 = 0xFFF0F0F0u;
constexpr UINT32 kShadeE8 = 0xFFE8E8E8u;
constexpr UINT32 kShadeE0 = 0xFFE0E0E0u;

}  // namespace

// The box ends: a gray border rounded at the outer corners, a white body
// that darkens towards the bottom. The right end is the mirror image of the
// left one, except that its inner column darkens two rows earlier.
CONST UINT32 mDropDownLeftEnd[DROP_DOWN_END_HEIGHT * DROP_DOWN_END_WIDTH] = {
    kClear, kClear, kBorder, kBorder, kBorder,  // row 0
    kClear, kBorder, kWhite, kWhite, kWhite,  // row 1
    kBorder, kWhite, kWhite, kWhite, kWhite,  // row 2
    kBorder, kWhite, kWhite, kWhite, kWhite,  // row 3
    kBorder, kWhite, kWhite, kWhite, kWhite,  // row 4
    kBorder, kWhite, kWhite, kWhite, kWhite,  // row 5
    kBorder, kWhite, kWhite, kWhite, kWhite,  // row 6
    kBorder, kWhite, kWhite, kWhite, kWhite,  // row 7
    kBorder, kWhite, kWhite, kWhite, kWhite,  // row 8
    kBorder, kWhite, kWhite, kWhite, kWhite,  // row 9
    kBorder, kWhite, kWhite, kWhite, kWhite,  // row 10
    kBorder, kWhite, kWhite, kWhite, kWhite,  // row 11
    kBorder, kWhite, kWhite, kWhite, kWhite,  // row 12
    kBorder, kShadeF8, kShadeF8, kShadeF8, kShadeF8,  // row 13
    kBorder, kShadeF8, kShadeF8, kShadeF8, kShadeF8,  // row 14
    kBorder, kShadeF0, kShadeF0, kShadeF0, kShadeF0,  // row 15
    kBorder, kShadeF0, kShadeF0, kShadeF0, kShadeF0,  // row 16
    kBorder, kShadeF0, kShadeF0, kShadeF0, kShadeF0,  // row 17
    kBorder, kShadeE8, kShadeE8, kShadeE8, kShadeE8,  // row 18
    kBorder, kShadeE8, kShadeE8, kShadeE8, kShadeE8,  // row 19
    kBorder, kShadeE0, kShadeE0, kShadeE0, kShadeE0,  // row 20
    kClear, kBorder, kShadeE0, kShadeE0, kShadeE0,  // row 21
    kClear, kClear, kBorder, kBorder, kBorder,  // row 22
};

CONST UINT32 mDropDownRightEnd[DROP_DOWN_END_HEIGHT * DROP_DOWN_END_WIDTH] = {
    kBorder, kBorder, kBorder, kClear, kClear,  // row 0
    kWhite, kWhite, kWhite, kBorder, kClear,  // row 1
    kWhite, kWhite, kWhite, kWhite, kBorder,  // row 2
    kWhite, kWhite, kWhite, kWhite, kBorder,  // row 3
    kWhite, kWhite, kWhite, kWhite, kBorder,  // row 4
    kWhite, kWhite, kWhite, kWhite, kBorder,  // row 5
    kWhite, kWhite, kWhite, kWhite, kBorder,  // row 6
    kWhite, kWhite, kWhite, kWhite, kBorder,  // row 7
    kWhite, kWhite, kWhite, kWhite, kBorder,  // row 8
    kWhite, kWhite, kWhite, kWhite, kBorder,  // row 9
    kWhite, kWhite, kWhite, kWhite, kBorder,  // row 10
    kShadeF8, kWhite, kWhite, kWhite, kBorder,  // row 11
    kShadeF8, kWhite, kWhite, kWhite, kBorder,  // row 12
    kShadeF0, kShadeF8, kShadeF8, kShadeF8, kBorder,  // row 13
    kShadeF0, kShadeF8, kShadeF8, kShadeF8, kBorder,  // row 14
    kShadeF0, kShadeF0, kShadeF0, kShadeF0, kBorder,  // row 15
    kShadeE8, kShadeF0, kShadeF0, kShadeF0, kBorder,  // row 16
    kShadeE8, kShadeF0, kShadeF0, kShadeF0, kBorder,  // row 17
    kShadeE0, kShadeE8, kShadeE8, kShadeE8, kBorder,  // row 18
    kShadeE0, kShadeE8, kShadeE8, kShadeE8, kBorder,  // row 19
    kShadeE0, kShadeE0, kShadeE0, kShadeE0, kBorder,  // row 20
    kShadeE0, kShadeE0, kShadeE0, kBorder, kClear,  // row 21
    kBorder, kBorder, kBorder, kClear, kClear,  // row 22
};

// The arrow: a downward triangle, 9 pixels wide on its first row.
CONST UINT32 mDropDownArrow[DROP_DOWN_ARROW_HEIGHT * DROP_DOWN_ARROW_WIDTH] = {
    kClear, kBorder, kBorder, kBorder, kBorder, kBorder, kBorder, kBorder, kBorder, kBorder, kClear, kClear,  // row 0
    kClear, kClear, kBorder, kBorder, kBorder, kBorder, kBorder, kBorder, kBorder, kClear, kClear, kClear,  // row 1
    kClear, kClear, kClear, kBorder, kBorder, kBorder, kBorder, kBorder, kClear, kClear, kClear, kClear,  // row 2
    kClear, kClear, kClear, kClear, kBorder, kBorder, kBorder, kClear, kClear, kClear, kClear, kClear,  // row 3
    kClear, kClear, kClear, kClear, kClear, kBorder, kClear, kClear, kClear, kClear, kClear, kClear,  // row 4
};

namespace {

// These records point at constant tables, cast to fit the field. They serve as copy sources and
// must not go to FreePicture, which would release static memory.
BLT_IMAGE mLeftEnd = {const_cast<UINT32 *>(mDropDownLeftEnd), DROP_DOWN_END_HEIGHT, DROP_DOWN_END_WIDTH};
BLT_IMAGE mRightEnd = {const_cast<UINT32 *>(mDropDownRightEnd), DROP_DOWN_END_HEIGHT, DROP_DOWN_END_WIDTH};
BLT_IMAGE mArrow = {const_cast<UINT32 *>(mDropDownArrow), DROP_DOWN_ARROW_HEIGHT, DROP_DOWN_ARROW_WIDTH};

UINT16 CountListItems(DIALOG_ITEM **Items) {
  UINT16 Count = 0;
  // The cap keeps the 16-bit counter from wrapping to 0 on a very long list.
  while (Items != nullptr && Items[Count] != nullptr && Count < 0xFFFF) {
    ++Count;
  }
  return Count;
}

// The glyph-run width of an item's text at the body factor, + 1.
UINT32 ItemTextWidth(CONST CHAR16 *Text) {
  STRING_IMAGE Image = {};
  Image.Text = const_cast<CHAR16 *>(Text != nullptr ? Text : u" ");
  UINT32 Width = 0;
  if (!EFI_ERROR(BuildGlyphRun(&Image))) {
    Width = Image.GlyphWidth / TEXT_FACTOR_BODY + 1;
  }
  ResetStringImage(&Image);
  return Width;
}

// The colour a button picture is filled with: its first column's pixel on
// its middle row (the layout's buttons have rounded corners, so their very
// first pixel lies outside the button, in the page's white).
UINT32 ButtonFill(CONST BLT_IMAGE *Picture) {
  if (Picture == nullptr || Picture->Pixels == nullptr || Picture->Height == 0) {
    return COLOR_WHITE;
  }
  // For a picture 40 wide and 23 high this is row 11, pixel 440.
  return Picture->Pixels[(UINTN)(Picture->Height / 2) * Picture->Width];
}

}  // namespace

BLT_IMAGE *DropDownLeftEndPicture(VOID) { return &mLeftEnd; }
BLT_IMAGE *DropDownRightEndPicture(VOID) { return &mRightEnd; }
BLT_IMAGE *DropDownArrowPicture(VOID) { return &mArrow; }

// Count must be the number the array was made with. Records of rows that were not built are still
// zeroed, so a half-built array can be passed as well.
VOID FreeListRowImages(BLT_IMAGE **Rows, UINT16 Count) {
  if (Rows == nullptr || *Rows == nullptr) {
    return;
  }
  for (UINT16 K = 0; K < Count; ++K) {
    FreeImage(&(*Rows)[K]);
  }
  FreePool(*Rows);
  *Rows = nullptr;
}

// Renders Count items in a normal and a selected look into two arrays indexed by item number.
// First and Last are checked but do not limit the work. On success the caller frees both arrays
// with FreeListRowImages; after a failed allocation neither is left.
EFI_STATUS BuildListRowImages(DIALOG_ITEM **Items, UINT16 Count, UINT16 First, UINT16 Last, BLT_IMAGE **Normal,
                              BLT_IMAGE **Selected) {
  if (Items == nullptr || Normal == nullptr || Selected == nullptr || Count == 0 || First > Last || Last >= Count) {
    return EFI_INVALID_PARAMETER;
  }
  if (mScreen == nullptr) {
    return EFI_NOT_READY;
  }
  *Normal = static_cast<BLT_IMAGE *>(AllocateZeroPool(Count * sizeof(BLT_IMAGE)));
  *Selected = static_cast<BLT_IMAGE *>(AllocateZeroPool(Count * sizeof(BLT_IMAGE)));
  if (*Normal == nullptr || *Selected == nullptr) {
    FreeListRowImages(Normal, Count);
    FreeListRowImages(Selected, Count);
    return EFI_OUT_OF_RESOURCES;
  }
  // The widest text sets one width for the rows, so that they stack into a list with straight
  // edges.
  UINT32 Wr = 0;
  for (UINT16 K = 0; K < Count; ++K) {
    UINT32 W = ItemTextWidth(Items[K]->Text);
    Wr = W > Wr ? W : Wr;
  }
  Wr += DROP_DOWN_ROW_PAD;
  CONST COLOR_PAIR *Colors = &mScreen->ButtonText[0];
  // The two looks differ in their fill; the text colours are those of the normal button in both.
  UINT32 NormalFill = ButtonFill(&mScreen->ButtonPicture);
  UINT32 SelectedFill = ButtonFill(&mScreen->ButtonSelectedPicture);
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT16 K = 0; K < Count && !EFI_ERROR(Status); ++K) {
    CONST CHAR16 *Text = Items[K]->Text != nullptr && Items[K]->Text[0] != 0 ? Items[K]->Text : u" ";
    BLT_IMAGE *Rendered = RenderTextPicture(Text, Colors->Foreground, Colors->Background, TEXT_FACTOR_BODY);
    if (Rendered == nullptr || EFI_ERROR(CreateImage(&(*Normal)[K], Rendered->Height, Wr, NormalFill)) ||
        EFI_ERROR(CreateImage(&(*Selected)[K], Rendered->Height, Wr, SelectedFill))) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      // The text sits in the middle of the row's four spare columns.
      AlphaBlit(&(*Normal)[K], Rendered, 0, DROP_DOWN_ROW_PAD / 2);
      AlphaBlit(&(*Selected)[K], Rendered, 0, DROP_DOWN_ROW_PAD / 2);
    }
    FreePicture(&Rendered);
  }
  if (EFI_ERROR(Status)) {
    FreeListRowImages(Normal, Count);
    FreeListRowImages(Selected, Count);
  }
  return Status;
}

// Returns the closed box and hands the list back through Popup; either both are made or neither.
// *Popup must be NULL on entry, since a picture held there would be lost. Last = 0 asks for the
// whole list and replaces First, Last and Rows. Otherwise Rows must equal Last - First + 1, as the
// height of a row is worked out from it.
BLT_IMAGE *BuildDropDownImages(DIALOG_ITEM **Items, BLT_IMAGE **Popup, UINT16 Highlight, UINT16 Count, UINT16 Rows,
                               UINT16 First, UINT16 Last) {
  if (Last == 0) {
    First = 0;
    Last = Count != 0 ? (UINT16)(Count - 1) : 0;
    Rows = Count;
  }
  if (Items == nullptr || Popup == nullptr || *Popup != nullptr || Count == 0 || Highlight >= Count || Rows == 0 ||
      First > Last || Last >= Count) {
    return nullptr;
  }
  BLT_IMAGE *Normal = nullptr;
  BLT_IMAGE *Selected = nullptr;
  if (EFI_ERROR(BuildListRowImages(Items, Count, First, Last, &Normal, &Selected))) {
    return nullptr;
  }
  UINT32 Width = Normal[0].Width;
  UINT32 Height = 0;
  // Last is below Count and so at most 0xFFFE, which lets this 16-bit loop end.
  for (UINT16 K = First; K <= Last; ++K) {
    Height += Normal[K].Height;
  }
  BLT_IMAGE *List = NewPicture(Height, Width);
  // Height / Rows is the height of one row: 20 rows of 19 pixels give 380 / 20 + 2 = 21 for the
  // box.
  BLT_IMAGE *Box = NewPicture(Height / Rows + 2, Width + DROP_DOWN_BOX_PAD);
  if (List != nullptr && Box != nullptr) {
    UINT32 Y = 0;
    for (UINT16 K = First; K <= Last; ++K) {
      CopyImage(List, K == Highlight ? &Selected[K] : &Normal[K], Y, 0);
      Y += Normal[K].Height;
    }
    CopyImage(Box, &mLeftEnd, 0, 0);
    CopyImage(Box, &mRightEnd, 0, Box->Width - DROP_DOWN_END_WIDTH);
    UINT32 Fill = ButtonFill(&mScreen->ButtonPicture);
    for (UINT32 Row = 0; Row < Box->Height; ++Row) {
      SetMem32(Box->Pixels + (UINTN)Row * Box->Width + DROP_DOWN_END_WIDTH,
               (UINTN)(Box->Width - 2 * DROP_DOWN_END_WIDTH) * sizeof(UINT32), Fill);
    }
    AlphaBlit(Box, &Selected[Highlight], DROP_DOWN_ITEM_Y, DROP_DOWN_ITEM_X);
    AlphaBlit(Box, &mArrow, DROP_DOWN_ARROW_Y, Width);
    *Popup = List;
  } else {
    FreePicture(&List);
    FreePicture(&Box);
  }
  FreeListRowImages(&Normal, Count);
  FreeListRowImages(&Selected, Count);
  return Box;
}

EFI_STATUS BuildListControlImages(LIST_CONTROL **List, BLT_IMAGE **Label, BLT_IMAGE **Box, BLT_IMAGE **Popup,
                                  UINT16 *Count) {
  if (List == nullptr || *List == nullptr || Label == nullptr || Box == nullptr || Popup == nullptr ||
      Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The three pointers must be NULL or hold pool pictures, which are released before new ones are
  // built. Popup in particular has to be NULL for BuildDropDownImages to accept it.
  FreePicture(Label);
  FreePicture(Box);
  FreePicture(Popup);
  LIST_CONTROL *Control = *List;
  CONST COLOR_PAIR *Colors = StatementColor(LOOK_NORMAL);
  *Label = RenderTextPicture(Control->Label, Colors->Foreground, Colors->Background, TEXT_FACTOR_BODY);
  *Count = CountListItems(Control->Items);
  *Box = BuildDropDownImages(Control->Items, Popup, Control->Selected, *Count, 0, 0, 0);
  // A control may have no label, but a label that could not be drawn fails the call. An empty item
  // list ends here too, as it yields no box.
  if ((*Label == nullptr && Control->Label != nullptr) || *Box == nullptr) {
    FreePicture(Label);
    FreePicture(Box);
    FreePicture(Popup);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

// Moves the window just far enough to contain Selected. With 50 items and 20 rows, window 0 to 19
// and Selected 30 give 11 to 30; window 25 to 44 and Selected 10 give 10 to 29. A selection
// already inside the window moves nothing.
VOID ClampScrollWindow(UINT16 *First, UINT16 *Last, UINT16 *Rows, UINT16 Count, UINT16 Selected) {
  if (First == nullptr || Last == nullptr || Rows == nullptr) {
    return;
  }
  if (*Rows > Count) {
    *Rows = Count;
  }
  if (Selected > *Last) {
    *Last = Selected;
    *First = *Rows >= Selected + 1 ? 0 : (UINT16)(Selected - *Rows + 1);
  } else if (Selected < *First) {
    *First = Selected;
    *Last = (UINT16)(Selected + *Rows - 1);
    // A window reaching past the list is pulled back to end at the last item: with 50 items and 20
    // rows, a window starting at 40 would run to 59 and becomes 30 to 49.
    if (Count == 0 || *Last >= Count - 1) {
      *Last = Count != 0 ? (UINT16)(Count - 1) : 0;
      *First = *Rows >= Count ? 0 : (UINT16)(Count - *Rows);
    }
  }
}

// Opens the list at Y, X and polls until a choice or a cancel. Drawing goes to a copy, so Canvas
// stays as it was, but the list is still on the screen at return and the caller has to repaint. A
// cancel, or pictures that cannot be made at the start, give the index selected before; bad
// arguments give 0.
UINT32 DropDownPopup(UINT32 Y, UINT32 X, UINT32 Unused1, UINT32 Unused2, LIST_CONTROL **List, BLT_IMAGE *Canvas,
                     UINT16 Count) {
  (void)Unused1;
  (void)Unused2;
  if (List == nullptr || *List == nullptr || Canvas == nullptr || Canvas->Pixels == nullptr || Count == 0 ||
      (*List)->Selected >= Count) {
    return 0;
  }
  LIST_CONTROL *Control = *List;
  BLT_IMAGE *Copy = NewPicture(Canvas->Height, Canvas->Width);
  if (Copy == nullptr) {
    return Control->Selected;
  }
  CopyImage(Copy, Canvas, 0, 0);
  UINT16 Rows = Count < INPUT_POPUP_MAX_ROWS ? Count : INPUT_POPUP_MAX_ROWS;
  UINT16 First = 0;
  UINT16 Last = (UINT16)(Rows - 1);
  ClampScrollWindow(&First, &Last, &Rows, Count, Control->Selected);
  UINT16 Highlight = Control->Selected;
  UINT32 Result = Control->Selected;
  BLT_IMAGE *Popup = nullptr;
  BLT_IMAGE *Box = BuildDropDownImages(Control->Items, &Popup, Highlight, Count, Rows, First, Last);
  FreePicture(&Box);
  if (Popup == nullptr) {
    FreePicture(&Copy);
    return Result;
  }
  CopyImage(Copy, Popup, Y, X);
  PresentScreen(TRUE, Copy->Pixels, 0, 0, 0, 0, Copy->Width, Copy->Height, 0);
  // At least 1, since the pointer's offset is divided by it.
  UINT32 RowHeight = Popup->Height / Rows != 0 ? Popup->Height / Rows : 1;
  for (;;) {
    // Stall counts microseconds, so pointer and keyboard are polled at most about once a
    // millisecond.
    gBS->Stall(1000);
    // With the text front end the pointer is not polled, and the error status makes the tests
    // below ignore what mPointerEvent holds.
    EFI_STATUS Pointer = IsTextFrontEnd() ? EFI_NOT_READY : PollPointer(&mPointerEvent, Copy);
    EFI_INPUT_KEY Key = {};
    EFI_STATUS KeyStatus = DialogReadKey(&Key);
    UINT16 Moved = Highlight;
    // The sums are made in 64 bits so that a position near the 32-bit limit cannot wrap.
    BOOLEAN Over = mPointerEvent.X >= X && mPointerEvent.X < (UINT64)X + Popup->Width && mPointerEvent.Y >= Y &&
                   mPointerEvent.Y < (UINT64)Y + Popup->Height;
    // The lowest four pixel rows do not move the highlight, though a click there still counts as
    // over the list. At Y 100 and height 60, pointer rows 100 to 155 choose an item.
    if (!EFI_ERROR(Pointer) && Over && mPointerEvent.Y + 5 <= (UINT64)Y + Popup->Height) {
      // With First 11, rows of 19 pixels and the pointer 45 below the top, this is 11 + 2 = 13.
      UINT32 Pointed = First + (UINT32)(mPointerEvent.Y - Y) / RowHeight;
      Moved = (UINT16)(Pointed > Last ? Last : Pointed);
    } else if (!EFI_ERROR(KeyStatus) && Key.ScanCode == DIALOG_SCAN_UP) {
      Moved = Highlight > 0 ? (UINT16)(Highlight - 1) : 0;
    } else if (!EFI_ERROR(KeyStatus) && Key.ScanCode == DIALOG_SCAN_DOWN) {
      Moved = Highlight + 1u < Count ? (UINT16)(Highlight + 1) : Highlight;
    } else if (!EFI_ERROR(Pointer)) {
      DrawPointerCursor(&mPointerEvent, Copy);
    }
    if (Moved != Highlight) {
      Highlight = Moved;
      // The window follows the highlight, a full window at a time.
      if (Highlight > Last) {
        // Window 0 to 19 and highlight 20 give 1 to 20, so the highlight becomes the last visible
        // row.
        Last = Highlight;
        First = (UINT16)(Highlight - (Rows - 1));
      } else if (Highlight < First) {
        First = Highlight;
        Last = (UINT16)(Highlight + (Rows - 1));
      }
      BLT_IMAGE *Rebuilt = nullptr;
      Box = BuildDropDownImages(Control->Items, &Rebuilt, Highlight, Count, Rows, First, Last);
      FreePicture(&Box);
      if (Rebuilt != nullptr) {
        FreePicture(&Popup);
        Popup = Rebuilt;
        CopyImage(Copy, Popup, Y, X);
        // Just the list's rectangle is sent. It is narrower than Copy, so the last argument gives
        // the byte length of a full row of Copy.
        PresentScreen(FALSE, Copy->Pixels, X, Y, X, Y, Popup->Width, Popup->Height, (UINTN)Copy->Width * sizeof(UINT32));
      }
    }
    // A click on the list takes the highlighted item; one outside closes it with the old
    // selection.
    if (!EFI_ERROR(Pointer) && mPointerEvent.LeftClick) {
      if (Over) {
        Result = Highlight;
      }
      break;
    }
    if (EFI_ERROR(KeyStatus)) {
      continue;
    }
    if (Key.UnicodeChar == DIALOG_CHAR_ENTER) {
      Result = Highlight;
      break;
    }
    // Result still holds the selection from before, so leaving this way changes nothing.
    if (Key.ScanCode == DIALOG_SCAN_ESC || Key.UnicodeChar == INPUT_CHAR_TAB) {
      break;
    }
  }
  FreePicture(&Popup);
  FreePicture(&Copy);
  // The click is used up; left set, it could be taken for a new one by the next reader of
  // mPointerEvent.
  mPointerEvent.LeftClick = FALSE;
  return Result;
}
