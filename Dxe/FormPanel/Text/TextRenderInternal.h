/** @file
  What the text renderer's files share among themselves.
**/
#pragma once
#include "TextRender.h"

/// Width in pixels of the glyph run of the first Length characters of Text
/// (0 without a font). Matches BuildGlyphRun exactly.
UINT32 MeasureGlyphRun(CONST CHAR16 *Text, UINTN Length);

/// Lays out the first Length characters of Text into Image's glyph run
/// (GlyphBits must be NULL on entry).
EFI_STATUS LayOutGlyphRun(STRING_IMAGE *Image, CONST CHAR16 *Text, UINTN Length);
