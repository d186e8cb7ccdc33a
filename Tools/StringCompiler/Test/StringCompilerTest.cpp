/*
 * Exercises the string compiler from source text to binary packages. Parse turns a source into a
 * Module, BuildPackageListBlob turns that into one length-prefixed blob, and Packages cuts the
 * blob up again so LookupString can read texts back by id. One test pins a package byte for byte;
 * the others look at fallback to English, escapes, language lists, refused sources, merged
 * translation files and format items. The build-step test reads an array generated when the test
 * was built, so it also covers the route through the generated header.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QxSampleStrings.h"
#include "StringCompiler.h"

using namespace qx::strings;

namespace {

// Reads a little-endian word. The top byte is widened to unsigned before the shift, because a
// promoted int shifted by 24 would reach the sign bit for bytes from 0x80 up.
uint32_t Get32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// Low byte first, then a two-byte terminator: "Xy" gives 58 00 79 00 00 00, and an empty string
// still gives 00 00.
std::vector<uint8_t> Ucs2Bytes(const std::u16string &s) {
  std::vector<uint8_t> b;
  for (char16_t c : s) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

// Splits a blob into its packages, checking that the lengths add up.
std::vector<std::vector<uint8_t>> Packages(const uint8_t *blob) {
  // The blob's length counts its own four bytes, so the walk starts at 4 and must end exactly on
  // total.
  uint32_t total = Get32(blob);
  std::vector<std::vector<uint8_t>> out;
  uint32_t at = 4;
  while (at < total) {
    // The top byte of a package's first word is its type; the low 24 bits are the length, header
    // included. 0x04000050 is a package of 0x50 bytes.
    uint32_t length = Get32(blob + at) & 0xFFFFFF;
    // 46 bytes is the fixed header before the language name. These are EXPECT checks because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_GE(length, 46u);
    EXPECT_LE(at + length, total);
    out.emplace_back(blob + at, blob + at + length);
    at += length;
  }
  EXPECT_EQ(at, total);
  return out;
}

// STR_B gives no number and takes the previous id plus one. Its German text is present but empty,
// which must stay distinct from a missing translation.
const char kGapSource[] =
    "#languages en-US de-DE\n"
    "#string 2 STR_A\n"
    "en-US \"Ab\"\n"
    "de-DE \"Xy\"\n"
    "#string STR_B\n"  // id 3
    "en-US \"B\"\n"
    "de-DE \"\"\n"
    "#string 0x10 STR_C\n"
    "en-US \"C\"\n"
    "de-DE \"c\"\n"
    "#string 0x200 STR_D\n"
    "en-US \"D\"\n"
    "de-DE \"d\"\n";

}  // namespace

// Ids 2, 3, 0x10 and 0x200 in two languages: exact bytes of one package.
TEST(StringCompilerTest, GapsGiveSkipBlocksAndExactPackageBytes) {
  Module m = Parse(kGapSource, "gaps.strings");
  std::vector<uint8_t> p = BuildStringPackage(m, "de-DE");

  std::vector<uint8_t> expected;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) expected.push_back(uint8_t(v >> (8 * i)));
  };
  // A placeholder: the length is known only once the last block is in, so these four bytes are
  // overwritten at the end.
  put32(0);                      // length/type, checked below
  // 46 is 4 + 4 + 4 for the three words, 32 for the window and 2 for the name id. The language
  // adds five letters and a NUL, giving 52.
  put32(46 + 6);                 // HdrSize: fixed part + "de-DE\0"
  put32(46 + 6);                 // StringInfoOffset
  expected.insert(expected.end(), 32, 0);  // LanguageWindow
  expected.push_back(0);         // LanguageName: no id 1
  expected.push_back(0);
  for (char c : std::string("de-DE")) expected.push_back(uint8_t(c));
  expected.push_back(0);
  // A string block carries no id. A reader counts ids from 1 as it passes blocks, so one block too
  // few or too many would shift every later string.
  auto str = [&](const std::u16string &s) {
    expected.push_back(0x14);
    auto b = Ucs2Bytes(s);
    expected.insert(expected.end(), b.begin(), b.end());
  };
  expected.insert(expected.end(), {0x22, 0x01});  // SKIP1: id 1
  str(u"Xy");                                     // id 2
  // The empty text still takes a block, 14 00 00; skipping it would make id 3 look absent.
  str(u"");                                       // id 3
  // The count is 0x0F - 4 + 1 = 12, which fits the one-byte form.
  expected.insert(expected.end(), {0x22, 0x0C});  // SKIP1: ids 4..0x0F
  str(u"c");                                      // 0x10
  // 0x1FF - 0x11 + 1 = 0x1EF, or 495 ids. That is more than one byte holds, so the block uses a
  // two-byte count, low byte first.
  expected.insert(expected.end(), {0x21, 0xEF, 0x01});  // SKIP2: ids 0x11..0x1FF
  str(u"d");                                      // 0x200
  expected.push_back(0x00);                       // END
  // The blocks bring the 52-byte header to 80 bytes, so the word is 0x04000050, stored as 50 00 00
  // 04.
  uint32_t header = uint32_t(expected.size()) | (0x04u << 24);
  for (int i = 0; i < 4; ++i) expected[i] = uint8_t(header >> (8 * i));
  EXPECT_EQ(p, expected);

  // The blob: UINT32 length + en-US then de-DE, and lookups by id round-trip.
  std::vector<uint8_t> blob = BuildPackageListBlob(m);
  EXPECT_EQ(Get32(blob.data()), blob.size());
  auto packages = Packages(blob.data());
  // ASSERT stops the test here, since the lines below index both packages.
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_STREQ(reinterpret_cast<const char *>(&packages[0][46]), "en-US");
  EXPECT_EQ(packages[1], p);
  // The absent ids sit at the edges: before the first string, at the first id of one gap, at the
  // last id of the next, and just past the final string. Id 3 shows that an empty text counts as
  // found.
  struct {
    uint16_t Id;
    bool Found;
    std::u16string En, De;
  } cases[] = {{1, false, u"", u""},   {2, true, u"Ab", u"Xy"}, {3, true, u"B", u""}, {4, false, u"", u""},
               {0x10, true, u"C", u"c"}, {0x1FF, false, u"", u""}, {0x200, true, u"D", u"d"}, {0x201, false, u"", u""}};
  for (const auto &c : cases) {
    std::u16string en, de;
    EXPECT_EQ(LookupString(packages[0].data(), packages[0].size(), c.Id, en), c.Found) << c.Id;
    EXPECT_EQ(LookupString(packages[1].data(), packages[1].size(), c.Id, de), c.Found) << c.Id;
    if (c.Found) {
      EXPECT_EQ(en, c.En);
      EXPECT_EQ(de, c.De);
    }
  }
}

TEST(StringCompilerTest, MissingTranslationUsesEnglishAndIsListed) {
  Module m = Parse(
      "#languages en-US fr-FR ja-JA\n"
      "#string 1 STR_NAME\nen-US \"English\"\nfr-FR \"Fran\\u00E7ais\"\nja-JA \"日本語\"\n"
      "#string 2 STR_SAVE\nen-US \"Save\"\nfr-FR \"Enregistrer\"\n"
      "#string 3 STR_EXIT\nen-US \"Exit\"\n",
      "m.strings");
  std::vector<MissingTranslation> missing;
  auto blob = BuildPackageListBlob(m, &missing);
  auto packages = Packages(blob.data());
  // Packages follow the order of the #languages line, so index 1 is fr-FR and 2 is ja-JA.
  ASSERT_EQ(packages.size(), 3u);
  std::u16string text;
  // The lookups share one text variable; ASSERT keeps a failed lookup from being compared against
  // an earlier result.
  ASSERT_TRUE(LookupString(packages[2].data(), packages[2].size(), 2, text));
  EXPECT_EQ(text, u"Save");  // ja-JA lacks it: the en-US text
  ASSERT_TRUE(LookupString(packages[2].data(), packages[2].size(), 1, text));
  EXPECT_EQ(text, u"\u65E5\u672C\u8A9E");
  ASSERT_TRUE(LookupString(packages[1].data(), packages[1].size(), 1, text));
  EXPECT_EQ(text, u"Fran\u00E7ais");
  // Offset 44 is the low byte of the name id, which was 0 in the gap test because that module has
  // no id 1.
  EXPECT_EQ(packages[1][44], 1);  // LanguageName: id 1 exists

  ASSERT_EQ(missing.size(), 3u);  // fr-FR: EXIT; ja-JA: SAVE, EXIT
  std::string summary = SummarizeMissing(m, missing);
  EXPECT_NE(summary.find("1 of 3 strings in fr-FR: STR_EXIT"), std::string::npos) << summary;
  EXPECT_NE(summary.find("2 of 3 strings in ja-JA: STR_SAVE STR_EXIT"), std::string::npos) << summary;
  // The command-line tool prints this summary unconditionally, so an empty result keeps a complete
  // module quiet.
  EXPECT_EQ(SummarizeMissing(m, {}), "");
}

TEST(StringCompilerTest, EscapesContinuationsAndUtf8) {
  // The literal is split after \x9F because the following e is a hex digit and would be read into
  // the escape. The source mixes raw UTF-8 with escapes that Parse must decode, and its second
  // quoted piece keeps its leading space when joined to the first.
  Module m = Parse("#languages en-US\n#string 7 STR_X\nen-US \"Gr\xC3\xB6\xC3\x9F" "e\\t\\\"q\\\"\"\n"
                   "  \" \\u2191\\\\\\r\\n\"\n",
                   "e.strings");
  ASSERT_EQ(m.Strings.size(), 1u);
  EXPECT_EQ(m.Strings[0].Text.at("en-US"), u"Gr\u00F6\u00DFe\t\"q\" \u2191\\\r\n");
}

TEST(StringCompilerTest, StandardLanguageLists) {
  Module all = Parse("#string 1 STR_A\nen-US \"a\"\n", "a.strings");
  EXPECT_EQ(all.Languages.size(), 15u);
  // Every listed language gets a package even though only English text is given. Packages copies
  // the bytes out before the temporary blob is destroyed.
  EXPECT_EQ(Packages(BuildPackageListBlob(all).data()).size(), 15u);
  Module fourteen = Parse("#languages 14\n#string 1 STR_A\nen-US \"a\"\n", "b.strings");
  EXPECT_EQ(fourteen.Languages.size(), 14u);
  for (const auto &l : fourteen.Languages) EXPECT_NE(l, "ru-RU");
}

TEST(StringCompilerTest, BadSourcesAreErrors) {
  // Each source breaks one rule. 0x10000 is one past the largest 16-bit id, and the four-byte
  // UTF-8 character does not fit a single 16-bit unit.
  const char *bad[] = {
      "#string 1 STR_A\nde-DE \"a\"\n",                         // no en-US text
      "#string 1 STR_A\nen-US \"a\"\n#string 1 STR_B\nen-US \"b\"\n",  // duplicate id
      "#string 1 STR_A\nen-US \"a\"\n#string 2 STR_A\nen-US \"b\"\n",  // duplicate name
      "#string 1 STR_A\nen-US \"a\"\nja-JP \"a\"\n",            // language not in the list
      "#string 1 STR_A\nen-US \"a\\q\"\n",                      // unknown escape
      "#string 1 STR_A\nen-US \"\xF0\x9F\x98\x80\"\n",          // beyond U+FFFF
      "#string 1 STR_A\nen-US \"\xC3\"\n",                      // truncated UTF-8
      "#string 1 STR_A\nen-US \"a\n",                           // unterminated
      "#string 0 STR_A\nen-US \"a\"\n",                         // id 0
      "#string 0x10000 STR_A\nen-US \"a\"\n",                   // id too large
      "#string 1 STR_A\nen-US \"a\"\nen-US \"b\"\n",            // two texts
      "en-US \"a\"\n",                                          // text before #string
      "#languages de-DE\n",                                     // no en-US
      "#frobnicate\n",                                          // unknown directive
  };
  for (const char *source : bad) EXPECT_THROW(Parse(source, "bad.strings"), CompileError) << source;
}

// qx_strings() compiled Sample.strings into this test: the array and the ids.
TEST(StringCompilerTest, BuildStepProducesTheBlobAndIds) {
  // Checked at compile time, so a wrong id in the generated header stops this test from building.
  static_assert(STR_LANGUAGE == 1 && STR_ESC == 2 && STR_WARNING == 5);
  auto packages = Packages(QxSampleStrings);
  ASSERT_EQ(packages.size(), 15u);
  std::u16string text;
  // ru-RU is the 12th language.
  EXPECT_STREQ(reinterpret_cast<const char *>(&packages[11][46]), "ru-RU");
  ASSERT_TRUE(LookupString(packages[11].data(), packages[11].size(), STR_WARNING, text));
  EXPECT_EQ(Ucs2ToUtf8(text), "Предупреждение");
  ASSERT_TRUE(LookupString(packages[11].data(), packages[11].size(), STR_ESC, text));
  EXPECT_EQ(text, u"Esc");
  // Id 3 falls in the gap between STR_ESC and STR_WARNING.
  EXPECT_FALSE(LookupString(packages[11].data(), packages[11].size(), 3, text));
  // fr-FR (the 6th) from Lang/Sample.fr-FR.strings, found beside the source.
  EXPECT_STREQ(reinterpret_cast<const char *>(&packages[5][46]), "fr-FR");
  ASSERT_TRUE(LookupString(packages[5].data(), packages[5].size(), STR_WARNING, text));
  EXPECT_EQ(text, u"Avertissement de retrait du capot.\r\n");
  ASSERT_TRUE(LookupString(packages[5].data(), packages[5].size(), STR_LANGUAGE, text));
  EXPECT_EQ(text, u"Fran\u00E7ais");
}

namespace {
// STR_SAVE has two format items and no German text, so a merge can supply one; STR_EXIT already
// has German, so a second text for it must collide.
const char kTwoStrings[] =
    "#languages 14\n"
    "#string 2 STR_SAVE\nen-US \"Save %s to %d?\"\n"
    "#string STR_EXIT\nen-US \"Exit\"\nde-DE \"Beenden\"\n";
}  // namespace

TEST(StringCompilerTest, TranslationFilesAddTextsByName) {
  Module m = Parse(kTwoStrings, "Two.strings");
  // The string is matched by name alone, and the language comes from the file name, which the
  // text's own tag must agree with.
  MergeTranslations(m,
                    "// comment\n#string STR_SAVE\nde-DE \"%s auf %d \"\n  \"speichern?\"\n",
                    "dir/Lang/Two.de-DE.strings");
  EXPECT_EQ(m.Strings[0].Text.at("de-DE"), u"%s auf %d speichern?");
  EXPECT_EQ(m.Strings[1].Text.at("de-DE"), u"Beenden");
  EXPECT_NO_THROW(CheckFormatItems(m));
  std::vector<MissingTranslation> missing;
  BuildPackageListBlob(m, &missing);
  // The other twelve languages besides English do have gaps, so only de-DE is required to be
  // absent from the list.
  for (const auto &gap : missing) EXPECT_NE(gap.Language, "de-DE");

  struct {
    const char *File, *Text;
  } bad[] = {
      {"Lang/Two.de-DE.strings", "#string STR_NONE\nde-DE \"x\"\n"},           // no such string
      {"Lang/Two.de-DE.strings", "#string STR_SAVE\nfr-FR \"x\"\n"},           // another language
      {"Lang/Two.de-DE.strings", "#string STR_EXIT\nde-DE \"x\"\n"},           // given twice
      {"Lang/Two.de-DE.strings", "#string 3 STR_EXIT\nde-DE \"x\"\n"},         // an id
      {"Lang/Two.de-DE.strings", "de-DE \"x\"\n"},                               // before #string
      {"Lang/Two.ru-RU.strings", "#string STR_SAVE\nru-RU \"x\"\n"},           // not in the 14
      {"Lang/Two.en-US.strings", "#string STR_SAVE\nen-US \"x\"\n"},           // en-US
      {"Lang/Two.strings", "#string STR_SAVE\nde-DE \"x\"\n"},                 // no language
  };
  for (const auto &b : bad) {
    // Parsed afresh for each case, so nothing a refused merge may have left behind affects the
    // next one.
    Module again = Parse(kTwoStrings, "Two.strings");
    EXPECT_THROW(MergeTranslations(again, b.Text, b.File), CompileError) << b.File << ": " << b.Text;
  }
}

// A translation must print the same arguments as its en-US text.
TEST(StringCompilerTest, FormatItemsMustBeKeptInOrder) {
  // An item keeps its flags, width, precision and length prefix. "%%", a lone "%" at the end and a
  // "%" followed by a space give no item, although C's printf would read the "% d" in "100% done"
  // as a conversion.
  struct {
    const char16_t *Text;
    std::vector<std::u16string> Items;
  } items[] = {
      {u"plain", {}},
      {u"100% done, 50%% off", {}},
      {u"%s: %d of %-8a", {u"%s", u"%d", u"%-8a"}},
      {u"%02x%lX %.*s %r", {u"%02x", u"%lX", u"%.*s", u"%r"}},
      {u"end %", {}},
  };
  for (const auto &c : items) EXPECT_EQ(FormatItems(c.Text), c.Items) << Ucs2ToUtf8(c.Text);

  // Arguments are taken by position, so the German items must equal the English %s, %d in kind,
  // number and order.
  struct {
    const char *German;
    bool Ok;
  } cases[] = {
      {"%s nach %d speichern?", true},
      {"%d: %s speichern?", false},      // reordered
      {"Speichern?", false},             // dropped
      {"%s %d %d speichern?", false},    // added
      {"%s nach %x speichern?", false},  // another conversion
  };
  for (const auto &c : cases) {
    Module m = Parse(kTwoStrings, "Two.strings");
    // The merge accepts all five texts, as a throw here would fail the test; a mismatch surfaces
    // only in CheckFormatItems, which therefore has to run after merging.
    MergeTranslations(m, std::string("#string STR_SAVE\nde-DE \"") + c.German + "\"\n", "Lang/Two.de-DE.strings");
    if (c.Ok)
      EXPECT_NO_THROW(CheckFormatItems(m)) << c.German;
    else
      EXPECT_THROW(CheckFormatItems(m), CompileError) << c.German;
  }
}
