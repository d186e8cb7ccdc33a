/** @file
  The platform's bitmap font for the graphical browser: a list of glyph
  records ended by code 0, and a four-byte font header. The browser indexes
  the list by character code and supersamples the glyphs down when it draws.

  Glyph record (packed, byte aligned): UINT16 Code, UINT8 Advance, UINT8 Width,
  UINT8 Rows, INT8 OffsetX, INT8 OffsetY (bottom of the glyph above the
  baseline), then Rows rows of (Width + 7) / 8 bytes, most significant bit
  leftmost. The next record follows the last row directly.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gGlyphFontProtocolGuid = {
    0xce42d579, 0x9cca, 0x4062, {0x93, 0xe9, 0xe3, 0x5a, 0x3a, 0xa1, 0xaa, 0x36}};

#pragma pack(push, 1)
typedef struct {
  UINT8 DefaultAdvance;  // width of the box drawn for a code without a glyph
  UINT8 Height;          // rows of a glyph run
  INT8 MinBearing;       // most negative OffsetX of the font (0 or negative)
  INT8 BaselineOffset;   // the baseline is at row Height + BaselineOffset
} GLYPH_FONT_HEADER;

typedef struct {
  UINT16 Code;
  UINT8 Advance;
  UINT8 Width;
  UINT8 Rows;
  INT8 OffsetX;
  INT8 OffsetY;
  // UINT8 Bitmap[Rows][(Width + 7) / 8];
} GLYPH_RECORD;
#pragma pack(pop)
static_assert(sizeof(GLYPH_FONT_HEADER) == 4, "font header is 4 bytes");
static_assert(sizeof(GLYPH_RECORD) == 7, "glyph record header is 7 bytes");

typedef struct {
  GLYPH_RECORD *Glyphs;
  GLYPH_FONT_HEADER *Header;
} GLYPH_FONT_PROTOCOL;
