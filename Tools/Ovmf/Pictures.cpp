// Screen dumps and captures: QEMU's PPM, the project's PNG, and the pixel
// comparison of the user interface's part of a screen.
#include "OvmfSession.h"

#include <png.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace Ovmf {

namespace {

// The next whitespace-separated header field of a PPM; comments skipped.
std::string PpmField(const std::vector<uint8_t> &Bytes, size_t &At) {
  while (At < Bytes.size()) {
    if (Bytes[At] == '#') {
      while (At < Bytes.size() && Bytes[At] != '\n') ++At;
    } else if (std::isspace(Bytes[At])) {
      ++At;
    } else {
      break;
    }
  }
  std::string Field;
  while (At < Bytes.size() && !std::isspace(Bytes[At])) Field += char(Bytes[At++]);
  return Field;
}

uint32_t PpmNumber(const std::vector<uint8_t> &Bytes, size_t &At, const std::filesystem::path &File) {
  const std::string Field = PpmField(Bytes, At);
  if (Field.empty() || Field.find_first_not_of("0123456789") != std::string::npos || Field.size() > 6)
    throw std::runtime_error(File.string() + ": bad PPM header");
  return uint32_t(std::stoul(Field));
}

}  // namespace

Picture ReadPpm(const std::filesystem::path &File) {
  std::ifstream In(File, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + File.string());
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  size_t At = 0;
  if (PpmField(Bytes, At) != "P6") throw std::runtime_error(File.string() + ": not a binary PPM");
  Picture P;
  P.Width = PpmNumber(Bytes, At, File);
  P.Height = PpmNumber(Bytes, At, File);
  if (PpmNumber(Bytes, At, File) != 255) throw std::runtime_error(File.string() + ": not 8 bits per channel");
  ++At;  // the single whitespace after the header
  const size_t Count = size_t(P.Width) * P.Height;
  if (P.Width == 0 || P.Height == 0 || Bytes.size() < At || Bytes.size() - At < Count * 3)
    throw std::runtime_error(File.string() + ": PPM shorter than its size");
  P.Pixels.resize(Count);
  for (size_t I = 0; I < Count; ++I) {
    const uint8_t *Px = &Bytes[At + I * 3];
    P.Pixels[I] = (uint32_t(Px[0]) << 16) | (uint32_t(Px[1]) << 8) | Px[2];
  }
  return P;
}

Picture ReadPng(const std::filesystem::path &File) {
  FILE *F = std::fopen(File.c_str(), "rb");
  if (F == nullptr) throw std::runtime_error("cannot read " + File.string());
  png_structp Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop Info = Png != nullptr ? png_create_info_struct(Png) : nullptr;
  if (Png == nullptr || Info == nullptr || setjmp(png_jmpbuf(Png))) {
    png_destroy_read_struct(&Png, &Info, nullptr);
    std::fclose(F);
    throw std::runtime_error(File.string() + ": cannot decode PNG");
  }
  png_init_io(Png, F);
  png_read_info(Png, Info);
  // Whatever it holds, read it as 8-bit RGB.
  png_set_strip_16(Png);
  png_set_strip_alpha(Png);
  png_set_palette_to_rgb(Png);
  png_set_gray_to_rgb(Png);
  png_set_expand_gray_1_2_4_to_8(Png);
  png_read_update_info(Png, Info);
  Picture P;
  P.Width = png_get_image_width(Png, Info);
  P.Height = png_get_image_height(Png, Info);
  std::vector<png_byte> Row(png_get_rowbytes(Png, Info));
  P.Pixels.resize(size_t(P.Width) * P.Height);
  for (uint32_t Y = 0; Y < P.Height; ++Y) {
    png_read_row(Png, Row.data(), nullptr);
    for (uint32_t X = 0; X < P.Width; ++X) {
      const png_byte *Px = &Row[X * 3];
      P.Pixels[size_t(Y) * P.Width + X] = (uint32_t(Px[0]) << 16) | (uint32_t(Px[1]) << 8) | Px[2];
    }
  }
  png_destroy_read_struct(&Png, &Info, nullptr);
  std::fclose(F);
  return P;
}

void WritePng(const Picture &P, const std::filesystem::path &File) {
  FILE *F = std::fopen(File.c_str(), "wb");
  if (F == nullptr) throw std::runtime_error("cannot write " + File.string());
  png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop Info = Png != nullptr ? png_create_info_struct(Png) : nullptr;
  if (Png == nullptr || Info == nullptr || setjmp(png_jmpbuf(Png))) {
    png_destroy_write_struct(&Png, &Info);
    std::fclose(F);
    throw std::runtime_error(File.string() + ": cannot encode PNG");
  }
  png_init_io(Png, F);
  png_set_compression_level(Png, 6);
  png_set_IHDR(Png, Info, P.Width, P.Height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(Png, Info);
  std::vector<png_byte> Row(size_t(P.Width) * 3);
  for (uint32_t Y = 0; Y < P.Height; ++Y) {
    for (uint32_t X = 0; X < P.Width; ++X) {
      const uint32_t C = P.At(X, Y);
      Row[X * 3 + 0] = png_byte(C >> 16);
      Row[X * 3 + 1] = png_byte(C >> 8);
      Row[X * 3 + 2] = png_byte(C);
    }
    png_write_row(Png, Row.data());
  }
  png_write_end(Png, nullptr);
  png_destroy_write_struct(&Png, &Info);
  if (std::fclose(F) != 0) throw std::runtime_error("cannot write " + File.string());
}

namespace {

constexpr uint32_t kScreenWidth = 1024, kScreenHeight = 768;
// The text consoles draw 8x19 cells. Where the grid lies depends on the
// console (centred in the mode it was set up for, which need not be the
// mode in place), so each picture's grid is found from its text.
constexpr uint32_t kCellWidth = 8, kCellHeight = 19;

// The sixteen colours a UEFI graphics console draws text in.
constexpr uint32_t kConsolePalette[16] = {
    0x000000, 0x000098, 0x009800, 0x009898, 0x980000, 0x980098, 0x989800, 0x989898,
    0x303030, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF,
};

bool ConsoleColour(uint32_t C) {
  for (uint32_t P : kConsolePalette)
    if (C == P) return true;
  return false;
}

enum class Cell { Other, Blank, Text };

// A console's text cell is black with one console colour on it, its top
// and bottom rows black (the consoles' glyphs leave them blank) unless it
// is the cursor's underline at the cell's foot; a blank one is all black.
// The user interface draws its text smoothed (many shades), so a cell of
// its text is neither.
Cell Classify(const Picture &P, uint32_t X0, uint32_t Y0) {
  constexpr uint32_t kCursorRows = 3;
  bool Black = false;
  uint32_t InkColour = 0, InkTop = kCellHeight, InkBottom = 0;
  for (uint32_t Y = Y0; Y < Y0 + kCellHeight; ++Y) {
    for (uint32_t X = X0; X < X0 + kCellWidth; ++X) {
      const uint32_t C = P.At(X, Y);
      if (C == 0) {
        Black = true;
        continue;
      }
      const bool First = InkTop == kCellHeight;
      if (!ConsoleColour(C) || (!First && C != InkColour)) return Cell::Other;
      InkColour = C;
      if (Y - Y0 < InkTop) InkTop = Y - Y0;
      if (Y - Y0 > InkBottom) InkBottom = Y - Y0;
    }
  }
  if (InkTop == kCellHeight) return Cell::Blank;
  if (!Black) return Cell::Other;
  const bool Glyph = InkTop > 0 && InkBottom < kCellHeight - 1;
  const bool Cursor = InkTop >= kCellHeight - kCursorRows;
  return Glyph || Cursor ? Cell::Text : Cell::Other;
}

// The console's cells on the grid at (X0, Y0): in each row, from its first
// text cell to its last, the text cells and the blank ones between them.
std::vector<std::pair<uint32_t, uint32_t>> ConsoleCells(const Picture &P, uint32_t X0, uint32_t Y0) {
  std::vector<std::pair<uint32_t, uint32_t>> Cells;
  for (uint32_t Y = Y0; Y + kCellHeight <= P.Height; Y += kCellHeight) {
    std::vector<std::pair<uint32_t, uint32_t>> Run;
    bool InText = false;
    for (uint32_t X = X0; X + kCellWidth <= P.Width; X += kCellWidth) {
      const Cell C = Classify(P, X, Y);
      if (C == Cell::Text) {
        Cells.insert(Cells.end(), Run.begin(), Run.end());
        Run.clear();
        Cells.emplace_back(X, Y);
        InText = true;
      } else if (C == Cell::Blank && InText) {
        Run.emplace_back(X, Y);
      } else {
        Run.clear();
        InText = false;
      }
    }
  }
  return Cells;
}

void MaskCell(std::vector<bool> &Mask, uint32_t X, uint32_t Y) {
  for (uint32_t Dy = 0; Dy < kCellHeight; ++Dy)
    for (uint32_t Dx = 0; Dx < kCellWidth; ++Dx) Mask[size_t(Y + Dy) * kScreenWidth + X + Dx] = true;
}

// Marks the console's cells of P, on the grid that holds the most of them;
// returns them.
std::vector<std::pair<uint32_t, uint32_t>> MaskConsoleText(const Picture &P, std::vector<bool> &Mask) {
  std::vector<std::pair<uint32_t, uint32_t>> Best;
  for (uint32_t Y0 = 0; Y0 < kCellHeight; ++Y0)
    for (uint32_t X0 = 0; X0 < kCellWidth; ++X0) {
      auto Cells = ConsoleCells(P, X0, Y0);
      if (Cells.size() > Best.size()) Best = std::move(Cells);
    }
  for (const auto &[X, Y] : Best) MaskCell(Mask, X, Y);
  return Best;
}

// The console's cursor where it stands on a picture the console did not
// clear: its cell's rows above the cursor as the other machine has them,
// its bottom rows the other machine's inverted by one console colour.
bool CursorCell(const Picture &Sim, const Picture &Ovmf, uint32_t X0, uint32_t Y0) {
  constexpr uint32_t kCursorRows = 3;
  uint32_t Xor = 0;
  for (uint32_t Dy = 0; Dy < kCellHeight; ++Dy) {
    for (uint32_t Dx = 0; Dx < kCellWidth; ++Dx) {
      const uint32_t D = Sim.At(X0 + Dx, Y0 + Dy) ^ Ovmf.At(X0 + Dx, Y0 + Dy);
      if (Dy < kCellHeight - kCursorRows) {
        if (D != 0) return false;
      } else if (Dy == kCellHeight - kCursorRows && Dx == 0) {
        Xor = D;
      } else if (D != Xor) {
        return false;
      }
    }
  }
  return Xor != 0 && ConsoleColour(Xor);
}

// The shell's prompt ends in a blank and the cursor after its last
// character, neither of which is a text cell: marks them on the rows of
// OVMF's text.
void MaskPromptEnds(const Picture &Sim, const Picture &Ovmf, const std::vector<std::pair<uint32_t, uint32_t>> &Cells,
                    std::vector<bool> &Mask) {
  std::map<uint32_t, uint32_t> LastOfRow;
  for (const auto &[X, Y] : Cells) {
    auto &Last = LastOfRow[Y];
    if (X > Last) Last = X;
  }
  for (const auto &[Y, Last] : LastOfRow) {
    uint32_t X = Last + kCellWidth;
    if (X + kCellWidth <= kScreenWidth && Classify(Ovmf, X, Y) == Cell::Blank) {
      MaskCell(Mask, X, Y);
      X += kCellWidth;
    }
    if (X + kCellWidth <= kScreenWidth && CursorCell(Sim, Ovmf, X, Y)) MaskCell(Mask, X, Y);
  }
}

}  // namespace

RegionDiff CompareUiRegion(const Picture &Sim, const Picture &Ovmf, Picture *Shown) {
  if (Sim.Width != kScreenWidth || Sim.Height != kScreenHeight || Ovmf.Width != kScreenWidth ||
      Ovmf.Height != kScreenHeight)
    throw std::runtime_error("captures are not 1024x768");
  // The console's text on either machine (the shell's on OVMF, the boot
  // flow's on the simulator) is not the user interface's.
  std::vector<bool> Mask(size_t(kScreenWidth) * kScreenHeight, false);
  MaskConsoleText(Sim, Mask);
  MaskPromptEnds(Sim, Ovmf, MaskConsoleText(Ovmf, Mask), Mask);
  if (Shown != nullptr) {
    *Shown = Ovmf;
    for (size_t I = 0; I < Shown->Pixels.size(); ++I) {
      if (Mask[I]) Shown->Pixels[I] = kMaskedColour;
      else if (Sim.Pixels[I] != Ovmf.Pixels[I]) Shown->Pixels[I] = kDifferingColour;
    }
  }
  RegionDiff D;
  D.Left = kScreenWidth;
  D.Top = kScreenHeight;
  for (uint32_t Y = 0; Y < kScreenHeight; ++Y) {
    for (uint32_t X = 0; X < kScreenWidth; ++X) {
      const size_t I = size_t(Y) * kScreenWidth + X;
      if (Mask[I]) continue;
      ++D.Compared;
      if (X < D.Left) D.Left = X;
      if (Y < D.Top) D.Top = Y;
      if (X + 1 > D.Right) D.Right = X + 1;
      if (Y + 1 > D.Bottom) D.Bottom = Y + 1;
      if (Sim.Pixels[I] != Ovmf.Pixels[I]) ++D.Differing;
    }
  }
  if (D.Compared == 0) D.Left = D.Top = 0;
  return D;
}

}  // namespace Ovmf
