// Builds uncompressed bitmaps with correct headers, for the converter's
// tests and the seeds of its fuzz target. Fields can be changed afterwards
// through the header record at the start of the bytes.
#pragma once
#include <Library/BmpSupportLib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace BmpTest {

// Pixel(X, Y) gives the palette index (1, 4, 8 bits) or 0x00RRGGBB (24 bits)
// of screen row Y (0 at the top). Height < 0 stores the rows top-down.
inline std::vector<uint8_t> MakeBmp(uint32_t Width, int32_t Height, uint16_t Bits,
                                    const std::vector<uint32_t> &Palette,
                                    const std::function<uint32_t(uint32_t, uint32_t)> &Pixel) {
  const uint32_t Rows = Height < 0 ? uint32_t(-Height) : uint32_t(Height);
  const uint32_t RowBytes = ((Width * Bits + 31) / 32) * 4;
  const uint32_t Offset = 54 + uint32_t(Palette.size()) * 4;
  std::vector<uint8_t> B(Offset + size_t(RowBytes) * Rows, 0);
  BMP_IMAGE_HEADER H{};
  H.CharB = 'B';
  H.CharM = 'M';
  H.Size = uint32_t(B.size());
  H.ImageOffset = Offset;
  H.HeaderSize = 40;
  H.PixelWidth = Width;
  H.PixelHeight = uint32_t(Height);
  H.Planes = 1;
  H.BitPerPixel = Bits;
  H.ImageSize = RowBytes * Rows;
  H.NumberOfColors = uint32_t(Palette.size());
  std::memcpy(B.data(), &H, sizeof(H));
  for (size_t I = 0; I < Palette.size(); I++) {
    const uint32_t C = Palette[I];
    B[54 + 4 * I] = uint8_t(C);
    B[54 + 4 * I + 1] = uint8_t(C >> 8);
    B[54 + 4 * I + 2] = uint8_t(C >> 16);
  }
  for (uint32_t Y = 0; Y < Rows; Y++) {
    const uint32_t Stored = Height < 0 ? Y : Rows - 1 - Y;
    uint8_t *Row = B.data() + Offset + size_t(Stored) * RowBytes;
    for (uint32_t X = 0; X < Width; X++) {
      const uint32_t V = Pixel(X, Y);
      switch (Bits) {
        case 24:
          Row[3 * X] = uint8_t(V);
          Row[3 * X + 1] = uint8_t(V >> 8);
          Row[3 * X + 2] = uint8_t(V >> 16);
          break;
        case 8: Row[X] = uint8_t(V); break;
        case 4: Row[X / 2] |= uint8_t((V & 0xF) << ((X & 1) ? 0 : 4)); break;
        case 1: Row[X / 8] |= uint8_t((V & 1) << (7 - X % 8)); break;
      }
    }
  }
  return B;
}

inline BMP_IMAGE_HEADER &Header(std::vector<uint8_t> &Bmp) { return *reinterpret_cast<BMP_IMAGE_HEADER *>(Bmp.data()); }

// A palette of N distinct colours.
inline std::vector<uint32_t> Palette(uint32_t N) {
  std::vector<uint32_t> P;
  for (uint32_t I = 0; I < N; I++) P.push_back(((I * 37) & 0xFF) << 16 | ((I * 91) & 0xFF) << 8 | ((I * 13 + 7) & 0xFF));
  return P;
}

// The valid pictures every suite starts from: each depth, both row orders,
// widths that need row padding.
struct Sample {
  const char *Name;
  std::vector<uint8_t> Bytes;
  uint32_t Width, Height;
  std::function<uint32_t(uint32_t, uint32_t)> Expected;  // 0x00RRGGBB
};

inline std::vector<Sample> Samples() {
  std::vector<Sample> Out;
  auto Pattern = [](uint32_t Modulo) {
    return [Modulo](uint32_t X, uint32_t Y) { return (X * 3 + Y * 5) % Modulo; };
  };
  for (uint16_t Bits : {1, 4, 8}) {
    const uint32_t N = 1u << Bits;
    const auto Pal = Palette(N);
    for (int32_t Sign : {1, -1}) {
      const uint32_t W = 13, H = 7;
      auto P = Pattern(N);
      Out.push_back({Bits == 1 ? (Sign > 0 ? "1bit" : "1bit_topdown")
                     : Bits == 4 ? (Sign > 0 ? "4bit" : "4bit_topdown")
                                 : (Sign > 0 ? "8bit" : "8bit_topdown"),
                     MakeBmp(W, Sign * int32_t(H), Bits, Pal, P), W, H,
                     [Pal, P](uint32_t X, uint32_t Y) { return Pal[P(X, Y)]; }});
    }
  }
  auto Rgb = [](uint32_t X, uint32_t Y) { return (X * 40) << 16 | (Y * 30) << 8 | ((X + Y) * 7); };
  Out.push_back({"24bit", MakeBmp(5, 3, 24, {}, Rgb), 5, 3, Rgb});
  Out.push_back({"24bit_topdown", MakeBmp(5, -3, 24, {}, Rgb), 5, 3, Rgb});
  // A short palette that the pixels respect.
  auto Two = Palette(2);
  Out.push_back({"8bit_short_palette", MakeBmp(3, 2, 8, Two, [](uint32_t X, uint32_t) { return X & 1; }), 3, 2,
                 [Two](uint32_t X, uint32_t) { return Two[X & 1]; }});
  return Out;
}

}  // namespace BmpTest
