// Replays a fuzz target's kept inputs (each one once found a fault) and its
// seed corpus, so the normal test run keeps covering them.
#include "../Common/FuzzTarget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

std::vector<std::filesystem::path> KeptInputs() {
  std::vector<std::filesystem::path> Files;
  std::filesystem::path Folder = QX_FUZZ_KEPT_DIR;
  if (std::filesystem::is_directory(Folder)) {
    for (const auto &E : std::filesystem::directory_iterator(Folder)) {
      if (E.is_regular_file()) Files.push_back(E.path());
    }
  }
  std::sort(Files.begin(), Files.end());
  return Files;
}

TEST(QX_FUZZ_SUITE, KeptInputsRunClean) {
  for (const auto &File : KeptInputs()) {
    SCOPED_TRACE(File.string());
    std::ifstream In(File, std::ios::binary);
    Fuzz::Bytes Input((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    Fuzz::gTarget.RunOne(Input.data(), Input.size());
  }
}

TEST(QX_FUZZ_SUITE, SeedsRunClean) {
  auto Seeds = Fuzz::gTarget.Seeds();
  EXPECT_FALSE(Seeds.empty());
  for (const auto &Seed : Seeds) Fuzz::gTarget.RunOne(Seed.data(), Seed.size());
}

}  // namespace
