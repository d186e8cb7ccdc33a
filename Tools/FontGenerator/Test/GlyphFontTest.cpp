#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "GlyphFontBlob.h"
#include "QxTestGlyphFont.h"

namespace {

struct Font {
  QX_GLYPH_FONT_BLOB_HEADER Header;
  QX_GLYPH_FONT_BLOB_METRICS Metrics;
  // Records sit at odd addresses: keep copies of their headers and where their bits are.
  std::map<uint16_t, QX_GLYPH_FONT_BLOB_GLYPH> Glyphs;
  std::map<uint16_t, const uint8_t *> Bits;
  size_t TerminatorOffset = 0;
};

// Reads the blob as the glyph font stand-in and the browser do, checking every
// record's bounds on the way.
Font Load() {
  Font f;
  const uint8_t *blob = QxTestGlyphFont;
  memcpy(&f.Header, blob, sizeof(f.Header));
  EXPECT_EQ(uint32_t(f.Header.Signature), QX_GLYPH_FONT_BLOB_SIGNATURE);
  EXPECT_EQ(uint32_t(f.Header.Size), QxTestGlyphFont_SIZE);
  memcpy(&f.Metrics, blob + f.Header.FontHeaderOffset, sizeof(f.Metrics));
  size_t at = f.Header.GlyphListOffset;
  uint32_t previous = 0;
  while (true) {
    EXPECT_LE(at + sizeof(QX_GLYPH_FONT_BLOB_GLYPH), f.Header.Size);
    QX_GLYPH_FONT_BLOB_GLYPH g;
    memcpy(&g, blob + at, sizeof(g));
    uint16_t code = g.Code;
    if (code == 0) {
      f.TerminatorOffset = at;
      break;
    }
    EXPECT_GT(code, previous) << "codes ascend";
    previous = code;
    f.Glyphs[code] = g;
    f.Bits[code] = blob + at + sizeof(g);
    at += QxGlyphRecordSize(&g);
    if (at > f.Header.Size) break;
  }
  return f;
}

bool HasInk(const Font &f, uint16_t code) {
  const QX_GLYPH_FONT_BLOB_GLYPH &g = f.Glyphs.at(code);
  for (uint32_t i = 0; i < QxGlyphRecordSize(&g) - sizeof(g); ++i)
    if (f.Bits.at(code)[i]) return true;
  return false;
}

}  // namespace

TEST(GlyphFontTest, HeaderAndTerminator) {
  Font f = Load();
  EXPECT_EQ(int(f.Metrics.Height), 72);
  EXPECT_EQ(int(f.Metrics.BaselineOffset), -14);
  EXPECT_LE(int(f.Metrics.MinBearing), 0);
  EXPECT_EQ(f.Metrics.DefaultAdvance % 8, 0);
  EXPECT_GT(int(f.Metrics.DefaultAdvance), 0);
  EXPECT_EQ(size_t(f.Header.FontHeaderOffset), sizeof(QX_GLYPH_FONT_BLOB_HEADER));
  EXPECT_EQ(size_t(f.Header.GlyphCount), f.Glyphs.size());
  // The Code 0 record is the last 7 bytes, all zero.
  EXPECT_EQ(f.TerminatorOffset + sizeof(QX_GLYPH_FONT_BLOB_GLYPH), f.Header.Size);
  for (size_t i = 0; i < sizeof(QX_GLYPH_FONT_BLOB_GLYPH); ++i) EXPECT_EQ(QxTestGlyphFont[f.TerminatorOffset + i], 0);
}

// Every glyph stays inside the line box the browser's glyph run gives it.
TEST(GlyphFontTest, GlyphsStayInsideTheLine) {
  Font f = Load();
  int baselineRow = f.Metrics.Height + f.Metrics.BaselineOffset;
  int minBearing = f.Metrics.MinBearing, height = f.Metrics.Height;
  for (const auto &[code, g] : f.Glyphs) {
    int rows = g.Rows, width = g.Width, offsetX = g.OffsetX, offsetY = g.OffsetY, advance = g.Advance;
    int top = baselineRow - offsetY - rows;
    ASSERT_GE(top, 0) << std::hex << code;
    ASSERT_LE(top + rows, height) << std::hex << code;
    ASSERT_GE(offsetX, minBearing) << std::hex << code;
    ASSERT_LE(offsetX + width, advance - minBearing) << std::hex << code;
    ASSERT_EQ(width == 0, rows == 0) << std::hex << code;
  }
}

TEST(GlyphFontTest, CoversTheLanguages) {
  Font f = Load();
  struct {
    char16_t Code;
    const char *What;
  } expected[] = {{u'A', "Latin"},         {u'\u00E4', "a umlaut"}, {u'\u00F8', "o slash"},
                  {u'\u0151', "o double acute"}, {u'\u0416', "Cyrillic Zhe"}, {u'\u03A9', "Greek Omega"},
                  {u'\u4E2D', "CJK middle"}, {u'\u9AD4', "traditional body"}, {u'\u3042', "hiragana a"},
                  {u'\u30A2', "katakana a"}, {u'\uFF01', "full-width !"},  {u'\u2191', "arrow up"}};
  for (const auto &e : expected) {
    auto it = f.Glyphs.find(e.Code);
    ASSERT_NE(it, f.Glyphs.end()) << e.What;
    EXPECT_TRUE(HasInk(f, e.Code)) << e.What;
    EXPECT_GT(int(it->second.Advance), 0) << e.What;
  }
  // A space moves the pen and draws nothing.
  ASSERT_TRUE(f.Glyphs.count(u' '));
  EXPECT_EQ(int(f.Glyphs[u' '].Width), 0);
  EXPECT_GT(int(f.Glyphs[u' '].Advance), 0);
  // A carriage return left at the end of a line takes no room and draws nothing.
  ASSERT_TRUE(f.Glyphs.count(u'\r'));
  EXPECT_EQ(int(f.Glyphs[u'\r'].Width), 0);
  EXPECT_EQ(int(f.Glyphs[u'\r'].Advance), 0);
  // Latin is proportional.
  EXPECT_LT(int(f.Glyphs[u'i'].Advance), int(f.Glyphs[u'W'].Advance));
  // The umlaut reaches above the plain letter.
  EXPECT_GT(int(f.Glyphs[u'\u00E4'].Rows), int(f.Glyphs[u'a'].Rows));
  std::printf("glyph font: %u glyphs, %u bytes\n", unsigned(f.Header.GlyphCount), unsigned(f.Header.Size));
}

// Kana, ideographs and full-width forms come from the CJK TrueType font at the
// Latin em: one advance for all, no wider than the em, and nothing cut at the
// top or bottom of the line. What that font lacks comes from Unifont's 16-pixel
// cells scaled by 4.
TEST(GlyphFontTest, CjkCellsFromTheCjkFontWithUnifontFallback) {
  Font f = Load();
  constexpr int Em = 56, UnifontCell = 16 * 4;
  int height = f.Metrics.Height, baselineRow = height + f.Metrics.BaselineOffset;
  int cell = f.Glyphs.at(u'\u4E2D').Advance;
  EXPECT_LE(cell, Em);
  EXPECT_GE(cell, Em * 7 / 8);
  size_t fromFont = 0, fromUnifont = 0;
  for (const auto &[code, g] : f.Glyphs) {
    bool wide = (code >= 0x3041 && code <= 0x30FE) || (code >= 0x4E00 && code <= 0x9FFF) ||
                (code >= 0xFF01 && code <= 0xFF5E);
    if (!wide) continue;
    if (g.Advance == UnifontCell) {
      ++fromUnifont;
      continue;
    }
    ++fromFont;
    ASSERT_EQ(int(g.Advance), cell) << std::hex << code;
    if (g.Rows == 0) continue;
    int top = baselineRow - g.OffsetY - g.Rows;
    EXPECT_GT(top, 0) << "clipped at the top: " << std::hex << code;
    EXPECT_LT(top + g.Rows, height) << "clipped at the bottom: " << std::hex << code;
  }
  EXPECT_GT(fromFont, 20000u);
  EXPECT_LT(fromUnifont, fromFont / 100);
  // The wave dash and the ideographs added after the CJK font was made are in
  // neither TrueType font: they keep Unifont's cell, with ink.
  for (char16_t code : {u'\u301C', u'\u9FCC'}) {
    ASSERT_TRUE(f.Glyphs.count(code)) << std::hex << unsigned(code);
    EXPECT_EQ(int(f.Glyphs[code].Advance), UnifontCell);
    EXPECT_TRUE(HasInk(f, code));
  }
}
