// qx-font: rasterises the browser's glyph font at build time (the blob format
// is in GlyphFontBlob.h). Latin, Greek, Cyrillic and symbols come from a
// proportional TrueType font through FreeType, one bit per pixel; the kana,
// ideographs, CJK punctuation and full-width forms come from a TrueType CJK
// font the same way, at the same em and baseline, so that the browser's 4x
// and 2x reductions smooth both alike. Whatever neither font has comes from
// GNU Unifont's .hex file, scaled up by whole pixels.
//
//   qx-font --latin FILE.ttf [--cjk-font FILE.ttc] --unifont unifont.hex --out FONT.bin
//           [--height 72] [--baseline 58] [--em 56] [--scale 4]
//           [--cjk all|used] [--chars FILE]... [--cpp OUT.cpp --header OUT.h --symbol NAME
//           --embed incbin|array]
//
// --cjk all takes the whole CJK Unified Ideographs block (U+4E00-U+9FFF);
// --cjk used takes only the ideographs found in the --chars files (UTF-8
// text, for example the string sources). Kana, CJK punctuation and the
// full-width forms are always included, and so is every character of the
// --chars files that either font has.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "GlyphFontBlob.h"

namespace {

struct Options {
  std::string Latin, CjkFont, Unifont, Out, Cpp, Header, Symbol, Embed = "incbin", Cjk = "all";
  std::vector<std::string> Chars;
  int Height = 72, Baseline = 58, Em = 56, Scale = 4;
};

// A one-bit picture and where it sits: column 0 is OffsetX from the pen, the
// bottom row is OffsetY above the baseline.
struct Glyph {
  int Advance = 0;
  int Width = 0, Rows = 0, OffsetX = 0, OffsetY = 0;
  std::vector<uint8_t> Pixels;  // Rows x Width, one byte per pixel
  bool At(int r, int c) const { return Pixels[static_cast<size_t>(r) * Width + c] != 0; }
};

// Cuts empty rows and columns from the edges.
void Trim(Glyph &g) {
  int r0 = g.Rows, r1 = -1, c0 = g.Width, c1 = -1;
  for (int r = 0; r < g.Rows; ++r)
    for (int c = 0; c < g.Width; ++c)
      if (g.At(r, c)) {
        r0 = std::min(r0, r);
        r1 = std::max(r1, r);
        c0 = std::min(c0, c);
        c1 = std::max(c1, c);
      }
  if (r1 < 0) {
    g.Width = g.Rows = g.OffsetX = g.OffsetY = 0;
    g.Pixels.clear();
    return;
  }
  Glyph t = g;
  t.Width = c1 - c0 + 1;
  t.Rows = r1 - r0 + 1;
  t.OffsetX = g.OffsetX + c0;
  t.OffsetY = g.OffsetY + (g.Rows - 1 - r1);
  t.Pixels.assign(static_cast<size_t>(t.Rows) * t.Width, 0);
  for (int r = 0; r < t.Rows; ++r)
    for (int c = 0; c < t.Width; ++c) t.Pixels[static_cast<size_t>(r) * t.Width + c] = g.At(r + r0, c + c0);
  g = t;
}

// Keeps only the pixels inside [rowTop, rowBottom) x [colLeft, colRight) of the
// line box (rows counted down from the top of the line, columns from the pen).
void Clip(Glyph &g, int height, int baselineRow, int colLeft, int colRight) {
  Glyph t = g;
  int top = baselineRow - g.OffsetY - g.Rows;
  for (int r = 0; r < g.Rows; ++r)
    for (int c = 0; c < g.Width; ++c) {
      int row = top + r, col = g.OffsetX + c;
      if (row < 0 || row >= height || col < colLeft || col >= colRight)
        t.Pixels[static_cast<size_t>(r) * g.Width + c] = 0;
    }
  g = t;
  Trim(g);
}

std::map<uint32_t, std::vector<uint8_t>> ReadUnifont(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::map<uint32_t, std::vector<uint8_t>> glyphs;
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    uint32_t code = static_cast<uint32_t>(strtoul(line.substr(0, colon).c_str(), nullptr, 16));
    std::string hex = line.substr(colon + 1);
    while (!hex.empty() && (hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
    if (code > 0xFFFF || (hex.size() != 32 && hex.size() != 64)) continue;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    glyphs[code] = bytes;
  }
  return glyphs;
}

// Unifont cells are 16 rows of 8 or 16 columns; the baseline is 2 rows above the bottom.
Glyph FromUnifont(const std::vector<uint8_t> &bits, int scale) {
  int cellWidth = bits.size() == 16 ? 8 : 16;
  int bytesPerRow = cellWidth / 8;
  Glyph g;
  g.Advance = cellWidth * scale;
  g.Width = cellWidth * scale;
  g.Rows = 16 * scale;
  g.OffsetX = 0;
  g.OffsetY = -2 * scale;
  g.Pixels.assign(static_cast<size_t>(g.Rows) * g.Width, 0);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < cellWidth; ++c) {
      bool on = (bits[static_cast<size_t>(r) * bytesPerRow + c / 8] >> (7 - c % 8)) & 1;
      if (!on) continue;
      for (int dy = 0; dy < scale; ++dy)
        for (int dx = 0; dx < scale; ++dx)
          g.Pixels[static_cast<size_t>(r * scale + dy) * g.Width + (c * scale + dx)] = 1;
    }
  Trim(g);
  return g;
}

bool FromFreeType(FT_Face face, uint32_t code, Glyph &g) {
  if (FT_Get_Char_Index(face, code) == 0) return false;
  if (FT_Load_Char(face, code, FT_LOAD_RENDER | FT_LOAD_MONOCHROME | FT_LOAD_TARGET_MONO)) return false;
  FT_GlyphSlot slot = face->glyph;
  const FT_Bitmap &bm = slot->bitmap;
  if (bm.pixel_mode != FT_PIXEL_MODE_MONO && bm.rows != 0) return false;
  g.Advance = static_cast<int>((slot->advance.x + 32) >> 6);
  g.Width = static_cast<int>(bm.width);
  g.Rows = static_cast<int>(bm.rows);
  g.OffsetX = slot->bitmap_left;
  g.OffsetY = slot->bitmap_top - g.Rows;
  g.Pixels.assign(static_cast<size_t>(g.Rows) * g.Width, 0);
  for (int r = 0; r < g.Rows; ++r) {
    const uint8_t *row = bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch;
    for (int c = 0; c < g.Width; ++c) g.Pixels[static_cast<size_t>(r) * g.Width + c] = (row[c / 8] >> (7 - c % 8)) & 1;
  }
  Trim(g);
  return true;
}

std::set<uint32_t> CharsOfFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  std::set<uint32_t> out;
  for (size_t i = 0; i < t.size();) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || i + extra >= t.size() + (extra == 0)) {
      ++i;
      continue;
    }
    uint32_t cp = extra == 0 ? c : (c & (0x3F >> extra));
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
    if (cp >= 0x20 && cp <= 0xFFFF) out.insert(cp);
    i += 1 + extra;
  }
  return out;
}

void AddRange(std::set<uint32_t> &s, uint32_t first, uint32_t last) {
  for (uint32_t c = first; c <= last; ++c) s.insert(c);
}

bool IsCjkIdeograph(uint32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

void Put16(std::vector<uint8_t> &b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The glyph font blob: header, metrics, one record per glyph with its rows
// packed MSB first, and the Code 0 record that ends the list.
std::vector<uint8_t> PackBlob(const std::map<uint32_t, Glyph> &glyphs, const Options &o, int minBearing) {
  std::vector<uint8_t> blob;
  const uint32_t count = static_cast<uint32_t>(glyphs.size());
  Put32(blob, QX_GLYPH_FONT_BLOB_SIGNATURE);
  Put32(blob, 0);  // size, set below
  Put32(blob, sizeof(QX_GLYPH_FONT_BLOB_HEADER));
  Put32(blob, sizeof(QX_GLYPH_FONT_BLOB_HEADER) + sizeof(QX_GLYPH_FONT_BLOB_METRICS));
  Put32(blob, count);
  int defaultAdvance = (o.Em / 2) & ~7;
  blob.push_back(static_cast<uint8_t>(std::max(defaultAdvance, 8)));
  blob.push_back(static_cast<uint8_t>(o.Height));
  blob.push_back(static_cast<uint8_t>(static_cast<int8_t>(minBearing)));
  blob.push_back(static_cast<uint8_t>(static_cast<int8_t>(o.Baseline - o.Height)));
  for (const auto &[code, g] : glyphs) {
    Put16(blob, code);
    blob.push_back(static_cast<uint8_t>(g.Advance));
    blob.push_back(static_cast<uint8_t>(g.Width));
    blob.push_back(static_cast<uint8_t>(g.Rows));
    blob.push_back(static_cast<uint8_t>(static_cast<int8_t>(g.OffsetX)));
    blob.push_back(static_cast<uint8_t>(static_cast<int8_t>(g.OffsetY)));
    int rowBytes = (g.Width + 7) / 8;
    for (int r = 0; r < g.Rows; ++r)
      for (int b = 0; b < rowBytes; ++b) {
        uint8_t v = 0;
        for (int k = 0; k < 8; ++k) {
          int c = b * 8 + k;
          if (c < g.Width && g.At(r, c)) v |= static_cast<uint8_t>(0x80 >> k);
        }
        blob.push_back(v);
      }
  }
  blob.insert(blob.end(), sizeof(QX_GLYPH_FONT_BLOB_GLYPH), 0);  // the Code 0 record
  uint32_t size = static_cast<uint32_t>(blob.size());
  for (int i = 0; i < 4; ++i) blob[4 + i] = static_cast<uint8_t>(size >> (8 * i));
  return blob;
}

// The header and source that link the blob into a module, by .incbin of the
// blob file or as a byte array.
void WriteEmbedding(const Options &o, const std::vector<uint8_t> &blob) {
  const uint32_t size = static_cast<uint32_t>(blob.size());
  std::string headerName = o.Header.substr(o.Header.find_last_of('/') + 1);
  std::ofstream h(o.Header, std::ios::trunc);
  h << "// Generated at build time by the font generator: do not edit.\n"
    << "#pragma once\n#include <stdint.h>\n\n"
    << "// The glyph font blob (layout in GlyphFontBlob.h), " << size << " bytes.\n"
    << "extern \"C\" const uint8_t " << o.Symbol << "[];\n"
    << "#define " << o.Symbol << "_SIZE " << size << "u\n";
  std::ofstream cpp(o.Cpp, std::ios::trunc);
  cpp << "// Generated at build time by the font generator: do not edit.\n"
      << "#include \"" << headerName << "\"\n\n";
  if (o.Embed == "incbin") {
    cpp << "__asm__(\".section .rodata\\n\"\n"
        << "        \".balign 4\\n\"\n"
        << "        \".globl " << o.Symbol << "\\n\"\n"
        << "        \".type " << o.Symbol << ", @object\\n\"\n"
        << "        \"" << o.Symbol << ":\\n\"\n"
        << "        \".incbin \\\"" << o.Out << "\\\"\\n\"\n"
        << "        \".size " << o.Symbol << ", .-" << o.Symbol << "\\n\"\n"
        << "        \".previous\\n\");\n";
  } else {
    cpp << "extern \"C\" alignas(4) const uint8_t " << o.Symbol << "[" << size << "] = {";
    char buf[8];
    for (size_t i = 0; i < blob.size(); ++i) {
      if (i % 16 == 0) cpp << "\n   ";
      snprintf(buf, sizeof(buf), " 0x%02X,", blob[i]);
      cpp << buf;
    }
    cpp << "\n};\n";
  }
}

int Run(const Options &o) {
  if (o.Height < 16 || o.Height > 255 || o.Baseline < 1 || o.Baseline > o.Height || o.Height - o.Baseline > 128)
    throw std::runtime_error("bad --height/--baseline");

  // The characters: Latin-1, Latin Extended-A, Greek, Cyrillic and common
  // symbols from the proportional font; kana, CJK punctuation, full-width
  // forms and the ideographs from Unifont.
  std::set<uint32_t> proportional, cjk;
  AddRange(proportional, 0x20, 0x7E);
  AddRange(proportional, 0xA0, 0x17F);
  proportional.insert(0x192);
  AddRange(proportional, 0x2C6, 0x2DD);
  AddRange(proportional, 0x370, 0x3FF);
  AddRange(proportional, 0x400, 0x4FF);
  AddRange(proportional, 0x2010, 0x2027);
  AddRange(proportional, 0x2030, 0x203A);
  AddRange(proportional, 0x20AC, 0x20AC);
  AddRange(proportional, 0x2100, 0x2122);
  AddRange(proportional, 0x2190, 0x2199);
  AddRange(proportional, 0x2500, 0x257F);
  AddRange(proportional, 0x25A0, 0x25FF);
  proportional.insert(0xFFFD);
  AddRange(cjk, 0x3000, 0x30FF);
  AddRange(cjk, 0xFF01, 0xFFEF);
  if (o.Cjk == "all") AddRange(cjk, 0x4E00, 0x9FFF);
  for (const auto &file : o.Chars)
    for (uint32_t c : CharsOfFile(file)) (c >= 0x2E80 ? cjk : proportional).insert(c);

  auto unifont = ReadUnifont(o.Unifont);
  FT_Library library;
  if (FT_Init_FreeType(&library)) throw std::runtime_error("FreeType does not start");
  // Face 0 of a collection: the proportional face of a CJK .ttc.
  auto open = [&](const std::string &path) {
    FT_Face f;
    if (FT_New_Face(library, path.c_str(), 0, &f)) {
      FT_Done_FreeType(library);
      throw std::runtime_error("cannot open " + path);
    }
    FT_Set_Pixel_Sizes(f, 0, static_cast<FT_UInt>(o.Em));
    return f;
  };
  FT_Face face = open(o.Latin);
  FT_Face cjkFace = o.CjkFont.empty() ? nullptr : open(o.CjkFont);

  std::map<uint32_t, Glyph> glyphs;
  for (uint32_t c : proportional) {
    Glyph g;
    if (FromFreeType(face, c, g)) {
      glyphs[c] = g;
    } else if (unifont.count(c)) {
      glyphs[c] = FromUnifont(unifont[c], o.Scale);
    }
  }
  size_t fromCjkFont = 0, fromUnifont = 0;
  for (uint32_t c : cjk) {
    if (glyphs.count(c)) continue;
    Glyph g;
    if (cjkFace && FromFreeType(cjkFace, c, g)) {
      glyphs[c] = g;
      ++fromCjkFont;
    } else if (unifont.count(c)) {
      glyphs[c] = FromUnifont(unifont[c], o.Scale);
      ++fromUnifont;
    }
  }
  if (cjkFace) FT_Done_Face(cjkFace);
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  // Texts with CR LF line ends reach the screen split at the LF only: the CR
  // that stays at the end of a line moves the pen by nothing and draws nothing.
  glyphs[0x0D] = Glyph{};

  // Keep every glyph inside the line box; the left bearing the font may use is
  // bounded (a few pixels of a swash at most), and no glyph reaches past its
  // advance by more than that bearing.
  int minBearing = 0;
  for (auto &[code, g] : glyphs) minBearing = std::min(minBearing, std::max(g.OffsetX, -16));
  for (auto &[code, g] : glyphs) {
    if (g.Advance > 255) g.Advance = 255;
    Clip(g, o.Height, o.Baseline, minBearing, g.Advance - minBearing);
    if (g.Width > 255) throw std::runtime_error("glyph wider than 255 pixels");
  }

  const std::vector<uint8_t> blob = PackBlob(glyphs, o, minBearing);
  const uint32_t count = static_cast<uint32_t>(glyphs.size());
  const uint32_t size = static_cast<uint32_t>(blob.size());

  std::ofstream(o.Out, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(blob.data()),
                                                                  static_cast<std::streamsize>(blob.size()));
  if (!o.Cpp.empty()) WriteEmbedding(o, blob);
  std::cout << "qx-font: " << count << " glyphs, " << size << " bytes (height " << o.Height << ", CJK "
            << o.Cjk << ": " << fromCjkFont << " from the CJK font, " << fromUnifont << " from Unifont)\n";
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--latin") o.Latin = next();
      else if (a == "--unifont") o.Unifont = next();
      else if (a == "--cjk-font") o.CjkFont = next();
      else if (a == "--out") o.Out = next();
      else if (a == "--cpp") o.Cpp = next();
      else if (a == "--header") o.Header = next();
      else if (a == "--symbol") o.Symbol = next();
      else if (a == "--embed") o.Embed = next();
      else if (a == "--cjk") o.Cjk = next();
      else if (a == "--chars") o.Chars.push_back(next());
      else if (a == "--height") o.Height = std::stoi(next());
      else if (a == "--baseline") o.Baseline = std::stoi(next());
      else if (a == "--em") o.Em = std::stoi(next());
      else if (a == "--scale") o.Scale = std::stoi(next());
      else throw std::runtime_error("unknown option " + a);
    } catch (const std::exception &e) {
      std::cerr << "qx-font: " << e.what() << "\n";
      return 2;
    }
  }
  if (o.Latin.empty() || o.Unifont.empty() || o.Out.empty() ||
      (!o.Cpp.empty() && (o.Header.empty() || o.Symbol.empty())) || (o.Cjk != "all" && o.Cjk != "used") ||
      (o.Embed != "incbin" && o.Embed != "array")) {
    std::cerr << "usage: qx-font --latin FILE.ttf [--cjk-font FILE.ttc] --unifont FILE.hex --out FONT.bin [options]\n";
    return 2;
  }
  try {
    return Run(o);
  } catch (const std::exception &e) {
    std::cerr << "error: qx-font: " << e.what() << "\n";
    return 1;
  }
}
