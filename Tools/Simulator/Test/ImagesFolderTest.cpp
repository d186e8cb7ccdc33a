// The images folder a run is given, through the command: what its check
// refuses is named, with exit 1, before the earlier run's outputs are
// deleted; an image that passes it and still fails to load is said in the
// summary.
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "SimulatorTestFiles.h"


using namespace Host;

namespace {

class ImagesFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() / ("qx-images-folder-" + std::to_string(getpid()));
    Images = Folder / "images";
    Out = Folder / "out";
    std::filesystem::remove_all(Folder);
    // The built images, each a link to its file: a link to a file is that file.
    std::filesystem::create_directories(Images);
    for (const auto &Item : std::filesystem::directory_iterator(QX_IMAGE_DIR))
      std::filesystem::create_symlink(Item.path(), Images / Item.path().filename());
  }
  void TearDown() override { std::filesystem::remove_all(Folder); }

  // The simulator on the folder's images into its out folder. A run that
  // hangs is stopped: it did not exit.
  CommandRun Simulate() const {
    const std::filesystem::path Errors = Folder / "stderr.txt";
    const std::string Shell = "timeout 120 " + std::string(QX_SIMULATOR) + " --images '" + Images.string() +
                              "' --out '" + Out.string() + "' >/dev/null 2>'" + Errors.string() + "'";
    CommandRun Run;
    const int Status = std::system(Shell.c_str());
    if (WIFEXITED(Status) && WEXITSTATUS(Status) != 124) Run.Status = WEXITSTATUS(Status);
    Run.Stderr = ReadWholeFile(Errors);
    return Run;
  }

  // Puts a copy of the built image in place of its link, with its bytes changed.
  void WriteChangedCopy(const std::string &File, const std::function<void(std::string &)> &Change) const {
    std::string Bytes = ReadWholeFile(std::filesystem::path(QX_IMAGE_DIR) / File);
    Change(Bytes);
    std::filesystem::remove(Images / File);
    std::ofstream(Images / File, std::ios::binary) << Bytes;
  }

  std::filesystem::path Folder, Images, Out;
};

// A FIFO (which would block the run for ever), an image the loader refuses
// (big-endian, no dynamic segment) and a descriptor that is no file, each in
// place of FanCheckDxe's: the run is refused naming it, exit 1, and the
// earlier run's outputs, its screen among them, stay as they were.
TEST_F(ImagesFolderTest, ImagesTheRunCannotUseAreRefusedByNameBeforeAnythingIsDeleted) {
  ASSERT_EQ(Simulate().Status, 0);
  const auto Before = FolderFiles(Out);
  ASSERT_EQ(Before.count("screen.png"), 1u);
  const std::string Image = (Images / "FanCheckDxe.so").string(), Descriptor = "FanCheckDxe.module: ";
  struct Case {
    const char *What;
    std::function<void()> Damage;
    std::string Says;
  } Cases[] = {
      {"a FIFO as the image",
       [&] {
         std::filesystem::remove(Images / "FanCheckDxe.so");
         ASSERT_EQ(mkfifo(Image.c_str(), 0600), 0);
       },
       "FanCheckDxe's image " + Image + ": it is a FIFO, not a file"},
      {"a FIFO as the descriptor",
       [&] {
         std::filesystem::remove(Images / "FanCheckDxe.module");
         ASSERT_EQ(mkfifo((Images / "FanCheckDxe.module").c_str(), 0600), 0);
       },
       Descriptor + "it is a FIFO, not a file"},
      {"a big-endian image",
       [&] { WriteChangedCopy("FanCheckDxe.so", [](std::string &Bytes) { Bytes[EI_DATA] = ELFDATA2MSB; }); },
       "FanCheckDxe's image " + Image + ": its data encoding is not little-endian (byte 5 is 2)"},
      {"an image whose dynamic segment was cleared",
       [&] {
         WriteChangedCopy("FanCheckDxe.so", [](std::string &Bytes) {
           Elf64_Ehdr Header;
           std::memcpy(&Header, Bytes.data(), sizeof Header);
           for (int Index = 0; Index < Header.e_phnum; ++Index) {
             Elf64_Phdr Segment;
             char *At = Bytes.data() + Header.e_phoff + Index * sizeof Segment;
             std::memcpy(&Segment, At, sizeof Segment);
             if (Segment.p_type == PT_DYNAMIC) Segment.p_type = PT_NULL;
             std::memcpy(At, &Segment, sizeof Segment);
           }
         });
       },
       "FanCheckDxe's image " + Image + ": it has no dynamic segment"},
      {"a folder as the descriptor",
       [&] {
         std::filesystem::remove(Images / "FanCheckDxe.module");
         std::filesystem::create_directory(Images / "FanCheckDxe.module");
       },
       Descriptor + "it is a folder"},
      {"a link to nothing as the descriptor",
       [&] {
         std::filesystem::remove(Images / "FanCheckDxe.module");
         std::filesystem::create_symlink(Folder / "gone", Images / "FanCheckDxe.module");
       },
       Descriptor + "it is a link to " + (Folder / "gone").string() + ", which does not exist"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    C.Damage();
    const CommandRun Run = Simulate();
    EXPECT_EQ(Run.Status, 1);
    EXPECT_NE(Run.Stderr.find("qxsim: images folder " + Images.string() + " cannot be booted: " + C.Says),
              std::string::npos)
        << Run.Stderr;
    EXPECT_TRUE(FolderFiles(Out) == Before);
    for (const char *File : {"FanCheckDxe.so", "FanCheckDxe.module"}) {
      std::filesystem::remove_all(Images / File);
      std::filesystem::create_symlink(std::filesystem::path(QX_IMAGE_DIR) / File, Images / File);
    }
  }
}

// Images whose headers pass the check and whose entry point is gone: the
// DXE driver and the SMM driver each get a problem line with why, as a PEIM
// does, and the boot goes on without them.
TEST_F(ImagesFolderTest, AnImageThatStillFailsToLoadIsAProblemOfTheRun) {
  for (const char *File : {"FanCheckDxe.so", "HwMonitorSmm.so"}) {
    WriteChangedCopy(File, [](std::string &Bytes) {
      const std::string Entry("_ModuleEntryPoint\0", 18);
      for (size_t At = Bytes.find(Entry); At != std::string::npos; At = Bytes.find(Entry, At)) Bytes[At + 16] = 'X';
    });
  }
  const CommandRun Run = Simulate();
  EXPECT_EQ(Run.Status, 0) << Run.Stderr;
  const std::string Summary = ReadWholeFile(Out / "summary.txt");
  for (const char *Name : {"FanCheckDxe", "HwMonitorSmm"})
    EXPECT_NE(Summary.find("\nproblem: " + std::string(Name) + ": no _ModuleEntryPoint\n"), std::string::npos)
        << Summary.substr(0, 600);
}

}  // namespace
