// The picture generator: draws the form browser's BMP pictures (a flat,
// modern look) at build time and writes them as uncompressed bottom-up BMP
// files, plus a C++ source that builds them into the module.
//
//   qx-pictures --out-dir DIR --cpp FILE.cpp --header FILE.h --prefix SYMBOL
//               [--embed incbin|array]
//
// Every picture has the size and bit depth the browser expects; the
// background carries the back arrow and the two scroll arrows at the places
// the screen layout cuts them from.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// A small anti-aliased canvas: 0xRRGGBB pixels, shapes given as coverage
// functions sampled 4 x 4 per pixel.
// ---------------------------------------------------------------------------
struct Canvas {
  int W, H;
  std::vector<uint32_t> Px;
  Canvas(int w, int h, uint32_t fill) : W(w), H(h), Px(size_t(w) * h, fill) {}
  uint32_t &At(int x, int y) { return Px[size_t(y) * W + x]; }
  uint32_t Get(int x, int y) const { return Px[size_t(y) * W + x]; }

  void Blend(int x, int y, uint32_t c, double a) {
    if (x < 0 || y < 0 || x >= W || y >= H || a <= 0) return;
    if (a > 1) a = 1;
    uint32_t d = At(x, y);
    auto ch = [&](int s) {
      double v = ((d >> s) & 0xFF) * (1 - a) + ((c >> s) & 0xFF) * a;
      return uint32_t(std::lround(v)) << s;
    };
    At(x, y) = ch(16) | ch(8) | ch(0);
  }
  void Rect(int x, int y, int w, int h, uint32_t c) {
    for (int j = std::max(0, y); j < std::min(H, y + h); ++j)
      for (int i = std::max(0, x); i < std::min(W, x + w); ++i) At(i, j) = c;
  }
  // Paints c where Inside(px, py) holds, px/py in pixel units (centre of
  // pixel (i, j) is (i + 0.5, j + 0.5)), within the bounding box.
  void Shape(int x0, int y0, int x1, int y1, uint32_t c, const std::function<bool(double, double)> &Inside) {
    for (int j = std::max(0, y0); j < std::min(H, y1); ++j)
      for (int i = std::max(0, x0); i < std::min(W, x1); ++i) {
        int n = 0;
        for (int sy = 0; sy < 4; ++sy)
          for (int sx = 0; sx < 4; ++sx)
            if (Inside(i + (sx + 0.5) / 4, j + (sy + 0.5) / 4)) ++n;
        Blend(i, j, c, n / 16.0);
      }
  }
  void RoundRect(double x, double y, double w, double h, double r, uint32_t c) {
    Shape(int(x), int(y), int(std::ceil(x + w)), int(std::ceil(y + h)), c, [=](double px, double py) {
      if (px < x || py < y || px > x + w || py > y + h) return false;
      double cx = std::clamp(px, x + r, x + w - r), cy = std::clamp(py, y + r, y + h - r);
      return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
    });
  }
  void Circle(double cx, double cy, double r, uint32_t c) {
    Shape(int(cx - r) - 1, int(cy - r) - 1, int(cx + r) + 2, int(cy + r) + 2, c,
          [=](double px, double py) { return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r; });
  }
  void Ring(double cx, double cy, double r, double t, uint32_t c) {
    Shape(int(cx - r) - 1, int(cy - r) - 1, int(cx + r) + 2, int(cy + r) + 2, c, [=](double px, double py) {
      double d = std::sqrt((px - cx) * (px - cx) + (py - cy) * (py - cy));
      return d <= r && d >= r - t;
    });
  }
  // A polyline of thickness t with round joins.
  void Stroke(const std::vector<std::pair<double, double>> &pts, double t, uint32_t c) {
    double minx = 1e9, miny = 1e9, maxx = -1e9, maxy = -1e9;
    for (auto [px, py] : pts) {
      minx = std::min(minx, px), miny = std::min(miny, py), maxx = std::max(maxx, px), maxy = std::max(maxy, py);
    }
    Shape(int(minx - t) - 1, int(miny - t) - 1, int(maxx + t) + 2, int(maxy + t) + 2, c,
          [&](double px, double py) {
            for (size_t k = 0; k + 1 < pts.size(); ++k) {
              auto [ax, ay] = pts[k];
              auto [bx, by] = pts[k + 1];
              double vx = bx - ax, vy = by - ay, len2 = vx * vx + vy * vy;
              double u = len2 > 0 ? std::clamp(((px - ax) * vx + (py - ay) * vy) / len2, 0.0, 1.0) : 0;
              double dx = ax + u * vx - px, dy = ay + u * vy - py;
              if (dx * dx + dy * dy <= t * t / 4) return true;
            }
            return false;
          });
  }
  void Triangle(double ax, double ay, double bx, double by, double cx, double cy, uint32_t c) {
    auto side = [](double x1, double y1, double x2, double y2, double px, double py) {
      return (x2 - x1) * (py - y1) - (y2 - y1) * (px - x1);
    };
    Shape(int(std::min({ax, bx, cx})), int(std::min({ay, by, cy})), int(std::max({ax, bx, cx})) + 1,
          int(std::max({ay, by, cy})) + 1, c, [=](double px, double py) {
            double s1 = side(ax, ay, bx, by, px, py), s2 = side(bx, by, cx, cy, px, py),
                   s3 = side(cx, cy, ax, ay, px, py);
            return (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
          });
  }
  void Paste(const Canvas &src, int x, int y) {
    for (int j = 0; j < src.H; ++j)
      for (int i = 0; i < src.W; ++i)
        if (x + i >= 0 && y + j >= 0 && x + i < W && y + j < H) At(x + i, y + j) = src.Get(i, j);
  }
};

// ---------------------------------------------------------------------------
// BMP writing: BITMAPFILEHEADER + BITMAPINFOHEADER, palette for 1/4/8 bits,
// rows bottom-up padded to 4 bytes.
// ---------------------------------------------------------------------------
void Put16(std::vector<uint8_t> &b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
}

// Pixels are palette indices for bits < 24, 0xRRGGBB for 24.
std::vector<uint8_t> WriteBmp(int w, int h, int bits, const std::vector<uint32_t> &pixels,
                              const std::vector<uint32_t> &palette = {}) {
  size_t rowBytes = ((size_t(w) * bits + 31) / 32) * 4;
  uint32_t paletteBytes = bits < 24 ? uint32_t(4u << bits) : 0;
  uint32_t offset = 14 + 40 + paletteBytes;
  uint32_t imageBytes = uint32_t(rowBytes * h);
  std::vector<uint8_t> b;
  b.push_back('B');
  b.push_back('M');
  Put32(b, offset + imageBytes);
  Put32(b, 0);
  Put32(b, offset);
  Put32(b, 40);
  Put32(b, uint32_t(w));
  Put32(b, uint32_t(h));  // positive: bottom-up
  Put16(b, 1);
  Put16(b, uint32_t(bits));
  Put32(b, 0);  // BI_RGB
  Put32(b, imageBytes);
  Put32(b, 2835);
  Put32(b, 2835);
  Put32(b, bits < 24 ? (1u << bits) : 0);
  Put32(b, 0);
  for (uint32_t k = 0; k < (bits < 24 ? (1u << bits) : 0); ++k) {
    uint32_t c = k < palette.size() ? palette[k] : 0;
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
    b.push_back(uint8_t(c >> 16));
    b.push_back(0);
  }
  for (int y = h - 1; y >= 0; --y) {
    std::vector<uint8_t> row(rowBytes, 0);
    for (int x = 0; x < w; ++x) {
      uint32_t v = pixels[size_t(y) * w + x];
      switch (bits) {
        case 24:
          row[x * 3] = uint8_t(v);
          row[x * 3 + 1] = uint8_t(v >> 8);
          row[x * 3 + 2] = uint8_t(v >> 16);
          break;
        case 8:
          row[x] = uint8_t(v);
          break;
        case 4:
          row[x / 2] |= uint8_t((v & 0xF) << ((x & 1) ? 0 : 4));
          break;
        case 1:
          if (v & 1) row[x / 8] |= uint8_t(0x80 >> (x & 7));
          break;
        default:
          throw std::runtime_error("unsupported depth");
      }
    }
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

std::vector<uint8_t> Bmp24(const Canvas &c) { return WriteBmp(c.W, c.H, 24, c.Px); }

// A 4-bit gray BMP of a coverage map (0..1 per pixel): palette entry k is gray k * 17.
std::vector<uint8_t> Bmp4Gray(int w, int h, const std::vector<double> &cover) {
  std::vector<uint32_t> idx(cover.size());
  for (size_t k = 0; k < cover.size(); ++k) idx[k] = uint32_t(std::lround(std::clamp(cover[k], 0.0, 1.0) * 15));
  std::vector<uint32_t> palette(16);
  for (uint32_t k = 0; k < 16; ++k) palette[k] = (k * 17) * 0x010101u;
  return WriteBmp(w, h, 4, idx, palette);
}

// Coverage of a shape drawn on a black canvas in white.
std::vector<double> Coverage(const Canvas &c) {
  std::vector<double> v(c.Px.size());
  for (size_t k = 0; k < v.size(); ++k) v[k] = (c.Px[k] & 0xFF) / 255.0;
  return v;
}

// ---------------------------------------------------------------------------
// The look.
// ---------------------------------------------------------------------------
constexpr uint32_t kNavy = 0x1D2B3A;
constexpr uint32_t kNavyLight = 0x2A3D51;
constexpr uint32_t kAccent = 0x0096D6;
constexpr uint32_t kAccentDark = 0x00719F;
constexpr uint32_t kStrip = 0xE9EEF3;
constexpr uint32_t kLine = 0xD0D7DF;
constexpr uint32_t kGray = 0x767676;
constexpr uint32_t kTrack = 0xEEF1F4;
constexpr uint32_t kWhite = 0xFFFFFF;

// Up or down chevron arrow of the scroll column, 33 x 17.
void ScrollArrow(Canvas &c, int x, int y, bool up) {
  c.Rect(x, y, 33, 17, kWhite);
  c.RoundRect(x + 8, y + 1, 17, 15, 3, kTrack);
  double cx = x + 16.5, top = y + 5.5, bottom = y + 11.5;
  if (up)
    c.Stroke({{cx - 4.5, bottom}, {cx, top}, {cx + 4.5, bottom}}, 2.0, kGray);
  else
    c.Stroke({{cx - 4.5, top}, {cx, bottom}, {cx + 4.5, top}}, 2.0, kGray);
}

Canvas Background() {
  Canvas c(1024, 768, kWhite);
  // Title band with the emblem, then the tab strip.
  c.Rect(0, 0, 1024, 63, kNavy);
  for (int k = 0; k < 6; ++k) {  // a quiet diagonal pattern at the right
    double x = 700 + k * 52;
    c.Triangle(x, 63, x + 40, 0, x + 70, 0, kNavyLight);
  }
  c.Rect(0, 60, 1024, 3, kAccent);
  c.RoundRect(24, 14, 32, 32, 7, kAccent);
  c.Stroke({{33, 23}, {33, 37}, {47, 37}}, 3.0, kWhite);
  c.Stroke({{40, 23}, {47, 23}, {47, 30}}, 3.0, kWhite);
  c.Rect(0, 63, 1024, 51, kStrip);
  c.Rect(0, 113, 1024, 2, kLine);
  // The page (rows 115-721 are white on screen) with the navigation
  // pictures the layout cuts out: the back button and the scroll column.
  // Back: 38 x 32 at (46, 198).
  c.Circle(46 + 19, 198 + 16, 14.5, kAccent);
  c.Stroke({{46 + 25.5, 198 + 16}, {46 + 13, 198 + 16}}, 2.6, kWhite);
  c.Stroke({{46 + 18.5, 198 + 10}, {46 + 12.5, 198 + 16}, {46 + 18.5, 198 + 22}}, 2.6, kWhite);
  // Scroll column at (873, 185): up arrow, track rows 202-630, down arrow.
  ScrollArrow(c, 873, 185, true);
  c.Rect(873, 202, 33, 429, kWhite);
  c.RoundRect(880, 203, 17, 427, 6, kTrack);
  ScrollArrow(c, 873, 631, false);
  // Footer.
  c.Rect(0, 722, 1024, 1, kLine);
  c.Rect(0, 723, 1024, 45, kStrip);
  c.Rect(0, 765, 1024, 3, kAccent);
  return c;
}

// Three 11 x 23 button slices: normal, selected, and a spare.
Canvas Buttons() {
  Canvas c(33, 23, kWhite);
  c.RoundRect(0, 0, 11, 23, 5, kAccent);
  c.RoundRect(11, 0, 11, 23, 5, kAccentDark);
  c.RoundRect(22, 0, 11, 23, 5, kLine);
  return c;
}

Canvas Tab() {
  Canvas c(235, 41, kWhite);
  c.Rect(0, 0, 235, 1, kLine);
  c.Rect(0, 0, 1, 41, kLine);
  c.Rect(234, 0, 1, 41, kLine);
  return c;
}

Canvas InputBox() {
  Canvas c(14, 22, kWhite);
  c.Rect(0, 0, 14, 22, 0x8A96A3);
  c.Rect(1, 1, 12, 20, kWhite);
  c.Rect(1, 20, 12, 1, kAccent);
  return c;
}

Canvas BarFill() {
  Canvas c(7, 9, kAccent);
  c.Rect(0, 0, 7, 1, 0x33ABE0);
  c.Rect(0, 8, 7, 1, kAccentDark);
  return c;
}

// The bar track, a 4-bit picture: palette 0 border, 1 fill.
std::vector<uint8_t> BarTrack() {
  std::vector<uint32_t> idx(7 * 9, 1);
  for (int x = 0; x < 7; ++x) idx[x] = idx[8 * 7 + x] = 0;
  return WriteBmp(7, 9, 4, idx, {0xB9C2CC, 0xDDE3E9});
}

// Three 15 x 16 statement markers (an "i" in a disc): on a transparent
// look, on the focus colour, and a quiet one. Colours and alpha separately.
void Markers(std::vector<uint8_t> &colourBmp, std::vector<uint8_t> &alphaBmp) {
  Canvas colour(15, 48, kWhite), alpha(15, 48, 0);
  const uint32_t disc[3] = {kAccent, kWhite, 0xA9B3BE};
  const uint32_t mark[3] = {kWhite, kAccent, kWhite};
  for (int k = 0; k < 3; ++k) {
    double cx = 7.5, cy = 16 * k + 8.0;
    colour.Rect(0, 16 * k, 15, 16, disc[k]);
    colour.Circle(cx, cy - 3.2, 1.3, mark[k]);
    colour.Stroke({{cx, cy - 0.5}, {cx, cy + 4.0}}, 2.0, mark[k]);
    alpha.Circle(cx, cy, 7.0, kWhite);
  }
  colourBmp = Bmp24(colour);
  alphaBmp = Bmp4Gray(15, 48, Coverage(alpha));
}

// A link's left edge (rows 0-16, a chevron) and its bottom-left corner (rows 17-18).
Canvas Link(uint32_t ink) {
  Canvas c(19, 19, kWhite);
  c.Stroke({{6.5, 5.5}, {11.5, 10.5}, {6.5, 15.5}}, 2.2, ink);
  c.Rect(0, 17, 19, 2, ink);
  return c;
}

// The value editors' arrows, 1 bit: up in rows 0-7, down in rows 8-15; the
// picture's ink is palette 0 (white: the editors draw them over the focus
// colour), the mask says where it is drawn.
void Arrows(std::vector<uint8_t> &pictureBmp, std::vector<uint8_t> &maskBmp) {
  std::vector<uint32_t> ink(15 * 16, 0), mask(15 * 16, 0);
  for (int r = 0; r < 7; ++r)  // rows 1-7: a triangle widening downwards
    for (int x = 7 - r; x <= 7 + r; ++x) mask[size_t(r + 1) * 15 + x] = 1;
  for (int r = 0; r < 7; ++r)  // rows 8-14: narrowing downwards
    for (int x = 1 + r; x <= 13 - r; ++x) mask[size_t(r + 8) * 15 + x] = 1;
  pictureBmp = WriteBmp(15, 16, 1, ink, {kWhite, kAccent});
  maskBmp = WriteBmp(15, 16, 1, mask, {0x000000, kWhite});
}

// Check boxes, three 15 x 15 pieces: unchecked, hovered (spare), checked.
Canvas CheckBoxes() {
  Canvas c(15, 45, kWhite);
  c.RoundRect(1, 1, 13, 13, 3, 0x8A96A3);
  c.RoundRect(2.5, 2.5, 10, 10, 2, kWhite);
  c.RoundRect(1, 16, 13, 13, 3, kAccent);
  c.RoundRect(2.5, 17.5, 10, 10, 2, kWhite);
  c.RoundRect(1, 31, 13, 13, 3, kAccent);
  c.Stroke({{4.0, 37.5}, {6.5, 40.0}, {11.0, 34.5}}, 2.0, kWhite);
  return c;
}

// The value editors' small buttons, four 14 x 18: accept and accept hover,
// cancel and cancel hover.
Canvas SmallButtons() {
  Canvas c(14, 72, kWhite);
  for (int k = 0; k < 4; ++k) {
    bool hover = k & 1;
    int y = 18 * k;
    c.RoundRect(0, y + 1, 14, 16, 3, hover ? kWhite : kAccentDark);
    uint32_t ink = hover ? kAccent : kWhite;
    if (k < 2)
      c.Stroke({{3.5, y + 9.0}, {6.0, y + 12.0}, {10.5, y + 5.5}}, 2.0, ink);
    else {
      c.Stroke({{4.0, y + 5.0}, {10.0, y + 13.0}}, 2.0, ink);
      c.Stroke({{10.0, y + 5.0}, {4.0, y + 13.0}}, 2.0, ink);
    }
  }
  return c;
}

struct Picture {
  std::string Name;  // symbol suffix and file name
  std::vector<uint8_t> Bytes;
};

std::vector<Picture> DrawAll() {
  std::vector<Picture> out;
  out.push_back({"Background", Bmp24(Background())});
  out.push_back({"Buttons", Bmp24(Buttons())});
  out.push_back({"Tab", Bmp24(Tab())});
  out.push_back({"InputBox", Bmp24(InputBox())});
  out.push_back({"BarFill", Bmp24(BarFill())});
  out.push_back({"BarTrack", BarTrack()});
  Picture markers{"Markers", {}}, markersAlpha{"MarkersAlpha", {}};
  Markers(markers.Bytes, markersAlpha.Bytes);
  out.push_back(markers);
  out.push_back(markersAlpha);
  out.push_back({"Link", Bmp24(Link(0x000000))});
  out.push_back({"LinkHighlight", Bmp24(Link(kAccent))});
  Picture arrows{"Arrows", {}}, arrowsMask{"ArrowsMask", {}};
  Arrows(arrows.Bytes, arrowsMask.Bytes);
  out.push_back(arrows);
  out.push_back(arrowsMask);
  out.push_back({"CheckBoxes", Bmp24(CheckBoxes())});
  out.push_back({"SmallButtons", Bmp24(SmallButtons())});
  return out;
}

struct Options {
  std::string OutDir, Cpp, Header, Prefix = "gFormPanelPicture", Embed = "incbin";
};

int Run(const Options &o) {
  std::vector<Picture> pictures = DrawAll();
  std::string headerName = o.Header.substr(o.Header.find_last_of('/') + 1);
  std::ofstream h(o.Header, std::ios::trunc);
  h << "// Generated at build time by the picture generator: do not edit.\n"
    << "#pragma once\n#include <stdint.h>\n\n";
  std::ofstream cpp(o.Cpp, std::ios::trunc);
  cpp << "// Generated at build time by the picture generator: do not edit.\n"
      << "#include \"" << headerName << "\"\n\n";
  for (const Picture &p : pictures) {
    std::string file = o.OutDir + "/" + p.Name + ".bmp";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(p.Bytes.data()), std::streamsize(p.Bytes.size()));
    std::string sym = o.Prefix + p.Name;
    h << "extern \"C\" const uint8_t " << sym << "[];\n"
      << "#define " << sym << "Size " << p.Bytes.size() << "u\n";
    if (o.Embed == "incbin") {
      cpp << "__asm__(\".section .rodata\\n\"\n"
          << "        \".balign 4\\n\"\n"
          << "        \".globl " << sym << "\\n\"\n"
          << "        \".hidden " << sym << "\\n\"\n"
          << "        \".type " << sym << ", @object\\n\"\n"
          << "        \"" << sym << ":\\n\"\n"
          << "        \".incbin \\\"" << file << "\\\"\\n\"\n"
          << "        \".size " << sym << ", .-" << sym << "\\n\"\n"
          << "        \".previous\\n\");\n";
    } else {
      cpp << "extern \"C\" alignas(4) const uint8_t " << sym << "[" << p.Bytes.size() << "] = {";
      char buf[8];
      for (size_t i = 0; i < p.Bytes.size(); ++i) {
        if (i % 24 == 0) cpp << "\n";
        snprintf(buf, sizeof(buf), "%u,", p.Bytes[i]);
        cpp << buf;
      }
      cpp << "\n};\n";
    }
  }
  std::cout << "qx-pictures: " << pictures.size() << " pictures\n";
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
      return argv[++i];
    };
    try {
      if (a == "--out-dir") o.OutDir = next();
      else if (a == "--cpp") o.Cpp = next();
      else if (a == "--header") o.Header = next();
      else if (a == "--prefix") o.Prefix = next();
      else if (a == "--embed") o.Embed = next();
      else throw std::runtime_error("unknown option " + a);
    } catch (const std::exception &e) {
      std::cerr << "qx-pictures: " << e.what() << "\n";
      return 2;
    }
  }
  if (o.OutDir.empty() || o.Cpp.empty() || o.Header.empty() || (o.Embed != "incbin" && o.Embed != "array")) {
    std::cerr << "usage: qx-pictures --out-dir DIR --cpp FILE --header FILE [--prefix SYM] [--embed incbin|array]\n";
    return 2;
  }
  try {
    return Run(o);
  } catch (const std::exception &e) {
    std::cerr << "qx-pictures: " << e.what() << "\n";
    return 1;
  }
}
