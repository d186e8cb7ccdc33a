// Setup over the forms fixture on the default board, answered by its input
// script: the boot-device selection starts the setup application with "2",
// the browser shows the fixture's tabs, the callback switches the language,
// F10 and the save answer route the store and end the boot in a cold reset,
// and the next boot finds the stored bytes. Graphics and 80x25 text.
#include "ScenarioFiles.h"
#include "Simulator.h"

#include <FormsDriverForms.h>
#include <Guid/GlobalVariable.h>

#include <gtest/gtest.h>


using namespace Host;

namespace {

struct FormsFixtureRun : ::testing::TestWithParam<bool> {
  void SetUp() override {
    Options.Images = QX_IMAGE_DIR;
    Options.WithTestFixtures = true;
    Options.TestFixtures = {"QxTestFormsDriver"};
    Options.Input = std::filesystem::path(QX_FORMS_SCRIPT);
    Options.Out = Folder;
    Options.MaxBoots = 1;
    Options.Setup = true;
    Options.State = Folder / "state";
    Options.Sol = GetParam();
  }
  std::string Read(const std::string &Name) const { return Run.Read(Name); }
  ScenarioFolder Run{"forms"};
  const std::filesystem::path &Folder = Run.Path;
  SimulatorOptions Options;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(FrontEnd, FormsFixtureRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &Info) { return Info.param ? "Sol" : "Graphics"; });

TEST_P(FormsFixtureRun, SetupSavesAndTheNextBootFindsTheStore) {
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &First = Result.Boots[0];
  EXPECT_EQ(First.End.Kind, BootEndKind::ColdReset) << First.End.Reason;
  EXPECT_TRUE(First.RuleViolations.empty());
  for (const char *Name : {"forms-main", "forms-french", "forms-subform", "forms-long", "forms-advanced",
                           "forms-exit"}) {
    SCOPED_TRACE(Name);
    EXPECT_TRUE(std::filesystem::exists(Folder / (std::string(Name) + ".png")));
  }
  if (GetParam()) {
    std::string Main = Read("forms-main.txt");
    EXPECT_NE(Main.find(">Main"), std::string::npos) << Main;
    EXPECT_NE(Main.find(">[Boot Details]"), std::string::npos) << Main;
    std::string French = Read("forms-french.txt");
    EXPECT_NE(French.find("Principal"), std::string::npos) << French;
    std::string Long = Read("forms-long.txt");
    EXPECT_NE(Long.find("[Appareil]"), std::string::npos) << Long;  // in French since the callback
  }
  // Kept for a look under the build's captures.
  Run.KeepFiles("forms-", QX_CAPTURE_DIR, GetParam() ? "sol-" : "");
  // The next boot, from the state the reset kept, without setup: the store is there.
  SimulatorOptions Next = Options;
  Next.Setup = false;
  Next.Input.reset();
  SimulatorResult After = RunSimulator(Next);
  ASSERT_EQ(After.Boots.size(), 1u);
  EXPECT_EQ(After.Boots[0].End.Kind, BootEndKind::None) << After.Boots[0].End.Reason;
  // Outside setup the boot test board joins, and its first option's loader takes over.
  EXPECT_EQ(After.Boots[0].BdsOutcome,
            "Boot0001 booted: loader sata, watchdog 300 s, ExitBootServices Success, OS hand-off");
  const VariableStore::Entry *Store =
      Machine::Get().variables().Find(u"" QX_FORMS_STORE_NAME, kQxFormsStoreGuid);
  ASSERT_NE(Store, nullptr);
  EXPECT_EQ(Store->Data.size(), size_t(QX_FORMS_STORE_SIZE));
  // The language the callback chose was stored too.
  const VariableStore::Entry *Language = Machine::Get().variables().Find(u"PlatformLang", gEfiGlobalVariableGuid);
  ASSERT_NE(Language, nullptr);
  EXPECT_EQ(std::string(Language->Data.begin(), Language->Data.end()), std::string("fr-FR", 6));
}

// The question script (graphics: the balloon and the date editor are the
// graphics front end's): one question of each kind edited and saved; the
// next boot's summary shows the stored bytes and the clock set in setup.
TEST(FormsFixtureQuestions, EachKindEditedSavedAndShownInTheNextBoot) {
  const ScenarioFolder Run("questions");
  const std::filesystem::path &Folder = Run.Path;
  SimulatorOptions Options;
  Options.Images = QX_IMAGE_DIR;
  Options.WithTestFixtures = true;
  Options.TestFixtures = {"QxTestFormsDriver"};
  Options.Input = std::filesystem::path(QX_QUESTIONS_SCRIPT);
  Options.Out = Folder;
  Options.MaxBoots = 1;
  Options.Setup = true;
  Options.State = Folder / "state";
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::ColdReset) << Result.Boots[0].End.Reason;
  EXPECT_TRUE(Result.Boots[0].RuleViolations.empty());
  Run.KeepFiles("questions-", QX_CAPTURE_DIR);
  for (const char *Name : {"questions-popup", "questions-date", "questions-numeric", "questions-order-move",
                           "questions-clock-date", "questions-balloon", "questions-help"}) {
    SCOPED_TRACE(Name);
    EXPECT_TRUE(std::filesystem::exists(Folder / (std::string(Name) + ".png")));
  }
  SimulatorOptions Next = Options;
  Next.Setup = false;
  Next.Input.reset();
  SimulatorResult After = RunSimulator(Next);
  ASSERT_EQ(After.Boots.size(), 1u);
  std::string Summary = SummaryText(Next, After);
  // Checkbox 1, option B (1), fan level 2, order 2 1 3; the date's month and the time's hour 1.
  EXPECT_NE(Summary.find("QxTestFormsSetup: 01 01 00 00 02 02 01 03"), std::string::npos) << Summary;
  EXPECT_NE(Summary.find(" 00 00 01 00 01 00 00"), std::string::npos) << Summary;
  // The clock starts in January: the date edited on it moved it to February.
  size_t Clock = Summary.find("rtc: ");
  ASSERT_NE(Clock, std::string::npos) << Summary;
  EXPECT_EQ(Summary.substr(Clock + 5 + 4, 4), "-02-") << Summary.substr(Clock, 30);
}
