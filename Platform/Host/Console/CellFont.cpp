// The console's 8x19 cell font: the glyphs of the system's bitmap font
// package (GNU Unifont's hex file), read once per process; its wide glyphs
// (CJK) are squeezed into the cell, one cell per character as the firmware's
// text screens write them.
#include "ConsoleInternal.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <unordered_map>

namespace Host {

namespace {

const char *const kFontFiles[] = {"/usr/share/unifont/unifont.hex"};

// The value of the Count hex digits at Text[First]. The font's lines are
// plain hex, read digit by digit (tens of thousands of glyphs a process);
// anything else (a sign, spaces, a stray character) gets strtoul's reading.
unsigned long HexNumber(const std::string &Text, size_t First, size_t Count) {
  unsigned long Value = 0;
  bool Plain = Count <= 2 * sizeof Value;
  for (size_t Index = First; Plain && Index < First + Count; ++Index) {
    const char C = Text[Index];
    unsigned Digit;
    if (C >= '0' && C <= '9') {
      Digit = unsigned(C - '0');
    } else if (C >= 'A' && C <= 'F') {
      Digit = unsigned(C - 'A' + 10);
    } else if (C >= 'a' && C <= 'f') {
      Digit = unsigned(C - 'a' + 10);
    } else {
      Plain = false;
      break;
    }
    Value = (Value << 4) | Digit;
  }
  return Plain ? Value : std::strtoul(Text.substr(First, Count).c_str(), nullptr, 16);
}

// A double-width glyph (16 columns, the font's CJK ideographs, kana and
// full-width forms) squeezed into one 8-column cell: each cell column is
// lit where either of its two source columns is, so no stroke is lost.
CellGlyph Squeezed(const std::string &Line, size_t First) {
  CellGlyph G{};
  for (size_t Row = 0; Row < 16; ++Row) {
    unsigned Bits = (unsigned)HexNumber(Line, First + 4 * Row, 4);
    uint8_t Cell = 0;
    for (unsigned Column = 0; Column < 8; ++Column)
      if ((Bits >> (14 - 2 * Column)) & 3u) Cell |= uint8_t(0x80 >> Column);
    G[Row] = Cell;
  }
  return G;
}

std::unordered_map<CHAR16, CellGlyph> LoadFont() {
  std::unordered_map<CHAR16, CellGlyph> Glyphs;
  for (const char *Path : kFontFiles) {
    std::ifstream In(Path);
    if (!In) continue;
    std::string Line;
    while (std::getline(In, Line)) {
      // "CODE:32 hex digits" is a narrow glyph, "CODE:64 hex digits" a wide one.
      auto Colon = Line.find(':');
      if (Colon == std::string::npos) continue;
      const size_t Digits = Line.size() - Colon - 1;
      if (Digits != 32 && Digits != 64) continue;
      unsigned long Code = HexNumber(Line, 0, Colon);
      if (Code > 0xFFFF) continue;
      CellGlyph G{};
      if (Digits == 64) {
        G = Squeezed(Line, Colon + 1);
      } else {
        for (size_t K = 0; K < 16; ++K)
          G[K] = (uint8_t)HexNumber(Line, Colon + 1 + 2 * K, 2);
      }
      Glyphs.emplace(CHAR16(Code), G);
    }
    break;
  }
  return Glyphs;
}

}  // namespace

const CellGlyph *BuiltinGlyph(CHAR16 Code) {
  static std::once_flag Once;
  static std::unordered_map<CHAR16, CellGlyph> *Glyphs;
  std::call_once(Once, [] { Glyphs = new std::unordered_map<CHAR16, CellGlyph>(LoadFont()); });
  auto It = Glyphs->find(Code);
  return It == Glyphs->end() ? nullptr : &It->second;
}

UINT8 CellRowBits(CHAR16 Code, UINT32 Y) {
  const CellGlyph *G = BuiltinGlyph(Code);
  if (G != nullptr) return (Y >= 2 && Y < 18) ? (*G)[Y - 2] : 0;
  if (Code != u' ' && Y >= 3 && Y < 16) return (Y == 3 || Y == 15) ? 0x7E : 0x42;  // a hollow box: no glyph
  return 0;
}

}  // namespace Host
