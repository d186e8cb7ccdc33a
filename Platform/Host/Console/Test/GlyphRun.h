// What the graphical browser does with the glyph font protocol, in small: an
// index of the glyph records by code, a one-bit glyph run laid out from a
// string, and its supersampled reduction into 32-bit pixels. Tests use it to
// read the platform's font the way the browser will.
#pragma once
#include <Protocol/GlyphFont.h>
#include <Protocol/GraphicsOutput.h>

#include <cstdint>
#include <string>
#include <vector>

namespace GlyphRunTest {

// The browser's index: one record pointer per UCS-2 code (records are packed
// and mostly at odd addresses, which GLYPH_RECORD's packing allows for).
struct GlyphIndex {
  GLYPH_FONT_HEADER Header{};
  std::vector<const GLYPH_RECORD *> ByCode = std::vector<const GLYPH_RECORD *>(65536, nullptr);
  size_t Records = 0;
  const GLYPH_RECORD *Terminator = nullptr;
};

inline size_t RecordBytes(const GLYPH_RECORD *G) { return sizeof(GLYPH_RECORD) + size_t(G->Rows) * ((G->Width + 7u) / 8u); }

// Walks the list to its Code 0 record. Limit bounds the walk (bytes) so a
// broken list ends the test instead of running off.
inline GlyphIndex BuildIndex(const GLYPH_FONT_PROTOCOL &Font, size_t Limit) {
  GlyphIndex Index;
  Index.Header = *Font.Header;
  const UINT8 *At = reinterpret_cast<const UINT8 *>(Font.Glyphs);
  const UINT8 *End = At + Limit;
  while (At + sizeof(GLYPH_RECORD) <= End) {
    const auto *G = reinterpret_cast<const GLYPH_RECORD *>(At);
    if (G->Code == 0) {
      Index.Terminator = G;
      break;
    }
    Index.ByCode[G->Code] = G;
    ++Index.Records;
    At += RecordBytes(G);
  }
  return Index;
}

inline const UINT8 *Bits(const GLYPH_RECORD *G) { return reinterpret_cast<const UINT8 *>(G) + sizeof(GLYPH_RECORD); }

struct GlyphLine {
  UINT32 Width = 0, Height = 0, Stride = 0;
  std::vector<UINT8> Bits;  // Height rows of Stride bytes, MSB leftmost
  std::vector<char16_t> Missing;
};

// The browser's layout of a text into one run (pen from -MinBearing, every
// glyph ORed in at its offsets, a solid box for a code without a glyph).
inline GlyphLine Layout(const GlyphIndex &Font, const std::u16string &Text) {
  const GLYPH_FONT_HEADER &H = Font.Header;
  GlyphLine R;
  const int Bearing = H.MinBearing < 0 ? -H.MinBearing : 0;
  UINT32 W = 2u * UINT32(Bearing);
  for (char16_t C : Text) W += Font.ByCode[C] ? Font.ByCode[C]->Advance : H.DefaultAdvance;
  R.Height = H.Height;
  R.Width = Text.empty() ? 0 : W;
  R.Stride = (R.Width + 7) / 8;
  R.Bits.assign(size_t(R.Height) * R.Stride + 1, 0);  // one spare byte for the spill of the last glyph
  auto OrByte = [&](UINT32 Row, UINT32 X, UINT8 Byte) {
    if (Row >= R.Height || X / 8 >= R.Stride) return;  // a glyph outside its line box is clipped
    const UINT32 At = Row * R.Stride + X / 8;
    R.Bits[At] |= UINT8(Byte >> (X % 8));
    if (X % 8 != 0 && X / 8 + 1 < R.Stride) R.Bits[At + 1] |= UINT8(Byte << (8 - X % 8));
  };
  int Pen = Bearing;
  for (char16_t C : Text) {
    const GLYPH_RECORD *G = Font.ByCode[C];
    if (G == nullptr) {
      R.Missing.push_back(C);
      for (UINT32 Row = 0; Row < R.Height; ++Row)
        for (UINT32 B = 0; B < H.DefaultAdvance / 8u; ++B) OrByte(Row, UINT32(Pen) + 8 * B, 0xFF);
      Pen += H.DefaultAdvance;
      continue;
    }
    if (G->Width > 0) {
      const int X0 = Pen + G->OffsetX < 0 ? 0 : Pen + G->OffsetX;
      const int Top = H.BaselineOffset - G->OffsetY + H.Height - G->Rows;
      const UINT32 RowBytes = (G->Width + 7u) / 8u;
      for (UINT32 Row = 0; Row < G->Rows; ++Row)
        for (UINT32 B = 0; B < RowBytes; ++B)
          if (Top + int(Row) >= 0) OrByte(UINT32(Top + int(Row)), UINT32(X0) + 8 * B, Bits(G)[Row * RowBytes + B]);
    }
    Pen += G->Advance;
  }
  return R;
}

struct Picture {
  UINT32 Width = 0, Height = 0;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Pixels;
  size_t Ink = 0;  // pixels other than the background
};

// Reduction by Factor: each output pixel is the ramp entry of the number of
// set bits in its Factor x Factor block (blocks past the run's edge count
// only what is inside).
inline Picture Reduce(const GlyphLine &R, UINT32 Factor, EFI_GRAPHICS_OUTPUT_BLT_PIXEL Fore,
                      EFI_GRAPHICS_OUTPUT_BLT_PIXEL Back) {
  const UINT32 Steps = Factor * Factor;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Ramp(Steps + 1);
  for (UINT32 I = 0; I <= Steps; ++I) {
    Ramp[I].Blue = UINT8((Fore.Blue * I + Back.Blue * (Steps - I)) / Steps);
    Ramp[I].Green = UINT8((Fore.Green * I + Back.Green * (Steps - I)) / Steps);
    Ramp[I].Red = UINT8((Fore.Red * I + Back.Red * (Steps - I)) / Steps);
    Ramp[I].Reserved = UINT8((Fore.Reserved * I + Back.Reserved * (Steps - I)) / Steps);
  }
  Picture P;
  P.Width = (R.Width + Factor - 1) / Factor;
  P.Height = (R.Height + Factor - 1) / Factor;
  P.Pixels.resize(size_t(P.Width) * P.Height);
  for (UINT32 Y = 0; Y < P.Height; ++Y)
    for (UINT32 X = 0; X < P.Width; ++X) {
      UINT32 Count = 0;
      for (UINT32 Row = Y * Factor; Row < (Y + 1) * Factor && Row < R.Height; ++Row)
        for (UINT32 Col = X * Factor; Col < (X + 1) * Factor && Col < R.Width; ++Col)
          Count += (R.Bits[size_t(Row) * R.Stride + Col / 8] >> (7 - Col % 8)) & 1u;
      P.Pixels[size_t(Y) * P.Width + X] = Ramp[Count];
      if (Count != 0) ++P.Ink;
    }
  return P;
}

}  // namespace GlyphRunTest
