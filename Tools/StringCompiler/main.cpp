// qx-strings: the build step behind qx_strings() in cmake/QxGenerators.cmake.
//   qx-strings SOURCE SYMBOL OUT.cpp OUT.h [MISSING.txt [TRANSLATION.strings...]]
// Writes the package-list blob as a C++ array and its header; prints a short
// list of missing translations (all of them go to MISSING.txt when given).
// The translation files add other languages' texts to SOURCE's strings.
#include <fstream>
#include <iostream>
#include <sstream>

#include "StringCompiler.h"

namespace {

bool ReadFile(const std::string &path, std::string &content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  content = text.str();
  return true;
}

bool WriteFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    std::cerr << "usage: qx-strings SOURCE SYMBOL OUT.cpp OUT.h [MISSING.txt [TRANSLATION.strings...]]\n";
    return 2;
  }
  std::string sourcePath = argv[1];
  std::string text;
  if (!ReadFile(sourcePath, text)) {
    std::cerr << "qx-strings: cannot read " << sourcePath << "\n";
    return 1;
  }
  try {
    auto module = qx::strings::Parse(text, sourcePath);
    for (int i = 6; i < argc; ++i) {
      std::string translation;
      if (!ReadFile(argv[i], translation)) {
        std::cerr << "qx-strings: cannot read " << argv[i] << "\n";
        return 1;
      }
      qx::strings::MergeTranslations(module, translation, argv[i]);
    }
    qx::strings::CheckFormatItems(module);
    std::vector<qx::strings::MissingTranslation> missing;
    auto blob = qx::strings::BuildPackageListBlob(module, &missing);
    std::string header = argv[4];
    std::string headerName = header.substr(header.find_last_of('/') + 1);
    bool ok = WriteFile(argv[3], qx::strings::EmitCpp(blob, argv[2], headerName)) &&
              WriteFile(header, qx::strings::EmitHeader(module, argv[2]));
    if (argc >= 6) {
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
