/** @file
  The glyph index: one pointer per UCS-2 code into the platform font's glyph
  list, built once from GLYPH_FONT_PROTOCOL.
**/
#include "TextRender.h"

#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

constexpr UINTN kGlyphIndexEntries = 65536;

CONST GLYPH_RECORD **mGlyphIndex = NULL;
CONST GLYPH_FONT_HEADER *mFontHeader = NULL;

UINTN GlyphBitmapBytes(CONST GLYPH_RECORD *Glyph) { return (UINTN)Glyph->Rows * (((UINTN)Glyph->Width + 7) / 8); }

}  // namespace

VOID BuildGlyphIndex(VOID) {
  if (mGlyphIndex != NULL || gBS == NULL) return;
  VOID *Interface = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gGlyphFontProtocolGuid, NULL, &Interface)) || Interface == NULL) return;
  GLYPH_FONT_PROTOCOL *Font = (GLYPH_FONT_PROTOCOL *)Interface;
  // A font without rows can draw nothing; treat it as no font.
  if (Font->Header == NULL || Font->Glyphs == NULL || Font->Header->Height == 0) return;
  CONST GLYPH_RECORD **Index = (CONST GLYPH_RECORD **)AllocateZeroPool(kGlyphIndexEntries * sizeof(*Index));
  if (Index == NULL) return;
  // The list ends with a Code 0 record. It has no length of its own, so the
  // walk also stops after one record per possible code.
  CONST UINT8 *Cursor = (CONST UINT8 *)Font->Glyphs;
  for (UINTN Count = 0; Count < kGlyphIndexEntries; Count++) {
    CONST GLYPH_RECORD *Glyph = (CONST GLYPH_RECORD *)Cursor;
    if (Glyph->Code == 0) break;
    if (Index[Glyph->Code] == NULL) Index[Glyph->Code] = Glyph;
    Cursor += sizeof(GLYPH_RECORD) + GlyphBitmapBytes(Glyph);
  }
  mFontHeader = Font->Header;
  mGlyphIndex = Index;
}

CONST GLYPH_FONT_HEADER *GetGlyphFontHeader(VOID) { return mGlyphIndex != NULL ? mFontHeader : NULL; }

CONST GLYPH_RECORD *LookupGlyph(CHAR16 Code) { return mGlyphIndex != NULL ? mGlyphIndex[Code] : NULL; }
