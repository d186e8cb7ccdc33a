/** @file
  The box pictures the one-of's drop-down box, its popup and the help
  balloon share: a capped box between the drop-down box ends, a plain
  bordered box, rounded corners, and the box's bottom stretched from the
  ends' gradient.
**/
#include "Questions.h"

#include <Library/BaseMemoryLib.h>

namespace {

constexpr UINT32 kEndLast = DROP_DOWN_END_WIDTH - 1;
// The bottom strip takes the ends' rows from this one on.
constexpr UINT32 kStripFirstEndRow = 4;
constexpr UINT32 kStripRows = DROP_DOWN_END_HEIGHT - kStripFirstEndRow;  // 19
constexpr UINT32 kStripLeftColumns = 3;
constexpr UINT32 kStripRightColumns = 4;

UINT32 EndPixel(CONST UINT32 *End, UINT32 Row, UINT32 Column) {
  if (Row >= DROP_DOWN_END_HEIGHT) {
    Row = DROP_DOWN_END_HEIGHT - 1;  // the gradient's last row carries on below it
  }
  return End[Row * DROP_DOWN_END_WIDTH + Column];
}

VOID PutPixel(BLT_IMAGE *Image, INT64 Row, INT64 Column, UINT32 Value) {
  if (Row >= 0 && Column >= 0 && Row < Image->Height && Column < Image->Width) {
    Image->Pixels[(UINTN)Row * Image->Width + (UINTN)Column] = Value;
  }
}

}  // namespace

VOID RoundCorners(BLT_IMAGE *Image, BOOLEAN TopLeft, BOOLEAN TopRight, BOOLEAN BottomLeft, BOOLEAN BottomRight,
                  UINT32 *Edge) {
  if (Image == nullptr || Image->Pixels == nullptr) {
    return;
  }
  INT64 H = Image->Height;
  INT64 W = Image->Width;
  struct {
    BOOLEAN Chosen;
    INT64 Row, Column;  // the corner pixel
    INT64 DRow, DColumn;  // towards the inside
  } Corners[4] = {{TopLeft, 0, 0, 1, 1},
                  {TopRight, 0, W - 1, 1, -1},
                  {BottomLeft, H - 1, 0, -1, 1},
                  {BottomRight, H - 1, W - 1, -1, -1}};
  for (auto &C : Corners) {
    if (!C.Chosen) {
      continue;
    }
    PutPixel(Image, C.Row, C.Column, 0);
    PutPixel(Image, C.Row, C.Column + C.DColumn, 0);
    PutPixel(Image, C.Row + C.DRow, C.Column, 0);
  }
  if (Edge == nullptr) {
    return;
  }
  for (auto &C : Corners) {
    if (C.Chosen) {
      PutPixel(Image, C.Row + C.DRow, C.Column + C.DColumn, *Edge);
    }
  }
}

VOID DrawBox(BLT_IMAGE *Box, BOOLEAN Capped, UINT32 *Fill, UINT32 *Border) {
  if (Box == nullptr || Box->Pixels == nullptr) {
    return;
  }
  if (Capped) {
    BLT_IMAGE Left = {const_cast<UINT32 *>(mDropDownLeftEnd), DROP_DOWN_END_HEIGHT, DROP_DOWN_END_WIDTH};
    BLT_IMAGE Right = {const_cast<UINT32 *>(mDropDownRightEnd), DROP_DOWN_END_HEIGHT, DROP_DOWN_END_WIDTH};
    for (UINT32 Row = 0; Row < Box->Height; ++Row) {
      // Rows below the ends' height are the body's white until the bottom strip repaints the lower part.
      UINT32 Body = Row < DROP_DOWN_END_HEIGHT ? EndPixel(mDropDownLeftEnd, Row, kEndLast) : 0xFFFFFFFFu;
      SetMem32(Box->Pixels + (UINTN)Row * Box->Width, (UINTN)Box->Width * sizeof(UINT32), Body);
    }
    CopyImage(Box, &Left, 0, 0);
    if (Box->Width >= DROP_DOWN_END_WIDTH) {
      CopyImage(Box, &Right, 0, Box->Width - DROP_DOWN_END_WIDTH);
    }
    return;
  }
  if (Fill == nullptr || Border == nullptr) {
    return;
  }
  SetMem32(Box->Pixels, (UINTN)Box->Height * Box->Width * sizeof(UINT32), *Border);
  if (Box->Height > 2 && Box->Width > 2) {
    BLT_IMAGE Inner;
    if (!EFI_ERROR(CreateImage(&Inner, Box->Height - 2, Box->Width - 2, *Fill))) {
      RoundCorners(&Inner, TRUE, TRUE, TRUE, TRUE, nullptr);
      CopyImage(Box, &Inner, 1, 1);
      FreeImage(&Inner);
    }
  }
  RoundCorners(Box, TRUE, TRUE, TRUE, TRUE, Border);
}

VOID StretchBoxBottom(BLT_IMAGE *Box) {
  if (Box == nullptr || Box->Pixels == nullptr || Box->Width == 0) {
    return;
  }
  UINT32 W = Box->Width;
  // A box lower than the strip keeps only the strip's lowest rows.
  UINT32 Skip = Box->Height < kStripRows ? kStripRows - Box->Height : 0;
  UINT32 Top = Box->Height - (kStripRows - Skip);
  for (UINT32 S = Skip; S < kStripRows; ++S) {
    UINT32 *Row = Box->Pixels + (UINTN)(Top + S - Skip) * W;
    UINT32 EndRow = S + kStripFirstEndRow;
    // The ends' last row is the lowest the middle can take (row s + 5 runs past it on the last strip row).
    SetMem32(Row, (UINTN)W * sizeof(UINT32), EndPixel(mDropDownLeftEnd, EndRow + 1, kEndLast));
    for (UINT32 C = 0; C < kStripLeftColumns && C < W; ++C) {
      Row[C] = EndPixel(mDropDownLeftEnd, EndRow, C);
    }
    for (UINT32 C = 0; C < kStripRightColumns && W >= kStripRightColumns; ++C) {
      Row[W - kStripRightColumns + C] = EndPixel(mDropDownRightEnd, EndRow, DROP_DOWN_END_WIDTH - kStripRightColumns + C);
    }
  }
}
