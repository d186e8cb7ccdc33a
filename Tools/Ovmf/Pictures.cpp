// Screen dumps and captures: QEMU's PPM and the project's PNG.
#include "OvmfSession.h"

#include <png.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace Ovmf {

namespace {

// The next whitespace-separated header field of a PPM; comments skipped.
std::string PpmField(const std::vector<uint8_t> &Bytes, size_t &At) {
  // Each pass steps over a '#' comment or one whitespace byte. A comment stops at its newline,
  // which the next pass takes as whitespace.
  while (At < Bytes.size()) {
    if (Bytes[At] == '#') {
      while (At < Bytes.size() && Bytes[At] != '\n') ++At;
    } else if (std::isspace(Bytes[At])) {
      ++At;
    } else {
      break;
    }
  }
  // The whitespace that ends the field is left unread, so At stands on it when the call returns.
  // At the end of the bytes the field comes back empty.
  std::string Field;
  while (At < Bytes.size() && !std::isspace(Bytes[At])) Field += char(Bytes[At++]);
  return Field;
}

uint32_t PpmNumber(const std::vector<uint8_t> &Bytes, size_t &At, const std::filesystem::path &File) {
  const std::string Field = PpmField(Bytes, At);
  // Six digits at most, so the largest value is 999999: std::stoul cannot overflow and the cast
  // loses nothing.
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
  // Exactly one byte is stepped over, because the first pixel byte may itself look like whitespace
  // or '#' (0x20 or 0x23) and must not be skipped.
  ++At;  // the single whitespace after the header
  const size_t Count = size_t(P.Width) * P.Height;
  // At may be one past the end when the file stops right after the header, so it is checked before
  // the subtraction, which would wrap. A 2x2 picture needs 12 bytes; bytes beyond that are
  // ignored.
  if (P.Width == 0 || P.Height == 0 || Bytes.size() < At || Bytes.size() - At < Count * 3)
    throw std::runtime_error(File.string() + ": PPM shorter than its size");
  P.Pixels.resize(Count);
  for (size_t I = 0; I < Count; ++I) {
    const uint8_t *Px = &Bytes[At + I * 3];
    // Packed as 0xRRGGBB: the bytes 12 34 56 (hex) give 0x123456.
    P.Pixels[I] = (uint32_t(Px[0]) << 16) | (uint32_t(Px[1]) << 8) | Px[2];
  }
  return P;
}

// Gives the same 0xRRGGBB pixels as ReadPpm, so a stored capture and a screen dump can be compared
// value for value.
Picture ReadPng(const std::filesystem::path &File) {
  FILE *F = std::fopen(File.c_str(), "rb");
  if (F == nullptr) throw std::runtime_error("cannot read " + File.string());
  png_structp Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop Info = Png != nullptr ? png_create_info_struct(Png) : nullptr;
  // libpng reports an error by jumping back to this setjmp, so failed creation and later decoding
  // errors share one cleanup. The null checks come first because png_jmpbuf needs a valid Png.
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
  // Must follow the transformations and precede png_get_rowbytes, which then gives the size of the
  // converted row, three bytes a pixel.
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
      // The cast keeps the low eight bits: 0x123456 gives 0x12, 0x34 and 0x56, and anything above
      // bit 23 is dropped.
      Row[X * 3 + 0] = png_byte(C >> 16);
      Row[X * 3 + 1] = png_byte(C >> 8);
      Row[X * 3 + 2] = png_byte(C);
    }
    png_write_row(Png, Row.data());
  }
  png_write_end(Png, nullptr);
  png_destroy_write_struct(&Png, &Info);
  // Buffered bytes may reach the disk only at the close, so a full disk can first show here.
  if (std::fclose(F) != 0) throw std::runtime_error("cannot write " + File.string());
}

}  // namespace Ovmf
