// Setup over ConfigPagesDxe's form sets on the default board, answered by
// setup.txt: the boot-device selection starts the setup application with
// "2", the script visits every form the board's settings show and leaves
// without saving, which ends the boot in a cold reset. Graphics captures are
// kept under the build's Captures/SetupForms; with serial-over-LAN each
// 80x25 capture is compared with its golden file (regenerate on purpose with
// QX_REGENERATE_GOLDEN=1).
#include "ScenarioFiles.h"
#include "Simulator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

using namespace Host;

namespace {

struct SetupFormsRun : ::testing::TestWithParam<bool> {
  void SetUp() override {
    Options.Images = QX_IMAGE_DIR;
    Options.Input = std::filesystem::path(QX_SETUP_SCRIPT);
    Options.Out = Folder;
    Options.MaxBoots = 1;
    Options.Setup = true;
    Options.State = Folder / "state";
    Options.Sol = GetParam();
  }
  ScenarioFolder Run{GetParam() ? "setup-forms-sol" : "setup-forms"};
  const std::filesystem::path &Folder = Run.Path;
  SimulatorOptions Options;
};

std::string MaskClock(const std::string &Screen) {
  static const std::regex Clock(R"(\[\d\d:\d\d:\d\d\])");
  return std::regex_replace(Screen, Clock, "[hh:mm:ss]");
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(FrontEnd, SetupFormsRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &Info) { return Info.param ? "Sol" : "Graphics"; });

TEST_P(SetupFormsRun, EveryShownFormIsVisitedAndNothingIsSaved) {
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_EQ(Result.Boots[0].End.Kind, BootEndKind::ColdReset) << Result.Boots[0].End.Reason;
  EXPECT_TRUE(Result.Boots[0].RuleViolations.empty());
  const std::vector<std::string> Names = ScriptCaptureNames(QX_SETUP_SCRIPT);
  ASSERT_GE(Names.size(), 40u);
  std::filesystem::path Keep = std::filesystem::path(QX_CAPTURE_DIR);
  std::filesystem::create_directories(Keep);
  const bool Regenerate = std::getenv("QX_REGENERATE_GOLDEN") != nullptr;
  for (const std::string &Name : Names) {
    SCOPED_TRACE(Name);
    const std::filesystem::path Png = Folder / (Name + ".png"), Text = Folder / (Name + ".txt");
    ASSERT_TRUE(std::filesystem::exists(Png));
    std::filesystem::copy_file(Png, Keep / ((GetParam() ? "sol-" : "") + Name + ".png"),
                               std::filesystem::copy_options::overwrite_existing);
    if (!GetParam()) continue;
    const std::filesystem::path Golden = std::filesystem::path(QX_GOLDEN_DIR) / (Name + ".txt");
    if (Regenerate) {
      std::filesystem::create_directories(Golden.parent_path());
      std::filesystem::copy_file(Text, Golden, std::filesystem::copy_options::overwrite_existing);
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(Golden)) << Golden << " is missing: regenerate with QX_REGENERATE_GOLDEN=1";
    // The clock on the date-and-time page shows the boot's virtual time, which
    // moves with the size of the images loaded; the page is compared without it.
    EXPECT_EQ(MaskClock(ReadWholeFile(Text)), MaskClock(ReadWholeFile(Golden)));
  }
}
