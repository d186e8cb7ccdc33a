// What the whole-machine scenario tests do with the simulator's files: a
// scratch output folder per test process, reading what a run wrote, the
// capture names of an input script, and keeping captures under the build's
// capture folder for a look after the run.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Host {

// A whole file as bytes; empty when it cannot be read.
inline std::string ReadWholeFile(const std::filesystem::path &File) {
  std::ifstream In(File, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// The NAME of every `capture NAME` line of an input script, in script order.
inline std::vector<std::string> ScriptCaptureNames(const std::filesystem::path &Script) {
  std::vector<std::string> Names;
  std::istringstream Lines(ReadWholeFile(Script));
  for (std::string Line; std::getline(Lines, Line);)
    if (Line.rfind("capture ", 0) == 0) Names.push_back(Line.substr(8));
  return Names;
}

// An output folder under the temporary directory, named by the tag and the
// process (tests of one program run as separate processes at once), empty
// when made and removed with the object.
struct ScenarioFolder {
  explicit ScenarioFolder(const std::string &Tag)
      : Path(std::filesystem::temp_directory_path() / ("qx-" + Tag + "-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(Path);
  }
  ~ScenarioFolder() {
    std::error_code Ignored;
    std::filesystem::remove_all(Path, Ignored);
  }
  ScenarioFolder(const ScenarioFolder &) = delete;
  ScenarioFolder &operator=(const ScenarioFolder &) = delete;

  std::string Read(const std::string &Name) const { return ReadWholeFile(Path / Name); }
  bool Has(const std::string &Name) const { return std::filesystem::exists(Path / Name); }

  // Copies every file whose name starts with Prefix into Keep (made when
  // missing), each under KeptPrefix + its name; returns how many.
  size_t KeepFiles(const std::string &Prefix, const std::filesystem::path &Keep,
                   const std::string &KeptPrefix = "") const {
    std::filesystem::create_directories(Keep);
    size_t Count = 0;
    for (const auto &File : std::filesystem::directory_iterator(Path)) {
      const std::string Name = File.path().filename().string();
      if (!File.is_regular_file() || Name.rfind(Prefix, 0) != 0) continue;
      std::filesystem::copy_file(File.path(), Keep / (KeptPrefix + Name),
                                 std::filesystem::copy_options::overwrite_existing);
      ++Count;
    }
    return Count;
  }

  std::filesystem::path Path;
};

}  // namespace Host
