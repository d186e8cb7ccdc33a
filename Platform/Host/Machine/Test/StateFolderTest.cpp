// The state folder kept between runs: damaged files are used as far as they
// can be, named and kept beside the new ones; a file not of its kind stops
// the load before anything is written; a write goes whole or not at all.
#include <Machine.h>
#include <Reporters.h>
#include <Library/PhysMemLib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include <sys/resource.h>
#include <unistd.h>

using namespace Host;

namespace {

const EFI_GUID kStateVendor = {0x5d7e1a20, 0x3c4b, 0x4e8f, {0x9a, 0x61, 0x0b, 0x2c, 0x7d, 0x4e, 0x15, 0x88}};
constexpr UINT32 kStateNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint64_t kSavedSeconds = 1'000'000;

std::vector<uint8_t> FileBytes(const std::filesystem::path &File) {
  std::ifstream In(File, std::ios::binary);
  std::vector<uint8_t> Data(std::filesystem::file_size(File));
  In.read(reinterpret_cast<char *>(Data.data()), std::streamsize(Data.size()));
  return Data;
}

void ResizeFile(const std::filesystem::path &File, size_t Size) { std::filesystem::resize_file(File, Size); }

// Every entry of the folder: a file's bytes, a folder as "<folder>".
std::map<std::string, std::vector<uint8_t>> FolderSnapshot(const std::filesystem::path &Folder) {
  std::map<std::string, std::vector<uint8_t>> Files;
  for (const auto &Item : std::filesystem::directory_iterator(Folder)) {
    const std::string Name = Item.path().filename().string();
    if (Item.is_directory()) {
      const std::string Mark = "<folder>";
      Files[Name].assign(Mark.begin(), Mark.end());
    } else {
      Files[Name] = FileBytes(Item.path());
    }
  }
  return Files;
}

class MachineState : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() / ("qx-state-" + std::to_string(getpid()));
    std::filesystem::remove_all(Folder);
    // A run that leaves three variables, two CMOS bytes (standard and
    // extended bank), the clock and a flash byte.
    Machine &M = Machine::Create(BoardProfile::Default());
    for (const char16_t *Name : {u"First", u"Second", u"Third"}) {
      ASSERT_EQ(M.variables().SetVariable(Name, &kStateVendor, kStateNv, 2, "ok"), EFI_SUCCESS);
    }
    M.cmos().SetByte(0x50, 0x99);
    M.cmos().SetByte(0x90, 0x42);
    M.cmos().SetRtcSeconds(kSavedSeconds);
    M.flash().Data()[0] = 0x5A;
    M.SaveState(Folder);
  }
  void TearDown() override { std::filesystem::remove_all(Folder); }

  std::filesystem::path Folder;
};

std::vector<std::u16string> StateVariables(Machine &M) {
  std::vector<std::u16string> Names;
  for (const VariableStore::Entry &E : M.variables().Entries()) {
    if (memcmp(&E.Guid, &kStateVendor, sizeof E.Guid) == 0) Names.push_back(E.Name);
  }
  return Names;
}

}  // namespace

TEST_F(MachineState, DamagedFilesAreNamedUsedAsFarAsTheyCanBeAndKeptBeside) {
  ResizeFile(Folder / "variables.bin", std::filesystem::file_size(Folder / "variables.bin") - 10);
  ResizeFile(Folder / "cmos.bin", 0x60);
  ResizeFile(Folder / "flash.bin", 7);
  const auto Found = FolderSnapshot(Folder);
  const std::vector<uint8_t> NewPartTop = [] {
    std::vector<uint8_t> &Data = Machine::Create(BoardProfile::Default()).flash().Data();
    return std::vector<uint8_t>(Data.end() - 0x10000, Data.end());
  }();

  Machine &M = Machine::Create(BoardProfile::Default());
  ASSERT_TRUE(M.LoadState(Folder));
  // Every variable before the damage, the CMOS bytes the file still has, the
  // flash's first bytes and a new part's top (its build record).
  EXPECT_EQ(StateVariables(M), (std::vector<std::u16string>{u"First", u"Second"}));
  EXPECT_EQ(M.cmos().Byte(0x50), 0x99);
  EXPECT_EQ(M.cmos().Byte(0x90), 0x00);
  EXPECT_NE(M.cmos().RtcSeconds(), kSavedSeconds);
  EXPECT_EQ(M.flash().Data()[0], 0x5A);
  EXPECT_TRUE(std::equal(NewPartTop.begin(), NewPartTop.end(), M.flash().Data().end() - 0x10000));
  EXPECT_EQ(PhysRead8(0xFFFFF), NewPartTop.back());  // the F-segment shadows it

  // Each damaged file named with where its damage starts and what was kept,
  // and kept as it was found.
  const std::string Path = Folder.string() + "/";
  const std::vector<std::string> Expected = {
      Path + "cmos.bin damaged: cut at byte 96 of 264: the first 96 CMOS bytes kept, the rest and the clock as a "
             "new machine's; the file as found is kept as cmos.bin.damaged",
      Path + "flash.bin damaged: cut at byte 7 of 16777216: the 7 bytes before it kept, the rest as a new part's; "
             "the file as found is kept as flash.bin.damaged",
      Path + "variables.bin damaged: at byte 94 of 124 (entry 3 of 3 runs past the end of the file): the 2 entries "
             "before it kept; the file as found is kept as variables.bin.damaged"};
  std::vector<std::string> Damage = M.StateDamage();
  std::sort(Damage.begin(), Damage.end());
  EXPECT_EQ(Damage, Expected);
  for (const char *Name : {"cmos.bin", "flash.bin", "variables.bin"}) {
    EXPECT_EQ(FileBytes(Folder / (std::string(Name) + ".damaged")), Found.at(Name)) << Name;
  }
  // The first boot's summary says so; the next boot's no longer.
  auto SavedState = [] {
    std::string Text;
    for (const ReportedSection &S : MachineReporters().Collect(0)) {
      if (S.Name == "saved state") Text += S.Text;
    }
    return Text;
  };
  const std::string Section = SavedState();
  EXPECT_EQ(Section.rfind("  saved state:\n", 0), 0u) << Section;
  for (const std::string &Line : Expected) EXPECT_NE(Section.find("    " + Line + "\n"), std::string::npos) << Line;
  M.Reset(ResetKind::Cold);
  EXPECT_EQ(SavedState(), "");

  // The next save writes whole files beside the damaged copies.
  M.SaveState(Folder);
  EXPECT_EQ(std::filesystem::file_size(Folder / "cmos.bin"), 264u);
  EXPECT_EQ(FileBytes(Folder / "cmos.bin.damaged"), Found.at("cmos.bin"));

  // A damaged copy already there is never written over: other bytes take the
  // next name, the same bytes found again keep theirs.
  ResizeFile(Folder / "cmos.bin", 5);
  Machine::Create(BoardProfile::Default()).LoadState(Folder);
  ResizeFile(Folder / "cmos.bin", 5);
  Machine::Create(BoardProfile::Default()).LoadState(Folder);
  EXPECT_EQ(FileBytes(Folder / "cmos.bin.damaged"), Found.at("cmos.bin"));
  EXPECT_EQ(FileBytes(Folder / "cmos.bin.damaged.2").size(), 5u);
  EXPECT_FALSE(std::filesystem::exists(Folder / "cmos.bin.damaged.3"));
}

// A file that is not what its name says (another file put there, a folder)
// stops the load, naming it, before anything in the folder is written, even
// beside a file that is only damaged.
TEST_F(MachineState, AFileNotOfItsKindStopsTheLoadWithNothingWritten) {
  const std::vector<uint8_t> Saved = FileBytes(Folder / "variables.bin");
  struct Case {
    const char *File;
    std::function<void()> Spoil;
    const char *Why;
  } Cases[] = {
      {"variables.bin", [&] { std::ofstream(Folder / "variables.bin") << "JUNK and more"; },
       "is not a variable store: it does not start with \"QXVS\""},
      {"variables.bin", [&] {
         std::vector<uint8_t> Later = Saved;
         Later[4] = 2;
         std::ofstream(Folder / "variables.bin", std::ios::binary)
             .write(reinterpret_cast<const char *>(Later.data()), std::streamsize(Later.size()));
       }, "is not a variable store: version 2"},
      {"cmos.bin", [&] { ResizeFile(Folder / "cmos.bin", 265); }, "is 265 bytes, more than the 264"},
      {"flash.bin", [&] { ResizeFile(Folder / "flash.bin", (16u << 20) + 1); },
       "is 16777217 bytes, more than the board's 16777216-byte flash part"},
      {"cmos.bin", [&] {
         std::filesystem::remove(Folder / "cmos.bin");
         std::filesystem::create_directory(Folder / "cmos.bin");
       }, "cannot be read as a file"},
  };
  const auto Whole = FolderSnapshot(Folder);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Why);
    C.Spoil();
    // A damaged file beside it, which would otherwise be kept as a copy.
    ResizeFile(Folder / (std::string(C.File) == "variables.bin" ? "flash.bin" : "variables.bin"), 20);
    const auto Before = FolderSnapshot(Folder);
    Machine &M = Machine::Create(BoardProfile::Default());
    try {
      M.LoadState(Folder);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error &Error) {
      const std::string Text = Error.what();
      EXPECT_NE(Text.find((Folder / C.File).string() + " " + C.Why), std::string::npos) << Text;
      EXPECT_NE(Text.find("is left as it is"), std::string::npos) << Text;
    }
    EXPECT_EQ(FolderSnapshot(Folder), Before);
    // Back to the whole state for the next case.
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
    for (const auto &[Name, Data] : Whole) {
      std::ofstream(Folder / Name, std::ios::binary).write(reinterpret_cast<const char *>(Data.data()), Data.size());
    }
  }
  // A state folder that is a file is refused too.
  std::filesystem::remove_all(Folder);
  std::ofstream(Folder) << "not a folder";
  EXPECT_THROW(Machine::Create(BoardProfile::Default()).LoadState(Folder), std::runtime_error);
  EXPECT_FALSE(Machine::Create(BoardProfile::Default()).LoadState(Folder.string() + "-missing"));
}

// A write that cannot be made (its temporary name or the file's own taken by
// a folder) is an error naming the file, and no file is replaced: the folder
// stays as the last save left it, not half this save's.
TEST_F(MachineState, AFailedWriteNamesTheFileAndLeavesEveryFileAsItWas) {
  struct Case {
    const char *Blocked;  // a folder made here, after the state is loaded
    const char *File;     // the file the error names
  } Cases[] = {{"variables.bin.tmp", "variables.bin"}, {"flash.bin.tmp", "flash.bin"}, {"cmos.bin", "cmos.bin"}};
  uint8_t Run = 0;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Blocked);
    Machine &M = Machine::Create(BoardProfile::Default());
    ASSERT_TRUE(M.LoadState(Folder));
    std::filesystem::remove(Folder / C.Blocked);
    std::filesystem::create_directories(Folder / C.Blocked / "inside");
    const auto Before = FolderSnapshot(Folder);
    // Every file of this save differs from the last one's.
    ++Run;
    ASSERT_EQ(M.variables().SetVariable(u"Fourth", &kStateVendor, kStateNv, 1, &Run), EFI_SUCCESS);
    M.flash().Data()[0] = Run;
    M.cmos().SetByte(0x51, Run);
    try {
      M.SaveState(Folder);
      ADD_FAILURE() << "saved";
    } catch (const std::runtime_error &Error) {
      EXPECT_NE(std::string(Error.what()).find("cannot write " + (Folder / C.File).string() + " ("), std::string::npos)
          << Error.what();
    }
    EXPECT_EQ(FolderSnapshot(Folder), Before) << "a file was replaced, or a temporary file left behind";
    std::filesystem::remove_all(Folder / C.Blocked);
    M.SaveState(Folder);  // whole again for the next case
    EXPECT_EQ(FileBytes(Folder / "cmos.bin")[0x51], Run);
  }
}

// The user's own protection and arrangement of the files hold: a file whose
// mode gives no one write access cannot be written (root, who may write
// anything, included), which the load already says, before anything is
// written; a replaced file keeps its mode; a file that is a symbolic link
// has its target written, and stays a link.
TEST_F(MachineState, ProtectedFilesAreRefusedModesKeptAndLinksFollowed) {
  ResizeFile(Folder / "flash.bin", 7);  // damaged beside it: its copy is a write too
  std::filesystem::permissions(Folder / "variables.bin", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::group_read |
                                                            std::filesystem::perms::others_read);
  auto Before = FolderSnapshot(Folder);
  try {
    Machine::Create(BoardProfile::Default()).LoadState(Folder);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error &Error) {
    EXPECT_NE(std::string(Error.what())
                  .find("cannot write " + (Folder / "variables.bin").string() + " (its mode 0444 lets no one write it)"),
              std::string::npos)
        << Error.what();
  }
  EXPECT_EQ(FolderSnapshot(Folder), Before);
  // Made read-only after the load: the save refuses it, and replaces nothing else.
  std::filesystem::permissions(Folder / "variables.bin", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  Machine &M = Machine::Create(BoardProfile::Default());
  ASSERT_TRUE(M.LoadState(Folder));
  std::filesystem::permissions(Folder / "variables.bin", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  Before = FolderSnapshot(Folder);
  M.cmos().SetByte(0x51, 0x66);
  EXPECT_THROW(M.SaveState(Folder), std::runtime_error);
  EXPECT_EQ(FolderSnapshot(Folder), Before);

  // Mode 600 stays 600; variables.bin as a link into another folder.
  std::filesystem::permissions(Folder / "cmos.bin", std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write);
  const std::filesystem::path Elsewhere = Folder.string() + "-elsewhere";
  std::filesystem::create_directories(Elsewhere);
  std::filesystem::copy_file(Folder / "variables.bin", Elsewhere / "store.bin");
  std::filesystem::permissions(Elsewhere / "store.bin", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  std::filesystem::remove(Folder / "variables.bin");
  std::filesystem::create_symlink("../" + Elsewhere.filename().string() + "/store.bin", Folder / "variables.bin");
  Machine &Next = Machine::Create(BoardProfile::Default());
  ASSERT_TRUE(Next.LoadState(Folder));
  EXPECT_EQ(StateVariables(Next), (std::vector<std::u16string>{u"First", u"Second", u"Third"}));
  ASSERT_EQ(Next.variables().SetVariable(u"Fourth", &kStateVendor, kStateNv, 2, "ok"), EFI_SUCCESS);
  Next.SaveState(Folder);
  EXPECT_EQ(std::filesystem::status(Folder / "cmos.bin").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(std::filesystem::is_symlink(Folder / "variables.bin"));
  EXPECT_FALSE(std::filesystem::exists(Elsewhere / "store.bin.tmp"));
  VariableStore Target;
  ASSERT_EQ(Target.Load(FileBytes(Elsewhere / "store.bin")).Result, VariableStore::LoadReport::Outcome::Whole);
  EXPECT_NE(Target.Find(u"Fourth", kStateVendor), nullptr) << "the link's target was not written";
  std::filesystem::remove_all(Elsewhere);
}

// The folder itself: one whose mode gives no one write access is refused
// at the load, as is one to be made inside a file.
TEST_F(MachineState, AStateFolderThatCannotBeWrittenIsRefusedAtTheLoad) {
  std::filesystem::permissions(Folder, std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                           std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  try {
    Machine::Create(BoardProfile::Default()).LoadState(Folder);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error &Error) {
    EXPECT_NE(std::string(Error.what()).find("the state folder " + Folder.string() + " cannot be written (its mode"),
              std::string::npos)
        << Error.what();
  }
  std::filesystem::permissions(Folder, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  EXPECT_THROW(Machine::Create(BoardProfile::Default()).LoadState(Folder / "cmos.bin" / "state"), std::runtime_error);

  // A file that is a link into a folder not there: its save could not be made.
  std::filesystem::remove(Folder / "variables.bin");
  std::filesystem::create_symlink("nosuchdir/variables.bin", Folder / "variables.bin");
  const auto Cmos = FileBytes(Folder / "cmos.bin");
  try {
    Machine::Create(BoardProfile::Default()).LoadState(Folder);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error &Error) {
    EXPECT_NE(std::string(Error.what())
                  .find("cannot write " + (Folder / "variables.bin").string() + " (its folder " +
                        (Folder / "nosuchdir").string() + " does not exist)"),
              std::string::npos)
        << Error.what();
  }
  EXPECT_FALSE(std::filesystem::exists(Folder / "nosuchdir"));
  EXPECT_TRUE(std::filesystem::is_symlink(Folder / "variables.bin"));
  EXPECT_EQ(FileBytes(Folder / "cmos.bin"), Cmos);
}

// A run that stops while it saves (here: past the file size it may write)
// leaves every old file whole; its leftover goes with the next save. Where
// the write fails instead of stopping the run, the error names the file.
TEST_F(MachineState, ASaveThatStopsMidwayLeavesTheOldFilesWhole) {
  Machine &M = Machine::Create(BoardProfile::Default());
  ASSERT_TRUE(M.LoadState(Folder));
  ASSERT_EQ(M.variables().SetVariable(u"Fourth", &kStateVendor, kStateNv, 2, "ok"), EFI_SUCCESS);
  M.cmos().SetByte(0x51, 0x77);
  const auto Before = FolderSnapshot(Folder);
  // (The limit's hard half stays open: the error is then printed to a file.)
  auto SaveWithin = [&](rlim_t Bytes) {
    const rlimit Limit = {Bytes, RLIM_INFINITY}, NoCore = {0, 0};
    setrlimit(RLIMIT_CORE, &NoCore);
    setrlimit(RLIMIT_FSIZE, &Limit);
    M.SaveState(Folder);
  };
  EXPECT_EXIT(SaveWithin(100), ::testing::KilledBySignal(SIGXFSZ), "");
  auto Old = FolderSnapshot(Folder);
  for (const auto &[Name, Data] : Before) EXPECT_EQ(Old.at(Name), Data) << Name;
  auto SaveOrSayWhy = [&] {
    signal(SIGXFSZ, SIG_IGN);
    try {
      SaveWithin(100);
    } catch (const std::runtime_error &Error) {
      const rlimit Open = {RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_FSIZE, &Open);
      fprintf(stderr, "%s\n", Error.what());
      _exit(1);
    }
    _exit(0);
  };
  EXPECT_EXIT(SaveOrSayWhy(), ::testing::ExitedWithCode(1),
              "cannot write .*/flash.bin \\(cannot write .*/flash.bin.tmp: File too large\\)");
  Old = FolderSnapshot(Folder);
  for (const auto &[Name, Data] : Before) EXPECT_EQ(Old.at(Name), Data) << Name;
  M.SaveState(Folder);
  EXPECT_EQ(FolderSnapshot(Folder).size(), Before.size());
  EXPECT_EQ(FileBytes(Folder / "cmos.bin")[0x51], 0x77);
}

namespace {

// The steps of one save's commit, in order, as the save hook sees them.
std::vector<std::string> CommitSteps(Machine &M, const std::filesystem::path &Folder) {
  std::vector<std::string> Steps;
  SetStateSaveHook([&](const std::string &Step) {
    Steps.push_back(Step);
    return 0;
  });
  M.SaveState(Folder);
  SetStateSaveHook(nullptr);
  return Steps;
}

void PutFolder(const std::filesystem::path &Folder, const std::map<std::string, std::vector<uint8_t>> &Files) {
  std::filesystem::remove_all(Folder);
  std::filesystem::create_directories(Folder);
  for (const auto &[Name, Data] : Files)
    std::ofstream(Folder / Name, std::ios::binary).write(reinterpret_cast<const char *>(Data.data()), Data.size());
}

}  // namespace

// A save stopped at any step of its commit (a kill: the process ends there)
// is followed by a plain load that finds the folder whole, the last save's
// files all old or this one's all new, and says which; a save stopped before
// its marker was whole keeps the old, one stopped after it is finished.
TEST_F(MachineState, ASaveStoppedAnywhereLeavesTheNextLoadAWholeFolderAndSaysWhich) {
  const auto Old = FolderSnapshot(Folder);
  // The machine of a run that loaded the old folder and changed every file.
  auto Changed = [&]() -> Machine & {
    Machine &M = Machine::Create(BoardProfile::Default());
    EXPECT_TRUE(M.LoadState(Folder));
    EXPECT_EQ(M.variables().SetVariable(u"Fourth", &kStateVendor, kStateNv, 2, "ok"), EFI_SUCCESS);
    M.cmos().SetByte(0x51, 0x77);
    M.flash().Data()[0] = 0xA5;
    return M;
  };
  const std::vector<std::string> Steps = CommitSteps(Changed(), Folder);
  const auto New = FolderSnapshot(Folder);
  ASSERT_EQ(Steps.front(), "write save-pending.txt");
  ASSERT_EQ(Steps.back(), "remove save-pending.txt");
  ASSERT_GE(Steps.size(), 5u) << "three renames between marker and its removal";
  for (const auto &[Name, Data] : Old) ASSERT_NE(New.at(Name), Data) << Name << " is the same in both saves";

  for (size_t Stop = 0; Stop < Steps.size(); ++Stop) {
    SCOPED_TRACE("stopped before " + Steps[Stop]);
    PutFolder(Folder, Old);
    Machine &M = Changed();
    auto StopThere = [&] {
      SetStateSaveHook([&](const std::string &Step) {
        if (Step == Steps[Stop]) _exit(9);
        return 0;
      });
      M.SaveState(Folder);
    };
    EXPECT_EXIT(StopThere(), ::testing::ExitedWithCode(9), "");
    Machine &Next = Machine::Create(BoardProfile::Default());
    ASSERT_TRUE(Next.LoadState(Folder));
    const bool Finished = Stop > 0;
    EXPECT_EQ(FolderSnapshot(Folder), Finished ? New : Old);
    EXPECT_EQ(StateVariables(Next).size(), Finished ? 4u : 3u);
    ASSERT_EQ(Next.StateDamage().size(), 1u);
    const std::string Said = Next.StateDamage()[0];
    const std::string Renamed = std::to_string(std::min(Stop - (Stop > 0), size_t(3)));
    EXPECT_EQ(Said, Finished ? Folder.string() + ": the last save was stopped after " + Renamed +
                                   " of its 3 files were replaced; this run finished it, and the folder holds that "
                                   "save whole"
                             : Folder.string() + ": a save was stopped before its files were all written (" +
                                   "flash.bin.tmp, cmos.bin.tmp, variables.bin.tmp removed); "
                                   "the folder holds the last whole save, which this run used")
        << Said;
  }
}

// A rename that fails (an I/O error at the second file) fails the save,
// naming the file; the new files wait beside the marker, and the next load
// finds the whole new save and finishes it. A marker that is not one stops
// the load with the folder left as it is.
TEST_F(MachineState, AFailedRenameLeavesTheNextLoadTheWholeNewSave) {
  Machine &M = Machine::Create(BoardProfile::Default());
  ASSERT_TRUE(M.LoadState(Folder));
  ASSERT_EQ(M.variables().SetVariable(u"Fourth", &kStateVendor, kStateNv, 2, "ok"), EFI_SUCCESS);
  M.cmos().SetByte(0x51, 0x77);
  const std::vector<std::string> Steps = CommitSteps(M, Folder);
  const auto New = FolderSnapshot(Folder);
  ASSERT_GE(Steps.size(), 3u);
  const std::string Failing = Steps[2];  // the second rename
  ASSERT_EQ(Failing.rfind("rename ", 0), 0u);
  const std::string Name = Failing.substr(7);
  SetStateSaveHook([&](const std::string &Step) { return Step == Failing ? EIO : 0; });
  try {
    M.SaveState(Folder);
    ADD_FAILURE() << "saved";
  } catch (const std::runtime_error &Error) {
    EXPECT_NE(std::string(Error.what())
                  .find("cannot rename " + (Folder / Name).string() + ".tmp over " + (Folder / Name).string() +
                        " (Input/output error); the state was not saved whole: its new files wait in "),
              std::string::npos)
        << Error.what();
  }
  SetStateSaveHook(nullptr);
  Machine &Next = Machine::Create(BoardProfile::Default());
  ASSERT_TRUE(Next.LoadState(Folder));
  EXPECT_EQ(FolderSnapshot(Folder), New);
  EXPECT_EQ(StateVariables(Next).size(), 4u);
  ASSERT_EQ(Next.StateDamage().size(), 1u);
  EXPECT_NE(Next.StateDamage()[0].find("the last save was stopped after 2 of its 3 files were replaced; this run "
                                       "finished it"),
            std::string::npos)
      << Next.StateDamage()[0];

  std::ofstream(Folder / "save-pending.txt") << "qx state save\nrename ../elsewhere\nend\n";
  const auto Before = FolderSnapshot(Folder);
  try {
    Machine::Create(BoardProfile::Default()).LoadState(Folder);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error &Error) {
    EXPECT_NE(std::string(Error.what()).find((Folder / "save-pending.txt").string() + " is not the marker of a save"),
              std::string::npos)
        << Error.what();
  }
  EXPECT_EQ(FolderSnapshot(Folder), Before);
}
