// BMP files through the browser's picture loaders: one picture (opaque, or
// as a coloured mask), a picture with a mask picture, and the whole screen
// layout built from the driver's pictures with one of them replaced by the
// input (cut into pieces, grown to the line height). Whatever the headers
// say, a loaded picture has the header's size, and nothing is read or
// written past a buffer.
//
// Input: byte 0 the mode (0 picture, then a cut and a grow of it; 1 mask;
// 2 picture and mask; 3 layout), then the mode's data:
//   0  4 bytes of cut rectangle (X, Y, width, height), a grow height, the BMP
//   1  the colour (4 bytes), the BMP
//   2  UINT16 length of the picture, the picture, the mask
//   3  the picture to replace, the BMP
//
// Pool buffers come from the host heap here (not the machine's arena), so
// that AddressSanitizer sees every access past one.
#include "FuzzMachine.h"
#include "FuzzTarget.h"

#include "BmpBuilder.h"

#include <DxeCore.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FormPanel.h"

#include <cstdlib>
#include <unordered_set>

namespace {

std::unordered_set<void *> gHeapBlocks;
Host::DxeCore *gCore = nullptr;
EFI_BOOT_SERVICES gHeapBootServices;

EFI_STATUS EFIAPI HeapAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  if (*Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  gHeapBlocks.insert(*Buffer);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI HeapFreePool(VOID *Buffer) {
  if (gHeapBlocks.erase(Buffer) != 0) {
    std::free(Buffer);
    return EFI_SUCCESS;
  }
  return gCore->BootServices()->FreePool(Buffer);
}

void EnsureCore() {
  if (gCore != nullptr) return;
  gCore = &Fuzz::OnceDxeCore();
  gHeapBootServices = *gCore->BootServices();
  gHeapBootServices.AllocatePool = HeapAllocatePool;
  gHeapBootServices.FreePool = HeapFreePool;
  gBS = &gHeapBootServices;
}

// The header's size, when the bytes hold one.
bool HeaderSize(const Fuzz::Bytes &Bmp, UINT32 &Width, UINT32 &Height) {
  if (Bmp.size() < sizeof(BMP_IMAGE_HEADER)) return false;
  BMP_IMAGE_HEADER H;
  std::memcpy(&H, Bmp.data(), sizeof(H));
  int32_t Signed = int32_t(H.PixelHeight);
  Width = H.PixelWidth;
  Height = Signed < 0 ? UINT32(-int64_t(Signed)) : UINT32(Signed);
  return true;
}

// A loaded picture: the header's size, every pixel there (read here).
void CheckPicture(const BLT_IMAGE &Picture, const Fuzz::Bytes &Bmp) {
  UINT32 Width = 0, Height = 0;
  Fuzz::Expect(HeaderSize(Bmp, Width, Height), "a picture from bytes shorter than the headers");
  Fuzz::Expect(Picture.Pixels != nullptr && Picture.Width == Width && Picture.Height == Height,
               "picture size differs from the header");
  Fuzz::Expect(Width != 0 && Height != 0 && Width <= 0xFFFF && Height <= 0xFFFF, "picture size out of range");
}

void RunPicture(Fuzz::Reader &In) {
  UINT32 X = In.U8(), Y = In.U8(), CutWidth = In.U8(), CutHeight = In.U8(), Grow = In.U8();
  Fuzz::Bytes Bmp = In.Rest();
  BLT_IMAGE Picture;
  if (LoadBmpPicture(Bmp.empty() ? nullptr : Bmp.data(), Bmp.size(), &Picture) != EFI_SUCCESS) {
    Fuzz::Expect(Picture.Pixels == nullptr, "a refused picture left pixels");
    return;
  }
  CheckPicture(Picture, Bmp);
  UINT32 Opaque = 0xFF000000u;
  for (UINTN K = 0; K < UINTN(Picture.Width) * Picture.Height; K++) Opaque &= Picture.Pixels[K];
  Fuzz::Expect(Opaque == 0xFF000000u, "a pixel of an opaque picture is not opaque");
  // A piece of it, anywhere (also past its edges), grown as the layout grows pieces.
  BLT_IMAGE Piece;
  if (CutPicture(&Picture, X, Y, CutWidth, CutHeight, &Piece) == EFI_SUCCESS) {
    GrowPictureCentred(&Piece, Grow);
    GrowPictureBottom(&Piece, Grow + 7);
    FreeImage(&Piece);
  }
  FreeImage(&Picture);
}

void RunMask(Fuzz::Reader &In) {
  UINT32 Color = In.U32();
  Fuzz::Bytes Bmp = In.Rest();
  BLT_IMAGE Picture;
  if (LoadBmpMask(Bmp.empty() ? nullptr : Bmp.data(), Bmp.size(), Color, &Picture) != EFI_SUCCESS) return;
  CheckPicture(Picture, Bmp);
  for (UINTN K = 0; K < UINTN(Picture.Width) * Picture.Height; K++) {
    Fuzz::Expect((Picture.Pixels[K] & 0x00FFFFFFu) == (Color & 0x00FFFFFFu), "a mask pixel lost its colour");
  }
  FreeImage(&Picture);
}

void RunMasked(Fuzz::Reader &In) {
  Fuzz::Bytes Bmp = In.Take(In.U16());
  Fuzz::Bytes Mask = In.Rest();
  BLT_IMAGE Picture;
  EFI_STATUS Status = LoadMaskedPicture(Bmp.empty() ? nullptr : Bmp.data(), Bmp.size(),
                                        Mask.empty() ? nullptr : Mask.data(), Mask.size(), &Picture);
  if (Status != EFI_SUCCESS) {
    Fuzz::Expect(Picture.Pixels == nullptr, "a refused masked picture left pixels");
    return;
  }
  CheckPicture(Picture, Bmp);
  CheckPicture(Picture, Mask);
  FreeImage(&Picture);
}

void RunLayout(Fuzz::Reader &In) {
  PICTURE_ID Id = PICTURE_ID(1 + In.U8() % (PICTURE_COUNT - 1));  // the background is not the layout's
  Fuzz::Bytes Bmp = In.Rest();
  PICTURE_ASSET Saved = GetPictureAsset(Id);
  SetPictureAsset(Id, Bmp.empty() ? nullptr : Bmp.data(), Bmp.size());
  static SCREEN_LAYOUT Layout;
  ZeroMem(&Layout, sizeof(Layout));
  LoadLayoutPictures(&Layout);
  // As the screen's teardown: the buttons' pictures, then the picture table.
  for (SCREEN_BUTTON *Button : {&Layout.AcceptButton, &Layout.CancelButton}) {
    for (BLT_IMAGE *Picture : {&Button->Picture, &Button->Unused, &Button->Hover, &Button->Blank, &Button->Hit}) {
      FreeImage(Picture);
    }
  }
  FreeLayoutPictures(&Layout);
  SetPictureAsset(Id, Saved.Data, Saved.Size);
}

void RunOne(const uint8_t *Data, size_t Size) {
  EnsureCore();
  Fuzz::Reader In(Data, Size);
  switch (In.U8() % 4) {
    case 0:
      RunPicture(In);
      break;
    case 1:
      RunMask(In);
      break;
    case 2:
      RunMasked(In);
      break;
    default:
      RunLayout(In);
      break;
  }
}

// ---- seeds: the driver's own pictures and the converter's samples ----
std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  auto With = [](std::initializer_list<uint8_t> Front, const uint8_t *Data, size_t Size) {
    Fuzz::Bytes B(Front);
    B.insert(B.end(), Data, Data + Size);
    return B;
  };
  for (int Id = 1; Id < PICTURE_COUNT; Id++) {
    PICTURE_ASSET A = GetPictureAsset(PICTURE_ID(Id));
    if (A.Data == nullptr || A.Size > 16384) continue;
    Out.push_back(With({0, 2, 3, 9, 8, 30}, A.Data, A.Size));
    Out.push_back(With({3, uint8_t(Id - 1)}, A.Data, A.Size));
  }
  for (PICTURE_ID Mask : {PICTURE_MARKERS_ALPHA, PICTURE_ARROWS_MASK}) {
    PICTURE_ASSET M = GetPictureAsset(Mask);
    PICTURE_ASSET P = GetPictureAsset(PICTURE_ID(Mask - 1));
    Out.push_back(With({1, 0x20, 0x40, 0x80, 0xFF}, M.Data, M.Size));
    Fuzz::Bytes B{2};
    Fuzz::Put16(B, uint16_t(P.Size));
    B.insert(B.end(), P.Data, P.Data + P.Size);
    B.insert(B.end(), M.Data, M.Data + M.Size);
    Out.push_back(B);
  }
  for (const auto &S : BmpTest::Samples()) Out.push_back(With({0, 1, 1, 40, 40, 20}, S.Bytes.data(), S.Bytes.size()));
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"PictureLoader", RunOne, Seeds};
