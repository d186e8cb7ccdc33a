// Every GUID is defined once: one value, one name, in one shared header. A copy
// drifts from its original without anything noticing, so a second definition
// of a value (anywhere: modules, libraries, models, stand-ins, tools, tests,
// fuzz targets) or of a g...Guid name fails here.
#include "GuidScan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using namespace SourceRules;

namespace {

// File is relative to the source root and Line counts from 1, so a report can print a place as
// path:line. Name is empty for a GUID that has no g...Guid name.
struct Place {
  std::string File;
  unsigned Line;
  std::string Name;
};

std::string Read(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

// The comparison is case-sensitive, and files with other endings, such as .inl or .cc, are left
// out of the scan.
bool IsSource(const fs::path &P) {
  std::string E = P.extension().string();
  return E == ".h" || E == ".cpp" || E == ".c" || E == ".hpp";
}

// Where a named GUID of module or platform code may be defined.
bool IsGuidHeader(const std::string &Rel) {
  // rfind at position 0 tests only the beginning of Rel, so a folder like Include/Guid/ deeper in
  // the tree does not count as a shared one.
  for (const char *Dir : {"Include/Guid/", "Include/Protocol/", "Include/Ppi/", "Platform/Include/"}) {
    if (Rel.rfind(Dir, 0) == 0) return true;
  }
  return false;
}

// This exempts test code from the third report only; repeated values and names are still reported
// there.
bool IsTestCode(const std::string &Rel) {
  return Rel.find("/Test/") != std::string::npos || Rel.rfind("Tests/", 0) == 0 || Rel.rfind("Fuzz/", 0) == 0;
}

// A named definition sits in both maps, an unnamed one only in ByValue. The maps catch different
// copies: one value under two names shows up in ByValue, one name given two values in ByName. The
// value key is numeric, so 0xaa and 0xAA land in the same entry.
struct Scan {
  std::map<std::array<uint64_t, 11>, std::vector<Place>> ByValue;
  std::map<std::string, std::vector<Place>> ByName;
};

Scan ScanTree(const fs::path &Root) {
  Scan S;
  // Sources under a top folder that is not in this list are not scanned, so a new one has to be
  // added here.
  for (const char *Top : {"Include", "Platform", "Library", "Pei", "Dxe", "Smm", "App", "Tests", "Tools", "Fuzz"}) {
    fs::path Dir = Root / Top;
    if (!fs::exists(Dir)) continue;
    for (const auto &Entry : fs::recursive_directory_iterator(Dir)) {
      if (!Entry.is_regular_file() || !IsSource(Entry.path())) continue;
      // generic_string gives forward slashes on every platform, which the prefix tests in
      // IsGuidHeader and IsTestCode depend on.
      std::string Rel = fs::relative(Entry.path(), Root).generic_string();
      for (const GuidDefinition &D : FindGuidDefinitions(Read(Entry.path()))) {
        Place P{Rel, D.Line, D.Name};
        S.ByValue[D.Value].push_back(P);
        if (!D.Name.empty()) S.ByName[D.Name].push_back(P);
      }
    }
  }
  return S;
}

std::string List(const std::vector<Place> &Places) {
  std::string Out;
  for (const Place &P : Places) Out += "\n    " + P.File + ":" + std::to_string(P.Line) + (P.Name.empty() ? "" : " " + P.Name);
  return Out;
}

TEST(GuidScanTest, FindsEveryShapeAndItsName) {
  // This file lies under Tests and is scanned too. Tokenize passes over a raw string as one
  // literal, so these sample GUIDs do not count as definitions of the tree.
  const std::string Source = R"(
// {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}} in a comment is not a definition
const char *Text = "{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}}";
inline EFI_GUID gFirstProtocolGuid = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
#define SECOND_GUID \
  { 0xC12A7328, 0xF81F, 0x11D2, { 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B } }
constexpr EFI_GUID kTable[] = {{1u, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}};
EFI_GUID gThirdGuid{0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 1}};
const UINT8 Bytes[] = {9, 1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
)";
  std::vector<GuidDefinition> Found = FindGuidDefinitions(Source);
  // The four are the protocol, the macro body, the table element and gThirdGuid. Bytes is left out
  // because a 9 and a comma stand before its 1, 2, 3.
  ASSERT_EQ(Found.size(), 4u);
  EXPECT_EQ(Found[0].Name, "gFirstProtocolGuid");
  EXPECT_EQ(Found[0].Line, 5u);  // the line of its first number
  EXPECT_EQ(FormatGuid(Found[0].Value), "8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  EXPECT_EQ(Found[1].Name, "");
  EXPECT_EQ(FormatGuid(Found[1].Value), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_EQ(FormatGuid(Found[2].Value), "00000001-0002-0003-0405-060708090A0B");
  EXPECT_EQ(Found[3].Name, "gThirdGuid");
}

// One scan of the tree (it reads every source), three reports.
TEST(GuidOnceTest, EveryGuidIsDefinedOnceInASharedHeader) {
  Scan Tree = ScanTree(QX_SOURCE_ROOT);
  // A wrong root gives empty maps, and all three reports below would then pass with nothing
  // checked.
  ASSERT_GT(Tree.ByValue.size(), 50u) << "the scan found too few GUIDs: is QX_SOURCE_ROOT right?";

  // Each report is gathered into one string and compared with the empty one by EXPECT, so a single
  // run lists every offence of all three kinds.
  std::string Values;
  for (const auto &[Value, Places] : Tree.ByValue) {
    if (Places.size() > 1) Values += "\n  " + FormatGuid(Value) + " defined " + std::to_string(Places.size()) + " times:" + List(Places);
  }
  EXPECT_EQ(Values, "") << "keep one definition (in Include/Guid, Include/Protocol, Include/Ppi or "
                           "Platform/Include) and use its name";

  std::string Names;
  for (const auto &[Name, Places] : Tree.ByName) {
    if (Places.size() > 1) Names += "\n  " + Name + ":" + List(Places);
  }
  EXPECT_EQ(Names, "") << "a g...Guid name defined more than once";

  std::string Homes;
  for (const auto &[Name, Places] : Tree.ByName) {
    for (const Place &P : Places) {
      if (!IsGuidHeader(P.File) && !IsTestCode(P.File)) Homes += "\n  " + P.File + ":" + std::to_string(P.Line) + " " + Name;
    }
  }
  EXPECT_EQ(Homes, "") << "a named GUID of module or platform code outside the GUID headers";
}

}  // namespace
