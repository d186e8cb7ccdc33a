// What a run leaves in its out folder: only its own files, also when it stops
// early; every screen or capture it could not write said; a script line or an
// out folder it cannot use refused before anything is deleted.
#include "Simulator.h"
#include <QxTestFixtures.h>

#include <StateFiles.h>

#include "SimulatorTestFiles.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

using namespace Host;

namespace {

class RunOutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() / ("qx-run-outputs-" + std::to_string(getpid()));
    std::filesystem::remove_all(Folder);
    WriteResetBootImages(Folder / "images", QX_IMAGE_DIR);
    std::ofstream(Folder / "shot.txt") << "capture shot\n";
    Options.Images = Folder / "images";
    Options.WithTestFixtures = true;
    Options.State = Folder / "state";
    Options.Out = Out = Folder / "out";
    Options.Input = Folder / "shot.txt";
  }
  void TearDown() override {
    SetCaptureFileHook(nullptr);
    SetStateSaveHook(nullptr);
    std::filesystem::remove_all(Folder);
  }

  // The run is refused, saying Says.
  void ExpectRefused(const SimulatorOptions &Refused, const std::string &Says) {
    try {
      RunSimulator(Refused);
      ADD_FAILURE() << "the run went on";
    } catch (const std::runtime_error &Error) {
      EXPECT_NE(std::string(Error.what()).find(Says), std::string::npos) << Error.what();
    }
  }

  std::filesystem::path Folder, Out;
  SimulatorOptions Options;
};

// A keyboard the board does not have (it has one, keyboard 0), a capture
// named as one of the run's outputs, and a capture name an earlier line took
// are refused with the line before anything is deleted: the earlier run's
// outputs stay as they were.
TEST_F(RunOutputsTest, AScriptLineTheRunCannotPlayIsRefusedWithItsLine) {
  RunSimulator(Options);
  const auto Before = FolderFiles(Out), StateBefore = FolderFiles(Folder / "state");
  ASSERT_TRUE(Before.count("screen.png") && Before.count("summary.txt") && Before.count("shot.png"));
  struct Case {
    const char *Script;
    const char *Says;
  } Cases[] = {
      {"keyboard 1\nwait 500ms\nkey ESC\n", "line 1: no keyboard 1: the machine has one, keyboard 0"},
      {"wait 500ms\nkey ESC\nwait 2s\ncapture summary\nkey ENTER\n",
       "line 4: capture name 'summary' is taken by the run's summary.txt"},
      {"capture trace\n", "line 1: capture name 'trace' is taken by the run's trace.txt"},
      {"capture unclaimed\n", "line 1: capture name 'unclaimed' is taken by the run's unclaimed.txt"},
      {"capture smbios\n", "line 1: capture name 'smbios' is taken by the run's smbios.bin"},
      {"capture screen\n", "line 1: capture name 'screen' is taken by the run's screen.png and screen.txt"},
      {"capture a\nwait 1s\n# again\ncapture a\n", "line 4: capture name 'a' is taken by the capture on line 1"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Script);
    std::ofstream(Folder / "script.txt", std::ios::trunc) << C.Script;
    SimulatorOptions Refused = Options;
    Refused.Input = Folder / "script.txt";
    ExpectRefused(Refused, "input script " + (Folder / "script.txt").string() + ": " + C.Says);
    EXPECT_EQ(FolderFiles(Out), Before);
    EXPECT_EQ(FolderFiles(Folder / "state"), StateBefore);
  }
  // Keyboard 0 is the board's: played, as a script of the help shows it.
  std::ofstream(Folder / "script.txt", std::ios::trunc) << "keyboard 0\nwait 500ms\nkey ESC\n";
  Options.Input = Folder / "script.txt";
  EXPECT_EQ(RunSimulator(Options).Boots.size(), 1u);
}

// An error that stops a boot (here the test's hook at the boot-device
// selection throws, in the boot after a reset) ends the run naming it: the
// summary's first lines say the error and how far the run came, the boot
// before it follows, and nothing of the earlier run is left beside them.
// The state is not saved.
TEST_F(RunOutputsTest, ARunStoppedByAnErrorInABootLeavesOnlyItsOwnOutputsAndSaysHowFarItCame) {
  RunSimulator(Options);
  const auto Earlier = FolderFiles(Out), StateBefore = FolderFiles(Folder / "state");
  // The fixture resets while the boots its CMOS byte counted (one, kept in
  // the state) are fewer than the target: boot 1 resets, boot 2 runs DXE.
  Options.Prepare = [](Machine &M) {
    M.variables().Put(QX_TEST_RESET_TARGET_NAME, gQxTestVariableGuid,
                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {2});
  };
  Options.PrepareBds = [](DxeCore &) { throw std::runtime_error("the hook failed"); };
  ExpectRefused(Options, "boot 2 stopped by an error in the DXE phase: the hook failed (" +
                             (Out / "summary.txt").string() + " says how far the run came)");
  const std::string Summary = ReadWholeFile(Out / "summary.txt");
  EXPECT_EQ(Summary.rfind("stopped by an error: the hook failed\nhow far: boot 2, in the DXE phase, at ", 0), 0u)
      << Summary;
  EXPECT_NE(Summary.find(" ms of the run's virtual time, last post code "), std::string::npos) << Summary;
  EXPECT_NE(Summary.find("; the boot before it is below; the state was not saved\n\nboard: "), std::string::npos)
      << Summary;
  EXPECT_NE(Summary.find("\nboot 1: cold-reset"), std::string::npos) << Summary;
  EXPECT_EQ(Summary.find("\nboot 2:"), std::string::npos) << Summary;
  // The trace holds both boots, the stopped one as far as it came.
  const std::string Trace = ReadWholeFile(Out / "trace.txt");
  EXPECT_NE(Trace.find("== boot 2 =="), std::string::npos);
  EXPECT_NE(ReadWholeFile(Out / "unclaimed.txt"), Earlier.at("unclaimed.txt"));
  // (The script's capture at the start of DXE came before the stop: it is this run's.)
  for (const char *Name : {"screen.png", "screen.txt", "smbios.bin"})
    EXPECT_FALSE(std::filesystem::exists(Out / Name)) << Name;
  EXPECT_EQ(FolderFiles(Folder / "state"), StateBefore);
}

// A run killed in its boot (a crash would do the same) writes nothing more:
// what it leaves is nothing of an earlier run's. A link the user made there
// stays, emptied where it leads to a file, untouched where it leads to a device.
TEST_F(RunOutputsTest, ARunKilledInItsBootLeavesNoEarlierRunsOutput) {
  RunSimulator(Options);
  std::filesystem::rename(Out / "trace.txt", Folder / "kept-trace.txt");
  std::filesystem::create_symlink(Folder / "kept-trace.txt", Out / "trace.txt");
  std::filesystem::remove(Out / "unclaimed.txt");
  std::filesystem::create_symlink("/dev/null", Out / "unclaimed.txt");
  ASSERT_FALSE(ReadWholeFile(Folder / "kept-trace.txt").empty());
  Options.PrepareDxe = [](DxeCore &) { _exit(9); };
  EXPECT_EXIT(RunSimulator(Options), ::testing::ExitedWithCode(9), "");
  for (const char *Name : {"summary.txt", "screen.png", "screen.txt", "shot.png", "shot.txt", "smbios.bin"})
    EXPECT_FALSE(std::filesystem::exists(Out / Name)) << Name;
  EXPECT_TRUE(std::filesystem::is_symlink(Out / "trace.txt"));
  EXPECT_EQ(ReadWholeFile(Folder / "kept-trace.txt"), "");
  EXPECT_EQ(std::filesystem::read_symlink(Out / "unclaimed.txt"), "/dev/null");
}

// A screen or capture file whose write fails (a full disk: a link to
// /dev/full) or whose close fails (the capture hook) fails the run naming
// it and why; every other output is written as a whole run writes it.
TEST_F(RunOutputsTest, AScreenOrCaptureThatCannotBeWrittenIsNamedAndTheOthersAreWritten) {
  Options.State.reset();
  RunSimulator(Options);
  const auto Whole = FolderFiles(Out);
  struct Case {
    const char *File;
    bool FailClose;
    const char *Why;
  } Cases[] = {
      {"screen.png", false, "No space left on device"},
      {"shot.txt", false, "No space left on device"},
      {"screen.png", true, "Input/output error"},
      {"shot.png", true, "Input/output error"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.File) + (C.FailClose ? ": close" : ": write"));
    std::filesystem::remove_all(Out);
    std::filesystem::create_directories(Out);
    if (C.FailClose) {
      SetCaptureFileHook([&](const std::filesystem::path &File, const std::string &Step) {
        return File.filename() == C.File && Step == "close" ? EIO : 0;
      });
    } else {
      std::filesystem::create_symlink("/dev/full", Out / C.File);
    }
    ExpectRefused(Options, "cannot write " + (Out / C.File).string() + " (" + C.Why + ")");
    SetCaptureFileHook(nullptr);
    for (const auto &[Name, Bytes] : Whole) {
      if (Name == C.File || Name == "summary.txt") continue;
      EXPECT_EQ(ReadWholeFile(Out / Name), Bytes) << Name;
    }
    const std::string Screen = std::filesystem::path(C.File).stem().string();
    EXPECT_NE(ReadWholeFile(Out / "summary.txt").find("[" + Screen + " failed: cannot write " + (Out / C.File).string()),
              std::string::npos);
  }
}

// --lang with a tag it does not take lists every tag it takes.
TEST_F(RunOutputsTest, ALanguageRefusedListsEveryTag) {
  Options.Language = "ja-JP";
  try {
    RunSimulator(Options);
    ADD_FAILURE() << "the run went on";
  } catch (const UsageError &Error) {
    EXPECT_EQ(std::string(Error.what()),
              "--lang ja-JP: not a user-interface language (en-US, da-DA, de-DE, es-ES, fi-FI, fr-FR, it-IT, "
              "ja-JA, nl-BE, no-NO, pt-PT, ru-RU, sv-SV, zh-CN, zh-TW)");
  }
}

// An --out that is a link to nothing, and an output's name in it that is a
// link into a folder that does not exist, are refused before anything is
// written or deleted: a save an earlier run left unfinished in the state
// folder is not finished first, and the earlier outputs stay.
TEST_F(RunOutputsTest, AnOutFolderOrOutputLinkedToNothingIsRefusedBeforeAPendingSaveIsFinished) {
  RunSimulator(Options);
  auto KilledAmongTheRenames = [&] {
    SetStateSaveHook([](const std::string &Step) {
      if (Step == "rename variables.bin") _exit(9);
      return 0;
    });
    RunSimulator(Options);
  };
  EXPECT_EXIT(KilledAmongTheRenames(), ::testing::ExitedWithCode(9), "");
  ASSERT_TRUE(std::filesystem::exists(Folder / "state" / kSaveMarker));
  const auto State = FolderFiles(Folder / "state");
  std::filesystem::create_symlink(Folder / "gone", Folder / "dangling");
  SimulatorOptions Dangling = Options;
  Dangling.Out = Folder / "dangling";
  ExpectRefused(Dangling, "the out folder " + (Folder / "dangling").string() + " is a symbolic link to " +
                              (Folder / "gone").string() + ", which does not exist");
  EXPECT_EQ(FolderFiles(Folder / "state"), State);
  EXPECT_FALSE(std::filesystem::exists(Folder / "gone"));

  const auto Outputs = FolderFiles(Out);
  std::filesystem::remove(Out / "summary.txt");
  std::filesystem::create_symlink(Folder / "missing" / "summary.txt", Out / "summary.txt");
  ExpectRefused(Options, "the out folder cannot hold the run's outputs: " + (Out / "summary.txt").string() +
                             " (a symbolic link into " + (Folder / "missing").string() + ", which does not exist)");
  EXPECT_EQ(FolderFiles(Folder / "state"), State);
  auto Left = Outputs;
  Left.erase("summary.txt");
  EXPECT_EQ(FolderFiles(Out), Left);
  // A link to a file not there yet, in a folder that is, is written through.
  std::filesystem::create_directories(Folder / "missing");
  RunSimulator(Options);
  EXPECT_NE(ReadWholeFile(Folder / "missing" / "summary.txt").find("board: "), std::string::npos);
}

#ifdef QX_SIMULATOR
// The command: a keyboard line the board cannot play is refused naming its
// line with the earlier outputs unchanged, while the help's own example of
// the line plays; a screen it could not write is named, exit 1, with nothing
// on standard output that says it was written.
TEST_F(RunOutputsTest, TheCommandRefusesAKeyboardLineAndNamesAScreenItCouldNotWrite) {
  const std::string Command = std::string(QX_SIMULATOR) + " --images " + (Folder / "images").string() +
                              " --with-test-fixtures --out " + Out.string();
  ASSERT_EQ(RunCommand(Command, Folder).Status, 0);
  const auto Before = FolderFiles(Out);
  std::ofstream(Folder / "kb.txt") << "keyboard 1\nwait 500ms\nkey ESC\n";
  CommandRun Run = RunCommand(Command + " --input " + (Folder / "kb.txt").string(), Folder);
  EXPECT_EQ(Run.Status, 1);
  EXPECT_NE(Run.Stderr.find("qxsim: input script " + (Folder / "kb.txt").string() + ": line 1: no keyboard 1"),
            std::string::npos)
      << Run.Stderr;
  EXPECT_EQ(FolderFiles(Out), Before);

  const std::string Help = RunCommand(std::string(QX_SIMULATOR) + " --help", Folder).Stdout;
  const size_t Example = Help.find("gap 50ms          keyboard ");
  ASSERT_NE(Example, std::string::npos) << Help;
  const size_t Line = Help.find("keyboard ", Example);
  std::ofstream(Folder / "kb.txt", std::ios::trunc)
      << Help.substr(Line, Help.find('\n', Line) - Line) << "\nwait 500ms\nkey ESC\n";
  Run = RunCommand(Command + " --input " + (Folder / "kb.txt").string(), Folder);
  EXPECT_EQ(Run.Status, 0) << ReadWholeFile(Folder / "kb.txt") << Run.Stderr;

  std::filesystem::remove(Out / "screen.png");
  std::filesystem::create_symlink("/dev/full", Out / "screen.png");
  Run = RunCommand(Command, Folder);
  EXPECT_EQ(Run.Status, 1);
  EXPECT_EQ(Run.Stderr, "qxsim: cannot write " + (Out / "screen.png").string() + " (No space left on device)\n");
  EXPECT_EQ(Run.Stdout, "");
}
#endif

}  // namespace
