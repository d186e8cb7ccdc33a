/** @file
  Alpha blit, opaque copies and region extraction, clipped to both pictures.
**/
#include "Graphics.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

// The part of a Src placed at (Y, X) that lies inside Dst: Rows x Columns
// pixels from Src's top-left corner. FALSE when nothing of it does.
BOOLEAN ClipToDestination(CONST BLT_IMAGE *Dst, CONST BLT_IMAGE *Src, UINT32 Y, UINT32 X, UINT32 *Rows,
                          UINT32 *Columns) {
  // On FALSE, Rows and Columns may still be unset, so callers must return without reading them.
  if (Dst == NULL || Src == NULL || Dst->Pixels == NULL || Src->Pixels == NULL) return FALSE;
  // Keeps the two subtractions below from wrapping. A 24-row picture at Y = 760 in a 768-row
  // destination is cut to 8 rows.
  if (Y >= Dst->Height || X >= Dst->Width) return FALSE;
  *Rows = Src->Height;
  if (*Rows > Dst->Height - Y) *Rows = Dst->Height - Y;
  *Columns = Src->Width;
  if (*Columns > Dst->Width - X) *Columns = Dst->Width - X;
  return *Rows != 0 && *Columns != 0;
}

}  // namespace

EFI_STATUS AlphaBlit(BLT_IMAGE *Dst, BLT_IMAGE *Src, UINT32 Y, UINT32 X) {
  UINT32 Rows, Columns;
  if (!ClipToDestination(Dst, Src, Y, X, &Rows, &Columns)) return EFI_SUCCESS;
  EnsureBlendTable();
  CONST UINT8 *Table = GetBlendTable();
  for (UINT32 R = 0; R < Rows; R++) {
    // Each picture steps by its own full Width, not by the clipped Columns, so a cut row still
    // starts at the right pixel.
    CONST UINT32 *S = Src->Pixels + (UINTN)R * Src->Width;
    UINT32 *D = Dst->Pixels + (UINTN)(Y + R) * Dst->Width + X;
    for (UINT32 C = 0; C < Columns; C++) {
      const UINT32 SP = S[C];
      const UINT8 A = BLT_ALPHA(SP);
      if (A == 0) continue;
      const UINT32 DP = D[C];
      // Opaque pixels need no table lookup; only the colour bytes are replaced, and the
      // destination's alpha stays.
      if (A == 255) {
        D[C] = (DP & 0xFF000000u) | (SP & 0x00FFFFFFu);
        continue;
      }
      UINT8 Red, Green, Blue;
      if (Table != NULL) {
        Red = Table[BLEND_TABLE_INDEX(BLT_RED(DP), BLT_RED(SP), A)];
        Green = Table[BLEND_TABLE_INDEX(BLT_GREEN(DP), BLT_GREEN(SP), A)];
        Blue = Table[BLEND_TABLE_INDEX(BLT_BLUE(DP), BLT_BLUE(SP), A)];
      } else {
        // The weights 256 - A and A add up to 256, so the result fits in a byte. For D = 100, S =
        // 200, A = 128: (12800 + 25600) >> 8 = 150.
        Red = BlendChannel(BLT_RED(DP), BLT_RED(SP), A);
        Green = BlendChannel(BLT_GREEN(DP), BLT_GREEN(SP), A);
        Blue = BlendChannel(BLT_BLUE(DP), BLT_BLUE(SP), A);
      }
      D[C] = BLT_PIXEL(BLT_ALPHA(DP), Red, Green, Blue);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS CopyImage(BLT_IMAGE *Dst, BLT_IMAGE *Src, UINT32 Y, UINT32 X) {
  UINT32 Rows, Columns;
  if (!ClipToDestination(Dst, Src, Y, X, &Rows, &Columns)) return EFI_SUCCESS;
  // The table is built by the first composition, whichever operation it uses.
  EnsureBlendTable();
  for (UINT32 R = 0; R < Rows; R++) {
    CONST UINT32 *S = Src->Pixels + (UINTN)R * Src->Width;
    UINT32 *D = Dst->Pixels + (UINTN)(Y + R) * Dst->Width + X;
    if (S != D) CopyMem(D, S, (UINTN)Columns * sizeof(UINT32));
  }
  return EFI_SUCCESS;
}

// Only the records are copied; the pixel pointers are shared, so the drawing lands in the caller's
// buffer.
EFI_STATUS CopyImageByValue(BLT_IMAGE Dst, BLT_IMAGE Src, UINT32 Y, UINT32 X) { return CopyImage(&Dst, &Src, Y, X); }

EFI_STATUS CopyImageRegion(BLT_IMAGE *Dst, BLT_IMAGE *Src, UINT32 Y, UINT32 X) {
  if (Dst == NULL || Dst->Pixels == NULL || Dst->Height == 0 || Dst->Width == 0) return EFI_SUCCESS;
  // The rows and columns of the rectangle that Src really has.
  UINT32 Rows = 0, Columns = 0;
  // If the corner lies outside Src, Rows stays 0 and the loop below clears the whole of Dst.
  if (Src != NULL && Src->Pixels != NULL && Y < Src->Height && X < Src->Width) {
    Rows = Src->Height - Y < Dst->Height ? Src->Height - Y : Dst->Height;
    Columns = Src->Width - X < Dst->Width ? Src->Width - X : Dst->Width;
  }
  for (UINT32 R = 0; R < Dst->Height; R++) {
    UINT32 *D = Dst->Pixels + (UINTN)R * Dst->Width;
    if (R < Rows) {
      CONST UINT32 *S = Src->Pixels + (UINTN)(Y + R) * Src->Width + X;
      if (S != D) CopyMem(D, S, (UINTN)Columns * sizeof(UINT32));
      // With Src 100 wide, X = 90 and Dst 12 wide, 10 pixels are copied and the last 2 are zeroed.
      if (Columns < Dst->Width) ZeroMem(D + Columns, (UINTN)(Dst->Width - Columns) * sizeof(UINT32));
    } else {
      ZeroMem(D, (UINTN)Dst->Width * sizeof(UINT32));
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS CreateImage(BLT_IMAGE *Image, UINT32 Height, UINT32 Width, UINT32 Fill) {
  if (Image == NULL) return EFI_INVALID_PARAMETER;
  // The old pixels are not freed here, so a record that still owns a buffer must go through
  // FreeImage first.
  Image->Pixels = NULL;
  Image->Height = 0;
  Image->Width = 0;
  if (Height == 0 || Width == 0) return EFI_SUCCESS;
  // The cast widens the product before it is formed: 65536 x 65536 would wrap to 0 in 32 bits. The
  // next check matters where UINTN is 32 bits wide.
  const UINT64 Bytes = (UINT64)Height * Width * sizeof(UINT32);
  if (Bytes > (UINT64)MAX_UINTN) return EFI_OUT_OF_RESOURCES;
  UINT32 *Pixels = (UINT32 *)AllocatePool((UINTN)Bytes);
  if (Pixels == NULL) return EFI_OUT_OF_RESOURCES;
  if (Fill == 0) {
    ZeroMem(Pixels, (UINTN)Bytes);
  } else {
    // SetMem32 takes its length in bytes, not in pixels.
    SetMem32(Pixels, (UINTN)Bytes, Fill);
  }
  Image->Pixels = Pixels;
  Image->Height = Height;
  Image->Width = Width;
  return EFI_SUCCESS;
}

VOID FreeImage(BLT_IMAGE *Image) {
  if (Image == NULL) return;
  if (Image->Pixels != NULL) FreePool(Image->Pixels);
  // Clearing the pointer makes a second call harmless, but other copies of the record still hold
  // the freed address.
  Image->Pixels = NULL;
  Image->Height = 0;
  Image->Width = 0;
}
