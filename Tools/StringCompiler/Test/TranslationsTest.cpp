// Every module's string source, with the translation files beside it, as the
// build compiles it: no language of the module falls back to English, and the
// glossaries the translators keep to are well formed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "StringCompiler.h"

using namespace qx::strings;
namespace fs = std::filesystem;

namespace {

// Languages whose translations have not landed yet; the check covers every
// other language of every module. Remove a language here when its files land.
const std::set<std::string> kPendingLanguages = {};

std::string ReadText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The modules' string sources: test fixtures and build trees left out.
std::vector<fs::path> ModuleSources() {
  const fs::path root = QX_SOURCE_ROOT;
  std::vector<fs::path> sources;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      const fs::path relative = fs::relative(it->path(), root);
      if (name.empty() || name[0] == '.' || name == "Test" || name.rfind("build", 0) == 0 || name == "Lang" ||
          relative == "Tests")
        it.disable_recursion_pending();
      continue;
    }
    if (it->path().extension() == ".strings") sources.push_back(it->path());
  }
  std::sort(sources.begin(), sources.end());
  return sources;
}

}  // namespace

TEST(TranslationsTest, NoModuleLacksATranslation) {
  const std::vector<fs::path> sources = ModuleSources();
  ASSERT_GE(sources.size(), 10u);
  for (const fs::path &source : sources) {
    SCOPED_TRACE(source.string());
    Module module = Parse(ReadText(source), source.string());
    const fs::path lang = source.parent_path() / "Lang";
    const std::string prefix = source.stem().string() + ".";
    if (fs::is_directory(lang)) {
      for (const auto &entry : fs::directory_iterator(lang)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && entry.path().extension() == ".strings")
          MergeTranslations(module, ReadText(entry.path()), entry.path().string());
      }
    }
    std::vector<MissingTranslation> missing;
    BuildPackageListBlob(module, &missing);
    std::string lacking;
    for (const MissingTranslation &m : missing)
      if (!kPendingLanguages.count(m.Language)) lacking += " " + m.Language + ":" + m.Name;
    EXPECT_EQ(lacking, "");
  }
}

TEST(TranslationsTest, GlossaryLinesPairATermWithItsTranslation) {
  const fs::path folder = fs::path(QX_SOURCE_ROOT) / "Tools/StringCompiler/Glossary";
  ASSERT_TRUE(fs::is_directory(folder));
  for (const auto &entry : fs::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().string());
    const std::string language = entry.path().stem().string();
    const auto &standard = StandardLanguages();
    EXPECT_NE(std::find(standard.begin(), standard.end(), language), standard.end());
    std::istringstream lines(ReadText(entry.path()));
    std::string line;
    std::set<std::string> terms;
    while (std::getline(lines, line)) {
      const size_t tab = line.find('\t');
      ASSERT_NE(tab, std::string::npos) << line;
      EXPECT_GT(tab, 0u) << line;
      EXPECT_LT(tab + 1, line.size()) << line;
      EXPECT_TRUE(terms.insert(line.substr(0, tab)).second) << "twice: " << line;
    }
    EXPECT_FALSE(terms.empty());
  }
}
