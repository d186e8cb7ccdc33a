/** @file
  Derived looks of a picture: the grayed look and the trim of empty columns.
**/
#include "Graphics.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

EFI_STATUS MakeGrayImage(BLT_IMAGE *Looks) {
  if (Looks == NULL) return EFI_INVALID_PARAMETER;
  BLT_IMAGE *Normal = &Looks[0];
  BLT_IMAGE *Gray = &Looks[3];
  // A buffer of another size is freed and its slot cleared first, so that a
  // failed allocation below never leaves a freed pointer behind.
  if (Gray->Pixels != NULL && (Gray->Height != Normal->Height || Gray->Width != Normal->Width)) {
    FreeImage(Gray);
  }
  if (Normal->Pixels == NULL || Normal->Height == 0 || Normal->Width == 0) {
    FreeImage(Gray);
    return EFI_SUCCESS;
  }
  if (Gray->Pixels == NULL) {
    EFI_STATUS Status = CreateImage(Gray, Normal->Height, Normal->Width, 0);
    if (EFI_ERROR(Status)) return Status;
  }
  const UINTN Count = (UINTN)Normal->Height * Normal->Width;
  for (UINTN I = 0; I < Count; I++) {
    const UINT32 P = Normal->Pixels[I];
    const UINT8 A = BLT_ALPHA(P);
    if (A == 0) {
      Gray->Pixels[I] = 0;
      continue;
    }
    const UINT8 Level = (UINT8)(((UINT32)BLT_RED(P) + BLT_GREEN(P) + BLT_BLUE(P)) / 3);
    Gray->Pixels[I] = BLT_PIXEL(A >> 1, Level, Level, Level);
  }
  return EFI_SUCCESS;
}

namespace {

BOOLEAN ColumnIsBackground(CONST BLT_IMAGE *Image, UINT32 Column, UINT32 Background) {
  for (UINT32 R = 0; R < Image->Height; R++) {
    if (Image->Pixels[(UINTN)R * Image->Width + Column] != Background) return FALSE;
  }
  return TRUE;
}

}  // namespace

EFI_STATUS TrimImageColumns(BLT_IMAGE *Image, UINT32 *Background) {
  if (Image == NULL || Background == NULL) return EFI_INVALID_PARAMETER;
  if (Image->Pixels == NULL || Image->Width == 0 || Image->Height == 0) return EFI_SUCCESS;
  UINT32 First = 0;
  while (First < Image->Width && ColumnIsBackground(Image, First, *Background)) First++;
  if (First == Image->Width) return EFI_SUCCESS;  // all background: keep it whole
  UINT32 Last = Image->Width - 1;
  while (Last > First && ColumnIsBackground(Image, Last, *Background)) Last--;
  if (First == 0 && Last == Image->Width - 1) return EFI_SUCCESS;

  BLT_IMAGE Narrow;
  EFI_STATUS Status = CreateImage(&Narrow, Image->Height, Last - First + 1, 0);
  if (EFI_ERROR(Status)) return Status;
  CopyImageRegion(&Narrow, Image, 0, First);
  FreePool(Image->Pixels);
  *Image = Narrow;
  return EFI_SUCCESS;
}
