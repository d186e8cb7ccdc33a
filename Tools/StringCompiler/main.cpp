// qx-strings: the build step behind qx_strings() in cmake/QxGenerators.cmake.
//   qx-strings SOURCE SYMBOL OUT.cpp OUT.h [MISSING.txt]
// Writes the package-list blob as a C++ array and its header; prints a short
// list of missing translations (all of them go to MISSING.txt when given).
#include <fstream>
#include <iostream>
#include <sstream>

#include "StringCompiler.h"

namespace {

bool WriteFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5 && argc != 6) {
    std::cerr << "usage: qx-strings SOURCE SYMBOL OUT.cpp OUT.h [MISSING.txt]\n";
    return 2;
  }
  std::string sourcePath = argv[1];
  std::ifstream in(sourcePath, std::ios::binary);
  if (!in) {
    std::cerr << "qx-strings: cannot read " << sourcePath << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    auto module = qx::strings::Parse(text.str(), sourcePath);
    std::vector<qx::strings::MissingTranslation> missing;
    auto blob = qx::strings::BuildPackageListBlob(module, &missing);
    std::string header = argv[4];
    std::string headerName = header.substr(header.find_last_of('/') + 1);
    bool ok = WriteFile(argv[3], qx::strings::EmitCpp(blob, argv[2], headerName)) &&
              WriteFile(header, qx::strings::EmitHeader(module, argv[2]));
    if (argc == 6) {
      std::ostringstream all;
      for (const auto &m : missing) all << m.Language << ' ' << m.Id << ' ' << m.Name << '\n';
      ok = ok && WriteFile(argv[5], all.str());
    }
    if (!ok) {
      std::cerr << "qx-strings: cannot write the output files\n";
      return 1;
    }
    std::cout << qx::strings::SummarizeMissing(module, missing);
  } catch (const qx::strings::CompileError &e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
