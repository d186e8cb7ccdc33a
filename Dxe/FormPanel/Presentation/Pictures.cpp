/** @file
  The browser's pictures: the BMPs built into the driver, their conversion
  into 32-bit pictures (opaque, as a coloured mask, or with a separate mask),
  growing pieces to the line height, the mouse cursor, and the picture table
  of the screen layout with its frame-piece sets.
**/
#include "FormPanel.h"

#include <Library/BaseMemoryLib.h>
#include <Library/BmpSupportLib.h>
#include <Library/MemoryAllocationLib.h>

#include "FormPanelPicture.h"

namespace {

// The BMP pictures, in PICTURE_ID order. A test may replace an entry.
PICTURE_ASSET mAssets[PICTURE_COUNT] = {
    {FormPanelPictureBackground, FormPanelPictureBackgroundSize},
    {FormPanelPictureButtons, FormPanelPictureButtonsSize},
    {FormPanelPictureTab, FormPanelPictureTabSize},
    {FormPanelPictureInputBox, FormPanelPictureInputBoxSize},
    {FormPanelPictureBarFill, FormPanelPictureBarFillSize},
    {FormPanelPictureBarTrack, FormPanelPictureBarTrackSize},
    {FormPanelPictureMarkers, FormPanelPictureMarkersSize},
    {FormPanelPictureMarkersAlpha, FormPanelPictureMarkersAlphaSize},
    {FormPanelPictureLink, FormPanelPictureLinkSize},
    {FormPanelPictureLinkHighlight, FormPanelPictureLinkHighlightSize},
    {FormPanelPictureArrows, FormPanelPictureArrowsSize},
    {FormPanelPictureArrowsMask, FormPanelPictureArrowsMaskSize},
    {FormPanelPictureCheckBoxes, FormPanelPictureCheckBoxesSize},
    {FormPanelPictureSmallButtons, FormPanelPictureSmallButtonsSize},
};

// The smallest BMP: the 14-byte file header and the 40-byte info header.
constexpr UINTN kBmpHeadersSize = 54;

// The mouse cursor, 12 x 24: an arrow with a white body and a black outline
// ('#' black, 'o' white, '.' transparent).
constexpr char kCursorArt[CURSOR_HEIGHT][CURSOR_WIDTH + 1] = {
    "#...........", "##..........", "#o#.........", "#oo#........", "#ooo#.......", "#oooo#......",
    "#ooooo#.....", "#oooooo#....", "#ooooooo#...", "#oooooooo#..", "#ooooooooo#.", "#oooooo#####",
    "#ooo#oo#....", "#oo##oo#....", "#o#..#oo#...", "##...#oo#...", "#.....#oo#..", "......#oo#..",
    ".......#oo#.", ".......#oo#.", "........##..", "............", "............", "............",
};
UINT32 mCursorPixels[CURSOR_HEIGHT * CURSOR_WIDTH];
BLT_IMAGE mCursor;

// Converts a BMP into a new pool picture (alpha bytes as the converter left them).
EFI_STATUS ConvertBmp(CONST UINT8 *Bmp, UINTN Size, BLT_IMAGE *Picture) {
  if (Picture == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ZeroMem(Picture, sizeof(*Picture));
  if (Bmp == nullptr || Size < kBmpHeadersSize) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Blt = nullptr;
  UINTN BltSize = 0;
  UINTN Height = 0;
  UINTN Width = 0;
  EFI_STATUS Status = TranslateBmpToGopBlt(const_cast<UINT8 *>(Bmp), Size, &Blt, &BltSize, &Height, &Width);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Blt == nullptr || Height == 0 || Width == 0 || Height > 0xFFFF || Width > 0xFFFF ||
      BltSize < Height * Width * sizeof(UINT32)) {
    if (Blt != nullptr) {
      FreePool(Blt);
    }
    return EFI_UNSUPPORTED;
  }
  Picture->Pixels = reinterpret_cast<UINT32 *>(Blt);
  Picture->Height = (UINT32)Height;
  Picture->Width = (UINT32)Width;
  return EFI_SUCCESS;
}

UINTN PixelCount(CONST BLT_IMAGE *Picture) { return (UINTN)Picture->Height * Picture->Width; }

// Reallocates Picture to Height rows with the old rows from row Top on.
EFI_STATUS GrowPicture(BLT_IMAGE *Picture, UINT32 Height, BOOLEAN Centred) {
  if (Picture == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Picture->Pixels == nullptr || Height <= Picture->Height) {
    return EFI_SUCCESS;
  }
  BLT_IMAGE Grown;
  EFI_STATUS Status = CreateImage(&Grown, Height, Picture->Width, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Top = Centred ? (Height - Picture->Height) / 2 : Height - Picture->Height;
  CopyImage(&Grown, Picture, Top, 0);
  FreeImage(Picture);
  *Picture = Grown;
  return EFI_SUCCESS;
}

// A fixed column of pixels as a new picture (the bottom edges of the link sets).
EFI_STATUS ColumnPicture(BLT_IMAGE *Picture, CONST UINT32 *Pixels, UINT32 Height) {
  EFI_STATUS Status = CreateImage(Picture, Height, 1, 0);
  if (!EFI_ERROR(Status)) {
    CopyMem(Picture->Pixels, Pixels, Height * sizeof(UINT32));
  }
  return Status;
}

}  // namespace

PICTURE_ASSET GetPictureAsset(PICTURE_ID Id) {
  if ((UINTN)Id >= PICTURE_COUNT) {
    return {nullptr, 0};
  }
  return mAssets[Id];
}

VOID SetPictureAsset(PICTURE_ID Id, CONST UINT8 *Data, UINTN Size) {
  if ((UINTN)Id < PICTURE_COUNT) {
    mAssets[Id] = {Data, Size};
  }
}

EFI_STATUS LoadBmpPicture(CONST UINT8 *Bmp, UINTN Size, BLT_IMAGE *Picture) {
  EFI_STATUS Status = ConvertBmp(Bmp, Size, Picture);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN K = 0; K < PixelCount(Picture); ++K) {
    Picture->Pixels[K] |= 0xFF000000u;
  }
  return EFI_SUCCESS;
}

EFI_STATUS LoadBmpMask(CONST UINT8 *Bmp, UINTN Size, UINT32 Color, BLT_IMAGE *Picture) {
  EFI_STATUS Status = ConvertBmp(Bmp, Size, Picture);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN K = 0; K < PixelCount(Picture); ++K) {
    UINT32 Alpha = BLT_RED(Picture->Pixels[K]);
    Picture->Pixels[K] = (Color & 0x00FFFFFFu) | (Alpha << 24);
  }
  return EFI_SUCCESS;
}

EFI_STATUS LoadMaskedPicture(CONST UINT8 *Bmp, UINTN Size, CONST UINT8 *MaskBmp, UINTN MaskSize,
                             BLT_IMAGE *Picture) {
  EFI_STATUS Status = ConvertBmp(Bmp, Size, Picture);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BLT_IMAGE Mask;
  Status = ConvertBmp(MaskBmp, MaskSize, &Mask);
  if (EFI_ERROR(Status) || Mask.Height != Picture->Height || Mask.Width != Picture->Width) {
    // A mask that is missing or of another size cannot say which pixel is
    // which: the picture is not used rather than drawn half masked.
    FreeImage(&Mask);
    FreeImage(Picture);
    return EFI_ERROR(Status) ? Status : EFI_INVALID_PARAMETER;
  }
  for (UINTN K = 0; K < PixelCount(Picture); ++K) {
    Picture->Pixels[K] = (Picture->Pixels[K] & 0x00FFFFFFu) | ((UINT32)BLT_RED(Mask.Pixels[K]) << 24);
  }
  FreeImage(&Mask);
  return EFI_SUCCESS;
}

EFI_STATUS GrowPictureCentred(BLT_IMAGE *Picture, UINT32 Height) { return GrowPicture(Picture, Height, TRUE); }

EFI_STATUS GrowPictureBottom(BLT_IMAGE *Picture, UINT32 Height) { return GrowPicture(Picture, Height, FALSE); }

EFI_STATUS CutPicture(BLT_IMAGE *Source, UINT32 X, UINT32 Y, UINT32 Width, UINT32 Height, BLT_IMAGE *Piece) {
  if (Source == nullptr || Piece == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = CreateImage(Piece, Height, Width, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Source->Pixels != nullptr) {
    CopyImageRegion(Piece, Source, Y, X);
  }
  return EFI_SUCCESS;
}

BLT_IMAGE *CursorPicture(VOID) {
  if (mCursor.Pixels == nullptr) {
    for (UINTN Row = 0; Row < CURSOR_HEIGHT; ++Row) {
      for (UINTN Column = 0; Column < CURSOR_WIDTH; ++Column) {
        char C = kCursorArt[Row][Column];
        mCursorPixels[Row * CURSOR_WIDTH + Column] = C == '#' ? COLOR_BLACK : C == 'o' ? COLOR_WHITE : 0;
      }
    }
    mCursor.Pixels = mCursorPixels;
    mCursor.Height = CURSOR_HEIGHT;
    mCursor.Width = CURSOR_WIDTH;
  }
  return &mCursor;
}

UINT32 BodyLineHeight(VOID) {
  CONST GLYPH_FONT_HEADER *Header = GetGlyphFontHeader();
  if (Header == nullptr) {
    return 0;
  }
  return ((UINT32)Header->Height + TEXT_FACTOR_BODY - 1) / TEXT_FACTOR_BODY;
}

EFI_STATUS LoadLayoutPictures(SCREEN_LAYOUT *Layout) {
  if (Layout == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Line = BodyLineHeight();
  BLT_IMAGE Sheet;

  // Button slices: normal (left third) and selected (middle third).
  PICTURE_ASSET A = GetPictureAsset(PICTURE_BUTTONS);
  if (!EFI_ERROR(LoadBmpPicture(A.Data, A.Size, &Sheet))) {
    UINT32 Slice = Sheet.Width / 3;
    CutPicture(&Sheet, 0, 0, Slice, Sheet.Height, &Layout->ButtonPicture);
    CutPicture(&Sheet, Slice, 0, Slice, Sheet.Height, &Layout->ButtonSelectedPicture);
    FreeImage(&Sheet);
  }

  // The tab picture: only its height matters.
  Layout->TabHeight = TAB_HEIGHT;
  A = GetPictureAsset(PICTURE_TAB);
  if (!EFI_ERROR(LoadBmpPicture(A.Data, A.Size, &Sheet))) {
    Layout->TabHeight = Sheet.Height;
    FreeImage(&Sheet);
  }

  A = GetPictureAsset(PICTURE_INPUT_BOX);
  LoadBmpPicture(A.Data, A.Size, &Layout->InputBox);
  A = GetPictureAsset(PICTURE_BAR_FILL);
  LoadBmpPicture(A.Data, A.Size, &Layout->BarFill);
  A = GetPictureAsset(PICTURE_BAR_TRACK);
  LoadBmpPicture(A.Data, A.Size, &Layout->BarTrack);

  // Statement markers: three 15 x 16 pictures over a 4-bit alpha.
  PICTURE_ASSET M = GetPictureAsset(PICTURE_MARKERS_ALPHA);
  A = GetPictureAsset(PICTURE_MARKERS);
  if (!EFI_ERROR(LoadMaskedPicture(A.Data, A.Size, M.Data, M.Size, &Sheet))) {
    UINT32 Piece = Sheet.Height / 3;
    for (UINT32 K = 0; K < 3; ++K) {
      CutPicture(&Sheet, 0, K * Piece, Sheet.Width, Piece, &Layout->Markers[K]);
    }
    FreeImage(&Sheet);
  }

  // Link sets: left edge (rows 0-16, grown to the line height at the
  // bottom), bottom-left corner (rows 17-18) and the fixed bottom edge.
  static CONST UINT32 kLinkBottom[2][5] = {{COLOR_BLACK, COLOR_BLACK, 0, 0, 0},
                                           {COLOR_ACCENT, COLOR_ACCENT, 0, 0, 0}};
  CONST PICTURE_ID LinkIds[2] = {PICTURE_LINK, PICTURE_LINK_HIGHLIGHT};
  for (UINTN K = 0; K < 2; ++K) {
    A = GetPictureAsset(LinkIds[K]);
    if (!EFI_ERROR(LoadBmpPicture(A.Data, A.Size, &Sheet))) {
      UINT32 EdgeRows = Sheet.Height > 2 ? Sheet.Height - 2 : Sheet.Height;
      CutPicture(&Sheet, 0, 0, Sheet.Width, EdgeRows, &Layout->LinkLeft[K]);
      CutPicture(&Sheet, 0, EdgeRows, Sheet.Width, Sheet.Height - EdgeRows, &Layout->LinkCorner[K]);
      GrowPictureBottom(&Layout->LinkLeft[K], Line);
      FreeImage(&Sheet);
    }
    ColumnPicture(&Layout->LinkBottom[K], kLinkBottom[K], 5);
  }

  // Value-editor arrows: up in the upper half, down in the lower half.
  M = GetPictureAsset(PICTURE_ARROWS_MASK);
  A = GetPictureAsset(PICTURE_ARROWS);
  if (!EFI_ERROR(LoadMaskedPicture(A.Data, A.Size, M.Data, M.Size, &Sheet))) {
    UINT32 Half = Sheet.Height / 2;
    CutPicture(&Sheet, 0, 0, Sheet.Width, Half, &Layout->UpArrow);
    CutPicture(&Sheet, 0, Half, Sheet.Width, Sheet.Height - Half, &Layout->DownArrow);
    GrowPictureCentred(&Layout->UpArrow, Line);
    GrowPictureCentred(&Layout->DownArrow, Line);
    FreeImage(&Sheet);
  }

  // Check boxes: the first and third 15 x 15 pieces.
  A = GetPictureAsset(PICTURE_CHECK_BOXES);
  if (!EFI_ERROR(LoadBmpPicture(A.Data, A.Size, &Sheet))) {
    UINT32 Piece = Sheet.Height / 3;
    CutPicture(&Sheet, 0, 0, Sheet.Width, Piece, &Layout->CheckOff);
    CutPicture(&Sheet, 0, 2 * Piece, Sheet.Width, Piece, &Layout->CheckOn);
    GrowPictureCentred(&Layout->CheckOff, Line);
    GrowPictureCentred(&Layout->CheckOn, Line);
    FreeImage(&Sheet);
  }

  // The value editors' accept and cancel buttons, normal and hover.
  A = GetPictureAsset(PICTURE_SMALL_BUTTONS);
  if (!EFI_ERROR(LoadBmpPicture(A.Data, A.Size, &Sheet))) {
    UINT32 Piece = Sheet.Height / 4;
    CutPicture(&Sheet, 0, 0, Sheet.Width, Piece, &Layout->AcceptButton.Picture);
    CutPicture(&Sheet, 0, Piece, Sheet.Width, Piece, &Layout->AcceptButton.Hover);
    CutPicture(&Sheet, 0, 2 * Piece, Sheet.Width, Piece, &Layout->CancelButton.Picture);
    CutPicture(&Sheet, 0, 3 * Piece, Sheet.Width, Piece, &Layout->CancelButton.Hover);
    FreeImage(&Sheet);
  }

  // The six frame-piece sets; a piece no picture supplies stays NULL and
  // draws nothing.
  ZeroMem(Layout->FrameSets, sizeof(Layout->FrameSets));
  for (UINTN K = 0; K < 2; ++K) {
    FRAME_PIECES *Set = &Layout->FrameSets[FRAME_SET_LINK + K];
    Set->Left = Layout->LinkLeft[K].Pixels != nullptr ? &Layout->LinkLeft[K] : nullptr;
    Set->BottomLeft = Layout->LinkCorner[K].Pixels != nullptr ? &Layout->LinkCorner[K] : nullptr;
    Set->Bottom = Layout->LinkBottom[K].Pixels != nullptr ? &Layout->LinkBottom[K] : nullptr;
  }
  Layout->FrameSets[FRAME_SET_UP_ARROW].Left = Layout->UpArrow.Pixels != nullptr ? &Layout->UpArrow : nullptr;
  Layout->FrameSets[FRAME_SET_DOWN_ARROW].Left = Layout->DownArrow.Pixels != nullptr ? &Layout->DownArrow : nullptr;
  Layout->FrameSets[FRAME_SET_CHECK_OFF].Left = Layout->CheckOff.Pixels != nullptr ? &Layout->CheckOff : nullptr;
  Layout->FrameSets[FRAME_SET_CHECK_ON].Left = Layout->CheckOn.Pixels != nullptr ? &Layout->CheckOn : nullptr;
  return EFI_SUCCESS;
}

VOID FreeLayoutPictures(SCREEN_LAYOUT *Layout) {
  if (Layout == nullptr) {
    return;
  }
  BLT_IMAGE *Pictures[] = {
      &Layout->LinkLeft[0], &Layout->LinkLeft[1], &Layout->LinkCorner[0], &Layout->LinkCorner[1],
      &Layout->LinkBottom[0], &Layout->LinkBottom[1], &Layout->UpArrow, &Layout->DownArrow,
      &Layout->CheckOff, &Layout->CheckOn, &Layout->ButtonPicture, &Layout->ButtonSelectedPicture,
      &Layout->InputBox, &Layout->BarFill, &Layout->BarTrack, &Layout->Markers[0],
      &Layout->Markers[1], &Layout->Markers[2],
  };
  for (BLT_IMAGE *Picture : Pictures) {
    FreeImage(Picture);
  }
  ZeroMem(Layout->FrameSets, sizeof(Layout->FrameSets));
}
