/** @file
  Bitmap to Blt conversion with every header field checked against the buffer.
**/
#include <Library/BaseMemoryLib.h>
#include <Library/BmpSupportLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

// Turns an uncompressed 1-, 4-, 8- or 24-bit bitmap into Blt pixels with the top screen row first.
// CheckHeader tests the header against the buffer size and fills a BMP_LAYOUT, whose pointers
// refer into the caller's image. ConvertRow relies on those checks and itself tests only the
// palette indexes. TranslateBmpToGopBlt supplies the output buffer and picks the stored row for
// each screen row.
struct BMP_LAYOUT {
  UINT32 Width;
  UINT32 Height;
  BOOLEAN TopDown;
  UINT32 Bits;
  UINTN RowBytes;
  CONST UINT8 *Pixels;         // first stored row
  CONST BMP_COLOR_MAP *Palette;  // NULL for 24 bits
  UINT32 PaletteEntries;
};

// Layout is written only after every check has passed, so a refused image leaves it unset.
EFI_STATUS CheckHeader(CONST UINT8 *Image, UINTN Size, BMP_LAYOUT *Layout) {
  if (Size < sizeof(BMP_IMAGE_HEADER)) return EFI_UNSUPPORTED;
  BMP_IMAGE_HEADER H;
  CopyMem(&H, Image, sizeof(H));
  if (H.CharB != 'B' || H.CharM != 'M') return EFI_UNSUPPORTED;
  // The file may not claim more bytes than the buffer holds (0: not filled in).
  if (H.Size > Size) return EFI_UNSUPPORTED;
  // 14 is the size of the file header in front of the information header. The size test above
  // keeps the subtraction from wrapping.
  if (H.HeaderSize < 40 || H.HeaderSize > Size - 14) return EFI_UNSUPPORTED;
  if (H.Planes != 1 || H.CompressionType != 0) return EFI_UNSUPPORTED;
  if (H.BitPerPixel != 1 && H.BitPerPixel != 4 && H.BitPerPixel != 8 && H.BitPerPixel != 24) {
    return EFI_UNSUPPORTED;
  }
  const INT32 SignedHeight = (INT32)H.PixelHeight;
  // 0x80000000 has no positive counterpart in 32 bits, so it must be refused before the negation
  // below.
  if (SignedHeight == 0 || SignedHeight == (INT32)0x80000000) return EFI_UNSUPPORTED;
  const UINT32 Height = SignedHeight < 0 ? (UINT32)(-SignedHeight) : (UINT32)SignedHeight;
  if (H.PixelWidth == 0 || H.PixelWidth > BMP_MAX_SIDE || Height > BMP_MAX_SIDE) return EFI_UNSUPPORTED;
  if ((UINT64)H.PixelWidth * Height > BMP_MAX_PIXELS) return EFI_UNSUPPORTED;

  // The palette sits right after the information header, before the pixels.
  const UINT64 PaletteStart = 14 + (UINT64)H.HeaderSize;
  UINT32 Entries = 0;
  if (H.BitPerPixel != 24) {
    const UINT32 MaxEntries = 1u << H.BitPerPixel;
    const UINT32 Colors = H.NumberOfColors;  // a value: the packed field may be misaligned
    if (Colors > MaxEntries) return EFI_UNSUPPORTED;
    // A colour count of 0 means the full palette for the depth, such as 256 entries at 8 bits.
    Entries = Colors != 0 ? Colors : MaxEntries;
  }
  const UINT64 PaletteEnd = PaletteStart + (UINT64)Entries * sizeof(BMP_COLOR_MAP);
  // A gap between palette and pixels is allowed, an overlap is not. The upper bound also keeps
  // Size - H.ImageOffset below from wrapping.
  if (H.ImageOffset < PaletteEnd || H.ImageOffset > Size) return EFI_UNSUPPORTED;

  // Rows are padded to whole 32-bit words.
  const UINT64 RowBytes = (((UINT64)H.PixelWidth * H.BitPerPixel + 31) / 32) * 4;
  // For example, 13 pixels of 4 bits are 52 bits, which round up to 8 bytes a row; 7 such rows
  // take 56 bytes.
  const UINT64 DataBytes = RowBytes * Height;
  if (DataBytes > (UINT64)(Size - H.ImageOffset)) return EFI_UNSUPPORTED;
  // A stated data size must lie inside the buffer too.
  if (H.ImageSize != 0 && (UINT64)H.ImageSize > (UINT64)(Size - H.ImageOffset)) return EFI_UNSUPPORTED;

  Layout->Width = H.PixelWidth;
  Layout->Height = Height;
  Layout->TopDown = SignedHeight < 0;
  Layout->Bits = H.BitPerPixel;
  Layout->RowBytes = (UINTN)RowBytes;
  Layout->Pixels = Image + H.ImageOffset;
  Layout->Palette = Entries != 0 ? (CONST BMP_COLOR_MAP *)(Image + PaletteStart) : NULL;
  Layout->PaletteEntries = Entries;
  return EFI_SUCCESS;
}

// Converts one stored row; EFI_UNSUPPORTED for an index past the palette.
EFI_STATUS ConvertRow(CONST BMP_LAYOUT *L, CONST UINT8 *Row, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Out) {
  for (UINT32 X = 0; X < L->Width; X++) {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL *P = &Out[X];
    P->Reserved = 0;
    if (L->Bits == 24) {
      P->Blue = Row[3 * X];
      P->Green = Row[3 * X + 1];
      P->Red = Row[3 * X + 2];
      continue;
    }
    UINT32 Index;
    if (L->Bits == 8) {
      Index = Row[X];
    } else if (L->Bits == 4) {
      // The high half of a byte is the left pixel: 0xA5 gives index 10 for even X and 5 for odd X.
      Index = (X & 1) ? (Row[X / 2] & 0x0F) : (Row[X / 2] >> 4);
    } else {
      // The top bit is the leftmost pixel: X = 10 reads byte 1 shifted right by 5.
      Index = (Row[X / 8] >> (7 - X % 8)) & 1;
    }
    // A palette may be shorter than the depth allows, and only the pixels themselves show whether
    // they stay inside it.
    if (Index >= L->PaletteEntries) return EFI_UNSUPPORTED;
    BMP_COLOR_MAP Color;
    CopyMem(&Color, &L->Palette[Index], sizeof(Color));
    P->Blue = Color.Blue;
    P->Green = Color.Green;
    P->Red = Color.Red;
  }
  return EFI_SUCCESS;
}

}  // namespace

// A NULL *GopBlt asks for a pool buffer, which the caller later frees. Otherwise *GopBltSize is
// the capacity in bytes of the caller's buffer, and if that is too small it receives the needed
// size. Height and width are set only on success.
EFI_STATUS EFIAPI TranslateBmpToGopBlt(VOID *BmpImage, UINTN BmpImageSize, EFI_GRAPHICS_OUTPUT_BLT_PIXEL **GopBlt,
                                       UINTN *GopBltSize, UINTN *PixelHeight, UINTN *PixelWidth) {
  if (BmpImage == NULL || GopBlt == NULL || GopBltSize == NULL || PixelHeight == NULL || PixelWidth == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  BMP_LAYOUT L;
  EFI_STATUS Status = CheckHeader((CONST UINT8 *)BmpImage, BmpImageSize, &L);
  if (EFI_ERROR(Status)) return Status;

  const UINTN Needed = (UINTN)L.Width * L.Height * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
  BOOLEAN Allocated = FALSE;
  if (*GopBlt == NULL) {
    *GopBlt = (EFI_GRAPHICS_OUTPUT_BLT_PIXEL *)AllocatePool(Needed);
    if (*GopBlt == NULL) return EFI_OUT_OF_RESOURCES;
    Allocated = TRUE;
  } else if (*GopBltSize < Needed) {
    *GopBltSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  for (UINT32 Y = 0; Y < L.Height; Y++) {
    // Bottom-up files store the lowest screen row first.
    const UINT32 Stored = L.TopDown ? Y : L.Height - 1 - Y;
    Status = ConvertRow(&L, L.Pixels + (UINTN)Stored * L.RowBytes, *GopBlt + (UINTN)Y * L.Width);
    if (EFI_ERROR(Status)) {
      // A buffer from the caller is never freed here; after a failure it may hold the rows
      // converted so far.
      if (Allocated) {
        FreePool(*GopBlt);
        *GopBlt = NULL;
      }
      return Status;
    }
  }
  *GopBltSize = Needed;
  *PixelHeight = L.Height;
  *PixelWidth = L.Width;
  return EFI_SUCCESS;
}
