// The bitmap converter over bitmaps from outside (a dialog caller's picture,
// a picture file): whatever the header says, nothing is read past the
// buffer, and a converted picture has the size the header gave.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include "BmpBuilder.h"

#include <DxeCore.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

void EnsureCore() { Fuzz::OnceDxeCore(); }

void RunOne(const uint8_t *Data, size_t Size) {
  EnsureCore();
  // The bitmap sits in a buffer of exactly its size, so any read past it is caught.
  std::vector<uint8_t> Buffer(Data, Data + Size);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Blt = nullptr;
  UINTN BltSize = 0, Height = 0, Width = 0;
  EFI_STATUS Status = TranslateBmpToGopBlt(Size == 0 ? nullptr : Buffer.data(), Size, &Blt, &BltSize, &Height, &Width);
  if (EFI_ERROR(Status)) {
    Fuzz::Expect(Blt == nullptr, "a refused bitmap left a buffer");
    return;
  }
  Fuzz::Expect(Size >= sizeof(BMP_IMAGE_HEADER), "converted a bitmap shorter than its headers");
  BMP_IMAGE_HEADER H;
  std::memcpy(&H, Buffer.data(), sizeof(H));
  const int32_t SignedHeight = int32_t(H.PixelHeight);
  Fuzz::Expect(Width == H.PixelWidth && Height == uint32_t(SignedHeight < 0 ? -SignedHeight : SignedHeight),
               "size differs from the header");
  Fuzz::Expect(Blt != nullptr && BltSize == Height * Width * sizeof(*Blt), "Blt size differs");
  // Every pixel is written (reserved byte 0) and readable.
  uint32_t Reserved = 0;
  for (UINTN I = 0; I < Height * Width; I++) Reserved |= Blt[I].Reserved;
  Fuzz::Expect(Reserved == 0, "reserved byte set");
  FreePool(Blt);
}

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  for (const auto &S : BmpTest::Samples()) Out.push_back(S.Bytes);
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"Bmp", RunOne, Seeds};
