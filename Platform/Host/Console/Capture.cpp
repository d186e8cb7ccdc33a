// Screen captures: the frame buffer (or the text grid) as PNG, the text grid as text.
#include "ConsoleInternal.h"

#include <png.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace Host {

namespace {

std::function<int(const std::filesystem::path &, const std::string &)> &FileHook() {
  static std::function<int(const std::filesystem::path &, const std::string &)> Hook;
  return Hook;
}

// What a step of a capture's write meets: 0, or the error the hook makes it fail with.
int HookStep(const std::filesystem::path &File, const char *Step) { return FileHook() ? FileHook()(File, Step) : 0; }

// Writes Size bytes to File and closes it. The close is checked too: a file
// system may say only there that the bytes did not reach the disk.
void WriteCaptureFile(const std::filesystem::path &File, const void *Data, size_t Size) {
  auto Fail = [&](int Error) {
    throw std::runtime_error("cannot write " + File.string() + " (" + std::strerror(Error) + ")");
  };
  const int Fd = open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0) Fail(errno);
  int Error = HookStep(File, "write");
  const auto *Bytes = static_cast<const char *>(Data);
  for (size_t Done = 0; Error == 0 && Done < Size;) {
    const ssize_t Written = write(Fd, Bytes + Done, Size - Done);
    if (Written < 0 && errno == EINTR) continue;
    if (Written <= 0) Error = Written < 0 ? errno : EIO;
    else Done += size_t(Written);
  }
  const int CloseError = HookStep(File, "close");
  if (close(Fd) != 0 && Error == 0) Error = errno;
  if (Error == 0) Error = CloseError;
  if (Error != 0) Fail(Error);
}

void AppendUtf8(std::string &Out, char32_t C) {
  if (C < 0x80) {
    Out += char(C);
  } else if (C < 0x800) {
    Out += char(0xC0 | (C >> 6));
    Out += char(0x80 | (C & 0x3F));
  } else {
    Out += char(0xE0 | (C >> 12));
    Out += char(0x80 | ((C >> 6) & 0x3F));
    Out += char(0x80 | (C & 0x3F));
  }
}

void WriteToVector(png_structp Png, png_bytep Data, png_size_t Length) {
  auto *Out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(Png));
  Out->insert(Out->end(), Data, Data + Length);
}
void NoFlush(png_structp) {}

// Encodes 0x00RRGGBB pixels (rows of Stride pixels) as an RGB PNG. No time or
// text chunks, a fixed compression level: the same pixels give the same bytes.
std::vector<uint8_t> EncodePng(const UINT32 *Pixels, UINT32 Width, UINT32 Height, UINT32 Stride) {
  std::vector<uint8_t> Out;
  png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (Png == nullptr) throw std::runtime_error("png: cannot create writer");
  png_infop Info = png_create_info_struct(Png);
  if (Info == nullptr || setjmp(png_jmpbuf(Png))) {
    png_destroy_write_struct(&Png, &Info);
    throw std::runtime_error("png: encoding failed");
  }
  png_set_write_fn(Png, &Out, WriteToVector, NoFlush);
  png_set_compression_level(Png, 6);
  png_set_IHDR(Png, Info, Width, Height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(Png, Info);
  std::vector<png_byte> Row(size_t(Width) * 3);
  for (UINT32 Y = 0; Y < Height; ++Y) {
    const UINT32 *Src = Pixels + size_t(Y) * Stride;
    for (UINT32 X = 0; X < Width; ++X) {
      Row[X * 3 + 0] = png_byte(Src[X] >> 16);
      Row[X * 3 + 1] = png_byte(Src[X] >> 8);
      Row[X * 3 + 2] = png_byte(Src[X]);
    }
    png_write_row(Png, Row.data());
  }
  png_write_end(Png, nullptr);
  png_destroy_write_struct(&Png, &Info);
  return Out;
}

}  // namespace

std::string Console::TextCapture() const {
  std::string Out;
  for (UINTN R = 0; R < mImpl->RowsN; ++R) {
    for (UINTN C = 0; C < mImpl->Cols; ++C) {
      CHAR16 Ch = mImpl->Grid[R * mImpl->Cols + C].Char;
      AppendUtf8(Out, (Ch < 0x20 || (Ch >= 0xD800 && Ch < 0xE000)) ? U'?' : char32_t(Ch));
    }
    Out += '\n';
  }
  return Out;
}

std::vector<uint8_t> Console::CapturePng() const {
  const Impl &C = *mImpl;
  if (C.Config.Graphics) return EncodePng(C.Frame, C.GopInfo.HorizontalResolution, C.GopInfo.VerticalResolution,
                                          C.GopInfo.PixelsPerScanLine);
  // The serial console has no pixels: draw its grid with the cell font.
  const UINT32 W = UINT32(C.Cols * kCellWidth), H = UINT32(C.RowsN * kCellHeight);
  std::vector<UINT32> Pixels(size_t(W) * H);
  for (UINTN R = 0; R < C.RowsN; ++R)
    for (UINTN Col = 0; Col < C.Cols; ++Col) {
      const TextCell &Cell = C.Grid[R * C.Cols + Col];
      const UINT32 Fg = kTextPalette[Cell.Attribute & 0x0F], Bg = kTextPalette[(Cell.Attribute >> 4) & 0x07];
      for (UINT32 Y = 0; Y < kCellHeight; ++Y) {
        const UINT8 Bits = CellRowBits(Cell.Char, Y);
        for (UINT32 X = 0; X < kCellWidth; ++X)
          Pixels[(R * kCellHeight + Y) * W + Col * kCellWidth + X] = (Bits & (0x80 >> X)) ? Fg : Bg;
      }
    }
  return EncodePng(Pixels.data(), W, H, W);
}

void Console::SavePng(const std::filesystem::path &File) const {
  const std::vector<uint8_t> Bytes = CapturePng();
  WriteCaptureFile(File, Bytes.data(), Bytes.size());
}

void Console::SaveText(const std::filesystem::path &File) const {
  const std::string Text = TextCapture();
  WriteCaptureFile(File, Text.data(), Text.size());
}

void SetCaptureFileHook(std::function<int(const std::filesystem::path &File, const std::string &Step)> Hook) {
  FileHook() = std::move(Hook);
}

}  // namespace Host
