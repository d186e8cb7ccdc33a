// qx-ifr-dump FILE: prints the forms packages of FILE, which holds either one
// forms package or a "UINT32 length + packages" blob.
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "IfrBuilder.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: qx-ifr-dump FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 4) {
    std::cerr << "qx-ifr-dump: " << argv[1] << " is too short\n";
    return 1;
  }
  auto get32 = [&](size_t at) {
    return static_cast<uint32_t>(data[at] | (data[at + 1] << 8) | (data[at + 2] << 16)) |
           (static_cast<uint32_t>(data[at + 3]) << 24);
  };
  size_t at = 0, end = data.size();
  if (get32(0) == data.size()) at = 4;  // a blob: skip its length
  while (at + 4 <= end) {
    uint32_t header = get32(at);
    uint32_t length = header & 0xFFFFFF;
    if (length < 4 || at + length > end) {
      std::cout << "!! package at offset " << at << " has a bad length " << length << "\n";
      return 1;
    }
    if ((header >> 24) == EFI_HII_PACKAGE_FORMS) std::cout << qx::ifr::DumpFormPackage(&data[at], length);
    at += length;
  }
  return 0;
}
