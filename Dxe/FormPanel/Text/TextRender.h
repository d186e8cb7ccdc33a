/** @file
  Text of the graphics front end: the glyph index over the platform's bitmap
  font, glyph runs (one bit per pixel at the font's size), supersampled
  rendering into 32-bit pictures, eight-piece frames and word wrap.

  A STRING_IMAGE keeps its glyph run and its picture, so a string is laid
  out and rendered again only when it changes (ResetStringImage forces it).
  Every buffer a STRING_IMAGE points to is pool it owns.

  The font comes from outside the firmware: glyph offsets and widths are
  clipped to the run, never trusted.
**/
#pragma once
#include <Uefi.h>
#include <Protocol/GlyphFont.h>

#include "Graphics.h"

typedef struct {
  UINT16 StringId;     // HII string id (0: a text not from a package)
  CHAR16 *Text;        // NUL-terminated
  UINT8 *GlyphBits;    // GlyphHeight rows of ceil(GlyphWidth / 8) bytes, MSB leftmost
  UINT32 GlyphHeight;  // the font's Height
  UINT32 GlyphWidth;   // pixels
  BLT_IMAGE Image;     // the rendered picture
} STRING_IMAGE;

// Eight pieces put around a picture; any of them may be NULL (draws nothing).
typedef struct {
  BLT_IMAGE *Left;
  BLT_IMAGE *Right;
  BLT_IMAGE *Top;
  BLT_IMAGE *Bottom;
  BLT_IMAGE *TopLeft;
  BLT_IMAGE *TopRight;
  BLT_IMAGE *BottomLeft;
  BLT_IMAGE *BottomRight;
} FRAME_PIECES;

// Reduction factors: 4 for statements and dialog texts, 2 for tab and
// dialog titles.
#define TEXT_FACTOR_BODY 4
#define TEXT_FACTOR_TITLE 2

// ---- glyph index ----

/// Builds the 65536-entry glyph index from GLYPH_FONT_PROTOCOL, once. When
/// the protocol is absent (or the index cannot be allocated) the index stays
/// empty and text renders as nothing; a later call tries again.
VOID BuildGlyphIndex(VOID);

/// The font header, or NULL when there is no font.
CONST GLYPH_FONT_HEADER *GetGlyphFontHeader(VOID);

/// The glyph of Code, or NULL (no font, or no glyph for that code).
CONST GLYPH_RECORD *LookupGlyph(CHAR16 Code);

// ---- string images ----

/// Frees GlyphBits and the picture and zeroes everything but StringId and Text.
EFI_STATUS ResetStringImage(STRING_IMAGE *Image);

/// Lays Text out into GlyphBits, GlyphHeight and GlyphWidth: the pen starts
/// at -MinBearing and moves by each glyph's advance (DefaultAdvance for a
/// missing glyph, drawn as a solid box); a glyph with ink whose advance is a
/// multiple of 4 starts at a pen column that is a multiple of 4, so that it
/// reduces to crisp pixels after a narrower glyph (such as a space). Without a font
/// the run is empty (width 0, height 0). EFI_OUT_OF_RESOURCES when the run
/// cannot be allocated; EFI_INVALID_PARAMETER for a NULL Image.
EFI_STATUS BuildGlyphRun(STRING_IMAGE *Image);

/// Renders Image->Image from the glyph run (built when missing), reduced by
/// Factor (2 or 4; anything else is EFI_INVALID_PARAMETER), each pixel
/// blended from *Background to *Foreground by its share of set subpixels.
/// With a Frame, the picture is then framed by ComposeFrame.
EFI_STATUS RenderStringImage(STRING_IMAGE *Image, UINT32 *Foreground, UINT32 *Background, FRAME_PIECES *Frame,
                             BOOLEAN DrawFrame, UINT8 Factor);

/// Builds Out (a new pool picture; Out's old pixels are not freed) from
/// Content and the frame: top and bottom margins always, left and right
/// margins and the pieces only when DrawFrame.
EFI_STATUS ComposeFrame(BLT_IMAGE *Out, BLT_IMAGE *Content, FRAME_PIECES *Frame, BOOLEAN DrawFrame);

/// Renders Text as a block wrapped at word boundaries within MaxWidth
/// pixels: every paragraph (line feed) starts at column 0, continuation
/// lines at column Indent; a single word wider than MaxWidth is cut off.
/// EFI_INVALID_PARAMETER when Indent is not below MaxWidth (or MaxWidth is
/// 0): a continuation would have no room and the wrap would never end.
EFI_STATUS WrapStringImage(STRING_IMAGE *Image, UINT32 *Foreground, UINT32 *Background, UINT32 MaxWidth,
                           UINT32 Indent);
