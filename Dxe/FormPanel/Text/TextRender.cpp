/** @file
  Glyph runs and their supersampled rendering.

  A glyph run is the text at the font's own size, one bit per pixel; the
  picture is the run reduced by a factor F: each output pixel takes the
  share of set bits of its F x F block as a step of a colour ramp from the
  background to the foreground.
**/
#include "TextRenderInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

UINT32 StartWidth(CONST GLYPH_FONT_HEADER *Font) {
  return Font->MinBearing < 0 ? (UINT32)(-2 * (INT32)Font->MinBearing) : 0u;
}

UINT32 GlyphAdvance(CONST GLYPH_FONT_HEADER *Font, CHAR16 Code) {
  CONST GLYPH_RECORD *Glyph = LookupGlyph(Code);
  return Glyph != NULL ? Glyph->Advance : Font->DefaultAdvance;
}

// Glyphs drawn on the supersampling grid (an advance of whole output
// pixels at the largest factor) start on that grid, so that they reduce to
// crisp pixels wherever a narrower glyph, such as a proportional space, left
// the pen. Measuring and laying out use the same rule.
constexpr UINT32 kPenGrid = 4;
UINT64 AlignPen(UINT64 Pen, CONST GLYPH_RECORD *Glyph) {
  if (Glyph == NULL || Glyph->Width == 0 || Glyph->Advance % kPenGrid != 0) return Pen;
  return (Pen + kPenGrid - 1) / kPenGrid * kPenGrid;
}

// ORs the Width leftmost bits of Bits (MSB first, whole bytes) into Row at
// pixel X, keeping every bit inside the run's RunWidth pixels.
VOID OrBitsIntoRow(UINT8 *Row, UINT32 RunWidth, INT64 X, CONST UINT8 *Bits, UINT32 Width) {
  for (UINT32 Bit = 0; Bit < Width; Bit++) {
    if ((Bits[Bit / 8] & (0x80u >> (Bit % 8))) == 0) continue;
    const INT64 Column = X + Bit;
    if (Column < 0 || Column >= (INT64)RunWidth) continue;
    Row[Column / 8] |= (UINT8)(0x80u >> (Column % 8));
  }
}

}  // namespace

UINT32 MeasureGlyphRun(CONST CHAR16 *Text, UINTN Length) {
  BuildGlyphIndex();
  CONST GLYPH_FONT_HEADER *Font = GetGlyphFontHeader();
  if (Font == NULL || Text == NULL) return 0;
  const UINT64 Start = StartWidth(Font) / 2;
  UINT64 Pen = Start;
  for (UINTN I = 0; I < Length && Text[I] != 0; I++) {
    Pen = AlignPen(Pen, LookupGlyph(Text[I]));
    Pen += GlyphAdvance(Font, Text[I]);
  }
  const UINT64 Width = Pen + Start;
  // A run wider than this could not be allocated anyway.
  return Width > 0x00FFFFFFu ? 0x00FFFFFFu : (UINT32)Width;
}

EFI_STATUS LayOutGlyphRun(STRING_IMAGE *Image, CONST CHAR16 *Text, UINTN Length) {
  BuildGlyphIndex();
  CONST GLYPH_FONT_HEADER *Font = GetGlyphFontHeader();
  Image->GlyphWidth = 0;
  Image->GlyphHeight = 0;
  if (Font == NULL) return EFI_SUCCESS;  // no font: nothing to draw
  UINTN Chars = 0;
  while (Text != NULL && Chars < Length && Text[Chars] != 0) Chars++;

  const UINT32 Height = Font->Height;
  const UINT32 Width = Chars == 0 ? 0 : MeasureGlyphRun(Text, Chars);
  const UINTN RowBytes = ((UINTN)Width + 7) / 8;
  // An empty run still has Height rows (of zero bytes), so that its line
  // keeps its height.
  const UINTN Bytes = Chars == 0 ? Height : RowBytes * Height;
  UINT8 *Bits = (UINT8 *)AllocateZeroPool(Bytes == 0 ? 1 : Bytes);
  if (Bits == NULL) return EFI_OUT_OF_RESOURCES;
  Image->GlyphBits = Bits;
  Image->GlyphHeight = Height;
  Image->GlyphWidth = Width;
  if (Chars == 0) return EFI_SUCCESS;

  INT64 Pen = Font->MinBearing < 0 ? -(INT64)Font->MinBearing : 0;
  for (UINTN I = 0; I < Chars; I++) {
    CONST GLYPH_RECORD *Glyph = LookupGlyph(Text[I]);
    Pen = (INT64)AlignPen((UINT64)Pen, Glyph);
    if (Glyph == NULL) {
      // A solid box of whole bytes marks a character the font lacks.
      static constexpr UINT8 kOnes[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      const UINT32 BoxWidth = (Font->DefaultAdvance / 8u) * 8u;
      for (UINT32 R = 0; R < Height; R++) OrBitsIntoRow(Bits + R * RowBytes, Width, Pen, kOnes, BoxWidth);
      Pen += Font->DefaultAdvance;
      continue;
    }
    if (Glyph->Width > 0 && Glyph->Rows > 0) {
      INT64 X = Pen + Glyph->OffsetX;
      if (X < 0) X = 0;
      // Rows and columns that the font places outside the run are dropped.
      const INT64 Top = (INT64)Font->BaselineOffset - Glyph->OffsetY + (INT64)Height - Glyph->Rows;
      const UINTN GlyphRowBytes = ((UINTN)Glyph->Width + 7) / 8;
      CONST UINT8 *GlyphBits = (CONST UINT8 *)(Glyph + 1);
      for (UINT32 R = 0; R < Glyph->Rows; R++) {
        const INT64 RunRow = Top + R;
        if (RunRow < 0 || RunRow >= (INT64)Height) continue;
        OrBitsIntoRow(Bits + (UINTN)RunRow * RowBytes, Width, X, GlyphBits + R * GlyphRowBytes, Glyph->Width);
      }
    }
    Pen += Glyph->Advance;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ResetStringImage(STRING_IMAGE *Image) {
  if (Image == NULL) return EFI_INVALID_PARAMETER;
  if (Image->GlyphBits != NULL) FreePool(Image->GlyphBits);
  Image->GlyphBits = NULL;
  Image->GlyphHeight = 0;
  Image->GlyphWidth = 0;
  FreeImage(&Image->Image);
  return EFI_SUCCESS;
}

EFI_STATUS BuildGlyphRun(STRING_IMAGE *Image) {
  if (Image == NULL) return EFI_INVALID_PARAMETER;
  if (Image->GlyphBits != NULL) {
    FreePool(Image->GlyphBits);
    Image->GlyphBits = NULL;
    FreeImage(&Image->Image);
  }
  return LayOutGlyphRun(Image, Image->Text, MAX_UINTN);
}

EFI_STATUS RenderStringImage(STRING_IMAGE *Image, UINT32 *Foreground, UINT32 *Background, FRAME_PIECES *Frame,
                             BOOLEAN DrawFrame, UINT8 Factor) {
  if (Image == NULL || Foreground == NULL || Background == NULL) return EFI_INVALID_PARAMETER;
  if (Factor != 2 && Factor != 4) return EFI_INVALID_PARAMETER;
  const UINT32 Steps = (UINT32)Factor * Factor;
  UINT32 Ramp[17];
  for (UINT32 I = 0; I <= Steps; I++) {
    UINT32 Pixel = 0;
    for (UINT32 Byte = 0; Byte < 4; Byte++) {
      const UINT32 Fg = (*Foreground >> (8 * Byte)) & 0xFF, Bg = (*Background >> (8 * Byte)) & 0xFF;
      Pixel |= ((Fg * I + Bg * (Steps - I)) / Steps) << (8 * Byte);
    }
    Ramp[I] = Pixel;
  }

  if (Image->GlyphBits == NULL) {
    EFI_STATUS Status = BuildGlyphRun(Image);
    if (EFI_ERROR(Status)) return Status;
  }
  const UINT32 Rows = (Image->GlyphHeight + Factor - 1) / Factor;
  const UINT32 Columns = (Image->GlyphWidth + Factor - 1) / Factor;
  if (Image->Image.Pixels == NULL || Image->Image.Height != Rows || Image->Image.Width != Columns) {
    FreeImage(&Image->Image);
    EFI_STATUS Status = CreateImage(&Image->Image, Rows, Columns, 0);
    if (EFI_ERROR(Status)) return Status;
    // A text without columns still keeps its line height.
    Image->Image.Height = Rows;
    Image->Image.Width = Columns;
  }

  if (Image->Image.Pixels != NULL) {
    // Bits past the run's last column are always clear (the layout keeps
    // them so), and groups of Factor bits never straddle a byte.
    const UINTN RowBytes = ((UINTN)Image->GlyphWidth + 7) / 8;
    const UINT32 GroupMask = (1u << Factor) - 1;
    for (UINT32 Y = 0; Y < Rows; Y++) {
      UINT32 *Out = Image->Image.Pixels + (UINTN)Y * Columns;
      ZeroMem(Out, (UINTN)Columns * sizeof(UINT32));
      for (UINT32 Sub = 0; Sub < Factor; Sub++) {
        const UINT32 RunRow = Y * Factor + Sub;
        if (RunRow >= Image->GlyphHeight) break;
        CONST UINT8 *Row = Image->GlyphBits + (UINTN)RunRow * RowBytes;
        for (UINT32 X = 0; X < Columns; X++) {
          const UINT32 FirstBit = X * Factor;
          UINT32 Group = ((UINT32)Row[FirstBit / 8] >> (8 - Factor - FirstBit % 8)) & GroupMask;
          while (Group != 0) {
            Group &= Group - 1;
            Out[X]++;
          }
        }
      }
      for (UINT32 X = 0; X < Columns; X++) Out[X] = Ramp[Out[X]];
    }
  }

  if (Frame != NULL) {
    BLT_IMAGE Framed = {NULL, 0, 0};
    EFI_STATUS Status = ComposeFrame(&Framed, &Image->Image, Frame, DrawFrame);
    if (EFI_ERROR(Status)) return Status;
    FreeImage(&Image->Image);
    Image->Image = Framed;
  }
  return EFI_SUCCESS;
}
