/** @file
  The drawing layer every screen of the browser stands on: 32-bit pictures,
  an alpha blit through a precomputed blend table, opaque clipped copies,
  region extraction, the grayed look of a picture and the trimming of empty
  columns.

  Pictures are BLT_IMAGE records: pixels 0xAARRGGBB (blue in the low byte,
  the layout of EFI_GRAPHICS_OUTPUT_BLT_PIXEL with the reserved byte used as
  alpha), rows of Width pixels without gaps. Positions are (Y, X): row
  first, column second, from the destination's top-left corner.

  Every operation clips to both pictures, so a caller can place a picture
  partly (or entirely) outside its destination without any write outside
  the destination's buffer.
**/
#pragma once
#include <Uefi.h>

typedef struct {
  UINT32 *Pixels;
  UINT32 Height;
  UINT32 Width;
} BLT_IMAGE;

// Channel and alpha helpers for 0xAARRGGBB pixels.
#define BLT_ALPHA(Pixel) ((UINT8)((Pixel) >> 24))
#define BLT_RED(Pixel) ((UINT8)((Pixel) >> 16))
#define BLT_GREEN(Pixel) ((UINT8)((Pixel) >> 8))
#define BLT_BLUE(Pixel) ((UINT8)(Pixel))
#define BLT_PIXEL(A, R, G, B) \
  (((UINT32)(UINT8)(A) << 24) | ((UINT32)(UINT8)(R) << 16) | ((UINT32)(UINT8)(G) << 8) | (UINT32)(UINT8)(B))

// The blend table: 256 x 256 x 256 bytes indexed by (D << 16) | (S << 8) | A.
#define BLEND_TABLE_SIZE (256u * 256u * 256u)
#define BLEND_TABLE_INDEX(D, S, A) (((UINT32)(D) << 16) | ((UINT32)(S) << 8) | (UINT32)(A))

// The blend rule the table holds, for 1 <= A <= 255 (alpha 255 is exact
// replacement). Blits without a table compute it with this directly.
static inline UINT8 BlendChannel(UINT8 D, UINT8 S, UINT8 A) {
  if (A == 255) return S;
  return (UINT8)(((256u - A) * D + (UINT32)A * S) >> 8);
}

/// Blends Src over Dst at (Y, X), clipped to Dst. Fully transparent source
/// pixels are skipped; the destination's alpha byte never changes. Without
/// a blend table (the 16 MiB allocation failed) the blend is computed.
EFI_STATUS AlphaBlit(BLT_IMAGE *Dst, BLT_IMAGE *Src, UINT32 Y, UINT32 X);

/// Copies Src into Dst at (Y, X) opaquely, alpha included, clipped to Dst.
EFI_STATUS CopyImage(BLT_IMAGE *Dst, BLT_IMAGE *Src, UINT32 Y, UINT32 X);

/// CopyImage on copies of the two records.
EFI_STATUS CopyImageByValue(BLT_IMAGE Dst, BLT_IMAGE Src, UINT32 Y, UINT32 X);

/// Fills all of Dst from the rectangle of Src whose top-left is (Y, X). The
/// part of that rectangle that lies outside Src is filled with 0
/// (transparent) instead of being read from beyond Src's buffer.
EFI_STATUS CopyImageRegion(BLT_IMAGE *Dst, BLT_IMAGE *Src, UINT32 Y, UINT32 X);

/// Builds Looks[3] (the grayed look) from Looks[0]: gray = (R + G + B) / 3,
/// half the opacity; transparent pixels stay 0. Looks[3]'s buffer is reused
/// while its size matches, else freed and replaced. EFI_OUT_OF_RESOURCES
/// when the new buffer cannot be allocated (Looks[3] is then left empty:
/// NULL pixels and zero size, never a freed pointer).
EFI_STATUS MakeGrayImage(BLT_IMAGE *Looks);

/// Cuts away the leftmost and rightmost columns that hold only *Background.
/// An all-background picture keeps its size. EFI_OUT_OF_RESOURCES (picture
/// unchanged) when the narrower buffer cannot be allocated.
EFI_STATUS TrimImageColumns(BLT_IMAGE *Image, UINT32 *Background);

/// Allocates and builds the blend table on first use. EFI_OUT_OF_RESOURCES
/// when it cannot be allocated (a later call tries again).
EFI_STATUS EnsureBlendTable(VOID);

/// The blend table, or NULL before EnsureBlendTable succeeded.
CONST UINT8 *GetBlendTable(VOID);

/// A picture of Height x Width pixels from pool, every pixel Fill.
/// EFI_OUT_OF_RESOURCES leaves Image empty; an empty size gives NULL pixels.
EFI_STATUS CreateImage(BLT_IMAGE *Image, UINT32 Height, UINT32 Width, UINT32 Fill);

/// Frees the pixels of Image (if any) and zeroes the record.
VOID FreeImage(BLT_IMAGE *Image);
