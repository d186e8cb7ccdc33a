/** @file
  The dialog elements, each built as a picture of its own (title, header
  picture, text lines with TAB columns, progress bars, the item buttons
  with their scroll window, the countdown, the input box, the Esc button),
  and the text rows of the 80x25 front end. A builder whose memory cannot
  be had returns NULL and its element is left out of the dialog.
**/
#include "Dialog.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UiSupportLib.h>

namespace {

// Turns NULL-terminated lists of dialog lines, progress entries and items into two kinds of
// output: pictures for the graphic screen and fixed-width character rows for the text screen.
// Pictures are made by rendering text, widening the screen's own button and bar pictures with
// StretchImage, and pasting the parts into a new picture that the caller owns. BuildItemListImage
// also hands back where each item starts, which PointedItem searches to turn a pointer offset into
// an item index. The row builders count first, reserve one block with NewRowBlock and then fill
// it.
UINTN CountTabs(CONST CHAR16 *Text) {
  UINTN Count = 0;
  for (; Text != nullptr && *Text != 0; ++Text) {
    Count += *Text == u'\t';
  }
  return Count;
}

// The text after the M-th TAB (the whole text for M = 0); NULL when the
// text has fewer TABs.
CONST CHAR16 *AfterTab(CONST CHAR16 *Text, UINTN M) {
  for (UINTN Seen = 0; Seen < M; ++Text) {
    if (*Text == 0) {
      return nullptr;
    }
    Seen += *Text == u'\t';
  }
  return Text;
}

UINTN ListLength(VOID **List) {
  UINTN Count = 0;
  while (List != nullptr && List[Count] != nullptr) {
    ++Count;
  }
  return Count;
}

CONST COLOR_PAIR *NormalText() { return StatementColor(LOOK_NORMAL); }

// A pool copy of Text cut before its M-th TAB (whole when it has fewer).
CHAR16 *CopyBeforeTab(CONST CHAR16 *Text, UINTN M) {
  // With M of at least 1 the copy holds at most M - 1 TABs. BuildLinesImage relies on this to come
  // to an end when it calls itself.
  UINTN Length = 0;
  for (UINTN Seen = 0; Text[Length] != 0; ++Length) {
    if (Text[Length] == u'\t' && ++Seen == M) {
      break;
    }
  }
  CHAR16 *Copy = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Copy != nullptr) {
    CopyMem(Copy, Text, Length * sizeof(CHAR16));
    Copy[Length] = 0;
  }
  return Copy;
}

// The glyph-run width of Text at the body factor (+1), as the item list measures it.
UINT32 MeasureText(CONST CHAR16 *Text) {
  STRING_IMAGE Image = {};
  Image.Text = const_cast<CHAR16 *>(Text);
  UINT32 Width = 0;
  if (!EFI_ERROR(BuildGlyphRun(&Image))) {
    Width = Image.GlyphWidth / TEXT_FACTOR_BODY + 1;
  }
  ResetStringImage(&Image);
  return Width;
}

TEXT_ROWS_RECORD *NewRowBlock(UINT32 Count) {
  if (Count == 0) {
    return nullptr;
  }
  // Record and characters share one allocation, so a single FreePool releases both. The rows have
  // a fixed pitch of DIALOG_ROW_CHARS and no terminating zero, so a reader must bring its own
  // length.
  UINTN Size = sizeof(TEXT_ROWS_RECORD) + (UINTN)Count * DIALOG_ROW_CHARS * sizeof(CHAR16);
  TEXT_ROWS_RECORD *Block = static_cast<TEXT_ROWS_RECORD *>(AllocatePool(Size));
  if (Block == nullptr) {
    return nullptr;
  }
  Block->Rows = reinterpret_cast<CHAR16 *>(Block + 1);
  Block->Count = Count;
  for (UINTN K = 0; K < (UINTN)Count * DIALOG_ROW_CHARS; ++K) {
    Block->Rows[K] = u' ';
  }
  return Block;
}

// Copies at most MaxChars characters of Text into a row.
VOID PutRowText(CHAR16 *Row, UINT32 Column, CONST CHAR16 *Text, UINT32 MaxChars) {
  if (Text == nullptr) {
    return;
  }
  UINTN Length = StrLen(Text);
  // The column is tested before the subtraction below, which is unsigned and would wrap to a huge
  // limit for a column beyond the row.
  if (Column >= DIALOG_ROW_CHARS) {
    return;
  }
  if (MaxChars > DIALOG_ROW_CHARS - Column) {
    MaxChars = DIALOG_ROW_CHARS - Column;
  }
  BoundedCopy(Row + Column, (UINTN)MaxChars * sizeof(CHAR16), Text, Length * sizeof(CHAR16));
}

}  // namespace

CHAR16 *RowOf(TEXT_ROWS_RECORD *Block, UINT32 Index) {
  return Block->Rows + (UINTN)Index * DIALOG_ROW_CHARS;
}

// Widens a picture without distorting its ends: the halves move to the two edges and the gap
// repeats each row's middle pixel. For a picture 10 wide and Width 16, columns 0 to 4 are the old
// left half, 5 to 10 repeat the pixel of column 5, and 11 to 15 are the old columns 5 to 9. A
// smaller Width gives a plain copy.
BLT_IMAGE *StretchImage(BLT_IMAGE *Picture, UINT32 Width) {
  if (Picture == nullptr || Picture->Pixels == nullptr) {
    return nullptr;
  }
  UINT32 W = Picture->Width;
  if (Width < W) {
    Width = W;
  }
  BLT_IMAGE *Out = NewPicture(Picture->Height, Width);
  if (Out == nullptr) {
    return nullptr;
  }
  CopyImage(Out, Picture, 0, 0);
  // This copy overwrites part of the first one when the two overlap. The fill has to come last, as
  // it covers the place where they meet or leave a gap.
  CopyImage(Out, Picture, 0, Width - W);
  if (Width > W) {
    for (UINT32 Row = 0; Row < Picture->Height; ++Row) {
      UINT32 Middle = Picture->Pixels[(UINTN)Row * W + W / 2];
      SetMem32(Out->Pixels + (UINTN)Row * Width + W / 2, (UINTN)(Width - W) * sizeof(UINT32), Middle);
    }
  }
  return Out;
}

BLT_IMAGE *BuildTitleImage(CONST CHAR16 *Title) {
  if (Title == nullptr || Title[0] == 0) {
    return nullptr;
  }
  return RenderTextPicture(Title, DIALOG_TITLE_COLOR, COLOR_CLEAR, TEXT_FACTOR_TITLE);
}

// A 0 by 0 picture and NULL mean different things: the empty picture stands for a header whose
// image is missing or refused, NULL for no header, an unknown format or lack of memory. A given
// picture is copied, so freeing the result does not touch the caller's image.
BLT_IMAGE *BuildHeaderImage(DIALOG_HEADER *Header) {
  if (Header == nullptr) {
    return nullptr;
  }
  if (Header->Format == DIALOG_HEADER_FORMAT_BLT) {
    BLT_IMAGE *Given = static_cast<BLT_IMAGE *>(Header->Image);
    if (Given == nullptr || Given->Pixels == nullptr) {
      return NewPicture(0, 0);
    }
    BLT_IMAGE *Copy = NewPicture(Given->Height, Given->Width);
    if (Copy != nullptr) {
      CopyImage(Copy, Given, 0, 0);
    }
    return Copy;
  }
  if (Header->Format != DIALOG_HEADER_FORMAT_BMP) {
    return nullptr;
  }
  BLT_IMAGE *Picture = NewPicture(0, 0);
  if (Picture == nullptr) {
    return nullptr;
  }
  // A caller's BMP goes through the checked converter; one it refuses is no picture.
  if (Header->Image != nullptr && Header->ImageSize >= 54) {
    BLT_IMAGE Converted = {};
    if (!EFI_ERROR(LoadBmpPicture(static_cast<CONST UINT8 *>(Header->Image), Header->ImageSize, &Converted))) {
      *Picture = Converted;
    }
  }
  return Picture;
}

// Lays out TAB columns from right to left. M is the highest TAB count among the lines; the text
// after the M-th TAB forms the last column, and what stands before it is built by this same method
// from cut copies. For "A TAB B TAB C" and "D", M is 2: this call draws "C" and a blank, the next
// one "B" and a blank, the innermost "A" and "D". Foreground and Background must point to colours.
BLT_IMAGE *BuildLinesImage(DIALOG_LINE **Lines, UINT32 *Foreground, UINT32 *Background) {
  UINTN Count = ListLength(reinterpret_cast<VOID **>(Lines));
  if (Count == 0) {
    return nullptr;
  }
  UINTN M = 0;
  for (UINTN K = 0; K < Count; ++K) {
    UINTN Tabs = CountTabs(Lines[K]->Text);
    M = Tabs > M ? Tabs : M;
  }
  // The columns before the last one, built first from cut copies of the lines.
  BLT_IMAGE *Left = nullptr;
  if (M > 0) {
    DIALOG_LINE *Copies = static_cast<DIALOG_LINE *>(AllocateZeroPool(Count * sizeof(DIALOG_LINE)));
    DIALOG_LINE **CopyList = static_cast<DIALOG_LINE **>(AllocateZeroPool((Count + 1) * sizeof(DIALOG_LINE *)));
    if (Copies != nullptr && CopyList != nullptr) {
      BOOLEAN Complete = TRUE;
      for (UINTN K = 0; K < Count && Complete; ++K) {
        Copies[K].Grayed = Lines[K]->Grayed;
        // Colour 0 selects the common foreground, so a line's own colour reaches just the text
        // after the M-th TAB. The gray look does carry over.
        Copies[K].Color = 0;
        Copies[K].Text = CopyBeforeTab(Lines[K]->Text != nullptr ? Lines[K]->Text : u" ", M);
        Complete = Copies[K].Text != nullptr;
        CopyList[K] = &Copies[K];
      }
      if (Complete) {
        Left = BuildLinesImage(CopyList, Foreground, Background);
      }
      for (UINTN K = 0; K < Count; ++K) {
        if (Copies[K].Text != nullptr) {
          FreePool(Copies[K].Text);
        }
      }
    }
    if (Copies != nullptr) {
      FreePool(Copies);
    }
    if (CopyList != nullptr) {
      FreePool(CopyList);
    }
  }
  UINT32 Lw = PictureWidth(Left);

  BLT_IMAGE **Rendered = static_cast<BLT_IMAGE **>(AllocateZeroPool(Count * sizeof(BLT_IMAGE *)));
  if (Rendered == nullptr) {
    FreePicture(&Left);
    return nullptr;
  }
  UINT32 Height = 0;
  UINT32 Widest = 0;
  for (UINTN K = 0; K < Count; ++K) {
    DIALOG_LINE *Line = Lines[K];
    if (Line->Text == nullptr) {
      continue;
    }
    // A line with fewer TABs, or with nothing after the last one, draws a blank. It thus takes up
    // a row in this column and the lines below it stay beside their left parts.
    CONST CHAR16 *Text = AfterTab(Line->Text, M);
    if (Text == nullptr || *Text == 0) {
      Text = u" ";
    }
    UINT32 Color = Line->Color != 0 ? Line->Color : *Foreground;
    BLT_IMAGE *Picture = RenderTextPicture(Text, Color, *Background, TEXT_FACTOR_BODY);
    if (Picture != nullptr && Line->Grayed != 0) {
      // The gray look comes back in the fourth slot and replaces the coloured pixels, which are
      // freed first. If it cannot be made, the line stays coloured.
      BLT_IMAGE Looks[4] = {*Picture, {}, {}, {}};
      if (!EFI_ERROR(MakeGrayImage(Looks))) {
        FreeImage(Picture);
        *Picture = Looks[3];
      }
    }
    Rendered[K] = Picture;
    if (Picture != nullptr) {
      Height += Picture->Height + 1;
      Widest = Picture->Width > Widest ? Picture->Width : Widest;
    }
  }
  BLT_IMAGE *Block = nullptr;
  if (Height != 0 || Left != nullptr) {
    UINT32 BlockHeight = Height > PictureHeight(Left) ? Height : PictureHeight(Left);
    Block = NewPicture(BlockHeight, Widest + Lw);
  }
  if (Block != nullptr) {
    UINT32 Row = 0;
    for (UINTN K = 0; K < Count; ++K) {
      if (Rendered[K] != nullptr) {
        CopyImage(Block, Rendered[K], Row, Lw);
        Row += Rendered[K]->Height + 1;
      }
    }
    if (Left != nullptr) {
      CopyImage(Block, Left, 0, 0);
    }
    TrimImageColumns(Block, Background);
  }
  for (UINTN K = 0; K < Count; ++K) {
    FreePicture(&Rendered[K]);
  }
  FreePool(Rendered);
  FreePicture(&Left);
  return Block;
}

BLT_IMAGE *BuildProgressImage(PROGRESS_LINE **Progress) {
  UINTN Count = ListLength(reinterpret_cast<VOID **>(Progress));
  if (Count == 0 || mScreen == nullptr) {
    return nullptr;
  }
  CONST COLOR_PAIR *Colors = NormalText();
  UINT32 Foreground = Colors->Foreground;
  UINT32 Background = Colors->Background;
  BLT_IMAGE **Labels = static_cast<BLT_IMAGE **>(AllocateZeroPool(Count * sizeof(BLT_IMAGE *)));
  if (Labels == nullptr) {
    return nullptr;
  }
  UINT32 Widest = 0;
  UINT32 Height = 0;
  for (UINTN K = 0; K < Count; ++K) {
    // The limit is written back into the caller's entry, and the fill width further down depends
    // on it.
    if (Progress[K]->Percent > 100) {
      Progress[K]->Percent = 100;
    }
    if (Progress[K]->Label != nullptr) {
      Labels[K] = RenderTextPicture(Progress[K]->Label, Foreground, Background, TEXT_FACTOR_BODY);
      Widest = PictureWidth(Labels[K]) > Widest ? PictureWidth(Labels[K]) : Widest;
      Height += PictureHeight(Labels[K]) + 3;
    }
  }
  // Room for one more bar is added because a bar starts at its label's top row and may be taller
  // than the last label.
  UINT32 BarHeight = PictureHeight(&mScreen->BarTrack) > PictureHeight(&mScreen->BarFill)
                         ? PictureHeight(&mScreen->BarTrack)
                         : PictureHeight(&mScreen->BarFill);
  BLT_IMAGE *Block = nullptr;
  if (Height + BarHeight != 0) {
    Block = NewPicture(Height + BarHeight, Widest + DIALOG_PROGRESS_EXTRA);
  }
  if (Block != nullptr) {
    UINT32 Y = 0;
    for (UINTN K = 0; K < Count; ++K) {
      BLT_IMAGE *Label = Labels[K];
      if (Label != nullptr) {
        CopyImage(Block, Label, Y, DIALOG_PROGRESS_LABEL_X + (Widest - Label->Width) / 2);
      }
      BLT_IMAGE *Track = StretchImage(&mScreen->BarTrack, mScreen->BarTrack.Width + DIALOG_PROGRESS_BAR);
      if (Track != nullptr) {
        CopyImage(Block, Track, Y, 0);
        FreePicture(&Track);
      }
      // Multiplying before dividing keeps the fraction. At 0 percent the fill has its plain
      // picture width, at 50 it gains half of DIALOG_PROGRESS_BAR, and at 100 as much as the track
      // does.
      BLT_IMAGE *Fill = StretchImage(&mScreen->BarFill,
                                     mScreen->BarFill.Width + Progress[K]->Percent * DIALOG_PROGRESS_BAR / 100);
      if (Fill != nullptr) {
        CopyImage(Block, Fill, Y, 0);
        FreePicture(&Fill);
      }
      Y += PictureHeight(Label) + 3;
    }
  }
  for (UINTN K = 0; K < Count; ++K) {
    FreePicture(&Labels[K]);
  }
  FreePool(Labels);
  return Block;
}

// Joins the item buttons into a column or a row, with the one at SelectedIndex in the selected
// look; an index beyond the list selects none. Positions receives a pool array that the caller
// must free, even when NULL is returned after it was made. Its starts refer to the whole list:
// when that is cut to a window, WindowStart tells how many pixel rows were skipped.
BLT_IMAGE *BuildItemListImage(DIALOG_ITEM **Items, BOOLEAN Vertical, UINT16 SelectedIndex, UINT32 MaxHeight,
                              UINT32 **Positions, UINT32 *WindowStart) {
  if (WindowStart != nullptr) {
    *WindowStart = 0;
  }
  if (Positions != nullptr) {
    *Positions = nullptr;
  }
  UINTN Count = ListLength(reinterpret_cast<VOID **>(Items));
  if (Items == nullptr || Positions == nullptr || mScreen == nullptr) {
    return nullptr;
  }
  *Positions = static_cast<UINT32 *>(AllocatePool((Count + 2) * sizeof(UINT32)));
  if (*Positions == nullptr) {
    return nullptr;
  }
  // Bytes of 0xFF make each entry 0xFFFFFFFF. The loop below sets the first Count entries, and
  // what is left behind them is the end mark PointedItem looks for.
  SetMem(*Positions, (Count + 2) * sizeof(UINT32), 0xFF);
  UINT32 Tw = 0;
  for (UINTN K = 0; K < Count; ++K) {
    if (Items[K]->Text != nullptr) {
      UINT32 W = MeasureText(Items[K]->Text);
      Tw = W > Tw ? W : Tw;
    }
  }
  BLT_IMAGE **Buttons = static_cast<BLT_IMAGE **>(AllocateZeroPool((Count + 1) * sizeof(BLT_IMAGE *)));
  if (Buttons == nullptr) {
    return nullptr;
  }
  UINT32 Running = 0;
  UINT32 Across = 0;  // widest (vertical) or tallest (horizontal) button
  UINT32 SelectedRow = 0;
  for (UINTN K = 0; K < Count; ++K) {
    (*Positions)[K] = Running;
    // An item without text has an entry in Positions but no button. The next item starts at the
    // same offset, and PointedItem then picks that later one.
    if (Items[K]->Text == nullptr) {
      continue;
    }
    BOOLEAN Selected = K == SelectedIndex;
    BLT_IMAGE *Picture = Selected ? &mScreen->ButtonSelectedPicture : &mScreen->ButtonPicture;
    CONST COLOR_PAIR *Colors = &mScreen->ButtonText[Selected ? 1 : 0];
    BLT_IMAGE *Button = StretchImage(Picture, Tw + Picture->Width);
    BLT_IMAGE *Text = RenderTextPicture(Items[K]->Text, Colors->Foreground, Colors->Background, TEXT_FACTOR_BODY);
    if (Button != nullptr && Text != nullptr) {
      INT32 Y = ((INT32)Button->Height - (INT32)Text->Height) / 2;
      INT32 X = ((INT32)Button->Width - (INT32)Text->Width) / 2;
      AlphaBlit(Button, Text, Y > 0 ? (UINT32)Y : 0, X > 0 ? (UINT32)X : 0);
    }
    FreePicture(&Text);
    Buttons[K] = Button;
    if (Button == nullptr) {
      continue;
    }
    if (Selected) {
      SelectedRow = Running;
    }
    if (Vertical) {
      Running += Button->Height + DIALOG_ITEM_GAP;
      Across = Button->Width > Across ? Button->Width : Across;
    } else {
      Running += Button->Width + DIALOG_ITEM_GAP;
      Across = Button->Height > Across ? Button->Height : Across;
    }
  }
  BLT_IMAGE *Block = Vertical ? NewPicture(Running, Across) : NewPicture(Across, Running);
  if (Block != nullptr) {
    for (UINTN K = 0; K < Count; ++K) {
      if (Buttons[K] == nullptr) {
        continue;
      }
      if (Vertical) {
        CopyImage(Block, Buttons[K], (*Positions)[K], (Across - Buttons[K]->Width) / 2);
      } else {
        CopyImage(Block, Buttons[K], 0, (*Positions)[K]);
      }
    }
  }
  for (UINTN K = 0; K < Count; ++K) {
    FreePicture(&Buttons[K]);
  }
  FreePool(Buttons);
  // A list taller than the room left shows a window around the selected button.
  if (Block != nullptr && Block->Height > MaxHeight && MaxHeight != 0) {
    // The top of the selected button goes to the middle of the window unless an end of the list is
    // nearer. With a list 300 high and MaxHeight 100, a button at 30 gives start 0, one at 120
    // gives 70 and one at 260 gives 200.
    UINT32 Half = MaxHeight / 2;
    UINT32 S = SelectedIndex < Count ? SelectedRow : 0;
    UINT32 Start = S < Half ? 0 : S > Block->Height - Half ? Block->Height - MaxHeight : S - Half;
    BLT_IMAGE *Window = NewPicture(MaxHeight, Block->Width);
    if (Window != nullptr) {
      CopyImageRegion(Window, Block, Start, 0);
      if (WindowStart != nullptr) {
        *WindowStart = Start;
      }
    }
    FreePicture(&Block);
    Block = Window;
  }
  return Block;
}

// Passing 0 as MaxHeight switches the scroll window off, so the column comes back at full height.
BLT_IMAGE *BuildButtonColumnImage(DIALOG_ITEM **Items, UINT16 SelectedIndex, UINT32 **Positions) {
  return BuildItemListImage(Items, TRUE, SelectedIndex, 0, Positions, nullptr);
}

// The digits come out lowest first and are turned round afterwards. The do loop runs at least
// once, so 0 seconds shows "0", and five digits hold the largest UINT16, 65535.
BLT_IMAGE *BuildCountdownImage(UINT16 Seconds, UINT32 *Foreground, UINT32 *Background) {
  CHAR16 Digits[6];
  UINTN Length = 0;
  CHAR16 Reverse[6];
  do {
    Reverse[Length++] = (CHAR16)(u'0' + Seconds % 10);
    Seconds /= 10;
  } while (Seconds != 0 && Length < 5);
  for (UINTN K = 0; K < Length; ++K) {
    Digits[K] = Reverse[Length - 1 - K];
  }
  Digits[Length] = 0;
  return RenderTextPicture(Digits, *Foreground, *Background, TEXT_FACTOR_BODY);
}

// Replaces the picture in place: on success Text holds the box with the text blended into its
// middle, and its former pixels are freed. On an error it is unchanged.
EFI_STATUS BoxInputText(BLT_IMAGE *Text) {
  if (Text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mScreen == nullptr) {
    return EFI_NOT_READY;
  }
  UINT32 Width = Text->Width + mScreen->InputBox.Width;
  Width = Width < 100 ? 100 : Width;
  BLT_IMAGE *Box = StretchImage(&mScreen->InputBox, Width);
  if (Box == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Text->Pixels != nullptr) {
    INT32 Y = ((INT32)Box->Height - (INT32)Text->Height) / 2;
    AlphaBlit(Box, Text, Y > 0 ? (UINT32)Y : 0, (Box->Width - Text->Width) / 2);
  }
  FreeImage(Text);
  *Text = *Box;
  // The record alone is freed, because its pixels now belong to Text.
  FreePool(Box);
  return EFI_SUCCESS;
}

EFI_STATUS DrawEscButton(BLT_IMAGE *Canvas) {
  if (Canvas == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DIALOG_ITEM *List[2] = {nullptr, nullptr};
  UINTN Count = 0;
  EFI_STATUS Status = AppendEscItem(List, &Count);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 *Positions = nullptr;
  // Index 255 lies beyond this one-item list, so the button gets the normal look.
  BLT_IMAGE *Button = BuildItemListImage(List, TRUE, 255, DIALOG_MAX_LIST_HEIGHT, &Positions, nullptr);
  if (Button != nullptr) {
    AlphaBlit(Canvas, Button, DIALOG_ESC_Y, DIALOG_ESC_X);
  } else {
    Status = EFI_OUT_OF_RESOURCES;
  }
  FreePicture(&Button);
  FreePoolAndNull(reinterpret_cast<VOID **>(&Positions));
  FreePoolAndNull(reinterpret_cast<VOID **>(&List[0]->Text));
  FreePoolAndNull(reinterpret_cast<VOID **>(&List[0]));
  return Status;
}

// Finds the last item that starts at or before Offset. With starts 0, 30, 60 and the end mark,
// offset 45 gives 1 and offset 500 gives 2, so the space behind the list counts for its last item.
// An empty or missing array gives -1.
INT32 PointedItem(CONST UINT32 *Positions, UINT32 Offset) {
  if (Positions == nullptr) {
    return -1;
  }
  INT32 Count = 0;
  while (Positions[Count] != 0xFFFFFFFFu && Positions[Count] <= Offset) {
    ++Count;
  }
  return Count - 1;
}

namespace {

// Puts Text wrapped into the block's rows from Row on (with Block NULL only
// counts them) and returns the row after its last. The rows after the first
// keep the line's own indent.
UINT32 PutWrappedLine(TEXT_ROWS_RECORD *Block, UINT32 Row, CONST CHAR16 *Text) {
  UINT32 Indent = 0;
  while (Text[Indent] == u' ') {
    ++Indent;
  }
  CHAR16 *Rows = Block != nullptr && Row < Block->Count ? RowOf(Block, Row) : nullptr;
  UINT32 Room = Rows != nullptr ? Block->Count - Row : 0;
  // Counting and writing go through the same call, so the second pass needs the rows the first one
  // found. An indent beyond half the line length is dropped, as it would leave little room for
  // words.
  return Row + TextWrapInto(Rows, DIALOG_ROW_CHARS, Room, 0, DIALOG_LINE_ROW_MAX,
                            Indent <= DIALOG_LINE_ROW_MAX / 2 ? Indent : 0, Text);
}

}  // namespace

TEXT_ROWS_RECORD *BuildLineRows(DIALOG_LINE **Lines) {
  // A line wider than a row goes on in the rows below it, broken between
  // words, so that every word of it is shown.
  UINTN Count = ListLength(reinterpret_cast<VOID **>(Lines));
  UINT32 Rows = 0;
  for (UINTN K = 0; K < Count; ++K) {
    if (Lines[K]->Text != nullptr) {
      Rows = PutWrappedLine(nullptr, Rows, Lines[K]->Text);
    }
  }
  TEXT_ROWS_RECORD *Block = NewRowBlock(Rows);
  if (Block == nullptr) {
    return nullptr;
  }
  UINT32 Row = 0;
  for (UINTN K = 0; K < Count; ++K) {
    if (Lines[K]->Text != nullptr) {
      Row = PutWrappedLine(Block, Row, Lines[K]->Text);
    }
  }
  return Block;
}

// Drops blank rows from the bottom upwards until the block fits into Room; rows with text are kept
// even if it is then still too high. With 6 rows, rows 1 and 4 blank and Room 5, row 4 goes and
// row 1 stays.
VOID FitRowsToRoom(TEXT_ROWS_RECORD *Block, UINT32 Room) {
  for (UINT32 K = Block != nullptr ? Block->Count : 0; K > 0 && Block->Count > Room; --K) {
    CHAR16 *Row = RowOf(Block, K - 1);
    BOOLEAN Blank = TRUE;
    for (UINT32 Column = 0; Column < DIALOG_ROW_CHARS && Blank; ++Column) {
      Blank = Row[Column] <= u' ';
    }
    if (Blank) {
      // The rows behind the blank one move up. Going upwards keeps the indexes of the rows still
      // to be tested valid, and CopyMem allows the overlap.
      CopyMem(Row, RowOf(Block, K), (UINTN)(Block->Count - K) * DIALOG_ROW_CHARS * sizeof(CHAR16));
      --Block->Count;
    }
  }
}

// Unlike in BuildLineRows, a line keeps to a single row and is cut at DIALOG_LINE_ROW_MAX. Lines
// without text take no row.
TEXT_ROWS_RECORD *BuildColumnRows(DIALOG_LINE **Lines) {
  UINTN Count = ListLength(reinterpret_cast<VOID **>(Lines));
  UINT32 WithText = 0;
  for (UINTN K = 0; K < Count; ++K) {
    WithText += Lines[K]->Text != nullptr;
  }
  TEXT_ROWS_RECORD *Block = NewRowBlock(WithText);
  if (Block == nullptr) {
    return nullptr;
  }
  UINT32 Row = 0;
  for (UINTN K = 0; K < Count; ++K) {
    if (Lines[K]->Text != nullptr) {
      PutRowText(RowOf(Block, Row++), 0, Lines[K]->Text, DIALOG_LINE_ROW_MAX);
    }
  }
  return Block;
}

// An item without text still gets its blank row, so row K belongs to item K.
TEXT_ROWS_RECORD *BuildItemRows(DIALOG_ITEM **Items) {
  UINTN Count = ListLength(reinterpret_cast<VOID **>(Items));
  TEXT_ROWS_RECORD *Block = NewRowBlock((UINT32)Count);
  if (Block == nullptr) {
    return nullptr;
  }
  for (UINTN K = 0; K < Count; ++K) {
    PutRowText(RowOf(Block, (UINT32)K), 0, Items[K]->Text, DIALOG_LINE_ROW_MAX);
  }
  return Block;
}

TEXT_ROWS_RECORD *BuildProgressRows(PROGRESS_LINE **Progress) {
  UINTN Count = ListLength(reinterpret_cast<VOID **>(Progress));
  TEXT_ROWS_RECORD *Block = NewRowBlock((UINT32)Count);
  if (Block == nullptr) {
    return nullptr;
  }
  for (UINTN K = 0; K < Count; ++K) {
    CHAR16 *Row = RowOf(Block, (UINT32)K);
    PutRowText(Row, 0, Progress[K]->Label, DIALOG_PROGRESS_LABEL_MAX);
    // Here the limit stays local and the caller's entry is left alone. A star stands for 4
    // percent: 3 gives none, 50 gives 12 and 100 gives 25, which must fit between the brackets.
    UINT32 Percent = Progress[K]->Percent > 100 ? 100 : Progress[K]->Percent;
    Row[DIALOG_PROGRESS_OPEN_COLUMN] = u'[';
    for (UINT32 Star = 0; Star < Percent / 4; ++Star) {
      Row[DIALOG_PROGRESS_OPEN_COLUMN + 1 + Star] = u'*';
    }
    Row[DIALOG_PROGRESS_CLOSE_COLUMN] = u']';
  }
  return Block;
}
