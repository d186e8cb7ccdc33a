// The main of every forms generator built by qx_forms(): the generator source
// supplies QxBuildForms(); this writes its package.
//   <generator> SYMBOL OUT.cpp OUT.h OUT.txt
// OUT.cpp defines `const UINT8 SYMBOL[]` = UINT32 length + the forms package
// (as HiiAddPackages takes it), OUT.h declares it, OUT.txt is the dump.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "IfrBuilder.h"

void QxBuildForms(qx::ifr::FormPackageBuilder &builder);

int main(int argc, char **argv) {
  if (argc != 5) {
    std::cerr << "usage: " << argv[0] << " SYMBOL OUT.cpp OUT.h OUT.txt\n";
    return 2;
  }
  std::string symbol = argv[1];
  std::string headerPath = argv[3];
  std::string headerName = headerPath.substr(headerPath.find_last_of('/') + 1);
  std::vector<uint8_t> blob;
  std::string dump;
  try {
    qx::ifr::FormPackageBuilder builder;
    QxBuildForms(builder);
    blob = builder.Blob();
    dump = qx::ifr::DumpFormPackage(blob.data() + 4, blob.size() - 4);
  } catch (const qx::ifr::BuildError &e) {
    std::cerr << "error: " << argv[0] << ": " << e.what() << "\n";
    return 1;
  }

  std::ostringstream cpp;
  cpp << "// Generated at build time by a forms generator: do not edit.\n"
      << "#include \"" << headerName << "\"\n\n"
      << "alignas(4) const UINT8 " << symbol << "[" << blob.size() << "] = {";
  char buf[8];
  for (size_t i = 0; i < blob.size(); ++i) {
    if (i % 16 == 0) cpp << "\n   ";
    snprintf(buf, sizeof(buf), " 0x%02X,", blob[i]);
    cpp << buf;
  }
  cpp << "\n};\n";

  std::ostringstream h;
  h << "// Generated at build time by a forms generator: do not edit.\n"
    << "#pragma once\n#include <Base.h>\n\n"
    << "// UINT32 length (these 4 bytes included), then the forms package.\n"
    << "extern const UINT8 " << symbol << "[];\n";

  std::ofstream(argv[2], std::ios::binary | std::ios::trunc) << cpp.str();
  std::ofstream(headerPath, std::ios::binary | std::ios::trunc) << h.str();
  std::ofstream(argv[4], std::ios::binary | std::ios::trunc) << dump;
  return 0;
}
