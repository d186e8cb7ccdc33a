// What a run says of its input script and of a boot-device selection that
// never returned: the script lines a boot never played or whose keys no one
// read, by line, and how far the selection came (the menu it was left in).
#include "Simulator.h"
#include "SimulatorTestFiles.h"

#include <Console.h>
#include <Machine.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace Host;

namespace {

// The console's own account of scripted input: a key nobody read is left,
// one a registered key notification took is not, nor input queued without
// a tag; a pointer event nobody read is left too.
EFI_STATUS EFIAPI TakeKey(EFI_KEY_DATA *) { return EFI_SUCCESS; }

TEST(ScriptInputTest, TheConsoleNamesTheInputNoOneTook) {
  Machine::Create(BoardProfile::Default());
  auto Core = std::make_unique<DxeCore>();
  {
    Console Con(*Core);
    const UINT64 Now = Machine::Get().clock().Now();
    InputScript Script = ParseInputScript("key ESC\nkey F6\nkey ENTER\nmove 1 1\nwait 10ms\nkey a\n");
    PlayInputScript(Con, Script, Now, nullptr);
    Con.QueueKey(Now, SCAN_F9, 0);  // not the script's
    // F6 reaches a key notification (as the remote-boot service registers its keys).
    EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Ex = nullptr;
    ASSERT_EQ(Core->BootServices()->HandleProtocol(Con.KeyboardHandles()[0], &gEfiSimpleTextInputExProtocolGuid,
                                                   reinterpret_cast<VOID **>(&Ex)),
              EFI_SUCCESS);
    EFI_KEY_DATA F6{};
    F6.Key.ScanCode = SCAN_F6;
    VOID *Handle = nullptr;
    ASSERT_EQ(Ex->RegisterKeyNotify(Ex, &F6, TakeKey, &Handle), EFI_SUCCESS);
    Machine::Get().clock().Advance(1'000'000);
    // ESC is read; F6, ENTER, the motion and "a" stay queued.
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = Core->SystemTable()->ConIn;
    EFI_INPUT_KEY Key{};
    ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
    EXPECT_EQ(Key.ScanCode, SCAN_ESC);
    const std::vector<Console::UnreadInput> Left = Con.UnreadInputs();
    ASSERT_EQ(Left.size(), 3u);
    EXPECT_EQ(Left[0].Tag, 2u);  // ENTER
    EXPECT_EQ(Left[0].AtNs, Now);
    EXPECT_EQ(Left[1].Tag, 3u);  // the motion
    EXPECT_EQ(Left[2].Tag, 4u);  // "a", not due yet
    EXPECT_EQ(Left[2].AtNs, Now + 10'000'000);
  }
  Core.reset();
}

TEST(ScriptInputTest, EveryStepKnowsItsLine) {
  InputScript Script = ParseInputScript("# keys\nwait 1s\n  key ESC   # the menu\n\ntype \"ab\"\nclick left\ncapture x\n");
  ASSERT_EQ(Script.Steps.size(), 6u);
  const std::pair<size_t, const char *> Expected[] = {{3, "key ESC"},    {5, "type \"ab\""},  {5, "type \"ab\""},
                                                      {6, "click left"}, {6, "click left"}, {7, "capture x"}};
  for (size_t Index = 0; Index < Script.Steps.size(); ++Index) {
    EXPECT_EQ(Script.Steps[Index].Line, Expected[Index].first) << Index;
    EXPECT_EQ(Script.Steps[Index].Text, Expected[Index].second) << Index;
  }
}

class ScriptOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() / ("qx-script-outcome-" + std::to_string(getpid()));
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
    Options.Images = QX_IMAGE_DIR;
    Options.Out = Folder / "out";
  }
  void TearDown() override { std::filesystem::remove_all(Folder); }
  void Script(const std::string &Text) {
    std::ofstream(Folder / "script.txt") << Text;
    Options.Input = Folder / "script.txt";
  }
  std::filesystem::path Folder;
  SimulatorOptions Options;
};

// ESC after the key window closed: the boot goes on to Boot0001 and the
// capture is taken, but nothing read the key, and the summary says so.
TEST_F(ScriptOutcomeTest, AKeyPlayedAfterTheBootIsNamedWithItsLine) {
  Script("wait 3s\nkey ESC\nwait 2s\ncapture menu\n");
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  EXPECT_EQ(Boot.BdsOutcome, "Boot0001 booted: loader sata, watchdog 300 s, ExitBootServices Success, OS hand-off");
  EXPECT_EQ(Boot.Captures.front(), "menu at 5000 ms");
  ASSERT_EQ(Boot.ScriptLeft.size(), 1u);
  EXPECT_EQ(Boot.ScriptLeft[0].Line, 2u);
  EXPECT_EQ(Boot.ScriptLeft[0].Text, "key ESC: never read (due at 3000 ms)");
  const std::string Summary = ReadWholeFile(Options.Out / "summary.txt");
  EXPECT_NE(Summary.find("  script: 1 line not played or not read\n    line 2: key ESC: never read (due at 3000 ms)\n"),
            std::string::npos)
      << Summary;
}

// The same key inside the key window is read: nothing is left.
TEST_F(ScriptOutcomeTest, AKeyReadInTimeLeavesNothing) {
  Script("wait 500ms\nkey ESC\nwait 2s\ncapture menu\nkey ENTER\nwait 1s\n");
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_TRUE(Result.Boots[0].ScriptLeft.empty());
  EXPECT_NE(ReadWholeFile(Options.Out / "summary.txt").find("  script: every line played and read\n"), std::string::npos);
}

// Setup left at 3.6 s ends the boot in a reset: the capture and the typed
// keys after it never came, and the operating-system line was never reached.
TEST_F(ScriptOutcomeTest, LinesAfterTheBootEndedAreNeverPlayed) {
  Options.Setup = true;
  Options.MaxBoots = 1;
  Script("wait 3s\nkey ESC\nwait 300ms\nkey UP\nwait 300ms\nkey ENTER  # discard and leave\nwait 1s\ncapture late\n"
         "type \"ab\"\nos wait 1ms\n");
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  const BootSummary &Boot = Result.Boots[0];
  EXPECT_EQ(Boot.End.Kind, BootEndKind::ColdReset);
  EXPECT_EQ(Boot.BdsStop, "in setup (SetupApp)");
  ASSERT_EQ(Boot.ScriptLeft.size(), 3u);
  EXPECT_EQ(Boot.ScriptLeft[0].Line, 8u);
  EXPECT_EQ(Boot.ScriptLeft[0].Text, "capture late: never played (due at 4600 ms; the boot ended at 3600 ms)");
  EXPECT_EQ(Boot.ScriptLeft[1].Line, 9u);
  EXPECT_EQ(Boot.ScriptLeft[1].Text, "type \"ab\": never played (due at 4600 ms; the boot ended at 3600 ms)");
  EXPECT_EQ(Boot.ScriptLeft[2].Line, 10u);
  EXPECT_EQ(Boot.ScriptLeft[2].Text,
            "os wait 1ms: never played (the run ended before the operating system came to it)");
  EXPECT_NE(ReadWholeFile(Options.Out / "summary.txt").find("  script: 3 lines not played or not read\n    line 8: capture late"),
            std::string::npos);
}

// A boot that ends inside the boot-device selection says how far it came:
// the menu it was left in (and the menus that started it), or the step. One
// case a boot (each waits out the hang of a menu nobody answers).
struct BdsStopCase {
  const char *Name;
  std::optional<uint16_t> StartupMenu;
  std::vector<PostErrorReport> PostErrors;
  const char *Script;
  BootEndKind End;
  const char *Line;
};
const BdsStopCase kBdsStopCases[] = {
    {"StartupMenu", 0x00F0, {}, nullptr, BootEndKind::Hang,
     "  bds: did not return: in the Startup Menu (PrebootChooserApp)\n"},
    {"BootMenuItStarted", 0x00F9, {}, nullptr, BootEndKind::Hang,
     "  bds: did not return: in the Boot Menu (PrebootChooserApp > DeviceChooserApp)\n"},
    // The real-time clock's POST error screen resets the machine once answered.
    {"ErrorScreen", std::nullopt, {{"pei", 0xA0000002, 0xF0848000}}, "wait 3s\nkey ENTER\n", BootEndKind::ColdReset,
     "  bds: did not return: at the pre-boot prompts (the POST error screens)\n"},
};

void PrintTo(const BdsStopCase &Case, std::ostream *Out) { *Out << Case.Name; }

class BdsStopTest : public ScriptOutcomeTest, public ::testing::WithParamInterface<BdsStopCase> {};

TEST_P(BdsStopTest, TheBdsLineOfABootLeftInAMenu) {
  const BdsStopCase &C = GetParam();
  Options.MaxBoots = 1;
  Options.StartupMenu = C.StartupMenu;
  Options.PostErrors = C.PostErrors;
  if (C.Script != nullptr) Script(C.Script);
  SimulatorResult Result = RunSimulator(Options);
  ASSERT_EQ(Result.Boots.size(), 1u);
  EXPECT_EQ(Result.Boots[0].End.Kind, C.End);
  EXPECT_TRUE(Result.Boots[0].BdsOutcome.empty());
  const std::string Summary = ReadWholeFile(Options.Out / "summary.txt");
  EXPECT_NE(Summary.find(C.Line), std::string::npos) << Summary.substr(Summary.find("  bds:"), 120);
}

INSTANTIATE_TEST_SUITE_P(Stops, BdsStopTest, ::testing::ValuesIn(kBdsStopCases),
                         [](const ::testing::TestParamInfo<BdsStopCase> &Info) { return std::string(Info.param.Name); });

}  // namespace
