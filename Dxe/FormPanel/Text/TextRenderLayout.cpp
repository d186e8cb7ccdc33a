/** @file
  Frames around a picture and word wrap of a text into a block of lines.
**/
#include "TextRenderInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

BOOLEAN Usable(CONST BLT_IMAGE *Piece) {
  return Piece != NULL && Piece->Pixels != NULL && Piece->Height != 0 && Piece->Width != 0;
}
UINT32 PieceHeight(CONST BLT_IMAGE *Piece) { return Usable(Piece) ? Piece->Height : 0; }
UINT32 PieceWidth(CONST BLT_IMAGE *Piece) { return Usable(Piece) ? Piece->Width : 0; }
UINT32 Max3(UINT32 A, UINT32 B, UINT32 C) {
  const UINT32 M = A > B ? A : B;
  return M > C ? M : C;
}

// Tiles Piece along a row from column From while the column is below To.
VOID TileRow(BLT_IMAGE *Out, BLT_IMAGE *Piece, UINT32 Row, UINT32 From, UINT32 To) {
  if (!Usable(Piece)) return;
  for (UINT32 X = From; X < To; X += Piece->Width) CopyImage(Out, Piece, Row, X);
}

// Tiles Piece down a column from row From while the row is below To.
VOID TileColumn(BLT_IMAGE *Out, BLT_IMAGE *Piece, UINT32 Column, UINT32 From, UINT32 To) {
  if (!Usable(Piece)) return;
  for (UINT32 Y = From; Y < To; Y += Piece->Height) CopyImage(Out, Piece, Y, Column);
}

VOID Place(BLT_IMAGE *Out, BLT_IMAGE *Piece, UINT32 Row, UINT32 Column) {
  if (Usable(Piece)) CopyImage(Out, Piece, Row, Column);
}

}  // namespace

EFI_STATUS ComposeFrame(BLT_IMAGE *Out, BLT_IMAGE *Content, FRAME_PIECES *Frame, BOOLEAN DrawFrame) {
  if (Out == NULL || Content == NULL) return EFI_INVALID_PARAMETER;
  FRAME_PIECES None = {};
  FRAME_PIECES *F = Frame != NULL ? Frame : &None;
  const UINT32 T = Max3(PieceHeight(F->TopLeft), PieceHeight(F->Top), PieceHeight(F->TopRight));
  const UINT32 B = Max3(PieceHeight(F->BottomLeft), PieceHeight(F->Bottom), PieceHeight(F->BottomRight));
  const UINT32 L = DrawFrame ? Max3(PieceWidth(F->TopLeft), PieceWidth(F->Left), PieceWidth(F->BottomLeft)) : 0;
  const UINT32 R = DrawFrame ? Max3(PieceWidth(F->TopRight), PieceWidth(F->Right), PieceWidth(F->BottomRight)) : 0;
  const UINT32 H = Content->Height, W = Content->Width;

  EFI_STATUS Status = CreateImage(Out, T + H + B, L + W + R, 0);
  if (EFI_ERROR(Status)) return Status;
  if (Out->Pixels == NULL) return EFI_SUCCESS;
  if (DrawFrame) {
    TileRow(Out, F->Top, T - PieceHeight(F->Top), L, L + W);
    TileRow(Out, F->Bottom, T + H, L, L + W);
    TileColumn(Out, F->Left, L - PieceWidth(F->Left), T, T + H);
    TileColumn(Out, F->Right, L + W, T, T + H);
    Place(Out, F->TopLeft, T - PieceHeight(F->TopLeft), L - PieceWidth(F->TopLeft));
    Place(Out, F->TopRight, T - PieceHeight(F->TopRight), L + W);
    Place(Out, F->BottomLeft, T + H, L - PieceWidth(F->BottomLeft));
    Place(Out, F->BottomRight, T + H, L + W);
  }
  CopyImage(Out, Content, T, L);
  return EFI_SUCCESS;
}

namespace {

// Output pixels of a glyph run of RunWidth at factor 4.
UINT32 RenderedWidth(UINT32 RunWidth) { return (RunWidth + 3) / 4; }

// One laid-out line of a wrapped block.
struct WRAP_LINE {
  UINTN Start;   // first character in the text
  UINTN Length;  // characters
  UINT32 X;      // column of the line in the block
};

// Where the line that starts at Start (in a text of End characters) ends
// when it has to fit within Room pixels: the whole rest when it fits, else
// the last cut at a space that fits. *Next receives where the next line
// starts (after the one space that the cut replaces). A line without such a
// space is kept whole and clipped by the block.
UINTN FitLine(CONST CHAR16 *Text, UINTN Start, UINTN End, UINT32 Room, UINTN *Next) {
  *Next = End;
  if (RenderedWidth(MeasureGlyphRun(Text + Start, End - Start)) < Room) return End - Start;
  UINTN Cut = End;
  for (;;) {
    // Back over spaces, then back to the previous space.
    UINTN P = Cut;
    while (P > Start && Text[P - 1] == u' ') P--;
    while (P > Start && Text[P - 1] != u' ') P--;
    if (P == Start) break;  // no space left before the start of the line
    Cut = P - 1;            // the space at Cut ends the line
    UINTN Length = Cut - Start;
    while (Length > 0 && Text[Start + Length - 1] == u' ') Length--;
    if (RenderedWidth(MeasureGlyphRun(Text + Start, Length)) < Room || Length == 0) {
      *Next = Cut + 1;
      return Length;
    }
  }
  return End - Start;
}

}  // namespace

EFI_STATUS WrapStringImage(STRING_IMAGE *Image, UINT32 *Foreground, UINT32 *Background, UINT32 MaxWidth,
                           UINT32 Indent) {
  if (Image == NULL || Foreground == NULL || Background == NULL) return EFI_INVALID_PARAMETER;
  // A continuation line gets MaxWidth - Indent pixels: with no room at all a
  // wrap could never end.
  if (MaxWidth == 0 || Indent >= MaxWidth) return EFI_INVALID_PARAMETER;
  ResetStringImage(Image);
  if (Image->Text == NULL) return EFI_SUCCESS;

  const CHAR16 *Text = Image->Text;
  const UINTN TextLength = StrLen(Text);
  // Lay out every line first (no rendering), then render each into the block.
  UINTN Capacity = 16, Count = 0;
  WRAP_LINE *Lines = (WRAP_LINE *)AllocatePool(Capacity * sizeof(WRAP_LINE));
  if (Lines == NULL) return EFI_OUT_OF_RESOURCES;
  UINT32 BlockWidth = 0;
  UINTN Paragraph = 0;
  for (;;) {
    UINTN End = Paragraph;
    while (End < TextLength && Text[End] != u'\n') End++;
    UINTN Start = Paragraph;
    BOOLEAN First = TRUE;
    do {
      const UINT32 X = First ? 0 : Indent;
      UINTN Next;
      const UINTN Length = FitLine(Text, Start, End, MaxWidth - X, &Next);
      if (Count == Capacity) {
        WRAP_LINE *Grown = (WRAP_LINE *)ReallocatePool(Capacity * sizeof(WRAP_LINE),
                                                       2 * Capacity * sizeof(WRAP_LINE), Lines);
        if (Grown == NULL) {
          FreePool(Lines);
          return EFI_OUT_OF_RESOURCES;
        }
        Lines = Grown;
        Capacity *= 2;
      }
      Lines[Count++] = {Start, Length, X};
      // A wrapped paragraph takes the whole width; a single line its own.
      const UINT32 Width = Next < End || !First ? MaxWidth : RenderedWidth(MeasureGlyphRun(Text + Start, Length));
      if (Width > BlockWidth) BlockWidth = Width > MaxWidth ? MaxWidth : Width;
      Start = Next;
      First = FALSE;
    } while (Start < End);
    if (End >= TextLength) break;
    Paragraph = End + 1;  // after the line feed
  }

  EFI_STATUS Status = EFI_SUCCESS;
  CONST GLYPH_FONT_HEADER *Font = GetGlyphFontHeader();
  const UINT32 LineHeight = Font != NULL ? ((UINT32)Font->Height + 3) / 4 : 0;
  BLT_IMAGE Block = {NULL, 0, 0};
  Status = CreateImage(&Block, (UINT32)(LineHeight * Count), BlockWidth, *Background);
  for (UINTN I = 0; I < Count && !EFI_ERROR(Status) && Block.Pixels != NULL; I++) {
    STRING_IMAGE Line = {};
    Status = LayOutGlyphRun(&Line, Text + Lines[I].Start, Lines[I].Length);
    if (!EFI_ERROR(Status)) Status = RenderStringImage(&Line, Foreground, Background, NULL, FALSE, 4);
    if (!EFI_ERROR(Status)) CopyImage(&Block, &Line.Image, (UINT32)(I * LineHeight), Lines[I].X);
    ResetStringImage(&Line);
  }
  FreePool(Lines);
  if (EFI_ERROR(Status)) {
    FreeImage(&Block);
    return Status;
  }
  Image->Image = Block;
  if (Block.Pixels == NULL) {
    Image->Image.Height = (UINT32)(LineHeight * Count);
    Image->Image.Width = BlockWidth;
  }
  return EFI_SUCCESS;
}
