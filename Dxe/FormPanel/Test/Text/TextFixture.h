// The common machine and DXE core with a glyph font installed: a small
// hand-made one with exact bits, or the platform's.
#pragma once
#include "../FormPanelFixture.h"
#include "../../../../Tools/FontGenerator/GlyphFontBlob.h"
#include "TextRender.h"

#include <cstring>
#include <utility>
#include <vector>

struct TextTest : FormPanelTest {
  void InstallFont(const std::vector<uint8_t> &Blob) { Host::InstallGlyphFont(*Core, Blob); }
};

using GlyphList = std::vector<std::pair<QX_GLYPH_FONT_BLOB_GLYPH, std::vector<uint8_t>>>;

// A font blob with the given metrics and glyphs.
inline std::vector<uint8_t> MakeFontBlob(QX_GLYPH_FONT_BLOB_METRICS Metrics, const GlyphList &Glyphs) {
  std::vector<uint8_t> Blob(sizeof(QX_GLYPH_FONT_BLOB_HEADER));
  auto Append = [&](const void *Bytes, size_t Size) {
    const size_t At = Blob.size();
    Blob.resize(At + Size);
    if (Size != 0) std::memcpy(Blob.data() + At, Bytes, Size);
  };
  Append(&Metrics, sizeof(Metrics));
  for (const auto &[G, Bits] : Glyphs) {
    Append(&G, sizeof(G));
    Append(Bits.data(), Bits.size());
  }
  Blob.resize(Blob.size() + sizeof(QX_GLYPH_FONT_BLOB_GLYPH), 0);
  const QX_GLYPH_FONT_BLOB_HEADER H{QX_GLYPH_FONT_BLOB_SIGNATURE, uint32_t(Blob.size()),
                                    sizeof(QX_GLYPH_FONT_BLOB_HEADER),
                                    uint32_t(sizeof(QX_GLYPH_FONT_BLOB_HEADER) + sizeof(Metrics)),
                                    uint32_t(Glyphs.size())};
  std::memcpy(Blob.data(), &H, sizeof(H));
  return Blob;
}

// A string image over a text the test keeps alive.
struct ScopedStringImage {
  explicit ScopedStringImage(const char16_t *Text) : Copy(Text) { Image.Text = Copy.data(); }
  ~ScopedStringImage() {
    Image.Text = nullptr;
    ResetStringImage(&Image);
  }
  std::u16string Copy;
  STRING_IMAGE Image{};
};
