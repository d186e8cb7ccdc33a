// The dialog fixture on the default board, answered by its input script:
// every dialog is captured, the answers are the script's (the choice runs
// out and answers its default, the list takes the third drive), in the
// graphics front end and with serial-over-LAN in 80x25 text; the message
// around a form shows the fixture's form, and the last page is given back
// cleared when it ends.
#include "ScenarioFiles.h"
#include "Simulator.h"

#include <QxTestDxeFixtures.h>
#include <QxTestFixtures.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Host;

namespace {

struct DialogFixtureRun : ::testing::TestWithParam<bool> {
  void SetUp() override {
    Options.Images = QX_IMAGE_DIR;
    Options.WithTestFixtures = true;
    Options.TestFixtures = {"QxTestDialogDriver"};
    Options.Input = std::filesystem::path(QX_DIALOG_SCRIPT);
    Options.Out = Folder;
    Options.MaxBoots = 1;
    Options.Sol = GetParam();
  }
  std::string Read(const std::string &Name) const { return Run.Read(Name); }
  ScenarioFolder Run{"dialogs"};
  const std::filesystem::path &Folder = Run.Path;
  SimulatorOptions Options;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(FrontEnd, DialogFixtureRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &Info) { return Info.param ? "Sol" : "Graphics"; });

TEST_P(DialogFixtureRun, TheScriptAnswersEveryDialog) {
  QX_TEST_DIALOG_RESULTS Results{};
  bool Found = false;
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  EXPECT_EQ(Boot.End.Kind, BootEndKind::None) << Boot.End.Reason;
  EXPECT_TRUE(Boot.RuleViolations.empty());
  bool Dispatched = false;
  for (const auto &Record : Boot.DxeDispatched) Dispatched |= Record.Name == "QxTestDialogDriver";
  EXPECT_TRUE(Dispatched);
  for (const char *Name : {"dialog-message", "dialog-columns", "dialog-message-form", "dialog-choice", "dialog-list", "dialog-list-moved",
                           "dialog-input", "dialog-input-masked", "dialog-password", "dialog-list-input",
                           "dialog-list-input-open", "dialog-list-input-scrolled", "dialog-list-input-chosen",
                           "dialog-done", "dialog-after"}) {
    SCOPED_TRACE(Name);
    EXPECT_TRUE(std::filesystem::exists(Folder / (std::string(Name) + ".png")));
  }
  // The fixture's answers (a volatile variable, there while the last boot's state is).
  if (const VariableStore::Entry *Record =
          Machine::Get().variables().Find(QX_TEST_DIALOG_RESULTS_NAME, gQxTestVariableGuid)) {
    ASSERT_EQ(Record->Data.size(), sizeof(Results));
    std::memcpy(&Results, Record->Data.data(), sizeof(Results));
    Found = true;
  }
  ASSERT_TRUE(Found);
  {
    EXPECT_EQ(Results.Message, EFI_SUCCESS);
    EXPECT_EQ(Results.Columns, EFI_SUCCESS);
    EXPECT_EQ(Results.MessageForm, EFI_SUCCESS);
    EXPECT_EQ(Results.Choice, EFI_TIMEOUT);
    EXPECT_EQ(Results.ChoiceValue, 0u);
    EXPECT_EQ(Results.List, EFI_SUCCESS);
    EXPECT_EQ(Results.ListValue, 102u);
    EXPECT_EQ(Results.Input, EFI_SUCCESS);
    EXPECT_EQ(Results.InputLength, 10u);
    EXPECT_TRUE(Results.InputMatched);
    EXPECT_EQ(Results.Masked, EFI_SUCCESS);
    EXPECT_EQ(Results.MaskedLength, 7u);
    EXPECT_EQ(Results.Password, EFI_SUCCESS);
    EXPECT_EQ(Results.PasswordLength, 7u);
    EXPECT_EQ(Results.ListInput, EFI_SUCCESS);
    if (GetParam()) {
      // The 80x25 input shows no list: TAB is typed, DOWN does nothing.
      EXPECT_EQ(Results.ListInputLength, 7u);
      EXPECT_EQ(Results.ListSelected, 0u);
      EXPECT_EQ(Results.ListChosen, ~0ull);
    } else {
      EXPECT_EQ(Results.ListInputLength, 6u);
      EXPECT_EQ(Results.ListSelected, 25u);
      EXPECT_EQ(Results.ListChosen, 1025u);
    }
  }
  // The last page ends with the screen given back: the boot's own text
  // stands on a cleared screen, not on the dialog.
  std::string After = Read("dialog-after.txt");
  EXPECT_NE(After.find("Press the ESC key for Startup Menu"), std::string::npos) << After;
  EXPECT_EQ(After.find("All dialogs answered."), std::string::npos) << After;
  if (GetParam()) {
    // The message around the form: its lines, the form's rows (their value
    // column lined up), the trailer.
    std::string Form = Read("dialog-message-form.txt");
    std::vector<std::string> Rows;
    for (size_t At = 0, End; (End = Form.find('\n', At)) != std::string::npos; At = End + 1)
      Rows.push_back(Form.substr(At, End - At));
    ASSERT_GE(Rows.size(), 8u);
    EXPECT_EQ(Rows[0].substr(0, 14), "System Details");
    EXPECT_EQ(Rows[2].substr(0, 20), "The details of this ");
    EXPECT_EQ(Rows[3].substr(0, 13), "This computer");
    EXPECT_EQ(Rows[4].substr(0, 12), "Product name");
    EXPECT_EQ(Rows[5].substr(0, 13), "Serial number");
    EXPECT_EQ(Rows[6].substr(0, 6), "Memory");
    size_t Column = Rows[4].find("Business Desktop");
    EXPECT_NE(Column, std::string::npos);
    EXPECT_EQ(Rows[5].find("CZC0000001"), Column);
    EXPECT_EQ(Rows[6].find("16 GB"), Column);
    EXPECT_EQ(Rows[7].substr(0, 24), "Press ENTER to continue.");
    std::string List = Read("dialog-list-moved.txt");
    EXPECT_NE(List.find(">NVMe 0: Drive C"), std::string::npos) << List;
    std::string Message = Read("dialog-message.txt");
    EXPECT_NE(Message.find("[************             ]"), std::string::npos) << Message;
    // The typed text, or its asterisks, on the input row (row 10).
    auto Row10 = [&](const std::string &Name) {
      std::string Screen = Read(Name + ".txt");
      size_t At = 0;
      for (int K = 0; K < 10 && At != std::string::npos; ++K) At = Screen.find('\n', At) + 1;
      return Screen.substr(At, Screen.find('\n', At) - At);
    };
    EXPECT_EQ(Row10("dialog-input").substr(0, 11), "ASSET-0042 ");
    EXPECT_EQ(Row10("dialog-input-masked").substr(0, 8), "******* ");
    EXPECT_EQ(Row10("dialog-password").substr(0, 8), "******* ");
    EXPECT_EQ(Read("dialog-password.txt").find("hunter2"), std::string::npos);
  }
}
