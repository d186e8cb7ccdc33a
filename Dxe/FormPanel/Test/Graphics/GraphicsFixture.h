// The drawing layer's tests: the common machine and DXE core, and pictures
// with guard pixels.
#pragma once
#include "../FormPanelFixture.h"
#include "Graphics.h"

#include <vector>

struct DrawingTest : FormPanelTest {};

// A picture over host memory with guard pixels on both sides, so that a
// write outside the picture shows in the guards.
struct GuardedImage {
  static constexpr UINT32 kGuard = 0xDEADBEEF;
  static constexpr size_t kGuardPixels = 4096;
  GuardedImage(UINT32 Height, UINT32 Width, UINT32 Fill)
      : Store(size_t(Height) * Width + 2 * kGuardPixels, kGuard) {
    Image = {Store.data() + kGuardPixels, Height, Width};
    for (size_t I = 0; I < size_t(Height) * Width; I++) Image.Pixels[I] = Fill;
  }
  bool GuardsIntact() const {
    for (size_t I = 0; I < kGuardPixels; I++)
      if (Store[I] != kGuard || Store[Store.size() - 1 - I] != kGuard) return false;
    return true;
  }
  UINT32 At(UINT32 Y, UINT32 X) const { return Image.Pixels[size_t(Y) * Image.Width + X]; }
  std::vector<UINT32> Store;
  BLT_IMAGE Image;
};
