// What the simulator's tests set up and read back: the fixture images a
// short boot needs, the files of an out folder, and what a command printed
// and how it exited.
#pragma once

#include "ScenarioFiles.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace Host {

// Descriptors for a boot of the reset fixture with the memory fixture in
// place of the memory code (without permanent memory PEI never hands off),
// their images in ImageDir.
inline void WriteResetBootImages(const std::filesystem::path &Images, const std::filesystem::path &ImageDir) {
  std::filesystem::create_directories(Images);
  std::ofstream(Images / "QxTestResetPeim.module")
      << "name=QxTestResetPeim\ntype=PEIM\nguid=b86326f2-235b-42c2-964e-45783fff6825\nentry=ResetPeimEntry\n"
      << "image=" << (ImageDir / "QxTestResetPeim.so").string() << "\n";
  std::ofstream(Images / "QxTestMemoryPeim.module")
      << "name=QxTestMemoryPeim\ntype=PEIM\nguid=1babf4cc-b349-4d94-b228-97da3a10ac8a\nentry=MemoryPeimEntry\n"
      << "image=" << (ImageDir / "QxTestMemoryPeim.so").string() << "\n";
}

// Every file of a folder by name, with its bytes (a link to a file counts as
// that file; folders, and links to devices such as /dev/full, are left out).
inline std::map<std::string, std::string> FolderFiles(const std::filesystem::path &Folder) {
  std::map<std::string, std::string> Files;
  for (const auto &Item : std::filesystem::directory_iterator(Folder))
    if (Item.is_regular_file()) Files[Item.path().filename().string()] = ReadWholeFile(Item.path());
  return Files;
}

struct CommandRun {
  int Status = -1;  // the exit status, -1 when it did not exit
  std::string Stdout, Stderr;
};

// Runs Shell (a shell command line) with its output and errors kept apart;
// the errors pass through a file in Scratch.
inline CommandRun RunCommand(const std::string &Shell, const std::filesystem::path &Scratch) {
  const std::filesystem::path Errors = Scratch / "stderr.txt";
  CommandRun Run;
  FILE *Pipe = popen((Shell + " 2>'" + Errors.string() + "'").c_str(), "r");
  if (Pipe == nullptr) return Run;
  char Buffer[4096];
  for (size_t Got; (Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0;) Run.Stdout.append(Buffer, Got);
  const int Status = pclose(Pipe);
  if (WIFEXITED(Status)) Run.Status = WEXITSTATUS(Status);
  Run.Stderr = ReadWholeFile(Errors);
  return Run;
}

}  // namespace Host
