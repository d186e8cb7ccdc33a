/** @file
  Conversion of an uncompressed Windows bitmap (1, 4, 8 or 24 bits per
  pixel, bottom-up or top-down) into a Graphics Output Blt buffer.

  The bitmap usually comes from outside the converter's control (a picture
  file, a caller's buffer), so every header field is checked against the
  buffer before any pixel is read: signature, header sizes, plane count,
  depth, compression, dimensions, palette size and place, pixel-data offset
  and size, and the pixel indexes themselves.
**/
#pragma once
#include <Uefi.h>
#include <Protocol/GraphicsOutput.h>

#pragma pack(push, 1)
typedef struct {
  CHAR8 CharB;  // 'B'
  CHAR8 CharM;  // 'M'
  UINT32 Size;  // the whole file
  UINT16 Reserved[2];
  UINT32 ImageOffset;  // start of the pixel data
  // The information header.
  UINT32 HeaderSize;  // 40 or more (later header versions add fields)
  UINT32 PixelWidth;
  UINT32 PixelHeight;  // negative (as INT32): rows stored top-down
  UINT16 Planes;       // 1
  UINT16 BitPerPixel;  // 1, 4, 8 or 24
  UINT32 CompressionType;  // 0: none
  UINT32 ImageSize;        // bytes of pixel data, 0 allowed for uncompressed
  UINT32 XPixelsPerMeter;
  UINT32 YPixelsPerMeter;
  UINT32 NumberOfColors;  // palette entries, 0: 2^BitPerPixel
  UINT32 ImportantColors;
} BMP_IMAGE_HEADER;

typedef struct {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
} BMP_COLOR_MAP;
#pragma pack(pop)
static_assert(sizeof(BMP_IMAGE_HEADER) == 54, "file and information headers are 54 bytes");

// The largest picture converted (each side, and in all): no firmware
// picture comes near it, and a lying header cannot ask for gigabytes.
#define BMP_MAX_SIDE 16384u
#define BMP_MAX_PIXELS (16u * 1024u * 1024u)

/**
  Converts BmpImage (BmpImageSize bytes) into Blt pixels, top row first,
  Reserved bytes 0.

  *GopBlt NULL: a pool buffer is allocated and returned (the caller frees
  it). *GopBlt set: it is used when *GopBltSize is large enough, otherwise
  EFI_BUFFER_TOO_SMALL with *GopBltSize set to the size needed.

  @retval EFI_SUCCESS            converted; *PixelHeight, *PixelWidth set.
  @retval EFI_INVALID_PARAMETER  a NULL argument.
  @retval EFI_UNSUPPORTED        not a bitmap this converter reads, or a header
                                 field that does not fit the buffer.
  @retval EFI_BUFFER_TOO_SMALL   see above.
  @retval EFI_OUT_OF_RESOURCES   the buffer could not be allocated.
**/
EFI_STATUS EFIAPI TranslateBmpToGopBlt(IN VOID *BmpImage, IN UINTN BmpImageSize,
                                       IN OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL **GopBlt, IN OUT UINTN *GopBltSize,
                                       OUT UINTN *PixelHeight, OUT UINTN *PixelWidth);
