// Dependency expressions: grammar, evaluation, the unmet part, descriptors and
// the dispatch rounds the cores share.
#include <Depex.h>
#include <Image.h>
#include <QxTestFixtures.h>

#include <Ppi/MasterBootMode.h>
#include <Ppi/Pcd.h>
#include <Ppi/ReadOnlyVariable2.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace Host;

namespace {

// Installed in every case below: the PCD and read-only variable PPIs.
bool Installed(const EFI_GUID &Guid) {
  // Compares by GUID value. The cases below rely on every other GUID counting as absent, among
  // them gEfiPeiMasterBootModePpiGuid and the gQxTestPpiA/B pair, so adding one here flips their
  // expected results.
  return SameGuid(Guid, gPcdPpiGuid) || SameGuid(Guid, gEfiPeiReadOnlyVariable2PpiGuid);
}

// The first two checks compare addresses, not GUID contents: the lookup has to hand back the very
// variable the header declares, so a table holding its own equal copy would fail. An unknown name
// gives null.
TEST(Depex, NamesResolveToTheHeadersOwnVariables) {
  EXPECT_EQ(GuidByName("gPcdPpiGuid"), &gPcdPpiGuid);
  EXPECT_EQ(GuidByName("gQxTestDepexPpiGuid"), &gQxTestDepexPpiGuid);
  EXPECT_EQ(GuidByName("gNoSuchPpiGuid"), nullptr);
  EXPECT_EQ(GuidName(gEfiPeiMasterBootModePpiGuid), "gEfiPeiMasterBootModePpiGuid");
  // A GUID value without a known name gives empty text, not a formatted GUID.
  EXPECT_EQ(GuidName(EFI_GUID{0x0badf00d, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 11}}), "");
}

TEST(Depex, EvaluatesAndNamesWhatIsUnmet) {
  struct Case {
    const char *Text;
    bool Holds;
    // Empty exactly in the rows where Holds is true; otherwise the part of the expression that
    // keeps it from holding.
    const char *Unmet;
    // What Text() writes back: blanks and redundant parentheses go, an empty expression becomes
    // TRUE, and parentheses that change the grouping stay.
    const char *Normalized;
  } const kCases[] = {
      {"", true, "", "TRUE"},
      {"TRUE", true, "", "TRUE"},
      {"FALSE", false, "FALSE", "FALSE"},
      {"gPcdPpiGuid", true, "", "gPcdPpiGuid"},
      {"gEfiPeiMasterBootModePpiGuid", false, "gEfiPeiMasterBootModePpiGuid", "gEfiPeiMasterBootModePpiGuid"},
      // Only the false operands of AND are unmet.
      {"gPcdPpiGuid AND gEfiPeiMasterBootModePpiGuid", false, "gEfiPeiMasterBootModePpiGuid",
       "gPcdPpiGuid AND gEfiPeiMasterBootModePpiGuid"},
      {"gQxTestPpiAGuid AND gPcdPpiGuid AND gQxTestPpiBGuid", false, "gQxTestPpiAGuid AND gQxTestPpiBGuid",
       "gQxTestPpiAGuid AND gPcdPpiGuid AND gQxTestPpiBGuid"},
      // OR holds with one operand; unmet, both are named.
      {"gEfiPeiMasterBootModePpiGuid OR gPcdPpiGuid", true, "", "gEfiPeiMasterBootModePpiGuid OR gPcdPpiGuid"},
      {"gQxTestPpiAGuid OR gQxTestPpiBGuid", false, "gQxTestPpiAGuid OR gQxTestPpiBGuid",
       "gQxTestPpiAGuid OR gQxTestPpiBGuid"},
      // NOT binds tighter than AND, AND tighter than OR.
      {"NOT gPcdPpiGuid", false, "NOT gPcdPpiGuid", "NOT gPcdPpiGuid"},
      {"NOT gQxTestPpiAGuid AND gPcdPpiGuid", true, "", "NOT gQxTestPpiAGuid AND gPcdPpiGuid"},
      {"gPcdPpiGuid OR gQxTestPpiAGuid AND gQxTestPpiBGuid", true, "",
       "gPcdPpiGuid OR gQxTestPpiAGuid AND gQxTestPpiBGuid"},
      {"(gPcdPpiGuid OR gQxTestPpiAGuid) AND gQxTestPpiBGuid", false, "gQxTestPpiBGuid",
       "(gPcdPpiGuid OR gQxTestPpiAGuid) AND gQxTestPpiBGuid"},
      {"gPcdPpiGuid AND (gQxTestPpiAGuid OR gQxTestPpiBGuid)", false, "gQxTestPpiAGuid OR gQxTestPpiBGuid",
       "gPcdPpiGuid AND (gQxTestPpiAGuid OR gQxTestPpiBGuid)"},
      {"NOT (gPcdPpiGuid AND gEfiPeiReadOnlyVariable2PpiGuid)", false,
       "NOT (gPcdPpiGuid AND gEfiPeiReadOnlyVariable2PpiGuid)",
       "NOT (gPcdPpiGuid AND gEfiPeiReadOnlyVariable2PpiGuid)"},
      {"  ( ( gPcdPpiGuid ) )\t", true, "", "gPcdPpiGuid"},
      // BEFORE and AFTER never hold on their own: their target decides.
      {"BEFORE SiliconInitPei", false, "BEFORE SiliconInitPei", "BEFORE SiliconInitPei"},
      {"AFTER 3F6B2C1D-8E4A-4B7F-9D2E-5A1C0B7E6F48", false, "AFTER 3F6B2C1D-8E4A-4B7F-9D2E-5A1C0B7E6F48",
       "AFTER 3F6B2C1D-8E4A-4B7F-9D2E-5A1C0B7E6F48"},
  };
  for (const Case &C : kCases) {
    std::string Error;
    // The ASSERT below guards the dereferences after it, so a row that does not parse ends the
    // whole test, while a wrong result only marks its row and the loop goes on.
    auto Expression = Depex::Parse(C.Text, &Error);
    ASSERT_TRUE(Expression.has_value()) << C.Text << ": " << Error;
    EXPECT_EQ(Expression->Evaluate(Installed), C.Holds) << C.Text;
    EXPECT_EQ(Expression->Unmet(Installed), C.Unmet) << C.Text;
    EXPECT_EQ(Expression->Text(), C.Normalized) << C.Text;
  }
}

TEST(Depex, RefusesMalformedExpressions) {
  // kCases keeps a pointer into this string, so it has to outlive the table. With 200 open
  // parentheses and no operand, the parser must stop on depth and say so, rather than reach the
  // end and ask for a GUID name.
  static const std::string Deep(200, '(');
  struct Case {
    const char *Text;
    const char *Error;
  } const kCases[] = {
      {"gNoSuchPpiGuid", "unknown GUID name gNoSuchPpiGuid"},
      {"gPcdPpiGuid AND", "expected a GUID name at the end"},
      {"AND gPcdPpiGuid", "expected a GUID name at 'AND'"},
      {"gPcdPpiGuid gQxTestPpiAGuid", "expected an operator or the end at 'gQxTestPpiAGuid'"},
      {"(gPcdPpiGuid", "expected ')' at the end"},
      {"gPcdPpiGuid)", "expected an operator or the end at ')'"},
      {"NOT", "expected a GUID name at the end"},
      {"gPcdPpiGuid & gQxTestPpiAGuid", "at '&'"},
      // A value written out would be a second definition of a GUID.
      {"2158682b-b31a-493c-ad48-d96f53c9dc0a", "unknown GUID name"},
      // PI's ordering opcodes stand alone.
      {"gPcdPpiGuid AND AFTER SiliconInitPei", "AFTER stands alone"},
      {"BEFORE", "expected a module after BEFORE/AFTER"},
      {"BEFORE A B", "nothing after BEFORE/AFTER"},
      {"AFTER (A)", "expected a module"},
      {"and gPcdPpiGuid", "unknown GUID name and"},
      {Deep.c_str(), "less nesting"},
  };
  for (const Case &C : kCases) {
    std::string Error;
    EXPECT_FALSE(Depex::Parse(C.Text, &Error).has_value()) << C.Text;
    // Searches for a fragment, so a row may give only the telling part of the message, such as "at
    // '&'".
    EXPECT_NE(Error.find(C.Error), std::string::npos) << C.Text << " gave: " << Error;
  }
}

TEST(Depex, DescriptorsCarryTheirExpressions) {
  // The built fixtures: the consumer names the producer's PPI.
  FirmwareVolume Built = FirmwareVolume::FromFolder(QX_IMAGE_DIR);
  // Null when the fixture folder holds no such module, hence the ASSERT before the expression is
  // read.
  const ModuleDescriptor *Consumer = Built.Find(gQxTestDepexAPeimFileGuid);
  ASSERT_NE(Consumer, nullptr);
  EXPECT_EQ(Consumer->Dependencies.Text(), "gQxTestDepexPpiGuid");
  EXPECT_EQ(Built.Find(gQxTestCounterPeimFileGuid)->Dependencies.Text(), "TRUE");

  // The process id keeps parallel runs out of each other's folder, and remove_all clears what an
  // earlier process with the same id may have left, which would change the counts below.
  auto Folder = std::filesystem::temp_directory_path() / ("qx-depex-" + std::to_string(getpid()));
  std::filesystem::remove_all(Folder);
  std::filesystem::create_directories(Folder);
  // All three descriptors share this GUID, so the lookups below go by name. X.so is never created:
  // loading a descriptor does not need its image to exist.
  const std::string Head = "type=PEIM\nguid=66272bc4-4edf-426f-bb88-1e7229ec3273\nimage=X.so\n";
  // Each temporary stream closes at the end of its statement, so the files are complete on disk
  // before FromFolder reads them.
  std::ofstream(Folder / "Good.module") << "name=Good\n" << Head << "depex=gPcdPpiGuid OR FALSE\n";
  std::ofstream(Folder / "Empty.module") << "name=Empty\n" << Head << "depex=\n";
  std::ofstream(Folder / "Bad.module") << "name=Bad\n" << Head << "depex=gPcdPpiGuid AND gMissingGuid\n";
  FirmwareVolume Volume = FirmwareVolume::FromFolder(Folder);
  // Bad.module is left out of the modules yet does not stop the others from loading; it shows up
  // only in Problems(), as file name, "bad depex:" and the parser's own message.
  ASSERT_EQ(Volume.Modules().size(), 2u);
  EXPECT_EQ(Volume.FindByName("Good")->Dependencies.Text(), "gPcdPpiGuid OR FALSE");
  EXPECT_EQ(Volume.FindByName("Empty")->Dependencies.Text(), "TRUE");
  ASSERT_EQ(Volume.Problems().size(), 1u);
  EXPECT_EQ(Volume.Problems()[0], "Bad.module: bad depex: unknown GUID name gMissingGuid");
  std::filesystem::remove_all(Folder);
}

// A small world for the rounds: each module "installs" the GUID of its name's
// table entry when it runs.
struct World {
  // Dispatch and Left pass pointers into this vector, so nothing may be added while a dispatch is
  // running. What has already run is remembered across calls, which is why a second Dispatch does
  // not repeat it.
  std::vector<DepexCandidate> Modules;
  std::vector<const EFI_GUID *> Present;
  std::vector<std::string> Ran;

  void Add(const std::string &Name, const char *Expression) {
    // The GUID is the one-based position in Data1 with the rest zero, so the first module added is
    // 00000001-0000-0000-0000-000000000000. Expression must parse, since the result is
    // dereferenced directly.
    Modules.push_back({Name, EFI_GUID{static_cast<UINT32>(Modules.size() + 1)}, *Depex::Parse(Expression)});
  }
  size_t Dispatch(RoundStyle Style, const std::map<std::string, const EFI_GUID *> &Installs) {
    std::vector<DepexCandidate *> List;
    for (DepexCandidate &Module : Modules) List.push_back(&Module);
    // Returns how many modules ran. The predicate reads Present live, so a GUID pushed by the
    // callback counts from the next evaluation on, even within the same round.
    return DispatchInRounds(List, Style, [this](const EFI_GUID &G) { return IsPresent(G); },
                            [&](DepexCandidate &Module) {
                              Ran.push_back(Module.Name);
                              auto It = Installs.find(Module.Name);
                              // A module without an entry in Installs still runs and is recorded,
                              // but installs nothing.
                              if (It != Installs.end()) Present.push_back(It->second);
                            });
  }
  bool IsPresent(const EFI_GUID &Guid) const {
    for (const EFI_GUID *P : Present) {
      if (SameGuid(*P, Guid)) return true;
    }
    return false;
  }
  std::vector<NotDispatched> Left() {
    std::vector<DepexCandidate *> List;
    for (DepexCandidate &Module : Modules) List.push_back(&Module);
    // Judges against what is present now, so it is meant to be called after Dispatch.
    return NeverDispatched(List, [this](const EFI_GUID &G) { return IsPresent(G); });
  }
};

TEST(DepexRounds, DependenciesDecideTheOrderAndWhatNeverRuns) {
  World W;
  W.Add("Alpha", "gQxTestPpiAGuid AND gQxTestPpiBGuid");  // needs both producers
  W.Add("Beta", "gQxTestPpiAGuid");                       // needs Gamma
  W.Add("Gamma", "TRUE");
  W.Add("Delta", "gQxTestCounterPpiGuid");  // never produced
  W.Add("Epsilon", "NOT gQxTestPpiBGuid");   // only while B is absent
  // Round one runs Gamma, which installs A, then Epsilon, as B is still absent. Round two passes
  // Alpha, which lacks B, and runs Beta, which installs it. Round three runs Alpha. Delta never
  // holds, so four ran.
  EXPECT_EQ(W.Dispatch(RoundStyle::EvaluateEach,
                       {{"Gamma", &gQxTestPpiAGuid}, {"Beta", &gQxTestPpiBGuid}}),
            4u);
  // Each is evaluated in its turn: Beta and Alpha wait for the next round.
  EXPECT_EQ(W.Ran, (std::vector<std::string>{"Gamma", "Epsilon", "Beta", "Alpha"}));
  auto Left = W.Left();
  // Epsilon's condition is false by now because B is present, but it has already run and so is not
  // listed.
  ASSERT_EQ(Left.size(), 1u);
  EXPECT_EQ(Left[0].Name, "Delta");
  EXPECT_EQ(Left[0].Unmet, "gQxTestCounterPpiGuid");
  // A second call finds nothing new to run.
  EXPECT_EQ(W.Dispatch(RoundStyle::EvaluateEach, {}), 0u);
}

TEST(DepexRounds, ScheduledRoundsSeeOnlyWhatTheRoundBeforeInstalled) {
  for (RoundStyle Style : {RoundStyle::EvaluateEach, RoundStyle::ScheduleThenRun}) {
    // A fresh world for each style, because Ran, Present and the dispatched state carry over
    // between calls.
    World W;
    W.Add("Producer", "TRUE");
    W.Add("Consumer", "gQxTestPpiAGuid");
    // Late makes the styles distinguishable: without it both would give Producer, Consumer.
    W.Add("Late", "TRUE");
    W.Dispatch(Style, {{"Producer", &gQxTestPpiAGuid}});
    // PEI walks on and meets Consumer already satisfied; DXE and SMM schedule
    // first, so Consumer waits for the second round.
    EXPECT_EQ(W.Ran, Style == RoundStyle::EvaluateEach
                         ? (std::vector<std::string>{"Producer", "Consumer", "Late"})
                         : (std::vector<std::string>{"Producer", "Late", "Consumer"}));
  }
}

TEST(DepexRounds, BeforeAndAfterRunNextToTheirTarget) {
  World W;
  // Has to stay the first module added, because Last refers to it by its position GUID.
  W.Add("Target", "gQxTestPpiAGuid");
  W.Add("Producer", "TRUE");
  W.Add("Later", "AFTER Target");
  W.Add("Sooner", "BEFORE Target");
  // By file GUID as well as by name (Target is the first module: GUID 1).
  W.Add("EvenSooner", "BEFORE Sooner");
  W.Add("Last", "AFTER 00000001-0000-0000-0000-000000000000");
  W.Add("Orphan", "AFTER NoSuchModule");
  W.Dispatch(RoundStyle::ScheduleThenRun, {{"Producer", &gQxTestPpiAGuid}});
  // Round one can schedule only Producer. Once A is installed Target holds and brings its
  // neighbours along: Sooner goes ahead of it and EvenSooner ahead of Sooner, while Later and Last
  // follow in the order they were added.
  EXPECT_EQ(W.Ran, (std::vector<std::string>{"Producer", "EvenSooner", "Sooner", "Target", "Later", "Last"}));
  auto Left = W.Left();
  ASSERT_EQ(Left.size(), 1u);
  EXPECT_EQ(Left[0].Name, "Orphan");
  // The target is not among the modules, so nothing ever pulls Orphan in, and the whole ordering
  // expression is reported as unmet.
  EXPECT_EQ(Left[0].Unmet, "AFTER NoSuchModule");
}

}  // namespace
