// The string compiler (see StringCompiler.h for the source format).
#include "StringCompiler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

namespace qx::strings {
namespace {

constexpr uint8_t kPackageTypeStrings = 0x04;
constexpr uint8_t kBlockEnd = 0x00;
constexpr uint8_t kBlockStringUcs2 = 0x14;
constexpr uint8_t kBlockStringsUcs2 = 0x16;
constexpr uint8_t kBlockDuplicate = 0x20;
constexpr uint8_t kBlockSkip2 = 0x21;
constexpr uint8_t kBlockSkip1 = 0x22;
constexpr size_t kStringHeaderFixed = 46;

[[noreturn]] void Fail(const std::string &file, int line, const std::string &what) {
  throw CompileError(file + ":" + std::to_string(line) + ": " + what);
}

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> Words(const std::string &s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool ParseNumber(const std::string &s, unsigned long &value) {
  if (s.empty()) return false;
  char *end = nullptr;
  int base = (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 16 : 10;
  if (!isdigit(static_cast<unsigned char>(s[0]))) return false;
  value = strtoul(s.c_str(), &end, base);
  return end && *end == 0;
}

// Decodes one quoted literal starting at Text[Pos] == '"'; Pos ends after the closing quote.
std::u16string ParseQuoted(const std::string &text, size_t &pos, const std::string &file, int line) {
  std::string utf8;
  std::u16string out;
  auto flush = [&] {
    try {
      out += Utf8ToUcs2(utf8);
    } catch (const CompileError &e) {
      Fail(file, line, e.what());
    }
    utf8.clear();
  };
  ++pos;
  while (true) {
    if (pos >= text.size()) Fail(file, line, "unterminated string");
    char c = text[pos++];
    if (c == '"') break;
    if (c != '\\') {
      utf8 += c;
      continue;
    }
    if (pos >= text.size()) Fail(file, line, "unterminated escape");
    char e = text[pos++];
    switch (e) {
      case 'n': utf8 += '\n'; break;
      case 'r': utf8 += '\r'; break;
      case 't': utf8 += '\t'; break;
      case '\\': utf8 += '\\'; break;
      case '"': utf8 += '"'; break;
      case 'u': {
        if (pos + 4 > text.size()) Fail(file, line, "short \\u escape");
        std::string hex = text.substr(pos, 4);
        for (char h : hex)
          if (!isxdigit(static_cast<unsigned char>(h))) Fail(file, line, "bad \\u escape");
        flush();
        out += static_cast<char16_t>(strtoul(hex.c_str(), nullptr, 16));
        pos += 4;
        break;
      }
      default: Fail(file, line, std::string("unknown escape \\") + e);
    }
  }
  flush();
  return out;
}

void Put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Set32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) | (static_cast<uint32_t>(p[3]) << 24);
}

// The lines of a string source that carry something, trimmed: the UTF-8
// byte-order mark of the first line is dropped, empty and "//" lines skipped.
class SourceLines {
 public:
  explicit SourceLines(const std::string &source) : in_(source) {}
  bool Next(std::string &text) {
    std::string raw;
    while (std::getline(in_, raw)) {
      ++line_;
      text = Trim(raw);
      if (line_ == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text = Trim(text.substr(3));
      if (!text.empty() && text.compare(0, 2, "//") != 0) return true;
    }
    return false;
  }
  int Line() const { return line_; }

 private:
  std::istringstream in_;
  int line_ = 0;
};

// A line that is only a quoted text continues the last language line's text.
void AppendContinuation(std::u16string *continued, const std::string &text, const std::string &file, int line) {
  if (!continued) Fail(file, line, "a continued text must follow a language line");
  size_t pos = 0;
  *continued += ParseQuoted(text, pos, file, line);
  if (!Trim(text.substr(pos)).empty()) Fail(file, line, "text after the closing quote");
}

// Sets the language's text of the entry from Rest (the language line after
// its tag), once per language; returns it for the continuation lines.
std::u16string *SetLanguageText(StringEntry &entry, const std::string &language, const std::string &rest,
                                const std::string &file, int line) {
  if (rest.empty() || rest[0] != '"') Fail(file, line, "expected a quoted text");
  if (entry.Text.count(language)) Fail(file, line, entry.Name + " has two " + language + " texts");
  size_t pos = 0;
  std::u16string value = ParseQuoted(rest, pos, file, line);
  if (!Trim(rest.substr(pos)).empty()) Fail(file, line, "text after the closing quote");
  return &(entry.Text[language] = value);
}

}  // namespace

const std::vector<std::string> &StandardLanguages() {
  static const std::vector<std::string> languages = {
      "en-US", "da-DA", "de-DE", "es-ES", "fi-FI", "fr-FR", "it-IT", "ja-JA",
      "nl-BE", "no-NO", "pt-PT", "ru-RU", "sv-SV", "zh-CN", "zh-TW"};
  return languages;
}

std::u16string Utf8ToUcs2(const std::string &utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp;
    int extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      throw CompileError("invalid UTF-8");
    }
    if (extra > 0 && i + extra >= utf8.size()) throw CompileError("truncated UTF-8");
    for (int k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(utf8[i + k]);
      if ((d & 0xC0) != 0x80) throw CompileError("invalid UTF-8");
      cp = (cp << 6) | (d & 0x3F);
    }
    static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra]) throw CompileError("overlong UTF-8");
    if (cp > 0xFFFF) throw CompileError("character beyond U+FFFF cannot be stored in UCS-2");
    if (cp >= 0xD800 && cp <= 0xDFFF) throw CompileError("surrogate code point in UTF-8");
    out += static_cast<char16_t>(cp);
    i += 1 + extra;
  }
  return out;
}

std::string Ucs2ToUtf8(const std::u16string &text) {
  std::string out;
  for (char16_t ch : text) {
    uint32_t c = ch;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

Module Parse(const std::string &source, const std::string &fileName) {
  Module module;
  module.FileName = fileName;
  module.Languages = StandardLanguages();
  bool languagesGiven = false;
  std::set<uint16_t> ids;
  std::set<std::string> names;
  StringEntry *current = nullptr;
  std::u16string *continued = nullptr;
  long lastId = 0;

  SourceLines lines(source);
  std::string text;
  while (lines.Next(text)) {
    const int line = lines.Line();

    if (text[0] == '#') {
      continued = nullptr;
      auto words = Words(text);
      if (words[0] == "#languages") {
        if (languagesGiven || !module.Strings.empty())
          Fail(fileName, line, "#languages must come once, before the strings");
        languagesGiven = true;
        std::vector<std::string> list(words.begin() + 1, words.end());
        if (list.size() == 1 && list[0] == "15") {
          module.Languages = StandardLanguages();
        } else if (list.size() == 1 && list[0] == "14") {
          module.Languages.clear();
          for (const auto &l : StandardLanguages())
            if (l != "ru-RU") module.Languages.push_back(l);
        } else {
          if (list.empty()) Fail(fileName, line, "#languages needs 15, 14 or a list of tags");
          std::set<std::string> seen;
          for (const auto &l : list) {
            if (l.size() > 15 || !seen.insert(l).second) Fail(fileName, line, "bad or repeated language " + l);
          }
          if (!seen.count("en-US")) Fail(fileName, line, "the language list must hold en-US");
          module.Languages = list;
        }
      } else if (words[0] == "#string") {
        StringEntry entry;
        entry.Line = line;
        unsigned long id = 0;
        if (words.size() == 3) {
          if (!ParseNumber(words[1], id) || id == 0 || id > 0xFFFF)
            Fail(fileName, line, "string id must be 1..0xFFFF: " + words[1]);
          entry.Name = words[2];
        } else if (words.size() == 2) {
          id = static_cast<unsigned long>(lastId + 1);
          if (id > 0xFFFF) Fail(fileName, line, "string id overflow");
          entry.Name = words[1];
        } else {
          Fail(fileName, line, "expected #string [ID] NAME");
        }
        for (char c : entry.Name)
          if (!(isalnum(static_cast<unsigned char>(c)) || c == '_'))
            Fail(fileName, line, "string name must be an identifier: " + entry.Name);
        if (isdigit(static_cast<unsigned char>(entry.Name[0])))
          Fail(fileName, line, "string name must be an identifier: " + entry.Name);
        entry.Id = static_cast<uint16_t>(id);
        if (!ids.insert(entry.Id).second) Fail(fileName, line, "duplicate string id " + std::to_string(id));
        if (!names.insert(entry.Name).second) Fail(fileName, line, "duplicate string name " + entry.Name);
        lastId = static_cast<long>(id);
        module.Strings.push_back(entry);
        current = &module.Strings.back();
      } else {
        Fail(fileName, line, "unknown directive " + words[0]);
      }
      continue;
    }

    if (text[0] == '"') {
      AppendContinuation(continued, text, fileName, line);
      continue;
    }

    // A language line: TAG "text"
    if (!current) Fail(fileName, line, "text before the first #string");
    size_t space = text.find_first_of(" \t");
    if (space == std::string::npos) Fail(fileName, line, "expected LANGUAGE \"text\"");
    std::string language = text.substr(0, space);
    if (std::find(module.Languages.begin(), module.Languages.end(), language) == module.Languages.end())
      Fail(fileName, line, "language " + language + " is not in this module's list");
    continued = SetLanguageText(*current, language, Trim(text.substr(space)), fileName, line);
  }

  for (const auto &s : module.Strings)
    if (!s.Text.count("en-US")) Fail(fileName, s.Line, s.Name + " has no en-US text");
  std::sort(module.Strings.begin(), module.Strings.end(),
            [](const StringEntry &a, const StringEntry &b) { return a.Id < b.Id; });
  return module;
}

std::string LanguageOfTranslationFile(const std::string &path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  const std::string suffix = ".strings";
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return "";
  name.resize(name.size() - suffix.size());
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

void MergeTranslations(Module &module, const std::string &source, const std::string &fileName) {
  std::string language = LanguageOfTranslationFile(fileName);
  if (language.empty()) Fail(fileName, 0, "a translation file is named NAME.LANGUAGE.strings");
  if (language == "en-US") Fail(fileName, 0, "the en-US texts belong in the module's own source");
  if (std::find(module.Languages.begin(), module.Languages.end(), language) == module.Languages.end())
    Fail(fileName, 0, "language " + language + " is not in " + module.FileName + "'s list");
  std::map<std::string, StringEntry *> byName;
  for (auto &s : module.Strings) byName[s.Name] = &s;

  StringEntry *current = nullptr;
  std::u16string *continued = nullptr;
  SourceLines lines(source);
  std::string text;
  while (lines.Next(text)) {
    const int line = lines.Line();
    if (text[0] == '#') {
      continued = nullptr;
      auto words = Words(text);
      if (words[0] != "#string" || words.size() != 2)
        Fail(fileName, line, "a translation file holds only #string NAME and " + language + " lines");
      auto it = byName.find(words[1]);
      if (it == byName.end()) Fail(fileName, line, "no string " + words[1] + " in " + module.FileName);
      current = it->second;
      continue;
    }
    if (text[0] == '"') {
      AppendContinuation(continued, text, fileName, line);
      continue;
    }
    if (!current) Fail(fileName, line, "text before the first #string");
    size_t space = text.find_first_of(" \t");
    if (space == std::string::npos || text.substr(0, space) != language)
      Fail(fileName, line, "expected " + language + " \"text\"");
    continued = SetLanguageText(*current, language, Trim(text.substr(space)), fileName, line);
  }
}

std::vector<std::u16string> FormatItems(const std::u16string &text) {
  // printf-style items as the firmware's print routines take them: %[flags]
  // [width][.precision][size]letter. A space is not taken as a flag, so that
  // "100% done" holds no item; %% is a literal percent sign.
  std::vector<std::u16string> items;
  auto isDigit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  auto isLetter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') continue;
    if (i + 1 < text.size() && text[i + 1] == u'%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && (text[j] == u'-' || text[j] == u'+' || text[j] == u'0' || text[j] == u'#')) ++j;
    while (j < text.size() && (isDigit(text[j]) || text[j] == u'*')) ++j;
    if (j < text.size() && text[j] == u'.') {
      ++j;
      while (j < text.size() && (isDigit(text[j]) || text[j] == u'*')) ++j;
    }
    while (j < text.size() && (text[j] == u'l' || text[j] == u'L' || text[j] == u'h')) ++j;
    if (j < text.size() && isLetter(text[j])) {
      items.push_back(text.substr(i, j - i + 1));
      i = j;
    }
  }
  return items;
}

void CheckFormatItems(const Module &module) {
  for (const auto &s : module.Strings) {
    auto expected = FormatItems(s.Text.at("en-US"));
    for (const auto &[language, text] : s.Text) {
      if (language == "en-US" || FormatItems(text) == expected) continue;
      std::string list;
      for (const auto &item : expected) list += " " + Ucs2ToUtf8(item);
      throw CompileError(module.FileName + ": " + s.Name + " in " + language +
                         " must keep the format items of its en-US text, in order:" +
                         (list.empty() ? " none" : list));
    }
  }
}

std::vector<uint8_t> BuildStringPackage(const Module &module, const std::string &language,
                                        std::vector<MissingTranslation> *missing) {
  std::vector<uint8_t> p;
  Put32(p, 0);  // header: length and type, filled last
  uint32_t hdrSize = static_cast<uint32_t>(kStringHeaderFixed + language.size() + 1);
  Put32(p, hdrSize);
  Put32(p, hdrSize);  // the string blocks follow the header directly
  for (int i = 0; i < 16; ++i) Put16(p, 0);  // LanguageWindow
  bool hasId1 = !module.Strings.empty() && module.Strings.front().Id == 1;
  Put16(p, hasId1 ? 1 : 0);
  p.insert(p.end(), language.begin(), language.end());
  p.push_back(0);

  uint32_t next = 1;  // the id the next block defines
  for (const auto &s : module.Strings) {
    uint32_t gap = s.Id - next;
    while (gap > 0) {
      if (gap <= 0xFF) {
        p.push_back(kBlockSkip1);
        p.push_back(static_cast<uint8_t>(gap));
        gap = 0;
      } else {
        uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(gap, 0xFFFF));
        p.push_back(kBlockSkip2);
        Put16(p, n);
        gap -= n;
      }
    }
    auto it = s.Text.find(language);
    const std::u16string *text;
    if (it != s.Text.end()) {
      text = &it->second;
    } else {
      text = &s.Text.at("en-US");
      if (missing) missing->push_back({language, s.Id, s.Name});
    }
    p.push_back(kBlockStringUcs2);
    for (char16_t c : *text) Put16(p, c);
    Put16(p, 0);
    next = s.Id + 1u;
  }
  p.push_back(kBlockEnd);
  if (p.size() > 0xFFFFFF) throw CompileError(module.FileName + ": string package of " + language + " exceeds 16 MiB");
  Set32(p, 0, static_cast<uint32_t>(p.size()) | (static_cast<uint32_t>(kPackageTypeStrings) << 24));
  return p;
}

std::vector<uint8_t> BuildPackageListBlob(const Module &module, std::vector<MissingTranslation> *missing) {
  std::vector<uint8_t> blob;
  Put32(blob, 0);
  for (const auto &language : module.Languages) {
    auto package = BuildStringPackage(module, language, missing);
    blob.insert(blob.end(), package.begin(), package.end());
  }
  Set32(blob, 0, static_cast<uint32_t>(blob.size()));
  return blob;
}

std::string SummarizeMissing(const Module &module, const std::vector<MissingTranslation> &missing) {
  if (missing.empty()) return "";
  // Group the languages by the set of strings they lack, so that the usual
  // case (a module with en-US only) is one line.
  std::map<std::string, std::set<uint16_t>> byLanguage;
  std::map<uint16_t, std::string> names;
  for (const auto &m : missing) {
    byLanguage[m.Language].insert(m.Id);
    names[m.Id] = m.Name;
  }
  std::map<std::set<uint16_t>, std::vector<std::string>> groups;
  for (const auto &language : module.Languages)
    if (byLanguage.count(language)) groups[byLanguage[language]].push_back(language);
  std::ostringstream out;
  out << module.FileName << ": missing translations (the en-US text is used):\n";
  for (const auto &[idSet, languages] : groups) {
    out << "  " << idSet.size() << " of " << module.Strings.size() << " strings in";
    for (const auto &l : languages) out << ' ' << l;
    out << ":";
    size_t shown = 0;
    for (uint16_t id : idSet) {
      if (shown++ == 6) {
        out << " ...";
        break;
      }
      out << ' ' << names[id];
    }
    out << '\n';
  }
  return out.str();
}

std::string EmitCpp(const std::vector<uint8_t> &blob, const std::string &symbol, const std::string &headerName) {
  std::ostringstream out;
  out << "// Generated at build time by the string compiler: do not edit.\n"
      << "#include \"" << headerName << "\"\n\n"
      << "alignas(4) const UINT8 " << symbol << "[" << blob.size() << "] = {";
  char buf[8];
  for (size_t i = 0; i < blob.size(); ++i) {
    if (i % 16 == 0) out << "\n   ";
    snprintf(buf, sizeof(buf), " 0x%02X,", blob[i]);
    out << buf;
  }
  out << "\n};\n";
  return out.str();
}

std::string EmitHeader(const Module &module, const std::string &symbol) {
  std::ostringstream out;
  out << "// Generated at build time by the string compiler from " << module.FileName << ": do not edit.\n"
      << "#pragma once\n#include <Base.h>\n\n"
      << "// The module's string packages as HiiAddPackages takes them:\n"
      << "// UINT32 length (these 4 bytes included), then one string package per language.\n"
      << "extern const UINT8 " << symbol << "[];\n\n";
  char buf[16];
  for (const auto &s : module.Strings) {
    snprintf(buf, sizeof(buf), "0x%04X", s.Id);
    out << "#define " << s.Name << " " << buf << "\n";
  }
  return out.str();
}

bool LookupString(const uint8_t *package, size_t size, uint16_t id, std::u16string &text) {
  if (size < kStringHeaderFixed) return false;
  uint32_t length = Get32(package) & 0xFFFFFF;
  if (length > size || (package[3] != kPackageTypeStrings)) return false;
  uint32_t offset = Get32(package + 8);
  uint32_t current = 1;
  auto readString = [&](uint32_t &at, std::u16string &out) -> bool {
    out.clear();
    while (true) {
      if (at + 2 > length) return false;
      char16_t c = Get16(package + at);
      at += 2;
      if (c == 0) return true;
      out += c;
    }
  };
  for (uint32_t at = offset; at < length;) {
    uint8_t type = package[at++];
    switch (type) {
      case kBlockEnd: return false;
      case kBlockSkip1:
        if (at + 1 > length) return false;
        current += package[at];
        at += 1;
        break;
      case kBlockSkip2:
        if (at + 2 > length) return false;
        current += Get16(package + at);
        at += 2;
        break;
      case kBlockStringUcs2: {
        std::u16string s;
        if (!readString(at, s)) return false;
        if (current == id) {
          text = s;
          return true;
        }
        ++current;
        break;
      }
      case kBlockStringsUcs2: {
        if (at + 2 > length) return false;
        uint16_t count = Get16(package + at);
        at += 2;
        for (uint16_t i = 0; i < count; ++i) {
          std::u16string s;
          if (!readString(at, s)) return false;
          if (current == id) {
            text = s;
            return true;
          }
          ++current;
        }
        break;
      }
      case kBlockDuplicate:
        at += 2;
        ++current;
        break;
      default:
        return false;  // blocks this compiler never writes
    }
    if (current > id) return false;
  }
  return false;
}

}  // namespace qx::strings
