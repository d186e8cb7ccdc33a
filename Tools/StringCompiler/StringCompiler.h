// The string compiler: turns one module's string source into HII string
// packages, one per language, and the "UINT32 length + packages" blob that
// HiiAddPackages takes.
//
// Source format (UTF-8 text, one file per module):
//
//   // a comment (whole line)
//   #languages 15                     the 15 user-interface languages (default)
//   #languages 14                     the same without ru-RU
//   #languages en-US de-DE ...        an explicit list; en-US must be in it
//   #string 0x0002 STR_ESC            a string with a fixed id (decimal or 0x hex)
//   en-US "Esc"                       its text per language
//   de-DE "Esc"
//   #string STR_NEXT                  no id: the previous id + 1
//   en-US "First part, "
//         "second part"               a quoted line alone continues the text above
//
// Escapes inside quotes: \n \r \t \\ \" and \uXXXX. Texts are UCS-2, so a
// character beyond U+FFFF is an error. Ids need not be contiguous: the ids in
// between are left undefined (SKIP blocks). Every string needs its en-US text;
// a language without its own text gets the en-US text and is listed as a
// missing translation.
//
// Translations may also come from per-language files beside the source,
// Lang/<Name>.<language>.strings, holding `#string NAME` lines (no ids: the
// string is found by name) each followed by that file's language's text:
//
//   #string STR_ESC
//   de-DE "Esc"
//
// Every text of another language must keep the printf-style format items of
// its en-US text (%s, %d, %-8a...), in the same order: a translation that drops
// or reorders one would print the wrong argument.
//
// Each string package: the standard header (language tag, LanguageName = 1
// when id 1 is defined, else 0), then one STRING_UCS2 block per id in
// ascending order, SKIP1/SKIP2 blocks over undefined ids, and an END block.
// Packages appear in the blob in the order of the module's language list.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qx::strings {

struct CompileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The 15 user-interface languages, in package order.
const std::vector<std::string> &StandardLanguages();

struct StringEntry {
  uint16_t Id = 0;
  std::string Name;
  std::map<std::string, std::u16string> Text;  // by language tag
  int Line = 0;
};

struct Module {
  std::string FileName;
  std::vector<std::string> Languages;
  std::vector<StringEntry> Strings;  // ascending id
};

// A string that some language lacks.
struct MissingTranslation {
  std::string Language;
  uint16_t Id;
  std::string Name;
};

Module Parse(const std::string &source, const std::string &fileName);

// Adds the texts of one translation file (named <Name>.<language>.strings).
void MergeTranslations(Module &module, const std::string &source, const std::string &fileName);

// The language a translation file's name gives, or "" when it names none.
std::string LanguageOfTranslationFile(const std::string &path);

// The printf-style format items of a text, in order.
std::vector<std::u16string> FormatItems(const std::u16string &text);

// Throws CompileError for the first text whose format items differ from its
// en-US text's.
void CheckFormatItems(const Module &module);

// One string package for Language. Appends the ids this language lacks to
// Missing when given.
std::vector<uint8_t> BuildStringPackage(const Module &module, const std::string &language,
                                        std::vector<MissingTranslation> *missing = nullptr);

// UINT32 length (the whole blob, these 4 bytes included) + every language's package.
std::vector<uint8_t> BuildPackageListBlob(const Module &module,
                                          std::vector<MissingTranslation> *missing = nullptr);

// A short report (a few lines) of the missing translations, empty when none.
std::string SummarizeMissing(const Module &module, const std::vector<MissingTranslation> &missing);

// Generated sources: a .cpp defining `extern const UINT8 Symbol[]` (the blob,
// 4-byte aligned) and a header declaring it with the string ids as macros.
std::string EmitCpp(const std::vector<uint8_t> &blob, const std::string &symbol,
                    const std::string &headerName);
std::string EmitHeader(const Module &module, const std::string &symbol);

// Reads a string back out of one string package (tests and tools): the text
// of Id, or false when the package leaves Id undefined.
bool LookupString(const uint8_t *package, size_t size, uint16_t id, std::u16string &text);

std::u16string Utf8ToUcs2(const std::string &utf8);
std::string Ucs2ToUtf8(const std::u16string &text);

}  // namespace qx::strings
