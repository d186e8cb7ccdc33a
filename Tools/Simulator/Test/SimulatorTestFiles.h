// What the simulator's tests read back: a file's bytes, the files of an out
// folder, and what a command printed and how it exited.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace SimulatorTestFiles {

inline std::string ReadAll(const std::filesystem::path &File) {
  std::ifstream In(File, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// Every file of a folder by name, with its bytes (a link to a file counts as
// that file; folders, and links to devices such as /dev/full, are left out).
inline std::map<std::string, std::string> FolderFiles(const std::filesystem::path &Folder) {
  std::map<std::string, std::string> Files;
  for (const auto &Item : std::filesystem::directory_iterator(Folder))
    if (Item.is_regular_file()) Files[Item.path().filename().string()] = ReadAll(Item.path());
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
  Run.Stderr = ReadAll(Errors);
  return Run;
}

}  // namespace SimulatorTestFiles
