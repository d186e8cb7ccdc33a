// The console's 8x19 cell font: the narrow glyphs of the system's bitmap font
// package (GNU Unifont's hex file), read once per process.
#include "ConsoleInternal.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <unordered_map>

namespace Host {

namespace {

const char *const kFontFiles[] = {"/usr/share/unifont/unifont.hex"};

std::unordered_map<CHAR16, CellGlyph> LoadFont() {
  std::unordered_map<CHAR16, CellGlyph> Glyphs;
  for (const char *Path : kFontFiles) {
    std::ifstream In(Path);
    if (!In) continue;
    std::string Line;
    while (std::getline(In, Line)) {
      // "CODE:32 hex digits" is a narrow glyph; wider ones are left out.
      auto Colon = Line.find(':');
      if (Colon == std::string::npos || Line.size() - Colon - 1 != 32) continue;
      unsigned long Code = std::strtoul(Line.substr(0, Colon).c_str(), nullptr, 16);
      if (Code > 0xFFFF) continue;
      CellGlyph G{};
      for (size_t K = 0; K < 16; ++K) G[K] = (uint8_t)std::strtoul(Line.substr(Colon + 1 + 2 * K, 2).c_str(), nullptr, 16);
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

}  // namespace Host
