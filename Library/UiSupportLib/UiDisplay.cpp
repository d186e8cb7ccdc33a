/** @file
  The 1024x768 mode switch of the graphics front end.
**/
#include <Library/UiSupportLib.h>

#include <Library/MemoryAllocationLib.h>

// Puts a graphics output into 1024x768 without a needless mode set: a current mode of that size
// counts as success at once. Otherwise the modes are queried in ascending order and the first
// match is set.
EFI_STATUS EFIAPI SetGraphicsMode1024x768(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop) {
  if (Gop == NULL || Gop->Mode == NULL) return EFI_INVALID_PARAMETER;
  CONST EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Current = Gop->Mode->Info;
  if (Current != NULL && Current->HorizontalResolution == 1024 && Current->VerticalResolution == 768) {
    return EFI_SUCCESS;
  }
  for (UINT32 Mode = 0; Mode < Gop->Mode->MaxMode; Mode++) {
    UINTN Size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = NULL;
    if (EFI_ERROR(Gop->QueryMode(Gop, Mode, &Size, &Info)) || Info == NULL) continue;
    const BOOLEAN Match = Info->HorizontalResolution == 1024 && Info->VerticalResolution == 768;
    // QueryMode allocated Info for the caller, so the comparison is kept in Match before the
    // buffer goes.
    FreePool(Info);
    if (Match) return Gop->SetMode(Gop, Mode);
  }
  return EFI_NOT_FOUND;
}
