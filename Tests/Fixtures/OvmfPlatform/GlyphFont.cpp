// The platform's glyph font: the font generator's blob (the one the
// simulator builds in), read from the fixture's volume, checked once and
// handed out in place.
#include "OvmfPlatform.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/GlyphFont.h>

#include "../../../Tools/FontGenerator/GlyphFontBlob.h"

namespace {

GLYPH_FONT_PROTOCOL mGlyphFont;

// The blob's header and every glyph record lie inside the blob, the list
// ends with its zero record and holds as many glyphs as the header says.
BOOLEAN BlobIsWhole(CONST UINT8 *Blob, UINTN BlobSize, QX_GLYPH_FONT_BLOB_HEADER *H) {
  if (BlobSize < sizeof(*H)) return FALSE;
  CopyMem(H, Blob, sizeof(*H));
  if (H->Signature != QX_GLYPH_FONT_BLOB_SIGNATURE || H->Size != BlobSize) return FALSE;
  if (H->FontHeaderOffset > H->Size || H->Size - H->FontHeaderOffset < sizeof(QX_GLYPH_FONT_BLOB_METRICS))
    return FALSE;
  UINT32 Offset = H->GlyphListOffset;
  UINT32 Count = 0;
  for (;;) {
    if (Offset > H->Size || H->Size - Offset < sizeof(QX_GLYPH_FONT_BLOB_GLYPH)) return FALSE;
    QX_GLYPH_FONT_BLOB_GLYPH G;
    CopyMem(&G, Blob + Offset, sizeof(G));
    if (G.Code == 0) break;
    const UINT32 Size = QxGlyphRecordSize(&G);
    if (H->Size - Offset < Size) return FALSE;
    Offset += Size;
    Count++;
  }
  return Count == H->GlyphCount;
}

}  // namespace

EFI_STATUS InstallGlyphFont(VOID) {
  VOID *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadVolumeFile(QX_TEST_OVMF_GLYPH_FONT_FILE, &Data, &Size);
  if (EFI_ERROR(Status)) return Status;
  UINT8 *Blob = (UINT8 *)Data;
  QX_GLYPH_FONT_BLOB_HEADER H;
  if (!BlobIsWhole(Blob, Size, &H)) {
    FreePool(Data);
    return EFI_VOLUME_CORRUPTED;
  }
  // The font stays for as long as the machine runs: the browser reads it in place.
  mGlyphFont.Glyphs = (GLYPH_RECORD *)(Blob + H.GlyphListOffset);
  mGlyphFont.Header = (GLYPH_FONT_HEADER *)(Blob + H.FontHeaderOffset);
  Status = InstallService(&gGlyphFontProtocolGuid, &mGlyphFont);
  if (EFI_ERROR(Status)) FreePool(Data);
  return Status;
}
