// The numeric and date/time editors' hints, as the platform's setup strings
// give them to the browser (the simulated platform's stand-in and the OVMF
// platform fixture's strings): the editors take Up, Down, + and - (numeric)
// and Up and Down (date and time fields), never digits, so no hint may send
// the user to type one, in any language.
#include <Machine.h>
#include <Services/SetupUiStrings.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

using namespace Host;

namespace {

// One string's texts by language from a .strings source ("#string [id] NAME",
// then "lang "text"" lines, a text continued by lines of "text" alone).
std::map<std::string, std::string> StringsSourceTexts(const std::string &Path, const std::string &Name) {
  std::ifstream In(Path);
  std::map<std::string, std::string> Out;
  std::string Line, Language;
  bool Ours = false;
  while (std::getline(In, Line)) {
    std::istringstream Words(Line);
    std::string First;
    Words >> First;
    if (First == "#string") {
      std::string Word, Last;
      while (Words >> Word) Last = Word;
      Ours = Last == Name;
      continue;
    }
    const size_t Open = Line.find('"'), Close = Line.rfind('"');
    if (!Ours || Open == std::string::npos || Close <= Open) continue;
    if (First[0] != '"') Language = First;
    Out[Language] += Line.substr(Open + 1, Close - Open - 1);
  }
  return Out;
}

// Words that ask for a digit (or a typed number) in the hints' languages.
const char *const kTypingWords[] = {"digit", "Digit", "type", "Type", "Ziffer", "eingeben"};

void ExpectNoTyping(const std::string &Hint) {
  for (const char *Word : kTypingWords) EXPECT_EQ(Hint.find(Word), std::string::npos) << Hint;
}

}  // namespace

TEST(EditorHints, NameOnlyTheKeysTheEditorsTake) {
  const std::map<std::string, std::string> Fixture[] = {
      StringsSourceTexts(QX_OVMF_PLATFORM_STRINGS, "STR_NUMERIC_HINT"),
      StringsSourceTexts(QX_OVMF_PLATFORM_STRINGS, "STR_DATE_TIME_HINT_2")};
  for (const char *Language : {"en-US", "de-DE"}) {
    SCOPED_TRACE(Language);
    const std::string Numeric[] = {Utf16ToUtf8(SetupUiStringText(offsetof(SETUP_UI_STRINGS_PROTOCOL, NumericHint), Language)),
                                   Fixture[0].count(Language) ? Fixture[0].at(Language) : ""};
    const std::string Field[] = {Utf16ToUtf8(SetupUiStringText(offsetof(SETUP_UI_STRINGS_PROTOCOL, DateTimeHint2), Language)),
                                 Fixture[1].count(Language) ? Fixture[1].at(Language) : ""};
    for (const std::string &Hint : Numeric) {
      ASSERT_FALSE(Hint.empty());
      // The numeric editor's own keys besides the arrows.
      EXPECT_NE(Hint.find('+'), std::string::npos) << Hint;
      EXPECT_NE(Hint.find('-'), std::string::npos) << Hint;
      ExpectNoTyping(Hint);
    }
    for (const std::string &Hint : Field) {
      ASSERT_FALSE(Hint.empty());
      ExpectNoTyping(Hint);
    }
  }
}
