// Every firmware image the firmware build produced is a PE/COFF image of the
// right kind for its module type, loadable anywhere, with no hosted runtime.
// The module type comes from the descriptor the host build writes beside its
// own image.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "PeImage.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened yields an empty vector, which the image check then reports as
// having no MZ header.
std::vector<uint8_t> ReadFile(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// name -> type, from the host build's <name>.module descriptors.
std::map<std::string, std::string> ModuleTypes() {
  // If two descriptors carry the same name, the one read last wins.
  std::map<std::string, std::string> Types;
  std::error_code Error;
  // Passing the error code makes a missing directory an empty listing instead of an exception.
  for (const auto &Entry : fs::directory_iterator(QX_IMAGE_DIR, Error)) {
    if (Entry.path().extension() != ".module") {
      continue;
    }
    std::ifstream In(Entry.path());
    std::string Line, Name, Type;
    while (std::getline(In, Line)) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test; 5
      // is the length of both "name=" and "type=".
      if (Line.rfind("name=", 0) == 0) Name = Line.substr(5);
      if (Line.rfind("type=", 0) == 0) Type = Line.substr(5);
    }
    // A descriptor without a name is dropped. One without a type is kept with an empty type, which
    // the image check rejects as unknown.
    if (!Name.empty()) {
      Types[Name] = Type;
    }
  }
  return Types;
}

// This list also supplies the test parameters, so it is built even when there is no firmware
// build; the error code then leaves it empty.
std::vector<std::string> FirmwareImageNames() {
  std::vector<std::string> Names;
  std::error_code Error;
  for (const auto &Entry : fs::directory_iterator(QX_FIRMWARE_IMAGE_DIR, Error)) {
    if (Entry.path().extension() == ".efi") {
      Names.push_back(Entry.path().stem().string());
    }
  }
  // EveryModuleHasAFirmwareImage uses a binary search on this list, which needs it sorted.
  // Directory order is unspecified, so sorting also keeps the test order stable.
  std::sort(Names.begin(), Names.end());
  return Names;
}

bool FirmwareBuildPresent() { return fs::is_directory(QX_FIRMWARE_IMAGE_DIR); }

// Each entry goes on its own indented line. ReportsEachFault also searches the joined text, so a
// match may come from any entry.
std::string Joined(const std::vector<std::string> &Lines) {
  std::string Text;
  for (const auto &Line : Lines) Text += "\n  " + Line;
  return Text;
}

// One test is made per .efi file found, so each image passes or fails under its own name.
class FirmwareImage : public testing::TestWithParam<std::string> {};

TEST_P(FirmwareImage, IsAFreestandingPeImageOfItsModuleType) {
  const std::string Name = GetParam();
  const auto Types = ModuleTypes();
  auto Found = Types.find(Name);
  // This has to be an ASSERT: the iterator is dereferenced below, and going on with end() would be
  // undefined.
  ASSERT_NE(Found, Types.end()) << Name << ".efi has no " << Name << ".module in " << QX_IMAGE_DIR
                                << " (stale firmware build? rebuild the firmware preset)";
  const auto Image = ReadFile(fs::path(QX_FIRMWARE_IMAGE_DIR) / (Name + ".efi"));
  const auto Faults = QxTest::CheckFirmwareImage(Image, Found->second);
  EXPECT_TRUE(Faults.empty()) << Name << ".efi (" << Found->second << "):" << Joined(Faults);
}

INSTANTIATE_TEST_SUITE_P(Built, FirmwareImage, testing::ValuesIn(FirmwareImageNames()),
                         [](const testing::TestParamInfo<std::string> &Info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so other characters become underscores. Two images whose names
                           // differ only in such a character would clash.
                           std::string Id = Info.param;
                           std::replace_if(Id.begin(), Id.end(), [](char C) { return !std::isalnum((unsigned char)C); }, '_');
                           return Id;
                         });
// With no firmware build the parameter list is empty, and GoogleTest would otherwise report the
// suite without instances as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FirmwareImage);

// The opposite direction to the per-image test: it starts from the descriptors and finds modules
// that have no .efi, while the other starts from the .efi files and finds those without a
// descriptor.
TEST(FirmwareImages, EveryModuleHasAFirmwareImage) {
  if (!FirmwareBuildPresent()) {
    GTEST_SKIP() << "no firmware build at " << QX_FIRMWARE_IMAGE_DIR;
  }
  const auto Names = FirmwareImageNames();
  std::vector<std::string> Missing;
  for (const auto &[Name, Type] : ModuleTypes()) {
    if (!std::binary_search(Names.begin(), Names.end(), Name)) {
      Missing.push_back(Name + " (" + Type + ")");
    }
  }
  EXPECT_TRUE(Missing.empty()) << "modules without a firmware image (stale firmware build?):" << Joined(Missing);
}

// A minimal image as the linker lays it out: DOS header, PE signature, COFF
// header, optional header with 16 directories, one code section.
struct SyntheticImage {
  // 0x400 bytes hold the headers below 0x200 and the section's raw data from 0x200 to 0x2FF.
  std::vector<uint8_t> Bytes = std::vector<uint8_t>(0x400, 0);
  bool Plus;
  static constexpr size_t kPe = 0x80;
  // The 4-byte signature and the 20-byte COFF header come first, so the optional header starts at
  // 0x98.
  static constexpr size_t kOptional = kPe + 24;

  explicit SyntheticImage(bool Pe32Plus, uint16_t Subsystem) : Plus(Pe32Plus) {
    Put16(0, 0x5A4D);
    Put32(0x3C, kPe);
    Put32(kPe, 0x00004550);
    Put16(kPe + 4, Plus ? 0x8664 : 0x14C);
    Put16(kPe + 6, 1);                                 // one section
    // The size is the fixed part plus 16 directories of 8 bytes: 112 + 128 = 240 for PE32+, 96 +
    // 128 = 224 for PE32.
    Put16(kPe + 20, Plus ? 240 : 224);                 // optional header size
    Put16(kPe + 22, Plus ? 0x2022 : 0x2102);           // executable, DLL
    Put16(kOptional, Plus ? 0x20B : 0x10B);
    // The entry lies inside the section set up below, which covers 0x200 to 0x2FF.
    Put32(kOptional + 16, 0x240);                      // entry point
    Put16(kOptional + 68, Subsystem);
    Put32(kOptional + (Plus ? 108 : 92), 16);          // directory count
    // The section table follows the optional header directly, at 0x188 for PE32+ and 0x178 for
    // PE32; its single 40-byte entry ends before the raw data.
    const size_t Section = kOptional + (Plus ? 240 : 224);
    std::memcpy(&Bytes[Section], ".text", 5);
    Put32(Section + 8, 0x100);                         // virtual size
    Put32(Section + 12, 0x200);                        // virtual address
    Put32(Section + 16, 0x100);                        // raw size
    Put32(Section + 20, 0x200);                        // raw offset
    Put32(Section + 36, 0x60000020);                   // code, execute, read
  }
  // There is no bounds check here or in Put32, so the field must lie inside Bytes. A case that
  // shrinks Bytes must not write past the new end.
  void Put16(size_t At, uint16_t V) { std::memcpy(&Bytes[At], &V, 2); }
  void Put32(size_t At, uint32_t V) { std::memcpy(&Bytes[At], &V, 4); }
  // An entry is a 4-byte address followed by a 4-byte size, so adding 4 reaches the size. For
  // PE32+, Directory(1) is 0x98 + 112 + 8 = 0x110.
  size_t Directory(unsigned Index) const { return kOptional + (Plus ? 112 : 96) + 8 * Index; }
};

// These images must pass unchanged, which shows that the faults in the next test come from the
// spoiled field or the mismatched type.
TEST(FirmwareImageCheck, AcceptsWellFormedImagesOfEachType) {
  EXPECT_TRUE(QxTest::CheckFirmwareImage(SyntheticImage(false, 11).Bytes, "PEIM").empty());
  EXPECT_TRUE(QxTest::CheckFirmwareImage(SyntheticImage(true, 11).Bytes, "DXE_DRIVER").empty());
  EXPECT_TRUE(QxTest::CheckFirmwareImage(SyntheticImage(true, 11).Bytes, "DXE_SMM_DRIVER").empty());
  EXPECT_TRUE(QxTest::CheckFirmwareImage(SyntheticImage(true, 10).Bytes, "UEFI_APPLICATION").empty());
}

TEST(FirmwareImageCheck, ReportsEachFault) {
  struct Case {
    const char *What;
    bool Plus;
    const char *Type;
    // A plain function pointer is enough because the lambdas capture nothing. An empty one leaves
    // the image intact, and the fault then comes from the type it is checked against.
    void (*Spoil)(SyntheticImage &);
    const char *Expected;
  };
  const Case Cases[] = {
      {"x64 image as a PEIM", true, "PEIM", [](SyntheticImage &) {}, "machine 0x8664, expected 0x14C"},
      {"IA-32 image as a driver", false, "DXE_DRIVER", [](SyntheticImage &) {}, "magic 0x10B, expected 0x20B"},
      {"driver subsystem on an application", true, "UEFI_APPLICATION", [](SyntheticImage &) {}, "subsystem 11"},
      {"application subsystem on a driver", true, "DXE_DRIVER", [](SyntheticImage &I) { I.Put16(I.kOptional + 68, 10); },
       "subsystem 10"},
      {"zero entry", false, "PEIM", [](SyntheticImage &I) { I.Put32(I.kOptional + 16, 0); }, "entry point is zero"},
      {"entry outside code", true, "DXE_DRIVER", [](SyntheticImage &I) { I.Put32(I.kOptional + 16, 0x380); },
       "not inside a code section"},
      {"imports", true, "DXE_DRIVER", [](SyntheticImage &I) { I.Put32(I.Directory(1) + 4, 40); }, "import directory"},
      {"delay imports", false, "PEIM", [](SyntheticImage &I) { I.Put32(I.Directory(13), 0x300); }, "delay-load"},
      {"relocations stripped", false, "PEIM", [](SyntheticImage &I) { I.Put16(I.kPe + 22, 0x2103); },
       "relocations stripped"},
      {"no MZ", true, "DXE_DRIVER", [](SyntheticImage &I) { I.Put16(0, 0); }, "no MZ header"},
      {"bad PE offset", true, "DXE_DRIVER", [](SyntheticImage &I) { I.Put32(0x3C, 0xFFFFFFF0u); }, "no PE signature"},
      {"truncated", false, "PEIM", [](SyntheticImage &I) { I.Bytes.resize(0x90); }, "truncated"},
      {"bad magic", true, "DXE_DRIVER", [](SyntheticImage &I) { I.Put16(I.kOptional, 0x107); }, "neither PE32"},
      {"unknown type", true, "DXE_RUNTIME", [](SyntheticImage &) {}, "unknown module type"},
  };
  for (const auto &C : Cases) {
    // Every case starts with subsystem 11, so the unspoiled application case is reported for its
    // subsystem.
    SyntheticImage Image(C.Plus, 11);
    C.Spoil(Image);
    const auto Faults = QxTest::CheckFirmwareImage(Image.Bytes, C.Type);
    // Only the expected text has to appear; other faults may stand beside it. An x64 image checked
    // as a PEIM, for instance, has both the wrong machine and the wrong magic.
    EXPECT_NE(Joined(Faults).find(C.Expected), std::string::npos)
        << C.What << ": expected '" << C.Expected << "' in:" << Joined(Faults);
  }
}

}  // namespace
