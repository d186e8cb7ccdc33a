/** @file
  Writes a target's seed corpus: seed-<n> files in the folder given.
**/
#include "FuzzTarget.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int Argc, char **Argv) {
  if (Argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", Argv[0]);
    return 2;
  }
  std::filesystem::path Folder = Argv[1];
  std::filesystem::create_directories(Folder);
  size_t Index = 0;
  for (const auto &Seed : Fuzz::gTarget.Seeds()) {
    std::ofstream Out(Folder / ("seed-" + std::to_string(Index++)), std::ios::binary);
    Out.write(reinterpret_cast<const char *>(Seed.data()), std::streamsize(Seed.size()));
  }
  return 0;
}
