// The glyph font blob written by the font generator (qx_font() in
// cmake/QxGenerators.cmake): pointer-free bytes, so that the platform's glyph
// font protocol stand-in can hand out pointers into it at run time:
//
//   GlyphList  = Blob + Header->GlyphListOffset
//   FontHeader = Blob + Header->FontHeaderOffset
//
// Layout (little endian, no padding anywhere):
//
//   QX_GLYPH_FONT_BLOB_HEADER   20 bytes at offset 0
//   QX_GLYPH_FONT_BLOB_METRICS  the four-byte font header: DefaultAdvance,
//                               Height, MinBearing, BaselineOffset
//   glyph list                  GlyphCount records in ascending Code order,
//                               each followed directly by the next, then one
//                               all-zero 7-byte record (Code 0) that ends it
//
// Glyph record: UINT16 Code; UINT8 Advance (pixels the pen moves); UINT8
// Width (pixels); UINT8 Rows; INT8 OffsetX (from the pen to the first
// column); INT8 OffsetY (height of the glyph's bottom row above the
// baseline); then Rows rows of (Width + 7) / 8 bytes, most significant bit
// leftmost. Records are byte-packed, so a record's Code is often at an odd
// address: readers read it unaligned.
//
// The baseline lies at row Height + BaselineOffset of a line; a glyph's top
// row is Height + BaselineOffset - OffsetY - Rows. The generator keeps every
// glyph inside the line (0 <= top row, top row + Rows <= Height), keeps
// OffsetX >= MinBearing, and keeps OffsetX + Width <= Advance - MinBearing, so
// a glyph run laid out with a pen that starts at -MinBearing and a width of
// -2 * MinBearing + the sum of the advances holds every glyph. A character
// with no ink (a space) has Width 0 and Rows 0. DefaultAdvance is a multiple
// of 8 (the box drawn for a missing character is whole bytes wide).
#pragma once

#include <stdint.h>

#pragma pack(push, 1)

#define QX_GLYPH_FONT_BLOB_SIGNATURE 0x46475851u  // "QXGF"

typedef struct {
  uint32_t Signature;         // QX_GLYPH_FONT_BLOB_SIGNATURE
  uint32_t Size;              // the whole blob
  uint32_t FontHeaderOffset;  // QX_GLYPH_FONT_BLOB_METRICS
  uint32_t GlyphListOffset;   // the first glyph record
  uint32_t GlyphCount;        // records before the terminating one
} QX_GLYPH_FONT_BLOB_HEADER;
static_assert(sizeof(QX_GLYPH_FONT_BLOB_HEADER) == 20, "blob header is 20 bytes");

typedef struct {
  uint8_t DefaultAdvance;
  uint8_t Height;
  int8_t MinBearing;
  int8_t BaselineOffset;
} QX_GLYPH_FONT_BLOB_METRICS;
static_assert(sizeof(QX_GLYPH_FONT_BLOB_METRICS) == 4, "font header is 4 bytes");

typedef struct {
  uint16_t Code;
  uint8_t Advance;
  uint8_t Width;
  uint8_t Rows;
  int8_t OffsetX;
  int8_t OffsetY;
  // uint8_t Bitmap[Rows * ((Width + 7) / 8)];
} QX_GLYPH_FONT_BLOB_GLYPH;
static_assert(sizeof(QX_GLYPH_FONT_BLOB_GLYPH) == 7, "glyph record header is 7 bytes");

#pragma pack(pop)

// Bytes of one glyph record, bitmap included.
static inline uint32_t QxGlyphRecordSize(const QX_GLYPH_FONT_BLOB_GLYPH *Glyph) {
  return (uint32_t)sizeof(QX_GLYPH_FONT_BLOB_GLYPH) + (uint32_t)Glyph->Rows * (((uint32_t)Glyph->Width + 7) / 8);
}
